// The iSCSI initiator as a driver: entry and unload, the binding (one session per NIC with a
// TCP4 service), exit boot services, the initiator-name protocol and the component names.
#include <stddef.h>

#include "network/iscsi/IscsiForm.h"
#include "network/iscsi/IscsiInternal.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Protocols.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Tcp4.h"

namespace {

// Binds one iSCSI session to each NIC that offers TCP4 and publishes it as a child handle for SCSI
// pass-through. efi_main installs the binding, the name protocols and the setup form; Supported
// screens a NIC, Start builds an IscsiDriverContext, reads the stored records, runs DHCP if asked
// and logs in. The context hangs on the NIC through a private tag, and Stop and the other methods
// get back to it from the tag or from the pass-through interface by subtracting the member's
// offset. Stop works in two rounds, children first and then the NIC, and Unload reaches it by
// disconnecting what the driver holds.
constexpr EFI_GUID kIscsiClientFileGuid = {0x5c1e7a2b, 0x93d4, 0x4f61, {0xa8, 0x0e, 0x2d, 0x47, 0xc3, 0x19, 0x6b, 0xf5}};
// The DHCP4 service binding, asked for by Supported on NICs configured for DHCP.
constexpr EFI_GUID kDhcp4ServiceBindingGuid = {0x9d9a39d8, 0xbd42, 0x4a73, {0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80}};
constexpr UINTN kMacStringSize = ISCSI_MAC_STRING_SIZE;

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }
EFI_RUNTIME_SERVICES* Rt() { return gImage.RuntimeServices; }

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL* Remaining);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL* Remaining);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE* Children);
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** Name);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8* Language, CHAR16** Name);
EFI_STATUS EFIAPI InitiatorNameGet(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
EFI_STATUS EFIAPI InitiatorNameSet(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);

// efi_main fills in the two null handles before installing this. NicMacString and
// GetControllerName use the binding handle from here as the agent for their protocol opens.
EFI_DRIVER_BINDING_PROTOCOL gBinding = {Supported, Start, Stop, 0x0a, nullptr, nullptr};
EFI_COMPONENT_NAME_PROTOCOL gName = {GetDriverName, GetControllerName, "eng"};
// Both name protocols share the same two functions, hence the casts; the functions tell their
// callers apart by comparing This with gName. The older protocol uses three-letter language codes,
// the newer one codes such as "en".
EFI_COMPONENT_NAME2_PROTOCOL gName2 = {reinterpret_cast<decltype(EFI_COMPONENT_NAME2_PROTOCOL::GetDriverName)>(GetDriverName),
                                       reinterpret_cast<decltype(EFI_COMPONENT_NAME2_PROTOCOL::GetControllerName)>(GetControllerName),
                                       "en"};
ComponentNameEntry gDriverNames[] = {{const_cast<CHAR8*>("eng;en"), const_cast<CHAR16*>(u"iSCSI Driver")}, {nullptr, nullptr}};
// Holds the name of the controller last asked about. GetControllerName rebuilds it and Unload
// frees it.
ComponentNameEntry* gControllerNames;
EFI_ISCSI_INITIATOR_NAME_PROTOCOL gInitiatorName = {InitiatorNameGet, InitiatorNameSet};

// Start copies this into each context and then points the leading null Mode at that context's own
// mode data.
const EFI_EXT_SCSI_PASS_THRU_PROTOCOL IscsiPassThruTemplate = {
    nullptr,           IscsiPassThru,     IscsiGetNextTargetLun, IscsiBuildDevicePath,
    IscsiGetTargetLun, IscsiResetChannel, IscsiResetTargetLun,   IscsiGetNextTarget};

// Tag is the address of the TagAnchor member, so subtracting its offset gives the context. NULL
// means that the signature does not match, as after Stop has cleared it.
IscsiDriverContext* ContextFromTag(VOID* Tag) {
  auto* C = reinterpret_cast<IscsiDriverContext*>(static_cast<UINT8*>(Tag) - offsetof(IscsiDriverContext, TagAnchor));
  return C->Signature == ISCSI_DRIVER_CONTEXT_SIGNATURE ? C : nullptr;
}

// Builds the variable name under which a NIC's records are stored, from its MAC address and VLAN.
// IscsiDeviceListReconcile forms the names it deletes with the same IscsiMacString, so both must
// keep using it. Text must hold kMacStringSize characters.
EFI_STATUS NicMacString(EFI_HANDLE Controller, CHAR16* Text) {
  EFI_MAC_ADDRESS Mac{};
  UINTN MacSize = 0;
  EFI_STATUS St = QueryNicMacAddress(Controller, gBinding.DriverBindingHandle, &Mac, &MacSize);
  if (EFI_ERROR(St)) return St;
  return IscsiMacString(Text, kMacStringSize, Mac.Addr, MacSize, QueryNicVlanId(Controller));
}

// Reads a per-NIC record of exactly Size bytes.
EFI_STATUS ReadRecord(const CHAR16* Name, const EFI_GUID* Guid, VOID* Record, UINTN Size) {
  // Goes in as the buffer's capacity and comes back as the stored size. A longer record fails in
  // GetVariable itself; a shorter one is read without error and is refused by the comparison, by
  // which time part of Record has been overwritten.
  UINTN Got = Size;
  EFI_STATUS St = Rt()->GetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), nullptr, &Got, Record);
  if (!EFI_ERROR(St) && Got != Size) return EFI_BAD_BUFFER_SIZE;
  return St;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  // The tag is installed by Start and removed by Stop, so finding it means a context already
  // exists for this NIC.
  if (!EFI_ERROR(Bs()->OpenProtocol(Controller, &ISCSI_CONTROLLER_TAG_GUID, nullptr, This->DriverBindingHandle, Controller,
                                    EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_ALREADY_STARTED;
  if (EFI_ERROR(Bs()->OpenProtocol(Controller, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, nullptr,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_UNSUPPORTED;
  // A remaining path is accepted only if it has an iSCSI node somewhere before its end.
  if (Remaining != nullptr) {
    const EFI_DEVICE_PATH_PROTOCOL* Node = Remaining;
    while (!DevicePathIsEnd(Node) && !(Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_ISCSI_DP)) {
      const UINTN Length = UINTN(Node->Length[0]) | UINTN(Node->Length[1]) << 8;
      // A node shorter than its own header is malformed, and one of length zero would keep this
      // loop on the same node for ever.
      if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_UNSUPPORTED;
      Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + Length);
    }
    if (DevicePathIsEnd(Node)) return EFI_UNSUPPORTED;
  }
  CHAR16 MacText[kMacStringSize];
  IscsiSessionConfigRecord Config;
  // Refuses a NIC only when its record can be read, is enabled, wants DHCP and there is no DHCP4
  // service yet. A NIC with no readable record is still accepted, so that Start can give it an
  // entry in the setup form.
  if (!EFI_ERROR(NicMacString(Controller, MacText)) &&
      !EFI_ERROR(ReadRecord(MacText, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &Config, sizeof Config)) &&
      Config.Enabled && Config.InitiatorInfoFromDhcp &&
      EFI_ERROR(Bs()->OpenProtocol(Controller, &kDhcp4ServiceBindingGuid, nullptr, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// The connection is aborted before the operating system takes over. Memory services are off
// limits here (they would change the memory map the loader holds), so nothing is freed or
// closed: the records die with boot services.
VOID EFIAPI ExitBootNotify(EFI_EVENT, VOID* Context) {
  auto* C = static_cast<IscsiDriverContext*>(Context);
  // Only a logged-in session has its connections closed. The state set at the end makes a repeated
  // signal do nothing, which matters because a loader may call ExitBootServices again after a
  // failed attempt.
  if (C->Session.State != SessionLoggedIn) return;
  for (ListLink* L = C->Session.Connections.ForwardLink; L != &C->Session.Connections; L = L->ForwardLink)
    TcpChannelClose(&ListRecord<IscsiConnection>(L, offsetof(IscsiConnection, Link))->Channel);
  C->Session.State = SessionFailed;
}

// The child's path: the TCP4 child's path with its IPv4 node showing how we are addressed.
EFI_STATUS BuildChildPath(IscsiDriverContext* C) {
  // Takes the first connection without checking for an empty list, so this may run only after a
  // successful login.
  auto* Conn = ListRecord<IscsiConnection>(C->Session.Connections.ForwardLink, offsetof(IscsiConnection, Link));
  EFI_DEVICE_PATH_PROTOCOL* Tcp = HandleDevicePath(Conn->Channel.ChildHandle);
  if (Tcp == nullptr) return EFI_NOT_FOUND;
  // Walked here rather than through the path utilities, which a platform may lack.
  UINTN Size = 0;
  for (const UINT8* At = reinterpret_cast<const UINT8*>(Tcp);;) {
    const auto* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(At);
    const UINTN Length = UINTN(Node->Length[0]) | UINTN(Node->Length[1]) << 8;
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    // The length is added before the test for the end node, so the copy includes the terminating
    // node.
    Size += Length;
    if (DevicePathIsEnd(Node)) break;
    At += Length;
  }
  auto* Copy = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolDuplicate(Size, Tcp));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  for (EFI_DEVICE_PATH_PROTOCOL* Node = Copy; !DevicePathIsEnd(Node);) {
    const UINTN Length = UINTN(Node->Length[0]) | UINTN(Node->Length[1]) << 8;
    // 19 bytes reach just past StaticIpAddress: a 4-byte header, two 4-byte addresses, two 2-byte
    // ports, a 2-byte protocol and the flag. Shorter nodes lack the fields written here. Gateway
    // and mask come after them and are written only when the node has the full size.
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_IPv4_DP && Length >= 19) {
      auto* Ip = reinterpret_cast<IPv4_DEVICE_PATH*>(Node);
      // Cleared so that the published path does not depend on the local port this one connection
      // happened to use.
      Ip->LocalPort = 0;
      Ip->StaticIpAddress = C->Session.Config.InitiatorInfoFromDhcp ? FALSE : TRUE;
      if (Length == sizeof(IPv4_DEVICE_PATH)) {
        MemCopy(&Ip->GatewayIpAddress, C->Session.Config.Gateway, 4);
        MemCopy(&Ip->SubnetMask, C->Session.Config.SubnetMask, 4);
      }
      break;
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(Node) + Length);
  }
  // The context owns the copy from here on; Stop frees it after taking the protocol off the child
  // handle.
  C->ChildDevicePath = Copy;
  return EFI_SUCCESS;
}

// Everything up to the tag is undone on failure. Once the NIC is tagged, a failure drops only the
// session: context, tag and form entry stay until Stop, and Supported answers EFI_ALREADY_STARTED
// in the meantime.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  auto* C = static_cast<IscsiDriverContext*>(PoolAllocateZeroed(sizeof(IscsiDriverContext)));
  if (C == nullptr) return EFI_OUT_OF_RESOURCES;
  C->Signature = ISCSI_DRIVER_CONTEXT_SIGNATURE;
  C->ImageHandle = This->DriverBindingHandle;
  C->Controller = Controller;
  if (EFI_ERROR(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ExitBootNotify, C, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
                                    &C->ExitBootEvent))) {
    PoolFree(C);
    return EFI_OUT_OF_RESOURCES;
  }
  C->PassThru = IscsiPassThruTemplate;
  C->PassThruMode.AdapterId = 2;
  C->PassThruMode.Attributes = EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL;
  C->PassThruMode.IoAlign = 4;
  C->PassThru.Mode = &C->PassThruMode;
  // ChildHandle is still null, so this creates the handle. The pass-through protocol is there
  // before login, while the device path is added only once a session is up.
  if (EFI_ERROR(Bs()->InstallProtocolInterface(&C->ChildHandle, &ProtocolGuid<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>,
                                               EFI_NATIVE_INTERFACE, &C->PassThru))) {
    Bs()->CloseEvent(C->ExitBootEvent);
    PoolFree(C);
    return EFI_OUT_OF_RESOURCES;
  }
  IscsiSession* S = &C->Session;
  S->Signature = ISCSI_SESSION_SIGNATURE;
  IscsiSessionSetDefaults(S, FALSE);

  // This child is kept for the whole binding and is separate from the one a connection uses.
  // Opening its TCP4 protocol by driver on behalf of the NIC records the link through which Stop,
  // GetControllerName and Unload find their way back.
  EFI_STATUS St = OpenServiceChild(Controller, C->ImageHandle, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, &C->TcpChild);
  if (!EFI_ERROR(St)) {
    VOID* Tcp = nullptr;
    St = Bs()->OpenProtocol(C->TcpChild, &ProtocolGuid<EFI_TCP4_PROTOCOL>, &Tcp, C->ImageHandle, Controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  // Tagging comes last among the steps that can be undone here, since from then on the NIC counts
  // as started.
  if (!EFI_ERROR(St))
    St = Bs()->InstallProtocolInterface(&Controller, &ISCSI_CONTROLLER_TAG_GUID, EFI_NATIVE_INTERFACE, &C->TagAnchor);
  if (EFI_ERROR(St)) {
    // Nothing tags the controller yet, so no Stop will come for it: undo everything here.
    if (C->TcpChild != nullptr) {
      Bs()->CloseProtocol(C->TcpChild, &ProtocolGuid<EFI_TCP4_PROTOCOL>, C->ImageHandle, Controller);
      CloseServiceChild(Controller, C->ImageHandle, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, C->TcpChild);
    }
    Bs()->UninstallProtocolInterface(C->ChildHandle, &ProtocolGuid<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>, &C->PassThru);
    Bs()->CloseEvent(C->ExitBootEvent);
    PoolFree(C);
    return St;
  }

  // Done before any record is read, so a NIC that has no settings yet or is disabled still appears
  // in the form.
  IscsiFormPortUpdate(C->ImageHandle, Controller, TRUE);

  CHAR16 MacText[kMacStringSize];
  S->InitiatorNameSize = ISCSI_NAME_MAX_SIZE;
  // Passed as the capacity and returned as the size of the stored name, which then replaces the
  // maximum in the session.
  UINTN NameSize = ISCSI_NAME_MAX_SIZE;
  St = InitiatorNameGet(&gInitiatorName, &NameSize, S->InitiatorName);
  S->InitiatorNameSize = NameSize;
  // Each step runs only if those before it succeeded, so St keeps the first error. A disabled NIC
  // ends with EFI_NOT_STARTED, and a missing or wrongly sized authentication record also prevents
  // the login.
  if (!EFI_ERROR(St)) St = NicMacString(Controller, MacText);
  if (!EFI_ERROR(St)) St = ReadRecord(MacText, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &S->Config, sizeof S->Config);
  if (!EFI_ERROR(St) && !S->Config.Enabled) St = EFI_NOT_STARTED;
  if (!EFI_ERROR(St)) St = ReadRecord(MacText, &ISCSI_AUTH_VARIABLE_GUID, &S->AuthConfig, sizeof S->AuthConfig);
  // Names and secrets are used as texts: a record without terminators is cut, never over-read.
  S->Config.TargetName[ISCSI_NAME_MAX_SIZE - 1] = '\0';
  S->AuthConfig.CHAPName[ISCSI_CHAP_NAME_SIZE - 1] = '\0';
  S->AuthConfig.ReverseCHAPName[ISCSI_CHAP_NAME_SIZE - 1] = '\0';
  S->InitiatorName[ISCSI_NAME_MAX_SIZE - 1] = '\0';
  // Has to come after the record is read and before login: the lease replaces the stored local
  // addresses and, if the settings ask for it, the root path replaces the target.
  if (!EFI_ERROR(St) && S->Config.InitiatorInfoFromDhcp) St = IscsiDhcpStep(C->ImageHandle, Controller, S);
  if (!EFI_ERROR(St)) {
    St = IscsiLoginRun(C);
    // EFI_MEDIA_CHANGED earns exactly one more attempt. A second one is an ordinary failure, so
    // the login cannot repeat endlessly.
    if (St == EFI_MEDIA_CHANGED) St = IscsiLoginRun(C);
  }
  // The path can be built only now, because it is derived from the TCP child of the connection
  // that the login opened.
  if (!EFI_ERROR(St) && S->State == SessionLoggedIn) {
    if (EFI_ERROR(BuildChildPath(C))) {
      IscsiSessionDrop(S);
      return St;
    }
    St = Bs()->InstallProtocolInterface(&C->ChildHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, EFI_NATIVE_INTERFACE,
                                        C->ChildDevicePath);
    if (!EFI_ERROR(St)) {
      VOID* Tcp = nullptr;
      // Records the child handle as a child controller of the TCP4 instance. The firmware uses
      // this link to pass the child to Stop, and GetControllerName checks for it before naming a
      // child.
      St = Bs()->OpenProtocol(C->TcpChild, &ProtocolGuid<EFI_TCP4_PROTOCOL>, &Tcp, C->ImageHandle, C->ChildHandle,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(St))
        Bs()->UninstallMultipleProtocolInterfaces(C->ChildHandle, &ProtocolGuid<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>,
                                                  &C->PassThru, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>,
                                                  C->ChildDevicePath, nullptr);
    }
    if (!EFI_ERROR(St)) {
      PublishBootFirmwareTable(C->ImageHandle);
      return EFI_SUCCESS;
    }
  }
  // Reached when a step after the tagging failed. The session's connections go, but the context
  // remains for Stop.
  IscsiSessionDrop(S);
  return St;
}

// The firmware first calls this with the child handles and then with a count of zero. The first
// round only closes the child's opens of TCP4 and leaves the context intact; the second takes
// everything down.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE* Children) {
  if (Count > 0) {
    VOID* Iface = nullptr;
    if (EFI_ERROR(Bs()->OpenProtocol(Children[0], &ProtocolGuid<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>, &Iface,
                                     This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
      return EFI_DEVICE_ERROR;
    // The interface is the PassThru member inside the context, so its offset leads back to the
    // context.
    auto* C = reinterpret_cast<IscsiDriverContext*>(static_cast<UINT8*>(Iface) - offsetof(IscsiDriverContext, PassThru));
    Bs()->CloseProtocol(C->TcpChild, &ProtocolGuid<EFI_TCP4_PROTOCOL>, C->ImageHandle, C->ChildHandle);
    if (!ListIsEmpty(&C->Session.Connections)) {
      auto* Conn = ListRecord<IscsiConnection>(C->Session.Connections.ForwardLink, offsetof(IscsiConnection, Link));
      Bs()->CloseProtocol(Conn->Channel.ChildHandle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, C->ImageHandle, C->ChildHandle);
    }
    return EFI_SUCCESS;
  }
  // Handed the TCP4 child through which we hold the NIC, or the NIC itself.
  EFI_HANDLE Nic = Controller;
  VOID* Tag = nullptr;
  if (EFI_ERROR(Bs()->OpenProtocol(Nic, &ISCSI_CONTROLLER_TAG_GUID, &Tag, This->DriverBindingHandle, Nic,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    // When the handle carries no tag it is taken for the TCP4 child, and the NIC is looked up as
    // the controller for which that child's protocol was opened. This is the route taken when
    // Unload disconnects the child.
    Nic = FindDriverControllerHandle(Controller, &ProtocolGuid<EFI_TCP4_PROTOCOL>);
    if (Nic == nullptr ||
        EFI_ERROR(Bs()->OpenProtocol(Nic, &ISCSI_CONTROLLER_TAG_GUID, &Tag, This->DriverBindingHandle, Nic,
                                     EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
      return EFI_DEVICE_ERROR;
  }
  IscsiDriverContext* C = ContextFromTag(Tag);
  if (C == nullptr) return EFI_DEVICE_ERROR;
  // The session first: its connection is a child of the same service.
  IscsiSessionDrop(&C->Session);
  if (C->TcpChild != nullptr) {
    // The child's protocol can be open twice, for the child handle and for the NIC. Both are
    // closed before the service child is destroyed; closing one that is not open just returns an
    // error, which is ignored.
    Bs()->CloseProtocol(C->TcpChild, &ProtocolGuid<EFI_TCP4_PROTOCOL>, C->ImageHandle, C->ChildHandle);
    Bs()->CloseProtocol(C->TcpChild, &ProtocolGuid<EFI_TCP4_PROTOCOL>, C->ImageHandle, Nic);
    CloseServiceChild(Nic, C->ImageHandle, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, C->TcpChild);
    C->TcpChild = nullptr;
  }
  IscsiFormPortUpdate(C->ImageHandle, Nic, FALSE);
  Bs()->UninstallProtocolInterface(Nic, &ISCSI_CONTROLLER_TAG_GUID, &C->TagAnchor);
  EFI_STATUS Result = EFI_SUCCESS;
  // NULL when no login has ever got as far as building a path.
  if (C->ChildDevicePath != nullptr) {
    Result = Bs()->UninstallProtocolInterface(C->ChildHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, C->ChildDevicePath);
    // If the uninstall is refused, the path is still published on the handle, so neither it nor
    // the context may be freed.
    if (EFI_ERROR(Result)) return Result;
    PoolFree(C->ChildDevicePath);
    C->ChildDevicePath = nullptr;
  }
  if (C->ChildHandle != nullptr)
    Result = Bs()->UninstallProtocolInterface(C->ChildHandle, &ProtocolGuid<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>, &C->PassThru);
  if (C->ExitBootEvent != nullptr) Bs()->CloseEvent(C->ExitBootEvent);
  C->Signature = 0;
  PoolFree(C);
  // Run again now that this NIC's tag and context are gone, as Start runs it when a session comes
  // up.
  PublishBootFirmwareTable(This->DriverBindingHandle);
  return Result;
}

// BufferSize is the capacity on entry and the stored size on return. If the buffer is too small,
// the call fails with EFI_BUFFER_TOO_SMALL and BufferSize holds the size needed. Start calls this
// directly to load the session's name.
EFI_STATUS EFIAPI InitiatorNameGet(EFI_ISCSI_INITIATOR_NAME_PROTOCOL*, UINTN* BufferSize, VOID* Buffer) {
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  return Rt()->GetVariable(const_cast<CHAR16*>(u"I_NAME"), const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID),
                           nullptr, BufferSize, Buffer);
}

// BufferSize counts the terminator, so "abc" arrives as 4 and three characters go to
// IscsiNameNormalize. That call is given the caller's own buffer, and what the buffer holds
// afterwards is stored. An oversized name is refused with the limit written back to BufferSize.
EFI_STATUS EFIAPI InitiatorNameSet(EFI_ISCSI_INITIATOR_NAME_PROTOCOL*, UINTN* BufferSize, VOID* Buffer) {
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize > ISCSI_NAME_MAX_SIZE) {
    *BufferSize = ISCSI_NAME_MAX_SIZE;
    return EFI_INVALID_PARAMETER;
  }
  // Must come before the subtraction below, which would wrap for zero. A zero size would also make
  // SetVariable delete the name instead of setting it.
  if (*BufferSize == 0) return EFI_PROTOCOL_ERROR;
  EFI_STATUS St = IscsiNameNormalize(static_cast<CHAR8*>(Buffer), *BufferSize - 1);
  if (EFI_ERROR(St)) return St;
  return Rt()->SetVariable(const_cast<CHAR16*>(u"I_NAME"), const_cast<EFI_GUID*>(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID),
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, *BufferSize, Buffer);
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (This->SupportedLanguages == nullptr) return EFI_UNSUPPORTED;
  // The last argument is TRUE for the older protocol and tells the lookup which kind of language
  // code it has been given.
  return ComponentNameTableLookup(Language, This->SupportedLanguages, gDriverNames, Name, This == &gName);
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8* Language, CHAR16** Name) {
  if (Controller == nullptr) return EFI_UNSUPPORTED;
  // Controller is expected to be the TCP4 child handle, not the NIC; the NIC is the controller
  // that holds it through this driver.
  EFI_HANDLE Nic = FindDriverControllerHandle(Controller, &ProtocolGuid<EFI_TCP4_PROTOCOL>);
  if (Nic == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS St = Bs()->OpenProtocol(Nic, &ISCSI_CONTROLLER_TAG_GUID, nullptr, gBinding.DriverBindingHandle, Nic,
                                     EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(St)) return St;
  // With a child given, the name is built afresh for its NIC. Without one, the answer comes from
  // the table left by an earlier call, or is EFI_UNSUPPORTED if there is none.
  if (Child != nullptr) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Info = nullptr;
    UINTN InfoCount = 0;
    BOOLEAN Found = FALSE;
    if (!EFI_ERROR(Bs()->OpenProtocolInformation(Controller, &ProtocolGuid<EFI_TCP4_PROTOCOL>, &Info, &InfoCount))) {
      // Accepts Child only if it has the TCP4 protocol open as a child controller, the link Start
      // makes after a login.
      for (UINTN I = 0; I < InfoCount; ++I)
        Found = Found || (Info[I].ControllerHandle == Child && (Info[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
      Bs()->FreePool(Info);
    }
    if (!Found) return EFI_UNSUPPORTED;
    VOID* PassThru = nullptr;
    St = Bs()->HandleProtocol(Child, &ProtocolGuid<EFI_EXT_SCSI_PASS_THRU_PROTOCOL>, &PassThru);
    if (EFI_ERROR(St)) return St;
    if (PassThru == nullptr) return EFI_INVALID_PARAMETER;
    CHAR16 Mac[kMacStringSize];
    St = NicMacString(Nic, Mac);
    if (EFI_ERROR(St)) return St;
    CHAR16 Text[150];
    FormatWide(Text, sizeof Text, u"iSCSI IPv4 (MacString=%s)", Mac);
    // The old table is dropped first because the text depends on the NIC. The same text is then
    // added once for each protocol's language list.
    ComponentNameTableFree(gControllerNames);
    gControllerNames = nullptr;
    St = ComponentNameTableAdd("eng", gName.SupportedLanguages, &gControllerNames, Text, TRUE);
    if (!EFI_ERROR(St)) St = ComponentNameTableAdd("en", gName2.SupportedLanguages, &gControllerNames, Text, FALSE);
    if (EFI_ERROR(St)) return St;
  }
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (gControllerNames == nullptr || This->SupportedLanguages == nullptr) return EFI_UNSUPPORTED;
  return ComponentNameTableLookup(Language, This->SupportedLanguages, gControllerNames, Name, This == &gName);
}

// Disconnects each TCP4 handle the driver holds, which brings on Stop, and only then removes the
// protocols. A failed disconnect ends the unload with the driver still installed and its form
// still published.
EFI_STATUS EFIAPI Unload(EFI_HANDLE ImageHandle) {
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS St = Bs()->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_TCP4_PROTOCOL>, nullptr, &Count, &Handles);
  // No TCP4 handles at all means there is nothing to disconnect, and the unload goes on.
  if (St == EFI_NOT_FOUND) Count = 0;
  else if (EFI_ERROR(St)) return St;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Info = nullptr;
    UINTN InfoCount = 0;
    BOOLEAN Ours = FALSE;
    if (!EFI_ERROR(Bs()->OpenProtocolInformation(Handles[I], &ProtocolGuid<EFI_TCP4_PROTOCOL>, &Info, &InfoCount))) {
      // Opens are recorded under the binding handle, which efi_main sets to the image handle, so
      // comparing with ImageHandle finds them.
      for (UINTN J = 0; J < InfoCount; ++J)
        Ours = Ours || (Info[J].AgentHandle == ImageHandle && (Info[J].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER));
      Bs()->FreePool(Info);
    }
    if (!Ours) continue;
    St = Bs()->DisconnectController(Handles[I], ImageHandle, nullptr);
    if (EFI_ERROR(St)) {
      Bs()->FreePool(Handles);
      return St;
    }
  }
  if (Handles != nullptr) Bs()->FreePool(Handles);
  IscsiFormUnpublish();
  St = Bs()->UninstallMultipleProtocolInterfaces(ImageHandle, &ProtocolGuid<EFI_COMPONENT_NAME_PROTOCOL>, &gName,
                                                 &ProtocolGuid<EFI_COMPONENT_NAME2_PROTOCOL>, &gName2,
                                                 &ProtocolGuid<EFI_DRIVER_BINDING_PROTOCOL>, &gBinding,
                                                 &ProtocolGuid<EFI_ISCSI_INITIATOR_NAME_PROTOCOL>, &gInitiatorName, nullptr);
  // UninstallMultipleProtocolInterfaces puts everything back if one removal fails. The name table
  // is therefore freed only on success, since GetControllerName may otherwise still be called.
  if (!EFI_ERROR(St)) {
    ComponentNameTableFree(gControllerNames);
    gControllerNames = nullptr;
  }
  return St;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // Has to come first, because Bs() and Rt() read the service tables from gImage.
  UefiImageInit(ImageHandle, SystemTable, &kIscsiClientFileGuid);
  gControllerNames = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (!EFI_ERROR(HandleProtocol(ImageHandle, &Loaded))) Loaded->Unload = Unload;
  // One initiator per system.
  if (ProtocolFind<EFI_ISCSI_INITIATOR_NAME_PROTOCOL>() != nullptr) return EFI_ACCESS_DENIED;
  // Set before the binding is installed, since the firmware may use it from that moment on.
  gBinding.ImageHandle = gBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS St = Bs()->InstallMultipleProtocolInterfaces(&Handle, &ProtocolGuid<EFI_DRIVER_BINDING_PROTOCOL>, &gBinding,
                                                          &ProtocolGuid<EFI_COMPONENT_NAME_PROTOCOL>, &gName,
                                                          &ProtocolGuid<EFI_COMPONENT_NAME2_PROTOCOL>, &gName2, nullptr);
  if (EFI_ERROR(St)) return St;
  // This protocol also marks the system as having an initiator: a second one finds it in the check
  // above and gives up.
  St = Bs()->InstallProtocolInterface(&Handle, &ProtocolGuid<EFI_ISCSI_INITIATOR_NAME_PROTOCOL>, EFI_NATIVE_INTERFACE,
                                      &gInitiatorName);
  if (!EFI_ERROR(St)) {
    // If publishing the form fails, the initiator name is removed here and the remaining protocols
    // just below, so a failed entry leaves none of them installed.
    St = IscsiFormPublish(ImageHandle);
    if (EFI_ERROR(St))
      Bs()->UninstallProtocolInterface(Handle, &ProtocolGuid<EFI_ISCSI_INITIATOR_NAME_PROTOCOL>, &gInitiatorName);
  }
  if (EFI_ERROR(St))
    Bs()->UninstallMultipleProtocolInterfaces(Handle, &ProtocolGuid<EFI_DRIVER_BINDING_PROTOCOL>, &gBinding,
                                              &ProtocolGuid<EFI_COMPONENT_NAME_PROTOCOL>, &gName,
                                              &ProtocolGuid<EFI_COMPONENT_NAME2_PROTOCOL>, &gName2, nullptr);
  return St;
}
