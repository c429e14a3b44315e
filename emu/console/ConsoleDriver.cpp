// The bench console as a driver-model device; see ConsoleDriver.h.
#include "emu/console/ConsoleDriver.h"

#include <cstring>

#include "emu/core/Machine.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverBinding.h"

namespace emu {
namespace {

// The controller's own protocol: what the driver binds to.
constexpr EFI_GUID kConsoleControllerGuid = {0x8d3b5e61, 0x4a07, 0x4c2f, {0xb9, 0x15, 0x6e, 0x02, 0x7a, 0xc4, 0x31, 0x5d}};

#pragma pack(push, 1)
// A device path is a run of adjacent nodes, so there must be no padding between them: a 20-byte
// vendor node and a 4-byte end node, 24 bytes in all. The same bytes are stored as the console
// variables.
struct ConsolePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Holds the protocol structures themselves, and the firmware's handles keep their addresses. They
// must therefore be uninstalled before this state is overwritten. A null handle also means that
// its protocols were not installed, which lets removal cope with a partial installation.
struct DriverState {
  ConsoleDevice device{};
  bool connected = false;
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE driver = nullptr;
  EFI_HANDLE inHandle = nullptr, outHandle = nullptr;  // the splitters
  // Only its address matters: it is the interface installed under the controller's GUID, and the
  // value is not read.
  int controllerMarker = 0;
  ConsolePath path{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in{};
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL inEx{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out{};
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  EFI_COMPONENT_NAME2_PROTOCOL names{};
};

DriverState gDriver;

// Start and Stop switch this through connected. The splitters ask it on each call that depends on
// the connection, so consumers can keep their pointers across a disconnect and reconnect.
bool Up() { return gDriver.connected && gDriver.device.out != nullptr; }

// ---- Splitters: the device while connected, nothing while not ----
// Each checks its caller's TPL itself: while disconnected nothing is forwarded to a device that would.

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN Extended) {
  EnterService("SimpleTextIn.Reset", TPL_CALLBACK);
  return Up() ? gDriver.device.in->Reset(gDriver.device.in, Extended) : EFI_SUCCESS;
}
EFI_STATUS EFIAPI InRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* Key) {
  EnterService("SimpleTextIn.ReadKeyStroke", TPL_CALLBACK);
  // The device is read before the connection is considered, so that a waiting key is consumed even
  // while disconnected. Without this read, the key would turn up after the next connect.
  EFI_STATUS s = gDriver.device.in->ReadKeyStroke(gDriver.device.in, Key);
  // Keys typed at a disconnected console reach no one.
  return Up() ? s : EFI_NOT_READY;
}
EFI_STATUS EFIAPI InExReset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, BOOLEAN Extended) {
  EnterService("SimpleTextInEx.Reset", TPL_CALLBACK);
  return Up() ? gDriver.device.inEx->Reset(gDriver.device.inEx, Extended) : EFI_SUCCESS;
}
EFI_STATUS EFIAPI InExRead(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA* Key) {
  EnterService("SimpleTextInEx.ReadKeyStrokeEx", TPL_CALLBACK);
  // Drains the device in the same way as InRead, so both input protocols lose keys typed while
  // disconnected.
  EFI_STATUS s = gDriver.device.inEx->ReadKeyStrokeEx(gDriver.device.inEx, Key);
  return Up() ? s : EFI_NOT_READY;
}
// Forwarded whether connected or not, so a toggle state set during a disconnect still reaches the
// device.
EFI_STATUS EFIAPI InExSetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_TOGGLE_STATE* State) {
  EnterService("SimpleTextInEx.SetState", TPL_CALLBACK);
  return gDriver.device.inEx->SetState(gDriver.device.inEx, State);
}
// Registrations live in the device and not in the splitter, so they don't depend on the
// connection. The handle returned is the device's own, and InExUnregister passes it back
// unchanged.
EFI_STATUS EFIAPI InExRegister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA* Key, EFI_KEY_NOTIFY_FUNCTION Notify,
                               VOID** Handle) {
  EnterService("SimpleTextInEx.RegisterKeyNotify", TPL_CALLBACK);
  return gDriver.device.inEx->RegisterKeyNotify(gDriver.device.inEx, Key, Notify, Handle);
}
EFI_STATUS EFIAPI InExUnregister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, VOID* Handle) {
  EnterService("SimpleTextInEx.UnregisterKeyNotify", TPL_CALLBACK);
  return gDriver.device.inEx->UnregisterKeyNotify(gDriver.device.inEx, Handle);
}

