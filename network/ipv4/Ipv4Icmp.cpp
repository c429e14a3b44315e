// ICMP (echo answered, redirects applied, the rest to the children that asked) and IGMP
// (the groups the children join, reports and leaves, queries answered).
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"

namespace {

Ipv4Interface* InterfaceOf(ListLink* L) { return ListRecord<Ipv4Interface>(L, offsetof(Ipv4Interface, Link)); }
Ipv4ChildInstance* ChildOfAddrLink(ListLink* L) {
  return ListRecord<Ipv4ChildInstance>(L, offsetof(Ipv4ChildInstance, AddrLink));
}
Ipv4GroupRecord* GroupOf(ListLink* L) { return ListRecord<Ipv4GroupRecord>(L, offsetof(Ipv4GroupRecord, Link)); }

constexpr UINT8 kClass[17] = {2, 0, 0, 1, 1, 1, 0, 0, 2, 0, 0, 1, 1, 2, 0, 2, 2};
constexpr UINT32 kAllRouters = 0xE0000002;  // 224.0.0.2
constexpr UINT8 kRouterAlert[4] = {0x94, 0x04, 0x00, 0x00};
constexpr UINT8 kIgmpV1Report = 0x12, kIgmpV2Report = 0x16, kIgmpLeave = 0x17, kIgmpQuery = 0x11;

UINT32 Be32(const UINT8* At) { return UINT32(At[0]) << 24 | UINT32(At[1]) << 16 | UINT32(At[2]) << 8 | At[3]; }
// Copies the bytes without swapping, unlike Be32: it reads header fields already in host order,
// whereas message fields are still in network order.
UINT32 Host32(const UINT8* At) {
  UINT32 V;
  MemCopy(&V, At, 4);
  return V;
}

BOOLEAN IsClassDOrE(UINT32 Ip) { return (Ip & 0xE0000000u) == 0xE0000000u; }

// Whether an echo request may be answered: not from an address that names no single host
// (so the reply cannot be aimed at a third party or a whole link), nor sent to a group or a
// broadcast (RFC 1122 lets a host stay silent there, and it spares the link a reply storm).
BOOLEAN MayAnswerEcho(Ipv4ServiceContext* S, UINT32 Src, UINTN Cast) {
  if (Cast != CastLocalHost) return FALSE;
  if (Src == 0 || Src == kIpv4AllOnes || IsClassDOrE(Src) || (Src >> 24) == 127) return FALSE;
  // Whether a source is a directed broadcast depends on the masks in use, so it is held against
  // the broadcast addresses of each configured interface.
  for (ListLink* L = S->Interfaces.ForwardLink; L != &S->Interfaces; L = L->ForwardLink) {
    Ipv4Interface* If = InterfaceOf(L);
    if (If->Configured && If->Ip != 0 && (Src == If->SubnetBroadcast || Src == If->NetBroadcast)) return FALSE;
  }
  return TRUE;
}

// Works on a duplicate with head room for the headers; Request stays with the caller, who frees
// it. Identifier, sequence number and data go back as they came.
VOID AnswerEcho(Ipv4ServiceContext* S, UINT32 Src, PacketBuffer* Request) {
  PacketBuffer* Reply = PacketBufferDuplicate(Request, nullptr, kIpv4HeadRoom);
  if (Reply == nullptr) return;
  UINT8* M = Reply->Segments[0].Head;
  M[0] = 0;
  // The checksum field must be zero while the sum is taken, or the old value would be counted in.
  M[2] = M[3] = 0;
  const UINT16 Sum = UINT16(~BlockChecksum(M, Reply->TotalSize));
  MemCopy(M + 2, &Sum, 2);
  Ipv4Head Head{};
  Head.Ttl = 64;
  Head.Protocol = 1;
  Head.Dst = Src;
  Ipv4SendDatagram(S, nullptr, Reply, &Head, nullptr, 0, 0, Ipv4FreeSystemPacket, nullptr);
}

// A redirect changes a cached next hop only when it comes from that next hop.
VOID ApplyRedirect(Ipv4ServiceContext* S, UINT32 From, const UINT8* Msg) {
  // The quoted IP header starts after the 8-byte ICMP header, so its source is at 8 + 12 = 20 and
  // its destination at 8 + 16 = 24. The caller makes sure that 28 bytes are there.
  const UINT32 Gateway = Be32(Msg + 4), QuotedSrc = Be32(Msg + 20), QuotedDst = Be32(Msg + 24);
  Ipv4Interface* If = nullptr;
  for (ListLink* L = S->Interfaces.ForwardLink; L != &S->Interfaces; L = L->ForwardLink) {
    Ipv4Interface* I = InterfaceOf(L);
    if (I->Configured && I->Ip == QuotedSrc) {
      If = I;
      break;
    }
  }
  if (If == nullptr || ((Gateway ^ If->Ip) & If->SubnetMask) != 0) return;
  for (ListLink* K = If->InterfaceChildren.ForwardLink; K != &If->InterfaceChildren; K = K->ForwardLink) {
    Ipv4ChildInstance* C = ChildOfAddrLink(K);
    if (C->RouteTable == nullptr) continue;
    Ipv4RouteCacheEntry* E = Ipv4RouteCacheFind(C->RouteTable, QuotedDst, QuotedSrc);
    if (E == nullptr) continue;
    if (E->NextHop == From) E->NextHop = Gateway;
    // Goes with the find above and is due whether or not the next hop changed.
    Ipv4RouteCacheRelease(E);
  }
}

// Group and Dst are in host order. The whole buffer is reserved and the head room trimmed from its
// front, which leaves the 8 message bytes with space before them for the headers.
EFI_STATUS IgmpSendMessage(Ipv4ServiceContext* S, UINT32 Dst, UINT8 Type, UINT32 Group) {
  PacketBuffer* P = PacketBufferAlloc(kIpv4HeadRoom + 8);
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  PacketBufferReserve(P, kIpv4HeadRoom + 8, FALSE);
  PacketBufferTrim(P, kIpv4HeadRoom, TRUE);
  UINT8* M = P->Segments[0].Head;
  M[0] = Type;
  M[1] = 0;
  M[2] = M[3] = 0;
  M[4] = UINT8(Group >> 24), M[5] = UINT8(Group >> 16), M[6] = UINT8(Group >> 8), M[7] = UINT8(Group);
  const UINT16 Sum = UINT16(~BlockChecksum(M, 8));
  MemCopy(M + 2, &Sum, 2);
  Ipv4Head Head{};
  // A TTL of 1 keeps the message on the local link.
  Head.Ttl = 1;
  Head.Protocol = 2;
  Head.Dst = Dst;
  return Ipv4SendDatagram(S, nullptr, P, &Head, kRouterAlert, sizeof kRouterAlert, 0, Ipv4FreeSystemPacket, nullptr);
}

BOOLEAN MacShared(Ipv4ServiceContext* S, Ipv4GroupRecord* G) {
  for (ListLink* L = S->Groups.ForwardLink; L != &S->Groups; L = L->ForwardLink) {
    Ipv4GroupRecord* K = GroupOf(L);
    if (K != G && MemCompare(&K->Mac, &G->Mac, sizeof G->Mac) == 0) return TRUE;
  }
  return FALSE;
}

// Drops one of the child's references on the group (host order).
EFI_STATUS LeaveOne(Ipv4ServiceContext* S, UINT32 Address) {
  Ipv4GroupRecord* G = IgmpFindGroup(S, Address);
  if (G == nullptr) return EFI_DEVICE_ERROR;
  if (--G->RefCount > 0) return EFI_SUCCESS;
  if (!MacShared(S, G)) {
    EFI_STATUS St = S->Mnp->Groups(S->Mnp, FALSE, &G->Mac);
    if (EFI_ERROR(St) && St != EFI_NOT_FOUND) {
      // The reference is given back so that the record still matches the child's list and the
      // leave can be tried again. EFI_NOT_FOUND passes, since the filter is then already gone.
      ++G->RefCount;
      return EFI_DEVICE_ERROR;
    }
  }
  // A leave is due only if this host sent the last report for the group, and not while a version 1
  // querier is about, as version 1 has no leave message.
  if (G->ReportedByUs && S->IgmpV1QuerierTimer == 0) IgmpSendMessage(S, kAllRouters, kIgmpLeave, G->Address);
  ListUnlink(&G->Link);
  PoolFree(G);
  return EFI_SUCCESS;
}

}  // namespace

