// Boot-path expansion, the partition cache and downloaded RAM disks.
#include "setup/frontpage/BootPaths.h"

#include "setup/frontpage/Consoles.h"
#include "support/base/Memory.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/RamDisk.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UsbIo.h"

namespace {

// Turns a boot option's device path, which may name just a partition, a file, a URI or a USB
// device, into full paths that can be loaded. ExpandInto picks a form from the path's nodes, and
// that form's function hands its candidates to Offer, which uses the shared CandidateWalk to
// return the one after Previous or to collect them. Hard-drive forms try a cache kept in a
// variable before connecting and scanning everything. Load-file devices may deliver a RAM disk;
// its pages are recorded in gDownloads so that a later release frees exactly those. Resulting
// paths are pool memory that the caller frees.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// The bare node header, which is also the whole of an end node and the smallest length a valid
// node can declare.
constexpr UINTN kEndSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kPageSize = 4096;

// The length is stored low byte first and read by bytes, as nodes have no alignment: 0x2A, 0x00
// gives 42.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

// Null is accepted, so what NextNode returns can be tested directly.
BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT8 Type, UINT8 SubType) {
  return Node != nullptr && Node->Type == Type && Node->SubType == SubType;
}

// A node of the kind whose fixed part is all there: nothing of it is read otherwise.
BOOLEAN IsNodeOfSize(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT8 Type, UINT8 SubType, UINTN MinLength) {
  return IsNode(Node, Type, SubType) && NodeLength(Node) >= MinLength;
}

// Separator and final end node share the type and differ only in the subtype.
BOOLEAN IsEndOfInstance(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

// Returns null at the end of the path and also on a length below the header size; a length of 0
// would otherwise keep a walk on the same node forever.
const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (DevicePathIsEnd(Node) || NodeLength(Node) < kEndSize) return nullptr;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + NodeLength(Node));
}

// Both pointers must lie in the same path, with To not before From, or the unsigned result is
// meaningless.
UINTN BytesBetween(const VOID* From, const VOID* To) {
  return static_cast<UINTN>(static_cast<const UINT8*>(To) - static_cast<const UINT8*>(From));
}

// A size of 0 marks an unusable path and compares unequal, even to another such path.
BOOLEAN SamePath(const EFI_DEVICE_PATH_PROTOCOL* A, const EFI_DEVICE_PATH_PROTOCOL* B) {
  UINTN size = DevicePathSize(A);
  return size != 0 && size == DevicePathSize(B) && MemCompare(A, B, size) == 0;
}

// The handle LocateDevicePath finds for Protocol along Path, and what remains after it.
EFI_HANDLE LocateAlong(const EFI_GUID* Protocol, const EFI_DEVICE_PATH_PROTOCOL* Path,
                       const EFI_DEVICE_PATH_PROTOCOL** Remaining = nullptr) {
  if (Path == nullptr) return nullptr;
  // LocateDevicePath moves the pointer it is given past the matched nodes, so it works on a local
  // copy and the caller's pointer stays put.
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(Bs()->LocateDevicePath(Protocol, &remaining, &handle))) return nullptr;
  if (Remaining != nullptr) *Remaining = remaining;
  return handle;
}

// A match on a parent device with nodes left over does not count; the path must name the handle
// itself.
BOOLEAN LocatesToEnd(const EFI_GUID* Protocol, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  return LocateAlong(Protocol, Path, &remaining) != nullptr && DevicePathIsEnd(remaining);
}

// ---- Candidate iteration: the candidate after Previous, or every candidate ----

struct CandidateWalk {
  // Null asks for the first candidate. The walk compares against this path but does not own it.
  const EFI_DEVICE_PATH_PROTOCOL* Previous;
  // Set once a candidate equal to Previous has gone by; the next one offered is then the answer.
  BOOLEAN PassedPrevious;
  BOOLEAN ReleaseSkipped;  // candidates passed over give back the RAM disk they made
  // Stays null when no candidate qualifies, and passes to the caller otherwise.
  EFI_DEVICE_PATH_PROTOCOL* Result;
  BOOLEAN Collect;  // every candidate kept in List, in order
  EFI_DEVICE_PATH_PROTOCOL** List;
  UINTN Count;
  UINTN Capacity;
};

// Forms with one candidate make it only when the first (or every) one is asked for.
BOOLEAN WantsFirst(const CandidateWalk* Walk) { return Walk->Collect || Walk->Previous == nullptr; }

// The RAM disk's path is cut out of the candidate first, because the release needs it to find and
// unregister the disk. A candidate on no downloaded disk is simply freed.
VOID Discard(EFI_DEVICE_PATH_PROTOCOL* Candidate) {
  EFI_DEVICE_PATH_PROTOCOL* ramDisk = RamDiskPathOf(Candidate);
  if (ramDisk != nullptr) ReleaseDownloadedRamDisk(ramDisk);
  PoolFree(ramDisk);
  PoolFree(Candidate);
}

