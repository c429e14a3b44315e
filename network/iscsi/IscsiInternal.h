// The iSCSI initiator's records and its routines shared between the driver, the login and
// CHAP: one session with one connection per started NIC.
#pragma once

#include <stddef.h>

#include "support/base/List.h"
#include "support/net/NetLib.h"
#include "uefi/Protocol/Dhcp4.h"
#include "uefi/Protocol/ExtScsiPassThru.h"
#include "uefi/Protocol/IscsiInitiatorName.h"
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID ISCSI_CONTROLLER_TAG_GUID = {0x4579b72d, 0x7ec4, 0x4dd4, {0x84, 0x86, 0x08, 0x3c, 0x86, 0xb1, 0x82, 0xa7}};
inline constexpr EFI_GUID ISCSI_AUTH_VARIABLE_GUID = {0x786ec0ac, 0x65ae, 0x4d1b, {0xb1, 0x37, 0x0d, 0x11, 0x0a, 0x48, 0x37, 0x97}};

inline constexpr UINTN ISCSI_NAME_MAX_SIZE = 224;
inline constexpr UINTN ISCSI_CHAP_NAME_SIZE = 127;
inline constexpr UINTN ISCSI_CHAP_SECRET_SIZE = 17;
// RFC 3720 asks for secrets of at least 96 bits where no IPsec protects the link.
inline constexpr UINTN ISCSI_CHAP_SECRET_MIN = 12;
inline constexpr UINTN ISCSI_CHAP_CHALLENGE_MAX = 1024;
inline constexpr UINTN ISCSI_CHAP_RESPONSE_SIZE = 16;
inline constexpr UINT32 ISCSI_LOGIN_MAX_RECV_SEGMENT = 8192;     // what we accept during login
inline constexpr UINT32 ISCSI_FULL_MAX_RECV_SEGMENT = 65536;     // the MaxRecvDataSegmentLength we declare
inline constexpr UINT64 ISCSI_WAIT_UNITS = 160000000;            // 16 s in 100 ns units
inline constexpr UINTN ISCSI_BHS_SIZE = 48;

