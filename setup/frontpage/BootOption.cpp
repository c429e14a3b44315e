// Booting a load option.
#include "setup/frontpage/BootOption.h"

#include "setup/frontpage/BootDiscovery.h"
#include "setup/frontpage/BootPaths.h"
#include "setup/frontpage/Consoles.h"
#include "setup/frontpage/DriverHealth.h"
#include "support/base/Memory.h"
#include "support/formats/Hob.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Pi/Section.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/LogoState.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// An end node is just a header, so this is also the size of any node's header: the offset of its
// body and the least valid node length.
constexpr UINTN kEndSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// The lists end with an entry of type 15 (the end of the memory types these lists know), so
// they hold at most sixteen entries.
constexpr UINT32 kMemoryTypeEnd = 15;
constexpr UINTN kMemoryTypeEntries = kMemoryTypeEnd + 1;

// Put together from single bytes, because nodes follow each other without padding and may start at
// odd addresses.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

// Returns null at the end node and for a length below the header size. A length of 0 would
// otherwise give the same node again and a loop would not end.
const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (DevicePathIsEnd(Node) || NodeLength(Node) < kEndSize) return nullptr;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + NodeLength(Node));
}

UINT16 Read16(const UINT8* At) { return static_cast<UINT16>(At[0] | (At[1] << 8)); }
UINT32 Read32(const UINT8* At) { return Read16(At) | (static_cast<UINT32>(Read16(At + 2)) << 16); }

VOID ReportProgress(UINT32 Value) { StatusCodeReport(EFI_PROGRESS_CODE, Value); }
VOID ReportError(UINT32 Value) { StatusCodeReport(EFI_ERROR_CODE | EFI_ERROR_MINOR, Value); }

// An event of type EVT_NOTIFY_SIGNAL must have a notify function. This one does nothing, since the
// event exists only to signal its group.
VOID EFIAPI IgnoreEvent(EFI_EVENT, VOID*) {}

VOID SignalReadyToBoot() {
  // CreateEventEx came with revision 2.0 of the system table, 0x20000; an older table has no such
  // entry to call.
  if (gImage.SystemTable->Hdr.Revision > 0x1FFFF) {
    EFI_EVENT event = nullptr;
    if (!EFI_ERROR(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreEvent, nullptr,
                                       &EFI_EVENT_GROUP_READY_TO_BOOT, &event))) {
      // Signalling one member of an event group signals the whole group, so the event can be
      // closed right afterwards.
      Bs()->SignalEvent(event);
      Bs()->CloseEvent(event);
    }
  }
  ReportProgress(ReadyToBootSignalledCode);
}

// ---- Finding the stored option ----

BOOLEAN StoredAs(const LoadOptionRecord* Record, UINTN Number) {
  // Reads the variable for this number and compares it with the record through a search in a list
  // of one, where index 0 means equal. A variable that cannot be read counts as not the same.
  CHAR16 name[LoadOptionNameLength];
  LoadOptionVariableName(name, LoadOptionTypeBoot, Number);
  LoadOptionRecord stored = {};
  if (EFI_ERROR(ReadLoadOption(name, &EFI_GLOBAL_VARIABLE, &stored))) return FALSE;
  BOOLEAN same = LoadOptionFind(Record, &stored, 1) == 0;
  LoadOptionFree(&stored);
  return same;
}

EFI_STATUS StoredNumber(const LoadOptionRecord* Record, UINT16* Number) {
  // The record's own number is accepted only if the variable still holds this option; it may have
  // been deleted or reused since the record was read.
  if (Record->OptionNumber < LoadOptionNumberUnassigned && StoredAs(Record, Record->OptionNumber)) {
    *Number = static_cast<UINT16>(Record->OptionNumber);
    return EFI_SUCCESS;
  }
  UINTN count = 0;
  LoadOptionRecord* all = ReadAllLoadOptions(&count);
  // All bits set means not found, and a list that could not be read is treated the same way. The
  // number is taken from the list before it is freed.
  UINTN index = all != nullptr ? LoadOptionFind(Record, all, count) : ~UINTN(0);
  if (index != ~UINTN(0)) *Number = static_cast<UINT16>(all[index].OptionNumber);
  if (all != nullptr) LoadOptionArrayFree(all, count);
  if (index != ~UINTN(0)) return EFI_SUCCESS;
  // Stored under a free number, not ordered; the caller's record keeps its own number.
  UINTN free = 0;
  EFI_STATUS status = FindFreeOptionNumber(LoadOptionTypeBoot, &free);
  if (EFI_ERROR(status)) return status;
  // A shallow copy that shares its buffers with the caller's record, so it must not be freed here.
  LoadOptionRecord copy = *Record;
  copy.OptionNumber = free;
  status = WriteLoadOption(&copy);
  if (EFI_ERROR(status)) return status;
  *Number = static_cast<UINT16>(free);
  return EFI_SUCCESS;
}

