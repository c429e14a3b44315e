// A test application: asks the kernel behind the first NIC for its MAC (ARP) and then for an
// echo (ICMP), through a managed-network child, with packets built and checked by the
// network library. 10.77.0.2 asks 10.77.0.1.
#include "support/base/Memory.h"
#include "support/formats/Wire.h"
#include "support/net/NetLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ManagedNetwork.h"

namespace {

constexpr UINT8 kOurIp[4] = {10, 77, 0, 2};
constexpr UINT8 kPeerIp[4] = {10, 77, 0, 1};
constexpr UINT16 kArp = formats::kEtherTypeArp, kIpv4 = formats::kEtherTypeIpv4;
constexpr UINT16 kEchoId = 0x4e54, kEchoSeq = 1;
constexpr UINTN kPayload = 32;

// Set by the receive token's notify routine and cleared in AwaitFrame before the token is posted
// again, so a frame that completes during the repost is not lost.
BOOLEAN gReceived;
VOID EFIAPI OnReceive(EFI_EVENT, VOID*) { gReceived = TRUE; }
// UEFI requires a routine for a notify-signal event, but SendBuffer takes the outcome from the
// token's status, so there is nothing to do here.
VOID EFIAPI OnSent(EFI_EVENT, VOID*) {}

struct Link {
  EFI_MANAGED_NETWORK_PROTOCOL* Mnp;
  EFI_MAC_ADDRESS Ours;
  // The one receive token, posted again after each frame and therefore shared by the ARP and the
  // echo exchange.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Rx;
};

// Sends the buffer's data as one frame's payload, fragment per segment.
EFI_STATUS SendBuffer(Link* link, PacketBuffer* packet, EFI_MAC_ADDRESS* to, UINT16 type) {
  auto* tx = static_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA*>(
      PoolAllocateZeroed(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) + packet->SegmentCount * sizeof(PacketFragment)));
  if (tx == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 count = packet->SegmentCount;
  // The library writes its own fragment type straight into the protocol's table, which works only
  // while both have the same size.
  static_assert(sizeof(PacketFragment) == sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA));
  EFI_STATUS status = PacketBufferBuildFragmentTable(packet, reinterpret_cast<PacketFragment*>(tx->FragmentTable), &count);
  EFI_EVENT done = nullptr;
  if (!EFI_ERROR(status)) status = gImage.BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSent, nullptr, &done);
  if (!EFI_ERROR(status)) {
    tx->DestinationAddress = to;
    tx->ProtocolType = type;
    tx->DataLength = packet->TotalSize;
    tx->FragmentCount = UINT16(count);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN token{done, EFI_NOT_READY, {}};
    token.Packet.TxData = tx;
    status = link->Mnp->Transmit(link->Mnp, &token);
    if (!EFI_ERROR(status)) status = token.Status;
    gImage.BootServices->CloseEvent(done);
  }
  PoolFree(tx);
  return status;
}

// Waits up to two seconds for a frame the matcher accepts; frames it refuses are recycled.
template <class Match>
EFI_STATUS AwaitFrame(Link* link, Match match) {
  // An idle round stalls for 1000 microseconds, so 2000 of them make the two seconds. A round that
  // handles a frame does not stall but uses up a try, which also bounds the loop under steady
  // unrelated traffic.
  for (UINTN tries = 0; tries < 2000; ++tries) {
    if (!gReceived) {
      link->Mnp->Poll(link->Mnp);
      if (!gReceived) gImage.BootServices->Stall(1000);
      continue;
    }
    gReceived = FALSE;
    EFI_MANAGED_NETWORK_RECEIVE_DATA* rx = link->Rx.Packet.RxData;
    // The matcher's EFI_NOT_READY means that this is not the awaited frame and keeps the loop
    // going; any other status ends the wait.
    EFI_STATUS status = EFI_ERROR(link->Rx.Status) ? link->Rx.Status : match(rx);
    // Hands the frame's memory back to the service, so the matcher must have copied whatever it
    // needs by now.
    if (rx != nullptr) gImage.BootServices->SignalEvent(rx->RecycleEvent);
    // One receive stays posted for the next frame, whoever waits for it.
    EFI_STATUS posted = link->Mnp->Receive(link->Mnp, &link->Rx);
    if (status != EFI_NOT_READY) return status;
    if (EFI_ERROR(posted)) return posted;
  }
  return EFI_TIMEOUT;
}

