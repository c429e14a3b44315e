// The NIC's address settings: EFI_IP4_CONFIG2_PROTOCOL over five data items, the address
// taken by DHCP4 under the DHCP policy, and the settings kept in one variable per NIC.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"
#include "support/net/Checksum.h"
#include "support/print/Print.h"

namespace {

// Keeps one NIC's address settings as items, applies them to the default interface and stores them
// in a firmware variable. A set call runs the item's handler, which rebuilds or readdresses the
// default interface, then signals the listeners and saves. Under the DHCP policy Ipv4StartDhcp
// opens a DHCP child, and DhcpComplete applies the lease through the same SetDefaultAddress that
// manual addresses use. Ipv4Config2Init must come first and loads the stored items,
// Ipv4Config2Replay applies them, and Ipv4Config2Clean ends it. The service State, default
// interface and default route table are shared with the IP children.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }
EFI_RUNTIME_SERVICES* Rt() { return gImage.RuntimeServices; }

// Without runtime access the settings cannot be read once boot services have ended.
// Ipv4WriteSavedConfig also compares these bits, so changing them makes it write again.
constexpr UINT32 kSavedAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// One record entry: data offset in bytes 0 to 1, two bytes left zero, data size in bytes 4 to 7
// and item type in bytes 8 to 11.
constexpr UINTN kRecordSize = 12;

ListLink gIpv4ConfigRecords;  // every context, sorted by Index

// A static list head starts as zeroes, and a null ForwardLink means it was never set up. Go
// through this function, since walking the raw head before the first use would follow null.
ListLink* ConfigRecords() {
  if (gIpv4ConfigRecords.ForwardLink == nullptr) ListInitHead(&gIpv4ConfigRecords);
  return &gIpv4ConfigRecords;
}

EFI_STATUS EFIAPI SignalOne(TokenMap*, TokenMapItem* Item, VOID*) {
  // The map's key is the registered event itself; its value is unused.
  Bs()->SignalEvent(static_cast<EFI_EVENT>(Item->Key));
  return EFI_SUCCESS;
}

VOID SignalItem(Ipv4ConfigItem* Item) { TokenMapForEach(&Item->NotifyEvents, SignalOne, nullptr); }

// Fixed-size items point at fields inside the context, not at pool memory, so they are neither
// freed nor emptied.
VOID FreeItemData(Ipv4ConfigItem* Item) {
  if ((Item->Attribute & kIpv4ItemFixedSize) == 0) {
    PoolFree(Item->Data);
    Item->Data = nullptr;
    Item->DataSize = 0;
  }
}

// Used when a policy change takes an item away: its listeners are told although nobody set that
// item.
VOID ClearItem(Ipv4ConfigItem* Item) {
  FreeItemData(Item);
  Item->Status = EFI_NOT_FOUND;
  SignalItem(Item);
}

// A fresh copy replaces the item's data; the item is untouched on failure.
EFI_STATUS ReplaceItemData(Ipv4ConfigItem* Item, UINTN DataSize, const VOID* Data) {
  VOID* Copy = PoolAllocate(DataSize);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Copy, Data, DataSize);
  PoolFree(Item->Data);
  Item->Data = Copy;
  Item->DataSize = DataSize;
  return EFI_SUCCESS;
}

// Goes through MemCopy because the address may be unaligned. The bytes 0A 00 01 0A load as
// 0x0A01000A on a little-endian CPU and swap to 0x0A00010A.
UINT32 LoadBe32(const VOID* At) {
  UINT32 V;
  MemCopy(&V, At, 4);
  return Ipv4Swap32(V);
}

Ipv4RouteEntry* RouteOf(ListLink* L) { return ListRecord<Ipv4RouteEntry>(L, offsetof(Ipv4RouteEntry, Link)); }

UINT32 RouteCount(const Ipv4RouteTable* T) { return T ? T->TotalNum : 0; }

// The item has a handler of its own because its size follows the number of default routes and its
// address comes from the live interface.
EFI_STATUS GetInterfaceInfo(Ipv4Config2Context* C, UINTN* DataSize, VOID* Data) {
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  Ipv4RouteTable* T = S->DefaultRouteTable;
  // The rows follow the fixed part in one buffer, at 12 bytes each: two routes add 24 bytes.
  const UINTN Size = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + sizeof(EFI_IP4_ROUTE_TABLE) * RouteCount(T);
  if (*DataSize < Size) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(Data);
  MemCopy(Info, &C->InterfaceInfo, sizeof *Info);
  // Without a default interface the address fields keep what the context's own copy holds.
  if (S->DefaultInterface) {
    Info->StationAddress = Ipv4ToBytes(S->DefaultInterface->Ip);
    Info->SubnetMask = Ipv4ToBytes(S->DefaultInterface->SubnetMask);
  }
  // Despite its name the field receives a number of rows, not of bytes.
  Info->RouteTableSize = RouteCount(T);
  // Points into the caller's own buffer, so a caller that moves the buffer has to set this pointer
  // again.
  Info->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(Info + 1);
  UINTN N = 0;
  // From the longest prefix to the shortest, the same order GetModeData gives its rows.
  for (INTN Len = 32; T && Len >= 0; --Len) {
    for (ListLink* L = T->RouteArea[Len].ForwardLink; L != &T->RouteArea[Len]; L = L->ForwardLink) {
      Ipv4RouteEntry* R = RouteOf(L);
      EFI_IP4_ROUTE_TABLE Row{Ipv4ToBytes(R->Dest & R->Netmask), Ipv4ToBytes(R->Netmask), Ipv4ToBytes(R->NextHop)};
      MemCopy(reinterpret_cast<UINT8*>(Info->RouteTable) + N * sizeof Row, &Row, sizeof Row);
      ++N;
    }
  }
  return EFI_SUCCESS;
}

