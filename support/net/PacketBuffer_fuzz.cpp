// Buffers built from fuzzed fragment tables, then fuzzed operations; every result is checked
// against a flat copy of the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "support/net/NetLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Aborts rather than using assert, so a mismatch stops the run even in a build with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  // Yields 0 once the input is used up, so a short input still builds a complete table.
  uint8_t Next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  // The declarators are evaluated left to right, so the first three input bytes give room of 0 to
  // 63, a head of 0 to 127 and 0 to 16 fragments.
  UINT32 headSpace = in.Next() % 64, headLength = in.Next() % 128, count = in.Next() % 17;
  std::vector<std::vector<uint8_t>> storage(count);
  std::vector<PacketFragment> table(count);
  std::vector<uint8_t> model;
  for (UINT32 i = 0; i < count; ++i) {
    storage[i].resize(in.Next() % 80);
    for (auto& b : storage[i]) b = in.Next();
    table[i] = {UINT32(storage[i].size()), storage[i].empty() ? nullptr : storage[i].data()};
    model.insert(model.end(), storage[i].begin(), storage[i].end());
  }
  std::vector<PacketFragment> before = table;
  PacketBuffer* b = PacketBufferFromFragments(table.data(), count, headSpace, headLength, nullptr, nullptr);
  if (b == nullptr) return 0;
  Check(count == 0 || std::memcmp(before.data(), table.data(), count * sizeof(PacketFragment)) == 0);
  // Left null, the callback would make the release free every block, the vectors' storage
  // included.
  b->Vector->FreeCallback = [](VOID*) EFIAPI {};  // the fragments are ours; only the head block is the library's

  while (in.n > 0) {
    uint8_t op = in.Next(), arg = in.Next();
    switch (op % 6) {
      case 0:
        Check(PacketBufferTrim(b, arg, TRUE) == std::min<size_t>(arg, model.size()));
        model.erase(model.begin(), model.begin() + std::min<size_t>(arg, model.size()));
        break;
      case 1:
        Check(PacketBufferTrim(b, arg, FALSE) == std::min<size_t>(arg, model.size()));
        model.resize(model.size() - std::min<size_t>(arg, model.size()));
        break;
      case 2: {
        UINT8* room = PacketBufferReserve(b, arg % 32, TRUE);
        // A refused reserve leaves the model alone, and the size check after the switch then shows
        // that the buffer did not grow either.
        if (room != nullptr) {
          std::memset(room, op, arg % 32);
          model.insert(model.begin(), arg % 32, op);
        }
        break;
      }
      case 3: {
        std::vector<uint8_t> out(arg);
        UINT32 offset = in.Next();
        UINT32 got = PacketBufferCopyOut(b, offset, arg, out.data());
        // With 10 bytes in the model, offset 8 and arg 5 must give 2. The offset is tested first
        // because the unsigned subtraction would wrap past the end.
        Check(got == (offset >= model.size() ? 0 : std::min<size_t>(arg, model.size() - offset)));
        Check(got == 0 || std::memcmp(out.data(), model.data() + offset, got) == 0);
        break;
      }
      case 4: {
        UINT8* byte = PacketBufferGetByte(b, arg, nullptr);
        Check((byte == nullptr) == (arg >= model.size()));
        Check(byte == nullptr || *byte == model[arg]);
        break;
      }
      case 5: {
        // The sum must not depend on how the data is split into segments.
        Check(PacketBufferChecksum(b) == BlockChecksum(model.data(), model.size()));
        std::vector<PacketFragment> frags(b->SegmentCount);
        // The capacity offered runs from 0 to SegmentCount, so it never exceeds frags and is
        // sometimes too small on purpose. The + 1 also keeps the divisor above zero.
        UINT32 n = arg % (b->SegmentCount + 1);
        EFI_STATUS s = PacketBufferBuildFragmentTable(b, frags.data(), &n);
        Check(s == EFI_SUCCESS || s == EFI_BUFFER_TOO_SMALL);
        break;
      }
    }
    Check(b->TotalSize == model.size());
  }
  PacketBufferFree(b);
  return 0;
}
