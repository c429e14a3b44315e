// The module dispatcher: passes over every known volume, each in the order of its a-priori
// file and then of the volume, starting what its dependency expression and the security
// check allow, until a pass starts nothing new or defers nothing.
#include "premem/core/Core.h"
#include "premem/core/VolumeServices.h"
#include "support/base/BaseLib.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/FirmwareVolume.h"
#include "uefi/Ppi/GuidedSectionExtraction.h"
#include "uefi/Ppi/LoadFile.h"
#include "uefi/Ppi/Security2.h"

namespace core {

namespace {

// Dispatch drives one cursor in the state block, CurrentFvIndex, CurrentFileIndex and CurrentFile,
// over lists that BuildDispatchOrder leaves in FileList, and hands each file still marked
// kNotStarted to DispatchFile. That function evaluates the dependency expression, exposes a nested
// volume or loads, checks and calls a module, and records the outcome in the volume's FileState
// and in the two pass flags that decide on another pass. RegisterForShadow relies on the cursor to
// find the caller's FileState slot, and RestartShadowedModules later reruns the modules marked
// there. FileState is indexed by list position, so a volume's order must not change once it is
// built.
constexpr UINTN kDepexStack = 64;
constexpr EFI_FV_FILETYPE kDispatchSearchType = 0xFF;

// Order matters: RegisterForShadow refuses every state above kStarted. A module that asks for
// shadowing goes 0, 1, 2, 3; others stop at 1.
enum : UINT8 { kNotStarted = 0, kStarted = 1, kShadowRegistered = 2, kShadowStarted = 3 };

struct DepexEntry {
  BOOLEAN Result;
  BOOLEAN Final;  // FALSE: Guid still names a PPI to look up
  EFI_GUID Guid;  // copied: the expression's GUIDs sit at odd offsets
};

// A pending entry is looked up at the moment its value is needed. Instance 0 is enough, since only
// the presence of the PPI counts.
BOOLEAN ValueOf(CoreStateBlock* State, const DepexEntry& E) {
  return E.Final ? E.Result : !EFI_ERROR(LocatePpiIn(State, &E.Guid, 0, nullptr, nullptr));
}

const EFI_PEI_FIRMWARE_VOLUME_PPI* PpiOf(const FvRecord& R) {
  return static_cast<const EFI_PEI_FIRMWARE_VOLUME_PPI*>(R.FormatPpi);
}

BOOLEAN S3Resume(const CoreStateBlock* State) { return State->HobListStart->BootMode == BOOT_ON_S3_RESUME; }

// The 28 bytes of extended data the start codes carry: the header and the file handle.
VOID ReportModule(CoreStateBlock* State, EFI_STATUS_CODE_VALUE Value, EFI_PEI_FILE_HANDLE File) {
  struct {
    EFI_STATUS_CODE_DATA Header;
    // A byte array has no alignment of its own, so the handle follows the 20-byte header directly:
    // 20 + 8 = 28. A pointer member would be aligned to offset 24 and make the struct 32 bytes.
    UINT8 Handle[sizeof(EFI_PEI_FILE_HANDLE)];
  } data;
  static_assert(sizeof(data) == 28);
  data.Header = {sizeof(EFI_STATUS_CODE_DATA), sizeof(EFI_PEI_FILE_HANDLE), EFI_STATUS_CODE_SPECIFIC_DATA_GUID};
  MemCopy(data.Handle, &File, sizeof(File));
  EFI_PEI_SERVICES_PP services = ServicesOf(State);
  (VOID) (*services)->ReportStatusCode(services, EFI_PROGRESS_CODE, Value, 0, &gPreMemCallerId, &data.Header);
}

// The module's status is dropped: one that returns an error still counts as started and is not
// called again for it.
VOID CallModule(CoreStateBlock* State, EFI_PHYSICAL_ADDRESS Entry, EFI_PEI_FILE_HANDLE File) {
  auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(static_cast<UINTN>(Entry));
  (VOID) entry(File, ServicesOf(State));
}

// Up to 32 PEIM, combined and volume-image files: a-priori ones first, then volume order.
VOID BuildDispatchOrder(CoreStateBlock* State, FvRecord& R) {
  EFI_PEI_FILE_HANDLE* list = State->FileList;
  list[0] = nullptr;
  // Later passes reuse the stored order, which keeps list positions in step with FileState and
  // saves another search of the volume.
  if (R.Scanned) {
    MemCopy(list, R.FileHandles, kFilesPerVolume * sizeof(EFI_PEI_FILE_HANDLE));
    State->PriorityCount = R.PriorityCount;
    return;
  }
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOf(R);
  UINTN count = 0;
  for (EFI_PEI_FILE_HANDLE file = nullptr;
       count < kFilesPerVolume && ppi->FindFileByType(ppi, kDispatchSearchType, R.Handle, &file) == EFI_SUCCESS;)
    list[count++] = file;
  // A full list of 32 has no terminator, so readers must also stop at kFilesPerVolume, as Dispatch
  // and RestartShadowedModules do.
  if (count < kFilesPerVolume) list[count] = nullptr;
  UINT64 priority = 0;

  EFI_PEI_FV_HANDLE volume = R.Handle;
  EFI_PEI_FILE_HANDLE apriori = nullptr;
  VOID* names = nullptr;
  EFI_FV_FILE_INFO info;
  if (ppi->FindFileByName(ppi, &EFI_PEI_APRIORI_FILE_NAME_GUID, &volume, &apriori) == EFI_SUCCESS &&
      ppi->FindSectionByType(ppi, EFI_SECTION_RAW, apriori, &names) == EFI_SUCCESS &&
      ppi->GetFileInfo(ppi, apriori, &info) == EFI_SUCCESS) {
    auto* bytes = static_cast<const UINT8*>(names);
    // The bytes just before the data tell the header's form. In a 4-byte header the type is the
    // last byte and the 24-bit size precedes it; a size of FF FF FF would announce the longer form
    // with its extended size.
    BOOLEAN small = bytes[-1] == EFI_SECTION_RAW && !(bytes[-4] == 0xFF && bytes[-3] == 0xFF && bytes[-2] == 0xFF);
    UINT64 header = small ? sizeof(EFI_COMMON_SECTION_HEADER) : sizeof(EFI_COMMON_SECTION_HEADER2);
    // For example, a BufferSize of 36 with a 4-byte header gives (36 - 4) / 16 = 2 names. The
    // check on BufferSize keeps the unsigned subtraction from wrapping.
    UINT64 guids = info.BufferSize >= header ? (info.BufferSize - header) / sizeof(EFI_GUID) : 0;
    // Only the raw section holds names; whatever else the file carries is not read as one.
    UINT64 held = SectionDataSize(names, EFI_SECTION_RAW) / sizeof(EFI_GUID);
    if (guids > held) guids = held;
    // A firmware file header begins with the file's name GUID, so the first 16 bytes at the handle
    // are its name.
    for (UINTN i = 0; i < count; ++i) MemCopy(&State->FileNames[i], list[i], sizeof(EFI_GUID));
    for (UINT64 g = 0; g < guids; ++g) {
      EFI_GUID name;
      MemCopy(&name, static_cast<const UINT8*>(names) + g * sizeof(EFI_GUID), sizeof(name));
      for (UINTN i = 0; i < count; ++i) {
        if (list[i] == nullptr || !(State->FileNames[i] == name)) continue;
        State->OrderScratch[priority++] = list[i];
        // Clearing the slot marks the file as taken: a name listed twice places it once, and the
        // loop below appends only what is left. With files A, B, C and a-priori names C, A the
        // order becomes C, A, B with a priority count of 2.
        list[i] = nullptr;
        break;
      }
    }
    UINTN at = priority;
    for (UINTN i = 0; i < count; ++i)
      if (list[i] != nullptr) State->OrderScratch[at++] = list[i];
    State->OrderScratch[at] = nullptr;
    MemCopy(list, State->OrderScratch, kFilesPerVolume * sizeof(EFI_PEI_FILE_HANDLE));
  }
  R.Scanned = TRUE;
  R.PriorityCount = priority;
  State->PriorityCount = priority;
  MemCopy(R.FileHandles, list, kFilesPerVolume * sizeof(EFI_PEI_FILE_HANDLE));
}

// Modules that registered for shadow run again, from memory, once the core is there.
VOID RestartShadowedModules(CoreStateBlock* State) {
  // The cursor is borrowed for the reruns and put back at the end, because Dispatch resumes from
  // it.
  UINT64 fvIndex = State->CurrentFvIndex, fileIndex = State->CurrentFileIndex;
  EFI_PEI_FILE_HANDLE current = State->CurrentFile;
  for (UINT64 fv = 0; fv <= fvIndex && fv < State->VolumeCount; ++fv) {
    FvRecord& r = State->VolumeTable[fv];
    for (UINT64 i = 0; i < kFilesPerVolume && r.FileHandles[i] != nullptr; ++i) {
      if (r.FileState[i] != kShadowRegistered) continue;
      State->CurrentFvIndex = fv, State->CurrentFileIndex = i, State->CurrentFile = r.FileHandles[i];
      EFI_PHYSICAL_ADDRESS entry = 0;
      UINT32 auth = 0;
      if (LoadModuleWithAnyLoader(State, r.FileHandles[i], kShadowRegistered, &entry, &auth) == EFI_SUCCESS) {
        // Marked before the call, so a module that registers again while it reruns gets
        // EFI_ALREADY_STARTED. If the load fails, the mark stays kShadowRegistered.
        r.FileState[i] = kShadowStarted;
        CallModule(State, entry, r.FileHandles[i]);
      }
      RunPendingNotifies(State);
    }
  }
  State->CurrentFvIndex = fvIndex, State->CurrentFileIndex = fileIndex, State->CurrentFile = current;
}

// One file of the current volume at position I; the state and flags tell what happened.
VOID DispatchFile(CoreStateBlock* State, FvRecord& R, UINT64 I) {
  EFI_PEI_FILE_HANDLE file = State->FileList[I];
  EFI_PEI_SERVICES_PP services = ServicesOf(State);
  // Positions below PriorityCount are a-priori files, whose dependency expression is not even
  // looked at. A later file without such a section runs as well.
  if (I >= R.PriorityCount) {
    VOID* depex = nullptr;
    if ((*services)->FfsFindSectionData(services, EFI_SECTION_PEI_DEPEX, file, &depex) == EFI_SUCCESS &&
        !DepexSatisfied(State, depex, SectionDataSize(depex, EFI_SECTION_PEI_DEPEX))) {
      State->PassDeferred = TRUE;
      return;
    }
  }
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOf(R);
  EFI_FV_FILE_INFO info;
  EFI_PHYSICAL_ADDRESS entry = 0;
  if (ppi->GetFileInfo(ppi, file, &info) == EFI_SUCCESS && info.FileType == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
    // entry stays 0 on this path, which keeps the shadow call at the end from applying to volume
    // images.
    if (ExposeNestedVolume(State, &R, file) == EFI_SUCCESS) {
      R.FileState[I] = kStarted;
      State->PassDispatched = TRUE;
    } else {
      State->PassDeferred = TRUE;
    }
  } else {
    UINT32 auth = 0;
    if (LoadModuleWithAnyLoader(State, file, kNotStarted, &entry, &auth) == EFI_SUCCESS) {
      ReportModule(State, kCodeModuleStart, file);
      if (VerifyModuleSecurity(State, auth, R.Handle, file) == EFI_SECURITY_VIOLATION) {
        State->PassDeferred = TRUE;
      } else {
        // This must precede the call: the module may call RegisterForShadow from its entry point,
        // and a store afterwards would overwrite kShadowRegistered.
        R.FileState[I] = kStarted;
        CallModule(State, entry, file);
        State->PassDispatched = TRUE;
      }
      ReportModule(State, kCodeModuleEnd, file);
    }
  }
  RelocateToInstalledMemory(State);
  RunPendingNotifies(State);
  RelocateToInstalledMemory(State);
  // Once memory is in use, a module that has just registered is called a second time at once,
  // through the entry already loaded. One that registered earlier waits for RestartShadowedModules
  // at the next entry to Dispatch.
  if (State->MemorySwitched && R.FileState[I] == kShadowRegistered && !S3Resume(State) && entry != 0) {
    CallModule(State, entry, file);
    R.FileState[I] = kShadowStarted;
    RunPendingNotifies(State);
  }
}

}  // namespace

// Evaluates the postfix expression on a fixed stack. An unknown opcode, a truncated GUID, stack
// overflow or underflow, or a missing END all yield FALSE, so the caller defers the file.
BOOLEAN DepexSatisfied(CoreStateBlock* State, const VOID* Expression, UINT64 Size) {
  auto* p = static_cast<const UINT8*>(Expression);
  DepexEntry stack[kDepexStack];
  UINTN depth = 0;
  for (UINT64 i = 0; i < Size;) {
    switch (p[i++]) {
      case EFI_DEP_PUSH:
        if (depth == kDepexStack || Size - i < sizeof(EFI_GUID)) return FALSE;
        stack[depth].Final = FALSE;
        stack[depth].Result = FALSE;
        MemCopy(&stack[depth++].Guid, p + i, sizeof(EFI_GUID));
        i += sizeof(EFI_GUID);
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        if (depth < 2) return FALSE;
        BOOLEAN top = ValueOf(State, stack[--depth]);
        BOOLEAN isAnd = p[i - 1] == EFI_DEP_AND;
        // Only the top operand is evaluated. TRUE for AND, or FALSE for OR, leaves the result to
        // the entry below, which may stay pending; otherwise the top value decides. For PUSH A,
        // PUSH B, AND with B absent, the slot becomes a final FALSE and A is never looked up.
        if (top != isAnd) stack[depth - 1] = {top, TRUE, {}};
        break;
      }
      case EFI_DEP_NOT:
        if (depth == 0) return FALSE;
        stack[depth - 1] = {BOOLEAN(!ValueOf(State, stack[depth - 1])), TRUE, {}};
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (depth == kDepexStack) return FALSE;
        stack[depth++] = {BOOLEAN(p[i - 1] == EFI_DEP_TRUE), TRUE, {}};
        break;
      case EFI_DEP_END:
        // Exactly one value may remain: PUSH A, PUSH B, END is FALSE even if both PPIs exist.
        return depth == 1 && ValueOf(State, stack[0]);
      default:
        return FALSE;
    }
  }
  return FALSE;
}