// ---- Reading the image a candidate names ----

VOID* ReadFromVolume(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN* Size) {
  // LocateDevicePath moves this pointer past the part of the path that the volume's handle covers,
  // so afterwards it stands at the file node. Path itself stays where it was.
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
  EFI_HANDLE volume = nullptr;
  if (EFI_ERROR(Bs()->LocateDevicePath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &remaining, &volume))) return nullptr;
  // The length is checked before the name is read, so a node too short for a whole GUID is turned
  // down.
  if (remaining->Type != MEDIA_DEVICE_PATH || remaining->SubType != MEDIA_PIWG_FW_FILE_DP ||
      NodeLength(remaining) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return nullptr;
  EFI_GUID name;
  MemCopy(&name, reinterpret_cast<const UINT8*>(remaining) + kEndSize, sizeof(name));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
  if (EFI_ERROR(HandleProtocol(volume, &fv))) return nullptr;
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // The PE32 section is the image itself. With a null buffer the volume allocates the memory,
  // which then passes to the caller.
  if (!EFI_ERROR(fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &buffer, &size, &authentication))) {
    *Size = size;
    return buffer;
  }
  // Cleared again so that ReadFile also allocates its own buffer, whatever the failed call left
  // here. This reads the whole file, for files that have no PE32 section.
  buffer = nullptr;
  size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  if (EFI_ERROR(fv->ReadFile(fv, &name, &buffer, &size, &type, &attributes, &authentication))) return nullptr;
  *Size = size;
  return buffer;
}

// Opens Name (a file-path node's text, copied so it is aligned and ends) from Directory.
EFI_FILE_PROTOCOL* OpenNode(EFI_FILE_PROTOCOL* Directory, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  UINTN bytes = NodeLength(Node) - kEndSize;
  auto* name = static_cast<CHAR16*>(PoolAllocateZeroed(bytes + sizeof(CHAR16)));
  if (name == nullptr) return nullptr;
  // Rounded down to whole characters: 9 bytes of text copy 8. The zeroed extra character ends the
  // name even when the node holds no null.
  MemCopy(name, reinterpret_cast<const UINT8*>(Node) + kEndSize, bytes & ~UINTN(1));
  EFI_FILE_PROTOCOL* file = nullptr;
  if (EFI_ERROR(Directory->Open(Directory, &file, name, EFI_FILE_MODE_READ, 0))) file = nullptr;
  PoolFree(name);
  return file;
}

VOID* ReadFromFileSystem(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN* Size) {
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(Bs()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &handle))) return nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  EFI_FILE_PROTOCOL* file = nullptr;
  if (EFI_ERROR(HandleProtocol(handle, &fs)) || EFI_ERROR(fs->OpenVolume(fs, &file))) return nullptr;
  // A file path may be spread over several nodes, such as a directory and then a file name. Each
  // one is opened relative to the one before, so a single handle is open between steps.
  for (const EFI_DEVICE_PATH_PROTOCOL* n = remaining; file != nullptr && !DevicePathIsEnd(n); n = NextNode(n)) {
    EFI_FILE_PROTOCOL* next = nullptr;
    if (n == nullptr || n->Type != MEDIA_DEVICE_PATH || n->SubType != MEDIA_FILEPATH_DP) {
      next = nullptr;  // another kind of node: give up
    } else {
      next = OpenNode(file, n);
    }
    // The parent is closed whether or not the child opened. After a failure file becomes null,
    // which ends the loop and the read.
    file->Close(file);
    file = next;
  }
  if (file == nullptr) return nullptr;
  VOID* buffer = nullptr;
  EFI_FILE_INFO* info = FileInfoOf(file);
  // Directories are refused. The size limit makes the cast below lossless even where UINTN has 32
  // bits.
  if (info != nullptr && (info->Attribute & EFI_FILE_DIRECTORY) == 0 && info->FileSize <= ~UINTN(0) / 2) {
    UINTN size = static_cast<UINTN>(info->FileSize);
    // An empty file still gets one byte, so that a null buffer means failure and nothing else.
    buffer = PoolAllocate(size != 0 ? size : 1);
    // A read that returns fewer bytes than the file's size is a failure too, so a truncated image
    // is not passed on.
    if (buffer != nullptr && (EFI_ERROR(file->Read(file, &size, buffer)) || size != info->FileSize)) {
      PoolFree(buffer);
      buffer = nullptr;
    }
    if (buffer != nullptr) *Size = size;
  }
  PoolFree(info);
  file->Close(file);
  return buffer;
}

