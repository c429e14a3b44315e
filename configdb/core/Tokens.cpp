// The token semantics shared by both stages: reads (with the HII read-through), the size
// rules and writes of a set, the space map and its walks, SKUs and token information.
#include "configdb/core/ConfigDbCore.h"
#include "support/base/Guid.h"
#include "support/base/Memory.h"

namespace {

// A result of 0 marks a pointer token, whose room is kept in a separate size record instead of the
// descriptor.
UINTN DatumSize(UINT32 Descriptor) { return (Descriptor & TOKEN_SIZE_MASK) >> TOKEN_SIZE_SHIFT; }

template <class T>
T Load(const UINT8* At) {
  // Copying the bytes out lets At have any alignment, which a cast and dereference would not.
  T Value;
  __builtin_memcpy(&Value, At, sizeof(T));
  return Value;
}

// Bytes the token's storage holds: its datum size, or a pointer token's maximum.
UINTN CapacityOf(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId) {
  // Uses the token's own descriptor, since the one resolved for a SKU has lost its size bits.
  const UINTN Datum = DatumSize(TokenDescriptorOf(Image, Local));
  if (Datum != 0) return Datum;
  UINTN Max = 0;
  ReadPointerTokenSize(Image, Local, SkuId, &Max);
  return Max;
}

SpaceTokenMapEntry MapEntry(const ConfigDbImage& Image, UINTN I) {
  return Load<SpaceTokenMapEntry>(Image.Base + Image.Header()->SpaceTokenMapOffset + I * sizeof(SpaceTokenMapEntry));
}

// The result points into the image, so it is valid only as long as the image stays in place.
const EFI_GUID* GuidAt(const ConfigDbImage& Image, UINTN Index) {
  return reinterpret_cast<const EFI_GUID*>(Image.Base + Image.Header()->SpaceGuidTableOffset) + Index;
}

// The HII read-through: the variable's bytes over the default, at most Capacity of them.
VOID ReadThrough(const ConfigDbImage& Image, UINT32 Resolved, UINTN Requested, UINTN Capacity,
                 const ConfigDbVariableReader* Reader) {
  // Without a reader, or when the read below fails, the bytes already in the image stand as the
  // value.
  if (Reader == nullptr || Reader->Read == nullptr) return;
  const HiiBindingView View = HiiBindingOf(Image, Resolved);
  UINT8* Variable = nullptr;
  UINTN VariableSize = 0;
  if (Reader->Read(Reader->Context, View.Name, View.Guid, &Variable, &VariableSize) != EFI_SUCCESS) return;
  const UINTN Offset = View.Binding.ValueOffset;
  // A wider getter than the token (Get64 of a byte) asks for the token's bytes, no more.
  if (Requested > Capacity) Requested = Capacity;
  UINTN Copy = 0;
  if (Requested != 0) {
    // A fixed-width read is all or nothing, so a value is never half variable and half default.
    // With offset 4 and 4 bytes requested, a 6-byte variable is too short (8 > 6) and nothing is
    // copied.
    if (Offset + Requested <= VariableSize) Copy = Requested;
  } else if (Offset <= VariableSize) {
    // A request of 0 comes from a pointer read and takes whatever the variable has past the
    // offset. At offset 4, a 20-byte variable gives 16 bytes, or 10 if the capacity is 10; with
    // more capacity, the bytes after those 16 stay as they were.
    Copy = VariableSize - Offset < Capacity ? VariableSize - Offset : Capacity;
  }
  // This overwrites the default inside the image, so a later read that finds no variable returns
  // these bytes.
  if (Copy != 0) MemCopy(View.Default, Variable + Offset, Copy);
  Reader->Release(Reader->Context, Variable, VariableSize);
}

}  // namespace

VOID* ConfigDbValueAddress(ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN Requested,
                           const ConfigDbVariableReader* Reader) {
  if (!Image.Holds(Local)) return nullptr;
  const UINT32 Resolved = ResolveTokenDescriptor(Image, Local, SkuId);
  UINT8* At = Image.Base + (Resolved & TOKEN_OFFSET_MASK);
  switch (TokenKindOf(Resolved)) {
    case TokenKind::Data:
      return At;
    case TokenKind::String:
      // The token's slot holds an offset into the string pool: with the pool at 0x200 and 0x10 in
      // the slot, the string is at Base + 0x210.
      return Image.Base + Image.Header()->StringPoolOffset + Load<UINT32>(At);
    case TokenKind::Vpd:
      // The slot holds an absolute 32-bit address, so Image.Base is not added.
      return reinterpret_cast<VOID*>(static_cast<UINTN>(Load<UINT32>(At)));
    case TokenKind::Hii:
    case TokenKind::HiiString:
      // Must run before the address is returned, because the caller reads the variable's bytes
      // through the default's storage.
      ReadThrough(Image, Resolved, Requested, CapacityOf(Image, Local, SkuId), Reader);
      return HiiBindingOf(Image, Resolved).Default;
    case TokenKind::None:
      break;
  }
  return nullptr;
}

