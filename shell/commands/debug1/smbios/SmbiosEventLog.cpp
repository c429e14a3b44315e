// The system event log structure (type 15) and, at the detail levels, the memory-mapped log it
// points to. The log is copied through the processor seam before it is walked, so an address
// that is not memory reads as all ones (an empty log) instead of faulting.
#include "shell/commands/debug1/smbios/Smbios.h"
#include "support/cpu/CpuOps.h"
#include "support/uefi/Pool.h"

namespace smbios {

namespace {

// Prints a type 15 structure and, at detail levels, the log it describes. EventLogDump prints the
// structure's fields first; below ShowDetail it stops there and never touches the log area. For a
// memory-mapped log it adds the structure's two start offsets to the access address, passing one
// sum to Type1Header and the other to Records, whose size comes from RecordBytes. Records walks a
// private copy and hands each record's offset to VariableData, which may call
// SystemManagementTypeLine.
constexpr UINT8 kMemoryMapped = 3;
constexpr UINT32 kType1HeaderSize = 16;
constexpr UINT32 kRecordHeaderSize = 8;
constexpr UINT8 kEndOfLog = 0xFF;

VOID HexLine(const CHAR16* Label, UINT32 Value) { SMBIOS_TEXT(u"%s: 0x%x\n", Label, Value); }

// Takes the header in one block read into a local array, so the prints below never go back to log
// memory.
VOID Type1Header(UINT64 Address) {
  UINT8 h[kType1HeaderSize];
  CpuMemReadBlock(UINTN(Address), sizeof(h), h);
  SMBIOS_PRINT(STR_SMBIOSVIEW_TYPE1_FORMAT);
  SMBIOS_PRINT(STR_SMBIOSVIEW_OEM_RESERVED, h[0], h[1], h[2], h[3], h[4]);
  SMBIOS_PRINT(STR_SMBIOSVIEW_TIME_WINDOW, h[5]);
  SMBIOS_PRINT(STR_SMBIOSVIEW_COUNT_INCREMENT, h[6]);
  SMBIOS_PRINT(STR_SMBIOSVIEW_CMOS_ADDRESS, h[7]);
  SMBIOS_PRINT(STR_SMBIOSVIEW_CMOS_BIT, h[8]);
  SMBIOS_PRINT(STR_SMBIOSVIEW_CHECKSUM_OFFSET, h[9]);
  SMBIOS_PRINT(STR_SMBIOSVIEW_CHECKSUM_COUNT, h[10]);
  SMBIOS_PRINT(STR_SMBIOSVIEW_HEADER_RESERVED, h[12], h[13], h[14]);
  SMBIOS_PRINT(STR_SMBIOSVIEW_HEADER_REVISION, h[15]);
}

// O is the offset of the record, not of its data: the format byte follows the 8-byte record header
// at O + 8, and the payload starts at O + 9. The format alone decides how many payload bytes are
// read.
VOID VariableData(const Table& R, UINT64 O) {
  UINT8 format = R.U8(O + 8);
  // The level is fixed at ShowDetail because records are walked only once EventLogDump has passed
  // its own detail check.
  EnumLine(STR_SMBIOSVIEW_DATA_FORMAT, names::kDataFormats, format, ShowDetail);
  const UINT64 d = O + 9;
  switch (format) {
    case 0: SMBIOS_PRINT(STR_SMBIOSVIEW_NO_STANDARD_FORMAT); break;
    case 1:
      SMBIOS_PRINT(STR_SMBIOSVIEW_FAILED_ELEMENT);
      SMBIOS_PRINT(STR_SMBIOSVIEW_STRUCTURE_HANDLE, UINT32(R.U16(d)));
      break;
    case 2: SMBIOS_PRINT(STR_SMBIOSVIEW_EVENT_COUNTER, R.U32(d)); break;
    case 3:
      SMBIOS_PRINT(STR_SMBIOSVIEW_FAILED_ELEMENT);
      SMBIOS_PRINT(STR_SMBIOSVIEW_STRUCTURE_HANDLE, UINT32(R.U16(d)));
      // The counter follows the 16-bit handle, hence d + 2; in case 6 it follows a 32-bit value,
      // hence d + 4.
      SMBIOS_PRINT(STR_SMBIOSVIEW_EVENT_COUNTER, R.U32(d + 2));
      break;
    case 4:
      SMBIOS_PRINT(STR_SMBIOSVIEW_POST_FIRST);
      SmbiosBitNames(names::kPostFirst.Entries, names::kPostFirst.Count, R.U32(d));
      SMBIOS_PRINT(STR_SMBIOSVIEW_POST_SECOND);
      SmbiosBitNames(names::kPostSecond.Entries, names::kPostSecond.Count, R.U32(d + 4));
      break;
    case 5: SystemManagementTypeLine(R.U32(d)); break;
    case 6:
      SystemManagementTypeLine(R.U32(d));
      SMBIOS_PRINT(STR_SMBIOSVIEW_EVENT_COUNTER, R.U32(d + 4));
      break;
    default:
      // Formats 7 to 0x7F print as unused, 0x80 and above as OEM.
      SMBIOS_PRINT(format < 0x80 ? STR_SMBIOSVIEW_FORMAT_UNUSED : STR_SMBIOSVIEW_FORMAT_OEM);
      break;
  }
}

// The records, walked in a copy of Size bytes. A record too short for its own header cannot
// lead to the next one and ends the walk.
VOID Records(UINT64 Address, UINT32 Size) {
  SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_RECORDS);
  if (Address == 0 || Size == 0) return;
  auto* copy = static_cast<UINT8*>(PoolAllocateZeroed(Size));
  if (copy == nullptr) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_OUT_OF_MEMORY);
    return;
  }
  CpuMemReadBlock(UINTN(Address), Size, copy);
  // Offsets in this view count from the first record, not from the start of the log area.
  const Table r{copy, Size, Address};
  for (UINT64 o = 0; o < Size && r.U8(o) != kEndOfLog;) {
    const UINT8 lengthByte = r.U8(o + 1);
    // The low seven bits are the length of the whole record, header included, and the top bit is
    // the read flag. For example, 0x98 gives a length of 24 and prints as read.
    const UINT32 length = lengthByte & 0x7F;
    // Besides ending on a short record, this guarantees progress: a length of 0 would otherwise
    // leave o unchanged and loop forever.
    if (length < kRecordHeaderSize) break;
    SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_TYPE);
    PrintValueName(names::kLogTypes, r.U8(o));
    SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_HEADER_LEN);
    SMBIOS_PRINT(STR_SMBIOSVIEW_DECIMAL_LINE, length);
    SMBIOS_PRINT((lengthByte & 0x80) ? STR_SMBIOSVIEW_RECORD_READ : STR_SMBIOSVIEW_RECORD_NOT_READ);
    SMBIOS_PRINT(STR_SMBIOSVIEW_DATE_TIME);
    const UINT8 year = r.U8(o + 2);
    // The year is compared as a hex byte holding two decimal digits: 0x98 prints after "19" and
    // 0x15 after "20". Values 0x7A to 0x7F and those above 0x99 get no century, so the date error
    // replaces the date and the variable data is skipped too, but the walk goes on.
    const CHAR16* century = (year >= 0x80 && year <= 0x99) ? u"19" : year <= 0x79 ? u"20" : nullptr;
    if (century == nullptr) {
      SMBIOS_PRINT(STR_SMBIOSVIEW_DATE_ERROR);
    } else {
      SMBIOS_TEXT(u"%s", century);
      SMBIOS_PRINT(STR_SMBIOSVIEW_DATE_VALUE, year, r.U8(o + 3), r.U8(o + 4), r.U8(o + 5), r.U8(o + 6), r.U8(o + 7));
      // A length of exactly 8 is a bare header with no format byte to read.
      if (length > kRecordHeaderSize) VariableData(r, o);
    }
    o += length;
  }
  PoolFree(copy);
}

