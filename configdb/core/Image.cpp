// The image format: the one-time check, the SKU choice, the pointer-size table and names.
#include "configdb/core/ConfigDbCore.h"
#include "support/base/Guid.h"
#include "support/base/Memory.h"

namespace {

// Image fields may sit at any byte offset.
template <class T>
T Load(const UINT8* At) {
  // Copying the bytes avoids a misaligned access through a T pointer. There is no bounds check, so
  // the caller must know that all of T lies inside the image.
  T Value;
  __builtin_memcpy(&Value, At, sizeof(T));
  return Value;
}

// The size sits in bits 24 to 27, so 0x04000060 gives 4. A result of 0 marks a pointer token,
// whose sizes are kept in the pointer-size table.
UINTN DatumSize(UINT32 Descriptor) { return (Descriptor & TOKEN_SIZE_MASK) >> TOKEN_SIZE_SHIFT; }

// The entries are used in place as 16-bit values, which is why the check insists on an even table
// offset. The pointer is writable even from a const image, and WritePointerTokenSize relies on
// that.
UINT16* SizeEntries(const ConfigDbImage& Image) {
  return reinterpret_cast<UINT16*>(Image.Base + Image.Header()->PointerSizeTableOffset);
}

UINT64 SkuListCount(const UINT8* Base, UINT32 ListOffset) { return Load<UINT64>(Base + ListOffset); }

// First position of Sku in the list; -1 when absent.
INTN SkuPositionOf(const UINT8* Base, UINT32 ListOffset, UINT64 Sku) {
  const UINT64 Count = SkuListCount(Base, ListOffset);
  for (UINT64 I = 0; I < Count; ++I) {
    // The ids start eight bytes in, after the count. If an id is listed twice, its first position
    // counts.
    if (Load<UINT64>(Base + ListOffset + 8 + I * 8) == Sku) return static_cast<INTN>(I);
  }
  return -1;
}

// Gives the number of table entries a pointer token takes up: its maximum, then one current size
// for each SKU position, so a list of three ids gives four entries. VPD tokens and tokens without
// SKUs take two. The check, SizeTableIndexOf and CurrentSizeEntry must agree on this layout, or
// every later pointer token would read the wrong sizes.
UINTN SizeEntryCount(const UINT8* Base, UINT32 Descriptor) {
  if ((Descriptor & TOKEN_SKU) == 0 || (Descriptor & TOKEN_VPD) != 0) return 2;
  const SkuSelector Selector = Load<SkuSelector>(Base + (Descriptor & TOKEN_OFFSET_MASK));
  return 1 + static_cast<UINTN>(SkuListCount(Base, Selector.SkuListOffset));
}

// Gives the distance between the records of neighbouring SKU positions. Strings and VPD tokens
// store a four-byte offset or address, and HII tokens a whole binding. Plain data is stored
// directly, and pointer data is spaced by its maximum, so a value can grow up to that size without
// moving or overwriting the next one.
UINTN StrideOf(UINT32 Descriptor, UINTN MaxSize) {
  switch (TokenKindOf(Descriptor)) {
    case TokenKind::String:
    case TokenKind::Vpd:
      return 4;
    case TokenKind::Hii:
    case TokenKind::HiiString:
      return sizeof(HiiVariableBinding);
    default:
      return DatumSize(Descriptor) != 0 ? DatumSize(Descriptor) : MaxSize;
  }
}

// ---- The check ----

struct Checker {
  const UINT8* Base;
  UINT64 Initialised;  // ImageLength
  UINT64 Total;        // ImageLength + UninitializedSize
  const PcdDatabaseHeader* H;

