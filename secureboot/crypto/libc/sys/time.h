#ifndef FW_CRT_SYS_TIME_H
#define FW_CRT_SYS_TIME_H
#include "secureboot/crypto/libc/time.h"
#endif
