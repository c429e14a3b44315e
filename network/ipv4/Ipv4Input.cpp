// Input: the checks of a received datagram, its cast, reassembly of fragments, and the
// children that get a reference to it.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"

namespace {

Ipv4Interface* InterfaceOf(ListLink* L) { return ListRecord<Ipv4Interface>(L, offsetof(Ipv4Interface, Link)); }
Ipv4ChildInstance* ChildOfAddrLink(ListLink* L) {
  return ListRecord<Ipv4ChildInstance>(L, offsetof(Ipv4ChildInstance, AddrLink));
}

BOOLEAN IsClassD(UINT32 Ip) { return (Ip & 0xF0000000u) == 0xE0000000u; }

UINT16 Be16(const UINT8* At) { return UINT16(At[0] << 8 | At[1]); }
UINT32 Be32(const UINT8* At) { return UINT32(At[0]) << 24 | UINT32(At[1]) << 16 | UINT32(At[2]) << 8 | At[3]; }
VOID PutBe16(UINT8* At, UINT16 V) { At[0] = UINT8(V >> 8), At[1] = UINT8(V); }
VOID PutBe32(UINT8* At, UINT32 V) { PutBe16(At, UINT16(V >> 16)), PutBe16(At + 2, UINT16(V)); }
UINT16 Host16(const UINT8* At) {
  UINT16 V;
  MemCopy(&V, At, 2);
  return V;
}
UINT32 Host32(const UINT8* At) {
  UINT32 V;
  MemCopy(&V, At, 4);
  return V;
}

// Fields of the host-order header.
UINT32 HeadSrc(const UINT8* H) { return Host32(H + 12); }
UINT32 HeadDst(const UINT8* H) { return Host32(H + 16); }
UINT16 HeadId(const UINT8* H) { return Host16(H + 4); }
UINT16 HeadFragment(const UINT8* H) { return Host16(H + 6); }
UINT32 HeadLength(const UINT8* H) { return UINT32(H[0] & 0x0F) * 4; }

// One entry per datagram being put together. The fragments are disjoint (an overlap drops the
// datagram), so a bitmap of the 8-byte units held finds an overlap in time linear in the
// fragment, and the fragments are put in order once, when the datagram is whole.
struct ReassemblyEntry {
  ListLink Link;
  ListLink AgeLink;
  UINT32 Dst, Src;
  UINT16 Id;
  UINT8 Protocol;
  UINT64 TotalLen;  // 0 until the last fragment is seen
  UINT64 CurLen;
  UINT64 MaxEnd;
  UINT64 Cost;
  UINT32 FragmentCount;
  ListLink Fragments;  // arrival order
  PacketBuffer* First;  // the fragment at offset 0
  INT64 Life;
  UINT8 Units[65536 / 8 / 8];   // 8-byte units held
  UINT8 Starts[65536 / 8 / 8];  // units where a held fragment starts
  UINT8 Ends[65536 / 8 / 8 + 1];  // units where one ends (rounded up)
};

ReassemblyEntry* EntryOf(ListLink* L) { return ListRecord<ReassemblyEntry>(L, offsetof(ReassemblyEntry, Link)); }
ReassemblyEntry* EntryOfAge(ListLink* L) { return ListRecord<ReassemblyEntry>(L, offsetof(ReassemblyEntry, AgeLink)); }

VOID FreeEntry(ReassemblyEntry* E) {
  PacketQueueFlush(&E->Fragments);
  PoolFree(E);
}

VOID EFIAPI FreeEntryCallback(VOID* Argument) { FreeEntry(static_cast<ReassemblyEntry*>(Argument)); }

// Out of the table (the caller frees or hands it on).
VOID UnlinkEntry(Ipv4ServiceContext* S, ReassemblyEntry* E) {
  ListUnlink(&E->Link);
  ListUnlink(&E->AgeLink);
  --S->ReassemblyCount;
  S->ReassemblyBytes -= E->Cost;
}

VOID DropEntry(Ipv4ServiceContext* S, ReassemblyEntry* E) {
  UnlinkEntry(S, E);
  FreeEntry(E);
}

UINT32 BucketOf(UINT32 Dst, UINT32 Src, UINT8 Protocol, UINT16 Id) {
  return (Dst + Src + Protocol + (UINT32(Id) << 16)) % kIpv4ReassemblyBuckets;
}

BOOLEAN Bit(const UINT8* Map, UINT32 U) { return (Map[U / 8] >> (U % 8)) & 1; }
VOID SetBit(UINT8* Map, UINT32 U) { Map[U / 8] |= UINT8(1u << (U % 8)); }

enum class Fit { New, Repeat, Overlap };

// Marks the units of [Start, End) when none is held. A range wholly held that starts and ends
// where held fragments do repeats what is there; anything else held is an overlap.
Fit MarkUnits(ReassemblyEntry* E, UINT32 Start, UINT32 End) {
  const UINT32 From = Start / 8, To = (End + 7) / 8;
  UINT32 Held = 0;
  for (UINT32 U = From; U < To; ++U) Held += Bit(E->Units, U);
  if (Held == To - From && Bit(E->Starts, From) && Bit(E->Ends, To)) return Fit::Repeat;
  if (Held) return Fit::Overlap;
  for (UINT32 U = From; U < To; ++U) SetBit(E->Units, U);
  SetBit(E->Starts, From);
  SetBit(E->Ends, To);
  return Fit::New;
}

// The datagram of a whole entry: one buffer over its fragments' segments in offset order.
PacketBuffer* BuildDatagram(ReassemblyEntry* E) {
  const UINT32 N = E->FragmentCount;
  auto** Order = static_cast<PacketBuffer**>(PoolAllocate(sizeof(PacketBuffer*) * N));
  if (Order == nullptr) return nullptr;
  UINT32 I = 0, Segments = 0;
  for (ListLink* L = E->Fragments.ForwardLink; L != &E->Fragments; L = L->ForwardLink) {
    Order[I++] = PacketBufferFromLink(L);
    Segments += PacketBufferFromLink(L)->SegmentCount;
  }
  auto StartOf = [](PacketBuffer* P) { return Ipv4InfoOf(P)->Start; };
  // Many fragments: each to the place of its first unit (their starts differ), then read in order.
  const UINT32 Units = UINT32((E->TotalLen + 7) / 8);
  PacketBuffer** ByUnit = N > 64 ? static_cast<PacketBuffer**>(PoolAllocateZeroed(sizeof(PacketBuffer*) * Units)) : nullptr;
  if (ByUnit) {
    for (UINT32 K = 0; K < N; ++K) ByUnit[StartOf(Order[K]) / 8] = Order[K];
    UINT32 At = 0;
    for (UINT32 U = 0; U < Units; ++U)
      if (ByUnit[U]) Order[At++] = ByUnit[U];
    PoolFree(ByUnit);
  }
  // Else a heap sort by Start: O(f log f) once per datagram.
  auto Sift = [&](UINT32 Root, UINT32 End) {
    for (;;) {
      UINT32 Child = 2 * Root + 1;
      if (Child >= End) return;
      if (Child + 1 < End && StartOf(Order[Child + 1]) > StartOf(Order[Child])) ++Child;
      if (StartOf(Order[Root]) >= StartOf(Order[Child])) return;
      PacketBuffer* T = Order[Root];
      Order[Root] = Order[Child];
      Order[Child] = T;
      Root = Child;
    }
  };
  for (UINT32 K = N / 2; K-- > 0 && !ByUnit;) Sift(K, N);
  for (UINT32 End = ByUnit ? 0 : N; End > 1; --End) {
    PacketBuffer* T = Order[0];
    Order[0] = Order[End - 1];
    Order[End - 1] = T;
    Sift(0, End - 1);
  }
  auto* Table = static_cast<PacketFragment*>(PoolAllocate(sizeof(PacketFragment) * (Segments ? Segments : 1)));
  PacketBuffer* P = nullptr;
  if (Table) {
    UINT32 Count = 0;
    for (UINT32 K = 0; K < N; ++K)
      for (UINT32 J = 0; J < Order[K]->SegmentCount; ++J) {
        const PacketBufferSegment& Seg = Order[K]->Segments[J];
        if (Seg.Size) Table[Count++] = PacketFragment{Seg.Size, Seg.Head};
      }
    P = PacketBufferFromFragments(Table, Count, 0, 0, FreeEntryCallback, E);
    PoolFree(Table);
  }
  PoolFree(Order);
  return P;
}

// The rules for fragments; the packet is trimmed of its header and its Start, End and Length
// set. Returns the whole datagram, or NULL when the fragment was kept or dropped (released).
PacketBuffer* Reassemble(Ipv4ServiceContext* S, PacketBuffer* Packet, UINT8* Head) {
  Ipv4ReceiveInfo* Info = Ipv4InfoOf(Packet);
  const BOOLEAN More = (HeadFragment(Head) & kIpv4MoreFragments) != 0;
  // A fragment carries data; one that is not the last carries whole 8-byte units.
  if ((HeadFragment(Head) & kIpv4DontFragment) || Info->Length == 0 || (More && Info->Length % 8 != 0)) {
    PacketBufferFree(Packet);
    return nullptr;
  }
  const UINT32 Dst = HeadDst(Head), Src = HeadSrc(Head);
  const UINT16 Id = HeadId(Head);
  const UINT8 Protocol = Head[9];
  ListLink* Bucket = &S->Reassembly[BucketOf(Dst, Src, Protocol, Id)];
  ReassemblyEntry* E = nullptr;
  for (ListLink* L = Bucket->ForwardLink; L != Bucket; L = L->ForwardLink) {
    ReassemblyEntry* K = EntryOf(L);
    if (K->Dst == Dst && K->Src == Src && K->Id == Id && K->Protocol == Protocol) {
      E = K;
      break;
    }
  }
  if (E == nullptr) {
    if (S->ReassemblyCount >= kIpv4ReassemblyMaxEntries) DropEntry(S, EntryOfAge(S->ReassemblyAge.ForwardLink));
    E = static_cast<ReassemblyEntry*>(PoolAllocateZeroed(sizeof(ReassemblyEntry)));
    if (E == nullptr) {
      PacketBufferFree(Packet);
      return nullptr;
    }
    E->Dst = Dst, E->Src = Src, E->Id = Id, E->Protocol = Protocol;
    E->Life = kIpv4ReassemblyLife;
    ListInitHead(&E->Fragments);
    ListInsertHead(Bucket, &E->Link);
    ListInsertTail(&S->ReassemblyAge, &E->AgeLink);
    ++S->ReassemblyCount;
  }
  const UINT64 Start = UINT64(Info->Start), End = UINT64(Info->End);
  // A repeat is dropped alone; an overlap (teardrop and its kin) or bytes past the end drop the
  // datagram, as a receiver cannot tell which copy is the true one.
  BOOLEAN Bad = FALSE;
  if (!More && E->TotalLen != 0 && E->TotalLen != End) Bad = TRUE;
  if (More && E->TotalLen != 0 && End >= E->TotalLen) Bad = TRUE;
  if (!Bad) {
    const Fit F = MarkUnits(E, UINT32(Start), UINT32(End));
    if (F == Fit::Repeat) {
      PacketBufferFree(Packet);
      return nullptr;
    }
    Bad = F == Fit::Overlap;
  }
  if (!More) {
    if (E->MaxEnd > End) Bad = TRUE;
    E->TotalLen = End;
  }
  if (Bad) {
    PacketBufferFree(Packet);
    DropEntry(S, E);
    return nullptr;
  }
  ListInsertHead(&E->Fragments, &Packet->Link);
  ++E->FragmentCount;
  E->CurLen += Info->Length;
  if (End > E->MaxEnd) E->MaxEnd = End;
  const UINT64 Cost = UINT64(Info->Length) + kIpv4FragmentCost;
  E->Cost += Cost;
  S->ReassemblyBytes += Cost;
  if (Start == 0) E->First = Packet;
  // Over the budget: the oldest datagrams go first, this one last.
  while (S->ReassemblyBytes > kIpv4ReassemblyMaxBytes) {
    ReassemblyEntry* Oldest = EntryOfAge(S->ReassemblyAge.ForwardLink);
    DropEntry(S, Oldest);
    if (Oldest == E) return nullptr;
  }
  if (E->TotalLen == 0 || E->CurLen < E->TotalLen) return nullptr;

  UnlinkEntry(S, E);
  PacketBuffer* Whole = BuildDatagram(E);
  if (Whole == nullptr) {
    FreeEntry(E);
    return nullptr;
  }
  UINT8* FirstHead = E->First->NetworkHeader;
  // The header now tells of the whole datagram.
  const UINT16 Whole16 = UINT16(HeadLength(FirstHead) + E->TotalLen);
  MemCopy(FirstHead + 2, &Whole16, 2);
  const UINT16 Frag = UINT16(HeadFragment(FirstHead) & ~(kIpv4MoreFragments | 0x1FFFu));
  MemCopy(FirstHead + 6, &Frag, 2);
  Ipv4HeaderToNetwork(FirstHead);
  FirstHead[10] = FirstHead[11] = 0;
  const UINT16 Sum = UINT16(~BlockChecksum(FirstHead, HeadLength(FirstHead)));
  MemCopy(FirstHead + 10, &Sum, 2);
  Ipv4HeaderToHost(FirstHead);
  Whole->NetworkHeader = FirstHead;
  MemCopy(Whole->ProtocolData, E->First->ProtocolData, sizeof(Ipv4ReceiveInfo));
  Ipv4ReceiveInfo* WholeInfo = Ipv4InfoOf(Whole);
  WholeInfo->Start = 0;
  WholeInfo->End = WholeInfo->Length = INTN(E->TotalLen);
  return Whole;
}

BOOLEAN ChildUsesDefault(Ipv4ChildInstance* C) { return C->ConfigData.UseDefaultAddress; }

// A reference on the same storage: segments, header pointers and per-layer area copied.
PacketBuffer* ShareOf(PacketBuffer* P) {
  PacketBuffer* N = PacketBufferCreateHeaders(P->SegmentCount, 0);
  if (N == nullptr) return nullptr;
  N->Vector = P->Vector;
  ++P->Vector->RefCount;
  N->SegmentCount = P->SegmentCount;
  N->TotalSize = P->TotalSize;
  MemCopy(N->Segments, P->Segments, sizeof(PacketBufferSegment) * P->SegmentCount);
  N->NetworkHeader = P->NetworkHeader;
  N->TransportHeader = P->TransportHeader;
  N->ApplicationHeader = P->ApplicationHeader;
  MemCopy(N->ProtocolData, P->ProtocolData, sizeof N->ProtocolData);
  return N;
}

VOID EFIAPI ReleaseVector(VOID* Argument) { PacketBlockVectorRelease(static_cast<PacketBlockVector*>(Argument)); }

// What raw-data children get: the header in network order with its options in front of the
// shared data, made once per datagram; the other children's references stay as they are.
PacketBuffer* RawDatagramOf(PacketBuffer* P, const UINT8* Head) {
  UINT32 Count = 0;
  PacketBufferBuildFragmentTable(P, nullptr, &Count);
  PacketFragment Small[8];
  PacketFragment* Table = Count <= 8 ? Small : static_cast<PacketFragment*>(PoolAllocate(sizeof(PacketFragment) * Count));
  if (Table == nullptr) return nullptr;
  PacketBufferBuildFragmentTable(P, Table, &Count);
  ++P->Vector->RefCount;
  PacketBuffer* R = PacketBufferFromFragments(Table, Count, kIpv4HeadRoom, 0, ReleaseVector, P->Vector);
  if (Table != Small) PoolFree(Table);
  if (R == nullptr) {
    PacketBlockVectorRelease(P->Vector);
    return nullptr;
  }
  const UINT32 Len = HeadLength(Head);
  UINT8* At = PacketBufferReserve(R, Len, TRUE);
  MemCopy(At, Head, Len);
  Ipv4HeaderToNetwork(At);
  MemCopy(R->ProtocolData, P->ProtocolData, sizeof R->ProtocolData);
  R->NetworkHeader = nullptr;
  return R;
}

// The child's tests of Ipv4Demultiplex for one datagram of the given cast.
BOOLEAN ChildAccepts(Ipv4ChildInstance* C, const UINT8* Head, PacketBuffer* P, UINTN Cast) {
  const EFI_IP4_CONFIG_DATA& Cfg = C->ConfigData;
  if (Cfg.AcceptPromiscuous) return TRUE;
  if (!Cfg.AcceptAnyProtocol) {
    UINT8 Protocol = Head[9];
    if (Protocol == 1 && Cfg.DefaultProtocol != 1) {
      UINT8 Icmp[28];
      if (PacketBufferCopyOut(P, 0, 1, Icmp) != 1) return FALSE;
      if (Ipv4IcmpClass(Icmp[0]) == kIcmpError) {
        if (!Cfg.AcceptIcmpErrors) return FALSE;
        if (PacketBufferCopyOut(P, 0, 28, Icmp) != 28) return FALSE;
        Protocol = Icmp[17];
      }
    }
    if (Protocol != Cfg.DefaultProtocol) return FALSE;
  }
  if (Cast == CastLocalBroadcast || Cast == CastSubnetBroadcast || Cast == CastNetBroadcast)
    return Cfg.AcceptBroadcast;
  if (Cast == CastMulticast) {
    if (!ChildUsesDefault(C) && C->Interface->Ip == 0) return TRUE;
    const UINT32 Group = Ipv4Swap32(HeadDst(Head));
    for (UINT32 I = 0; I < C->GroupCount; ++I)
      if (C->GroupList[I] == Group) return TRUE;
    return FALSE;
  }
  // A datagram for another host is for the children that asked for promiscuous receive (taken
  // above), not for every child that shares their interface.
  return Cast == CastLocalHost;
}

// Appends a reference to the child's queue; the oldest held goes when the queue is full.
BOOLEAN QueueOnChild(Ipv4ChildInstance* C, PacketBuffer* P) {
  PacketBuffer* Q = ShareOf(P);
  if (Q == nullptr) return FALSE;
  UINT32 Held = 0;
  for (ListLink* L = C->Received.ForwardLink; L != &C->Received; L = L->ForwardLink) ++Held;
  if (Held >= kIpv4ChildQueueLimit) {
    PacketBuffer* Oldest = PacketBufferFromLink(C->Received.ForwardLink);
    ListUnlink(&Oldest->Link);
    PacketBufferFree(Oldest);
  }
  const UINT32 Timeout = C->ConfigData.ReceiveTimeout;
  Ipv4InfoOf(Q)->Life = UINT32((UINT64(Timeout) + 999999) / 1000000);
  ListInsertTail(&C->Received, &Q->Link);
  return TRUE;
}

}  // namespace