  // The length is compared with what remains after Offset, since adding the two could wrap round
  // and let a huge length pass.
  bool In(UINT64 Offset, UINT64 Length, UINT64 Limit) const { return Offset <= Limit && Length <= Limit - Offset; }
  // Passing this test does not mean the bytes can be read yet, as the range may reach into the
  // uninitialised part beyond Data. Anything the check itself loads must pass InInit instead.
  bool InTotal(UINT64 Offset, UINT64 Length) const { return In(Offset, Length, Total); }
  bool InInit(UINT64 Offset, UINT64 Length) const { return In(Offset, Length, Initialised); }

  // A string of Unit-byte characters, ended inside the limit.
  bool StringAt(UINT64 Offset, UINTN Unit, UINT64 Limit) const {
    // UTF-16 names are later read in place through a CHAR16 pointer, so an odd offset is refused.
    if (Offset % Unit != 0) return false;
    for (UINT64 At = Offset; In(At, Unit, Limit); At += Unit) {
      if (Unit == 1 ? Base[At] == 0 : Load<UINT16>(Base + At) == 0) return true;
    }
    return false;
  }
  bool PoolOffset(UINT32 PoolRelative, UINT64 Length, UINT64* At) const {
    *At = static_cast<UINT64>(H->StringPoolOffset) + PoolRelative;
    return InTotal(*At, Length);
  }

  // The count has to lie inside the image before it is loaded. Its cap also keeps Count * 8 from
  // wrapping: a count of 2^61 would multiply to 0 and pass the range test. An empty list is
  // accepted here; the descriptor loop refuses one for a token.
  bool SkuList(UINT32 Offset) const {
    if (!InInit(Offset, 8)) return false;
    const UINT64 Count = SkuListCount(Base, Offset);
    return Count <= 0xFFFF && InInit(Offset + 8, Count * 8);
  }

  // One value record of a resolved kind at Offset holding Capacity bytes. Records the check
  // reads (selectors, bindings, offsets) must be initialised; values may lie in the zero part.
  bool Value(TokenKind Kind, UINT64 Offset, UINT64 Capacity) const {
    UINT64 At = 0;
    switch (Kind) {
      case TokenKind::Data:
        return InTotal(Offset, Capacity);
      case TokenKind::String:
        return InInit(Offset, 4) && PoolOffset(Load<UINT32>(Base + Offset), Capacity, &At);
      case TokenKind::Vpd:
        return InInit(Offset, 4);  // an address outside the image, the build's promise
      case TokenKind::Hii:
      case TokenKind::HiiString: {
        // The binding must be in range before its fields are used, and each field is then checked
        // before anything is followed through it. The name must end within the initialised bytes,
        // because later readers look for its terminator without a limit.
        if (!InInit(Offset, sizeof(HiiVariableBinding))) return false;
        const HiiVariableBinding B = Load<HiiVariableBinding>(Base + Offset);
        if (B.GuidIndex >= H->GuidCount) return false;
        if (!PoolOffset(B.NameOffset, 2, &At) || !StringAt(At, 2, Initialised)) return false;
        if (Kind == TokenKind::Hii) return InTotal(B.DefaultOffset, Capacity);
        // A string default takes one more step: DefaultOffset leads to a four-byte word, and that
        // word is the pool offset of the text.
        return InInit(B.DefaultOffset, 4) && PoolOffset(Load<UINT32>(Base + B.DefaultOffset), Capacity, &At);
      }
      case TokenKind::None:
        return true;
    }
    return false;
  }
};

}  // namespace

// Bit 29, the SKU flag, is masked out first, so a token has the same kind before and after its SKU
// is resolved. The remaining bits are compared as one hex digit: 0x90000000 gives 9, an HII
// string. Combinations without a case, such as VPD with HII, become None.
TokenKind TokenKindOf(UINT32 Descriptor) {
  switch ((Descriptor & TOKEN_TYPE_BITS) >> 28) {
    case 0x0: return TokenKind::Data;
    case 0x1: return TokenKind::String;
    case 0x4: return TokenKind::Vpd;
    case 0x8: return TokenKind::Hii;
    case 0x9: return TokenKind::HiiString;
    default: return TokenKind::None;
  }
}

