// Boot-option discovery and the device descriptions it gives each option.
#include "setup/frontpage/BootDiscovery.h"

#include "setup/frontpage/LoadOptions.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DiskInfo.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/NvmExpressPassThru.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UsbIo.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// Set when a builder ran short of memory: its NULL then does not mean "not my device", and the
// description a later builder would give must not replace the real one.
BOOLEAN gDescriptionShort = FALSE;

// Builders must take their buffers through here rather than from the pool directly, so that a
// failed allocation is told apart from a device that the builder does not handle. The zeroed
// buffer also supplies terminators, which LoadFileDescription relies on.
VOID* DescriptionAllocate(UINTN Size) {
  VOID* buffer = PoolAllocateZeroed(Size);
  if (buffer == nullptr) gDescriptionShort = TRUE;
  return buffer;
}

// The length is put together from two bytes, low byte first, so the node needs no alignment. It
// counts the node's own header: bytes 0x0C, 0x00 give 12, of which 4 are the header.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

// The next node, or NULL when this one is the end or too short to step over (a walk stops
// rather than loop or run off).
const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (DevicePathIsEnd(Node) || NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + NodeLength(Node));
}

// Accepts NULL, so the result of NextNode can be tested directly, without a separate check for the
// end of a walk.
BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT8 Type, UINT8 SubType) {
  return Node != nullptr && Node->Type == Type && Node->SubType == SubType;
}

BOOLEAN GuidEqual(const EFI_GUID& A, const EFI_GUID& B) { return MemCompare(&A, &B, sizeof(EFI_GUID)) == 0; }

// Relies on WideSizeBytes counting the terminator, as the copy gets no other one on purpose. The
// caller owns the result.
CHAR16* WideDuplicate(const CHAR16* Text) {
  auto* copy = static_cast<CHAR16*>(DescriptionAllocate(WideSizeBytes(Text)));
  if (copy != nullptr) MemCopy(copy, Text, WideSizeBytes(Text));
  return copy;
}

// Bytes as characters, one per byte; Swap exchanges each pair (ATA strings put the first
// character of a word in its high byte).
VOID AppendBytes(CHAR16* Out, UINTN* At, const UINT8* Bytes, UINTN Count, BOOLEAN Swap) {
  // With Swap, i ^ 1 reads index 1, 0, 3, 2 and so on, so the bytes "BA" come out as "AB". Count
  // must then be even, or the last step reads one byte past the field.
  for (UINTN i = 0; i < Count; ++i) Out[(*At)++] = Bytes[Swap ? (i ^ 1) : i];
  // At is left on the terminator, not past it, so the next append or a separator overwrites it and
  // the text goes on without a gap.
  Out[*At] = 0;
}

// Two fixed fields of a device's data joined by a blank, blanks folded.
CHAR16* TwoFields(const UINT8* Data, UINTN FirstAt, UINTN FirstSize, UINTN SecondAt, UINTN SecondSize, BOOLEAN Swap) {
  // The two extra characters are the blank between the fields and the terminator.
  auto* text = static_cast<CHAR16*>(DescriptionAllocate((FirstSize + SecondSize + 2) * sizeof(CHAR16)));
  if (text == nullptr) return nullptr;
  UINTN at = 0;
  AppendBytes(text, &at, Data + FirstAt, FirstSize, Swap);
  text[at++] = u' ';
  AppendBytes(text, &at, Data + SecondAt, SecondSize, Swap);
  // A NUL inside a field ends the text there, as it would for any reader of the string.
  StripExtraSpaces(text);
  return text;
}

