// The digest probe, host and PE builds, on a volume of inputs made by the test: SHA-2 digests
// against openssl dgst, TBS digests and common names against openssl asn1parse and x509, and
// Authenticode digests of real images (the project's, mingw-w64 x86-64 and ia32 images, signed
// with sbsign and osslsigncode, and Debian's shim) against pesign, osslsigncode and efitools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string Output(const std::string& command) { return testlib::CommandOutput(command); }
// Gives back the raw status of std::system, so 0 means the whole command line succeeded; in an "a
// && b" chain the first step that fails makes it non-zero.
int Shell(const std::string& command) { return std::system(command.c_str()); }
// A file that can't be opened gives an empty vector, not an error, so a caller that depends on the
// content has to check the size.
Bytes Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void Spit(const fs::path& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string HexOf(const std::string& bytes) {
  std::string s;
  char b[3];
  // snprintf fills b and the comma operator then hands b to +=. The unsigned char matters: byte
  // 0xC3 gives "c3", where a negative char would be widened and print as "ffffffc3", cut short by
  // the buffer.
  for (unsigned char c : bytes) s += (snprintf(b, sizeof b, "%02x", c), b);
  return s;
}
// With neither space nor newline in s, find_first_of gives npos and the whole string comes back.
std::string FirstWord(const std::string& s) { return s.substr(0, s.find_first_of(" \n")); }

// ---- DER, just enough to give a certificate another subject ----

Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  const size_t n = content.size();
  // DER wants the shortest length form: 5 bytes give 05, 200 give 81 C8, 300 give 82 01 2C. Two
  // length bytes are the most written here, so content must stay below 65536 bytes.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, uint8_t(n)});
  } else {
    out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// The elements inside a constructed element's content.
std::vector<Bytes> Children(const Bytes& element) {
  std::vector<Bytes> out;
  // Returns how many bytes the tag and length at this offset take and stores the content's length.
  // For 30 82 01 2C, count is 2, the length 0x012C = 300, and 4 is returned. It expects one-byte
  // tags and well-formed DER, as nothing is checked against the element's end.
  auto header = [&](size_t at, size_t* length) {
    size_t len = element[at + 1], used = 2;
    if (len & 0x80) {
      const size_t count = len & 0x7F;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = len << 8 | element[at + 2 + i];
      used += count;
    }
    *length = len;
    return used;
  };
  size_t len = 0;
  // Only the size of the outer header is used, to step to the first child; the loop ends at the
  // vector's end, so the element must be passed without trailing bytes.
  size_t at = header(0, &len);
  while (at < element.size()) {
    size_t inner = 0;
    const size_t used = header(at, &inner);
    // Each child keeps its own tag and length, so Concat of the children gives the parent's
    // content back unchanged.
    out.emplace_back(element.begin() + long(at), element.begin() + long(at + used + inner));
    at += used + inner;
  }
  return out;
}
Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One part of a subject name: oid and value are bare content bytes, to which Name adds the
// headers, and tag is the DER string type of the value.
struct Attribute {
  Bytes oid;
  uint8_t tag;
  Bytes value;
};
Bytes Name(const std::vector<Attribute>& rdns) {
  std::vector<Bytes> sets;
  // Each attribute gets a SET of its own around its SEQUENCE of OID and string, so two common
  // names become two separate entries in the order given.
  for (const Attribute& a : rdns) sets.push_back(Tlv(0x31, Tlv(0x30, Concat({Tlv(0x06, a.oid), Tlv(a.tag, a.value)}))));
  return Tlv(0x30, Concat(sets));
}
// The certificate with its subject replaced (the signature no longer matches: nothing here checks it).
Bytes WithSubject(const Bytes& certificate, const Bytes& subject) {
  std::vector<Bytes> outer = Children(certificate);
  std::vector<Bytes> tbs = Children(outer[0]);
  // The version, tagged 0xA0, is optional and comes first. With it the order is version, serial,
  // algorithm, issuer, validity, subject, which puts the subject at 5; without it everything moves
  // up to 4.
  tbs[tbs[0][0] == 0xA0 ? 5 : 4] = subject;
  // A new subject changes the length, so both enclosing sequences are wrapped afresh, the inner
  // one first.
  outer[0] = Tlv(0x30, Concat(tbs));
  return Tlv(0x30, Concat(outer));
}
Bytes Utf8(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Bmp(const std::u16string& s) {
  Bytes out;
  // BMPString holds big-endian 16-bit units: Ω, U+03A9, becomes 03 A9.
  for (char16_t c : s) out.insert(out.end(), {uint8_t(c >> 8), uint8_t(c)});
  return out;
}
const Bytes kCommonName = {0x55, 0x04, 0x03}, kOrganization = {0x55, 0x04, 0x0A};

// The parameter picks the probe's build: false the shared object, true the PE image. Inputs,
// commands and expected results are made once for the suite, each build runs once over all of
// them, and the tests only compare the stored results.
class DigestProbe : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory;
    // anything left under the same name is removed first.
    volume_ = fs::temp_directory_path() / ("fwdigest-" + std::to_string(getpid()));
    fs::remove_all(volume_);
    fs::create_directories(volume_);
    MakeInputs();
  }
  static void TearDownTestSuite() { fs::remove_all(volume_); }

  // All commands travel as one string that RunProbe puts in single quotes, so file names may hold
  // neither spaces nor quotes. They are relative to the volume.
  static void Add(const std::string& command, const std::string& file) { commands_ += command + " " + file + " "; }

  static void MakeInputs() {
    const std::string v = volume_.string();
    // SHA-2 inputs.
    std::mt19937 rng(7);
    // The generator's fixed seed gives the same bytes in every run, so a mismatch can be
    // reproduced.
    Bytes random(300000);
    for (auto& b : random) b = uint8_t(rng());
    // The lengths reach different padding cases: nothing at all, a short message, 64 bytes
    // (exactly one SHA-256 block, so the padding needs a second, but half a SHA-512 block), and
    // many blocks.
    const std::vector<std::pair<std::string, Bytes>> inputs = {
        {"empty.bin", {}}, {"abc.bin", Utf8("abc")}, {"block.bin", Bytes(64, 'q')}, {"random.bin", random}};
    for (const auto& [name, data] : inputs) {
      Spit(volume_ / name, data);
      for (const char* bits : {"256", "384", "512"}) {
        Add(std::string("sha") + bits, name);
        // The key has to be spelled as RunProbe cuts it from the probe's output, for example
        // "sha256 abc.bin".
        expected_[std::string("sha") + bits + " " + name] =
            FirstWord(Output(std::string("openssl dgst -sha") + bits + " -r " + v + "/" + name));
      }
    }
    // Certificates: real ones from openssl, and one base certificate given other subjects.
    ASSERT_EQ(Shell("cd " + v + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem "
                    "-subj '/O=Signers/CN=Image Signer' -days 30 2>/dev/null && openssl x509 -in signer.pem -outform DER "
                    "-out rsa.der && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout ec.key "
                    "-subj '/CN=Elliptic' -days 30 -outform DER -out ec.der 2>/dev/null"), 0);
    const Bytes base = Slurp(volume_ / "ec.der");
    // 300 characters push the name past one length byte, into the 82 01 2C form.
    const std::string longName(300, 'n');
    // The tags are 0x0C UTF8String, 0x13 PrintableString and 0x1E BMPString. The other cases are a
    // subject without a common name, one with two, and one where an organization comes before it.
    const std::vector<std::pair<std::string, Bytes>> subjects = {
        {"utf8.der", Name({{kCommonName, 0x0C, Utf8("Grüße aus Köln, 世界")}})},
        {"printable.der", Name({{kOrganization, 0x13, Utf8("Org")}, {kCommonName, 0x13, Utf8("Printable Name 42")}})},
        {"bmp.der", Name({{kCommonName, 0x1E, Bmp(u"Zoë Ω 日本")}})},
        {"none.der", Name({{kOrganization, 0x0C, Utf8("No Common Name")}})},
        {"two.der", Name({{kCommonName, 0x0C, Utf8("first")}, {kCommonName, 0x0C, Utf8("second")}})},
        {"long.der", Name({{kCommonName, 0x0C, Utf8(longName)}})},
    };
    for (const auto& [name, subject] : subjects) Spit(volume_ / name, WithSubject(base, subject));
    for (const char* cert : {"rsa.der", "ec.der", "utf8.der", "printable.der", "bmp.der", "none.der", "two.der", "long.der"}) {
      const std::string path = v + "/" + cert;
      // These certificates are longer than 255 bytes, so their outer header is 30 82 and two
      // length bytes; offset 4 is therefore where the TBS element starts. It is written with its
      // own header, as the signature covers it.
      ASSERT_EQ(Shell("openssl asn1parse -inform DER -in " + path + " -strparse 4 -noout -out " + path + ".tbs"), 0);
      for (const char* bits : {"256", "384", "512"}) {
        Add(std::string("tbs") + bits, cert);
        expected_[std::string("tbs") + bits + " " + cert] =
            FirstWord(Output(std::string("openssl dgst -sha") + bits + " -r " + path + ".tbs"));
      }
      Add("cn", cert);
      // One attribute a line; the first CN line is the name.
      std::istringstream lines(Output("openssl x509 -inform DER -in " + path + " -noout -subject -nameopt utf8,sep_multiline,sname"));
      // "Not Found" stays when no line matches, as for none.der. The prefix is four spaces and
      // "CN=", 7 characters, hence substr(7); the break keeps "first" for two.der.
      std::string line, cn = "Not Found";
      while (std::getline(lines, line))
        if (line.rfind("    CN=", 0) == 0) {
          cn = "utf8:" + HexOf(line.substr(7));
          break;
        }
      expected_["cn " + std::string(cert)] = cn;
    }
    // Comes after the certificates because the images are signed with signer.key and signer.pem.
    MakeImages();
  }

  // An empty sha384 means that no reference exists for it, and the test then compares only
  // SHA-256.
  static void ExpectImage(const std::string& name, const std::string& sha256, const std::string& sha384 = "") {
    Add("pe", name);
    images_.push_back({name, sha256, sha384});
  }

  static void MakeImages() {
    const std::string v = volume_.string();
    // The project's own images, when the firmware build has made them.
    int own = 0;
    const fs::path firmware = fs::path(FW_SOURCE_DIR) / "build/firmware";
    if (fs::exists(firmware))
      for (auto& e : fs::recursive_directory_iterator(firmware, fs::directory_options::skip_permission_denied)) {
        const std::string f = e.path().filename().string();
        // The same name can turn up in several build directories: the first one found is copied
        // and later ones are passed over, since copy_file throws when the target exists.
        if ((f == "Shell.efi" || f == "Ipv4Stack.efi" || f == "FormPresenter.efi" || f == "DigestProbe.efi") &&
            e.path().string().find("host-tools") == std::string::npos && !fs::exists(volume_ / f)) {
          fs::copy_file(e.path(), volume_ / f);
          ++own;
        }
      }
    ownImages_ = own;
    // x86-64 and ia32 images of our own making.
    std::ofstream(volume_ / "app.c") << "static const char message[] = \"digest me\";\n"
                                        "int efi_main(void* image, void* table) { (void)image; (void)table; "
                                        "return message[0]; }\n";
    // The ia32 entry point is written _efi_main because C symbols get a leading underscore on that
    // target. Subsystem 10 marks an EFI application.
    ASSERT_EQ(Shell("cd " + v + " && x86_64-w64-mingw32-gcc -O2 -ffreestanding -nostdlib -s -Wl,--subsystem,10 "
                    "-Wl,-e,efi_main -o x64.efi app.c && i686-w64-mingw32-gcc -O2 -ffreestanding -nostdlib -s "
                    "-Wl,--subsystem,10 -Wl,-e,_efi_main -o ia32.efi app.c"), 0);
    // Collected before shim is copied and before anything is signed, so the directory holds only
    // the two compiled images and the project's own; later, signed outputs would be picked up too.
    std::vector<std::string> unsigned_images = {"x64.efi", "ia32.efi"};
    for (auto& e : fs::directory_iterator(volume_))
      if (e.path().extension() == ".efi" && e.path().filename() != "x64.efi" && e.path().filename() != "ia32.efi")
        unsigned_images.push_back(e.path().filename().string());
    const fs::path shim = fs::path(FW_SOURCE_DIR) / "build/deps/shim/usr/lib/shim";
    if (fs::exists(shim / "shimx64.efi")) {
      fs::copy_file(shim / "shimx64.efi", volume_ / "shimx64.efi");
      fs::copy_file(shim / "shimx64.efi.signed", volume_ / "shimsigned.efi");
      // Kept out of unsigned_images, so it is digested with the signature it came with and not
      // signed again.
      ExpectImage("shimsigned.efi", Pesign(v + "/shimsigned.efi"));
      unsigned_images.push_back("shimx64.efi");
      haveShim_ = true;
    }
    for (const std::string& image : unsigned_images) {
      const std::string path = v + "/" + image, stem = image.substr(0, image.size() - 4);
      const std::string sha256 = Pesign(path);
      // efitools' signature list ends in the SHA-256 digest; efitools digests the image padded
      // to a multiple of 8 bytes, as sbsign signs it, so only such images are compared.
      ASSERT_EQ(Shell("hash-to-efi-sig-list " + path + " " + path + ".esl >/dev/null"), 0);
      const Bytes esl = Slurp(path + ".esl");
      // A list with one SHA-256 entry: 28 bytes of list header, 16 of owner GUID and 32 of digest
      // make 76.
      ASSERT_EQ(esl.size(), 76u);
      if (fs::file_size(path) % 8 == 0) {
        EXPECT_EQ(HexOf(std::string(esl.end() - 32, esl.end())), sha256) << "pesign and efitools disagree on " << image;
      }
      ExpectImage(image, sha256);
      // shim is compared unsigned only; the loop goes on before the signing steps.
      if (image == "shimx64.efi") continue;
      // Signed three ways: the digest stays the image's.
      ASSERT_EQ(Shell("cd " + v + " && sbsign --key signer.key --cert signer.pem --output " + stem + ".sb.efi " + image +
                      " >/dev/null 2>&1 && osslsigncode sign -certs signer.pem -key signer.key -h sha256 -in " + image +
                      " -out " + stem + ".o256.efi >/dev/null && osslsigncode sign -certs signer.pem -key signer.key "
                      "-h sha384 -in " + image + " -out " + stem + ".o384.efi >/dev/null"), 0);
      // sbsign pads the image to a multiple of 8 before it digests, so for other sizes the signed
      // file's digest would differ from the unsigned one.
      if (fs::file_size(path) % 8 == 0) ExpectImage(stem + ".sb.efi", sha256);
      ExpectImage(stem + ".o256.efi", Osslsigncode(path.substr(0, path.size() - 4) + ".o256.efi"));
      // The signature uses SHA-384, so osslsigncode calculates that digest; the SHA-256 one is
      // still expected to be that of the unsigned image.
      ExpectImage(stem + ".o384.efi", sha256, Osslsigncode(path.substr(0, path.size() - 4) + ".o384.efi"));
      // The .o384 entry was added last, so size() - 2 is the .o256 one. This ties osslsigncode's
      // digest to pesign's.
      EXPECT_EQ(images_[images_.size() - 2].sha256, sha256) << "osslsigncode's SHA-256 digest of " << image;
    }
  }

  static std::string Pesign(const std::string& path) {
    const std::string out = Output("pesign -i " + path + " --hash 2>/dev/null");
    // The failure text can't equal a hex digest, so a tool that gave no answer shows up as a
    // mismatch in the test.
    return out.rfind("hash: ", 0) == 0 ? FirstWord(out.substr(6)) : "pesign failed";
  }
  static std::string Osslsigncode(const std::string& path) {
    const std::string out = Output("osslsigncode verify -in " + path + " 2>/dev/null");
    const size_t at = out.find("Calculated message digest : ");
    // 28 is the length of the label searched for. Lower brings the digest to the lower case the
    // comparisons use.
    return at == std::string::npos ? "osslsigncode failed" : Lower(FirstWord(out.substr(at + 28)));
  }

  // The probe's lines, "COMMAND FILE RESULT", by "COMMAND FILE".
  std::map<std::string, std::string> RunProbe(bool pe) {
    const fs::path log = volume_ / (pe ? "pe.log" : "so.log");
    const std::string command = std::string(VM_EXECUTABLE) + " --state " + (volume_ / "state").string() +
                                (pe ? " --pe" : "") + " --fs " + volume_.string() + " --image DigestProbe --args '" +
                                commands_ + "' --log " + log.string() + " >/dev/null 2>&1";
    // EXPECT, not ASSERT: the function returns a value, and the lines logged before a failure are
    // still worth comparing.
    EXPECT_EQ(Shell(command), 0);
    std::map<std::string, std::string> results;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Splits at the second space: in "sha256 abc.bin ba78..." the spaces are at 6 and 14, so the
      // key is "sha256 abc.bin". The result may hold spaces itself, as "Not Found" does; lines
      // with fewer than two spaces are dropped.
      const size_t second = line.find(' ', line.find(' ') + 1);
      if (second != std::string::npos) results[line.substr(0, second)] = line.substr(second + 1);
    }
    return results;
  }

  void SetUp() override {
    if (GetParam()) {
      bool found = false;
      const fs::path fw = fs::path(FW_SOURCE_DIR) / "build/firmware";
      if (fs::exists(fw))
        for (auto& e : fs::recursive_directory_iterator(fw, fs::directory_options::skip_permission_denied))
          found = found || e.path().filename() == "DigestProbe.efi";
      // GTEST_SKIP returns from SetUp, so the PE run isn't tried without its image.
      if (!found) GTEST_SKIP() << "no firmware build";
    }
    // Even an empty result is stored, so a failed run isn't repeated for the second test.
    if (results_.count(GetParam()) == 0) results_[GetParam()] = RunProbe(GetParam());
  }
  const std::map<std::string, std::string>& Results() { return results_[GetParam()]; }

  struct Image {
    std::string name, sha256, sha384;
  };
  // Static because googletest makes a new fixture object for every test, while the inputs and
  // results must outlive them.
  static inline fs::path volume_;
  static inline std::string commands_;
  static inline std::map<std::string, std::string> expected_;
  static inline std::vector<Image> images_;
  static inline std::map<bool, std::map<std::string, std::string>> results_;
  static inline int ownImages_ = 0;
  static inline bool haveShim_ = false;
};

