// The small numbers users see for handles, and handle lists by protocol.
#include "shell/core/internal/ShellCore.h"

#include "support/uefi/UefiLib.h"

namespace {

// Asked for every number a listing prints: a test open allocates nothing. Only a handle that is
// not in the database is refused as a parameter; a live one answers whether it has the protocol.
BOOLEAN HandleExists(EFI_HANDLE Handle) {
  EFI_STATUS s = gImage.BootServices->OpenProtocol(Handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, nullptr,
                                                   gImage.ImageHandle, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  return s == EFI_SUCCESS || s == EFI_UNSUPPORTED;
}

// Slot of Handle, or of the empty slot where it would go.
UINTN SlotFind(HandleNumberTable* t, EFI_HANDLE Handle) {
  UINTN i = PointerSlot(Handle, t->SlotCount);
  while (t->Slots[i] != 0 && t->Entries[t->Slots[i] - 1].Handle != Handle) i = (i + 1) & (t->SlotCount - 1);
  return i;
}

BOOLEAN Rehash(HandleNumberTable* t, UINTN SlotCount) {
  auto* slots = static_cast<UINT32*>(PoolAllocateZeroed(SlotCount * sizeof(UINT32)));
  if (slots == nullptr) return FALSE;
  PoolFree(t->Slots);
  t->Slots = slots;
  t->SlotCount = SlotCount;
  for (UINTN e = 0; e + 1 < t->NextNumber; ++e)
    if (t->Entries[e].Handle != nullptr) t->Slots[SlotFind(t, t->Entries[e].Handle)] = static_cast<UINT32>(e + 1);
  return TRUE;
}

// Gives Handle the next number.
UINT64 Append(HandleNumberTable* t, EFI_HANDLE Handle) {
  UINTN index = t->NextNumber - 1;
  if (index >= t->Capacity) {
    UINTN grown = t->Capacity < 64 ? 64 : t->Capacity * 2;
    auto* entries = static_cast<HandleNumberEntry*>(
        PoolResize(t->Capacity * sizeof(HandleNumberEntry), grown * sizeof(HandleNumberEntry), t->Entries));
    if (entries == nullptr) return 0;
    t->Entries = entries;
    t->Capacity = grown;
  }
  // Keep the hash at most half full.
  if ((index + 1) * 2 > t->SlotCount && !Rehash(t, t->SlotCount < 128 ? 128 : t->SlotCount * 2)) return 0;
  t->Entries[index] = {Handle, t->NextNumber};
  t->Slots[SlotFind(t, Handle)] = static_cast<UINT32>(index + 1);
  return t->NextNumber++;
}

// Forgets a vanished handle; its number is never given again.
VOID Forget(HandleNumberTable* t, UINTN Index) {
  EFI_HANDLE gone = t->Entries[Index].Handle;
  t->Entries[Index].Handle = nullptr;
  // Rebuilding keeps the probe chains whole; vanishing handles are rare.
  (void)gone;
  Rehash(t, t->SlotCount);
}

}  // namespace

EFI_STATUS HandleNumberListBuild() {
  HandleNumberTable* t = &gShell->Handles;
  HandleNumberListFree();
  t->NextNumber = 1;
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  EFI_STATUS s = gImage.BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  for (UINTN i = 0; s == EFI_SUCCESS && i < count; ++i)
    if (Append(t, handles[i]) == 0) s = EFI_OUT_OF_RESOURCES;
  if (handles != nullptr) gImage.BootServices->FreePool(handles);
  // A list that could not be built is not half kept: the next use builds it again.
  if (s != EFI_SUCCESS) HandleNumberListFree();
  return s;
}

VOID HandleNumberListFree() {
  HandleNumberTable* t = &gShell->Handles;
  PoolFree(t->Entries);
  PoolFree(t->Slots);
  *t = {};
}

EFI_HANDLE NumberToHandle(UINT64 Number) {
  HandleNumberTable* t = &gShell->Handles;
  if (t->NextNumber == 0 && HandleNumberListBuild() != EFI_SUCCESS) return nullptr;
  if (Number == 0 || Number >= t->NextNumber) return nullptr;
  HandleNumberEntry* e = &t->Entries[Number - 1];
  if (e->Handle == nullptr) return nullptr;
  if (!HandleExists(e->Handle)) {
    Forget(t, Number - 1);
    return nullptr;
  }
  return e->Handle;
}

UINT64 HandleToNumber(EFI_HANDLE Handle) {
  if (Handle == nullptr) return 0;
  HandleNumberTable* t = &gShell->Handles;
  if (t->NextNumber == 0 && HandleNumberListBuild() != EFI_SUCCESS) return 0;
  UINTN slot = SlotFind(t, Handle);
  BOOLEAN exists = HandleExists(Handle);
  if (t->Slots[slot] != 0) {
    UINTN index = t->Slots[slot] - 1;
    if (!exists) {
      Forget(t, index);
      return 0;
    }
    return t->Entries[index].Number;
  }
  return exists ? Append(t, Handle) : 0;
}

UINT64 HandleToNumberOfListed(EFI_HANDLE Handle) {
  if (Handle == nullptr) return 0;
  HandleNumberTable* t = &gShell->Handles;
  if (t->NextNumber == 0 && HandleNumberListBuild() != EFI_SUCCESS) return 0;
  UINTN slot = SlotFind(t, Handle);
  return t->Slots[slot] != 0 ? t->Entries[t->Slots[slot] - 1].Number : Append(t, Handle);
}

VOID HandleNumbersOfListed(const EFI_HANDLE* Handles, UINTN Count, UINT32* Numbers) {
  HandleNumberTable* t = &gShell->Handles;
  BOOLEAN built = t->NextNumber != 0 || HandleNumberListBuild() == EFI_SUCCESS;
  // Nothing here changes the table: its entries are read from locals. Entry e has number e + 1.
  const HandleNumberEntry* entries = t->Entries;
  const UINTN entryCount = built ? static_cast<UINTN>(t->NextNumber - 1) : 0;
  const BOOLEAN fit = entryCount < 0xFFFFFFFFu;
  // The numbers were given in the database's order: the next handle is mostly the next entry.
  UINTN next = 0;
  for (UINTN i = 0; i < Count; ++i) {
    // A run of handles in the entries' order is numbered in a loop of its own.
    if (fit && next < entryCount) {
      UINTN run = Count - i < entryCount - next ? Count - i : entryCount - next;
      const EFI_HANDLE* from = Handles + i;
      const HandleNumberEntry* at = entries + next;
      UINTN k = 0;
      while (k < run && at[k].Handle == from[k] && from[k] != nullptr) {
        Numbers[i + k] = static_cast<UINT32>(next + k + 1);
        ++k;
      }
      i += k;
      next += k;
      if (i == Count) break;
    }
    EFI_HANDLE handle = Handles[i];
    UINTN slot = built && handle != nullptr ? SlotFind(t, handle) : 0;
    if (!built || handle == nullptr || t->Slots[slot] == 0) {
      Numbers[i] = 0;
      continue;
    }
    UINTN entry = t->Slots[slot] - 1;
    UINT64 number = entries[entry].Number;
    Numbers[i] = number <= 0xFFFFFFFFu ? static_cast<UINT32>(number) : 0;
    next = entry + 1;
  }
}

EFI_HANDLE* HandlesWithProtocol(const EFI_GUID* Guid) {
  EFI_LOCATE_SEARCH_TYPE type = Guid != nullptr ? ByProtocol : AllHandles;
  UINTN size = 0;
  EFI_STATUS s = gImage.BootServices->LocateHandle(type, Guid, nullptr, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* handles = static_cast<EFI_HANDLE*>(PoolAllocateZeroed(size + sizeof(EFI_HANDLE)));
  if (handles == nullptr) return nullptr;
  if (gImage.BootServices->LocateHandle(type, Guid, nullptr, &size, handles) != EFI_SUCCESS) {
    PoolFree(handles);
    return nullptr;
  }
  return handles;
}

EFI_HANDLE* HandlesWithAnyProtocol(const EFI_GUID* const* Guids) {
  EFI_HANDLE* result = nullptr;
  UINTN count = 0, capacity = 0;
  for (const EFI_GUID* const* g = Guids; g != nullptr && *g != nullptr; ++g) {
    EFI_HANDLE* some = HandlesWithProtocol(*g);
    for (EFI_HANDLE* h = some; h != nullptr && *h != nullptr; ++h) {
      BOOLEAN seen = FALSE;
      for (UINTN i = 0; i < count && !seen; ++i) seen = result[i] == *h;
      if (seen) continue;
      if (count + 2 > capacity) {
        UINTN grown = capacity < 16 ? 16 : capacity * 2;
        auto* bigger = static_cast<EFI_HANDLE*>(PoolResize(capacity * sizeof(EFI_HANDLE), grown * sizeof(EFI_HANDLE), result));
        if (bigger == nullptr) {
          PoolFree(some);
          PoolFree(result);
          return nullptr;
        }
        result = bigger;
        capacity = grown;
      }
      result[count++] = *h;
      result[count] = nullptr;
    }
    PoolFree(some);
  }
  return result;
}
