// The address texts every network command reads.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "shell/commands/network1/Network1.h"

namespace {

// Checks that the address parsers accept and reject the right texts and produce the right bytes in
// network order. Each table row gives a text, whether it must parse, and the bytes expected when
// it does; a rejected row is judged by its status alone. The two tests run the same kind of loop
// over IPv4 and IPv6 texts, and the second also checks the link-local test.
struct V4Case {
  const char16_t* text;
  bool ok;
  std::array<uint8_t, 4> address;
};

TEST(NetAddress, Ipv4TextsAndPrefixes) {
  const V4Case cases[] = {
      {u"10.77.0.2", true, {10, 77, 0, 2}},
      {u"010.0.0.255", true, {10, 0, 0, 255}},  // leading zeros are decimal
      {u"1.2.3.4/24", true, {1, 2, 3, 4}},
      {u"1.2.3.4/32", true, {1, 2, 3, 4}},
      {u"1.2.3.4/", true, {1, 2, 3, 4}},
      {u"1.2.3.4/8/16", true, {1, 2, 3, 4}},
      {u"1.2.3.4/33", false, {}},
      {u"1.2.3.256", false, {}},
      {u"1.2.3", false, {}},
      {u"1.2.3.4.5", false, {}},
      {u"1.2..4", false, {}},
      {u" 1.2.3.4", false, {}},
      {u"1.2.3.4 ", false, {}},
      {u"1.2.3.+4", false, {}},
      {u"1.2.3.99999999999999999999999", false, {}},
      {u"", false, {}},
  };
  for (const V4Case& c : cases) {
    // The fill makes a byte the parser leaves unwritten show up in the comparison.
    uint8_t a[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(TextToIpv4Address(c.text, a), c.ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    if (c.ok) {
      EXPECT_EQ(std::memcmp(a, c.address.data(), 4), 0);
    }
  }
  uint8_t a[4];
  EXPECT_EQ(TextToIpv4Address(nullptr, a), EFI_INVALID_PARAMETER);
}

// Address bytes a row leaves out are zero, so 2001:DB8:: needs just its first four.
struct V6Case {
  const char16_t* text;
  bool ok;
  std::array<uint8_t, 16> address;
};

TEST(NetAddress, Ipv6TextsAndPrefixes) {
  const V6Case cases[] = {
      {u"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {u"::", true, {}},
      {u"fe80::1:2", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
      {u"2001:DB8::", true, {0x20, 0x01, 0x0d, 0xb8}},
      {u"1:2:3:4:5:6:7:8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {u"1::8/64", true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}},
      {u"::1/128", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {u"::1/129", false, {}},
      {u"::ffff:1.2.3.4", false, {}},  // no dotted tail
      {u"1:2:3:4:5:6:7", false, {}},
      {u"1:2:3:4:5:6:7:8:9", false, {}},
      {u"1:2:3:4::5:6:7:8", false, {}},  // "::" stands for at least one group
      {u"1::2::3", false, {}},
      {u":1::", false, {}},
      {u"1:", false, {}},
      {u":::", false, {}},
      {u"12345::", false, {}},
      {u"g::", false, {}},
      {u"", false, {}},
  };
  for (const V6Case& c : cases) {
    uint8_t a[16];
    // Without this fill, "::" could pass with nothing written, because its expected bytes are all
    // zero.
    std::memset(a, 0xAA, sizeof a);
    EXPECT_EQ(TextToIpv6Address(c.text, a), c.ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER)
        << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (c.ok) {
      EXPECT_EQ(std::memcmp(a, c.address.data(), 16), 0);
    }
  }
  uint8_t linkLocal[16] = {0xfe, 0x80};
  EXPECT_TRUE(IsIpv6LinkLocal(linkLocal));
  // Setting byte 7 gives fe80:0:0:1::, which must fail: the bits after the fe80 prefix count too.
  linkLocal[7] = 1;
  EXPECT_FALSE(IsIpv6LinkLocal(linkLocal));
}

}  // namespace
