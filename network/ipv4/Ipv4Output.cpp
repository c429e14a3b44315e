// Sending: interface and next hop, fragmentation to the link MTU (last fragment first, windows
// onto the datagram), headers with their options, ARP resolution with parked frames, MNP.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"
#include "support/formats/Wire.h"

namespace {

// Takes an IPv4 datagram from interface and next-hop choice down to MNP transmit tokens.
// Ipv4SendDatagram enters SendDatagram, which picks the route, splits what exceeds the link size,
// has Ipv4BuildHeader write a header in front of the data and passes the result to
// Ipv4InterfaceTransmit. There a frame record either goes to MNP and waits on SentFrames, or is
// parked on a pending ARP resolution until ArpResolved sends or fails it. Once a transmit has
// returned success, the outcome reaches the sender through the frame's callback; after an error
// return that callback is not run and the packet stays with the caller.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

Ipv4FrameSendRecord* FrameOf(ListLink* L) {
  return ListRecord<Ipv4FrameSendRecord>(L, offsetof(Ipv4FrameSendRecord, Link));
}
Ipv4PendingResolution* ResolutionOf(ListLink* L) {
  return ListRecord<Ipv4PendingResolution>(L, offsetof(Ipv4PendingResolution, Link));
}
Ipv4Interface* InterfaceOf(ListLink* L) { return ListRecord<Ipv4Interface>(L, offsetof(Ipv4Interface, Link)); }

BOOLEAN IsClassD(UINT32 Ip) { return (Ip & 0xF0000000u) == 0xE0000000u; }
BOOLEAN IsZeroMac(const EFI_MAC_ADDRESS& M) {
  for (UINT8 B : M.Addr)
    if (B) return FALSE;
  return TRUE;
}

VOID FreeFrame(Ipv4FrameSendRecord* F) {
  if (F->Token.Event) Bs()->CloseEvent(F->Token.Event);
  PoolFree(F);
}

// Completes one frame after MNP has signalled its token. The callback gets the packet and the
// token's status, and the record is freed after it, because the callback arguments are read from
// the record.
VOID EFIAPI FrameSent(VOID* Context) {
  auto* F = static_cast<Ipv4FrameSendRecord*>(Context);
  ListUnlink(&F->Link);
  F->Callback(F->Instance, F->Packet, F->Token.Status, 0, F->Context);
  FreeFrame(F);
}

// The event fires at TPL_NOTIFY, so the notify just passes the record to Ipv4QueueCall; unlinking,
// callback and freeing are left to FrameSent.
VOID EFIAPI FrameSentNotify(EFI_EVENT, VOID* Context) { Ipv4QueueCall(FrameSent, Context); }

// Hands a frame whose MAC is known to MNP; on refusal it is unlinked and the status returned.
EFI_STATUS SendFrame(Ipv4Interface* If, Ipv4FrameSendRecord* F) {
  // Linked before Transmit, so that FrameSent finds the record on a list however early the token
  // completes.
  ListInsertTail(&If->SentFrames, &F->Link);
  EFI_STATUS S = If->Mnp->Transmit(If->Mnp, &F->Token);
  if (EFI_ERROR(S)) ListUnlink(&F->Link);
  return S;
}

VOID FreeResolution(Ipv4PendingResolution* R) {
  if (R->Event) Bs()->CloseEvent(R->Event);
  PoolFree(R);
}

// Ends a resolution, whether ARP answered, gave up or was cancelled: the parked frames go to MNP
// or fail through their callbacks, then the record is freed.
VOID EFIAPI ArpResolved(VOID* Context) {
  auto* R = static_cast<Ipv4PendingResolution*>(Context);
  Ipv4Interface* If = R->Interface;
  // Unlinked before the callbacks run: a callback that sends to the same hop must not park its
  // frame on a record about to be freed.
  ListUnlink(&R->Link);
  // The record was allocated zeroed and ARP writes Mac when it has an answer, so an address still
  // zero means there was none.
  const BOOLEAN Failed = IsZeroMac(R->Mac);
  while (!ListIsEmpty(&R->Frames)) {
    Ipv4FrameSendRecord* F = FrameOf(R->Frames.ForwardLink);
    ListUnlink(&F->Link);
    EFI_STATUS S = EFI_NO_MAPPING;
    if (!Failed) {
      F->DstMac = R->Mac;
      S = SendFrame(If, F);
      // An accepted frame now belongs to SentFrames and FrameSent will free it; a refused one
      // falls through to its callback with MNP's status.
      if (!EFI_ERROR(S)) continue;
    }
    F->Callback(F->Instance, F->Packet, S, 0, F->Context);
    FreeFrame(F);
  }
  FreeResolution(R);
}

VOID EFIAPI ArpResolvedNotify(EFI_EVENT, VOID* Context) { Ipv4QueueCall(ArpResolved, Context); }

VOID EFIAPI ReleaseVector(VOID* Argument) { PacketBlockVectorRelease(static_cast<PacketBlockVector*>(Argument)); }

// A fragment: a head-room block of its own, then windows onto Packet's data [Offset, Offset+Length).
PacketBuffer* FragmentOf(PacketBuffer* Packet, UINT32 Offset, UINT32 Length) {
  // Each window is the overlap of one segment with the wanted range. With segments of 100 and 200
  // bytes, Offset 80 and Length 80 give 20 bytes at the first segment's Head + 80 and 60 bytes at
  // the second's Head. A range touching more than 32 segments yields null.
  PacketFragment Windows[32];
  UINT32 Count = 0;
  UINT32 At = 0;
  for (UINT32 I = 0; I < Packet->SegmentCount; ++I) {
    const PacketBufferSegment& Seg = Packet->Segments[I];
    const UINT32 From = At, To = At + Seg.Size;
    At = To;
    if (Seg.Size == 0 || To <= Offset || From >= Offset + Length) continue;
    const UINT32 Lo = Offset > From ? Offset : From;
    const UINT32 Hi = Offset + Length < To ? Offset + Length : To;
    if (Count == 32) return nullptr;
    Windows[Count++] = PacketFragment{Hi - Lo, Seg.Head + (Lo - From)};
  }
  // The windows point into Packet's blocks, so the fragment holds its own reference on the vector;
  // ReleaseVector drops it when the fragment is freed, and the failure path below drops it by
  // hand.
  ++Packet->Vector->RefCount;
  PacketBuffer* F = PacketBufferFromFragments(Windows, Count, kIpv4HeadRoom, 0, ReleaseVector, Packet->Vector);
  if (F == nullptr) {
    PacketBlockVectorRelease(Packet->Vector);
    return nullptr;
  }
  MemCopy(F->ProtocolData, Packet->ProtocolData, sizeof F->ProtocolData);
  return F;
}

}  // namespace

