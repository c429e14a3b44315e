// The protocol dumpers of dh -v and the helpers they share. Interfaces come from
// OpenProtocol (get-protocol, the shell image as agent) unless noted; any failure gives NULL.
#include "ProtocolStrings.h"
#include "shell/core/info/ShellInfo.h"
#include "shell/core/info/internal/Dumpers.h"
#include "support/base/BaseLib.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/AdapterInformation.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/BusSpecificDriverOverride.h"
#include "uefi/Protocol/DebugSupport.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverSupportedEfiVersion.h"
#include "uefi/Protocol/Edid.h"
#include "uefi/Protocol/FirmwareManagement.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/PartitionInfo.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/PciRootBridgeIo.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/Protocol/UsbIo.h"

namespace {

// The GUID defaults to the one that belongs to T; callers name it when one layout serves several
// protocols. The interface is borrowed from the handle: an open with the get-protocol attribute
// needs no matching close.
template <class T>
T* Open(EFI_HANDLE Handle, const EFI_GUID& Guid = ProtocolGuid<T>, EFI_HANDLE Agent = gImage.ImageHandle) {
  VOID* interface = nullptr;
  EFI_STATUS status = gImage.BootServices->OpenProtocol(Handle, &Guid, &interface, Agent, nullptr,
                                                       EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(status) ? nullptr : static_cast<T*>(interface);
}

// Appends the package string Id, filled with the arguments, to Text (freed and replaced). The
// id is a UINTN: a parameter that undergoes promotion cannot come before "...".
// A missing string leaves Text as it was.
CHAR16* EFIAPI AppendString(CHAR16* Text, UINTN Id, ...) {
  // Text is used up by the call, so callers must go on with the returned pointer, as in text =
  // AppendString(text, ...). A null Text starts a new string.
  CHAR16* format = ProtocolInfoString(Id);
  if (format == nullptr) return Text;
  PrintVaList args;
  PRINT_VA_START(args, Id);
  CHAR16* result = FormatAppendArgs(Text, format, args);
  PRINT_VA_END(args);
  PoolFree(format);
  // If formatting fails, the old text is kept, so a dump loses one item and not everything before
  // it.
  if (result == nullptr) return Text;
  PoolFree(Text);
  return result;
}

// The same ownership rule as AppendString, with the format given directly instead of by string id.
CHAR16* EFIAPI AppendText(CHAR16* Text, const CHAR16* Format, ...) {
  PrintVaList args;
  PRINT_VA_START(args, Format);
  CHAR16* result = FormatAppendArgs(Text, Format, args);
  PRINT_VA_END(args);
  if (result == nullptr) return Text;
  PoolFree(Text);
  return result;
}

// Indexed by the numeric memory type, so the order is fixed. The null at index 14 keeps the last
// name in its place, and MemoryTypeName gives no name for it.
constexpr const CHAR16* kMemoryTypeNames[] = {
    u"EfiReservedMemoryType",  u"EfiLoaderCode",          u"EfiLoaderData",
    u"EfiBootServicesCode",    u"EfiBootServicesData",    u"EfiRuntimeServicesCode",
    u"EfiRuntimeServicesData", u"EfiConventionalMemory",  u"EfiUnusableMemory",
    u"EfiACPIReclaimMemory",   u"EfiACPIMemoryNVS",       u"EfiMemoryMappedIO",
    u"EfiMemoryMappedIOPortSpace", u"EfiPalCode",         nullptr,
    u"EfiMaxMemoryType",
};

// Dumpers return pool strings that their caller frees, so a fixed name has to be copied and never
// returned as a literal.
CHAR16* WideDuplicate(const CHAR16* Text) { return static_cast<CHAR16*>(PoolDuplicate(WideSizeBytes(Text), Text)); }

// ---- Device paths ----

CHAR16* DevicePathText(EFI_HANDLE Handle, const EFI_GUID& Guid, BOOLEAN Verbose) {
  auto* path = Open<EFI_DEVICE_PATH_PROTOCOL>(Handle, Guid);
  if (path == nullptr) return nullptr;
  CHAR16* text = DevicePathToTextString(path, TRUE, TRUE);
  // The path is not used after its conversion to text, so it can be closed here, before the text
  // is checked.
  gImage.BootServices->CloseProtocol(Handle, &Guid, gImage.ImageHandle, nullptr);
  if (text == nullptr) return nullptr;
  const CHAR16* lead = u"";
  // shown points into text, so the result must be formatted before text is freed.
  const CHAR16* shown = DevicePathDumpOfText(text, Verbose, &lead);
  CHAR16* result = AppendText(nullptr, u"%s%s", lead, shown);
  PoolFree(text);
  return result;
}

// ---- Loaded image ----

// The user-interface section of the file FilePath names inside a firmware volume.
CHAR16* FvFileName(EFI_HANDLE DeviceHandle, const EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  // Type 4 with subtype 6 is the media node for a file in a firmware volume; a path that starts
  // with any other node has no such name.
  if (FilePath == nullptr || FilePath->Type != 4 || FilePath->SubType != 6) return nullptr;
  auto* fv = Open<EFI_FIRMWARE_VOLUME2_PROTOCOL>(DeviceHandle);
  if (fv == nullptr) return nullptr;
  EFI_GUID file;
  // The file's GUID follows the node's 4-byte header. It is copied out because a device path node
  // need not be aligned for an EFI_GUID.
  MemCopy(&file, reinterpret_cast<const UINT8*>(FilePath) + 4, sizeof(file));
  VOID* section = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // section is null on entry, which asks ReadSection to allocate the buffer; it is freed below.
  EFI_STATUS status = fv->ReadSection(fv, &file, 0x15, 0, &section, &size, &authentication);
  if (EFI_ERROR(status)) return nullptr;
  // The section body is a UTF-16 name; make sure it ends inside the buffer.
  UINTN characters = size / sizeof(CHAR16);
  // One zeroed character more than the section holds guarantees a terminator. A size of 9 bytes
  // gives 4 characters of text and room for 5; the odd byte is dropped.
  CHAR16* name = static_cast<CHAR16*>(PoolAllocateZeroed((characters + 1) * sizeof(CHAR16)));
  if (name != nullptr) MemCopy(name, section, characters * sizeof(CHAR16));
  PoolFree(section);
  return name;
}

}  // namespace

// Takes over Text and returns its replacement, like AppendText. Each row shows up to 16 bytes,
// first as hex and then as characters, and the row offsets count from 0 at Data.
CHAR16* AppendHexDump(CHAR16* Text, UINTN Indent, UINTN Offset, UINTN Size, const VOID* Data) {
  (void)Indent;
  (void)Offset;
  const auto* bytes = static_cast<const UINT8*>(Data);
  constexpr CHAR8 kHex[] = "0123456789ABCDEF";
  for (UINTN line = 0; line < Size; line += 16) {
    CHAR8 hex[16 * 3 + 1] = {};
    CHAR8 chars[17] = {};
    // The last row may be short: with Size 20 the second row has 4 bytes. The fixed field width in
    // the format keeps its character column lined up.
    UINTN count = Size - line < 16 ? Size - line : 16;
    for (UINTN i = 0; i < count; ++i) {
      UINT8 b = bytes[line + i];
      // Each byte takes three places: 0x3F becomes "3F" and a separator, which is a dash after the
      // eighth byte to split the row in the middle.
      hex[i * 3] = kHex[b >> 4];
      hex[i * 3 + 1] = kHex[b & 15];
      hex[i * 3 + 2] = i == 7 ? '-' : ' ';
      // Only 0x20 to 0x7A are shown as themselves; other bytes become dots, so control characters
      // cannot disturb the output.
      chars[i] = (b >= 0x20 && b <= 0x7A) ? CHAR8(b) : '.';
    }
    Text = AppendText(Text, u"%*a%08X: %-48a *%a*\r\n", UINT64(4), "", UINT64(line), hex, chars);
  }
  return Text;
}

// The result is a pool copy for the caller to free, or null for a type beyond the table or at its
// gap.
CHAR16* MemoryTypeName(UINT32 Type) {
  if (Type >= sizeof(kMemoryTypeNames) / sizeof(kMemoryTypeNames[0]) || kMemoryTypeNames[Type] == nullptr)
    return nullptr;
  return WideDuplicate(kMemoryTypeNames[Type]);
}

const CHAR16* DevicePathDumpOfText(const CHAR16* Text, BOOLEAN Verbose, const CHAR16** Lead) {
  return DevicePathDumpOfTextLength(Text, WideLength(Text), Verbose, Lead);
}

// The result points into Text and is not a new string. In the short form a text of 40 characters
// gives the lead ".." and the last 28 characters, 30 in all, while one of exactly 30 is shown
// whole. Length must be the real length, as the tail is counted back from it.
const CHAR16* DevicePathDumpOfTextLength(const CHAR16* Text, UINTN Length, BOOLEAN Verbose, const CHAR16** Lead) {
  *Lead = Verbose ? u"  " : (Length > 30 ? u".." : u"");
  return !Verbose && Length > 30 ? Text + Length - 28 : Text;
}

// The GUID is judged by the dumper its table row names, so the table stays the single place that
// says which protocols are device paths. The loaded image device path has a dumper of its own and
// gives FALSE.
BOOLEAN ProtocolDumpIsDevicePath(const EFI_GUID* Guid) {
  const ProtocolInfoEntry* row = Guid != nullptr ? ProtocolInfoByGuid(Guid) : nullptr;
  return row != nullptr && row->Dumper == DumpDevicePath;
}

CHAR16* DumpDevicePath(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return DevicePathText(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, Verbose);
}

CHAR16* DumpImageDevicePath(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return DevicePathText(Handle, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, Verbose);
}

CHAR16* DumpLoadedImage(EFI_HANDLE Handle, BOOLEAN Verbose) {
  auto* image = Open<EFI_LOADED_IMAGE_PROTOCOL>(Handle);
  if (image == nullptr) return nullptr;
  // A file in a firmware volume is shown by its user-interface name; when there is none, the text
  // of its device path takes its place.
  CHAR16* name = FvFileName(image->DeviceHandle, image->FilePath);
  if (name == nullptr) name = DevicePathToTextString(image->FilePath, TRUE, TRUE);
  // The short form is just the name, and its ownership passes to the caller.
  if (!Verbose) return name;
  CHAR16* text = nullptr;
  if (name != nullptr) text = AppendString(text, STR_LOADED_IMAGE_NAME, name);
  // Converted anew even when name already holds the path's text, because the two strings are freed
  // separately.
  CHAR16* path = DevicePathToTextString(image->FilePath, TRUE, TRUE);
  CHAR16* code = MemoryTypeName(image->ImageCodeType);
  CHAR16* data = MemoryTypeName(image->ImageDataType);
  // The debug file name points into the loaded image itself, so unlike path, code and data it is
  // not freed afterwards.
  text = AppendString(text, STR_LOADED_IMAGE_INFO, UINT64(image->Revision), image->ParentHandle, image->SystemTable,
                      image->DeviceHandle, path, ImageDebugFileName(image->ImageBase, image->ImageSize),
                      UINT64(image->LoadOptionsSize), image->LoadOptions, image->ImageBase, image->ImageSize, code,
                      data, reinterpret_cast<VOID*>(image->Unload));
  PoolFree(path);
  PoolFree(code);
  PoolFree(data);
  PoolFree(name);
  return text;
}

CHAR16* DumpBusSpecificDriverOverride(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto* bsdo = Open<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL>(Handle);
  if (bsdo == nullptr) return nullptr;
  auto* numberOf = ShellInfoStateGet()->Hooks.HandleToNumber;
  CHAR16* text = nullptr;
  // Null asks GetDriver for the first driver. Each later call takes the handle returned before and
  // steps to the next one, so driver must not be changed inside the loop.
  EFI_HANDLE driver = nullptr;
  while (!EFI_ERROR(bsdo->GetDriver(bsdo, &driver))) {
    auto* image = Open<EFI_LOADED_IMAGE_PROTOCOL>(driver);
    // A handle without a loaded image ends the list; the drivers found so far are still returned.
    if (image == nullptr) break;
    CHAR16* path = DevicePathToTextString(image->FilePath, TRUE, TRUE);
    // Without the numbering hook the driver is listed with the number 0.
    text = AppendString(text, STR_BSDO_DRIVER, numberOf != nullptr ? numberOf(driver) : 0, path);
    PoolFree(path);
  }
  return text;
}

// The version is short enough that the brief and the verbose form are the same.
CHAR16* DumpSupportedSpecVersion(EFI_HANDLE Handle, BOOLEAN Verbose) {
  (void)Verbose;
  auto* version = Open<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL>(Handle);
  if (version == nullptr) return nullptr;
  return AppendText(nullptr, u"0x%08x", UINT64(version->FirmwareVersion));
}

CHAR16* DumpSimpleTextOut(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto* out = Open<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(Handle);
  if (out == nullptr || out->Mode == nullptr) return nullptr;
  // A growing string: mode lines with large numbers never run out of room.
  CHAR16* text = AppendString(nullptr, STR_SIMPLE_TEXT_OUT_HEAD, out, UINT64(UINT32(out->Mode->Attribute)));
  for (INT32 i = 0; i < out->Mode->MaxMode; ++i) {
    UINTN columns = 0, rows = 0;
    // A mode that QueryMode refuses still gets its row, with -1 for both columns and rows, so the
    // mode numbers in the list have no gaps.
    INT64 c = -1, r = -1;
    if (!EFI_ERROR(out->QueryMode(out, UINTN(i), &columns, &rows))) {
      c = INT64(columns);
      r = INT64(rows);
    }
    // The current mode is marked with a star, the others with a blank.
    text = AppendString(text, STR_SIMPLE_TEXT_OUT_MODE, UINT64(i == out->Mode->Mode ? u'*' : u' '), UINT64(i),
                        UINT64(c), UINT64(r));
  }
  return text;
}

CHAR16* DumpGraphicsOutput(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return WideDuplicate(u"GraphicsOutput");
  auto* gop = Open<EFI_GRAPHICS_OUTPUT_PROTOCOL>(Handle);
  if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr) return nullptr;
  constexpr const CHAR16* kFormats[] = {u"PixelRedGreenBlueReserved8BitPerColor",
                                        u"PixelBlueGreenRedReserved8BitPerColor", u"PixelBitMask", u"PixelBltOnly",
                                        u"PixelFormatMax"};
  const auto* mode = gop->Mode;
  const auto* info = mode->Info;
  // A pixel format beyond the known range is shown as PixelFormatMax rather than used as an index
  // past the table.
  const CHAR16* format = info->PixelFormat <= PixelFormatMax ? kFormats[info->PixelFormat] : u"PixelFormatMax";
  // The colour masks mean something only for PixelBitMask; for the other formats zeros are
  // printed.
  BOOLEAN masks = info->PixelFormat == PixelBitMask;
  CHAR16* text = AppendString(
      nullptr, STR_GOP_INFO, UINT64(mode->MaxMode), UINT64(mode->Mode), mode->FrameBufferBase,
      UINT64(mode->FrameBufferSize), UINT64(mode->SizeOfInfo), UINT64(info->Version),
      UINT64(info->HorizontalResolution), UINT64(info->VerticalResolution), format, UINT64(info->PixelsPerScanLine),
      UINT64(masks ? info->PixelInformation.RedMask : 0), UINT64(masks ? info->PixelInformation.GreenMask : 0),
      UINT64(masks ? info->PixelInformation.BlueMask : 0));
  text = AppendString(text, STR_GOP_RES_LIST_MAIN);
  for (UINT32 i = 0; i < mode->MaxMode; ++i) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* query = nullptr;
    // A mode that cannot be queried is left out of the list. Its number is skipped with it, since
    // i is what gets printed.
    if (EFI_ERROR(gop->QueryMode(gop, i, &size, &query)) || query == nullptr) continue;
    text = AppendString(text, STR_GOP_RES_LIST_ENTRY, UINT64(i), UINT64(query->HorizontalResolution),
                        UINT64(query->VerticalResolution));
    // QueryMode allocates a new record on each call, and the caller has to free it.
    PoolFree(query);
  }
  return text;
}

