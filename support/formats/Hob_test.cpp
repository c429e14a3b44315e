// The HOB walk: where it stops, and the GUID HOB search.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/formats/Hob.h"

namespace {

constexpr EFI_GUID kOne = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kTwo = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

struct List {
  std::vector<UINT8> bytes;
  void Add(UINT16 Type, UINT16 Length, const EFI_GUID* Name = nullptr) {
    size_t at = bytes.size();
    bytes.resize(at + (Length < 8 ? 8 : Length), 0);
    EFI_HOB_GENERIC_HEADER h = {Type, Length, 0};
    std::memcpy(&bytes[at], &h, sizeof(h));
    if (Name) std::memcpy(&bytes[at + 8], Name, sizeof(*Name));
  }
  std::vector<UINT16> Types(UINT64 Limit = ~UINT64(0), bool* Ended = nullptr) const {
    std::vector<UINT16> out;
    formats::HobWalk w(bytes.data(), Limit);
    while (auto* h = w.Next()) out.push_back(h->HobType);
    if (Ended) *Ended = w.Ended();
    return out;
  }
};

TEST(HobWalk, StopsAtTheEndAShortHobOrTheLimit) {
  List l;
  l.Add(EFI_HOB_TYPE_HANDOFF, 56);
  l.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kOne);
  l.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kTwo);
  l.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  bool ended = false;
  EXPECT_EQ(l.Types(~UINT64(0), &ended), (std::vector<UINT16>{1, 4, 4}));
  EXPECT_TRUE(ended);
  formats::HobWalk w(l.bytes.data());
  while (w.Next()) {
  }
  EXPECT_EQ(w.ListSize(), l.bytes.size());
  // A limit inside the third HOB stops before it, and the walk did not reach the end.
  EXPECT_EQ(l.Types(56 + 24 + 16, &ended), (std::vector<UINT16>{1, 4}));
  EXPECT_FALSE(ended);
  EXPECT_EQ(formats::FindGuidHob(l.bytes.data(), kTwo), reinterpret_cast<const EFI_HOB_GUID_TYPE*>(&l.bytes[80]));

  List bad = l;
  EFI_HOB_GENERIC_HEADER shortHob = {EFI_HOB_TYPE_GUID_EXTENSION, 4, 0};
  std::memcpy(&bad.bytes[56], &shortHob, sizeof(shortHob));  // shorter than a header: no progress
  EXPECT_EQ(bad.Types(), (std::vector<UINT16>{1}));
  EXPECT_EQ(formats::FindGuidHob(bad.bytes.data(), kTwo), nullptr);

  List odd = l;
  odd.bytes[56 + 2] = 20;  // a GUID HOB of 20 bytes would leave the next header misplaced
  EXPECT_EQ(odd.Types(), (std::vector<UINT16>{1}));

  List tiny;
  tiny.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16, nullptr);  // too short to hold a name
  tiny.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  EXPECT_EQ(formats::FindGuidHob(tiny.bytes.data(), EFI_GUID{}), nullptr);
  EXPECT_EQ(formats::HobWalk(nullptr).Next(), nullptr);
}

}  // namespace
