// The pre-memory configuration database: the pre-memory image lives in a GUID HOB, set
// callbacks in a second one (8 slots per token), and the four token PPIs serve both. The HOB
// list moves when the core reaches permanent memory, so every member finds the HOBs again;
// the module keeps nothing of its own (it may run from flash).
#include "configdb/core/ConfigDbCore.h"
#include "configdb/core/TokenMembers.h"
#include "configdb/service/ConfigDbGuids.h"
#include "support/base/Memory.h"
#include "support/formats/Volume.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/ReadOnlyVariable2.h"
#include "uefi/SystemTable.h"

namespace {

constexpr UINTN kSlotsPerToken = 8;

// The image and callback slots, as found in the HOB list for one call.
struct Database {
  ConfigDbImage Image;
  PCD_SET_CALLBACK* Slots;  // TokenCount x kSlotsPerToken; NULL when the HOB is missing
  explicit operator bool() const { return Image.Base != nullptr; }
  UINT64 Sku() const { return Image.Header()->CurrentSkuId; }
};

UINT8* PeiConfigDbLocate() {
  EFI_HOB_GUID_TYPE* Hob = GuidHobFindFirst(&PEI_CONFIG_DB_HOB_GUID);
  return Hob != nullptr ? reinterpret_cast<UINT8*>(Hob + 1) : nullptr;
}

Database Find() {
  Database Db{{PeiConfigDbLocate(), 0}, nullptr};
  EFI_HOB_GUID_TYPE* Hob = GuidHobFindFirst(&PCD_CALLBACK_HOB_GUID);
  if (Hob != nullptr) Db.Slots = reinterpret_cast<PCD_SET_CALLBACK*>(Hob + 1);
  return Db;
}

// ---- Variables: read into pages freed at once, so polling an HII token costs nothing ----

EFI_STATUS ReadVariable(VOID*, const CHAR16* Name, const EFI_GUID* Guid, UINT8** Data, UINTN* Size) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables = nullptr;
  if (PpiLocate(0, &Variables) != EFI_SUCCESS) return EFI_NOT_FOUND;
  UINTN Needed = 0;
  EFI_STATUS Status = Variables->GetVariable(Variables, Name, Guid, nullptr, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Needed == 0) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  Status = PeiPagesAllocate(EfiBootServicesData, EFI_SIZE_TO_PAGES(Needed), &Pages);
  if (EFI_ERROR(Status)) return Status;
  auto* Buffer = reinterpret_cast<UINT8*>(static_cast<UINTN>(Pages));
  UINTN Got = Needed;
  Status = Variables->GetVariable(Variables, Name, Guid, nullptr, &Got, Buffer);
  // A size other than the one probed would free the wrong number of pages later.
  if (Status != EFI_SUCCESS || Got != Needed) {
    (VOID) PeiPagesFree(Pages, EFI_SIZE_TO_PAGES(Needed));  // nothing more to do if it fails
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  *Data = Buffer;
  *Size = Got;
  return EFI_SUCCESS;
}

VOID ReleaseVariable(VOID*, UINT8* Data, UINTN Size) {
  (VOID) PeiPagesFree(reinterpret_cast<UINTN>(Data), EFI_SIZE_TO_PAGES(Size));  // a refusal leaves the pages taken
}

constexpr ConfigDbVariableReader kReader = {ReadVariable, ReleaseVariable, nullptr};

VOID* AllocateForCaller(UINTN Size) { return PeiPoolAllocate(Size); }

// ---- Gets ----

UINT64 GetValue(UINTN Token, UINTN Width) {
  Database Db = Find();
  return Db ? ConfigDbReadValue(Db.Image, Token, Db.Sku(), Width, &kReader) : 0;
}

VOID* GetPointer(UINTN Token) {
  Database Db = Find();
  return Db ? ConfigDbValueAddress(Db.Image, Token, Db.Sku(), 0, &kReader) : nullptr;
}

UINTN GetSize(UINTN Token) {
  Database Db = Find();
  return Db && Db.Image.Holds(Token) ? GetSizeByNumber(Db.Image, Token, Db.Sku()) : 0;
}

UINTN MapSpaceToken(const EFI_GUID* Space, UINTN Number) {
  Database Db = Find();
  return Db ? ConfigDbMapSpaceToken(Db.Image, Space, Number) : 0;
}

// ---- Sets and callbacks ----

// Slots of a token inside the image; NULL for any other number, so no path writes past the
// callback HOB.
PCD_SET_CALLBACK* SlotsOf(const Database& Db, UINTN Token) {
  if (!Db || Db.Slots == nullptr || !Db.Image.Holds(Token)) return nullptr;
  return Db.Slots + (Token - 1) * kSlotsPerToken;
}

VOID PeiRunSetCallbacks(UINTN Number, const EFI_GUID* Space, UINTN Token, VOID* Data, UINTN Size) {
  for (UINTN Slot = 0; Slot < kSlotsPerToken; ++Slot) {
    // Found again for each slot: a callback may register or cancel callbacks.
    PCD_SET_CALLBACK* Slots = SlotsOf(Find(), Token);
    if (Slots == nullptr) return;
    if (Slots[Slot] != nullptr) Slots[Slot](Space, Number, Data, Size);
  }
}

EFI_STATUS PeiSetTokenValue(UINTN Token, VOID* Data, UINTN* Size, BOOLEAN IsPtr) {
  Database Db = Find();
  if (!Db || !Db.Image.Holds(Token)) return EFI_NOT_FOUND;
  if (Size == nullptr || (Data == nullptr && *Size != 0)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = ConfigDbCheckSetSize(Db.Image, Token, Db.Sku(), Size, IsPtr);
  if (EFI_ERROR(Status)) return Status;
  if (Db.Image.IsPlain(Token)) {
    PeiRunSetCallbacks(Token, nullptr, Token, Data, *Size);
    Db = Find();  // a callback may have built HOBs; the image itself stays where it is
  }
  // No HII writer: variables cannot be written before the driver stage.
  return ConfigDbWriteValue(Db.Image, Token, Db.Sku(), Data, Size, IsPtr, nullptr);
}

EFI_STATUS PeiSetInSpaceValue(const EFI_GUID* Space, UINTN Number, VOID* Data, UINTN* Size, BOOLEAN IsPtr) {
  const UINTN Token = MapSpaceToken(Space, Number);
  if (Token == 0) return EFI_NOT_FOUND;
  PeiRunSetCallbacks(Number, Space, Token, Data, Size != nullptr ? *Size : 0);
  return PeiSetTokenValue(Token, Data, Size, IsPtr);
}

EFI_STATUS PeiChangeSetCallback(UINTN Number, const EFI_GUID* Space, PCD_SET_CALLBACK Function, BOOLEAN Register) {
  Database Db = Find();
  const UINTN Token = Space != nullptr ? (Db ? ConfigDbMapSpaceToken(Db.Image, Space, Number) : 0) : Number;
  PCD_SET_CALLBACK* Slots = SlotsOf(Db, Token);
  if (Slots == nullptr) return EFI_NOT_FOUND;
  // Registering looks for an empty slot, cancelling for the function; the same function may
  // hold several slots.
  const PCD_SET_CALLBACK Wanted = Register ? nullptr : Function;
  for (UINTN Slot = 0; Slot < kSlotsPerToken; ++Slot) {
    if (Slots[Slot] != Wanted) continue;
    Slots[Slot] = Register ? Function : nullptr;
    return EFI_SUCCESS;
  }
  return Register ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
}

// ---- Members ----

VOID EFIAPI SetSku(UINTN SkuId) {
  Database Db = Find();
  if (Db) ConfigDbSetSku(Db.Image, SkuId);
}
UINTN EFIAPI GetSku() {
  Database Db = Find();
  return Db ? Db.Sku() : 0;
}

struct PreMemStage {
  static UINT64 GetValue(UINTN T, UINTN Width) { return ::GetValue(T, Width); }
  static VOID* GetPointer(UINTN T) { return ::GetPointer(T); }
  static UINTN GetSize(UINTN T) { return ::GetSize(T); }
  static UINTN MapSpaceToken(const EFI_GUID* G, UINTN N) { return ::MapSpaceToken(G, N); }
  static EFI_STATUS SetValue(UINTN T, VOID* Data, UINTN* Size, BOOLEAN IsPtr) { return PeiSetTokenValue(T, Data, Size, IsPtr); }
  static EFI_STATUS SetInSpace(const EFI_GUID* G, UINTN N, VOID* Data, UINTN* Size, BOOLEAN IsPtr) {
    return PeiSetInSpaceValue(G, N, Data, Size, IsPtr);
  }
};
using M = TokenMembers<PreMemStage>;

EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID* Space, UINTN Number, PCD_SET_CALLBACK Function) {
  return Function == nullptr ? EFI_INVALID_PARAMETER : PeiChangeSetCallback(Number, Space, Function, TRUE);
}
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID* Space, UINTN Number, PCD_SET_CALLBACK Function) {
  return Function == nullptr ? EFI_INVALID_PARAMETER : PeiChangeSetCallback(Number, Space, Function, FALSE);
}

