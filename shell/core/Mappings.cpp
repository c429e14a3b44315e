// Mapping names (FS<n>:, BLK<n>: and consistent names) for the devices of the system, the
// "path" variable that goes with them, and translation between names, device paths and
// file paths.
#include "shell/core/internal/ShellCore.h"

#include "shell/core/library/Typed.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/UsbIo.h"

namespace {

// Keeps the shell's list of mapping names in gShell->Mappings and translates between names, device
// paths and file paths. RebuildMappings starts the list afresh; MapUnmappedVolumes adds names just
// for file systems that have none. Sorting, duplicate removal and the search for a path's names
// compare device paths by their text, without case. A consistent name is built from a volume's
// place in a sorted table of shortened paths and from values in its path nodes. CurrentMapping
// points into the list, so code that frees an entry must also clear that pointer.
UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINTN>(Node->Length[0]) | (static_cast<UINTN>(Node->Length[1]) << 8);
}
// Test AtEnd before stepping: a node that gives its length as 0 would lead back to itself and the
// walk would not finish.
const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + NodeLength(Node));
}
// The end of the whole path; a node of length below 4 also ends the walk.
BOOLEAN AtEnd(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return DevicePathIsEnd(Node) || NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// The caller frees the text. Stored texts, sort keys and lookups must come from here with the same
// two flags, or equal paths could fail to match.
CHAR16* PathText(const EFI_DEVICE_PATH_PROTOCOL* Path) { return DevicePathToTextString(Path, FALSE, FALSE); }

// Device paths compared by text, case-insensitively.
INTN ComparePathTexts(const VOID* A, const VOID* B) {
  return ShellLibCompareNoCase(*static_cast<CHAR16* const*>(A), *static_cast<CHAR16* const*>(B));
}

// Path is borrowed from the handle in lists made by PathsOfHandles and owned in the table made by
// ConsistentMapTableBuild; the FreePaths argument of FreePathTexts has to match.
struct PathWithText {
  CHAR16* Text;  // first, so the comparison above sees it
  EFI_DEVICE_PATH_PROTOCOL* Path;
};

VOID SortPathsByText(PathWithText* Items, UINTN Count) {
  PathWithText swap;
  QuickSortWithBuffer(Items, Count, sizeof(PathWithText), ComparePathTexts, &swap);
}

// The device paths of the handles carrying Protocol, each with its text, sorted by text.
PathWithText* PathsOfHandles(const EFI_GUID* Protocol, UINTN* Count) {
  *Count = 0;
  EFI_HANDLE* handles = HandlesWithProtocol(Protocol);
  if (handles == nullptr) return nullptr;
  UINTN n = 0;
  while (handles[n] != nullptr) ++n;
  auto* items = static_cast<PathWithText*>(PoolAllocateZeroed((n + 1) * sizeof(PathWithText)));
  if (items != nullptr) {
    for (UINTN i = 0; i < n; ++i) {
      EFI_DEVICE_PATH_PROTOCOL* dp = HandleDevicePath(handles[i]);
      CHAR16* text = dp != nullptr ? PathText(dp) : nullptr;
      if (text == nullptr) continue;
      items[*Count].Path = dp;
      items[*Count].Text = text;
      ++*Count;
    }
    SortPathsByText(items, *Count);
  }
  PoolFree(handles);
  return items;
}

VOID FreePathTexts(PathWithText* Items, UINTN Count, BOOLEAN FreePaths) {
  if (Items == nullptr) return;
  for (UINTN i = 0; i < Count; ++i) {
    PoolFree(Items[i].Text);
    if (FreePaths) PoolFree(Items[i].Path);
  }
  PoolFree(Items);
}

// Uses up a number with each name made, whether or not the caller keeps it: FS0:, FS1: and so on
// until RebuildMappings resets the counters. The caller frees the name.
CHAR16* NextMapName(BOOLEAN IsBlock) {
  auto* name = static_cast<CHAR16*>(PoolAllocateZeroed(100));
  if (name == nullptr) return nullptr;
  if (IsBlock)
    FormatWide(name, 100, u"BLK%d:", static_cast<UINT64>(gShell->Mappings.BlkCounter++));
  else
    FormatWide(name, 100, u"FS%d:", static_cast<UINT64>(gShell->Mappings.FsCounter++));
  return name;
}

VOID MappingFree(MappingEntry* m) {
  PoolFree(m->DevicePath);
  PoolFree(m->Name);
  PoolFree(m->CurrentDirectory);
  PoolFree(m->DevicePathText);
  PoolFree(m);
}

}  // namespace

// Name must include the colon: "fs0:" finds "FS0:" but "fs0" finds nothing. The result points at
// the list's own entry and is valid until that entry is removed.
MappingEntry* FindMapping(const CHAR16* Name) {
  for (ListLink* l = gShell->Mappings.MappingList.ForwardLink; l != &gShell->Mappings.MappingList; l = l->ForwardLink) {
    auto* m = ListRecord<MappingEntry>(l, offsetof(MappingEntry, Link));
    if (TextEqualNoCase(m->Name, Name)) return m;
  }
  return nullptr;
}