// Joins manufacturer, product and serial number strings. A device that offers none of the three
// gives NULL, which passes it on to the later builders.
CHAR16* UsbDescription(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_USB_IO_PROTOCOL* usb = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &usb))) return nullptr;
  EFI_USB_DEVICE_DESCRIPTOR device = {};
  if (EFI_ERROR(usb->UsbGetDeviceDescriptor(usb, &device))) return nullptr;
  const UINT8 ids[3] = {device.StrManufacturer, device.StrProduct, device.StrSerialNumber};
  CHAR16* parts[3] = {};
  UINTN size = sizeof(CHAR16);
  BOOLEAN any = FALSE;
  for (UINTN i = 0; i < 3; ++i) {
    // Index 0 in a USB descriptor means that the device has no such string, so it is not asked
    // for.
    EFI_STATUS status = ids[i] == 0 ? EFI_NOT_FOUND : usb->UsbGetStringDescriptor(usb, 0x0409, ids[i], &parts[i]);
    // Running short on a single string spoils the whole description: BootDescriptionMake sees the
    // flag and drops even a text built from the other parts, since a partly built name would
    // differ from the one given on another run.
    if (status == EFI_OUT_OF_RESOURCES) gDescriptionShort = TRUE;
    if (EFI_ERROR(status)) parts[i] = nullptr;
    if (parts[i] != nullptr && parts[i][0] != 0) any = TRUE;
    // Each part is counted with one character for a separator, even when it is missing. Lengths 4,
    // 5 and 0 give 1 + 5 + 6 + 1 = 13 characters, enough for the 11 of the text with its two
    // blanks and the terminator.
    size += (parts[i] != nullptr ? WideLength(parts[i]) : 0) * sizeof(CHAR16) + sizeof(CHAR16);
  }
  CHAR16* text = any ? static_cast<CHAR16*>(DescriptionAllocate(size)) : nullptr;
  // This loop runs even when there is no text, because the string buffers that the USB driver
  // allocated have to be freed either way.
  for (UINTN i = 0; i < 3; ++i) {
    if (text != nullptr) {
      if (i != 0) WideAppendBounded(text, size, u" ");
      if (parts[i] != nullptr) WideAppendBounded(text, size, parts[i]);
    }
    if (parts[i] != nullptr) Bs()->FreePool(parts[i]);
  }
  // A missing part leaves two blanks in a row or one at the front; folding them here keeps the gap
  // out of the name.
  if (text != nullptr) StripExtraSpaces(text);
  return text;
}

// Chooses the layout of the data by the interface GUID the driver reports. An interface not listed
// here gives NULL and leaves the device to a later builder.
CHAR16* DiskInfoDescription(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  EFI_DISK_INFO_PROTOCOL* info = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &info))) return nullptr;
  if (GuidEqual(info->Interface, EFI_DISK_INFO_IDE_INTERFACE_GUID) ||
      GuidEqual(info->Interface, EFI_DISK_INFO_AHCI_INTERFACE_GUID)) {
    UINT8 identify[512] = {};
    UINT32 size = sizeof(identify);
    // The size goes in as the buffer's capacity and comes back as the amount delivered. The model
    // field ends at byte 54 + 40 = 94, so anything shorter would leave part of the name unread.
    if (EFI_ERROR(info->Identify(info, identify, &size)) || size < 94) return nullptr;
    // Model number first, then serial number, both stored as ATA strings and therefore swapped.
    return TwoFields(identify, 54, 40, 20, 20, TRUE);
  }
  if (GuidEqual(info->Interface, EFI_DISK_INFO_SCSI_INTERFACE_GUID)) {
    UINT8 inquiry[96] = {};
    UINT32 size = sizeof(inquiry);
    // The vendor field takes bytes 8 to 15 and the product field bytes 16 to 31, hence the minimum
    // of 32. These are plain byte strings and need no swap.
    if (EFI_ERROR(info->Inquiry(info, inquiry, &size)) || size < 32) return nullptr;
    return TwoFields(inquiry, 8, 8, 16, 16, FALSE);
  }
  if (GuidEqual(info->Interface, EFI_DISK_INFO_SD_MMC_INTERFACE_GUID)) {
    // SD and eMMC devices get a fixed name taken from the path. The first messaging node decides:
    // if it is neither kind, the search ends there.
    for (const EFI_DEVICE_PATH_PROTOCOL* n = Path; n != nullptr && !DevicePathIsEnd(n); n = NextNode(n)) {
      if (n->Type != MESSAGING_DEVICE_PATH) continue;
      if (n->SubType == MSG_SD_DP) return WideDuplicate(u"SD Device");
      if (n->SubType == MSG_EMMC_DP) return WideDuplicate(u"eMMC Device");
      return nullptr;
    }
  }
  return nullptr;
}