VOID* ReadFromLoadFile(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN* Size) {
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(Bs()->LocateDevicePath(&EFI_LOAD_FILE_PROTOCOL_GUID, &remaining, &handle))) return nullptr;
  EFI_LOAD_FILE_PROTOCOL* loadFile = nullptr;
  if (EFI_ERROR(HandleProtocol(handle, &loadFile))) return nullptr;
  UINTN size = 0;
  // The first call passes no buffer and only asks for the size. EFI_BUFFER_TOO_SMALL with a size
  // above zero is the one answer that leads to a read.
  if (loadFile->LoadFile(loadFile, remaining, TRUE, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size == 0) return nullptr;
  VOID* buffer = PoolAllocate(size);
  if (buffer == nullptr) return nullptr;
  // Kept apart from size, because the driver overwrites it and the result has to be compared with
  // what was allocated.
  UINTN filled = size;
  // A driver that says it filled more than it was given is not believed.
  if (EFI_ERROR(loadFile->LoadFile(loadFile, remaining, TRUE, &filled, buffer)) || filled > size) {
    PoolFree(buffer);
    return nullptr;
  }
  *Size = filled;
  return buffer;
}

// Tries the volume, then the file system, then load file, and takes the first that returns a
// buffer. The caller frees it. The contents are not judged here; that is left to IsBootableImage.
VOID* ReadImage(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN* Size) {
  *Size = 0;
  VOID* bytes = ReadFromVolume(Path, Size);
  if (bytes == nullptr) bytes = ReadFromFileSystem(Path, Size);
  if (bytes == nullptr) bytes = ReadFromLoadFile(Path, Size);
  return bytes;
}

// For candidates that are not booted. Expanding a path may already have downloaded a disk for
// them, and its memory would otherwise stay in use.
VOID ReleaseRamDiskOf(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  EFI_DEVICE_PATH_PROTOCOL* ramDisk = RamDiskPathOf(Path);
  if (ramDisk != nullptr) ReleaseDownloadedRamDisk(ramDisk);
  PoolFree(ramDisk);
}

// ---- Memory types ----

UINT32 NextPageCount(UINT32 Prev, UINT32 Cur, BOOLEAN DefaultSettings) {
  // Grows a count that was too small to 125% of the use: 100 reserved and 120 used give 150. It
  // shrinks one only above 150% of the use and only with default settings: 200 reserved and 100
  // used then give 125, but stay 200 otherwise.
  UINT32 next = Prev;
  if (Prev > Cur + Cur / 2) {
    if (DefaultSettings) next = Cur + Cur / 4;
  } else if (Prev < Cur) {
    next = Cur + Cur / 4;
  }
  // Counts of 1 to 3 pages become 4, while 0 stays 0, so an unused type gets no pages.
  if (next >= 1 && next <= 3) next = 4;
  return next;
}

}  // namespace

