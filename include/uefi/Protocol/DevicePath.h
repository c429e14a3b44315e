// EFI_DEVICE_PATH_PROTOCOL node header and node types (UEFI specification, chapter 10).
#pragma once

#include "uefi/Base.h"

// Defines the header that starts each device path node, plus the codes that identify nodes. A path
// is a run of variable-length nodes laid end to end; a reader checks Type, then SubType, and steps
// forward by the node length until it meets the end node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Kept as two bytes so the struct has alignment 1 and can overlay a node at any offset.
  UINT8 Length[2];  // little-endian, header included
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = {0xbc62157e, 0x3e33, 0x4fec, {0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf}};
// The loaded-image GUID above shares this struct but is not tied to it, so code wanting that path
// must name the GUID itself.
EFI_GUID_OF(EFI_DEVICE_PATH_PROTOCOL, EFI_DEVICE_PATH_PROTOCOL_GUID);

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
// Ends the whole path, whereas subtype 0x01 only separates one instance from the next in a
// multi-instance path.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Hardware subtypes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;
inline constexpr UINT8 HW_BMC_DP = 0x06;
// ACPI subtypes.
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;
// Messaging subtypes.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0b;
inline constexpr UINT8 MSG_IPv4_DP = 0x0c;
inline constexpr UINT8 MSG_IPv6_DP = 0x0d;
inline constexpr UINT8 MSG_UART_DP = 0x0e;
// Subtypes mean something only together with Type: a vendor node is 0x0a here, 0x04 under hardware
// and 0x03 under media.
inline constexpr UINT8 MSG_VENDOR_DP = 0x0a;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_ISCSI_DP = 0x13;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
// Media subtypes.
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// Joins the bytes low first: {0x2C, 0x01} gives 0x012C, or 300. The value is returned unchecked,
// so a caller walking a path must reject lengths below 4; a length of 0 would never advance.
constexpr UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* n) {
  return UINT16(n->Length[0] | (n->Length[1] << 8));
}
