/*
 * Driver doubles report health states read from per-controller scripts, and a forms browser double
 * plays the user who configures them. AddHealthDriver installs a driver with its controllers and
 * keeps them in gDrivers, where the callbacks find them again. Connecting runs Supported and
 * Start, which gives the controller two children. GetHealthStatus reads the current script entry,
 * while Repair, the final Stop call and a successful SendForm go through Advance to reach the
 * next. InstallHealthBrowser publishes the browser separately and zeroes its two counters.
 */
#include "emu/bootmgr/HealthDrivers.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "emu/core/Machine.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/DriverHealth.h"
#include "uefi/Protocol/FormBrowser2.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Hii.h"

namespace emu {
namespace {

constexpr EFI_GUID kHealthDevice = {0x1d5e0c4f, 0x2a6b, 0x4f8c, {0x91, 0x3d, 0x7e, 0x22, 0x40, 0x5b, 0x6c, 0x19}};
// Serves twice: as the marker protocol on child handles and as the form set that SendForm accepts.
constexpr EFI_GUID kHealthForms = {0x4296d9f4, 0xf6fc, 0x4dde, {0x86, 0x85, 0x8c, 0xe2, 0xd7, 0x9d, 0x90, 0xf0}};

struct Controller {
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> path;
  std::vector<uint32_t> script;
  size_t at = 0;
  std::vector<EFI_HANDLE> children;
  // The index is held to the last entry, and an empty script reads as 0, the healthy state.
  uint32_t State() const { return script.empty() ? 0 : script[std::min(at, script.size() - 1)]; }
};

// Both protocol tables are installed by address, so the record lives on the heap and must not
// move. controllerHandles repeats the handles in controllers, in the same order, for
// HealthControllers to hand out.
struct HealthDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first, so This leads back here
  EFI_DRIVER_HEALTH_PROTOCOL health;
  HealthDriverSpec spec;
  EFI_HANDLE handle = nullptr;
  std::vector<EFI_HANDLE> controllerHandles;
  std::vector<std::unique_ptr<Controller>> controllers;
  HealthDriverCounts counts;

  void Advance(Controller& c) {
    // Stops at the last entry: with three states, at goes 0, 1, 2 and then stays 2.
    if (!spec.stuck && c.at + 1 < c.script.size()) ++c.at;
  }
  Controller* Find(EFI_HANDLE h) {
    for (auto& c : controllers)
      if (c->handle == h) return c.get();
    return nullptr;
  }
};

std::vector<std::unique_ptr<HealthDriver>> gDrivers;

// health is not the first member, so the record is found by comparing addresses instead of by a
// cast.
HealthDriver* OfHealth(EFI_DRIVER_HEALTH_PROTOCOL* p) {
  for (auto& d : gDrivers)
    if (&d->health == p) return d.get();
  return nullptr;
}

EFI_STATUS EFIAPI GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL* This, EFI_HANDLE controller, EFI_HANDLE child,
                                  EFI_DRIVER_HEALTH_STATUS* status, EFI_DRIVER_HEALTH_HII_MESSAGE** messages,
                                  EFI_HII_HANDLE* form) {
  EnterService("DriverHealth.GetHealthStatus", TPL_CALLBACK);
  HealthDriver* d = OfHealth(This);
  if (d == nullptr || status == nullptr) return EFI_INVALID_PARAMETER;
  ++d->counts.getHealthStatus;
  if (messages != nullptr) *messages = nullptr;
  if (form != nullptr) *form = nullptr;
  if (controller == nullptr) {
    // The driver as a whole is healthy only if the spec says so and its controllers are too. With
    // healthyAsWhole true, one failed controller among three gives Failed; with it false the
    // answer is Failed whatever the controllers say.
    bool allHealthy = d->spec.healthyAsWhole;
    for (auto& c : d->controllers) allHealthy = allHealthy && c->State() == EfiDriverHealthStatusHealthy;
    *status = allHealthy ? EfiDriverHealthStatusHealthy : EfiDriverHealthStatusFailed;
    return EFI_SUCCESS;
  }
  ++d->counts.getHealthStatusOfControllers;
  Controller* c = d->Find(controller);
  if (c == nullptr) return EFI_UNSUPPORTED;
  // Children are known from Start until Stop clears them, and they report healthy whatever state
  // their controller is in.
  if (child != nullptr) {
    bool mine = false;
    for (EFI_HANDLE k : c->children) mine = mine || k == child;
    if (!mine) return EFI_UNSUPPORTED;
    *status = EfiDriverHealthStatusHealthy;
    return EFI_SUCCESS;
  }
  *status = c->State();
  if (messages != nullptr && d->spec.messageList != nullptr && *status != EfiDriverHealthStatusHealthy) {
    VOID* list = nullptr;
    // Two entries, because a null list handle ends the array. The caller owns the pool buffer; if
    // the allocation fails, the messages pointer stays null and the status is still returned.
    if (BootServices()->AllocatePool(EfiBootServicesData, 2 * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE), &list) == EFI_SUCCESS) {
      auto* m = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE*>(list);
      m[0] = {d->spec.messageList, d->spec.messageString, 1};
      m[1] = {nullptr, 0, 0};
      *messages = m;
    }
  }
  return EFI_SUCCESS;
}

