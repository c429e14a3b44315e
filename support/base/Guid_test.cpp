/*
 * Checks GUID parsing and lookup against fixed values. Parsed results are compared with a known
 * constant through GuidEqual, and refused texts must leave the output bytes as they were. The
 * lookup test keeps one array and varies the byte count and the GUID sought.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/base/Guid.h"

namespace {

constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

TEST(TextToGuid, ParsesEitherCase) {
  // The third text goes on after its 36 characters and still parses, because reading ends with the
  // fifth group.
  for (const CHAR16* text : {u"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", u"8be4df61-93ca-11d2-aa0d-00e098032b8c",
                             u"8BE4DF61-93CA-11D2-AA0D-00E098032B8C}trailing"}) {
    EFI_GUID g{};
    ASSERT_EQ(TextToGuid(text, &g), EFI_SUCCESS);
    EXPECT_TRUE(GuidEqual(&g, &kGlobal));
  }
}

TEST(TextToGuid, RefusesAndLeavesOutputAlone) {
  struct Case {
    const CHAR16* Text;
    EFI_STATUS Status;
  } cases[] = {
      {u"8BE4DF61 93CA-11D2-AA0D-00E098032B8C", EFI_UNSUPPORTED},  // blank for "-"
      {u"8BE4DF61-93CA-11D2-AA0D-00E098032B8G", EFI_UNSUPPORTED},  // bad last digit
      {u"8BE4DF61-93CA-11D2-AA0D00E098032B8C", EFI_UNSUPPORTED},
      {u"8BE4DF61-93CA", EFI_UNSUPPORTED},  // stops at the terminator
      {u"", EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    EFI_GUID g;
    // A known fill makes even a partial write show, such as the leading groups stored before a bad
    // last digit is met.
    std::memset(&g, 0xA5, sizeof(g));
    EXPECT_EQ(TextToGuid(c.Text, &g), c.Status);
    UINT8 raw[16];
    std::memcpy(raw, &g, 16);
    for (UINT8 b : raw) EXPECT_EQ(b, 0xA5);
  }
  EFI_GUID g;
  EXPECT_EQ(TextToGuid(nullptr, &g), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToGuid(u"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", nullptr), EFI_INVALID_PARAMETER);
}

TEST(GuidArrayFind, WholeEntriesOnly) {
  EFI_GUID array[3] = {{1, 0, 0, {}}, {2, 0, 0, {}}, {3, 0, 0, {}}};
  EFI_GUID second = {2, 0, 0, {}}, third = {3, 0, 0, {}};
  EXPECT_EQ(GuidArrayFind(array, 40, &second), &array[1]);
  EXPECT_EQ(GuidArrayFind(array, 40, &third), nullptr);  // 40 bytes: two entries
  EXPECT_EQ(GuidArrayFind(array, 48, &third), &array[2]);
  EXPECT_FALSE(GuidEqual(&array[0], &array[1]));
}

}  // namespace