#pragma pack(push, 1)
struct IscsiSessionConfigRecord {
  UINT8 Enabled;
  UINT8 InitiatorInfoFromDhcp;
  UINT8 LocalIp[4];
  UINT8 SubnetMask[4];
  UINT8 Gateway[4];
  UINT8 TargetInfoFromDhcp;
  CHAR8 TargetName[ISCSI_NAME_MAX_SIZE];
  UINT8 TargetIp[4];
  UINT16 TargetPort;
  UINT8 BootLun[8];
  UINT8 IsId[6];
};
struct IscsiAuthConfigRecord {
  UINT8 CHAPType;  // 0 none, 1 one way, 2 mutual
  CHAR8 CHAPName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 CHAPSecret[ISCSI_CHAP_SECRET_SIZE];
  CHAR8 ReverseCHAPName[ISCSI_CHAP_NAME_SIZE];
  CHAR8 ReverseCHAPSecret[ISCSI_CHAP_SECRET_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(IscsiSessionConfigRecord) == 259);
static_assert(offsetof(IscsiSessionConfigRecord, TargetName) == 15);
static_assert(offsetof(IscsiSessionConfigRecord, TargetIp) == 239);
static_assert(offsetof(IscsiSessionConfigRecord, TargetPort) == 243);
static_assert(offsetof(IscsiSessionConfigRecord, IsId) == 253);
static_assert(sizeof(IscsiAuthConfigRecord) == 289);
static_assert(offsetof(IscsiAuthConfigRecord, CHAPSecret) == 128);
static_assert(offsetof(IscsiAuthConfigRecord, ReverseCHAPName) == 145);
static_assert(offsetof(IscsiAuthConfigRecord, ReverseCHAPSecret) == 272);

inline constexpr UINT8 ISCSI_CHAP_NONE = 0, ISCSI_CHAP_UNI = 1, ISCSI_CHAP_MUTUAL = 2;

struct IscsiChapState {
  UINT32 InIdentifier;
  UINT8 InChallenge[ISCSI_CHAP_CHALLENGE_MAX];
  UINT32 InChallengeLength;
  UINT8 ChapResponse[ISCSI_CHAP_RESPONSE_SIZE];
  UINT32 OutIdentifier;
  UINT8 OutChallenge[ISCSI_CHAP_CHALLENGE_MAX];
  UINT32 OutChallengeLength;
};

enum IscsiSessionState : UINT8 { SessionFresh = 0, SessionLoggedIn = 1, SessionFailed = 2 };

struct IscsiSession {
  UINT32 Signature;
  IscsiSessionConfigRecord Config;
  UINT8 PrimaryDns[4], SecondaryDns[4], DhcpServer[4];
  IscsiAuthConfigRecord AuthConfig;
  IscsiChapState Chap;
  CHAR8 InitiatorName[ISCSI_NAME_MAX_SIZE];
  UINT64 InitiatorNameSize;
  UINT8 State;
  UINT8 Isid[6];
  UINT16 Tsih;
  UINT32 CmdSN, ExpCmdSN, MaxCmdSN;
  UINT32 InitiatorTaskTag;
  UINT16 NextCid;
  ListLink Connections;
  UINT32 ConnectionCount;
  ListLink Tasks;
  UINT16 TargetPortalGroupTag;
  UINT32 MaxConnections;
  UINT8 InitialR2T, ImmediateData;
  UINT32 MaxBurstLength, FirstBurstLength;
  UINT32 DefaultTime2Wait, DefaultTime2Retain;
  UINT16 MaxOutstandingR2T;
  UINT8 DataPDUInOrder, DataSequenceInOrder;
  UINT8 ErrorRecoveryLevel;
};
inline constexpr UINT32 ISCSI_SESSION_SIGNATURE = Signature32('I', 'S', 'S', 'N');

struct IscsiConnection {
  UINT32 Signature;
  ListLink Link;
  EFI_EVENT TimeoutEvent;
  IscsiSession* Session;
  UINT8 CurrentStage;
  UINT8 NextStage;
  UINT8 AuthStep;
  UINT8 Continue;
  UINT8 TransitRequested;
  UINT16 Cid;
  UINT32 ExpStatSN;
  PacketBufferQueue ReceiveQueue;
  TcpChannel Channel;
  UINT32 MaxRecvDataSegmentLength;  // the target's limit for what we send
  UINT32 OwnRecvLimit;              // the longest data segment we accept now
  // The target answered our operational keys without moving on: later requests of the stage
  // carry none (a key is never negotiated twice) and an empty answer is taken.
  UINT8 OperationalAnswered;
};
inline constexpr UINT32 ISCSI_CONNECTION_SIGNATURE = Signature32('I', 'S', 'C', 'N');

struct IscsiDriverContext {
  UINT32 Signature;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE Controller;
  UINTN TagAnchor;
  EFI_HANDLE TcpChild;
  EFI_EVENT ExitBootEvent;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThru;
  EFI_EXT_SCSI_PASS_THRU_MODE PassThruMode;
  EFI_HANDLE ChildHandle;
  EFI_DEVICE_PATH_PROTOCOL* ChildDevicePath;
  IscsiSession Session;
};
inline constexpr UINT32 ISCSI_DRIVER_CONTEXT_SIGNATURE = Signature32('I', 'S', 'D', 'A');

inline IscsiDriverContext* ContextFromSession(IscsiSession* Session) {
  return reinterpret_cast<IscsiDriverContext*>(reinterpret_cast<UINT8*>(Session) - offsetof(IscsiDriverContext, Session));
}

// Writes IscsiSessionDefaults into the session; KeepState leaves State and the lists alone.
VOID IscsiSessionSetDefaults(IscsiSession* Session, BOOLEAN KeepState);

// ---- Text keys ----
struct IscsiKeyValue {
  ListLink Link;
  CHAR8* Key;
  CHAR8* Value;
};
struct IscsiKeyValueList {
  ListLink Head;
};
// Splits key=value texts, each ended by a zero byte inside Length; Data is changed in place.
// NULL on a malformed text (no '=', or a last value without its terminator) or no memory.
IscsiKeyValueList* IscsiTextKeysParse(CHAR8* Data, UINT32 Length);
// Unlinks the first entry with Key and returns its value; NULL when none is left.
CHAR8* IscsiTextKeyTake(IscsiKeyValueList* List, const CHAR8* Key);
VOID IscsiTextKeysFree(IscsiKeyValueList* List);
// Appends key=value and its terminator to the PDU in Pdu and grows DataSegmentLength.
EFI_STATUS IscsiTextKeyAppend(PacketBuffer* Pdu, const CHAR8* Key, const CHAR8* Value);

EFI_STATUS IscsiStringToIpv4(const CHAR8* Text, UINT8* Address);
EFI_STATUS IscsiCheckStatSN(UINT32* ExpStatSN, UINT32 StatSN);
VOID IscsiUpdateCmdWindow(IscsiSession* Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN);
// The operational answer of the target, applied to the session and connection.
EFI_STATUS IscsiNegotiate(IscsiConnection* Connection, IscsiKeyValueList* Keys);
// The TargetAddress values of a redirection: EFI_MEDIA_CHANGED with the new portal in Config.
EFI_STATUS IscsiRedirect(IscsiSession* Session, IscsiKeyValueList* Keys);

// ---- Wire helpers ----
inline UINT32 Be24(const UINT8* P) { return UINT32(P[0]) << 16 | UINT32(P[1]) << 8 | P[2]; }
inline UINT32 Be32(const UINT8* P) { return UINT32(P[0]) << 24 | UINT32(P[1]) << 16 | UINT32(P[2]) << 8 | P[3]; }
inline UINT16 Be16(const UINT8* P) { return UINT16(P[0] << 8 | P[1]); }
inline VOID PutBe32(UINT8* P, UINT32 V) {
  P[0] = UINT8(V >> 24); P[1] = UINT8(V >> 16); P[2] = UINT8(V >> 8); P[3] = UINT8(V);
}
inline VOID PutBe24(UINT8* P, UINT32 V) { P[0] = UINT8(V >> 16); P[1] = UINT8(V >> 8); P[2] = UINT8(V); }
inline VOID PutBe16(UINT8* P, UINT16 V) { P[0] = UINT8(V >> 8); P[1] = UINT8(V); }
// The first (contiguous) bytes of a PDU buffer built or received here.
inline UINT8* PduBytes(PacketBuffer* Pdu) { return Pdu->SegmentCount ? Pdu->Segments[0].Head : nullptr; }

struct IscsiDataInContext {
  UINT8* Buffer;
  UINT32 Length;
};
// One PDU: header, then the data without its pad, in one contiguous buffer.
EFI_STATUS IscsiPduReceive(IscsiConnection* Connection, PacketBuffer** Pdu, IscsiDataInContext* DataIn, EFI_EVENT Timeout);

// ---- SCSI commands ----
// One running command; there is never more than one, as every command runs to completion.
struct IscsiTask {
  ListLink Link;
  UINT32 ExpDataSN;  // of Data-In and R2T alike
  UINT8 Completed;
  UINT32 InitiatorTaskTag;
  UINT32 CmdSN;
  UINT32 TargetTransferTag;
  UINT32 BufferOffset;   // of the next Data-Out byte
  UINT32 DesiredLength;  // still to send in the current sequence
  IscsiConnection* Connection;
};
inline constexpr UINT8 ISCSI_DIRECTION_READ = 0, ISCSI_DIRECTION_WRITE = 1, ISCSI_DIRECTION_BIDIRECTIONAL = 2;

EFI_STATUS IscsiIssueCommand(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* PassThru, UINT8* Target, UINT64 Lun,
                             EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);
// Sends the Data-Out sequence the task describes, from Data.
EFI_STATUS IscsiSendDataOut(const UINT8* Data, UINT64 Lun, IscsiTask* Task);
// A buffer over the caller's bytes padded with zeros to a multiple of 4; freeing it frees
// nothing of the caller's.
PacketBuffer* IscsiPaddedDataBuffer(const UINT8* Data, UINT32 Length);

inline IscsiDriverContext* ContextFromPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* PassThru) {
  return reinterpret_cast<IscsiDriverContext*>(reinterpret_cast<UINT8*>(PassThru) - offsetof(IscsiDriverContext, PassThru));
}

