// Which handles play which part in the driver model for one driver and controller, worked out
// from the protocols on every handle and the opens recorded on them; and device names.
#include "shell/core/internal/ShellCore.h"

#include "shell/core/library/Typed.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/DriverModelExtras.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

// Works out the roles handles play in the UEFI driver model and uses them to name devices.
// ProtocolRelationScan takes a snapshot of the handle database and fills one word of relation bits
// per handle, from the protocols on it and from what ScanOpens reads in the open records.
// RelatedHandlesCollect filters that snapshot by a mask, and the child and name lookups build on
// it. Nothing is kept between calls, so a search pays for a full scan and reflects the database at
// that moment.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

struct ProtocolBit {
  const EFI_GUID* Guid;
  UINT64 Bit;
};
// Both generations of the configuration, diagnostics and component-name protocols give the same
// bit, so a mask need not say which one a driver installed.
const ProtocolBit kProtocolBits[] = {
    {&ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, RelationImage},
    {&EFI_DRIVER_BINDING_PROTOCOL_GUID, RelationDriverBinding},
    {&EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID, RelationDriverConfiguration},
    {&EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID, RelationDriverConfiguration},
    {&EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID, RelationDriverDiagnostics},
    {&EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID, RelationDriverDiagnostics},
    {&EFI_COMPONENT_NAME_PROTOCOL_GUID, RelationComponentName},
    {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, RelationComponentName},
    {&ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, RelationDevice},
};

UINT64 BitOfProtocol(const EFI_GUID* Guid) {
  for (const ProtocolBit& p : kProtocolBits)
    if (GuidEqual(p.Guid, Guid)) return p.Bit;
  return 0;
}

// Marks Handle in the scan's arrays; handles that are not listed are passed over.
VOID Mark(EFI_HANDLE* Handles, UINT64* Bits, UINTN Count, EFI_HANDLE Handle, UINT64 Bit) {
  if (Handle == nullptr) return;
  for (UINTN i = 0; i < Count; ++i)
    if (Handles[i] == Handle) {
      Bits[i] |= Bit;
      return;
    }
}

constexpr UINT64 kDriverOf = RelationDeviceDriver;
// A bus driver also carries the device-driver bit, so a mask of RelationDeviceDriver alone finds
// both sorts.
constexpr UINT64 kBusDriverOf = RelationDeviceDriver | RelationBusDriver;
constexpr UINT64 kChildOf = RelationChild | RelationDevice;
constexpr UINT64 kTheController = RelationController | RelationDevice;

