// Protocol names both ways, registered names and the GUID list.
#include <gtest/gtest.h>

#include "shell/core/info/testing/InfoFixture.h"
#include "support/base/BaseLib.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {
// Supplies the state record that ShellInfoStateGet hands to the name routines, then drives those
// routines through the tests below. The fixture resets gState before each test and frees it
// afterwards, so registrations never carry over between tests. Within a test order matters: the
// GUID list must end with the row registered last, and the allocation test measures each round
// against the count left by the round before.
ShellInfoState gState;
}
ShellInfoState* ShellInfoStateGet() { return &gState; }

namespace {

using infotest::InfoTest;
using infotest::Take;

// The three differ only in their last byte (8, 9, 10), so a lookup that compared less than the
// whole GUID would return the wrong name.
constexpr EFI_GUID kNew[3] = {
    {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}},
    {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}},
};
constexpr EFI_GUID kStatusCodeRuntime = {0xd2b2b828, 0x0826, 0x48a7, {0xb3, 0xdf, 0x98, 0x3c, 0x00, 0x60, 0x24, 0xf0}};
constexpr EFI_GUID kSmartCardReader = {0x2a4d1adf, 0x21dc, 0x4b81, {0xa4, 0x2f, 0x8b, 0x8e, 0xe2, 0x38, 0x00, 0x60}};
constexpr EFI_GUID kPcdFirst = {0x11b34006, 0xd85b, 0x4d0a, {0xa2, 0x90, 0xd5, 0xa5, 0x71, 0x31, 0x0e, 0xf7}};

class ProtocolNamesTest : public InfoTest {};

TEST_F(ProtocolNamesTest, NamesAndGuidsBothWays) {
  struct Case {
    const CHAR16* Name;
    EFI_GUID Guid;
  } cases[] = {
      {u"LoadedImage", EFI_LOADED_IMAGE_PROTOCOL_GUID},
      {u"DevicePath", EFI_DEVICE_PATH_PROTOCOL_GUID},
      {u"WinNTThunk", {0x58c518b1, 0x76f3, 0x11d4, {0xbc, 0xea, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}}},
      {u"SmartCardReader", kSmartCardReader},        // its own row, not the status-code row
      {u"StatusCodeRuntime", kStatusCodeRuntime},
      {u"Pcd", kPcdFirst},                            // two rows share the name: the first wins
      {u"SmmSwDispatch2", {0x18a3c6dc, 0x5eea, 0x48c8, {0xa1, 0xc1, 0xb5, 0x33, 0x89, 0xf9, 0x89, 0x99}}},
  };
  for (const Case& c : cases) {
    const CHAR16* name = nullptr;
    ASSERT_EQ(ShellGetGuidName(&c.Guid, &name), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), c.Name);
    EFI_GUID back = {};
    ASSERT_EQ(ShellGetGuidFromName(c.Name, &back), EFI_SUCCESS);
    EXPECT_TRUE(GuidEqual(&back, &c.Guid));
  }
  EFI_GUID guid = {};
  EXPECT_EQ(ShellGetGuidFromName(u"devicepath", &guid), EFI_SUCCESS);  // any case
  EXPECT_TRUE(GuidEqual(&guid, &EFI_DEVICE_PATH_PROTOCOL_GUID));
  // A named row without a published GUID is not an answer.
  EXPECT_EQ(ShellGetGuidFromName(u"ConsoleIn", &guid), EFI_NOT_FOUND);
  const CHAR16* name = nullptr;
  EXPECT_EQ(ShellGetGuidName(&kNew[0], &name), EFI_NOT_FOUND);
  EXPECT_EQ(ShellGetGuidName(nullptr, &name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellGetGuidFromName(nullptr, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolNamesTest, RegisteredNamesAndTheGuidList) {
  // A GUID that already has a built-in name is refused, even under a new name.
  EXPECT_EQ(ShellRegisterGuidName(&EFI_LOADED_IMAGE_PROTOCOL_GUID, u"Mine"), EFI_ACCESS_DENIED);
  const CHAR16* names[] = {u"FirstNew", u"SecondNew", u"ThirdNew"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ShellRegisterGuidName(&kNew[i], names[i]), EFI_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Take(ProtocolNameByGuid(&kNew[i], nullptr)), names[i]);
    EFI_GUID back = {};
    ASSERT_EQ(ShellGetGuidFromName(names[i], &back), EFI_SUCCESS);
    EXPECT_TRUE(GuidEqual(&back, &kNew[i]));
  }
  EXPECT_EQ(ShellRegisterGuidName(&kNew[1], u"Again"), EFI_ACCESS_DENIED);

  UINTN count = 0;
  // A null buffer with a count of 0 asks for the size: count comes back as a number of GUIDs, not
  // bytes, and sizes the vector for the second call.
  ASSERT_EQ(ProtocolNamePairsCopy(nullptr, &count), EFI_BUFFER_TOO_SMALL);
  UINTN builtIn = 0;
  // Main-table rows without a GUID are left out of the list, so only those with HasGuid count; the
  // 3 added below are the rows of kNew.
  for (UINTN i = 0; i < ProtocolInfoTableRows; ++i) builtIn += ProtocolInfoMainTable()[i].HasGuid ? 1 : 0;
  EXPECT_EQ(count, ProtocolInfoExtraRows + builtIn + 3);
  std::vector<EFI_GUID> all(count);
  ASSERT_EQ(ProtocolNamePairsCopy(all.data(), &count), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(&all.back(), &kNew[2]));
  EXPECT_EQ(ProtocolNamePairsCopy(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolNamesTest, FailedAllocationKeepsEarlierRegistrations) {
  ASSERT_EQ(ShellRegisterGuidName(&kNew[0], u"Kept"), EFI_SUCCESS);
  // Fail each allocation of a registration in turn: earlier rows always survive.
  for (uint64_t n = 1; n <= 4; ++n) {
    EFI_GUID guid = kNew[1];
    // Data4[0] runs from 0x41 to 0x44, giving each round an unregistered GUID; reusing one after a
    // success would bring EFI_ACCESS_DENIED instead of testing the allocation.
    guid.Data4[0] = UINT8(0x40 + n);
    UINT64 before = gState.RegisteredCount;
    emu::FailNthAllocation(n);
    EFI_STATUS status = ShellRegisterGuidName(&guid, u"Maybe");
    emu::FailNthAllocation(0);
    // A round may still succeed when registration makes fewer than n allocations, so the expected
    // count follows the status: one more on success, unchanged on failure.
    EXPECT_EQ(gState.RegisteredCount, before + (status == EFI_SUCCESS ? 1 : 0)) << n;
    EXPECT_EQ(Take(ProtocolNameByGuid(&kNew[0], nullptr)), u"Kept") << n;
  }
}

TEST_F(ProtocolNamesTest, TableShape) {
  // Every row has a name; the rows with dumpers are the ones dh -v can show.
  UINTN dumpers = 0;
  for (UINTN i = 0; i < ProtocolInfoTableRows; ++i) {
    EXPECT_NE(ProtocolInfoMainTable()[i].NameId, 0) << i;
    dumpers += ProtocolInfoMainTable()[i].Dumper != nullptr ? 1 : 0;
  }
  EXPECT_EQ(ProtocolInfoMainTable()[ProtocolInfoTableRows].NameId, 0);
  // Matches the 17 functions declared in Dumpers.h; giving another row a dumper means raising this
  // number.
  EXPECT_EQ(dumpers, 17u);
}

}  // namespace
