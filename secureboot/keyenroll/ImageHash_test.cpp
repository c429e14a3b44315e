/*
 * Tests the image check, both digests and the bounded read against independent answers: a Python
 * script writes the PE fixtures with their expected verdicts, and the openssl command line
 * supplies certificate digests. The fixture class gives each test a scratch directory and keeps
 * the image under test in gImageHashState, where Hold replaces it and Forget releases it. Tests
 * hold a file, run ReadPeImageInfo, and then ask for digests, since the digest relies on the
 * header offset that the check records. The tests need python3 and openssl on the host.
 */
#include "secureboot/keyenroll/ImageHash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "secureboot/crypto/HashAlgorithms.h"
#include "support/uefi/testing/BenchFixture.h"
#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string Output(const std::string& command) { return testlib::CommandOutput(command); }

// A file that cannot be opened gives an empty vector, not an error.
Bytes Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Two lower-case digits a byte, the form openssl prints, so digests can be compared as strings.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  // The comma expression formats into b and then appends it; b holds two digits and the
  // terminating NUL.
  for (size_t i = 0; i < n; ++i) s += (snprintf(b, sizeof b, "%02x", p[i]), b);
  return s;
}

class ImageDigest : public uefitest::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("fwimagehash-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The held image is released before the base class takes its environment down.
    Forget();
    fs::remove_all(dir_);
    BenchTest::TearDown();
  }
  // The image as the enroll path holds it: a pool copy of the file's exact size.
  void Hold(const Bytes& file) {
    // Releases the previous image first, so a test can hold one file after another.
    Forget();
    gImageHashState = {};
    gImageHashState.ImageBuffer = static_cast<UINT8*>(PoolDuplicate(file.size(), file.data()));
    gImageHashState.ImageSize = file.size();
  }
  void Forget() {
    PoolFree(gImageHashState.ImageBuffer);
    // Clearing the state drops the freed pointer, so a later Forget does not free the same buffer
    // twice.
    gImageHashState = {};
  }
  std::string Digest(UINTN row) {
    // This word can never equal a hexadecimal digest, so a failure shows up as a mismatch in the
    // comparison.
    if (!ComputePeImageHash(row)) return "failed";
    // The length comes from the algorithm table because the state's DigestSize stays 32 even for
    // SHA-384.
    return Hex(gImageHashState.Digest, HashAlgorithmTable[row].DigestSize);
  }
  fs::path dir_;
};

// The fixture table: each synthetic image refused, or digested as the Authenticode rules
// applied to pefile's reading of it say.
TEST_F(ImageDigest, FixtureTableAgreesWithTheAuthenticodeRules) {
  ASSERT_EQ(std::system(("/usr/bin/python3 " FW_SOURCE_DIR "/secureboot/keyenroll/testing/pe_fixtures.py " +
                         dir_.string()).c_str()), 0);
  std::ifstream manifest(dir_ / "manifest.txt");
  std::string line;
  int cases = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string name, verdict, sha256, sha384;
    // Fields are separated by white space; digests missing from a line stay empty, which does no
    // harm for an unsupported image since they are not used.
    fields >> name >> verdict >> sha256 >> sha384;
    SCOPED_TRACE(name);
    ++cases;
    Hold(Slurp(dir_ / (name + ".efi")));
    const EFI_STATUS status = ReadPeImageInfo();
    if (verdict == "unsupported") {
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(Digest(kHashSha256), sha256);
    EXPECT_EQ(gImageHashState.DigestSize, 32u);
    EXPECT_EQ(Digest(kHashSha384), sha384);
  }
  // Guards against a manifest that is missing or cut short, which would otherwise pass with few or
  // no cases.
  EXPECT_EQ(cases, 22);
}