// The pass-thru members of a started controller.
EFI_STATUS EFIAPI IscsiPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Event);
EFI_STATUS EFIAPI IscsiGetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target, UINT64* Lun);
EFI_STATUS EFIAPI IscsiBuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                       EFI_DEVICE_PATH_PROTOCOL** DevicePath);
EFI_STATUS EFIAPI IscsiGetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                    UINT8** Target, UINT64* Lun);
EFI_STATUS EFIAPI IscsiResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
EFI_STATUS EFIAPI IscsiResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun);
EFI_STATUS EFIAPI IscsiGetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target);

// ---- Boot firmware table ----
inline constexpr UINT32 ISCSI_IBFT_SIZE = 2048, ISCSI_IBFT_HEADER_SIZE = 48;
struct IbftNic {
  const IscsiSession* Session;
  UINT8 Mac[6];
  UINT16 VlanId;
  UINT16 PciLocation;  // bus << 8 | device << 3 | function, 0 without PCI I/O
};
// The prefix length of a contiguous mask; 0 for 0.0.0.0 and for a mask with a gap.
UINT8 IscsiNetmaskPrefix(const UINT8* Mask);
VOID IbftIpv4Mapped(const UINT8* Ipv4, UINT8* Out);
// Puts a string and its terminator below *Heap, never below Floor, and records {length,
// offset} at Field. FALSE (nothing written) when it does not fit.
BOOLEAN IbftPutString(UINT8* Table, UINT32* Heap, UINT32 Floor, const CHAR8* Bytes, UINT16 Length, UINT8* Field);
// The whole table (ISCSI_IBFT_SIZE bytes) for the NICs in order, checksum included; NICs that
// no longer fit are left out. Returns how many it holds.
UINTN IbftFill(UINT8* Table, const UINT8* OemId, const UINT8* OemTableId, const IbftNic* Nics, UINTN Count);
// Replaces the installed table by one for every started controller; none when none is left.
VOID PublishBootFirmwareTable(EFI_HANDLE Image);