CHAR16* NetworkDescription(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  EFI_LOAD_FILE_PROTOCOL* loadFile = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &loadFile))) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* n = Path;
  while (n != nullptr && !DevicePathIsEnd(n) && !IsNode(n, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) n = NextNode(n);
  // The loop above also stops at the end node or on NULL, so the node type is checked again, and
  // the length too, before the address is read.
  if (!IsNode(n, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP) || NodeLength(n) < sizeof(MAC_ADDR_DEVICE_PATH)) return nullptr;
  const auto* mac = reinterpret_cast<const MAC_ADDR_DEVICE_PATH*>(n);
  // From here the optional nodes are stepped over in a fixed order: VLAN, Wi-Fi, IPv4 or IPv6,
  // DNS, URI. Each test moves on only when its node is present, so a path lacking some of them
  // still lines up with the next test.
  n = NextNode(n);
  const VLAN_DEVICE_PATH* vlan = nullptr;
  if (IsNode(n, MESSAGING_DEVICE_PATH, MSG_VLAN_DP) && NodeLength(n) >= sizeof(VLAN_DEVICE_PATH)) {
    vlan = reinterpret_cast<const VLAN_DEVICE_PATH*>(n);
    n = NextNode(n);
  }
  if (IsNode(n, MESSAGING_DEVICE_PATH, MSG_WIFI_DP)) n = NextNode(n);
  // A path with no IP node at all is described as version 4.
  UINT32 version = 4;
  if (IsNode(n, MESSAGING_DEVICE_PATH, MSG_IPv4_DP)) {
    n = NextNode(n);
  } else if (IsNode(n, MESSAGING_DEVICE_PATH, MSG_IPv6_DP)) {
    version = 6;
    n = NextNode(n);
  }
  if (IsNode(n, MESSAGING_DEVICE_PATH, MSG_DNS_DP)) n = NextNode(n);
  const CHAR16* protocol = IsNode(n, MESSAGING_DEVICE_PATH, MSG_URI_DP) ? u"HTTP" : u"PXE";
  // Room for the longest result: "HTTPv6 (MAC:" takes 12 characters, the address 12, " VLAN65535"
  // 10, then the closing bracket and the terminator, 36 in all. Longer wording needs a larger
  // value.
  constexpr UINTN kChars = 36;
  auto* text = static_cast<CHAR16*>(DescriptionAllocate(kChars * sizeof(CHAR16)));
  if (text == nullptr) return nullptr;
  const UINT8* a = mac->MacAddress.Addr;
  UINT16 vlanId = 0;
  // Copied bytewise because fields inside a device path node may be unaligned.
  if (vlan != nullptr) MemCopy(&vlanId, &vlan->VlanId, sizeof(vlanId));
  if (vlan != nullptr)
    FormatWide(text, kChars * sizeof(CHAR16), u"%sv%d (MAC:%02X%02X%02X%02X%02X%02X VLAN%d)", protocol, version, a[0],
               a[1], a[2], a[3], a[4], a[5], static_cast<UINT32>(vlanId));
  else
    FormatWide(text, kChars * sizeof(CHAR16), u"%sv%d (MAC:%02X%02X%02X%02X%02X%02X)", protocol, version, a[0], a[1],
               a[2], a[3], a[4], a[5]);
  return text;
}

