/*
 * Two driver doubles, one for graphics and one for serial controllers, turn marked handles into
 * child consoles through the driver binding protocol. InstallConsoleDrivers has to run first,
 * because it empties the controller records; AddConsoleController then adds handles carrying a
 * device path and the kind's marker. When a handle is connected, Supported probes the marker and
 * Start claims it and publishes the child, which Stop takes down again. The installed interfaces
 * point into gControllers and gDrivers, so those records have to stay in place while the handles
 * live.
 */
#include "emu/bootmgr/ConsoleDrivers.h"

#include <memory>

#include "emu/core/Machine.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace emu {
namespace {

// Marker protocols of the two controller kinds.
constexpr EFI_GUID kGraphicsController = {0x6f1c2d4a, 0x1b2e, 0x4c3d, {0x9a, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0xa3}};
constexpr EFI_GUID kSerialController = {0x6f1c2d4b, 0x1b2e, 0x4c3d, {0x9a, 0x01, 0x5e, 0x6f, 0x70, 0x81, 0x92, 0xa4}};

struct Console {
  std::vector<uint8_t> path;
  // One mode exists and none is set yet: MaxMode is 1 and Mode is -1, so SetMode takes 0 and
  // refuses 1.
  SIMPLE_TEXT_OUTPUT_MODE mode = {1, -1, 0x07, 0, 0, 0};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out = {};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in = {};
  EFI_HANDLE handle = nullptr;
};

// child is null until Start and again after Stop. The buffer of path is itself the installed
// device path, so it must not be resized after installation.
struct Controller {
  ConsoleKind kind;
  std::vector<uint8_t> path;
  EFI_HANDLE handle = nullptr;
  std::unique_ptr<Console> child;
};

struct Driver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first, so This leads back here
  ConsoleKind kind;
  unsigned starts = 0;
};

std::vector<std::unique_ptr<Controller>> gControllers;
Driver gDrivers[2];

const EFI_GUID& MarkerOf(ConsoleKind kind) { return kind == ConsoleKind::Graphics ? kGraphicsController : kSerialController; }

Controller* ControllerOf(EFI_HANDLE h) {
  for (auto& c : gControllers)
    if (c->handle == h) return c.get();
  return nullptr;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN mode) {
  EnterService("SimpleTextOut.SetMode", TPL_NOTIFY);
  if (This == nullptr || mode >= static_cast<UINTN>(This->Mode->MaxMode)) return EFI_UNSUPPORTED;
  This->Mode->Mode = static_cast<INT32>(mode);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY*) { return EFI_NOT_READY; }
EFI_STATUS EFIAPI ResetIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

