// connect, disconnect, reconnect and unload: binding drivers to controllers and back, and
// removing driver images.
#include "Driver1Strings.h"
#include "shell/commands/driver1/Driver1.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

// Turns handle arguments from the command line into boot service calls that bind, unbind or unload
// drivers. Each command parses the line into a package, checks counts and handles before it
// changes anything, and frees the package before returning. Reconnect has no binding code of its
// own: it checks the line, then runs the disconnect and connect commands, which each parse the
// same line again. gReconnectInProgress is the state they share, and it must stay set until
// connect has returned.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// TRUE only while reconnect runs connect, which then accepts a third handle.
BOOLEAN gReconnectInProgress;

constexpr OptionTableEntry kConnectOptions[] = {{u"-c", OptionSwitch}, {u"-r", OptionSwitch}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kDisconnectOptions[] = {{u"-r", OptionSwitch}, {u"-nc", OptionSwitch}, {nullptr, OptionSwitch}};
// Disconnect and connect parse this same line again, so a flag added here must be in both of their
// tables too.
constexpr OptionTableEntry kReconnectOptions[] = {{u"-r", OptionSwitch}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kUnloadOptions[] = {
    {u"-n", OptionSwitch}, {u"-v", OptionSwitch}, {u"-verbose", OptionSwitch}, {nullptr, OptionSwitch}};

BOOLEAN IsDriver(EFI_HANDLE Handle) { return HandleHasProtocol(Handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID); }

// One success is enough for the command to succeed; the summary line for no connection is printed
// only when every attempt failed.
SHELL_STATUS ConnectRun(const ParameterPackage* p) {
  UINTN count = HandleArgumentCount(p);
  BOOLEAN consoles = ParamOptionPresent(p, u"-c");
  BOOLEAN recursive = ParamOptionPresent(p, u"-r");
  // The third handle under reconnect is the child that disconnect takes. It passes this count but
  // is not read below: "reconnect 12 34 56" connects 12 with driver 34.
  if (count > (gReconnectInProgress ? 3u : 2u) || (consoles && count > 0) || (recursive && count > 1) ||
      (recursive && consoles)) {
    DRIVER1_PRINT(STR_GEN_TOO_MANY, u"connect");
    return SHELL_INVALID_PARAMETER;
  }
  if (consoles) {
    EFI_STATUS failure = EFI_SUCCESS;
    ConnectAllConsoles(&failure);
    return EFI_ERROR(failure) ? SHELL_DEVICE_ERROR : SHELL_SUCCESS;
  }
  const CHAR16* first = count >= 1 ? ParamPositionalValue(p, 1) : nullptr;
  const CHAR16* second = count >= 2 ? ParamPositionalValue(p, 2) : nullptr;
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE driver = nullptr;
  if (first != nullptr && (controller = HandleOfArgument(first)) == nullptr) {
    DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"connect", first);
    return SHELL_INVALID_PARAMETER;
  }
  if (second != nullptr) {
    driver = HandleOfArgument(second);
    if (driver == nullptr || !IsDriver(driver)) {
      DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"connect", second);
      return SHELL_INVALID_PARAMETER;
    }
  } else if (controller != nullptr && IsDriver(controller)) {
    // A lone handle that is a driver is not a controller to connect: it moves over, and the null
    // controller selects the loop that offers this driver to every handle with a device path.
    driver = controller;
    controller = nullptr;
  }
  // ConnectController takes a null-terminated list of drivers, hence the second element. A null
  // pointer instead of a list leaves the choice of drivers to the firmware.
  EFI_HANDLE list[2] = {driver, nullptr};
  EFI_HANDLE* drivers = driver != nullptr ? list : nullptr;
  EFI_STATUS overall = EFI_NOT_FOUND;
  if (controller != nullptr) {
    EFI_STATUS s = Bs()->ConnectController(controller, drivers, nullptr, recursive);
    // With a named driver a failure is printed with its status; without one, only the summary line
    // at the end tells of it.
    if (s == EFI_SUCCESS || driver != nullptr) DRIVER1_PRINT(STR_HANDLE_RESULT, u"Connect", HandleToNumber(controller), s);
    if (s == EFI_SUCCESS) overall = EFI_SUCCESS;
  } else {
    EFI_HANDLE* handles = HandlesWithProtocol(&ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>);
    for (UINTN i = 0; handles != nullptr && handles[i] != nullptr; ++i) {
      EFI_STATUS s = Bs()->ConnectController(handles[i], drivers, nullptr, recursive);
      // Handles that do not connect are passed over silently here, even when a driver was named.
      if (s == EFI_SUCCESS) {
        DRIVER1_PRINT(STR_HANDLE_RESULT, u"Connect", HandleToNumber(handles[i]), s);
        overall = EFI_SUCCESS;
      }
    }
    PoolFree(handles);
  }
  if (overall == EFI_SUCCESS) return SHELL_SUCCESS;
  DRIVER1_PRINT(STR_CONNECT_NONE);
  return SHELL_DEVICE_ERROR;
}

