// Memory type range registers of the calling processor: capability, reading and writing whole
// sets inside the change sequence, and making one physical range a cache type with as few
// variable MTRRs as the architecture's overlap rules allow.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT32 MTRR_CACHE_UNCACHEABLE = 0;
inline constexpr UINT32 MTRR_CACHE_WRITE_COMBINING = 1;
inline constexpr UINT32 MTRR_CACHE_WRITE_THROUGH = 4;
inline constexpr UINT32 MTRR_CACHE_WRITE_PROTECTED = 5;
inline constexpr UINT32 MTRR_CACHE_WRITE_BACK = 6;

inline constexpr UINT32 MSR_IA32_MTRRCAP = 0xFE;
inline constexpr UINT32 MSR_IA32_MTRR_DEF_TYPE = 0x2FF;
inline constexpr UINT32 MSR_IA32_MTRR_PHYSBASE0 = 0x200;  // pair n: 0x200 + 2n, mask 0x201 + 2n
inline constexpr UINT64 MTRR_DEF_TYPE_FE = 1u << 10;
inline constexpr UINT64 MTRR_DEF_TYPE_E = 1u << 11;
inline constexpr UINT64 MTRR_MASK_VALID = 1u << 11;

inline constexpr UINT32 MTRR_FIXED_COUNT = 11;
inline constexpr UINT32 MTRR_VARIABLE_MAX = 32;
inline constexpr UINT64 MTRR_FIXED_END = 0x100000;

struct MtrrFixedRange {
  UINT32 Msr;
  UINT32 Base;
  UINT32 SubRangeSize;  // 8 sub-ranges, one byte each, low byte first
};
inline constexpr MtrrFixedRange kMtrrFixedRanges[MTRR_FIXED_COUNT] = {
    {0x250, 0x00000, 0x10000}, {0x258, 0x80000, 0x4000}, {0x259, 0xA0000, 0x4000}, {0x268, 0xC0000, 0x1000},
    {0x269, 0xC8000, 0x1000},  {0x26A, 0xD0000, 0x1000}, {0x26B, 0xD8000, 0x1000}, {0x26C, 0xE0000, 0x1000},
    {0x26D, 0xE8000, 0x1000},  {0x26E, 0xF0000, 0x1000}, {0x26F, 0xF8000, 0x1000},
};

struct MtrrVariablePair {
  UINT64 Base;
  UINT64 Mask;
};

struct MtrrSettings {
  UINT64 Fixed[MTRR_FIXED_COUNT];
  MtrrVariablePair Variables[MTRR_VARIABLE_MAX];
  UINT64 DefaultType;
};

// State kept across one change sequence.
struct MtrrChangeContext {
  BOOLEAN InterruptState;
  UINTN Cr4;
};

// CPUID 1 reports MTRRs, VCNT is not 0 and fixed ranges are supported.
BOOLEAN MtrrCapabilityPresent();
// VCNT, at most MTRR_VARIABLE_MAX.
UINT32 VariableMtrrCountGet();
// The mask of each pair; its base only when the mask is valid (else 0).
VOID ReadVariableMtrrs(UINT32 Count, MtrrVariablePair* Pairs);
// Nothing when MTRRs are absent.
VOID ReadAllMtrrs(MtrrSettings* Settings);

// Interrupts and caching off, CR4.PGE clear, TLB flushed, MTRRs disabled; End undoes all but
// the last (the caller's DEF_TYPE write enables them again).
VOID MtrrChangeBegin(MtrrChangeContext* Context);
VOID MtrrChangeEnd(const MtrrChangeContext* Context);
// The whole set in one change sequence; the base of a pair only under a valid mask.
VOID MtrrSettingsWrite(const MtrrSettings* Settings);

// Makes [Base, Base + Length) of Type and keeps every other address's type. Below 1 MB the
// fixed MTRRs take it (whole sub-ranges only); above, the variable MTRRs are recomputed.
// EFI_INVALID_PARAMETER (length 0, unknown type), EFI_UNSUPPORTED (no MTRRs, a range outside
// the physical address width or wrapping, not 4 KB-aligned above 1 MB, a partial fixed
// sub-range), EFI_OUT_OF_RESOURCES (more variable MTRRs needed than VCNT - 2),
// EFI_BUFFER_TOO_SMALL (a map too fragmented for the solver). A failure writes nothing.
EFI_STATUS ApplyRangeCacheType(UINT64 Base, UINT64 Length, UINT32 Type);

// The physical address width: CPUID 0x80000008 when reachable, else 36.
UINT32 MtrrPhysicalAddressBits();
