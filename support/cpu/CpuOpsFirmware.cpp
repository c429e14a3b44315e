// The privileged operations as instructions (firmware build).
#include "support/cpu/CpuOps.h"

// The value comes back in AL, AX or EAX by width. The "Nd" constraint lets a constant port of 0 to
// 255 be encoded in the instruction, while any other port goes through DX.
UINT8 CpuIn8(UINT16 Port) {
  UINT8 v;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT16 CpuIn16(UINT16 Port) {
  UINT16 v;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT32 CpuIn32(UINT16 Port) {
  UINT32 v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
VOID CpuOut8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID CpuOut16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
VOID CpuOut32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

// REP counts Count down in RCX and moves RDI up by Width for each element, so Count is in elements
// and 0 transfers nothing. A Width other than 1, 2 or 4 matches no case and leaves Buffer
// untouched.
VOID CpuInString(UINT16 Port, UINT32 Width, UINTN Count, VOID* Buffer) {
  switch (Width) {
    case 1:
      // CLD comes first because the string instructions walk downwards when the direction flag is
      // set. Buffer and Count are in-out operands since the instruction changes both registers,
      // and the memory clobber tells the compiler that the buffer's contents changed.
      __asm__ __volatile__("cld; rep insb" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
    case 2:
      __asm__ __volatile__("cld; rep insw" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
    case 4:
      __asm__ __volatile__("cld; rep insl" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
  }
}
// Mirror of CpuInString with RSI as the source pointer. The memory clobber makes the compiler
// finish pending stores to the buffer before the device is fed from it.
VOID CpuOutString(UINT16 Port, UINT32 Width, UINTN Count, const VOID* Buffer) {
  switch (Width) {
    case 1:
      __asm__ __volatile__("cld; rep outsb" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
    case 2:
      __asm__ __volatile__("cld; rep outsw" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
    case 4:
      __asm__ __volatile__("cld; rep outsl" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
  }
}

UINT64 CpuMsrRead(UINT32 Index) {
  UINT32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(Index));
  // RDMSR splits the value over EDX:EAX. The high half is widened before the shift, as a 32-bit
  // shift by 32 would be undefined; hi = 1 and lo = 2 give 0x100000002.
  return UINT64(hi) << 32 | lo;
}
VOID CpuMsrWrite(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"(UINT32(Value)), "d"(UINT32(Value >> 32)) : "memory");
}
// ECX is loaded even for leaves without sub-leaves, so the answer never depends on what the
// register happened to hold.
VOID CpuCpuid(UINT32 Leaf, UINT32 Subleaf, UINT32 Registers[4]) {
  __asm__ __volatile__("cpuid"
                       : "=a"(Registers[0]), "=b"(Registers[1]), "=c"(Registers[2]), "=d"(Registers[3])
                       : "a"(Leaf), "c"(Subleaf));
}

UINTN CpuCr0Read() {
  UINTN v;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(v));
  return v;
}
// The memory clobber keeps the compiler from carrying memory accesses across the change of cache
// mode, which CacheEnable and CacheDisable depend on.
VOID CpuCr0Write(UINTN Value) { __asm__ __volatile__("mov %0, %%cr0" : : "r"(Value) : "memory"); }
UINTN CpuCr3Read() {
  UINTN v;
  __asm__ __volatile__("mov %%cr3, %0" : "=r"(v));
  return v;
}
// Writing CR3 drops cached non-global translations even when the value is unchanged. TlbFlushAll
// relies on that, so a write of the same value must not be optimised away.
VOID CpuCr3Write(UINTN Value) { __asm__ __volatile__("mov %0, %%cr3" : : "r"(Value) : "memory"); }
UINTN CpuCr4Read() {
  UINTN v;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(v));
  return v;
}
VOID CpuCr4Write(UINTN Value) { __asm__ __volatile__("mov %0, %%cr4" : : "r"(Value) : "memory"); }
VOID CpuWbinvd() { __asm__ __volatile__("wbinvd" : : : "memory"); }

// The clobbers here and in CpuSti act as compiler barriers: memory accesses placed between the two
// stay inside the stretch that runs with interrupts off.
VOID CpuCli() { __asm__ __volatile__("cli" : : : "memory"); }
VOID CpuSti() { __asm__ __volatile__("sti" : : : "memory"); }
BOOLEAN CpuInterruptFlag() {
  UINTN flags;
  __asm__ __volatile__("pushfq; popq %0" : "=r"(flags));
  // Bit 9 of RFLAGS (0x200) is IF. The result is normalised to TRUE or FALSE, so flags of 0x202
  // give TRUE and 0x002 give FALSE.
  return (flags & 0x200) != 0 ? TRUE : FALSE;
}
VOID CpuHlt() { __asm__ __volatile__("hlt"); }
// PAUSE eases the processor in a spin loop, and the clobber forces values held in registers to be
// read from memory again after each pass.
VOID CpuPause() { __asm__ __volatile__("pause" : : : "memory"); }

// SIDT stores ten bytes, a 2-byte limit directly followed by the 8-byte base, which is why the
// descriptor type has to be packed.
VOID CpuIdtrRead(IA32_DESCRIPTOR* Idtr) { __asm__ __volatile__("sidt %0" : "=m"(*Idtr)); }
VOID CpuIdtrWrite(const IA32_DESCRIPTOR* Idtr) { __asm__ __volatile__("lidt %0" : : "m"(*Idtr)); }
VOID CpuGdtrRead(IA32_DESCRIPTOR* Gdtr) { __asm__ __volatile__("sgdt %0" : "=m"(*Gdtr)); }
UINT16 CpuCsRead() {
  UINT16 v;
  __asm__ __volatile__("mov %%cs, %0" : "=r"(v));
  return v;
}
UINT16 CpuDsRead() {
  UINT16 v;
  __asm__ __volatile__("mov %%ds, %0" : "=r"(v));
  return v;
}
// The register number is part of the instruction's encoding, so a run-time index needs one case
// per register. DR4 and DR5 fall to the default along with everything above 7.
UINTN CpuDrRead(UINT32 Index) {
  UINTN v = 0;
  switch (Index) {
    case 0: __asm__ __volatile__("mov %%dr0, %0" : "=r"(v)); break;
    case 1: __asm__ __volatile__("mov %%dr1, %0" : "=r"(v)); break;
    case 2: __asm__ __volatile__("mov %%dr2, %0" : "=r"(v)); break;
    case 3: __asm__ __volatile__("mov %%dr3, %0" : "=r"(v)); break;
    case 6: __asm__ __volatile__("mov %%dr6, %0" : "=r"(v)); break;
    case 7: __asm__ __volatile__("mov %%dr7, %0" : "=r"(v)); break;
    default: break;
  }
  return v;
}
VOID CpuDrWrite(UINT32 Index, UINTN Value) {
  switch (Index) {
    case 0: __asm__ __volatile__("mov %0, %%dr0" : : "r"(Value)); break;
    case 1: __asm__ __volatile__("mov %0, %%dr1" : : "r"(Value)); break;
    case 2: __asm__ __volatile__("mov %0, %%dr2" : : "r"(Value)); break;
    case 3: __asm__ __volatile__("mov %0, %%dr3" : : "r"(Value)); break;
    case 6: __asm__ __volatile__("mov %0, %%dr6" : : "r"(Value)); break;
    case 7: __asm__ __volatile__("mov %0, %%dr7" : : "r"(Value)); break;
    default: break;
  }
}

// The volatile access makes the compiler emit one load of exactly this width, which device
// registers need. Narrow results are zero-extended, and a Width other than 1, 2 or 4 takes the
// 8-byte path.
UINT64 CpuMemRead(UINTN Address, UINT32 Width) {
  switch (Width) {
    case 1: return *reinterpret_cast<volatile UINT8*>(Address);
    case 2: return *reinterpret_cast<volatile UINT16*>(Address);
    case 4: return *reinterpret_cast<volatile UINT32*>(Address);
    default: return *reinterpret_cast<volatile UINT64*>(Address);
  }
}

// Only the low Width bytes of Value are stored: Width 2 with 0x12345678 writes 0x5678.
VOID CpuMemWrite(UINTN Address, UINT32 Width, UINT64 Value) {
  switch (Width) {
    case 1: *reinterpret_cast<volatile UINT8*>(Address) = UINT8(Value); break;
    case 2: *reinterpret_cast<volatile UINT16*>(Address) = UINT16(Value); break;
    case 4: *reinterpret_cast<volatile UINT32*>(Address) = UINT32(Value); break;
    default: *reinterpret_cast<volatile UINT64*>(Address) = Value; break;
  }
}

VOID CpuMemReadBlock(UINTN Address, UINTN Size, VOID* Buffer) {
  auto* out = static_cast<UINT8*>(Buffer);
  // Byte accesses put no alignment demand on Address or Buffer. The source is read in ascending
  // order, one byte at a time, so this suits plain memory rather than registers that need a fixed
  // access width.
  for (UINTN i = 0; i < Size; ++i) out[i] = *reinterpret_cast<volatile UINT8*>(Address + i);
}

// The number is used directly as a pointer, which holds only while the range is mapped at its own
// physical address. Size goes unused, so nothing here checks the range.
VOID* CpuPhysicalPointer(UINT64 Address, UINTN) { return reinterpret_cast<VOID*>(UINTN(Address)); }

// Own in RCX, Other in RDX. Everything the caller's frame needs is pushed on this stack, which
// the other processor takes over; this one pops the other's frame from the other's stack.
__attribute__((naked)) VOID CpuBspRoleExchange(VOID*, VOID*) {
  // Fifteen general registers, CR0, CR4 and RFLAGS make 18 pushes, so the return address lies 144
  // bytes above the saved stack pointer. State 1 in a record means its owner has saved everything;
  // it is written last, after the tables and RSP. Each side waits for the other's 1, loads the
  // other's tables and stack, then marks that record 2. Waiting for 2 in its own record keeps a
  // processor from leaving before its record has been consumed. The pops must mirror the pushes
  // exactly, because each side unwinds a frame the other built.
  __asm__ __volatile__(
      "push %rax\n\tpush %rbx\n\tpush %rcx\n\tpush %rdx\n\tpush %rsi\n\tpush %rdi\n\tpush %rbp\n\t"
      "push %r8\n\tpush %r9\n\tpush %r10\n\tpush %r11\n\tpush %r12\n\tpush %r13\n\tpush %r14\n\tpush %r15\n\t"
      "mov %cr0, %rax\n\tpush %rax\n\tmov %cr4, %rax\n\tpush %rax\n\tpushfq\n\t"
      "sgdt 16(%rcx)\n\tsidt 26(%rcx)\n\tmov %rsp, 8(%rcx)\n\tmovb $1, (%rcx)\n"
      "1:\n\tpause\n\tcmpb $1, (%rdx)\n\tjne 1b\n\t"
      "lgdt 16(%rdx)\n\tlidt 26(%rdx)\n\tmov 8(%rdx), %rsp\n\tmovb $2, (%rdx)\n"
      "2:\n\tpause\n\tcmpb $2, (%rcx)\n\tjne 2b\n\t"
      "popfq\n\tpop %rax\n\tmov %rax, %cr4\n\tpop %rax\n\tmov %rax, %cr0\n\t"
      "pop %r15\n\tpop %r14\n\tpop %r13\n\tpop %r12\n\tpop %r11\n\tpop %r10\n\tpop %r9\n\tpop %r8\n\t"
      "pop %rbp\n\tpop %rdi\n\tpop %rsi\n\tpop %rdx\n\tpop %rcx\n\tpop %rbx\n\tpop %rax\n\tret");
}
