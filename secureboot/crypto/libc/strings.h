#ifndef FW_CRT_STRINGS_H
#define FW_CRT_STRINGS_H
#include "string.h"
#endif
