// The SEC's interrupt table: 32 gates to entries that print the fault and stop the machine.
// The pre-memory core keeps its services pointer in the 8 bytes below the table.
#include "emu/qemu/Sec.h"

extern "C" const UINT8 ExceptionEntries[];

namespace sec {

// As Reset.S pushes it.
struct ExceptionFrame {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rbp, Rdi, Rsi, Rdx, Rcx, Rbx, Rax;
  UINT64 Vector, ErrorCode, Rip, Cs, Rflags, Rsp, Ss;
};

namespace {

struct IdtGate {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Attributes;
  UINT16 OffsetMid;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IdtGate) == 16);

struct __attribute__((packed)) DescriptorRegister {
  UINT16 Limit;
  UINT64 Base;
};

constexpr UINT16 kCode64Selector = 0x18;
constexpr UINT8 kInterruptGate = 0x8E;  // present, ring 0, 64-bit interrupt gate
constexpr UINT64 kEntryStride = 16;
constexpr UINT64 kPageFault = 14;

void PrintField(const char* name, UINT64 value) {
  Print(name);
  PrintHex(value);
}

}  // namespace

void InstallIdt() {
  *reinterpret_cast<volatile UINT64*>(SEC_SERVICES_SLOT) = 0;
  auto* gates = reinterpret_cast<IdtGate*>(SEC_IDT);
  for (UINT64 n = 0; n < SEC_IDT_GATES; ++n) {
    UINT64 entry = reinterpret_cast<UINT64>(ExceptionEntries) + n * kEntryStride;
    gates[n] = {UINT16(entry), kCode64Selector, 0, kInterruptGate, UINT16(entry >> 16), UINT32(entry >> 32), 0};
  }
  DescriptorRegister idtr = {UINT16(SEC_IDT_GATES * sizeof(IdtGate) - 1), SEC_IDT};
  __asm__ volatile("lidt %0" : : "m"(idtr));
}

}  // namespace sec

extern "C" [[noreturn]] void SecException(const sec::ExceptionFrame* frame) {
  using namespace sec;
  Print("\nsec: exception");
  PrintField(" vector ", frame->Vector);
  PrintField(" rip ", frame->Rip);
  PrintField(" error ", frame->ErrorCode);
  if (frame->Vector == kPageFault) {
    UINT64 cr2;
    __asm__ volatile("mov %%cr2, %0" : "=r"(cr2));
    PrintField(" cr2 ", cr2);
  }
  PrintField(" rsp ", frame->Rsp);
  Print("\n");
  ExitMachine(SEC_EXIT_EXCEPTION);
}
