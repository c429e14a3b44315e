/*
 * Reads, programs and sends commands through the local APIC of the processor it runs on.
 * ApicRegisterRead and ApicRegisterWrite take the xAPIC register offset and turn it into a memory
 * access or an MSR access; the timer, virtual-wire and xAPIC interrupt-command routines are built
 * on them. The mode and base address are not cached but read from the processor at each access, so
 * a switch by X2ApicModeSet takes effect with the next call.
 */
#include "premem/platform/apic/LocalApic.h"
#include "support/base/Memory.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

namespace {

constexpr UINT32 kLvtDeliveryMode = 7u << 8;
constexpr UINT32 kLvtActiveLow = 1u << 13;
constexpr UINT32 kLvtLevel = 1u << 15;
constexpr UINT32 kSvrEnable = 1u << 8;

// Has no time limit: it returns only once the previous command has left the APIC.
VOID IcrIdleWait() {
  while ((ApicRegisterRead(APIC_REG_ICR_LOW) & APIC_ICR_PENDING) != 0) CpuPause();
}

// Delivery Mode for LINT0/LINT1, unmasked, edge-triggered, active high; other bits kept.
UINT32 LintAs(UINT32 Old, UINT32 Mode) {
  return (Old & ~(kLvtDeliveryMode | kLvtActiveLow | kLvtLevel | APIC_LVT_MASKED)) | Mode << 8;
}

}  // namespace

BOOLEAN ApicBaseMsrPresent() {
  UINT32 eax = 0;
  CpuidRead(CPUID_VERSION_INFO, &eax, nullptr, nullptr, nullptr);
  const UINT32 family = (eax >> 8) & 0xF;
  // Families 4 and 5 are treated as lacking the base MSR, and callers must ask before reading it,
  // since reading an absent MSR faults.
  return family != 4 && family != 5 ? TRUE : FALSE;
}

UINT32 ApicModeGet() {
  if (ApicBaseMsrPresent() != FALSE && (CpuMsrRead(MSR_IA32_APIC_BASE) & APIC_BASE_X2APIC) != 0)
    return LOCAL_APIC_MODE_X2APIC;
  return LOCAL_APIC_MODE_XAPIC;
}

UINT64 ApicBaseAddress() {
  if (ApicBaseMsrPresent() == FALSE) return APIC_DEFAULT_BASE;
  // The low 12 bits are flags: 0xFEE00900 gives 0xFEE00000.
  return CpuMsrRead(MSR_IA32_APIC_BASE) & ~UINT64(0xFFF);
}

UINT32 ApicRegisterRead(UINT32 Offset) {
  // Each 16-byte register step is one MSR: 0x300 becomes 0x800 + 0x30 = 0x830.
  if (ApicModeGet() == LOCAL_APIC_MODE_X2APIC) return UINT32(CpuMsrRead(MSR_X2APIC_BASE + Offset / 16));
  return UINT32(CpuMemRead(UINTN(ApicBaseAddress() + Offset), 4));
}

VOID ApicRegisterWrite(UINT32 Offset, UINT32 Value) {
  if (ApicModeGet() == LOCAL_APIC_MODE_X2APIC) {
    CpuMsrWrite(MSR_X2APIC_BASE + Offset / 16, Value);
    return;
  }
  CpuMemWrite(UINTN(ApicBaseAddress() + Offset), 4, Value);
}

UINT32 ApicIdGet() {
  if (ApicModeGet() == LOCAL_APIC_MODE_X2APIC) return ApicRegisterRead(APIC_REG_ID);
  const UINT32 initial = InitialApicIdGet();
  // The xAPIC register has just 8 bits for the ID, so a larger one comes from CPUID.
  if (initial > 0xFF) return initial;
  return ApicRegisterRead(APIC_REG_ID) >> 24;
}

UINT32 InitialApicIdGet() {
  // The two ID routines call each other, but never in a circle: in x2APIC mode ApicIdGet reads the
  // register and does not come back here.
  if (ApicModeGet() == LOCAL_APIC_MODE_X2APIC) return ApicIdGet();
  UINT32 highest = 0;
  CpuidRead(0, &highest, nullptr, nullptr, nullptr);
  if (highest >= 0xB) {
    UINT32 ebx = 0, edx = 0;
    CpuidReadSubleaf(0xB, 0, nullptr, &ebx, nullptr, &edx);
    // A zero count in EBX means the leaf is not in use; the 8-bit ID of leaf 1 serves then.
    if ((ebx & 0xFFFF) != 0) return edx;
  }
  UINT32 ebx = 0;
  CpuidRead(CPUID_VERSION_INFO, nullptr, &ebx, nullptr, nullptr);
  return ebx >> 24;
}

