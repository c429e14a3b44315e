// A test application: sets the first NIC's address policy to DHCP (when its load options say
// "dhcp") or 10.77.0.2/24 via 10.77.0.1 (when they say "static"), waits up to 20 s of machine time for an address, prints what the settings hold
// ("ADDR", "MASK", each "ROUTE", "DNS"), then stays for the milliseconds its load options give.
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "tests/network/TestApp.h"
#include "uefi/Protocol/Ip4Config2.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

using nettestapp::Say;

// The size passed to FormatWide is in bytes (128 here), not the 64 characters the array holds.
VOID SayAddress(const CHAR16* Label, const EFI_IPv4_ADDRESS& A) {
  CHAR16 Line[64];
  FormatWide(Line, sizeof Line, u"%s %d.%d.%d.%d\r\n", Label, A.Addr[0], A.Addr[1], A.Addr[2], A.Addr[3]);
  Say(Line);
}

UINT8 gInfo[128 + 12 * 32];

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  EFI_BOOT_SERVICES* Bs = gImage.BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  Bs->HandleProtocol(ImageHandle, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, reinterpret_cast<VOID**>(&Loaded));
  BOOLEAN Dhcp = FALSE, Static = FALSE;
  UINT32 StayMs = 0;
  const auto* Text = Loaded ? static_cast<const CHAR16*>(Loaded->LoadOptions) : nullptr;
  // LoadOptionsSize counts bytes, hence the halving; a NUL ends the scan early. Two letters are
  // enough to recognise a mode, and digits gather into one number wherever they stand: "static
  // 5000" sets Static and StayMs = 5000.
  for (UINTN I = 0; Text && I < Loaded->LoadOptionsSize / 2 && Text[I]; ++I) {
    if (Text[I] == u'd' && Text[I + 1] == u'h') Dhcp = TRUE;
    if (Text[I] == u's' && Text[I + 1] == u't') Static = TRUE;
    // The bound keeps the sum inside 32 bits: the largest value still extended is 99,999,999,
    // which becomes at most 999,999,999.
    if (Text[I] >= u'0' && Text[I] <= u'9' && StayMs < 100000000) StayMs = StayMs * 10 + UINT32(Text[I] - u'0');
  }
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_IP4_CONFIG2_PROTOCOL>, nullptr, &Count, &Handles)) ||
      Count == 0) {
    Say(u"no settings\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_IP4_CONFIG2_PROTOCOL* C = nullptr;
  Bs->HandleProtocol(Handles[0], &ProtocolGuid<EFI_IP4_CONFIG2_PROTOCOL>, reinterpret_cast<VOID**>(&C));
  // Only the array of handles is freed; the interface in C belongs to the driver and stays usable.
  Bs->FreePool(Handles);
  if (Dhcp) {
    UINT32 Policy = Ip4Config2PolicyDhcp;
    // A refusal is only printed; the wait and the report below still run.
    if (EFI_ERROR(C->SetData(C, Ip4Config2DataTypePolicy, sizeof Policy, &Policy))) Say(u"policy refused\r\n");
  }
  if (Static) {
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{{{10, 77, 0, 2}}, {{255, 255, 255, 0}}};
    EFI_IPv4_ADDRESS Gateway{{10, 77, 0, 1}};
    UINT32 Policy = Ip4Config2PolicyStatic;
    // The policy goes first because manual addresses and gateways are not writable under the DHCP
    // policy. The first failing call skips the ones after it.
    if (EFI_ERROR(C->SetData(C, Ip4Config2DataTypePolicy, sizeof Policy, &Policy)) ||
        EFI_ERROR(C->SetData(C, Ip4Config2DataTypeManualAddress, sizeof Manual, &Manual)) ||
        EFI_ERROR(C->SetData(C, Ip4Config2DataTypeGateway, sizeof Gateway, &Gateway)))
      Say(u"static refused\r\n");
  }
  auto* Info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(gInfo);
  for (UINTN Waited = 0; Waited < 200; ++Waited) {
    // GetData overwrites Size with the length it used, so each round sets it back to the full
    // buffer.
    UINTN Size = sizeof gInfo;
    // Success alone is not enough, since the settings can be read before an address is assigned; a
    // first octet of 0 means keep waiting. 200 rounds of 100,000 us make the 20 s.
    if (!EFI_ERROR(C->GetData(C, Ip4Config2DataTypeInterfaceInfo, &Size, gInfo)) && Info->StationAddress.Addr[0] != 0)
      break;
    Bs->Stall(100000);
  }
  SayAddress(u"ADDR", Info->StationAddress);
  SayAddress(u"MASK", Info->SubnetMask);
  for (UINT32 R = 0; R < Info->RouteTableSize && R < 32; ++R) {
    CHAR16 Line[96];
    const EFI_IP4_ROUTE_TABLE& T = Info->RouteTable[R];
    FormatWide(Line, sizeof Line, u"ROUTE %d.%d.%d.%d/%d.%d.%d.%d via %d.%d.%d.%d\r\n", T.SubnetAddress.Addr[0],
               T.SubnetAddress.Addr[1], T.SubnetAddress.Addr[2], T.SubnetAddress.Addr[3], T.SubnetMask.Addr[0],
               T.SubnetMask.Addr[1], T.SubnetMask.Addr[2], T.SubnetMask.Addr[3], T.GatewayAddress.Addr[0],
               T.GatewayAddress.Addr[1], T.GatewayAddress.Addr[2], T.GatewayAddress.Addr[3]);
    Say(Line);
  }
  EFI_IPv4_ADDRESS Dns[8];
  UINTN DnsSize = sizeof Dns;
  // DnsSize comes back in bytes, 4 per server. The buffer takes eight servers; a longer list makes
  // the call fail and no DNS line is printed.
  if (!EFI_ERROR(C->GetData(C, Ip4Config2DataTypeDnsServer, &DnsSize, Dns)))
    for (UINTN I = 0; I < DnsSize / 4; ++I) SayAddress(u"DNS", Dns[I]);
  Say(u"READY\r\n");
  // Steps of 100 ms, so the stay is rounded up: 250 gives three stalls, 300 ms.
  for (UINT32 Ms = 0; Ms < StayMs; Ms += 100) Bs->Stall(100000);
  return EFI_SUCCESS;
}