namespace {

// Serves both EDID protocols; the caller supplies the GUID, the short name and the ids of the two
// strings.
CHAR16* DumpEdid(EFI_HANDLE Handle, BOOLEAN Verbose, const EFI_GUID& Guid, const CHAR16* Short, EFI_STRING_ID SizeId,
                 EFI_STRING_ID DataId) {
  if (!Verbose) return WideDuplicate(Short);
  // Both EDID records have one layout; no agent, as they are only looked at.
  auto* edid = Open<EFI_EDID_DISCOVERED_PROTOCOL>(Handle, Guid, nullptr);
  if (edid == nullptr) return nullptr;
  CHAR16* text = AppendString(nullptr, SizeId, UINT64(edid->SizeOfEdid));
  // The size line is printed even when it is 0; the hex dump follows only when there are bytes to
  // show.
  if (edid->SizeOfEdid != 0 && edid->Edid != nullptr) {
    text = AppendString(text, DataId);
    text = AppendHexDump(text, 4, 0, edid->SizeOfEdid, edid->Edid);
  }
  return text;
}

}  // namespace

CHAR16* DumpEdidDiscovered(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return DumpEdid(Handle, Verbose, EFI_EDID_DISCOVERED_PROTOCOL_GUID, u"EDIDDiscovered", STR_EDID_DISCOVERED_SIZE,
                  STR_EDID_DISCOVERED_DATA);
}

