/*
 * Checks the hash table, the run-time routines and the common name reader against independent
 * answers: the openssl command, timegm, std::sort and hand-built certificates. Most tests run on
 * the emulated firmware of BenchTest, whose allocations can be made to fail on request. The clock
 * tests put their own GetTime into a copy of the runtime services, driven by two globals. The sort
 * tests have the comparison function record how deep the stack went.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "secureboot/crypto/Certificate.h"
#include "secureboot/crypto/CrtRuntime.h"
#include "secureboot/crypto/HashAlgorithms.h"
#include "support/uefi/testing/BenchFixture.h"
#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string Output(const std::string& command) { return testlib::CommandOutput(command); }

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  // The comma expression formats into b first and then yields b, so two digits are appended per
  // byte; the third char of b takes the NUL.
  for (size_t i = 0; i < n; ++i) s += (snprintf(b, sizeof b, "%02x", p[i]), b);
  return s;
}

fs::path WriteTemp(const std::string& name, const Bytes& data) {
  // The process id keeps test runs going on at the same time from overwriting each other's files.
  const fs::path path = fs::temp_directory_path() / ("fwcrypto-" + std::to_string(getpid()) + "-" + name);
  // The stream is a temporary, so it is flushed and closed by the end of this statement, before
  // openssl opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return path;
}

// ---- Digests: the table's three rows against the openssl command ----

class Digests : public uefitest::BenchTest {};

TEST_F(Digests, EveryRowAgreesWithOpensslDgstWholeAndInPieces) {
  Bytes million(1000000, 'a'), pattern(1000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 3);
  const std::string fips2 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The lengths sit around the padding limits. 55 bytes plus one marker byte and an 8-byte length
  // just fill a 64-byte SHA-256 block, and 56 spill into a second; 111 plus 1 plus 16 just fill a
  // 128-byte block of SHA-384 and SHA-512. 64 and 128 are whole blocks.
  const std::vector<Bytes> inputs = {{}, {'a', 'b', 'c'}, Bytes(fips2.begin(), fips2.end()), Bytes(55, 'x'),
                                     Bytes(64, 'y'), Bytes(111, 'z'), Bytes(128, 'w'), pattern, million};
  // Indexed by table row; the loop below starts at row 1, so the null entry is not used.
  const char* names[] = {nullptr, "sha256", "sha384", "sha512"};
  for (size_t i = 0; i < inputs.size(); ++i) {
    const fs::path file = WriteTemp("in" + std::to_string(i), inputs[i]);
    for (UINTN row = kHashSha256; row <= kHashSha512; ++row) {
      const HashAlgorithmEntry& e = HashAlgorithmTable[row];
      // With -r the digest comes first on the line, followed by a space and the file name, so
      // cutting at the first space leaves the hex text.
      std::string expected = Output(std::string("openssl dgst -") + names[row] + " -r " + file.string());
      expected = expected.substr(0, expected.find(' '));
      // Stops here when the command gave no usable digest, for instance because openssl is not
      // installed, rather than reporting a wrong hash.
      ASSERT_EQ(expected.size(), e.DigestSize * 2) << "no oracle";
      uint8_t digest[kHashMaxDigestSize] = {};
      ASSERT_TRUE(HashAll(row, inputs[i].data(), inputs[i].size(), digest));
      EXPECT_EQ(Hex(digest, e.DigestSize), expected) << names[row] << " input " << i;
      // The same bytes fed in uneven pieces, across block boundaries.
      std::vector<uint8_t> context(e.ContextSize());
      ASSERT_TRUE(e.Init(context.data()));
      // The steps run 1, 4, 13, 40, 121, 107 and so on, at most 257, and std::min trims the last
      // piece to what is left. An empty input gets no Update at all.
      for (size_t at = 0, step = 1; at < inputs[i].size(); at += step, step = step * 3 % 257 + 1)
        ASSERT_TRUE(e.Update(context.data(), inputs[i].data() + at, std::min(step, inputs[i].size() - at)));
      // Wipes the result of HashAll, which would otherwise satisfy the comparison even if Final
      // wrote nothing.
      std::memset(digest, 0, sizeof digest);
      ASSERT_TRUE(e.Final(context.data(), digest));
      EXPECT_EQ(Hex(digest, e.DigestSize), expected) << names[row] << " pieces, input " << i;
    }
    fs::remove(file);
  }
}

// Runs without the firmware fixture: the row functions work on contexts held in vectors, and
// HashAll refuses row 0 before it allocates.
TEST(HashTable, RowsContextsAndArgumentChecks) {
  EXPECT_EQ(HashAlgorithmTable[kHashSha224].DigestSize, 28u);
  EXPECT_EQ(HashAlgorithmTable[kHashSha224].ContextSize, nullptr);
  EXPECT_EQ(HashAlgorithmTable[kHashSha224].Init, nullptr);
  EXPECT_EQ(HashAlgorithmTable[kHashSha224].Update, nullptr);
  EXPECT_EQ(HashAlgorithmTable[kHashSha224].Final, nullptr);
  const struct {
    const char16_t* name;
    UINTN digest, context;
    uint8_t lastOid;
  } rows[] = {{u"SHA224", 28, 0, 4}, {u"SHA256", 32, 112, 1}, {u"SHA384", 48, 216, 2}, {u"SHA512", 64, 216, 3}};
  const uint8_t oidStem[8] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
  for (UINTN i = 0; i < kHashAlgorithmCount; ++i) {
    const HashAlgorithmEntry& e = HashAlgorithmTable[i];
    EXPECT_EQ(std::u16string(e.Name), rows[i].name);
    EXPECT_EQ(e.DigestSize, rows[i].digest);
    ASSERT_EQ(e.OidSize, 9u);
    EXPECT_EQ(std::memcmp(e.Oid, oidStem, 8), 0);
    EXPECT_EQ(e.Oid[8], rows[i].lastOid);
    // Row 0 has null function pointers, so the calls below would crash on it.
    if (i == kHashSha224) continue;
    EXPECT_EQ(e.ContextSize(), rows[i].context);
    EXPECT_FALSE(e.Init(nullptr));
    std::vector<uint8_t> context(e.ContextSize());
    ASSERT_TRUE(e.Init(context.data()));
    const std::vector<uint8_t> before = context;
    EXPECT_TRUE(e.Update(context.data(), nullptr, 0));
    EXPECT_EQ(context, before) << "an empty update changes nothing";
    EXPECT_FALSE(e.Update(context.data(), nullptr, 1));
    EXPECT_FALSE(e.Update(nullptr, "x", 1));
    uint8_t digest[64];
    EXPECT_FALSE(e.Final(nullptr, digest));
    EXPECT_FALSE(e.Final(context.data(), nullptr));
  }
  // SHA-384 and SHA-512 share one Final, which writes what Init chose: 48 bytes stay 48.
  EXPECT_EQ(HashAlgorithmTable[kHashSha384].Final, HashAlgorithmTable[kHashSha512].Final);
  // The context is set up for SHA-384 but finished through the SHA-512 name. Bytes 48 and 63 keep
  // their 0xEE filler only if the digest length comes from the context and not from the function
  // called.
  std::vector<uint8_t> context(Sha384ContextSize());
  uint8_t digest[64];
  std::memset(digest, 0xEE, sizeof digest);
  ASSERT_TRUE(Sha384Init(context.data()));
  ASSERT_TRUE(Sha512Final(context.data(), digest));
  EXPECT_EQ(digest[48], 0xEE);
  EXPECT_EQ(digest[63], 0xEE);
  // The digest pointer is valid here, so the refusal can only come from the row number.
  EXPECT_FALSE(HashAll(kHashSha224, "x", 1, digest));
}

// ---- Allocation ----

class CrtAllocation : public uefitest::BenchTest {};

TEST_F(CrtAllocation, HeaderSizesCopiesAndFailures) {
  EXPECT_EQ(CrtMalloc(0), nullptr);
  auto* p = static_cast<uint8_t*>(CrtMalloc(4));
  ASSERT_NE(p, nullptr);
  // The header lies directly before the pointer handed out, so one step back in header units
  // reaches it.
  const auto* header = reinterpret_cast<const CrtAllocationHeader*>(p) - 1;
  EXPECT_EQ(std::memcmp(header, "cmhd", 4), 0);
  EXPECT_EQ(header->Size, 4u);
  std::memcpy(p, "\x11\x22\x33\x44", 4);

  auto* grown = static_cast<uint8_t*>(CrtRealloc(p, 10));  // copies the 4 bytes there are
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "\x11\x22\x33\x44", 4), 0);
  EXPECT_EQ((reinterpret_cast<const CrtAllocationHeader*>(grown) - 1)->Size, 10u);

  auto* shrunk = static_cast<uint8_t*>(CrtRealloc(grown, 2));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::memcmp(shrunk, "\x11\x22", 2), 0);

  // Realloc must give up before it copies or frees, so the old pointer stays usable and is still
  // owned by the caller.
  emu::FailNthAllocation(1);  // a grow that cannot be served keeps the block
  EXPECT_EQ(CrtRealloc(shrunk, 100), nullptr);
  EXPECT_EQ(std::memcmp(shrunk, "\x11\x22", 2), 0);

  EXPECT_EQ(CrtRealloc(shrunk, 0), nullptr);  // frees: the fixture finds no leak
  void* fresh = CrtRealloc(nullptr, 8);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ((static_cast<const CrtAllocationHeader*>(fresh) - 1)->Size, 8u);
  CrtFree(fresh);
  CrtFree(nullptr);
  emu::FailNthAllocation(1);
  EXPECT_EQ(CrtMalloc(1), nullptr);
  // Adding the 16 header bytes would wrap this size to 7; it has to be refused by the size check,
  // as the injected failure was used up by the call before.
  EXPECT_EQ(CrtMalloc(~UINTN(0) - 8), nullptr);
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  // Only the low byte of the value counts, so 0x1AB fills with 0xAB. The untouched 1 and 5 at the
  // ends show that the fill keeps to its range.
  EXPECT_EQ(CrtMemset(bytes + 1, 0x1AB, 3), bytes + 1);
  EXPECT_EQ(std::memcmp(bytes, "\x01\xAB\xAB\xAB\x05", 5), 0);
}

// ---- Time ----

EFI_TIME gClock;
// Returned by FakeGetTime whatever date it has just copied out.
EFI_STATUS gClockStatus = EFI_SUCCESS;
// A failing clock that still leaves a date behind: only the status may be trusted.
EFI_STATUS EFIAPI FakeGetTime(EFI_TIME* Time, EFI_TIME_CAPABILITIES*) {
  *Time = gClock;
  return gClockStatus;
}

// Puts FakeGetTime into a private copy of the runtime services, so the emulator's own table is
// never changed and the other services keep working.
class CrtClock : public uefitest::BenchTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, because the next line copies the table that gImage points
    // to.
    BenchTest::SetUp();
    table_ = *gImage.RuntimeServices;
    table_.GetTime = FakeGetTime;
    saved_ = gImage.RuntimeServices;
    gImage.RuntimeServices = &table_;
    gClockStatus = EFI_SUCCESS;
  }
  void TearDown() override {
    // Goes back to the real table before the base class tears down; table_ is part of this fixture
    // and disappears with it.
    gImage.RuntimeServices = saved_;
    BenchTest::TearDown();
  }
  // Sets the fake clock and reads it through CrtTime. The odd start value of out exposes a result
  // that was returned but not stored.
  static UINT32 At(UINT16 year, UINT8 month, UINT8 day, UINT8 h, UINT8 m, UINT8 s, INT16 zone = EFI_UNSPECIFIED_TIMEZONE) {
    gClock = EFI_TIME{year, month, day, h, m, s, 0, 0, zone, 0, 0};
    UINT32 out = 0xDEADBEEF;
    const UINT32 r = CrtTime(&out);
    EXPECT_EQ(r, out);
    return r;
  }
  EFI_RUNTIME_SERVICES table_{};
  EFI_RUNTIME_SERVICES* saved_ = nullptr;
};

TEST_F(CrtClock, SecondsAgreeWithTimegm) {
  EXPECT_EQ(At(1970, 1, 1, 0, 0, 0), 0u);
  // 30 years with 7 leap days make 10957 days, and January and February of a leap year 60 more:
  // 11017 * 86400 = 951868800.
  EXPECT_EQ(At(2000, 3, 1, 0, 0, 0), 951868800u);
  EXPECT_EQ(At(2000, 3, 1, 0, 0, 0, 60), 951868800u + 3600);
  EXPECT_EQ(At(2000, 3, 1, 0, 0, 0, -90), 951868800u - 5400);
  // The dates lie on both sides of leap days and year ends. 2100 is divisible by 100 but not by
  // 400, so its March 1 directly follows February 28. The last date before 2100's, in 2038, is the
  // largest signed 32-bit count, and those after it need the unsigned range.
  const struct {
    int y, mo, d, h, mi, s;
  } dates[] = {{1972, 2, 29, 12, 0, 0}, {1972, 3, 1, 0, 0, 0},    {1999, 12, 31, 23, 59, 59}, {2000, 2, 29, 0, 0, 1},
               {2024, 2, 29, 23, 59, 59}, {2024, 12, 31, 0, 0, 0}, {2038, 1, 19, 3, 14, 7},  {2100, 2, 28, 1, 2, 3},
               {2100, 3, 1, 0, 0, 0},    {2105, 6, 15, 8, 30, 0}};
  for (const auto& t : dates) {
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = t.y - 1900, tm.tm_mon = t.mo - 1, tm.tm_mday = t.d, tm.tm_hour = t.h, tm.tm_min = t.mi, tm.tm_sec = t.s;
    EXPECT_EQ(At(UINT16(t.y), UINT8(t.mo), UINT8(t.d), UINT8(t.h), UINT8(t.mi), UINT8(t.s)), UINT32(timegm(&tm)))
        << t.y << "-" << t.mo << "-" << t.d;
  }
  // The two arguments may be evaluated in either order; they agree because the last date of the
  // loop is this same one and is still in gClock.
  EXPECT_EQ(CrtTime(nullptr), At(2105, 6, 15, 8, 30, 0));
}

TEST_F(CrtClock, AFailingClockOrADateBefore1970GivesZero) {
  // Leaves a valid date in gClock, so the zero below can only come from the error status.
  At(2020, 5, 5, 5, 5, 5);
  gClockStatus = EFI_DEVICE_ERROR;
  UINT32 out = 1;
  EXPECT_EQ(CrtTime(&out), 0u);
  EXPECT_EQ(out, 0u);
  // With the clock working again, the remaining zeros come from the checks on the date itself.
  gClockStatus = EFI_SUCCESS;
  EXPECT_EQ(At(1969, 12, 31, 23, 59, 59), 0u);
  EXPECT_EQ(At(1900, 1, 1, 0, 0, 0), 0u);
  EXPECT_EQ(At(2020, 0, 1, 0, 0, 0), 0u);   // no such month: the table has no row for it
  EXPECT_EQ(At(2020, 13, 1, 0, 0, 0), 0u);
}

// ---- Sorting ----

template <size_t N>
struct Element {
  uint8_t bytes[N];
  uint64_t Key() const {
    uint64_t k = 0;
    // Takes at most the first 8 bytes as the key; for shorter elements the rest of k stays zero.
    std::memcpy(&k, bytes, std::min<size_t>(N, 8));
    return k;
  }
};

// Lowest stack address seen by CompareElements. It only ever goes down, so a test that measures
// depth has to reset it first.
uintptr_t gLowestStack = ~uintptr_t(0);
template <size_t N>
int CompareElements(const void* a, const void* b) {
  // The address of a local tells how deep this call sits, on a stack that grows downwards;
  // volatile keeps the variable in memory.
  volatile char marker = 0;
  gLowestStack = std::min(gLowestStack, reinterpret_cast<uintptr_t>(&marker));
  const uint64_t x = static_cast<const Element<N>*>(a)->Key(), y = static_cast<const Element<N>*>(b)->Key();
  // Compares rather than subtracts, since a 64-bit difference cut down to int could have the wrong
  // sign.
  return x < y ? -1 : (x > y ? 1 : 0);
}

template <size_t N>
void SortMatchesStdSort() {
  // Seeded with the element size, so each run sorts the same data.
  std::mt19937_64 rng(N);
  for (size_t count : {0, 1, 2, 3, 17, 500}) {
    for (int shape = 0; shape < 4; ++shape) {  // random, sorted, reversed, all equal
      std::vector<Element<N>> v(count);
      for (size_t i = 0; i < count; ++i) {
        const uint64_t key = shape == 0 ? rng() : shape == 1 ? i : shape == 2 ? count - i : 7;
        // The key goes into the first 8 bytes, low byte first, and anything beyond is random
        // payload. In a 24-byte element, 16 bytes thus show whether whole elements were moved.
        for (size_t b = 0; b < N; ++b) v[i].bytes[b] = b < 8 ? uint8_t(key >> (8 * b)) : uint8_t(rng());
        // Only 13 different values for up to 500 one-byte elements, which gives many duplicates in
        // random order.
        if (N == 1 && shape == 0) v[i].bytes[0] = uint8_t(rng() % 13);
      }
      std::vector<Element<N>> expected = v;
      std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.Key() < b.Key(); });
      CrtQuickSort(v.data(), count, N, CompareElements<N>);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(v[i].Key(), expected[i].Key()) << N << "-byte, shape " << shape;
      // Not stable, but nothing lost: the same elements, payload and all.
      auto bytesLess = [](auto& a, auto& b) { return std::memcmp(a.bytes, b.bytes, N) < 0; };
      // Equal keys may have ended up in different orders, so both arrays are sorted again by all
      // their bytes; after that, equal contents must match byte for byte.
      std::sort(v.begin(), v.end(), bytesLess);
      std::sort(expected.begin(), expected.end(), bytesLess);
      // An empty vector may have a null data pointer, which memcmp must not be given.
      if (count) {
        ASSERT_EQ(std::memcmp(v.data(), expected.data(), count * N), 0);
      }
    }
  }
}

class CrtSort : public uefitest::BenchTest {};

TEST_F(CrtSort, AgreesWithStdSortForElementSizes1_8_24) {
  SortMatchesStdSort<1>();
  SortMatchesStdSort<8>();
  SortMatchesStdSort<24>();
}

TEST_F(CrtSort, SortedInputKeepsTheStackShallow) {
  // The last-element pivot splits sorted input into all-but-one and nothing: recursing into the
  // larger part would nest once per element.
  std::vector<Element<8>> v(4000);
  for (size_t i = 0; i < v.size(); ++i) std::memcpy(v[i].bytes, &i, 8);
  volatile char top = 0;
  // Forgets the depths recorded by sorts that ran earlier in this process.
  gLowestStack = ~uintptr_t(0);
  CrtQuickSort(v.data(), v.size(), 8, CompareElements<8>);
  // One nested call for each of the 4000 elements would have to fit in about 4 bytes of stack to
  // pass this limit.
  EXPECT_LT(reinterpret_cast<uintptr_t>(&top) - gLowestStack, 16u * 1024);
}

TEST_F(CrtSort, WithoutItsTemporaryElementNothingIsWritten) {
  std::vector<Element<8>> v(50);
  for (size_t i = 0; i < v.size(); ++i) {
    // The keys fall from 50 to 1, so even the first partition would move an element and be
    // noticed.
    const uint64_t k = 50 - i;
    std::memcpy(v[i].bytes, &k, 8);
  }
  const auto before = v;
  emu::FailNthAllocation(1);
  CrtQuickSort(v.data(), v.size(), 8, CompareElements<8>);
  EXPECT_EQ(std::memcmp(v.data(), before.data(), v.size() * 8), 0);
}

// ---- Common names ----

Bytes Tlv(uint8_t tag, const Bytes& content) {
  // The length is a single byte, which in DER holds up to 127; longer content would need the long
  // form.
  Bytes out = {tag, uint8_t(content.size())};  // short lengths only
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Joins encoded elements, in order, into the content of an enclosing one.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A certificate skeleton whose subject is one attribute: CN (or another type) with Value.
Bytes CertificateWith(const Bytes& type, const Bytes& value) {
  // From the inside out: the type and value form a SEQUENCE, which is put in a SET and then in the
  // SEQUENCE of the whole name.
  const Bytes name = Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, type), value}))));
  // Version, serial number, signature algorithm, issuer and validity come before the subject, and
  // the key after it. Those the reader only has to step over are left empty where possible.
  const Bytes tbs = Tlv(0x30, Cat({Tlv(0xA0, Tlv(0x02, {2})), Tlv(0x02, {1}), Tlv(0x30, {}), Tlv(0x30, {}), Tlv(0x30, {}),
                                   name, Tlv(0x30, {})}));
  return Tlv(0x30, Cat({tbs, Tlv(0x30, {}), Tlv(0x03, {0})}));
}

class CommonName : public uefitest::BenchTest {};

// Besides plain text, the cases cover conversion: the two bytes 03 A9 of a BMPString become CE A9
// in UTF-8. An empty name is a success with empty text, while a subject without a common name is
// EFI_NOT_FOUND.
TEST_F(CommonName, ValuesOfEachStringTypeAndMalformedOnes) {
  const Bytes cn = {0x55, 0x04, 0x03};
  const struct {
    Bytes cert;
    EFI_STATUS status;
    std::string text;
  } cases[] = {
      {CertificateWith(cn, Tlv(0x0C, {'a', 0xC3, 0xA9})), EFI_SUCCESS, "a\xC3\xA9"},
      {CertificateWith(cn, Tlv(0x13, {'P', 'q'})), EFI_SUCCESS, "Pq"},
      {CertificateWith(cn, Tlv(0x14, {0xE9})), EFI_SUCCESS, "\xC3\xA9"},          // T61 as Latin-1
      {CertificateWith(cn, Tlv(0x1E, {0x00, 'Z', 0x03, 0xA9})), EFI_SUCCESS, "Z\xCE\xA9"},
      {CertificateWith(cn, Tlv(0x1C, {0, 0, 0, 'U'})), EFI_SUCCESS, "U"},
      {CertificateWith(cn, Tlv(0x0C, {})), EFI_SUCCESS, ""},
      {CertificateWith({0x55, 0x04, 0x0A}, Tlv(0x0C, {'o'})), EFI_NOT_FOUND, ""},
      {CertificateWith(cn, Tlv(0x1E, {0x00, 'Z', 0x03})), EFI_UNSUPPORTED, ""},    // odd BMPString
      {CertificateWith(cn, Tlv(0x0C, {0xC3})), EFI_UNSUPPORTED, ""},               // cut UTF-8
      {CertificateWith(cn, Tlv(0x02, {5})), EFI_UNSUPPORTED, ""},                  // not a string
      {Tlv(0x31, {}), EFI_UNSUPPORTED, ""},
  };
  for (const auto& c : cases) {
    CHAR8* name = nullptr;
    EXPECT_EQ(CertificateSubjectCommonName(c.cert.data(), c.cert.size(), &name), c.status) << c.text;
    if (c.status != EFI_SUCCESS) {
      // A failed call must leave the caller's pointer null, so there is nothing to free.
      EXPECT_EQ(name, nullptr);
      continue;
    }
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), c.text);
    PoolFree(name);
  }
  CHAR8* name = nullptr;
  EXPECT_EQ(CertificateSubjectCommonName(nullptr, 4, &name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CertificateSubjectCommonName(cases[0].cert.data(), cases[0].cert.size(), nullptr), EFI_INVALID_PARAMETER);
  // Every cut of a good certificate is refused, and nothing is read past the cut (ASan).
  const Bytes& whole = cases[0].cert;
  // The certificate is 41 bytes long and its outer header announces 39 of content. A cut at 40
  // leaves only 38, so the outermost element already fails to fit.
  for (size_t n = 1; n < whole.size(); ++n) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(n));
    EXPECT_EQ(CertificateSubjectCommonName(cut.data(), cut.size(), &name), EFI_UNSUPPORTED) << n;
  }
}

}  // namespace
