// The service's one-second timer (reassembly, held datagrams, transmit tokens, IGMP, the
// cable), and the IPsec hook datagrams pass through both ways.
#include <stddef.h>

#include "network/ipv4/Ipv4Internal.h"
#include "support/base/Memory.h"
#include "uefi/Protocol/IpSec.h"

// Null means no IPsec protocol is at hand, and Ipv4IpSecProcess then lets each datagram through
// unchanged.
VOID* gIpv4IpSec;
BOOLEAN gIpv4IpSecInstalled;

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// Counts one transmit token down by a tick. A Life of 0 means no limit; a Life of 3 is cancelled
// on the third tick. The token stays in the map here, because Ipv4FreeTransmitWrapRoutine takes it
// out when its buffer is freed.
EFI_STATUS EFIAPI TransmitTick(TokenMap*, TokenMapItem* Item, VOID* Context) {
  auto* C = static_cast<Ipv4ChildInstance*>(Context);
  auto* W = static_cast<Ipv4TransmitWrap*>(Item->Value);
  if (W->Life > 0 && --W->Life == 0 && C->Interface)
    Ipv4CancelFrames(C->Interface, EFI_ABORTED, Ipv4FrameOfPacket, W->Packet);
  return EFI_SUCCESS;
}

// Keeps what must outlive a buffer built over IPsec's fragments: the event that hands them back
// and the packet it replaced.
struct IpSecRecycle {
  EFI_EVENT Recycle;
  PacketBuffer* Old;
};

VOID EFIAPI IpSecPacketFree(VOID* Argument) {
  auto* R = static_cast<IpSecRecycle*>(Argument);
  if (R->Recycle) Bs()->SignalEvent(R->Recycle);
  PacketBufferFree(R->Old);
  PoolFree(R);
}

}  // namespace

VOID EFIAPI Ipv4TimerTick(EFI_EVENT, VOID* Context) {
  auto* S = static_cast<Ipv4ServiceContext*>(Context);
  const BOOLEAN WasPresent = S->MediaPresent;
  Ipv4AgeReassembly(S);
  for (ListLink* L = S->Children.ForwardLink; L != &S->Children; L = L->ForwardLink) {
    auto* C = ListRecord<Ipv4ChildInstance>(L, offsetof(Ipv4ChildInstance, Link));
    for (ListLink* K = C->Received.ForwardLink; K != &C->Received;) {
      PacketBuffer* P = PacketBufferFromLink(K);
      // Step on before the free below, since the link lies inside the packet.
      K = K->ForwardLink;
      Ipv4ReceiveInfo* Info = Ipv4InfoOf(P);
      // A datagram with a Life of 0 from the start is held without a time limit.
      if (Info->Life > 0 && --Info->Life == 0) {
        ListUnlink(&P->Link);
        PacketBufferFree(P);
      }
    }
    TokenMapForEach(&C->TxTokens, TransmitTick, C);
  }
  IgmpTick(S);
  EFI_SIMPLE_NETWORK_MODE Mode;
  const EFI_STATUS St = S->Mnp ? S->Mnp->GetModeData(S->Mnp, nullptr, &Mode) : EFI_NOT_STARTED;
  // MNP fills in the mode even when it answers EFI_NOT_STARTED, so that status counts too. After
  // another error the last known state stands.
  if (S->Mnp && (!EFI_ERROR(St) || St == EFI_NOT_STARTED)) S->MediaPresent = Mode.MediaPresent;
  // Acts on the change from absent to present, so a cable that stays in does not restart DHCP
  // every second.
  if (S->MediaPresent && !WasPresent && S->Config2.Policy == Ip4Config2PolicyDhcp && S->ReconfigEvent) {
    Bs()->SignalEvent(S->ReconfigEvent);
    DispatchDeferredCalls();
  }
}

