// The form's address texts: the dotted-decimal reader's table, lists and masks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emu/core/testing/MachineTest.h"
#include "network/ipv4/Ipv4Internal.h"

namespace {

// Rows that must fail leave the four octets at zero; the loop compares octets just for rows
// expected to succeed.
TEST(Ipv4FormText, AddressesReadAsTheirTableSays) {
  const struct {
    std::u16string text;
    EFI_STATUS status;
    uint8_t a, b, c, d;
  } cases[] = {
      {u"192.168.1.2", EFI_SUCCESS, 192, 168, 1, 2},
      {u"192.168.1.2.", EFI_SUCCESS, 192, 168, 1, 2},  // one full stop after the fourth group
      {u"1..2.3", EFI_SUCCESS, 1, 0, 2, 3},            // an empty group is 0
      {u"0.0.0.0", EFI_SUCCESS, 0, 0, 0, 0},
      {u"255.255.255.255", EFI_SUCCESS, 255, 255, 255, 255},
      {u"192.168.1.256", EFI_INVALID_PARAMETER},
      {u"1.2.3.4.5", EFI_INVALID_PARAMETER},  // five groups
      {u"1.2.3.4..", EFI_INVALID_PARAMETER},
      {u"1.2.3", EFI_INVALID_PARAMETER},
      {u"", EFI_INVALID_PARAMETER},
      {u"1.2.3.4 ", EFI_INVALID_PARAMETER},
      {u"1.2.x.4", EFI_INVALID_PARAMETER},
      {u"0001.2.3.4", EFI_SUCCESS, 1, 2, 3, 4},
  };
  for (const auto& k : cases) {
    // No accepted row contains a 9, so an octet the reader failed to write would show.
    EFI_IPv4_ADDRESS a{{9, 9, 9, 9}};
    EXPECT_EQ(Ipv4TextToAddress(k.text.c_str(), &a), k.status) << std::string(k.text.begin(), k.text.end());
    if (k.status == EFI_SUCCESS) {
      const EFI_IPv4_ADDRESS want{{k.a, k.b, k.c, k.d}};
      EXPECT_EQ(std::memcmp(a.Addr, want.Addr, 4), 0) << std::string(k.text.begin(), k.text.end());
      // Reading the written text back shows that writer and reader agree, also for inputs such as
      // 1..2.3, which returns as 1.0.2.3.
      CHAR16 back[16];
      Ipv4AddressToText(&a, back);
      EFI_IPv4_ADDRESS again{};
      EXPECT_EQ(Ipv4TextToAddress(back, &again), EFI_SUCCESS);
      EXPECT_EQ(std::memcmp(a.Addr, again.Addr, 4), 0);
    }
  }
  CHAR16 widest[16];
  const EFI_IPv4_ADDRESS all{{255, 255, 255, 255}};
  Ipv4AddressToText(&all, widest);
  EXPECT_EQ(std::u16string(widest), u"255.255.255.255");
}

// Ipv4ParseAddressList allocates its result, so its test needs a running machine; the address and
// mask tests do without one.
class Ipv4FormListTest : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    UefiImageInit(emu::BenchImageHandle(), emu::SystemTable());  // the lists come from the pool
  }
};

TEST_F(Ipv4FormListTest, ListsAreSplitBySpacesAndOneBadWordRefusesAll) {
  EFI_IPv4_ADDRESS* list = nullptr;
  UINT32 count = 9;
  // The double space and the trailing one must not count as words.
  ASSERT_EQ(Ipv4ParseAddressList(u"10.0.0.1  10.0.0.2 ", &list, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[1].Addr[3], 2);
  PoolFree(list);
  // list still holds the freed pointer here, so the null check below shows that the parser clears
  // its outputs before it looks at the text.
  EXPECT_EQ(Ipv4ParseAddressList(u"10.0.0.1 10.0.0.x", &list, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(list, nullptr);
  // The second word has 23 characters and is turned away by its length, before it could overrun
  // the parser's 16-unit word buffer.
  EXPECT_EQ(Ipv4ParseAddressList(u"10.0.0.1 10.0.0.1000000000000000", &list, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ipv4ParseAddressList(nullptr, &list, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Ipv4ParseAddressList(u"   ", &list, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
}

// A result of 0 stands both for the empty mask and for one with a gap: 0x7FFFFFFF has its top bit
// clear, so no bits are counted, yet ones remain.
TEST(Ipv4FormText, MasksGiveTheirPrefixOnlyWhenContiguous) {
  const struct {
    UINT32 mask, prefix;
  } cases[] = {{0xFFFFFF00, 24}, {0xFFFFFFFF, 32}, {0, 0}, {0x80000000, 1}, {0xFF00FF00, 0}, {0x7FFFFFFF, 0}};
  for (const auto& k : cases) EXPECT_EQ(Ipv4MaskToPrefix(k.mask), k.prefix) << std::hex << k.mask;
}

}  // namespace