// The bytes of the records: from the data start to the end of the area, which the header
// offset and the area length give. A count that does not fit 16 bits, or an area that ends
// before its data starts, is an empty log.
UINT32 RecordBytes(UINT16 HeaderStart, UINT16 AreaLength, UINT16 DataStart) {
  // Signed 32-bit arithmetic lets a negative result show instead of wrapping. With a header start
  // of 0, an area length of 0x200 and a data start of 0x10, the result is 0x1F0 bytes.
  const INT32 bytes = INT32(HeaderStart) + INT32(AreaLength) - INT32(DataStart);
  return bytes < 0 || bytes > 0xFFFF ? 0 : UINT32(bytes);
}

}  // namespace

// The tests run from the highest range down, so their order matters. 0x10000 to 0x1FFFF is the
// out-of-range probe group, with future assignments on both sides of it, and only values up to
// 0x30 reach the name table, so the cast to UINT8 loses nothing.
VOID SystemManagementTypeLine(UINT32 Value) {
  SMBIOS_PRINT(STR_SMBIOSVIEW_SYSTEM_MANAGEMENT);
  if (Value & 0x80000000u) SMBIOS_PRINT(STR_SMBIOSVIEW_OEM_ASSIGNED);
  else if (Value > 0x1FFFF) SMBIOS_PRINT(STR_SMBIOSVIEW_FUTURE_ASSIGNMENT);
  else if (Value >= 0x10000) SMBIOS_PRINT(STR_SMBIOSVIEW_PROBE_OUT_OF_RANGE);
  else if (Value > 0x30) SMBIOS_PRINT(STR_SMBIOSVIEW_FUTURE_ASSIGNMENT);
  else PrintValueName(names::kManagementTypesSel, UINT8(Value));
}