// The bound keeps types beyond the table from indexing past its end.
UINT8 Ipv4IcmpClass(UINT8 Type) { return Type < sizeof kClass ? kClass[Type] : kIcmpInvalid; }

// Owns Packet: each path either frees it or hands it to Ipv4Demultiplex and returns at once, so
// that the free at the end is not reached.
VOID IcmpHandle(Ipv4ServiceContext* S, UINT8* Head, PacketBuffer* Packet) {
  UINT8 Msg[28];
  const UINT32 Size = Packet->TotalSize;
  // The checksum is always checked: a correct message sums to 0xFFFF whatever its field holds.
  if (Size < 4 || PacketBufferChecksum(Packet) != 0xFFFF) {
    PacketBufferFree(Packet);
    return;
  }
  // Shorter messages fill only part of Msg. Type is there from the size check above; the branches
  // below test Size again before relying on more.
  PacketBufferCopyOut(Packet, 0, sizeof Msg, Msg);
  const UINT8 Type = Msg[0];
  const UINT8 Class = Ipv4IcmpClass(Type);
  const UINT32 Src = Host32(Head + 12);
  if (Class == kIcmpError && Size >= 28) {
    if (Type == 5) {
      ApplyRedirect(S, Src, Msg);
    } else {
      // Marks the packet as an error before the children see it.
      Ipv4InfoOf(Packet)->Status = EFI_ICMP_ERROR;
      Ipv4Demultiplex(S, Head, Packet, nullptr, 0);
      return;
    }
  } else if (Class == kIcmpQuery && Size >= 8) {
    // Type 8, the echo request, is dealt with here; other queries go to the children.
    if (Type != 8) {
      Ipv4Demultiplex(S, Head, Packet, nullptr, 0);
      return;
    }
    if (MayAnswerEcho(S, Src, Ipv4InfoOf(Packet)->CastType)) AnswerEcho(S, Src, Packet);
  }
  PacketBufferFree(Packet);
}