// ---- Login ----
EFI_STATUS IscsiLoginRun(IscsiDriverContext* Context);
EFI_STATUS IscsiLoginExchange(IscsiConnection* Connection);
EFI_STATUS IscsiSessionDrop(IscsiSession* Session);

// ---- CHAP ----
EFI_STATUS IscsiChapStep(IscsiConnection* Connection, PacketBuffer* Pdu);
EFI_STATUS IscsiChapCheck(IscsiConnection* Connection, IscsiKeyValueList* Keys);
EFI_STATUS IscsiChapResponse(UINT32 Identifier, const CHAR8* Secret, UINTN SecretLength, const UINT8* Challenge,
                             UINTN ChallengeLength, UINT8* Response);
EFI_STATUS ChapRandomBytes(UINT8* Buffer, UINTN Count);
EFI_STATUS IscsiBinToHex(const UINT8* Binary, CHAR8* Text, UINTN* TextSize);
// Decodes at most *Length bytes; EFI_BAD_BUFFER_SIZE when the text holds more digits than fit.
EFI_STATUS IscsiHexToBinary(UINT8* Binary, UINT32* Length, const CHAR8* Text);

// ---- Names ----
EFI_STATUS IscsiNameNormalize(CHAR8* Name, UINTN Length);

// ---- Settings in text and from DHCP ----
inline constexpr UINTN ISCSI_IPV4_TEXT_SIZE = 16, ISCSI_LUN_TEXT_SIZE = 21, ISCSI_ISID_TEXT_SIZE = 13;  // characters
// Up to four groups of 1 to 4 hex digits joined by '-', each a big-endian pair of LUN bytes;
// an empty text is LUN 0. EFI_INVALID_PARAMETER for anything else (nothing written).
EFI_STATUS IscsiLunFromString(const CHAR8* Text, UINT8* Lun);
// The groups in upper case without leading zeros, trailing zero groups left out.
VOID IscsiLunToText(const UINT8* Lun, CHAR16* Text);
VOID IscsiIsidToText(CHAR16* Text, const UINT8* Isid);
VOID IscsiIpv4ToText(const UINT8* Ip, CHAR16* Text);
// "iscsi:server:protocol:port:lun:target" (Length bytes, not terminated) into the target
// fields of Config, which changes only on success. EFI_NOT_FOUND when it is no iSCSI path.
EFI_STATUS IscsiRootPathApply(const CHAR8* Data, UINTN Length, IscsiSessionConfigRecord* Config);
// The DHCP4 callback: an offer whose root path does not apply to Context (the Config) is
// passed over (EFI_NOT_READY).
EFI_STATUS EFIAPI IscsiRootPathParse(EFI_DHCP4_PROTOCOL* This, VOID* Context, EFI_DHCP4_STATE State,
                                     EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET* Packet, EFI_DHCP4_PACKET** NewPacket);
// Addresses, DNS servers, the DHCP server and, when asked, the target from a lease taken on
// Controller; the DHCP4 child is gone again on return.
EFI_STATUS IscsiDhcpStep(EFI_HANDLE Image, EFI_HANDLE Controller, IscsiSession* Session);

// ---- The NICs configured before ----
inline constexpr EFI_GUID ISCSI_CONFIG_FORMSET_GUID = {0x6456ed61, 0x3579, 0x41c9, {0x8a, 0x26, 0x0a, 0x0b, 0xd6, 0x2b, 0x78, 0xfc}};
inline constexpr const CHAR16* ISCSI_DEVICE_LIST_NAME = u"iSCSIDeviceList";
inline constexpr UINTN ISCSI_MAC_STRING_SIZE = 40;  // characters
#pragma pack(push, 1)
struct IscsiDeviceListEntry {
  UINT8 Mac[32];
  UINT8 HwAddressSize;
  UINT16 VlanId;
};
#pragma pack(pop)
static_assert(sizeof(IscsiDeviceListEntry) == 35);
// The entry count of a device-list variable of Size bytes; 0 when the count claims more
// entries than the bytes hold.
UINTN IscsiDeviceListCheck(const UINT8* Data, UINTN Size);
// Deletes both variables of every listed NIC no managed-network service stands for any more,
// then lists the present ones. Without such a service nothing changes (EFI_NOT_FOUND).
EFI_STATUS IscsiDeviceListReconcile(EFI_HANDLE Image);
