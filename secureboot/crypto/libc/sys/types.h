/*
 * Adds the signed counterpart of size_t, as wide as a pointer difference.
 */
#ifndef FW_CRT_SYS_TYPES_H
#define FW_CRT_SYS_TYPES_H
#include <stddef.h>
typedef __PTRDIFF_TYPE__ ssize_t;
#endif
