/*
 * Helpers that work on NIC and driver handles: they open and close service children, read a MAC
 * address and VLAN id and turn them into text, test for a cable, run deferred calls and detach a
 * driver image. The address and media calls find the simple network interface through
 * SnpHandleOfNic, and the address lookup falls back to a short-lived managed-network child. Boot
 * services come from gImage, so the image set-up has to run before these calls. Lists handed out
 * by boot services are freed here, while the string from FormatNicMacString goes to the caller.
 */
#include "support/net/NicHelpers.h"

#include "support/base/Memory.h"
#include "support/net/DeferredCall.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/ManagedNetwork.h"
#include "uefi/Protocol/ServiceBinding.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// Takes T's interface off Handle; nothing to do when it has none.
template <class T>
EFI_STATUS UninstallIfPresent(EFI_HANDLE Handle) {
  T* iface = nullptr;
  // A failed lookup counts as absent, so a driver without component names does not stop
  // UnloadDriverImage.
  if (EFI_ERROR(HandleProtocol(Handle, &iface))) return EFI_SUCCESS;
  return Bs()->UninstallProtocolInterface(Handle, &ProtocolGuid<T>, iface);
}

// Opening with GET_PROTOCOL needs no matching CloseProtocol, so both callers can simply drop the
// pointer when done.
EFI_STATUS ServiceBindingOf(EFI_HANDLE controller, EFI_HANDLE image, const EFI_GUID* guid,
                            EFI_SERVICE_BINDING_PROTOCOL** binding) {
  if (Bs() == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  return Bs()->OpenProtocol(controller, guid, reinterpret_cast<VOID**>(binding), image, controller,
                            EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// Two upper-case hex digits per byte, with an optional separator, into out (room checked by
// the callers). Returns the characters written.
UINTN WriteHexBytes(CHAR16* out, const UINT8* bytes, UINTN count, CHAR16 separator) {
  constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  UINTN at = 0;
  for (UINTN i = 0; i < count; ++i) {
    // The separator goes before each byte but the first, so n bytes give 3n - 1 characters with
    // one and 2n without.
    if (i > 0 && separator != 0) out[at++] = separator;
    out[at++] = kDigits[bytes[i] >> 4];
    out[at++] = kDigits[bytes[i] & 0xF];
  }
  return at;
}

// "\" and the VLAN id as four upper-case hex digits.
UINTN WriteVlan(CHAR16* out, UINT16 vlan) {
  out[0] = u'\\';
  // Five characters and the terminator always fit in the 12 bytes given.
  (void)ValueToWideText(out + 1, 5 * sizeof(CHAR16), PRINT_HEX | PRINT_ZERO_PAD, vlan, 4);
  // The terminator is not counted: callers continue at out + 5 and end the string themselves. VLAN
  // 100 is written as \0064.
  return 5;
}

// A child handle destroyed by an earlier disconnect in the same walk.
bool HandleIsGone(EFI_HANDLE handle) {
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  // An error is taken to mean that the handle has left the database. On success the list is of no
  // use here but still has to be freed.
  if (EFI_ERROR(Bs()->ProtocolsPerHandle(handle, &guids, &count))) return true;
  PoolFree(guids);
  return false;
}

}  // namespace

EFI_STATUS OpenServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                            EFI_HANDLE* ChildHandle) {
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  EFI_STATUS status = ServiceBindingOf(Controller, Image, ServiceBindingGuid, &binding);
  if (EFI_ERROR(status)) return status;
  // CreateChild reads the handle as well as writing it: null asks for a new handle, while an
  // existing one gets the child's protocol added to it. A caller that wants a fresh child must
  // therefore clear the variable first.
  return binding->CreateChild(binding, ChildHandle);
}

EFI_STATUS CloseServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                             EFI_HANDLE ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  // The binding is looked up afresh, so nothing has to be kept from the opening call, but
  // controller and GUID must be the same as then.
  EFI_STATUS status = ServiceBindingOf(Controller, Image, ServiceBindingGuid, &binding);
  if (EFI_ERROR(status)) return status;
  return binding->DestroyChild(binding, ChildHandle);
}