// The real device's protocol, not the splitter in gDriver.out; calling the splitter here would
// make these functions call themselves.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out() { return gDriver.device.out; }
EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN Extended) {
  EnterService("SimpleTextOut.Reset", TPL_NOTIFY);
  return Up() ? Out()->Reset(Out(), Extended) : EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* Text) {
  EnterService("SimpleTextOut.OutputString", TPL_NOTIFY);
  // Checked before the connection, so a null string gives the same error in both states instead of
  // passing as success while disconnected.
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  return Up() ? Out()->OutputString(Out(), Text) : EFI_SUCCESS;
}
// TestString and QueryMode only ask questions and show nothing, so the device answers them even
// while disconnected.
EFI_STATUS EFIAPI OutTest(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* Text) {
  EnterService("SimpleTextOut.TestString", TPL_NOTIFY);
  return Out()->TestString(Out(), Text);
}
EFI_STATUS EFIAPI OutQuery(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN Mode, UINTN* Columns, UINTN* Rows) {
  EnterService("SimpleTextOut.QueryMode", TPL_NOTIFY);
  return Out()->QueryMode(Out(), Mode, Columns, Rows);
}
// While disconnected, the change is dropped but reported as success. The Mode structure, shared
// with the device, still shows the old mode.
EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN Mode) {
  EnterService("SimpleTextOut.SetMode", TPL_NOTIFY);
  return Up() ? Out()->SetMode(Out(), Mode) : EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN Attribute) {
  EnterService("SimpleTextOut.SetAttribute", TPL_NOTIFY);
  return Up() ? Out()->SetAttribute(Out(), Attribute) : EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
  EnterService("SimpleTextOut.ClearScreen", TPL_NOTIFY);
  return Up() ? Out()->ClearScreen(Out()) : EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN Column, UINTN Row) {
  EnterService("SimpleTextOut.SetCursorPosition", TPL_NOTIFY);
  return Up() ? Out()->SetCursorPosition(Out(), Column, Row) : EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutEnable(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN Visible) {
  EnterService("SimpleTextOut.EnableCursor", TPL_NOTIFY);
  return Up() ? Out()->EnableCursor(Out(), Visible) : EFI_SUCCESS;
}

// ---- The bench console driver ----

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_BOOT_SERVICES* bs = BootServices();
  VOID* marker = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &kConsoleControllerGuid, &marker, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // The trial open must be undone, or Start's own open would be refused because this driver
  // already holds the protocol.
  bs->CloseProtocol(Controller, &kConsoleControllerGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Takes the controller and puts the device's three text protocols on it. On success the BY_DRIVER
// open is kept until Stop; it is the firmware's record that this driver manages the controller,
// and DisconnectController relies on it to find the driver.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_BOOT_SERVICES* bs = BootServices();
  VOID* marker = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &kConsoleControllerGuid, &marker, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // The install call takes a pointer to a handle. A non-null handle means that the protocols are
  // added to it and no new handle is made.
  EFI_HANDLE h = Controller;
  s = bs->InstallMultipleProtocolInterfaces(&h, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, gDriver.device.in,
                                            &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, gDriver.device.inEx,
                                            &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, gDriver.device.out, nullptr);
  if (EFI_ERROR(s)) {
    // Releases the controller after a failed install, so that a later connect can try again.
    bs->CloseProtocol(Controller, &kConsoleControllerGuid, This->DriverBindingHandle, Controller);
    return s;
  }
  // Set only after the protocols are in place; from here on the splitters forward to the device.
  gDriver.connected = true;
  return EFI_SUCCESS;
}

// Reverses Start. The interface pointers must be the ones Start installed, or the firmware won't
// find them. If the uninstall fails, for example because a consumer will not let go, the driver
// stays connected and keeps the controller open, so the state still matches the handles.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  EFI_BOOT_SERVICES* bs = BootServices();
  EFI_STATUS s = bs->UninstallMultipleProtocolInterfaces(
      Controller, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, gDriver.device.in, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID,
      gDriver.device.inEx, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, gDriver.device.out, nullptr);
  if (EFI_ERROR(s)) return s;
  gDriver.connected = false;
  return bs->CloseProtocol(Controller, &kConsoleControllerGuid, This->DriverBindingHandle, Controller);
}