// Adds the entry at the tail without looking for one of the same name, so callers that must not
// create a duplicate check first. Name and path are copied. With AddToPath the search path
// variable is extended as well.
EFI_STATUS AddMapAndSearchPath(const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT64, BOOLEAN AddToPath) {
  auto* m = static_cast<MappingEntry*>(PoolAllocateZeroed(sizeof(MappingEntry)));
  if (m == nullptr) return EFI_OUT_OF_RESOURCES;
  m->Name = WideDuplicate(Name);
  m->DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolDuplicate(DevicePathSize(DevicePath), DevicePath));
  m->DevicePathText = PathText(DevicePath);
  // A missing text is tolerated: the entry still works by name, and lookups by path text pass over
  // it.
  if (m->Name == nullptr || m->DevicePath == nullptr) {
    MappingFree(m);
    return EFI_OUT_OF_RESOURCES;
  }
  ListInsertTail(&gShell->Mappings.MappingList, &m->Link);
  if (!AddToPath) return EFI_SUCCESS;
  const CHAR16* old = ShellGetEnv(u"path");
  CHAR16* path = nullptr;
  UINTN capacity = 0;
  if (old != nullptr && *old != 0) {
    AppendStringGrow(&path, &capacity, old, 0);
    AppendStringGrow(&path, &capacity, u";", 0);
  }
  static constexpr const CHAR16* kTails[] = {u"\\efi\\tools\\;", u"\\efi\\boot\\;", u"\\"};
  for (const CHAR16* tail : kTails) {
    AppendStringGrow(&path, &capacity, Name, 0);
    AppendStringGrow(&path, &capacity, tail, 0);
  }
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = StoreShellVariable(u"path", path, TRUE);
  PoolFree(path);
  return s;
}

VOID MappingListFree() {
  while (!ListIsEmpty(&gShell->Mappings.MappingList)) {
    ListLink* l = gShell->Mappings.MappingList.ForwardLink;
    ListUnlink(l);
    MappingFree(ListRecord<MappingEntry>(l, offsetof(MappingEntry, Link)));
  }
  gShell->Mappings.CurrentMapping = nullptr;
}

// ---- Consistent names ----

namespace {
// Hardware nodes and ACPI nodes other than keyboard, parallel, serial and floppy controllers.
BOOLEAN IsSignificant(const EFI_DEVICE_PATH_PROTOCOL* n) {
  if (n->Type == HARDWARE_DEVICE_PATH) return TRUE;
  // Messaging and media nodes fall out here, so the partitions of a disk and the disk itself
  // shorten to the same path, that of the controller.
  if (n->Type != ACPI_DEVICE_PATH) return FALSE;
  UINT32 hid = NodeLength(n) >= sizeof(ACPI_HID_DEVICE_PATH) ? reinterpret_cast<const ACPI_HID_DEVICE_PATH*>(n)->HID : 0;
  // The upper half of a compressed EISA ID is the product number: 0x060441D0 gives 0x0604, which
  // is left out.
  UINT32 upper = hid >> 16;
  return !(upper == 0x0301 || upper == 0x0401 || upper == 0x0501 || upper == 0x0604);
}
}  // namespace

