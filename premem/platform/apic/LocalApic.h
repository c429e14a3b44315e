// The processor-facing routines the application-processor and sleep-resume modules share: the
// chipset's ACPI PM timer (stalls and time-outs on its 24-bit counter) and the local APIC in
// xAPIC (memory-mapped) or x2APIC (MSR) mode. Each module links its own copy: the timer port
// is module state, so the module must run from writable memory.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT64 PM_TIMER_FREQUENCY = 3579545;
inline constexpr UINT32 PM_TIMER_MASK = 0xFFFFFF;

// The I/O port of the PM timer; 0 until PmTimerInit finds a known host bridge.
extern UINT32 PmTimerPort;

// Enables the PM I/O block of a known host bridge (0x1237 or 0x29C0) when it is off and sets
// PmTimerPort from its base register. The command register is left alone.
VOID PmTimerInit();
// The counter, 24 bits.
UINT32 PmTimerRead();

// Waits at least Microseconds; returns it. Without a timer port each microsecond is one write
// of port 0x80, so a stall always ends and always waits.
UINT64 StallMicroseconds(UINT64 Microseconds);
// The time-out in ticks (0 for 0 microseconds: no limit) and the current reading in *StartTick.
UINT64 TimeoutStart(UINT64 Microseconds, UINT64* StartTick);
// Adds the ticks since *StartTick (across a wrap of the counter) to *ElapsedTicks, moves
// *StartTick to now and answers whether more than TotalTicks have passed. Without a timer port
// each check writes port 0x80 once and counts as PM_TIMER_FALLBACK_TICKS.
BOOLEAN TimeoutCheck(UINT64* StartTick, UINT64* ElapsedTicks, UINT64 TotalTicks);
inline constexpr UINT64 PM_TIMER_FALLBACK_TICKS = 3;  // a port-0x80 write takes about 1 us

inline constexpr UINT32 MSR_IA32_APIC_BASE = 0x1B;
inline constexpr UINT64 APIC_BASE_BSP = 1u << 8;
inline constexpr UINT64 APIC_BASE_X2APIC = 1u << 10;
inline constexpr UINT64 APIC_DEFAULT_BASE = 0xFEE00000;
inline constexpr UINT32 MSR_X2APIC_BASE = 0x800;
inline constexpr UINT32 MSR_X2APIC_ICR = 0x830;

inline constexpr UINT32 APIC_REG_ID = 0x20;
inline constexpr UINT32 APIC_REG_SVR = 0xF0;
inline constexpr UINT32 APIC_REG_ICR_LOW = 0x300;
inline constexpr UINT32 APIC_REG_ICR_HIGH = 0x310;
inline constexpr UINT32 APIC_REG_LVT_TIMER = 0x320;
inline constexpr UINT32 APIC_REG_LVT_LINT0 = 0x350;
inline constexpr UINT32 APIC_REG_LVT_LINT1 = 0x360;
inline constexpr UINT32 APIC_REG_INITIAL_COUNT = 0x380;
inline constexpr UINT32 APIC_REG_CURRENT_COUNT = 0x390;
inline constexpr UINT32 APIC_REG_DIVIDE = 0x3E0;

inline constexpr UINT32 APIC_ICR_PENDING = 1u << 12;
inline constexpr UINT32 APIC_LVT_MASKED = 1u << 16;
inline constexpr UINT32 APIC_LVT_PERIODIC = 1u << 17;

inline constexpr UINT32 IPI_INIT_ALL_BUT_SELF = 0xC4500;
inline constexpr UINT32 IPI_SIPI_ALL_BUT_SELF = 0xC4600;  // | vector
inline constexpr UINT32 IPI_INIT = 0x4500;
inline constexpr UINT32 IPI_SIPI = 0x4600;  // | vector
inline constexpr UINT32 IPI_SMI_ALL_BUT_SELF = 0xC4200;
inline constexpr UINT32 IPI_SMI = 0x4200;

inline constexpr UINT32 LOCAL_APIC_MODE_XAPIC = 1;
inline constexpr UINT32 LOCAL_APIC_MODE_X2APIC = 2;

BOOLEAN ApicBaseMsrPresent();
UINT32 ApicModeGet();
UINT64 ApicBaseAddress();
UINT32 ApicRegisterRead(UINT32 Offset);
VOID ApicRegisterWrite(UINT32 Offset, UINT32 Value);
UINT32 ApicIdGet();
UINT32 InitialApicIdGet();
VOID X2ApicModeSet();
VOID SendIpi(UINT32 Command, UINT32 Destination);
VOID VirtualWireModeSet();
VOID ApicTimerInterruptDisable();

struct ApicTimerState {
  UINT64 Divisor;  // 1-128
  UINT8 Vector;
  BOOLEAN Periodic;
  BOOLEAN Enabled;
  UINT32 CurrentCount;
};
VOID ApicTimerStateSave(ApicTimerState* State);
// Divisor 0 leaves the divide configuration as it is.
VOID ApicTimerProgram(UINT64 Divisor, UINT32 InitialCount, BOOLEAN Periodic, UINT8 Vector);
// The divide-configuration value for a divisor and back (bits 0, 1 and 3).
UINT32 ApicDivideConfigFromDivisor(UINT32 OldConfig, UINT64 Divisor);
UINT64 ApicDivisorFromDivideConfig(UINT32 Config);