// Opening BY_DRIVER tests for the marker and for a rival driver in one call, and the immediate
// close leaves the controller as it was found. If this driver already manages it, the open gives
// EFI_ALREADY_STARTED, which is passed on.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
  auto* d = reinterpret_cast<Driver*>(This);
  VOID* iface = nullptr;
  EFI_STATUS s = BootServices()->OpenProtocol(c, &MarkerOf(d->kind), &iface, This->DriverBindingHandle, c,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  BootServices()->CloseProtocol(c, &MarkerOf(d->kind), This->DriverBindingHandle, c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
  auto* d = reinterpret_cast<Driver*>(This);
  Controller* controller = ControllerOf(c);
  if (controller == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* bs = BootServices();
  VOID* iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(c, &MarkerOf(d->kind), &iface, This->DriverBindingHandle, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  ++d->starts;
  auto console = std::make_unique<Console>();
  console->path = ConsoleChildPath(d->kind, controller->path);
  console->out.SetMode = SetMode;
  console->out.Mode = &console->mode;
  console->in.Reset = ResetIn;
  console->in.ReadKeyStroke = NoKey;
  // The handle starts null, so this install creates it. The path and the output table must be
  // complete by now, as their addresses are what gets published.
  bs->InstallMultipleProtocolInterfaces(&console->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, console->path.data(),
                                        &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &console->out, nullptr);
  if (d->kind == ConsoleKind::Serial)
    bs->InstallProtocolInterface(&console->handle, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                 &console->in);
  // Records the child under the controller, which is how DisconnectController finds the handles to
  // pass to Stop.
  bs->OpenProtocol(c, &MarkerOf(d->kind), &iface, This->DriverBindingHandle, console->handle,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  controller->child = std::move(console);
  return EFI_SUCCESS;
}

// DisconnectController calls this first with the children and then with n of 0. The first call
// takes down the child; the second falls through to the end and gives up the claim made in Start.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN n, EFI_HANDLE*) {
  auto* d = reinterpret_cast<Driver*>(This);
  Controller* controller = ControllerOf(c);
  EFI_BOOT_SERVICES* bs = BootServices();
  if (controller != nullptr && controller->child != nullptr && n != 0) {
    Console* console = controller->child.get();
    bs->CloseProtocol(c, &MarkerOf(d->kind), This->DriverBindingHandle, console->handle);
    if (d->kind == ConsoleKind::Serial)
      bs->UninstallProtocolInterface(console->handle, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &console->in);
    bs->UninstallMultipleProtocolInterfaces(console->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, console->path.data(),
                                            &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &console->out, nullptr);
    // Frees the memory behind the path and text interfaces, so it has to come after they are
    // uninstalled.
    controller->child.reset();
    return EFI_SUCCESS;
  }
  return bs->CloseProtocol(c, &MarkerOf(d->kind), This->DriverBindingHandle, c);
}

void Append(std::vector<uint8_t>& to, const void* node, size_t size) {
  const auto* b = static_cast<const uint8_t*>(node);
  to.insert(to.end(), b, b + size);
}

}  // namespace

// Drops the controller path's 4-byte end node, appends the kind's nodes and closes with a new end
// node, so controllerPath must hold at least 4 bytes. A 30-byte path gives 26 + 8 + 4 = 38 bytes
// for graphics and 26 + 19 + 20 + 4 = 69 for serial.
std::vector<uint8_t> ConsoleChildPath(ConsoleKind kind, const std::vector<uint8_t>& controllerPath) {
  std::vector<uint8_t> path(controllerPath.begin(), controllerPath.end() - 4);
  if (kind == ConsoleKind::Graphics) {
    ACPI_ADR_DEVICE_PATH adr = {{ACPI_DEVICE_PATH, ACPI_ADR_DP, {sizeof(adr), 0}}, 0x80010100};
    Append(path, &adr, sizeof(adr));
  } else {
    UART_DEVICE_PATH uart = {};
    uart.Header = {MESSAGING_DEVICE_PATH, MSG_UART_DP, {sizeof(uart), 0}};
    uart.BaudRate = 115200;
    uart.DataBits = 8;
    uart.Parity = 1;
    uart.StopBits = 1;
    Append(path, &uart, sizeof(uart));
    VENDOR_DEVICE_PATH vt100 = {{MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {sizeof(vt100), 0}}, EFI_VT_100_GUID};
    Append(path, &vt100, sizeof(vt100));
  }
  const uint8_t end[] = {0x7F, 0xFF, 4, 0};
  Append(path, end, sizeof(end));
  return path;
}

void InstallConsoleDrivers() {
  BenchCalls bench;
  gControllers.clear();
  for (int i = 0; i < 2; ++i) {
    Driver& d = gDrivers[i];
    // Also sets starts back to 0. Index 0 is graphics and 1 is serial, the order ConsoleStarts
    // relies on.
    d = {};
    d.kind = i == 0 ? ConsoleKind::Graphics : ConsoleKind::Serial;
    d.binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
    EFI_HANDLE h = nullptr;
    BootServices()->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &d.binding);
    // The handle is known once the install has returned, so the binding's two handle fields are
    // filled in afterwards.
    d.binding.ImageHandle = d.binding.DriverBindingHandle = h;
  }
}

EFI_HANDLE AddConsoleController(ConsoleKind kind, const std::vector<uint8_t>& path) {
  BenchCalls bench;
  auto c = std::make_unique<Controller>();
  c->kind = kind;
  c->path = path;
  BootServices()->InstallMultipleProtocolInterfaces(&c->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, c->path.data(),
                                                    &MarkerOf(kind), nullptr, nullptr);
  EFI_HANDLE h = c->handle;
  gControllers.push_back(std::move(c));
  return h;
}

EFI_HANDLE ConsoleChild(EFI_HANDLE controller) {
  Controller* c = ControllerOf(controller);
  return c != nullptr && c->child != nullptr ? c->child->handle : nullptr;
}

unsigned ConsoleStarts(ConsoleKind kind) { return gDrivers[kind == ConsoleKind::Graphics ? 0 : 1].starts; }

}  // namespace emu