// Head comes in host order and leaves in host order on every path. EFI_SUCCESS with *Packet
// unchanged means the datagram goes on as it was; otherwise *Packet is a new buffer that has taken
// over the old one.
EFI_STATUS Ipv4IpSecProcess(Ipv4ServiceContext* S, UINT8* Head, const UINT8** Options, UINT32* OptionsLength,
                            PacketBuffer** Packet, UINT8 Direction, Ipv4TransmitWrap* Wrap) {
  auto* IpSec = static_cast<EFI_IPSEC2_PROTOCOL*>(gIpv4IpSec);
  if (IpSec == nullptr) return EFI_SUCCESS;
  if (IpSec->DisabledFlag) {
    S->MaxPacketSize = S->OldMaxPacketSize;
    return EFI_SUCCESS;
  }
  // Taken from the saved size and not from the current one, so repeated calls don't shrink it
  // further: 1480 gives 1426 each time.
  S->MaxPacketSize = S->OldMaxPacketSize - 54;
  PacketBuffer* Old = *Packet;
  UINT32 Count = 0;
  PacketBufferBuildFragmentTable(Old, nullptr, &Count);
  // Room for at least one entry, so an empty packet does not ask for zero bytes.
  auto* Table = static_cast<EFI_IPSEC_FRAGMENT_DATA*>(PoolAllocate(sizeof(EFI_IPSEC_FRAGMENT_DATA) * (Count ? Count : 1)));
  if (Table == nullptr) return EFI_OUT_OF_RESOURCES;
  PacketBufferBuildFragmentTable(Old, reinterpret_cast<PacketFragment*>(Table), &Count);
  EFI_IPSEC_FRAGMENT_DATA* NewTable = Table;
  UINT32 NewCount = Count;
  VOID* Opts = const_cast<UINT8*>(*Options);
  UINT32 OptLen = *OptionsLength;
  EFI_EVENT Recycle = nullptr;
  Ipv4HeaderToNetwork(Head);
  // IPsec sees the header in network order; Head + 9 is its protocol byte. A changed table pointer
  // or count afterwards tells that the payload was replaced.
  EFI_STATUS St = IpSec->ProcessExt(IpSec, S->Controller, 4, Head, Head + 9, &Opts, &OptLen, &NewTable, &NewCount,
                                    Direction == kIpSecInbound ? EfiIPsecInBound : EfiIPsecOutBound, &Recycle);
  Ipv4HeaderToHost(Head);
  if (EFI_ERROR(St) || (NewTable == Table && NewCount == Count)) {
    PoolFree(Table);
    return St;
  }
  PoolFree(Table);
  *Options = static_cast<const UINT8*>(Opts);
  *OptionsLength = OptLen;
  const auto* Fragments = reinterpret_cast<const PacketFragment*>(NewTable);
  if (Direction == kIpSecOutbound && Wrap) {
    PacketBuffer* P = PacketBufferFromFragments(Fragments, NewCount, kIpv4HeadRoom, 0, Ipv4FreeTransmitWrapRoutine, Wrap);
    if (P == nullptr) return EFI_OUT_OF_RESOURCES;
    // Ipv4FreeTransmitWrapRoutine signals this once the new buffer is freed, so IPsec's fragments
    // last as long as the send.
    Wrap->IpSecRecycleSignal = Recycle;
    Wrap->Packet = P;
    // The wrap belongs to the new buffer now: the old one goes without its free routine.
    // Of its blocks only the head-room one is its own; the caller's fragments are not.
    Old->Vector->FreeCallback = nullptr;
    Old->Vector->BlockCount = (Old->Vector->Flags & PACKET_VECTOR_OWN_HEAD_BLOCK) ? 1 : 0;
    PacketBufferFree(Old);
    *Packet = P;
    return EFI_SUCCESS;
  }
  auto* R = static_cast<IpSecRecycle*>(PoolAllocateZeroed(sizeof(IpSecRecycle)));
  // R is filled in only after P exists, so a failure here leaves the old packet with the caller.
  PacketBuffer* P = R ? PacketBufferFromFragments(Fragments, NewCount, kIpv4HeadRoom, 0, IpSecPacketFree, R) : nullptr;
  if (P == nullptr) {
    PoolFree(R);
    if (Recycle) Bs()->SignalEvent(Recycle);
    return EFI_OUT_OF_RESOURCES;
  }
  R->Recycle = Recycle;
  R->Old = Old;
  if (Direction == kIpSecInbound) {
    // The receive info, with its Life and Status, lives in ProtocolData and has to move to the new
    // buffer.
    MemCopy(P->ProtocolData, Old->ProtocolData, sizeof P->ProtocolData);
    if (!MemIsZero(Head, 20)) {
      // The header goes in front again, with the options IPsec gave back, and is kept aside.
      const UINT32 Len = 20 + ((OptLen + 3) & ~3u);
      UINT8* At = PacketBufferReserve(P, Len, TRUE);
      if (At) {
        MemCopy(At, Head, 20);
        // Version 4 and the length in words: 6 option bytes are padded to 8, Len is 28 and the
        // byte is 0x47.
        At[0] = UINT8(0x40 | (Len / 4));
        MemZero(At + 20, Len - 20);
        if (OptLen) MemCopy(At + 20, Opts, OptLen);
        // Takes the header out of the data again; its bytes stay in the head room, where
        // NetworkHeader points.
        PacketBufferTrim(P, Len, TRUE);
        P->NetworkHeader = At;
        *Options = OptLen ? At + 20 : nullptr;
      }
    }
  }
  *Packet = P;
  return EFI_SUCCESS;
}
