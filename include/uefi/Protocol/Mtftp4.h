// EFI_MTFTP4_PROTOCOL and its service binding (UEFI specification, section 30.3), slot for slot.
#pragma once

#include "uefi/Protocol/ServiceBinding.h"

// TFTP op codes (RFC 1350, RFC 2347).
inline constexpr UINT16 EFI_MTFTP4_OPCODE_RRQ = 1;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_WRQ = 2;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_DATA = 3;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_ACK = 4;
inline constexpr UINT16 EFI_MTFTP4_OPCODE_ERROR = 5;
// Answers a request that carried options, listing those the server accepted.
inline constexpr UINT16 EFI_MTFTP4_OPCODE_OACK = 6;

// One flag byte and two addresses take 9 bytes, so a byte of padding puts LocalPort at 10.
struct EFI_MTFTP4_CONFIG_DATA {
  // When TRUE, the interface's default address is used in place of StationIp and SubnetMask.
  BOOLEAN UseDefaultSetting;
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  // Port for the first request; 0 selects the standard TFTP port 69. The server replies from a
  // port of its own choice, which the rest of the transfer uses.
  UINT16 InitialServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;  // seconds
};
static_assert(sizeof(EFI_MTFTP4_CONFIG_DATA) == 26);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, LocalPort) == 10);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, InitialServerPort) == 20);

// Both option lists are arrays of string pointers, with the length in the count before each.
struct EFI_MTFTP4_MODE_DATA {
  EFI_MTFTP4_CONFIG_DATA ConfigData;
  UINT8 SupportedOptionCount;
  UINT8** SupportedOptoins;
  UINT8 UnsupportedOptionCount;
  UINT8** UnsupportedOptoins;
};

// Applies to one request in place of the configured server, gateway and retry values.
struct EFI_MTFTP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 ServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;
};
static_assert(sizeof(EFI_MTFTP4_OVERRIDE_DATA) == 14);

// Name and value are both null-terminated text, so a block size of 1428 is passed as "blksize" and
// "1428", not as a number.
struct EFI_MTFTP4_OPTION {
  UINT8* OptionStr;
  UINT8* ValueStr;
};

// Packets as they lie on the wire: multi-byte fields in network byte order.
#pragma pack(push, 1)
union EFI_MTFTP4_PACKET {
  // Every variant begins with this field, so it can be read first to choose the variant. It needs
  // a byte swap on a little-endian machine: DATA arrives as 00 03 and reads as 0x0300.
  UINT16 OpCode;
  struct {
    UINT16 OpCode;
    // Start of a run of null-terminated strings: file name, transfer mode, then option names and
    // values in pairs.
    UINT8 Filename[1];
  } Rrq, Wrq;
  struct {
    UINT16 OpCode;
    // Option names and values alternate as null-terminated strings, and ParseOptions splits them
    // into an array.
    UINT8 Data[1];
  } Oack;
  struct {
    UINT16 OpCode;
    UINT16 Block;
    // The payload length is the packet length minus the 4 header bytes. A block shorter than the
    // block size ends the transfer, so a 1024-byte file in 512-byte blocks ends with an empty
    // third block.
    UINT8 Data[1];
  } Data;
  struct {
    UINT16 OpCode;
    UINT16 Block[1];
  } Ack;
  struct {
    UINT16 OpCode;
    UINT16 ErrorCode;
    UINT8 ErrorMessage[1];
  } Error;
};
#pragma pack(pop)
static_assert(offsetof(EFI_MTFTP4_PACKET, Data.Data) == 4);

// Both types are declared ahead because the callback signatures below use pointers to them before
// their definitions.
struct EFI_MTFTP4_PROTOCOL;
struct EFI_MTFTP4_TOKEN;

using EFI_MTFTP4_CHECK_PACKET = EFI_STATUS(EFIAPI*)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token,
                                                     UINT16 PacketLen, EFI_MTFTP4_PACKET* Paket);
