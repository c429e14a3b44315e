#include "shell/commands/debug1/CompressBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/formats/Decompress.h"
#include "support/uefi/Pool.h"
#include "support/uefi/testing/BenchFixture.h"
#include "tools/fv/FvBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CompressBufferTest : public uefitest::BenchTest {};

// Both calls, as a caller makes them.
Bytes Compress(const Bytes& in) {
  UINTN size = 0;
  EXPECT_EQ(CompressBuffer(in.data(), in.size(), nullptr, &size), EFI_BUFFER_TOO_SMALL);
  Bytes out(size);
  EXPECT_EQ(CompressBuffer(in.data(), in.size(), out.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, out.size());
  return out;
}

Bytes Expand(const Bytes& packed) {
  UINT32 original = 0;
  EXPECT_TRUE(formats::DecompressGetInfo(packed.data(), packed.size(), &original));
  Bytes out(original);
  const CHAR8* why = nullptr;
  EXPECT_TRUE(formats::Decompress(packed.data(), packed.size(), out.data(), out.size(), &why))
      << (why ? reinterpret_cast<const char*>(why) : "");
  return out;
}

// A header for the stream, then the stream given as bits ('0'/'1', blanks ignored) padded to
// a byte, then the zero byte.
Bytes Image(uint32_t original, const std::string& bits) {
  Bytes stream;
  int used = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (used % 8 == 0) stream.push_back(0);
    if (c == '1') stream.back() |= uint8_t(0x80 >> (used % 8));
    ++used;
  }
  stream.push_back(0);
  Bytes image(8);
  for (int i = 0; i < 4; ++i) {
    image[i] = uint8_t(stream.size() >> (8 * i));
    image[4 + i] = uint8_t(original >> (8 * i));
  }
  image.insert(image.end(), stream.begin(), stream.end());
  return image;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  Bytes v(n);
  for (uint8_t& b : v) b = uint8_t(r());
  return v;
}

// Text-like data: words from a small vocabulary, so matches of every length and distance.
Bytes Words(size_t n, uint32_t seed) {
  static const char* words[] = {"volume ", "file ", "section ", "header ", "checksum ", "pad ", "align\n", "a", "bb"};
  std::mt19937 r(seed);
  Bytes v;
  while (v.size() < n) {
    const char* w = words[r() % 9];
    v.insert(v.end(), w, w + strlen(w));
  }
  v.resize(n);
  return v;
}