// Must come after NetworkDescription in the builder table: both need the load-file protocol, and
// this one takes the name from the first file path node.
CHAR16* LoadFileDescription(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  EFI_LOAD_FILE_PROTOCOL* loadFile = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &loadFile))) return nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* n = Path; n != nullptr && !DevicePathIsEnd(n); n = NextNode(n)) {
    if (!IsNode(n, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) continue;
    // The name may fill the node without a terminator: copy what the node holds.
    UINTN chars = (NodeLength(n) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
    // One character more than the node can hold, zeroed, guarantees a terminator. A node of length
    // 24 holds (24 - 4) / 2 = 10 characters, so 11 are allocated.
    auto* text = static_cast<CHAR16*>(DescriptionAllocate((chars + 1) * sizeof(CHAR16)));
    if (text == nullptr) return nullptr;
    MemCopy(text, reinterpret_cast<const UINT8*>(n) + sizeof(EFI_DEVICE_PATH_PROTOCOL), chars * sizeof(CHAR16));
    return text;
  }
  return nullptr;
}

CHAR16* NvmeDescription(EFI_HANDLE, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  // LocateDevicePath moves this pointer past the part of the path that belongs to the controller
  // it finds. The path itself is not written, which is why the cast is acceptable.
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
  EFI_HANDLE controller = nullptr;
  if (Path == nullptr ||
      EFI_ERROR(Bs()->LocateDevicePath(&EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &remaining, &controller)))
    return nullptr;
  // What remains after the controller must start with a namespace node; the description ends with
  // that namespace's number.
  if (!IsNode(remaining, MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP) ||
      NodeLength(remaining) < sizeof(NVME_NAMESPACE_DEVICE_PATH))
    return nullptr;
  UINT32 namespaceId = 0;
  MemCopy(&namespaceId, &reinterpret_cast<const NVME_NAMESPACE_DEVICE_PATH*>(remaining)->NamespaceId, sizeof(UINT32));
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* passThru = nullptr;
  if (EFI_ERROR(HandleProtocol(controller, &passThru))) return nullptr;
  constexpr UINT32 kIdentifySize = 4096;
  auto* data = static_cast<UINT8*>(DescriptionAllocate(kIdentifySize));
  if (data == nullptr) return nullptr;
  EFI_NVM_EXPRESS_COMMAND command = {};
  command.Cdw0 = 0x06;  // Identify
  // The request is for the controller's data and not for a namespace, so no namespace is named
  // here or in the PassThru call.
  command.Nsid = 0;
  command.Cdw10 = 1;  // the controller's data structure
  // Tells the driver that Cdw10 is filled in. A further command dword would need its own flag as
  // well.
  command.Flags = CDW10_VALID;
  EFI_NVM_EXPRESS_COMPLETION completion = {};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet = {};
  // The unit is 100 ns, so this allows 5 seconds.
  packet.CommandTimeout = 50000000;
  packet.TransferBuffer = data;
  packet.TransferLength = kIdentifySize;
  packet.QueueType = NVME_ADMIN_QUEUE;
  packet.NvmeCmd = &command;
  packet.NvmeCompletion = &completion;
  CHAR16* text = nullptr;
  if (!EFI_ERROR(passThru->PassThru(passThru, 0, &packet, nullptr))) {
    // Model 40, blank, serial 20, blank, up to 10 digits of a 32-bit namespace number, terminator:
    // 73 characters.
    constexpr UINTN kChars = 40 + 1 + 20 + 1 + 10 + 1;
    text = static_cast<CHAR16*>(DescriptionAllocate(kChars * sizeof(CHAR16)));
    if (text != nullptr) {
      UINTN at = 0;
      AppendBytes(text, &at, data + 24, 40, FALSE);
      text[at++] = u' ';
      AppendBytes(text, &at, data + 4, 20, FALSE);
      // Writes at the current end of the text, with the size reduced by what is already used.
      // Passing the full size would allow a write past the buffer.
      FormatWide(text + at, (kChars - at) * sizeof(CHAR16), u" %u", namespaceId);
      StripExtraSpaces(text);
    }
  }
  PoolFree(data);
  return text;
}

// Removable is written only on success, so the caller has to give it a starting value.
BOOLEAN BlockMedia(EFI_HANDLE Handle, BOOLEAN* Removable) {
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &blockIo)) || blockIo->Media == nullptr) return FALSE;
  *Removable = blockIo->Media->RemovableMedia;
  return TRUE;
}

