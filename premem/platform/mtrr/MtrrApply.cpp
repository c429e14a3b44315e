// ApplyRangeCacheType: the current map as ranges, the new type laid over it, and the fewest
// variable MTRRs for the result. Aligned power-of-two blocks that hold one type are one MTRR
// each; where a range's boundaries are not aligned, the stretch of types that may overlap
// (UC over WT over WB, UC over WC, UC over WP) becomes a graph of its aligned pieces, whose
// cheapest path from start to end is the cheapest cover.
#include "premem/platform/mtrr/Mtrr.h"
#include "premem/platform/mtrr/MtrrSolver.h"
#include "support/base/Memory.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

namespace {

bool KnownType(UINT32 Type) {
  return Type == MTRR_CACHE_UNCACHEABLE || Type == MTRR_CACHE_WRITE_COMBINING || Type == MTRR_CACHE_WRITE_THROUGH ||
         Type == MTRR_CACHE_WRITE_PROTECTED || Type == MTRR_CACHE_WRITE_BACK;
}

// The fixed MTRR bytes for [Base, End) below 1 MB, or EFI_UNSUPPORTED for a partial sub-range.
EFI_STATUS FixedPlan(UINT64 Base, UINT64 End, UINT32 Type, UINT64 Fixed[MTRR_FIXED_COUNT],
                     BOOLEAN Changed[MTRR_FIXED_COUNT]) {
  if (End > MTRR_FIXED_END) End = MTRR_FIXED_END;
  for (UINT32 k = 0; k < MTRR_FIXED_COUNT && Base < End; ++k) {
    const MtrrFixedRange& r = kMtrrFixedRanges[k];
    UINT64 rangeEnd = r.Base + 8ull * r.SubRangeSize;
    if (Base >= rangeEnd) continue;
    if ((Base - r.Base) % r.SubRangeSize != 0) return EFI_UNSUPPORTED;
    UINT64 last = End < rangeEnd ? End : rangeEnd;
    if (End < rangeEnd && (End - Base) % r.SubRangeSize != 0) return EFI_UNSUPPORTED;
    UINT32 first = UINT32((Base - r.Base) / r.SubRangeSize);
    UINT32 bytes = UINT32((last - Base) / r.SubRangeSize);
    UINT64 mask = (bytes == 8 ? ~0ull : ((1ull << (8 * bytes)) - 1)) << (8 * first);
    UINT64 value = (0x0101010101010101ull * Type) & mask;
    UINT64 updated = (Fixed[k] & ~mask) | value;
    if (updated != Fixed[k]) {
      Fixed[k] = updated;
      Changed[k] = TRUE;
    }
    Base = last;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ApplyRangeCacheType(UINT64 Base, UINT64 Length, UINT32 Type) {
  if (MtrrCapabilityPresent() == FALSE) return EFI_UNSUPPORTED;
  if (Length == 0 || !KnownType(Type)) return EFI_INVALID_PARAMETER;

  MtrrSolverContext ctx;
  MemZero(&ctx, sizeof(ctx));
  ctx.ValidBitsMask = (1ull << MtrrPhysicalAddressBits()) - 1;
  ctx.ValidAddressMask = ctx.ValidBitsMask & ~0xFFFull;
  if (((Base | Length) & ~ctx.ValidBitsMask) != 0) return EFI_UNSUPPORTED;
  // A range past the address width, or wrapping, has no MTRR form.
  UINT64 end = Base + Length;
  if (end < Base || end > ctx.ValidBitsMask + 1) return EFI_UNSUPPORTED;
  // Variable MTRRs drop bits 0-11: above 1 MB only whole pages can be given a type.
  if ((Base >= MTRR_FIXED_END && (Base & 0xFFF) != 0) || (end > MTRR_FIXED_END && (end & 0xFFF) != 0))
    return EFI_UNSUPPORTED;

  UINT32 count = VariableMtrrCountGet();
  ctx.VariableCount = count;
  ctx.DefaultType = UINT32(CpuMsrRead(MSR_IA32_MTRR_DEF_TYPE) & 0x7);

  MtrrVariablePair current[MTRR_VARIABLE_MAX];
  BOOLEAN variableChanged[MTRR_VARIABLE_MAX] = {};
  MtrrVariablePair next[MTRR_VARIABLE_MAX];
  if (end > MTRR_FIXED_END) {
    ReadVariableMtrrs(count, current);
    UINT64 from = Base < MTRR_FIXED_END ? MTRR_FIXED_END : Base;
    EFI_STATUS status = MtrrSolveVariable(&ctx, current, from, end - from, Type, next, variableChanged);
    if (EFI_ERROR(status)) return status;
  }

  UINT64 fixed[MTRR_FIXED_COUNT];
  BOOLEAN fixedChanged[MTRR_FIXED_COUNT] = {};
  if (Base < MTRR_FIXED_END) {
    for (UINT32 k = 0; k < MTRR_FIXED_COUNT; ++k) fixed[k] = CpuMsrRead(kMtrrFixedRanges[k].Msr);
    EFI_STATUS status = FixedPlan(Base, end, Type, fixed, fixedChanged);
    if (EFI_ERROR(status)) return status;
  }

  BOOLEAN begun = FALSE;
  MtrrChangeContext change;
  auto write = [&](UINT32 Msr, UINT64 Value) {
    if (begun == FALSE) {
      MtrrChangeBegin(&change);
      begun = TRUE;
    }
    CpuMsrWrite(Msr, Value);
  };
  for (UINT32 k = 0; k < MTRR_FIXED_COUNT; ++k)
    if (fixedChanged[k] != FALSE) write(kMtrrFixedRanges[k].Msr, fixed[k]);
  for (UINT32 n = 0; n < count; ++n) {
    if (variableChanged[n] == FALSE) continue;
    write(MSR_IA32_MTRR_PHYSBASE0 + 2 * n, next[n].Base);
    write(MSR_IA32_MTRR_PHYSBASE0 + 2 * n + 1, next[n].Mask);
  }
  if (begun != FALSE) {
    CpuMsrWrite(MSR_IA32_MTRR_DEF_TYPE, CpuMsrRead(MSR_IA32_MTRR_DEF_TYPE) | MTRR_DEF_TYPE_FE | MTRR_DEF_TYPE_E);
    MtrrChangeEnd(&change);
  }
  return EFI_SUCCESS;
}
