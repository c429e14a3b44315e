// Quicksort after the pattern-defeating scheme: a median-of-three (or of nine) pivot, a partition
// that notices ranges already in order (sorted and reversed runs then finish by a bounded
// insertion sort), runs of elements equal to an earlier pivot set aside in one pass, and a
// scramble after an unbalanced split. It recurses into the smaller part only (O(log n) stack), a
// budget of unbalanced splits hands pathological inputs to heapsort (O(n log n)), and short ranges
// go to insertion sort. Every scan is bounded, so an inconsistent comparison cannot run off the
// array.
#include "support/uefi/Sort.h"

#include "support/base/Memory.h"
#include "support/uefi/internal/OrdinalCompare.h"

namespace {

constexpr UINTN kInsertionLimit = 16;
constexpr UINTN kNintherFrom = 128;
constexpr UINTN kPartialInsertionMoves = 8;

struct Sorter {
  UINT8* Base;
  UINTN Size;
  SortCompare Compare;
  UINT8* Temp;

  UINT8* At(UINTN i) const { return Base + i * Size; }
  INTN Cmp(UINTN i, UINTN j) const { return Compare(At(i), At(j)); }

  // Swaps in place, a machine word at a time, without the swap buffer.
  void Swap(UINTN i, UINTN j) const {
    if (i == j) return;
    UINT8* a = At(i);
    UINT8* b = At(j);
    UINTN n = Size;
    for (; n >= 8; n -= 8, a += 8, b += 8) {
      UINT64 x, y;
      __builtin_memcpy(&x, a, 8);
      __builtin_memcpy(&y, b, 8);
      __builtin_memcpy(a, &y, 8);
      __builtin_memcpy(b, &x, 8);
    }
    if (n >= 4) {
      UINT32 x, y;
      __builtin_memcpy(&x, a, 4);
      __builtin_memcpy(&y, b, 4);
      __builtin_memcpy(a, &y, 4);
      __builtin_memcpy(b, &x, 4);
      n -= 4, a += 4, b += 4;
    }
    for (; n > 0; --n, ++a, ++b) {
      UINT8 x = *a;
      *a = *b;
      *b = x;
    }
  }

  void Sort2(UINTN a, UINTN b) const {
    if (Cmp(b, a) < 0) Swap(a, b);
  }
  // Leaves the three in order, so the middle one is their median.
  void Sort3(UINTN a, UINTN b, UINTN c) const {
    Sort2(a, b);
    Sort2(b, c);
    Sort2(a, b);
  }

  // Inserts element i into the sorted run before it; returns how many places it moved.
  UINTN Insert(UINTN first, UINTN i) const {
    if (Cmp(i - 1, i) <= 0) return 0;
    MemCopy(Temp, At(i), Size);
    UINTN j = i - 1;
    while (j > first && Compare(At(j - 1), Temp) > 0) --j;
    MemCopy(At(j + 1), At(j), (i - j) * Size);
    MemCopy(At(j), Temp, Size);
    return i - j;
  }

  void InsertionSort(UINTN first, UINTN count) const {
    for (UINTN i = first + 1; i < first + count; ++i) Insert(first, i);
  }

