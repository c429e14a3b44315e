// The start-up code, assembled here and only copied by the BSP: it runs from the wake-up page
// below 1 MB, so it holds no absolute address of its own. Real mode with CS = page >> 4 and
// DS = CS reaches the hand-off block at the code's size; the far jump into long mode is patched
// with the BSP's code selector and the linear address of the long-mode entry.
#include "premem/platform/apstartup/ApStartupCode.h"

#include <stddef.h>

#if defined(__ELF__)
#define FW_LOCAL_SYMBOL(name) ".hidden " #name "\n"
#else
#define FW_LOCAL_SYMBOL(name)
#endif

#define HANDOFF(field) "(.Lhandoff - ApStartupCode + " #field ")"

// Offsets of the hand-off block's fields, as the code reads them.
static_assert(offsetof(ApHandoffBlock, StackStart) == 0x08 && offsetof(ApHandoffBlock, StackSize) == 0x10);
static_assert(offsetof(ApHandoffBlock, CEntry) == 0x18 && offsetof(ApHandoffBlock, CodeSegment) == 0x4C);
static_assert(offsetof(ApHandoffBlock, DataSegment) == 0x54 && offsetof(ApHandoffBlock, Cr3) == 0x64);
static_assert(offsetof(ApHandoffBlock, CpuInfo) == 0x74 && offsetof(ApHandoffBlock, MpControlBlock) == 0x84);
static_assert(offsetof(MpControlBlock, CpuCount) == 8 && offsetof(CpuInfoEntry, StackTop) == 12);

