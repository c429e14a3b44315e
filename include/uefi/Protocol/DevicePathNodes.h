// Device-path node layouts (UEFI specification, chapter 10). Every struct is packed and has
// the size UEFI 2.10 gives; variable-length nodes are declared with their fixed part
// only and the data that follows is reached through the helpers at the end.
#pragma once

#include "uefi/Protocol/DevicePath.h"

// Subtypes not named in DevicePath.h.
inline constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
inline constexpr UINT8 MSG_1394_DP = 0x04;
inline constexpr UINT8 MSG_I2O_DP = 0x06;
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0f;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
inline constexpr UINT8 MSG_SASEX_DP = 0x16;
inline constexpr UINT8 MSG_UFS_DP = 0x19;
inline constexpr UINT8 MSG_SD_DP = 0x1a;
inline constexpr UINT8 MSG_BLUETOOTH_DP = 0x1b;
inline constexpr UINT8 MSG_WIFI_DP = 0x1c;
inline constexpr UINT8 MSG_EMMC_DP = 0x1d;
inline constexpr UINT8 MSG_BLUETOOTH_LE_DP = 0x1e;
inline constexpr UINT8 MSG_DNS_DP = 0x1f;
inline constexpr UINT8 MSG_NVDIMM_NAMESPACE_DP = 0x20;
inline constexpr UINT8 ACPI_NVDIMM_DP = 0x04;
inline constexpr UINT8 BBS_BBS_DP = 0x01;

// Vendor GUIDs UEFI 2.10 gives meaning to inside messaging vendor nodes.
inline constexpr EFI_GUID EFI_PC_ANSI_GUID = {0xe0c14753, 0xf9be, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID EFI_VT_100_GUID = {0xdfa66065, 0xb419, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID EFI_VT_100_PLUS_GUID = {0x7baec70b, 0x57e0, 0x4c76, {0x8e, 0x87, 0x2f, 0x9e, 0x28, 0x08, 0x83, 0x43}};
inline constexpr EFI_GUID EFI_VT_UTF8_GUID = {0xad15a0d6, 0x8bec, 0x4acf, {0xa0, 0x73, 0xd0, 0x1d, 0xe7, 0x7e, 0x2d, 0x88}};
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL = {0x37499a9d, 0x542f, 0x4c89, {0xa0, 0x26, 0x35, 0xda, 0x14, 0x20, 0x94, 0xe4}};
inline constexpr EFI_GUID DEVICE_PATH_MESSAGING_SAS = {0xd487ddb4, 0x008b, 0x11d9, {0xaf, 0xdc, 0x00, 0x10, 0x83, 0xff, 0xca, 0x4d}};

#pragma pack(push, 1)

// ---- Hardware ----
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct PCCARD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 FunctionNumber;
};
static_assert(sizeof(PCCARD_DEVICE_PATH) == 5);

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

// Hardware, messaging and media vendor nodes share this layout; vendor data follows.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);

struct BMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 InterfaceType;
  UINT8 BaseAddress[8];  // unaligned UINT64
};
static_assert(sizeof(BMC_DEVICE_PATH) == 13);

// ---- ACPI ----
// HID and CID hold a compressed EISA id: EISA_PNP_ID(0x0A03) for PNP0A03.
constexpr UINT32 EISA_PNP_ID(UINT32 pnp) { return (pnp << 16) | 0x41d0; }
inline constexpr UINT32 PNP_EISA_ID_CONST = 0x41d0;
inline constexpr UINT32 PNP_EISA_ID_MASK = 0xffff;

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

// Followed by three NUL-terminated ASCII strings: HIDSTR, UIDSTR, CIDSTR.
struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  UINT32 CID;
};
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16);

// Further _ADR values may follow, each a UINT32.
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
};
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);

struct ACPI_NVDIMM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NFITDeviceHandle;
};
static_assert(sizeof(ACPI_NVDIMM_DEVICE_PATH) == 8);

