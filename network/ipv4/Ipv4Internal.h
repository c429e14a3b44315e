// The IPv4 stack's records and the routines its parts share. Addresses are in host byte
// order in these records unless a field says otherwise.
#pragma once

#include "network/ipv4/RouteTable.h"
#include "support/net/NetLib.h"
#include "support/uefi/UefiLib.h"
#include "support/net/TokenMap.h"
#include "uefi/Protocol/Arp.h"
#include "uefi/Protocol/Dhcp4.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/HiiConfigAccess.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/Ip4Config2.h"
#include "uefi/Protocol/ManagedNetwork.h"

inline constexpr UINT32 IPV4_SERVICE_SIGNATURE = Signature32('I', 'P', '4', 'S');
inline constexpr UINT32 IPV4_INTERFACE_SIGNATURE = Signature32('I', 'P', 'I', 'F');
inline constexpr UINT32 IPV4_FRAME_RX_SIGNATURE = Signature32('I', 'P', 'F', 'R');
inline constexpr UINT32 IPV4_FRAME_TX_SIGNATURE = Signature32('I', 'P', 'F', 'T');
inline constexpr UINT32 IPV4_FRAME_ARP_SIGNATURE = Signature32('I', 'P', 'F', 'A');
inline constexpr UINT32 IPV4_CHILD_SIGNATURE = Signature32('I', 'P', '4', 'P');
inline constexpr UINT32 IPV4_CONFIG2_SIGNATURE = Signature32('I', 'P', 'C', '2');
inline constexpr UINT32 IPV4_FORM_SIGNATURE = Signature32('I', 'F', 'C', 'I');

inline constexpr UINT32 kIpv4AllOnes = 0xFFFFFFFF;
inline constexpr UINT32 kIpv4AllHosts = 0xE0000001;  // 224.0.0.1
inline constexpr UINT32 kIpv4HeadRoom = 60;          // the largest header, written in place
inline constexpr UINT16 kIpv4DontFragment = 0x4000;
inline constexpr UINT16 kIpv4MoreFragments = 0x2000;

enum Ipv4ServiceState : UINT64 { ServiceUnconfigured, ServiceConfiguring, ServiceConfigured, ServiceDestroyed };
enum Ipv4InstanceState : UINT64 { InstanceUnconfigured, InstanceConfigured };

struct Ipv4Interface;
struct Ipv4ChildInstance;

// The header record of the send path (host order).
struct Ipv4Head {
  UINT8 HeadLen;  // version and header length, as the first byte of the header
  UINT8 Tos;
  UINT16 TotalLen;
  UINT16 Id;
  UINT16 Fragment;
  UINT8 Ttl;
  UINT8 Protocol;
  UINT16 Checksum;
  UINT32 Src;
  UINT32 Dst;
};

struct Ipv4GroupRecord {
  ListLink Link;
  INT64 RefCount;
  UINT32 Address;    // host order
  INT64 DelayTicks;  // seconds until our report is due; 0: none pending
  BOOLEAN ReportedByUs;
  EFI_MAC_ADDRESS Mac;
};

inline constexpr UINT32 kIpv4ReassemblyBuckets = 31;
inline constexpr INT64 kIpv4ReassemblyLife = 120;  // seconds
// What the stack holds for peers, whatever they send: datagrams being reassembled and their
// bytes (each fragment counts its payload and kIpv4FragmentCost), and a child's unread queue.
// Past a limit the oldest goes first.
inline constexpr UINT32 kIpv4ReassemblyMaxEntries = 64;
inline constexpr UINT64 kIpv4ReassemblyMaxBytes = 4u << 20;
inline constexpr UINT64 kIpv4FragmentCost = 256;
inline constexpr UINT32 kIpv4ChildQueueLimit = 128;

struct Ipv4Config2Context;
using Ipv4ItemSetter = EFI_STATUS (*)(Ipv4Config2Context* Context, UINTN DataSize, VOID* Data);
using Ipv4ItemGetter = EFI_STATUS (*)(Ipv4Config2Context* Context, UINTN* DataSize, VOID* Data);

inline constexpr UINT8 kIpv4ItemFixedSize = 1, kIpv4ItemVolatile = 2;