// The certificate-table entry is where Magic puts it, whatever Machine says, and an image that
// stores four directories or fewer has none: its section headers are digested in its place.
TEST_F(ImageDigest, CertificateEntryFollowsMagicAndExistsOnlyPastFourDirectories) {
  ASSERT_EQ(std::system(("/usr/bin/python3 " FW_SOURCE_DIR "/secureboot/keyenroll/testing/pe_fixtures.py " +
                         dir_.string()).c_str()), 0);
  const struct {
    const char* name;
    ptrdiff_t entry;  // from NtHeaders; -1: none
  } cases[] = {{"plain", 168}, {"pe32_ia32", 152}, {"ia32_machine_pe32plus_certificate", 168}, {"four_directories", -1}};
  // The third case is the telling one: an IA32 Machine with a PE32+ Magic must give 168, not 152.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hold(Slurp(dir_ / (std::string(c.name) + ".efi")));
    ASSERT_EQ(ReadPeImageInfo(), EFI_SUCCESS);
    EXPECT_EQ(gImageHashState.PeHeaderOffset, 0x80u);
    EXPECT_EQ(gImageHashState.NtHeaders, gImageHashState.ImageBuffer + 0x80);
    if (c.entry < 0) {
      EXPECT_EQ(gImageHashState.SecurityDirectory, nullptr);
    } else {
      EXPECT_EQ(reinterpret_cast<UINT8*>(gImageHashState.SecurityDirectory), gImageHashState.NtHeaders + c.entry);
    }
  }
  // Renaming the first section changes the digest of the four-directory image: those bytes
  // sit where a certificate entry would.
  Bytes image = Slurp(dir_ / "four_directories.efi");
  Hold(image);
  ASSERT_EQ(ReadPeImageInfo(), EFI_SUCCESS);
  const std::string before = Digest(kHashSha256);
  // With four directories the section table starts at 24 + 112 + 4 * 8 = 168 from the PE header,
  // the place of a fifth entry. Flipping 0x20 changes the case of a letter there.
  image[0x80 + 24 + 112 + 32] ^= 0x20;
  Hold(image);
  ASSERT_EQ(ReadPeImageInfo(), EFI_SUCCESS);
  EXPECT_NE(Digest(kHashSha256), before);
}

// Every cut of a good image is refused, and the digest run over a cut image anyway reads
// nothing outside the buffer (ASan); without the certificate table's bytes to spare, it fails.
TEST_F(ImageDigest, EveryCutOfAnImageIsRefused) {
  ASSERT_EQ(std::system(("/usr/bin/python3 " FW_SOURCE_DIR "/secureboot/keyenroll/testing/pe_fixtures.py " +
                         dir_.string()).c_str()), 0);
  for (const char* name : {"plain", "pe32_ia32_certificate"}) {
    const Bytes whole = Slurp(dir_ / (std::string(name) + ".efi"));
    // Each length is tried while the cut falls in the first 0x400 bytes; after that a step of 61
    // keeps the number of runs down.
    for (size_t n = 1; n < whole.size(); n += (n < 0x400 ? 1 : 61)) {
      Hold(Bytes(whole.begin(), whole.begin() + long(n)));
      EXPECT_EQ(ReadPeImageInfo(), EFI_UNSUPPORTED) << name << " cut at " << n;
      // Run although the check refused the image, to exercise the digest's own range tests on a
      // short buffer.
      const BOOLEAN digested = ComputePeImageHash(kHashSha256);
      if (std::string(name) == "plain") {
        EXPECT_FALSE(digested) << "cut at " << n;
      }
    }
  }
}

