// Transmit, Receive and Cancel of a child, and the life of their tokens.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

BOOLEAN IsClassDOrE(UINT32 Ip) { return (Ip & 0xE0000000u) == 0xE0000000u; }

struct TokenMatch {
  EFI_IP4_COMPLETION_TOKEN* Token;
};

// Duplicate check for both token maps. The same event in another token counts as a duplicate too,
// since one signal could not tell which of the two had finished.
EFI_STATUS EFIAPI TokenExists(TokenMap*, TokenMapItem* Item, VOID* Context) {
  auto* T = static_cast<EFI_IP4_COMPLETION_TOKEN*>(Context);
  auto* K = static_cast<EFI_IP4_COMPLETION_TOKEN*>(Item->Key);
  return K == T || K->Event == T->Event ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

// Cancels one token, or each of them when Context is null. It aborts the frames and leaves the map
// alone; the token goes when its buffer is freed. EFI_ABORTED serves as the "found it" answer for
// Ipv4CancelTokens.
EFI_STATUS EFIAPI CancelTxToken(TokenMap*, TokenMapItem* Item, VOID* Context) {
  auto* T = static_cast<EFI_IP4_COMPLETION_TOKEN*>(Context);
  if (T != nullptr && T != Item->Key) return EFI_SUCCESS;
  auto* W = static_cast<Ipv4TransmitWrap*>(Item->Value);
  if (W->Instance->Interface) Ipv4CancelFrames(W->Instance->Interface, EFI_ABORTED, Ipv4FrameOfPacket, W->Packet);
  return T ? EFI_ABORTED : EFI_SUCCESS;
}

// A waiting receive has no buffer behind it, so it is completed right here. It leaves the map
// before the signal, so that its owner can queue the same token again from the notify function
// without failing the duplicate check.
EFI_STATUS EFIAPI CancelRxToken(TokenMap* Map, TokenMapItem* Item, VOID* Context) {
  auto* T = static_cast<EFI_IP4_COMPLETION_TOKEN*>(Context);
  if (T != nullptr && T != Item->Key) return EFI_SUCCESS;
  auto* K = static_cast<EFI_IP4_COMPLETION_TOKEN*>(Item->Key);
  TokenMapRemoveItem(Map, Item);
  K->Status = EFI_ABORTED;
  K->Packet.RxData = nullptr;
  Bs()->SignalEvent(K->Event);
  return T ? EFI_ABORTED : EFI_SUCCESS;
}

}  // namespace

// Free routine of a transmit buffer, run when its last reference goes, and the place where a
// transmit token completes. The token's status must be set before then, which TransmitDone does.
VOID EFIAPI Ipv4FreeTransmitWrapRoutine(VOID* Argument) {
  auto* W = static_cast<Ipv4TransmitWrap*>(Argument);
  if (W->IpSecRecycleSignal) Bs()->SignalEvent(W->IpSecRecycleSignal);
  // The lookup may find nothing, as when TokenMapAppend failed and the buffer is freed straight
  // away.
  if (TokenMapItem* I = TokenMapFindKey(&W->Instance->TxTokens, W->Token)) TokenMapRemoveItem(&W->Instance->TxTokens, I);
  // Without Sent the caller learns of the failure from the return value, and its event stays
  // quiet.
  if (W->Sent) {
    Bs()->SignalEvent(W->Token->Event);
    DispatchDeferredCalls();
  }
  PoolFree(W);
}