// Adjusts the page counts per memory type from the HOB by those in the configuration table and
// stores the result as a variable. It returns without writing when a source is missing, when
// memory runs out, or in recovery mode.
VOID UpdateMemoryTypeInformation() {
  const VOID* hobList = HobListPointer();
  if (hobList == nullptr) return;
  formats::HobWalk first(hobList);
  const auto* phit = formats::HobAs<EFI_HOB_HANDOFF_INFO_TABLE>(first.Next(), EFI_HOB_TYPE_HANDOFF);
  if (phit == nullptr || phit->BootMode == BOOT_IN_RECOVERY_MODE) return;
  // With default settings the variable is not looked up, so exists stays FALSE and the list is
  // written even if no count changed.
  BOOLEAN defaults = phit->BootMode == BOOT_WITH_DEFAULT_SETTINGS;
  BOOLEAN exists = FALSE;
  if (!defaults) {
    // Asking with size 0 shows whether the variable exists without reading it: one that does
    // answers that the buffer is too small.
    UINTN size = 0;
    exists = gImage.RuntimeServices->GetVariable(MemoryTypeInformationName, &MEMORY_TYPE_PAGES_GUID, nullptr, &size,
                                                 nullptr) == EFI_BUFFER_TOO_SMALL;
  }
  VOID* table = nullptr;
  if (EFI_ERROR(SystemConfigTableFind(&MEMORY_TYPE_PAGES_GUID, &table)) || table == nullptr) return;
  const auto* current = static_cast<const MemoryTypePageCount*>(table);
  const EFI_HOB_GUID_TYPE* hob = formats::FindGuidHob(hobList, MEMORY_TYPE_PAGES_GUID);
  if (hob == nullptr) return;
  const VOID* data = hob + 1;
  // The HOB's length includes its header and GUID. Dividing the rest by the entry size drops an
  // incomplete last entry.
  const UINTN dataSize = hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  // Both lists are walked up to their terminator, never past the HOB nor past one entry per type.
  UINTN entries = dataSize / sizeof(MemoryTypePageCount);
  if (entries > kMemoryTypeEntries) entries = kMemoryTypeEntries;
  if (entries == 0) return;
  // The new counts are worked out in a copy, which leaves the HOB as it was.
  auto* saved = static_cast<MemoryTypePageCount*>(PoolDuplicate(entries * sizeof(MemoryTypePageCount), data));
  if (saved == nullptr) return;
  BOOLEAN changed = FALSE;
  UINTN used = 0;
  for (; used < entries; ++used) {
    MemoryTypePageCount& entry = saved[used];
    if (entry.Type == kMemoryTypeEnd) break;
    // Looks the type up in the current counts; a type that is not listed there keeps its saved
    // count.
    for (UINTN c = 0; c < kMemoryTypeEntries && current[c].Type != kMemoryTypeEnd; ++c) {
      if (current[c].Type != entry.Type) continue;
      UINT32 next = NextPageCount(entry.NumberOfPages, current[c].NumberOfPages, defaults);
      if (next != entry.NumberOfPages) {
        entry.NumberOfPages = next;
        changed = TRUE;
      }
      break;
    }
  }
  // The terminator goes with the list when the HOB holds it.
  UINTN writeCount = used < entries ? used + 1 : entries;
  if (changed || !exists)
    SetVariableAndReport(MemoryTypeInformationName, &MEMORY_TYPE_PAGES_GUID,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                         writeCount * sizeof(MemoryTypePageCount), saved);
  PoolFree(saved);
}

// Screens a candidate before LoadImage sees it, so that a file which is not an EFI application for
// this machine makes the search go on. Each offset is checked against Size before it is read.
BOOLEAN IsBootableImage(const VOID* Bytes, UINTN Size) {
  const auto* b = static_cast<const UINT8*>(Bytes);
  if (b == nullptr || Size < 64 || b[0] != 'M' || b[1] != 'Z') return FALSE;
  // Held in 64 bits, so that adding 264 to an offset near 4 GiB cannot wrap around. The 264 bytes
  // are the signature (4), the file header (20) and a PE32+ optional header (240).
  UINT64 pe = Read32(b + 60);
  if (pe >= Size || pe + 264 > Size) return FALSE;
  if (Read32(b + pe) != 0x00004550) return FALSE;
  UINT16 machine = Read16(b + pe + 4);
  UINT16 magic = Read16(b + pe + 24);
  // The subsystem is at offset 68 of the optional header in both PE32 and PE32+, so it can be read
  // before the two are told apart.
  UINT16 subsystem = Read16(b + pe + 24 + 68);
  // Accepts x64 and EFI byte code. Subsystem 10 is an EFI application; drivers have other values
  // and are refused.
  return (magic == 0x10B || magic == 0x20B) && (machine == 0x8664 || machine == 0x0EBC) && subsystem == 10;
}