  // Insertion sort that gives up once it has moved more than a few elements; true when the
  // range ended sorted.
  bool PartialInsertionSort(UINTN first, UINTN count) const {
    UINTN moved = 0;
    for (UINTN i = first + 1; i < first + count; ++i) {
      moved += Insert(first, i);
      if (moved > kPartialInsertionMoves) return i + 1 == first + count;
    }
    return true;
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

  // Moves the pivot to the front: the median of the first, middle and last elements, or for
  // long ranges the median of three such medians spread over the range. Sorting the samples in
  // place keeps sorted and reversed ranges in (or near) their order.
  void PivotToFront(UINTN first, UINTN count) const {
    UINTN last = first + count - 1, mid = first + count / 2;
    if (count > kNintherFrom) {
      Sort3(first, mid, last);
      Sort3(first + 1, mid - 1, last - 1);
      Sort3(first + 2, mid + 1, last - 2);
      Sort3(mid - 1, mid, mid + 1);
      Swap(first, mid);
    } else {
      Sort3(mid, first, last);
    }
  }

  // Partitions around the pivot at the front, elements equal to it going right; returns the
  // pivot's final index and whether the range was already partitioned (nothing swapped).
  UINTN PartitionRight(UINTN first, UINTN count, bool& already) const {
    UINTN i = first + 1, j = first + count;
    while (i < j && Cmp(i, first) < 0) ++i;
    while (i < j && Cmp(j - 1, first) >= 0) --j;
    already = i >= j;
    while (i < j) {
      Swap(i, j - 1);
      ++i, --j;
      while (i < j && Cmp(i, first) < 0) ++i;
      while (i < j && Cmp(j - 1, first) >= 0) --j;
    }
    Swap(first, i - 1);
    return i - 1;
  }

  // Partitions around the pivot at the front, elements equal to it going left; returns the
  // pivot's final index. Used when the pivot equals the element before the range: everything up
  // to the returned index then equals the pivot and needs no more sorting.
  UINTN PartitionLeft(UINTN first, UINTN count) const {
    UINTN i = first + 1, j = first + count;
    while (i < j && Cmp(j - 1, first) > 0) --j;
    while (i < j && Cmp(i, first) <= 0) ++i;
    while (i < j) {
      Swap(i, j - 1);
      ++i, --j;
      while (i < j && Cmp(j - 1, first) > 0) --j;
      while (i < j && Cmp(i, first) <= 0) ++i;
    }
    Swap(first, i - 1);
    return i - 1;
  }

  // Swaps a few elements of an unbalanced part so a pattern that fooled the pivot choice
  // does not fool it again.
  void Scramble(UINTN first, UINTN count) const {
    if (count < kInsertionLimit) return;
    UINTN q = count / 4, last = first + count - 1;
    Swap(first, first + q);
    Swap(last, last - q);
    if (count > kNintherFrom) {
      Swap(first + 1, first + q + 1);
      Swap(first + 2, first + q + 2);
      Swap(last - 1, last - q - 1);
      Swap(last - 2, last - q - 2);
    }
  }

  // `leftmost`: no element before the range; otherwise the one before it is no greater than
  // any element in it.
  void Sort(UINTN first, UINTN count, UINTN badBudget, bool leftmost) const {
    for (;;) {
      if (count <= kInsertionLimit) {
        if (count > 1) InsertionSort(first, count);
        return;
      }
      PivotToFront(first, count);
      if (!leftmost && Cmp(first - 1, first) >= 0) {
        UINTN p = PartitionLeft(first, count);
        count -= p + 1 - first;
        first = p + 1;
        continue;
      }
      bool already = false;
      UINTN p = PartitionRight(first, count, already);
      UINTN leftCount = p - first;
      UINTN rightCount = first + count - p - 1;
      if (leftCount < count / 8 || rightCount < count / 8) {
        if (badBudget == 0) {
          HeapSort(first, count);
          return;
        }
        --badBudget;
        Scramble(first, leftCount);
        Scramble(p + 1, rightCount);
      } else if (already && PartialInsertionSort(first, leftCount) && PartialInsertionSort(p + 1, rightCount)) {
        return;
      }
      // Recursing into the smaller part keeps the stack at O(log n).
      if (leftCount < rightCount) {
        Sort(first, leftCount, badBudget, leftmost);
        first = p + 1;
        count = rightCount;
        leftmost = false;
      } else {
        Sort(p + 1, rightCount, badBudget, false);
        count = leftCount;
      }
    }
  }
};

CHAR16 FoldAscii(CHAR16 c) { return (c >= u'a' && c <= u'z') ? CHAR16(c - u'a' + u'A') : c; }

}  // namespace

VOID QuickSortWithBuffer(VOID* Array, UINTN Count, UINTN ElementSize, SortCompare Compare, VOID* SwapBuffer) {
  if (Array == nullptr || Compare == nullptr || SwapBuffer == nullptr || Count < 2 || ElementSize == 0) return;
  UINTN budget = 0;
  for (UINTN n = Count; n > 1; n >>= 1) ++budget;
  Sorter{static_cast<UINT8*>(Array), ElementSize, Compare, static_cast<UINT8*>(SwapBuffer)}.Sort(0, Count, budget, true);
}
INTN WideCompareNoCaseOrdinal(const CHAR16* A, const CHAR16* B) {
  for (;; ++A, ++B) {
    CHAR16 a = FoldAscii(*A), b = FoldAscii(*B);
    if (a != b || a == 0) return INTN(a) - INTN(b);
  }
}