VOID Ipv4HeaderToHost(UINT8* H) {
  static constexpr UINTN Shorts[] = {2, 4, 6, 10}, Longs[] = {12, 16};
  for (UINTN At : Shorts) {
    const UINT16 V = Be16(H + At);
    MemCopy(H + At, &V, 2);
  }
  for (UINTN At : Longs) {
    const UINT32 V = Be32(H + At);
    MemCopy(H + At, &V, 4);
  }
}

VOID Ipv4HeaderToNetwork(UINT8* H) {
  static constexpr UINTN Shorts[] = {2, 4, 6, 10}, Longs[] = {12, 16};
  for (UINTN At : Shorts) PutBe16(H + At, Host16(H + At));
  for (UINTN At : Longs) PutBe32(H + At, Host32(H + At));
}

UINTN Ipv4InterfaceCastType(UINT32 Address, const Ipv4Interface* If) {
  if (Address == If->Ip) return CastLocalHost;
  if (Address == If->SubnetBroadcast) return CastSubnetBroadcast;
  if (Address == If->NetBroadcast) return CastNetBroadcast;
  return CastNone;
}

VOID Ipv4InitReassembly(Ipv4ServiceContext* S) {
  for (ListLink& B : S->Reassembly) ListInitHead(&B);
  ListInitHead(&S->ReassemblyAge);
  S->ReassemblyCount = 0;
  S->ReassemblyBytes = 0;
}

