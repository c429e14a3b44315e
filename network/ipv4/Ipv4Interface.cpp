// Interfaces: one IPv4 address on the NIC each, with its ARP child; the MNP receive cycle.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"

// Creates, addresses and frees reference-counted interfaces and runs their receive cycle. A
// receive record is handed to MNP with an event; the event's notification queues FrameReceived as
// a deferred call, which passes the frame, or an error, to Ipv4HandleFrame. The record lives until
// its packet buffer is released, and an interface has at most one receive outstanding. A new
// interface counts as configured only after Ipv4SetInterfaceAddress succeeds.
DEFERRED_CALL_PROTOCOL* gIpv4DeferredCall;

EFI_STATUS Ipv4QueueCall(DEFERRED_CALL_PROCEDURE Procedure, VOID* Context) {
  if (gIpv4DeferredCall == nullptr) return EFI_NOT_READY;
  return gIpv4DeferredCall->QueueCall(TPL_CALLBACK, Procedure, Context);
}

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

VOID CloseArp(Ipv4Interface* If) {
  if (If->ArpHandle == nullptr) return;
  // Arp may be null here when the child was created but its protocol could not be opened. The
  // protocol is closed before the child is destroyed.
  if (If->Arp) Bs()->CloseProtocol(If->ArpHandle, &ProtocolGuid<EFI_ARP_PROTOCOL>, If->Image, If->Controller);
  If->Arp = nullptr;
  EFI_HANDLE h = If->ArpHandle;
  If->ArpHandle = nullptr;
  CloseServiceChild(If->Controller, If->Image, &ProtocolGuid<EFI_ARP_SERVICE_BINDING_PROTOCOL>, h);
}

VOID FreeReceiveRecord(Ipv4FrameReceiveRecord* R) {
  if (R->Token.Event) Bs()->CloseEvent(R->Token.Event);
  PoolFree(R);
}

// Runs when the packet buffer wrapped around the MNP data is released. Until then MNP must not
// reuse that memory, so the recycle event is signalled only now, and before the record holding its
// pointer is freed.
VOID EFIAPI RecycleFrame(VOID* Argument) {
  auto* R = static_cast<Ipv4FrameReceiveRecord*>(Argument);
  Bs()->SignalEvent(R->Token.Packet.RxData->RecycleEvent);
  FreeReceiveRecord(R);
}

VOID EFIAPI FrameReceived(VOID* Context) {
  auto* R = static_cast<Ipv4FrameReceiveRecord*>(Context);
  // A cancelled receive was detached from its interface, which may be gone by now.
  if (R->Interface) R->Interface->ReceiveRequest = nullptr;
  EFI_MANAGED_NETWORK_RECEIVE_DATA* Rx = R->Token.Packet.RxData;
  if (EFI_ERROR(R->Token.Status) || Rx == nullptr) {
    // A success status without data becomes EFI_DEVICE_ERROR, so the callback never sees a null
    // packet with success.
    R->Callback(R->Context, nullptr, EFI_ERROR(R->Token.Status) ? R->Token.Status : EFI_DEVICE_ERROR, 0);
    FreeReceiveRecord(R);
    return;
  }
  PacketFragment F{Rx->DataLength, static_cast<UINT8*>(Rx->PacketData)};
  PacketBuffer* P = PacketBufferFromFragments(&F, 1, 0, 0, RecycleFrame, R);
  if (P == nullptr) {
    Bs()->SignalEvent(Rx->RecycleEvent);
    R->Callback(R->Context, nullptr, EFI_OUT_OF_RESOURCES, 0);
    FreeReceiveRecord(R);
    return;
  }
  // A broadcast frame caught in promiscuous mode gives 1 | 4 = 5.
  const UINT32 Flag = (Rx->BroadcastFlag ? 1u : 0u) | (Rx->MulticastFlag ? 2u : 0u) | (Rx->PromiscuousFlag ? 4u : 0u);
  // From here the packet owns R. The callback may release the packet and so free R, so R must not
  // be touched afterwards.
  R->Callback(R->Context, P, EFI_SUCCESS, Flag);
}

VOID EFIAPI FrameReceivedNotify(EFI_EVENT, VOID* Context) { Ipv4QueueCall(FrameReceived, Context); }

}  // namespace

Ipv4Interface* Ipv4CreateInterface(EFI_MANAGED_NETWORK_PROTOCOL* Mnp, EFI_HANDLE Controller, EFI_HANDLE Image) {
  auto* If = static_cast<Ipv4Interface*>(PoolAllocateZeroed(sizeof(Ipv4Interface)));
  if (If == nullptr) return nullptr;
  If->Signature = IPV4_INTERFACE_SIGNATURE;
  ListInitHead(&If->Link);
  If->RefCount = 1;
  If->Controller = Controller;
  If->Image = Image;
  If->Mnp = Mnp;
  ListInitHead(&If->PendingResolutions);
  ListInitHead(&If->SentFrames);
  ListInitHead(&If->InterfaceChildren);
  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS S = Mnp->GetModeData(Mnp, nullptr, &Mode);
  // An MNP child not yet configured answers EFI_NOT_STARTED, which is no failure here.
  if (EFI_ERROR(S) && S != EFI_NOT_STARTED) {
    PoolFree(If);
    return nullptr;
  }
  If->Mac = Mode.CurrentAddress;
  If->BroadcastMac = Mode.BroadcastAddress;
  If->HwAddressLength = Mode.HwAddressSize;
  return If;
}