// ---- Messaging ----
struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;  // 0 primary, 1 secondary
  UINT8 SlaveMaster;       // 0 master, 1 slave
  UINT16 Lun;
};
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);

struct FIBRECHANNEL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 WWN;
  UINT64 Lun;
};
static_assert(sizeof(FIBRECHANNEL_DEVICE_PATH) == 24);

// WWN and LUN are big-endian byte arrays here.
struct FIBRECHANNELEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT8 WWN[8];
  UINT8 Lun[8];
};
static_assert(sizeof(FIBRECHANNELEX_DEVICE_PATH) == 24);

struct F1394_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 Guid;
};
static_assert(sizeof(F1394_DEVICE_PATH) == 16);

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6);

struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);

// Followed by the serial number, CHAR16 without a terminator.
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
};
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10);

struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
};
static_assert(sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH) == 5);

struct I2O_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Tid;
};
static_assert(sizeof(I2O_DEVICE_PATH) == 8);

struct INFINIBAND_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ResourceFlags;
  UINT8 PortGid[16];
  UINT64 ServiceId;
  UINT64 TargetPortId;
  UINT64 DeviceId;
};
static_assert(sizeof(INFINIBAND_DEVICE_PATH) == 48);

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;  // 0 manual, 1 stateless auto-configuration, 2 stateful
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
};
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);

struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;  // 0: the device's default
  UINT8 DataBits;
  UINT8 Parity;     // 0 default, 1 none, 2 even, 3 odd, 4 mark, 5 space
  UINT8 StopBits;   // 0 default, 1 one, 2 one and a half, 3 two
};
static_assert(sizeof(UART_DEVICE_PATH) == 19);

// Messaging vendor node with DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL.
struct UART_FLOW_CONTROL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  UINT32 FlowControlMap;  // 0 none, 1 hardware, 2 XON/XOFF
};
static_assert(sizeof(UART_FLOW_CONTROL_DEVICE_PATH) == 24);

// Messaging vendor node with DEVICE_PATH_MESSAGING_SAS.
struct SAS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  UINT32 Reserved;
  UINT64 SasAddress;
  UINT64 Lun;
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
};
static_assert(sizeof(SAS_DEVICE_PATH) == 44);

// Address and LUN are big-endian byte arrays.
struct SASEX_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SasAddress[8];
  UINT8 Lun[8];
  UINT16 DeviceTopology;
  UINT16 RelativeTargetPort;
};
static_assert(sizeof(SASEX_DEVICE_PATH) == 24);

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;  // 0xFFFF: attached directly
  UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
inline constexpr UINT16 SATA_HBA_DIRECT_CONNECT_FLAG = 0x8000;

// Followed by the target name, ASCII without a terminator. Lun is big-endian bytes in a UINT64.
struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;  // 0 TCP
  UINT16 LoginOption;
  UINT64 Lun;
  UINT16 TargetPortalGroupTag;
};
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18);
inline constexpr UINT16 ISCSI_LOGIN_OPTION_NO_HEADER_DIGEST = 0x0000;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_HEADER_DIGEST_USING_CRC32C = 0x0002;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_NO_DATA_DIGEST = 0x0000;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_DATA_DIGEST_USING_CRC32C = 0x0008;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_AUTHMETHOD_CHAP = 0x0000;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_AUTHMETHOD_NON = 0x0800;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_CHAP_BI = 0x0000;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_CHAP_UNI = 0x1000;

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;  // IEEE EUI-64
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);

// Followed by the URI, ASCII without a terminator.
struct URI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
};
static_assert(sizeof(URI_DEVICE_PATH) == 4);

struct UFS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Pun;
  UINT8 Lun;
};
static_assert(sizeof(UFS_DEVICE_PATH) == 6);

struct SD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};
static_assert(sizeof(SD_DEVICE_PATH) == 5);

