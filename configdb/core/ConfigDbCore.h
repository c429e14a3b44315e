// The configuration database: the image format and the token semantics both stages share.
// An image is checked once when a stage takes it (ConfigDbImageCheck); everything after that
// trusts the offsets and counts it holds. A stage binds a checked image to a ConfigDbImage and
// supplies what differs: where variables come from, how HII sets are written, callbacks,
// locking and the numbering across images.
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/Pcd.h"

// ---- Image records (little-endian, offsets from the start of the image) ----

struct PcdDatabaseHeader {
  UINT8 BuildData[20];  // the build's own, never read
  UINT32 ImageLength;
  UINT64 CurrentSkuId;
  UINT32 UninitializedSize;
  UINT32 DescriptorTableOffset;
  UINT32 SpaceTokenMapOffset;
  UINT32 SpaceGuidTableOffset;
  UINT32 StringPoolOffset;
  UINT32 PointerSizeTableOffset;
  UINT32 SkuIdListOffset;
  UINT32 TokenNameTableOffset;  // 0: no names
  UINT16 TokenCount;
  UINT16 SpaceTokenCount;
  UINT16 GuidCount;
  UINT16 Reserved;
};
static_assert(sizeof(PcdDatabaseHeader) == 72);
static_assert(offsetof(PcdDatabaseHeader, ImageLength) == 0x14);
static_assert(offsetof(PcdDatabaseHeader, CurrentSkuId) == 0x18);
static_assert(offsetof(PcdDatabaseHeader, UninitializedSize) == 0x20);
static_assert(offsetof(PcdDatabaseHeader, TokenNameTableOffset) == 0x3C);
static_assert(offsetof(PcdDatabaseHeader, TokenCount) == 0x40);
static_assert(offsetof(PcdDatabaseHeader, GuidCount) == 0x44);

// TokenDescriptor bits.
inline constexpr UINT32 TOKEN_OFFSET_MASK = 0x00EFFFFF;
inline constexpr UINT32 TOKEN_BOOLEAN = 1u << 20;
inline constexpr UINT32 TOKEN_SIZE_SHIFT = 24;
inline constexpr UINT32 TOKEN_SIZE_MASK = 0x0F000000;
inline constexpr UINT32 TOKEN_STRING = 1u << 28;
inline constexpr UINT32 TOKEN_SKU = 1u << 29;
inline constexpr UINT32 TOKEN_VPD = 1u << 30;
inline constexpr UINT32 TOKEN_HII = 1u << 31;
inline constexpr UINT32 TOKEN_TYPE_BITS = TOKEN_STRING | TOKEN_VPD | TOKEN_HII;

struct SkuSelector {
  UINT32 ValueOffset;
  UINT32 SkuListOffset;
};
static_assert(sizeof(SkuSelector) == 8);

struct HiiVariableBinding {
  UINT32 NameOffset;     // UTF-16 name in the string pool
  UINT32 DefaultOffset;  // HII: the default itself; HII+STRING: a u32 string-pool offset
  UINT16 GuidIndex;
  UINT16 ValueOffset;    // inside the variable
  UINT32 Attributes;     // 0: the existing variable's
  UINT16 Property;
  UINT16 Reserved;
};
static_assert(sizeof(HiiVariableBinding) == 20);
inline constexpr UINT16 HII_PROPERTY_LOCK = 1;

struct SpaceTokenMapEntry {
  UINT32 SpaceNumber;
  UINT16 SystemTokenNumber;
  UINT16 GuidIndex;
};
static_assert(sizeof(SpaceTokenMapEntry) == 8);

struct PcdNameEntry {
  UINT32 SpaceNameOffset;
  UINT32 TokenNameOffset;
};
static_assert(sizeof(PcdNameEntry) == 8);

// Offsets must not reach bit 20 of a descriptor, so an image stays below 1 MB.
inline constexpr UINT32 CONFIG_DB_IMAGE_MAX = 0x100000;

// What a token's resolved type bits say it is.
enum class TokenKind : UINT8 { Data, String, Vpd, Hii, HiiString, None };
TokenKind TokenKindOf(UINT32 Descriptor);

// ---- Taking an image ----

// Checks an image before a stage uses it: the header, every table, every descriptor of every
// SKU position and every map entry, against the Initialised bytes at Data (ImageLength must
// fit) and, when Memory is not 0, against the memory behind it (ImageLength +
// UninitializedSize must fit). NumberBase is the system number of the image's token 0: map
// entries must name this image's space-qualified tokens. EFI_VOLUME_CORRUPTED when not sane.
EFI_STATUS ConfigDbImageCheck(const VOID* Data, UINTN Initialised, UINTN Memory, UINTN NumberBase);

// A checked image in writable memory.
struct ConfigDbImage {
  UINT8* Base;        // ImageLength + UninitializedSize bytes
  UINTN NumberBase;   // system number of token 0: 0 for the pre-memory image, P for the other
  const PcdDatabaseHeader* Header() const { return reinterpret_cast<const PcdDatabaseHeader*>(Base); }
  PcdDatabaseHeader* Header() { return reinterpret_cast<PcdDatabaseHeader*>(Base); }
  UINTN TokenCount() const { return Header()->TokenCount; }
  UINTN PlainCount() const { return Header()->TokenCount - Header()->SpaceTokenCount; }
  // Token numbers within the image (1 .. TokenCount).
  bool Holds(UINTN Local) const { return Local >= 1 && Local <= TokenCount(); }
  bool IsPlain(UINTN Local) const { return Local >= 1 && Local <= PlainCount(); }
};