// Turns the open records of one protocol on Handles[Index] into relation bits. With no Controller
// it asks what Driver manages; with one it asks who manages Controller, what its children are and
// which handles are its parents. In a BY_CHILD_CONTROLLER record the agent is the bus driver and
// ControllerHandle is the child, so the same record reads differently from the parent's side and
// the child's.
VOID ScanOpens(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE* Handles, UINT64* Bits, UINTN Count, UINTN Index,
               const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Opens, UINTN OpenCount) {
  EFI_HANDLE h = Handles[Index];
  for (UINTN e = 0; e < OpenCount; ++e) {
    const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY& o = Opens[e];
    BOOLEAN byDriver = (o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    BOOLEAN byChild = (o.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
    if (Controller == nullptr) {
      if (o.AgentHandle != Driver) continue;
      if (byDriver) {
        Bits[Index] |= kTheController;
        Mark(Handles, Bits, Count, Driver, kDriverOf);
      } else if (byChild) {
        Bits[Index] |= kTheController;
        Mark(Handles, Bits, Count, Driver, kBusDriverOf);
        Mark(Handles, Bits, Count, o.ControllerHandle, kChildOf);
      }
    } else if (h == Controller) {
      if (byDriver && (Driver == nullptr || o.AgentHandle == Driver)) Mark(Handles, Bits, Count, o.AgentHandle, kDriverOf);
      if (byChild) {
        // The bus driver is marked even when Driver names another one; the child on the next line
        // counts only when Driver opened it or no driver was named.
        Mark(Handles, Bits, Count, o.AgentHandle, kBusDriverOf);
        if (Driver == nullptr || o.AgentHandle == Driver) Mark(Handles, Bits, Count, o.ControllerHandle, kChildOf);
      }
    } else if (byChild && o.ControllerHandle == Controller) {
      // The record sits on another handle but names Controller as the child, so that other handle
      // is a parent.
      Bits[Index] |= RelationParent | RelationDevice;
    }
  }
}

// Appends Handle to a growing array unless it is there already.
EFI_STATUS AppendOnce(EFI_HANDLE** Array, UINTN* Count, UINTN* Capacity, EFI_HANDLE Handle) {
  for (UINTN i = 0; i < *Count; ++i)
    if ((*Array)[i] == Handle) return EFI_SUCCESS;
  if (*Count == *Capacity) {
    UINTN grown = *Capacity < 8 ? 8 : *Capacity * 2;
    auto* bigger = static_cast<EFI_HANDLE*>(PoolResize(*Capacity * sizeof(EFI_HANDLE), grown * sizeof(EFI_HANDLE), *Array));
    // Array and capacity change only once the larger block exists, so after a failure the caller
    // still has its old pointer to free.
    if (bigger == nullptr) return EFI_OUT_OF_RESOURCES;
    *Array = bigger;
    *Capacity = grown;
  }
  (*Array)[(*Count)++] = Handle;
  return EFI_SUCCESS;
}

// A driver's component-name protocol, version 2 first, and the language to ask it in.
struct ComponentNamer {
  // When NamerOf succeeds exactly one of the two pointers is set, and callers choose the interface
  // by testing Name2.
  EFI_COMPONENT_NAME2_PROTOCOL* Name2;
  EFI_COMPONENT_NAME_PROTOCOL* Name1;
  CHAR8* Language;  // pool
};

// An ISO 639-2 list: the caller's code when listed, else the first one.
CHAR8* IsoLanguage(const CHAR8* Supported, const CHAR8* Language) {
  if (Supported == nullptr || AsciiLength(Supported) < 3) return nullptr;
  CHAR8* best = Language != nullptr ? MatchBestLanguage(Supported, TRUE, Language, nullptr) : nullptr;
  if (best != nullptr) return best;
  // Three letters plus the terminator that zeroed memory supplies: "engfra" gives "eng".
  auto* first = static_cast<CHAR8*>(PoolAllocateZeroed(4));
  if (first != nullptr) MemCopy(first, Supported, 3);
  return first;
}

// On TRUE the caller owns Namer->Language and must free it; on FALSE the whole struct is cleared
// and there is nothing to free.
BOOLEAN NamerOf(EFI_HANDLE Driver, const CHAR8* Language, ComponentNamer* Namer) {
  *Namer = {};
  Namer->Name2 = ShellHandleProtocol<EFI_COMPONENT_NAME2_PROTOCOL>(Driver);
  if (Namer->Name2 != nullptr) {
    Namer->Language = PlatformLanguageMatch(Namer->Name2->SupportedLanguages, Language);
    if (Namer->Language != nullptr) return TRUE;
    // A version 2 protocol without a usable language must be dropped here, or callers would pick
    // it over the version 1 protocol tried next.
    Namer->Name2 = nullptr;
  }
  Namer->Name1 = ShellHandleProtocol<EFI_COMPONENT_NAME_PROTOCOL>(Driver);
  if (Namer->Name1 != nullptr) {
    Namer->Language = IsoLanguage(Namer->Name1->SupportedLanguages, Language);
    if (Namer->Language != nullptr) return TRUE;
  }
  *Namer = {};
  return FALSE;
}

// The name returned belongs to the driver, as the component-name protocols define it: the caller
// copies it and must not free it.
CHAR16* ControllerName(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8* Language) {
  ComponentNamer n;
  if (!NamerOf(Driver, Language, &n)) return nullptr;
  CHAR16* name = nullptr;
  EFI_STATUS s = n.Name2 != nullptr ? n.Name2->GetControllerName(n.Name2, Controller, Child, n.Language, &name)
                                    : n.Name1->GetControllerName(n.Name1, Controller, Child, n.Language, &name);
  PoolFree(n.Language);
  return s == EFI_SUCCESS ? name : nullptr;
}

// The first name a driver of Controller gives (for Child, when given); a new string or NULL.
CHAR16* NameFromDriversOf(EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8* Language) {
  EFI_HANDLE* drivers = nullptr;
  UINTN count = 0;
  if (RelatedHandlesCollect(nullptr, Controller, RelationDeviceDriver | RelationDriverBinding, &count, &drivers) !=
      EFI_SUCCESS)
    return nullptr;
  CHAR16* copy = nullptr;
  for (UINTN i = 0; i < count && copy == nullptr; ++i) {
    // The driver's binding handle is where its component name lives.
    CHAR16* name = ControllerName(drivers[i], Controller, Child, Language);
    if (name != nullptr) copy = WideDuplicate(name);
  }
  PoolFree(drivers);
  return copy;
}

}  // namespace

// On success the caller owns both arrays, which run in parallel: HandleBits[i] describes
// HandleBuffer[i]. The handles are released with the boot services' FreePool and the bits with
// PoolFree. With neither a driver nor a controller given, the bits reflect installed protocols
// alone.
EFI_STATUS ProtocolRelationScan(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, UINTN* HandleCount,
                                EFI_HANDLE** HandleBuffer, UINT64** HandleBits) {
  *HandleCount = 0;
  *HandleBuffer = nullptr;
  *HandleBits = nullptr;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS s = Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (s != EFI_SUCCESS) return s;
  auto* bits = static_cast<UINT64*>(PoolAllocateZeroed((count + 1) * sizeof(UINT64)));
  if (bits == nullptr) {
    Bs()->FreePool(handles);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN i = 0; i < count; ++i) {
    EFI_GUID** guids = nullptr;
    UINTN guidCount = 0;
    if (Bs()->ProtocolsPerHandle(handles[i], &guids, &guidCount) != EFI_SUCCESS) continue;
    for (UINTN g = 0; g < guidCount; ++g) {
      // ORed, because an open recorded on another handle may already have marked this one.
      bits[i] |= BitOfProtocol(guids[g]);
      if (DriverHandle == nullptr && ControllerHandle == nullptr) continue;
      if (ControllerHandle != nullptr && handles[i] == ControllerHandle) bits[i] |= kTheController;
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* opens = nullptr;
      UINTN openCount = 0;
      if (Bs()->OpenProtocolInformation(handles[i], guids[g], &opens, &openCount) != EFI_SUCCESS) continue;
      ScanOpens(DriverHandle, ControllerHandle, handles, bits, count, i, opens, openCount);
      Bs()->FreePool(opens);
    }
    Bs()->FreePool(guids);
  }
  *HandleCount = count;
  *HandleBuffer = handles;
  *HandleBits = bits;
  return EFI_SUCCESS;
}

// Hands out the handles whose bits include the whole of Mask, or EFI_NOT_FOUND when there are
// none. Buffer may be null when just the count is wanted. The array is a pool allocation with a
// closing null, owned by the caller, and *Count stays 0 on failure.
EFI_STATUS RelatedHandlesCollect(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, UINT64 Mask, UINTN* Count,
                                 EFI_HANDLE** Buffer) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  if (Buffer != nullptr) *Buffer = nullptr;
  UINTN all = 0;
  EFI_HANDLE* handles = nullptr;
  UINT64* bits = nullptr;
  EFI_STATUS s = ProtocolRelationScan(DriverHandle, ControllerHandle, &all, &handles, &bits);
  if (s != EFI_SUCCESS) return s;
  UINTN matched = 0;
  // Packing in place works because matched never passes i, so no unread handle is overwritten.
  for (UINTN i = 0; i < all; ++i)
    if ((bits[i] & Mask) == Mask) handles[matched++] = handles[i];
  if (matched == 0) {
    s = EFI_NOT_FOUND;
  } else if (Buffer != nullptr) {
    *Buffer = static_cast<EFI_HANDLE*>(PoolAllocateZeroed((matched + 1) * sizeof(EFI_HANDLE)));
    if (*Buffer == nullptr)
      s = EFI_OUT_OF_RESOURCES;
    else
      MemCopy(*Buffer, handles, matched * sizeof(EFI_HANDLE));
  }
  if (s == EFI_SUCCESS) *Count = matched;
  Bs()->FreePool(handles);
  PoolFree(bits);
  return s;
}