EFI_DEVICE_PATH_PROTOCOL* SignificantNodesOf(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  // Every node left out so far shows as one end-of-instance node before each significant one;
  // consistent names depend on this shape, so it stays as it is.
  UINTN leftOut = 0, total = 0;
  // The first pass measures and the second writes; both must make the same choices, or the buffer
  // would not fit. With A, B and C significant, A x B y C becomes A, one end-of-instance node, B,
  // two of them, C, because leftOut is not reset. Nodes left out after the last significant one
  // leave no trace.
  for (const EFI_DEVICE_PATH_PROTOCOL* n = DevicePath; !AtEnd(n); n = NextNode(n)) {
    if (!IsSignificant(n)) {
      ++leftOut;
      continue;
    }
    total += leftOut * sizeof(EFI_DEVICE_PATH_PROTOCOL) + NodeLength(n);
  }
  auto* buffer = static_cast<UINT8*>(PoolAllocateZeroed(total + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (buffer == nullptr) return nullptr;
  UINT8* w = buffer;
  leftOut = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL* n = DevicePath; !AtEnd(n); n = NextNode(n)) {
    if (!IsSignificant(n)) {
      ++leftOut;
      continue;
    }
    for (UINTN i = 0; i < leftOut; ++i) {
      w[0] = END_DEVICE_PATH_TYPE;
      w[1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
      w[2] = 4;
      w += 4;
    }
    MemCopy(w, n, NodeLength(n));
    w += NodeLength(n);
  }
  DevicePathEndSet(w);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(buffer);
}

// Writes one field of a consistent name. Fields alternate between letters and decimal digits, so
// their borders show without a separator, and the context's Digits flag carries that state from
// call to call. It starts as FALSE, so the field after the decimal index is in letters.
VOID ConsistentWriteNumber(ConsistentNameContext* Context, UINT64 Value) {
  CHAR16 text[40];
  if (Context->Digits) {
    FormatWide(text, sizeof(text), u"%ld", Value);
  } else {
    // Base 25, most significant first, digit d written as 'a' + d.
    CHAR16 reversed[40];
    UINTN n = 0;
    // The do loop makes 0 come out as "a" rather than as nothing. 27 is 1 * 25 + 2: the loop
    // stores "c" and then "b", and the reversal below gives "bc". A 64-bit value needs at most 14
    // letters.
    do {
      reversed[n++] = static_cast<CHAR16>(u'a' + Value % 25);
      Value /= 25;
    } while (Value != 0);
    for (UINTN i = 0; i < n; ++i) text[i] = reversed[n - 1 - i];
    text[n] = 0;
  }
  AppendStringGrow(&Context->Text, &Context->Capacity, text, 0);
  Context->Digits = !Context->Digits;
}

// Writes a run of hex digits as one field, so Digits flips once for the run, not per digit. "1a2"
// gives "bkc" in letters and "16102" in digits: 16 for 1, 10 for a, 2 for 2.
VOID ConsistentWriteHex(ConsistentNameContext* Context, const CHAR16* Hex) {
  for (const CHAR16* p = Hex; *p != 0; ++p) {
    if (!IsHexDigitChar(*p)) continue;
    UINTN d = HexDigitValue(*p);
    CHAR16 piece[3] = {};
    if (!Context->Digits) {
      piece[0] = static_cast<CHAR16>(d < 10 ? u'a' + d : u'k' + (d - 10));
    } else if (d == 1) {
      // "1" as "16", so a 1 before another digit cannot read as 10-15.
      piece[0] = u'1';
      piece[1] = u'6';
    } else if (d >= 10) {
      piece[0] = u'1';
      piece[1] = static_cast<CHAR16>(u'0' + (d - 10));
    } else {
      piece[0] = static_cast<CHAR16>(u'0' + d);
    }
    AppendStringGrow(&Context->Text, &Context->Capacity, piece, 0);
  }
  Context->Digits = !Context->Digits;
}

namespace {

VOID WriteHexBytes(ConsistentNameContext* c, const UINT8* Bytes, UINTN Count) {
  CHAR16 text[2 * 32 + 1];
  for (UINTN i = 0; i < Count && i < 32; ++i) FormatWide(text + 2 * i, 6, u"%02x", static_cast<UINT64>(Bytes[i]));
  text[2 * (Count < 32 ? Count : 32)] = 0;
  ConsistentWriteHex(c, text);
}

template <class T>
const T* As(const EFI_DEVICE_PATH_PROTOCOL* n) {
  // A node too short for T yields null, so no field is read past its end; callers then write
  // nothing and the alternation of letters and digits does not shift.
  return NodeLength(n) >= sizeof(T) ? reinterpret_cast<const T*>(n) : nullptr;
}

VOID WriteVendor(ConsistentNameContext* c, const EFI_DEVICE_PATH_PROTOCOL* n) {
  const VENDOR_DEVICE_PATH* v = As<VENDOR_DEVICE_PATH>(n);
  if (v == nullptr) return;
  EFI_GUID guid = v->Guid;
  CHAR16 text[40];
  FormatWide(text, sizeof(text), u"%g", &guid);
  ConsistentWriteHex(c, text);
  if (guid == DEVICE_PATH_MESSAGING_SAS) {
    if (const SAS_DEVICE_PATH* s = As<SAS_DEVICE_PATH>(n)) {
      ConsistentWriteNumber(c, s->SasAddress);
      ConsistentWriteNumber(c, s->Lun);
      ConsistentWriteNumber(c, s->DeviceTopology);
      ConsistentWriteNumber(c, s->RelativeTargetPort);
    }
  }
}

// A USB mass-storage interface (class 8) says what the medium is by its subclass: 2 a CD-ROM
// drive, 4 and 5 a floppy drive, 6 a disk. 0 when the path leads to no such interface.
UINT32 UsbMediaKind(const EFI_DEVICE_PATH_PROTOCOL* Whole) {
  EFI_DEVICE_PATH_PROTOCOL* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Whole);
  EFI_HANDLE handle = nullptr;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs->LocateDevicePath(&ProtocolGuid<EFI_USB_IO_PROTOCOL>, &rest, &handle) != EFI_SUCCESS) return 0;
  auto* usb = ShellHandleProtocol<EFI_USB_IO_PROTOCOL>(handle);
  if (usb == nullptr) return 0;
  EFI_USB_INTERFACE_DESCRIPTOR d = {};
  if (usb->UsbGetInterfaceDescriptor(usb, &d) != EFI_SUCCESS || d.InterfaceClass != 8) return 0;
  // The results are indexes into kMediaPrefix: 3 is CD, 1 is FP and 2 is HD.
  switch (d.InterfaceSubClass) {
    case 2:
      return 3;
    case 4:
    case 5:
      return 1;
    case 6:
      return 2;
    default:
      return 0;
  }
}

// Adds what one node contributes to the name and may set the media kind. The order and form of the
// writes are part of the name: a change renames devices, and an added or removed write also swaps
// letters and digits in the fields after it. Hardware nodes add nothing here.
VOID WriteNode(ConsistentNameContext* c, const EFI_DEVICE_PATH_PROTOCOL* n, const EFI_DEVICE_PATH_PROTOCOL* Whole) {
  UINT8 t = n->Type, s = n->SubType;
  if (t == ACPI_DEVICE_PATH && s == 1) {
    if (const ACPI_HID_DEVICE_PATH* a = As<ACPI_HID_DEVICE_PATH>(n))
      if (a->HID == (0x0604u << 16 | 0x41D0u)) {
        c->MediaKind = 1;
        ConsistentWriteNumber(c, a->UID);
      }
  } else if (t == MESSAGING_DEVICE_PATH) {
    switch (s) {
      case 1:
        // Primary master, primary slave, secondary master and secondary slave give 0, 1, 2 and 3.
        if (const ATAPI_DEVICE_PATH* a = As<ATAPI_DEVICE_PATH>(n)) ConsistentWriteNumber(c, a->PrimarySecondary * 2u + a->SlaveMaster);
        break;
      case 2:
        if (const SCSI_DEVICE_PATH* p = As<SCSI_DEVICE_PATH>(n)) {
          ConsistentWriteNumber(c, p->Pun);
          ConsistentWriteNumber(c, p->Lun);
        }
        break;
      case 3:
        if (const FIBRECHANNEL_DEVICE_PATH* f = As<FIBRECHANNEL_DEVICE_PATH>(n)) {
          ConsistentWriteNumber(c, f->WWN);
          ConsistentWriteNumber(c, f->Lun);
        }
        break;
      case 4:
        if (const F1394_DEVICE_PATH* f = As<F1394_DEVICE_PATH>(n)) {
          CHAR16 text[20];
          FormatWide(text, sizeof(text), u"%lx", f->Guid);
          ConsistentWriteHex(c, text);
        }
        break;
      case 5:
        if (const USB_DEVICE_PATH* u = As<USB_DEVICE_PATH>(n)) {
          ConsistentWriteNumber(c, u->ParentPortNumber);
          ConsistentWriteNumber(c, u->InterfaceNumber);
          // An earlier node's verdict stands; the USB device is asked only while the kind is still
          // open, using the whole path because one node does not lead to a handle.
          if (c->MediaKind == 0) c->MediaKind = UsbMediaKind(Whole);
        }
        break;
      case 6:
        if (const I2O_DEVICE_PATH* i = As<I2O_DEVICE_PATH>(n)) ConsistentWriteNumber(c, i->Tid);
        break;
      case 9:
        if (const INFINIBAND_DEVICE_PATH* i = As<INFINIBAND_DEVICE_PATH>(n)) {
          WriteHexBytes(c, i->PortGid, 16);
          ConsistentWriteNumber(c, i->ServiceId);
          ConsistentWriteNumber(c, i->TargetPortId);
          ConsistentWriteNumber(c, i->DeviceId);
        }
        break;
      case 10:
        WriteVendor(c, n);
        break;
      case 11:
        // Interface types 0 and 1 use a 6-byte hardware address; for others the full 32-byte field
        // is written.
        if (const MAC_ADDR_DEVICE_PATH* m = As<MAC_ADDR_DEVICE_PATH>(n))
          WriteHexBytes(c, reinterpret_cast<const UINT8*>(&m->MacAddress), m->IfType <= 1 ? 6 : 32);
        break;
      case 12:
        if (const IPv4_DEVICE_PATH* i = As<IPv4_DEVICE_PATH>(n)) {
          WriteHexBytes(c, reinterpret_cast<const UINT8*>(&i->LocalIpAddress), 4);
          ConsistentWriteNumber(c, i->LocalPort);
          WriteHexBytes(c, reinterpret_cast<const UINT8*>(&i->RemoteIpAddress), 4);
          ConsistentWriteNumber(c, i->RemotePort);
        }
        break;
      case 13:
        if (const IPv6_DEVICE_PATH* i = As<IPv6_DEVICE_PATH>(n)) {
          WriteHexBytes(c, reinterpret_cast<const UINT8*>(&i->LocalIpAddress), 16);
          ConsistentWriteNumber(c, i->LocalPort);
          WriteHexBytes(c, reinterpret_cast<const UINT8*>(&i->RemoteIpAddress), 16);
          ConsistentWriteNumber(c, i->RemotePort);
        }
        break;
      case 14:
        if (const UART_DEVICE_PATH* u = As<UART_DEVICE_PATH>(n)) {
          ConsistentWriteNumber(c, u->BaudRate);
          ConsistentWriteNumber(c, u->DataBits);
          ConsistentWriteNumber(c, u->Parity);
          ConsistentWriteNumber(c, u->StopBits);
        }
        break;
      case 17:
        if (const DEVICE_LOGICAL_UNIT_DEVICE_PATH* l = As<DEVICE_LOGICAL_UNIT_DEVICE_PATH>(n)) ConsistentWriteNumber(c, l->Lun);
        break;
      case 18:
        if (const SATA_DEVICE_PATH* a = As<SATA_DEVICE_PATH>(n)) {
          // A disk on port 0 with no port multiplier, which the standard writes as 0xFFFF, and
          // unit 0 gives "a65535a" when the first field is in letters.
          ConsistentWriteNumber(c, a->HBAPortNumber);
          ConsistentWriteNumber(c, a->PortMultiplierPortNumber);
          ConsistentWriteNumber(c, a->Lun);
        }
        break;
      default:
        break;  // iSCSI and the rest: nothing
    }
  } else if (t == MEDIA_DEVICE_PATH) {
    if (s == 1) {
      if (const HARDDRIVE_DEVICE_PATH* h = As<HARDDRIVE_DEVICE_PATH>(n)) {
        // Keeps a kind set earlier in the path, so a partitioned medium in a USB floppy drive
        // stays FP.
        if (c->MediaKind == 0) c->MediaKind = 2;
        ConsistentWriteNumber(c, h->PartitionNumber);
      }
    } else if (s == 2) {
      if (const CDROM_DEVICE_PATH* d = As<CDROM_DEVICE_PATH>(n)) {
        c->MediaKind = 3;
        ConsistentWriteNumber(c, d->BootEntry);
      }
    } else if (s == 3) {
      WriteVendor(c, n);
    }
  }
}

// Indexed by MediaKind. F is for a medium no node identified.
constexpr const CHAR16* kMediaPrefix[] = {u"F", u"FP", u"HD", u"CD"};

// Significant-node paths of every block or file-system device, without duplicates, sorted by
// text. Sorting first makes the duplicate removal a pass over neighbours.
PathWithText* ConsistentMapTableBuild(UINTN* Count) {
  *Count = 0;
  EFI_HANDLE* handles = HandlesWithProtocol(&ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>);
  if (handles == nullptr) return nullptr;
  UINTN n = 0;
  while (handles[n] != nullptr) ++n;
  auto* items = static_cast<PathWithText*>(PoolAllocateZeroed((n + 1) * sizeof(PathWithText)));
  if (items == nullptr) {
    PoolFree(handles);
    return nullptr;
  }
  UINTN kept = 0;
  for (UINTN i = 0; i < n; ++i) {
    // Plain block devices take a place in the table too, so the index of a file system also counts
    // controllers that carry no file system.
    if (!ShellHandleHas<EFI_BLOCK_IO_PROTOCOL>(handles[i]) &&
        !ShellHandleHas<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(handles[i]))
      continue;
    EFI_DEVICE_PATH_PROTOCOL* dp = HandleDevicePath(handles[i]);
    EFI_DEVICE_PATH_PROTOCOL* sig = dp != nullptr ? SignificantNodesOf(dp) : nullptr;
    CHAR16* text = sig != nullptr ? PathText(sig) : nullptr;
    if (text == nullptr) {
      PoolFree(sig);
      continue;
    }
    items[kept].Path = sig;
    items[kept].Text = text;
    ++kept;
  }
  PoolFree(handles);
  SortPathsByText(items, kept);
  UINTN unique = 0;
  // unique never passes i, so the items can be packed in place. The comparison must be the one the
  // sort used, or equal texts might not be neighbours.
  for (UINTN i = 0; i < kept; ++i) {
    if (unique > 0 && ShellLibCompareNoCase(items[unique - 1].Text, items[i].Text) == 0) {
      PoolFree(items[i].Text);
      PoolFree(items[i].Path);
      continue;
    }
    items[unique++] = items[i];
  }
  *Count = unique;
  return items;
}

// Builds prefix, table index, node fields and colon; the caller frees the name. With index 0,
// partition 1 of a disk on SATA port 0 without a multiplier gives HD0a65535a1:. The index is a
// place in Table, so a controller that appears or vanishes can change the names of others. A path
// whose shortened form is not in Table yields null.
CHAR16* ConsistentMapName(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const PathWithText* Table, UINTN Count) {
  EFI_DEVICE_PATH_PROTOCOL* sig = SignificantNodesOf(DevicePath);
  CHAR16* text = sig != nullptr ? PathText(sig) : nullptr;
  PoolFree(sig);
  if (text == nullptr) return nullptr;
  // Binary search: the table is sorted by the same comparison.
  UINTN lo = 0, hi = Count;
  BOOLEAN found = FALSE;
  while (lo < hi) {
    UINTN mid = (lo + hi) / 2;
    INTN r = ShellLibCompareNoCase(Table[mid].Text, text);
    if (r == 0) {
      lo = mid;
      found = TRUE;
      break;
    }
    if (r < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  PoolFree(text);
  if (!found) return nullptr;
  ConsistentNameContext c = {};
  c.Index = lo;
  // The fields come from the full path, since the shortened one lacks the disk and partition nodes
  // that tell volumes on one controller apart.
  for (const EFI_DEVICE_PATH_PROTOCOL* n = DevicePath; !AtEnd(n); n = NextNode(n)) WriteNode(&c, n, DevicePath);
  CHAR16 index[24];
  FormatWide(index, sizeof(index), u"%d", static_cast<UINT64>(c.Index));
  CHAR16* name = nullptr;
  UINTN capacity = 0;
  if (c.MediaKind < 4) AppendStringGrow(&name, &capacity, kMediaPrefix[c.MediaKind], 0);
  AppendStringGrow(&name, &capacity, index, 0);
  if (c.Text != nullptr) AppendStringGrow(&name, &capacity, c.Text, 0);
  AppendStringGrow(&name, &capacity, u":", 0);
  PoolFree(c.Text);
  return name;
}

}  // namespace

EFI_STATUS RebuildMappings() {
  gShell->Mappings.FsCounter = 0;
  gShell->Mappings.BlkCounter = 0;
  BOOLEAN hadCurrent = gShell->Mappings.CurrentMapping != nullptr;
  MappingListFree();
  StoreShellVariable(u"path", nullptr, TRUE);
  UINTN fsCount = 0;
  PathWithText* fs = PathsOfHandles(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &fsCount);
  UINTN tableCount = 0;
  PathWithText* table = ConsistentMapTableBuild(&tableCount);
  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN i = 0; i < fsCount && status == EFI_SUCCESS; ++i) {
    CHAR16* name = NextMapName(FALSE);
    status = name != nullptr ? AddMapAndSearchPath(name, fs[i].Path, 0, TRUE) : EFI_OUT_OF_RESOURCES;
    PoolFree(name);
    CHAR16* consistent = status == EFI_SUCCESS ? ConsistentMapName(fs[i].Path, table, tableCount) : nullptr;
    // The consistent name is an extra: the search path already has the FS name, and a failure here
    // does not stop the rebuild.
    if (consistent != nullptr) AddMapAndSearchPath(consistent, fs[i].Path, 0, FALSE);
    PoolFree(consistent);
  }
  FreePathTexts(table, tableCount, TRUE);
  FreePathTexts(fs, fsCount, FALSE);
  if (status != EFI_SUCCESS) return status;
  // The current mapping is found again by name: with cwd at FS0:\efi the text is cut after the
  // colon and FS0: is looked up. It ends up null when the name is no longer in the list.
  if (hadCurrent) {
    const CHAR16* cwd = ShellGetEnv(u"cwd");
    CHAR16* name = WideDuplicate(cwd);
    CHAR16* colon = name;
    while (colon != nullptr && *colon != 0 && *colon != u':') ++colon;
    if (colon == nullptr || *colon != u':') {
      PoolFree(name);
      return EFI_UNSUPPORTED;
    }
    colon[1] = 0;
    gShell->Mappings.CurrentMapping = FindMapping(name);
    PoolFree(name);
  }
  // Block devices with a file system are included, so such a device gets an FS and a BLK name. BLK
  // names are not put on the search path.
  UINTN blkCount = 0;
  PathWithText* blk = PathsOfHandles(&ProtocolGuid<EFI_BLOCK_IO_PROTOCOL>, &blkCount);
  for (UINTN i = 0; i < blkCount && status == EFI_SUCCESS; ++i) {
    CHAR16* name = NextMapName(TRUE);
    status = name != nullptr ? AddMapAndSearchPath(name, blk[i].Path, 0, FALSE) : EFI_OUT_OF_RESOURCES;
    PoolFree(name);
  }
  FreePathTexts(blk, blkCount, FALSE);
  if (status != EFI_SUCCESS) return status;
  return (fsCount == 0 && blkCount == 0) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Names for the file systems that have none yet, in device-path text order: the next normal
// name not in use and the consistent name. Every mapping already there stays as it is, with
// its current directory.
EFI_STATUS MapUnmappedVolumes() {
  UINTN fsCount = 0;
  PathWithText* fs = PathsOfHandles(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &fsCount);
  if (fs == nullptr) return EFI_SUCCESS;  // no file system at all
  UINTN tableCount = 0;
  PathWithText* table = ConsistentMapTableBuild(&tableCount);
  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN i = 0; i < fsCount && status == EFI_SUCCESS; ++i) {
    BOOLEAN mapped = FALSE;
    for (ListLink* l = gShell->Mappings.MappingList.ForwardLink; l != &gShell->Mappings.MappingList && !mapped;
         l = l->ForwardLink) {
      auto* m = ListRecord<MappingEntry>(l, offsetof(MappingEntry, Link));
      mapped = m->DevicePathText != nullptr && TextEqualNoCase(m->DevicePathText, fs[i].Text);
    }
    if (mapped) continue;
    CHAR16* name = NextMapName(FALSE);
    // The counter runs on from earlier names; a name already taken, say FS2:, is freed and the
    // next number tried.
    while (name != nullptr && FindMapping(name) != nullptr) {
      PoolFree(name);
      name = NextMapName(FALSE);
    }
    // ShellSetMap replaces an entry of the same name, hence the checks with FindMapping before
    // both calls, and unlike RebuildMappings it leaves the path variable alone.
    status = name != nullptr ? ShellSetMap(fs[i].Path, name) : EFI_OUT_OF_RESOURCES;
    PoolFree(name);
    CHAR16* consistent = status == EFI_SUCCESS ? ConsistentMapName(fs[i].Path, table, tableCount) : nullptr;
    // A consistent name another volume holds stays with it.
    if (consistent != nullptr && FindMapping(consistent) == nullptr) status = ShellSetMap(fs[i].Path, consistent);
    PoolFree(consistent);
  }
  FreePathTexts(table, tableCount, TRUE);
  FreePathTexts(fs, fsCount, FALSE);
  return status;
}

// ---- Members ----

EFI_STATUS EFIAPI ShellSetMap(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const CHAR16* Mapping) {
  if (Mapping == nullptr || *Mapping == 0 || Mapping[WideLength(Mapping) - 1] != u':') return EFI_INVALID_PARAMETER;
  MappingEntry* existing = FindMapping(Mapping);
  if (DevicePath == nullptr) {
    if (existing == nullptr) return EFI_NOT_FOUND;
    if (existing == gShell->Mappings.CurrentMapping) gShell->Mappings.CurrentMapping = nullptr;
    ListUnlink(&existing->Link);
    MappingFree(existing);
    return EFI_SUCCESS;
  }
  // The path is accepted when it leads to a handle with a file system or, failing that, block I/O.
  // LocateDevicePath may move probe, so it is set back before the second try.
  EFI_DEVICE_PATH_PROTOCOL* probe = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePath);
  EFI_HANDLE handle = nullptr;
  if (gImage.BootServices->LocateDevicePath(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &probe, &handle) != EFI_SUCCESS) {
    probe = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePath);
    if (gImage.BootServices->LocateDevicePath(&ProtocolGuid<EFI_BLOCK_IO_PROTOCOL>, &probe, &handle) != EFI_SUCCESS)
      return EFI_INVALID_PARAMETER;
  }
  // The old entry goes after the new path has been accepted, so a refused path leaves the mapping
  // as it was. Replacing the current mapping leaves the shell with none, even though the name
  // lives on.
  if (existing != nullptr) {
    if (existing == gShell->Mappings.CurrentMapping) gShell->Mappings.CurrentMapping = nullptr;
    ListUnlink(&existing->Link);
    MappingFree(existing);
  }
  return AddMapAndSearchPath(Mapping, DevicePath, 0, FALSE);
}