// Matches a datagram's own frame by Packet and its other fragments by Context, since SendDatagram
// passes the original packet as the context of the fragments it makes.
BOOLEAN Ipv4FrameOfPacket(Ipv4FrameSendRecord* Frame, VOID* Context) {
  return Frame->Packet == Context || Frame->Context == Context;
}

BOOLEAN Ipv4FrameOfInstance(Ipv4FrameSendRecord* Frame, VOID* Context) { return Frame->Instance == Context; }

VOID Ipv4FreeSystemPacket(Ipv4ChildInstance*, PacketBuffer* Packet, EFI_STATUS, UINT32, VOID*) {
  PacketBufferFree(Packet);
}

// Copies the options that belong in this fragment and pads them to a 4-byte boundary. A null or
// short Buffer gets EFI_BUFFER_TOO_SMALL with the needed size in BufferLength, so a first call can
// ask for the size.
EFI_STATUS Ipv4CopyOptions(const UINT8* Options, UINT32 OptionsLength, BOOLEAN FirstFragment, UINT8* Buffer,
                           UINT32* BufferLength) {
  UINT8 Copy[40];
  UINT32 N = 0;
  for (UINT32 I = 0; I < OptionsLength && N < sizeof Copy;) {
    const UINT8 Type = Options[I];
    if (Type == 0) break;
    if (Type == 1) {
      Copy[N++] = 1;
      ++I;
      continue;
    }
    if (I + 1 >= OptionsLength) break;
    const UINT32 Len = Options[I + 1];
    // A length below 2 would not move past the option's own type and length bytes, and 0 would
    // loop forever.
    if (Len < 2 || I + Len > OptionsLength || N + Len > sizeof Copy) break;  // checked by the callers
    // The top bit of the type is IPv4's copied flag: options without it go in the first fragment
    // alone.
    if (FirstFragment || (Type & 0x80)) {
      MemCopy(Copy + N, Options + I, Len);
      N += Len;
    }
    I += Len;
  }
  UINT32 Need = N;
  // With N = 5, Need is (5 + 4) & ~3 = 8 and bytes 5 to 7 become zero. N is at most 39 here, so
  // Need stays within the 40 bytes of Copy.
  if (N % 4 != 0) {
    Copy[N] = 0;  // one end-of-list, then zeros to the next word
    Need = (N + 4) & ~3u;
    for (UINT32 I = N; I < Need; ++I) Copy[I] = 0;
  }
  if (Buffer == nullptr || *BufferLength < Need) {
    *BufferLength = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  MemCopy(Buffer, Copy, Need);
  *BufferLength = Need;
  return EFI_SUCCESS;
}

// Walks the options and checks that each fits in what is left. Single-byte types 0 and 1 have no
// length byte; type 0 ends the list and what follows it is not looked at.
BOOLEAN Ipv4OptionsValid(const UINT8* Options, UINT32 OptionsLength, BOOLEAN Received) {
  for (UINT32 I = 0; I < OptionsLength;) {
    const UINT8 Type = Options[I];
    if (Type == 0) return TRUE;
    if (Type == 1) {
      ++I;
      continue;
    }
    const UINT32 Left = OptionsLength - I;
    if (Left < 2) return FALSE;
    const UINT32 Len = Options[I + 1];
    // Record route (7) and loose and strict source route (0x83, 0x89) hold type, length and
    // pointer bytes, then 4-byte addresses. With one address Len is 7; the pointer is 4 for the
    // first slot and 8, Len + 1, once the slots are used up.
    if (Type == 7 || Type == 0x83 || Type == 0x89) {
      if (Left < 3) return FALSE;
      const UINT32 Ptr = Options[I + 2];
      if (Len > Left || Len < 3 || (Len - 3) % 4 != 0 || Ptr > Len + 1 || Ptr % 4 != 0) return FALSE;
      // A source route that arrives must be used up, as this host is its last stop; one to be sent
      // must still point at its first address.
      if (Type != 7 && (Received ? Ptr != Len + 1 : Ptr != 4)) return FALSE;
    } else if (Len > Left || Len < 2) {
      return FALSE;
    }
    I += Len;
  }
  return TRUE;
}

// Writes the header into the room in front of the data. Head is in host order and its Fragment
// field decides which options go in: a zero offset means the first fragment.
EFI_STATUS Ipv4BuildHeader(PacketBuffer* Packet, const Ipv4Head* Head, const UINT8* Options, UINT32 OptionsLength) {
  const BOOLEAN First = (Head->Fragment & 0x1FFF) == 0;
  UINT8 Opts[40];
  UINT32 OptLen = sizeof Opts;
  if (OptionsLength == 0) OptLen = 0;
  else if (EFI_ERROR(Ipv4CopyOptions(Options, OptionsLength, First, Opts, &OptLen))) return EFI_BAD_BUFFER_SIZE;
  UINT8* At = PacketBufferReserve(Packet, 20 + OptLen, TRUE);
  if (At == nullptr) return EFI_BAD_BUFFER_SIZE;
  auto* H = reinterpret_cast<formats::Ipv4Header*>(At);
  H->SetVersionAndLength(4, 20 + OptLen);
  H->TypeOfService = Head->Tos;
  // Taken after the reserve, so TotalSize already counts the header and options.
  H->TotalLength.Set(UINT16(Packet->TotalSize));
  H->Identification.Set(Head->Id);
  H->FlagsAndFragment.Set(Head->Fragment);
  H->TimeToLive = Head->Ttl;
  H->Protocol = Head->Protocol;
  // The checksum covers its own field, which must be zero while the sum is taken.
  H->Checksum.Set(0);
  formats::PutBe32(H->Source, Head->Src);
  formats::PutBe32(H->Destination, Head->Dst);
  if (OptLen) MemCopy(At + 20, Opts, OptLen);
  const UINT16 Sum = UINT16(~BlockChecksum(At, 20 + OptLen));
  MemCopy(H->Checksum.Bytes, &Sum, 2);  // a memory-order sum goes back in memory order
  Packet->NetworkHeader = At;
  return EFI_SUCCESS;
}

// Wraps Packet in a frame record and sends it or parks it until ARP knows NextHop. EFI_SUCCESS
// means that Callback will report the outcome later; on an error the record is gone, Callback is
// not run and Packet is still the caller's.
EFI_STATUS Ipv4InterfaceTransmit(Ipv4Interface* If, Ipv4ChildInstance* Instance, PacketBuffer* Packet,
                                 UINT32 NextHop, Ipv4FrameDone Callback, VOID* Context) {
  UINT32 Count = 0;
  PacketBufferBuildFragmentTable(Packet, nullptr, &Count);
  // The record already has room for one fragment entry, so three fragments add two. The first
  // table call above just counts; the second fills the entries in.
  const UINTN Size = sizeof(Ipv4FrameSendRecord) + (Count > 0 ? Count - 1 : 0) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
  auto* F = static_cast<Ipv4FrameSendRecord*>(PoolAllocateZeroed(Size));
  if (F == nullptr) return EFI_OUT_OF_RESOURCES;
  F->Signature = IPV4_FRAME_TX_SIGNATURE;
  ListInitHead(&F->Link);
  F->Interface = If;
  F->Instance = Instance;
  F->Callback = Callback;
  F->Packet = Packet;
  F->Context = Context;
  F->SrcMac = If->Mac;
  F->Token.Status = EFI_NOT_READY;
  // The token points into the record itself, so the record must stay allocated and in place until
  // the token completes.
  F->Token.Packet.TxData = &F->TxData;
  F->TxData.DestinationAddress = &F->DstMac;
  F->TxData.SourceAddress = &F->SrcMac;
  F->TxData.ProtocolType = formats::kEtherTypeIpv4;
  F->TxData.DataLength = Packet->TotalSize;
  // A zero header length makes MNP build the Ethernet header from the addresses and protocol type
  // given here.
  F->TxData.HeaderLength = 0;
  F->TxData.FragmentCount = UINT16(Count);
  // The MNP and IPv4 fragment entries have the same shape.
  PacketBufferBuildFragmentTable(Packet, reinterpret_cast<PacketFragment*>(F->TxData.FragmentTable), &Count);
  if (EFI_ERROR(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FrameSentNotify, F, &F->Token.Event))) {
    PoolFree(F);
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS S = EFI_SUCCESS;
  if (NextHop == kIpv4AllOnes) {
    F->DstMac = If->BroadcastMac;
  } else if (IsClassD(NextHop)) {
    S = Ipv4MulticastToMac(If->Mnp, NextHop, &F->DstMac);
  } else if (If->Arp == nullptr) {
    S = EFI_NO_MAPPING;
  } else {
    EFI_IPv4_ADDRESS Hop = Ipv4ToBytes(NextHop);
    // Asked without an event first: an address at hand lets the frame go out at once, and
    // EFI_NOT_READY leads to the parking below.
    S = If->Arp->Request(If->Arp, &Hop, nullptr, &F->DstMac);
    if (S == EFI_NOT_READY) {
      // Resolution records keep the address in network order, so the hop is swapped once for the
      // comparison.
      const UINT32 HopNet = Ipv4Swap32(NextHop);
      for (ListLink* L = If->PendingResolutions.ForwardLink; L != &If->PendingResolutions; L = L->ForwardLink) {
        Ipv4PendingResolution* R = ResolutionOf(L);
        if (R->Ip != HopNet) continue;
        // One resolution serves the frames waiting for the same hop; they leave in the order they
        // were parked.
        ListInsertTail(&R->Frames, &F->Link);
        return EFI_SUCCESS;
      }
      auto* R = static_cast<Ipv4PendingResolution*>(PoolAllocateZeroed(sizeof(Ipv4PendingResolution)));
      if (R == nullptr) {
        FreeFrame(F);
        return EFI_OUT_OF_RESOURCES;
      }
      R->Signature = IPV4_FRAME_ARP_SIGNATURE;
      ListInitHead(&R->Link);
      ListInitHead(&R->Frames);
      R->Interface = If;
      R->Ip = HopNet;
      if (EFI_ERROR(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ArpResolvedNotify, R, &R->Event))) {
        PoolFree(R);
        FreeFrame(F);
        return EFI_OUT_OF_RESOURCES;
      }
      S = If->Arp->Request(If->Arp, &Hop, R->Event, &R->Mac);
      // Both results park the frame; ArpResolved sends it when the event is signalled.
      if (S == EFI_SUCCESS || S == EFI_NOT_READY) {
        ListInsertTail(&R->Frames, &F->Link);
        ListInsertHead(&If->PendingResolutions, &R->Link);
        return EFI_SUCCESS;
      }
      // S still holds ARP's error, which the check below returns after freeing the frame.
      FreeResolution(R);
    }
  }
  if (EFI_ERROR(S)) {
    FreeFrame(F);
    return S;
  }
  S = SendFrame(If, F);
  if (EFI_ERROR(S)) FreeFrame(F);
  return S;
}