// Makes one boot attempt and leaves the outcome in Record->Status, which after a start is the
// image's own return value. The steps are: find the stored number, prepare the system, expand the
// path, choose the first bootable candidate, load it, run it and give back what the attempt used.
VOID BootLoadOption(LoadOptionRecord* Record) {
  if (Record == nullptr) return;
  if (Record->FilePath == nullptr || Record->OptionType != LoadOptionTypeBoot) {
    Record->Status = EFI_INVALID_PARAMETER;
    return;
  }
  UINT16 number = 0;
  EFI_STATUS status = StoredNumber(Record, &number);
  if (EFI_ERROR(status)) {
    Record->Status = status;
    return;
  }
  // Set before ready-to-boot is signalled, so that handlers of that event can already read which
  // option is booting. Without the non-volatile attribute it does not outlast a reset.
  SetVariableAndReport(u"BootCurrent", &EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       sizeof(number), &number);
  // Starting the front page itself is not leaving for an operating system, so handlers that act on
  // ready-to-boot must not run for it.
  if (!IsOwnFirmwareFile(Record->FilePath)) {
    SignalReadyToBoot();
    RepairDriverHealth();
  }
  UpdateMemoryTypeInformation();
  // Such a path describes a legacy BIOS device and names no EFI image that could be loaded.
  if (Record->FilePath->Type == BBS_DEVICE_PATH) {
    Record->Status = EFI_UNSUPPORTED;
    return;
  }
  // Drivers must be bound along the path first, since expansion and the reads locate devices by
  // their protocols.
  ConnectDevicePath(Record->FilePath, nullptr);

  // One expansion for the whole attempt: each load-file device downloads once.
  UINTN count = 0;
  EFI_DEVICE_PATH_PROTOCOL** candidates = ExpandShortFormPathList(Record->FilePath, &count);
  EFI_DEVICE_PATH_PROTOCOL* fullPath = nullptr;
  VOID* bytes = nullptr;
  UINTN size = 0;
  UINTN index = 0;
  // The continue still advances index, so after a hit it stands one past the chosen candidate.
  // With three candidates and the second bootable, the first is freed here, the loop ends at 2,
  // and the loop below frees the third.
  for (; index < count && fullPath == nullptr; ++index) {
    bytes = ReadImage(candidates[index], &size);
    if (bytes != nullptr && IsBootableImage(bytes, size)) {
      fullPath = candidates[index];
      continue;
    }
    // Must come before the path is freed, because the RAM disk is found through it.
    ReleaseRamDiskOf(candidates[index]);
    PoolFree(bytes);
    bytes = nullptr;
    PoolFree(candidates[index]);
  }
  // The candidates after the chosen one give back what they downloaded.
  for (; index < count; ++index) {
    ReleaseRamDiskOf(candidates[index]);
    PoolFree(candidates[index]);
  }
  // Frees the array only; the chosen path is a separate allocation and is still needed for
  // loading.
  PoolFree(candidates);
  if (fullPath == nullptr) {
    ReportError(BootNoImageCode);
    Record->Status = EFI_NOT_FOUND;
    return;
  }

  // Worked out now because fullPath is freed before the image starts, while the RAM disk has to be
  // released after it returns.
  EFI_DEVICE_PATH_PROTOCOL* ramDisk = RamDiskPathOf(fullPath);
  ReportProgress(BootLoadImageCode);
  EFI_HANDLE image = nullptr;
  // Gets the bytes already read, so the source is not read or downloaded again; the path tells the
  // image where it came from. LoadImage places the image in memory of its own, so both can be
  // freed straight after.
  status = Bs()->LoadImage(TRUE, gImage.ImageHandle, fullPath, bytes, size, &image);
  PoolFree(bytes);
  PoolFree(fullPath);
  if (EFI_ERROR(status)) {
    // A refused image (a security violation) is still loaded: it must not stay behind.
    if (image != nullptr) Bs()->UnloadImage(image);
    ReportError(BootNoImageCode);
    Record->Status = status;
    if (ramDisk != nullptr) ReleaseDownloadedRamDisk(ramDisk);
    PoolFree(ramDisk);
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (!EFI_ERROR(HandleProtocol(image, &loaded))) {
    // Optional data that is exactly the marker GUID belongs to discovery and is not an argument
    // for the image, so it is not passed on.
    BOOLEAN discovered = Record->OptionalDataSize == sizeof(EFI_GUID) &&
                         MemCompare(Record->OptionalData, &DISCOVERED_OPTION_GUID, sizeof(EFI_GUID)) == 0;
    if (!discovered) {
      loaded->LoadOptionsSize = Record->OptionalDataSize;
      // Hands over the record's own buffer, so the record must not be freed while the image runs.
      loaded->LoadOptions = Record->OptionalData;
    }
    // A null parent is how an image sees that the boot manager started it.
    loaded->ParentHandle = nullptr;
  }
  // Set just before the start, so that the image gets the full time. The call after it returns,
  // with a timeout of 0, switches the timer off.
  Bs()->SetWatchdogTimer(BootWatchdogSeconds, 0, 0, nullptr);
  ReportProgress(BootStartImageCode);
  Record->Status = Bs()->StartImage(image, &Record->ExitDataSize, &Record->ExitData);
  if (EFI_ERROR(Record->Status)) ReportError(BootStartFailedCode);

  // Only now, since the running image may still read files from the disk it was loaded from.
  if (ramDisk != nullptr) ReleaseDownloadedRamDisk(ramDisk);
  PoolFree(ramDisk);
  Bs()->SetWatchdogTimer(0, 0, 0, nullptr);
  auto* logo = ProtocolFind<LOGO_STATE_PROTOCOL>();
  if (logo != nullptr) logo->SetLogo(logo, nullptr, 0, 0, 0, 0);
  // The variable describes a running attempt, and this one is over.
  DeleteGlobalVariable(u"BootCurrent");
}
