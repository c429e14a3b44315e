// Output for the bench: QEMU's debug console port and the first serial port.
#include "emu/qemu/Sec.h"

namespace sec {

namespace {
constexpr UINT16 kLineStatus = SEC_COM1 + 5;
constexpr UINT8 kTransmitEmpty = 0x20;
}  // namespace

void ConsoleInit() {
  Out8(SEC_COM1 + 1, 0x00);  // no interrupts
  Out8(SEC_COM1 + 3, 0x80);  // divisor latch
  Out8(SEC_COM1 + 0, 0x01);  // 115200 baud
  Out8(SEC_COM1 + 1, 0x00);
  Out8(SEC_COM1 + 3, 0x03);  // 8 bits, no parity, one stop bit
  Out8(SEC_COM1 + 2, 0xC7);  // FIFOs on and cleared
  Out8(SEC_COM1 + 4, 0x03);  // DTR, RTS
}

namespace {
void SerialPut(char c) {
  // A missing UART reads 0xFF, which also passes, so this never spins forever.
  for (int i = 0; i < 100000 && !(In8(kLineStatus) & kTransmitEmpty); ++i) {
  }
  Out8(SEC_COM1, UINT8(c));
}
}  // namespace

void PutChar(char c) {
  Out8(SEC_DEBUG_PORT, UINT8(c));
  if (c == '\n') SerialPut('\r');
  SerialPut(c);
}

void Print(const char* text) {
  while (*text) PutChar(*text++);
}

void PrintHex(UINT64 value) {
  PutChar('0');
  PutChar('x');
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) PutChar("0123456789abcdef"[(value >> shift) & 0xF]);
}

void ExitMachine(UINT32 value) {
  Out32(SEC_EXIT_PORT, value);
  // Without the exit device the machine just stops here.
  for (;;) __asm__ volatile("cli; hlt");
}

}  // namespace sec
