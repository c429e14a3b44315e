/*
 * Finds or enables the chipset's power-management timer and builds stalls and time-outs on its
 * 24-bit counter. PmTimerInit has to run first: it sets PmTimerPort, the state the other functions
 * share, for the host bridges in its table. While the port is 0, stalls and time-outs count writes
 * to port 0x80 instead. Both work on differences between readings, so they carry across a wrap of
 * the counter.
 */
#include "premem/platform/apic/LocalApic.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

UINT32 PmTimerPort = 0;

namespace {

constexpr UINT32 PciAddress(UINT32 Device, UINT32 Function, UINT32 Register) {
  return 0x80000000u | Device << 11 | Function << 8 | Register;
}

// One configuration access on bus 0 through 0xCF8/0xCFC with interrupts off; 0xCF8 is given
// back as it was.
UINT32 PciConfig(UINT32 Address, UINT32 Width, BOOLEAN Write, UINT32 Value) {
  const BOOLEAN interrupts = InterruptsDisableSave();
  const UINT32 saved = CpuIn32(0xCF8);
  CpuOut32(0xCF8, Address & ~3u);
  const UINT16 port = UINT16(0xCFC + (Address & 3));
  UINT32 result = 0;
  if (Write != FALSE) {
    if (Width == 1) CpuOut8(port, UINT8(Value));
    else CpuOut32(port, Value);
  } else {
    result = Width == 1 ? CpuIn8(port) : Width == 2 ? CpuIn16(port) : CpuIn32(port);
  }
  CpuOut32(0xCF8, saved);
  InterruptStateRestore(interrupts);
  return result;
}

struct PmChipset {
  UINT16 HostBridge;
  UINT32 PmBase;
  UINT32 Function;  // PciAddress of the PM function, register 0
  UINT32 EnableRegister;
  UINT8 EnableBit;
  // Masks the bits of the old base register that survive: with 0xFFFF003F, an old value of 0x1 is
  // written back as 0xB001.
  UINT32 Kept;
};
constexpr PmChipset kPmChipsets[] = {
    {0x1237, 0xB000, PciAddress(1, 3, 0), 0x80, 0x01, 0xFFFF003F},
    {0x29C0, 0x600, PciAddress(31, 0, 0), 0x44, 0x80, 0xFFFF007F},
};
constexpr UINT32 kPmBaseRegister = 0x40;

// The conversion that cannot overflow: exact while the product fits.
UINT64 MicrosecondsToTicks(UINT64 Microseconds) {
  if (Microseconds <= ~UINT64(0) / PM_TIMER_FREQUENCY) return Microseconds * PM_TIMER_FREQUENCY / 1000000;
  return (Microseconds / 1000000) * PM_TIMER_FREQUENCY;
}

// A stall lasts at least what was asked: the part of a tick counts as a whole one.
UINT64 MicrosecondsToTicksUp(UINT64 Microseconds) {
  constexpr UINT64 kPerSecond = 1000000;
  const UINT64 seconds = Microseconds / kPerSecond, rest = Microseconds % kPerSecond;
  return seconds * PM_TIMER_FREQUENCY + (rest * PM_TIMER_FREQUENCY + kPerSecond - 1) / kPerSecond;
}

constexpr UINT32 kPieceTicks = 1u << 22;
constexpr UINT32 kPassedBit = 1u << 23;

// Bit 23 of target minus reading is clear while the target lies ahead and turns on once it is
// passed, also across the wrap. A piece of at most 2^22 ticks starts well on the clear side.
// Meeting the target exactly does not end the wait, and a reading must come within 2^23 ticks
// after it, or the bit is clear again.
VOID WaitTicks(UINT32 Ticks) {
  if (Ticks == 0) return;
  const UINT32 target = (PmTimerRead() + Ticks) & PM_TIMER_MASK;
  for (;;) {
    if (((target - PmTimerRead()) & kPassedBit) != 0) return;
    CpuPause();
  }
}

}  // namespace

VOID PmTimerInit() {
  const UINT16 bridge = UINT16(PciConfig(PciAddress(0, 0, 0x02), 2, FALSE, 0));
  for (const PmChipset& c : kPmChipsets) {
    if (c.HostBridge != bridge) continue;
    const UINT8 enable = UINT8(PciConfig(c.Function + c.EnableRegister, 1, FALSE, 0));
    if ((enable & c.EnableBit) == 0) {
      // The base is programmed before the enable bit, so the block is not switched on at a stale
      // address. A block already enabled keeps its base.
      const UINT32 base = PciConfig(c.Function + kPmBaseRegister, 4, FALSE, 0);
      PciConfig(c.Function + kPmBaseRegister, 4, TRUE, (base & c.Kept) | c.PmBase);
      PciConfig(c.Function + c.EnableRegister, 1, TRUE, UINT8(enable | c.EnableBit));
    }
    PmTimerPort = (PciConfig(c.Function + kPmBaseRegister, 4, FALSE, 0) & ~1u) + 8;
    return;
  }
}

// The 32-bit read leaves the bits above the counter to the device.
UINT32 PmTimerRead() { return CpuIn32(UINT16(PmTimerPort)) & PM_TIMER_MASK; }

UINT64 StallMicroseconds(UINT64 Microseconds) {
  if (PmTimerPort == 0) {
    for (UINT64 i = 0; i < Microseconds; ++i) CpuOut8(0x80, 0);
    return Microseconds;
  }
  const UINT64 ticks = MicrosecondsToTicksUp(Microseconds);
  WaitTicks(UINT32(ticks % kPieceTicks));
  for (UINT64 n = ticks / kPieceTicks; n != 0; --n) WaitTicks(kPieceTicks);
  return Microseconds;
}

UINT64 TimeoutStart(UINT64 Microseconds, UINT64* StartTick) {
  *StartTick = PmTimerPort == 0 ? 0 : PmTimerRead();
  return Microseconds == 0 ? 0 : MicrosecondsToTicks(Microseconds);
}

// Must be called at least once per wrap, about 4.7 s, because the difference of two readings
// cannot show a full turn.
BOOLEAN TimeoutCheck(UINT64* StartTick, UINT64* ElapsedTicks, UINT64 TotalTicks) {
  if (PmTimerPort == 0) {
    CpuOut8(0x80, 0);
    *ElapsedTicks += PM_TIMER_FALLBACK_TICKS;
  } else {
    const UINT64 now = PmTimerRead();
    *ElapsedTicks += now >= *StartTick ? now - *StartTick : now + (PM_TIMER_MASK + 1) - *StartTick;
    *StartTick = now;
  }
  return *ElapsedTicks > TotalTicks ? TRUE : FALSE;
}