BOOLEAN Keep(CandidateWalk* Walk, EFI_DEVICE_PATH_PROTOCOL* Candidate) {
  if (Walk->Count == Walk->Capacity) {
    // The list holds 8 entries at first and then doubles: 8, 16, 32.
    UINTN capacity = Walk->Capacity != 0 ? Walk->Capacity * 2 : 8;
    auto* list = static_cast<EFI_DEVICE_PATH_PROTOCOL**>(
        PoolResize(Walk->Capacity * sizeof(Walk->List[0]), capacity * sizeof(Walk->List[0]), Walk->List));
    // List and Capacity are still the old ones here, so the candidates gathered so far survive;
    // Offer discards the one that did not fit.
    if (list == nullptr) return FALSE;
    Walk->List = list;
    Walk->Capacity = capacity;
  }
  Walk->List[Walk->Count++] = Candidate;
  return TRUE;
}

// TRUE when the walk is over (Result holds the answer); a candidate not returned is freed.
BOOLEAN Offer(CandidateWalk* Walk, EFI_DEVICE_PATH_PROTOCOL* Candidate) {
  if (Candidate == nullptr) return FALSE;
  // Collecting never reports the walk as over, so the loops of the callers run through all their
  // handles.
  if (Walk->Collect) {
    if (!Keep(Walk, Candidate)) Discard(Candidate);
    return FALSE;
  }
  // With candidates A, B, C and Previous equal to B, A and B are freed, B sets PassedPrevious, and
  // C is returned. If Previous is not met at all, Result stays null.
  if (Walk->Previous == nullptr || Walk->PassedPrevious) {
    Walk->Result = Candidate;
    return TRUE;
  }
  if (SamePath(Candidate, Walk->Previous)) Walk->PassedPrevious = TRUE;
  if (Walk->ReleaseSkipped) {
    Discard(Candidate);
  } else {
    PoolFree(Candidate);
  }
  return FALSE;
}

VOID ExpandInto(const EFI_DEVICE_PATH_PROTOCOL* FilePath, CandidateWalk* Walk);
VOID MediaInto(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, CandidateWalk* Walk);

// The array comes from boot-services pool, so callers free it with FreePool. On failure the count
// is 0 and the callers' loops do not run.
EFI_HANDLE* HandlesWith(const EFI_GUID* Protocol, UINTN* Count) {
  EFI_HANDLE* handles = nullptr;
  *Count = 0;
  if (EFI_ERROR(Bs()->LocateHandleBuffer(ByProtocol, Protocol, nullptr, Count, &handles))) {
    *Count = 0;
    return nullptr;
  }
  return handles;
}

// ---- Downloads: pages this boot handed to load-file drivers ----

struct Download {
  // Start of the allocation, which the start address in a RAM disk node has to equal exactly.
  EFI_PHYSICAL_ADDRESS Base;
  // Doubles as the in-use mark: 0 means the slot is free, whatever Base holds.
  UINTN Pages;
};
// With this many downloads live, ExpandLoadFilePath gives up before it allocates anything.
constexpr UINTN kMaxDownloads = 16;
// Static storage starts zeroed, so at startup every slot is free.
Download gDownloads[kMaxDownloads];

// Matches the exact start only; an address further inside a download finds nothing.
Download* DownloadOf(EFI_PHYSICAL_ADDRESS Base) {
  for (Download& d : gDownloads)
    if (d.Pages != 0 && d.Base == Base) return &d;
  return nullptr;
}

Download* DownloadSlot() {
  for (Download& d : gDownloads)
    if (d.Pages == 0) return &d;
  return nullptr;
}

// The node's addresses sit unaligned.
UINT64 ReadU64(const VOID* At) {
  UINT64 value = 0;
  MemCopy(&value, At, sizeof(value));
  return value;
}

// ---- Partition cache ----

// Each instance with its hard-drive node that matches, connected, expanded with Rest.
EFI_DEVICE_PATH_PROTOCOL* ExpandOnPartition(const EFI_DEVICE_PATH_PROTOCOL* Partition,
                                            const EFI_DEVICE_PATH_PROTOCOL* Rest) {
  EFI_DEVICE_PATH_PROTOCOL* whole = DevicePathAppend(Partition, Rest);
  if (whole == nullptr) return nullptr;
  // The joined path goes through the whole expansion again: with nothing after the partition it
  // ends at the default boot file, while a path that names a file on a known file system comes
  // back as a copy.
  EFI_DEVICE_PATH_PROTOCOL* result = ExpandShortFormPath(whole, nullptr);
  PoolFree(whole);
  return result;
}

// Non-volatile, so the order learned in this boot serves the next one. The write's status is
// ignored, as a failure costs no more than a slower search later.
VOID WritePartitionCache(const EFI_DEVICE_PATH_PROTOCOL* Cache) {
  gImage.RuntimeServices->SetVariable(PartitionPathCacheName, &PARTITION_PATH_CACHE_GUID,
                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                      DevicePathSize(Cache), const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Cache));
}