EFI_HANDLE FindDriverControllerHandle(EFI_HANDLE Handle, const EFI_GUID* Protocol) {
  if (Bs() == nullptr) return nullptr;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(Bs()->OpenProtocolInformation(Handle, Protocol, &entries, &count))) return nullptr;
  EFI_HANDLE controller = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    // The attribute is tested as a bit because a driver may combine BY_DRIVER with EXCLUSIVE. The
    // first match wins; with no match the result stays null.
    if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      controller = entries[i].ControllerHandle;
      break;
    }
  }
  PoolFree(entries);
  return controller;
}

EFI_HANDLE SnpHandleOfNic(EFI_HANDLE Nic, EFI_SIMPLE_NETWORK_PROTOCOL** Snp) {
  if (Bs() == nullptr || Nic == nullptr) return nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
  EFI_HANDLE handle = Nic;
  // Without the interface on the handle itself, LocateDevicePath looks for the nearest handle
  // along its path that has one, as for a child whose path extends the NIC's. The call moves the
  // path pointer forward, which here is just a local copy. On failure Snp is left unwritten.
  if (EFI_ERROR(HandleProtocol(Nic, &snp))) {
    EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Nic);
    if (path == nullptr ||
        EFI_ERROR(Bs()->LocateDevicePath(&ProtocolGuid<EFI_SIMPLE_NETWORK_PROTOCOL>, &path, &handle)) ||
        EFI_ERROR(HandleProtocol(handle, &snp)))
      return nullptr;
  }
  if (Snp != nullptr) *Snp = snp;
  return handle;
}

EFI_STATUS QueryNicMacAddress(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_MAC_ADDRESS* Mac, UINTN* MacSize) {
  if (Controller == nullptr || Mac == nullptr || MacSize == nullptr || Bs() == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
  if (SnpHandleOfNic(Controller, &snp) != nullptr && snp->Mode != nullptr) {
    // The reported size is capped at the room in the address, so a bad value cannot overrun the
    // copy. Clearing first leaves zeros after a 6-byte Ethernet address.
    UINTN size = snp->Mode->HwAddressSize <= sizeof(Mac->Addr) ? snp->Mode->HwAddressSize : sizeof(Mac->Addr);
    MemZero(Mac, sizeof(*Mac));
    MemCopy(Mac->Addr, snp->Mode->CurrentAddress.Addr, size);
    *MacSize = size;
    return EFI_SUCCESS;
  }

  // No SNP reachable: a managed-network child of our own tells the address.
  EFI_HANDLE child = nullptr;
  EFI_STATUS status = OpenServiceChild(Controller, Image, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, &child);
  if (EFI_ERROR(status)) return status;
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = nullptr;
  status = HandleProtocol(child, &mnp);
  if (!EFI_ERROR(status)) {
    EFI_SIMPLE_NETWORK_MODE mode;
    MemZero(&mode, sizeof(mode));
    // The managed-network configuration is not wanted, so null is passed for it and only the NIC's
    // mode is filled in.
    status = mnp->GetModeData(mnp, nullptr, &mode);
    // An unconfigured child still reports the NIC's mode data.
    if (status == EFI_SUCCESS || status == EFI_NOT_STARTED) {
      UINTN size = mode.HwAddressSize <= sizeof(Mac->Addr) ? mode.HwAddressSize : sizeof(Mac->Addr);
      MemZero(Mac, sizeof(*Mac));
      MemCopy(Mac->Addr, mode.CurrentAddress.Addr, size);
      *MacSize = size;
      status = EFI_SUCCESS;
    }
  }
  // The child is destroyed whether or not the address could be read. A read error takes precedence
  // over a closing error; if only the closing fails, the address is already filled in but the call
  // still returns that error.
  EFI_STATUS closed = CloseServiceChild(Controller, Image, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, child);
  return EFI_ERROR(status) ? status : closed;
}

UINT16 QueryNicVlanId(EFI_HANDLE Controller) {
  const EFI_DEVICE_PATH_PROTOCOL* node = HandleDevicePath(Controller);
  // A result of 0 means no VLAN, and a missing or malformed path gives the same answer.
  if (node == nullptr) return 0;
  // Bounded walk: a node shorter than its header ends it, so a corrupt path cannot loop.
  for (UINTN guard = 0; guard < 4096 && !DevicePathIsEnd(node); ++guard) {
    UINT16 length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_VLAN_DP) {
      if (length < sizeof(VLAN_DEVICE_PATH)) return 0;
      const auto* bytes = reinterpret_cast<const UINT8*>(node);
      // The id follows the 4-byte node header, low byte first, and is read by bytes because path
      // nodes need not be aligned: 64 00 in hex gives 100.
      return UINT16(bytes[4] | bytes[5] << 8);
    }
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
  }
  return 0;
}

