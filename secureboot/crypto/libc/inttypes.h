#ifndef FW_CRT_INTTYPES_H
#define FW_CRT_INTTYPES_H
#include <stdint.h>
#endif
