// drvcfg: the driver-configuration protocols (set, validate, force defaults, and the action a
// driver asks for afterwards) and HII configuration (listing, export and import of package lists).
#include "Driver1Strings.h"
#include "shell/commands/driver1/Driver1.h"
#include "shell/commands/driver1/HiiImport.h"
#include "support/base/BaseLib.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DriverModelExtras.h"
#include "uefi/Protocol/HiiConfigAccess.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Runs the drvcfg command over two mechanisms: driver configuration protocols and HII package
// lists. DrvcfgCommand parses the arguments against one of two option tables, and DrvcfgRun checks
// them and picks the route. DriverConfigurationRun walks drivers, controllers and children,
// calling ConfigureOne on each and then carrying out the action the driver asked for. Export and
// Import move package lists between a file and the HII database, finding the right list by device
// path. Import validates the whole file before it changes the database.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// The two tables decide the route. -i and -o exist only here, -c and -v only in kConfigOptions,
// and -s, -l and -f in both. DrvcfgCommand tries this table first.
constexpr OptionTableEntry kHiiOptions[] = {{u"-s", OptionSwitch},    {u"-l", OptionWithValue}, {u"-f", OptionWithValue},
                                            {u"-o", OptionWithValue}, {u"-i", OptionWithValue}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kConfigOptions[] = {{u"-c", OptionSwitch},    {u"-s", OptionSwitch},
                                               {u"-v", OptionSwitch},    {u"-l", OptionWithValue},
                                               {u"-f", OptionWithValue}, {nullptr, OptionSwitch}};

// The HII package type for device paths, used to list only those package lists that carry one and
// so can be matched to a controller.
constexpr UINT8 kDevicePathPackage = 0x08;

VOID ClearScreen() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gImage.SystemTable->ConOut;
  out->ClearScreen(out);
}

// What DriverConfigurationRun is to do and to whom. A null Driver or Controller means every one
// found, and a null Language means the driver's own first. DefaultType matters only with Force.
// With Force, Validate and Set all FALSE, the run just lists.
struct RunRequest {
  const CHAR8* Language;
  UINT32 DefaultType;
  BOOLEAN Force;
  BOOLEAN Children;
  BOOLEAN Validate;
  BOOLEAN Set;
  EFI_HANDLE Driver;
  EFI_HANDLE Controller;
  EFI_HANDLE Child;
};

// A pause rather than a question: ConfigActionProcess goes on whatever status comes back.
EFI_STATUS WaitForEnter(const CHAR16* What) {
  DRIVER1_PRINT(STR_DRVCFG_ENTER_S, What);
  VOID* answer = nullptr;
  EFI_STATUS s = AskUser(AskEnterContinue, nullptr, &answer);
  PoolFree(answer);
  return s;
}

}  // namespace

