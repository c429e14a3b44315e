// One checked view of an SMBIOS structure table held in a buffer: every read is bounded by the
// buffer's end, so a structure whose Length, strings or counts run past the table reads the
// missing bytes as absent (0) and never leaves the table. No firmware services: the command,
// the decoders and the fuzz harness share it.
#pragma once

#include "uefi/Base.h"

namespace smbios {

inline constexpr UINT32 kHeaderSize = 4;  // type, length, handle
inline constexpr UINT16 kNoHandle = 0xFFFF;
inline constexpr UINT8 kEndOfTable = 127;

struct Table {
  const UINT8* Base = nullptr;
  UINT64 Size = 0;
  UINT64 Address = 0;  // where the table is in the machine's memory (for printing)

  UINT8 U8(UINT64 Offset) const { return Offset < Size ? Base[Offset] : 0; }
  UINT16 U16(UINT64 Offset) const { return UINT16(U8(Offset) | (U8(Offset + 1) << 8)); }
  UINT32 U32(UINT64 Offset) const { return U16(Offset) | (UINT32(U16(Offset + 2)) << 16); }
  UINT64 U64(UINT64 Offset) const { return U32(Offset) | (UINT64(U32(Offset + 4)) << 32); }
  // Bytes [Offset, Offset + Count) into Out, the ones past the end as 0.
  VOID Copy(UINT64 Offset, UINT64 Count, UINT8* Out) const {
    for (UINT64 i = 0; i < Count; ++i) Out[i] = U8(Offset + i);
  }

  // A structure starts at Offset when its whole header is inside the table and its Length
  // covers the header; anything else ends a walk.
  BOOLEAN StructureAt(UINT64 Offset) const { return Offset + kHeaderSize <= Size && Base[Offset + 1] >= kHeaderSize; }
  // The offset just past the structure's string area (its double NUL); the table end when the
  // strings run past it.
  UINT64 StructureEnd(UINT64 Offset) const;
  // The NUL-terminated string Number (1-based) of the structure, or NULL: number 0, a number
  // beyond the strings, or a string not terminated inside the table.
  const char* String(UINT64 Offset, UINT64 Number) const;
};

// One structure of a walk in table order.
struct Entry {
  UINT64 Offset;
  UINT64 Length;  // formatted area, strings and the double NUL
  UINT16 Handle;
  UINT8 Type;
};

// Every structure from the start, in table order, up to the table end, the first structure
// that cannot be one, MaxCount structures, or (StopAtEnd) the end-of-table structure, which is
// then the last entry. Entries may be NULL to count only. Returns the count.
UINT64 ListStructures(const Table& T, Entry* Entries, UINT64 MaxCount, BOOLEAN StopAtEnd);

// The handle index: for each entry, the position of the first entry with the same handle, so
// a walk that goes handle by handle (the next structure's handle, then its first occurrence)
// needs no search per structure. First must have Count slots; Scratch 65,536.
VOID IndexHandles(const Entry* Entries, UINT64 Count, UINT64* First, UINT64* Scratch);

}  // namespace smbios