// Takes the name with or without its colon, so "fs0" is looked up as "fs0:". The path returned is
// the list's own: the caller must not free it, and it is gone once the mapping is removed.
const EFI_DEVICE_PATH_PROTOCOL* EFIAPI ShellGetDevicePathFromMap(const CHAR16* Mapping) {
  if (Mapping == nullptr || *Mapping == 0) return nullptr;
  MappingEntry* m = nullptr;
  if (Mapping[WideLength(Mapping) - 1] == u':') {
    m = FindMapping(Mapping);
  } else {
    CHAR16* name = nullptr;
    UINTN capacity = 0;
    AppendStringGrow(&name, &capacity, Mapping, 0);
    AppendStringGrow(&name, &capacity, u":", 0);
    m = name != nullptr ? FindMapping(name) : nullptr;
    PoolFree(name);
  }
  return m != nullptr ? m->DevicePath : nullptr;
}

// Joins the names of the mappings whose whole path has the same text, for example
// "FS0:;HD0a65535a1:". On a match *DevicePath is moved to the end node; when null is returned it
// keeps its value.
const CHAR16* EFIAPI ShellGetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr) return nullptr;
  CHAR16* text = PathText(*DevicePath);
  if (text == nullptr) return nullptr;
  CHAR16* names = nullptr;
  UINTN capacity = 0;
  for (ListLink* l = gShell->Mappings.MappingList.ForwardLink; l != &gShell->Mappings.MappingList; l = l->ForwardLink) {
    auto* m = ListRecord<MappingEntry>(l, offsetof(MappingEntry, Link));
    if (m->DevicePathText == nullptr || !TextEqualNoCase(m->DevicePathText, text)) continue;
    if (names != nullptr) AppendStringGrow(&names, &capacity, u";", 0);
    AppendStringGrow(&names, &capacity, m->Name, 0);
  }
  PoolFree(text);
  if (names == nullptr) return nullptr;
  // Only the caller's pointer moves to the end node; the path itself is not written.
  const EFI_DEVICE_PATH_PROTOCOL* n = *DevicePath;
  while (!AtEnd(n)) n = NextNode(n);
  *DevicePath = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(n);
  return static_cast<const CHAR16*>(DeferredFreeAdd(names));
}