// Tries the cached partitions first and connects just those that match; only if none works does it
// connect everything and scan the block devices. Either way the partition that worked moves to the
// front of the cache.
EFI_DEVICE_PATH_PROTOCOL* ExpandHardDrive(const EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  if (NodeLength(FilePath) < sizeof(HARDDRIVE_DEVICE_PATH)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* rest = NextNode(FilePath);
  VOID* value = nullptr;
  UINTN size = 0;
  EFI_DEVICE_PATH_PROTOCOL* cache = nullptr;
  if (!EFI_ERROR(VariableReadPool(PartitionPathCacheName, &PARTITION_PATH_CACHE_GUID, &value, &size))) {
    // The stored bytes are checked before use, because the instance walk below follows the node
    // lengths found in them.
    if (PartitionPathCacheValid(value, size)) {
      cache = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(value);
    } else {
      // Setting a variable with size 0 deletes it, so a malformed cache is not met again at the
      // next boot.
      gImage.RuntimeServices->SetVariable(PartitionPathCacheName, &PARTITION_PATH_CACHE_GUID, 0, 0, nullptr);
      PoolFree(value);
    }
  }
  EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
  // The cursor advances through the instances while cache keeps the head, which is needed for
  // updating and freeing.
  auto* cursor = cache;
  for (UINTN index = 0; cursor != nullptr && result == nullptr; ++index) {
    UINTN instanceSize = 0;
    EFI_DEVICE_PATH_PROTOCOL* instance = DevicePathNextInstance(&cursor, &instanceSize);
    if (instance == nullptr) break;
    // The cheap node comparison comes first, so partitions that cannot match are not connected.
    if (MatchHardDriveNode(instance, FilePath) && !EFI_ERROR(ConnectDevicePath(instance, nullptr))) {
      result = ExpandOnPartition(instance, rest);
      // Only a change of order is written: the first instance working leaves the variable be.
      if (result != nullptr && index > 0) {
        // If A, B, C are cached and B works, the order becomes B, A, C. The update frees the
        // buffer cursor points into, which is fine only because a non-null result ends the loop.
        UpdatePartitionPathCache(&cache, instance);
        WritePartitionCache(cache);
      }
    }
    PoolFree(instance);
  }
  if (result == nullptr) {
    // Partitions that no driver has been connected to yet have no block I/O handle for the scan to
    // find.
    ConnectEverything();
    UINTN count = 0;
    EFI_HANDLE* handles = HandlesWith(&EFI_BLOCK_IO_PROTOCOL_GUID, &count);
    for (UINTN i = 0; i < count && result == nullptr; ++i) {
      EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(handles[i]);
      if (path == nullptr || !MatchHardDriveNode(path, FilePath)) continue;
      result = ExpandOnPartition(path, rest);
      if (result != nullptr) {
        // With no usable cache, this path alone becomes the new one.
        UpdatePartitionPathCache(&cache, path);
        WritePartitionCache(cache);
      }
    }
    if (handles != nullptr) Bs()->FreePool(handles);
  }
  PoolFree(cache);
  return result;
}

// ---- File-path, URI and USB short forms ----

// 0 removable block I/O, 1 fixed block I/O, 2 none.
UINTN FileSystemPass(EFI_HANDLE Handle) {
  // A handle without block I/O, or whose block I/O has no media record, falls into the last pass.
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &blockIo)) || blockIo->Media == nullptr) return 2;
  return blockIo->Media->RemovableMedia ? 0 : 1;
}

// Offers the file on every file system, removable media first, then fixed, then the rest. The file
// is not opened here, so a candidate may name one that does not exist, and the caller moves on by
// passing it as Previous.
VOID FilePathInto(const EFI_DEVICE_PATH_PROTOCOL* FilePath, CandidateWalk* Walk) {
  ConnectEverything();
  UINTN count = 0;
  EFI_HANDLE* handles = HandlesWith(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &count);
  // The inner break leaves one pass only; the test of Result is what stops the later passes.
  for (UINTN pass = 0; pass < 3 && Walk->Result == nullptr; ++pass)
    for (UINTN i = 0; i < count; ++i)
      if (FileSystemPass(handles[i]) == pass &&
          Offer(Walk, DevicePathAppend(HandleDevicePath(handles[i]), FilePath)))
        break;
  if (handles != nullptr) Bs()->FreePool(handles);
}

VOID UriInto(const EFI_DEVICE_PATH_PROTOCOL* FilePath, CandidateWalk* Walk) {
  ConnectEverything();
  // Making a candidate here can download a RAM disk, so freeing just the path of one passed over
  // would leave its pages and the disk behind.
  Walk->ReleaseSkipped = TRUE;
  UINTN count = 0;
  EFI_HANDLE* handles = HandlesWith(&EFI_LOAD_FILE_PROTOCOL_GUID, &count);
  for (UINTN i = 0; i < count; ++i)
    if (Offer(Walk, ExpandLoadFilePath(handles[i], FilePath))) break;
  if (handles != nullptr) Bs()->FreePool(handles);
}

// All bits set in the node is the wildcard for that field, here and in the 8-bit variant.
BOOLEAN MatchesAny16(UINT16 Node, UINT16 Device) { return Node == 0xFFFF || Node == Device; }
BOOLEAN MatchesAny8(UINT8 Node, UINT8 Device) { return Node == 0xFF || Node == Device; }