// DispatchFile holds a module back only on EFI_SECURITY_VIOLATION, so any other result, errors
// included, lets it run. A deferral by the PPI therefore overrides the status it returned.
EFI_STATUS VerifyModuleSecurity(CoreStateBlock* State, UINT32 AuthenticationStatus, EFI_PEI_FV_HANDLE Volume,
                                EFI_PEI_FILE_HANDLE File) {
  auto* ppi = static_cast<const EFI_PEI_SECURITY2_PPI*>(State->Security2Ppi);
  if (ppi != nullptr) {
    BOOLEAN defer = FALSE;
    EFI_STATUS status = ppi->AuthenticationState(ServicesOf(State), ppi, AuthenticationStatus, Volume, File, &defer);
    return defer ? EFI_SECURITY_VIOLATION : status;
  }
  // Without the PPI, only a signed image that was not tested or failed its test is held back:
  // status 0x0A (signed, failed) is a violation, 0x02 (signed) is not.
  if ((AuthenticationStatus & EFI_AUTH_STATUS_IMAGE_SIGNED) != 0 &&
      (AuthenticationStatus & (EFI_AUTH_STATUS_NOT_TESTED | EFI_AUTH_STATUS_TEST_FAILED)) != 0)
    return EFI_SECURITY_VIOLATION;
  return EFI_NOT_FOUND;
}