CHAR16* DumpEdidActive(EFI_HANDLE Handle, BOOLEAN Verbose) {
  return DumpEdid(Handle, Verbose, EFI_EDID_ACTIVE_PROTOCOL_GUID, u"EDIDActive", STR_EDID_ACTIVE_SIZE,
                  STR_EDID_ACTIVE_DATA);
}

CHAR16* DumpBlockIo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto* block = Open<EFI_BLOCK_IO_PROTOCOL>(Handle);
  if (block == nullptr || block->Media == nullptr) return nullptr;
  // A zero-length read refreshes the media record; its status does not matter here.
  block->ReadBlocks(block, block->Media->MediaId, 0, 0, nullptr);
  // Fetched after the read above, so that the values printed are the refreshed ones.
  const EFI_BLOCK_IO_MEDIA* m = block->Media;
  // LastBlock is the number of the last block, counted from 0, so the size needs the + 1: a
  // LastBlock of 2047 with 512-byte blocks gives 1048576 bytes.
  return AppendString(nullptr, STR_BLOCK_IO_INFO, m->RemovableMedia ? u"Removable " : u"Fixed ",
                      m->MediaPresent ? u"" : u"not-present ", UINT64(m->MediaId), UINT64(m->BlockSize),
                      UINT64(m->LastBlock), UINT64((m->LastBlock + 1) * m->BlockSize),
                      m->LogicalPartition ? u"partition" : u"raw", m->ReadOnly ? u"ro" : u"rw",
                      m->WriteCaching ? u"cached" : u"!cached");
}

