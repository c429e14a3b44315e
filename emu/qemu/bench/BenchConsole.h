// The bench modules' output: bytes to the debug console port, nothing kept between calls.
#pragma once

#include "emu/qemu/Layout.h"
#include "uefi/Base.h"

namespace bench {

inline void Out8(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline void Out32(UINT16 port, UINT32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

inline void Print(const char* text) {
  while (*text) Out8(SEC_DEBUG_PORT, UINT8(*text++));
}

inline void PrintHex(UINT64 value) {
  char digits[19] = {'0', 'x'};
  int n = 0;
  char reversed[16];
  do {
    reversed[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value);
  for (int i = 0; i < n; ++i) digits[2 + i] = reversed[n - 1 - i];
  digits[2 + n] = 0;
  Print(digits);
}

}  // namespace bench
