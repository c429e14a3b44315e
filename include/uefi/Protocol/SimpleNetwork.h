// EFI_SIMPLE_NETWORK_PROTOCOL (UEFI specification, section 24.1), slot for slot.
#pragma once

#include "uefi/Base.h"

// Declares the binary interface through which a UEFI program drives a network card at the level of
// raw packets. The driver fills the protocol table and the mode block it points to; a caller takes
// the card from stopped through started to initialized, sets the receive filters, then sends
// packets and polls for them. The mode block is the state both sides share: the driver updates it
// and callers read it. Field order and widths are a contract between separately built programs,
// which the static asserts hold in place.
inline constexpr UINT32 MAX_MCAST_FILTER_CNT = 16;

enum EFI_SIMPLE_NETWORK_STATE : UINT32 {
  EfiSimpleNetworkStopped,
  EfiSimpleNetworkStarted,
  EfiSimpleNetworkInitialized,
  EfiSimpleNetworkMaxState
};

// Callers only read this block and change it through the protocol's calls. State is a plain UINT32
// that holds an EFI_SIMPLE_NETWORK_STATE value.
struct EFI_SIMPLE_NETWORK_MODE {
  UINT32 State;
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  // The card's own limit, which may be below the 16 slots of MCastFilter; only the first
  // MCastFilterCount slots are in use.
  UINT32 MaxMCastFilterCount;
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  // Means something only while MediaPresentSupported is TRUE.
  BOOLEAN MediaPresent;
};
// MediaPresent ends at byte 653, and the 4-byte alignment of the UINT32 fields pads the size to
// 656.
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656);
// Ten UINT32 fields take 40 bytes and sixteen 32-byte addresses take 512, which puts
// CurrentAddress at 552.
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652);

inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_UNICAST = 0x01;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST = 0x02;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST = 0x04;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS = 0x08;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST = 0x10;

inline constexpr UINT32 EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT = 0x01;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT = 0x02;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_COMMAND_INTERRUPT = 0x04;
inline constexpr UINT32 EFI_SIMPLE_NETWORK_SOFTWARE_INTERRUPT = 0x08;

// IfType values (RFC 1700 hardware types).
inline constexpr UINT8 NET_IFTYPE_ETHERNET = 0x01;

struct EFI_NETWORK_STATISTICS {
  UINT64 RxTotalFrames;
  UINT64 RxGoodFrames;
  UINT64 RxUndersizeFrames;
  UINT64 RxOversizeFrames;
  UINT64 RxDroppedFrames;
  UINT64 RxUnicastFrames;
  UINT64 RxBroadcastFrames;
  UINT64 RxMulticastFrames;
  UINT64 RxCrcErrorFrames;
  UINT64 RxTotalBytes;
  UINT64 TxTotalFrames;
  UINT64 TxGoodFrames;
  UINT64 TxUndersizeFrames;
  UINT64 TxOversizeFrames;
  UINT64 TxDroppedFrames;
  UINT64 TxUnicastFrames;
  UINT64 TxBroadcastFrames;
  UINT64 TxMulticastFrames;
  UINT64 TxCrcErrorFrames;
  UINT64 TxTotalBytes;
  UINT64 Collisions;
  UINT64 UnsupportedProtocol;
  UINT64 RxDuplicatedFrames;
  UINT64 RxDecryptErrorFrames;
  UINT64 TxErrorFrames;
  UINT64 TxRetryFrames;
};
static_assert(sizeof(EFI_NETWORK_STATISTICS) == 26 * 8);

inline constexpr UINT64 EFI_SIMPLE_NETWORK_PROTOCOL_REVISION = 0x00010000;

struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Start)(EFI_SIMPLE_NETWORK_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Stop)(EFI_SIMPLE_NETWORK_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Initialize)(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN ExtraRxBufferSize, UINTN ExtraTxBufferSize);
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* Shutdown)(EFI_SIMPLE_NETWORK_PROTOCOL* This);
  // Enable is applied before Disable, so a bit in both ends up off: setting 0x01 with Enable 0x05
  // and Disable 0x01 leaves 0x04.
  EFI_STATUS(EFIAPI* ReceiveFilters)(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32 Enable, UINT32 Disable,
                                     BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt, EFI_MAC_ADDRESS* MCastFilter);
  EFI_STATUS(EFIAPI* StationAddress)(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN Reset, EFI_MAC_ADDRESS* New);
  EFI_STATUS(EFIAPI* Statistics)(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN Reset, UINTN* StatisticsSize,
                                 EFI_NETWORK_STATISTICS* StatisticsTable);
  EFI_STATUS(EFIAPI* MCastIpToMac)(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN IPv6, EFI_IP_ADDRESS* IP,
                                   EFI_MAC_ADDRESS* MAC);
  EFI_STATUS(EFIAPI* NvData)(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN ReadWrite, UINTN Offset, UINTN BufferSize,
                             VOID* Buffer);
  // Hands back through TxBuf a transmit buffer the card has finished with, or NULL when there is
  // none.
  EFI_STATUS(EFIAPI* GetStatus)(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32* InterruptStatus, VOID** TxBuf);
  // Only queues the packet: Buffer must stay untouched until GetStatus returns it. With a nonzero
  // HeaderSize the driver builds the media header itself and needs DestAddr and Protocol.
  EFI_STATUS(EFIAPI* Transmit)(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN HeaderSize, UINTN BufferSize, VOID* Buffer,
                               EFI_MAC_ADDRESS* SrcAddr, EFI_MAC_ADDRESS* DestAddr, UINT16* Protocol);
  // Does not wait: it returns EFI_NOT_READY when no packet is there. BufferSize is the capacity on
  // entry and the packet's size on return.
  EFI_STATUS(EFIAPI* Receive)(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN* HeaderSize, UINTN* BufferSize, VOID* Buffer,
                              EFI_MAC_ADDRESS* SrcAddr, EFI_MAC_ADDRESS* DestAddr, UINT16* Protocol);
  EFI_EVENT WaitForPacket;
  EFI_SIMPLE_NETWORK_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 16 * 8);
// Revision and thirteen function pointers fill the first 14 slots of 8 bytes; a slot added or
// moved makes callers jump to the wrong function.
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, WaitForPacket) == 14 * 8);

inline constexpr EFI_GUID EFI_SIMPLE_NETWORK_PROTOCOL_GUID = {0xa19832b9, 0xac25, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
EFI_GUID_OF(EFI_SIMPLE_NETWORK_PROTOCOL, EFI_SIMPLE_NETWORK_PROTOCOL_GUID);