// Whether only logical-unit nodes lie between Node and the end.
BOOLEAN OnlyUnitsFollow(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  // The walk starts after Node, so a node directly before the end counts as well. NextNode also
  // returns NULL on a node too short to step over; such a path never reaches its end node and
  // gives FALSE.
  for (const EFI_DEVICE_PATH_PROTOCOL* n = NextNode(Node); n != nullptr; n = NextNode(n)) {
    if (DevicePathIsEnd(n)) return TRUE;
    if (!IsNode(n, MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP)) return FALSE;
  }
  return FALSE;
}

// The last resort: it names the kind of device from its path and always has some answer, so its
// NULL can only mean that memory ran out.
CHAR16* FallbackDescription(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  BOOLEAN removable = FALSE;
  BOOLEAN hasBlock = BlockMedia(Handle, &removable);
  for (const EFI_DEVICE_PATH_PROTOCOL* n = Path; n != nullptr && !DevicePathIsEnd(n); n = NextNode(n)) {
    if (n->Type == ACPI_DEVICE_PATH && n->SubType == ACPI_DP && NodeLength(n) >= sizeof(ACPI_HID_DEVICE_PATH)) {
      UINT32 hid = 0;
      MemCopy(&hid, &reinterpret_cast<const ACPI_HID_DEVICE_PATH*>(n)->HID, sizeof(hid));
      // The upper half of a compressed EISA ID is the product number, so a HID of 0x060441D0
      // matches.
      if ((hid >> 16) == 0x0604) return WideDuplicate(u"Floppy");
    }
    if (IsNode(n, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP))
      return WideDuplicate(!hasBlock ? u"Misc Device" : removable ? u"Removable Disk" : u"Hard Drive");
    // Only the last real device node should name the device. A USB node followed by a logical unit
    // still counts, while one with a further device node behind it is passed over.
    if (n->Type == MESSAGING_DEVICE_PATH && OnlyUnitsFollow(n)) {
      switch (n->SubType) {
        case MSG_SCSI_DP:
          return WideDuplicate(u"SCSI Device");
        case MSG_ATAPI_DP:
        case MSG_SATA_DP:
          return WideDuplicate(removable ? u"DVD/CDROM" : u"Hard Drive");
        case MSG_USB_DP:
          return WideDuplicate(u"USB Device");
        default:
          break;
      }
    }
  }
  // No node decided it, so having a file system is what separates the last two names.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  return WideDuplicate(EFI_ERROR(HandleProtocol(Handle, &fs)) ? u"Misc Device" : u"Non-Block Boot Device");
}

using DescriptionBuilder = CHAR16* (*)(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL* Path);
// The order matters, as BootDescriptionMake takes the first text it gets. Builders that read the
// device's own strings or address stand before the generic one, and FallbackDescription has to
// stay last because nothing after it would be reached.
constexpr DescriptionBuilder BootDescriptionBuilders[] = {UsbDescription,      DiskInfoDescription, NetworkDescription,
                                                          LoadFileDescription, NvmeDescription,     FallbackDescription};

// ---- Candidates ----

struct Candidates {
  // Only the first Count entries are initialised; the rest, up to Capacity, are spare room and
  // must not be freed as records.
  LoadOptionRecord* Records = nullptr;
  UINTN Count = 0;
  UINTN Capacity = 0;
};

