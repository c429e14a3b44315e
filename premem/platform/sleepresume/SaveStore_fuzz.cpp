// Arbitrary store pages and stage bounds: the walk ends inside the table, a name is found at
// its first entry, and an entry passes the checks only when both its ranges are inside memory
// (no wrap) and clear of every range the stage keeps, as worked out here in wide arithmetic.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "premem/platform/sleepresume/SleepResume.h"

namespace {

using Wide = unsigned __int128;

bool Clear(Wide a, Wide n, Wide base, Wide end) { return a + n <= base || a >= end; }

bool Usable(UINT64 address, UINT32 size, const SaveStoreBounds& b) {
  const Wide a = address, n = size;
  if (n == 0 || a + n > b.MemoryTop) return false;
  if (!Clear(a, n, 0xA0000, 0x100000) || !Clear(a, n, 0x800000, 0x900000)) return false;
  return b.StageBottom >= b.StageTop || Clear(a, n, b.StageBottom, b.StageTop);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SaveStoreBounds bounds = {};
  const size_t head = sizeof(bounds) < size ? sizeof(bounds) : size;
  std::memcpy(&bounds, data, head);
  // Exactly one page, so a read past it is caught.
  std::vector<UINT8> store(S3_SAVE_STORE_SIZE, 0);
  std::memcpy(store.data(), data + head, size - head < store.size() ? size - head : store.size());

  S3SaveEntry first = {};
  UINTN count = 0;
  for (S3SaveEntry e; SaveStoreEntryAt(store.data(), count, &e) != FALSE; ++count) {
    Check(count < S3_SAVE_ENTRY_COUNT && e.Size != 0);
    if (count == 0) first = e;
    const bool usable = SaveStoreEntryUsable(&e, &bounds) != FALSE;
    Check(usable == (Usable(e.RestoreAddress, e.Size, bounds) && Usable(e.CopyAddress, e.Size, bounds)));
  }
  if (count == 0) return 0;
  EFI_GUID name;
  std::memcpy(&name, &first, sizeof(name));
  S3SaveEntry found;
  const INTN at = SaveStoreFind(store.data(), &name, &found);
  Check(at == 0 && std::memcmp(&found, &first, sizeof(found)) == 0);
  // The last entry's name: found at its first occurrence, never past the walk's end.
  S3SaveEntry last;
  Check(SaveStoreEntryAt(store.data(), count - 1, &last) != FALSE);
  std::memcpy(&name, &last, sizeof(name));
  const INTN index = SaveStoreFind(store.data(), &name, &found);
  Check(index >= 0 && UINTN(index) < count);
  for (INTN i = 0; i < index; ++i) {
    S3SaveEntry e;
    (void)SaveStoreEntryAt(store.data(), UINTN(i), &e);
    Check(std::memcmp(&e, &name, sizeof(name)) != 0);
  }
  return 0;
}
