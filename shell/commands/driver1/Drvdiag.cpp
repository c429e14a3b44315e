// drvdiag: the driver-diagnostics protocols run on driver, controller and child combinations,
// or the combinations listed.
#include "Driver1Strings.h"
#include "shell/commands/driver1/Driver1.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DriverModelExtras.h"

namespace {

// Runs or lists driver diagnostics over a three-level walk: drivers, their controllers and, on
// request, each controller's children. DrvdiagCommand parses the arguments and hands the package
// to DrvdiagRun, which settles the mode and handles, builds one relation index and fills in the
// drivers and controllers left out. In list mode each combination is only printed; otherwise
// Diagnose finds the driver's protocol, has a language code picked for it and calls
// RunDiagnostics. The last failing status becomes the command's result, while a driver with
// neither protocol version leaves it unchanged.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

constexpr OptionTableEntry kDiagOptions[] = {{u"-c", OptionSwitch}, {u"-s", OptionSwitch},    {u"-e", OptionSwitch},
                                             {u"-m", OptionSwitch}, {u"-l", OptionWithValue}, {nullptr, OptionSwitch}};

// Must differ from the three diagnostic types, because DrvdiagRun keeps it in the same variable
// and it must not reach RunDiagnostics.
constexpr UINT32 kListMode = 3;

// The ISO 639-2 code a version-1 driver is asked in: the given code when it is one, else the
// three-letter code of an RFC 4646 tag's language, else the driver's first.
CHAR8* IsoLanguageFor(const CHAR8* Supported, const CHAR8* Language) {
  static const struct {
    const CHAR8* Rfc;
    const CHAR8* Iso;
  } kCodes[] = {{"en", "eng"}, {"fr", "fra"}, {"de", "deu"}, {"es", "spa"}, {"it", "ita"},
                {"ja", "jpn"}, {"zh", "zho"}, {"ko", "kor"}, {"pt", "por"}, {"ru", "rus"}};
  // The fallback below copies three characters, so a shorter list has no code to offer.
  if (Supported == nullptr || AsciiLength(Supported) < 3) return nullptr;
  const CHAR8* candidate = Language;
  // With two characters present, Language[2] is at worst the terminator. "en-US" and "en" both
  // become "eng", while "eng" has a letter there and is kept as given.
  if (Language != nullptr && AsciiLength(Language) >= 2 && (Language[2] == '-' || Language[2] == 0))
    for (const auto& c : kCodes)
      if (Language[0] == c.Rfc[0] && Language[1] == c.Rfc[1]) candidate = c.Iso;
  CHAR8* best = candidate != nullptr ? MatchBestLanguage(Supported, TRUE, candidate, nullptr) : nullptr;
  if (best != nullptr) return best;
  // Nothing matched, so the first code is taken: "engfra" gives "eng", and the fourth zeroed byte
  // ends the string. Diagnose frees the result.
  best = static_cast<CHAR8*>(PoolAllocateZeroed(4));
  if (best != nullptr) MemCopy(best, Supported, 3);
  return best;
}

// Runs one case: version 2 first, then version 1; a driver with neither is passed over.
EFI_STATUS Diagnose(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child, UINT32 Mode, const CHAR8* Language,
                    BOOLEAN* Ran) {
  *Ran = FALSE;
  VOID* interface = nullptr;
  CHAR8* best = nullptr;
  // A GET_PROTOCOL open needs no matching CloseProtocol, so no path below closes it.
  if (Bs()->OpenProtocol(Driver, &EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID, &interface, gImage.ImageHandle, nullptr,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    best = PlatformLanguageMatch(static_cast<EFI_DRIVER_DIAGNOSTICS2_PROTOCOL*>(interface)->SupportedLanguages, Language);
  } else if (Bs()->OpenProtocol(Driver, &EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID, &interface, gImage.ImageHandle, nullptr,
                                EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    best = IsoLanguageFor(static_cast<EFI_DRIVER_DIAGNOSTICS_PROTOCOL*>(interface)->SupportedLanguages, Language);
  } else {
    // *Ran is still FALSE here, which tells DrvdiagRun to print no result line and not to count
    // this status as a failure.
    return EFI_UNSUPPORTED;
  }
  // Both versions have one layout; only the language codes differ.
  auto* diag = static_cast<EFI_DRIVER_DIAGNOSTICS2_PROTOCOL*>(interface);
  EFI_GUID* errorType = nullptr;
  UINTN size = 0;
  CHAR16* buffer = nullptr;
  EFI_STATUS s = diag->RunDiagnostics(diag, Controller, Child, Mode, best, &errorType, &size, &buffer);
  *Ran = TRUE;
  // The driver allocates this buffer and the caller must free it; the text itself is not shown.
  if (buffer != nullptr) Bs()->FreePool(buffer);
  PoolFree(best);
  return s;
}

SHELL_STATUS DrvdiagRun(const ParameterPackage* p) {
  UINTN count = HandleArgumentCount(p);
  UINTN modes = (ParamOptionPresent(p, u"-s") ? 1 : 0) + (ParamOptionPresent(p, u"-e") ? 1 : 0) +
                (ParamOptionPresent(p, u"-m") ? 1 : 0);
  if (count > 3 || modes > 1) {
    DRIVER1_PRINT(STR_GEN_TOO_MANY, u"drvdiag");
    return SHELL_INVALID_PARAMETER;
  }
  CHAR8* language = nullptr;
  if (!LanguageOption(u"drvdiag", p, &language)) return SHELL_INVALID_PARAMETER;
  // At most one of the three switches is present by now, so the order of the tests does not
  // matter. With none, combinations are listed and nothing is run.
  UINT32 mode = ParamOptionPresent(p, u"-s")   ? EfiDriverDiagnosticTypeStandard
                : ParamOptionPresent(p, u"-e") ? EfiDriverDiagnosticTypeExtended
                : ParamOptionPresent(p, u"-m") ? EfiDriverDiagnosticTypeManufacturing
                                               : kListMode;
  // The slots are driver, controller and child, in argument order; null means the argument was not
  // given.
  EFI_HANDLE handles[3] = {};
  for (UINTN i = 0; i < count; ++i) {
    // A mistyped handle is refused: diagnosing everything instead is not what was asked.
    const CHAR16* text = ParamPositionalValue(p, i + 1);
    handles[i] = HandleOfArgument(text);
    if (handles[i] == nullptr) {
      DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"drvdiag", text);
      PoolFree(language);
      return SHELL_INVALID_PARAMETER;
    }
  }
  BOOLEAN children = ParamOptionPresent(p, u"-c");
  // -c asks for every child while a third handle names just one, so the two exclude each other.
  if (children && handles[2] != nullptr) {
    PoolFree(language);
    return SHELL_INVALID_PARAMETER;
  }
  // A null-terminated list of one, so that the loop below serves a named driver and a search
  // result alike. The search result is also kept in found, because only that is pool memory to
  // free.
  EFI_HANDLE given[2] = {handles[0], nullptr};
  EFI_HANDLE* drivers = given;
  EFI_HANDLE* found = nullptr;
  if (handles[0] == nullptr) {
    static const EFI_GUID* const kGuids[] = {&EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID, &EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID,
                                             nullptr};
    drivers = found = HandlesWithAnyProtocol(kGuids);
    if (found == nullptr) {
      DRIVER1_PRINT(STR_GEN_PROTOCOL_NF, u"drvdiag", u"gEfiDriverDiagnosticsProtocolGuid",
                    &EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID);
      DRIVER1_PRINT(STR_GEN_PROTOCOL_NF, u"drvdiag", u"gEfiDriverDiagnostics2ProtocolGuid",
                    &EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID);
      PoolFree(language);
      return SHELL_NOT_FOUND;
    }
  }
  RelationIndex index;
  if (RelationIndexBuild(&index) != EFI_SUCCESS) {
    PoolFree(found);
    PoolFree(language);
    return SHELL_OUT_OF_RESOURCES;
  }
  if (mode == kListMode) DRIVER1_PRINT(STR_DRVDIAG_HEADER);
  // Holds the latest failure; later successes do not clear it, and the walk goes on after a
  // failure.
  EFI_STATUS remembered = EFI_SUCCESS;
  for (UINTN d = 0; drivers[d] != nullptr; ++d) {
    EFI_HANDLE driver = drivers[d];
    if (mode == kListMode) DRIVER1_PRINT(STR_DRVDIAG_DRIVER_HEADER, HandleToNumber(driver));
    HandleList controllers = {};
    // A named controller is used without asking the index whether this driver manages it; the
    // driver itself answers for the pairing.
    if (handles[1] != nullptr) {
      controllers.Items = static_cast<EFI_HANDLE*>(PoolAllocateZeroed(sizeof(EFI_HANDLE)));
      if (controllers.Items != nullptr) {
        controllers.Items[0] = handles[1];
        controllers.Count = controllers.Capacity = 1;
      }
    } else {
      RelationControllersOf(&index, driver, &controllers);
    }
    if (controllers.Count == 0) {
      if (mode == kListMode) DRIVER1_PRINT(STR_DRVDIAG_DRIVER_NO_HANDLES);
      HandleListFree(&controllers);
      continue;
    }
    if (mode == kListMode) StdOutWrite(u"\r\n");
    for (UINTN c = 0; c < controllers.Count; ++c) {
      EFI_HANDLE controller = controllers.Items[c];
      HandleList list = {};
      if (children) {
        RelationChildrenOf(&index, controller, driver, &list);
      } else if (handles[2] != nullptr) {
        list.Items = static_cast<EFI_HANDLE*>(PoolAllocateZeroed(sizeof(EFI_HANDLE)));
        if (list.Items != nullptr) {
          list.Items[0] = handles[2];
          list.Count = list.Capacity = 1;
        }
      }
      // Without children there is still one case, with a null child, meaning the controller
      // itself. Under -c, two controllers with 3 and 0 children give 3 + 1 = 4 cases.
      UINTN cases = list.Count != 0 ? list.Count : 1;
      for (UINTN k = 0; k < cases; ++k) {
        EFI_HANDLE child = list.Count != 0 ? list.Items[k] : nullptr;
        if (mode == kListMode) {
          DRIVER1_PRINT(STR_DRVDIAG_DRIVER_HANDLES, HandleToNumber(driver), HandleToNumber(controller),
                        HandleToNumber(child));
          continue;
        }
        BOOLEAN ran = FALSE;
        EFI_STATUS s = Diagnose(driver, controller, child, mode, language, &ran);
        if (!ran) continue;
        DRIVER1_PRINT(STR_3P_RESULT, u"DrvDiag", HandleToNumber(driver), HandleToNumber(controller),
                      HandleToNumber(child), s);
        if (EFI_ERROR(s)) remembered = s;
      }
      HandleListFree(&list);
    }
    HandleListFree(&controllers);
  }
  RelationIndexFree(&index);
  PoolFree(found);
  PoolFree(language);
  return CommandStatusOf(remembered);
}

}  // namespace

SHELL_STATUS DrvdiagCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  EnsureUnicodeCollation();
  ParameterPackage* p = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kDiagOptions, &p, &problem, TRUE, FALSE);
  if (s != EFI_SUCCESS) {
    SHELL_STATUS result = CommandStatusOf(s);
    // Here problem holds the argument that could not be parsed, so it is named to the user. Other
    // failures are only translated by CommandStatusOf.
    if (s == EFI_VOLUME_CORRUPTED && problem != nullptr) {
      DRIVER1_PRINT(STR_GEN_PROBLEM, u"drvdiag", problem);
      result = SHELL_INVALID_PARAMETER;
    }
    PoolFree(problem);
    ParameterPackageFree(p);
    return result;
  }
  SHELL_STATUS result = DrvdiagRun(p);
  ParameterPackageFree(p);
  return result;
}
