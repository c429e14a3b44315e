// eficompress and efidecompress on a running shell instance, with the bench's decompress
// protocol (the shared strict decoder) as the platform's.
#include <random>
#include <vector>

#include "emu/io/Decompress.h"
#include "emu/storage/Storage.h"
#include "shell/commands/debug1/CompressBuffer.h"
#include "support/formats/Decompress.h"
#include "tests/shell/debug1/Debug1Fixture.h"
#include "tools/fv/UefiCompress.h"

namespace debug1test {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Text(size_t n) {
  static const char* words[] = {"compress ", "block ", "window ", "match ", "literal\n", "tree "};
  std::mt19937 r(11);
  std::string s;
  while (s.size() < n) s += words[r() % 6];
  s.resize(n);
  return s;
}

Bytes Packed(const std::string& in) {
  UINTN size = 0;
  EXPECT_EQ(CompressBuffer(in.data(), in.size(), nullptr, &size), EFI_BUFFER_TOO_SMALL);
  Bytes out(size);
  EXPECT_EQ(CompressBuffer(in.data(), in.size(), out.data(), &size), EFI_SUCCESS);
  return out;
}

class Debug1CompressionTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    emu::InstallDecompress();
  }
  void TearDown() override {
    emu::RemoveDecompress();
    Debug1Test::TearDown();
  }
  void Populate() override {
    Write("text.txt", Text(60000));
    Write("empty.bin", "");
    Write("garbage.bin", "not a compressed file at all");
    Write("dir/x", "");
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(root_ / name); }
};

TEST_F(Debug1CompressionTest, RoundTripsThroughThePlatformDecompressor) {
  const std::string text = Read("text.txt");
  Ran packed = Run(u"eficompress text.txt text.cmp");
  EXPECT_EQ(packed.status, SHELL_SUCCESS) << packed.output;
  const std::string image = Read("text.cmp");
  EXPECT_EQ(image, Str(Packed(text)));
  EXPECT_LT(image.size(), text.size() / 3);
  Ran back = Run(u"efidecompress text.cmp back.txt");
  EXPECT_EQ(back.status, SHELL_SUCCESS) << back.output;
  EXPECT_EQ(Read("back.txt"), text);
  // An image made by the volume tool's own encoder decodes as well.
  const Bytes theirs = fv::Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Write("fvtool.cmp", Str(theirs));
  EXPECT_EQ(Run(u"efidecompress fvtool.cmp fvtool.txt").status, SHELL_SUCCESS);
  EXPECT_EQ(Read("fvtool.txt"), text);
  // The empty file: a 16-byte image, which decompresses to nothing.
  EXPECT_EQ(Run(u"eficompress empty.bin empty.cmp").status, SHELL_SUCCESS);
  EXPECT_EQ(Read("empty.cmp").size(), 16u);
}

// An existing longer output is replaced whole: no old tail stays behind the new bytes.
TEST_F(Debug1CompressionTest, ExistingLongerOutputIsReplaced) {
  const std::string text = Read("text.txt");
  Write("out.cmp", std::string(200000, 'Z'));
  EXPECT_EQ(Run(u"eficompress text.txt out.cmp").status, SHELL_SUCCESS);
  EXPECT_EQ(Read("out.cmp"), Str(Packed(text)));
  Write("out.txt", std::string(200000, 'Z'));
  EXPECT_EQ(Run(u"efidecompress out.cmp out.txt").status, SHELL_SUCCESS);
  EXPECT_EQ(Read("out.txt"), text);
}

// A read that fails is reported, and the output is left as it was.
TEST_F(Debug1CompressionTest, ReadErrorsLeaveTheOldOutput) {
  Write("text.cmp", Str(Packed(Read("text.txt"))));
  for (const char16_t* line : {u"eficompress text.txt old.out", u"efidecompress text.cmp old.out"}) {
    SCOPED_TRACE(shelltest::Narrow(reinterpret_cast<const CHAR16*>(line)));
    Write("old.out", "old output");
    emu::InjectFileFault(volume_, emu::FileOp::Read, EFI_DEVICE_ERROR);
    Ran r = Run(line);
    EXPECT_EQ(r.status, SHELL_DEVICE_ERROR);
    EXPECT_TRUE(Has(r.output, "compress: Read file error - 'text.")) << r.output;
    EXPECT_EQ(Read("old.out"), "old output");
  }
}

TEST_F(Debug1CompressionTest, ArgumentAndInputErrors) {
  Write("empty.cmp", Str(Packed("")));
  struct Case {
    const char16_t* line;
    UINT64 status;
    std::string shows;
    const char* absent;  // an output that must not be created
  } cases[] = {
      {u"eficompress text.txt", SHELL_INVALID_PARAMETER, "eficompress: Too few arguments.", nullptr},
      {u"efidecompress a b c", SHELL_INVALID_PARAMETER, "efidecompress: Too many arguments.", nullptr},
      {u"eficompress -x a b", SHELL_INVALID_PARAMETER, "eficompress: Unknown flag - '-x'", nullptr},
      {u"eficompress gone.txt o1", SHELL_NOT_FOUND, "eficompress: File not found - 'gone.txt'", "o1"},
      // The path search finds files only, so a directory input is not found.
      {u"eficompress dir o2", SHELL_NOT_FOUND, "eficompress: File not found - 'dir'", "o2"},
      {u"eficompress text.txt dir", SHELL_INVALID_PARAMETER, "eficompress: Directories are not permitted - 'dir'",
       nullptr},
      {u"efidecompress empty.cmp dir", SHELL_INVALID_PARAMETER, "efidecompress: Directories are not permitted - 'dir'",
       nullptr},
      // Not an image: the decompressor's GetInfo refuses it; no output is made.
      {u"efidecompress garbage.bin o4", SHELL_DEVICE_ERROR,
       "The file does not appear to be a compressed file.  Cannot continue. \"garbage.bin\"\n"
       "Unable to decompress: Invalid Parameter.",
       "o4"},
      // A valid image of nothing: 570 alone.
      {u"efidecompress empty.cmp o5", SHELL_NOT_FOUND,
       "The file does not appear to be a compressed file.  Cannot continue. \"empty.cmp\"\n", "o5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line)));
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(Has(r.output, c.shows)) << r.output;
    if (c.absent) {
      EXPECT_FALSE(Exists(c.absent));
    }
  }
  EXPECT_FALSE(Has(Run(u"efidecompress empty.cmp o5").output, "Unable to decompress"));
}

// Without a decompressor efidecompress says so; it never calls through a missing interface.
TEST_F(Debug1CompressionTest, NoPlatformDecompressor) {
  Write("text.cmp", Str(Packed("abc")));
  emu::RemoveDecompress();
  Ran r = Run(u"efidecompress text.cmp none.txt");
  EXPECT_EQ(r.status, SHELL_UNSUPPORTED);
  EXPECT_TRUE(Has(r.output, "efidecompress: Protocol - Decompress not found.")) << r.output;
  EXPECT_FALSE(Exists("none.txt"));
  emu::InstallDecompress();
}

}  // namespace
}  // namespace debug1test