namespace {

// The status is stored first, because freeing the packet can run the free routine, which signals
// the token and frees the wrap.
VOID TransmitDone(Ipv4ChildInstance*, PacketBuffer* Packet, EFI_STATUS IoStatus, UINT32, VOID* Context) {
  auto* W = static_cast<Ipv4TransmitWrap*>(Context);
  W->Token->Status = IoStatus;
  PacketBufferFree(Packet);
}

// True while a child that asked for the default address has no configured interface to take it
// from.
BOOLEAN NoDefaultMapping(Ipv4ChildInstance* C) {
  return C->ConfigData.UseDefaultAddress && (C->Interface == nullptr || !C->Interface->Configured);
}

// Checks the token, builds the header in host order, wraps the caller's fragments in a buffer,
// enters the token in TxTokens and sends. Ipv4Transmit calls it at TPL_CALLBACK. After an error
// the token is not signalled.
EFI_STATUS TransmitLocked(Ipv4ChildInstance* C, EFI_IP4_COMPLETION_TOKEN* Token) {
  Ipv4ServiceContext* S = C->Service;
  Ipv4Interface* If = C->Interface;
  if (NoDefaultMapping(C)) return EFI_NO_MAPPING;
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
  EFI_IP4_TRANSMIT_DATA* Tx = Token->Packet.TxData;
  if (Tx->TotalDataLength == 0 || Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (Tx->TotalDataLength > 65535) return EFI_BAD_BUFFER_SIZE;
  // 64 bits wide so that the lengths cannot wrap round to a match: 0xFFFFFFFF + 101 would give 100
  // in 32 bits.
  UINT64 Sum = 0;
  for (UINT32 I = 0; I < Tx->FragmentCount; ++I) {
    if (Tx->FragmentTable[I].FragmentBuffer == nullptr || Tx->FragmentTable[I].FragmentLength == 0)
      return EFI_INVALID_PARAMETER;
    Sum += Tx->FragmentTable[I].FragmentLength;
  }
  if (Sum != Tx->TotalDataLength) return EFI_INVALID_PARAMETER;
  const BOOLEAN Raw = C->ConfigData.RawData;
  if (!Raw) {
    // An IPv4 header has at most 60 bytes, which leaves 40 for options after the fixed 20.
    if (Tx->OptionsLength != 0 &&
        (Tx->OptionsLength > 40 || Tx->OptionsBuffer == nullptr ||
         !Ipv4OptionsValid(static_cast<const UINT8*>(Tx->OptionsBuffer), Tx->OptionsLength, FALSE)))
      return EFI_INVALID_PARAMETER;
    if (const EFI_IP4_OVERRIDE_DATA* O = Tx->OverrideData) {
      const UINT32 Src = Ipv4FromBytes(O->SourceAddress), Gw = Ipv4FromBytes(O->GatewayAddress);
      if (Src == kIpv4AllOnes || IsClassDOrE(Src) || Src == If->SubnetBroadcast || Src == If->NetBroadcast)
        return EFI_INVALID_PARAMETER;
      if (Gw != 0) {
        const UINTN Class = Ipv4AddressClass(Gw);
        if (Class < 1 || Class > 3 || ((Gw ^ If->Ip) & If->SubnetMask) != 0 || Gw == If->SubnetBroadcast ||
            Gw == If->NetBroadcast)
          return EFI_INVALID_PARAMETER;
      }
    }
    // Options are padded to whole words: 5 bytes count as 8 and give a header of 28.
    const UINT32 HeadLen = 20 + ((Tx->OptionsLength + 3) & ~3u);
    if (HeadLen > 60 || HeadLen + Tx->TotalDataLength > 65535) return EFI_BAD_BUFFER_SIZE;
  }
  if (TokenMapForEach(&C->TxTokens, TokenExists, Token) == EFI_ACCESS_DENIED) return EFI_ACCESS_DENIED;

  Ipv4Head Head{};
  Head.Dst = Ipv4FromBytes(Tx->DestinationAddress);
  UINT32 Gateway = 0;
  BOOLEAN DontFragment;
  // For a raw child the header fields set here are replaced by those of its own header further
  // down; Gateway and DontFragment stay in force.
  if (const EFI_IP4_OVERRIDE_DATA* O = Tx->OverrideData) {
    Head.Src = Ipv4FromBytes(O->SourceAddress);
    Gateway = Ipv4FromBytes(O->GatewayAddress);
    Head.Protocol = O->Protocol;
    Head.Tos = O->TypeOfService;
    Head.Ttl = O->TimeToLive;
    DontFragment = O->DoNotFragment;
  } else {
    Head.Src = If->Ip;
    Head.Protocol = C->ConfigData.DefaultProtocol;
    Head.Tos = C->ConfigData.TypeOfService;
    Head.Ttl = C->ConfigData.TimeToLive;
    DontFragment = C->ConfigData.DoNotFragment;
  }
  Head.Fragment = DontFragment ? kIpv4DontFragment : 0;
  const UINT8* Options = static_cast<const UINT8*>(Tx->OptionsBuffer);
  UINT32 OptionsLength = Tx->OptionsLength;
  // With fragmenting forbidden, the padded options and the data must fit in one packet.
  // MaxPacketSize can change between calls, as Ipv4IpSecProcess sets it.
  if (!Raw && DontFragment && ((OptionsLength + 3) & ~3u) + Tx->TotalDataLength > S->MaxPacketSize)
    return EFI_BAD_BUFFER_SIZE;

  // A raw child's first fragment starts with its own header; the table is restored below.
  EFI_IP4_FRAGMENT_DATA First = Tx->FragmentTable[0];
  UINT8 RawOptions[40];
  if (Raw) {
    const auto* H = static_cast<const UINT8*>(First.FragmentBuffer);
    // The low four bits count words: 0x46 gives 24 bytes, so 4 bytes of options.
    const UINT32 Ihl = UINT32(H[0] & 0x0F) * 4;
    // The header must lie inside the fragment that carries it.
    if (First.FragmentLength < 20 || Ihl < 20 || First.FragmentLength < Ihl) return EFI_INVALID_PARAMETER;
    const UINT16 Frag = UINT16(H[6] << 8 | H[7]);
    // A raw datagram is accepted only with the don't-fragment bit set in its own header.
    if (!(Frag & kIpv4DontFragment)) return EFI_INVALID_PARAMETER;
    Head.HeadLen = H[0];
    Head.Tos = H[1];
    Head.Id = UINT16(H[4] << 8 | H[5]);
    Head.Fragment = Frag;
    Head.Ttl = H[8];
    Head.Protocol = H[9];
    Head.Src = UINT32(H[12]) << 24 | UINT32(H[13]) << 16 | UINT32(H[14]) << 8 | H[15];
    Head.Dst = UINT32(H[16]) << 24 | UINT32(H[17]) << 16 | UINT32(H[18]) << 8 | H[19];
    OptionsLength = Ihl - 20;
    // Fits at the limit: the largest Ihl is 15 * 4 = 60, which leaves exactly the 40 bytes of
    // RawOptions.
    MemCopy(RawOptions, H + 20, OptionsLength);
    Options = OptionsLength ? RawOptions : nullptr;
    if (DontFragment && Tx->TotalDataLength > S->MaxPacketSize) return EFI_BAD_BUFFER_SIZE;
    if (First.FragmentLength == Ihl && Tx->FragmentCount == 1) return EFI_INVALID_PARAMETER;  // no payload
    // The caller's own table is changed from here on, so there must be no return before the first
    // entry is put back at the end.
    Tx->FragmentTable[0].FragmentBuffer = static_cast<UINT8*>(First.FragmentBuffer) + Ihl;
    Tx->FragmentTable[0].FragmentLength = First.FragmentLength - Ihl;
  }

  EFI_STATUS St = EFI_OUT_OF_RESOURCES;
  auto* W = static_cast<Ipv4TransmitWrap*>(PoolAllocateZeroed(sizeof(Ipv4TransmitWrap)));
  PacketBuffer* P = nullptr;
  if (W) {
    W->Instance = C;
    W->Token = Token;
    // Microseconds rounded up to ticks of one second: 1 gives 1, 1500000 gives 2, and 0 stays 0,
    // which means no timeout. The 64-bit sum keeps a large timeout from wrapping.
    W->Life = (UINT64(C->ConfigData.TransmitTimeout) + 999999) / 1000000;
    // A raw child's first entry may now be empty: skip it.
    const UINT32 Skip = Raw && Tx->FragmentTable[0].FragmentLength == 0 ? 1 : 0;
    P = PacketBufferFromFragments(reinterpret_cast<const PacketFragment*>(Tx->FragmentTable) + Skip,
                                  Tx->FragmentCount - Skip, kIpv4HeadRoom, 0, Ipv4FreeTransmitWrapRoutine, W);
    // No buffer was made that would run the free routine, so the wrap is freed by hand.
    if (P == nullptr) PoolFree(W);
  }
  if (P != nullptr) {
    W->Packet = P;
    Token->Status = EFI_NOT_READY;
    St = TokenMapAppend(&C->TxTokens, Token, W);
    if (EFI_ERROR(St)) {
      // Sent is still FALSE, so this frees the wrap along with the buffer and signals nothing.
      PacketBufferFree(P);
      St = EFI_OUT_OF_RESOURCES;
    } else {
      // Set before the send, because the datagram may complete inside Ipv4SendDatagram and the
      // free routine must then signal the event.
      W->Sent = TRUE;
      St = Ipv4SendDatagram(S, C, P, &Head, Options, OptionsLength, Gateway, TransmitDone, W);
      if (EFI_ERROR(St)) {
        // Cleared before the free, so the caller gets the error as the return value and not
        // through the event as well.
        W->Sent = FALSE;
        PacketBufferFree(W->Packet);  // IPsec may have put a new buffer in the wrap
      }
    }
  }
  if (Raw) Tx->FragmentTable[0] = First;
  return St;
}

// Runs when the receiver signals RecycleSignal to say it has finished with the data. It notifies
// at TPL_NOTIFY, above the TPL_CALLBACK of the entry points, so the Delivered list needs
// RecycleLock.
VOID EFIAPI RecycleReceived(EFI_EVENT, VOID* Context) {
  auto* W = static_cast<Ipv4ReceiveWrap*>(Context);
  LockAcquire(&W->Instance->RecycleLock);
  ListUnlink(&W->Link);
  LockRelease(&W->Instance->RecycleLock);
  PacketBufferFree(W->Packet);
  Bs()->CloseEvent(W->RxData.RecycleSignal);
  PoolFree(W);
}

// Builds the receive data a token hands out, pointing into P without copying the payload. On
// success the wrap owns P; on null P still belongs to the caller.
Ipv4ReceiveWrap* WrapReceivedPacket(Ipv4ChildInstance* C, PacketBuffer* P) {
  UINT32 Count = 0;
  PacketBufferBuildFragmentTable(P, nullptr, &Count);
  // The wrap already holds one fragment entry, so a packet of 3 fragments adds room for 2.
  const UINTN Size = sizeof(Ipv4ReceiveWrap) + (Count > 0 ? Count - 1 : 0) * sizeof(EFI_IP4_FRAGMENT_DATA);
  auto* W = static_cast<Ipv4ReceiveWrap*>(PoolAllocateZeroed(Size));
  if (W == nullptr) return nullptr;
  ListInitHead(&W->Link);
  W->Instance = C;
  W->Packet = P;
  if (EFI_ERROR(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleReceived, W, &W->RxData.RecycleSignal))) {
    PoolFree(W);
    return nullptr;
  }
  if (!C->ConfigData.RawData && P->NetworkHeader) {
    W->RxData.HeaderLength = UINT32(P->NetworkHeader[0] & 0x0F) * 4;
    // Converts the header in place, so P must not be shared with another child;
    // Ipv4DeliverToInstance makes a copy first where it is.
    Ipv4HeaderToNetwork(P->NetworkHeader);
    W->RxData.Header = reinterpret_cast<EFI_IP4_HEADER*>(P->NetworkHeader);
    W->RxData.OptionsLength = W->RxData.HeaderLength - 20;
    W->RxData.Options = W->RxData.OptionsLength ? P->NetworkHeader + 20 : nullptr;
  }
  W->RxData.DataLength = P->TotalSize;
  W->RxData.FragmentCount = Count;
  PacketBufferBuildFragmentTable(P, reinterpret_cast<PacketFragment*>(W->RxData.FragmentTable), &Count);
  return W;
}

}  // namespace

