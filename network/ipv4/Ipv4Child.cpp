// Children of the service binding: EFI_IP4_PROTOCOL instances, their configuration, routes,
// and the MNP receive filter that follows them.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"

namespace {

// Creates, configures and destroys the IPv4 protocol instances a service hands out.
// Ipv4CreateChild links a child to its service, Configure binds it to an interface and a route
// table, and Ipv4DestroyChild undoes both through Ipv4CleanInstance. Children with the same
// address and mask share one counted Ipv4Interface, and children on the default address also share
// the service's default route table. State and lists are changed at TPL_CALLBACK. When a child's
// settings change, Ipv4ConfigureMnpFilter works out again whether the network below must receive
// promiscuously.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// AddrLink chains a child to its interface, while Link chains it to the service. Using the wrong
// offset here would yield a pointer into the middle of a record.
Ipv4ChildInstance* ChildOfAddrLink(ListLink* L) {
  return ListRecord<Ipv4ChildInstance>(L, offsetof(Ipv4ChildInstance, AddrLink));
}
Ipv4Interface* InterfaceOf(ListLink* L) { return ListRecord<Ipv4Interface>(L, offsetof(Ipv4Interface, Link)); }

// Pairs of ICMP type and code reported to callers. GetModeData repeats the length 23 as a literal,
// so the two must change together.
const EFI_IP4_ICMP_TYPE kIcmpTypes[23] = {{0, 0},  {3, 0},  {3, 1},  {3, 2},  {3, 3}, {3, 4}, {3, 5}, {3, 6},
                                          {3, 7},  {3, 8},  {3, 9},  {3, 10}, {3, 11}, {3, 12}, {4, 0}, {5, 0},
                                          {5, 1},  {5, 2},  {5, 3},  {8, 0},  {11, 0}, {11, 1}, {12, 0}};

BOOLEAN UsesDefault(Ipv4ChildInstance* C) { return C->ConfigData.UseDefaultAddress; }

// The default address is not there yet for a child that uses it.
BOOLEAN NoDefaultMapping(Ipv4ChildInstance* C) {
  // The null test comes first because a child that was never configured has no interface to ask.
  return UsesDefault(C) && (C->Interface == nullptr || !C->Interface->Configured);
}

// Each output is optional. The route and group tables are handed out as pointers into storage the
// child owns, so the caller must not free them.
EFI_STATUS EFIAPI GetModeData(EFI_IP4_PROTOCOL* This, EFI_IP4_MODE_DATA* Mode, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfig,
                              EFI_SIMPLE_NETWORK_MODE* SnpMode) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ipv4ChildInstance* C = ChildFromIp4(This);
  Ipv4ServiceContext* S = C->Service;
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  if (Mode) {
    MemZero(Mode, sizeof *Mode);
    Mode->IsStarted = C->State == InstanceConfigured;
    Mode->MaxPacketSize = S->MaxPacketSize;
    Mode->ConfigData = C->ConfigData;
    Mode->GroupCount = C->GroupCount;
    // Points at the child's own list, so it holds only until the groups change or the child is
    // cleaned.
    Mode->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS*>(C->GroupList);
    Mode->IcmpTypeCount = 23;
    Mode->IcmpTypeList = const_cast<EFI_IP4_ICMP_TYPE*>(kIcmpTypes);
    // A child on the default address has no useful address in its ConfigData, so the interface's
    // current one is reported.
    if (Mode->IsStarted && C->Interface) {
      Mode->ConfigData.StationAddress = Ipv4ToBytes(C->Interface->Ip);
      Mode->ConfigData.SubnetMask = Ipv4ToBytes(C->Interface->SubnetMask);
      Mode->IsConfigured = C->Interface->Configured;
      // The route rows are a snapshot rebuilt per call, which ends the life of the table an
      // earlier call returned.
      PoolFree(C->EfiRouteTable);
      C->EfiRouteTable = nullptr;
      C->EfiRouteCount = 0;
      // The child's own routes, then the table chained behind them, which is the shared default
      // table for a child on the default address and null otherwise.
      Ipv4RouteTable* Tables[2] = {C->RouteTable, C->RouteTable ? C->RouteTable->Next : nullptr};
      UINT32 Count = 0;
      // The buffer is sized from TotalNum while the loop below follows the links, so TotalNum must
      // match the number of linked entries.
      for (Ipv4RouteTable* T : Tables) Count += T ? T->TotalNum : 0;
      if (Count) {
        auto* Out = static_cast<EFI_IP4_ROUTE_TABLE*>(PoolAllocate(Count * sizeof(EFI_IP4_ROUTE_TABLE)));
        if (Out == nullptr) {
          Bs()->RestoreTPL(Old);
          return EFI_OUT_OF_RESOURCES;
        }
        UINT32 N = 0;
        // Longest prefix first, and the child's own routes before the default ones at equal
        // length. With an own route of length 24 and a default-table route of length 0, row 0 is
        // the own one and row 1 the other.
        for (INT32 Len = 32; Len >= 0; --Len)
          for (Ipv4RouteTable* T : Tables) {
            if (T == nullptr) continue;
            ListLink* Area = &T->RouteArea[Len];
            for (ListLink* L = Area->ForwardLink; L != Area; L = L->ForwardLink) {
              auto* R = ListRecord<Ipv4RouteEntry>(L, offsetof(Ipv4RouteEntry, Link));
              Out[N++] = EFI_IP4_ROUTE_TABLE{Ipv4ToBytes(R->Dest & R->Netmask), Ipv4ToBytes(R->Netmask),
                                             Ipv4ToBytes(R->NextHop)};
            }
          }
        C->EfiRouteTable = Out;
        C->EfiRouteCount = N;
      }
      Mode->RouteCount = C->EfiRouteCount;
      Mode->RouteTable = C->EfiRouteTable;
    }
  }
  // The MNP status is the result of the whole call, even when Mode has been filled in.
  EFI_STATUS St = S->Mnp->GetModeData(S->Mnp, MnpConfig, SnpMode);
  Bs()->RestoreTPL(Old);
  return St;
}