// A processor without the base MSR has no x2APIC mode to switch to.
VOID X2ApicModeSet() {
  if (ApicBaseMsrPresent() == FALSE || ApicModeGet() != LOCAL_APIC_MODE_XAPIC) return;
  CpuMsrWrite(MSR_IA32_APIC_BASE, CpuMsrRead(MSR_IA32_APIC_BASE) | APIC_BASE_X2APIC);
}

VOID SendIpi(UINT32 Command, UINT32 Destination) {
  if (ApicModeGet() == LOCAL_APIC_MODE_X2APIC) {
    CpuMsrWrite(MSR_X2APIC_ICR, UINT64(Destination) << 32 | Command);
    return;
  }
  // No interrupt handler may put its own command between the two register writes.
  const BOOLEAN interrupts = InterruptsDisableSave();
  const UINT32 high = ApicRegisterRead(APIC_REG_ICR_HIGH);
  IcrIdleWait();
  ApicRegisterWrite(APIC_REG_ICR_HIGH, Destination << 24);
  // Writing the low half sends the command, so the destination must already be in the high half.
  ApicRegisterWrite(APIC_REG_ICR_LOW, Command);
  IcrIdleWait();
  ApicRegisterWrite(APIC_REG_ICR_HIGH, high);
  InterruptStateRestore(interrupts);
}

VOID VirtualWireModeSet() {
  ApicRegisterWrite(APIC_REG_SVR, (ApicRegisterRead(APIC_REG_SVR) & ~0x1FFu) | 0x10F);
  ApicRegisterWrite(APIC_REG_LVT_LINT0, LintAs(ApicRegisterRead(APIC_REG_LVT_LINT0), 7));  // ExtINT
  ApicRegisterWrite(APIC_REG_LVT_LINT1, LintAs(ApicRegisterRead(APIC_REG_LVT_LINT1), 4));  // NMI
}

VOID ApicTimerInterruptDisable() {
  ApicRegisterWrite(APIC_REG_LVT_TIMER, ApicRegisterRead(APIC_REG_LVT_TIMER) | APIC_LVT_MASKED);
}

UINT64 ApicDivisorFromDivideConfig(UINT32 Config) {
  // Bits 0, 1 and 3 form a number n, and the divisor is 2^((n + 1) mod 8): 0 gives 2, 0xB gives n
  // = 7 and so 1.
  return UINT64(1) << ((((Config & 3) | ((Config >> 1) & 4)) + 1) & 7);
}

UINT32 ApicDivideConfigFromDivisor(UINT32 OldConfig, UINT64 Divisor) {
  // The inverse, for powers of two from 1 to 128: 16 gives 3, 128 gives 0xA.
  const UINT32 e = UINT32(HighestSetBit64(Divisor) - 1) & 7;
  return (OldConfig & ~0xBu) | (e & 3) | (e >> 2) << 3;
}

VOID ApicTimerStateSave(ApicTimerState* State) {
  const UINT32 lvt = ApicRegisterRead(APIC_REG_LVT_TIMER);
  State->Divisor = ApicDivisorFromDivideConfig(ApicRegisterRead(APIC_REG_DIVIDE));
  State->Vector = UINT8(lvt & 0xFF);
  State->Periodic = (lvt & APIC_LVT_PERIODIC) != 0 ? TRUE : FALSE;
  State->Enabled = (lvt & APIC_LVT_MASKED) == 0 ? TRUE : FALSE;
  State->CurrentCount = ApicRegisterRead(APIC_REG_CURRENT_COUNT);
}

VOID ApicTimerProgram(UINT64 Divisor, UINT32 InitialCount, BOOLEAN Periodic, UINT8 Vector) {
  const UINT32 svr = ApicRegisterRead(APIC_REG_SVR);
  // Must precede the timer entry's write: a software-disabled APIC keeps its entries masked.
  if ((svr & kSvrEnable) == 0) ApicRegisterWrite(APIC_REG_SVR, svr | kSvrEnable);
  ApicRegisterWrite(APIC_REG_INITIAL_COUNT, InitialCount);
  if (Divisor != 0) ApicRegisterWrite(APIC_REG_DIVIDE, ApicDivideConfigFromDivisor(ApicRegisterRead(APIC_REG_DIVIDE), Divisor));
  UINT32 lvt = ApicRegisterRead(APIC_REG_LVT_TIMER) & ~(APIC_LVT_PERIODIC | APIC_LVT_MASKED | 0xFFu);
  if (Periodic != FALSE) lvt |= APIC_LVT_PERIODIC;
  ApicRegisterWrite(APIC_REG_LVT_TIMER, lvt | Vector);
}