BOOLEAN MatchUsbClass(EFI_USB_IO_PROTOCOL* UsbIo, const USB_CLASS_DEVICE_PATH* Node) {
  EFI_USB_DEVICE_DESCRIPTOR device = {};
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &device))) return FALSE;
  if (!MatchesAny16(Node->VendorId, device.IdVendor) || !MatchesAny16(Node->ProductId, device.IdProduct)) return FALSE;
  UINT8 deviceClass = device.DeviceClass, subClass = device.DeviceSubClass, protocol = device.DeviceProtocol;
  // A device class of 0 means the class is declared per interface, so all three values are taken
  // from the interface descriptor instead.
  if (deviceClass == 0) {
    EFI_USB_INTERFACE_DESCRIPTOR iface = {};
    if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &iface))) return FALSE;
    deviceClass = iface.InterfaceClass;
    subClass = iface.InterfaceSubClass;
    protocol = iface.InterfaceProtocol;
  }
  return MatchesAny8(Node->DeviceClass, deviceClass) && MatchesAny8(Node->DeviceSubClass, subClass) &&
         MatchesAny8(Node->DeviceProtocol, protocol);
}

// Requires Node to hold at least the fixed part, which UsbShortFormNode has checked; the length
// calculation below would wrap around otherwise.
BOOLEAN MatchUsbWwid(EFI_USB_IO_PROTOCOL* UsbIo, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  USB_WWID_DEVICE_PATH wwid;
  // Copied out because the node may sit at any address.
  MemCopy(&wwid, Node, sizeof(wwid));
  EFI_USB_DEVICE_DESCRIPTOR device = {};
  EFI_USB_INTERFACE_DESCRIPTOR iface = {};
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &device)) ||
      EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &iface)))
    return FALSE;
  // A string index of 0 means the device has no serial number, and such a device does not match.
  if (wwid.VendorId != device.IdVendor || wwid.ProductId != device.IdProduct ||
      wwid.InterfaceNumber != iface.InterfaceNumber || device.StrSerialNumber == 0)
    return FALSE;
  // The node's serial number, a trailing NUL aside.
  const UINT8* serial = reinterpret_cast<const UINT8*>(Node) + sizeof(USB_WWID_DEVICE_PATH);
  // With 8 bytes after the fixed part this gives 4 characters, or 3 once a trailing NUL is
  // dropped.
  UINTN length = (NodeLength(Node) - sizeof(USB_WWID_DEVICE_PATH)) / sizeof(CHAR16);
  auto charAt = [serial](UINTN i) { return static_cast<CHAR16>(serial[2 * i] | (serial[2 * i + 1] << 8)); };
  if (length > 0 && charAt(length - 1) == 0) --length;
  UINT16* languages = nullptr;
  UINT16 tableSize = 0;
  if (EFI_ERROR(UsbIo->UsbGetSupportedLanguages(UsbIo, &languages, &tableSize)) || languages == nullptr) return FALSE;
  BOOLEAN matched = FALSE;
  // The table size is in bytes, two per language. The serial string may differ by language, and a
  // match in any one is enough.
  for (UINTN l = 0; l < tableSize / sizeof(UINT16) && !matched; ++l) {
    UINT16 language = 0;
    MemCopy(&language, reinterpret_cast<UINT8*>(languages) + l * sizeof(UINT16), sizeof(language));
    CHAR16* text = nullptr;
    if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, language, device.StrSerialNumber, &text)) || text == nullptr)
      continue;
    UINTN textLength = 0;
    while (text[textLength] != 0) ++textLength;
    // The node may hold just the tail of the serial number. For a device string AB1234 and a node
    // with 1234, the comparison starts at index 6 - 4 = 2. A node without serial characters
    // matches any string.
    if (textLength >= length) {
      matched = TRUE;
      for (UINTN i = 0; i < length && matched; ++i) matched = text[textLength - length + i] == charAt(i);
    }
    Bs()->FreePool(text);
  }
  return matched;
}

// Looks through the whole path, not just its first node, since a short form may begin with the
// nodes of a parent controller. Nodes too short for their kind are passed over.
const EFI_DEVICE_PATH_PROTOCOL* UsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL* n = Path; n != nullptr && !DevicePathIsEnd(n); n = NextNode(n)) {
    if (IsNodeOfSize(n, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH)) ||
        IsNodeOfSize(n, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH)))
      return n;
  }
  return nullptr;
}