EFI_STATUS EFIAPI DriverName(EFI_COMPONENT_NAME2_PROTOCOL*, const CHAR8* Language, CHAR16** Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // The language must match exactly: "en" or "en-us" is unsupported.
  if (std::strcmp(Language, "en-US") != 0) return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16*>(u"Bench Console Driver");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ControllerName(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE Controller, EFI_HANDLE Child,
                                 const CHAR8* Language, CHAR16** Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // Only the bench's own controller has a name, and only while the driver manages it. The driver
  // creates no child handles, so a non-null child is refused.
  if (std::strcmp(Language, "en-US") != 0 || Controller != gDriver.controller || Child != nullptr || !gDriver.connected)
    return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16*>(u"Bench Console");
  return EFI_SUCCESS;
}

// The console variables name the controller: the ...Dev ones always, the boot manager's own
// only when nothing (bcfg, a boot manager, a variable file) wrote them before.
void NameConsolePath() {
  EFI_RUNTIME_SERVICES* rt = SystemTable()->RuntimeServices;
  constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 kKept = kVolatile | EFI_VARIABLE_NON_VOLATILE;
  // These are volatile and are written on each installation, without looking for an earlier value.
  for (const char16_t* name : {u"ConInDev", u"ConOutDev", u"ErrOutDev"})
    rt->SetVariable(const_cast<CHAR16*>(name), &EFI_GLOBAL_VARIABLE, kVolatile, sizeof(gDriver.path), &gDriver.path);
  for (const char16_t* name : {u"ConIn", u"ConOut", u"ErrOut"}) {
    // A zero size with no buffer only tests for existence: a variable that holds data answers
    // EFI_BUFFER_TOO_SMALL, and only EFI_NOT_FOUND lets the write below go ahead.
    UINTN size = 0;
    if (rt->GetVariable(const_cast<CHAR16*>(name), &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr) != EFI_NOT_FOUND)
      continue;
    rt->SetVariable(const_cast<CHAR16*>(name), &EFI_GLOBAL_VARIABLE, kKept, sizeof(gDriver.path), &gDriver.path);
  }
}

}  // namespace