VOID Ipv4FlushReassembly(Ipv4ServiceContext* S) {
  while (!ListIsEmpty(&S->ReassemblyAge)) DropEntry(S, EntryOfAge(S->ReassemblyAge.ForwardLink));
}

VOID Ipv4AgeReassembly(Ipv4ServiceContext* S) {
  for (ListLink* L = S->ReassemblyAge.ForwardLink; L != &S->ReassemblyAge;) {
    ReassemblyEntry* E = EntryOfAge(L);
    L = L->ForwardLink;
    if (E->Life > 0 && --E->Life == 0) DropEntry(S, E);
  }
}

PacketBuffer* Ipv4CheckAndReassemble(Ipv4ServiceContext* S, PacketBuffer* Packet, UINT32 LinkFlag) {
  if (Packet->TotalSize < 20) {
    PacketBufferFree(Packet);
    return nullptr;
  }
  // The header is read in place: it must lie in the first segment with data.
  UINT32 First = 0;
  while (Packet->Segments[First].Size == 0) ++First;
  UINT8* Head = Packet->Segments[First].Head;
  if (Packet->Segments[First].Size < 20) {
    PacketBufferFree(Packet);
    return nullptr;
  }
  const UINT32 HeadLen = HeadLength(Head);
  const UINT32 TotalLen = Be16(Head + 2);
  if (TotalLen < Packet->TotalSize) PacketBufferTrim(Packet, Packet->TotalSize - TotalLen, FALSE);
  // The checksum is always checked: a correct header sums to 0xFFFF whatever its field holds.
  if ((Head[0] >> 4) != 4 || HeadLen < 20 || TotalLen < HeadLen || TotalLen != Packet->TotalSize ||
      Packet->Segments[First].Size < HeadLen || BlockChecksum(Head, HeadLen) != 0xFFFF) {
    PacketBufferFree(Packet);
    return nullptr;
  }
  Ipv4HeaderToHost(Head);
  Packet->NetworkHeader = Head;
  Ipv4ReceiveInfo* Info = Ipv4InfoOf(Packet);
  MemZero(Info, sizeof *Info);
  Info->LinkFlag = LinkFlag;

  const UINT32 Src = HeadSrc(Head), Dst = HeadDst(Head);
  const UINTN Initial = S->MnpConfig.EnablePromiscuousReceive ? CastPromiscuous : CastNone;
  UINTN Cast = Initial;
  BOOLEAN Found = FALSE;
  for (ListLink* L = S->Interfaces.ForwardLink; L != &S->Interfaces; L = L->ForwardLink) {
    Ipv4Interface* If = InterfaceOf(L);
    if (!If->Configured) continue;
    if (Src == If->SubnetBroadcast || Src == If->NetBroadcast) continue;
    const UINTN C = Ipv4InterfaceCastType(Dst, If);
    if (C > Cast) {
      Cast = C;
      Found = TRUE;
      break;
    }
  }
  if (!Found) {
    if (Dst == kIpv4AllOnes) {
      for (ListLink* L = S->Interfaces.ForwardLink; L != &S->Interfaces; L = L->ForwardLink) {
        Ipv4Interface* If = InterfaceOf(L);
        if (If->Configured && If->Ip != 0 && ((Src ^ If->Ip) & If->SubnetMask) == 0 && Src != If->SubnetBroadcast &&
            Src != If->NetBroadcast) {
          Cast = CastLocalBroadcast;
          break;
        }
      }
    } else if (IsClassD(Dst) && IgmpFindGroup(S, Dst) != nullptr) {
      Cast = CastMulticast;
    }
  }
  Info->CastType = Cast;
  Info->Start = INTN(HeadFragment(Head) & 0x1FFF) * 8;
  Info->Length = INTN(TotalLen - HeadLen);
  Info->End = Info->Start + Info->Length;
  Info->Status = EFI_SUCCESS;
  // The whole datagram, header included, must fit its 16-bit length (the ping of death did not).
  if (Cast == CastNone || Info->End + INTN(HeadLen) > 65535 ||
      (HeadLen > 20 && !Ipv4OptionsValid(Head + 20, HeadLen - 20, TRUE))) {
    PacketBufferFree(Packet);
    return nullptr;
  }
  PacketBufferTrim(Packet, HeadLen, TRUE);
  if (!(HeadFragment(Head) & kIpv4MoreFragments) && Info->Start == 0) return Packet;
  return Reassemble(S, Packet, Head);
}