using EFI_MTFTP4_TIMEOUT_CALLBACK = EFI_STATUS(EFIAPI*)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token);
using EFI_MTFTP4_PACKET_NEEDED = EFI_STATUS(EFIAPI*)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token,
                                                      UINT16* Length, VOID** Buffer);

// Carries one transfer's request, buffers and result. With an event set, the token and everything
// it points to must stay valid until the event is signalled.
struct EFI_MTFTP4_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT Event;  // NULL: the call blocks until the transfer has ended
  EFI_MTFTP4_OVERRIDE_DATA* OverrideData;
  UINT8* Filename;
  UINT8* ModeStr;
  UINT32 OptionCount;
  EFI_MTFTP4_OPTION* OptionList;
  // On a read, the buffer's capacity goes in and the number of bytes received comes out.
  UINT64 BufferSize;
  VOID* Buffer;
  VOID* Context;
  // Called for received packets; returning an error ends the transfer. It lets a caller follow
  // progress, or take the data itself when Buffer is null.
  EFI_MTFTP4_CHECK_PACKET CheckPacket;
  EFI_MTFTP4_TIMEOUT_CALLBACK TimeoutCallback;
  // Supplies the next data for WriteFile when Buffer is null.
  EFI_MTFTP4_PACKET_NEEDED PacketNeeded;
};
static_assert(sizeof(EFI_MTFTP4_TOKEN) == 104);
static_assert(offsetof(EFI_MTFTP4_TOKEN, BufferSize) == 56);

struct EFI_MTFTP4_PROTOCOL {
  EFI_STATUS(EFIAPI* GetModeData)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_MODE_DATA* ModeData);
  // A null MtftpConfigData resets the instance and ends its running transfers.
  EFI_STATUS(EFIAPI* Configure)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_CONFIG_DATA* MtftpConfigData);
  // The reply to a read request with the options: an OACK (or the first DATA or an ERROR),
  // in a pool buffer the caller frees.
  EFI_STATUS(EFIAPI* GetInfo)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_OVERRIDE_DATA* OverrideData, UINT8* Filename,
                              UINT8* ModeStr, UINT8 OptionCount, EFI_MTFTP4_OPTION* OptionList, UINT32* PacketLength,
                              EFI_MTFTP4_PACKET** Packet);
  // The options of an OACK, in a pool array the caller frees, pointing into the packet.
  EFI_STATUS(EFIAPI* ParseOptions)(EFI_MTFTP4_PROTOCOL* This, UINT32 PacketLen, EFI_MTFTP4_PACKET* Packet,
                                   UINT32* OptionCount, EFI_MTFTP4_OPTION** OptionList);
  EFI_STATUS(EFIAPI* ReadFile)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token);
  EFI_STATUS(EFIAPI* WriteFile)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token);
  EFI_STATUS(EFIAPI* ReadDirectory)(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token);
  EFI_STATUS(EFIAPI* Poll)(EFI_MTFTP4_PROTOCOL* This);
};

// Adds no members to the base; as a distinct type it can have its own GUID attached below.
struct EFI_MTFTP4_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {};

inline constexpr EFI_GUID EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID = {0x2fe800be, 0x8f01, 0x4aa6, {0x94, 0x6b, 0xd7, 0x13, 0x88, 0xe1, 0x83, 0x3f}};
inline constexpr EFI_GUID EFI_MTFTP4_PROTOCOL_GUID = {0x78247c57, 0x63db, 0x4708, {0x99, 0xc2, 0xa8, 0xb4, 0xa9, 0xa6, 0x1f, 0x6b}};
EFI_GUID_OF(EFI_MTFTP4_SERVICE_BINDING_PROTOCOL, EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID);
EFI_GUID_OF(EFI_MTFTP4_PROTOCOL, EFI_MTFTP4_PROTOCOL_GUID);
