// Load-option records and the variables that store them.
#include "setup/frontpage/LoadOptions.h"

#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/uefi/LoadOption.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/VariableWriteLock.h"

// Turns load options into records and back, and keeps the option variables in step with the order
// variables that list them. ReadLoadOption parses a variable and LoadOptionInit copies the parts
// into one block owned by the record; WriteLoadOption goes the other way. Adding and deleting
// change both the order and the option, and a free number is picked from the order, BootNext and
// the stored variables together. Records can be matched by content, one by one or through a hash
// index. In this table a type's option name stands at its index and its order name at 4 + type,
// NULL for PlatformRecovery, which has no order.
const CHAR16* const LoadOptionTypeNames[8] = {u"Driver",      u"SysPrep",      u"Boot",      u"PlatformRecovery",
                                              u"DriverOrder", u"SysPrepOrder", u"BootOrder", nullptr};

namespace {

EFI_RUNTIME_SERVICES* Rt() { return gImage.RuntimeServices; }

// The order variable of Type as whole 16-bit entries (a trailing odd byte is no entry).
// *Order is NULL when the variable is absent or empty.
EFI_STATUS OrderRead(UINT32 Type, UINT16** Order, UINTN* Count) {
  *Order = nullptr;
  *Count = 0;
  const CHAR16* name = LoadOptionTypeNames[4 + Type];
  if (Type > LoadOptionTypeMax || name == nullptr) return EFI_NOT_FOUND;
  VOID* data = nullptr;
  UINTN size = 0;
  EFI_STATUS status = GlobalVariableReadPool(name, &data, &size);
  if (EFI_ERROR(status)) return status;
  if (size < sizeof(UINT16)) {
    // A single byte holds no entry, so the buffer is dropped and the caller sees an empty order,
    // with success.
    PoolFree(data);
    return EFI_SUCCESS;
  }
  *Order = static_cast<UINT16*>(data);
  *Count = size / sizeof(UINT16);
  return EFI_SUCCESS;
}

EFI_STATUS OrderWrite(UINT32 Type, const UINT16* Order, UINTN Count) {
  // With a Count of 0 the data size is 0, which for SetVariable means deleting the order variable.
  return Rt()->SetVariable(LoadOptionTypeNames[4 + Type], &EFI_GLOBAL_VARIABLE, LoadOptionVariableAttributes,
                           Count * sizeof(UINT16), Order);
}

// The number BootNext reserves; FALSE when there is none or it is not one 16-bit number.
BOOLEAN BootNextNumber(UINT16* Number) {
  UINT16 value = 0;
  UINTN size = sizeof(value);
  EFI_STATUS status = Rt()->GetVariable(u"BootNext", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value);
  // A longer variable fails the read because the buffer has 2 bytes; a 1-byte one reads well but
  // leaves size at 1, hence the second test.
  if (status != EFI_SUCCESS || size != sizeof(value)) return FALSE;
  *Number = value;
  return TRUE;
}

// Sets the bit of every Type option variable that exists, whether or not an order names it.
EFI_STATUS MarkStoredOptions(UINT32 Type, UINT8* Taken) {
  // In bytes, as GetNextVariableName counts: room for 64 characters to begin with.
  UINTN capacity = 128;
  // Zeroed because an empty name is what starts the enumeration at the first variable.
  auto* name = static_cast<CHAR16*>(PoolAllocateZeroed(capacity));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_GUID guid = {};
  EFI_STATUS status = EFI_SUCCESS;
  for (;;) {
    // Set again on each turn, since the call overwrites it with the size of the name it returned
    // or needs.
    UINTN size = capacity;
    status = Rt()->GetNextVariableName(&size, name, &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // The old name is carried into the larger buffer, as the next call continues from it; a
      // fresh buffer would start the enumeration over.
      auto* larger = static_cast<CHAR16*>(PoolResize(capacity, size, name));
      if (larger == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      name = larger;
      capacity = size;
      continue;
    }
    // Not found is the regular end of the enumeration, not a failure.
    if (status == EFI_NOT_FOUND) {
      status = EFI_SUCCESS;
      break;
    }
    if (EFI_ERROR(status)) break;
    UINT32 type = 0;
    UINT16 number = 0;
    // Both the vendor GUID and the name must fit, since another vendor may have a variable with
    // the same name. The number picks byte number / 8 and bit number % 8 of the map.
    if (MemCompare(&guid, &EFI_GLOBAL_VARIABLE, sizeof(guid)) == 0 && ParseLoadOptionName(name, &type, &number) &&
        type == Type)
      Taken[number / 8] = static_cast<UINT8>(Taken[number / 8] | (1u << (number % 8)));
  }
  PoolFree(name);
  return status;
}

// Bytes of a record's path, end node included. Records hold whole paths (checked when read,
// copied whole when made), so a walk by node lengths stays inside; it stops at a length below
// a header all the same. Walked here, not through the utilities protocol, since matching sizes
// every stored path once per candidate.
UINTN RecordPathSize(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) return 0;
  const auto* at = reinterpret_cast<const UINT8*>(Path);
  UINTN size = 0;
  for (;;) {
    // Bytes 2 and 3 of a node are its length, low byte first. A 12-byte node followed by the
    // 4-byte end node gives 16.
    UINTN length = static_cast<UINTN>(at[size + 2] | (at[size + 3] << 8));
    BOOLEAN end = at[size] == END_DEVICE_PATH_TYPE && at[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // Such a length could stop the walk from advancing, so the size up to this node is returned.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return size;
    size += length;
    if (end) return size;
  }
}

}  // namespace

// Fills Record with its own copies of the description, data and path, so the caller may free its
// inputs afterwards. Record's former contents are not freed, so it must own nothing on entry.
EFI_STATUS LoadOptionInit(LoadOptionRecord* Record, UINTN OptionNumber, UINT32 OptionType, UINT32 Attributes,
                          const CHAR16* Description, const EFI_DEVICE_PATH_PROTOCOL* FilePath,
                          const VOID* OptionalData, UINT32 OptionalDataSize) {
  if (Record == nullptr || Description == nullptr || FilePath == nullptr || OptionType > LoadOptionTypeMax)
    return EFI_INVALID_PARAMETER;
  // Data and its size come together or not at all.
  if ((OptionalData == nullptr) != (OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;
  MemZero(Record, sizeof(*Record));
  Record->OptionNumber = OptionNumber;
  Record->OptionType = OptionType;
  Record->Attributes = Attributes;
  // One allocation for the three copies: the description, the optional data, then the path
  // last, so that a read past the path's end leaves the allocation.
  const UINTN pathSize = DevicePathSize(FilePath);
  const UINTN descriptionSize = WideSizeBytes(Description);
  // For the description "Shell" (12 bytes with its terminator), 4 bytes of data and a 20-byte
  // path, the data starts at 12, the path at 16, and the block is 36 bytes long.
  const UINTN pathAt = descriptionSize + OptionalDataSize;
  // A path without a size is treated like a failed allocation, and the record then keeps its
  // number, type and attributes but has no storage.
  auto* storage = static_cast<UINT8*>(pathSize != 0 ? PoolAllocate(pathAt + pathSize) : nullptr);
  if (storage == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(storage, Description, descriptionSize);
  if (OptionalData != nullptr) MemCopy(storage + descriptionSize, OptionalData, OptionalDataSize);
  MemCopy(storage + pathAt, FilePath, pathSize);
  Record->Storage = storage;
  Record->StorageSize = pathAt + pathSize;
  Record->Description = reinterpret_cast<CHAR16*>(storage);
  // Without data the pointer stays NULL from the zeroing above, rather than pointing at the path
  // that follows the description.
  if (OptionalData != nullptr) Record->OptionalData = storage + descriptionSize;
  Record->FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(storage + pathAt);
  Record->OptionalDataSize = OptionalDataSize;
  return EFI_SUCCESS;
}

namespace {

BOOLEAN InStorage(const LoadOptionRecord* Record, const VOID* Field) {
  const auto at = reinterpret_cast<UINTN>(Field), start = reinterpret_cast<UINTN>(Record->Storage);
  // The end is exclusive. A record without Storage has no inner fields, so each of its pointers
  // counts as a separate block.
  return Record->Storage != nullptr && at >= start && at < start + Record->StorageSize;
}

}  // namespace

// For a caller that has put a pool block of its own into a field: the former value is freed only
// if it was a separate block, since a pointer into Storage is no allocation of its own.
VOID LoadOptionFreeReplaced(const LoadOptionRecord* Record, VOID* Former) {
  if (Record != nullptr && !InStorage(Record, Former)) PoolFree(Former);
}

// Frees what the record holds but not the record itself, and leaves its pointers NULL, so a second
// call finds nothing more to free.
EFI_STATUS LoadOptionFree(LoadOptionRecord* Record) {
  if (Record == nullptr) return EFI_NOT_FOUND;
  LoadOptionFreeReplaced(Record, Record->Description);
  LoadOptionFreeReplaced(Record, Record->FilePath);
  LoadOptionFreeReplaced(Record, Record->OptionalData);
  // Storage goes last, because the three calls above compare each field with its range.
  PoolFree(Record->Storage);
  Record->Description = nullptr;
  Record->FilePath = nullptr;
  Record->OptionalData = nullptr;
  Record->OptionalDataSize = 0;
  Record->Storage = nullptr;
  Record->StorageSize = 0;
  return EFI_SUCCESS;
}

// Array must be the start of a pool block, as it is freed along with its records.
EFI_STATUS LoadOptionArrayFree(LoadOptionRecord* Array, UINTN Count) {
  if (Array == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < Count; ++i) LoadOptionFree(&Array[i]);
  PoolFree(Array);
  return EFI_SUCCESS;
}

namespace {

// Equal apart from the number; KeyPathSize is the key's path size.
BOOLEAN RecordsEqual(const LoadOptionRecord& r, const LoadOptionRecord* Key, UINTN KeyPathSize) {
  // The cheap fields come first, so most mismatches are settled before the description or path is
  // read.
  if (r.OptionType != Key->OptionType || r.Attributes != Key->Attributes) return FALSE;
  if (r.OptionalDataSize != Key->OptionalDataSize) return FALSE;
  // Sizes first: a shorter stored path is never read past its end.
  if (RecordPathSize(r.FilePath) != KeyPathSize) return FALSE;
  if (WideCompare(r.Description, Key->Description) != 0) return FALSE;
  if (MemCompare(r.FilePath, Key->FilePath, KeyPathSize) != 0) return FALSE;
  return r.OptionalDataSize == 0 || MemCompare(r.OptionalData, Key->OptionalData, r.OptionalDataSize) == 0;
}

// A multiplicative hash over what RecordsEqual compares, eight bytes a step.
UINT64 HashBytes(UINT64 h, const UINT8* at, UINTN size) {
  for (; size >= 8; at += 8, size -= 8) {
    UINT64 w;
    __builtin_memcpy(&w, at, 8);  // a single unaligned load, never a call
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  // The tail starts with the count of bytes left, so that zeros at the end still matter: one zero
  // byte gives 0x100, two give 0x20000.
  UINT64 tail = size;
  for (UINTN i = 0; i < size; ++i) tail = tail << 8 | at[i];
  h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
  // The high half is folded into the low half, which is all that RecordHash keeps.
  return h ^ (h >> 32);
}

// Takes in only what RecordsEqual compares, so the option number is left out and two options that
// differ just in number get the same hash.
UINT32 RecordHash(const LoadOptionRecord& r, UINTN PathSize) {
  // Type, attributes and data size are packed into one start value; bits lost or overlapping here
  // only cost a collision, which RecordsEqual sorts out.
  UINT64 h = (UINT64(r.OptionType) << 32 | r.Attributes) ^ (UINT64(r.OptionalDataSize) << 48);
  if (r.Description != nullptr)
    h = HashBytes(h, reinterpret_cast<const UINT8*>(r.Description), WideSizeBytes(r.Description));
  h = HashBytes(h, reinterpret_cast<const UINT8*>(r.FilePath), PathSize);
  if (r.OptionalDataSize != 0) h = HashBytes(h, r.OptionalData, r.OptionalDataSize);
  return static_cast<UINT32>(h);
}

}  // namespace

// Linear search for the first record equal to Key in all but its number; all bits set means none
// was found. The key's path is measured once, outside the loop.
UINTN LoadOptionFind(const LoadOptionRecord* Key, const LoadOptionRecord* Array, UINTN Count) {
  UINTN keyPathSize = RecordPathSize(Key->FilePath);
  for (UINTN i = 0; i < Count; ++i)
    if (RecordsEqual(Array[i], Key, keyPathSize)) return i;
  return ~UINTN(0);
}

EFI_STATUS LoadOptionIndexBuild(LoadOptionIndex* Index, const LoadOptionRecord* Array, UINTN Count) {
  if (Index == nullptr || (Array == nullptr && Count != 0)) return EFI_INVALID_PARAMETER;
  MemZero(Index, sizeof(*Index));
  // The array is borrowed, not copied: it has to stay in place and unchanged for as long as the
  // index is used.
  Index->Array = Array;
  Index->Count = Count;
  // The index is left without slots in both cases, and LoadOptionIndexFind then searches the array
  // directly, so lookups still work after this error.
  if (Count == 0 || Count >= 0x40000000) return Count == 0 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  // The table is a power of two at least twice Count: 5 records need 10 slots, so 4 grows to 8 and
  // then 16. It is thus at most half full, and an empty slot is there to end each probe.
  UINTN slots = 4;
  while (slots < Count * 2) slots *= 2;
  // Zeroed, because Position 0 marks an empty slot.
  Index->Slots = static_cast<LoadOptionIndex::Slot*>(PoolAllocateZeroed(slots * sizeof(LoadOptionIndex::Slot)));
  if (Index->Slots == nullptr) return EFI_OUT_OF_RESOURCES;
  // For a power of two this keeps the low bits of the hash and wraps the probe at the end: with 16
  // slots the mask is 15, and slot 15 is followed by 0.
  Index->Mask = slots - 1;
  // Linear probing in array order, nothing ever removed: equal records lie along a probe in
  // their array order, so the first found is the first in the array.
  for (UINTN i = 0; i < Count; ++i) {
    const UINT32 hash = RecordHash(Array[i], RecordPathSize(Array[i].FilePath));
    UINTN slot = hash & Index->Mask;
    while (Index->Slots[slot].Position != 0) slot = (slot + 1) & Index->Mask;
    // Positions are stored plus one, so that record 0 differs from an empty slot; the limit on
    // Count keeps them within 32 bits.
    Index->Slots[slot] = {hash, static_cast<UINT32>(i + 1)};
  }
  return EFI_SUCCESS;
}

// Gives the same answer as LoadOptionFind, the first equal record or all bits set, by walking the
// slots from the key's hash until an empty one.
UINTN LoadOptionIndexFind(const LoadOptionIndex* Index, const LoadOptionRecord* Key) {
  if (Index == nullptr || Key == nullptr) return ~UINTN(0);
  if (Index->Slots == nullptr) return LoadOptionFind(Key, Index->Array, Index->Count);
  const UINTN keyPathSize = RecordPathSize(Key->FilePath);
  const UINT32 hash = RecordHash(*Key, keyPathSize);
  for (UINTN slot = hash & Index->Mask; Index->Slots[slot].Position != 0; slot = (slot + 1) & Index->Mask) {
    const LoadOptionIndex::Slot& s = Index->Slots[slot];
    // The stored hash filters out most other records; the full comparison is still needed, since
    // different records can share a hash.
    if (s.Hash == hash && RecordsEqual(Index->Array[s.Position - 1], Key, keyPathSize)) return s.Position - 1;
  }
  return ~UINTN(0);
}

// Frees the slots but not the borrowed array. The zeroed index has a Count of 0, so a later lookup
// finds nothing.
VOID LoadOptionIndexFree(LoadOptionIndex* Index) {
  if (Index == nullptr) return;
  PoolFree(Index->Slots);
  MemZero(Index, sizeof(*Index));
}

BOOLEAN ParseLoadOptionName(const CHAR16* Name, UINT32* Type, UINT16* Number) {
  // Four digits need a prefix before them, so a name of four characters or fewer is refused.
  if (Name == nullptr || WideLengthBounded(Name, 5) <= 4) return FALSE;
  for (UINT32 type = 0; type <= LoadOptionTypeMax; ++type) {
    INT32 number = OptionNumberOfName(Name, LoadOptionTypeNames[type]);
    // A negative number means the name does not belong to this type, and the next prefix is tried.
    // "Boot0003" passes over Driver and SysPrep and gives type 2, number 3.
    if (number < 0) continue;
    if (Type != nullptr) *Type = type;
    if (Number != nullptr) *Number = static_cast<UINT16>(number);
    return TRUE;
  }
  return FALSE;
}

// Buffer must hold LoadOptionNameLength characters, and Type must be a valid index. Type 2 with
// number 26 gives "Boot001A".
VOID LoadOptionVariableName(CHAR16* Buffer, UINT32 Type, UINTN Number) {
  FormatWide(Buffer, LoadOptionNameLength * sizeof(CHAR16), u"%s%04X", LoadOptionTypeNames[Type], static_cast<UINT32>(Number));
}

EFI_STATUS ReadLoadOption(const CHAR16* VariableName, const EFI_GUID* VendorGuid, LoadOptionRecord* Record) {
  UINT32 type = 0;
  UINT16 number = 0;
  if (Record == nullptr || VendorGuid == nullptr || !ParseLoadOptionName(VariableName, &type, &number))
    return EFI_INVALID_PARAMETER;
  VOID* data = nullptr;
  UINTN size = 0;
  EFI_STATUS status = VariableReadPool(VariableName, VendorGuid, &data, &size);
  if (EFI_ERROR(status)) return status;
  // The view points into data, so data is freed only after LoadOptionInit has made its copies.
  LoadOptionView view = {};
  if (!LoadOptionParse(data, size, &view)) {
    PoolFree(data);
    return EFI_INVALID_PARAMETER;
  }
  // Well formed but naming nothing to start: bcfg lists such an option, so it is kept, but no
  // record is made of it.
  if (view.FilePathList == nullptr) {
    PoolFree(data);
    return EFI_UNSUPPORTED;
  }
  // The description may sit at an odd address inside the variable: copy it out aligned.
  auto* description = static_cast<CHAR16*>(PoolDuplicate(view.DescriptionSize, view.Description));
  if (description == nullptr) {
    PoolFree(data);
    return EFI_OUT_OF_RESOURCES;
  }
  status = LoadOptionInit(Record, number, type, view.Attributes, description, view.FilePathList, view.OptionalData,
                          static_cast<UINT32>(view.OptionalDataSize));
  // Set after LoadOptionInit, which zeroes the whole record and would wipe it.
  if (!EFI_ERROR(status)) Record->VendorGuid = *VendorGuid;
  PoolFree(description);
  PoolFree(data);
  return status;
}

// Builds the variable image from the record and stores it under the name made from type and
// number; the order variable is not touched, which is the task of AddLoadOptionToOrder.
EFI_STATUS WriteLoadOption(const LoadOptionRecord* Record) {
  if (Record == nullptr || Record->OptionNumber > 0xFFFF || Record->FilePath == nullptr ||
      Record->OptionType > LoadOptionTypeMax)
    return EFI_INVALID_PARAMETER;
  UINTN size = 0;
  // A missing description is stored as an empty one, while a missing path was refused above.
  VOID* image = LoadOptionBuild(Record->Attributes, Record->Description != nullptr ? Record->Description : u"",
                                Record->FilePath, DevicePathSize(Record->FilePath), Record->OptionalData,
                                Record->OptionalDataSize, &size);
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 name[LoadOptionNameLength];
  LoadOptionVariableName(name, Record->OptionType, Record->OptionNumber);
  UINT32 attributes = LoadOptionVariableAttributes;
  if (Record->OptionType == LoadOptionTypePlatformRecovery) {
    // The lock is requested by name when the protocol is present; without it the variable is
    // written all the same.
    if (auto* lock = ProtocolFind<VARIABLE_WRITE_LOCK_PROTOCOL>()) lock->LockVariable(lock, name, &EFI_GLOBAL_VARIABLE);
    attributes = PlatformRecoveryVariableAttributes;
  }
  EFI_STATUS status = Rt()->SetVariable(name, &EFI_GLOBAL_VARIABLE, attributes, size, image);
  PoolFree(image);
  return status;
}

// Takes the number out of the order first and then deletes the option, so the order does not name
// a variable that is already gone. The status returned is that of deleting the option itself.
EFI_STATUS DeleteLoadOption(UINTN OptionNumber, UINT32 OptionType) {
  if (OptionType > LoadOptionTypeMax || OptionNumber > 0xFFFF) return EFI_INVALID_PARAMETER;
  UINT16* order = nullptr;
  UINTN count = 0;
  if (OptionType != LoadOptionTypePlatformRecovery && !EFI_ERROR(OrderRead(OptionType, &order, &count))) {
    for (UINTN i = 0; i < count; ++i) {
      if (order[i] != OptionNumber) continue;
      // Closes the gap: with 1, 5, 7 and number 5, i is 1, one entry of 2 bytes moves down, and
      // two entries are written back.
      MemCopy(&order[i], &order[i + 1], (count - i - 1) * sizeof(UINT16));
      OrderWrite(OptionType, order, count - 1);
      break;
    }
  }
  PoolFree(order);
  CHAR16 name[LoadOptionNameLength];
  LoadOptionVariableName(name, OptionType, OptionNumber);
  // Size 0 asks SetVariable to delete the variable.
  return Rt()->SetVariable(name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
}

// Finds the lowest number that is used by neither the order nor a stored option of this type. For
// order 0, 2 with a stored Boot0001 and BootNext 3, the result is 4. The number is not reserved,
// so it stays free until the option is written.
EFI_STATUS FindFreeOptionNumber(UINT32 OptionType, UINTN* Number) {
  if (OptionType > LoadOptionTypeMax || Number == nullptr) return EFI_INVALID_PARAMETER;
  // One bit per number: linear in the order and the store, whatever their size.
  constexpr UINTN kMapBytes = 0x10000 / 8;
  // 65536 numbers at one bit each take 8192 bytes, allocated from the pool rather than put on the
  // stack.
  auto* taken = static_cast<UINT8*>(PoolAllocateZeroed(kMapBytes));
  if (taken == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT16* order = nullptr;
  UINTN count = 0;
  EFI_STATUS status = OrderRead(OptionType, &order, &count);
  // A type without an order variable may still have stored options, so the search goes on with an
  // empty order.
  if (status == EFI_NOT_FOUND) status = EFI_SUCCESS;
  if (!EFI_ERROR(status)) {
    // Number 19 sets bit 3 of byte 2.
    for (UINTN i = 0; i < count; ++i) taken[order[i] / 8] = static_cast<UINT8>(taken[order[i] / 8] | (1u << (order[i] % 8)));
    UINT16 next = 0;
    // BootNext names Boot options only; a new option under its number would be started at the next
    // boot in place of the one meant.
    if (OptionType == LoadOptionTypeBoot && BootNextNumber(&next))
      taken[next / 8] = static_cast<UINT8>(taken[next / 8] | (1u << (next % 8)));
    status = MarkStoredOptions(OptionType, taken);
  }
  PoolFree(order);
  if (EFI_ERROR(status)) {
    PoolFree(taken);
    return status;
  }
  // Stands if the loop finds all 65536 numbers taken.
  status = EFI_OUT_OF_RESOURCES;
  for (UINTN n = 0; n < 0x10000; ++n) {
    if (taken[n / 8] & (1u << (n % 8))) continue;
    *Number = n;
    status = EFI_SUCCESS;
    break;
  }
  PoolFree(taken);
  return status;
}

// For callers that do not need to know whether an option had to be left unread.
LoadOptionRecord* ReadAllLoadOptions(UINTN* Count) {
  BOOLEAN complete = TRUE;
  return LoadOptionsReadAll(Count, &complete);
}

// Reads the Boot options in BootOrder's sequence into one pool array, for LoadOptionArrayFree.
// *Complete turns FALSE when something could not be read for a reason other than being absent,
// malformed or without a path.
LoadOptionRecord* LoadOptionsReadAll(UINTN* Count, BOOLEAN* Complete) {
  *Complete = TRUE;
  UINT16* order = nullptr;
  UINTN count = 0;
  EFI_STATUS orderStatus = OrderRead(LoadOptionTypeBoot, &order, &count);
  if (EFI_ERROR(orderStatus)) {
    *Complete = orderStatus == EFI_NOT_FOUND;
    return nullptr;
  }
  if (count == 0) {
    *Count = 0;
    // An order that exists but is empty gives a zeroed block instead of NULL, which sets it apart
    // from a missing order.
    return static_cast<LoadOptionRecord*>(PoolAllocateZeroed(sizeof(LoadOptionRecord)));
  }
  auto* records = static_cast<LoadOptionRecord*>(PoolAllocateZeroed(count * sizeof(LoadOptionRecord)));
  if (records == nullptr) {
    PoolFree(order);
    *Count = 0;
    *Complete = FALSE;
    return nullptr;
  }
  UINTN filled = 0;
  for (UINTN i = 0; i < count; ++i) {
    CHAR16 name[LoadOptionNameLength];
    LoadOptionVariableName(name, LoadOptionTypeBoot, order[i]);
    // Reads into the next unfilled slot, so a failed option leaves no gap and the next one
    // overwrites it.
    EFI_STATUS status = ReadLoadOption(name, &EFI_GLOBAL_VARIABLE, &records[filled]);
    if (!EFI_ERROR(status)) {
      ++filled;
    } else if (status == EFI_NOT_FOUND || status == EFI_INVALID_PARAMETER) {
      // Only an option that is absent or malformed goes; one this run could not read (no
      // memory, a device error) stays for the next.
      DeleteLoadOption(order[i], LoadOptionTypeBoot);
    } else if (status != EFI_UNSUPPORTED) {
      *Complete = FALSE;
    }
  }
  PoolFree(order);
  *Count = filled;
  if (filled == 0) return records;
  auto* shrunk = static_cast<LoadOptionRecord*>(PoolResize(count * sizeof(LoadOptionRecord),
                                                           filled * sizeof(LoadOptionRecord), records));
  // If the smaller block cannot be had, the full-sized one serves, with *Count giving the filled
  // part.
  return shrunk != nullptr ? shrunk : records;
}

EFI_STATUS AddLoadOptionToOrder(LoadOptionRecord* Record) {
  // Types above Boot are refused, as PlatformRecovery has no order to add to.
  if (Record == nullptr || Record->OptionType > LoadOptionTypeBoot) return EFI_INVALID_PARAMETER;
  if (Record->OptionNumber == LoadOptionNumberUnassigned) {
    UINTN number = 0;
    EFI_STATUS status = FindFreeOptionNumber(Record->OptionType, &number);
    if (EFI_ERROR(status)) return status;
    // The chosen number is stored in the caller's record and stays there even if a later step
    // fails.
    Record->OptionNumber = number;
  }
  if (Record->OptionNumber > 0xFFFF) return EFI_INVALID_PARAMETER;
  UINT16* order = nullptr;
  UINTN count = 0;
  EFI_STATUS status = OrderRead(Record->OptionType, &order, &count);
  // A missing order is no failure: count is 0, and the write below creates it with one entry.
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  for (UINTN i = 0; i < count; ++i) {
    if (order[i] == Record->OptionNumber) {
      PoolFree(order);
      // The number is already listed, and neither the order nor the stored option is changed.
      return EFI_ALREADY_STARTED;
    }
  }
  auto* longer = static_cast<UINT16*>(PoolAllocate((count + 1) * sizeof(UINT16)));
  if (longer == nullptr) {
    PoolFree(order);
    return EFI_OUT_OF_RESOURCES;
  }
  if (count != 0) MemCopy(longer, order, count * sizeof(UINT16));
  longer[count] = static_cast<UINT16>(Record->OptionNumber);
  PoolFree(order);
  status = OrderWrite(Record->OptionType, longer, count + 1);
  PoolFree(longer);
  if (EFI_ERROR(status)) return status;
  status = WriteLoadOption(Record);
  // The order already names the option by now, so a failed write is undone by taking the number
  // out again.
  if (EFI_ERROR(status)) DeleteLoadOption(Record->OptionNumber, Record->OptionType);
  return status;
}

// Writes a variable and, on failure, also sends a status code with the details. The caller gets
// SetVariable's own status in each case, even when there is no memory for the report.
EFI_STATUS SetVariableAndReport(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                const VOID* Data) {
  EFI_STATUS status = Rt()->SetVariable(Name, VendorGuid, Attributes, DataSize, Data);
  if (!EFI_ERROR(status) || Name == nullptr || VendorGuid == nullptr) return status;
  UINTN nameSize = WideSizeBytes(Name);
  if (Data == nullptr) DataSize = 0;
  // The report is one block: the fixed part, the name with its terminator, then the data.
  // "Boot0001" takes 18 bytes, so with 4 bytes of data 22 follow the fixed part.
  UINTN total = sizeof(VariableWriteFailureData) + nameSize + DataSize;
  auto* record = static_cast<UINT8*>(PoolAllocateZeroed(total));
  if (record == nullptr) return status;
  VariableWriteFailureData fixed = {};
  fixed.VendorGuid = *VendorGuid;
  fixed.NameSize = nameSize;
  fixed.DataSize = DataSize;
  fixed.SetVariableStatus = status;
  fixed.Attributes = Attributes;
  MemCopy(record, &fixed, sizeof(fixed));
  MemCopy(record + sizeof(fixed), Name, nameSize);
  if (DataSize != 0) MemCopy(record + sizeof(fixed) + nameSize, Data, DataSize);
  StatusCodeReportEx(EFI_ERROR_CODE, VariableWriteFailedCode, 0, nullptr, &VARIABLE_WRITE_FAILURE_DATA_GUID, record,
                     total);
  PoolFree(record);
  return status;
}

EFI_STATUS DeleteGlobalVariable(const CHAR16* Name) {
  // Attributes and size of 0 make this a deletion.
  return Rt()->SetVariable(Name, &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
}
