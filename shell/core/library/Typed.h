// Typed protocol access for the shell: the GUID comes from the interface type, so no call can
// pair one protocol's GUID with another's cast, and what is opened for a scope is closed at its
// end. Names carry "Shell" while the same helpers are not yet in support/uefi.
#pragma once

#include "support/uefi/ImageContext.h"
#include "uefi/SystemTable.h"

// HandleProtocol with T's GUID: the interface, or NULL when the handle does not carry it.
template <class T>
T* ShellHandleProtocol(EFI_HANDLE Handle) {
  VOID* interface = nullptr;
  if (gImage.BootServices->HandleProtocol(Handle, &ProtocolGuid<T>, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<T*>(interface);
}

// Whether the handle carries T (whatever interface pointer it was installed with).
template <class T>
BOOLEAN ShellHandleHas(EFI_HANDLE Handle) {
  VOID* interface = nullptr;
  return gImage.BootServices->HandleProtocol(Handle, &ProtocolGuid<T>, &interface) == EFI_SUCCESS;
}

// OpenProtocol (GET_PROTOCOL) with T's GUID for an interface kept past the caller's scope:
// EFI_SUCCESS with *Interface set, else *Interface NULL.
template <class T>
EFI_STATUS ShellOpenProtocolGet(EFI_HANDLE Handle, EFI_HANDLE Agent, T** Interface) {
  VOID* interface = nullptr;
  EFI_STATUS s = gImage.BootServices->OpenProtocol(Handle, &ProtocolGuid<T>, &interface, Agent, nullptr,
                                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  *Interface = s == EFI_SUCCESS ? static_cast<T*>(interface) : nullptr;
  return s;
}

// Install, uninstall and reinstall of a native interface of type T under T's GUID.
template <class T>
EFI_STATUS ShellInstallProtocol(EFI_HANDLE* Handle, T* Interface) {
  return gImage.BootServices->InstallProtocolInterface(Handle, &ProtocolGuid<T>, EFI_NATIVE_INTERFACE, Interface);
}
template <class T>
EFI_STATUS ShellUninstallProtocol(EFI_HANDLE Handle, T* Interface) {
  return gImage.BootServices->UninstallProtocolInterface(Handle, &ProtocolGuid<T>, Interface);
}
template <class T>
EFI_STATUS ShellReinstallProtocol(EFI_HANDLE Handle, T* Old, T* New) {
  return gImage.BootServices->ReinstallProtocolInterface(Handle, &ProtocolGuid<T>, Old, New);
}

// T opened (GET_PROTOCOL) on Handle for Agent for as long as the object lives; closed when it
// goes out of scope.
template <class T>
class ShellOpenedProtocol {
 public:
  ShellOpenedProtocol(EFI_HANDLE Handle, EFI_HANDLE Agent) : Handle_(Handle), Agent_(Agent) {
    Status_ = ShellOpenProtocolGet(Handle, Agent, &Interface_);
  }
  ~ShellOpenedProtocol() {
    if (Status_ == EFI_SUCCESS) gImage.BootServices->CloseProtocol(Handle_, &ProtocolGuid<T>, Agent_, nullptr);
  }
  ShellOpenedProtocol(const ShellOpenedProtocol&) = delete;
  ShellOpenedProtocol& operator=(const ShellOpenedProtocol&) = delete;

  EFI_STATUS Status() const { return Status_; }
  T* Get() const { return Interface_; }
  T* operator->() const { return Interface_; }

 private:
  EFI_HANDLE Handle_;
  EFI_HANDLE Agent_;
  EFI_STATUS Status_;
  T* Interface_ = nullptr;
};

// The record that holds an interface at Offset (offsetof the member), found from the
// interface's address, or NULL when the record's Signature is not Record::kSignature: an
// interface that is not one of ours.
template <class Record, UINTN Offset, class Interface>
Record* ShellInterfaceRecord(Interface* This) {
  if (This == nullptr) return nullptr;
  auto* record = reinterpret_cast<Record*>(reinterpret_cast<UINT8*>(This) - Offset);
  return record->Signature == Record::kSignature ? record : nullptr;
}

// Runs Action when the scope ends, unless dismissed.
template <class Action>
class ShellScopeExit {
 public:
  explicit ShellScopeExit(Action Run) : Run_(Run) {}
  ~ShellScopeExit() {
    if (Armed_) Run_();
  }
  ShellScopeExit(const ShellScopeExit&) = delete;
  ShellScopeExit& operator=(const ShellScopeExit&) = delete;
  VOID Dismiss() { Armed_ = FALSE; }

 private:
  Action Run_;
  BOOLEAN Armed_ = TRUE;
};