struct Ipv4ConfigItem {
  Ipv4ItemSetter SetHandler;
  Ipv4ItemGetter GetHandler;
  EFI_STATUS Status;
  UINT8 Attribute;
  TokenMap NotifyEvents;
  VOID* Data;
  UINT64 DataSize;
};

// The NIC's configuration form: its handle (device path and config access), its package list,
// and what the last applied form asked for (network order).
struct Ipv4FormContext {
  UINT32 Signature;
  EFI_HANDLE ChildHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;
  EFI_HII_HANDLE HiiHandle;
  UINT32 FormPolicy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS* FormManualAddress;
  UINT32 FormManualAddressCount;
  EFI_IPv4_ADDRESS* FormGateway;
  UINT32 FormGatewayCount;
  EFI_IPv4_ADDRESS* FormDnsServer;
  UINT32 FormDnsServerCount;
  BOOLEAN Installed;   // device path and config access on ChildHandle
  BOOLEAN MnpOpened;   // the NIC's MNP service binding, by ChildHandle
};

// The form's store: texts the browser edits, 16 units per address and 255 for the DNS list.
// A field may be full, with no terminator.
struct IP4_CONFIG2_IFR_NVDATA {
  UINT8 Configure;
  UINT8 DhcpEnable;
  CHAR16 StationAddress[16];
  CHAR16 SubnetMask[16];
  CHAR16 GatewayAddress[16];
  CHAR16 DnsAddress[255];
};
static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 608);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, StationAddress) == 2);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, SubnetMask) == 34);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, GatewayAddress) == 66);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, DnsAddress) == 98);

struct Ipv4Config2Context {
  UINT32 Signature;
  BOOLEAN Initialized;
  ListLink Link;
  UINT16 Index;
  EFI_IP4_CONFIG2_PROTOCOL Config2;
  EFI_IP4_CONFIG2_INTERFACE_INFO InterfaceInfo;
  EFI_IP4_CONFIG2_POLICY Policy;
  Ipv4ConfigItem Items[Ip4Config2DataTypeMaximum];
  EFI_EVENT DhcpNotifyEvent;
  VOID* DhcpNotifyRegistration;
  EFI_HANDLE DhcpChild;
  EFI_DHCP4_PROTOCOL* Dhcp4;
  BOOLEAN DhcpSuccess;
  EFI_EVENT DhcpEvent;
  BOOLEAN Replaying;  // the stored settings being applied at Start: nothing is written
  Ipv4FormContext Form;
};

struct Ipv4ServiceContext {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  UINT64 State;
  UINT64 ChildCount;
  ListLink Children;
  ListLink Interfaces;
  Ipv4Interface* DefaultInterface;
  Ipv4RouteTable* DefaultRouteTable;
  ListLink Groups;
  EFI_HANDLE Image;
  EFI_HANDLE Controller;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL* Mnp;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_EVENT TimerEvent;
  EFI_EVENT ReconfigEvent;
  BOOLEAN ReconfigPending;
  BOOLEAN MediaPresent;
  CHAR16* MacString;
  UINT32 MaxPacketSize;
  UINT32 OldMaxPacketSize;
  ListLink Reassembly[kIpv4ReassemblyBuckets];
  ListLink ReassemblyAge;  // the same entries, oldest first
  UINT32 ReassemblyCount;
  UINT64 ReassemblyBytes;
  INT64 IgmpV1QuerierTimer;
  Ipv4Config2Context Config2;
};

inline Ipv4ServiceContext* ServiceFromConfig2(Ipv4Config2Context* Context) {
  return reinterpret_cast<Ipv4ServiceContext*>(reinterpret_cast<UINT8*>(Context) - offsetof(Ipv4ServiceContext, Config2));
}
inline Ipv4Config2Context* Config2FromProtocol(EFI_IP4_CONFIG2_PROTOCOL* This) {
  return reinterpret_cast<Ipv4Config2Context*>(reinterpret_cast<UINT8*>(This) - offsetof(Ipv4Config2Context, Config2));
}

inline Ipv4ServiceContext* ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL* Binding) {
  return reinterpret_cast<Ipv4ServiceContext*>(reinterpret_cast<UINT8*>(Binding) -
                                               offsetof(Ipv4ServiceContext, ServiceBinding));
}

