// Reading and writing MTRRs, and the change sequence around every write.
#include "premem/platform/mtrr/Mtrr.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

// Moves the calling processor's MTRRs between MSRs and memory and supplies the bracket that
// register changes run inside. A change goes through MtrrChangeBegin, the range writes, a DEF_TYPE
// write that enables the MTRRs again, then MtrrChangeEnd. The context carries the interrupt state
// and CR4 from one end to the other.
BOOLEAN MtrrCapabilityPresent() {
  UINT32 edx = 0;
  CpuidRead(CPUID_VERSION_INFO, nullptr, nullptr, nullptr, &edx);
  if ((edx & (1u << 12)) == 0) return FALSE;
  UINT64 cap = CpuMsrRead(MSR_IA32_MTRRCAP);
  return (cap & 0xFF) != 0 && (cap & (1u << 8)) != 0 ? TRUE : FALSE;
}

UINT32 VariableMtrrCountGet() {
  // The clamp keeps loops over the count inside arrays of MTRR_VARIABLE_MAX pairs.
  UINT32 count = UINT32(CpuMsrRead(MSR_IA32_MTRRCAP) & 0xFF);
  return count > MTRR_VARIABLE_MAX ? MTRR_VARIABLE_MAX : count;
}

UINT32 MtrrPhysicalAddressBits() {
  UINT32 maxExtended = 0;
  CpuidRead(CPUID_EXTENDED_FUNCTION, &maxExtended, nullptr, nullptr, nullptr);
  if (maxExtended <= 0x80000007) return 36;
  UINT32 eax = 0;
  CpuidRead(0x80000008, &eax, nullptr, nullptr, nullptr);
  UINT32 bits = eax & 0xFF;
  // A width the MSRs cannot hold is a broken answer; keep the architectural minimum then.
  return bits < 32 || bits > 52 ? 36 : bits;
}

VOID ReadVariableMtrrs(UINT32 Count, MtrrVariablePair* Pairs) {
  for (UINT32 n = 0; n < Count; ++n) {
    Pairs[n].Mask = CpuMsrRead(MSR_IA32_MTRR_PHYSBASE0 + 2 * n + 1);
    Pairs[n].Base = (Pairs[n].Mask & MTRR_MASK_VALID) != 0 ? CpuMsrRead(MSR_IA32_MTRR_PHYSBASE0 + 2 * n) : 0;
  }
}

// Without MTRRs Settings keeps what it held, and pairs past the variable count are not filled in
// either.
VOID ReadAllMtrrs(MtrrSettings* Settings) {
  if (MtrrCapabilityPresent() == FALSE) return;
  for (UINT32 k = 0; k < MTRR_FIXED_COUNT; ++k) Settings->Fixed[k] = CpuMsrRead(kMtrrFixedRanges[k].Msr);
  ReadVariableMtrrs(VariableMtrrCountGet(), Settings->Variables);
  Settings->DefaultType = CpuMsrRead(MSR_IA32_MTRR_DEF_TYPE);
}

VOID MtrrChangeBegin(MtrrChangeContext* Context) {
  Context->InterruptState = InterruptsDisableSave();
  CacheDisable();
  Context->Cr4 = CpuCr4Read();
  CpuCr4Write(Context->Cr4 & ~CR4_PGE);  // global pages are flushed only this way
  TlbFlushAll();
  // Clears E alone: 0xC06 becomes 0x406, so a caller can read DEF_TYPE back and just set the
  // enable bits.
  CpuMsrWrite(MSR_IA32_MTRR_DEF_TYPE, CpuMsrRead(MSR_IA32_MTRR_DEF_TYPE) & ~MTRR_DEF_TYPE_E);
}

VOID MtrrChangeEnd(const MtrrChangeContext* Context) {
  // Translations made during the change go before caching returns; interrupts come back last, once
  // CR4 is whole again.
  TlbFlushAll();
  CacheEnable();
  CpuCr4Write(Context->Cr4);
  InterruptStateRestore(Context->InterruptState);
}

VOID MtrrSettingsWrite(const MtrrSettings* Settings) {
  if (MtrrCapabilityPresent() == FALSE) return;
  UINT32 count = VariableMtrrCountGet();
  MtrrChangeContext context;
  MtrrChangeBegin(&context);
  for (UINT32 k = 0; k < MTRR_FIXED_COUNT; ++k) CpuMsrWrite(kMtrrFixedRanges[k].Msr, Settings->Fixed[k]);
  for (UINT32 n = 0; n < count; ++n) {
    CpuMsrWrite(MSR_IA32_MTRR_PHYSBASE0 + 2 * n + 1, Settings->Variables[n].Mask);
    // An invalid pair was read with base 0, not its real contents, so its base MSR is left alone.
    if ((Settings->Variables[n].Mask & MTRR_MASK_VALID) != 0)
      CpuMsrWrite(MSR_IA32_MTRR_PHYSBASE0 + 2 * n, Settings->Variables[n].Base);
  }
  CpuMsrWrite(MSR_IA32_MTRR_DEF_TYPE, Settings->DefaultType);
  MtrrChangeEnd(&context);
}
