// The IPv4 driver: entry and unload, the driver binding (one service per NIC over an MNP
// child), the service's teardown, and the component names.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"
#include "support/print/Print.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/IpSec.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Rng.h"

namespace {

// Wires a UEFI driver to NICs and keeps one Ipv4ServiceContext for each of them. efi_main fills
// the globals and installs the binding and name protocols; after that the firmware calls
// Supported, then Start, then Stop. Start builds the context in steps, and a failing step falls
// into CleanService, which Stop also uses for a full teardown. The protocol structures installed
// on the NIC handle are embedded in the context, so Stop and GetControllerName recover it from the
// service binding pointer. The IPsec pointer, the deferred call protocol and the controller name
// table are shared by the whole image, not held per NIC.
constexpr EFI_GUID kIpv4StackFileGuid = {0x2a6d3b1c, 0x64f0, 0x4e58, {0x9b, 0x7e, 0x31, 0xc2, 0x0f, 0x5d, 0xa4, 0x86}};

// Usable only once UefiImageInit has filled gImage, which is why efi_main calls that first.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

EFI_EVENT gIpSecNotify;
VOID* gIpSecRegistration;
// Holds the names built by the latest GetControllerName call. That method, Stop and Unload each
// free it and reset it to null.
ComponentNameEntry* gControllerNames;

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE* Children);
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** Name);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8* Language, CHAR16** Name);