CHAR16* DumpPciRootBridgeIo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return WideDuplicate(u"PciRootBridgeIo");
  auto* bridge = Open<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL>(Handle);
  if (bridge == nullptr) return nullptr;
  CHAR16* text = AppendString(nullptr, STR_PCIRB_PARENT, bridge->ParentHandle);
  text = AppendString(text, STR_PCIRB_SEGMENT, UINT64(bridge->SegmentNumber));
  UINT64 supports = 0, attributes = 0;
  // If the attributes cannot be read, both lines are left out rather than shown as zeros.
  if (!EFI_ERROR(bridge->GetAttributes(bridge, &supports, &attributes))) {
    text = AppendString(text, STR_PCIRB_ATTRIBUTES, attributes);
    text = AppendString(text, STR_PCIRB_SUPPORTS, supports);
  }
  // The descriptors belong to the root bridge and are only read.
  VOID* resources = nullptr;
  // Without resource descriptors the lines gathered so far are still a valid result.
  if (EFI_ERROR(bridge->Configuration(bridge, &resources)) || resources == nullptr) return text;
  text = AppendString(text, STR_PCIRB_TITLE);
  // The order follows the ACPI resource types, memory 0, I/O 1 and bus 2, because ResType is used
  // as the index into labels.
  constexpr EFI_STRING_ID kLabelIds[] = {STR_PCIRB_MEM, STR_PCIRB_IO, STR_PCIRB_BUS};
  CHAR16* labels[3];
  // Loaded once before the walk, as several descriptors can share a label, and freed only after
  // it.
  for (UINTN i = 0; i < 3; ++i) labels[i] = ProtocolInfoString(kLabelIds[i]);
  // The ACPI length field does not count the tag byte and its own two bytes. A QWORD descriptor is
  // 46 bytes long, so its length field must be at least 43.
  constexpr UINT16 kMinimumLength = sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3;
  const auto* at = static_cast<const UINT8*>(resources);
  // A descriptor whose length field cannot hold a QWORD descriptor ends the walk before any
  // of its fields are read; longer ones (optional resource source) are stepped over whole.
  while (at[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR) {
    // The length is little-endian and put together from bytes, so nothing beyond the first three
    // is read before it has been checked.
    UINT16 length = UINT16(at[1] | (at[2] << 8));
    if (length < kMinimumLength) break;
    const auto* d = reinterpret_cast<const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR*>(at);
    // An unknown resource type, or a label whose string is missing, gives an empty label and the
    // line is still printed.
    const CHAR16* label = d->ResType <= ACPI_ADDRESS_SPACE_TYPE_BUS ? labels[d->ResType] : nullptr;
    text = AppendText(text, u"\r\n%s", label != nullptr ? label : u"");
    // The doubled percent signs leave a literal %H and %N in the text, which are highlight marks
    // for whoever prints it later.
    text = AppendText(text, u"%%H%02x    %016lx  %016lx  %02x%%N", UINT64(d->SpecificFlag), d->AddrRangeMin,
                      d->AddrRangeMax, d->AddrSpaceGranularity);
    // The 3 adds back the tag and length bytes: a length of 43 moves on by 46.
    at += 3 + UINTN(length);
  }
  for (CHAR16* label : labels) PoolFree(label);
  return text;
}