// Appends one boot option for Handle. FALSE means failure and ends the whole collection, while a
// handle without a device path is simply left out and counts as success.
BOOLEAN CandidateAdd(Candidates* List, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Handle);
  if (path == nullptr) return TRUE;
  if (List->Count == List->Capacity) {
    // Capacity grows 8, 16, 32 and so on. Records and Capacity change together, and only after the
    // resize has worked.
    UINTN capacity = List->Capacity == 0 ? 8 : List->Capacity * 2;
    auto* larger = static_cast<LoadOptionRecord*>(PoolResize(List->Capacity * sizeof(LoadOptionRecord),
                                                             capacity * sizeof(LoadOptionRecord), List->Records));
    if (larger == nullptr) return FALSE;
    List->Records = larger;
    List->Capacity = capacity;
  }
  CHAR16* description = BootDescriptionMake(Handle);
  if (description == nullptr) return FALSE;
  // The GUID stored as optional data is the mark by which IsDiscovered later recognises options
  // made here. Without it, SyncDiscoveredBootOptions would never remove them once their device is
  // gone.
  EFI_STATUS status = LoadOptionInit(&List->Records[List->Count], LoadOptionNumberUnassigned, LoadOptionTypeBoot,
                                     LOAD_OPTION_ACTIVE, description, path, &DISCOVERED_OPTION_GUID, sizeof(EFI_GUID));
  PoolFree(description);
  if (EFI_ERROR(status)) return FALSE;
  // Counted only once the record is complete, so that a clean-up after a failure frees no
  // half-made entry.
  ++List->Count;
  return TRUE;
}

// FALSE when memory ran out: the caller then changes nothing, since a partial list would make
// the options of the devices missing from it look stale.
// Handles of Protocol; FALSE when the list could not be had (none at all is a list).
BOOLEAN HandlesOf(const EFI_GUID* Protocol, EFI_HANDLE** Handles, UINTN* Count) {
  *Handles = nullptr;
  *Count = 0;
  // The output arguments are cleared beforehand, so a caller that reuses its variables for the
  // next protocol cannot free the previous buffer twice.
  EFI_STATUS status = Bs()->LocateHandleBuffer(ByProtocol, Protocol, nullptr, Count, Handles);
  if (status == EFI_NOT_FOUND) *Count = 0;
  return status == EFI_SUCCESS || status == EFI_NOT_FOUND;
}

// Gathers whole block devices, then file systems without block I/O, then load-file handles. The
// order shows in the result: it decides which of several equal names stays without a number and in
// what order new options are added.
BOOLEAN CollectCandidates(Candidates* List) {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  BOOLEAN complete = HandlesOf(&EFI_BLOCK_IO_PROTOCOL_GUID, &handles, &count);
  if (complete) {
    // Pass 0 takes removable media and pass 1 fixed media, so removable devices come first in the
    // list.
    for (UINTN pass = 0; pass < 2 && complete; ++pass) {
      for (UINTN i = 0; i < count && complete; ++i) {
        EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
        if (EFI_ERROR(HandleProtocol(handles[i], &blockIo)) || blockIo->Media == nullptr) continue;
        // Partitions are skipped; the whole device gets one option.
        if (blockIo->Media->LogicalPartition) continue;
        if ((blockIo->Media->RemovableMedia != FALSE) != (pass == 0)) continue;
        complete = CandidateAdd(List, handles[i]);
      }
    }
    if (handles != nullptr) Bs()->FreePool(handles);
  }
  complete = complete && HandlesOf(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &handles, &count);
  if (complete) {
    for (UINTN i = 0; i < count && complete; ++i) {
      EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
      // A handle that also has block I/O was already dealt with above, either as a device or as a
      // skipped partition.
      if (!EFI_ERROR(HandleProtocol(handles[i], &blockIo))) continue;
      complete = CandidateAdd(List, handles[i]);
    }
    if (handles != nullptr) Bs()->FreePool(handles);
  }
  complete = complete && HandlesOf(&EFI_LOAD_FILE_PROTOCOL_GUID, &handles, &count);
  if (complete) {
    for (UINTN i = 0; i < count && complete; ++i) {
      // Keeps the front menu itself from being offered as a boot option.
      if (IsOwnFirmwareFile(HandleDevicePath(handles[i]))) continue;
      complete = CandidateAdd(List, handles[i]);
    }
    if (handles != nullptr) Bs()->FreePool(handles);
  }
  return complete;
}

// ---- Unique descriptions: a map from text to how many candidates had it so far ----

struct TextCount {
  const CHAR16* Text;  // the candidate's original description (owned by the candidate)
  UINTN Seen;
};

