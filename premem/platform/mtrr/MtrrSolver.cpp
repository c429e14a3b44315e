#include "premem/platform/mtrr/MtrrSolver.h"

#include "support/base/Memory.h"

namespace {

constexpr UINT8 kNoEdge = 0xFF;
constexpr UINT8 kVisited = 0x80;
constexpr UINT16 kNoVertex = 0xFFFF;
constexpr UINT32 kTypeSetWriteBack =
    (1u << MTRR_CACHE_UNCACHEABLE) | (1u << MTRR_CACHE_WRITE_THROUGH) | (1u << MTRR_CACHE_WRITE_BACK);

// No compiler helper in the firmware build; a type mask has at most 8 bits.
UINT32 PopCount(UINT32 Mask) {
  UINT32 n = 0;
  for (; Mask != 0; Mask &= Mask - 1) ++n;
  return n;
}
UINT32 HighestType(UINT32 Mask) { return UINT32(31 - __builtin_clz(Mask)); }
bool PowerOfTwo(UINT64 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }
UINT8 Saturate(UINT32 Value, UINT32 Limit) { return UINT8(Value < Limit ? Value : Limit); }

struct Solver {
  MtrrSolverContext* Ctx;
  MemoryRange* MtrrList;
  UINT32 MtrrCapacity;
  UINT32 MtrrCount;
  // The current block's graph.
  MtrrVertex* V;
  UINT8* W;
  UINT32 N;

  UINT64 Alignment(UINT64 Address) const {
    if (Address == 0) return 1ull << HighestSetBit64(Ctx->ValidAddressMask);
    return Address & (~Address + 1);
  }
  UINT8& Wt(UINT32 I, UINT32 J) { return W[I * N + J]; }
  UINT32 TypeOf(UINT32 I) const { return V[I].Type & ~kVisited; }
  UINT32 TypesIn(UINT32 A, UINT32 B) const {
    UINT32 mask = 0;
    for (UINT32 k = A; k < B; ++k) mask |= 1u << TypeOf(k);
    return mask;
  }
  EFI_STATUS Append(UINT64 Base, UINT64 Length, UINT32 Type) {
    return MtrrListAppend(MtrrList, MtrrCapacity, &MtrrCount, Base, Length, Type);
  }
  // Appends the MTRR for [A, B) with the highest type of the span.
  EFI_STATUS AppendSpan(UINT32 A, UINT32 B, UINT32 Type) {
    return Append(V[A].Address, V[B].Address - V[A].Address, Type);
  }