CHAR16* DumpPciIo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto* pci = Open<EFI_PCI_IO_PROTOCOL>(Handle);
  if (pci == nullptr) return nullptr;
  // These 64 bytes are the standard header at the start of a PCI function's configuration space.
  UINT8 config[64] = {};
  // A failed read shows zeros, never what the read may have left half done.
  if (EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint8, 0, sizeof(config), config))) MemZero(config, sizeof(config));
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  // All four are cleared together, so that a failed call cannot leave a location that is partly
  // filled in.
  if (EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function))) segment = bus = device = function = 0;
  // Joins two configuration bytes in little-endian order: 0x34 followed by 0x12 gives 0x1234.
  auto word = [&](UINTN at) { return UINT64(config[at] | (config[at + 1] << 8)); };
  CHAR16* text = AppendString(nullptr, STR_PCI_IO_INFO, UINT64(segment), UINT64(bus), UINT64(device),
                              UINT64(function), pci->RomSize, pci->RomImage, word(PCI_VENDOR_ID_OFFSET),
                              word(PCI_DEVICE_ID_OFFSET), UINT64(config[PCI_CLASSCODE_OFFSET]),
                              UINT64(config[PCI_CLASSCODE_OFFSET + 1]), UINT64(config[PCI_CLASSCODE_OFFSET + 2]));
  // One line per 16 bytes, each byte as two hex digits with no separator.
  constexpr CHAR8 kHex[] = "0123456789ABCDEF";
  // Makes four rows. Each has 32 hex digits, and the zeroed last element of hex terminates the
  // row.
  for (UINTN line = 0; line < sizeof(config); line += 16) {
    CHAR8 hex[16 * 2 + 1] = {};
    for (UINTN i = 0; i < 16; ++i) {
      hex[i * 2] = kHex[config[line + i] >> 4];
      hex[i * 2 + 1] = kHex[config[line + i] & 15];
    }
    text = AppendText(text, u"\r\n       %a", hex);
  }
  return text;
}