VOID UsbInto(const EFI_DEVICE_PATH_PROTOCOL* FilePath, const EFI_DEVICE_PATH_PROTOCOL* UsbNode, CandidateWalk* Walk) {
  // With the USB node first, nothing in the path says which controller to connect. When other
  // nodes precede it, only handles that already exist are considered.
  if (UsbNode == FilePath) ConnectUsbShortForm(FilePath);
  // Bytes before the USB node that a device's path must start with. An ACPI node of 12 bytes and a
  // PCI node of 6 make 18; a leading USB node makes 0 and admits any controller.
  UINTN prefix = BytesBetween(FilePath, UsbNode);
  UINTN count = 0;
  EFI_HANDLE* handles = HandlesWith(&EFI_USB_IO_PROTOCOL_GUID, &count);
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(handles[i]);
    EFI_USB_IO_PROTOCOL* usbIo = nullptr;
    if (path == nullptr || EFI_ERROR(HandleProtocol(handles[i], &usbIo))) continue;
    // The size test keeps the comparison inside the device's path.
    if (prefix != 0 && (DevicePathSize(path) < prefix + kEndSize || MemCompare(path, FilePath, prefix) != 0)) continue;
    BOOLEAN match = UsbNode->SubType == MSG_USB_CLASS_DP
                        ? MatchUsbClass(usbIo, reinterpret_cast<const USB_CLASS_DEVICE_PATH*>(UsbNode))
                        : MatchUsbWwid(usbIo, UsbNode);
    if (!match) continue;
    // The device's real path replaces everything up to and including the USB node, and the nodes
    // after it are kept. It now leads along a USB I/O handle, so expanding it does not come back
    // to this function.
    EFI_DEVICE_PATH_PROTOCOL* whole = DevicePathAppend(path, NextNode(UsbNode));
    // Only the first expansion is taken, so each matching device offers at most one candidate.
    EFI_DEVICE_PATH_PROTOCOL* candidate = whole != nullptr ? ExpandShortFormPath(whole, nullptr) : nullptr;
    PoolFree(whole);
    if (Offer(Walk, candidate)) break;
  }
  if (handles != nullptr) Bs()->FreePool(handles);
}

// ---- Any other path ----

// Node by node, with IPv4, IPv6 and URI nodes of a subtype equal whatever they hold.
BOOLEAN LoadFilePathMatches(const EFI_DEVICE_PATH_PROTOCOL* Device, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  const EFI_DEVICE_PATH_PROTOCOL* a = Device;
  const EFI_DEVICE_PATH_PROTOCOL* b = Path;
  for (;;) {
    // Null means the handle has no path or a node length was malformed.
    if (a == nullptr || b == nullptr) return FALSE;
    // Both paths must end together; one being a prefix of the other is no match.
    if (DevicePathIsEnd(a) || DevicePathIsEnd(b)) return DevicePathIsEnd(a) && DevicePathIsEnd(b);
    if (a->Type != b->Type || a->SubType != b->SubType) return FALSE;
    // Addresses and URIs may have changed since the boot option was saved, so for these nodes
    // neither length nor content is compared.
    BOOLEAN wildcard = a->Type == MESSAGING_DEVICE_PATH &&
                       (a->SubType == MSG_IPv4_DP || a->SubType == MSG_IPv6_DP || a->SubType == MSG_URI_DP);
    if (!wildcard && (NodeLength(a) != NodeLength(b) || MemCompare(a, b, NodeLength(a)) != 0)) return FALSE;
    a = NextNode(a);
    b = NextNode(b);
  }
}

// Exactly two nodes, the memory range and the firmware file, followed by the end.
BOOLEAN IsMemoryMappedFile(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (!IsNodeOfSize(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH))) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL* file = NextNode(Path);
  return IsNodeOfSize(file, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) &&
         DevicePathIsEnd(NextNode(file));
}

// The order goes from exact to loose: firmware files, files on a known file system, a load-file
// device named in full, and last a node-by-node match that tolerates changed network addresses.
EFI_DEVICE_PATH_PROTOCOL* ExpandOther(const EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  if (LocateAlong(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, FilePath) != nullptr || IsMemoryMappedFile(FilePath))
    return ExpandFirmwareFilePath(FilePath);
  if (LocateAlong(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, FilePath) != nullptr) return DevicePathDuplicate(FilePath);
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  EFI_HANDLE loadFile = LocateAlong(&EFI_LOAD_FILE_PROTOCOL_GUID, FilePath, &remaining);
  // Nothing is left of the path here, so the driver receives just the end node.
  if (loadFile != nullptr && DevicePathIsEnd(remaining)) return ExpandLoadFilePath(loadFile, remaining);
  UINTN count = 0;
  EFI_HANDLE* handles = HandlesWith(&EFI_LOAD_FILE_PROTOCOL_GUID, &count);
  EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    // The first match settles it: the loop ends even when loading from that handle yields nothing.
    if (LoadFilePathMatches(HandleDevicePath(handles[i]), FilePath)) {
      result = ExpandLoadFilePath(handles[i], FilePath);
      break;
    }
  }
  if (handles != nullptr) Bs()->FreePool(handles);
  return result;
}

EFI_DEVICE_PATH_PROTOCOL* FirmwareFileOn(EFI_HANDLE Volume, const EFI_DEVICE_PATH_PROTOCOL* FileNode) {
  EFI_DEVICE_PATH_PROTOCOL* volumePath = HandleDevicePath(Volume);
  if (volumePath == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* whole = DevicePathAppendNode(volumePath, FileNode);
  // Only a path that now leads to a volume counts: re-basing does not run again.
  EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
  if (whole != nullptr && LocateAlong(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, whole) != nullptr) {
    // Ownership moves to result, so the free below does not touch the returned path.
    result = whole;
    whole = nullptr;
  }
  PoolFree(whole);
  return result;
}

}  // namespace

// ---- Interfaces ----

