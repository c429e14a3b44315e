// The checked reading of dmpstore's save records: sizes against the bytes that remain, then the
// name's form, before anything trusts them.
#include "shell/commands/debug1/SavedVariable.h"

#include "support/base/Memory.h"

namespace {

// Decodes little-endian save records from memory. SavedRecordAt first has SavedRecordLength fit
// the announced sizes into the bytes left, and only then forms addresses from them. The record
// points into the caller's bytes, which must outlive it.
UINT32 Get32(const UINT8* P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }

}  // namespace

BOOLEAN SavedRecordLength(const UINT8* Header, UINT64 Remaining, UINT64* Length) {
  // The sum is made in 64 bits so two 32-bit sizes cannot wrap; 10 and 4 give 46.
  const UINT32 nameSize = Get32(Header), dataSize = Get32(Header + 4);
  *Length = UINT64(nameSize) + dataSize + kSavedRecordFixed;
  return nameSize >= 2 && (nameSize & 1) == 0 && *Length <= Remaining;
}

BOOLEAN SavedRecordAt(const UINT8* Bytes, UINT64 Size, SavedVariableRecord* Record) {
  MemZero(Record, sizeof(*Record));
  if (Size < kSavedRecordFixed || !SavedRecordLength(Bytes, Size, &Record->Length)) return FALSE;
  Record->NameSize = Get32(Bytes);
  Record->DataSize = Get32(Bytes + 4);
  const UINT8* name = Bytes + kSavedRecordHeader;
  if (name[Record->NameSize - 2] != 0 || name[Record->NameSize - 1] != 0) return FALSE;
  Record->NameBytes = name;
  MemCopy(&Record->VendorGuid, name + Record->NameSize, sizeof(EFI_GUID));
  Record->Attributes = Get32(name + Record->NameSize + 16);
  Record->Data = name + Record->NameSize + 20;
  // For sizes 10 and 4 this reads offset 42, the last 4 of the 46 bytes.
  Record->Crc32 = Get32(Record->Data + Record->DataSize);
  return TRUE;
}