// A null Config resets the child. Otherwise a configured child may change its settings but not its
// address, and an unconfigured one gets a route table and an interface. Each failure on that
// second path gives back what was taken before it.
EFI_STATUS EFIAPI Configure(EFI_IP4_PROTOCOL* This, EFI_IP4_CONFIG_DATA* Config) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ipv4ChildInstance* C = ChildFromIp4(This);
  Ipv4ServiceContext* S = C->Service;
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Result = EFI_SUCCESS;
  if (Config == nullptr) {
    Result = Ipv4CleanInstance(C);
    if (C->State == InstanceConfigured) C->State = InstanceUnconfigured;
  } else {
    const UINT32 Ip = Ipv4FromBytes(Config->StationAddress), Mask = Ipv4FromBytes(Config->SubnetMask);
    // With UseDefaultAddress the address fields are ignored, so they are not checked.
    if (!Config->UseDefaultAddress && !Ipv4StationValid(Ip, Mask)) {
      Bs()->RestoreTPL(Old);
      return EFI_INVALID_PARAMETER;
    }
    if (C->State == InstanceConfigured) {
      const EFI_IP4_CONFIG_DATA& Cur = C->ConfigData;
      // Another address or mask needs a reset with a null Config first; this call answers
      // EFI_ALREADY_STARTED and leaves the child as it was.
      if (Cur.UseDefaultAddress != Config->UseDefaultAddress ||
          (!Config->UseDefaultAddress && (Ipv4FromBytes(Cur.StationAddress) != Ip || Ipv4FromBytes(Cur.SubnetMask) != Mask))) {
        Bs()->RestoreTPL(Old);
        return EFI_ALREADY_STARTED;
      }
      if (NoDefaultMapping(C)) {
        Bs()->RestoreTPL(Old);
        return EFI_NO_MAPPING;
      }
      // Pending tokens were accepted under the old settings, so they are cancelled before those
      // are replaced.
      if (EFI_ERROR(Ipv4CancelTokens(C, nullptr))) {
        Bs()->RestoreTPL(Old);
        return EFI_DEVICE_ERROR;
      }
      C->ConfigData = *Config;
    } else {
      C->RouteTable = Ipv4RouteTableCreate();
      if (C->RouteTable == nullptr) {
        Bs()->RestoreTPL(Old);
        return EFI_OUT_OF_RESOURCES;
      }
      Ipv4Interface* If = nullptr;
      if (!Config->UseDefaultAddress) {
        for (ListLink* L = S->Interfaces.ForwardLink; L != &S->Interfaces; L = L->ForwardLink) {
          Ipv4Interface* I = InterfaceOf(L);
          // Both address and mask must match: the same Ip with masks 0xFFFFFF00 and 0xFFFF0000
          // gives two interfaces, as their subnets and broadcasts differ.
          if (I->Configured && I->Ip == Ip && I->SubnetMask == Mask) {
            If = I;
            ++If->RefCount;
            break;
          }
        }
        if (If == nullptr) {
          If = Ipv4CreateInterface(S->Mnp, S->Controller, S->Image);
          // A refused address drops the new interface and falls into the same exit as a failed
          // creation.
          if (If && EFI_ERROR(Ipv4SetInterfaceAddress(If, Ip, Mask))) {
            Ipv4FreeInterface(If, nullptr);
            If = nullptr;
          }
          if (If == nullptr) {
            Ipv4RouteTableRelease(C->RouteTable);
            C->RouteTable = nullptr;
            Bs()->RestoreTPL(Old);
            return EFI_DEVICE_ERROR;
          }
          ListInsertTail(&S->Interfaces, &If->Link);
        }
        // The route to the directly attached subnet: Ip 0x0A00010A with Mask 0xFFFFFF00 gives
        // 0x0A000100. Next hop 0 means no gateway.
        Ipv4RouteAdd(C->RouteTable, Ip & Mask, Mask, 0);
      } else {
        // The default address comes by DHCP unless one is set or coming: the policy switches.
        if (S->State != ServiceConfiguring && S->State != ServiceConfigured &&
            S->Config2.Policy != Ip4Config2PolicyDhcp) {
          UINT32 Dhcp = Ip4Config2PolicyDhcp;
          EFI_STATUS St = S->Config2.Config2.SetData(&S->Config2.Config2, Ip4Config2DataTypePolicy, sizeof Dhcp, &Dhcp);
          if (EFI_ERROR(St)) {
            Ipv4RouteTableRelease(C->RouteTable);
            C->RouteTable = nullptr;
            Bs()->RestoreTPL(Old);
            return St;
          }
        }
        // Read only after SetData, because the policy change rebuilds the default interface and an
        // earlier pointer would be stale.
        If = S->DefaultInterface;
        if (If == nullptr) {
          Ipv4RouteTableRelease(C->RouteTable);
          C->RouteTable = nullptr;
          Bs()->RestoreTPL(Old);
          return EFI_NO_MAPPING;
        }
        // The child holds one reference on the interface and one on the table chained behind its
        // own; Ipv4CleanInstance gives both back.
        ++If->RefCount;
        ++S->DefaultRouteTable->RefCount;
        C->RouteTable->Next = S->DefaultRouteTable;
      }
      if (If->Arp) {
        VOID* Arp = nullptr;
        // Records the child as a user of the ARP instance. An interface without an address yet may
        // have no ARP; SetDefaultAddress then does this open for its waiting children.
        EFI_STATUS St = Bs()->OpenProtocol(If->ArpHandle, &ProtocolGuid<EFI_ARP_PROTOCOL>, &Arp, S->Image, C->Handle,
                                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        if (EFI_ERROR(St)) {
          Ipv4FreeInterface(If, nullptr);
          Ipv4RouteTableRelease(C->RouteTable->Next);
          Ipv4RouteTableRelease(C->RouteTable);
          C->RouteTable = nullptr;
          Bs()->RestoreTPL(Old);
          return St;
        }
      }
      // The child becomes visible on the interface and counts as configured only now, when nothing
      // further can fail.
      C->Interface = If;
      ListInsertTail(&If->InterfaceChildren, &C->AddrLink);
      C->ConfigData = *Config;
      C->State = InstanceConfigured;
      // EFI_NO_MAPPING means pending here, not failed: the child stays configured and linked, and
      // the address reaches it through the shared interface.
      if (Config->UseDefaultAddress && !If->Configured) {
        if (S->Config2.Policy == Ip4Config2PolicyDhcp) Ipv4StartDhcp(&S->Config2);
        Result = EFI_NO_MAPPING;
      }
    }
  }
  Ipv4ConfigureMnpFilter(S, FALSE);
  Bs()->RestoreTPL(Old);
  return Result;
}