EFI_STATUS Ipv4Demultiplex(Ipv4ServiceContext* S, UINT8* Head, PacketBuffer* Packet, const UINT8*, UINT32) {
  Ipv4ReceiveInfo* Info = Ipv4InfoOf(Packet);
  const UINTN Saved = Info->CastType;
  const UINT32 Dst = HeadDst(Head);
  PacketBuffer* Raw = nullptr;
  BOOLEAN RawFailed = FALSE;
  UINTN Enqueued = 0;
  for (ListLink* L = S->Interfaces.ForwardLink; L != &S->Interfaces; L = L->ForwardLink) {
    Ipv4Interface* If = InterfaceOf(L);
    if (!If->Configured) continue;
    UINTN Cast = Saved;
    if (Cast != CastMulticast && Cast != CastLocalBroadcast) {
      if (If->Ip == 0) {
        Cast = CastLocalHost;
      } else {
        Cast = Ipv4InterfaceCastType(Dst, If);
        if (Cast == CastNone) {
          if (!If->PromiscuousReceive) continue;
          Cast = CastPromiscuous;
        }
      }
    }
    Info->CastType = Cast;
    for (ListLink* K = If->InterfaceChildren.ForwardLink; K != &If->InterfaceChildren; K = K->ForwardLink) {
      Ipv4ChildInstance* C = ChildOfAddrLink(K);
      if (C->State != InstanceConfigured || C->ConfigData.ReceiveTimeout == 0xFFFFFFFFu) continue;
      if (!ChildAccepts(C, Head, Packet, Cast)) continue;
      PacketBuffer* Source = Packet;
      if (C->ConfigData.RawData) {
        if (Raw == nullptr && !RawFailed) {
          Raw = RawDatagramOf(Packet, Head);
          RawFailed = Raw == nullptr;
        }
        if (Raw == nullptr) continue;
        Source = Raw;
      }
      Ipv4InfoOf(Source)->CastType = Cast;
      if (QueueOnChild(C, Source)) ++Enqueued;
    }
  }
  Info->CastType = Saved;
  PacketBufferFree(Raw);
  PacketBufferFree(Packet);
  if (Enqueued == 0) return EFI_NOT_FOUND;
  for (ListLink* L = S->Interfaces.ForwardLink; L != &S->Interfaces; L = L->ForwardLink) {
    Ipv4Interface* If = InterfaceOf(L);
    if (!If->Configured) continue;
    for (ListLink* K = If->InterfaceChildren.ForwardLink; K != &If->InterfaceChildren; K = K->ForwardLink)
      Ipv4DeliverToInstance(ChildOfAddrLink(K));
  }
  return EFI_SUCCESS;
}