// Called when a frame completes or is cancelled.
using Ipv4FrameDone = VOID (*)(Ipv4ChildInstance* Instance, PacketBuffer* Packet, EFI_STATUS IoStatus, UINT32 Flag,
                              VOID* Context);

struct Ipv4FrameReceiveRecord {
  UINT32 Signature;
  Ipv4Interface* Interface;
  VOID* Unused;
  VOID (*Callback)(Ipv4ServiceContext* Service, PacketBuffer* Packet, EFI_STATUS Status, UINT32 Flag);
  Ipv4ServiceContext* Context;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
};

struct Ipv4FrameSendRecord {
  UINT32 Signature;
  ListLink Link;
  Ipv4Interface* Interface;
  Ipv4ChildInstance* Instance;
  Ipv4FrameDone Callback;
  PacketBuffer* Packet;
  VOID* Context;
  EFI_MAC_ADDRESS DstMac;
  EFI_MAC_ADDRESS SrcMac;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;  // its fragment table runs past the record
};

struct Ipv4PendingResolution {
  UINT32 Signature;
  ListLink Link;
  ListLink Frames;
  Ipv4Interface* Interface;
  EFI_EVENT Event;
  UINT32 Ip;  // network order
  EFI_MAC_ADDRESS Mac;
};

struct Ipv4Interface {
  UINT32 Signature;
  ListLink Link;
  INT64 RefCount;
  UINT32 Ip;
  UINT32 SubnetMask;
  UINT32 SubnetBroadcast;
  UINT32 NetBroadcast;
  BOOLEAN Configured;
  EFI_HANDLE Controller;
  EFI_HANDLE Image;
  EFI_MANAGED_NETWORK_PROTOCOL* Mnp;
  EFI_ARP_PROTOCOL* Arp;
  EFI_HANDLE ArpHandle;
  ListLink PendingResolutions;
  ListLink SentFrames;
  Ipv4FrameReceiveRecord* ReceiveRequest;
  EFI_MAC_ADDRESS Mac;
  EFI_MAC_ADDRESS BroadcastMac;
  UINT32 HwAddressLength;
  ListLink InterfaceChildren;
  BOOLEAN PromiscuousReceive;
};

struct Ipv4ChildInstance {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Ip4;
  EFI_HANDLE Handle;
  UINT64 State;
  BOOLEAN InDestroy;
  Ipv4ServiceContext* Service;
  ListLink Link;
  TokenMap RxTokens;
  TokenMap TxTokens;
  ListLink Received;
  ListLink Delivered;
  TplLock RecycleLock;
  Ipv4Interface* Interface;
  ListLink AddrLink;
  Ipv4RouteTable* RouteTable;
  EFI_IP4_ROUTE_TABLE* EfiRouteTable;
  UINT32 EfiRouteCount;
  UINT32* GroupList;  // network order
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;
};

inline Ipv4ChildInstance* ChildFromIp4(EFI_IP4_PROTOCOL* Ip4) {
  return reinterpret_cast<Ipv4ChildInstance*>(reinterpret_cast<UINT8*>(Ip4) - offsetof(Ipv4ChildInstance, Ip4));
}

struct Ipv4TransmitWrap {
  Ipv4ChildInstance* Instance;
  EFI_IP4_COMPLETION_TOKEN* Token;
  EFI_EVENT IpSecRecycleSignal;
  PacketBuffer* Packet;
  BOOLEAN Sent;
  UINT64 Life;
};

enum Ipv4CastType : UINTN {
  CastNone,
  CastPromiscuous,
  CastLocalHost,
  CastMulticast,
  CastLocalBroadcast,
  CastSubnetBroadcast,
  CastNetBroadcast
};

// What input keeps in the per-layer area of a received datagram.
struct Ipv4ReceiveInfo {
  UINTN LinkFlag;  // bit 0 link broadcast, bit 1 link multicast, bit 2 promiscuous
  UINTN CastType;
  INTN Start;
  INTN End;
  INTN Length;
  UINT32 Life;
  EFI_STATUS Status;
};
static_assert(sizeof(Ipv4ReceiveInfo) <= PACKET_PROTOCOL_DATA_SIZE);

struct Ipv4ReceiveWrap {
  ListLink Link;
  Ipv4ChildInstance* Instance;
  PacketBuffer* Packet;
  EFI_IP4_RECEIVE_DATA RxData;  // its fragment table runs past the record
};