// Cancels the frames that Test accepts, or every frame when Test is null. Parked frames finish
// here with IoStatus; frames already at MNP finish through their own token, with the status MNP
// puts there.
VOID Ipv4CancelFrames(Ipv4Interface* If, EFI_STATUS IoStatus, Ipv4FrameTest Test, VOID* Context) {
  for (ListLink* L = If->PendingResolutions.ForwardLink; L != &If->PendingResolutions;) {
    Ipv4PendingResolution* R = ResolutionOf(L);
    // The next link is read first, because the current record may be unlinked or freed before the
    // loop comes round; the loops below do the same.
    L = L->ForwardLink;
    for (ListLink* K = R->Frames.ForwardLink; K != &R->Frames;) {
      Ipv4FrameSendRecord* F = FrameOf(K);
      K = K->ForwardLink;
      if (Test && !Test(F, Context)) continue;
      ListUnlink(&F->Link);
      F->Callback(F->Instance, F->Packet, IoStatus, 0, F->Context);
      FreeFrame(F);
    }
    if (ListIsEmpty(&R->Frames) && If->Arp) {
      EFI_IPv4_ADDRESS Hop = Ipv4ToBytes(Ipv4Swap32(R->Ip));
      // ARP signals the event; the resolution record goes in ArpResolved.
      If->Arp->Cancel(If->Arp, &Hop, R->Event);
    }
  }
  for (ListLink* L = If->SentFrames.ForwardLink; L != &If->SentFrames;) {
    Ipv4FrameSendRecord* F = FrameOf(L);
    L = L->ForwardLink;
    if (Test && !Test(F, Context)) continue;
    If->Mnp->Cancel(If->Mnp, &F->Token);
  }
}