// Pairs the first held packet with the first waiting token until either list is empty. It is run
// after a token is queued, so data that came earlier is delivered at once.
EFI_STATUS Ipv4DeliverToInstance(Ipv4ChildInstance* C) {
  while (!ListIsEmpty(&C->Received) && C->RxTokens.Count > 0) {
    PacketBuffer* Held = PacketBufferFromLink(C->Received.ForwardLink);
    const auto* Info = reinterpret_cast<const Ipv4ReceiveInfo*>(Held->ProtocolData);
    PacketBuffer* P = Held;
    if (Held->RefCount >= 2 || Held->Vector->RefCount >= 2) {
      // Another child holds it too: this one gets a copy of its own.
      const BOOLEAN Raw = C->ConfigData.RawData;
      P = PacketBufferDuplicate(Held, nullptr, Raw ? 0 : kIpv4HeadRoom);
      if (P == nullptr) return EFI_OUT_OF_RESOURCES;
      if (!Raw && Held->NetworkHeader) {
        const UINT32 HeaderLength = UINT32(Held->NetworkHeader[0] & 0x0F) * 4;
        // Reserving and then trimming the same length puts the header in the head room just before
        // the data, outside the packet's size.
        UINT8* Head = PacketBufferReserve(P, HeaderLength, TRUE);
        MemCopy(Head, Held->NetworkHeader, HeaderLength);
        P->NetworkHeader = Head;
        PacketBufferTrim(P, HeaderLength, TRUE);
      }
    }
    Ipv4ReceiveWrap* W = WrapReceivedPacket(C, P);
    if (W == nullptr) {
      // The held packet is still on the Received list, so a later call can try it again.
      if (P != Held) PacketBufferFree(P);
      return EFI_OUT_OF_RESOURCES;
    }
    // Info points into Held, which may be freed below, so the status is read out first.
    const EFI_STATUS Status = Info->Status;
    ListUnlink(&Held->Link);
    ListInitHead(&Held->Link);
    // With a copy delivered, this child gives up its reference to the shared packet; otherwise the
    // wrap now owns Held itself.
    if (P != Held) PacketBufferFree(Held);
    LockAcquire(&C->RecycleLock);
    ListInsertHead(&C->Delivered, &W->Link);
    LockRelease(&C->RecycleLock);
    TokenMapItem* Item = ListRecord<TokenMapItem>(C->RxTokens.Used.ForwardLink, offsetof(TokenMapItem, Link));
    auto* Token = static_cast<EFI_IP4_COMPLETION_TOKEN*>(Item->Key);
    TokenMapRemoveItem(&C->RxTokens, Item);
    Token->Status = Status;
    Token->Packet.RxData = &W->RxData;
    // Signalled last, when the token is off the map and its fields are filled in, since the notify
    // function may run at once.
    Bs()->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ipv4Transmit(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ipv4ChildInstance* C = ChildFromIp4(This);
  if (C->State != InstanceConfigured) return EFI_NOT_STARTED;
  // Raised so that callbacks at this level, which use the same lists and maps, cannot run in
  // between.
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS St = TransmitLocked(C, Token);
  Bs()->RestoreTPL(Old);
  return St;
}

EFI_STATUS EFIAPI Ipv4Receive(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  Ipv4ChildInstance* C = ChildFromIp4(This);
  if (C->State != InstanceConfigured) return EFI_NOT_STARTED;
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS St = TokenMapForEach(&C->RxTokens, TokenExists, Token);
  // Queued before the delivery, which takes its tokens from the map.
  if (St == EFI_SUCCESS) St = TokenMapAppend(&C->RxTokens, Token, nullptr);
  if (St == EFI_SUCCESS) St = Ipv4DeliverToInstance(C);
  Bs()->RestoreTPL(Old);
  DispatchDeferredCalls();
  return St;
}

// Cancels one token, or everything when Token is null. Transmits are searched first, and a match
// there ends the work. EFI_ABORTED from a walk means the token was found and becomes EFI_SUCCESS.
EFI_STATUS Ipv4CancelTokens(Ipv4ChildInstance* C, EFI_IP4_COMPLETION_TOKEN* Token) {
  EFI_STATUS St = TokenMapForEach(&C->TxTokens, CancelTxToken, Token);
  if (Token && St == EFI_ABORTED) return EFI_SUCCESS;
  if (EFI_ERROR(St)) return St;
  St = TokenMapForEach(&C->RxTokens, CancelRxToken, Token);
  DispatchDeferredCalls();
  if (Token) return St == EFI_ABORTED ? EFI_SUCCESS : EFI_ERROR(St) ? St : EFI_NOT_FOUND;
  if (EFI_ERROR(St)) return St;
  // Transmit tokens leave the map only as their buffers are freed, so one whose buffer is still
  // held shows up here as a device error.
  return C->TxTokens.Count == 0 && C->RxTokens.Count == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI Ipv4Cancel(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ipv4ChildInstance* C = ChildFromIp4(This);
  if (C->State != InstanceConfigured) return EFI_NOT_STARTED;
  const EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS St = NoDefaultMapping(C) ? EFI_NO_MAPPING : Ipv4CancelTokens(C, Token);
  Bs()->RestoreTPL(Old);
  return St;
}