// Replaces the default interface and route table with fresh ones that carry no address or routes
// from before. On failure both pointers stay null, and SetDefaultAddress tries the rebuild again
// when it finds no interface.
EFI_STATUS RebuildDefaultInterface(Ipv4ServiceContext* S) {
  Ipv4RouteTableRelease(S->DefaultRouteTable);
  S->DefaultRouteTable = nullptr;
  if (S->DefaultInterface) {
    // The outstanding receive refers to the interface, so it is cancelled before the interface is
    // freed.
    Ipv4CancelInterfaceReceive(S->DefaultInterface);
    Ipv4FreeInterface(S->DefaultInterface, nullptr);
    S->DefaultInterface = nullptr;
  }
  Ipv4Interface* If = Ipv4CreateInterface(S->Mnp, S->Controller, S->Image);
  Ipv4RouteTable* T = Ipv4RouteTableCreate();
  // Either one may have succeeded, so whichever exists is given back.
  if (If == nullptr || T == nullptr) {
    if (If) Ipv4FreeInterface(If, nullptr);
    Ipv4RouteTableRelease(T);
    return EFI_OUT_OF_RESOURCES;
  }
  ListInsertHead(&S->Interfaces, &If->Link);
  S->DefaultInterface = If;
  S->DefaultRouteTable = T;
  // Reception starts before an address is set, since DHCP has to work on an interface that has
  // none.
  Ipv4StartInterfaceReceive(If, S);
  return EFI_SUCCESS;
}

// The one place where an address takes effect, whether set by hand or leased. State becomes
// ServiceConfigured only after the address, the ARP opens and the subnet route are done.
EFI_STATUS SetDefaultAddress(Ipv4ServiceContext* S, UINT32 Ip, UINT32 Mask) {
  Ipv4Interface* If = S->DefaultInterface;
  // The same address again keeps the interface with its routes and traffic and only restores the
  // state.
  if (If && If->Configured && If->Ip == Ip && If->SubnetMask == Mask) {
    S->State = ServiceConfigured;
    return EFI_SUCCESS;
  }
  // An interface that already served another address is replaced rather than changed in place; one
  // that is still fresh is used as it is.
  if (S->ReconfigPending || If == nullptr) {
    EFI_STATUS St = RebuildDefaultInterface(S);
    if (EFI_ERROR(St)) return St;
    If = S->DefaultInterface;
  }
  // The old address stops counting before the new one is tried, so a failure does not leave the
  // service marked as configured.
  if (S->State == ServiceConfigured) S->State = ServiceUnconfigured;
  EFI_STATUS St = Ipv4SetInterfaceAddress(If, Ip, Mask);
  if (EFI_ERROR(St)) return St;
  if (If->Arp) {
    // Children that joined while there was no address found no ARP to open in Configure. Their
    // opens are made up for here, with the same agent and child handles that Ipv4CleanInstance
    // closes with.
    for (ListLink* L = If->InterfaceChildren.ForwardLink; L != &If->InterfaceChildren; L = L->ForwardLink) {
      auto* Child = ListRecord<Ipv4ChildInstance>(L, offsetof(Ipv4ChildInstance, AddrLink));
      VOID* Arp = nullptr;
      St = Bs()->OpenProtocol(If->ArpHandle, &ProtocolGuid<EFI_ARP_PROTOCOL>, &Arp, S->Image, Child->Handle,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(St)) return St;
    }
  }
  // The attached subnet is reached directly, so its next hop is 0.
  Ipv4RouteAdd(S->DefaultRouteTable, Ip & Mask, Mask, 0);
  S->State = ServiceConfigured;
  S->ReconfigPending = FALSE;
  return EFI_SUCCESS;
}