TEST_F(CompressBufferTest, HandDerivedImages) {
  struct Case {
    const char* name;
    Bytes in;
    std::string bits;
  } cases[] = {
      // Token count 0; the one-symbol forms of the three tables, symbol 0.
      {"empty", {}, "0000000000000000 00000 00000 000000000 000000000 0000 0000"},
      // A single used symbol costs no bits per token.
      {"one literal", {'A'}, "0000000000000001 00000 00000 000000000 001000001 0000 0000"},
      // Three equal bytes: the two-byte repeat is never a match, so three literals.
      {"three equal bytes", {'a', 'a', 'a'}, "0000000000000011 00000 00000 000000000 001100001 0000 0000"},
      // A literal, then a match of 3 at distance 1: 'a' and symbol 256 get one-bit codes; the
      // extra table has 4 entries (lengths 0 0 1, the special 2-bit zero count 0, then 1); the
      // character lengths are a zero run of 97 (symbol 2, 9 bits 77), length 1, a run of 158
      // (9 bits 138), length 1; the position set is the single symbol 0.
      {"literal then match",
       {'a', 'a', 'a', 'a'},
       "0000000000000010 00100 000 000 001 00 001 100000001 0 001001101 1 0 010001010 1 0000 0000 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compress(c.in), Image(uint32_t(c.in.size()), c.bits));
  }
  EXPECT_EQ(Compress({}).size(), 16u);
}

// A second reading of the stream that keeps its tokens: literals and (length, distance value)
// pairs, so the encoder's choices can be checked, not only its round trip.
struct Token {
  int length;  // 0: a literal
  uint32_t value;  // the byte, or the distance value (distance - 1)
};

struct TokenReader {
  const Bytes& in;
  size_t bit = 64;  // after the header
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
      EXPECT_LT(bit / 8, in.size());
      if (bit / 8 >= in.size()) return 0;
      v = v << 1 | ((in[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
  }
  struct Code {
    int single = -1;
    std::vector<uint8_t> length;
    int Decode(TokenReader& r) const {
      if (single >= 0) return single;
      uint32_t code = 0, first = 0;
      for (int len = 1; len <= 16; ++len) {
        code = code << 1 | r.Bits(1);
        uint32_t count = 0;
        for (uint8_t l : length) count += l == len;
        if (code - first < count) {
          uint32_t k = code - first;
          for (size_t s = 0; s < length.size(); ++s)
            if (length[s] == len && k-- == 0) return int(s);
        }
        first = (first + count) << 1;
      }
      ADD_FAILURE() << "no code";
      return 0;
    }
  };
  Code Table(int n, int bits, int special) {
    Code c;
    c.length.assign(size_t(n), 0);
    const int count = int(Bits(bits));
    if (count == 0) {
      c.single = int(Bits(bits));
      return c;
    }
    for (int i = 0; i < count;) {
      int len = int(Bits(3));
      if (len == 7)
        while (Bits(1)) ++len;
      c.length[size_t(i++)] = uint8_t(len);
      if (i == special) i += int(Bits(2));
    }
    return c;
  }
  Code CharTable(const Code& extra) {
    Code c;
    c.length.assign(510, 0);
    const int count = int(Bits(9));
    if (count == 0) {
      c.single = int(Bits(9));
      return c;
    }
    for (int i = 0; i < count;) {
      const int t = extra.Decode(*this);
      if (t > 2) {
        c.length[size_t(i++)] = uint8_t(t - 2);
        continue;
      }
      i += t == 0 ? 1 : t == 1 ? int(Bits(4)) + 3 : int(Bits(9)) + 20;
    }
    return c;
  }
  std::vector<Token> Tokens(size_t original) {
    std::vector<Token> out;
    size_t produced = 0;
    while (produced < original) {
      const uint32_t n = Bits(16);
      const Code extra = Table(19, 5, 3);
      const Code chars = CharTable(extra);
      const Code positions = Table(14, 4, -1);
      for (uint32_t k = 0; k < n; ++k) {
        const int c = chars.Decode(*this);
        if (c < 256) {
          out.push_back({0, uint32_t(c)});
          ++produced;
          continue;
        }
        const int p = positions.Decode(*this);
        const uint32_t value = p > 1 ? (1u << (p - 1)) + Bits(p - 1) : uint32_t(p);
        out.push_back({c - 253, value});
        produced += size_t(c - 253);
      }
      if (n == 0) break;
    }
    return out;
  }
};

std::vector<Token> TokensOf(const Bytes& in) {
  const Bytes packed = Compress(in);
  TokenReader r{packed};
  std::vector<Token> tokens = r.Tokens(in.size());
  // The tokens rebuild the input on their own.
  Bytes rebuilt;
  for (const Token& t : tokens) {
    if (t.length == 0) {
      rebuilt.push_back(uint8_t(t.value));
      continue;
    }
    EXPECT_GE(t.length, 3);
    EXPECT_LE(t.length, 256);
    EXPECT_LT(t.value, 8192u);
    EXPECT_LT(t.value, rebuilt.size());
    if (t.value >= rebuilt.size()) break;
    for (int i = 0; i < t.length; ++i) rebuilt.push_back(rebuilt[rebuilt.size() - 1 - t.value]);
  }
  EXPECT_EQ(rebuilt, in);
  return tokens;
}

Bytes Of(const char* text) { return Bytes(text, text + strlen(text)); }

TEST_F(CompressBufferTest, TokensFollowTheLazyRuleAndTheWindow) {
  // A run of equal bytes: one literal, then matches one byte back, none longer than 256.
  std::vector<Token> run = TokensOf(Bytes(3000, 'r'));
  ASSERT_GE(run.size(), 2u);
  EXPECT_EQ(run[0].length, 0);
  for (size_t i = 1; i < run.size(); ++i) EXPECT_EQ(run[i].value, 0u) << i;
  EXPECT_EQ(run[1].length, 256);
  // A repeat of two bytes is never a match.
  for (const Token& t : TokensOf(Of("ab1ab2ab3ab"))) EXPECT_EQ(t.length, 0);
  // Three bytes are a match when the next position finds nothing longer ...
  std::vector<Token> three = TokensOf(Of("abcdefabc"));
  ASSERT_EQ(three.size(), 7u);
  EXPECT_EQ(three[6].length, 3);
  EXPECT_EQ(three[6].value, 5u);
  // ... and a literal when it does: "abc" at 9 loses to "bcdY" at 10.
  std::vector<Token> lazy = TokensOf(Of("abc1bcdY2abcdY"));
  ASSERT_EQ(lazy.size(), 11u);
  EXPECT_EQ(lazy[9].length, 0);
  EXPECT_EQ(lazy[9].value, uint32_t('a'));
  EXPECT_EQ(lazy[10].length, 4);
  EXPECT_EQ(lazy[10].value, 5u);
  // Past the window moves at 16,384 and beyond, distances stay inside the window.
  size_t matches = 0;
  for (const Token& t : TokensOf(Words(70000, 9))) matches += t.length != 0;
  EXPECT_GT(matches, 1000u);
}

TEST_F(CompressBufferTest, RoundTripsThroughTheStrictDecoder) {
  Bytes ramp(70000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i % 251);
  Bytes pairs;
  for (int i = 0; i < 3000; ++i) pairs.push_back(uint8_t(i & 1 ? 'y' : 'x'));
  Bytes threes;
  for (int i = 0; i < 300; ++i) {
    const uint8_t t[] = {'a', 'b', 'c', uint8_t('0' + i % 10), uint8_t('0' + i / 10 % 10)};
    threes.insert(threes.end(), t, t + 5);
  }
  const struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"two-byte repeats", pairs},
      {"three-byte repeats", threes},
      {"run longer than 256", Bytes(5000, 0xFF)},
      {"random", Random(50000, 1)},
      {"random, many blocks", Random(300000, 2)},
      {"words 16383", Words(16383, 3)},
      {"words 16384", Words(16384, 3)},
      {"words 16385", Words(16385, 3)},
      {"words, many blocks and window moves", Words(400000, 4)},
      {"period beyond the window", ramp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = Compress(c.data);
    EXPECT_EQ(Expand(packed), c.data);
    EXPECT_EQ(Compress(c.data), packed) << "the same input gives the same bytes";
  }
  EXPECT_LT(Compress(Bytes(100000, 0)).size(), 1000u);
  EXPECT_LT(Compress(Words(100000, 5)).size(), 100000u / 4);
}

TEST_F(CompressBufferTest, SizeProtocolNeverWritesPastTheBuffer) {
  const Bytes in = Words(20000, 6);
  const Bytes packed = Compress(in);
  for (size_t given : {size_t(0), size_t(3), size_t(9), packed.size() / 2, packed.size() - 1}) {
    SCOPED_TRACE(given);
    Bytes buffer(given + 64, 0xA5);
    UINTN size = given;
    EXPECT_EQ(CompressBuffer(in.data(), in.size(), given ? buffer.data() : nullptr, &size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, packed.size());
    for (size_t i = given; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;
  }
}

std::vector<uint8_t> OurEncoder(const uint8_t* data, size_t size) { return Compress(Bytes(data, data + size)); }

// An independent reader, UEFIExtract, finds our image inside a volume's compression section
// and gives back the bytes that went in.
TEST_F(CompressBufferTest, IndependentReaderUnpacksOurImages) {
  if (std::system("command -v UEFIExtract >/dev/null 2>&1") != 0) GTEST_SKIP() << "UEFIExtract (uefitool-cli) not installed";
  const struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one byte", {0x5A}}, {"words", Words(40000, 12)}, {"random", Random(20000, 13)}, {"run", Bytes(30000, 0)}};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("compress-peer-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fv::SectionSpec raw;
    raw.kind = fv::SectionKind::Raw;
    raw.data = c.data;
    fv::SectionSpec packed;
    packed.kind = fv::SectionKind::Compression;
    packed.encoder = OurEncoder;
    packed.children = {raw};
    fv::FileSpec file;
    file.name = {0x3c1a9e52, 0x7d04, 0x4b6f, {0x9a, 0x18, 0x2e, 0x61, 0x55, 0x0c, 0x83, 0x47}};
    file.type = 0x02;  // freeform
    file.sections = {packed};
    fv::VolumeSpec volume;
    volume.files = {file};
    std::vector<uint8_t> image;
    std::string why;
    ASSERT_TRUE(fv::BuildVolume(volume, &image, nullptr, &why)) << why;
    const std::filesystem::path fv = dir / "v.fv", out = dir / "dump";
    std::filesystem::remove_all(out);
    std::ofstream(fv, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string command = "cd " + dir.string() + " && UEFIExtract v.fv 3C1A9E52-7D04-4B6F-9A18-2E61550C8347 -o " +
                                out.string() + " -m body -t 19 >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out / "body.bin", std::ios::binary);  // the tool makes a directory of -o
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), c.data);
  }
  std::filesystem::remove_all(dir);
}

// Staging allocations bigger than this fail; the state itself always gets its memory.
UINTN gStagingLimit = 0;
std::vector<UINTN> gStagingAsked;
VOID* Limited(UINTN Size) {
  if (Size > kCompressStagingSize) return PoolAllocateZeroed(Size);
  gStagingAsked.push_back(Size);
  return Size <= gStagingLimit ? PoolAllocateZeroed(Size) : nullptr;
}

TEST_F(CompressBufferTest, StagingShrinksByTenthsToItsFloor) {
  const Bytes in = Words(60000, 7);
  gStagingLimit = 4200;
  gStagingAsked.clear();
  UINTN size = 0;
  ASSERT_EQ(CompressBufferUsing(in.data(), in.size(), nullptr, &size, Limited), EFI_BUFFER_TOO_SMALL);
  const std::vector<UINTN> shrinking = {16384, 14742, 13266, 11934, 10737, 9657, 8685, 7812, 7029, 6318, 5679, 5103, 4590,
                                        4131};
  EXPECT_EQ(gStagingAsked, shrinking);
  Bytes out(size);
  ASSERT_EQ(CompressBufferUsing(in.data(), in.size(), out.data(), &size, Limited), EFI_SUCCESS);
  EXPECT_EQ(Expand(out), in) << "smaller blocks, the same data";

  gStagingLimit = 4000;
  gStagingAsked.clear();
  size = 77;
  EXPECT_EQ(CompressBufferUsing(in.data(), in.size(), nullptr, &size, Limited), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CompressBufferUsing(in.data(), in.size(), out.data(), &size, Limited), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(size, 77u) << "the size is left as it was";
  EXPECT_EQ(gStagingAsked.back(), 4131u) << "4131 / 10 * 9 is below the floor";

  emu::FailNthAllocation(1);
  size = 0;
  EXPECT_EQ(CompressBuffer(in.data(), in.size(), nullptr, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(size, 0u);
}

}  // namespace
