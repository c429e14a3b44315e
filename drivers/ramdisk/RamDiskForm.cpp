// The configuration form's state and callback: disks made of a raw size or a file's copy, in
// boot-services or reserved memory, and the list of disks with marks for removal.
#include <stddef.h>

#include "drivers/ramdisk/MemDisk.h"
#include "drivers/ramdisk/RamDiskForm.h"
#include "support/base/BaseLib.h"
#include "support/fileexplorer/FileExplorer.h"
#include "support/hii/HiiLib.h"
#include "support/print/Print.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Protocols.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/FormBrowser2.h"

namespace {

// Serves the setup form that makes and removes RAM disks. Browser events reach Callback, which
// recovers the state from its embedded config-access interface, remembers size and memory type,
// and creates or unregisters disks. The driver's registered list is the one record of which disks
// exist; removal marks and question ids live in its records. RebuildDiskListForm renumbers the
// disks, clears the marks and redraws the checkboxes, so it has to run after the list changes and
// before new checkbox events are matched. RamDiskFormCreate sets up the state, and
// FreeRamDiskFormState releases it.
constexpr EFI_STRING_ID kStringSelectForRemove = STR_SELECT_FOR_REMOVE;
constexpr UINT64 kDefaultSize = 0x1000;
constexpr UINTN kPopUpAttribute = 0x17;  // white on blue
// A first guess in bytes; CreateRamDiskFromForm tries again with the size GetInfo asks for.
constexpr UINTN kFileInfoFirstTry = 280;

#pragma pack(push, 1)
// Packed because device-path nodes follow one another without gaps: a 20-byte vendor node and a
// 4-byte end node make the 24 bytes asserted below.
struct FormDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(FormDevicePath) == 24);
FormDevicePath gFormPath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, RAM_DISK_SETUP_FORMSET_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// This must point at the ConfigAccess member inside a RamDiskFormState, as installed by
// RamDiskFormCreate.
RamDiskFormState* FromConfigAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
  return reinterpret_cast<RamDiskFormState*>(const_cast<UINT8*>(reinterpret_cast<const UINT8*>(This)) -
                                             offsetof(RamDiskFormState, ConfigAccess));
}

// Shown until the key pressed is Enter.
VOID ErrorPopUp(const CHAR16* Message) {
  EFI_INPUT_KEY Key{};
  do {
    // Leaving when the box cannot be shown prevents an endless loop, since no Enter key would ever
    // arrive.
    if (EFI_ERROR(ShowPopUpBox(kPopUpAttribute, &Key, u"", Message, u"Press ENTER to continue ...", u""))) return;
  } while (Key.UnicodeChar != u'\r');
}

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* Request, EFI_STRING* Progress,
                                EFI_STRING* Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  // The form keeps no stored configuration: its values live in the state and pass through
  // Callback, so there is nothing to extract.
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* Configuration,
                              EFI_STRING* Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

// Opens the picked file read-only, node by node from its volume; NULL when any step fails.
EFI_FILE_PROTOCOL* OpenPickedFile(EFI_DEVICE_PATH_PROTOCOL* Path) {
  EFI_DEVICE_PATH_PROTOCOL* Rest = Path;
  EFI_HANDLE Device = nullptr;
  // LocateDevicePath advances Rest past the part that names the volume, leaving the file-path
  // nodes for the loop.
  if (EFI_ERROR(Bs()->LocateDevicePath(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &Rest, &Device))) return nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
  if (EFI_ERROR(HandleProtocol(Device, &Fs))) return nullptr;
  EFI_FILE_PROTOCOL* Current = nullptr;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &Current))) return nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* N = Rest; !DevicePathIsEnd(N);) {
    const UINTN Length = N->Length[0] | (N->Length[1] << 8);
    EFI_FILE_PROTOCOL* Next = nullptr;
    // The length test refuses a node without a name and also keeps the size subtraction below from
    // wrapping.
    if (N->Type != MEDIA_DEVICE_PATH || N->SubType != MEDIA_FILEPATH_DP || Length <= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      (void)Current->Close(Current);
      return nullptr;
    }
    // The node's name, copied out: a device-path node holds it unaligned and unterminated.
    const UINTN Chars = (Length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
    // A node of length 14 holds (14 - 4) / 2 = 5 characters; the sixth, zeroed here, ends the
    // string.
    auto* Name = static_cast<CHAR16*>(PoolAllocateZeroed((Chars + 1) * sizeof(CHAR16)));
    if (Name == nullptr) {
      (void)Current->Close(Current);
      return nullptr;
    }
    MemCopy(Name, reinterpret_cast<const UINT8*>(N) + sizeof(EFI_DEVICE_PATH_PROTOCOL), Chars * sizeof(CHAR16));
    // The name is opened relative to Current, so Current is closed after this call, whether or not
    // it worked.
    const EFI_STATUS S = Current->Open(Current, &Next, Name, EFI_FILE_MODE_READ, 0);
    PoolFree(Name);
    (void)Current->Close(Current);
    if (EFI_ERROR(S)) return nullptr;
    Current = Next;
    N = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(N) + Length);
  }
  // The caller must close the result. If no nodes followed the volume, it is the volume's root.
  return Current;
}

