// reset: cold, warm or shutdown, optionally into the firmware's user interface next boot.
#include "Level2Strings.h"
#include "shell/commands/level2/Level2.h"
#include "shell/core/library/ShellLib.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Resets the machine in the one way chosen by the options, cold when none is given. ResetCommand
// first refuses stray arguments and combined reset types, then lets RequestFirmwareUi store its
// request, and calls ResetWith last. That order matters, since nothing after a successful reset
// runs. If RequestFirmwareUi returns FALSE, no reset takes place.
constexpr OptionTableEntry kResetOptions[] = {{u"-w", OptionWithValue},
                                              {u"-s", OptionWithValue},
                                              {u"-c", OptionWithValue},
                                              {u"-fwui", OptionSwitch},
                                              {nullptr, OptionSwitch}};
constexpr UINT64 kBootToFirmwareUi = 1;
// These attributes have to match those of an existing OsIndications variable, or SetVariable
// rejects the write.
constexpr UINT32 kOsIndicationsAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

#define RESET_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel2) __VA_OPT__(, ) __VA_ARGS__)

// FALSE when the firmware cannot be asked.
BOOLEAN RequestFirmwareUi() {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  UINT64 supported = 0;
  UINTN size = sizeof(supported);
  if (rt->GetVariable(u"OsIndicationsSupported", &EFI_GLOBAL_VARIABLE, nullptr, &size, &supported) != EFI_SUCCESS)
    return FALSE;
  if ((supported & kBootToFirmwareUi) == 0) return TRUE;
  UINT64 indications = 0;
  // GetVariable writes the size it found back into size, so it is set again before the second
  // read.
  size = sizeof(indications);
  // Other requests already stored are kept: a value of 4 becomes 5. When the variable cannot be
  // read, it starts as 1.
  if (rt->GetVariable(u"OsIndications", &EFI_GLOBAL_VARIABLE, nullptr, &size, &indications) == EFI_SUCCESS)
    indications |= kBootToFirmwareUi;
  else
    indications = kBootToFirmwareUi;
  return rt->SetVariable(u"OsIndications", &EFI_GLOBAL_VARIABLE, kOsIndicationsAttributes, sizeof(indications),
                         &indications) == EFI_SUCCESS;
}

// Data may be null, and then the size passed is 0.
VOID ResetWith(EFI_RESET_TYPE Type, const CHAR16* Data) {
  gImage.RuntimeServices->ResetSystem(Type, EFI_SUCCESS, Data != nullptr ? WideSizeBytes(Data) : 0, Data);
}

}  // namespace

SHELL_STATUS ResetCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kResetOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    RESET_PRINT(STR_GEN_PROBLEM, u"reset", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS || package == nullptr) return SHELL_SUCCESS;
  SHELL_STATUS result = SHELL_SUCCESS;
  BOOLEAN warm = ParamOptionPresent(package, u"-w");
  BOOLEAN shutdown = ParamOptionPresent(package, u"-s");
  BOOLEAN cold = ParamOptionPresent(package, u"-c");
  // Even a single positional argument is refused, and so is any pair of -w, -s and -c.
  if (ParamPositionalValue(package, 1) != nullptr || (warm && (shutdown || cold)) || (shutdown && cold)) {
    RESET_PRINT(STR_GEN_TOO_MANY, u"reset");
    result = SHELL_INVALID_PARAMETER;
  } else if (ParamOptionPresent(package, u"-fwui") && !RequestFirmwareUi()) {
    result = SHELL_UNSUPPORTED;
  } else if (warm) {
    ResetWith(EfiResetWarm, ParamOptionValue(package, u"-w"));
  } else if (shutdown) {
    const CHAR16* data = ParamOptionValue(package, u"-s");
    // Printed before the call, as ResetSystem does not return.
    PrintFormatted(-1, -1, u"Reset with %s (%d bytes)", data, static_cast<UINT64>(data != nullptr ? WideSizeBytes(data) : 0));
    ResetWith(EfiResetShutdown, data);
  } else {
    // Reached with -c and also with none of the three type options.
    ResetWith(EfiResetCold, ParamOptionValue(package, u"-c"));
  }
  // In practice this serves the refused cases, where the machine keeps running.
  ParameterPackageFree(package);
  return result;
}
