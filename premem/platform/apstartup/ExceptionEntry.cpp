// The low-level exception entries. The common entry gives every frame an error code, saves
// the processor state in EFI_SYSTEM_CONTEXT_X64 order with the two private words above it,
// calls CommonExceptionHandler, restores what a handler may change and then chains to the
// old handler or returns with IRETQ. The hook-after entry is reached from a vector's copy of
// the hook-after stub once the old handler returned: it builds an aligned frame (the second
// pass puts the first pass's frame back into it) and joins the common path.
#include "premem/platform/apstartup/ExceptionHandlers.h"

#if defined(FW_FIRMWARE)

extern "C" VOID ExceptionCommonEntry();
extern "C" VOID ExceptionHookAfterEntry();

__asm__(
    ".text\n"
    ".globl ExceptionCommonEntry\n"
    "ExceptionCommonEntry:\n"
    "  cli\n"
    "  push %rcx\n"                       // [rsp] rcx, +8 rax, +16 vector
    "  mov 16(%rsp), %rcx\n"
    "  mov $0x27D00, %eax\n"
    "  bt %ecx, %eax\n"
    "  jc 1f\n"
    "  sub $8, %rsp\n"                    // room for a zero error code
    "  mov 8(%rsp), %rax\n  mov %rax, (%rsp)\n"
    "  mov 16(%rsp), %rax\n  mov %rax, 8(%rsp)\n"
    "  mov 24(%rsp), %rax\n  mov %rax, 16(%rsp)\n"
    "  movq $0, 24(%rsp)\n"
    "1:\n"
    "  pop %rcx\n"
    "ExceptionFrameReady:\n"               // [rsp] rax, +8 vector, +16 error code, CPU frame
    "  pop %rax\n"
    "  push %rbp\n"
    "  mov %rsp, %rbp\n"                  // +8 vector, +16 error, +24 RIP, +32 CS, +40 RFLAGS, +48 RSP, +56 SS
    "  and $-16, %rsp\n"
    "  push $0\n  push $0\n"              // OldIdtHandler, ExceptionDataFlag
    "  push %r15\n  push %r14\n  push %r13\n  push %r12\n  push %r11\n  push %r10\n  push %r9\n  push %r8\n"
    "  push %rax\n  push %rcx\n  push %rdx\n  push %rbx\n  push 48(%rbp)\n  push (%rbp)\n  push %rsi\n  push %rdi\n"
    "  push 56(%rbp)\n  push 32(%rbp)\n"
    "  mov %ds, %rax\n  push %rax\n  mov %es, %rax\n  push %rax\n"
    "  mov %fs, %rax\n  push %rax\n  mov %gs, %rax\n  push %rax\n"
    "  push 24(%rbp)\n"
    "  sub $16, %rsp\n  sidt (%rsp)\n  mov 2(%rsp), %rax\n  movzwl (%rsp), %ecx\n"
    "  mov %rax, (%rsp)\n  mov %rcx, 8(%rsp)\n"
    "  sub $16, %rsp\n  sgdt (%rsp)\n  mov 2(%rsp), %rax\n  movzwl (%rsp), %ecx\n"
    "  mov %rax, (%rsp)\n  mov %rcx, 8(%rsp)\n"
    "  xor %eax, %eax\n  str %ax\n  push %rax\n  sldt %ax\n  push %rax\n"
    "  push 40(%rbp)\n"
    "  mov %cr8, %rax\n  push %rax\n"
    "  mov %cr4, %rax\n  or $0x208, %rax\n  mov %rax, %cr4\n  push %rax\n"  // OSFXSR and DE
    "  mov %cr3, %rax\n  push %rax\n  mov %cr2, %rax\n  push %rax\n  push $0\n  mov %cr0, %rax\n  push %rax\n"
    "  mov %dr7, %rax\n  push %rax\n  mov %dr6, %rax\n  push %rax\n  mov %dr3, %rax\n  push %rax\n"
    "  mov %dr2, %rax\n  push %rax\n  mov %dr1, %rax\n  push %rax\n  mov %dr0, %rax\n  push %rax\n"
    "  sub $512, %rsp\n  fxsave (%rsp)\n"
    "  push 16(%rbp)\n"                   // ExceptionData
    "  mov 8(%rbp), %rcx\n  mov %rsp, %rdx\n"
    "  sub $40, %rsp\n  cld\n  call CommonExceptionHandler\n  add $40, %rsp\n"
    "  add $8, %rsp\n"
    "  fxrstor (%rsp)\n  add $512, %rsp\n"
    "  add $48, %rsp\n"                   // the debug registers stay
    "  pop %rax\n  mov %rax, %cr0\n  add $8, %rsp\n  pop %rax\n  mov %rax, %cr2\n"
    "  pop %rax\n  mov %rax, %cr3\n  pop %rax\n  mov %rax, %cr4\n  pop %rax\n  mov %rax, %cr8\n"
    "  pop 40(%rbp)\n"
    "  add $48, %rsp\n"                   // LDTR, TR, GDTR, IDTR stay
    "  pop 24(%rbp)\n"
    "  add $16, %rsp\n"                   // GS and FS stay
    "  pop %rax\n  mov %ax, %es\n  pop %rax\n  mov %ax, %ds\n"
    "  pop 32(%rbp)\n  pop 56(%rbp)\n"
    "  pop %rdi\n  pop %rsi\n  add $8, %rsp\n  pop 48(%rbp)\n"
    "  pop %rbx\n  pop %rdx\n  pop %rcx\n  pop %rax\n"
    "  pop %r8\n  pop %r9\n  pop %r10\n  pop %r11\n  pop %r12\n  pop %r13\n  pop %r14\n  pop %r15\n"
    "  cmpq $0, 8(%rsp)\n"
    "  jz 3f\n"
    "  cmpq $0, (%rsp)\n"
    "  jz 2f\n"
    "  pushq 8(%rsp)\n  popq 8(%rbp)\n"   // the old handler takes the error code with the frame
    "  mov %rbp, %rsp\n  pop %rbp\n  ret\n"
    "2:\n"
    "  pushq 8(%rsp)\n  popq 16(%rbp)\n"  // no error code for the old handler
    "  mov %rbp, %rsp\n  pop %rbp\n  add $8, %rsp\n  ret\n"
    "3:\n"
    "  mov %rbp, %rsp\n  pop %rbp\n  add $16, %rsp\n  iretq\n"

    ".globl ExceptionHookAfterEntry\n"
    "ExceptionHookAfterEntry:\n"
    "  cli\n"
    "  push %rcx\n"
    "  mov %rsp, %rcx\n"                  // [rcx] rcx, +8 rax, +16 vector; the old stack at +24
    "  and $-16, %rsp\n"
    "  push $0\n"                         // SS, RSP, RFLAGS, CS, RIP, error code: the second pass
    "  lea 24(%rcx), %rax\n  push %rax\n"  // puts the first pass's values back
    "  pushfq\n  push $0\n  push $0\n  push $0\n"
    "  push 16(%rcx)\n  push 8(%rcx)\n"
    "  mov (%rcx), %rcx\n"
    "  jmp ExceptionFrameReady\n");

UINT64 ExceptionCommonEntryAddress() { return UINT64(UINTN(&ExceptionCommonEntry)); }
UINT64 ExceptionHookAfterEntryAddress() { return UINT64(UINTN(&ExceptionHookAfterEntry)); }

#else

// The bench never takes an exception through the IDT: the stubs point here and are only read.
namespace {
VOID BenchEntry() {}
VOID BenchHookAfterEntry() {}
}  // namespace
UINT64 ExceptionCommonEntryAddress() { return UINT64(UINTN(&BenchEntry)); }
UINT64 ExceptionHookAfterEntryAddress() { return UINT64(UINTN(&BenchHookAfterEntry)); }

#endif