// The status tells only whether the action code was known, not whether the disconnect or connect
// worked. A null Child applies the action to the controller as a whole.
EFI_STATUS ConfigActionProcess(EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED Action, EFI_HANDLE Driver, EFI_HANDLE Controller,
                               EFI_HANDLE Child) {
  switch (Action) {
    case EfiDriverConfigurationActionNone:
      DRIVER1_PRINT(STR_DRVCFG_NONE);
      return EFI_SUCCESS;
    case EfiDriverConfigurationActionStopController:
      DRIVER1_PRINT(STR_DRVCFG_STOP);
      WaitForEnter(u"stop controller");
      Bs()->DisconnectController(Controller, Driver, Child);
      DRIVER1_PRINT(STR_DRVCFG_CTRL_S, u"stopped");
      return EFI_SUCCESS;
    case EfiDriverConfigurationActionRestartController: {
      DRIVER1_PRINT(STR_DRVCFG_RESTART_S, u"controller");
      WaitForEnter(u"restart controller");
      Bs()->DisconnectController(Controller, Driver, Child);
      // ConnectController takes a null-terminated driver list. Naming the driver here offers the
      // controller to the same driver first, and the recursive connect brings back the children
      // lost in the disconnect.
      EFI_HANDLE drivers[2] = {Driver, nullptr};
      Bs()->ConnectController(Controller, drivers, nullptr, TRUE);
      DRIVER1_PRINT(STR_DRVCFG_CTRL_S, u"restarted");
      return EFI_SUCCESS;
    }
    case EfiDriverConfigurationActionRestartPlatform:
      DRIVER1_PRINT(STR_DRVCFG_RESTART_S, u"platform");
      WaitForEnter(u"restart platform");
      // A successful reset does not come back, so the return below matters only if the call does.
      gImage.RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

namespace {

// One configuration call on a controller or child, with its line and its outcome.
SHELL_STATUS ConfigureOne(const RunRequest& r, EFI_DRIVER_CONFIGURATION2_PROTOCOL* Config, const CHAR8* Best,
                          const CHAR8* Languages, EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child) {
  // Kept as a lambda because the moment of printing differs: before the call for force and
  // validate, but after the second screen clear for set, which would otherwise wipe the line.
  auto line = [&] {
    if (Child != nullptr)
      DRIVER1_PRINT(STR_DRVCFG_CHILD_LANG, HandleToNumber(Driver), HandleToNumber(Controller), HandleToNumber(Child),
                    Languages);
    else
      DRIVER1_PRINT(STR_DRVCFG_CTRL_LANG, HandleToNumber(Driver), HandleToNumber(Controller), Languages);
  };
  // Starts at none, so a driver that leaves it untouched causes a message and nothing more.
  EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED action = EfiDriverConfigurationActionNone;
  // The order of the branches gives force priority over validate, and validate over set. DrvcfgRun
  // refuses such pairs beforehand, so for its requests the order never has to decide.
  if (r.Force) {
    line();
    EFI_STATUS s = Config->ForceDefaults(Config, Controller, Child, r.DefaultType, &action);
    if (EFI_ERROR(s)) {
      DRIVER1_PRINT(STR_DRVCFG_FORCE_FAILED, s);
      return SHELL_DEVICE_ERROR;
    }
    DRIVER1_PRINT(STR_DRVCFG_DEF_FORCED);
    ConfigActionProcess(action, Driver, Controller, Child);
  } else if (r.Validate) {
    line();
    EFI_STATUS s = Config->OptionsValid(Config, Controller, Child);
    if (EFI_ERROR(s)) {
      DRIVER1_PRINT(STR_DRVCFG_OPTIONS_INVALID, s);
      return SHELL_DEVICE_ERROR;
    }
    DRIVER1_PRINT(STR_DRVCFG_OPTIONS_VALID);
  } else if (r.Set) {
    // SetOptions may draw its own screens, so the display is cleared before it for the driver and
    // after it for the result lines.
    ClearScreen();
    EFI_STATUS s = Config->SetOptions(Config, Controller, Child, Best, &action);
    ClearScreen();
    line();
    if (EFI_ERROR(s)) {
      DRIVER1_PRINT(STR_DRVCFG_NOT_SET, s);
      return SHELL_DEVICE_ERROR;
    }
    DRIVER1_PRINT(STR_DRVCFG_OPTIONS_SET);
    ConfigActionProcess(action, Driver, Controller, Child);
  } else {
    // No operation was requested: this is the listing form, one line for each controller or child.
    line();
    StdOutWrite(u"\n");
  }
  return SHELL_SUCCESS;
}

}  // namespace

// Takes the request by value because it may switch Set off. The result keeps the last failure
// seen: a later success does not clear it, and a failing driver does not stop the others.
SHELL_STATUS DriverConfigurationRun(RunRequest r) {
  // Asking for all children without naming one turns set into a listing: -s with -c prints the
  // controllers and children but calls no SetOptions. Force and validate still apply to all of
  // them.
  if (r.Children && r.Child == nullptr) r.Set = FALSE;
  if (r.Force)
    DRIVER1_PRINT(STR_DRVCFG_FORCE_D, static_cast<UINTN>(r.DefaultType));
  else if (r.Validate)
    DRIVER1_PRINT(STR_DRVCFG_VALIDATE);
  else if (r.Set)
    DRIVER1_PRINT(STR_DRVCFG_SET);
  // A single driver is wrapped in the same null-terminated form that HandlesWithAnyProtocol
  // returns, so one loop serves both. Only found ever points to pool memory, which is why the
  // frees use it and not drivers.
  EFI_HANDLE given[2] = {r.Driver, nullptr};
  EFI_HANDLE* drivers = given;
  EFI_HANDLE* found = nullptr;
  if (r.Driver == nullptr) {
    static const EFI_GUID* const kGuids[] = {&EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID,
                                             &EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID, nullptr};
    drivers = found = HandlesWithAnyProtocol(kGuids);
    if (found == nullptr) return SHELL_NOT_FOUND;
  }
  // One snapshot of the driver and controller relations serves every driver in the loop. Each exit
  // after it is built must free it.
  RelationIndex index;
  if (RelationIndexBuild(&index) != EFI_SUCCESS) {
    PoolFree(found);
    return SHELL_OUT_OF_RESOURCES;
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  for (UINTN d = 0; drivers[d] != nullptr; ++d) {
    EFI_HANDLE driver = drivers[d];
    VOID* interface = nullptr;
    BOOLEAN iso = FALSE;
    // Both versions have one layout; only the language codes differ.
    if (Bs()->OpenProtocol(driver, &EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID, &interface, gImage.ImageHandle, nullptr,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
      // The newer protocol is tried first, so a driver offering both is used through it. iso tells
      // the language match that the older protocol uses three-letter codes such as "eng" instead
      // of "en".
      iso = TRUE;
      if (Bs()->OpenProtocol(driver, &EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID, &interface, gImage.ImageHandle, nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
        result = SHELL_UNSUPPORTED;
        continue;
      }
    }
    auto* config = static_cast<EFI_DRIVER_CONFIGURATION2_PROTOCOL*>(interface);
    // Without -l the driver's own first language serves.
    CHAR8* best = r.Language != nullptr ? MatchBestLanguage(config->SupportedLanguages, iso, r.Language, nullptr)
                                        : MatchBestLanguage(config->SupportedLanguages, iso, config->SupportedLanguages,
                                                            nullptr);
    // No supported language fits the request, so this driver is skipped and the next one tried.
    // Otherwise best is an allocation freed at the end of the pass.
    if (best == nullptr) {
      DRIVER1_PRINT(STR_GEN_NO_VALUE, u"drvcfg", u"-l");
      result = SHELL_INVALID_PARAMETER;
      continue;
    }
    HandleList controllers = {};
    RelationControllersOf(&index, driver, &controllers);
    // Set without a controller is a single driver-wide call, made with null controller and child,
    // instead of one call per controller.
    if (r.Set && r.Controller == nullptr && !r.Children) {
      ClearScreen();
      EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED action = EfiDriverConfigurationActionNone;
      EFI_STATUS s = config->SetOptions(config, nullptr, nullptr, best, &action);
      ClearScreen();
      DRIVER1_PRINT(STR_DRVCFG_ALL_LANG, HandleToNumber(driver), config->SupportedLanguages);
      if (EFI_ERROR(s)) {
        DRIVER1_PRINT(STR_DRVCFG_NOT_SET, s);
      } else {
        DRIVER1_PRINT(STR_DRVCFG_OPTIONS_SET);
        // The driver reported one action for all its controllers, so it is carried out on each.
        // The list was gathered before SetOptions ran.
        for (UINTN c = 0; c < controllers.Count; ++c) ConfigActionProcess(action, driver, controllers.Items[c], nullptr);
      }
    } else {
      for (UINTN c = 0; c < controllers.Count; ++c) {
        EFI_HANDLE controller = controllers.Items[c];
        // A null r.Controller matches all. A given one that this driver does not manage matches
        // nothing, and the loop ends with no call made and result unchanged.
        if (r.Controller != nullptr && controller != r.Controller) continue;
        SHELL_STATUS one = SHELL_SUCCESS;
        // A named child narrows the work to that child, so the controller itself is left alone.
        // With -c and no child, the controller is handled first and then its children.
        if (r.Child == nullptr) one = ConfigureOne(r, config, best, config->SupportedLanguages, driver, controller, nullptr);
        if (one != SHELL_SUCCESS) result = one;
        if (!r.Children && r.Child == nullptr) continue;
        // The controller's state may have changed: ask the database again.
        RelationIndex again;
        if (RelationIndexBuild(&again) != EFI_SUCCESS) continue;
        HandleList children = {};
        RelationChildrenOf(&again, controller, driver, &children);
        for (UINTN k = 0; k < children.Count; ++k) {
          // Without a named child, each child of this driver on this controller is handled; with
          // one, the rest are passed over.
          if (r.Child != nullptr && children.Items[k] != r.Child) continue;
          one = ConfigureOne(r, config, best, config->SupportedLanguages, driver, controller, children.Items[k]);
          if (one != SHELL_SUCCESS) result = one;
        }
        // Both belong to this one controller's pass and are rebuilt for the next, so they are
        // freed inside the loop.
        HandleListFree(&children);
        RelationIndexFree(&again);
      }
    }
    HandleListFree(&controllers);
    PoolFree(best);
  }
  RelationIndexFree(&index);
  PoolFree(found);
  return result;
}

// Finds the package list whose device path equals Path byte for byte, by exporting each candidate
// list and walking it. The first match wins. *Hii is null on every failure past the argument
// check.
EFI_STATUS HiiHandleOfDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path, EFI_HII_HANDLE* Hii,
                                 EFI_HII_DATABASE_PROTOCOL* Database) {
  if (Path == nullptr || Hii == nullptr || Database == nullptr) return EFI_INVALID_PARAMETER;
  *Hii = nullptr;
  UINTN pathSize = DevicePathSize(Path);
  UINTN size = 0;
  // A zero-size query must answer with the needed size. Anything else, including success, means no
  // list carries a device path.
  if (Database->ListPackageLists(Database, kDevicePathPackage, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return EFI_NOT_FOUND;
  auto* handles = static_cast<EFI_HII_HANDLE*>(PoolAllocateZeroed(size));
  if (handles == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS result = EFI_NOT_FOUND;
  if (Database->ListPackageLists(Database, kDevicePathPackage, nullptr, &size, handles) == EFI_SUCCESS) {
    // size is in bytes: 24 bytes of 8-byte handles give 3 candidates. The loop also ends as soon
    // as result changes, so a match is not overwritten by a later one.
    for (UINTN i = 0; i < size / sizeof(EFI_HII_HANDLE) && result == EFI_NOT_FOUND; ++i) {
      UINTN listSize = 0;
      // A list that cannot be sized is skipped, while running out of memory below ends the search
      // with its own status.
      if (Database->ExportPackageLists(Database, handles[i], &listSize, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
      auto* list = static_cast<UINT8*>(PoolAllocateZeroed(listSize));
      if (list == nullptr) {
        result = EFI_OUT_OF_RESOURCES;
        break;
      }
      if (Database->ExportPackageLists(Database, handles[i], &listSize,
                                       reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list)) == EFI_SUCCESS) {
        // The walk takes a plain function and a context pointer, so the lambda below can capture
        // nothing and gets its input and output through this struct.
        struct Match {
          const EFI_DEVICE_PATH_PROTOCOL* Path;
          UINTN Size;
          BOOLEAN Found;
        } match = {Path, pathSize, FALSE};
        HiiImportWalk(
            list, listSize,
            [](VOID* Context, const EFI_HII_PACKAGE_LIST_HEADER*, const EFI_DEVICE_PATH_PROTOCOL* Candidate) -> BOOLEAN {
              auto* m = static_cast<Match*>(Context);
              // Sizes are compared first, so the byte comparison never runs past the shorter path.
              // Returning FALSE after a match asks the walk to stop.
              if (DevicePathSize(Candidate) == m->Size && MemCompare(Candidate, m->Path, m->Size) == 0) m->Found = TRUE;
              return !m->Found;
            },
            &match);
        if (match.Found) {
          *Hii = handles[i];
          result = EFI_SUCCESS;
        }
      }
      PoolFree(list);
    }
  }
  PoolFree(handles);
  return result;
}

// Turns a controller handle into its HII handle by way of its device path.
EFI_STATUS HiiHandleOfController(EFI_HANDLE Handle, EFI_HII_HANDLE* Hii, EFI_HII_DATABASE_PROTOCOL* Database) {
  if (Hii == nullptr || Database == nullptr) return EFI_INVALID_PARAMETER;
  *Hii = nullptr;
  // A null Handle is a valid request that yields a null *Hii. Export depends on this: passing a
  // null HII handle to ExportPackageLists exports every list in the database.
  if (Handle == nullptr) return EFI_SUCCESS;
  VOID* path = nullptr;
  if (Bs()->OpenProtocol(Handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &path, gImage.ImageHandle, nullptr,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  return HiiHandleOfDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path), Hii, Database);
}

namespace {

// Opens the file first, so each later failure has to close it before returning. A null Handle
// exports the whole database.
SHELL_STATUS Export(const CHAR16* Name, EFI_HANDLE Handle) {
  SHELL_FILE_HANDLE file = nullptr;
  if (OpenFileByPath(Name, &file, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0) != EFI_SUCCESS) {
    DRIVER1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"drvcfg", Name);
    return SHELL_DEVICE_ERROR;
  }
  auto* db = ProtocolFind<EFI_HII_DATABASE_PROTOCOL>();
  if (db == nullptr) {
    DRIVER1_PRINT(STR_GEN_PROTOCOL_NF, u"drvcfg", u"EfiHiiDatabaseProtocol", &ProtocolGuid<EFI_HII_DATABASE_PROTOCOL>);
    CmdFileClose(&file);
    return SHELL_NOT_FOUND;
  }
  EFI_HII_HANDLE hii = nullptr;
  if (HiiHandleOfController(Handle, &hii, db) != EFI_SUCCESS) {
    DRIVER1_PRINT(STR_GEN_NOT_VALID, u"drvcfg", HandleToNumber(Handle), u"Device");
    CmdFileClose(&file);
    return SHELL_DEVICE_ERROR;
  }
  UINTN size = 0;
  UINT8* buffer = nullptr;
  // The first call only asks for the size. If it fails in any other way, buffer stays null and s
  // carries the error past the write to the report below.
  EFI_STATUS s = db->ExportPackageLists(db, hii, &size, nullptr);
  if (s == EFI_BUFFER_TOO_SMALL) {
    buffer = static_cast<UINT8*>(PoolAllocateZeroed(size));
    s = buffer == nullptr ? EFI_OUT_OF_RESOURCES
                          : db->ExportPackageLists(db, hii, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(buffer));
  }
  // An empty export writes nothing and still counts as done.
  if (s == EFI_SUCCESS && size != 0) s = CmdFileWrite(file, &size, buffer);
  PoolFree(buffer);
  CmdFileClose(&file);
  if (EFI_ERROR(s)) {
    DRIVER1_PRINT(STR_GEN_FILE_WRITE_FAIL, u"drvcfg", Name);
    return SHELL_DEVICE_ERROR;
  }
  DRIVER1_PRINT(STR_DRVCFG_COMP);
  return SHELL_SUCCESS;
}

// The database gets one list at a time, in a buffer of its own: aligned as the header must be,
// and holding nothing past the list's own length.
EFI_STATUS UpdateWithOneList(EFI_HII_DATABASE_PROTOCOL* Database, EFI_HII_HANDLE Hii,
                             const EFI_HII_PACKAGE_LIST_HEADER* List) {
  UINT32 length = 0;
  // The length field follows the 16-byte GUID. It is copied out instead of read through List,
  // because a list inside a file can start at any offset and the field may be misaligned.
  MemCopy(&length, reinterpret_cast<const UINT8*>(List) + sizeof(EFI_GUID), sizeof(length));
  // The copy trusts length completely, so List must come from a buffer that HiiImportWalk has
  // already accepted.
  auto* copy = static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(PoolDuplicate(length, List));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = Database->UpdatePackageList(Database, Hii, copy);
  PoolFree(copy);
  return s;
}

// Carries the database into ImportVisit and the error out of it. Failure must start as
// EFI_SUCCESS, because ImportVisit writes it only when an update fails.
struct ImportContext {
  EFI_HII_DATABASE_PROTOCOL* Database;
  EFI_STATUS Failure;
};

// Called for a package list and its device path during the import without a handle. TRUE goes on
// to the next list, FALSE stops the walk.
BOOLEAN ImportVisit(VOID* Context, const EFI_HII_PACKAGE_LIST_HEADER* List, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  auto* c = static_cast<ImportContext*>(Context);
  EFI_HII_HANDLE hii = nullptr;
  // A path with no match in this database is reported and passed over. It does not set Failure, so
  // the import can still end in success.
  if (HiiHandleOfDevicePath(Path, &hii, c->Database) != EFI_SUCCESS) {
    CHAR16* text = DevicePathToTextString(Path, TRUE, TRUE);
    DRIVER1_PRINT(STR_DRVCFG_IN_FILE_NF, text);
    PoolFree(text);
    return TRUE;
  }
  EFI_STATUS s = UpdateWithOneList(c->Database, hii, List);
  if (EFI_ERROR(s)) {
    DRIVER1_PRINT(STR_GEN_UEFI_FUNC_WARN, u"drvcfg", u"HiiDatabase->UpdatePackageList", s);
    // Lists updated before this one stay updated; nothing is rolled back.
    c->Failure = s;
    return FALSE;
  }
  // LocateDevicePath advances the pointer it is given, so it gets a local one. The path itself is
  // not written, which is what makes the const_cast acceptable.
  EFI_DEVICE_PATH_PROTOCOL* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
  EFI_HANDLE handle = nullptr;
  if (Bs()->LocateDevicePath(&ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>, &remaining, &handle) == EFI_SUCCESS)
    DRIVER1_PRINT(STR_DRVCFG_DONE_HII, HandleToNumber(handle));
  return TRUE;
}

// With a Handle, the first list in the file goes to that controller. Without one, each list goes
// to the database entry with the same device path.
SHELL_STATUS Import(const CHAR16* Name, EFI_HANDLE Handle) {
  SHELL_FILE_HANDLE file = nullptr;
  if (OpenFileByPath(Name, &file, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
    DRIVER1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"drvcfg", Name);
    return SHELL_DEVICE_ERROR;
  }
  auto* db = ProtocolFind<EFI_HII_DATABASE_PROTOCOL>();
  if (db == nullptr) {
    DRIVER1_PRINT(STR_GEN_PROTOCOL_NF, u"drvcfg", u"EfiHiiDatabaseProtocol", &ProtocolGuid<EFI_HII_DATABASE_PROTOCOL>);
    CmdFileClose(&file);
    return SHELL_NOT_FOUND;
  }
  UINT64 fileSize = 0;
  UINT8* buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS s = CmdFileSize(file, &fileSize);
  if (s == EFI_SUCCESS) {
    size = static_cast<UINTN>(fileSize);
    // The extra byte keeps the request above zero for an empty file, which the minimum size check
    // then refuses.
    buffer = static_cast<UINT8*>(PoolAllocateZeroed(size + 1));
    s = buffer == nullptr ? EFI_OUT_OF_RESOURCES : CmdFileRead(file, &size, buffer);
    // Catches a short read, and also a file too large for UINTN: where that is 32 bits, a size of
    // 4294967301 is cut to 5 and no longer equals fileSize.
    if (s == EFI_SUCCESS && size != fileSize) s = EFI_END_OF_FILE;
  }
  CmdFileClose(&file);
  // Every list and package is checked before anything is applied.
  if (s == EFI_SUCCESS && (size < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || HiiImportWalk(buffer, size, nullptr, nullptr) != EFI_SUCCESS))
    s = EFI_VOLUME_CORRUPTED;
  // Open failures aside, every problem up to here, whether size, memory, read or format, is
  // reported as a read failure, with the database still untouched.
  if (EFI_ERROR(s)) {
    DRIVER1_PRINT(STR_GEN_FILE_READ_FAIL, u"drvcfg", Name);
    PoolFree(buffer);
    return SHELL_DEVICE_ERROR;
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  if (Handle != nullptr) {
    EFI_HII_HANDLE hii = nullptr;
    if (HiiHandleOfController(Handle, &hii, db) != EFI_SUCCESS || hii == nullptr) {
      DRIVER1_PRINT(STR_GEN_NOT_VALID, u"drvcfg", HandleToNumber(Handle), u"Device");
      result = SHELL_DEVICE_ERROR;
    } else {
      // Exactly one list goes to the handle: the first, whose length the walk checked.
      s = UpdateWithOneList(db, hii, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(buffer));
      if (EFI_ERROR(s)) {
        DRIVER1_PRINT(STR_GEN_UEFI_FUNC_WARN, u"drvcfg", u"HiiDatabase->UpdatePackageList", s);
        result = SHELL_DEVICE_ERROR;
      }
    }
  } else {
    ImportContext c = {db, EFI_SUCCESS};
    // The second walk applies what the first one checked. Its own status is not needed, since an
    // update error comes back through c.Failure.
    HiiImportWalk(buffer, size, ImportVisit, &c);
    if (EFI_ERROR(c.Failure)) result = SHELL_DEVICE_ERROR;
  }
  PoolFree(buffer);
  // The completion message is left out after a failure, which has already printed its own.
  if (result == SHELL_SUCCESS) DRIVER1_PRINT(STR_DRVCFG_COMP);
  return result;
}

BOOLEAN HasConfigAccess(EFI_HANDLE Handle) { return HandleHasProtocol(Handle, &ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>); }

// Checks all arguments before acting, then picks one route. p is null when nothing usable was
// given, and hiiTable tells which option table accepted the arguments.
SHELL_STATUS DrvcfgRun(const ParameterPackage* p, BOOLEAN hiiTable) {
  UINTN count = p != nullptr ? HandleArgumentCount(p) : 0;
  if (count > 3) {
    DRIVER1_PRINT(STR_GEN_TOO_MANY, u"drvcfg");
    return SHELL_INVALID_PARAMETER;
  }
  // Both helpers accept a null p, so the checks below read the same with and without arguments.
  auto present = [&](const CHAR16* name) { return p != nullptr && ParamOptionPresent(p, name); };
  auto value = [&](const CHAR16* name) { return p != nullptr ? ParamOptionValue(p, name) : nullptr; };
  if (present(u"-l") && value(u"-l") == nullptr) {
    DRIVER1_PRINT(STR_GEN_NO_VALUE, u"drvcfg", u"-l");
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN in = present(u"-i"), out = present(u"-o");
  // With both, the -o name meets both rules, so the pair is always refused here.
  const CHAR16* fileName = out ? value(u"-o") : value(u"-i");
  if (fileName != nullptr) {
    // Export never overwrites: the target must not exist yet. Import needs the opposite.
    if (out && PathExists(fileName) == EFI_SUCCESS) {
      DRIVER1_PRINT(STR_GEN_FILE_EXIST, u"drvcfg", fileName);
      return SHELL_INVALID_PARAMETER;
    }
    if (in && PathExists(fileName) != EFI_SUCCESS) {
      DRIVER1_PRINT(STR_GEN_FILE_NF, u"drvcfg", fileName);
      return SHELL_INVALID_PARAMETER;
    }
  }
  UINT64 defaultType = 0;
  if (present(u"-f")) {
    const CHAR16* text = value(u"-f");
    if (text == nullptr) {
      DRIVER1_PRINT(STR_GEN_NO_VALUE, u"drvcfg", u"-f");
      return SHELL_INVALID_PARAMETER;
    }
    // DefaultType is a UINT32, so 0x100000000 is refused here and the later cast loses nothing.
    // Without -f the value stays 0.
    if (ParseNumberString(text, &defaultType, FALSE, FALSE) != EFI_SUCCESS || defaultType > 0xFFFFFFFF) {
      DRIVER1_PRINT(STR_GEN_PROBLEM_VAL, u"drvcfg", text, u"-f");
      return SHELL_INVALID_PARAMETER;
    }
  }
  // The order of the operands gives their role: driver, controller, child. Those not given stay
  // null, which the run takes as no restriction.
  EFI_HANDLE handles[3] = {};
  for (UINTN i = 0; i < count; ++i) {
    const CHAR16* text = ParamPositionalValue(p, i + 1);
    handles[i] = HandleOfArgument(text);
    if (handles[i] == nullptr) {
      DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"drvcfg", text);
      return SHELL_INVALID_PARAMETER;
    }
  }
  static const CHAR16* const kFileOptions[] = {u"-i", u"-o"};
  for (const CHAR16* option : kFileOptions) {
    if (!present(option)) continue;
    if (value(option) == nullptr) {
      DRIVER1_PRINT(STR_GEN_NO_VALUE, u"drvcfg", option);
      return SHELL_INVALID_PARAMETER;
    }
    if (!hiiTable) {
      DRIVER1_PRINT(STR_GEN_PARAM_INV, u"drvcfg", option);
      return SHELL_INVALID_PARAMETER;
    }
  }
  static const CHAR16* const kConflicts[][2] = {{u"-v", u"-f"}, {u"-v", u"-s"}, {u"-s", u"-f"}, {u"-i", u"-o"}};
  // The first matching row is the one reported: -v, -s and -f together name -v and -f.
  for (const auto& c : kConflicts)
    if (present(c[0]) && present(c[1])) {
      DRIVER1_PRINT(STR_GEN_FLAG_CONFLICT, u"drvcfg", c[0], c[1]);
      return SHELL_INVALID_PARAMETER;
    }
  CHAR8* language = nullptr;
  // The return value can be ignored because -l without a value was refused above. Without -l,
  // language stays null.
  if (p != nullptr) LanguageOption(u"drvcfg", p, &language);
  RunRequest r = {language, static_cast<UINT32>(defaultType), present(u"-f"), present(u"-c"), present(u"-v"),
                  present(u"-s"), handles[0], handles[1], handles[2]};
  SHELL_STATUS result = SHELL_SUCCESS;
  // Set only where DriverConfigurationRun supplies the result. It keeps the final unsupported
  // message from repeating the one printed by the import and export refusal below.
  BOOLEAN ran = FALSE;
  if (!hiiTable) {
    result = DriverConfigurationRun(r);
    ran = TRUE;
  } else if (handles[0] != nullptr && !HasConfigAccess(handles[0])) {
    if (in || out) {
      DRIVER1_PRINT(STR_DRVCFG_NOT_SUPPORT, HandleToNumber(handles[0]));
      result = SHELL_UNSUPPORTED;
    } else {
      // The handle has no HII configuration access, so the driver configuration protocols are the
      // remaining way to serve it.
      result = DriverConfigurationRun(r);
      ran = TRUE;
    }
  } else if (r.Force || r.Set) {
    if (!in && !out) {
      result = DriverConfigurationRun(r);
      ran = TRUE;
    }
  } else if (in) {
    result = Import(value(u"-i"), handles[0]);
  } else if (out) {
    result = Export(value(u"-o"), handles[0]);
  } else if (handles[0] == nullptr) {
    // No handle and no operation: list both kinds, first the handles with HII configuration
    // access, then the drivers with a configuration protocol.
    EFI_HANDLE* hii = HandlesWithProtocol(&ProtocolGuid<EFI_HII_CONFIG_ACCESS_PROTOCOL>);
    BOOLEAN listed = FALSE;
    for (UINTN i = 0; hii != nullptr && hii[i] != nullptr; ++i) {
      DRIVER1_PRINT(STR_DRVCFG_LINE_HII, HandleToNumber(hii[i]));
      listed = TRUE;
    }
    PoolFree(hii);
    RunRequest list = {language, 0, FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, nullptr};
    // The none-found message needs both listings to come up short. The run's status is not kept in
    // result, so a plain listing ends in success even when nothing is there.
    if (DriverConfigurationRun(list) != SHELL_SUCCESS && !listed) DRIVER1_PRINT(STR_DRVCFG_NONE_FOUND);
  } else {
    DRIVER1_PRINT(STR_DRVCFG_LINE_HII, HandleToNumber(handles[0]));
  }
  // Unsupported here means that a driver had neither version of the configuration protocol, which
  // is expected when the user names an arbitrary handle.
  if (ran && result == SHELL_UNSUPPORTED) DRIVER1_PRINT(STR_DRVCFG_NOT_SUPPORT, HandleToNumber(handles[0]));
  PoolFree(language);
  return result;
}

}  // namespace

// Tries the HII table first and falls back to the driver configuration table, since the two forms
// share options and only the parse can tell them apart.
SHELL_STATUS DrvcfgCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  EnsureUnicodeCollation();
  ParameterPackage* p = nullptr;
  CHAR16* problem = nullptr;
  BOOLEAN hiiTable = FALSE;
  EFI_STATUS s = ParseCommandArguments(kHiiOptions, &p, &problem, TRUE, FALSE);
  // The HII form takes at most one handle. "drvcfg -s 1A" stays here, while "drvcfg -s 1A 2B" fits
  // the options but has two handles and is parsed again with the other table.
  if (s == EFI_SUCCESS && HandleArgumentCount(p) <= 1) {
    hiiTable = TRUE;
  } else {
    ParameterPackageFree(p);
    // Both pointers are cleared after the free because the second parse may fail without setting
    // them, and they are freed again further down.
    p = nullptr;
    PoolFree(problem);
    problem = nullptr;
    s = ParseCommandArguments(kConfigOptions, &p, &problem, TRUE, FALSE);
    // Only the second parse reports a bad argument; a problem in the first just means the other
    // form may have been meant.
    if (s == EFI_VOLUME_CORRUPTED && problem != nullptr) {
      DRIVER1_PRINT(STR_GEN_PROBLEM, u"drvcfg", problem);
      PoolFree(problem);
      ParameterPackageFree(p);
      return SHELL_INVALID_PARAMETER;
    }
    if (s != EFI_SUCCESS) {
      // Nothing usable was given: go on as if there were no arguments.
      ParameterPackageFree(p);
      p = nullptr;
    }
  }
  PoolFree(problem);
  SHELL_STATUS result = DrvcfgRun(p, hiiTable);
  ParameterPackageFree(p);
  return result;
}
