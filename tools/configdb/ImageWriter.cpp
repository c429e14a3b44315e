/*
 * Turns a list of token definitions into one binary configuration database image. The definitions
 * are validated first; then the header space, fixed tables and GUIDs go into one growing buffer,
 * while values and strings collect in two side buffers. Offsets into the value area stay relative
 * until the tables before it are laid out, and are then patched to image offsets. The descriptors,
 * token map and header are filled in last, over space reserved at the start, and the result must
 * pass the database's own image check before it is returned.
 */
#include "tools/configdb/ImageWriter.h"

#include <cstring>
#include <map>

#include "configdb/core/ConfigDbCore.h"

namespace cfgdb {
namespace {

// GUID HOB limits: the 16-bit HOB length, 8-aligned, less the GUID HOB header.
constexpr uint64_t kHobDataMax = 0xFFF8 - 24;

// A growing byte buffer addressed by offsets. Callers keep offsets and not pointers, because an
// append may move the storage.
struct Writer {
  std::vector<uint8_t> Bytes;
  // Pads with zeros up to the alignment, appends the data, and returns where the data itself
  // starts, after the padding.
  size_t Put(const void* Data, size_t Size, size_t Align = 1) {
    while (Bytes.size() % Align != 0) Bytes.push_back(0);
    const size_t At = Bytes.size();
    Bytes.insert(Bytes.end(), static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Size);
    return At;
  }
  // Reserves room for a table whose contents are not known yet; At overwrites it later.
  size_t Zeros(size_t Size, size_t Align = 1) {
    std::vector<uint8_t> Z(Size);
    return Put(Z.data(), Size, Align);
  }
  template <class T>
  void At(size_t Offset, const T& Value) { std::memcpy(Bytes.data() + Offset, &Value, sizeof(T)); }
};

// Extends a value with zeros to its full capacity. resize would also cut a longer value, so
// callers check the size against the capacity beforehand.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& Value, size_t Size) {
  std::vector<uint8_t> Out(Value);
  Out.resize(Size);
  return Out;
}

}  // namespace