// Asks the load-file PPIs in turn until one loads the file; when none is left, the lookup's error
// is returned.
EFI_STATUS LoadModuleWithAnyLoader(CoreStateBlock* State, EFI_PEI_FILE_HANDLE File, UINT8 FileState,
                                   EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32* AuthenticationStatus) {
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_LOAD_FILE_PPI* loader = nullptr;
    EFI_STATUS status = LocatePpiIn(State, instance, &loader);
    if (EFI_ERROR(status)) return status;
    EFI_PHYSICAL_ADDRESS image = 0;
    UINT64 size = 0;
    if (EFI_ERROR(loader->LoadFile(loader, File, &image, &size, EntryPoint, AuthenticationStatus))) continue;
    const VOID* header = reinterpret_cast<const VOID*>(static_cast<UINTN>(image));
    // A rerun needs an image that can be moved, so one without relocations is refused. This and
    // the machine check end the search without trying further loaders.
    if (FileState == kShadowRegistered && !ImageRelocatable(header)) return EFI_UNSUPPORTED;
    UINT16 machine = ImageMachineOf(header);
    // The core's own loader also accepts 0x014C, but such an image is turned away here and never
    // called.
    return machine == 0x8664 || machine == 0x0EBC ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
}

// The first PPI reported is kept for VerifyModuleSecurity; later ones do not replace it.
EFI_STATUS EFIAPI RememberSecurityPpi(EFI_PEI_SERVICES** Services, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID* Ppi) {
  CoreStateBlock* state = StateOf(const_cast<EFI_PEI_SERVICES_PP>(Services));
  if (state->Security2Ppi == nullptr) state->Security2Ppi = Ppi;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle) {
  const EFI_PEI_SERVICES** services = ServicesTableFromIdt();
  if (services == nullptr) return EFI_NOT_FOUND;
  CoreStateBlock* state = StateOf(services);
  // Only the file at the cursor may register, because its state slot is found through the cursor
  // and not through the handle.
  if (FileHandle == nullptr || FileHandle != state->CurrentFile || state->CurrentFvIndex >= state->VolumeCount)
    return EFI_NOT_FOUND;
  UINT8& fileState = state->VolumeTable[state->CurrentFvIndex].FileState[state->CurrentFileIndex];
  if (fileState > kStarted) return EFI_ALREADY_STARTED;
  fileState = kShadowRegistered;
  return EFI_SUCCESS;
}

