/* No streams in the firmware: the crypto library is configured without them. */
#ifndef FW_CRT_STDIO_H
#define FW_CRT_STDIO_H
#include <stddef.h>
#include <stdarg.h>
#endif