// A leave with a null GroupAddress means all groups, which is how Ipv4CleanInstance uses
// IgmpJoinLeave.
EFI_STATUS EFIAPI Groups(EFI_IP4_PROTOCOL* This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS* GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) return EFI_INVALID_PARAMETER;
  // Multicast addresses have 1110 as their top four bits: a first byte of 239 (0xEF) masks to 0xE0
  // and passes, 240 (0xF0) does not.
  if (GroupAddress && (GroupAddress->Addr[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
  Ipv4ChildInstance* C = ChildFromIp4(This);
  if (C->State != InstanceConfigured) return EFI_NOT_STARTED;
  if (NoDefaultMapping(C)) return EFI_NO_MAPPING;
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS St = IgmpJoinLeave(C, JoinFlag, GroupAddress);
  Bs()->RestoreTPL(Old);
  return St;
}

EFI_STATUS EFIAPI Routes(EFI_IP4_PROTOCOL* This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS* SubnetAddress,
                         EFI_IPv4_ADDRESS* SubnetMask, EFI_IPv4_ADDRESS* GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr)
    return EFI_INVALID_PARAMETER;
  Ipv4ChildInstance* C = ChildFromIp4(This);
  if (C->State != InstanceConfigured) return EFI_NOT_STARTED;
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS St;
  const UINT32 Dest = Ipv4FromBytes(*SubnetAddress), Mask = Ipv4FromBytes(*SubnetMask),
               Gw = Ipv4FromBytes(*GatewayAddress);
  Ipv4Interface* If = C->Interface;
  // This test has to stay first: it catches a child without an interface before the gateway test
  // reads If.
  if (NoDefaultMapping(C)) {
    St = EFI_NO_MAPPING;
  } else if (Ipv4PrefixLength(Mask) == 33) {
    St = EFI_INVALID_PARAMETER;
  } else if (Gw != 0 && (((Gw ^ If->Ip) & If->SubnetMask) != 0 || Gw == If->SubnetBroadcast || Gw == If->NetBroadcast)) {
    St = EFI_INVALID_PARAMETER;
  } else {
    // The change goes to the child's own table, not to the default table chained behind it.
    St = DeleteRoute ? Ipv4RouteDelete(C->RouteTable, Dest, Mask, Gw) : Ipv4RouteAdd(C->RouteTable, Dest, Mask, Gw);
  }
  Bs()->RestoreTPL(Old);
  return St;
}

// Runs at the caller's TPL and returns the MNP status unchanged.
EFI_STATUS EFIAPI Poll(EFI_IP4_PROTOCOL* This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ipv4ChildInstance* C = ChildFromIp4(This);
  if (C->State != InstanceConfigured) return EFI_NOT_STARTED;
  EFI_MANAGED_NETWORK_PROTOCOL* Mnp = C->Service->Mnp;
  return Mnp->Poll(Mnp);
}

}  // namespace

