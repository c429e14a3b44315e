// Quicksort with a median-of-three (or of nine) pivot and a partition that splits runs of equal elements
// evenly, recursing into the smaller part only; a depth limit hands pathological inputs to
// heapsort, and short ranges go to insertion sort.
#include "support/uefi/Sort.h"

#include "support/base/Memory.h"
#include "support/uefi/internal/OrdinalCompare.h"

namespace {

struct Sorter {
  UINT8* Base;
  UINTN Size;
  SortCompare Compare;
  UINT8* Temp;

  UINT8* At(UINTN i) const { return Base + i * Size; }
  INTN Cmp(UINTN i, UINTN j) const { return Compare(At(i), At(j)); }
  void Swap(UINTN i, UINTN j) const {
    if (i == j) return;
    MemCopy(Temp, At(i), Size);
    MemCopy(At(i), At(j), Size);
    MemCopy(At(j), Temp, Size);
  }

  void InsertionSort(UINTN first, UINTN count) const {
    for (UINTN i = first + 1; i < first + count; ++i) {
      if (Cmp(i - 1, i) <= 0) continue;
      MemCopy(Temp, At(i), Size);
      UINTN j = i - 1;
      while (j > first && Compare(At(j - 1), Temp) > 0) --j;
      MemCopy(At(j + 1), At(j), (i - j) * Size);
      MemCopy(At(j), Temp, Size);
    }
  }

  void SiftDown(UINTN first, UINTN root, UINTN count) const {
    for (;;) {
      UINTN child = 2 * root + 1;
      if (child >= count) return;
      if (child + 1 < count && Cmp(first + child, first + child + 1) < 0) ++child;
      if (Cmp(first + root, first + child) >= 0) return;
      Swap(first + root, first + child);
      root = child;
    }
  }

  void HeapSort(UINTN first, UINTN count) const {
    for (UINTN i = count / 2; i-- > 0;) SiftDown(first, i, count);
    for (UINTN end = count - 1; end > 0; --end) {
      Swap(first, first + end);
      SiftDown(first, 0, end);
    }
  }

  UINTN MedianOf3(UINTN a, UINTN b, UINTN c) const {
    if (Cmp(a, b) < 0) return Cmp(b, c) < 0 ? b : (Cmp(a, c) < 0 ? c : a);
    return Cmp(a, c) < 0 ? a : (Cmp(b, c) < 0 ? c : b);
  }

  // Moves the pivot to the front: the median of the first, middle and last elements, or for
  // long ranges the median of three such medians spread over the range (patterns such as "the
  // largest element first, the rest sorted", which partitioning leaves behind, then still split
  // near the middle).
  void PivotToFront(UINTN first, UINTN count) const {
    UINTN last = first + count - 1, mid = first + count / 2;
    UINTN pivot;
    if (count > 128) {
      UINTN s = count / 8;
      pivot = MedianOf3(MedianOf3(first, first + s, first + 2 * s), MedianOf3(mid - s, mid, mid + s),
                        MedianOf3(last - 2 * s, last - s, last));
    } else {
      pivot = MedianOf3(first, mid, last);
    }
    Swap(first, pivot);
  }

  // Partitions around the pivot at the front; returns the pivot's final index. Both scans
  // stop at elements equal to the pivot, so equal runs end up split in the middle.
  UINTN Partition(UINTN first, UINTN count) const {
    UINTN last = first + count - 1;
    UINTN i = first, j = last + 1;
    for (;;) {
      do ++i;
      while (i <= last && Cmp(i, first) < 0);
      do --j;
      while (j > first && Cmp(j, first) > 0);
      if (i >= j) break;
      Swap(i, j);
    }
    Swap(first, j);
    return j;
  }

  void Sort(UINTN first, UINTN count, UINTN depth) const {
    while (count > 16) {
      if (depth == 0) {
        HeapSort(first, count);
        return;
      }
      --depth;
      PivotToFront(first, count);
      UINTN p = Partition(first, count);
      UINTN leftCount = p - first;
      UINTN rightCount = first + count - p - 1;
      // Recursing into the smaller part keeps the stack at O(log n).
      if (leftCount < rightCount) {
        Sort(first, leftCount, depth);
        first = p + 1;
        count = rightCount;
      } else {
        Sort(p + 1, rightCount, depth);
        count = leftCount;
      }
    }
    if (count > 1) InsertionSort(first, count);
  }
};

CHAR16 FoldAscii(CHAR16 c) { return (c >= u'a' && c <= u'z') ? CHAR16(c - u'a' + u'A') : c; }

}  // namespace

VOID QuickSortWithBuffer(VOID* Array, UINTN Count, UINTN ElementSize, SortCompare Compare, VOID* SwapBuffer) {
  if (Array == nullptr || Compare == nullptr || SwapBuffer == nullptr || Count < 2 || ElementSize == 0) return;
  UINTN depth = 0;
  for (UINTN n = Count; n > 1; n >>= 1) depth += 2;
  Sorter{static_cast<UINT8*>(Array), ElementSize, Compare, static_cast<UINT8*>(SwapBuffer)}.Sort(0, Count, depth);
}

INTN WideCompareNoCaseOrdinal(const CHAR16* A, const CHAR16* B) {
  for (;; ++A, ++B) {
    CHAR16 a = FoldAscii(*A), b = FoldAscii(*B);
    if (a != b || a == 0) return INTN(a) - INTN(b);
  }
}