// ---- Driver-wide ----
extern DEFERRED_CALL_PROTOCOL* gIpv4DeferredCall;
extern EFI_DRIVER_BINDING_PROTOCOL gIpv4DriverBinding;
EFI_STATUS Ipv4QueueCall(DEFERRED_CALL_PROCEDURE Procedure, VOID* Context);

// ---- Byte order ----
inline UINT32 Ipv4Swap32(UINT32 V) { return __builtin_bswap32(V); }
inline UINT32 Ipv4FromBytes(const EFI_IPv4_ADDRESS& A) {
  return UINT32(A.Addr[0]) << 24 | UINT32(A.Addr[1]) << 16 | UINT32(A.Addr[2]) << 8 | A.Addr[3];
}
inline EFI_IPv4_ADDRESS Ipv4ToBytes(UINT32 V) {
  return EFI_IPv4_ADDRESS{{UINT8(V >> 24), UINT8(V >> 16), UINT8(V >> 8), UINT8(V)}};
}

// ---- Interfaces ----
Ipv4Interface* Ipv4CreateInterface(EFI_MANAGED_NETWORK_PROTOCOL* Mnp, EFI_HANDLE Controller, EFI_HANDLE Image);
EFI_STATUS Ipv4SetInterfaceAddress(Ipv4Interface* Interface, UINT32 Ip, UINT32 Mask);
EFI_STATUS Ipv4FreeInterface(Ipv4Interface* Interface, Ipv4ChildInstance* Instance);
EFI_STATUS Ipv4StartInterfaceReceive(Ipv4Interface* Interface, Ipv4ServiceContext* Service);
VOID Ipv4CancelInterfaceReceive(Ipv4Interface* Interface);
BOOLEAN Ipv4StationValid(UINT32 Ip, UINT32 Mask);
Ipv4Interface* Ipv4FindInterface(Ipv4ServiceContext* Service, UINT32 Address);
EFI_STATUS Ipv4MulticastToMac(EFI_MANAGED_NETWORK_PROTOCOL* Mnp, UINT32 Group, EFI_MAC_ADDRESS* Mac);

// ---- Input ----
// The receive callback of the default interface: checks, reassembly, ICMP and IGMP, the
// children; then the next receive.
VOID Ipv4HandleFrame(Ipv4ServiceContext* Service, PacketBuffer* Packet, EFI_STATUS Status, UINT32 Flag);
// Queues a reference on every accepting child and releases the caller's; EFI_NOT_FOUND when
// none took it. Head is the host-order header.
EFI_STATUS Ipv4Demultiplex(Ipv4ServiceContext* Service, UINT8* Head, PacketBuffer* Packet, const UINT8* Options,
                           UINT32 OptionsLength);
// The checks of a received datagram (its header at the start of its first segment with data).
// Returns the datagram with its header stripped (NetworkHeader, host order) and its receive
// info filled, or NULL when it was dropped or kept for reassembly (released either way).
PacketBuffer* Ipv4CheckAndReassemble(Ipv4ServiceContext* Service, PacketBuffer* Packet, UINT32 LinkFlag);
VOID Ipv4FlushReassembly(Ipv4ServiceContext* Service);
VOID Ipv4InitReassembly(Ipv4ServiceContext* Service);
// One second of life off every entry; an entry at 0 goes.
VOID Ipv4AgeReassembly(Ipv4ServiceContext* Service);
UINTN Ipv4InterfaceCastType(UINT32 Address, const Ipv4Interface* Interface);
// The host-order header (as input leaves it) to network order and back, in place.
VOID Ipv4HeaderToNetwork(UINT8* Header);
VOID Ipv4HeaderToHost(UINT8* Header);
inline Ipv4ReceiveInfo* Ipv4InfoOf(PacketBuffer* Packet) {
  return reinterpret_cast<Ipv4ReceiveInfo*>(Packet->ProtocolData);
}

