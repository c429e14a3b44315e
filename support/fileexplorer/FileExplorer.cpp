// Set-up and teardown of the explorer's form set, BrowseForFile and the explorer's callback.
#include "support/fileexplorer/FileExplorer.h"

#include "FileExplorerStrings.h"
#include "support/base/BaseLib.h"
#include "support/fileexplorer/internal/Explorer.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DevicePathNodes.h"

namespace fileexplorer {

// The one state shared by set-up, browsing, the menu code and the browser's callback. The values
// follow the order of the struct's members, so a change there must be matched here. The menu's
// head links to itself, which makes it an empty list even before set-up.
FileExplorerState gExplorer = {
    kStateSignature,
    nullptr,
    nullptr,
    nullptr,
    {ExtractConfigNotFound, RouteConfigNotFound, FileExplorerCallback},
    nullptr,
    {kMenuSignature, {&gExplorer.Menu.Head, &gExplorer.Menu.Head}, 0},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    FALSE,
    0,
    0,
    kNewFileGotoFirst,
    kNewFolderGotoFirst,
    {},
    {},
    nullptr,
    nullptr,
};

namespace {

// The vendor node that names the explorer's handle, followed by the end node.
struct VendorPathTemplate {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// 20 bytes of vendor node plus 4 of end node. Device path readers step from node to node by
// length, so padding between the two would break the path.
static_assert(sizeof(VendorPathTemplate) == 24);

// The GUID stays zero here and is filled in on the pool copy. Node lengths are stored as low byte
// and high byte, hence the 0 after each size.
constexpr VendorPathTemplate kVendorPath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, {}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// Ends a BrowseForFile session: everything the listings opened and allocated goes.
VOID EndSession(FileExplorerState* State) {
  // Entries of volumes close their own roots here; the directory behind a listing of items is
  // closed separately below. ChosenPath is left alone, as BrowseForFile settles its ownership
  // before the session ends.
  FreeExplorerEntries(&State->Menu);
  if (State->ListedDirectory != nullptr) State->ListedDirectory->Close(State->ListedDirectory);
  State->ListedDirectory = nullptr;
  PoolFree(State->FileType);
  State->FileType = nullptr;
  OpcodeBufferFree(State->StartOpcodes);
  OpcodeBufferFree(State->EndOpcodes);
  State->StartOpcodes = State->EndOpcodes = nullptr;
  // With no listed items, EntryOfQuestion answers NULL for every id.
  State->ListedCount = 0;
  MemZero(State->NewFileName, sizeof(State->NewFileName));
  MemZero(State->NewFolderName, sizeof(State->NewFolderName));
  State->Handler = nullptr;
  State->Browsing = FALSE;
}

// Keeps the name typed into a name question; a name that does not fit or cannot be created
// clears the buffer, so a later "Create" never uses an earlier name.
EFI_STATUS KeepTypedName(CHAR16* Buffer, UINT8 Type, const EFI_IFR_TYPE_VALUE* Value) {
  MemZero(Buffer, kNameBufferChars * sizeof(CHAR16));
  // Value is a union, and its string id has meaning only for a string question.
  if (Type != EFI_IFR_TYPE_STRING) return EFI_INVALID_PARAMETER;
  CHAR16* text = HiiStringBestLanguage(gExplorer.HiiHandle, Value->string, nullptr);
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = NewItemNameValid(text) ? WideCopyBounded(Buffer, kNameBufferChars, text) : EFI_INVALID_PARAMETER;
  PoolFree(text);
  return status;
}

// Carries out a "Create" question. The exit request is set first, so the explorer closes even when
// the creation fails; the status still tells of the failure.
EFI_STATUS CreateAndExit(CHAR16* Buffer, BOOLEAN IsFile, EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
  EFI_STATUS status = EFI_SUCCESS;
  // An all-zero buffer means no valid name was kept: nothing is created and the call succeeds.
  if (!MemIsZero(Buffer, kNameBufferChars * sizeof(CHAR16))) status = CreateFileOrFolder(Buffer, IsFile);
  MemZero(Buffer, kNameBufferChars * sizeof(CHAR16));
  return status;
}

}  // namespace
}  // namespace fileexplorer

using namespace fileexplorer;

// Installs the protocols first, because the forms are registered on the handle this creates.
// DriverHandle marks the explorer as set up and is written only after both steps have succeeded,
// so a failed set-up can be tried again.
EFI_STATUS FileExplorerSetup(const EFI_GUID* CallerGuid) {
  FileExplorerState* state = &gExplorer;
  if (CallerGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (state->DriverHandle != nullptr) return EFI_ALREADY_STARTED;

  // A pool copy, because the GUID must be written and the installed path has to stay in memory
  // until teardown.
  auto* path = static_cast<VendorPathTemplate*>(PoolDuplicate(sizeof(kVendorPath), &kVendorPath));
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  path->Vendor.Guid = *CallerGuid;
  // A NULL handle asks the firmware to create a new one.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = gImage.BootServices->InstallMultipleProtocolInterfaces(
      &handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, path, &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>,
      &state->ConfigAccess, nullptr);
  if (EFI_ERROR(status)) {
    PoolFree(path);
    return status;
  }
  state->HiiHandle = HiiAddPackageLists(&FILE_EXPLORER_FORMSET_GUID, handle, kFileExplorerForms, FileExplorerStrings);
  // The uninstall names the same interface pointers as the install, since the firmware matches on
  // them, and the path is freed only after it.
  if (state->HiiHandle == nullptr) {
    gImage.BootServices->UninstallMultipleProtocolInterfaces(handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, path,
                                                             &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>,
                                                             &state->ConfigAccess, nullptr);
    PoolFree(path);
    return EFI_OUT_OF_RESOURCES;
  }
  state->DriverHandle = handle;
  // The header is the first member, so this pointer is also the start of the allocation and
  // teardown can free it.
  state->VendorPath = &path->Vendor.Header;
  // A browser that arrives later is looked up again by BrowseForFile.
  state->FormBrowser = ProtocolFind<EFI_FORM_BROWSER2_PROTOCOL>();
  // Run at every set-up, so one that follows a teardown starts with an empty menu.
  ListInitHead(&state->Menu.Head);
  state->Menu.Count = 0;
  return EFI_SUCCESS;
}

VOID FileExplorerTeardown() {
  FileExplorerState* state = &gExplorer;
  if (state->DriverHandle == nullptr) return;
  // Failures are not reported: teardown runs at unload, which goes on regardless.
  gImage.BootServices->UninstallMultipleProtocolInterfaces(
      state->DriverHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, state->VendorPath,
      &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>, &state->ConfigAccess, nullptr);
  HiiRemovePackageList(state->HiiHandle);
  PoolFree(state->VendorPath);
  PoolFree(state->ChosenPath);
  state->ChosenPath = nullptr;
  state->VendorPath = nullptr;
  state->HiiHandle = nullptr;
  // Clearing DriverHandle lets FileExplorerSetup run again, and the cleared HiiHandle makes
  // BrowseForFile answer EFI_NOT_READY.
  state->DriverHandle = nullptr;
  state->FormBrowser = nullptr;
}

// Runs one session: prepares the state, lists the volumes, builds the form and hands control to
// the browser. The user's choices arrive through FileExplorerCallback, which leaves them in
// ChosenPath. Once the session has begun, every outcome passes through EndSession.
EFI_STATUS BrowseForFile(EFI_FILE_PROTOCOL* RootDirectory, const CHAR16* FileType, FilePickedHandler Handler,
                         EFI_DEVICE_PATH_PROTOCOL** ChosenPath) {
  (void)RootDirectory;  // the walk always starts at the volumes
  FileExplorerState* state = &gExplorer;
  if (Handler == nullptr && ChosenPath == nullptr) return EFI_INVALID_PARAMETER;
  // Cleared before the remaining checks, so the caller finds NULL on the early returns below as
  // well.
  if (ChosenPath != nullptr) *ChosenPath = nullptr;
  if (state->HiiHandle == nullptr) return EFI_NOT_READY;
  // Handler runs inside a session, so a call to BrowseForFile from it ends here instead of
  // overwriting the shared state.
  if (state->Browsing) return EFI_ALREADY_STARTED;
  if (state->FormBrowser == nullptr) state->FormBrowser = ProtocolFind<EFI_FORM_BROWSER2_PROTOCOL>();
  if (state->FormBrowser == nullptr) return EFI_NOT_READY;

  state->Browsing = TRUE;
  state->QuestionIdBase = 0;
  state->ListedCount = 0;
  PoolFree(state->ChosenPath);
  state->ChosenPath = nullptr;
  state->Handler = Handler;
  EFI_STATUS status = EFI_SUCCESS;
  if (FileType != nullptr) {
    state->FileType = DuplicateWideString(FileType);
    if (state->FileType == nullptr) status = EFI_OUT_OF_RESOURCES;
    WideLowerCaseInPlace(state->FileType);
  }
  // From here a failure skips the later steps but not the clean-up at the end.
  if (!EFI_ERROR(status)) status = ListVolumes();
  if (!EFI_ERROR(status)) status = BuildFileExplorerForm();
  if (!EFI_ERROR(status)) {
    EFI_GUID formSet = FILE_EXPLORER_FORMSET_GUID;
    EFI_HII_HANDLE handle = state->HiiHandle;
    // Returns only when the form closes; the callbacks run during this call.
    status = state->FormBrowser->SendForm(state->FormBrowser, &handle, 1, &formSet, 0, nullptr, nullptr);
  }

  // On success the path passes to the caller, who must free it. Without a place to put it, or on
  // failure, it is freed here.
  if (ChosenPath != nullptr && !EFI_ERROR(status)) {
    *ChosenPath = state->ChosenPath;
  } else {
    PoolFree(state->ChosenPath);
  }
  // The path has been handed over or freed by now, so the pointer is dropped without another free.
  state->ChosenPath = nullptr;
  EndSession(state);
  return status;
}

EFI_STATUS EFIAPI ExtractConfigNotFound(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                        EFI_STRING* Progress, EFI_STRING* Results) {
  (void)This;
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI RouteConfigNotFound(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                      EFI_STRING* Progress) {
  (void)This;
  // A NULL input is refused here, whereas ExtractConfigNotFound accepts a NULL Request and passes
  // it back through Progress.
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  return EFI_NOT_FOUND;
}

// Handles the browser's events in two stages. CHANGING keeps typed names, remembers the path of a
// selected file and enters directories. CHANGED creates or discards new items and offers a picked
// file to the handler, and it alone can ask the browser to exit.
EFI_STATUS EFIAPI FileExplorerCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                       EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                       EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  FileExplorerState* state = &gExplorer;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (This != &state->ConfigAccess || Value == nullptr) return EFI_INVALID_PARAMETER;

  if (Action == EFI_BROWSER_ACTION_CHANGING) {
    // A name is checked as it is typed, so the browser can refuse it at once.
    if (QuestionId == kNewFileName) return KeepTypedName(state->NewFileName, Type, Value);
    if (QuestionId == kNewFolderName) return KeepTypedName(state->NewFolderName, Type, Value);
    // Ids the current listing does not show are stale and pass without effect.
    FileExplorerMenuEntry* entry = EntryOfQuestion(QuestionId);
    if (entry == nullptr) return EFI_SUCCESS;
    // This only remembers the file; the handler is asked later, on CHANGED.
    if (!entry->Target->IsDir) return RememberEntryPath(QuestionId);
    // Copied before the open, because OpenDirectoryEntry frees the entry and its path along with
    // it.
    EFI_DEVICE_PATH_PROTOCOL* directoryPath = DevicePathDuplicate(entry->Target->DevicePath);
    if (directoryPath == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = OpenDirectoryEntry(entry);
    // Memory can also run out after the new directory has replaced the old one, so that status
    // keeps the path too.
    if (status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES) {
      // The directory is open: it is where new items go.
      PoolFree(state->ChosenPath);
      state->ChosenPath = directoryPath;
    } else {
      PoolFree(directoryPath);
    }
    return status;
  }

  if (ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  switch (QuestionId) {
    // Browsers that pass no string id here have handed the name over on CHANGING.
    case kNewFileName:
      // A string id of 0 must not reach KeepTypedName, which would clear the name kept on
      // CHANGING.
      return Value->string == 0 ? EFI_SUCCESS : KeepTypedName(state->NewFileName, Type, Value);
    case kNewFolderName:
      return Value->string == 0 ? EFI_SUCCESS : KeepTypedName(state->NewFolderName, Type, Value);
    case kCreateFile:
      return CreateAndExit(state->NewFileName, TRUE, ActionRequest);
    case kCreateFolder:
      return CreateAndExit(state->NewFolderName, FALSE, ActionRequest);
    case kDiscardFile:
    case kDiscardFolder:
      MemZero(state->NewFileName, sizeof(state->NewFileName));
      MemZero(state->NewFolderName, sizeof(state->NewFolderName));
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      return EFI_SUCCESS;
    default:
      break;
  }
  // A file picked from the list; directories are entered on CHANGING alone.
  FileExplorerMenuEntry* entry = EntryOfQuestion(QuestionId);
  // Stale ids and directories end here with success and no exit request.
  if (entry == nullptr || entry->Target->IsDir) return EFI_SUCCESS;
  EFI_STATUS status = RememberEntryPath(QuestionId);
  if (EFI_ERROR(status)) return status;
  // Without a handler any picked file closes the explorer. When the handler answers FALSE the form
  // stays open, and the path remains remembered until another choice replaces it or the session
  // ends.
  if (state->Handler == nullptr || state->Handler(state->ChosenPath)) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
  return EFI_SUCCESS;
}