CHAR16* DumpUsbIo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto* usb = Open<EFI_USB_IO_PROTOCOL>(Handle);
  if (usb == nullptr) return nullptr;
  EFI_USB_INTERFACE_DESCRIPTOR interface = {};
  // Without the descriptor there is nothing to show, so the result is null and not a line of
  // zeros.
  if (EFI_ERROR(usb->UsbGetInterfaceDescriptor(usb, &interface))) return nullptr;
  return AppendString(nullptr, STR_USB_IO_INFO, UINT64(interface.InterfaceNumber), UINT64(interface.InterfaceClass),
                      UINT64(interface.InterfaceSubClass), UINT64(interface.InterfaceProtocol));
}

CHAR16* DumpDebugSupport(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto* debug = Open<EFI_DEBUG_SUPPORT_PROTOCOL>(Handle);
  if (debug == nullptr) return nullptr;
  struct IsaName {
    UINT32 Isa;
    const CHAR16* Name;
  };
  // These sets are printed with their own message. The ones in the second table are named too, but
  // go out through the message for unknown sets.
  static constexpr IsaName kNamed[] = {{IsaIpf, u"IPF"}, {IsaEbc, u"EBC"}, {IsaIa32, u"IA-32"}};
  for (const IsaName& n : kNamed)
    if (n.Isa == debug->Isa) return AppendString(nullptr, STR_DEBUG_SUPPORT_ISA, n.Name);
  // Any other set: its name when it is a known one, else the number.
  static constexpr IsaName kOther[] = {{IsaX64, u"X64"}, {IsaArm, u"ARM"}, {IsaAArch64, u"AARCH64"}};
  for (const IsaName& n : kOther)
    if (n.Isa == debug->Isa) return AppendString(nullptr, STR_DEBUG_SUPPORT_UNKNOWN, n.Name);
  // Room for "0x", 8 hex digits and a terminator, 11 characters at most. The buffer may live on
  // the stack because AppendString copies it into its result before this function returns.
  CHAR16 number[12];
  FormatWide(number, sizeof(number), u"0x%X", UINT64(debug->Isa));
  return AppendString(nullptr, STR_DEBUG_SUPPORT_UNKNOWN, number);
}