// Installs in dependency order: driver, controller, splitters, then the connection. Each handle is
// recorded in gDriver as soon as it exists. A failure returns at once without undoing anything, so
// the caller must then call ConsoleDriverRemove. The output pointers conIn and conOut are set only
// on full success.
EFI_STATUS ConsoleDriverInstall(const ConsoleDevice& device, EFI_HANDLE* inHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL** conIn,
                                EFI_HANDLE* outHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL** conOut) {
  // Forgets any earlier installation without uninstalling it, so ConsoleDriverRemove has to run
  // before a second install.
  gDriver = DriverState{};
  DriverState& d = gDriver;
  d.device = device;
  // Node lengths are stored low byte first: {20, 0} for the vendor node and {4, 0} for the end
  // node.
  d.path = {{{HARDWARE_DEVICE_PATH, 0x04, {sizeof(VENDOR_DEVICE_PATH), 0}}, kConsoleControllerGuid},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  // The wait event is the device's own, so waiting on the splitter is waiting on the device.
  d.in = {InReset, InRead, device.in->WaitForKey};
  d.inEx = {InExReset, InExRead, device.inEx->WaitForKeyEx, InExSetState, InExRegister, InExUnregister};
  // Sharing the device's Mode pointer lets callers read the real cursor position, attribute and
  // mode through the splitter, with nothing to copy after each call.
  d.out = {OutReset, OutString, OutTest, OutQuery, OutSetMode, OutAttribute, OutClear, OutCursor, OutEnable,
           device.out->Mode};
  d.binding = {Supported, Start, Stop, 0x10, BenchImageHandle(), nullptr};
  d.names = {DriverName, ControllerName, "en-US"};
  EFI_BOOT_SERVICES* bs = BootServices();
  EFI_STATUS s = bs->InstallMultipleProtocolInterfaces(&d.driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &d.binding,
                                                       &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &d.names, nullptr);
  if (EFI_ERROR(s)) return s;
  // The handle exists only after the install above. It must be set before ConnectController,
  // because Supported and Start name it as the agent that opens the controller.
  d.binding.DriverBindingHandle = d.driver;
  s = bs->InstallMultipleProtocolInterfaces(&d.controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &d.path,
                                            &kConsoleControllerGuid, &d.controllerMarker, nullptr);
  if (EFI_ERROR(s)) return s;
  // The splitters get handles apart from the controller, so they stay installed when Stop removes
  // the device's protocols.
  s = bs->InstallMultipleProtocolInterfaces(inHandle, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &d.in,
                                            &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &d.inEx, nullptr);
  if (EFI_ERROR(s)) return s;
  d.inHandle = *inHandle;
  s = bs->InstallMultipleProtocolInterfaces(outHandle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &d.out, nullptr);
  if (EFI_ERROR(s)) return s;
  d.outHandle = *outHandle;
  // A null-terminated list that makes the firmware try this driver first.
  EFI_HANDLE drivers[2] = {d.driver, nullptr};
  s = bs->ConnectController(d.controller, drivers, nullptr, FALSE);
  if (EFI_ERROR(s)) return s;
  // Reached only when the connection succeeded, so the variables never name a controller that
  // failed to start.
  NameConsolePath();
  *conIn = &d.in;
  *conOut = &d.out;
  return EFI_SUCCESS;
}

void ConsoleDriverRemove() {
  DriverState& d = gDriver;
  // While the machine runs (a test replaces its consoles), nothing may keep pointing at the state.
  if (Booted() && BootServices() != nullptr) {
    EFI_BOOT_SERVICES* bs = BootServices();
    // Disconnecting comes first: it runs Stop, which needs the driver binding and the controller's
    // GUID still installed. Either handle may be null after a partial installation.
    if (d.controller && d.driver) bs->DisconnectController(d.controller, d.driver, nullptr);
    // The handle is recorded only after its install succeeded, so non-null means that the splitter
    // protocols are there to remove.
    if (d.inHandle)
      bs->UninstallMultipleProtocolInterfaces(d.inHandle, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &d.in,
                                              &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &d.inEx, nullptr);
    if (d.outHandle)
      bs->UninstallMultipleProtocolInterfaces(d.outHandle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &d.out, nullptr);
    if (d.controller)
      bs->UninstallMultipleProtocolInterfaces(d.controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &d.path,
                                              &kConsoleControllerGuid, &d.controllerMarker, nullptr);
    if (d.driver)
      bs->UninstallMultipleProtocolInterfaces(d.driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &d.binding,
                                              &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &d.names, nullptr);
  }
  // Done even when the machine is no longer running, so no pointers remain to a device that its
  // owner is about to free.
  d = DriverState{};
}

}  // namespace emu