BOOLEAN PartitionPathCacheValid(const VOID* Value, UINTN Size) {
  // This minimum also keeps Size - kEndSize below from wrapping around.
  if (Value == nullptr || Size < kEndSize) return FALSE;
  const auto* bytes = static_cast<const UINT8*>(Value);
  UINTN at = 0;
  for (;;) {
    // A header has to fit before its type and length are read.
    if (at + kEndSize > Size) return FALSE;
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + at);
    UINT16 length = NodeLength(node);
    // The end node must be the very last bytes; trailing data makes the cache invalid.
    if (DevicePathIsEnd(node)) return length == kEndSize && at + kEndSize == Size;
    // Each node must leave room for an end node. With Size 46, a 42-byte node at 0 just passes, as
    // 42 is not above 46 - 4, and the end node then sits at 42.
    if (length < kEndSize || at + length > Size - kEndSize) return FALSE;
    at += length;
  }
}

// ShortForm must start with the hard-drive node, while FullPath is searched for its first one;
// later ones are not considered.
BOOLEAN MatchHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* FullPath, const EFI_DEVICE_PATH_PROTOCOL* ShortForm) {
  if (!IsNodeOfSize(ShortForm, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH))) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL* n = FullPath;
  while (n != nullptr && !DevicePathIsEnd(n) && !IsNode(n, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) n = NextNode(n);
  if (!IsNodeOfSize(n, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH))) return FALSE;
  const auto* a = reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(n);
  const auto* b = reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(ShortForm);
  // Partition start and size are left out of the comparison, so a partition that was moved or
  // resized still matches.
  return a->PartitionNumber == b->PartitionNumber && a->MBRType == b->MBRType &&
         a->SignatureType == b->SignatureType && MemCompare(a->Signature, b->Signature, sizeof(a->Signature)) == 0;
}

// Puts PartitionPath at the front, removing an earlier copy so that it appears once. The new list
// is complete before the old one is freed, and pointers into the old list are invalid afterwards.
VOID UpdatePartitionPathCache(EFI_DEVICE_PATH_PROTOCOL** Cache, const EFI_DEVICE_PATH_PROTOCOL* PartitionPath) {
  EFI_DEVICE_PATH_PROTOCOL* rest = *Cache != nullptr ? DevicePathRemoveInstance(*Cache, PartitionPath) : nullptr;
  EFI_DEVICE_PATH_PROTOCOL* updated =
      rest != nullptr ? DevicePathAppendInstance(PartitionPath, rest) : DevicePathDuplicate(PartitionPath);
  PoolFree(rest);
  if (updated == nullptr) return;  // the old cache stays
  UINTN instances = 0;
  for (auto* n = updated; n != nullptr && !DevicePathIsEnd(n);
       n = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(NextNode(n))) {
    if (IsEndOfInstance(n) && ++instances == PartitionPathCacheMaxInstances) {
      // Turning a separator into the final end cuts off the oldest entries in place. Were the
      // limit 3, A, B, C, D would end at the separator after C, leaving A, B, C.
      n->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
      break;
    }
  }
  PoolFree(*Cache);
  *Cache = updated;
}

namespace {

VOID ExpandInto(const EFI_DEVICE_PATH_PROTOCOL* FilePath, CandidateWalk* Walk) {
  if (FilePath == nullptr || DevicePathSize(FilePath) == 0) return;
  // Checked first, so that a path already naming a disk or file system is not taken for a short
  // form because of the nodes it contains.
  if (LocatesToEnd(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, FilePath) || LocatesToEnd(&EFI_BLOCK_IO_PROTOCOL_GUID, FilePath))
    return MediaInto(FilePath, Walk);
  // Only a leading hard-drive node makes a short form; in a full path it comes after the device's
  // nodes.
  if (IsNode(FilePath, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    if (WantsFirst(Walk)) Offer(Walk, ExpandHardDrive(FilePath));
    return;
  }
  if (IsNode(FilePath, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return FilePathInto(FilePath, Walk);
  if (IsNode(FilePath, MESSAGING_DEVICE_PATH, MSG_URI_DP)) return UriInto(FilePath, Walk);
  const EFI_DEVICE_PATH_PROTOCOL* usbNode = UsbShortFormNode(FilePath);
  // A path that already leads along a USB I/O handle needs no search for the device.
  if (usbNode != nullptr && LocateAlong(&EFI_USB_IO_PROTOCOL_GUID, FilePath) == nullptr)
    return UsbInto(FilePath, usbNode, Walk);
  if (WantsFirst(Walk)) Offer(Walk, ExpandOther(FilePath));
}

VOID MediaInto(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, CandidateWalk* Walk) {
  EFI_HANDLE fileSystem = LocateAlong(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, DevicePath);
  if (fileSystem != nullptr) {
    // The path already reaches one file system, so there is a single candidate; asking for the one
    // after it gives nothing.
    if (WantsFirst(Walk)) Offer(Walk, FilePathOfHandle(fileSystem, DefaultBootFileName));
    return;
  }
  EFI_HANDLE disk = LocateAlong(&EFI_BLOCK_IO_PROTOCOL_GUID, DevicePath);
  if (disk == nullptr) return;
  // Connecting recursively lets partition and file system drivers bind, which creates the handles
  // searched for below.
  Bs()->ConnectController(disk, nullptr, nullptr, TRUE);
  // A read of block 0 makes a medium that changed show itself.
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  if (!EFI_ERROR(HandleProtocol(disk, &blockIo)) && blockIo->Media != nullptr && blockIo->Media->BlockSize != 0) {
    VOID* block = PoolAllocate(blockIo->Media->BlockSize);
    if (block != nullptr) {
      // Neither the data nor the status is used.
      blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, blockIo->Media->BlockSize, block);
      PoolFree(block);
    }
  }
  // The end node is left out, so that paths of children on this disk can match. A 30-byte disk
  // path gives 26, and a partition's 72-byte path qualifies if its first 26 bytes are the same.
  UINTN prefix = DevicePathSize(DevicePath) - kEndSize;
  UINTN count = 0;
  EFI_HANDLE* handles = HandlesWith(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &count);
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(handles[i]);
    if (path == nullptr || DevicePathSize(path) - kEndSize < prefix || MemCompare(path, DevicePath, prefix) != 0)
      continue;
    if (Offer(Walk, FilePathOfHandle(handles[i], DefaultBootFileName))) break;
  }
  if (handles != nullptr) Bs()->FreePool(handles);
}

}  // namespace

// Pass null for the first candidate, then each result as Previous to get the next, until null
// comes back. Every call repeats the walk from the start, including any connecting it does.
EFI_DEVICE_PATH_PROTOCOL* ExpandShortFormPath(const EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                              const EFI_DEVICE_PATH_PROTOCOL* Previous) {
  CandidateWalk walk = {};
  walk.Previous = Previous;
  ExpandInto(FilePath, &walk);
  return walk.Result;
}

// The list and each path in it belong to the caller. With no candidates the list is null and Count
// is 0.
EFI_DEVICE_PATH_PROTOCOL** ExpandShortFormPathList(const EFI_DEVICE_PATH_PROTOCOL* FilePath, UINTN* Count) {
  CandidateWalk walk = {};
  walk.Collect = TRUE;
  ExpandInto(FilePath, &walk);
  *Count = walk.Count;
  return walk.List;
}

// Skips the choice of form, so DevicePath has to lead to a device or file system already.
EFI_DEVICE_PATH_PROTOCOL* ExpandMediaPath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                          const EFI_DEVICE_PATH_PROTOCOL* Previous) {
  CandidateWalk walk = {};
  walk.Previous = Previous;
  MediaInto(DevicePath, &walk);
  return walk.Result;
}

