// From the reset vector to long mode: real mode, flat 32-bit protected mode, identity paging
// of the low 4 GiB with 2 MiB pages, then 64-bit code on the temporary-RAM stack.
#include "Layout.h"

#define CR0_PE 0x00000001
#define CR0_MP 0x00000002
#define CR0_EM 0x00000004
#define CR0_PG 0x80000000
#define CR4_PAE 0x00000020
#define CR4_OSFXSR 0x00000200
#define CR4_OSXMMEXCPT 0x00000400
#define MSR_EFER 0xC0000080
#define EFER_LME 0x00000100

#define SEL_CODE32 0x08
#define SEL_DATA 0x10
#define SEL_CODE64 0x18

  .section .text16, "ax"
  .code16
RealModeEntry:
  // EAX holds the built-in self-test result; keep it for the exception printer's sake.
  movl %eax, %esi
  cld
  // CS base is 0xFFFF0000 here, so the descriptor is addressed by its offset in the segment.
  lgdtl %cs:(GdtDescriptor - SEC_FLASH_CODE)
  movl %cr0, %eax
  orl $CR0_PE, %eax
  movl %eax, %cr0
  ljmpl $SEL_CODE32, $ProtectedModeEntry

  .section .text, "ax"
  .code32
ProtectedModeEntry:
  movw $SEL_DATA, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movw %ax, %fs
  movw %ax, %gs

  // Page tables: one PML4 entry, four PDPT entries, 2048 directory entries of 2 MiB.
  movl $SEC_PAGE_TABLES, %edi
  xorl %eax, %eax
  movl $(SEC_PAGE_TABLES_SIZE / 4), %ecx
  rep stosl
  movl $(SEC_PAGE_TABLES + 0x1000 + 0x3), SEC_PAGE_TABLES
  movl $(SEC_PAGE_TABLES + 0x2003), (SEC_PAGE_TABLES + 0x1000)
  movl $(SEC_PAGE_TABLES + 0x3003), (SEC_PAGE_TABLES + 0x1008)
  movl $(SEC_PAGE_TABLES + 0x4003), (SEC_PAGE_TABLES + 0x1010)
  movl $(SEC_PAGE_TABLES + 0x5003), (SEC_PAGE_TABLES + 0x1018)
  movl $(SEC_PAGE_TABLES + 0x2000), %edi
  movl $0x83, %eax              // present, writable, 2 MiB page
  movl $2048, %ecx
1:
  movl %eax, (%edi)
  addl $0x200000, %eax
  addl $8, %edi
  loop 1b

  movl %cr4, %eax
  orl $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
  movl %eax, %cr4
  movl $SEC_PAGE_TABLES, %eax
  movl %eax, %cr3
  movl $MSR_EFER, %ecx
  rdmsr
  orl $EFER_LME, %eax
  wrmsr
  // SSE stays usable: no x87 emulation, and MP so WAIT honours TS.
  movl %cr0, %eax
  andl $~CR0_EM, %eax
  orl $(CR0_PG | CR0_MP), %eax
  movl %eax, %cr0
  ljmpl $SEL_CODE64, $LongModeEntry

  .code64
LongModeEntry:
  movl $(SEC_STACK + SEC_STACK_SIZE), %esp
  xorl %ebp, %ebp
  movl %esi, %edi               // SecMain(bist)
  call SecMain
2:
  cli
  hlt
  jmp 2b

// Exception entries, 16 bytes apart so the IDT builder finds entry n at ExceptionEntries + 16n.
// Vectors without a processor error code push a zero so every frame has the same shape.
  .p2align 4
  .globl ExceptionEntries
ExceptionEntries:
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
  .p2align 4
  .if (\n == 8) || ((\n >= 10) && (\n <= 14)) || (\n == 17) || (\n == 21) || (\n == 29) || (\n == 30)
  .else
  pushq $0
  .endif
  pushq $\n
  jmp ExceptionCommon
  .endr

ExceptionCommon:
  pushq %rax
  pushq %rbx
  pushq %rcx
  pushq %rdx
  pushq %rsi
  pushq %rdi
  pushq %rbp
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, %rdi
  andq $-16, %rsp
  call SecException
3:
  cli
  hlt
  jmp 3b

  .section .rodata, "a"
  .p2align 3
Gdt:
  .quad 0
  .quad 0x00CF9A000000FFFF      // 0x08: flat 32-bit code
  .quad 0x00CF92000000FFFF      // 0x10: flat data
  .quad 0x00AF9A000000FFFF      // 0x18: 64-bit code
GdtEnd:
  .globl GdtDescriptor
GdtDescriptor:
  .word GdtEnd - Gdt - 1
  .long Gdt

  // The processor starts 16 bytes below 4 GiB with CS base 0xFFFF0000.
  .section .resetvec, "ax"
  .code16
  .globl ResetVector
ResetVector:
  cli
  jmp RealModeEntry
  .p2align 4, 0xF4

// EFI_STATUS EFIAPI SecTemporaryRamMigration(services, temporary base, permanent base, size)
// Copies the temporary RAM, stack included, and returns on the copy: RSP moves by the
// distance, and so does RBP when it points into the old range. The IDT stays where it is,
// outside the temporary RAM.
  .section .text, "ax"
  .code64
  .globl SecTemporaryRamMigration
SecTemporaryRamMigration:
  pushq %rsi
  pushq %rdi
  movq %rdx, %rsi
  movq %r8, %rdi
  movq %r9, %rcx
  shrq $3, %rcx
  cld
  rep movsq
  movq %r9, %rcx
  andq $7, %rcx
  rep movsb
  movq %r8, %rax
  subq %rdx, %rax
  addq %rax, %rsp
  cmpq %rdx, %rbp
  jb 4f
  leaq (%rdx, %r9), %rcx
  cmpq %rcx, %rbp
  jae 4f
  addq %rax, %rbp
4:
  popq %rdi
  popq %rsi
  xorl %eax, %eax
  ret

  .section .note.GNU-stack, "", @progbits