// Accepts an absolute path, one relative to a mapping's own directory, or one without a mapping
// name, which is completed from the current directory and passed through this function again. The
// caller frees the result; an unknown mapping gives null.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI ShellGetDevicePathFromFilePath(const CHAR16* Path) {
  if (Path == nullptr) return nullptr;
  const CHAR16* colon = Path;
  while (*colon != 0 && *colon != u':') ++colon;
  if (*colon == 0) {
    const CHAR16* cwd = ShellGetCurDir(nullptr);
    if (cwd == nullptr) return nullptr;
    CHAR16* full = WideDuplicate(cwd);
    UINTN capacity = full != nullptr ? WideSizeBytes(full) : 0;
    if (Path[0] == u'\\') {
      // A leading '\\' starts at the mapping's root.
      AppendStringGrow(&full, &capacity, u"\\", 0);
      while (full != nullptr && DropLastPathItem(full)) {
      }
      AppendStringGrow(&full, &capacity, Path + 1, 0);
    } else {
      AppendStringGrow(&full, &capacity, u"\\", 0);
      AppendStringGrow(&full, &capacity, Path, 0);
    }
    EFI_DEVICE_PATH_PROTOCOL* dp = full != nullptr ? ShellGetDevicePathFromFilePath(full) : nullptr;
    PoolFree(full);
    return dp;
  }
  UINTN nameLength = static_cast<UINTN>(colon - Path) + 1;
  auto* name = static_cast<CHAR16*>(PoolAllocateZeroed((nameLength + 1) * sizeof(CHAR16)));
  if (name == nullptr) return nullptr;
  MemCopy(name, Path, nameLength * sizeof(CHAR16));
  MappingEntry* m = FindMapping(name);
  PoolFree(name);
  if (m == nullptr) return nullptr;
  const CHAR16* rest = colon + 1;
  if (*rest == 0) return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolDuplicate(DevicePathSize(m->DevicePath), m->DevicePath));
  // A slash alone is the root, as a backslash alone is.
  if (rest[0] == u'/' && rest[1] == 0) rest = u"\\";
  // A rest without a leading '\' is relative to the mapping's own current directory.
  CHAR16* file = nullptr;
  UINTN capacity = 0;
  // FS0:a.txt with no current directory on FS0: becomes \a.txt.
  if (*rest != u'\\' && *rest != u'/') {
    AppendStringGrow(&file, &capacity, m->CurrentDirectory != nullptr ? m->CurrentDirectory : u"", 0);
    AppendStringGrow(&file, &capacity, u"\\", 0);
  }
  AppendStringGrow(&file, &capacity, rest, 0);
  if (file == nullptr) return nullptr;
  UINTN textBytes = WideSizeBytes(file);
  UINTN nodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + textBytes;
  auto* node = static_cast<UINT8*>(PoolAllocateZeroed(nodeBytes + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
  // A node's length field has 16 bits, so a longer path gives null. It is stored low byte first:
  // 304 is 0x130 and becomes 0x30, 0x01.
  if (node != nullptr && nodeBytes <= 0xFFFF) {
    node[0] = MEDIA_DEVICE_PATH;
    node[1] = MEDIA_FILEPATH_DP;
    node[2] = static_cast<UINT8>(nodeBytes & 0xFF);
    node[3] = static_cast<UINT8>(nodeBytes >> 8);
    MemCopy(node + 4, file, textBytes);
    DevicePathEndSet(node + nodeBytes);
    result = DevicePathAppend(m->DevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node));
  }
  PoolFree(node);
  PoolFree(file);
  return result;
}

