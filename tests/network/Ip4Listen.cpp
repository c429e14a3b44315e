// A test application: a UDP child of the first IPv4 service at 10.77.0.2/24 that takes ICMP
// errors, for the milliseconds of machine time its load options give first. Every UDP datagram it
// receives is reported and answered with a datagram to the sender's port + 1 (closed, so the
// kernel sends back a port-unreachable, which is reported too). A second number that is not 0
// joins 239.1.2.3 for the first half of the time.
#include "support/base/Memory.h"
#include "support/formats/Wire.h"
#include "support/net/NetLib.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "tests/network/TestApp.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

constexpr UINT8 kOurIp[4] = {10, 77, 0, 2};
constexpr EFI_IPv4_ADDRESS kGroup{{239, 1, 2, 3}};
// Static rather than local because the transmit fragment points straight at it.
UINT8 gReply[64];

using nettestapp::NumbersFromOptions;
using nettestapp::Say;

// An 8-byte-payload UDP datagram to Port (checksum 0: none, which UDP over IPv4 allows).
UINT32 BuildUdp(UINT16 Port) {
  auto* U = reinterpret_cast<formats::UdpHeader*>(gReply);
  U->SourcePort.Set(40001);
  U->DestinationPort.Set(Port);
  // The length covers the 8-byte header and the 8-byte payload, which therefore starts at offset
  // 8.
  U->Length.Set(16);
  U->Checksum.Set(0);
  MemCopy(gReply + 8, "fwreply!", 8);
  return 16;
}

}  // namespace