EFI_DEVICE_PATH_PROTOCOL* ExpandLoadFilePath(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  EFI_LOAD_FILE_PROTOCOL* loadFile = nullptr;
  if (EFI_ERROR(HandleProtocol(Handle, &loadFile))) return nullptr;
  auto* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(FilePath);
  UINTN size = 0;
  // Called without a buffer, the driver reports only what it would deliver. Too small a buffer
  // means an ordinary boot file, so the handle's own path is enough and nothing is downloaded; the
  // file-system warning means a RAM disk image of the given size.
  EFI_STATUS status = loadFile->LoadFile(loadFile, path, TRUE, &size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) return DevicePathDuplicate(HandleDevicePath(Handle));
  if (status != EFI_WARN_FILE_SYSTEM || size == 0) return nullptr;
  // Rounds up to whole pages: 5000 bytes give 9095 / 4096 = 2.
  UINTN pages = (size + kPageSize - 1) / kPageSize;
  if (pages == 0) return nullptr;  // the size wrapped
  // The slot is found before allocating, so no pages exist that the table cannot record.
  Download* slot = DownloadSlot();
  if (slot == nullptr) return nullptr;
  EFI_PHYSICAL_ADDRESS base = 0;
  // Reserved memory is left alone by the operating system, so the RAM disk can outlive the boot
  // services.
  if (EFI_ERROR(Bs()->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, pages, &base))) return nullptr;
  *slot = {base, pages};
  UINTN filled = pages * kPageSize;
  // EFI_ERROR is false for warnings, so the file-system warning counts as success here too.
  if (EFI_ERROR(loadFile->LoadFile(loadFile, path, TRUE, &filled, reinterpret_cast<VOID*>(base)))) {
    Bs()->FreePages(base, pages);
    *slot = {};
    return nullptr;
  }
  // The driver's RAM disk: a child of this handle over exactly these pages.
  EFI_DEVICE_PATH_PROTOCOL* ramDiskPath = nullptr;
  UINTN count = 0;
  EFI_HANDLE* handles = HandlesWith(&EFI_BLOCK_IO_PROTOCOL_GUID, &count);
  for (UINTN i = 0; i < count && ramDiskPath == nullptr; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* diskPath = HandleDevicePath(handles[i]);
    const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
    // The nearest load-file device along the disk's path must be this very handle.
    if (diskPath == nullptr || LocateAlong(&EFI_LOAD_FILE_PROTOCOL_GUID, diskPath, &remaining) != Handle) continue;
    if (!IsNodeOfSize(remaining, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH))) continue;
    const auto* node = reinterpret_cast<const MEDIA_RAM_DISK_DEVICE_PATH*>(remaining);
    // The start address follows the 4-byte header. Comparing it tells this download from other RAM
    // disks under the same handle.
    if (ReadU64(reinterpret_cast<const UINT8*>(node) + 4) != base) continue;
    ramDiskPath = DevicePathDuplicate(diskPath);
  }
  if (handles != nullptr) Bs()->FreePool(handles);
  if (ramDiskPath == nullptr) {
    Bs()->FreePages(base, pages);
    *slot = {};
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL* candidate = ExpandMediaPath(ramDiskPath, nullptr);
  if (candidate == nullptr) {
    // The block device found may be a partition on the disk, so its path is cut back to the RAM
    // disk node before the disk is released.
    EFI_DEVICE_PATH_PROTOCOL* cut = RamDiskPathOf(ramDiskPath);
    ReleaseDownloadedRamDisk(cut);
    PoolFree(cut);
  }
  PoolFree(ramDiskPath);
  return candidate;
}

