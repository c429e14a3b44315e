// The S3 resume module's entry and the processor steps of its resume path.
#include "premem/platform/sleepresume/SleepResume.h"

UINT16 ResumeCodeSegment() {
  UINT16 cs;
  __asm__ volatile("mov %%cs, %0" : "=r"(cs));
  return cs;
}

// The value is RSP as it stands inside this call, with no alignment applied: the tests' 0x12345678
// reaches the return record as 0x12345670.
UINTN ResumeStackPointer() {
  UINTN sp;
  __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
  return sp;
}

VOID ResumeSwitchStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2, VOID* StackTop) {
  EnterNewStack(Entry, Context1, Context2, StackTop);
}

VOID ResumeCallTransferRoutine(UINT64 Routine, UINT64 Vector) {
  reinterpret_cast<VOID(EFIAPI*)(UINT64, UINT64)>(UINTN(Routine))(Vector, 0);
  // Reached only if the routine returns; there is nothing to resume in the caller, so the
  // processor stops here.
  ResumeStop();
}

VOID ResumeStop() { SpinForever(); }

#if defined(FW_FIRMWARE)
VOID ResumeGdtLoad(const IA32_DESCRIPTOR* Gdtr, BOOLEAN ReloadStack) {
  // Selector 0x18 is index 3 (0x18 / 8), the flat data descriptor. CS is not reloaded, so code
  // keeps running on its cached descriptor.
  __asm__ volatile(
      "lgdt (%0)\n\t"
      "mov %1, %%ds\n\t"
      "mov %1, %%es\n\t"
      "mov %1, %%fs\n\t"
      "mov %1, %%gs\n\t"
      :
      : "r"(Gdtr), "r"(UINT32(0x18))
      : "memory");
  if (ReloadStack != FALSE) __asm__ volatile("mov %0, %%ss" : : "r"(UINT32(0x18)) : "memory");
}

VOID ResumeJumpToWakingVector(UINT64 Vector, VOID* StackTop) {
  // Both operands must be in registers: once RSP changes, a stack-relative operand would read the
  // wrong memory. The jump pushes no return address, so the vector starts with RSP equal to
  // StackTop.
  __asm__ volatile(
      "mov %0, %%rsp\n\t"
      "jmp *%1"
      :
      : "r"(StackTop), "r"(Vector)
      : "memory");
  __builtin_unreachable();
}
#else
// The host image never runs the resume path: the tests run it over their own steps.
VOID ResumeGdtLoad(const IA32_DESCRIPTOR*, BOOLEAN) {}
VOID ResumeJumpToWakingVector(UINT64, VOID*) { SpinForever(); }
#endif

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) { return SleepResumeEntry(); }