namespace {

EFI_STATUS SendDatagram(Ipv4ServiceContext* Service, Ipv4ChildInstance* Instance, PacketBuffer** PacketInOut,
                        Ipv4Head* Head, const UINT8* Options, UINT32 OptionsLength, UINT32 Gateway,
                        Ipv4FrameDone Callback, VOID* Context) {
  PacketBuffer* Packet = *PacketInOut;
  Ipv4Interface* If = nullptr;
  if (Instance) {
    If = Instance->Interface;
  } else {
    Ipv4Interface *BySource = nullptr, *FirstAddressed = nullptr, *Last = nullptr;
    for (ListLink* L = Service->Interfaces.ForwardLink; L != &Service->Interfaces; L = L->ForwardLink) {
      Ipv4Interface* I = InterfaceOf(L);
      if (!I->Configured) continue;
      Last = I;
      // Without a child, the first interface whose subnet holds the destination wins, then the one
      // that owns the source address, then the first with an address, then the last configured
      // one.
      if (I->Ip != 0 && If == nullptr && ((I->Ip ^ Head->Dst) & I->SubnetMask) == 0) If = I;
      if (Head->Src != 0 && I->Ip == Head->Src && BySource == nullptr) BySource = I;
      if (I->Ip != 0 && FirstAddressed == nullptr) FirstAddressed = I;
    }
    if (If == nullptr) If = BySource ? BySource : FirstAddressed ? FirstAddressed : Last;
    if (If && Head->Src == 0) Head->Src = If->Ip;
  }
  if (If == nullptr) return EFI_NO_MAPPING;

  // Options are counted as padded: 5 bytes make a header of 28, and the length nibble below
  // becomes 7.
  const UINT32 HeadLen = 20 + ((OptionsLength + 3) & ~3u);
  // Raw datagrams keep the caller's length byte and identification, and are refused rather than
  // fragmented when too large.
  const BOOLEAN Raw = Instance && Instance->ConfigData.RawData;
  if (!Raw) {
    Head->HeadLen = UINT8(0x40 | (HeadLen / 4));
    Head->Id = Ipv4NextIdentification(Head->Src, Head->Dst, Head->Protocol);
  }
  if (gIpv4IpSecInstalled) {
    // A plain header image for IPsec. Of its bytes just the protocol is read back; packet and
    // options may be replaced through their pointers.
    UINT8 H[20] = {Head->HeadLen, Head->Tos};
    MemCopy(H + 2, &Head->TotalLen, 2);
    MemCopy(H + 4, &Head->Id, 2);
    MemCopy(H + 6, &Head->Fragment, 2);
    H[8] = Head->Ttl;
    H[9] = Head->Protocol;
    MemCopy(H + 12, &Head->Src, 4);
    MemCopy(H + 16, &Head->Dst, 4);
    // A child's datagrams come with their transmit wrap as context.
    EFI_STATUS S = Ipv4IpSecProcess(Service, H, &Options, &OptionsLength, PacketInOut, kIpSecOutbound,
                                    Instance ? static_cast<Ipv4TransmitWrap*>(Context) : nullptr);
    if (EFI_ERROR(S)) return S;
    Packet = *PacketInOut;
    Head->Protocol = H[9];
  }

  UINT32 NextHop;
  if (Head->Dst == kIpv4AllOnes || Head->Dst == If->SubnetBroadcast || Head->Dst == If->NetBroadcast) {
    // Subnet broadcasts become all ones too, so that Ipv4InterfaceTransmit uses the broadcast MAC
    // and does not ask ARP.
    NextHop = kIpv4AllOnes;
  } else if (IsClassD(Head->Dst)) {
    NextHop = Head->Dst;
  } else if (Gateway != 0) {
    NextHop = Gateway;
  } else {
    Ipv4RouteCacheEntry* C = nullptr;
    // The child's own table is asked before the default one. The next hop is copied out before the
    // cache entry is released.
    if (Instance && Instance->RouteTable) C = Ipv4ResolveRoute(Instance->RouteTable, Head->Dst, Head->Src);
    if (C == nullptr && Service->DefaultRouteTable) C = Ipv4ResolveRoute(Service->DefaultRouteTable, Head->Dst, Head->Src);
    if (C) {
      NextHop = C->NextHop;
      Ipv4RouteCacheRelease(C);
    } else if (Instance == nullptr && If->Ip != 0 && ((Head->Dst ^ If->Ip) & If->SubnetMask) == 0) {
      // The stack's own answer to a neighbour on the subnet of an address a child holds: that
      // subnet's route lives in the child's table, not the default one.
      NextHop = Head->Dst;
    } else {
      return EFI_NOT_FOUND;
    }
  }

  const UINT32 Mtu = Service->MaxPacketSize + 20;
  if (HeadLen + Packet->TotalSize > Mtu) {
    if (Raw) return EFI_BAD_BUFFER_SIZE;
    // Fragment offsets count units of 8 bytes, so the pieces before the last must be multiples of
    // 8: with an MTU of 1500 and a 24-byte header, 1476 becomes 1472.
    const UINT32 FragSize = (Mtu - HeadLen) & ~7u;
    const UINT32 Size = Packet->TotalSize;
    const UINT32 N = (Size + FragSize - 1) / FragSize;
    // 4000 bytes in pieces of 1480 give N = 3. The loop sends 1040 bytes from 2960, then 1480 from
    // 1480, and the original packet carries the first 1480 after it.
    UINT32 Offset = (N - 1) * FragSize;
    UINT32 Length = Size - Offset;
    BOOLEAN Queued = FALSE;
    EFI_STATUS S = EFI_SUCCESS;
    for (UINT32 I = N - 1; I > 0; --I) {
      if (Length == 0 || Offset + Length > Size) {
        S = EFI_OUT_OF_RESOURCES;
        break;
      }
      PacketBuffer* Frag = FragmentOf(Packet, Offset, Length);
      if (Frag == nullptr) {
        S = EFI_OUT_OF_RESOURCES;
        break;
      }
      Ipv4Head FragHead = *Head;
      // Keeps the two top flag bits, stores the offset in units of 8 (2960 becomes 370) and sets
      // more-fragments on all but the last piece.
      FragHead.Fragment = UINT16((Head->Fragment & ~0x3FFFu) | ((Offset / 8) & 0x1FFF) | (I != N - 1 ? kIpv4MoreFragments : 0));
      S = Ipv4BuildHeader(Frag, &FragHead, Options, OptionsLength);
      if (!EFI_ERROR(S)) S = Ipv4InterfaceTransmit(If, Instance, Frag, NextHop, Ipv4FreeSystemPacket, Packet);
      if (EFI_ERROR(S)) {
        PacketBufferFree(Frag);
        break;
      }
      Queued = TRUE;
      Offset -= FragSize;
      Length = FragSize;
    }
    if (EFI_ERROR(S)) {
      // A datagram missing a piece is of no use, so the fragments already queued are cancelled,
      // found by Packet as their context.
      if (Queued) Ipv4CancelFrames(If, S, Ipv4FrameOfPacket, Packet);
      return S;
    }
    // The original becomes the first fragment and must go last: trimming it and putting a header
    // in front changes the segments that FragmentOf walks.
    PacketBufferTrim(Packet, Size - FragSize, FALSE);
    Head->Fragment = UINT16((Head->Fragment & ~0x3FFFu) | kIpv4MoreFragments);
    EFI_STATUS Last = Ipv4BuildHeader(Packet, Head, Options, OptionsLength);
    if (!EFI_ERROR(Last)) Last = Ipv4InterfaceTransmit(If, Instance, Packet, NextHop, Callback, Context);
    if (EFI_ERROR(Last)) Ipv4CancelFrames(If, Last, Ipv4FrameOfPacket, Packet);
    return Last;
  }
  EFI_STATUS S = Ipv4BuildHeader(Packet, Head, Options, OptionsLength);
  if (!EFI_ERROR(S)) S = Ipv4InterfaceTransmit(If, Instance, Packet, NextHop, Callback, Context);
  return S;
}

}  // namespace

EFI_STATUS Ipv4SendDatagram(Ipv4ServiceContext* Service, Ipv4ChildInstance* Instance, PacketBuffer* Packet,
                            Ipv4Head* Head, const UINT8* Options, UINT32 OptionsLength, UINT32 Gateway,
                            Ipv4FrameDone Callback, VOID* Context) {
  PacketBuffer* P = Packet;
  EFI_STATUS S = SendDatagram(Service, Instance, &P, Head, Options, OptionsLength, Gateway, Callback, Context);
  // Without a child nobody else would free the packet after an error. P is used because IPsec may
  // have put another packet in its place.
  if (EFI_ERROR(S) && Instance == nullptr) PacketBufferFree(P);
  return S;
}
