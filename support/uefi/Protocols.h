// Typed protocol access: the interface type names its GUID (EFI_GUID_OF in its header), so a
// caller never pairs a GUID with a cast by hand.
#pragma once

#include "support/uefi/ImageContext.h"

// The interface of T on Handle (HandleProtocol); *Interface is NULL unless it succeeds.
template <class T>
EFI_STATUS HandleProtocol(EFI_HANDLE Handle, T** Interface) {
  *Interface = nullptr;
  if (gImage.BootServices == nullptr) return EFI_NOT_READY;
  VOID* found = nullptr;
  EFI_STATUS status = gImage.BootServices->HandleProtocol(Handle, &ProtocolGuid<T>, &found);
  if (!EFI_ERROR(status)) *Interface = static_cast<T*>(found);
  return status;
}

// One OpenProtocol of T, closed (CloseProtocol with the same agent and controller) when the
// record goes out of scope; Keep() hands the opening on instead (a driver's BY_DRIVER open,
// closed again at its Stop). A failed open holds nothing and closes nothing.
template <class T>
class ProtocolOpening {
 public:
  ProtocolOpening(EFI_HANDLE OnHandle, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes)
      : Handle(OnHandle), Agent(AgentHandle), Controller(ControllerHandle) {
    if (gImage.BootServices == nullptr) {
      Result = EFI_NOT_READY;
      return;
    }
    VOID* found = nullptr;
    Result = gImage.BootServices->OpenProtocol(Handle, &ProtocolGuid<T>, &found, Agent, Controller, Attributes);
    if (!EFI_ERROR(Result)) Iface = static_cast<T*>(found);
  }
  ProtocolOpening(ProtocolOpening&& Other)
      : Handle(Other.Handle),
        Agent(Other.Agent),
        Controller(Other.Controller),
        Iface(Other.Iface),
        Result(Other.Result) {
    Other.Iface = nullptr;
  }
  ProtocolOpening(const ProtocolOpening&) = delete;
  ProtocolOpening& operator=(const ProtocolOpening&) = delete;
  ProtocolOpening& operator=(ProtocolOpening&&) = delete;
  ~ProtocolOpening() { (void)Close(); }

  EFI_STATUS Status() const { return Result; }
  // NULL unless the open succeeded (and while not closed or kept).
  T* Interface() const { return Iface; }
  T* operator->() const { return Iface; }
  explicit operator bool() const { return Iface != nullptr; }

  // The interface, left open past this record.
  T* Keep() {
    T* kept = Iface;
    Iface = nullptr;
    return kept;
  }
  // Closes now; EFI_SUCCESS when nothing is held.
  EFI_STATUS Close() {
    if (Iface == nullptr) return EFI_SUCCESS;
    Iface = nullptr;
    return gImage.BootServices->CloseProtocol(Handle, &ProtocolGuid<T>, Agent, Controller);
  }

 private:
  EFI_HANDLE Handle;
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  T* Iface = nullptr;
  EFI_STATUS Result = EFI_SUCCESS;
};

template <class T>
ProtocolOpening<T> OpenProtocol(EFI_HANDLE Handle, EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  return ProtocolOpening<T>(Handle, Agent, Controller, Attributes);
}