VOID IgmpHandle(Ipv4ServiceContext* S, UINT8*, PacketBuffer* Packet) {
  UINT8 Msg[8];
  if (Packet->TotalSize < 8 || PacketBufferChecksum(Packet) != 0xFFFF) {
    PacketBufferFree(Packet);
    return;
  }
  PacketBufferCopyOut(Packet, 0, 8, Msg);
  PacketBufferFree(Packet);
  const UINT32 Group = Be32(Msg + 4);
  if (Msg[0] == kIgmpV1Report || Msg[0] == kIgmpV2Report) {
    Ipv4GroupRecord* G = IgmpFindGroup(S, Group);
    // Another member has reported first, so the pending report is dropped. Clearing ReportedByUs
    // also keeps LeaveOne from sending a leave later.
    if (G && G->DelayTicks > 0) {
      G->DelayTicks = 0;
      G->ReportedByUs = FALSE;
    }
  } else if (Msg[0] == kIgmpQuery) {
    UINT32 Time = Msg[1];
    // A response time of 0 marks a version 1 query. The time is in tenths of a second, so the 100
    // put in its place gives a delay of 10; a time of 5 would divide to 0 and is raised to 1.
    if (Time == 0) {
      S->IgmpV1QuerierTimer = 400;
      Time = 100;
    }
    const INT64 Delay = Time / 10 ? Time / 10 : 1;
    if (Group == kIpv4AllHosts) return;
    for (ListLink* L = S->Groups.ForwardLink; L != &S->Groups; L = L->ForwardLink) {
      Ipv4GroupRecord* G = GroupOf(L);
      // The all-hosts group is never reported (RFC 2236).
      if (G->Address == kIpv4AllHosts || (Group != 0 && Group != G->Address)) continue;
      // A query can bring a pending report forward but not put it off.
      if (G->DelayTicks == 0 || G->DelayTicks > Delay) G->DelayTicks = Delay;
    }
  }
}

Ipv4GroupRecord* IgmpFindGroup(Ipv4ServiceContext* S, UINT32 Address) {
  for (ListLink* L = S->Groups.ForwardLink; L != &S->Groups; L = L->ForwardLink)
    if (GroupOf(L)->Address == Address) return GroupOf(L);
  return nullptr;
}