// The initializers are positional, so they must follow the member order of EFI_IP4_PROTOCOL. Each
// child gets a copy, which lets ChildFromIp4 find the child from This.
const EFI_IP4_PROTOCOL gIpv4ProtocolTemplate = {GetModeData, Configure,   Groups, Routes,
                                                Ipv4Transmit, Ipv4Receive, Ipv4Cancel, Poll};

// Force applies the stored MnpConfig as it stands. Without it, the promiscuous flag is worked out
// from the configured children and MNP is touched only if the result changed.
EFI_STATUS Ipv4ConfigureMnpFilter(Ipv4ServiceContext* S, BOOLEAN Force) {
  if (!Force) {
    BOOLEAN Any = FALSE;
    for (ListLink* L = S->Interfaces.ForwardLink; L != &S->Interfaces; L = L->ForwardLink) {
      Ipv4Interface* If = InterfaceOf(L);
      // Cleared and collected again on each pass, so a child that has left or changed its mind no
      // longer counts.
      If->PromiscuousReceive = FALSE;
      for (ListLink* K = If->InterfaceChildren.ForwardLink; K != &If->InterfaceChildren; K = K->ForwardLink) {
        Ipv4ChildInstance* C = ChildOfAddrLink(K);
        if (C->State == InstanceConfigured && C->ConfigData.AcceptPromiscuous) If->PromiscuousReceive = TRUE;
      }
      Any = Any || If->PromiscuousReceive;
    }
    // Reconfiguring MNP disturbs reception, so an unchanged flag ends here: a second promiscuous
    // child alters nothing.
    if (Any == S->MnpConfig.EnablePromiscuousReceive) return EFI_SUCCESS;
    S->MnpConfig.EnablePromiscuousReceive = Any;
    EFI_STATUS St = S->Mnp->Configure(S->Mnp, &S->MnpConfig);
    if (EFI_ERROR(St)) {
      // The two values differed above, so !Any is exactly the old one, and the stored
      // configuration again matches what MNP runs with.
      S->MnpConfig.EnablePromiscuousReceive = !Any;
      return St;
    }
    // The new configuration flushed the receive queue (FlushQueuesOnReset): once the abort is
    // through, the default interface receives again.
    DispatchDeferredCalls();
    // A null ReceiveRequest shows that the aborted request is gone. Starting while one is
    // outstanding, or while the service is being destroyed, is avoided.
    if (S->DefaultInterface && S->DefaultInterface->ReceiveRequest == nullptr && S->State != ServiceDestroyed)
      Ipv4StartInterfaceReceive(S->DefaultInterface, S);
    return St;
  }
  return S->Mnp->Configure(S->Mnp, &S->MnpConfig);
}