// On failure this returns an empty vector and puts the reason in Error, which must not be null; on
// success Error is left untouched. NumberBase is the token number just before the first token of
// this image.
std::vector<uint8_t> BuildImage(const ImageDef& Def, unsigned NumberBase, std::string* Error) {
  auto fail = [&](const std::string& Why) {
    *Error = Why;
    return std::vector<uint8_t>{};
  };
  const auto& Tokens = Def.Tokens;
  // Counts the space-qualified tokens and also serves as a flag: once it is nonzero, a plain token
  // is refused.
  size_t Qualified = 0;
  std::vector<EFI_GUID> Guids;
  // Returns the index of a GUID, adding it if it is new, so equal GUIDs share one table entry.
  auto guidIndex = [&](const EFI_GUID& G) {
    for (size_t I = 0; I < Guids.size(); ++I)
      if (std::memcmp(&Guids[I], &G, 16) == 0) return static_cast<uint16_t>(I);
    Guids.push_back(G);
    return static_cast<uint16_t>(Guids.size() - 1);
  };
  for (size_t I = 0; I < Tokens.size(); ++I) {
    const TokenDef& T = Tokens[I];
    if (T.Qualified && T.SpaceNumber == 0) return fail(T.Name + ": space numbers start at 1");
    if (T.Qualified) ++Qualified;
    else if (Qualified != 0) return fail(T.Name + ": plain tokens come before space-qualified ones");
    if (T.Size != 0 && T.Size != 1 && T.Size != 2 && T.Size != 4 && T.Size != 8) return fail(T.Name + ": bad size");
    if (T.Boolean && T.Size != 1) return fail(T.Name + ": a BOOLEAN is 1 byte");
    // Buffer sizes are stored in 16-bit entries, hence the 0xFFFF ceiling.
    if ((T.Size == 0 || T.kind == Kind::String) && (T.MaxSize == 0 || T.MaxSize > 0xFFFF)) return fail(T.Name + ": buffers need a maximum size");
    if (T.kind == Kind::String && T.Size != 0) return fail(T.Name + ": a string is a buffer");
    if (!T.SkuValues.empty() && T.SkuValues[0].first != 0) return fail(T.Name + ": SKU values start with SKU 0");
    if (!T.SkuValues.empty() && T.kind == Kind::Vpd) return fail(T.Name + ": VPD tokens have one value");
    if (T.kind == Kind::Hii && T.VarName.empty()) return fail(T.Name + ": HII tokens name a variable");
  }
  if (Def.Skus.empty() || Def.Skus[0] != 0) return fail("the SKU list starts with 0");
  if (Tokens.size() > 0xFFFF) return fail("too many tokens");
  // At 64 bytes a token plus a 24-byte header, 1023 tokens take 65496 bytes and fit in 0xFFF8
  // (65528); 1024 would not.
  if (Def.PreMemory && Tokens.size() * 64 + 24 > 0xFFF8) return fail("too many tokens for the callback HOB");
  // The spaces first, so their indices are the first ones.
  for (const TokenDef& T : Tokens) if (T.Qualified) guidIndex(T.SpaceGuid);

  const size_t N = Tokens.size();
  Writer W;
  W.Zeros(sizeof(PcdDatabaseHeader));
  // Only reserved here: the descriptors hold value offsets, which depend on the size of the tables
  // still to come.
  const size_t DescriptorTable = W.Zeros(N * 4, 4);
  const size_t Map = W.Zeros(Qualified * 8, 4);
  // The GUID table grows with variable GUIDs: reserve for the worst case and trim by count.
  for (const TokenDef& T : Tokens) if (T.kind == Kind::Hii) guidIndex(T.VarGuid);
  // The table is copied at this point, so all GUIDs must be registered by now. The later guidIndex
  // calls only look up entries added above.
  const size_t GuidTable = W.Put(Guids.data(), Guids.size() * 16, 8);
  const uint64_t SkuCount = Def.Skus.size();
  const size_t SkuList = W.Put(&SkuCount, 8, 8);
  W.Put(Def.Skus.data(), Def.Skus.size() * 8);

  // The string pool collects into its own buffer and lands last; pool offsets are relative.
  std::vector<uint8_t> Pool;
  auto poolPut = [&](const void* Data, size_t Size, size_t Align) {
    while (Pool.size() % Align != 0) Pool.push_back(0);
    const size_t At = Pool.size();
    Pool.insert(Pool.end(), static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Size);
    return static_cast<uint32_t>(At);
  };
  std::map<std::string, uint32_t> Names;
  // Token and space names are stored once; a repeated name gets the offset of the first copy.
  auto name = [&](const std::string& S) {
    auto It = Names.find(S);
    if (It != Names.end()) return It->second;
    return Names[S] = poolPut(S.c_str(), S.size() + 1, 1);
  };

  // Pointer sizes: {max, current...} per buffer token.
  std::vector<uint16_t> Sizes;
  std::vector<uint32_t> Descriptors(N);
  std::vector<std::pair<uint16_t, uint32_t>> MapEntries;
  std::vector<uint8_t> Values;  // value area, placed after the size and name tables
  // Aligns relative to the start of the value area. This holds in the final image because the area
  // itself is placed on an 8-byte boundary.
  auto valuePut = [&](const void* Data, size_t Size, size_t Align) {
    while (Values.size() % Align != 0) Values.push_back(0);
    const size_t At = Values.size();
    Values.insert(Values.end(), static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Size);
    return At;
  };
  // Value-area offsets are known only once the tables before it are laid out, so records
  // point at value-area offsets through this list, patched at the end.
  std::vector<size_t> ValueRefs;  // positions in Values of u32 fields holding value-area offsets
  // Holds each token's value-area offset plus one; the one is taken off again when the descriptors
  // are written.
  std::vector<size_t> DescriptorIsValue(N, 0);
  std::vector<size_t> SelectorValueRefs;

  for (size_t I = 0; I < N; ++I) {
    const TokenDef& T = Tokens[I];
    const unsigned Cap = T.Size != 0 ? T.Size : T.MaxSize;
    // A token without SKU values is treated as having one position, SKU 0 with its default, so the
    // code below handles both forms alike.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Positions = T.SkuValues;
    if (Positions.empty()) Positions.push_back({0, T.Default});
    for (auto& P : Positions) {
      if (P.second.size() > Cap) return fail(T.Name + ": default larger than the token");
    }
    uint32_t Type = 0;
    switch (T.kind) {
      case Kind::Data: Type = 0; break;
      case Kind::String: Type = TOKEN_STRING; break;
      case Kind::Vpd: Type = TOKEN_VPD; break;
      case Kind::Hii: Type = TOKEN_HII | (T.Size == 0 ? TOKEN_STRING : 0); break;
    }
    while (Values.size() % 8 != 0) Values.push_back(0);
    // The token's records for its positions follow one another from here without gaps.
    const size_t Area = Values.size();
    for (auto& P : Positions) {
      const std::vector<uint8_t> V = Padded(P.second, Cap);
      switch (T.kind) {
        case Kind::Data: valuePut(V.data(), Cap, 1); break;
        // The value record is just a 4-byte pool offset. The pool entry takes the full capacity,
        // not only the length of the default.
        case Kind::String: {
          const uint32_t Off = poolPut(V.data(), Cap, 2);
          valuePut(&Off, 4, 1);
          break;
        }
        // Only the VPD address goes into the image; the default's bytes are not written.
        case Kind::Vpd: valuePut(&T.VpdAddress, 4, 1); break;
        case Kind::Hii: {
          HiiVariableBinding B{};
          // Names are 2-byte characters and the terminator is stored as well: a 5-character name
          // takes 12 bytes.
          B.NameOffset = poolPut(T.VarName.c_str(), (T.VarName.size() + 1) * 2, 2);
          B.GuidIndex = guidIndex(T.VarGuid);
          B.ValueOffset = T.VarOffset;
          B.Attributes = T.VarAttributes;
          B.Property = T.LockVariable ? HII_PROPERTY_LOCK : 0;
          // A buffer's default lives in the pool; the offset waits here until patched below.
          if (T.Size == 0) B.DefaultOffset = poolPut(V.data(), Cap, 2);
          valuePut(&B, sizeof B, 1);
          break;
        }
      }
    }
    // HII defaults follow their bindings; the binding's DefaultOffset is image-relative.
    if (T.kind == Kind::Hii) {
      // Bindings are 20 bytes each with DefaultOffset at byte 4, so position 1 has its record at
      // Area + 20 and its field at Area + 24. A change to the structure's layout must be carried
      // over to these numbers.
      for (size_t P = 0; P < Positions.size(); ++P) {
        const size_t Rec = Area + P * 20;
        const std::vector<uint8_t> V = Padded(Positions[P].second, Cap);
        size_t Placed;
        // A buffer's default takes one more step: DefaultOffset will point to a 4-byte pool
        // offset, the same form a string token's value has.
        if (T.Size == 0) {
          uint32_t PoolOff;
          std::memcpy(&PoolOff, Values.data() + Rec + 4, 4);
          Placed = valuePut(&PoolOff, 4, 4);
        } else {
          Placed = valuePut(V.data(), Cap, T.Size);
        }
        const uint32_t Rel = static_cast<uint32_t>(Placed);
        std::memcpy(Values.data() + Rec + 4, &Rel, 4);
        // The field now holds a value-area offset; noting its position lets the final pass add the
        // area's base.
        ValueRefs.push_back(Rec + 4);
      }
    }
    // A buffer of at most 32 bytes with a 10-byte default adds {32, 10}; with SKU values of 4 and
    // 6 bytes it adds {32, 4, 6}. A VPD buffer counts as full, since its contents are not measured
    // here.
    if (T.Size == 0) {
      Sizes.push_back(static_cast<uint16_t>(Cap));
      if (T.SkuValues.empty()) {
        Sizes.push_back(static_cast<uint16_t>(T.kind == Kind::Vpd ? Cap : T.Default.size()));
      } else {
        for (auto& P : Positions) Sizes.push_back(static_cast<uint16_t>(P.second.size()));
      }
    }
    Descriptors[I] = Type | (T.Boolean ? TOKEN_BOOLEAN : 0) | (T.Size << TOKEN_SIZE_SHIFT);
    if (!T.SkuValues.empty()) {
      // The selector and the token's own SKU list.
      Descriptors[I] |= TOKEN_SKU;
      while (Values.size() % 8 != 0) Values.push_back(0);
      // The list is a 64-bit count followed by the SKU ids, in the same order as the value
      // records, so an index into one serves for the other.
      const size_t List = Values.size();
      const uint64_t Count = Positions.size();
      valuePut(&Count, 8, 8);
      for (auto& P : Positions) valuePut(&P.first, 8, 8);
      SkuSelector S{static_cast<uint32_t>(Area), static_cast<uint32_t>(List)};
      const size_t Sel = valuePut(&S, 8, 4);
      SelectorValueRefs.push_back(Sel);
      // With SKU values the descriptor leads to the selector, which in turn gives the offsets of
      // the values and of the list.
      DescriptorIsValue[I] = Sel + 1;
    } else {
      DescriptorIsValue[I] = Area + 1;
    }
    if (T.Qualified) MapEntries.push_back({guidIndex(T.SpaceGuid), static_cast<uint32_t>(I)});
  }

  const size_t SizeTable = W.Put(Sizes.data(), Sizes.size() * 2, 2);
  std::vector<PcdNameEntry> NameTable;
  if (Def.Names) {
    for (const TokenDef& T : Tokens) NameTable.push_back({name(T.Space), name(T.Name)});
  }
  // Offset 0 is the header, so it can stand for an image without names.
  const size_t NameTableAt = Def.Names ? W.Put(NameTable.data(), NameTable.size() * 8, 4) : 0;
  while (W.Bytes.size() % 8 != 0) W.Bytes.push_back(0);
  // From here the value area's place is fixed and relative offsets can be resolved.
  const size_t ValueBase = W.Bytes.size();
  // Patch value-area-relative fields to image offsets.
  for (size_t Ref : ValueRefs) {
    uint32_t V;
    // Copied through a local because the field may not be aligned in the byte buffer.
    std::memcpy(&V, Values.data() + Ref, 4);
    V += static_cast<uint32_t>(ValueBase);
    std::memcpy(Values.data() + Ref, &V, 4);
  }
  for (size_t Sel : SelectorValueRefs) {
    SkuSelector S;
    std::memcpy(&S, Values.data() + Sel, 8);
    S.ValueOffset += static_cast<uint32_t>(ValueBase);
    S.SkuListOffset += static_cast<uint32_t>(ValueBase);
    std::memcpy(Values.data() + Sel, &S, 8);
  }
  W.Put(Values.data(), Values.size());
  const size_t PoolAt = W.Put(Pool.data(), Pool.size(), 8);

  // The offset shares the 32-bit word with the type and size bits. With a base of 512 and a stored
  // 41, the value lies at 512 + 41 - 1 = 552.
  for (size_t I = 0; I < N; ++I) W.At(DescriptorTable + I * 4, Descriptors[I] | static_cast<uint32_t>(ValueBase + DescriptorIsValue[I] - 1));
  for (size_t I = 0; I < MapEntries.size(); ++I) {
    const TokenDef& T = Tokens[MapEntries[I].second];
    // Token numbers start one above the base: index 0 with base 0 is token 1.
    SpaceTokenMapEntry E{T.SpaceNumber, static_cast<uint16_t>(NumberBase + MapEntries[I].second + 1), MapEntries[I].first};
    W.At(Map + I * 8, E);
  }
  while (W.Bytes.size() % 8 != 0) W.Bytes.push_back(0);
  // The uninitialized part is not written to the image but counts towards the limits; the sum is
  // 64-bit so that it cannot wrap.
  const uint64_t Total = W.Bytes.size() + uint64_t{Def.Uninitialized};
  if (Total > CONFIG_DB_IMAGE_MAX) return fail("image larger than 1 MB");
  if (Def.PreMemory && Total > kHobDataMax) return fail("pre-memory image larger than its HOB");

  PcdDatabaseHeader H{};
  // Taken after the final padding, so the length is a multiple of 8.
  H.ImageLength = static_cast<uint32_t>(W.Bytes.size());
  H.UninitializedSize = Def.Uninitialized;
  H.DescriptorTableOffset = static_cast<uint32_t>(DescriptorTable);
  H.SpaceTokenMapOffset = static_cast<uint32_t>(Map);
  H.SpaceGuidTableOffset = static_cast<uint32_t>(GuidTable);
  H.StringPoolOffset = static_cast<uint32_t>(PoolAt);
  H.PointerSizeTableOffset = static_cast<uint32_t>(SizeTable);
  H.SkuIdListOffset = static_cast<uint32_t>(SkuList);
  H.TokenNameTableOffset = static_cast<uint32_t>(NameTableAt);
  H.TokenCount = static_cast<uint16_t>(N);
  H.SpaceTokenCount = static_cast<uint16_t>(Qualified);
  H.GuidCount = static_cast<uint16_t>(Guids.size());
  // Overwrites the zeros reserved at offset 0, now that the table offsets are known.
  W.At(0, H);
  if (ConfigDbImageCheck(W.Bytes.data(), W.Bytes.size(), 0, NumberBase) != EFI_SUCCESS) {
    return fail("internal: the image does not pass its own check");
  }
  return W.Bytes;
}

}  // namespace cfgdb