EFI_STATUS FormatNicMacString(EFI_HANDLE Controller, EFI_HANDLE Image, CHAR16** String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  EFI_MAC_ADDRESS mac;
  UINTN size = 0;
  EFI_STATUS status = QueryNicMacAddress(Controller, Image, &mac, &size);
  if (EFI_ERROR(status)) return status;
  // Each address byte takes two characters of two bytes; the other 12 bytes hold the five VLAN
  // characters and the terminator. A 6-byte address gets 36 bytes, or 18 characters.
  auto* text = static_cast<CHAR16*>(PoolAllocate(4 * size + 12));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN at = WriteHexBytes(text, mac.Addr, size, 0);
  UINT16 vlan = QueryNicVlanId(Controller);
  if (vlan != 0) at += WriteVlan(text + at, vlan);
  text[at] = 0;
  *String = text;
  // The caller now owns the pool string and has to free it. On the error returns above, String is
  // left unwritten.
  return EFI_SUCCESS;
}

EFI_STATUS IscsiMacString(CHAR16* Buffer, UINTN BufferSize, const UINT8* Mac, UINTN MacLength, UINT16 VlanId) {
  if (Buffer == nullptr || (Mac == nullptr && MacLength != 0) || MacLength > sizeof(EFI_MAC_ADDRESS))
    return EFI_INVALID_PARAMETER;
  // The size is counted in characters, not bytes: a 6-byte address with a VLAN needs 17 + 5 + 1 =
  // 23. Length 0 is handled apart because 3 * 0 - 1 would wrap round.
  UINTN needed = (MacLength > 0 ? 3 * MacLength - 1 : 0) + (VlanId != 0 ? 5 : 0) + 1;
  // Checked before the first write, so a buffer that is too small stays untouched.
  if (BufferSize < needed) return EFI_BUFFER_TOO_SMALL;
  UINTN at = WriteHexBytes(Buffer, Mac, MacLength, u'-');
  if (VlanId != 0) at += WriteVlan(Buffer + at, VlanId);
  Buffer[at] = 0;
  return EFI_SUCCESS;
}