EFI_STATUS ResolvePeer(Link* link, EFI_MAC_ADDRESS* peer) {
  PacketBuffer* arp = PacketBufferAlloc(sizeof(formats::ArpPacket));
  if (arp == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* p = reinterpret_cast<formats::ArpPacket*>(PacketBufferReserve(arp, sizeof(formats::ArpPacket), FALSE));
  p->HardwareType.Set(formats::kArpHardwareEthernet);
  p->ProtocolType.Set(kIpv4);
  p->HardwareLength = 6;
  p->ProtocolLength = 4;
  p->Operation.Set(formats::kArpRequest);
  MemCopy(p->SenderHardware, link->Ours.Addr, 6);
  MemCopy(p->SenderProtocol, kOurIp, 4);
  MemZero(p->TargetHardware, 6);
  MemCopy(p->TargetProtocol, kPeerIp, 4);
  // The address field is wider than the six bytes Ethernet uses, so the whole of it is filled.
  EFI_MAC_ADDRESS broadcast;
  MemFill(&broadcast, sizeof(broadcast), 0xFF);
  EFI_STATUS status = SendBuffer(link, arp, &broadcast, kArp);
  PacketBufferFree(arp);
  if (EFI_ERROR(status)) return status;
  // Accepts only an ARP reply sent by the address that was asked for. The null check comes before
  // any field is read, since the frame may be too short for an ARP packet.
  return AwaitFrame(link, [peer](EFI_MANAGED_NETWORK_RECEIVE_DATA* rx) -> EFI_STATUS {
    auto* a = formats::WireAt<formats::ArpPacket>(formats::ByteView(rx->PacketData, rx->DataLength), 0);
    if (rx->ProtocolType != kArp || a == nullptr || a->Operation.Get() != formats::kArpReply ||
        MemCompare(a->SenderProtocol, kPeerIp, 4) != 0)
      return EFI_NOT_READY;
    // Only six bytes are copied, so the rest of the wider field is cleared first.
    MemZero(peer, sizeof(*peer));
    MemCopy(peer->Addr, a->SenderHardware, 6);
    return EFI_SUCCESS;
  });
}

// Builds the packet from the inside out, as each reserve at the head puts its header in front of
// what is already there. The ICMP checksum has to be taken before the IP header is added, because
// it covers the buffer as it stands at that moment.
EFI_STATUS Echo(Link* link, EFI_MAC_ADDRESS* peer) {
  UINT8 payload[kPayload];
  for (UINTN i = 0; i < kPayload; ++i) payload[i] = UINT8('a' + i % 26);
  // The payload stays where it is; the headers go in front of it in room the library keeps.
  PacketFragment data = {kPayload, payload};
  // 20 bytes for IPv4 and 8 for ICMP, 28 in all; the two reserves at the head below use up exactly
  // this room.
  constexpr UINT32 kHeaders = sizeof(formats::Ipv4Header) + sizeof(formats::IcmpHeader);
  PacketBuffer* packet = PacketBufferFromFragments(&data, 1, kHeaders, 0, nullptr, nullptr);
  if (packet == nullptr) return EFI_OUT_OF_RESOURCES;
  packet->Vector->BlockCount = 1;  // block 1 is our stack array: the vector must not free it
  auto* icmp = reinterpret_cast<formats::IcmpHeader*>(PacketBufferReserve(packet, sizeof(formats::IcmpHeader), TRUE));
  MemZero(icmp, sizeof(*icmp));
  icmp->Type = formats::kIcmpEchoRequest;
  icmp->Identifier.Set(kEchoId);
  icmp->Sequence.Set(kEchoSeq);
  // Sums 8 header and 32 payload bytes with the checksum field still zero. With the complement
  // stored, a sum over the same bytes comes to 0xFFFF, which is what the reply is tested for.
  UINT16 sum = UINT16(~PacketBufferChecksum(packet));
  MemCopy(icmp->Checksum.Bytes, &sum, 2);  // memory order, as summed
  auto* ip = reinterpret_cast<formats::Ipv4Header*>(PacketBufferReserve(packet, sizeof(formats::Ipv4Header), TRUE));
  MemZero(ip, sizeof(*ip));
  ip->SetVersionAndLength(4, sizeof(*ip));
  // Set once both headers are in place: 20 + 8 + 32 = 60.
  ip->TotalLength.Set(UINT16(packet->TotalSize));
  ip->Identification.Set(0x1234);
  ip->TimeToLive = 64;
  ip->Protocol = formats::kIpProtocolIcmp;
  MemCopy(ip->Source, kOurIp, 4);
  MemCopy(ip->Destination, kPeerIp, 4);
  // Unlike the ICMP sum this covers the IP header alone, so it has to follow the last change to a
  // header field.
  sum = UINT16(~BlockChecksum(ip, sizeof(*ip)));
  MemCopy(ip->Checksum.Bytes, &sum, 2);
  EFI_STATUS status = SendBuffer(link, packet, peer, kIpv4);
  PacketBufferFree(packet);
  if (EFI_ERROR(status)) return status;

  return AwaitFrame(link, [&payload](EFI_MANAGED_NETWORK_RECEIVE_DATA* rx) -> EFI_STATUS {
    auto* bytes = static_cast<UINT8*>(rx->PacketData);
    auto* header = formats::WireAt<formats::Ipv4Header>(formats::ByteView(bytes, rx->DataLength), 0);
    // 28 bytes is the smallest IPv4 header plus the ICMP header.
    if (rx->ProtocolType != kIpv4 || rx->DataLength < 28 || header == nullptr || header->Protocol != formats::kIpProtocolIcmp)
      return EFI_NOT_READY;
    // Read the reply through a buffer over the frame, without copying it.
    PacketFragment frame = {rx->DataLength, bytes};
    PacketBuffer* reply = PacketBufferFromFragments(&frame, 1, 0, 0, nullptr, nullptr);
    if (reply == nullptr) return EFI_OUT_OF_RESOURCES;
    reply->Vector->BlockCount = 0;  // the frame is the service's
    UINT32 headerLength = header->HeaderLength();
    UINT32 total = header->TotalLength.Get();
    EFI_STATUS verdict = EFI_NOT_READY;
    // These bounds make the steps below possible. A total no larger than the frame keeps the
    // subtraction from wrapping, and a total of at least header + 8 + 32 keeps the checksum and
    // both copies inside the packet. A 64-byte frame with a total of 60 loses 4 bytes of padding
    // at its tail.
    if (headerLength >= 20 && total <= reply->TotalSize && total >= headerLength + 8 + kPayload) {
      BOOLEAN headerOk = BlockChecksum(bytes, headerLength) == 0xFFFF;
      PacketBufferTrim(reply, reply->TotalSize - total, FALSE);  // link-layer padding
      PacketBufferTrim(reply, headerLength, TRUE);
      formats::IcmpHeader head;
      PacketBufferCopyOut(reply, 0, sizeof(head), reinterpret_cast<UINT8*>(&head));
      UINT8 echoed[kPayload];
      PacketBufferCopyOut(reply, sizeof(head), kPayload, echoed);
      // An echo reply with another identifier or sequence is passed over and the wait goes on. One
      // that matches but fails a checksum or the payload comparison ends the wait with
      // EFI_CRC_ERROR.
      if (head.Type == formats::kIcmpEchoReply && head.Identifier.Get() == kEchoId && head.Sequence.Get() == kEchoSeq) {
        verdict = headerOk && PacketBufferChecksum(reply) == 0xFFFF && MemCompare(echoed, payload, kPayload) == 0
                      ? EFI_SUCCESS
                      : EFI_CRC_ERROR;
      }
    }
    PacketBufferFree(reply);
    return verdict;
  });
}

}  // namespace

