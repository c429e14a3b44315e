// EFI_TCP4_PROTOCOL and its service binding (UEFI specification, section 28.1), slot for slot.
#pragma once

#include "uefi/Protocol/Ip4.h"

// Completion statuses of the TCP4 tokens.
inline constexpr EFI_STATUS EFI_CONNECTION_FIN = EncodeError(104);      // the peer closed its side
inline constexpr EFI_STATUS EFI_CONNECTION_RESET = EncodeError(105);    // the peer reset the connection
inline constexpr EFI_STATUS EFI_CONNECTION_REFUSED = EncodeError(106);  // the peer refused the connection

struct EFI_TCP4_ACCESS_POINT {
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;  // 0: any free port
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  BOOLEAN ActiveFlag;  // TRUE: Connect; FALSE: listen and Accept
};
static_assert(sizeof(EFI_TCP4_ACCESS_POINT) == 20);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, StationPort) == 10);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, RemotePort) == 16);

struct EFI_TCP4_OPTION {
  UINT32 ReceiveBufferSize;
  UINT32 SendBufferSize;
  UINT32 MaxSynBackLog;
  UINT32 ConnectionTimeout;  // seconds
  UINT32 DataRetries;
  UINT32 FinTimeout;
  UINT32 TimeWaitTimeout;
  UINT32 KeepAliveProbes;
  UINT32 KeepAliveTime;
  UINT32 KeepAliveInterval;
  BOOLEAN EnableNagle;
  BOOLEAN EnableTimeStamp;
  BOOLEAN EnableWindowScaling;
  BOOLEAN EnableSelectiveAck;
  BOOLEAN EnablePathMtuDiscovery;
};
static_assert(sizeof(EFI_TCP4_OPTION) == 48);

struct EFI_TCP4_CONFIG_DATA {
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  EFI_TCP4_ACCESS_POINT AccessPoint;
  EFI_TCP4_OPTION* ControlOption;  // NULL: defaults
};
static_assert(sizeof(EFI_TCP4_CONFIG_DATA) == 32);
static_assert(offsetof(EFI_TCP4_CONFIG_DATA, ControlOption) == 24);

enum EFI_TCP4_CONNECTION_STATE : UINT32 {
  Tcp4StateClosed = 0,
  Tcp4StateListen = 1,
  Tcp4StateSynSent = 2,
  Tcp4StateSynReceived = 3,
  Tcp4StateEstablished = 4,
  Tcp4StateFinWait1 = 5,
  Tcp4StateFinWait2 = 6,
  Tcp4StateClosing = 7,
  Tcp4StateTimeWait = 8,
  Tcp4StateCloseWait = 9,
  Tcp4StateLastAck = 10
};
static_assert(sizeof(EFI_TCP4_CONNECTION_STATE) == 4);

struct EFI_TCP4_COMPLETION_TOKEN {
  EFI_EVENT Event;  // signalled when Status is final
  EFI_STATUS Status;
};
static_assert(sizeof(EFI_TCP4_COMPLETION_TOKEN) == 16);

struct EFI_TCP4_CONNECTION_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
};
static_assert(sizeof(EFI_TCP4_CONNECTION_TOKEN) == 16);

struct EFI_TCP4_LISTEN_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  EFI_HANDLE NewChildHandle;  // the accepted connection's own child
};
static_assert(sizeof(EFI_TCP4_LISTEN_TOKEN) == 24);

struct EFI_TCP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
};
static_assert(sizeof(EFI_TCP4_FRAGMENT_DATA) == 16);

// On completion DataLength and the fragment lengths say what arrived.
struct EFI_TCP4_RECEIVE_DATA {
  BOOLEAN UrgentFlag;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_TCP4_RECEIVE_DATA) == 32);
static_assert(offsetof(EFI_TCP4_RECEIVE_DATA, FragmentTable) == 16);

struct EFI_TCP4_TRANSMIT_DATA {
  BOOLEAN Push;
  BOOLEAN Urgent;
  UINT32 DataLength;  // the sum of the fragment lengths
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_TCP4_TRANSMIT_DATA) == 32);
static_assert(offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) == 16);

struct EFI_TCP4_IO_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  union {
    EFI_TCP4_RECEIVE_DATA* RxData;
    EFI_TCP4_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(sizeof(EFI_TCP4_IO_TOKEN) == 24);

struct EFI_TCP4_CLOSE_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  BOOLEAN AbortOnClose;  // TRUE: reset the connection and drop what is buffered
};
static_assert(sizeof(EFI_TCP4_CLOSE_TOKEN) == 24);

struct EFI_TCP4_PROTOCOL {
  EFI_STATUS(EFIAPI* GetModeData)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_STATE* Tcp4State,
                                  EFI_TCP4_CONFIG_DATA* Tcp4ConfigData, EFI_IP4_MODE_DATA* Ip4ModeData,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData, EFI_SIMPLE_NETWORK_MODE* SnpModeData);
  // NULL configuration data resets the instance: connection aborted, tokens flushed.
  EFI_STATUS(EFIAPI* Configure)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONFIG_DATA* TcpConfigData);
  EFI_STATUS(EFIAPI* Routes)(EFI_TCP4_PROTOCOL* This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS* SubnetAddress,
                             EFI_IPv4_ADDRESS* SubnetMask, EFI_IPv4_ADDRESS* GatewayAddress);
  EFI_STATUS(EFIAPI* Connect)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_TOKEN* ConnectionToken);
  EFI_STATUS(EFIAPI* Accept)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_LISTEN_TOKEN* ListenToken);
  EFI_STATUS(EFIAPI* Transmit)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token);
  EFI_STATUS(EFIAPI* Receive)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token);
  EFI_STATUS(EFIAPI* Close)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CLOSE_TOKEN* CloseToken);
  // NULL cancels every pending token; a cancelled token completes with EFI_ABORTED.
  EFI_STATUS(EFIAPI* Cancel)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_COMPLETION_TOKEN* Token);
  EFI_STATUS(EFIAPI* Poll)(EFI_TCP4_PROTOCOL* This);
};
static_assert(sizeof(EFI_TCP4_PROTOCOL) == 80);

// The service binding has no type of its own; this tag ties its GUID to the common shape.
struct EFI_TCP4_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {};

inline constexpr EFI_GUID EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID = {0x00720665, 0x67eb, 0x4a99, {0xba, 0xf7, 0xd3, 0xc3, 0x3a, 0x1c, 0x7c, 0xc9}};
inline constexpr EFI_GUID EFI_TCP4_PROTOCOL_GUID = {0x65530bc7, 0xa359, 0x410f, {0xb0, 0x10, 0x5a, 0xad, 0xc7, 0xec, 0x2b, 0x62}};
EFI_GUID_OF(EFI_TCP4_SERVICE_BINDING_PROTOCOL, EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID);
EFI_GUID_OF(EFI_TCP4_PROTOCOL, EFI_TCP4_PROTOCOL_GUID);
