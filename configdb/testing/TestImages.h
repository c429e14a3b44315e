// Token definitions the configuration-database tests share: one image that holds every kind
// of token, built with the generator.
#pragma once

#include <sys/mman.h>

#include <string>
#include <vector>

#include "tools/configdb/ImageWriter.h"

namespace cfgdbtest {

inline constexpr EFI_GUID kSpaceA = {0x0a0a0a0a, 0x1111, 0x2222, {1, 1, 1, 1, 1, 1, 1, 1}};
inline constexpr EFI_GUID kSpaceB = {0x0b0b0b0b, 0x1111, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
inline constexpr EFI_GUID kVarGuid = {0x0c0c0c0c, 0x3333, 0x4444, {3, 3, 3, 3, 3, 3, 3, 3}};

// VPD values sit at a 32-bit address outside the image.
inline UINT8* VpdArea() {
  static UINT8* area = static_cast<UINT8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  return area;
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }
inline std::vector<uint8_t> Le(uint64_t v, unsigned n) {
  std::vector<uint8_t> out;
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

inline cfgdb::TokenDef Token(const char* name, unsigned size, std::vector<uint8_t> def, cfgdb::Kind kind = cfgdb::Kind::Data) {
  cfgdb::TokenDef t;
  t.Name = name;
  t.Space = "Test";
  t.SpaceGuid = kSpaceA;
  t.Size = size;
  t.Default = std::move(def);
  t.kind = kind;
  return t;
}

inline cfgdb::TokenDef Hii(const char* name, unsigned size, std::vector<uint8_t> def, uint16_t offset, const char16_t* var = u"Cfg") {
  cfgdb::TokenDef t = Token(name, size, std::move(def), cfgdb::Kind::Hii);
  t.VarName = var;
  t.VarGuid = kVarGuid;
  t.VarOffset = offset;
  return t;
}

inline cfgdb::TokenDef Qualified(cfgdb::TokenDef t, const EFI_GUID& space, uint32_t number) {
  t.Qualified = true;
  t.SpaceGuid = space;
  t.Space = space.Data1 == kSpaceA.Data1 ? "SpaceA" : "SpaceB";
  t.SpaceNumber = number;
  return t;
}

// Numbers (within the image) of the tokens of EveryKind().
enum : unsigned {
  kU8 = 1, kU16, kU32, kU64, kBool, kPtr, kString, kVpd, kHii8, kHii32, kHiiPtr, kSkuU32, kSkuPtr, kSkuString,
  kPlainCount = kSkuString,
  kQualU32 = kPlainCount + 1,  // SpaceA 1
  kQualVpd,                    // SpaceA 2
  kQualHii,                    // SpaceB 7
  kEveryKindCount = kQualHii,
};

inline cfgdb::ImageDef EveryKind() {
  cfgdb::ImageDef def;
  def.Skus = {0, 1, 2};
  auto& t = def.Tokens;
  t.push_back(Token("U8", 1, Le(0x11, 1)));
  t.push_back(Token("U16", 2, Le(0x2222, 2)));
  t.push_back(Token("U32", 4, Le(0x33333333, 4)));
  t.push_back(Token("U64", 8, Le(0x4444444455555555ull, 8)));
  auto b = Token("Flag", 1, Le(1, 1));
  b.Boolean = true;
  t.push_back(b);
  auto p = Token("Buf", 0, Bytes({1, 2, 3}));
  p.MaxSize = 8;
  t.push_back(p);
  auto s = Token("Str", 0, Bytes({'a', 0, 'b', 0, 0, 0}), cfgdb::Kind::String);
  s.MaxSize = 16;
  t.push_back(s);
  auto v = Token("Vpd", 4, {}, cfgdb::Kind::Vpd);
  v.VpdAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(VpdArea()));
  t.push_back(v);
  t.push_back(Hii("Hii8", 1, Le(0x5A, 1), 0));
  t.push_back(Hii("Hii32", 4, Le(0xCAFE0001, 4), 4));
  auto hp = Hii("HiiBuf", 0, Bytes({'x', 'y'}), 8);
  hp.MaxSize = 4;
  t.push_back(hp);
  auto su = Token("SkuU32", 4, {});
  su.SkuValues = {{0, Le(10, 4)}, {1, Le(11, 4)}, {2, Le(12, 4)}};
  t.push_back(su);
  auto sp = Token("SkuBuf", 0, {});
  sp.MaxSize = 4;
  sp.SkuValues = {{0, Bytes({1})}, {1, Bytes({2, 2})}, {2, Bytes({3, 3, 3})}};
  t.push_back(sp);
  auto ss = Token("SkuStr", 0, {}, cfgdb::Kind::String);
  ss.MaxSize = 6;
  ss.SkuValues = {{0, Bytes({'0', 0})}, {2, Bytes({'2', 0})}};
  t.push_back(ss);
  t.push_back(Qualified(Token("QU32", 4, Le(0x77, 4)), kSpaceA, 1));
  auto qv = Token("QVpd", 4, {}, cfgdb::Kind::Vpd);
  qv.VpdAddress = v.VpdAddress + 16;
  t.push_back(Qualified(qv, kSpaceA, 2));
  t.push_back(Qualified(Hii("QHii", 2, Le(0xBEEF, 2), 12), kSpaceB, 7));
  return def;
}

inline std::vector<uint8_t> Build(const cfgdb::ImageDef& def, unsigned base = 0) {
  std::string error;
  auto image = cfgdb::BuildImage(def, base, &error);
  if (image.empty()) ADD_FAILURE() << error;
  return image;
}

}  // namespace cfgdbtest
