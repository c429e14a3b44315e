// CPUID, cache control, halting, TLB flush and the interrupt flag.
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

UINT32 CpuidReadSubleaf(UINT32 Leaf, UINT32 Subleaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 r[4];
  CpuCpuid(Leaf, Subleaf, r);
  if (Eax != nullptr) *Eax = r[0];
  if (Ebx != nullptr) *Ebx = r[1];
  if (Ecx != nullptr) *Ecx = r[2];
  if (Edx != nullptr) *Edx = r[3];
  return Leaf;
}

UINT32 CpuidRead(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  return CpuidReadSubleaf(Leaf, 0, Eax, Ebx, Ecx, Edx);
}

// Dirty lines are written back while the cache still runs normally, then caching resumes.
UINTN CacheEnable() {
  CpuWbinvd();
  UINTN cr0 = CpuCr0Read() & ~(CR0_CD | CR0_NW);
  CpuCr0Write(cr0);
  return cr0;
}

// No-fill mode first, so nothing new is cached while the caches are flushed.
UINTN CacheDisable() {
  UINTN cr0 = (CpuCr0Read() | CR0_CD) & ~CR0_NW;
  CpuCr0Write(cr0);
  CpuWbinvd();
  return cr0;
}

VOID CpuHalt() { CpuHlt(); }

VOID TlbFlushAll() { CpuCr3Write(CpuCr3Read()); }

BOOLEAN InterruptsDisableSave() {
  BOOLEAN was = CpuInterruptFlag();
  CpuCli();
  return was;
}

BOOLEAN InterruptStateRestore(BOOLEAN State) {
  if (State != FALSE)
    CpuSti();
  else
    CpuCli();
  return State;
}
