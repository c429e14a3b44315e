/* Declared for OpenSSL's inline sleep helper, which the library never calls (no threads). */
#ifndef FW_CRT_UNISTD_H
#define FW_CRT_UNISTD_H
#include "secureboot/crypto/libc/sys/types.h"
unsigned int sleep(unsigned int Seconds);
int usleep(unsigned int Microseconds);
#endif
