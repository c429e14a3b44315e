/*
 * Runs the shared image and token routines on images kept in ordinary heap memory, with a map of
 * named byte strings as the variable store. One image is laid out byte by byte, so its format
 * checks do not depend on the generator; the others are built from generator definitions, some of
 * them parsed from a token list. Held puts an image through ConfigDbImageCheck before reads and
 * writes reach it, because those routines rely on the offsets the check has passed. The variable
 * map and the VPD area are shared between tests, so the fixture resets both before each one.
 */
#include "configdb/core/ConfigDbCore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "configdb/testing/TestImages.h"

namespace {

using namespace cfgdbtest;

std::map<std::u16string, std::vector<uint8_t>> gVars;
// Raised by a successful Read and lowered by Release, so a value other than 0 after a test means
// that a buffer was leaked or released twice.
int gOpenReads = 0;

// Looks a variable up by name only and ignores the GUID. A missing name returns before the outputs
// or the counter are touched, so there is then nothing to release. The one byte added to the
// allocation keeps the request above zero for an empty variable.
EFI_STATUS Read(VOID*, const CHAR16* name, const EFI_GUID*, UINT8** data, UINTN* size) {
  auto it = gVars.find(name);
  if (it == gVars.end()) return EFI_NOT_FOUND;
  *data = static_cast<UINT8*>(std::malloc(it->second.size() + 1));
  std::memcpy(*data, it->second.data(), it->second.size());
  *size = it->second.size();
  ++gOpenReads;
  return EFI_SUCCESS;
}
VOID Release(VOID*, UINT8* data, UINTN) {
  std::free(data);
  --gOpenReads;
}
const ConfigDbVariableReader kReader = {Read, Release, nullptr};
VOID* Alloc(UINTN n) { return std::malloc(n); }

// The image in memory as a stage holds it: ImageLength bytes, then zeros.
struct Held {
  // The bytes own the memory that image.Base points into. Resizing them later, or copying a Held,
  // would leave an image that points at the wrong buffer.
  std::vector<uint8_t> bytes;
  ConfigDbImage image;
  explicit Held(std::vector<uint8_t> raw, unsigned base = 0) : bytes(std::move(raw)) {
    const auto* h = reinterpret_cast<const PcdDatabaseHeader*>(bytes.data());
    EXPECT_EQ(ConfigDbImageCheck(bytes.data(), bytes.size(), 0, base), EFI_SUCCESS);
    // The new length is worked out from h before the vector may move, and h must not be used
    // afterwards. That is also why the image is bound only on the next line. The added bytes are
    // zero, which is what the uninitialised part must hold.
    bytes.resize(h->ImageLength + h->UninitializedSize + 8);
    image = ConfigDbImage{bytes.data(), base};
  }
  UINT64 Sku() const { return image.Header()->CurrentSkuId; }
  UINT64 Get(unsigned n, unsigned width) { return ConfigDbReadValue(image, n, Sku(), width, &kReader); }
  // Follows the order a stage must keep: the size check first, and the write only if it passes.
  // The size goes back through out even on refusal, so a test can see it cut back to the maximum.
  // No HII writer is passed, so HII tokens are refused here.
  EFI_STATUS Set(unsigned n, const void* data, UINTN size, bool isPtr = false, UINTN* out = nullptr) {
    UINTN s = size;
    EFI_STATUS st = ConfigDbCheckSetSize(image, n, Sku(), &s, isPtr);
    if (!EFI_ERROR(st)) st = ConfigDbWriteValue(image, n, Sku(), data, &s, isPtr, nullptr);
    if (out) *out = s;
    return st;
  }
};

class Core : public testing::Test {
 protected:
  void SetUp() override {
    gVars.clear();
    // Puts a known u32 at the start of the VPD area, which a test later reads back through the
    // kVpd token.
    std::memset(VpdArea(), 0, 64);
    const UINT32 vpd = 0xD00DF00D;
    std::memcpy(VpdArea(), &vpd, 4);
  }
  void TearDown() override { EXPECT_EQ(gOpenReads, 0); }
};

// ---- Golden bytes: written by hand from the format tables, not by the generator ----

// Two tokens: a u32 at 0x60, a SKU-enabled buffer (max 4) over SKUs {0, 5, 9} with its
// selector at 0x68; then the pointer-size table {4, 1, 2, 3} at 0x58.
std::vector<uint8_t> GoldenImage() {
  std::vector<uint8_t> b(0xA0, 0);
  auto u16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
  auto u32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  auto u64 = [&](size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); };
  u32(0x14, 0xA0);   // ImageLength
  u32(0x24, 0x48);   // descriptors
  u32(0x28, 0x50);   // map (empty)
  u32(0x2C, 0x50);   // GUIDs (none)
  u32(0x30, 0xA0);   // string pool (empty)
  u32(0x34, 0x58);   // pointer sizes
  u32(0x38, 0x70);   // image SKU list
  u16(0x40, 2);      // TokenCount
  // The top byte 0x04 is the datum size and the low bits are the offset, so this token is four
  // bytes of plain data at 0x60.
  u32(0x48, 0x04000000 | 0x60);               // u32 data
  // The size bits are 0, which marks a pointer token, and the SKU bit makes 0x68 the place of a
  // selector rather than of the value.
  u32(0x4C, 0x20000000 | 0x68);               // SKU-enabled buffer
  u16(0x58, 4); u16(0x5A, 1); u16(0x5C, 2); u16(0x5E, 3);
  u32(0x60, 0x12345678);
  u32(0x68, 0x90); u32(0x6C, 0x70);           // selector: values at 0x90, list at 0x70
  // A SKU list is a 64-bit count followed by that many 64-bit ids, here three ids in 32 bytes from
  // 0x70 up to 0x90, where the values start.
  u64(0x70, 3); u64(0x78, 0); u64(0x80, 5); u64(0x88, 9);
  for (int i = 0; i < 12; ++i) b[0x90 + i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

TEST_F(Core, GoldenImageResolvesAndSizes) {
  Held h(GoldenImage());
  EXPECT_EQ(h.Get(1, 4), 0x12345678u);
  EXPECT_EQ(SizeTableIndexOf(h.image, 1), 0u);
  // Values are spaced by the maximum size of 4, not by their current sizes, so the SKU at position
  // 2 lies at 0x90 + 2 * 4 = 0x98. SKU 7 is not listed and falls back to SKU 0.
  struct Case { UINT64 sku; UINT32 offset; UINTN size; } cases[] = {{0, 0x90, 1}, {5, 0x94, 2}, {9, 0x98, 3}, {7, 0x90, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sku);
    EXPECT_EQ(ResolveTokenDescriptor(h.image, 2, c.sku), 0x20000000u | c.offset);
    EXPECT_EQ(GetSizeByNumber(h.image, 2, c.sku), c.size);
  }
  UINTN size = 4;
  EXPECT_TRUE(WritePointerTokenSize(h.image, 2, 9, &size));
  EXPECT_EQ(GetSizeByNumber(h.image, 2, 9), 4u);
  EXPECT_EQ(GetSizeByNumber(h.image, 2, 5), 2u);  // each SKU keeps its own size
  // An all-ones size asks for the maximum: the write is refused, but the size comes back as 4.
  size = ~UINTN{0};
  EXPECT_FALSE(WritePointerTokenSize(h.image, 2, 0, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ComposeTokenName(h.image, 1, FALSE, Alloc), nullptr);  // no name table
}

TEST_F(Core, CheckRefusesDamagedImages) {
  // Each case overwrites one field of a sound image, so a refusal can only come from that field.
  // For example, a descriptor table at 0x9C needs eight bytes and would end at 0xA4, past the
  // image length of 0xA0.
  struct Case { const char* what; size_t at; uint32_t value; size_t width; } cases[] = {
      {"image longer than its section", 0x14, 0xA8, 4},
      {"descriptor table past the end", 0x24, 0x9C, 4},
      {"value offset past the end", 0x48, 0x04000000 | 0x9E, 4},
      {"odd datum size", 0x48, 0x03000000 | 0x60, 4},
      {"SKU list past the end", 0x6C, 0x98, 4},
      {"current size above the maximum", 0x5C, 5, 2},
      {"map entries without tokens", 0x42, 3, 2},
      {"GUID table past the end", 0x44, 9, 2},
      {"uninitialised part beyond 1 MB", 0x20, 0x100000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = GoldenImage();
    std::memcpy(&b[c.at], &c.value, c.width);
    EXPECT_EQ(ConfigDbImageCheck(b.data(), b.size(), 0, 0), EFI_VOLUME_CORRUPTED);
  }
  auto b = GoldenImage();
  // One byte less than ImageLength is refused, while memory of exactly the image length is enough
  // as long as there is no uninitialised part.
  EXPECT_EQ(ConfigDbImageCheck(b.data(), b.size() - 1, 0, 0), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(ConfigDbImageCheck(b.data(), b.size(), b.size(), 0), EFI_SUCCESS);
  std::memcpy(&b[0x20], "\x10\0\0\0", 4);  // 16 zero bytes that the memory must also hold
  // The total is now 0xA0 + 0x10 = 0xB0 bytes, and memory of 0xA8 cannot hold it.
  EXPECT_EQ(ConfigDbImageCheck(b.data(), b.size(), b.size() + 8, 0), EFI_VOLUME_CORRUPTED);
}

// ---- Generator round trip and the semantics ----

TEST_F(Core, GeneratedImageReadsBackEveryDefinition) {
  const auto def = EveryKind();
  Held h(Build(def));
  ASSERT_EQ(h.image.TokenCount(), unsigned{kEveryKindCount});
  ASSERT_EQ(h.image.PlainCount(), unsigned{kPlainCount});
  for (unsigned n = 1; n <= kEveryKindCount; ++n) {
    const auto& t = def.Tokens[n - 1];
    SCOPED_TRACE(t.Name);
    auto* at = static_cast<UINT8*>(ConfigDbValueAddress(h.image, n, 0, 0, &kReader));
    ASSERT_NE(at, nullptr);
    const auto& expect = t.SkuValues.empty() ? t.Default : t.SkuValues[0].second;
    // VPD values lie outside the image, so their bytes are not compared with the definition; only
    // the address has to exist.
    if (t.kind != cfgdb::Kind::Vpd) {
      EXPECT_EQ(std::memcmp(at, expect.data(), expect.size()), 0);
    }
    // A definition with Size 0 is a pointer token, whose current size starts as the length of its
    // default.
    EXPECT_EQ(GetSizeByNumber(h.image, n, 0), t.Size != 0 ? t.Size : expect.size());
    EFI_PCD_INFO info{};
    ConfigDbTokenInfo(h.image, n, 0, Alloc, &info);
    EXPECT_EQ(std::string(info.PcdName), t.Space + "." + t.Name);
    std::free(info.PcdName);
  }
  EXPECT_EQ(h.Get(kVpd, 4), 0xD00DF00Du);
  EXPECT_EQ(h.Get(kU64, 4), 0x55555555u);  // a narrower getter gets the low part
  EXPECT_EQ(h.Get(kBool, 1), 1u);
}

TEST_F(Core, SkuChoiceFollowsTheCurrentSku) {
  Held h(Build(EveryKind()));
  ConfigDbSetSku(h.image, 7);  // not listed
  EXPECT_EQ(h.Sku(), 0u);
  ConfigDbSetSku(h.image, 2);
  EXPECT_EQ(h.Sku(), 2u);
  ConfigDbSetSku(h.image, 1);  // only from 0
  EXPECT_EQ(h.Sku(), 2u);
  EXPECT_EQ(h.Get(kSkuU32, 4), 12u);
  EXPECT_EQ(GetSizeByNumber(h.image, kSkuPtr, 2), 3u);
  EXPECT_EQ(static_cast<char*>(ConfigDbValueAddress(h.image, kSkuString, 2, 0, nullptr))[0], '2');
  // SKU 1 has no string of its own: the SKU 0 value stands in.
  EXPECT_EQ(static_cast<char*>(ConfigDbValueAddress(h.image, kSkuString, 1, 0, nullptr))[0], '0');
  const UINT32 v = 99;
  // Set writes for the current SKU, which is 2 by now, so the value of SKU 1 must still be 11
  // afterwards.
  EXPECT_EQ(h.Set(kSkuU32, &v, 4), EFI_SUCCESS);
  EXPECT_EQ(ConfigDbReadValue(h.image, kSkuU32, 1, 4, nullptr), 11u);  // other SKUs untouched
  // The type comes from the unresolved descriptor: a SKU-enabled u32 is still a u32.
  EFI_PCD_INFO info{};
  ConfigDbTokenInfo(h.image, kSkuU32, 2, Alloc, &info);
  EXPECT_EQ(info.PcdType, EFI_PCD_TYPE_32);
  EXPECT_EQ(info.PcdSize, 4u);
  std::free(info.PcdName);
}

TEST_F(Core, SetRules) {
  Held h(Build(EveryKind()));
  const UINT64 wide = 0x0102030405060708ull;
  // The source has only eight bytes, yet the nine-byte case is harmless because the size check
  // refuses it before any data is read. The cases share one image and run in order, and the checks
  // after the loop depend on the sets that succeeded.
  struct Case { const char* what; unsigned token; UINTN size; bool isPtr; EFI_STATUS expect; UINTN sizeAfter; } cases[] = {
      {"size mismatch", kU32, 2, false, EFI_INVALID_PARAMETER, 2},
      {"exact size", kU16, 2, false, EFI_SUCCESS, 2},
      {"buffer above maximum", kPtr, 9, true, EFI_INVALID_PARAMETER, 8},
      {"buffer at maximum", kPtr, 8, true, EFI_SUCCESS, 8},
      {"string", kString, 4, true, EFI_SUCCESS, 4},
      {"VPD is read-only", kVpd, 4, false, EFI_INVALID_PARAMETER, 4},
      {"HII without a writer", kHii32, 4, false, EFI_INVALID_PARAMETER, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UINTN after = 0;
    EXPECT_EQ(h.Set(c.token, &wide, c.size, c.isPtr, &after), c.expect);
    EXPECT_EQ(after, c.sizeAfter);
  }
  EXPECT_EQ(GetSizeByNumber(h.image, kPtr, 0), 8u);
  // The two bytes stored are the low end of the little-endian constant, 08 07, which read back as
  // 0x0708.
  EXPECT_EQ(h.Get(kU16, 2), 0x0708u);
  EXPECT_EQ(std::memcmp(ConfigDbValueAddress(h.image, kPtr, 0, 0, nullptr), &wide, 8), 0);
}

TEST_F(Core, HiiReadThroughCachesOnlyWhatTheTokenHolds) {
  Held h(Build(EveryKind()));
  EXPECT_EQ(h.Get(kHii32, 4), 0xCAFE0001u);  // no variable: the default
  // The u32 needs bytes 4 to 7 and the variable ends after byte 5, so the default must be returned
  // unchanged instead of a partly read value.
  gVars[u"Cfg"] = Bytes({0xA5, 0, 0, 0, 0x10, 0x20});  // too short for the u32 at 4
  EXPECT_EQ(h.Get(kHii32, 4), 0xCAFE0001u);
  // A 64-bit read of the 1-byte token: the value, and no byte of the tokens after it.
  const UINT32 neighbour = static_cast<UINT32>(h.Get(kHii32, 4));
  std::vector<uint8_t> before(h.bytes);
  EXPECT_EQ(h.Get(kHii8, 8), 0xA5u);
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] != h.bytes[i];
  // Exactly one byte may differ from the snapshot: the one-byte default that now caches 0xA5. A
  // read that cached all eight requested bytes would have spoiled its neighbours.
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(h.Get(kHii32, 4), neighbour);
  gVars[u"Cfg"] = Bytes({0, 0, 0, 0, 1, 2, 3, 4, 'p', 'q', 'r'});
  EXPECT_EQ(h.Get(kHii32, 4), 0x04030201u);
  // A buffer copies what the variable holds after the offset, up to the maximum.
  EXPECT_EQ(std::memcmp(ConfigDbValueAddress(h.image, kHiiPtr, 0, 0, &kReader), "pqr", 3), 0);
}

TEST_F(Core, SpaceMapAndWalks) {
  Held h(Build(EveryKind()));
  EXPECT_EQ(ConfigDbMapSpaceToken(h.image, &kSpaceA, 2), unsigned{kQualVpd});
  EXPECT_EQ(ConfigDbMapSpaceToken(h.image, &kSpaceB, 7), unsigned{kQualHii});
  EXPECT_EQ(ConfigDbMapSpaceToken(h.image, &kSpaceB, 1), 0u);
  EXPECT_EQ(ConfigDbMapSpaceToken(h.image, &kVarGuid, 0), 0u);
  UINTN n = 0;
  EXPECT_EQ(ConfigDbNextInSpace(h.image, &kSpaceA, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(ConfigDbNextInSpace(h.image, &kSpaceA, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(ConfigDbNextInSpace(h.image, &kSpaceA, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 0u);
  // 5 is no token of this space, so the walk must leave the number alone. This differs from the
  // end of the walk above, which resets it to 0.
  n = 5;
  EXPECT_EQ(ConfigDbNextInSpace(h.image, &kSpaceA, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(std::memcmp(ConfigDbNthSpace(h.image, 0), &kSpaceA, 16) == 0);
  EXPECT_TRUE(std::memcmp(ConfigDbNthSpace(h.image, 1), &kSpaceB, 16) == 0);
  EXPECT_EQ(ConfigDbNthSpace(h.image, 2), nullptr);
  EFI_PCD_INFO info{};
  // Number 0 asks about the space itself, so the name comes back without a token part.
  ASSERT_EQ(ConfigDbInfoInSpace(h.image, &kSpaceB, 0, 0, Alloc, &info), EFI_SUCCESS);
  EXPECT_STREQ(info.PcdName, "SpaceB");
  std::free(info.PcdName);
  EXPECT_EQ(ConfigDbInfoInSpace(h.image, &kSpaceB, 3, 0, Alloc, &info), EFI_NOT_FOUND);
}

TEST_F(Core, GeneratorEnforcesTheFormatAndHobLimits) {
  struct Case { const char* what; cfgdb::ImageDef def; };
  std::vector<Case> cases;
  cfgdb::ImageDef big;
  big.PreMemory = true;
  auto blob = Token("Blob", 0, {});
  // A value of 0xFFF0 bytes plus the 72-byte header comes to 65592, more than the 16-bit length
  // field of a HOB can state.
  blob.MaxSize = 0xFFF0;
  big.Tokens.push_back(blob);
  cases.push_back({"pre-memory image above its HOB", big});
  cfgdb::ImageDef many;
  many.PreMemory = true;
  for (int i = 0; i < 1024; ++i) many.Tokens.push_back(Token("T", 1, {}));
  cases.push_back({"1024 pre-memory tokens", many});
  cfgdb::ImageDef order;
  // Plain tokens must come first, because the image tells the two groups apart by count alone.
  order.Tokens = {Qualified(Token("Q", 4, {}), kSpaceA, 1), Token("P", 4, {})};
  cases.push_back({"plain after space-qualified", order});
  cfgdb::ImageDef wide;
  wide.Tokens = {Token("W", 2, Le(0, 4))};
  cases.push_back({"default wider than the token", wide});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_TRUE(cfgdb::BuildImage(c.def, 0, &error).empty());
    EXPECT_FALSE(error.empty());
  }
  // Checks the other side of the limit: 1023 tokens must still build.
  many.Tokens.resize(1023);
  std::string error;
  EXPECT_FALSE(cfgdb::BuildImage(many, 0, &error).empty()) << error;
}

TEST_F(Core, TokenListText) {
  const char* text =
      "space Gfx 0a0a0a0a-1111-2222-0101-010101010101\n"
      "image premem\n"
      "skus 0 3\n"
      "token Count Gfx u32 default=4 sku=0:4 sku=3:8\n"
      "token On Gfx bool default=true\n"
      "image dxe\n"
      "token Name Gfx ptr kind=string max=8 default=L\"ab\"\n"
      "token Width Gfx u32 kind=hii var=Setup var-guid=Gfx var-offset=2 lock number=5 default=800\n";
  cfgdb::ImageDef pre, dxe;
  std::string error;
  ASSERT_TRUE(cfgdb::ParseTokenList(text, &pre, &dxe, &error)) << error;
  ASSERT_EQ(pre.Tokens.size(), 2u);
  ASSERT_EQ(dxe.Tokens.size(), 2u);
  EXPECT_EQ(pre.Tokens[0].SkuValues.size(), 2u);
  EXPECT_TRUE(pre.Tokens[1].Boolean);
  EXPECT_EQ(dxe.Tokens[0].Default, Bytes({'a', 0, 'b', 0, 0, 0}));
  EXPECT_TRUE(dxe.Tokens[1].LockVariable && dxe.Tokens[1].Qualified);
  // The second image is numbered from 2 because the first holds two tokens. Its map entries carry
  // system numbers, so building and checking must use the same base.
  Held p(Build(pre)), d(Build(dxe, 2), 2);
  EXPECT_EQ(ConfigDbMapSpaceToken(d.image, &kSpaceA, 5), 4u);  // system number P + 2
  EXPECT_FALSE(cfgdb::ParseTokenList("image dxe\ntoken X Nowhere u8\n", &pre, &dxe, &error));
  // Searching backwards from position 0 makes this a prefix test: the message must start with the
  // number of the faulty line.
  EXPECT_EQ(error.rfind("line 2:", 0), 0u);
}

}  // namespace