// Width must not exceed 8, the size of Value. A token that cannot be addressed reads as 0, just
// like a stored zero.
UINT64 ConfigDbReadValue(ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN Width,
                         const ConfigDbVariableReader* Reader) {
  const UINT8* At = static_cast<const UINT8*>(ConfigDbValueAddress(Image, Local, SkuId, Width, Reader));
  if (At == nullptr) return 0;
  // A wider getter gets the token's own bytes, zero-extended, and nothing of its neighbours.
  UINTN Bytes = CapacityOf(Image, Local, SkuId);
  if (Bytes > Width) Bytes = Width;
  UINT64 Value = 0;
  MemCopy(&Value, At, Bytes);
  return Value;
}

EFI_STATUS ConfigDbCheckSetSize(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN* Size, BOOLEAN IsPtr) {
  const UINTN Datum = DatumSize(TokenDescriptorOf(Image, Local));
  if (IsPtr && Datum == 0) {
    UINTN Max = 0;
    ReadPointerTokenSize(Image, Local, SkuId, &Max);
    // A pointer value may be shorter than its maximum, and a refusal reports that maximum through
    // Size: asking for 40 bytes where 32 fit returns with *Size at 32.
    if (*Size > Max) {
      *Size = Max;
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  return *Size == GetSizeByNumber(Image, Local, SkuId) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Checks neither the token number nor, for plain data, the room. Callers first confirm that the
// image holds the token and run ConfigDbCheckSetSize, as PeiSetTokenValue does.
EFI_STATUS ConfigDbWriteValue(ConfigDbImage& Image, UINTN Local, UINT64 SkuId, const VOID* Data, UINTN* Size,
                              BOOLEAN IsPtr, const ConfigDbHiiWriter* Hii) {
  const UINT32 Resolved = ResolveTokenDescriptor(Image, Local, SkuId);
  const BOOLEAN Pointer = DatumSize(TokenDescriptorOf(Image, Local)) == 0;
  UINT8* At = Image.Base + (Resolved & TOKEN_OFFSET_MASK);
  switch (TokenKindOf(Resolved)) {
    case TokenKind::Vpd:
      return EFI_INVALID_PARAMETER;
    case TokenKind::String:
      // The new size is recorded before the bytes are copied, so a refused size leaves the old
      // string untouched.
      if (Pointer && !WritePointerTokenSize(Image, Local, SkuId, Size)) return EFI_INVALID_PARAMETER;
      MemCopy(Image.Base + Image.Header()->StringPoolOffset + Load<UINT32>(At), Data, *Size);
      return EFI_SUCCESS;
    case TokenKind::Data:
      if (IsPtr && Pointer) {
        if (!WritePointerTokenSize(Image, Local, SkuId, Size)) return EFI_INVALID_PARAMETER;
        MemCopy(At, Data, *Size);
        return EFI_SUCCESS;
      }
      // Fixed-width sets land here, including one aimed at a pointer token, whose size record then
      // stays unchanged. A size such as 3 is refused.
      if (*Size != 1 && *Size != 2 && *Size != 4 && *Size != 8) return EFI_NOT_FOUND;
      MemCopy(At, Data, *Size);
      return EFI_SUCCESS;
    case TokenKind::Hii:
    case TokenKind::HiiString:
      // A stage that passes no writer, like the pre-memory one, cannot set HII tokens at all.
      if (Hii == nullptr || Hii->Write == nullptr) return EFI_INVALID_PARAMETER;
      return Hii->Write(Hii->Context, Image, Local, Resolved, Data, Size, IsPtr);
    case TokenKind::None:
      break;
  }
  return EFI_NOT_FOUND;
}

INTN ConfigDbGuidIndex(const ConfigDbImage& Image, const EFI_GUID* Space) {
  if (Space == nullptr) return -1;
  for (UINTN I = 0; I < Image.Header()->GuidCount; ++I) {
    if (GuidEqual(GuidAt(Image, I), Space)) return static_cast<INTN>(I);
  }
  return -1;
}

// Returns the system token number as stored in the map, with NumberBase not subtracted; 0 means
// unmapped.
UINTN ConfigDbMapSpaceToken(const ConfigDbImage& Image, const EFI_GUID* Space, UINTN Number) {
  const INTN Index = ConfigDbGuidIndex(Image, Space);
  if (Index < 0) return 0;
  for (UINTN I = 0; I < Image.Header()->SpaceTokenCount; ++I) {
    const SpaceTokenMapEntry E = MapEntry(Image, I);
    if (E.GuidIndex == Index && E.SpaceNumber == Number) return E.SystemTokenNumber;
  }
  return 0;
}

// Walks in map order, not numeric order. If a space's entries are 5, 2, 9, then 0 leads to 5, 5 to
// 2, 2 to 9, and 9 ends the walk with *Number back at 0.
EFI_STATUS ConfigDbNextInSpace(const ConfigDbImage& Image, const EFI_GUID* Space, UINTN* Number) {
  const INTN Index = ConfigDbGuidIndex(Image, Space);
  if (Index < 0) return EFI_NOT_FOUND;
  const UINTN Count = Image.Header()->SpaceTokenCount;
  UINTN I = 0;
  if (*Number != 0) {
    while (I < Count && !(MapEntry(Image, I).GuidIndex == Index && MapEntry(Image, I).SpaceNumber == *Number)) ++I;
    // An unknown starting number is left unchanged, unlike the end of the walk, which resets it to
    // 0.
    if (I == Count) return EFI_NOT_FOUND;
    ++I;
  }
  for (; I < Count; ++I) {
    if (MapEntry(Image, I).GuidIndex == Index) {
      *Number = MapEntry(Image, I).SpaceNumber;
      return EFI_SUCCESS;
    }
  }
  // A space GUID never in the map (a variable GUID) is unknown too.
  if (*Number == 0) {
    bool Mapped = false;
    for (UINTN K = 0; K < Count; ++K) Mapped = Mapped || MapEntry(Image, K).GuidIndex == Index;
    if (!Mapped) return EFI_NOT_FOUND;
  }
  *Number = 0;
  return EFI_NOT_FOUND;
}

const EFI_GUID* ConfigDbNthSpace(const ConfigDbImage& Image, UINTN N) {
  const UINTN Count = Image.Header()->SpaceTokenCount;
  for (UINTN I = 0; I < Count; ++I) {
    const EFI_GUID* Guid = GuidAt(Image, MapEntry(Image, I).GuidIndex);
    bool Seen = false;
    // Spaces are numbered by first appearance in the map, so an entry whose GUID occurred earlier
    // is skipped. GUID indexes 2, 0, 2, 1 give spaces 2, 0, 1 for N = 0, 1, 2.
    for (UINTN K = 0; K < I && !Seen; ++K) Seen = GuidEqual(GuidAt(Image, MapEntry(Image, K).GuidIndex), Guid);
    if (Seen) continue;
    if (N == 0) return Guid;
    --N;
  }
  return nullptr;
}

VOID ConfigDbTokenInfo(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId, ConfigDbAllocate Allocate,
                       EFI_PCD_INFO* Info) {
  // The unresolved descriptor keeps the size and BOOLEAN bits a SKU choice drops.
  Info->PcdType = PcdTypeOfDescriptor(TokenDescriptorOf(Image, Local));
  Info->PcdSize = GetSizeByNumber(Image, Local, SkuId);
  // The name comes from Allocate, and releasing it is left to the caller.
  Info->PcdName = ComposeTokenName(Image, Local, FALSE, Allocate);
}

EFI_STATUS ConfigDbInfoInSpace(const ConfigDbImage& Image, const EFI_GUID* Space, UINTN Number, UINT64 SkuId,
                               ConfigDbAllocate Allocate, EFI_PCD_INFO* Info) {
  const INTN Index = ConfigDbGuidIndex(Image, Space);
  if (Index < 0) return EFI_NOT_FOUND;
  for (UINTN I = 0; I < Image.Header()->SpaceTokenCount; ++I) {
    const SpaceTokenMapEntry E = MapEntry(Image, I);
    // Number 0 asks about the space itself, so its first entry is enough to compose the name.
    if (E.GuidIndex != Index || (Number != 0 && E.SpaceNumber != Number)) continue;
    // The map stores system-wide numbers, while the token functions here take numbers local to
    // this image.
    const UINTN Local = E.SystemTokenNumber - Image.NumberBase;
    if (Number == 0) {
      *Info = EFI_PCD_INFO{0, 0, ComposeTokenName(Image, Local, TRUE, Allocate)};
    } else {
      ConfigDbTokenInfo(Image, Local, SkuId, Allocate, Info);
    }
    return EFI_SUCCESS;
  }
  // The GUID is in the table but has no map entry, so the space query succeeds without a name.
  if (Number == 0) {
    *Info = EFI_PCD_INFO{0, 0, nullptr};
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

VOID ConfigDbSetSku(ConfigDbImage& Image, UINT64 SkuId) {
  PcdDatabaseHeader* H = Image.Header();
  // The first nonzero SKU chosen is final; later calls change nothing.
  if (H->CurrentSkuId != 0) return;
  const UINT64 Count = Load<UINT64>(Image.Base + H->SkuIdListOffset);
  for (UINT64 I = 0; I < Count; ++I) {
    // The list starts with its 8-byte count, so the ids begin at +8: two ids sit at +8 and +16. An
    // id not listed is ignored without any report.
    if (Load<UINT64>(Image.Base + H->SkuIdListOffset + 8 + I * 8) == SkuId) {
      H->CurrentSkuId = SkuId;
      return;
    }
  }
}