SHELL_STATUS DisconnectRun(const ParameterPackage* p) {
  UINTN count = HandleArgumentCount(p);
  if (ParamOptionPresent(p, u"-r")) {
    if (count > 0) {
      DRIVER1_PRINT(STR_GEN_TOO_MANY, u"disconnect");
      return SHELL_INVALID_PARAMETER;
    }
    UINTN n = 0;
    EFI_HANDLE* all = nullptr;
    if (Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &all) == EFI_SUCCESS) {
      // The result is ignored: a handle may have nothing to disconnect, or may have gone with a
      // parent handled earlier in the list.
      for (UINTN i = 0; i < n; ++i) Bs()->DisconnectController(all[i], nullptr, nullptr);
      Bs()->FreePool(all);
    }
    // Disconnecting everything takes the console drivers too, so they are bound again unless -nc
    // asks to leave them off.
    if (!ParamOptionPresent(p, u"-nc")) ConnectAllConsoles(nullptr);
    return SHELL_SUCCESS;
  }
  // -nc has a meaning only beside -r, so without it the line is refused just as one with no
  // handle.
  if (ParamOptionPresent(p, u"-nc") || count == 0) {
    DRIVER1_PRINT(STR_GEN_TOO_FEW, u"disconnect");
    return SHELL_INVALID_PARAMETER;
  }
  if (count > 3) {
    DRIVER1_PRINT(STR_GEN_TOO_MANY, u"disconnect");
    return SHELL_INVALID_PARAMETER;
  }
  // The count check above keeps the loop inside these three places: controller, driver, child.
  // Places not given stay null, which DisconnectController takes as all drivers or all children.
  EFI_HANDLE handles[3] = {};
  UINT64 numbers[3] = {};
  for (UINTN i = 0; i < count; ++i) {
    const CHAR16* text = ParamPositionalValue(p, i + 1);
    handles[i] = HandleOfArgument(text);
    if (handles[i] == nullptr) {
      DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"disconnect", text);
      return SHELL_INVALID_PARAMETER;
    }
    // The number is kept from the text for the result line, which is printed after the disconnect,
    // when a child's handle may no longer exist.
    ParseNumberString(text, &numbers[i], TRUE, FALSE);
  }
  if (handles[1] != nullptr && !IsDriver(handles[1])) {
    DRIVER1_PRINT(STR_GEN_NOT_VALID, u"disconnect", HandleToNumber(handles[1]), u"driver handle");
    return SHELL_INVALID_PARAMETER;
  }
  EFI_STATUS s = Bs()->DisconnectController(handles[0], handles[1], handles[2]);
  // A driver or child not given shows as 0, the number no handle has.
  DRIVER1_PRINT(STR_3P_RESULT, u"Disconnect", numbers[0], numbers[1], numbers[2], s);
  return CommandStatusOf(s);
}

}  // namespace

SHELL_STATUS ConnectCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* p = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Driver1Parse(u"connect", kConnectOptions, TRUE, &p, &result, SHELL_SUCCESS)) return result;
  result = ConnectRun(p);
  ParameterPackageFree(p);
  return result;
}

SHELL_STATUS DisconnectCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* p = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  // An unknown flag without a name is not found; other parse failures map their status.
  if (!Driver1Parse(u"disconnect", kDisconnectOptions, TRUE, &p, &result, kMapParseStatus)) return result;
  result = DisconnectRun(p);
  ParameterPackageFree(p);
  return result;
}

SHELL_STATUS ReconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // There is no return between here and the reset at the end; one added there would leave a later
  // plain connect accepting three handles.
  gReconnectInProgress = TRUE;
  ParameterPackage* p = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (Driver1Parse(u"reconnect", kReconnectOptions, TRUE, &p, &result, SHELL_SUCCESS)) {
    BOOLEAN all = ParamOptionPresent(p, u"-r");
    ParameterPackageFree(p);
    result = DisconnectCommand(ImageHandle, SystemTable);
    // A failed or refused disconnect ends the command with its own status, and nothing is
    // connected.
    if (result == SHELL_SUCCESS) {
      if (all) ConnectAllConsoles(nullptr);
      result = ConnectCommand(ImageHandle, SystemTable);
    }
  }
  gReconnectInProgress = FALSE;
  return result;
}

SHELL_STATUS UnloadCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* p = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Driver1Parse(u"unload", kUnloadOptions, FALSE, &p, &result, kMapParseStatus)) return result;
  UINTN count = HandleArgumentCount(p);
  if (count != 1) {
    DRIVER1_PRINT(count > 1 ? STR_GEN_TOO_MANY : STR_GEN_TOO_FEW, u"unload");
    ParameterPackageFree(p);
    return SHELL_INVALID_PARAMETER;
  }
  const CHAR16* text = ParamPositionalValue(p, 1);
  EFI_HANDLE handle = HandleOfArgument(text);
  if (handle == nullptr) {
    DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"unload", text);
    ParameterPackageFree(p);
    return SHELL_INVALID_PARAMETER;
  }
  if (ParamOptionPresent(p, u"-v") || ParamOptionPresent(p, u"-verbose")) {
    CHAR16* dump = ProtocolDumpByGuid(handle, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, TRUE);
    // The dump goes in as an argument, not as the format, so a percent sign in it prints as text.
    if (dump != nullptr) PrintFormatted(-1, -1, u"%s", dump);
    PoolFree(dump);
  }
  EFI_STATUS status = EFI_SUCCESS;
  BOOLEAN unload = ParamOptionPresent(p, u"-n");
  VOID* answer = nullptr;
  if (!unload) {
    DRIVER1_PRINT(STR_UNLOAD_CONF, HandleToNumber(handle));
    status = AskUser(AskYesNo, nullptr, &answer);
    // Only a clear yes unloads: a failed prompt, a missing answer or another choice all count as
    // no. After a plain no the status is still success, so declining is not an error, while a
    // failed prompt's status is returned.
    unload = status == EFI_SUCCESS && answer != nullptr && *static_cast<UINT32*>(answer) == AskAnswerYes;
  }
  if (unload) {
    // The number is read first: an unloaded image's handle has none any more.
    UINT64 number = HandleToNumber(handle);
    status = Bs()->UnloadImage(handle);
    DRIVER1_PRINT(STR_HANDLE_RESULT, u"Unload", number, status);
  }
  PoolFree(answer);
  ParameterPackageFree(p);
  return CommandStatusOf(status);
}
