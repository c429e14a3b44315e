// Processor helpers of the pre-memory platform modules: CPUID, cache control, halting, TLB
// flush, the interrupt flag, the application processors' spin lock, bit scans, and port
// FIFOs that stay correct in an SEV guest.
#pragma once

#include "support/base/Memory.h"  // HighestSetBit64, PowerOfTwoFloor64
#include "uefi/Base.h"

// Each returns Leaf and stores the registers whose pointers are not NULL. CpuidRead uses
// sub-leaf 0.
UINT32 CpuidRead(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
UINT32 CpuidReadSubleaf(UINT32 Leaf, UINT32 Subleaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);

inline constexpr UINTN CR0_NW = UINTN(1) << 29;
inline constexpr UINTN CR0_CD = UINTN(1) << 30;
inline constexpr UINTN CR4_PGE = UINTN(1) << 7;

// WBINVD, then clear CD and NW; returns the new CR0.
UINTN CacheEnable();
// Set CD, clear NW, then WBINVD; returns the new CR0.
UINTN CacheDisable();
VOID CpuHalt();
// Reloads CR3 with its own value.
VOID TlbFlushAll();

// The previous interrupt state (TRUE when IF was set); interrupts are then disabled.
BOOLEAN InterruptsDisableSave();
// STI for TRUE, CLI for FALSE; returns State.
BOOLEAN InterruptStateRestore(BOOLEAN State);

// A 64-bit word shared by the processors: 1 released, 2 acquired.
using SPIN_LOCK = volatile UINT64;
inline constexpr UINT64 SPIN_LOCK_RELEASED = 1;
inline constexpr UINT64 SPIN_LOCK_ACQUIRED = 2;

// TRUE when one locked compare-exchange turned 1 into 2.
BOOLEAN SpinLockTryTake(SPIN_LOCK* Lock);
// Spins (PAUSE between tries, no time-out) until the lock is taken; returns Lock.
SPIN_LOCK* SpinLockTake(SPIN_LOCK* Lock);
// The holder releases the lock by storing 1; the store orders the critical section before it.
inline VOID SpinLockRelease(SPIN_LOCK* Lock) {
  __atomic_store_n(const_cast<UINT64*>(Lock), SPIN_LOCK_RELEASED, __ATOMIC_RELEASE);
}

// Count values of the width between Port and Buffer: one REP INS/OUTS, or one IN/OUT per value
// in an SEV guest, where the string instructions cannot be used.
VOID PortFifoRead8(UINT16 Port, UINTN Count, VOID* Buffer);
VOID PortFifoRead16(UINT16 Port, UINTN Count, VOID* Buffer);
VOID PortFifoRead32(UINT16 Port, UINTN Count, VOID* Buffer);
// The byte read under the name the fw_cfg access layer calls it by.
VOID PortFifoAccess(UINT16 Port, UINTN Count, VOID* Buffer);
VOID PortFifoWrite8(UINT16 Port, UINTN Count, const VOID* Buffer);
VOID PortFifoWrite16(UINT16 Port, UINTN Count, const VOID* Buffer);
VOID PortFifoWrite32(UINT16 Port, UINTN Count, const VOID* Buffer);

// TRUE only in an SEV guest without SEV-ES: a hypervisor is present, CPUID 0x8000001F is
// reachable and reports SEV, and the SEV status MSR reads 01 in bits 0-1. Not cached.
BOOLEAN SevGuestDetect();

inline constexpr UINT32 CPUID_VERSION_INFO = 0x00000001;
inline constexpr UINT32 CPUID_EXTENDED_FUNCTION = 0x80000000;
inline constexpr UINT32 CPUID_MEMORY_ENCRYPTION_INFO = 0x8000001F;
inline constexpr UINT32 MSR_SEV_STATUS = 0xC0010131;
