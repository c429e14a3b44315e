#include "shell/commands/debug1/smbios/SmbiosTable.h"

namespace smbios {

UINT64 Table::StructureEnd(UINT64 Offset) const {
  UINT64 p = Offset + U8(Offset + 1);
  // An area without strings is still two NULs; strings end with one NUL each and one more.
  while (p + 1 < Size) {
    if (Base[p] == 0 && Base[p + 1] == 0) return p + 2;
    ++p;
  }
  return Size;
}

const char* Table::String(UINT64 Offset, UINT64 Number) const {
  if (Number == 0) return nullptr;
  UINT64 p = Offset + U8(Offset + 1);
  for (UINT64 n = 1; p < Size; ++n) {
    UINT64 start = p;
    while (p < Size && Base[p] != 0) ++p;
    if (p >= Size) return nullptr;  // not terminated inside the table
    // An empty text after the first is the area's closing NUL: no more strings. String 1 of
    // an area without strings is the empty text at its start.
    if (start == p && n > 1) return nullptr;
    if (n == Number) return reinterpret_cast<const char*>(Base + start);
    if (start == p) return nullptr;
    ++p;
  }
  return nullptr;
}

UINT64 ListStructures(const Table& T, Entry* Entries, UINT64 MaxCount, BOOLEAN StopAtEnd) {
  UINT64 count = 0, offset = 0;
  while (count < MaxCount && T.StructureAt(offset)) {
    UINT64 end = T.StructureEnd(offset);
    UINT8 type = T.Base[offset];
    if (Entries != nullptr) Entries[count] = {offset, end - offset, T.U16(offset + 2), type};
    ++count;
    if (StopAtEnd && type == kEndOfTable) break;
    offset = end;
  }
  return count;
}

VOID IndexHandles(const Entry* Entries, UINT64 Count, UINT64* First, UINT64* Scratch) {
  for (UINT64 h = 0; h < 0x10000; ++h) Scratch[h] = ~UINT64(0);
  for (UINT64 i = 0; i < Count; ++i) {
    UINT64& f = Scratch[Entries[i].Handle];
    if (f == ~UINT64(0)) f = i;
    First[i] = f;
  }
}

}  // namespace smbios
