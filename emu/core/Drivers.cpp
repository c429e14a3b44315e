// The driver model: ConnectController and DisconnectController over the drivers' binding
// protocols and the open-protocol records.
#include <algorithm>

#include "emu/core/internal/State.h"
#include "uefi/Protocol/DevicePathNodes.h"

namespace emu {
namespace core {
namespace {

using Binding = EFI_DRIVER_BINDING_PROTOCOL;

// While a binding function runs, what it installs, allocates and breaks is its image's (nullptr,
// the bench, for a binding no loaded image published).
class AsDriver {
 public:
  explicit AsDriver(const Binding* b) {
    g->driverCalls.emplace_back(ImageOf(b->ImageHandle) ? b->ImageHandle : nullptr, g->imageStack.size());
  }
  ~AsDriver() {
    if (!g->driverCalls.empty()) g->driverCalls.pop_back();
  }
  AsDriver(const AsDriver&) = delete;
  AsDriver& operator=(const AsDriver&) = delete;
};

EFI_STATUS Supported(Binding* b, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  AsDriver as(b);
  return b->Supported(b, controller, remaining);
}
EFI_STATUS Start(Binding* b, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  AsDriver as(b);
  return b->Start(b, controller, remaining);
}
EFI_STATUS Stop(Binding* b, EFI_HANDLE controller, UINTN children, EFI_HANDLE* childHandles) {
  AsDriver as(b);
  return b->Stop(b, controller, children, childHandles);
}

// Bindings in the order they get a chance at a controller: the caller's image handles first,
// in its order, then every binding by Version, highest first (ties in handle order).
std::vector<Binding*> OrderedBindings(EFI_HANDLE* first) {
  std::vector<Binding*> all;
  auto it = g->index.find(EFI_DRIVER_BINDING_PROTOCOL_GUID);
  if (it != g->index.end())
    for (Interface* ip : it->second.byHandle)
      if (ip->iface) all.push_back(static_cast<Binding*>(ip->iface));
  std::vector<Binding*> order;
  for (EFI_HANDLE* h = first; h && *h; ++h)
    for (Binding* b : all)
      if ((b->ImageHandle == *h || b->DriverBindingHandle == *h) &&
          std::find(order.begin(), order.end(), b) == order.end())
        order.push_back(b);
  std::stable_sort(all.begin(), all.end(), [](Binding* a, Binding* b) { return a->Version > b->Version; });
  for (Binding* b : all)
    if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
  return order;
}

// Distinct handles of the opens on the controller's interfaces that match.
template <class Pred>
std::vector<EFI_HANDLE> OpensOn(Handle* c, Pred pred, EFI_HANDLE OpenEntry::*field) {
  std::vector<EFI_HANDLE> out;
  for (auto& ip : c->protocols)
    for (const OpenEntry& o : ip->opens)
      if (pred(o) && std::find(out.begin(), out.end(), o.*field) == out.end()) out.push_back(o.*field);
  return out;
}

std::vector<EFI_HANDLE> ChildrenOf(Handle* c, EFI_HANDLE agent) {
  return OpensOn(
      c,
      [agent](const OpenEntry& o) {
        return (o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (!agent || o.agent == agent);
      },
      &OpenEntry::controller);
}

EFI_STATUS ConnectSingle(EFI_HANDLE controller, EFI_HANDLE* driverImages, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  std::vector<Binding*> tried;
  bool started = false;
  // After each Start the list is taken again: a driver's Start may have brought more drivers.
  for (bool again = true; again;) {
    again = false;
    for (Binding* b : OrderedBindings(driverImages)) {
      if (std::find(tried.begin(), tried.end(), b) != tried.end()) continue;
      tried.push_back(b);
      if (!ToHandle(controller)) return started ? EFI_SUCCESS : EFI_NOT_FOUND;
      if (Supported(b, controller, remaining) != EFI_SUCCESS) continue;
      if (Start(b, controller, remaining) == EFI_SUCCESS) {
        started = true;
        again = true;
        break;
      }
    }
  }
  return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS ConnectControllerImpl(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                 EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive) {
  if (!ToHandle(ControllerHandle)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = ConnectSingle(ControllerHandle, DriverImageHandle, RemainingDevicePath);
  // An end node asks for no children: with drivers present, none starting is no failure.
  if (status == EFI_NOT_FOUND && RemainingDevicePath && IsDevicePathEnd(RemainingDevicePath) &&
      !OrderedBindings(nullptr).empty())
    status = EFI_SUCCESS;
  if (Recursive) {
    Handle* c = ToHandle(ControllerHandle);
    if (!c) return status;
    for (EFI_HANDLE child : ChildrenOf(c, nullptr))
      if (ToHandle(child)) ConnectControllerImpl(child, nullptr, nullptr, TRUE);
  }
  return status;
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive) {
  EnterService("ConnectController", TPL_CALLBACK, ServiceKind::Boot);
  return ConnectControllerImpl(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
}

EFI_STATUS DisconnectControllerImpl(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                    EFI_HANDLE ChildHandle) {
  Handle* c = ToHandle(ControllerHandle);
  if (!c) return EFI_INVALID_PARAMETER;
  if (DriverImageHandle && !ToHandle(DriverImageHandle)) return EFI_INVALID_PARAMETER;
  if (ChildHandle && !ToHandle(ChildHandle)) return EFI_INVALID_PARAMETER;

  std::vector<EFI_HANDLE> drivers = OpensOn(
      c,
      [DriverImageHandle](const OpenEntry& o) {
        return (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (!DriverImageHandle || o.agent == DriverImageHandle);
      },
      &OpenEntry::agent);

  bool failed = false;
  for (EFI_HANDLE agent : drivers) {
    Handle* driver = ToHandle(agent);
    Interface* bi = driver ? FindInterface(driver, EFI_DRIVER_BINDING_PROTOCOL_GUID) : nullptr;
    if (!bi || !bi->iface) {
      failed = true;  // nothing can ask this agent to let go
      continue;
    }
    auto* binding = static_cast<Binding*>(bi->iface);
    if (!(c = ToHandle(ControllerHandle))) break;
    std::vector<EFI_HANDLE> children = ChildrenOf(c, agent);
    const size_t total = children.size();
    if (ChildHandle) {
      if (std::find(children.begin(), children.end(), ChildHandle) == children.end()) continue;
      children = {ChildHandle};
    }
    // Children first: whatever runs on a child stops before the child goes away.
    for (EFI_HANDLE child : children)
      if (ToHandle(child)) DisconnectControllerImpl(child, nullptr, nullptr);
    EFI_STATUS s = EFI_SUCCESS;
    if (!children.empty()) s = Stop(binding, ControllerHandle, children.size(), children.data());
    if (!EFI_ERROR(s) && (!ChildHandle || children.size() == total)) s = Stop(binding, ControllerHandle, 0, nullptr);
    if (EFI_ERROR(s)) failed = true;
  }
  return failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle) {
  EnterService("DisconnectController", TPL_CALLBACK, ServiceKind::Boot);
  return DisconnectControllerImpl(ControllerHandle, DriverImageHandle, ChildHandle);
}

}  // namespace core
}  // namespace emu