// The FNV-1a scheme, taken per CHAR16 instead of per byte. Overflow simply wraps. The value only
// picks a starting slot, since equality is decided by WideCompare, so a collision costs time and
// not correctness.
UINT32 TextHash(const CHAR16* Text) {
  UINT32 h = 2166136261u;
  for (; *Text != 0; ++Text) h = (h ^ *Text) * 16777619u;
  return h;
}

// FALSE when memory ran out.
BOOLEAN MakeDescriptionsUnique(Candidates* List) {
  // With fewer than two candidates nothing can clash, and this also covers an empty list, whose
  // Records is NULL.
  if (List->Count < 2) return TRUE;
  // The slot count is a power of two, so that slots - 1 works as a mask, and at least twice the
  // number of candidates, so that probing always meets a free slot. Five candidates give 16 slots.
  UINTN slots = 4;
  while (slots < List->Count * 2) slots *= 2;
  auto* map = static_cast<TextCount*>(PoolAllocateZeroed(slots * sizeof(TextCount)));
  // The originals are kept until the end, since later candidates compare with them.
  auto* originals = static_cast<CHAR16**>(PoolAllocateZeroed(List->Count * sizeof(CHAR16*)));
  BOOLEAN ok = map != nullptr && originals != nullptr;
  for (UINTN i = 0; ok && i < List->Count; ++i) {
    LoadOptionRecord& r = List->Records[i];
    UINTN slot = TextHash(r.Description) & (slots - 1);
    while (map[slot].Text != nullptr && WideCompare(map[slot].Text, r.Description) != 0) slot = (slot + 1) & (slots - 1);
    if (map[slot].Text == nullptr) {
      map[slot].Text = r.Description;
      map[slot].Seen = 1;
      continue;
    }
    // The first holder of a text keeps it as it is. Three equal "UEFI USB Device" entries become
    // "UEFI USB Device", "UEFI USB Device 2" and "UEFI USB Device 3".
    UINTN seen = ++map[slot].Seen;
    // The extra 24 characters hold the blank and at most 10 digits with room to spare.
    UINTN size = WideSizeBytes(r.Description) + 24 * sizeof(CHAR16);
    auto* numbered = static_cast<CHAR16*>(PoolAllocateZeroed(size));
    if (numbered == nullptr) {
      ok = FALSE;
      break;
    }
    FormatWide(numbered, size, u"%s %d", r.Description, static_cast<UINT32>(seen));
    // The old text is saved before the record is pointed at the new one; otherwise nothing would
    // own it any more. The entry stays NULL for a record that keeps its description.
    originals[i] = r.Description;
    r.Description = numbered;
  }
  if (originals != nullptr)
    for (UINTN i = 0; i < List->Count; ++i) LoadOptionFreeReplaced(&List->Records[i], originals[i]);
  PoolFree(originals);
  PoolFree(map);
  return ok;
}

// The size is compared first, so shorter optional data is never read past its end. Options
// carrying other data are not ours and are left alone.
BOOLEAN IsDiscovered(const LoadOptionRecord& Record) {
  return Record.OptionalDataSize == sizeof(EFI_GUID) &&
         MemCompare(Record.OptionalData, &DISCOVERED_OPTION_GUID, sizeof(EFI_GUID)) == 0;
}

BOOLEAN StartsWithBbs(const EFI_DEVICE_PATH_PROTOCOL* Path) { return IsNode(Path, BBS_DEVICE_PATH, BBS_BBS_DP); }

}  // namespace

// Works in place, as out never runs ahead of in. "  A   B" becomes "A B"; a run of blanks at the
// end shrinks to one blank.
VOID StripExtraSpaces(CHAR16* Text) {
  if (Text == nullptr) return;
  UINTN out = 0;
  BOOLEAN blank = TRUE;  // drops leading blanks
  for (UINTN in = 0; Text[in] != 0; ++in) {
    if (Text[in] == u' ') {
      if (blank) continue;
      blank = TRUE;
    } else {
      blank = FALSE;
    }
    Text[out++] = Text[in];
  }
  Text[out] = 0;
}