// Each step runs only if the ones before it succeeded, and once the child is open all paths meet
// in the same cleanup. The first failure becomes the exit status; the status of closing the child
// counts only when everything else worked.
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  UefiImageInit(image, st);
  EFI_BOOT_SERVICES* bs = st->BootServices;
  EFI_HANDLE* nics = nullptr;
  UINTN count = 0;
  EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr, &count, &nics);
  if (EFI_ERROR(status)) return status;
  // A successful LocateHandleBuffer returns at least one handle, so the first entry exists.
  EFI_HANDLE nic = nics[0];
  PoolFree(nics);

  EFI_HANDLE child = nullptr;
  status = OpenServiceChild(nic, image, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &child);
  if (EFI_ERROR(status)) return status;
  Link link{};
  UINTN macSize = 0;
  status = HandleProtocol(child, &link.Mnp);
  if (!EFI_ERROR(status)) status = QueryNicMacAddress(nic, image, &link.Ours, &macSize);
  // The protocol filter stays zero, which lets all types through; ARP and IPv4 frames arrive on
  // this one child.
  EFI_MANAGED_NETWORK_CONFIG_DATA config{};
  config.EnableUnicastReceive = TRUE;
  config.EnableBroadcastReceive = TRUE;
  if (!EFI_ERROR(status)) status = link.Mnp->Configure(link.Mnp, &config);
  if (!EFI_ERROR(status)) status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceive, nullptr, &link.Rx.Event);
  // Posted before the ARP request goes out, so a quick answer finds a receive waiting.
  if (!EFI_ERROR(status)) status = link.Mnp->Receive(link.Mnp, &link.Rx);

  EFI_MAC_ADDRESS peer{};
  if (!EFI_ERROR(status)) status = ResolvePeer(&link, &peer);
  if (status == EFI_TIMEOUT) status = EFI_NOT_FOUND;  // no ARP answer
  if (!EFI_ERROR(status)) status = Echo(&link, &peer);

  // Has to precede closing the event, which the posted token still refers to.
  if (link.Mnp != nullptr) link.Mnp->Configure(link.Mnp, nullptr);  // cancels the receive
  if (link.Rx.Event != nullptr) bs->CloseEvent(link.Rx.Event);
  EFI_STATUS closed = CloseServiceChild(nic, image, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, child);
  return EFI_ERROR(status) ? status : closed;
}