VOID CreateFromPickedFile(RamDiskFormState* State) {
  EFI_DEVICE_PATH_PROTOCOL* Chosen = nullptr;
  if (EFI_ERROR(BrowseForFile(nullptr, nullptr, nullptr, &Chosen)) || Chosen == nullptr) {
    PoolFree(Chosen);
    return;
  }
  EFI_FILE_PROTOCOL* File = OpenPickedFile(Chosen);
  PoolFree(Chosen);
  if (File == nullptr) return;
  // The size 0 is a placeholder, replaced by the file's own size because File is given.
  const EFI_STATUS S = CreateRamDiskFromForm(0, File, State->MemoryType);
  // The copy is made; the file is not needed any more.
  (void)File->Close(File);
  // After a failure the list is unchanged, so the form needs no redraw.
  if (!EFI_ERROR(S)) RebuildDiskListForm(State);
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE* Value,
                           EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (This == nullptr || Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  RamDiskFormState* State = FromConfigAccess(This);
  switch (Action) {
    case EFI_BROWSER_ACTION_RETRIEVE:
      // Both questions go back to their defaults whenever the browser asks.
      if (QuestionId == kQuestionSize) {
        // State and displayed value are set together, so creating without an edit uses the size on
        // screen.
        State->Size = kDefaultSize;
        Value->u64 = kDefaultSize;
        return EFI_SUCCESS;
      }
      if (QuestionId == kQuestionMemoryType) {
        State->MemoryType = 0;
        Value->u8 = 0;
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    case EFI_BROWSER_ACTION_FORM_OPEN:
      // Answering for one question id keeps the list from being rebuilt again for the form's other
      // questions.
      if (QuestionId != kQuestionCreateFromFile) return EFI_UNSUPPORTED;
      RebuildDiskListForm(State);
      return EFI_SUCCESS;
    case EFI_BROWSER_ACTION_CHANGING:
      // The file is picked while the change is still pending; other questions simply let their
      // change go ahead.
      if (QuestionId == kQuestionCreateFromFile) CreateFromPickedFile(State);
      return EFI_SUCCESS;
    case EFI_BROWSER_ACTION_CHANGED:
      // Completed changes go on to the chain below the switch; the other actions have returned by
      // now.
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  if (QuestionId == kQuestionSize) {
    State->Size = Value->u64;
  } else if (QuestionId == kQuestionMemoryType) {
    State->MemoryType = Value->u8;
  } else if (QuestionId == kQuestionRemove) {
    for (ListLink* L = gRegisteredDiskList.ForwardLink; L != &gRegisteredDiskList;) {
      RamDiskRecord* R = RamDiskFromLink(L);
      // The next link is taken first, because unregistering frees R together with its link.
      L = L->ForwardLink;
      // A disk that will not go stays listed; the others go all the same.
      if (R->MarkedForRemoval) (void)RamDiskUnregister(R->DevicePath);
    }
    // Renumbers the remaining disks and clears the mark of one that could not be removed.
    RebuildDiskListForm(State);
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  } else if (QuestionId == kQuestionCreate) {
    // On failure no browser request is set, so the user stays on the form after the error box.
    if (!EFI_ERROR(CreateRamDiskFromForm(State->Size, nullptr, State->MemoryType))) {
      RebuildDiskListForm(State);
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
    }
  } else if (QuestionId == kQuestionDiscard) {
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
  } else if (QuestionId >= kQuestionListFirst && QuestionId <= kQuestionListLast) {
    for (ListLink* L = gRegisteredDiskList.ForwardLink; L != &gRegisteredDiskList; L = L->ForwardLink) {
      RamDiskRecord* R = RamDiskFromLink(L);
      // Ids come from the last rebuild. The mark just follows the checkbox; the disk goes when the
      // remove question is handled.
      if (R->QuestionId == QuestionId) R->MarkedForRemoval = Value->b != 0;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

RamDiskFormState* RamDiskFormCreate(EFI_STATUS* Status) {
  auto* State = static_cast<RamDiskFormState*>(PoolAllocateZeroed(sizeof(RamDiskFormState)));
  if (State == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  State->Signature = kRamDiskFormSignature;
  // MemoryType stays 0 from the zeroed allocation, which selects boot-services memory.
  State->Size = kDefaultSize;
  State->ConfigAccess = {ExtractConfig, RouteConfig, Callback};
  *Status = Bs()->InstallMultipleProtocolInterfaces(&State->DriverHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>,
                                                    &gFormPath, &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>,
                                                    &State->ConfigAccess, nullptr);
  if (EFI_ERROR(*Status)) {
    // Nothing was installed, so freeing the state is enough.
    PoolFree(State);
    return nullptr;
  }
  State->HiiHandle = HiiAddPackageLists(&RAM_DISK_SETUP_FORMSET_GUID, State->DriverHandle, kRamDiskForms, RamDiskStrings);
  if (State->HiiHandle == nullptr) {
    // The protocols are installed by now, so the full release is needed; it skips the missing HII
    // handle.
    FreeRamDiskFormState(State);
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  return State;
}

VOID FreeRamDiskFormState(RamDiskFormState* State) {
  if (State == nullptr) return;
  // The form package goes before the protocols its callbacks use, and the state holding
  // ConfigAccess is freed last.
  if (State->HiiHandle != nullptr) (void)HiiRemovePackageList(State->HiiHandle);
  PoolFree(State->ListStrings);
  if (State->DriverHandle != nullptr) {
    (void)Bs()->UninstallMultipleProtocolInterfaces(State->DriverHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>,
                                                    &gFormPath, &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>,
                                                    &State->ConfigAccess, nullptr);
  }
  PoolFree(State);
}

VOID RebuildDiskListForm(RamDiskFormState* State) {
  // Start collects the start label and the checkboxes, End just the end label; both are needed for
  // the update.
  OpcodeBuffer* Start = OpcodeBufferCreate();
  OpcodeBuffer* End = OpcodeBufferCreate();
  auto* StartLabel = Start != nullptr ? reinterpret_cast<GuidLabelOpcode*>(LabelOpcodeCreate(Start)) : nullptr;
  if (StartLabel != nullptr) StartLabel->Number = kLabelListStart;
  auto* EndLabel = End != nullptr ? reinterpret_cast<GuidLabelOpcode*>(LabelOpcodeCreate(End)) : nullptr;
  if (EndLabel != nullptr) EndLabel->Number = kLabelListEnd;
  UINTN Index = 0;
  for (ListLink* L = gRegisteredDiskList.ForwardLink; L != &gRegisteredDiskList; L = L->ForwardLink, ++Index) {
    RamDiskRecord* R = RamDiskFromLink(L);
    R->MarkedForRemoval = 0;
    // Numbering and clearing come before the checks that may skip drawing, so the records are
    // renewed even when the form cannot be. The third disk, Index 2, gets 0x1102.
    R->QuestionId = static_cast<UINT16>(kQuestionListFirst + Index);
    if (State->HiiHandle == nullptr || StartLabel == nullptr) continue;
    CHAR16 Text[256];
    // The upper bound shown is the last byte: base 0x100000 and size 0x1000 end at 0x100FFF.
    FormatWide(Text, sizeof Text, u"  RAM Disk %d: [0x%lx, 0x%lx]\n", static_cast<int>(Index), R->Base,
               R->Base + R->Size - 1);
    if (Index == State->ListStringCount) {
      auto* Grown = static_cast<EFI_STRING_ID*>(PoolResize(Index * sizeof(EFI_STRING_ID),
                                                           (Index + 1) * sizeof(EFI_STRING_ID), State->ListStrings));
      if (Grown == nullptr) continue;
      State->ListStrings = Grown;
      State->ListStringCount = Index + 1;
    }
    // The id kept from an earlier rebuild is handed in again, and the id returned is kept for the
    // next one; zero leaves this disk without a checkbox.
    const EFI_STRING_ID Prompt = HiiStringSetAllLanguages(State->HiiHandle, State->ListStrings[Index], Text);
    if (Prompt == 0) continue;
    State->ListStrings[Index] = Prompt;
    (void)CheckboxOpcodeCreate(Start, R->QuestionId, 0, 0, Prompt, kStringSelectForRemove, EFI_IFR_FLAG_CALLBACK, 0,
                               nullptr);
  }
  if (State->HiiHandle != nullptr && StartLabel != nullptr && EndLabel != nullptr)
    (void)UpdateFormLabels(State->HiiHandle, &RAM_DISK_SETUP_FORMSET_GUID, kRamDiskMainForm, Start, End);
  OpcodeBufferFree(Start);
  OpcodeBufferFree(End);
}

EFI_STATUS CreateRamDiskFromForm(UINT64 Size, EFI_FILE_PROTOCOL* File, UINT8 MemoryType) {
  if (File != nullptr) {
    UINTN InfoSize = kFileInfoFirstTry;
    EFI_FILE_INFO* Info = nullptr;
    EFI_STATUS S = EFI_BUFFER_TOO_SMALL;
    // The preset status forces a first pass. When the buffer is too small, GetInfo sets InfoSize
    // to the size needed, and the next pass allocates that much.
    while (S == EFI_BUFFER_TOO_SMALL) {
      PoolFree(Info);
      Info = static_cast<EFI_FILE_INFO*>(PoolAllocate(InfoSize));
      if (Info == nullptr) break;
      S = File->GetInfo(File, &EFI_FILE_INFO_ID, &InfoSize, Info);
    }
    if (Info == nullptr || EFI_ERROR(S)) {
      PoolFree(Info);
      ErrorPopUp(u"Not enough memory to get the file information!");
      return EFI_OUT_OF_RESOURCES;
    }
    // From here on a file and a raw size follow the same path.
    Size = Info->FileSize;
    PoolFree(Info);
  }
  VOID* Buffer = nullptr;
  const EFI_MEMORY_TYPE Types[2] = {EfiBootServicesData, EfiReservedMemoryType};
  // MemoryType is checked before it indexes Types, and Size before it is narrowed to UINTN. An
  // empty file arrives with Size 0 and gets the same message as a failed allocation.
  if (MemoryType > 1 || Size == 0 || Size > ~UINTN{0} ||
      EFI_ERROR(Bs()->AllocatePool(Types[MemoryType], static_cast<UINTN>(Size), &Buffer))) {
    ErrorPopUp(u"Not enough memory to create the RAM disk!");
    return EFI_OUT_OF_RESOURCES;
  }
  if (File != nullptr) {
    UINTN Read = static_cast<UINTN>(Size);
    // A short read counts as an error, so a disk is not registered with an unfilled tail.
    if (EFI_ERROR(File->Read(File, &Read, Buffer)) || Read < Size) {
      PoolFree(Buffer);
      ErrorPopUp(u"File content read error!");
      return EFI_DEVICE_ERROR;
    }
  }
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  EFI_STATUS S = RamDiskRegister(reinterpret_cast<UINT64>(Buffer), Size, &EFI_VIRTUAL_DISK_GUID, nullptr, &Path);
  if (EFI_ERROR(S)) {
    // No record owns the buffer yet, so it is freed here.
    PoolFree(Buffer);
    ErrorPopUp(u"Fail to register the newly created RAM disk!");
    return S;
  }
  // RamDiskRegister appends at the tail, so the last record is the new disk. Setting the flag
  // hands it the buffer, which RamDiskRemove will then free.
  RamDiskFromLink(gRegisteredDiskList.BackLink)->CreatedByForm = 1;
  return EFI_SUCCESS;
}