// Returns the child to its unconfigured resources but leaves State, the service link and the
// memory to the caller. If the tokens cannot be cancelled, nothing has been released yet. It also
// runs on children that were never configured, so each step copes with missing parts.
EFI_STATUS Ipv4CleanInstance(Ipv4ChildInstance* C) {
  if (EFI_ERROR(Ipv4CancelTokens(C, nullptr))) return EFI_DEVICE_ERROR;
  // Its groups go while its interface can still carry the leave messages.
  if (C->GroupCount) IgmpJoinLeave(C, FALSE, nullptr);
  if (C->Interface) {
    Ipv4Interface* If = C->Interface;
    ListUnlink(&C->AddrLink);
    // Leaves the link pointing at itself, so the child can be inserted again by a later Configure.
    ListInitHead(&C->AddrLink);
    // Comes before the interface is released, because ArpHandle is read from it.
    if (If->Arp) Bs()->CloseProtocol(If->ArpHandle, &ProtocolGuid<EFI_ARP_PROTOCOL>, C->Service->Image, C->Handle);
    Ipv4FreeInterface(If, C);
    C->Interface = nullptr;
  }
  if (C->RouteTable) {
    // The chained table goes first: releasing the child's own table may free the record that holds
    // Next.
    Ipv4RouteTableRelease(C->RouteTable->Next);
    Ipv4RouteTableRelease(C->RouteTable);
    C->RouteTable = nullptr;
  }
  PacketQueueFlush(&C->Received);
  // Also ends the life of the route rows GetModeData handed out.
  PoolFree(C->EfiRouteTable);
  C->EfiRouteTable = nullptr;
  C->EfiRouteCount = 0;
  PoolFree(C->GroupList);
  C->GroupList = nullptr;
  C->GroupCount = 0;
  TokenMapClear(&C->RxTokens);
  TokenMapClear(&C->TxTokens);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ipv4CreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Ipv4ServiceContext* S = ServiceFromBinding(This);
  // Zeroed memory matters: the failure paths below run Ipv4CleanInstance, which reads the
  // interface, table and list pointers.
  auto* C = static_cast<Ipv4ChildInstance*>(PoolAllocateZeroed(sizeof(Ipv4ChildInstance)));
  if (C == nullptr) return EFI_OUT_OF_RESOURCES;
  C->Signature = IPV4_CHILD_SIGNATURE;
  C->Ip4 = gIpv4ProtocolTemplate;
  C->State = InstanceUnconfigured;
  C->Service = S;
  ListInitHead(&C->Link);
  TokenMapInit(&C->RxTokens);
  TokenMapInit(&C->TxTokens);
  ListInitHead(&C->Received);
  ListInitHead(&C->Delivered);
  C->RecycleLock = TplLockMake(TPL_NOTIFY);
  ListInitHead(&C->AddrLink);
  // A null handle in ChildHandle makes the firmware create a new one; otherwise the protocol is
  // added to the given handle.
  EFI_STATUS St = Bs()->InstallProtocolInterface(ChildHandle, &ProtocolGuid<EFI_IP4_PROTOCOL>, EFI_NATIVE_INTERFACE, &C->Ip4);
  if (EFI_ERROR(St)) {
    Ipv4CleanInstance(C);
    PoolFree(C);
    return St;
  }
  C->Handle = *ChildHandle;
  VOID* Mnp = nullptr;
  // The interface pointer is not used. The open records the child as a user of the MNP child, and
  // Ipv4DestroyChild closes it.
  St = Bs()->OpenProtocol(S->MnpChild, &ProtocolGuid<EFI_MANAGED_NETWORK_PROTOCOL>, &Mnp, S->Image, C->Handle,
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(St)) {
    Bs()->UninstallProtocolInterface(C->Handle, &ProtocolGuid<EFI_IP4_PROTOCOL>, &C->Ip4);
    Ipv4CleanInstance(C);
    PoolFree(C);
    return St;
  }
  // The child joins the service only when nothing more can fail, so the error paths above have no
  // list or count to restore.
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  ListInsertTail(&S->Children, &C->Link);
  ++S->ChildCount;
  Bs()->RestoreTPL(Old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ipv4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Ipv4ServiceContext* S = ServiceFromBinding(This);
  VOID* Ip4 = nullptr;
  // GET_PROTOCOL only looks the interface up and needs no matching close.
  if (EFI_ERROR(Bs()->OpenProtocol(ChildHandle, &ProtocolGuid<EFI_IP4_PROTOCOL>, &Ip4, S->Image, ChildHandle,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return EFI_UNSUPPORTED;
  Ipv4ChildInstance* C = ChildFromIp4(static_cast<EFI_IP4_PROTOCOL*>(Ip4));
  // Refuses a handle whose IP4 protocol was not made here, or belongs to another service's
  // binding.
  if (C->Signature != IPV4_CHILD_SIGNATURE || C->Service != S) return EFI_INVALID_PARAMETER;
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  // Uninstalling the protocol can disconnect drivers above, and one of them may destroy the same
  // child again. That nested call reports success and leaves the work to the outer one.
  if (C->InDestroy) {
    Bs()->RestoreTPL(Old);
    return EFI_SUCCESS;
  }
  C->InDestroy = TRUE;
  Bs()->CloseProtocol(S->MnpChild, &ProtocolGuid<EFI_MANAGED_NETWORK_PROTOCOL>, S->Image, ChildHandle);
  if (C->Interface && C->Interface->Arp)
    Bs()->CloseProtocol(C->Interface->ArpHandle, &ProtocolGuid<EFI_ARP_PROTOCOL>, S->Image, ChildHandle);
  // The uninstall may run the stop code of other drivers, so it is not done at the raised level.
  Bs()->RestoreTPL(Old);
  EFI_STATUS St = Bs()->UninstallProtocolInterface(ChildHandle, &ProtocolGuid<EFI_IP4_PROTOCOL>, &C->Ip4);
  if (EFI_ERROR(St)) {
    // The child stays alive, so a later destroy must be able to get past the InDestroy test.
    C->InDestroy = FALSE;
    return St;
  }
  const EFI_TPL Old2 = Bs()->RaiseTPL(TPL_CALLBACK);
  St = Ipv4CleanInstance(C);
  if (EFI_ERROR(St)) {
    EFI_HANDLE H = ChildHandle;
    // The protocol was already removed, so it is put back on the same handle: the child still
    // exists and must stay reachable for another try.
    Bs()->InstallProtocolInterface(&H, &ProtocolGuid<EFI_IP4_PROTOCOL>, EFI_NATIVE_INTERFACE, &C->Ip4);
    C->InDestroy = FALSE;
    Bs()->RestoreTPL(Old2);
    return St;
  }
  ListUnlink(&C->Link);
  --S->ChildCount;
  Bs()->RestoreTPL(Old2);
  PoolFree(C);
  return EFI_SUCCESS;
}
