// The variable-MTRR solver behind ApplyRangeCacheType, apart from the MSRs so that tests and
// the benchmark can drive it on any map.
#pragma once

#include "premem/platform/mtrr/Mtrr.h"

struct MemoryRange {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
};

// The working list: the whole address space as sorted, contiguous ranges, no two neighbours
// of one type.
inline constexpr UINT32 MTRR_RANGE_LIST_MAX = 66;

// One boundary of a graph block. Type bit 7 is the visited flag of the path search.
struct MtrrVertex {
  UINT64 Address;
  UINT64 Alignment;
  UINT64 Length;
  UINT8 Type;
  UINT8 Weight;
  UINT16 Previous;
};
static_assert(sizeof(MtrrVertex) == 32);

// Vertex records and the weight matrix share this much scratch: V * 32 + V * V bytes, so a
// block has at most 113 vertices.
inline constexpr UINT32 MTRR_SCRATCH_SIZE = 0x4000;

struct MtrrSolverContext {
  UINT64 ValidBitsMask;
  UINT64 ValidAddressMask;
  UINT32 VariableCount;
  UINT32 DefaultType;
  UINT64 ScratchNeeded;  // the largest scratch a skipped block asked for
  UINT32 LargestBlock;   // vertices of the largest block solved
};

// Gives [Base, Base + Length) (all above 1 MB, checked by the caller) the type over the map
// that Current (VariableCount pairs) and the default type describe, and returns the new pairs
// with a changed flag per slot. EFI_SUCCESS with nothing changed when the range already has
// the type. EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL as ApplyRangeCacheType.
EFI_STATUS MtrrSolveVariable(MtrrSolverContext* Context, const MtrrVariablePair* Current, UINT64 Base, UINT64 Length,
                             UINT32 Type, MtrrVariablePair* Next, BOOLEAN* Changed);

// Sets [Base, Base + Length) of the list to Type. EFI_ALREADY_STARTED when one range already
// holds it with that type; EFI_OUT_OF_RESOURCES when the list would exceed Capacity.
EFI_STATUS RangeListSetType(MemoryRange* List, UINT32 Capacity, UINT32* Count, UINT64 Base, UINT64 Length, UINT32 Type);

// EFI_OUT_OF_RESOURCES when the list is full.
EFI_STATUS MtrrListAppend(MemoryRange* List, UINT32 Capacity, UINT32* Count, UINT64 Base, UINT64 Length, UINT32 Type);