EFI_STATUS EFIAPI GetNextToken(const EFI_GUID* Space, UINTN* Number) {
  if (Number == nullptr) return EFI_INVALID_PARAMETER;
  Database Db = Find();
  if (!Db) return EFI_NOT_FOUND;
  if (Space != nullptr) return ConfigDbNextInSpace(Db.Image, Space, Number);
  const UINTN Plain = Db.Image.PlainCount();
  if (*Number > Plain) return EFI_NOT_FOUND;
  if (*Number == Plain) {
    *Number = 0;
    return EFI_NOT_FOUND;
  }
  ++*Number;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID** Space) {
  if (Space == nullptr) return EFI_INVALID_PARAMETER;
  Database Db = Find();
  if (!Db || ConfigDbNthSpace(Db.Image, 0) == nullptr) return EFI_NOT_FOUND;
  if (*Space == nullptr) {
    *Space = ConfigDbNthSpace(Db.Image, 0);
    return EFI_SUCCESS;
  }
  const INTN Index = ConfigDbGuidIndex(Db.Image, *Space);
  for (UINTN N = 0; Index >= 0; ++N) {
    const EFI_GUID* Listed = ConfigDbNthSpace(Db.Image, N);
    if (Listed == nullptr) break;
    if (ConfigDbGuidIndex(Db.Image, Listed) != Index) continue;
    *Space = ConfigDbNthSpace(Db.Image, N + 1);
    return *Space != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetInfoInSpace(const EFI_GUID* Space, UINTN Number, EFI_PCD_INFO* Info) {
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  Database Db = Find();
  if (Space == nullptr && Number == 0) {
    *Info = EFI_PCD_INFO{0, 0, nullptr};
    return EFI_SUCCESS;
  }
  if (!Db) return EFI_NOT_FOUND;
  if (Space != nullptr) return ConfigDbInfoInSpace(Db.Image, Space, Number, Db.Sku(), AllocateForCaller, Info);
  if (!Db.Image.IsPlain(Number)) return EFI_NOT_FOUND;
  ConfigDbTokenInfo(Db.Image, Number, Db.Sku(), AllocateForCaller, Info);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetInfoByNumber(UINTN Number, EFI_PCD_INFO* Info) { return GetInfoInSpace(nullptr, Number, Info); }

constexpr PCD_TOKEN_PPI kTokenPpi = {{
    SetSku, M::Get8, M::Get16, M::Get32, M::Get64, M::GetPtr, M::GetBool, M::GetSize,
    M::Get8S, M::Get16S, M::Get32S, M::Get64S, M::GetPtrS, M::GetBoolS, M::GetSizeS,
    M::Set8, M::Set16, M::Set32, M::Set64, M::SetPtr, M::SetBool,
    M::Set8S, M::Set16S, M::Set32S, M::Set64S, M::SetPtrS, M::SetBoolS,
    CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace,
}};
constexpr EFI_PEI_PCD_PPI kPcdPpi = {{
    SetSku, M::Get8S, M::Get16S, M::Get32S, M::Get64S, M::GetPtrS, M::GetBoolS, M::GetSizeS,
    M::Set8S, M::Set16S, M::Set32S, M::Set64S, M::SetPtrS, M::SetBoolS,
    CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace,
}};
constexpr PCD_TOKEN_INFO_PPI kTokenInfoPpi = {{GetInfoByNumber, GetInfoInSpace, GetSku}};
constexpr EFI_GET_PCD_INFO_PPI kGetInfoPpi = {{GetInfoInSpace, GetSku}};

template <class T>
constexpr EFI_PEI_PPI_DESCRIPTOR Descriptor(const T& Ppi, UINTN Last) {
  return {EFI_PEI_PPI_DESCRIPTOR_PPI | Last, const_cast<EFI_GUID*>(&ProtocolGuid<T>), const_cast<T*>(&Ppi)};
}
constexpr EFI_PEI_PPI_DESCRIPTOR kTokenPpis[] = {Descriptor(kTokenPpi, 0),
                                                 Descriptor(kPcdPpi, EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)};
constexpr EFI_PEI_PPI_DESCRIPTOR kInfoPpis[] = {Descriptor(kTokenInfoPpi, 0),
                                                Descriptor(kGetInfoPpi, EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)};

// ---- Entry ----

// The bytes of the raw section whose data starts at Data, read from the header in front of it;
// 0 when no raw-section header is there.
UINTN RawSectionDataSize(const UINT8* Data) { return UINTN(formats::FvSectionDataSizeBefore(Data, EFI_SECTION_RAW)); }

EFI_STATUS PeiConfigDbStartup(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** Services) {
  VOID* Section = nullptr;
  EFI_STATUS Status = (*Services)->FfsFindSectionData(Services, EFI_SECTION_RAW, FileHandle, &Section);
  if (EFI_ERROR(Status) || Section == nullptr) return EFI_NOT_FOUND;

  // Section data is only 4-byte aligned, so the image is checked in its HOB: once, here, and
  // against the section that brought it (an image longer than its section is refused).
  // Everything later trusts its offsets and counts.
  const auto* Data = static_cast<const UINT8*>(Section);
  const UINTN SectionSize = RawSectionDataSize(Data);
  PcdDatabaseHeader Header;
  if (SectionSize < sizeof(Header)) return EFI_VOLUME_CORRUPTED;
  MemCopy(&Header, Data, sizeof(Header));
  if (Header.ImageLength > SectionSize) return EFI_VOLUME_CORRUPTED;
  const UINTN ImageSize = UINTN(Header.ImageLength) + Header.UninitializedSize;
  const UINTN SlotBytes = UINTN(Header.TokenCount) * kSlotsPerToken * sizeof(PCD_SET_CALLBACK);
  if (ImageSize > GUID_HOB_DATA_MAX || SlotBytes > GUID_HOB_DATA_MAX) return EFI_OUT_OF_RESOURCES;

  auto* Image = static_cast<UINT8*>(GuidHobBuild(&PEI_CONFIG_DB_HOB_GUID, ImageSize));
  if (Image == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(Image, ImageSize);
  MemCopy(Image, Data, Header.ImageLength);
  if (ConfigDbImageCheck(Image, Header.ImageLength, ImageSize, 0) != EFI_SUCCESS) {
    // Nobody may find an image that failed its check, the driver stage included.
    (reinterpret_cast<EFI_HOB_GUID_TYPE*>(Image) - 1)->Header.HobType = EFI_HOB_TYPE_UNUSED;
    return EFI_VOLUME_CORRUPTED;
  }
  // Without slots nothing is served; the image HOB stays, so the driver stage keeps the
  // numbering of its own tokens.
  VOID* Slots = GuidHobBuild(&PCD_CALLBACK_HOB_GUID, SlotBytes);
  if (Slots == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(Slots, SlotBytes);

  const EFI_STATUS TokenStatus = PpiInstall(kTokenPpis);
  Status = PpiInstall(kInfoPpis);
  return EFI_ERROR(TokenStatus) ? TokenStatus : Status;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  return PeiConfigDbStartup(FileHandle, PeiServices);
}