  UINT32 ShortestPath(UINT32 From, UINT32 To, bool Optional);
  EFI_STATUS SubtractiveCost(UINT32 S, UINT32 T, UINT32 Mask, bool Emit);
  EFI_STATUS GraphBlock(const MemoryRange* Ranges, UINT32 Count, UINT32* Index, UINT64* Position);
  EFI_STATUS Walk(const MemoryRange* Ranges, UINT32 Count);
};

// Dijkstra over From..To; edges run forward only. Sums are taken wide and never wrap into a
// false short path.
UINT32 Solver::ShortestPath(UINT32 From, UINT32 To, bool Optional) {
  for (UINT32 v = From + 1; v <= To; ++v) {
    UINT32 w = Wt(From, v);
    if (w != kNoEdge && Optional) w += Wt(v, From);
    V[v].Type &= UINT8(~kVisited);
    V[v].Weight = Saturate(w, kNoEdge);
    V[v].Previous = kNoVertex;
  }
  UINT32 current = From;
  UINT32 currentWeight = 0;
  for (;;) {
    for (UINT32 v = current + 1; v <= To; ++v) {
      if ((V[v].Type & kVisited) != 0 || Wt(current, v) == kNoEdge) continue;
      UINT32 sum = currentWeight + Wt(current, v) + (Optional ? Wt(v, current) : 0);
      if (sum < kNoEdge && sum <= V[v].Weight) {
        V[v].Weight = UINT8(sum);
        V[v].Previous = UINT16(current);
      }
    }
    UINT32 best = kNoVertex;
    for (UINT32 v = From + 1; v <= To; ++v)
      if ((V[v].Type & kVisited) == 0 && V[v].Weight < kNoEdge && (best == kNoVertex || V[v].Weight < V[best].Weight))
        best = v;
    if (best == kNoVertex) return kNoEdge;  // cannot happen: the neighbour chain reaches To
    V[best].Type |= kVisited;
    current = best;
    currentWeight = V[best].Weight;
    if (best == To) return currentWeight;
  }
}

// The span [S, T) under one MTRR of its highest type, the other types carved out of it. In
// weight mode fills [S][T] (MTRRs needed over a default-type background) and [T][S] (one more
// when the cover is of the default type and so only needed over another background). In emit
// mode appends the carved-out MTRRs; the cover itself is the caller's.
EFI_STATUS Solver::SubtractiveCost(UINT32 S, UINT32 T, UINT32 Mask, bool Emit) {
  UINT32 cover = HighestType(Mask);
  bool three = PopCount(Mask) == 3;
  UINT32 weight = cover != Ctx->DefaultType ? 1 : 0;
  if (!Emit) Wt(T, S) = cover == Ctx->DefaultType ? 1 : 0;
  for (UINT32 k = S; k < T;) {
    if (TypeOf(k) == cover) {
      ++k;
      continue;
    }
    UINT32 a = k;
    while (k < T && TypeOf(k) != cover) ++k;
    UINT32 b = k;
    if (!three || b == a + 1) {
      if (!Emit) {
        weight += b - a;
        continue;
      }
      for (UINT32 x = a; x < b; ++x) {
        EFI_STATUS status = AppendSpan(x, x + 1, TypeOf(x));
        if (EFI_ERROR(status)) return status;
      }
      continue;
    }
    // Three types: the inner stretch lies over the cover, so every MTRR of its path is spent,
    // optional ones included.
    UINT32 pathWeight = ShortestPath(a, b, true);
    if (!Emit) {
      weight += pathWeight;
      continue;
    }
    for (UINT32 y = b; y != a;) {
      UINT32 x = V[y].Previous;
      UINT32 spanMask = TypesIn(x, y);
      EFI_STATUS status = AppendSpan(x, y, HighestType(spanMask));
      if (EFI_ERROR(status)) return status;
      if (y != x + 1) {
        status = SubtractiveCost(x, y, spanMask, true);
        if (EFI_ERROR(status)) return status;
      }
      y = x;
    }
  }
  if (!Emit) Wt(S, T) = Saturate(weight, kNoEdge - 1);
  return EFI_SUCCESS;
}

EFI_STATUS Solver::GraphBlock(const MemoryRange* Ranges, UINT32 Count, UINT32* Index, UINT64* Position) {
  UINT32 first = *Index;
  UINT64 p = *Position;

  // The types that may share overlapping MTRRs with the stretch's first cacheable range.
  UINT32 set = 1u << MTRR_CACHE_UNCACHEABLE;
  for (UINT32 k = first; k < Count; ++k) {
    UINT32 t = Ranges[k].Type;
    if (t == MTRR_CACHE_UNCACHEABLE) continue;
    set = (t == MTRR_CACHE_WRITE_BACK || t == MTRR_CACHE_WRITE_THROUGH) ? kTypeSetWriteBack : (set | (1u << t));
    break;
  }
  UINT32 last = first;
  while (last + 1 < Count && (set & (1u << Ranges[last + 1].Type)) != 0) ++last;
  UINT64 stretchEnd = Ranges[last].Base + Ranges[last].Length;
  UINT64 align = Alignment(p);
  UINT64 reach = PowerOfTwoFloor64(stretchEnd - p);
  UINT64 end = p + (align < reach ? align : reach);

  // Vertices: each range of the block in aligned power-of-two pieces, then the end.
  UINT32 pieces = 0;
  for (UINT32 k = first; k < Count && Ranges[k].Base < end; ++k) {
    UINT64 s = Ranges[k].Base > p ? Ranges[k].Base : p;
    UINT64 e = Ranges[k].Base + Ranges[k].Length;
    if (e > end) e = end;
    while (s < e) {
      UINT64 a = Alignment(s), rest = PowerOfTwoFloor64(e - s);
      s += a < rest ? a : rest;
      ++pieces;
    }
  }
  UINT64 n = pieces + 1;
  UINT64 needed = n * sizeof(MtrrVertex) + n * n;

  // Where the walk goes on: the range holding the block's end.
  UINT32 next = first;
  while (next < Count && Ranges[next].Base + Ranges[next].Length <= end) ++next;
  *Index = next;
  *Position = end;

  if (needed > MTRR_SCRATCH_SIZE) {
    if (needed > Ctx->ScratchNeeded) Ctx->ScratchNeeded = needed;
    return EFI_SUCCESS;
  }
  N = UINT32(n);
  if (N > Ctx->LargestBlock) Ctx->LargestBlock = N;
  W = reinterpret_cast<UINT8*>(V + N);
  UINT32 v = 0;
  for (UINT32 k = first; k < Count && Ranges[k].Base < end; ++k) {
    UINT64 s = Ranges[k].Base > p ? Ranges[k].Base : p;
    UINT64 e = Ranges[k].Base + Ranges[k].Length;
    if (e > end) e = end;
    while (s < e) {
      UINT64 a = Alignment(s), rest = PowerOfTwoFloor64(e - s);
      UINT64 len = a < rest ? a : rest;
      V[v++] = {s, a, len, UINT8(Ranges[k].Type), 0, kNoVertex};
      s += len;
    }
  }
  V[v] = {end, Alignment(end), 0, 0, 0, kNoVertex};

  // [i][i+1]: one MTRR for a piece not of the default type; over another background (the
  // optional weight [i+1][i]) a default-type piece needs its own MTRR too.
  for (UINT32 i = 0; i < N; ++i)
    for (UINT32 j = 0; j < N; ++j) Wt(i, j) = j <= i ? 0 : kNoEdge;
  for (UINT32 i = 0; i + 1 < N; ++i) {
    bool isDefault = TypeOf(i) == Ctx->DefaultType;
    Wt(i, i + 1) = isDefault ? 0 : 1;
    Wt(i + 1, i) = isDefault ? 1 : 0;
  }
  for (UINT32 pass = 2; pass <= 3; ++pass) {
    for (UINT32 i = 0; i + 2 < N; ++i) {
      UINT32 mask = 1u << TypeOf(i);  // the types of pieces i..j-1, kept as j grows
      for (UINT32 j = i + 2; j < N; ++j) {
        mask |= 1u << TypeOf(j - 1);
        UINT64 span = V[j].Address - V[i].Address;
        if (span > V[i].Alignment) break;
        if (Wt(i, j) != kNoEdge || !PowerOfTwo(span)) continue;
        UINT32 types = PopCount(mask);
        if (types == pass) {
          EFI_STATUS status = SubtractiveCost(i, j, mask, false);
          if (EFI_ERROR(status)) return status;
        } else if (pass == 2) {
          break;
        }
      }
    }
  }

  ShortestPath(0, N - 1, false);
  for (UINT32 y = N - 1; y != 0;) {
    UINT32 x = V[y].Previous;
    if (Wt(x, y) != 0) {
      UINT32 mask = TypesIn(x, y);
      UINT32 cover = HighestType(mask);
      EFI_STATUS status = EFI_SUCCESS;
      // A cover of the default type costs nothing: the background already has it.
      if (cover != Ctx->DefaultType) status = AppendSpan(x, y, cover);
      if (!EFI_ERROR(status) && y != x + 1) status = SubtractiveCost(x, y, mask, true);
      if (EFI_ERROR(status)) return status;
    }
    y = x;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Solver::Walk(const MemoryRange* Ranges, UINT32 Count) {
  UINT32 i = 0;
  UINT64 p = 0;
  while (i < Count) {
    UINT64 rangeEnd = Ranges[i].Base + Ranges[i].Length;
    if (p >= rangeEnd) {
      ++i;
      continue;
    }
    UINT64 a = Alignment(p);
    if (a <= rangeEnd - p) {
      if (Ranges[i].Type != Ctx->DefaultType) {
        EFI_STATUS status = Append(p, a, Ranges[i].Type);
        if (EFI_ERROR(status)) return status;
      }
      p += a;
      continue;
    }
    EFI_STATUS status = GraphBlock(Ranges, Count, &i, &p);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MtrrListAppend(MemoryRange* List, UINT32 Capacity, UINT32* Count, UINT64 Base, UINT64 Length, UINT32 Type) {
  if (*Count >= Capacity) return EFI_OUT_OF_RESOURCES;
  List[*Count] = {Base, Length, Type};
  ++*Count;
  return EFI_SUCCESS;
}

EFI_STATUS RangeListSetType(MemoryRange* List, UINT32 Capacity, UINT32* Count, UINT64 Base, UINT64 Length,
                            UINT32 Type) {
  UINT64 end = Base + Length;
  UINT32 n = *Count;
  UINT32 s = 0;
  while (s < n && List[s].Base + List[s].Length <= Base) ++s;
  UINT32 e = s;
  while (e < n && List[e].Base + List[e].Length < end) ++e;
  if (s >= n || e >= n) return EFI_INVALID_PARAMETER;  // outside the list
  if (s == e && List[s].Type == Type) return EFI_ALREADY_STARTED;

  // A range of the type at either end joins the new one, as does a neighbour of the type met
  // at its boundary, so no two neighbours end up of one type.
  if (List[s].Type == Type) Base = List[s].Base;
  if (List[e].Type == Type) end = List[e].Base + List[e].Length;
  if (Base == List[s].Base && s > 0 && List[s - 1].Type == Type) Base = List[--s].Base;
  if (end == List[e].Base + List[e].Length && e + 1 < n && List[e + 1].Type == Type) {
    ++e;
    end = List[e].Base + List[e].Length;
  }
  bool left = Base > List[s].Base;
  bool right = end < List[e].Base + List[e].Length;
  UINT32 after = n - 1 - e;
  UINT32 needed = s + (left ? 1 : 0) + 1 + (right ? 1 : 0) + after;
  if (needed > Capacity) return EFI_OUT_OF_RESOURCES;

  MemoryRange head = List[s];
  MemoryRange tail = List[e];
  UINT32 at = s + (left ? 1 : 0) + 1 + (right ? 1 : 0);
  // Move the ranges after the covered ones to their new place (either direction).
  MemCopy(&List[at], &List[e + 1], after * sizeof(MemoryRange));
  UINT32 w = s;
  if (left) List[w++] = {head.Base, Base - head.Base, head.Type};
  List[w++] = {Base, end - Base, Type};
  if (right) List[w++] = {end, tail.Base + tail.Length - end, tail.Type};
  *Count = needed;
  return EFI_SUCCESS;
}

EFI_STATUS MtrrSolveVariable(MtrrSolverContext* Context, const MtrrVariablePair* Current, UINT64 Base, UINT64 Length,
                             UINT32 Type, MtrrVariablePair* Next, BOOLEAN* Changed) {
  const UINT64 vbm = Context->ValidBitsMask, vam = Context->ValidAddressMask;
  const UINT32 count = Context->VariableCount;
  for (UINT32 n = 0; n < count; ++n) {
    Next[n] = Current[n];
    Changed[n] = FALSE;
  }

  // The current map: default type, then WB MTRRs, the other types, and UC last, as the
  // precedence of overlapping MTRRs has it.
  MemoryRange ranges[MTRR_RANGE_LIST_MAX];
  UINT32 rangeCount = 1;
  ranges[0] = {0, vbm + 1, Context->DefaultType};
  for (int layer = 0; layer < 3; ++layer) {
    for (UINT32 n = 0; n < count; ++n) {
      if ((Current[n].Mask & MTRR_MASK_VALID) == 0) continue;
      UINT32 t = UINT32(Current[n].Base & 0xFF);
      int want = t == MTRR_CACHE_WRITE_BACK ? 0 : t == MTRR_CACHE_UNCACHEABLE ? 2 : 1;
      if (want != layer) continue;
      UINT64 b = Current[n].Base & vam;
      UINT64 len = (~(Current[n].Mask & vam) & vbm) + 1;
      if (b > vbm) continue;
      if (len > vbm + 1 - b) len = vbm + 1 - b;
      EFI_STATUS status = RangeListSetType(ranges, MTRR_RANGE_LIST_MAX, &rangeCount, b, len, t);
      if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
    }
  }
  // The fixed MTRRs cover the first megabyte; UC there lets covers overlap it freely.
  EFI_STATUS status =
      RangeListSetType(ranges, MTRR_RANGE_LIST_MAX, &rangeCount, 0, MTRR_FIXED_END, MTRR_CACHE_UNCACHEABLE);
  if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  status = RangeListSetType(ranges, MTRR_RANGE_LIST_MAX, &rangeCount, Base, Length, Type);
  if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;

  MemoryRange list[MTRR_VARIABLE_MAX];
  alignas(8) UINT8 scratch[MTRR_SCRATCH_SIZE];
  Solver solver = {Context, list, count > 0 ? count - 1 : 0, 0, reinterpret_cast<MtrrVertex*>(scratch), nullptr, 0};
  Context->ScratchNeeded = 0;
  Context->LargestBlock = 0;
  status = solver.Walk(ranges, rangeCount);
  if (EFI_ERROR(status)) return status;
  if (Context->ScratchNeeded != 0) return EFI_BUFFER_TOO_SMALL;

  UINT32 listCount = solver.MtrrCount;
  for (UINT32 k = 0; k < listCount; ++k) {
    if (list[k].Base == 0 && list[k].Length == MTRR_FIXED_END) {
      MemCopy(&list[k], &list[k + 1], (listCount - k - 1) * sizeof(MemoryRange));
      --listCount;
      break;
    }
  }
  if (listCount + 2 > count) return EFI_OUT_OF_RESOURCES;

  // Keep every MTRR that is already one of the entries; the rest of the slots are rewritten.
  BOOLEAN used[MTRR_VARIABLE_MAX] = {};
  BOOLEAN kept[MTRR_VARIABLE_MAX] = {};
  for (UINT32 n = 0; n < count; ++n) {
    if ((Current[n].Mask & MTRR_MASK_VALID) == 0) continue;
    UINT64 b = Current[n].Base & vam;
    UINT64 len = (~(Current[n].Mask & vam) & vbm) + 1;
    UINT32 t = UINT32(Current[n].Base & 0xFF);
    for (UINT32 k = 0; k < listCount; ++k) {
      if (used[k] == FALSE && list[k].Base == b && list[k].Length == len && list[k].Type == t) {
        used[k] = kept[n] = TRUE;
        break;
      }
    }
    if (kept[n] == FALSE) {
      Next[n] = {0, 0};
      Changed[n] = TRUE;
    }
  }
  UINT32 slot = 0;
  for (UINT32 k = 0; k < listCount; ++k) {
    if (used[k] != FALSE) continue;
    while (kept[slot] != FALSE) ++slot;  // room is certain: listCount <= count - 2
    Next[slot] = {(list[k].Base & vbm) | list[k].Type, ((~list[k].Length + 1) & vbm) | MTRR_MASK_VALID};
    Changed[slot] = TRUE;
    ++slot;
  }
  return EFI_SUCCESS;
}