__asm__(
    "  .text\n"
    "  .globl ApStartupCode\n" FW_LOCAL_SYMBOL(ApStartupCode)
    "  .globl ApStartupLongMode\n" FW_LOCAL_SYMBOL(ApStartupLongMode)
    "  .globl ApStartupCodeEnd\n" FW_LOCAL_SYMBOL(ApStartupCodeEnd)
    "  .balign 16\n"
    "  .code16\n"
    "ApStartupCode:\n"
    "  cli\n"
    "  movl %eax, %ebp\n"  // the BIST, kept to the end
    "  movw %cs, %ax\n"
    "  movw %ax, %ds\n"
    "  movw %ax, %es\n"
    "  movw %ax, %ss\n"
    "  xorw %ax, %ax\n"
    "  movw %ax, %fs\n"
    "  movw %ax, %gs\n"
    "  movw " HANDOFF(0x4C) ", %ax\n"
    "  movw %ax, (.Ljump - ApStartupCode + 6)\n"
    "  movl " HANDOFF(0x34) ", %eax\n"
    "  addl " HANDOFF(0x3C) ", %eax\n"
    "  movl %eax, (.Ljump - ApStartupCode + 2)\n"
    "  lgdtl " HANDOFF(0x20) "\n"
    "  lidtl " HANDOFF(0x2A) "\n"
    "  movl $0xC0000080, %ecx\n"
    "  rdmsr\n"
    "  cmpl $0, " HANDOFF(0x5C) "\n"
    "  je 1f\n"
    "  orl $0x800, %eax\n"  // EFER.NXE
    "  wrmsr\n"
    "1:\n"
    "  movl %cr0, %eax\n"
    "  orl $0x3, %eax\n"  // PE, MP
    "  movl %eax, %cr0\n"
    "  movl %cr4, %eax\n"
    "  orl $0x20, %eax\n"  // PAE
    "  movl %eax, %cr4\n"
    "  movl " HANDOFF(0x64) ", %eax\n"
    "  movl %eax, %cr3\n"
    "  movl $0xC0000080, %ecx\n"
    "  rdmsr\n"
    "  orl $0x100, %eax\n"  // EFER.LME
    "  wrmsr\n"
    "  movl %cr0, %eax\n"
    "  orl $0x80000000, %eax\n"  // PG: long mode, still 16-bit code until the jump
    "  movl %eax, %cr0\n"
    ".Ljump:\n"
    "  .byte 0x66, 0xEA\n"  // ljmpl selector:offset32, both patched above
    "  .long 0\n"
    "  .word 0\n"
    "  .code64\n"
    "  .balign 8\n"
    "ApStartupLongMode:\n"
    "  leaq .Lhandoff(%rip), %rsi\n"
    "  movl 0x54(%rsi), %eax\n"
    "  movw %ax, %ds\n"
    "  movw %ax, %es\n"
    "  movw %ax, %ss\n"
    "  lgdt 0x20(%rsi)\n"  // the whole 64-bit bases now
    "  lidt 0x2A(%rsi)\n"
    // Every woken processor counts itself in: the BSP gives the page back only when all are out.
    "  lock incl 0x7C(%rsi)\n"
    "  cmpq $1, 0x6C(%rsi)\n"
    "  jne .Lfind\n"
    // First start-up: take the next index under the lock, refuse one past N.
    ".Ltake:\n"
    "  movl $0xFF, %eax\n"
    "  xchgq %rax, (%rsi)\n"
    "  cmpq $0xFF, %rax\n"
    "  jne .Ltaken\n"
    "  pause\n"
    "  jmp .Ltake\n"
    ".Ltaken:\n"
    "  movq 0x44(%rsi), %rbx\n"
    "  incq %rbx\n"
    "  movq %rbx, 0x44(%rsi)\n"
    "  xorl %eax, %eax\n"
    "  xchgq %rax, (%rsi)\n"
    "  cmpq 0x94(%rsi), %rbx\n"
    "  jae .Lrefused\n"
    "  leaq 1(%rbx), %rax\n"
    "  imulq 0x10(%rsi), %rax\n"
    "  addq 0x08(%rsi), %rax\n"
    "  jmp .Lstack\n"
    ".Lrefused:\n"
    "  lock decl 0x7C(%rsi)\n"
    "  jmp .Lhalt\n"
    // A later wake-up: the entry of this processor's initial APIC id.
    ".Lfind:\n"
    "  xorl %eax, %eax\n"
    "  cpuid\n"
    "  cmpl $0xB, %eax\n"
    "  jb .Llegacy\n"
    "  movl $0xB, %eax\n"
    "  xorl %ecx, %ecx\n"
    "  cpuid\n"
    "  testw %bx, %bx\n"
    "  jz .Llegacy\n"
    "  movl %edx, %edi\n"
    "  jmp .Lsearch\n"
    ".Llegacy:\n"
    "  movl $1, %eax\n"
    "  cpuid\n"
    "  shrl $24, %ebx\n"
    "  movl %ebx, %edi\n"
    ".Lsearch:\n"
    "  movq 0x84(%rsi), %rcx\n"
    "  movl 8(%rcx), %ecx\n"  // CpuCount
    "  movq 0x94(%rsi), %rdx\n"
    "  cmpq %rdx, %rcx\n"
    "  cmova %rdx, %rcx\n"
    "  movq 0x74(%rsi), %r8\n"
    "  xorl %ebx, %ebx\n"
    ".Lnext:\n"
    "  cmpq %rcx, %rbx\n"
    "  jae .Lrefused\n"  // no entry: count out and halt
    "  cmpl %edi, (%r8)\n"
    "  je .Lfound\n"
    "  addq $20, %r8\n"
    "  incq %rbx\n"
    "  jmp .Lnext\n"
    ".Lfound:\n"
    "  movq 12(%r8), %rax\n"
    ".Lstack:\n"
    "  movq %rax, %rsp\n"
    "  movl %ebp, %eax\n"
    "  pushq %rax\n"  // the BIST at stack top - 8
    "  subq $0x28, %rsp\n"  // the callee's spill area, the stack 16-byte aligned
    "  movq 0x8C(%rsi), %rax\n"
    "  testq %rax, %rax\n"
    "  jz 2f\n"
    "  call *%rax\n"  // InitHook keeps RSI and RBX (callee-saved)
    "2:\n"
    "  movq %rsi, %rcx\n"
    "  movq %rbx, %rdx\n"
    "  movq 0x18(%rsi), %rax\n"
    "  call *%rax\n"
    ".Lhalt:\n"
    "  cli\n"
    "  hlt\n"
    "  jmp .Lhalt\n"
    "  .balign 8, 0xCC\n"
    ".Lhandoff:\n"
    "ApStartupCodeEnd:\n");

#if defined(__ELF__)
#define FW_HIDDEN __attribute__((visibility("hidden")))
#else
#define FW_HIDDEN
#endif
extern "C" {
FW_HIDDEN extern const UINT8 ApStartupCode[], ApStartupLongMode[], ApStartupCodeEnd[];
}

StartupCodeMapRecord StartupCodeMapGet() {
  const UINTN start = UINTN(ApStartupCode);
  return {UINT64(start), UINT64(UINTN(ApStartupLongMode) - start), UINT64(UINTN(ApStartupCodeEnd) - start)};
}