struct EMMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};
static_assert(sizeof(EMMC_DEVICE_PATH) == 5);

struct BLUETOOTH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 BD_ADDR[6];
};
static_assert(sizeof(BLUETOOTH_DEVICE_PATH) == 10);

struct BLUETOOTH_LE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 BD_ADDR[6];
  UINT8 AddressType;  // 0 public, 1 random
};
static_assert(sizeof(BLUETOOTH_LE_DEVICE_PATH) == 11);

struct WIFI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SSId[32];
};
static_assert(sizeof(WIFI_DEVICE_PATH) == 36);

// Followed by one or more EFI_IP_ADDRESS (16 bytes each).
struct DNS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 IsIPv6;
};
static_assert(sizeof(DNS_DEVICE_PATH) == 5);

struct NVDIMM_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Uuid;
};
static_assert(sizeof(NVDIMM_NAMESPACE_DEVICE_PATH) == 20);

// ---- Media ----
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;  // 1-based; 0 names the whole disk
  UINT64 PartitionStart;   // in logical blocks
  UINT64 PartitionSize;    // in logical blocks
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;  // in 2048-byte sectors
  UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);

// Followed by the NUL-terminated path name, CHAR16; see FilePathName.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
};
static_assert(sizeof(FILEPATH_DEVICE_PATH) == 4);
inline constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = sizeof(FILEPATH_DEVICE_PATH);

struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);

// The addresses are unaligned UINT64 values, kept as UINT32 pairs (low word first).
struct MEDIA_RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 StartingAddr[2];
  UINT32 EndingAddr[2];
  EFI_GUID TypeGuid;
  UINT16 Instance;
};
static_assert(sizeof(MEDIA_RAM_DISK_DEVICE_PATH) == 38);

// ---- BIOS boot specification ----
// Followed by the NUL-terminated description, ASCII.
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
};
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8);
inline constexpr UINT16 BBS_TYPE_FLOPPY = 0x01;
inline constexpr UINT16 BBS_TYPE_HARDDRIVE = 0x02;
inline constexpr UINT16 BBS_TYPE_CDROM = 0x03;
inline constexpr UINT16 BBS_TYPE_PCMCIA = 0x04;
inline constexpr UINT16 BBS_TYPE_USB = 0x05;
inline constexpr UINT16 BBS_TYPE_EMBEDDED_NETWORK = 0x06;
inline constexpr UINT16 BBS_TYPE_BEV = 0x80;
inline constexpr UINT16 BBS_TYPE_UNKNOWN = 0xff;

// End node.
struct EFI_DEVICE_PATH_END_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
};
static_assert(sizeof(EFI_DEVICE_PATH_END_NODE) == 4);

#pragma pack(pop)

// Node header helpers.
constexpr void SetDevicePathNodeHeader(EFI_DEVICE_PATH_PROTOCOL* n, UINT8 type, UINT8 subType, UINT16 length) {
  n->Type = type;
  n->SubType = subType;
  n->Length[0] = UINT8(length);
  n->Length[1] = UINT8(length >> 8);
}
constexpr EFI_DEVICE_PATH_PROTOCOL MakeDevicePathHeader(UINT8 type, UINT8 subType, UINT16 length) {
  return EFI_DEVICE_PATH_PROTOCOL{type, subType, {UINT8(length), UINT8(length >> 8)}};
}
constexpr bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* n) {
  return n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
constexpr bool IsDevicePathEndType(const EFI_DEVICE_PATH_PROTOCOL* n) { return n->Type == END_DEVICE_PATH_TYPE; }

// The name inside a file-path node. The node may sit at any byte offset, so the characters
// are not necessarily aligned: copy them out rather than dereference through this pointer.
inline const UINT8* FilePathNameBytes(const FILEPATH_DEVICE_PATH* n) { return reinterpret_cast<const UINT8*>(n) + sizeof(*n); }