// Both name protocols share the same two routines. These tell the callers apart with This ==
// &gName, and they read SupportedLanguages through the older type, so the two structures must keep
// the same layout.
EFI_COMPONENT_NAME_PROTOCOL gName = {GetDriverName, GetControllerName, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL gName2 = {reinterpret_cast<decltype(EFI_COMPONENT_NAME2_PROTOCOL::GetDriverName)>(GetDriverName),
                                       reinterpret_cast<decltype(EFI_COMPONENT_NAME2_PROTOCOL::GetControllerName)>(GetControllerName),
                                       "en"};
// One entry serves both language code styles, "eng" for gName and "en" for gName2; the null pair
// ends the table.
ComponentNameEntry gDriverNames[] = {{const_cast<CHAR8*>("eng;en"), const_cast<CHAR16*>(u"IP4 Network Service Driver")},
                                     {nullptr, nullptr}};

// A signal that finds no IPsec2 instance returns early and leaves the event open for the next one.
// The first that finds one keeps the pointer in gIpv4IpSec, closes the event and raises the
// installed flag last, once the pointer is valid.
VOID EFIAPI IpSecNotify(EFI_EVENT Event, VOID*) {
  if (EFI_ERROR(Bs()->LocateProtocol(&EFI_IPSEC2_PROTOCOL_GUID, nullptr, &gIpv4IpSec)) || gIpv4IpSec == nullptr) return;
  Bs()->CloseEvent(Event);
  gIpSecNotify = nullptr;
  gIpv4IpSecInstalled = TRUE;
}

// The notification's routine is in this image: it must not outlive it.
EFI_STATUS EFIAPI Unload(EFI_HANDLE ImageHandle) {
  // This comes first because it can fail, and the driver then stays loaded and still needs its
  // event and name table.
  EFI_STATUS S = UnloadDriverImage(ImageHandle);
  if (EFI_ERROR(S)) return S;
  if (gIpSecNotify) Bs()->CloseEvent(gIpSecNotify);
  gIpSecNotify = nullptr;
  ComponentNameTableFree(gControllerNames);
  gControllerNames = nullptr;
  return EFI_SUCCESS;
}

// Looks the protocol up once and caches it. The status of LocateProtocol is not checked because
// the pointer itself is the answer; while it is null, each call tries again, so a provider that
// appears after efi_main is still found by Supported.
BOOLEAN DeferredCallReady() {
  if (gIpv4DeferredCall == nullptr)
    Bs()->LocateProtocol(&ProtocolGuid<DEFERRED_CALL_PROTOCOL>, nullptr, reinterpret_cast<VOID**>(&gIpv4DeferredCall));
  return gIpv4DeferredCall != nullptr;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  // Every notification of the stack queues its work there.
  if (!DeferredCallReady()) return EFI_UNSUPPORTED;
  // TEST_PROTOCOL opens only ask whether the protocol is present. They leave no open record, so
  // there is nothing to close here. The controller needs both the MNP and the ARP service
  // bindings.
  EFI_STATUS S = Bs()->OpenProtocol(Controller, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, nullptr,
                                    This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(S)) return S;
  return Bs()->OpenProtocol(Controller, &ProtocolGuid<EFI_ARP_SERVICE_BINDING_PROTOCOL>, nullptr,
                            This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Frees every record whatever its RefCount, and does not leave the groups on the network side. The
// link lies inside the record, so it is unlinked before the memory goes.
VOID FreeGroups(Ipv4ServiceContext* S) {
  while (!ListIsEmpty(&S->Groups)) {
    ListLink* L = S->Groups.ForwardLink;
    ListUnlink(L);
    PoolFree(ListRecord<Ipv4GroupRecord>(L, offsetof(Ipv4GroupRecord, Link)));
  }
}

// Tears down a complete service or one that Start left half built; the zeroed allocation in Start
// makes the null tests meaningful. Pointers are cleared as their objects go. The context itself is
// not freed, since Stop still needs its embedded protocols for the uninstall; the callers free it.
EFI_STATUS CleanService(Ipv4ServiceContext* S) {
  S->State = ServiceDestroyed;
  if (S->TimerEvent) {
    // The timer is cancelled and closed before anything else is released, because its routine,
    // Ipv4TimerTick, gets this context.
    Bs()->SetTimer(S->TimerEvent, TimerCancel, 0);
    Bs()->CloseEvent(S->TimerEvent);
    S->TimerEvent = nullptr;
  }
  // The interface was created over S->Mnp, so it goes before the MNP child is closed and destroyed
  // below.
  if (S->DefaultInterface) {
    Ipv4FreeInterface(S->DefaultInterface, nullptr);
    S->DefaultInterface = nullptr;
  }
  Ipv4FlushReassembly(S);
  Ipv4RouteTableRelease(S->DefaultRouteTable);
  S->DefaultRouteTable = nullptr;
  if (S->MnpChild) {
    // Mnp is still null when Start created the child but could not open the protocol on it; then
    // only the child has to be destroyed.
    if (S->Mnp) Bs()->CloseProtocol(S->MnpChild, &ProtocolGuid<EFI_MANAGED_NETWORK_PROTOCOL>, S->Image, S->Controller);
    S->Mnp = nullptr;
    CloseServiceChild(S->Controller, S->Image, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, S->MnpChild);
    S->MnpChild = nullptr;
  }
  FreeGroups(S);
  if (S->ReconfigEvent) Bs()->CloseEvent(S->ReconfigEvent);
  S->ReconfigEvent = nullptr;
  S->ReconfigPending = FALSE;
  Ipv4Config2Clean(S);
  PoolFree(S->MacString);
  S->MacString = nullptr;
  return EFI_SUCCESS;
}

// The identification keys: from the RNG protocol when there is one, else from the clock.
VOID SeedIdentification() {
  // 544 bytes are filled in full by either path. The length must stay a multiple of 8, because the
  // fallback loop writes whole 64-bit words.
  UINT8 Key[32 + 512];
  EFI_RNG_PROTOCOL* Rng = nullptr;
  if (!EFI_ERROR(Bs()->LocateProtocol(&ProtocolGuid<EFI_RNG_PROTOCOL>, nullptr, reinterpret_cast<VOID**>(&Rng))) &&
      Rng && !EFI_ERROR(Rng->GetRNG(Rng, nullptr, sizeof Key, Key))) {
    Ipv4IdSeed(Key, sizeof Key);
    return;
  }
  // Zeroed so that a failing GetTime still leaves defined values; the monotonic count is mixed in
  // as well.
  EFI_TIME T{};
  gImage.RuntimeServices->GetTime(&T, nullptr);
  UINT64 Count = 0;
  Bs()->GetNextMonotonicCount(&Count);
  // Day, hour, minute and second each get their own byte: day 9 at 13:45:30 packs to 0x0D092D1E.
  // The count is multiplied by a large odd constant so that neighbouring counts give starting
  // values far apart.
  UINT64 X = (UINT64(T.Year) << 7 ^ T.Nanosecond ^ (UINT32(T.Hour) << 24 | UINT32(T.Day) << 16 | UINT32(T.Minute) << 8 | T.Second)) +
             Count * 0x9E3779B97F4A7C15ull;
  // This is the SplitMix64 generator: X advances by a fixed step and each value is scrambled into
  // Z, so 68 rounds stretch one 64-bit state over the whole key.
  for (UINTN I = 0; I < sizeof Key; I += 8) {
    UINT64 Z = (X += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    Z ^= Z >> 31;
    MemCopy(Key + I, &Z, 8);
  }
  Ipv4IdSeed(Key, sizeof Key);
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  // The service binding on the handle marks a NIC that is already served, so a second Start stops
  // before allocating anything.
  if (!EFI_ERROR(Bs()->OpenProtocol(Controller, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>, nullptr,
                                    This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return EFI_ALREADY_STARTED;
  // Zeroed memory is required: CleanService decides by null pointers what has been built so far.
  auto* S = static_cast<Ipv4ServiceContext*>(PoolAllocateZeroed(sizeof(Ipv4ServiceContext)));
  if (S == nullptr) return EFI_OUT_OF_RESOURCES;
  S->Signature = IPV4_SERVICE_SIGNATURE;
  S->ServiceBinding = EFI_SERVICE_BINDING_PROTOCOL{Ipv4CreateChild, Ipv4DestroyChild};
  S->State = ServiceUnconfigured;
  ListInitHead(&S->Children);
  ListInitHead(&S->Interfaces);
  ListInitHead(&S->Groups);
  Ipv4InitReassembly(S);
  S->Image = This->DriverBindingHandle;
  S->Controller = Controller;
  // No queue timeouts, EtherType 0x0800 (IPv4), unicast, multicast and broadcast reception on,
  // promiscuous mode off, queues flushed on reset, no receive timestamps, and background polling
  // left enabled.
  S->MnpConfig = EFI_MANAGED_NETWORK_CONFIG_DATA{0, 0, 0x0800, TRUE, TRUE, TRUE, FALSE, TRUE, FALSE, FALSE};
  S->MediaPresent = TRUE;

  // These are declared before the first goto because C++ does not allow a jump past an
  // initialisation. The preset status is what a failed route table allocation returns.
  EFI_STATUS St = EFI_OUT_OF_RESOURCES;
  VOID* Mnp = nullptr;
  Ipv4GroupRecord* G = nullptr;
  S->DefaultRouteTable = Ipv4RouteTableCreate();
  if (S->DefaultRouteTable == nullptr) goto Fail;
  St = Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ipv4TimerTick, S, &S->TimerEvent);
  if (!EFI_ERROR(St)) St = Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ipv4ReconfigureNotify, S, &S->ReconfigEvent);
  if (EFI_ERROR(St)) goto Fail;
  St = OpenServiceChild(Controller, S->Image, &ProtocolGuid<EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL>, &S->MnpChild);
  if (EFI_ERROR(St)) {
    // Makes sure CleanService does not try to destroy a child that was never created.
    S->MnpChild = nullptr;
    goto Fail;
  }
  // Opening BY_DRIVER records this driver as the user of the MNP child, so the firmware calls Stop
  // when that protocol is to be removed.
  St = Bs()->OpenProtocol(S->MnpChild, &ProtocolGuid<EFI_MANAGED_NETWORK_PROTOCOL>, &Mnp, S->Image, Controller,
                          EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(St)) goto Fail;
  S->Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(Mnp);
  St = Ipv4ConfigureMnpFilter(S, TRUE);
  if (!EFI_ERROR(St)) St = S->Mnp->GetModeData(S->Mnp, nullptr, &S->SnpMode);
  if (EFI_ERROR(St)) goto Fail;

  G = static_cast<Ipv4GroupRecord*>(PoolAllocateZeroed(sizeof(Ipv4GroupRecord)));
  if (G == nullptr) {
    St = EFI_OUT_OF_RESOURCES;
    goto Fail;
  }
  G->RefCount = 1;
  G->Address = kIpv4AllHosts;
  St = Ipv4MulticastToMac(S->Mnp, kIpv4AllHosts, &G->Mac);
  if (!EFI_ERROR(St)) St = S->Mnp->Groups(S->Mnp, TRUE, &G->Mac);
  // A multicast address that is already joined gives the wanted result, so it is not an error.
  if (St == EFI_ALREADY_STARTED) St = EFI_SUCCESS;
  if (EFI_ERROR(St)) {
    // The record is not yet in S->Groups, so FreeGroups would miss it. After the insert below,
    // CleanService takes care of it.
    PoolFree(G);
    goto Fail;
  }
  ListInsertHead(&S->Groups, &G->Link);

  St = FormatNicMacString(Controller, S->Image, &S->MacString);
  if (EFI_ERROR(St)) goto Fail;
  S->DefaultInterface = Ipv4CreateInterface(S->Mnp, Controller, S->Image);
  if (S->DefaultInterface == nullptr) {
    St = EFI_OUT_OF_RESOURCES;
    goto Fail;
  }
  ListInsertHead(&S->Interfaces, &S->DefaultInterface->Link);
  St = Ipv4Config2Init(S);
  if (!EFI_ERROR(St)) St = Ipv4FormInit(&S->Config2);
  if (St == EFI_UNSUPPORTED) St = EFI_SUCCESS;  // no HII services: no form
  if (EFI_ERROR(St)) goto Fail;
  // Room for payload after the 20-byte IPv4 header without options, and after a 4-byte VLAN tag if
  // one is in use: a limit of 1500 gives 1480, or 1476 with a VLAN.
  S->OldMaxPacketSize = S->MaxPacketSize = S->SnpMode.MaxPacketSize - 20 - (QueryNicVlanId(Controller) ? 4 : 0);

  // From here on other drivers can find the service, so a later failure must uninstall both
  // protocols before the context is freed.
  St = Bs()->InstallMultipleProtocolInterfaces(&Controller, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>,
                                               &S->ServiceBinding, &ProtocolGuid<EFI_IP4_CONFIG2_PROTOCOL>,
                                               &S->Config2.Config2, nullptr);
  if (EFI_ERROR(St)) goto Fail;
  St = Ipv4Config2Replay(S);
  if (!EFI_ERROR(St)) St = Ipv4StartInterfaceReceive(S->DefaultInterface, S);
  // EFI_ALREADY_STARTED counts as success, so the timer still gets armed.
  if (St == EFI_ALREADY_STARTED) St = EFI_SUCCESS;
  // The period is in units of 100 ns, so 10,000,000 is one tick per second.
  if (!EFI_ERROR(St)) St = Bs()->SetTimer(S->TimerEvent, TimerPeriodic, 10000000);
  if (EFI_ERROR(St)) {
    Bs()->UninstallMultipleProtocolInterfaces(Controller, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>,
                                              &S->ServiceBinding, &ProtocolGuid<EFI_IP4_CONFIG2_PROTOCOL>,
                                              &S->Config2.Config2, nullptr);
    goto Fail;
  }
  SeedIdentification();
  return EFI_SUCCESS;

Fail:
  // CleanService copes with whatever stage was reached; the context is freed only after it.
  CleanService(S);
  PoolFree(S);
  return St;
}

// Handles four cases: the DHCP child going away, the default interface's ARP child going away, the
// whole service ending, and a list of children to destroy. Controller may be a child handle rather
// than the NIC, so the NIC is looked up first through MNP, then ARP, then DHCP. When none of them
// leads to a NIC there is nothing to stop, and that is success.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE* Children) {
  EFI_HANDLE Nic = FindDriverControllerHandle(Controller, &ProtocolGuid<EFI_MANAGED_NETWORK_PROTOCOL>);
  if (Nic == nullptr) Nic = FindDriverControllerHandle(Controller, &ProtocolGuid<EFI_ARP_PROTOCOL>);
  BOOLEAN DhcpGoing = FALSE;
  if (Nic == nullptr) {
    Nic = FindDriverControllerHandle(Controller, &ProtocolGuid<EFI_DHCP4_PROTOCOL>);
    DhcpGoing = Nic != nullptr;
  }
  if (Nic == nullptr) return EFI_SUCCESS;
  VOID* Binding = nullptr;
  if (EFI_ERROR(Bs()->OpenProtocol(Nic, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>, &Binding,
                                   This->DriverBindingHandle, Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_DEVICE_ERROR;
  Ipv4ServiceContext* S = ServiceFromBinding(static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(Binding));

  // Only the DHCP child and its event are dropped; the service and its IP children stay.
  if (DhcpGoing) {
    EFI_STATUS St = Ipv4DestroyDhcpChild(&S->Config2);
    if (S->Config2.DhcpEvent) Bs()->CloseEvent(S->Config2.DhcpEvent);
    S->Config2.DhcpEvent = nullptr;
    return St;
  }
  if (Count == 0) {
    Ipv4Interface* If = S->DefaultInterface;
    if (If && If->ArpHandle == Controller) {
      // Its ARP child went: the default interface is made again, the children stay.
      Ipv4CancelInterfaceReceive(If);
      // The order matters: receiving is cancelled and partial packets are dropped before the
      // interface they belong to is freed.
      Ipv4FlushReassembly(S);
      Ipv4FreeInterface(If, nullptr);
      S->DefaultInterface = nullptr;
      Ipv4RouteTableRelease(S->DefaultRouteTable);
      S->DefaultRouteTable = nullptr;
      If = Ipv4CreateInterface(S->Mnp, S->Controller, S->Image);
      Ipv4RouteTable* T = Ipv4RouteTableCreate();
      // The new interface and route table are taken over only as a pair; if one could not be made,
      // the other is given back.
      if (If == nullptr || T == nullptr) {
        if (If) Ipv4FreeInterface(If, nullptr);
        Ipv4RouteTableRelease(T);
        return EFI_SUCCESS;
      }
      S->DefaultInterface = If;
      S->DefaultRouteTable = T;
      ListInsertHead(&S->Interfaces, &If->Link);
      Ipv4StartInterfaceReceive(If, S);
      S->State = ServiceUnconfigured;
      return EFI_SUCCESS;
    }
    // A service that still has children is left untouched, and the call still reports success.
    if (!ListIsEmpty(&S->Children)) return EFI_SUCCESS;
    const UINT64 Previous = S->State;
    EFI_STATUS St = CleanService(S);
    if (EFI_ERROR(St)) {
      S->State = Previous;
      return St;
    }
    // Both protocols live inside S, so they have to leave the NIC handle before S is freed.
    Bs()->UninstallMultipleProtocolInterfaces(Nic, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>, &S->ServiceBinding,
                                              &ProtocolGuid<EFI_IP4_CONFIG2_PROTOCOL>, &S->Config2.Config2, nullptr);
    ComponentNameTableFree(gControllerNames);
    gControllerNames = nullptr;
    PoolFree(S);
    return EFI_SUCCESS;
  }

  // Passes repeat until one leaves ChildCount as it found it, because destroying one child may
  // remove others. The starting value ~0 forces at least one pass.
  for (UINT64 Before = ~0ull; Before != S->ChildCount;) {
    Before = S->ChildCount;
    for (ListLink* L = S->Children.ForwardLink; L != &S->Children;) {
      auto* C = ListRecord<Ipv4ChildInstance>(L, offsetof(Ipv4ChildInstance, Link));
      ListLink* Next = L->ForwardLink;
      BOOLEAN Listed = FALSE;
      // Only children named in the caller's list are destroyed; the others are stepped over.
      for (UINTN I = 0; I < Count; ++I) Listed = Listed || Children[I] == C->Handle;
      if (Listed) {
        EFI_STATUS St = S->ServiceBinding.DestroyChild(&S->ServiceBinding, C->Handle);
        if (EFI_ERROR(St)) return St;
        // The one after it may have gone too: start over when it is no longer listed.
        BOOLEAN Still = FALSE;
        // Next is only compared by address here, never read, since its record may already be
        // freed. If the destroyed child was the last, Next is the list head, which this search
        // does not visit, so the walk starts again from the front.
        for (ListLink* K = S->Children.ForwardLink; K != &S->Children; K = K->ForwardLink) Still = Still || K == Next;
        L = Still ? Next : S->Children.ForwardLink;
        continue;
      }
      L = Next;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (This->SupportedLanguages == nullptr) return EFI_UNSUPPORTED;
  return ComponentNameTableLookup(Language, This->SupportedLanguages, gDriverNames, Name, This == &gName);
}

// Names IP children only, so a null Child is refused as unsupported before the other arguments are
// checked. The text depends on the child's current state, and therefore the table is rebuilt on
// every call that gets that far.
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8* Language, CHAR16** Name) {
  if (Child == nullptr) return EFI_UNSUPPORTED;
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  VOID* Binding = nullptr;
  // This is a name protocol here and has no binding handle, so the global driver binding supplies
  // the agent handle.
  if (EFI_ERROR(Bs()->OpenProtocol(Controller, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>, &Binding,
                                   gIpv4DriverBinding.DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_UNSUPPORTED;
  Ipv4ServiceContext* S = ServiceFromBinding(static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(Binding));
  Ipv4ChildInstance* C = nullptr;
  for (ListLink* L = S->Children.ForwardLink; L != &S->Children; L = L->ForwardLink) {
    auto* K = ListRecord<Ipv4ChildInstance>(L, offsetof(Ipv4ChildInstance, Link));
    if (K->Handle == Child) C = K;
  }
  if (C == nullptr) return EFI_UNSUPPORTED;
  CHAR16 Text[40];
  if (C->State != InstanceConfigured || C->Interface == nullptr || !C->Interface->Configured) {
    FormatWide(Text, sizeof Text, u"IPv4 (Not started)");
  } else {
    // The address is held with its first octet in the top byte: 0xC0A8010A prints as 192.168.1.10.
    const UINT32 Ip = C->Interface->Ip;
    FormatWide(Text, sizeof Text, u"IPv4 (SrcIP=%d.%d.%d.%d)", Ip >> 24, (Ip >> 16) & 0xFF, (Ip >> 8) & 0xFF, Ip & 0xFF);
  }
  ComponentNameTableFree(gControllerNames);
  gControllerNames = nullptr;
  // The same text is added once per language code style. The last argument is TRUE for the "eng"
  // form, matching the This == &gName test used in the lookup.
  EFI_STATUS St = ComponentNameTableAdd("eng", gName.SupportedLanguages, &gControllerNames, Text, TRUE);
  if (!EFI_ERROR(St)) St = ComponentNameTableAdd("en", gName2.SupportedLanguages, &gControllerNames, Text, FALSE);
  if (EFI_ERROR(St)) return St;
  return ComponentNameTableLookup(Language, This->SupportedLanguages, gControllerNames, Name, This == &gName);
}

}  // namespace

// The two handles are null until efi_main sets them.
EFI_DRIVER_BINDING_PROTOCOL gIpv4DriverBinding = {Supported, Start, Stop, 0xA, nullptr, nullptr};

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable, &kIpv4StackFileGuid);
  gIpv4DeferredCall = nullptr;
  gIpv4IpSec = nullptr;
  gIpv4IpSecInstalled = FALSE;
  gControllerNames = nullptr;
  // The result is ignored on purpose: if the protocol is not there yet, Supported looks again.
  DeferredCallReady();
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (!EFI_ERROR(Bs()->HandleProtocol(ImageHandle, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, reinterpret_cast<VOID**>(&Loaded))))
    Loaded->Unload = Unload;
  gIpSecNotify = ProtocolNotifyEventCreate(&EFI_IPSEC2_PROTOCOL_GUID, TPL_CALLBACK, IpSecNotify, nullptr, &gIpSecRegistration);
  // Set before the binding is installed, because Supported, Start and Stop use DriverBindingHandle
  // as their agent handle as soon as they can be called.
  gIpv4DriverBinding.ImageHandle = gIpv4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  return Bs()->InstallMultipleProtocolInterfaces(&Handle, &ProtocolGuid<EFI_DRIVER_BINDING_PROTOCOL>, &gIpv4DriverBinding,
                                                 &ProtocolGuid<EFI_COMPONENT_NAME_PROTOCOL>, &gName,
                                                 &ProtocolGuid<EFI_COMPONENT_NAME2_PROTOCOL>, &gName2, nullptr);
}