VOID Ipv4HandleFrame(Ipv4ServiceContext* S, PacketBuffer* Packet, EFI_STATUS Status, UINT32 Flag) {
  // An abort means the receive was cancelled on purpose: the interface is going or being rebuilt.
  if (Status == EFI_ABORTED || S->State == ServiceDestroyed || S->DefaultInterface == nullptr) {
    PacketBufferFree(Packet);
    return;
  }
  if (Packet && !EFI_ERROR(Status)) {
    PacketBuffer* P = Ipv4CheckAndReassemble(S, Packet, Flag);
    if (P && gIpv4IpSecInstalled) {
      UINT8* Head = P->NetworkHeader;
      const UINT8* Options = HeadLength(Head) > 20 ? Head + 20 : nullptr;
      UINT32 OptionsLength = HeadLength(Head) - 20;
      if (EFI_ERROR(Ipv4IpSecProcess(S, Head, &Options, &OptionsLength, &P, kIpSecInbound, nullptr))) {
        PacketBufferFree(P);
        P = nullptr;
      } else {
        // IPsec gave back the whole datagram with a zeroed header: read it again.
        BOOLEAN Zero = TRUE;
        for (UINT32 I = 0; I < 20; ++I) Zero = Zero && Head[I] == 0;
        if (Zero) {
          if (P->TotalSize < 20) {
            PacketBufferFree(P);
            P = nullptr;
          } else {
            P->NetworkHeader = nullptr;
            P = Ipv4CheckAndReassemble(S, P, Flag);
          }
        }
      }
    }
    if (P) {
      UINT8* Head = P->NetworkHeader;
      Ipv4InfoOf(P)->Status = EFI_SUCCESS;
      if (Head[9] == 1) {
        IcmpHandle(S, Head, P);
      } else if (Head[9] == 2) {
        IgmpHandle(S, Head, P);
      } else {
        Ipv4Demultiplex(S, Head, P, HeadLength(Head) > 20 ? Head + 20 : nullptr, HeadLength(Head) - 20);
      }
      DispatchDeferredCalls();
    }
  } else {
    PacketBufferFree(Packet);
  }
  if (S->DefaultInterface) Ipv4StartInterfaceReceive(S->DefaultInterface, S);
}