// ---- Format routines (Local: number within the image, already in range) ----

UINT32 TokenDescriptorOf(const ConfigDbImage& Image, UINTN Local);
// The descriptor with the SKU choice applied: type bits and the offset of the chosen value.
UINT32 ResolveTokenDescriptor(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId);
UINTN SizeTableIndexOf(const ConfigDbImage& Image, UINTN Index);
UINTN ReadPointerTokenSize(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN* MaxSize);
BOOLEAN WritePointerTokenSize(ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN* Size);
UINTN GetSizeByNumber(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId);
EFI_PCD_TYPE PcdTypeOfDescriptor(UINT32 Descriptor);
using ConfigDbAllocate = VOID* (*)(UINTN Size);
// "space.token" or "space", in memory from Allocate; NULL without a name table.
CHAR8* ComposeTokenName(const ConfigDbImage& Image, UINTN Local, BOOLEAN SpaceOnly, ConfigDbAllocate Allocate);

// The binding of a resolved HII descriptor, with its name, GUID and default located.
struct HiiBindingView {
  HiiVariableBinding Binding;
  const CHAR16* Name;
  const EFI_GUID* Guid;
  UINT8* Default;
};
HiiBindingView HiiBindingOf(const ConfigDbImage& Image, UINT32 Resolved);

// ---- Token semantics ----

// Reads a whole variable into a buffer the reader owns until Release. A stage without a
// variable store gives EFI_NOT_FOUND.
struct ConfigDbVariableReader {
  EFI_STATUS (*Read)(VOID* Context, const CHAR16* Name, const EFI_GUID* Guid, UINT8** Data, UINTN* Size);
  VOID (*Release)(VOID* Context, UINT8* Data, UINTN Size);
  VOID* Context;
};

// Address of the token's value; HII tokens are read through their variable first, and the
// bytes read are kept in the default (never more than the token holds). NULL for a type
// without a value.
VOID* ConfigDbValueAddress(ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN Requested,
                           const ConfigDbVariableReader* Reader);
// A sized read of the value, zero-extended; never reads past what the token holds.
UINT64 ConfigDbReadValue(ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN Width,
                         const ConfigDbVariableReader* Reader);

// The size check every set makes first: a fixed-size token takes exactly its size, a pointer
// token at most its maximum (a larger *Size is cut back to that maximum and refused).
EFI_STATUS ConfigDbCheckSetSize(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId, UINTN* Size, BOOLEAN IsPtr);

// Writes an HII token; NULL refuses them (EFI_INVALID_PARAMETER).
struct ConfigDbHiiWriter {
  EFI_STATUS (*Write)(VOID* Context, ConfigDbImage& Image, UINTN Local, UINT32 Resolved, const VOID* Data,
                      UINTN* Size, BOOLEAN IsPtr);
  VOID* Context;
};
// The write itself, once the size is checked: by the kind the token resolves to for the SKU
// (VPD tokens are read-only, HII tokens go through Hii).
EFI_STATUS ConfigDbWriteValue(ConfigDbImage& Image, UINTN Local, UINT64 SkuId, const VOID* Data, UINTN* Size,
                              BOOLEAN IsPtr, const ConfigDbHiiWriter* Hii);

// The system token number the map gives (GUID, number in the space); 0 for none.
UINTN ConfigDbMapSpaceToken(const ConfigDbImage& Image, const EFI_GUID* Space, UINTN Number);
// Index of Space (by value) in the image's GUID table, or -1.
INTN ConfigDbGuidIndex(const ConfigDbImage& Image, const EFI_GUID* Space);
// The walk of a space's map entries: 0 gives the first; after the last *Number becomes 0 with
// EFI_NOT_FOUND; an unknown GUID or number gives EFI_NOT_FOUND with *Number unchanged.
EFI_STATUS ConfigDbNextInSpace(const ConfigDbImage& Image, const EFI_GUID* Space, UINTN* Number);
// The Nth distinct token space of the map in first-appearance order (by value), NULL past the end.
const EFI_GUID* ConfigDbNthSpace(const ConfigDbImage& Image, UINTN N);
// Type (from the unresolved descriptor), size and full name of a token.
VOID ConfigDbTokenInfo(const ConfigDbImage& Image, UINTN Local, UINT64 SkuId, ConfigDbAllocate Allocate,
                       EFI_PCD_INFO* Info);
// GetInfo in a space over one image: EFI_NOT_FOUND when the GUID or pair is unknown here.
EFI_STATUS ConfigDbInfoInSpace(const ConfigDbImage& Image, const EFI_GUID* Space, UINTN Number, UINT64 SkuId,
                               ConfigDbAllocate Allocate, EFI_PCD_INFO* Info);
// SetSku over one image: only from 0, only to a listed id.
VOID ConfigDbSetSku(ConfigDbImage& Image, UINT64 SkuId);