EFI_STATUS RelatedHandlesFind(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, UINT64 Mask, UINTN* Count,
                              EFI_HANDLE** Buffer) {
  // 0xFFE admits bits 1 to 11, so 0x1 or 0x1000 is refused. A child search must also name the
  // driver whose children are meant.
  if ((Mask & 0xFFE) != Mask || ((Mask & RelationChild) && DriverHandle == nullptr)) return EFI_INVALID_PARAMETER;
  return RelatedHandlesCollect(DriverHandle, ControllerHandle, Mask, Count, Buffer);
}

// Finds the controller's drivers first, then gathers the children under each, merged without
// duplicates. With no driver the result is EFI_NOT_FOUND; with drivers but no children it is
// EFI_SUCCESS, a count of 0 and a null buffer. The array has no closing null, so Count is its one
// bound.
EFI_STATUS ControllerChildHandles(EFI_HANDLE ControllerHandle, UINTN* Count, EFI_HANDLE** Buffer) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  if (Buffer != nullptr) *Buffer = nullptr;
  EFI_HANDLE* drivers = nullptr;
  UINTN driverCount = 0;
  EFI_STATUS s = RelatedHandlesCollect(nullptr, ControllerHandle, RelationDeviceDriver | RelationDriverBinding,
                                       &driverCount, &drivers);
  if (s != EFI_SUCCESS) return s;
  EFI_HANDLE* children = nullptr;
  UINTN childCount = 0, capacity = 0;
  for (UINTN d = 0; d < driverCount && s == EFI_SUCCESS; ++d) {
    EFI_HANDLE* some = nullptr;
    UINTN n = 0;
    // A failed search counts as a driver without children and does not fail the whole call.
    if (RelatedHandlesFind(drivers[d], ControllerHandle, RelationChild | RelationDevice, &n, &some) != EFI_SUCCESS) continue;
    for (UINTN i = 0; i < n && s == EFI_SUCCESS; ++i) s = AppendOnce(&children, &childCount, &capacity, some[i]);
    PoolFree(some);
  }
  PoolFree(drivers);
  if (s != EFI_SUCCESS || Buffer == nullptr || childCount == 0) {
    PoolFree(children);
    children = nullptr;
  }
  if (s == EFI_SUCCESS) {
    *Count = childCount;
    if (Buffer != nullptr) *Buffer = children;
  }
  return s;
}

