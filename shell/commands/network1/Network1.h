// The network1 command set (ping, ifconfig) and the address and media helpers the network
// commands share.
#pragma once

#include "shell/core/CommandSet.h"
#include "shell/core/library/ShellLib.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/Ip6.h"
#include "uefi/SystemTable.h"

extern const CommandSet gNetwork1CommandSet;

SHELL_STATUS PingCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS IfconfigCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
const CHAR16* Network1ManualName();

// "a.b.c.d" with an optional "/prefix" (checked, not returned) into 4 bytes in network order.
EFI_STATUS TextToIpv4Address(const CHAR16* Text, UINT8* Address);
// The RFC 4291 text form with an optional "/prefix" into 16 bytes; no dotted IPv4 tail.
EFI_STATUS TextToIpv6Address(const CHAR16* Text, UINT8* Address);
// An echo reply to ping's request of Length bytes sent to Destination (any sender when it is
// multicast): its sequence number and time stamp from the first fragment.
BOOLEAN PingReadEchoReply(const EFI_IP4_RECEIVE_DATA* Rx, const UINT8* Destination, UINT32 Length, UINT16* Sequence,
                          UINT32* Stamp);
// The same for ICMPv6 (next header 58, type 129; any sender when Destination is multicast).
BOOLEAN PingReadEcho6Reply(const EFI_IP6_RECEIVE_DATA* Rx, const UINT8* Destination, UINT32 Length, UINT16* Sequence,
                           UINT32* Stamp);
BOOLEAN IsIpv6LinkLocal(const UINT8* Address);
// Whether the NIC behind Handle has a cable: EFI_INVALID_PARAMETER without SNP, EFI_UNSUPPORTED
// when it cannot tell (flag kept); the NIC is left in the state it was found in.
EFI_STATUS DetectMediaPresent(EFI_HANDLE Handle, BOOLEAN* MediaPresent);

#define NETWORK1_PRINT(Id, ...) \
  PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetNetwork1) __VA_OPT__(, ) __VA_ARGS__)
