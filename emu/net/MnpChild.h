// The service-binding half shared by the bench's MNP-backed services (ARP, DHCP4): a child gets
// an MNP child of its own with receive and transmit events, then its protocol on a new handle.
#pragma once

#include "uefi/Protocol/ManagedNetwork.h"
#include "uefi/Protocol/ServiceBinding.h"

namespace emu::net {

// Service: controller, mnpBinding, Bs(); Child: handle, mnpHandle, mnp, rx, tx. Everything made
// here is undone when the protocol cannot be installed.
template <class Service, class Child>
EFI_STATUS AttachMnpChild(Service* s, Child* c, EFI_EVENT_NOTIFY Received, const EFI_GUID* Protocol, VOID* Interface,
                          EFI_HANDLE* ChildHandle) {
  EFI_BOOT_SERVICES* bs = s->Bs();
  if (bs->HandleProtocol(s->controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                         reinterpret_cast<VOID**>(&s->mnpBinding)) != EFI_SUCCESS)
    return EFI_DEVICE_ERROR;  // the link's service is gone
  if (EFI_STATUS st = s->mnpBinding->CreateChild(s->mnpBinding, &c->mnpHandle); EFI_ERROR(st)) return st;
  bs->HandleProtocol(c->mnpHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, reinterpret_cast<VOID**>(&c->mnp));
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Received, c, &c->rx.Event);
  bs->CreateEvent(0, 0, nullptr, nullptr, &c->tx.Event);
  EFI_HANDLE h = *ChildHandle;
  EFI_STATUS st = bs->InstallProtocolInterface(&h, Protocol, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(st)) {
    bs->CloseEvent(c->rx.Event);
    bs->CloseEvent(c->tx.Event);
    s->mnpBinding->DestroyChild(s->mnpBinding, c->mnpHandle);
    return st;
  }
  c->handle = h;
  *ChildHandle = h;
  return EFI_SUCCESS;
}

// DestroyChild's lookup: a handle that is not one of the service's children is EFI_UNSUPPORTED.
template <class Service>
EFI_STATUS DestroyChildOf(Service* s, EFI_HANDLE ChildHandle) {
  for (auto& c : s->children)
    if (c->handle == ChildHandle) return s->DestroyChildRecord(c.get(), false);
  return EFI_UNSUPPORTED;
}

}  // namespace emu::net