CHAR16* DriverNameByComponentName(EFI_HANDLE DriverHandle, const CHAR8* Language) {
  ComponentNamer n;
  if (DriverHandle == nullptr || !NamerOf(DriverHandle, Language, &n)) return nullptr;
  CHAR16* name = nullptr;
  EFI_STATUS s = n.Name2 != nullptr ? n.Name2->GetDriverName(n.Name2, n.Language, &name)
                                    : n.Name1->GetDriverName(n.Name1, n.Language, &name);
  PoolFree(n.Language);
  return s == EFI_SUCCESS ? name : nullptr;
}

// Tries the component name before the device path, as far as Flags allow, and needs at least one
// of the two flags. The string is a new one that the caller frees.
EFI_STATUS EFIAPI ShellGetDeviceName(EFI_HANDLE DeviceHandle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, CHAR8* Language,
                                     CHAR16** BestDeviceName) {
  if (DeviceHandle == nullptr || BestDeviceName == nullptr ||
      (Flags & (EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH)) == 0)
    return EFI_INVALID_PARAMETER;
  *BestDeviceName = nullptr;
  if (Flags & EFI_DEVICE_NAME_USE_COMPONENT_NAME) {
    CHAR16* name = NameFromDriversOf(DeviceHandle, nullptr, Language);
    if (name == nullptr) {
      // A child is often named only by the bus driver of its parent.
      EFI_HANDLE* parents = nullptr;
      UINTN count = 0;
      if (RelatedHandlesCollect(nullptr, DeviceHandle, RelationParent, &count, &parents) == EFI_SUCCESS) {
        // Here the parent is the controller and the device is the child, the pair a bus driver's
        // name function expects.
        for (UINTN i = 0; i < count && name == nullptr; ++i) name = NameFromDriversOf(parents[i], DeviceHandle, Language);
        PoolFree(parents);
      }
    }
    if (name != nullptr) {
      *BestDeviceName = name;
      return EFI_SUCCESS;
    }
  }
  if (Flags & EFI_DEVICE_NAME_USE_DEVICE_PATH) {
    EFI_DEVICE_PATH_PROTOCOL* dp = HandleDevicePath(DeviceHandle);
    if (dp == nullptr) return EFI_NOT_FOUND;
    *BestDeviceName = DevicePathToTextString(dp, TRUE, TRUE);
    return *BestDeviceName != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}