// ---- ICMP and IGMP ----
inline constexpr UINT8 kIcmpInvalid = 0, kIcmpError = 1, kIcmpQuery = 2;
UINT8 Ipv4IcmpClass(UINT8 Type);
// Both consume the datagram (header stripped, Head host order).
VOID IcmpHandle(Ipv4ServiceContext* Service, UINT8* Head, PacketBuffer* Packet);
VOID IgmpHandle(Ipv4ServiceContext* Service, UINT8* Head, PacketBuffer* Packet);
Ipv4GroupRecord* IgmpFindGroup(Ipv4ServiceContext* Service, UINT32 Address);
EFI_STATUS IgmpJoinLeave(Ipv4ChildInstance* Instance, BOOLEAN Join, const EFI_IPv4_ADDRESS* Group);
EFI_STATUS IgmpSendReport(Ipv4ServiceContext* Service, Ipv4GroupRecord* Group);
// One second off the querier timer and the pending reports; reports that fall due go.
VOID IgmpTick(Ipv4ServiceContext* Service);

// ---- Timer and IPsec ----
VOID EFIAPI Ipv4TimerTick(EFI_EVENT Event, VOID* Context);
extern VOID* gIpv4IpSec;  // EFI_IPSEC2_PROTOCOL once it is installed
extern BOOLEAN gIpv4IpSecInstalled;
inline constexpr UINT8 kIpSecInbound = 0, kIpSecOutbound = 1;
// On success *Packet may be a new buffer over what IPsec gave back; *Options with it.
EFI_STATUS Ipv4IpSecProcess(Ipv4ServiceContext* Service, UINT8* Head, const UINT8** Options, UINT32* OptionsLength,
                            PacketBuffer** Packet, UINT8 Direction, Ipv4TransmitWrap* Wrap);

// ---- Output ----
// The stack's own datagrams (Instance NULL) belong to the send path from the call on: on
// failure it releases them. A child's stay the caller's on failure.
using Ipv4FrameTest = BOOLEAN (*)(Ipv4FrameSendRecord* Frame, VOID* Context);
EFI_STATUS Ipv4SendDatagram(Ipv4ServiceContext* Service, Ipv4ChildInstance* Instance, PacketBuffer* Packet,
                            Ipv4Head* Head, const UINT8* Options, UINT32 OptionsLength, UINT32 Gateway,
                            Ipv4FrameDone Callback, VOID* Context);
EFI_STATUS Ipv4BuildHeader(PacketBuffer* Packet, const Ipv4Head* Head, const UINT8* Options, UINT32 OptionsLength);
EFI_STATUS Ipv4CopyOptions(const UINT8* Options, UINT32 OptionsLength, BOOLEAN FirstFragment, UINT8* Buffer,
                           UINT32* BufferLength);
BOOLEAN Ipv4OptionsValid(const UINT8* Options, UINT32 OptionsLength, BOOLEAN Received);
EFI_STATUS Ipv4InterfaceTransmit(Ipv4Interface* Interface, Ipv4ChildInstance* Instance, PacketBuffer* Packet,
                                 UINT32 NextHop, Ipv4FrameDone Callback, VOID* Context);
VOID Ipv4CancelFrames(Ipv4Interface* Interface, EFI_STATUS IoStatus, Ipv4FrameTest Test, VOID* Context);
BOOLEAN Ipv4FrameOfPacket(Ipv4FrameSendRecord* Frame, VOID* Context);
BOOLEAN Ipv4FrameOfInstance(Ipv4FrameSendRecord* Frame, VOID* Context);
VOID Ipv4FreeSystemPacket(Ipv4ChildInstance* Instance, PacketBuffer* Packet, EFI_STATUS IoStatus, UINT32 Flag,
                          VOID* Context);

// ---- Identification (RFC 7739: per destination under a secret key) ----
VOID Ipv4IdSeed(const UINT8* Key, UINTN KeyLength);
UINT16 Ipv4NextIdentification(UINT32 Src, UINT32 Dst, UINT8 Protocol);

// ---- Children ----
EFI_STATUS EFIAPI Ipv4CreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle);
EFI_STATUS EFIAPI Ipv4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle);
EFI_STATUS Ipv4CleanInstance(Ipv4ChildInstance* Instance);
EFI_STATUS Ipv4ConfigureMnpFilter(Ipv4ServiceContext* Service, BOOLEAN Force);
extern const EFI_IP4_PROTOCOL gIpv4ProtocolTemplate;