// Returns EFI_UNSUPPORTED only at detail levels, when the access method is not memory-mapped; by
// then all the structure's own fields have been printed.
EFI_STATUS EventLogDump(const Table& T, const Entry& E, UINT8 Level) {
  const UINT64 o = E.Offset;
  const BOOLEAN decoded = Level >= ShowDetail;
  const UINT16 areaLength = T.U16(o + 4), headerStart = T.U16(o + 6), dataStart = T.U16(o + 8);
  HexLine(u"LogAreaLength", areaLength);
  HexLine(u"LogHeaderStartOffset", headerStart);
  HexLine(u"LogDataStartOffset", dataStart);
  const UINT8 method = T.U8(o + 0x0A);
  SMBIOS_PRINT(STR_SMBIOSVIEW_ACCESS_METHOD);
  if (!decoded) {
    SMBIOS_TEXT(u"0x%x\n", method);
  } else {
    static constexpr EFI_STRING_ID kMethods[] = {STR_SMBIOSVIEW_ACCESS_0, STR_SMBIOSVIEW_ACCESS_1,
                                                 STR_SMBIOSVIEW_ACCESS_2, STR_SMBIOSVIEW_ACCESS_3,
                                                 STR_SMBIOSVIEW_ACCESS_4};
    // The range test comes before the index, so only methods 0 to 4 reach the array.
    SMBIOS_PRINT(method <= 4 ? kMethods[method] : EFI_STRING_ID(method < 0x80 ? STR_SMBIOSVIEW_ACCESS_FUTURE : STR_SMBIOSVIEW_ACCESS_OEM));
  }
  const UINT32 address = T.U32(o + 0x10);
  HexLine(u"AccessMethodAddress", address);
  const UINT8 status = T.U8(o + 0x0B);
  SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_STATUS);
  if (!decoded) {
    SMBIOS_TEXT(u"0x%x\n", status);
  } else {
    if (status & 1) SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_VALID);
    SMBIOS_PRINT((status & 2) ? STR_SMBIOSVIEW_LOG_FULL : STR_SMBIOSVIEW_LOG_NOT_FULL);
    // The reserved bits are masked but not shifted: a status of 0x05 prints valid, not full, and
    // reserved bits 0x4.
    if (status & 0xFC) SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_RESERVED_BITS, UINT32(status & 0xFC));
  }
  HexLine(u"LogChangeToken", T.U32(o + 0x0C));
  const UINT8 format = T.U8(o + 0x14);
  SMBIOS_PRINT(STR_SMBIOSVIEW_HEADER_FORMAT);
  if (!decoded) {
    SMBIOS_TEXT(u"0x%x\n", format);
  } else {
    SMBIOS_PRINT(format == 0   ? STR_SMBIOSVIEW_NO_HEADER
                 : format == 1 ? STR_SMBIOSVIEW_TYPE1_HEADER
                 : format < 0x80 ? STR_SMBIOSVIEW_HEADER_FUTURE
                                 : STR_SMBIOSVIEW_HEADER_OEM);
  }
  const UINT8 descriptors = T.U8(o + 0x15);
  HexLine(u"NumberOfSupportedLogTypeDescriptors", descriptors);
  HexLine(u"LengthOfLogTypeDescriptor", T.U8(o + 0x16));
  for (UINT32 i = 0; i < descriptors; ++i) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_TYPE_DESCRIPTOR, i + 1);
    // Descriptors are read as byte pairs, type then data format, starting at 0x17; the second one
    // (i = 1) is at 0x19 and 0x1A.
    const UINT8 type = T.U8(o + 0x17 + 2 * i);
    SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_TYPE);
    if (decoded) PrintValueName(names::kLogTypes, type);
    else SMBIOS_TEXT(u"0x%x\n", type);
    EnumLine(STR_SMBIOSVIEW_DATA_FORMAT, names::kDataFormats, T.U8(o + 0x18 + 2 * i), Level);
  }
  if (!decoded) return EFI_SUCCESS;
  // This must come before any use of address below, since only for this method is it treated as a
  // memory address.
  if (method != kMemoryMapped) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_ACCESS_UNSUPPORTED, UINT32(method));
    return EFI_UNSUPPORTED;
  }
  SMBIOS_PRINT(STR_SMBIOSVIEW_LOG_HEADER);
  if (format == 0) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_NO_HEADER);
  } else if (format == 1) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_TYPE1_HEADER);
    // Widening before the addition keeps a high base from wrapping at 32 bits: 0xFFFFFFF0 plus
    // 0x20 gives 0x100000010.
    Type1Header(UINT64(address) + headerStart);
  } else {
    SMBIOS_PRINT(format < 0x80 ? STR_SMBIOSVIEW_HEADER_FUTURE_ASSIGNMENT : STR_SMBIOSVIEW_HEADER_OEM);
  }
  // The records are walked whatever the header format, because dataStart locates them without the
  // header being understood.
  Records(UINT64(address) + dataStart, RecordBytes(headerStart, areaLength, dataStart));
  return EFI_SUCCESS;
}

}  // namespace smbios
