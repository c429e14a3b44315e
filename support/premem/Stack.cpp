// The stack switch and the dead stop.
#include "support/cpu/CpuOps.h"
#include "support/premem/PreMemLib.h"

[[noreturn]] VOID RunOnNewStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2, VOID* NewStackTop) {
  // Entry follows the firmware calling convention: arguments in RCX and RDX, and 32 bytes
  // above its return address for it to spill them. With the top 16-byte aligned, Entry starts
  // with RSP at 8 modulo 16 as that convention requires.
  UINTN sp = (reinterpret_cast<UINTN>(NewStackTop) & ~UINTN(15)) - 32;
  __asm__ __volatile__(
      "mov %0, %%rsp\n\t"
      "call *%1\n\t"
      "ud2"
      :
      : "r"(sp), "r"(Entry), "c"(Context1), "d"(Context2)
      : "memory");
  __builtin_unreachable();
}

[[noreturn]] VOID EFIAPI SwitchToNewStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2,
                                          VOID* NewStackTop, ...) {
  RunOnNewStack(Entry, Context1, Context2, NewStackTop);
}

[[noreturn]] VOID EFIAPI EnterNewStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2,
                                       VOID* NewStackTop, ...) {
  RunOnNewStack(Entry, Context1, Context2, NewStackTop);
}

[[noreturn]] VOID SpinForever() {
  volatile BOOLEAN released = FALSE;  // nothing sets it
  while (released == FALSE) CpuPause();
  __builtin_unreachable();
}