// ---- Settings (EFI_IP4_CONFIG2_PROTOCOL, DHCP, the stored variable) ----
// The context set-up at Start: index, items, events, the stored settings read (written when
// there are none).
EFI_STATUS Ipv4Config2Init(Ipv4ServiceContext* Service);
// The stored settings read again and replayed through SetData. A stored variable that cannot
// be replayed is deleted and the defaults take its place.
EFI_STATUS Ipv4Config2Replay(Ipv4ServiceContext* Service);
VOID Ipv4Config2Clean(Ipv4ServiceContext* Service);
EFI_STATUS Ipv4StartDhcp(Ipv4Config2Context* Context);
EFI_STATUS Ipv4DestroyDhcpChild(Ipv4Config2Context* Context);
VOID EFIAPI Ipv4ReconfigureNotify(EFI_EVENT Event, VOID* Context);
// Reads a stored variable's bytes into the items (also the fuzz entry).
VOID Ipv4ApplySavedRecords(Ipv4Config2Context* Context, const UINT8* Data, UINTN Size);
EFI_STATUS Ipv4ReadSavedConfig(const CHAR16* VariableName, Ipv4Config2Context* Context);
EFI_STATUS Ipv4WriteSavedConfig(const CHAR16* VariableName, Ipv4Config2Context* Context);

// ---- Tokens ----
EFI_STATUS EFIAPI Ipv4Transmit(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ipv4Receive(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS EFIAPI Ipv4Cancel(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
EFI_STATUS Ipv4CancelTokens(Ipv4ChildInstance* Instance, EFI_IP4_COMPLETION_TOKEN* Token);
VOID EFIAPI Ipv4FreeTransmitWrapRoutine(VOID* Wrap);
// Hands held datagrams (Received, header in host order at NetworkHeader) to receive tokens.
EFI_STATUS Ipv4DeliverToInstance(Ipv4ChildInstance* Instance);

// ---- The configuration form ----
inline constexpr EFI_GUID IPV4_CONFIG_FORMSET_GUID = {0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
inline constexpr EFI_GUID IPV4_CONFIG_DEVICE_PATH_GUID = {0x9fb1a1f3, 0x3b71, 0x4324, {0xb3, 0x9a, 0x74, 0x5c, 0xbb, 0x01, 0x5f, 0xff}};
inline constexpr CHAR16 kIpv4FormStoreName[] = u"IP4_CONFIG2_IFR_NVDATA";
inline constexpr EFI_QUESTION_ID kIpv4QuestionConfigure = 0x100, kIpv4QuestionDhcp = 0x101, kIpv4QuestionAddress = 0x102,
                                 kIpv4QuestionMask = 0x103, kIpv4QuestionGateway = 0x104, kIpv4QuestionDns = 0x105,
                                 kIpv4QuestionSave = 0x106;
// The form package and the strings behind 32-bit lengths that count themselves.
extern const UINT8* const kIpv4FormPackage;
extern const UINT8* const kIpv4FormStrings;
// Publishes the form on a new handle under the NIC. EFI_UNSUPPORTED (nothing done) without the
// HII services; any other failure leaves nothing behind.
EFI_STATUS Ipv4FormInit(Ipv4Config2Context* Context);
VOID Ipv4FormUnload(Ipv4Config2Context* Context);
// A form buffer made Config2 settings, in order: policy, address, gateway, DNS servers.
EFI_STATUS Ipv4FormApply(const IP4_CONFIG2_IFR_NVDATA* NvData, Ipv4Config2Context* Context);

// ---- The configuration form's texts ----
// "%d.%d.%d.%d" into 16 units.
VOID Ipv4AddressToText(const EFI_IPv4_ADDRESS* Address, CHAR16* Text);
// Up to four decimal groups of at most 255 split by full stops; an empty group is 0 and a full
// stop after the fourth is accepted; anything else EFI_INVALID_PARAMETER.
EFI_STATUS Ipv4TextToAddress(const CHAR16* Text, EFI_IPv4_ADDRESS* Address);
// Space-separated addresses into a new pool list (NULL text: none).
EFI_STATUS Ipv4ParseAddressList(const CHAR16* Text, EFI_IPv4_ADDRESS** List, UINT32* Count);
// Leading one bits of a contiguous mask (host order); 0 otherwise.
UINT32 Ipv4MaskToPrefix(UINT32 Mask);