TEST_F(ImageDigest, ReadImageBufferCutsAtTheImageEnd) {
  const Bytes file = {1, 2, 3, 4, 5, 6, 7, 8};
  Hold(file);
  UINT8 out[16] = {};
  const struct {
    UINTN offset, size, got;
    EFI_STATUS status;
  } cases[] = {{0, 8, 8, EFI_SUCCESS},  {2, 4, 4, EFI_SUCCESS},  {6, 8, 2, EFI_SUCCESS},
               {8, 4, 0, EFI_SUCCESS},  {100, 4, 0, EFI_SUCCESS}, {~UINTN(0) - 1, 4, 4, EFI_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    // The call overwrites the size, so each case passes a copy.
    UINTN size = c.size;
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(ReadImageBuffer(&gImageHashState, c.offset, &size, out), c.status) << c.offset;
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(size, c.got) << c.offset;
    // For offset 100 the expected pointer is held at the end of the 8 bytes; forming one further
    // out would be undefined even with nothing to compare.
    EXPECT_EQ(std::memcmp(out, file.data() + std::min<UINTN>(c.offset, 8), c.got), 0);
  }
  UINTN size = 1;
  EXPECT_EQ(ReadImageBuffer(nullptr, 0, &size, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadImageBuffer(&gImageHashState, 0, nullptr, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadImageBuffer(&gImageHashState, 0, &size, nullptr), EFI_INVALID_PARAMETER);
  // Past 4 GiB the cut keeps its upper bits.
  EXPECT_EQ(ImageReadLength(0x100000100ull, 0x10, 0x100000200ull), 0x1000000F0ull);
  // Here 0x100000000 bytes remain of the 0x180000000 asked for; a result cut to 32 bits would be
  // 0.
  EXPECT_EQ(ImageReadLength(0x200000000ull, 0x100000000ull, 0x180000000ull), 0x100000000ull);
}

// TBS digests against openssl: asn1parse cuts the element at offset 4, dgst digests it.
TEST_F(ImageDigest, TbsDigestsAgreeWithOpensslAsn1parseAndDgst) {
  const std::string d = dir_.string();
  ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=tbs-rsa "
                         "-days 30 -outform DER -out rsa.der 2>/dev/null && openssl req -x509 -newkey ec "
                         "-pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -subj /CN=tbs-ec -days 30 -outform DER "
                         "-out ec.der 2>/dev/null").c_str()), 0);
  // Indexed by algorithm table row. The first slot is null because the loop below starts at
  // SHA-256.
  const char* algorithms[] = {nullptr, "sha256", "sha384", "sha512"};
  for (const char* cert : {"rsa", "ec"}) {
    const std::string der = d + "/" + cert + ".der", tbs = d + "/" + cert + ".tbs";
    // Offset 4 holds because these certificates are longer than 255 bytes, so the outer header is
    // a tag, 0x82 and two length bytes.
    ASSERT_EQ(std::system(("openssl asn1parse -inform DER -in " + der + " -strparse 4 -noout -out " + tbs).c_str()), 0);
    const Bytes certificate = Slurp(der);
    for (UINTN row = kHashSha256; row <= kHashSha512; ++row) {
      std::string expected = Output(std::string("openssl dgst -") + algorithms[row] + " -r " + tbs);
      // With -r the digest comes first, followed by a space and the file name.
      expected = expected.substr(0, expected.find(' '));
      uint8_t digest[64];
      ASSERT_TRUE(ComputeCertTbsHash(certificate.data(), certificate.size(), row, digest)) << cert;
      EXPECT_EQ(Hex(digest, HashAlgorithmTable[row].DigestSize), expected) << cert << " " << algorithms[row];
    }
  }
}

TEST_F(ImageDigest, TbsDigestRefusesWhatIsNotASequenceInASequence) {
  uint8_t digest[64];
  // The outer SEQUENCE holds 8 bytes: an inner SEQUENCE with a 3-byte INTEGER element, then filler
  // that must stay out of the digest.
  const Bytes good = {0x30, 0x08, 0x30, 0x03, 0x02, 0x01, 0x01, 0x05, 0x00, 0x00};
  ASSERT_TRUE(ComputeCertTbsHash(good.data(), good.size(), kHashSha256, digest));
  uint8_t expected[32];
  // Five bytes from offset 2: the inner element's 2-byte header and its 3 bytes of content.
  ASSERT_TRUE(HashAll(kHashSha256, good.data() + 2, 5, expected));
  EXPECT_EQ(std::memcmp(digest, expected, 32), 0) << "the inner element, header and content";
  const std::vector<Bytes> bad = {
      {},
      {0x31, 0x05, 0x30, 0x03, 0x02, 0x01, 0x01},        // outer SET
      {0x30, 0x05, 0x02, 0x03, 0x02, 0x01, 0x01},        // inner INTEGER
      {0x30, 0x09, 0x30, 0x03, 0x02, 0x01, 0x01},        // outer longer than the bytes
      {0x30, 0x05, 0x30, 0x07, 0x02, 0x01, 0x01, 0, 0},  // inner longer than the outer
      {0x30, 0x80, 0x30, 0x03, 0x02, 0x01, 0x01, 0, 0},  // indefinite length
      {0x30},
  };
  for (const Bytes& b : bad) EXPECT_FALSE(ComputeCertTbsHash(b.data(), b.size(), kHashSha256, digest)) << b.size();
  EXPECT_FALSE(ComputeCertTbsHash(nullptr, 4, kHashSha256, digest));
  // One more than the largest accepted size. The call must return before it reads, since the
  // buffer holds only 10 bytes.
  EXPECT_FALSE(ComputeCertTbsHash(good.data(), 0x80000000u, kHashSha256, digest));
  EXPECT_FALSE(ComputeCertTbsHash(good.data(), good.size(), kHashSha224, digest));
}

}  // namespace