// Stores a list from SetDnsServer or from a DHCP reply. Both callers make sure that DataSize is a
// multiple of 4. EFI_ABORTED means nothing changed and is not an error to Config2SetData.
EFI_STATUS StoreDnsServers(Ipv4Config2Context* C, UINTN DataSize, const VOID* Data) {
  Ipv4ConfigItem* Item = &C->Items[Ip4Config2DataTypeDnsServer];
  const auto* In = static_cast<const UINT8*>(Data);
  const UINTN Count = DataSize / 4;
  for (UINTN I = 0; I < Count; ++I) {
    const UINT32 A = LoadBe32(In + 4 * I);
    // The whole list is checked before anything is stored, so one bad entry leaves the old servers
    // in place.
    if (A == 0 || A == kIpv4AllOnes) return EFI_INVALID_PARAMETER;
  }
  // Order does not count: servers B, A sent over a stored A, B are found to be the same and are
  // not stored again.
  if (Item->Status == EFI_SUCCESS && Item->DataSize == DataSize) {
    BOOLEAN Same = TRUE;
    for (UINTN I = 0; I < Count && Same; ++I) {
      BOOLEAN Found = FALSE;
      for (UINTN J = 0; J < Count && !Found; ++J)
        Found = MemCompare(In + 4 * I, static_cast<const UINT8*>(Item->Data) + 4 * J, 4) == 0;
      Same = Found;
    }
    if (Same) return EFI_ABORTED;
  }
  EFI_STATUS St = ReplaceItemData(Item, DataSize, Data);
  if (EFI_ERROR(St)) return St;
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

VOID CloseDhcpEvent(Ipv4Config2Context* C) {
  if (C->DhcpEvent) Bs()->CloseEvent(C->DhcpEvent);
  C->DhcpEvent = nullptr;
}

// Switches between static and DHCP. The items of the old policy are cleared, the default interface
// is rebuilt without an address, and DHCP is started if chosen.
EFI_STATUS SetPolicy(Ipv4Config2Context* C, UINTN DataSize, VOID* Data) {
  if (DataSize != sizeof(UINT32)) return EFI_BAD_BUFFER_SIZE;
  UINT32 Value;
  MemCopy(&Value, Data, 4);
  if (Value >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  if (Value == C->Policy) {
    // Static set again changes nothing, nor does DHCP once a lease was applied. DHCP without
    // success goes on below, so setting it again serves as a retry.
    if (Value == Ip4Config2PolicyStatic || C->DhcpSuccess) return EFI_ABORTED;
  } else {
    ClearItem(&C->Items[Ip4Config2DataTypeManualAddress]);
    ClearItem(&C->Items[Ip4Config2DataTypeGateway]);
    ClearItem(&C->Items[Ip4Config2DataTypeDnsServer]);
    if (Value == Ip4Config2PolicyDhcp) {
      // Servers from a lease are not saved, because the next lease brings its own.
      C->Items[Ip4Config2DataTypeDnsServer].Attribute |= kIpv4ItemVolatile;
    } else {
      // The child goes before its event, because the DHCP driver may signal that event until it is
      // stopped.
      Ipv4DestroyDhcpChild(C);
      CloseDhcpEvent(C);
    }
  }
  C->DhcpSuccess = FALSE;
  Ipv4FlushReassembly(S);
  EFI_STATUS St = RebuildDefaultInterface(S);
  if (EFI_ERROR(St)) return St;
  // Ipv4StartDhcp returns at once in either of these states, so the state must be reset before the
  // call below.
  if (S->State == ServiceConfiguring || S->State == ServiceConfigured) S->State = ServiceUnconfigured;
  C->Policy = static_cast<EFI_IP4_CONFIG2_POLICY>(Value);
  // Its status is not passed on: the policy holds even when no DHCP service is there yet, and
  // DhcpServiceNotify starts it later.
  if (Value == Ip4Config2PolicyDhcp) Ipv4StartDhcp(C);
  return EFI_SUCCESS;
}

// Accepts a whole number of address and mask pairs under the static policy. All of them are
// stored, but only the first is applied.
EFI_STATUS SetManualAddress(Ipv4Config2Context* C, UINTN DataSize, VOID* Data) {
  if (DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  if (C->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  Ipv4ConfigItem* Item = &C->Items[Ip4Config2DataTypeManualAddress];
  // An empty set removes the address, and the rebuilt interface starts without one. It has to
  // return here, since Data is null and is read below.
  if (DataSize == 0) {
    FreeItemData(Item);
    Item->Status = EFI_NOT_FOUND;
    Ipv4FlushReassembly(S);
    return RebuildDefaultInterface(S);
  }
  const UINT32 Ip = LoadBe32(Data), Mask = LoadBe32(static_cast<UINT8*>(Data) + 4);
  if (!Ipv4StationValid(Ip, Mask)) return EFI_INVALID_PARAMETER;
  EFI_STATUS St = ReplaceItemData(Item, DataSize, Data);
  if (EFI_ERROR(St)) return St;
  // While the address is being applied, Config2SetData refuses another set of this item with
  // EFI_ACCESS_DENIED and Config2GetData returns this status.
  Item->Status = EFI_NOT_READY;
  // Makes SetDefaultAddress build a new interface when the address differs from the current one.
  S->ReconfigPending = TRUE;
  St = SetDefaultAddress(S, Ip, Mask);
  // The item takes over the outcome, so after a failure a reader gets the error instead of data
  // that is not in force.
  Item->Status = St;
  if (EFI_ERROR(St)) FreeItemData(Item);
  return St;
}

EFI_STATUS SetGateway(Ipv4Config2Context* C, UINTN DataSize, VOID* Data) {
  if (DataSize % 4 != 0) return EFI_BAD_BUFFER_SIZE;
  if (C->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  Ipv4ConfigItem* Item = &C->Items[Ip4Config2DataTypeGateway];
  const auto* In = static_cast<const UINT8*>(Data);
  const UINTN Count = DataSize / 4;
  // The new list is checked and its memory taken before the old routes go: a refused list
  // leaves the old gateways in force.
  const UINT32 Mask = S->DefaultInterface ? S->DefaultInterface->SubnetMask : 0;
  for (UINTN I = 0; I < Count; ++I) {
    const UINT32 G = LoadBe32(In + 4 * I);
    // With no mask yet there is no subnet to judge the gateway by, so the test is left out.
    if (Mask != 0 && !Ipv4IsUnicastAddress(G, Mask)) return EFI_INVALID_PARAMETER;
    // Compares each entry with those before it. A duplicate would mean the same default route
    // twice.
    for (UINTN J = 0; J < I; ++J)
      if (MemCompare(In + 4 * I, In + 4 * J, 4) == 0) return EFI_INVALID_PARAMETER;
  }
  VOID* Copy = nullptr;
  if (Count) {
    Copy = PoolAllocate(DataSize);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(Copy, Data, DataSize);
  }
  // Item->Data still holds the old list here and names the routes to delete, so this loop must run
  // before the data is replaced.
  if (Item->Status == EFI_SUCCESS)
    for (UINTN I = 0; I < Item->DataSize / 4; ++I)
      Ipv4RouteDelete(S->DefaultRouteTable, 0, 0, LoadBe32(static_cast<UINT8*>(Item->Data) + 4 * I));
  PoolFree(Item->Data);
  Item->Data = Copy;
  Item->DataSize = DataSize;
  if (Count == 0) {
    Item->Status = EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
  // Destination 0 with mask 0 matches any address, so each gateway becomes a default route.
  for (UINTN I = 0; I < Count; ++I) Ipv4RouteAdd(S->DefaultRouteTable, 0, 0, LoadBe32(In + 4 * I));
  Item->Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS SetDnsServer(Ipv4Config2Context* C, UINTN DataSize, VOID* Data) {
  if (C->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  Ipv4ConfigItem* Item = &C->Items[Ip4Config2DataTypeDnsServer];
  // Servers set by hand belong in the saved variable, so the mark the DHCP policy left is removed.
  Item->Attribute &= UINT8(~kIpv4ItemVolatile);
  if (DataSize == 0) {
    FreeItemData(Item);
    Item->Status = EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
  if (DataSize % 4 != 0) return EFI_BAD_BUFFER_SIZE;
  return StoreDnsServers(C, DataSize, Data);
}

// ---- The protocol ----

EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize,
                                 VOID* Data) {
  // Data and DataSize come together or not at all. Null with 0 is a valid call that asks the
  // handler to clear the item.
  if (This == nullptr || ((Data == nullptr) != (DataSize == 0))) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  Ipv4Config2Context* C = Config2FromProtocol(This);
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  // Configure calls this while already at TPL_CALLBACK; raising to the current level is allowed
  // and the restore returns to it.
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  Ipv4ConfigItem* Item = &C->Items[DataType];
  EFI_STATUS St;
  if (Item->Status == EFI_NOT_READY) {
    St = EFI_ACCESS_DENIED;
  } else if (Item->SetHandler == nullptr) {
    St = EFI_WRITE_PROTECTED;
  } else {
    St = Item->SetHandler(C, DataSize, Data);
    // The handler found nothing new. Listeners are signalled all the same, as they may wait for an
    // answer to this set, but the variable is not written.
    if (St == EFI_ABORTED) {
      SignalItem(Item);
      St = EFI_SUCCESS;
    } else if (!EFI_ERROR(St)) {
      // Signalled before the save, because the setting is already in force. A save that fails
      // still becomes the result of the call.
      SignalItem(Item);
      // The replay at Start only applies what is stored.
      if (!C->Replaying) St = Ipv4WriteSavedConfig(S->MacString, C);
    }
  }
  Bs()->RestoreTPL(Old);
  return St;
}

EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN* DataSize,
                                 VOID* Data) {
  // Null Data is allowed with a size of 0, the usual way to ask for the size needed.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  Ipv4Config2Context* C = Config2FromProtocol(This);
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  Ipv4ConfigItem* Item = &C->Items[DataType];
  EFI_STATUS St;
  // An item that is unset, pending or failed has no data to show, so its status is the answer.
  if (EFI_ERROR(Item->Status)) {
    St = Item->Status;
  } else if (Item->GetHandler) {
    St = Item->GetHandler(C, DataSize, Data);
  } else if (*DataSize < Item->DataSize) {
    *DataSize = Item->DataSize;
    St = EFI_BUFFER_TOO_SMALL;
  } else {
    *DataSize = Item->DataSize;
    MemCopy(Data, Item->Data, Item->DataSize);
    St = EFI_SUCCESS;
  }
  Bs()->RestoreTPL(Old);
  return St;
}

EFI_STATUS EFIAPI Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                            EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  Ipv4Config2Context* C = Config2FromProtocol(This);
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  TokenMap* Map = &C->Items[DataType].NotifyEvents;
  // Stands if the event is already registered for this item. The same event may still be
  // registered for other items.
  EFI_STATUS St = EFI_ACCESS_DENIED;
  if (TokenMapFindKey(Map, Event) == nullptr)
    St = EFI_ERROR(TokenMapAppend(Map, Event, nullptr)) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  Bs()->RestoreTPL(Old);
  return St;
}

EFI_STATUS EFIAPI Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                              EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  Ipv4Config2Context* C = Config2FromProtocol(This);
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  TokenMap* Map = &C->Items[DataType].NotifyEvents;
  TokenMapItem* Found = TokenMapFindKey(Map, Event);
  if (Found) TokenMapRemoveItem(Map, Found);
  Bs()->RestoreTPL(Old);
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- DHCP ----

VOID EFIAPI DhcpServiceNotify(EFI_EVENT, VOID* Context) {
  // Can fire when a child already exists or after the policy went back to static, so both are
  // checked again before starting.
  auto* C = static_cast<Ipv4Config2Context*>(Context);
  if (C->DhcpChild == nullptr && C->Policy == Ip4Config2PolicyDhcp) Ipv4StartDhcp(C);
}

// Runs when the DHCP driver signals the end of its run, or directly from Ipv4StartDhcp if a lease
// already exists. Bound or not, the DHCP child and the event are released at the end, so one run
// serves one attempt.
VOID EFIAPI DhcpComplete(EFI_EVENT, VOID* Context) {
  auto* C = static_cast<Ipv4Config2Context*>(Context);
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  // The child may have been destroyed between the signal and this call.
  if (C->Dhcp4 == nullptr) return;
  EFI_DHCP4_MODE_DATA Mode;
  MemZero(&Mode, sizeof Mode);
  if (!EFI_ERROR(C->Dhcp4->GetModeData(C->Dhcp4, &Mode)) && Mode.State == Dhcp4Bound) {
    const UINT32 Ip = Ipv4FromBytes(Mode.ClientAddress), Mask = Ipv4FromBytes(Mode.SubnetMask),
                 Router = Ipv4FromBytes(Mode.RouterAddress);
    // The address goes first: SetDefaultAddress may replace the route table, and a router added
    // before that would be lost.
    if (Ipv4StationValid(Ip, Mask) && !EFI_ERROR(SetDefaultAddress(S, Ip, Mask))) {
      if (Router != 0) Ipv4RouteAdd(S->DefaultRouteTable, 0, 0, Router);
      UINT32 Count = 0;
      // A first Parse without a list is expected to fail with EFI_BUFFER_TOO_SMALL and leave the
      // number of options in Count; the second call fills in the pointers.
      if (Mode.ReplyPacket && C->Dhcp4->Parse(C->Dhcp4, Mode.ReplyPacket, &Count, nullptr) == EFI_BUFFER_TOO_SMALL &&
          Count) {
        auto** List = static_cast<EFI_DHCP4_PACKET_OPTION**>(PoolAllocateZeroed(Count * sizeof(VOID*)));
        if (List && !EFI_ERROR(C->Dhcp4->Parse(C->Dhcp4, Mode.ReplyPacket, &Count, List))) {
          for (UINT32 I = 0; I < Count; ++I) {
            // Option 6 is the DNS server list of DHCP. Its length has to be a whole number of
            // 4-byte addresses, and the search stops at the first one that fits.
            if (List[I]->OpCode == 6 && List[I]->Length != 0 && List[I]->Length % 4 == 0) {
              StoreDnsServers(C, List[I]->Length, List[I]->Data);
              break;
            }
          }
        }
        PoolFree(List);
      }
      // Set only once an address is in force; SetPolicy reads it to tell a finished DHCP run from
      // one worth repeating.
      C->DhcpSuccess = TRUE;
    }
  }
  Ipv4DestroyDhcpChild(C);
  CloseDhcpEvent(C);
  DispatchDeferredCalls();
}

// Gives the event made in Ipv4Config2Init something to call. Ipv4StartDhcp closes that event and
// makes one that leads to DhcpComplete.
VOID EFIAPI EmptyNotify(EFI_EVENT, VOID*) {}

VOID EFIAPI ReconfigureWork(VOID* Context) {
  auto* S = static_cast<Ipv4ServiceContext*>(Context);
  // Without this step Ipv4StartDhcp would see a configured service and do nothing.
  if (S->State == ServiceConfiguring || S->State == ServiceConfigured) S->State = ServiceUnconfigured;
  S->ReconfigPending = TRUE;
  Ipv4StartDhcp(&S->Config2);
}

// Falls back to the static policy with no address, gateway or DNS server, and stores that.
// Listeners are not signalled.
EFI_STATUS WriteDefaults(Ipv4ServiceContext* S) {
  Ipv4Config2Context* C = &S->Config2;
  // Starts at the manual address because the items before it live in the context and are never
  // absent.
  for (UINT32 T = Ip4Config2DataTypeManualAddress; T < Ip4Config2DataTypeMaximum; ++T) {
    FreeItemData(&C->Items[T]);
    C->Items[T].Status = EFI_NOT_FOUND;
  }
  C->Policy = Ip4Config2PolicyStatic;
  C->Items[Ip4Config2DataTypeDnsServer].Attribute &= UINT8(~kIpv4ItemVolatile);
  return Ipv4WriteSavedConfig(S->MacString, C);
}

}  // namespace

EFI_STATUS Ipv4StartDhcp(Ipv4Config2Context* C) {
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  // An address in force, one on its way or an open DHCP child makes this a successful no-op, so
  // callers need not check first.
  if (S->State == ServiceConfiguring || S->State == ServiceConfigured || C->DhcpChild) return EFI_SUCCESS;
  EFI_STATUS St = OpenServiceChild(S->Controller, S->Image, &ProtocolGuid<EFI_DHCP4_SERVICE_BINDING_PROTOCOL>,
                                   &C->DhcpChild);
  if (EFI_ERROR(St)) {
    C->DhcpChild = nullptr;
    // EFI_UNSUPPORTED means the DHCP driver is not on this controller yet. One notify event is
    // kept to try again when its service binding appears.
    if (St == EFI_UNSUPPORTED && C->DhcpNotifyEvent == nullptr)
      C->DhcpNotifyEvent = ProtocolNotifyEventCreate(&ProtocolGuid<EFI_DHCP4_SERVICE_BINDING_PROTOCOL>, TPL_CALLBACK,
                                                     DhcpServiceNotify, C, &C->DhcpNotifyRegistration);
    return St;
  }
  // The service has been found, so there is nothing left to wait for.
  if (C->DhcpNotifyEvent) {
    Bs()->CloseEvent(C->DhcpNotifyEvent);
    C->DhcpNotifyEvent = nullptr;
  }
  VOID* P = nullptr;
  St = Bs()->OpenProtocol(C->DhcpChild, &ProtocolGuid<EFI_DHCP4_PROTOCOL>, &P, S->Image, S->Controller,
                          EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(St)) {
    // Without the protocol the child is useless, and a DhcpChild left set would block each later
    // start.
    CloseServiceChild(S->Controller, S->Image, &ProtocolGuid<EFI_DHCP4_SERVICE_BINDING_PROTOCOL>, C->DhcpChild);
    C->DhcpChild = nullptr;
    return St;
  }
  C->Dhcp4 = static_cast<EFI_DHCP4_PROTOCOL*>(P);
  EFI_DHCP4_MODE_DATA Mode;
  MemZero(&Mode, sizeof Mode);
  St = C->Dhcp4->GetModeData(C->Dhcp4, &Mode);
  if (EFI_ERROR(St)) return St;
  // The event of an earlier run is closed before it is made again.
  CloseDhcpEvent(C);
  St = Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DhcpComplete, C, &C->DhcpEvent);
  if (EFI_ERROR(St)) return St;
  // A lease is already there and no signal will come for it, so the completion is called directly;
  // it also closes the event.
  if (Mode.State == Dhcp4Bound) {
    DhcpComplete(C->DhcpEvent, C);
    return EFI_SUCCESS;
  }
  // The current configuration, asking for the mask, the router and the DNS servers.
  UINT8 Request[2 + 3] = {55, 3, 1, 3, 6};
  // Lays the option struct over the raw bytes: code 55, length 3, then the requested options 1, 3
  // and 6.
  EFI_DHCP4_PACKET_OPTION* Asked = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(Request);
  UINT32 Kept = 0;
  EFI_DHCP4_CONFIG_DATA Config = Mode.ConfigData;
  EFI_DHCP4_PACKET_OPTION* Options[16];
  // An existing option 55 is left out so that the request is not sent twice. Stopping at 15 keeps
  // the last of the 16 slots for it: with 20 other options, 15 are kept and Kept ends at 16.
  for (UINT32 I = 0; I < Mode.ConfigData.OptionCount && Kept < 15; ++I)
    if (Mode.ConfigData.OptionList[I]->OpCode != 55) Options[Kept++] = Mode.ConfigData.OptionList[I];
  Options[Kept++] = Asked;
  Config.OptionCount = Kept;
  Config.OptionList = Options;
  St = C->Dhcp4->Configure(C->Dhcp4, &Config);
  // Passing an event makes Start return without waiting; the result arrives in DhcpComplete.
  if (!EFI_ERROR(St)) St = C->Dhcp4->Start(C->Dhcp4, C->DhcpEvent);
  if (EFI_ERROR(St)) return St;
  // The run may already have completed inside Start, and DhcpComplete has then cleared DhcpChild.
  // Setting the state regardless would overwrite the outcome with ServiceConfiguring.
  if (C->DhcpChild) S->State = ServiceConfiguring;
  DispatchDeferredCalls();
  return EFI_SUCCESS;
}

// Closes down in the reverse order of Ipv4StartDhcp: the session, the protocol open, then the
// child itself. It may be called with no child open.
EFI_STATUS Ipv4DestroyDhcpChild(Ipv4Config2Context* C) {
  Ipv4ServiceContext* S = ServiceFromConfig2(C);
  if (C->DhcpChild == nullptr) return EFI_SUCCESS;
  if (C->Dhcp4) {
    C->Dhcp4->Stop(C->Dhcp4);
    C->Dhcp4->Configure(C->Dhcp4, nullptr);
  }
  // Cleared before the closes, so a completion that is still queued finds no protocol and returns.
  C->Dhcp4 = nullptr;
  // Agent and controller must be the pair used in OpenProtocol, or the record is not found.
  EFI_STATUS St = Bs()->CloseProtocol(C->DhcpChild, &ProtocolGuid<EFI_DHCP4_PROTOCOL>, S->Image, S->Controller);
  if (EFI_ERROR(St)) return St;
  St = CloseServiceChild(S->Controller, S->Image, &ProtocolGuid<EFI_DHCP4_SERVICE_BINDING_PROTOCOL>, C->DhcpChild);
  C->DhcpChild = nullptr;
  return St;
}

// The event only queues the work. ReconfigureWork runs later from the deferred call queue, outside
// the notification.
VOID EFIAPI Ipv4ReconfigureNotify(EFI_EVENT, VOID* Context) { Ipv4QueueCall(ReconfigureWork, Context); }

// ---- The stored variable ----

EFI_STATUS Ipv4WriteSavedConfig(const CHAR16* VariableName, Ipv4Config2Context* C) {
  // A 4-byte head (checksum, record count) is followed by the entries growing upward, while the
  // data grows down from the end. A 4-byte policy and an 8-byte address give 4 + 16 + 20 = 40
  // bytes: entries at 4 and 16, policy data at 36, address data at 28, just where the entries end.
  UINTN Size = 4, Count = 0;
  for (UINT32 T = 0; T < Ip4Config2DataTypeMaximum; ++T) {
    const Ipv4ConfigItem& I = C->Items[T];
    // The second loop repeats this test word for word. If they differed, the entries and data
    // would no longer fit the size computed here.
    if (EFI_ERROR(I.Status) || (I.Attribute & kIpv4ItemVolatile) || I.Data == nullptr) continue;
    Size += kRecordSize + I.DataSize;
    ++Count;
  }
  // The new bytes, then room for the stored ones to compare.
  auto* V = static_cast<UINT8*>(PoolAllocateZeroed(2 * Size));
  if (V == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINT16 RecordCount = UINT16(Count);
  MemCopy(V + 2, &RecordCount, 2);
  UINTN Record = 4, End = Size;
  for (UINT32 T = 0; T < Ip4Config2DataTypeMaximum; ++T) {
    const Ipv4ConfigItem& I = C->Items[T];
    if (EFI_ERROR(I.Status) || (I.Attribute & kIpv4ItemVolatile) || I.Data == nullptr) continue;
    End -= I.DataSize;
    MemCopy(V + End, I.Data, I.DataSize);
    // An offset is stored in 16 bits, so the format can describe data only within the first 64
    // KiB.
    const UINT16 Offset = UINT16(End);
    const UINT32 DataSize = UINT32(I.DataSize), DataType = T;
    MemCopy(V + Record, &Offset, 2);
    MemCopy(V + Record + 4, &DataSize, 4);
    MemCopy(V + Record + 8, &DataType, 4);
    Record += kRecordSize;
  }
  // Computed while the checksum field is still zero. Storing the complement makes the sum over the
  // finished block 0xFFFF, which is the value Ipv4ReadSavedConfig tests for.
  const UINT16 Sum = UINT16(~BlockChecksum(V, Size));
  MemCopy(V, &Sum, 2);
  // What is stored already is not written again: the flash keeps its erase cycles.
  EFI_STATUS St = EFI_SUCCESS;
  // The room offered equals the new size, so a longer stored variable fails to load and counts as
  // different.
  UINTN OldSize = Size;
  UINT8* Old = V + Size;
  UINT32 Attributes = 0;
  const BOOLEAN Same = !EFI_ERROR(Rt()->GetVariable(VariableName, &EFI_IP4_CONFIG2_PROTOCOL_GUID, &Attributes,
                                                           &OldSize, Old)) &&
                       OldSize == Size && Attributes == kSavedAttributes && MemCompare(Old, V, Size) == 0;
  if (!Same) St = Rt()->SetVariable(VariableName, &EFI_IP4_CONFIG2_PROTOCOL_GUID, kSavedAttributes, Size, V);
  PoolFree(V);
  return St;
}

// Copies stored values into the items without calling any handler, so nothing takes effect on the
// interface yet; Ipv4Config2Replay does that. A record that does not fit is skipped and the others
// are still taken.
VOID Ipv4ApplySavedRecords(Ipv4Config2Context* C, const UINT8* V, UINTN Size) {
  if (Size < 4) return;
  UINT16 Count;
  MemCopy(&Count, V + 2, 2);
  // Only the records whose entry lies inside the variable, and only data inside it.
  const UINTN Fit = (Size - 4) / kRecordSize;
  // A 40-byte variable has room for at most (40 - 4) / 12 = 3 entries, whatever count it claims.
  if (Count > Fit) Count = UINT16(Fit);
  for (UINTN R = 0; R < Count; ++R) {
    const UINT8* At = V + 4 + R * kRecordSize;
    UINT16 Offset;
    UINT32 DataSize, DataType;
    MemCopy(&Offset, At, 2);
    MemCopy(&DataSize, At + 4, 4);
    MemCopy(&DataType, At + 8, 4);
    // The sum is taken in 64 bits, because a DataSize close to 2^32 would wrap in 32 bits and
    // pass.
    if (DataType >= Ip4Config2DataTypeMaximum || UINT64(Offset) + DataSize > Size) continue;
    Ipv4ConfigItem* Item = &C->Items[DataType];
    // Volatile items are never taken from the store (interface info; DNS servers under DHCP).
    if (Item->Attribute & kIpv4ItemVolatile) continue;
    // Relies on the policy record coming earlier, which holds for a variable written by
    // Ipv4WriteSavedConfig, as that goes through the types in ascending order.
    if (DataType == Ip4Config2DataTypeDnsServer && C->Policy == Ip4Config2PolicyDhcp) continue;
    if (Item->Attribute & kIpv4ItemFixedSize) {
      // Fixed-size items are copied straight into context fields, so a different length must not
      // get through.
      if (DataSize != Item->DataSize) continue;
      if (DataType == Ip4Config2DataTypePolicy) {
        UINT32 P;
        // Checked in a local copy first, because Item->Data is C->Policy itself and the MemCopy
        // below puts the value in force.
        MemCopy(&P, V + Offset, 4);
        if (P >= Ip4Config2PolicyMax) continue;
      }
      MemCopy(Item->Data, V + Offset, DataSize);
    } else if (DataSize == 0 || EFI_ERROR(ReplaceItemData(Item, DataSize, V + Offset))) {
      continue;
    }
    Item->Status = EFI_SUCCESS;
    Item->DataSize = DataSize;
    if (DataType == Ip4Config2DataTypePolicy && C->Policy == Ip4Config2PolicyDhcp)
      C->Items[Ip4Config2DataTypeDnsServer].Attribute |= kIpv4ItemVolatile;
  }
}

// Returns EFI_NOT_FOUND both for a variable that does not exist and for one that fails its check,
// so the caller handles the two alike.
EFI_STATUS Ipv4ReadSavedConfig(const CHAR16* VariableName, Ipv4Config2Context* C) {
  UINTN Size = 0;
  // Asks with size 0, so EFI_BUFFER_TOO_SMALL is the expected answer for an existing variable; any
  // other status goes back to the caller.
  EFI_STATUS St = Rt()->GetVariable(VariableName, &EFI_IP4_CONFIG2_PROTOCOL_GUID, nullptr, &Size, nullptr);
  if (St != EFI_BUFFER_TOO_SMALL) return St;
  auto* V = static_cast<UINT8*>(PoolAllocate(Size));
  if (V == nullptr) return EFI_OUT_OF_RESOURCES;
  St = Rt()->GetVariable(VariableName, &EFI_IP4_CONFIG2_PROTOCOL_GUID, nullptr, &Size, V);
  if (EFI_ERROR(St) || Size < 4 || BlockChecksum(V, Size) != 0xFFFF) {
    PoolFree(V);
    // A size of 0 deletes the damaged variable, so it is not met again at the next start.
    Rt()->SetVariable(VariableName, &EFI_IP4_CONFIG2_PROTOCOL_GUID, kSavedAttributes, 0, nullptr);
    return EFI_NOT_FOUND;
  }
  Ipv4ApplySavedRecords(C, V, Size);
  PoolFree(V);
  return EFI_SUCCESS;
}

// ---- Life ----

EFI_STATUS Ipv4Config2Init(Ipv4ServiceContext* S) {
  // Sets up the context in its service and loads the stored values. The items keep pointers into
  // the context, so it must not move afterwards.
  Ipv4Config2Context* C = &S->Config2;
  MemZero(C, sizeof *C);
  C->Signature = IPV4_CONFIG2_SIGNATURE;
  ListLink* Head = ConfigRecords();
  UINT16 Index = 0;
  ListLink* L = Head->ForwardLink;
  // Finds the lowest free index in the sorted list. With 0, 1 and 3 in use, Index grows to 2, the
  // walk stops at 3, and the new context goes in before it.
  for (; L != Head; L = L->ForwardLink) {
    auto* Other = ListRecord<Ipv4Config2Context>(L, offsetof(Ipv4Config2Context, Link));
    if (Other->Index > Index) break;
    ++Index;
  }
  C->Index = Index;
  ListInsertTail(L, &C->Link);  // before the record where the walk stopped
  C->Config2 = EFI_IP4_CONFIG2_PROTOCOL{Config2SetData, Config2GetData, Config2RegisterDataNotify,
                                        Config2UnregisterDataNotify};
  FormatWide(C->InterfaceInfo.Name, sizeof C->InterfaceInfo.Name, u"eth%d", UINT32(Index));
  C->InterfaceInfo.IfType = S->SnpMode.IfType;
  C->InterfaceInfo.HwAddressSize = S->SnpMode.HwAddressSize;
  // The length comes from the SNP mode data, so it is limited to the size of the field.
  MemCopy(&C->InterfaceInfo.HwAddress, &S->SnpMode.CurrentAddress,
          S->SnpMode.HwAddressSize <= sizeof(EFI_MAC_ADDRESS) ? S->SnpMode.HwAddressSize : sizeof(EFI_MAC_ADDRESS));
  C->Policy = Ip4Config2PolicyStatic;
  for (Ipv4ConfigItem& I : C->Items) {
    TokenMapInit(&I.NotifyEvents);
    I.Status = EFI_NOT_FOUND;
  }
  Ipv4ConfigItem* Info = &C->Items[Ip4Config2DataTypeInterfaceInfo];
  Info->GetHandler = GetInterfaceInfo;
  Info->Attribute = kIpv4ItemFixedSize | kIpv4ItemVolatile;
  Info->Data = &C->InterfaceInfo;
  Info->DataSize = sizeof C->InterfaceInfo;
  // Available from the start, unlike the list items, which read as EFI_NOT_FOUND until set.
  Info->Status = EFI_SUCCESS;
  Ipv4ConfigItem* Policy = &C->Items[Ip4Config2DataTypePolicy];
  Policy->SetHandler = SetPolicy;
  Policy->Attribute = kIpv4ItemFixedSize;
  // The item and C->Policy are the same memory, so a stored policy copied into the item takes hold
  // as the context's policy.
  Policy->Data = &C->Policy;
  Policy->DataSize = sizeof C->Policy;
  Policy->Status = EFI_SUCCESS;
  C->Items[Ip4Config2DataTypeManualAddress].SetHandler = SetManualAddress;
  C->Items[Ip4Config2DataTypeGateway].SetHandler = SetGateway;
  C->Items[Ip4Config2DataTypeDnsServer].SetHandler = SetDnsServer;
  EFI_STATUS St = Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &C->DhcpEvent);
  if (EFI_ERROR(St)) return St;
  // Set before the variable is read, so that Ipv4Config2Clean does its work even if the read or
  // the first write fails.
  C->Initialized = TRUE;
  St = Ipv4ReadSavedConfig(S->MacString, C);
  // With nothing usable stored, the initial settings are written out.
  if (St == EFI_NOT_FOUND) St = Ipv4WriteSavedConfig(S->MacString, C);
  return St;
}

// Feeds the loaded settings through the normal set path, so they are checked and applied like
// settings from a caller. If one is refused, the defaults take over and the start still succeeds.
EFI_STATUS Ipv4Config2Replay(Ipv4ServiceContext* S) {
  Ipv4Config2Context* C = &S->Config2;
  // The items as stored; the policy and the lists are applied from scratch below.
  EFI_IP4_CONFIG2_POLICY Stored = C->Policy;
  // Under static, a stored DHCP policy counts as a change in SetPolicy, and the list handlers
  // accept their data.
  C->Policy = Ip4Config2PolicyStatic;
  VOID* Data[Ip4Config2DataTypeMaximum] = {};
  UINTN Size[Ip4Config2DataTypeMaximum] = {};
  for (UINT32 T = Ip4Config2DataTypeManualAddress; T < Ip4Config2DataTypeMaximum; ++T) {
    Ipv4ConfigItem* I = &C->Items[T];
    if (I->Status == EFI_SUCCESS && I->Data) {
      // Ownership moves to the local array. The handlers free and replace Item->Data, so the
      // source must not be that same buffer.
      Data[T] = I->Data;
      Size[T] = I->DataSize;
      I->Data = nullptr;
      I->DataSize = 0;
    }
    I->Status = EFI_NOT_FOUND;
  }
  EFI_STATUS St = EFI_SUCCESS;
  // Keeps Config2SetData from saving after each item, when only part of the settings is back in
  // place.
  C->Replaying = TRUE;
  if (Stored == Ip4Config2PolicyDhcp) {
    // Under DHCP only the policy is applied; address, gateway and DNS servers are left to the
    // lease.
    St = C->Config2.SetData(&C->Config2, Ip4Config2DataTypePolicy, sizeof Stored, &Stored);
  } else {
    // Ascending type order matters: the address rebuilds the route table and brings the mask, and
    // only then can the gateways be checked and their routes added.
    for (UINT32 T = Ip4Config2DataTypeManualAddress; T < Ip4Config2DataTypeMaximum && !EFI_ERROR(St); ++T)
      if (Data[T])
        St = C->Config2.SetData(&C->Config2, static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(T), Size[T], Data[T]);
  }
  C->Replaying = FALSE;
  // The handlers made copies of their own, so the buffers taken above are freed here whether or
  // not they were applied.
  for (VOID* D : Data) PoolFree(D);
  if (St == EFI_OUT_OF_RESOURCES) return St;  // no reason to forget the settings
  if (EFI_ERROR(St)) {
    // A stored setting this NIC refuses would stop it from ever starting: the defaults replace it.
    Rt()->SetVariable(S->MacString, &EFI_IP4_CONFIG2_PROTOCOL_GUID, kSavedAttributes, 0, nullptr);
    // An address that was accepted before a later item failed is taken off again, so the interface
    // matches the defaults.
    if (S->DefaultInterface && S->DefaultInterface->Configured) RebuildDefaultInterface(S);
    S->State = ServiceUnconfigured;
    St = WriteDefaults(S);
    // Start goes on without stored settings even when they cannot be written now.
    St = EFI_SUCCESS;
  }
  return St;
}

// Undoes Ipv4Config2Init and whatever DHCP run is open. The Initialized test makes a second call
// harmless.
VOID Ipv4Config2Clean(Ipv4ServiceContext* S) {
  Ipv4Config2Context* C = &S->Config2;
  if (!C->Initialized) return;
  Ipv4DestroyDhcpChild(C);
  CloseDhcpEvent(C);
  // Has to be closed before the context goes, because DhcpServiceNotify receives the context as
  // its argument.
  if (C->DhcpNotifyEvent) Bs()->CloseEvent(C->DhcpNotifyEvent);
  C->DhcpNotifyEvent = nullptr;
  for (Ipv4ConfigItem& I : C->Items) {
    // Frees the lists only. The policy and the interface info are part of the context.
    FreeItemData(&I);
    TokenMapClear(&I.NotifyEvents);
  }
  Ipv4FormUnload(C);
  // Leaving the list makes this index, and the interface name made from it, free for the next NIC.
  ListUnlink(&C->Link);
  C->Initialized = FALSE;
}