EFI_STATUS ConfigDbImageCheck(const VOID* Data, UINTN Initialised, UINTN Memory, UINTN NumberBase) {
  if (Data == nullptr || Initialised < sizeof(PcdDatabaseHeader)) return EFI_VOLUME_CORRUPTED;
  const auto* H = static_cast<const PcdDatabaseHeader*>(Data);
  Checker C{static_cast<const UINT8*>(Data), H->ImageLength, static_cast<UINT64>(H->ImageLength) + H->UninitializedSize, H};
  // ImageLength must cover the header and must not exceed the bytes supplied. From here on, a
  // range that passes InInit can be read.
  if (C.Initialised < sizeof(PcdDatabaseHeader) || C.Initialised > Initialised) return EFI_VOLUME_CORRUPTED;
  // The header, GUIDs and size entries are read in place.
  if (reinterpret_cast<UINTN>(Data) % 8 != 0 || H->SpaceGuidTableOffset % 4 != 0 || H->PointerSizeTableOffset % 2 != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (C.Total > CONFIG_DB_IMAGE_MAX || (Memory != 0 && C.Total > Memory)) return EFI_VOLUME_CORRUPTED;
  const UINTN Tokens = H->TokenCount;
  // The first test keeps PlainCount from going below zero. The second keeps system numbers within
  // the 16 bits a map entry has for them.
  if (H->SpaceTokenCount > Tokens || NumberBase + Tokens > 0xFFFF) return EFI_VOLUME_CORRUPTED;

  // These ranges are settled before the loops below, which load table entries without checking
  // them again. The string pool has no stored length, so only its start is tested here, and each
  // string is checked where it is used.
  if (!C.InInit(H->DescriptorTableOffset, Tokens * 4) || !C.InInit(H->SpaceTokenMapOffset, H->SpaceTokenCount * 8ull) ||
      !C.InInit(H->SpaceGuidTableOffset, H->GuidCount * 16ull) || !C.InInit(H->StringPoolOffset, 0) ||
      !C.SkuList(H->SkuIdListOffset)) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (H->TokenNameTableOffset != 0 && !C.InInit(H->TokenNameTableOffset, Tokens * 8)) return EFI_VOLUME_CORRUPTED;

  // The pointer-size table: its length follows from the pointer tokens, checked as we go.
  UINT64 SizeIndex = 0;
  // Every SKU position of a sane image holds bytes of its own; more positions than bytes
  // would only make this check (and every lookup) slow.
  UINT64 AllPositions = 0;
  for (UINTN N = 1; N <= Tokens; ++N) {
    const UINT32 D = Load<UINT32>(C.Base + H->DescriptorTableOffset + (N - 1) * 4);
    const UINTN Datum = DatumSize(D);
    if (Datum != 0 && Datum != 1 && Datum != 2 && Datum != 4 && Datum != 8) return EFI_VOLUME_CORRUPTED;
    const UINT64 Offset = D & TOKEN_OFFSET_MASK;
    UINT64 Positions = 1;
    UINT64 ValueArea = Offset;
    if ((D & TOKEN_SKU) != 0) {
      if (!C.InInit(Offset, sizeof(SkuSelector))) return EFI_VOLUME_CORRUPTED;
      const SkuSelector S = Load<SkuSelector>(C.Base + Offset);
      // An empty list is refused because ResolveTokenDescriptor falls back to position 0, which
      // must therefore exist.
      if (!C.SkuList(S.SkuListOffset) || SkuListCount(C.Base, S.SkuListOffset) == 0) return EFI_VOLUME_CORRUPTED;
      Positions = SkuListCount(C.Base, S.SkuListOffset);
      ValueArea = S.ValueOffset;
      AllPositions += Positions;
      if (AllPositions > C.Total) return EFI_VOLUME_CORRUPTED;
    }
    UINT64 Max = Datum;
    if (Datum == 0) {
      // SizeEntryCount loads the selector and the list count without checks, so this must stay
      // below the SKU branch, which has already verified both.
      const UINT64 Entries = SizeEntryCount(C.Base, D);
      if (!C.InInit(H->PointerSizeTableOffset + SizeIndex * 2, Entries * 2)) return EFI_VOLUME_CORRUPTED;
      const UINT8* Table = C.Base + H->PointerSizeTableOffset + SizeIndex * 2;
      Max = Load<UINT16>(Table);
      for (UINT64 E = 1; E < Entries; ++E) {
        // With no current size above the maximum, a reader that trusts the current size stays
        // within the space checked for the value.
        if (Load<UINT16>(Table + E * 2) > Max) return EFI_VOLUME_CORRUPTED;
      }
      SizeIndex += Entries;
    }
    const UINT64 Stride = StrideOf(D, Max);
    // Each position is tested for the full capacity, not the current size, since a later set may
    // fill it. In an image with values at 0x90 and a maximum of 4, position 2 covers 0x98 to 0x9B.
    for (UINT64 P = 0; P < Positions; ++P) {
      if (!C.Value(TokenKindOf(D), ValueArea + P * Stride, Max)) return EFI_VOLUME_CORRUPTED;
    }
    if (H->TokenNameTableOffset != 0) {
      const PcdNameEntry E = Load<PcdNameEntry>(C.Base + H->TokenNameTableOffset + (N - 1) * 8);
      UINT64 At = 0;
      if (!C.PoolOffset(E.SpaceNameOffset, 1, &At) || !C.StringAt(At, 1, C.Initialised)) return EFI_VOLUME_CORRUPTED;
      if (!C.PoolOffset(E.TokenNameOffset, 1, &At) || !C.StringAt(At, 1, C.Initialised)) return EFI_VOLUME_CORRUPTED;
    }
  }
  for (UINTN I = 0; I < H->SpaceTokenCount; ++I) {
    const SpaceTokenMapEntry E = Load<SpaceTokenMapEntry>(C.Base + H->SpaceTokenMapOffset + I * 8);
    // The space-qualified tokens are the last ones of the image. With base 2, two tokens and one
    // of them qualified, Last is 4 and the only number a map entry may name is 4.
    const UINTN Last = NumberBase + Tokens;
    // Number 0 starts a walk, so no token may have it.
    if (E.SpaceNumber == 0 || E.GuidIndex >= H->GuidCount || E.SystemTokenNumber <= Last - H->SpaceTokenCount ||
        E.SystemTokenNumber > Last) {
      return EFI_VOLUME_CORRUPTED;
    }
    // A pair listed twice would send a GetNextToken walk round in a circle.
    for (UINTN K = 0; K < I; ++K) {
      const SpaceTokenMapEntry Earlier = Load<SpaceTokenMapEntry>(C.Base + H->SpaceTokenMapOffset + K * 8);
      // GUIDs are compared by value, because two indexes may hold the same GUID and would then
      // name the same space.
      if (Earlier.SpaceNumber == E.SpaceNumber && GuidEqual(reinterpret_cast<const EFI_GUID*>(C.Base + H->SpaceGuidTableOffset) + Earlier.GuidIndex,
                                                            reinterpret_cast<const EFI_GUID*>(C.Base + H->SpaceGuidTableOffset) + E.GuidIndex)) {
        return EFI_VOLUME_CORRUPTED;
      }
    }
  }
  return EFI_SUCCESS;
}

// ---- Format routines ----

UINT32 TokenDescriptorOf(const ConfigDbImage& Image, UINTN Local) {
  // Token numbers start at 1 and table entries at 0. Local must be in range already, as 0 would
  // wrap round.
  return Load<UINT32>(Image.Base + Image.Header()->DescriptorTableOffset + (Local - 1) * 4);
}

UINT32 ResolveTokenDescriptor(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId) {
  const UINT32 D = TokenDescriptorOf(Image, Local);
  if ((D & TOKEN_SKU) == 0) return D;
  const SkuSelector S = Load<SkuSelector>(Image.Base + (D & TOKEN_OFFSET_MASK));
  INTN Position = SkuPositionOf(Image.Base, S.SkuListOffset, SkuId);
  // An id that is not listed uses the value of SKU 0. With the list {0, 5, 9}, SKU 7 ends up at
  // position 0.
  if (Position < 0) Position = SkuPositionOf(Image.Base, S.SkuListOffset, 0);
  // A list with neither id has no position of its own: the first value stands in.
  if (Position < 0) Position = 0;
  UINTN Max = 0;
  // Only a pointer token needs its maximum here, as the spacing of its values; other tokens have
  // their spacing in the descriptor or in the record type.
  if (DatumSize(D) == 0) Max = SizeEntries(Image)[SizeTableIndexOf(Image, Local - 1)];
  const UINTN Offset = S.ValueOffset + static_cast<UINTN>(Position) * StrideOf(D, Max);
  // Only the top four bits and the new offset are kept. The datum size and the boolean flag are
  // lost, so type and size must be taken from the unresolved descriptor. The SKU flag stays set
  // although the offset now leads to the value record, so the result must not be resolved again.
  return (D & 0xF0000000u) | (static_cast<UINT32>(Offset) & TOKEN_OFFSET_MASK);
}

// Adds up the entries of the pointer tokens before the zero-based Index, as the table stores no
// positions of its own. The cost grows with the token number. If a u32 is followed by a buffer
// with three SKUs, index 1 gives 0 and index 2 gives 4.
UINTN SizeTableIndexOf(const ConfigDbImage& Image, UINTN Index) {
  UINTN Entry = 0;
  for (UINTN K = 0; K < Index; ++K) {
    const UINT32 D = TokenDescriptorOf(Image, K + 1);
    if (DatumSize(D) == 0) Entry += SizeEntryCount(Image.Base, D);
  }
  return Entry;
}

namespace {
// The current-size entry of a pointer token under SkuId.
UINT16* CurrentSizeEntry(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN* MaxSize) {
  const UINT32 D = TokenDescriptorOf(Image, Local);
  UINT16* Entries = SizeEntries(Image) + SizeTableIndexOf(Image, Local - 1);
  *MaxSize = Entries[0];
  if ((D & TOKEN_SKU) == 0 || (D & TOKEN_VPD) != 0) return Entries + 1;
  const SkuSelector S = Load<SkuSelector>(Image.Base + (D & TOKEN_OFFSET_MASK));
  const INTN Position = SkuPositionOf(Image.Base, S.SkuListOffset, SkuId);
  // The maximum comes first, hence the added 1. An id that is not in the list shares the entry of
  // the first position.
  return Entries + 1 + (Position < 0 ? 0 : Position);
}
}  // namespace

UINTN ReadPointerTokenSize(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN* MaxSize) {
  const UINT16* Current = CurrentSizeEntry(Image, Local, SkuId, MaxSize);
  // A VPD token is read-only and has no current size to follow, so its maximum is reported.
  if ((TokenDescriptorOf(Image, Local) & TOKEN_VPD) != 0) return *MaxSize;
  return *Current;
}

BOOLEAN WritePointerTokenSize(ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN* Size) {
  if ((TokenDescriptorOf(Image, Local) & TOKEN_VPD) != 0) return FALSE;
  UINTN Max = 0;
  UINT16* Current = CurrentSizeEntry(Image, Local, SkuId, &Max);
  // An all-ones size is a query for the maximum. It is answered like a size that is too large: the
  // maximum goes into *Size and the table stays as it was. A VPD token is refused earlier, with
  // *Size unchanged.
  if (*Size == ~static_cast<UINTN>(0) || *Size > Max) {
    *Size = Max;
    return FALSE;
  }
  *Current = static_cast<UINT16>(*Size);
  return TRUE;
}

UINTN GetSizeByNumber(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId) {
  const UINTN Datum = DatumSize(TokenDescriptorOf(Image, Local));
  if (Datum != 0) return Datum;
  UINTN Max = 0;
  return ReadPointerTokenSize(Image, Local, SkuId, &Max);
}

// Needs the unresolved descriptor: a resolved one has lost its size bits and would look like a
// pointer token.
EFI_PCD_TYPE PcdTypeOfDescriptor(UINT32 Descriptor) {
  switch (DatumSize(Descriptor)) {
    case 1: return (Descriptor & TOKEN_BOOLEAN) != 0 ? EFI_PCD_TYPE_BOOL : EFI_PCD_TYPE_8;
    case 2: return EFI_PCD_TYPE_16;
    case 4: return EFI_PCD_TYPE_32;
    case 8: return EFI_PCD_TYPE_64;
    case 0: return EFI_PCD_TYPE_PTR;
    default: return EFI_PCD_TYPE_8;
  }
}

CHAR8* ComposeTokenName(const ConfigDbImage& Image, UINTN Local, BOOLEAN SpaceOnly, ConfigDbAllocate Allocate) {
  const PcdDatabaseHeader* H = Image.Header();
  if (H->TokenNameTableOffset == 0) return nullptr;
  const PcdNameEntry E = Load<PcdNameEntry>(Image.Base + H->TokenNameTableOffset + (Local - 1) * 8);
  const CHAR8* Space = reinterpret_cast<const CHAR8*>(Image.Base + H->StringPoolOffset + E.SpaceNameOffset);
  const CHAR8* Token = reinterpret_cast<const CHAR8*>(Image.Base + H->StringPoolOffset + E.TokenNameOffset);
  UINTN SpaceLength = 0, TokenLength = 0;
  while (Space[SpaceLength] != 0) ++SpaceLength;
  while (!SpaceOnly && Token[TokenLength] != 0) ++TokenLength;
  // Leaves room for the dot only when the token part is wanted. "Gfx" and "Count" give 3 + 1 + 5 =
  // 9 characters, and ten bytes are allocated with the terminator.
  const UINTN Length = SpaceLength + (SpaceOnly ? 0 : 1 + TokenLength);
  auto* Name = static_cast<CHAR8*>(Allocate(Length + 1));
  if (Name == nullptr) return nullptr;
  MemCopy(Name, Space, SpaceLength);
  if (!SpaceOnly) {
    Name[SpaceLength] = '.';
    MemCopy(Name + SpaceLength + 1, Token, TokenLength);
  }
  Name[Length] = 0;
  return Name;
}

// Resolved must be of an HII kind, since its offset is taken to lead to a binding. The binding is
// a copy, but the name, GUID and default point into the image and last only as long as it does.
// Default is writable, so changes made through it alter the image itself.
HiiBindingView HiiBindingOf(const ConfigDbImage& Image, UINT32 Resolved) {
  HiiBindingView View{};
  UINT8* At = Image.Base + (Resolved & TOKEN_OFFSET_MASK);
  View.Binding = Load<HiiVariableBinding>(At);
  UINT8* Pool = Image.Base + Image.Header()->StringPoolOffset;
  View.Name = reinterpret_cast<const CHAR16*>(Pool + View.Binding.NameOffset);
  View.Guid = reinterpret_cast<const EFI_GUID*>(Image.Base + Image.Header()->SpaceGuidTableOffset) + View.Binding.GuidIndex;
  View.Default = TokenKindOf(Resolved) == TokenKind::HiiString
                     ? Pool + Load<UINT32>(Image.Base + View.Binding.DefaultOffset)
                     : Image.Base + View.Binding.DefaultOffset;
  return View;
}
