// EFI_IPSEC2_PROTOCOL (UEFI specification, section 35.5): what an IP stack calls on each
// datagram in and out.
#pragma once
#include <stddef.h>

#include "uefi/Base.h"

// Declares the hook that an IP stack calls with a datagram's header, options and fragments, so
// that IPsec processing can pass, change or reject it. Options and fragment table go in by double
// pointer, so the service can put its own buffers in their place. When it does, the caller signals
// the returned RecycleSignal once it has finished with them.
inline constexpr EFI_GUID EFI_IPSEC2_PROTOCOL_GUID = {0xa3979e64, 0xace8, 0x4ddc, {0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77}};

struct EFI_IPSEC_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
};
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == 16);

// Outbound is 1, so a zeroed direction means inbound.
enum EFI_IPSEC_TRAFFIC_DIR : UINT32 { EfiIPsecInBound, EfiIPsecOutBound };

struct EFI_IPSEC2_PROTOCOL;
using EFI_IPSEC_PROCESSEXT = EFI_STATUS(EFIAPI*)(EFI_IPSEC2_PROTOCOL* This, EFI_HANDLE NicHandle, UINT8 IpVersion,
                                                 VOID* IpHead, UINT8* LastHead, VOID** OptionsBuffer,
                                                 UINT32* OptionsLength, EFI_IPSEC_FRAGMENT_DATA** FragmentTable,
                                                 UINT32* FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                                 EFI_EVENT* RecycleSignal);
// Process has the same arguments as ProcessExt in this system's use.
using EFI_IPSEC_PROCESS = EFI_IPSEC_PROCESSEXT;

struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_IPSEC_PROCESS Process;
  EFI_EVENT DisabledEvent;
  // One byte at offset 24, followed by seven of tail padding that bring the size to 32.
  BOOLEAN DisabledFlag;
};
static_assert(sizeof(EFI_IPSEC2_PROTOCOL) == 32 && offsetof(EFI_IPSEC2_PROTOCOL, DisabledFlag) == 24);
EFI_GUID_OF(EFI_IPSEC2_PROTOCOL, EFI_IPSEC2_PROTOCOL_GUID);