EFI_STATUS Ipv4SetInterfaceAddress(Ipv4Interface* If, UINT32 Ip, UINT32 Mask) {
  If->Ip = Ip;
  If->SubnetMask = Mask;
  If->SubnetBroadcast = If->NetBroadcast = Ip | ~Mask;
  CloseArp(If);
  // Address zero has nothing to resolve, so the interface is configured without an ARP child.
  if (Ip == 0) {
    If->Configured = TRUE;
    return EFI_SUCCESS;
  }
  EFI_STATUS S = OpenServiceChild(If->Controller, If->Image, &ProtocolGuid<EFI_ARP_SERVICE_BINDING_PROTOCOL>,
                                  &If->ArpHandle);
  if (EFI_ERROR(S)) {
    If->ArpHandle = nullptr;
    return S;
  }
  VOID* Arp = nullptr;
  S = Bs()->OpenProtocol(If->ArpHandle, &ProtocolGuid<EFI_ARP_PROTOCOL>, &Arp, If->Image, If->Controller,
                         EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(S)) {
    If->Arp = static_cast<EFI_ARP_PROTOCOL*>(Arp);
    EFI_IPv4_ADDRESS Station = Ipv4ToBytes(Ip);
    // 0x0800 is the IPv4 EtherType and 4 its address length; the zeros select ARP's default
    // timeouts and retries.
    EFI_ARP_CONFIG_DATA Config{0x0800, 4, &Station, 0, 0, 0};
    S = If->Arp->Configure(If->Arp, &Config);
  }
  if (EFI_ERROR(S)) {
    CloseArp(If);
    return S;
  }
  If->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS Ipv4FreeInterface(Ipv4Interface* If, Ipv4ChildInstance* Instance) {
  if (Instance) Ipv4CancelFrames(If, EFI_ABORTED, Ipv4FrameOfInstance, Instance);
  if (--If->RefCount > 0) return EFI_SUCCESS;
  DispatchDeferredCalls();  // completions already queued still name this interface
  Ipv4CancelFrames(If, EFI_ABORTED, Ipv4FrameOfInstance, nullptr);
  Ipv4CancelInterfaceReceive(If);
  CloseArp(If);
  // Runs the completions queued by the cancellations above while the interface still exists.
  DispatchDeferredCalls();
  ListUnlink(&If->Link);
  PoolFree(If);
  return EFI_SUCCESS;
}

EFI_STATUS Ipv4StartInterfaceReceive(Ipv4Interface* If, Ipv4ServiceContext* Service) {
  if (If->ReceiveRequest) return EFI_ALREADY_STARTED;
  auto* R = static_cast<Ipv4FrameReceiveRecord*>(PoolAllocateZeroed(sizeof(Ipv4FrameReceiveRecord)));
  if (R == nullptr) return EFI_OUT_OF_RESOURCES;
  R->Signature = IPV4_FRAME_RX_SIGNATURE;
  R->Interface = If;
  R->Callback = Ipv4HandleFrame;
  R->Context = Service;
  R->Token.Status = EFI_NOT_READY;
  if (EFI_ERROR(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FrameReceivedNotify, R, &R->Token.Event))) {
    PoolFree(R);
    return EFI_OUT_OF_RESOURCES;
  }
  // Set before Receive, since a completion clears this field; setting it later could leave a
  // pointer to a freed record.
  If->ReceiveRequest = R;
  EFI_STATUS S = If->Mnp->Receive(If->Mnp, &R->Token);
  if (EFI_ERROR(S)) {
    If->ReceiveRequest = nullptr;
    FreeReceiveRecord(R);
  }
  return S;
}

VOID Ipv4CancelInterfaceReceive(Ipv4Interface* If) {
  if (If->ReceiveRequest == nullptr) return;
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  Ipv4FrameReceiveRecord* R = If->ReceiveRequest;
  If->ReceiveRequest = nullptr;
  // Detaching R lets its late completion run without touching the interface; FrameReceived then
  // frees R.
  R->Interface = nullptr;
  If->Mnp->Cancel(If->Mnp, &R->Token);
  Bs()->RestoreTPL(Old);
  DispatchDeferredCalls();
}

BOOLEAN Ipv4StationValid(UINT32 Ip, UINT32 Mask) {
  if (Mask == 0) return Ip == 0;
  // A 32-bit mask has at most 32 prefix bits, so 33 marks an invalid one.
  if (Ipv4PrefixLength(Mask) == 33) return FALSE;
  const UINTN Class = Ipv4AddressClass(Ip);
  if (Class < 1 || Class > 3) return FALSE;
  return Ipv4IsUnicastAddress(Ip, Mask);
}

Ipv4Interface* Ipv4FindInterface(Ipv4ServiceContext* Service, UINT32 Address) {
  for (ListLink* L = Service->Interfaces.ForwardLink; L != &Service->Interfaces; L = L->ForwardLink) {
    auto* If = ListRecord<Ipv4Interface>(L, offsetof(Ipv4Interface, Link));
    if (If->Configured && ((If->Ip ^ Address) & If->SubnetMask) == 0) return If;
  }
  return nullptr;
}

EFI_STATUS Ipv4MulticastToMac(EFI_MANAGED_NETWORK_PROTOCOL* Mnp, UINT32 Group, EFI_MAC_ADDRESS* Mac) {
  EFI_IP_ADDRESS A{};
  A.v4 = Ipv4ToBytes(Group);
  // FALSE says the address is IPv4; MNP takes it in network order.
  return Mnp->McastIpToMac(Mnp, FALSE, &A, Mac);
}
