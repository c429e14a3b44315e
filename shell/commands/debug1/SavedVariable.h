// dmpstore's save file: SavedVariableRecord after SavedVariableRecord, nothing before, between
// or after them. Each record is NameSize + DataSize + 32 bytes, little-endian, unpadded:
//   0 NameSize (UTF-16 name with its NUL)   4 DataSize   8 Name   8+NameSize VendorGuid
//   24+NameSize Attributes   28+NameSize Data   28+NameSize+DataSize Crc32 (of all before it)
#pragma once

#include "uefi/Base.h"

inline constexpr UINTN kSavedRecordFixed = 32;  // the two sizes, the GUID, attributes and CRC
inline constexpr UINTN kSavedRecordHeader = 8;  // NameSize and DataSize

// One record as checked: pointers into the bytes it was read from.
struct SavedVariableRecord {
  UINT32 NameSize;
  UINT32 DataSize;
  const UINT8* NameBytes;  // UTF-16, possibly unaligned in a file image: copy before use
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  const UINT8* Data;
  UINT32 Crc32;
  UINT64 Length;  // NameSize + DataSize + 32
};

// The record length the 8 header bytes announce; FALSE when the record cannot be sound: longer
// than the Remaining bytes of the file (the header counted), or a NameSize that is odd or
// below 2. Nothing is allocated for a record before this passed.
BOOLEAN SavedRecordLength(const UINT8* Header, UINT64 Remaining, UINT64* Length);
// The record that starts at Bytes (Size bytes available): its length checked as above, and its
// name ending in a NUL unit (the CRC is the caller's).
BOOLEAN SavedRecordAt(const UINT8* Bytes, UINT64 Size, SavedVariableRecord* Record);