CHAR16* DumpFirmwareManagement(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return WideDuplicate(u"FirmwareManagement");
  auto* fmp = Open<EFI_FIRMWARE_MANAGEMENT_PROTOCOL>(Handle);
  if (fmp == nullptr) return nullptr;
  // A size of 0 makes the first GetImageInfo call a pure size query. EFI_BUFFER_TOO_SMALL is the
  // expected answer; with any other one info stays null and the dump ends without text.
  UINTN infoSize = 0;
  UINT32 version = 0, packageVersion = 0;
  UINT8 count = 0;
  UINTN descriptorSize = 0;
  CHAR16* packageName = nullptr;
  EFI_FIRMWARE_IMAGE_DESCRIPTOR* info = nullptr;
  CHAR16* text = nullptr;
  EFI_STATUS status =
      fmp->GetImageInfo(fmp, &infoSize, nullptr, &version, &count, &descriptorSize, &packageVersion, &packageName);
  if (status == EFI_BUFFER_TOO_SMALL) {
    // The second call delivers the package name again, so one left by the first call is released
    // before its pointer is overwritten.
    PoolFree(packageName);
    packageName = nullptr;
    info = static_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR*>(PoolAllocateZeroed(infoSize));
    status = info == nullptr ? EFI_OUT_OF_RESOURCES
                             : fmp->GetImageInfo(fmp, &infoSize, info, &version, &count, &descriptorSize,
                                                 &packageVersion, &packageName);
  }
  // Both tables are indexed by descriptor version. Entry 0 only fills the place, as the check
  // below lets through versions 1 to 3.
  constexpr UINTN kSizes[] = {0, 88, 96, 112};
  constexpr EFI_STRING_ID kFormats[] = {0, STR_FMP_DESCRIPTOR_V1, STR_FMP_DESCRIPTOR_V2, STR_FMP_DESCRIPTOR_V3};
  // The code after this check sits in a block of its own because C++ does not allow a goto to jump
  // past initialised variables that are still in scope at the label.
  if (EFI_ERROR(status) || info == nullptr || version < 1 || version > 3) goto Exit;
  // Descriptors are read at the stride the protocol reports (never less than the version's
  // size) and only while they lie inside what GetImageInfo filled.
  {
    // The reported stride can be larger than the descriptor known here, and then the extra bytes
    // are stepped over. With 3 descriptors of 96 bytes but an infoSize of 200, count drops to 2.
    UINTN stride = descriptorSize >= kSizes[version] ? descriptorSize : kSizes[version];
    if (UINTN(count) * stride > infoSize) count = UINT8(infoSize / stride);
    text = AppendString(text, STR_FMP_INFO_SIZE, UINT64(infoSize));
    text = AppendString(text, STR_FMP_DESCRIPTOR_VERSION, UINT64(version));
    text = AppendString(text, STR_FMP_DESCRIPTOR_COUNT, UINT64(count));
    text = AppendString(text, STR_FMP_DESCRIPTOR_SIZE, UINT64(descriptorSize));
    text = AppendString(text, STR_FMP_PACKAGE_VERSION, UINT64(packageVersion));
    text = AppendString(text, STR_FMP_PACKAGE_VERSION_NAME, packageName);
    // Goes by the stride in bytes; ordinary indexing with info[j] would step by the size of the
    // newest structure and miss the later descriptors of other versions.
    auto at = [&](UINTN j) {
      return reinterpret_cast<const EFI_FIRMWARE_IMAGE_DESCRIPTOR*>(reinterpret_cast<const UINT8*>(info) + j * stride);
    };
    struct AttributeWord {
      UINT64 Bit;
      const CHAR16* Word;
    };
    static constexpr AttributeWord kWords[] = {
        {IMAGE_ATTRIBUTE_IMAGE_UPDATABLE, u" IMAGE_ATTRIBUTE_IMAGE_UPDATABLE"},
        {IMAGE_ATTRIBUTE_RESET_REQUIRED, u" IMAGE_ATTRIBUTE_RESET_REQUIRED"},
        {IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED, u" IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED"},
        {IMAGE_ATTRIBUTE_IN_USE, u" IMAGE_ATTRIBUTE_IN_USE"},
        {IMAGE_ATTRIBUTE_UEFI_IMAGE, u" IMAGE_ATTRIBUTE_UEFI_IMAGE"},
    };
    BOOLEAN anyIndex = FALSE, duplicate = FALSE;
    for (UINTN j = 0; j < count; ++j) {
      const EFI_FIRMWARE_IMAGE_DESCRIPTOR* d = at(j);
      CHAR16* attributes = nullptr;
      // "None" depends on what is supported, while the words depend on what is set. An image that
      // supports attributes but has none set therefore shows empty brackets.
      if (d->AttributesSupported == 0) {
        attributes = AppendText(nullptr, u"None");
      } else {
        attributes = AppendText(nullptr, u"(");
        for (const AttributeWord& w : kWords)
          if ((d->AttributesSetting & w.Bit) != 0) attributes = AppendText(attributes, u"%s", w.Word);
        attributes = AppendText(attributes, u" )");
      }
      // Fields past the version's size are passed as 0 and never printed.
      text = AppendString(text, kFormats[version], UINT64(j), UINT64(d->ImageIndex), &d->ImageTypeId, d->ImageId,
                          d->ImageIdName, UINT64(d->Version), d->VersionName, UINT64(d->Size),
                          d->AttributesSupported, attributes, d->Compatibilities,
                          UINT64(version >= 2 ? d->LowestSupportedImageVersion : 0),
                          UINT64(version >= 3 ? d->LastAttemptVersion : 0),
                          UINT64(version >= 3 ? d->LastAttemptStatus : 0),
                          UINT64(version >= 3 ? d->HardwareInstance : 0));
      PoolFree(attributes);
      if (d->ImageIndex != 0) anyIndex = TRUE;
      // Comparing each descriptor only with the later ones covers each pair once. count fits in a
      // byte, so the nested loop stays small.
      for (UINTN k = j + 1; k < count; ++k)
        if (at(k)->ImageId == d->ImageId) duplicate = TRUE;
    }
    // The note needs both signs: two images that share an ImageId, and at least one ImageIndex
    // that is not 0.
    if (anyIndex && duplicate) text = AppendString(text, STR_FMP_NOT_UNIQUE);
  }
// Reached on success and on failure alike, so that the name and the descriptors are freed in one
// place. text is still null if nothing was printed.
Exit:
  PoolFree(packageName);
  PoolFree(info);
  return text;
}