// A path that already leads to a firmware volume is copied. One that names a memory range is
// re-based: its file node is joined to each volume in turn, beginning with the one this image came
// from.
EFI_DEVICE_PATH_PROTOCOL* ExpandFirmwareFilePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (LocateAlong(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, DevicePath) != nullptr) return DevicePathDuplicate(DevicePath);
  if (!IsNodeOfSize(DevicePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH))) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* fileNode = NextNode(DevicePath);
  if (!IsNodeOfSize(fileNode, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)))
    return nullptr;
  EFI_HANDLE own = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  // If this fails, own stays null and the scan below covers all volumes.
  if (!EFI_ERROR(HandleProtocol(gImage.ImageHandle, &image))) own = image->DeviceHandle;
  if (own != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL* result = FirmwareFileOn(own, fileNode);
    if (result != nullptr) return result;
  }
  UINTN count = 0;
  EFI_HANDLE* handles = HandlesWith(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &count);
  EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
  for (UINTN i = 0; i < count && result == nullptr; ++i)
    if (handles[i] != own) result = FirmwareFileOn(handles[i], fileNode);
  if (handles != nullptr) Bs()->FreePool(handles);
  return result;
}

// Returns a copy of the path up to and including the RAM disk node, or null when no such node
// directly follows a load-file device. The caller frees the copy.
EFI_DEVICE_PATH_PROTOCOL* RamDiskPathOf(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  if (LocateAlong(&EFI_LOAD_FILE_PROTOCOL_GUID, DevicePath, &remaining) == nullptr) return nullptr;
  if (!IsNodeOfSize(remaining, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH))) return nullptr;
  // The locate call leaves remaining pointing into DevicePath. With 30 bytes before a 38-byte RAM
  // disk node, head is 68 and the buffer takes 72.
  UINTN head = BytesBetween(DevicePath, remaining) + NodeLength(remaining);
  auto* cut = static_cast<UINT8*>(PoolAllocate(head + kEndSize));
  if (cut == nullptr) return nullptr;
  MemCopy(cut, DevicePath, head);
  DevicePathEndSet(cut + head);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(cut);
}

VOID ReleaseDownloadedRamDisk(const EFI_DEVICE_PATH_PROTOCOL* RamDiskPath) {
  const EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  if (LocateAlong(&EFI_LOAD_FILE_PROTOCOL_GUID, RamDiskPath, &remaining) == nullptr) return;
  if (!IsNodeOfSize(remaining, MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH))) return;
  const auto* node = reinterpret_cast<const MEDIA_RAM_DISK_DEVICE_PATH*>(remaining);
  // After the 4-byte header come the start address at offset 4 and the end address at offset 12.
  UINT64 start = ReadU64(reinterpret_cast<const UINT8*>(node) + 4), end = ReadU64(reinterpret_cast<const UINT8*>(node) + 12);
  // The node's addresses may come from a variable anyone can write: only a disk inside pages
  // a download of this boot allocated is given back, those pages only, once the disk is gone.
  Download* download = DownloadOf(start);
  // The end address is inclusive: a disk filling 2 pages has end - start = 8191, and 8192 would
  // already reach past them.
  if (download == nullptr || end < start || end - start >= download->Pages * kPageSize) return;
  auto* ramDisk = ProtocolFind<EFI_RAM_DISK_PROTOCOL>();
  // If unregistering fails the disk still exists, so its pages and its slot are kept.
  if (ramDisk == nullptr || EFI_ERROR(ramDisk->Unregister(RamDiskPath))) return;
  Bs()->FreePages(download->Base, download->Pages);
  *download = {};
}

UINTN DownloadedRamDiskCount() {
  UINTN count = 0;
  for (const Download& d : gDownloads)
    if (d.Pages != 0) ++count;
  return count;
}

// Returns the text after the last backslash, or all of it when there is none, as a copy the caller
// frees.
CHAR16* FileNameOfDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  CHAR16* text = DevicePathToTextString(DevicePath, FALSE, TRUE);
  if (text == nullptr) return nullptr;
  UINTN length = 0, start = 0;
  for (; text[length] != 0; ++length)
    if (text[length] == u'\\') start = length + 1;
  // The extra character is the NUL. For \EFI\BOOT\X.EFI, length is 15 and start is 10, so 6
  // characters are copied.
  auto* name = static_cast<CHAR16*>(PoolDuplicate((length - start + 1) * sizeof(CHAR16), text + start));
  PoolFree(text);
  return name;
}