// Reports progress once, as 1 of 1, before moving the script on. The child argument is ignored, so
// repairing a child advances its controller's script.
EFI_STATUS EFIAPI Repair(EFI_DRIVER_HEALTH_PROTOCOL* This, EFI_HANDLE controller, EFI_HANDLE,
                         EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify) {
  EnterService("DriverHealth.Repair", TPL_CALLBACK);
  HealthDriver* d = OfHealth(This);
  Controller* c = d != nullptr ? d->Find(controller) : nullptr;
  if (c == nullptr) return EFI_UNSUPPORTED;
  ++d->counts.repairs;
  if (notify != nullptr) notify(1, 1);
  d->Advance(*c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
  auto* d = reinterpret_cast<HealthDriver*>(This);
  // Asks Find first, since the controllers of other health drivers carry the same marker.
  if (d->Find(c) == nullptr) return EFI_UNSUPPORTED;
  VOID* iface = nullptr;
  EFI_STATUS s = BootServices()->OpenProtocol(c, &kHealthDevice, &iface, This->DriverBindingHandle, c,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  BootServices()->CloseProtocol(c, &kHealthDevice, This->DriverBindingHandle, c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
  auto* d = reinterpret_cast<HealthDriver*>(This);
  Controller* controller = d->Find(c);
  if (controller == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* bs = BootServices();
  VOID* iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(c, &kHealthDevice, &iface, This->DriverBindingHandle, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  ++d->counts.starts;
  for (int i = 0; i < 2; ++i) {
    EFI_HANDLE child = nullptr;
    static const UINT8 kMarker = 0;
    // The install creates the child handle, which the next call needs in order to record it under
    // the controller. That record is how DisconnectController finds the children to pass to Stop.
    bs->InstallProtocolInterface(&child, &kHealthForms, EFI_NATIVE_INTERFACE, const_cast<UINT8*>(&kMarker));
    bs->OpenProtocol(c, &kHealthDevice, &iface, This->DriverBindingHandle, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    controller->children.push_back(child);
  }
  return EFI_SUCCESS;
}

// Disconnecting a started controller takes two calls: n of 2 removes the children, then n of 0
// closes the driver's own open. Only the second counts a stop and advances the script, so one
// reconnect moves one state.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN n, EFI_HANDLE* children) {
  auto* d = reinterpret_cast<HealthDriver*>(This);
  Controller* controller = d->Find(c);
  EFI_BOOT_SERVICES* bs = BootServices();
  for (UINTN i = 0; i < n; ++i) {
    bs->CloseProtocol(c, &kHealthDevice, This->DriverBindingHandle, children[i]);
    VOID* marker = nullptr;
    bs->HandleProtocol(children[i], &kHealthForms, &marker);
    bs->UninstallProtocolInterface(children[i], &kHealthForms, marker);
  }
  if (n != 0) {
    if (controller != nullptr) controller->children.clear();
    return EFI_SUCCESS;
  }
  ++d->counts.stops;
  if (controller != nullptr) d->Advance(*controller);
  return bs->CloseProtocol(c, &kHealthDevice, This->DriverBindingHandle, c);
}

unsigned gShown = 0;
unsigned gCalls = 0;

// Whether the list's forms packages hold a form set of that GUID: each package by its header,
// each opcode by its length, nothing read past either.
bool ListHoldsFormSet(EFI_HII_HANDLE list, const EFI_GUID& formSet) {
  EFI_HII_DATABASE_PROTOCOL* db = nullptr;
  if (BootServices()->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&db)) !=
      EFI_SUCCESS)
    return false;
  UINTN size = 0;
  // The first call, with size 0, just asks for the size; any answer but EFI_BUFFER_TOO_SMALL means
  // there is nothing to read.
  if (db->ExportPackageLists(db, list, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
  std::vector<uint8_t> bytes(size);
  if (db->ExportPackageLists(db, list, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(bytes.data())) !=
      EFI_SUCCESS)
    return false;
  size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (at + 4 <= bytes.size()) {
    // Three little-endian length bytes, then the type: 2C 01 00 02 is a package of 300 bytes and
    // type 2. A length below 4 ends the walk, as 0 would never move it on.
    const size_t length = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16;
    const uint8_t type = bytes[at + 3];
    if (length < 4 || at + length > bytes.size() || type == EFI_HII_PACKAGE_END) break;
    if (type == EFI_HII_PACKAGE_FORMS) {
      for (size_t op = at + 4; op + 2 <= at + length;) {
        // The top bit of the length byte marks an opcode that opens a scope, so it is masked off:
        // 0xA7 means 39 bytes.
        const size_t opLength = bytes[op + 1] & 0x7F;
        if (opLength < 2 || op + opLength > at + length) break;
        if (bytes[op] == EFI_IFR_FORM_SET_OP && opLength >= 2 + sizeof(EFI_GUID) &&
            std::memcmp(&bytes[op + 2], &formSet, sizeof(EFI_GUID)) == 0)
          return true;
        op += opLength;
      }
    }
    at += length;
  }
  return false;
}

EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE* handles, UINTN count, EFI_GUID* formSet,
                           EFI_FORM_ID, const EFI_SCREEN_DESCRIPTOR*, EFI_BROWSER_ACTION_REQUEST* request) {
  EnterService("FormBrowser2.SendForm", TPL_APPLICATION);
  // Counts refused calls as well; gShown counts those that got past both checks.
  ++gCalls;
  if (request != nullptr) *request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (handles == nullptr || count != 1 || formSet == nullptr || std::memcmp(formSet, &kHealthForms, sizeof(EFI_GUID)) != 0)
    return EFI_NOT_FOUND;
  bool holds = false;
  {
    BenchCalls bench;
    holds = ListHoldsFormSet(handles[0], kHealthForms);
  }
  if (!holds) return EFI_NOT_FOUND;
  // One showing calls Advance on the waiting controllers of every recorded driver, whichever list
  // was passed in.
  ++gShown;
  // The user configures what asked for it.
  for (auto& d : gDrivers)
    for (auto& c : d->controllers)
      if (c->State() == EfiDriverHealthStatusConfigurationRequired) d->Advance(*c);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN*, EFI_STRING, BOOLEAN, const EFI_GUID*,
                             const CHAR16*) {
  return EFI_UNSUPPORTED;
}
EFI_FORM_BROWSER2_PROTOCOL gBrowser = {SendForm, NoCallback};

}  // namespace

EFI_HANDLE AddHealthDriver(const HealthDriverSpec& spec) {
  BenchCalls bench;
  auto d = std::make_unique<HealthDriver>();
  d->spec = spec;
  d->binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
  d->health = {GetHealthStatus, Repair};
  EFI_BOOT_SERVICES* bs = BootServices();
  bs->InstallMultipleProtocolInterfaces(&d->handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &d->binding,
                                        &EFI_DRIVER_HEALTH_PROTOCOL_GUID, &d->health, nullptr);
  d->binding.ImageHandle = d->binding.DriverBindingHandle = d->handle;
  uint8_t index = 0;
  for (const std::vector<uint32_t>& script : spec.controllers) {
    auto c = std::make_unique<Controller>();
    c->script = script;
    // VenHw(kHealthDevice, index)
    c->path = {1, 4, 21, 0};
    // Node length 21 is 4 header bytes, 16 of GUID and 1 of index, so the third controller's node
    // ends in 2. The path must be complete before the install, which publishes its buffer.
    const auto* g = reinterpret_cast<const uint8_t*>(&kHealthDevice);
    c->path.insert(c->path.end(), g, g + 16);
    c->path.push_back(index++);
    c->path.insert(c->path.end(), {0x7F, 0xFF, 4, 0});
    static const UINT8 kMarker = 0;
    bs->InstallMultipleProtocolInterfaces(&c->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, c->path.data(), &kHealthDevice,
                                          const_cast<UINT8*>(&kMarker), nullptr);
    d->controllerHandles.push_back(c->handle);
    d->controllers.push_back(std::move(c));
  }
  EFI_HANDLE h = d->handle;
  gDrivers.push_back(std::move(d));
  return h;
}

const std::vector<EFI_HANDLE>& HealthControllers(EFI_HANDLE driver) {
  static const std::vector<EFI_HANDLE> none;
  for (auto& d : gDrivers)
    if (d->handle == driver) return d->controllerHandles;
  return none;
}

// The reference is to the live record, so later calls show through it; an unknown driver gives
// zero counts.
const HealthDriverCounts& HealthCounts(EFI_HANDLE driver) {
  static const HealthDriverCounts none;
  for (auto& d : gDrivers)
    if (d->handle == driver) return d->counts;
  return none;
}

void InstallHealthBrowser() {
  BenchCalls bench;
  gShown = 0;
  gCalls = 0;
  EFI_HANDLE h = nullptr;
  BootServices()->InstallProtocolInterface(&h, &EFI_FORM_BROWSER2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gBrowser);
}

unsigned HealthFormsShown() { return gShown; }
unsigned SendFormCalls() { return gCalls; }

}  // namespace emu