CHAR16* DumpAdapterInfo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return WideDuplicate(u"AdapterInfo");
  auto* aip = Open<EFI_ADAPTER_INFORMATION_PROTOCOL>(Handle, EFI_ADAPTER_INFORMATION_PROTOCOL_GUID, nullptr);
  if (aip == nullptr) return nullptr;
  EFI_GUID* types = nullptr;
  UINTN typeCount = 0;
  // The type list is allocated by the protocol and has to be freed by the caller, which happens
  // after the loop.
  EFI_STATUS status = aip->GetSupportedTypes(aip, &types, &typeCount);
  if (EFI_ERROR(status)) return AppendString(nullptr, STR_AIP_GET_TYPES_FAILED, status);
  struct StandardType {
    const EFI_GUID* Guid;
    const CHAR16* Name;
  };
  // The position in this table matters: the branches below test for the indexes 0 to 3 to decide
  // how to read the information block.
  static constexpr StandardType kStandard[] = {
      {&EFI_ADAPTER_INFO_MEDIA_STATE_GUID, u"gEfiAdapterInfoMediaStateGuid"},
      {&EFI_ADAPTER_INFO_NETWORK_BOOT_GUID, u"gEfiAdapterInfoNetworkBootGuid"},
      {&EFI_ADAPTER_INFO_SAN_MAC_ADDRESS_GUID, u"gEfiAdapterInfoSanMacAddressGuid"},
      {&EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT_GUID, u"gEfiAdapterInfoUndiIpv6SupportGuid"},
  };
  CHAR16* text = AppendString(nullptr, STR_AIP_SUPPORTED_TYPES);
  for (UINTN i = 0; i < typeCount; ++i) {
    const EFI_GUID* type = &types[i];
    text = AppendString(text, STR_AIP_TYPE_GUID, UINT64(i + 1), type);
    // Ends at 4 when the type is not a standard one; the name is then looked up among the known
    // protocols.
    UINTN standard = 0;
    while (standard < 4 && !GuidEqual(kStandard[standard].Guid, type)) ++standard;
    CHAR16* name = standard < 4 ? WideDuplicate(kStandard[standard].Name) : ProtocolNameByGuid(type, nullptr);
    // A type without a name is listed as unknown and its information is not requested. Nothing has
    // been allocated for it yet, so the loop can simply go on.
    if (name == nullptr) {
      text = AppendString(text, STR_AIP_TYPE_NAME, u"UnknownInfoType");
      continue;
    }
    text = AppendString(text, STR_AIP_TYPE_NAME, name);
    PoolFree(name);
    VOID* block = nullptr;
    UINTN size = 0;
    status = aip->GetInformation(aip, type, &block, &size);
    // One failing type is reported with its status and does not stop the list.
    if (EFI_ERROR(status) || block == nullptr) {
      text = AppendString(text, STR_AIP_GET_INFO_FAILED, status);
    } else if (standard == 0 && size >= sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)) {
      // The size has been checked against the structure first, as the block comes from the
      // adapter's driver and may be shorter than expected.
      EFI_STATUS media = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE*>(block)->MediaState;
      text = AppendString(text, STR_AIP_MEDIA_STATE, media, media);
    } else if (standard == 1 && size >= sizeof(EFI_ADAPTER_INFO_NETWORK_BOOT)) {
      const auto* b = static_cast<EFI_ADAPTER_INFO_NETWORK_BOOT*>(block);
      text = AppendString(text, STR_AIP_NETWORK_BOOT, UINT64(b->iScsiIpv4BootCapablity),
                          UINT64(b->iScsiIpv6BootCapablity), UINT64(b->FCoeBootCapablity),
                          UINT64(b->OffloadCapability), UINT64(b->iScsiMpioCapability), UINT64(b->iScsiIpv4Boot),
                          UINT64(b->iScsiIpv6Boot), UINT64(b->FCoeBoot));
    } else if (standard == 2 && size >= 6) {
      // Only the six bytes of the address are read, hence the plain 6 in the size test.
      const UINT8* mac = static_cast<EFI_ADAPTER_INFO_SAN_MAC_ADDRESS*>(block)->SanMacAddress;
      text = AppendString(text, STR_AIP_SAN_MAC, UINT64(mac[0]), UINT64(mac[1]), UINT64(mac[2]), UINT64(mac[3]),
                          UINT64(mac[4]), UINT64(mac[5]));
    } else if (standard == 3 && size >= sizeof(EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT)) {
      text = AppendString(text, STR_AIP_UNDI_IPV6,
                          UINT64(static_cast<EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT*>(block)->Ipv6Support));
    } else {
      // Reached by types that have a name but no layout known here, and also by standard types
      // whose block is too small for their structure.
      text = AppendString(text, STR_AIP_UNKNOWN_TYPE, type);
    }
    // GetInformation allocates a block for each type, so it is released before the next round.
    PoolFree(block);
  }
  PoolFree(types);
  return text;
}

CHAR16* DumpPartitionInfo(EFI_HANDLE Handle, BOOLEAN Verbose) {
  if (!Verbose) return nullptr;
  auto* partition = Open<EFI_PARTITION_INFO_PROTOCOL>(Handle);
  if (partition == nullptr) return nullptr;
  constexpr EFI_STRING_ID kTypes[] = {STR_PARTITION_TYPE_OTHER, STR_PARTITION_TYPE_MBR, STR_PARTITION_TYPE_GPT};
  // Type is the index into kTypes, so a value past the last entry ends here without text.
  if (partition->Type > PARTITION_TYPE_GPT) return nullptr;
  CHAR16* text = AppendString(nullptr, kTypes[partition->Type]);
  text = AppendText(text, u"\r\n");
  // Only the value 1 marks a system partition; any other value is reported as not being one.
  return AppendString(text, partition->System == 1 ? STR_PARTITION_SYSTEM_YES : STR_PARTITION_SYSTEM_NO);
}