EFI_STATUS IgmpSendReport(Ipv4ServiceContext* S, Ipv4GroupRecord* G) {
  return IgmpSendMessage(S, G->Address, S->IgmpV1QuerierTimer ? kIgmpV1Report : kIgmpV2Report, G->Address);
}

VOID IgmpTick(Ipv4ServiceContext* S) {
  if (S->IgmpV1QuerierTimer > 0) --S->IgmpV1QuerierTimer;
  for (ListLink* L = S->Groups.ForwardLink; L != &S->Groups; L = L->ForwardLink) {
    Ipv4GroupRecord* G = GroupOf(L);
    // The report goes out on the step from 1 to 0. A delay of 0 means that none is pending.
    if (G->DelayTicks > 0 && --G->DelayTicks == 0) {
      IgmpSendReport(S, G);
      G->ReportedByUs = TRUE;
    }
  }
}

// A child's GroupList is in network order and holds a group once; the service's records are in
// host order and count one reference for each child that joined. A null Group with Join false
// leaves all of the child's groups.
EFI_STATUS IgmpJoinLeave(Ipv4ChildInstance* C, BOOLEAN Join, const EFI_IPv4_ADDRESS* Group) {
  Ipv4ServiceContext* S = C->Service;
  if (Join) {
    UINT32 Net;
    MemCopy(&Net, Group->Addr, 4);
    for (UINT32 I = 0; I < C->GroupCount; ++I)
      if (C->GroupList[I] == Net) return EFI_ALREADY_STARTED;
    // The longer list is allocated before the group is touched, so nothing can fail once the
    // reference has been taken.
    auto* List = static_cast<UINT32*>(PoolAllocate(sizeof(UINT32) * (C->GroupCount + 1)));
    if (List == nullptr) return EFI_OUT_OF_RESOURCES;
    const UINT32 Address = Ipv4FromBytes(*Group);
    Ipv4GroupRecord* G = IgmpFindGroup(S, Address);
    if (G == nullptr) {
      G = static_cast<Ipv4GroupRecord*>(PoolAllocateZeroed(sizeof(Ipv4GroupRecord)));
      EFI_STATUS St = G ? Ipv4MulticastToMac(S->Mnp, Address, &G->Mac) : EFI_OUT_OF_RESOURCES;
      if (G) {
        G->RefCount = 1;
        G->Address = Address;
        // Schedules a second report ten ticks after the one sent below, unless another member's
        // report cancels it.
        G->DelayTicks = 10;
        G->ReportedByUs = TRUE;
      }
      // Each step runs only if the one before succeeded, and the record is linked last, so a
      // failure can free it without taking it off the list.
      if (!EFI_ERROR(St)) St = IgmpSendReport(S, G);
      if (!EFI_ERROR(St)) St = S->Mnp->Groups(S->Mnp, TRUE, &G->Mac);
      if (St == EFI_ALREADY_STARTED) St = EFI_SUCCESS;
      if (EFI_ERROR(St)) {
        PoolFree(G);
        PoolFree(List);
        return EFI_DEVICE_ERROR;
      }
      ListInsertHead(&S->Groups, &G->Link);
    } else {
      ++G->RefCount;
    }
    if (C->GroupCount) MemCopy(List, C->GroupList, sizeof(UINT32) * C->GroupCount);
    List[C->GroupCount] = Net;
    PoolFree(C->GroupList);
    C->GroupList = List;
    ++C->GroupCount;
    return EFI_SUCCESS;
  }
  UINT32 Net = 0;
  if (Group) MemCopy(&Net, Group->Addr, 4);
  BOOLEAN Found = Group == nullptr;
  // Runs backwards so that closing the gap moves only entries already visited.
  for (UINT32 I = C->GroupCount; I-- > 0;) {
    if (Group && C->GroupList[I] != Net) continue;
    Found = TRUE;
    EFI_STATUS St = LeaveOne(S, Ipv4Swap32(C->GroupList[I]));
    // The entry stays in the list when its leave fails, as do those before it; groups already left
    // are gone, so a repeated call takes up the rest.
    if (EFI_ERROR(St)) return St;
    for (UINT32 K = I + 1; K < C->GroupCount; ++K) C->GroupList[K - 1] = C->GroupList[K];
    if (--C->GroupCount == 0) {
      PoolFree(C->GroupList);
      C->GroupList = nullptr;
    }
    if (Group) break;
  }
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}