// The reverse of ShellGetDevicePathFromFilePath: finds the file system on the path, then a mapping
// for it, then joins the file-path nodes that follow. The caller frees the text. Null comes back
// when the file system has no mapping or another sort of node follows it.
CHAR16* EFIAPI ShellGetFilePathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
  EFI_HANDLE handle = nullptr;
  if (gImage.BootServices->LocateDevicePath(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &rest, &handle) != EFI_SUCCESS)
    return nullptr;
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  // Compared by handle rather than by text, and the first entry in the list wins; after a rebuild
  // that is the FS name, since it is added before the consistent one.
  for (ListLink* l = gShell->Mappings.MappingList.ForwardLink; l != &gShell->Mappings.MappingList && text == nullptr;
       l = l->ForwardLink) {
    auto* m = ListRecord<MappingEntry>(l, offsetof(MappingEntry, Link));
    EFI_DEVICE_PATH_PROTOCOL* probe = m->DevicePath;
    EFI_HANDLE h = nullptr;
    if (gImage.BootServices->LocateDevicePath(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &probe, &h) == EFI_SUCCESS &&
        h == handle)
      AppendStringGrow(&text, &capacity, m->Name, 0);
  }
  if (text == nullptr) return nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* n = rest; !AtEnd(n); n = NextNode(n)) {
    if (n->Type != MEDIA_DEVICE_PATH || n->SubType != MEDIA_FILEPATH_DP) {
      PoolFree(text);
      return nullptr;
    }
    // AtEnd has ruled out lengths below 4, so the subtraction cannot wrap.
    UINTN chars = (NodeLength(n) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
    auto* piece = static_cast<CHAR16*>(PoolAllocateZeroed((chars + 1) * sizeof(CHAR16)));
    if (piece == nullptr) {
      PoolFree(text);
      return nullptr;
    }
    MemCopy(piece, reinterpret_cast<const UINT8*>(n) + sizeof(EFI_DEVICE_PATH_PROTOCOL), chars * sizeof(CHAR16));
    UINTN have = WideLength(text);
    // Adds a backslash only where neither side has one: "FS0:" and "a.txt" give FS0:\a.txt, while
    // "\a.txt" is joined as it is.
    if (have > 0 && text[have - 1] != u'\\' && piece[0] != u'\\') AppendStringGrow(&text, &capacity, u"\\", 0);
    AppendStringGrow(&text, &capacity, piece, 0);
    PoolFree(piece);
  }
  return text;
}