VOID Dispatch(CoreStateBlock* State) {
  if (State->MemorySwitched && !S3Resume(State)) RestartShadowedModules(State);
  // If A needs a PPI that B, later in the order, installs, the first pass defers A and starts B;
  // the second starts A, defers nothing and ends the loop.
  do {
    // When set, the flags already gathered survive into this pass, so a deferral recorded earlier
    // still counts. It holds for one pass only.
    if (State->KeepPassFlags) {
      State->KeepPassFlags = FALSE;
    } else {
      State->PassDeferred = FALSE;
      State->PassDispatched = FALSE;
    }
    // Volumes found during the pass are appended and reached in the same pass.
    for (UINT64 fv = State->CurrentFvIndex; fv < State->VolumeCount; ++fv) {
      FvRecord& r = State->VolumeTable[fv];
      if (r.FormatPpi == nullptr) continue;
      State->CurrentFvIndex = fv;
      // A nonzero index means resuming inside a volume, where FileList must still hold that
      // volume's order.
      if (State->CurrentFileIndex == 0) BuildDispatchOrder(State, r);
      for (UINT64 i = State->CurrentFileIndex;; ++i) {
        if (i >= kFilesPerVolume || State->FileList[i] == nullptr) {
          MemZero(State->FileList, kFilesPerVolume * sizeof(EFI_PEI_FILE_HANDLE));
          State->CurrentFile = nullptr;
          // Index 0 is what makes the next volume build its own list.
          State->CurrentFileIndex = 0;
          break;
        }
        State->CurrentFileIndex = i;
        State->CurrentFile = State->FileList[i];
        if (r.FileState[i] == kNotStarted) DispatchFile(State, r, i);
      }
    }
    State->CurrentFvIndex = 0;
  } while (State->PassDeferred && State->PassDispatched);
}

}  // namespace core
