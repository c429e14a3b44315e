// A test application: a child of the first IPv4 service at 10.77.0.2/24 sends one UDP datagram
// of 4,000 bytes (header included) to 10.77.0.1 on the port given as its load options, waits
// for the token, prints the status and cleans up. Returns the token's status. A second number
// in the load options keeps the machine running that many milliseconds more (the peer can be
// looked at while the link is up).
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
constexpr UINT8 kPeerIp[4] = {10, 77, 0, 1};
constexpr UINT32 kDatagram = 4000;
UINT8 gData[kDatagram];

using nettestapp::NumbersFromOptions;
using nettestapp::Say;

// The UDP header with its checksum over the pseudo-header.
VOID BuildUdp(UINT16 Port) {
  auto* U = reinterpret_cast<formats::UdpHeader*>(gData);
  for (UINT32 I = sizeof *U; I < kDatagram; ++I) gData[I] = UINT8(I % 251);
  U->SourcePort.Set(40000);
  U->DestinationPort.Set(Port);
  U->Length.Set(UINT16(kDatagram));
  U->Checksum.Set(0);
  UINT8 Pseudo[12] = {};
  MemCopy(Pseudo, kOurIp, 4);
  MemCopy(Pseudo + 4, kPeerIp, 4);
  Pseudo[9] = formats::kIpProtocolUdp;
  formats::PutBe16(Pseudo + 10, UINT16(kDatagram));
  UINT16 Sum = UINT16(~ChecksumAdd(BlockChecksum(Pseudo, sizeof Pseudo), BlockChecksum(gData, kDatagram)));
  if (Sum == 0) Sum = 0xFFFF;
  MemCopy(U->Checksum.Bytes, &Sum, 2);
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  EFI_BOOT_SERVICES* Bs = gImage.BootServices;
  UINT32 Numbers[2] = {0, 0};
  NumbersFromOptions(ImageHandle, Numbers, 2);
  const UINT16 Port = Numbers[0] < 65536 ? UINT16(Numbers[0]) : 0;
  if (Port == 0) {
    Say(u"Ip4Probe: give the UDP port as load options\r\n");
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS S = Bs->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_IP4_SERVICE_BINDING_PROTOCOL>, nullptr, &Count, &Handles);
  if (EFI_ERROR(S) || Count == 0) {
    Say(u"Ip4Probe: no IPv4 service\r\n");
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
  MemCopy(Config.StationAddress.Addr, kOurIp, 4);
  Config.SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
  Config.TimeToLive = 64;
  S = Ip->Configure(Ip, &Config);
  EFI_EVENT Done = nullptr;
  if (!EFI_ERROR(S)) S = Bs->CreateEvent(0, 0, nullptr, nullptr, &Done);
  EFI_IP4_COMPLETION_TOKEN Token{Done, EFI_NOT_READY, {}};
  EFI_IP4_TRANSMIT_DATA Tx{};
  if (!EFI_ERROR(S)) {
    BuildUdp(Port);
    MemCopy(Tx.DestinationAddress.Addr, kPeerIp, 4);
    Tx.TotalDataLength = kDatagram;
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{kDatagram, gData};
    Token.Packet.TxData = &Tx;
    S = Ip->Transmit(Ip, &Token);
  }
  if (!EFI_ERROR(S)) {
    for (UINTN Waited = 0; Bs->CheckEvent(Done) != EFI_SUCCESS && Waited < 5000; ++Waited) {
      Ip->Poll(Ip);
      Bs->Stall(1000);
    }
    S = Token.Status;
  }
  CHAR16 Line[80];
  FormatWide(Line, sizeof Line, u"Ip4Probe: sent %u bytes: %r\r\n", kDatagram, S);
  Say(Line);
  for (UINT32 Ms = 0; Ms < Numbers[1]; ++Ms) Bs->Stall(1000);
  if (Done) Bs->CloseEvent(Done);
  Ip->Configure(Ip, nullptr);
  Sb->DestroyChild(Sb, Child);
  return S;
}