// After the child exists, S carries the first failure: each later setup step and the receive loop
// run only while it is good, and every path then falls through to the same cleanup and returns S.
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  EFI_BOOT_SERVICES* Bs = gImage.BootServices;
  UINT32 Numbers[2] = {0, 0};
  NumbersFromOptions(ImageHandle, Numbers, 2);
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS S = Bs->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>, nullptr, &Count, &Handles);
  if (EFI_ERROR(S) || Count == 0) {
    Say(u"Ip4Listen: no IPv4 service\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Nic = Handles[0];
  Bs->FreePool(Handles);
  EFI_SERVICE_BINDING_PROTOCOL* Sb = nullptr;
  Bs->HandleProtocol(Nic, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>, reinterpret_cast<VOID**>(&Sb));
  EFI_HANDLE Child = nullptr;
  S = Sb->CreateChild(Sb, &Child);
  if (EFI_ERROR(S)) return S;
  EFI_IP4_PROTOCOL* Ip = nullptr;
  Bs->HandleProtocol(Child, &ProtocolGuid<EFI_IP4_PROTOCOL>, reinterpret_cast<VOID**>(&Ip));
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = formats::kIpProtocolUdp;
  // Without this the receive token would not complete with EFI_ICMP_ERROR, and the
  // port-unreachable answers would go unreported.
  Config.AcceptIcmpErrors = TRUE;
  MemCopy(Config.StationAddress.Addr, kOurIp, 4);
  Config.SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
  Config.TimeToLive = 64;
  S = Ip->Configure(Ip, &Config);
  CHAR16 Line[120];
  BOOLEAN Joined = FALSE;
  if (!EFI_ERROR(S) && Numbers[1]) {
    // Joining needs a configured instance, so this follows Configure. A failed join leaves Joined
    // false and, through S, skips the receive loop.
    S = Ip->Groups(Ip, TRUE, const_cast<EFI_IPv4_ADDRESS*>(&kGroup));
    Joined = !EFI_ERROR(S);
    FormatWide(Line, sizeof Line, u"Ip4Listen: joined 239.1.2.3: %r\r\n", S);
    Say(Line);
  }
  EFI_EVENT Got = nullptr, Sent = nullptr;
  // Plain events with no notify function: they are polled with CheckEvent, which also clears the
  // signal when it returns success.
  if (!EFI_ERROR(S)) S = Bs->CreateEvent(0, 0, nullptr, nullptr, &Got);
  if (!EFI_ERROR(S)) S = Bs->CreateEvent(0, 0, nullptr, nullptr, &Sent);
  EFI_IP4_COMPLETION_TOKEN Rx{Got, EFI_NOT_READY, {}}, Tx{Sent, EFI_NOT_READY, {}};
  EFI_IP4_TRANSMIT_DATA TxData{};
  BOOLEAN Posted = FALSE;
  // Machine time, not a count of stalls: a stall may last longer than asked.
  EFI_EVENT End = nullptr, Half = nullptr;
  if (!EFI_ERROR(S)) S = Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &End);
  if (!EFI_ERROR(S)) S = Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Half);
  // Timers count 100 ns units, so 1 ms is 10,000 and half of it 5,000: with 14000 given, End fires
  // after 14 s and Half after 7 s.
  if (!EFI_ERROR(S)) S = Bs->SetTimer(End, TimerRelative, UINT64(Numbers[0]) * 10000);
  if (!EFI_ERROR(S)) S = Bs->SetTimer(Half, TimerRelative, UINT64(Numbers[0]) * 5000);
  while (!EFI_ERROR(S) && Bs->CheckEvent(End) != EFI_SUCCESS) {
    // Posted is true while the driver holds Rx, so one receive at most is outstanding. If posting
    // fails, S ends the loop after this round.
    if (!Posted) {
      S = Ip->Receive(Ip, &Rx);
      Posted = !EFI_ERROR(S);
    }
    // The leave has its own status, so its failure does not stop the listening, and clearing
    // Joined keeps it from being tried again.
    if (Joined && Bs->CheckEvent(Half) == EFI_SUCCESS) {
      EFI_STATUS L = Ip->Groups(Ip, FALSE, const_cast<EFI_IPv4_ADDRESS*>(&kGroup));
      FormatWide(Line, sizeof Line, u"Ip4Listen: left 239.1.2.3: %r\r\n", L);
      Say(Line);
      Joined = FALSE;
    }
    Ip->Poll(Ip);
    Bs->Stall(1000);
    if (!Posted || Bs->CheckEvent(Got) != EFI_SUCCESS) continue;
    // Cleared before the packet is looked at, so that every path from here, including the early
    // continue, posts a new receive next round.
    Posted = FALSE;
    EFI_IP4_RECEIVE_DATA* D = Rx.Packet.RxData;
    if (D == nullptr) continue;
    // From points into the driver's packet and is valid only until RecycleSignal is signalled at
    // the end of the round.
    const UINT8* From = D->Header->SourceAddress.Addr;
    UINT8 First[28] = {};
    UINT32 Have = 0;
    // The payload may be split over fragments, so its start is gathered into one flat array:
    // pieces of 4 and 100 bytes give 4, then 24, and the loop stops at 28.
    for (UINT32 F = 0; F < D->FragmentCount && Have < sizeof First; ++F) {
      const UINT32 Take = D->FragmentTable[F].FragmentLength < sizeof First - Have ? D->FragmentTable[F].FragmentLength
                                                                                     : sizeof First - Have;
      MemCopy(First + Have, D->FragmentTable[F].FragmentBuffer, Take);
      Have += Take;
    }
    if (Rx.Status == EFI_ICMP_ERROR) {
      // For an ICMP error the data starts with the ICMP header, type then code; a closed port
      // gives type 3 code 3.
      FormatWide(Line, sizeof Line, u"Ip4Listen: ICMP error type %u code %u from %d.%d.%d.%d\r\n", First[0], First[1],
                 From[0], From[1], From[2], From[3]);
      Say(Line);
    } else if (Rx.Status == EFI_SUCCESS && Have >= 8) {
      // The source port is the first UDP field, high byte first: 0x17, 0x70 gives 6000, and the
      // answer goes to 6001.
      const UINT16 Port = UINT16(First[0] << 8 | First[1]);
      // DataLength includes the UDP header, so a 5-byte message is reported as 13 bytes.
      FormatWide(Line, sizeof Line, u"Ip4Listen: got %u bytes from %d.%d.%d.%d port %u\r\n", D->DataLength, From[0],
                 From[1], From[2], From[3], Port);
      Say(Line);
      MemCopy(TxData.DestinationAddress.Addr, From, 4);
      TxData.TotalDataLength = BuildUdp(UINT16(Port + 1));
      TxData.FragmentCount = 1;
      TxData.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{TxData.TotalDataLength, gReply};
      Tx.Packet.TxData = &TxData;
      // T tells whether the datagram was accepted for sending, and a failure is printed without
      // ending the loop.
      EFI_STATUS T = Ip->Transmit(Ip, &Tx);
      FormatWide(Line, sizeof Line, u"Ip4Listen: answered to port %u: %r\r\n", Port + 1, T);
      Say(Line);
    }
    // Hands the buffers back to the driver, also for packets that matched neither branch. It must
    // stay last, as D and From may not be used afterwards.
    Bs->SignalEvent(D->RecycleSignal);
  }
  // Reached with Joined set when the loop ended before the halfway leave; a null address leaves
  // all groups.
  if (Joined) Ip->Groups(Ip, FALSE, nullptr);
  // A pending receive is withdrawn before Got is closed and Rx goes out of scope, since the driver
  // still refers to both.
  if (Posted) Ip->Cancel(Ip, &Rx);
  if (End) Bs->CloseEvent(End);
  if (Half) Bs->CloseEvent(Half);
  if (Got) Bs->CloseEvent(Got);
  if (Sent) Bs->CloseEvent(Sent);
  // A null configuration resets the instance before the child is destroyed.
  Ip->Configure(Ip, nullptr);
  Sb->DestroyChild(Sb, Child);
  Say(u"Ip4Listen: done\r\n");
  return S;
}