// Tries the builders in table order and puts "UEFI " before the first text obtained. NULL means
// that memory ran out, which CandidateAdd treats as a failure of the whole list. The caller frees
// the result.
CHAR16* BootDescriptionMake(EFI_HANDLE Handle) {
  const EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Handle);
  // Cleared for each handle, so that a shortage met on an earlier one does not condemn this one.
  gDescriptionShort = FALSE;
  for (DescriptionBuilder builder : BootDescriptionBuilders) {
    CHAR16* text = builder(Handle, path);
    if (gDescriptionShort) {
      PoolFree(text);
      return nullptr;
    }
    if (text == nullptr) continue;
    // WideSizeBytes already includes the terminator, so only the five characters of the prefix are
    // added.
    UINTN size = WideSizeBytes(text) + 5 * sizeof(CHAR16);
    auto* full = static_cast<CHAR16*>(PoolAllocateZeroed(size));
    if (full != nullptr) {
      WideCopyBounded(full, size, u"UEFI ");
      WideAppendBounded(full, size, text);
    }
    PoolFree(text);
    return full;
  }
  return nullptr;
}

BOOLEAN IsOwnFirmwareFile(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (DevicePath == nullptr) return FALSE;
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePath);
  EFI_HANDLE volume = nullptr;
  if (EFI_ERROR(Bs()->LocateDevicePath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &remaining, &volume))) return FALSE;
  // Once the volume's part of the path is taken off, the next node must name a file in that
  // volume.
  if (!IsNode(remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      NodeLength(remaining) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return FALSE;
  EFI_GUID name;
  // The GUID is copied out because it may be unaligned inside the path.
  MemCopy(&name, &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(remaining)->FvFileName, sizeof(name));
  return GuidEqual(name, FRONT_MENU_FILE_GUID);
}

// Brings the stored boot options in line with the devices present: stale discovered options are
// deleted, missing ones added. Both lists must be complete before anything is changed, so every
// early return leaves the stored options untouched.
VOID SyncDiscoveredBootOptions() {
  Candidates list;
  if (!CollectCandidates(&list) || !MakeDescriptionsUnique(&list)) {
    if (list.Records != nullptr) LoadOptionArrayFree(list.Records, list.Count);
    return;
  }
  UINTN storedCount = 0;
  BOOLEAN complete = TRUE;
  LoadOptionRecord* stored = LoadOptionsReadAll(&storedCount, &complete);
  // An option this run could not read would look absent, and its device's candidate new.
  if (!complete) {
    if (stored != nullptr) LoadOptionArrayFree(stored, storedCount);
    LoadOptionArrayFree(list.Records, list.Count);
    return;
  }
  // Each side looked up in a hash index of the other (without memory for one, linearly).
  LoadOptionIndex index;
  LoadOptionIndexBuild(&index, list.Records, list.Count);
  for (UINTN i = 0; i < storedCount; ++i) {
    const LoadOptionRecord& r = stored[i];
    // Only options carrying the discovery mark may be deleted, and those whose path starts with a
    // BBS node are spared even then.
    if (!IsDiscovered(r) || StartsWithBbs(r.FilePath)) continue;
    // An index of all ones is the "not found" answer, so here the option's device is no longer
    // among the candidates.
    if (LoadOptionIndexFind(&index, &r) == ~UINTN(0)) DeleteLoadOption(r.OptionNumber, LoadOptionTypeBoot);
  }
  // The same index variable is used for the other direction, so its first contents have to be
  // released before it is built again.
  LoadOptionIndexFree(&index);
  LoadOptionIndexBuild(&index, stored, storedCount);
  for (UINTN i = 0; i < list.Count; ++i)
    if (LoadOptionIndexFind(&index, &list.Records[i]) == ~UINTN(0)) AddLoadOptionToOrder(&list.Records[i]);
  // The index was built over the stored array, so it is let go before that array is freed.
  LoadOptionIndexFree(&index);
  if (stored != nullptr) LoadOptionArrayFree(stored, storedCount);
  if (list.Records != nullptr) LoadOptionArrayFree(list.Records, list.Count);
}
