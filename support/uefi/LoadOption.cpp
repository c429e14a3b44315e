// Checked reading and writing of stored load options.
#include "support/uefi/LoadOption.h"

#include "support/base/BaseLib.h"
#include "support/uefi/Pool.h"

namespace {

// Builds the value from single bytes, low byte first, so p needs no alignment: 34 12 reads as
// 0x1234.
UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }

// Steps by each node's own length and must land exactly on Length. endSeen is rewritten at each
// node, so the last one decides; an empty list gives FALSE.
BOOLEAN PathListValid(const UINT8* List, UINTN Length) {
  UINTN at = 0;
  BOOLEAN endSeen = FALSE;
  while (at < Length) {
    if (Length - at < 4) return FALSE;
    UINT16 nodeLength = Read16(List + at + 2);
    // A zero length would keep the walk in place forever, and one larger than the remaining bytes
    // would carry it out of the record.
    if (nodeLength < 4 || nodeLength > Length - at) return FALSE;
    // Anything reading the list stops at an end-of-entire-path node.
    endSeen = List[at] == 0x7F && List[at + 1] == 0xFF;
    at += nodeLength;
  }
  return endSeen;
}

BOOLEAN IsUpperHex(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

}  // namespace

BOOLEAN LoadOptionParse(const VOID* Data, UINTN Size, LoadOptionView* View) {
  const auto* bytes = static_cast<const UINT8*>(Data);
  if (Data == nullptr || Size < LoadOptionHeaderSize + sizeof(CHAR16)) return FALSE;
  UINTN at = LoadOptionHeaderSize;
  BOOLEAN terminated = FALSE;
  for (; at + sizeof(CHAR16) <= Size; at += sizeof(CHAR16)) {
    if (Read16(bytes + at) == 0) {
      terminated = TRUE;
      at += sizeof(CHAR16);
      break;
    }
  }
  if (!terminated) return FALSE;
  UINT16 listLength = Read16(bytes + 4);
  // at is now just past the terminator and at most Size, so the subtraction cannot wrap.
  if (listLength > Size - at) return FALSE;
  if (listLength != 0 && !PathListValid(bytes + at, listLength)) return FALSE;
  // The top byte is widened before its shift because a promoted int shifted by 24 could reach the
  // sign bit.
  View->Attributes = static_cast<UINT32>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16)) | (static_cast<UINT32>(bytes[3]) << 24);
  View->FilePathListLength = listLength;
  View->Description = reinterpret_cast<const CHAR16*>(bytes + LoadOptionHeaderSize);
  View->DescriptionSize = at - LoadOptionHeaderSize;
  View->FilePathList = listLength == 0 ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes + at);
  // With description u"A" (4 bytes) and a 4-byte path list, at is 10 and FixedSize 14; a 16-byte
  // record then leaves 2 bytes of optional data.
  View->FixedSize = at + listLength;
  View->OptionalData = View->FixedSize < Size ? bytes + View->FixedSize : nullptr;
  View->OptionalDataSize = Size - View->FixedSize;
  return TRUE;
}

VOID* LoadOptionBuild(UINT32 Attributes, const CHAR16* Description, const VOID* PathList, UINTN PathListSize,
                      const VOID* OptionalData, UINTN OptionalDataSize, UINTN* Size) {
  if (PathListSize > 0xFFFF) return nullptr;
  UINTN descriptionSize = WideSizeBytes(Description);
  UINTN size = LoadOptionHeaderSize + descriptionSize + PathListSize + OptionalDataSize;
  auto* record = static_cast<UINT8*>(PoolAllocateZeroed(size));
  if (record == nullptr) return nullptr;
  MemCopy(record, &Attributes, sizeof(Attributes));
  UINT16 listLength = static_cast<UINT16>(PathListSize);
  MemCopy(record + 4, &listLength, sizeof(listLength));
  MemCopy(record + LoadOptionHeaderSize, Description, descriptionSize);
  if (PathListSize != 0) MemCopy(record + LoadOptionHeaderSize + descriptionSize, PathList, PathListSize);
  if (OptionalDataSize != 0)
    MemCopy(record + LoadOptionHeaderSize + descriptionSize + PathListSize, OptionalData, OptionalDataSize);
  *Size = size;
  return record;
}

INT32 OptionNumberOfName(const CHAR16* Name, const CHAR16* Prefix) {
  UINTN prefixLength = WideLength(Prefix);
  // A match means Name holds the whole prefix, so digits starts inside Name or at its terminator.
  if (WideCompareN(Name, Prefix, prefixLength) != 0) return -1;
  const CHAR16* digits = Name + prefixLength;
  INT32 number = 0;
  for (UINTN i = 0; i < 4; ++i) {
    // A name that is too short fails here at its terminator, before anything behind it is read.
    if (!IsUpperHex(digits[i])) return -1;
    // For Boot001A the number runs 0, 0, 1, then 1 * 16 + 10 = 26.
    number = number * 16 + static_cast<INT32>(HexDigitValue(digits[i]));
  }
  return digits[4] == 0 ? number : -1;
}

BOOLEAN LoadOptionNameValid(const CHAR16* Name) {
  constexpr const CHAR16* kPrefixes[] = {u"Driver", u"SysPrep", u"Boot", u"PlatformRecovery"};
  // Zero has to count as a match, since Boot0000 is a valid name.
  for (const CHAR16* prefix : kPrefixes)
    if (OptionNumberOfName(Name, prefix) >= 0) return TRUE;
  return FALSE;
}
