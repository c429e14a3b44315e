/*
 * Tests the checksum and IPv4 address functions. The flat checksum is compared with fixed cases
 * and with a separately written big-endian sum, and then serves as the yardstick for the
 * packet-buffer checksum over the same bytes cut into segments. Tables of masks and addresses
 * cover the rest. The random generators have fixed seeds, so a failure can be repeated.
 */
#include "support/net/Checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/uefi/testing/BenchFixture.h"

namespace {

// RFC 1071 the textbook way: big-endian words, fold at the end, then swapped back to the
// memory-order form the library gives.
UINT16 Reference(const std::vector<UINT8>& b, size_t from, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 2) {
    uint32_t word = uint32_t(b[from + i]) << 8;
    if (i + 1 < n) word |= b[from + i + 1];
    sum += word;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  }
  // Swapping the bytes of a one's-complement sum equals summing swapped words. Bytes 01 02 03 give
  // 0x0102 + 0x0300 = 0x0402 here, swapped to 0x0204, which is 0x0201 + 0x0003 in memory order.
  return UINT16((sum >> 8 | sum << 8) & 0xFFFF);
}

TEST(BlockChecksum, SmallCases) {
  const struct {
    std::vector<UINT8> bytes;
    UINT16 sum;
  } cases[] = {
      {{}, 0},
      {{0x01, 0x02, 0x03}, 0x0201 + 0x0003},
      {{0xFF, 0xFF, 0x01, 0x00}, 0x0001},  // 0xFFFF + 1 folds back to 1
      // An IPv4 header with its checksum (0xB861) in place.
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7},
       0xFFFF},
  };
  for (const auto& k : cases) EXPECT_EQ(BlockChecksum(k.bytes.data(), k.bytes.size()), k.sum);
}

TEST(BlockChecksum, AgreesWithTheTextbookSumAtAnyLengthAndAlignment) {
  std::mt19937 rng(1071);
  std::vector<UINT8> data(70000);
  for (auto& b : data) b = UINT8(rng());
  std::fill(data.begin() + 1000, data.begin() + 3000, 0xFF);  // long carry chains
  for (int i = 0; i < 2000; ++i) {
    size_t from = rng() % 64;
    // Short lengths exercise the 32-, 8-, 2- and 1-byte steps in many mixes, long ones the
    // carries. Taking 64 off the size keeps from + n inside the data: at most 63 + 69,935.
    size_t n = i < 1000 ? rng() % 300 : rng() % (data.size() - 64);
    ASSERT_EQ(BlockChecksum(data.data() + from, n), Reference(data, from, n)) << from << "+" << n;
  }
}

class BufferChecksum : public uefitest::BenchTest {};

TEST_F(BufferChecksum, EqualsTheSumOfTheDataLaidOutFlat) {
  std::mt19937 rng(3);
  std::vector<UINT8> flat(400);
  for (auto& b : flat) b = UINT8(rng());
  // In {3, 5} the second segment starts at an odd offset, so its sum needs its bytes swapped. The
  // empty segments must leave the offset alone, and {} is a buffer without data.
  std::vector<std::vector<UINT32>> splits = {{3, 5}, {1, 1, 1}, {0, 7, 0, 2}, {}};
  for (int i = 0; i < 50; ++i) {
    std::vector<UINT32> s;
    // At most 7 segments of at most 49 bytes make 343, within the 400 bytes of flat.
    for (int n = int(rng() % 8); n > 0; --n) s.push_back(rng() % 50);
    splits.push_back(s);
  }
  for (const auto& sizes : splits) {
    std::vector<PacketFragment> table;
    UINT32 at = 0;
    for (UINT32 n : sizes) {
      table.push_back({n, flat.data() + at});
      at += n;
    }
    PacketBuffer* b = PacketBufferFromFragments(table.data(), UINT32(table.size()), 0, 0, nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(PacketBufferChecksum(b), BlockChecksum(flat.data(), at));
    b->Vector->BlockCount = 0;  // the blocks are the test's
    PacketBufferFree(b);
  }
}

TEST(Ipv4Address, Classification) {
  constexpr UINT32 A = 0x0A000001, B = 0xAC100001, C = 0xC0A80001, D = 0xE0000001, E = 0xF0000001;
  EXPECT_EQ(Ipv4AddressClass(A), 1u);
  EXPECT_EQ(Ipv4AddressClass(B), 2u);
  EXPECT_EQ(Ipv4AddressClass(C), 3u);
  EXPECT_EQ(Ipv4AddressClass(D), 4u);
  EXPECT_EQ(Ipv4AddressClass(E), 5u);
  EXPECT_EQ(Ipv4AddressClass(0xFFFFFFFF), 5u);

  const struct {
    UINT32 mask;
    UINTN length;
  } prefixes[] = {{0, 0}, {0x80000000, 1}, {0xFFFFFF00, 24}, {0xFFFFFFFE, 31}, {0xFFFFFFFF, 32},
                  {0xFFFF00FF, 33}, {0x00FFFFFF, 33}, {0x7FFFFFFF, 33}};
  for (const auto& k : prefixes) {
    EXPECT_EQ(Ipv4PrefixLength(k.mask), k.length) << std::hex << k.mask;
    // 33 means no prefix fits, and Ipv4PrefixMask would turn it into the /32 mask, so the way back
    // is checked for real lengths only.
    if (k.length <= 32) {
      EXPECT_EQ(Ipv4PrefixMask(k.length), k.mask);
    }
  }

  const struct {
    UINT32 address, mask;
    bool unicast;
  } unicast[] = {
      {0x0A0000FF, 0xFFFFFF00, false}, {0x0A0000FF, 0xFFFFFFFE, true}, {0x0A000000, 0xFFFFFF00, false},
      {0x0A000001, 0xFFFFFF00, true},  {0x0A000001, 0xFFFFFFFF, false}, {0, 0xFFFFFFFE, false},
      {0xFFFFFFFF, 0xFFFFFFFE, false}, {0x0A000001, 0, true},
  };
  // 0x0A0000FF has all host bits set under the 24-bit mask but passes under the 31-bit one, while
  // 0 and 0xFFFFFFFF fail even there. A zero mask makes the whole address the host part.
  for (const auto& k : unicast) EXPECT_EQ(Ipv4IsUnicastAddress(k.address, k.mask), k.unicast) << std::hex << k.address << "/" << k.mask;
}

}  // namespace