// A running NIC is asked directly and restarted if it reports no cable. One that is not running is
// initialised just long enough to read the flag, then taken back to the state it was found in.
EFI_STATUS ProbeNicMedia(EFI_HANDLE Nic, BOOLEAN* MediaPresent) {
  if (MediaPresent == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
  if (SnpHandleOfNic(Nic, &snp) == nullptr || snp->Mode == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_MODE* mode = snp->Mode;
  if (!mode->MediaPresentSupported) return EFI_UNSUPPORTED;
  if (mode->State >= EfiSimpleNetworkMaxState) return EFI_DEVICE_ERROR;

  if (mode->State == EfiSimpleNetworkInitialized) {
    // Only an initialised NIC answers GetStatus; it refreshes MediaPresent.
    EFI_STATUS status = snp->GetStatus(snp, nullptr, nullptr);
    if (EFI_ERROR(status)) return status;
    if (mode->MediaPresent) {
      *MediaPresent = TRUE;
      return EFI_SUCCESS;
    }
    // Some NICs only notice a cable at initialisation: restart, then put the filters back.
    UINT32 setting = mode->ReceiveFilterSetting;
    UINT32 mask = mode->ReceiveFilterMask;
    // Mode is the driver's live data and may change in the restart, so the filters are saved
    // before Shutdown. The count is capped to fit the local array.
    UINT32 mcastCount = mode->MCastFilterCount <= MAX_MCAST_FILTER_CNT ? mode->MCastFilterCount : MAX_MCAST_FILTER_CNT;
    EFI_MAC_ADDRESS mcast[MAX_MCAST_FILTER_CNT];
    MemCopy(mcast, mode->MCastFilter, mcastCount * sizeof(EFI_MAC_ADDRESS));
    // The interface has to pass through its states in this order, from initialised to started to
    // stopped and back up. Each step runs only when the one before it succeeded.
    status = snp->Shutdown(snp);
    if (!EFI_ERROR(status)) status = snp->Stop(snp);
    if (!EFI_ERROR(status)) status = snp->Start(snp);
    if (!EFI_ERROR(status)) status = snp->Initialize(snp, 0, 0);
    if (EFI_ERROR(status)) return status;
    *MediaPresent = mode->MediaPresent;
    // The second argument turns off the supported filters that were not on: setting 0x05 under
    // mask 0x1F gives 0x1A. With no multicast list saved, the list is reset instead of set.
    // MediaPresent is already written, even if this call fails.
    return snp->ReceiveFilters(snp, setting, setting ^ mask, mcastCount == 0 ? TRUE : FALSE, mcastCount,
                               mcastCount == 0 ? nullptr : mcast);
  }

  // Whether this call did the starting decides if it also has to stop the NIC on the way out.
  bool wasStopped = mode->State == EfiSimpleNetworkStopped;
  if (wasStopped) {
    EFI_STATUS status = snp->Start(snp);
    if (EFI_ERROR(status)) {
      (void)snp->Stop(snp);  // best effort: leave it stopped as found
      return status;
    }
  }
  EFI_STATUS status = snp->Initialize(snp, 0, 0);
  if (EFI_ERROR(status)) {
    if (wasStopped) (void)snp->Stop(snp);  // put it back as found; the failure is what counts
    return EFI_DEVICE_ERROR;
  }
  *MediaPresent = mode->MediaPresent;
  status = snp->Shutdown(snp);
  // Stop is tried even after a failed Shutdown, but the earlier error is the one returned.
  if (wasStopped) {
    EFI_STATUS stopped = snp->Stop(snp);
    if (!EFI_ERROR(status)) status = stopped;
  }
  return status;
}

EFI_STATUS DispatchDeferredCalls() {
  // The protocol is looked up on each call, so it may be installed at any time before; until then
  // the answer is EFI_NOT_FOUND.
  DEFERRED_CALL_PROTOCOL* calls = ProtocolFind<DEFERRED_CALL_PROTOCOL>();
  if (calls == nullptr) return EFI_NOT_FOUND;
  return calls->DispatchCalls();
}

EFI_STATUS EFIAPI UnloadDriverImage(EFI_HANDLE Image) {
  if (Bs() == nullptr) return EFI_NOT_READY;
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  // This list is a snapshot: disconnecting a driver can destroy child handles that are still in
  // it, and both loops below have to cope with that.
  EFI_STATUS status = Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;

  for (UINTN i = 0; i < count && !EFI_ERROR(status); ++i) {
    EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
    // A handle that has gone fails the lookup and is passed over like one without a binding. The
    // walk goes on after a match, since one image may have installed several bindings.
    if (EFI_ERROR(HandleProtocol(handles[i], &binding)) || binding->ImageHandle != Image) continue;
    EFI_HANDLE driver = binding->DriverBindingHandle;
    for (UINTN j = 0; j < count && !EFI_ERROR(status); ++j) {
      // The null child asks for the driver to be taken off the controller entirely. Handles it
      // does not manage return success, so the whole list can be tried.
      status = Bs()->DisconnectController(handles[j], driver, nullptr);
      // An invalid parameter is forgiven only when the handle has really vanished; for a live
      // handle it ends the unload with that error.
      if (status == EFI_INVALID_PARAMETER && HandleIsGone(handles[j])) status = EFI_SUCCESS;
    }
    // A driver still attached somewhere keeps its binding, and the image stays loaded.
    if (EFI_ERROR(status)) break;
    // The names come off after the binding, and through the saved driver handle, because the
    // binding is no longer installed by then.
    status = Bs()->UninstallProtocolInterface(driver, &ProtocolGuid<EFI_DRIVER_BINDING_PROTOCOL>, binding);
    if (!EFI_ERROR(status)) status = UninstallIfPresent<EFI_COMPONENT_NAME_PROTOCOL>(driver);
    if (!EFI_ERROR(status)) status = UninstallIfPresent<EFI_COMPONENT_NAME2_PROTOCOL>(driver);
  }
  PoolFree(handles);
  return status;
}