TEST_P(DigestProbe, FileAndTbsDigestsAndCommonNamesEqualOpenssl) {
  // If the setup stopped early, an empty map would let the loop below pass without comparing
  // anything.
  ASSERT_FALSE(expected_.empty());
  for (const auto& [key, value] : expected_) {
    const auto it = Results().find(key);
    ASSERT_NE(it, Results().end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  // Checks the reference values themselves: openssl's output was read so that the first of two
  // names wins and a missing one is reported as such.
  EXPECT_EQ(expected_.at("cn two.der"), "utf8:" + HexOf("first"));
  EXPECT_EQ(expected_.at("cn none.der"), "Not Found");
}

TEST_P(DigestProbe, AuthenticodeDigestsEqualPesignOsslsigncodeAndEfitools) {
  // x64.efi and ia32.efi alone give 2 × 4 = 8 entries, the plain image and three signed ones, when
  // their sizes are multiples of 8.
  EXPECT_GE(images_.size(), 8u);
  for (const Image& image : images_) {
    const auto it = Results().find("pe " + image.name);
    ASSERT_NE(it, Results().end()) << image.name;
    // The probe's result holds the SHA-256 digest, then the SHA-384 one, separated by white space.
    std::istringstream digests(it->second);
    std::string sha256, sha384;
    digests >> sha256 >> sha384;
    EXPECT_EQ(sha256, image.sha256) << image.name;
    if (!image.sha384.empty()) {
      EXPECT_EQ(sha384, image.sha384) << image.name;
    }
  }
  // shim and the project's images are optional inputs: without them the test covers less and says
  // so, but doesn't fail.
  if (!haveShim_) std::cerr << "note: Debian's shim not in build/deps (tools/deps fetches it)\n";
  if (ownImages_ == 0) std::cerr << "note: no firmware build: the project's images were left out\n";
}

INSTANTIATE_TEST_SUITE_P(Builds, DigestProbe, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Pe" : "HostSharedObject"; });

}  // namespace
