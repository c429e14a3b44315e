// The field-by-field decoding of one structure. Fields are read through the table view: a
// gated group is printed whole where the Length ends inside it, and bytes past the table's end
// read as 0.
#include "shell/commands/debug1/smbios/Smbios.h"

namespace smbios {

// Prints one SMBIOS structure as text. RecordDump is the way in: it wraps the table, the
// structure's offset and the detail level in a small view, prints type, length and handle, and
// then picks one function by structure type. Those functions read fields by their offset from the
// structure's start and print them through the view, which chooses between raw numbers and decoded
// names by level. Fields added by later SMBIOS versions are printed when both the table version in
// gMajor and gMinor and the structure's own Length allow it, so the version must be set before
// RecordDump is called.
UINT8 gDetailLevel = ShowDetail;
// Until a version is stored here, VersionAtLeast fails for each version asked about in the
// decoders, and the version-gated fields stay unprinted.
UINT8 gMajor = 0, gMinor = 0;

namespace {

// One structure being printed.
struct S {
  // Borrowed, not owned: the table must outlive the view, which RecordDump keeps on its stack for
  // one call.
  const Table& T;
  // Offset of the structure's first byte in the table. The readers below add a field's offset to
  // it, and the Length byte is at offset 1.
  UINT64 O;
  UINT8 Level;
  UINT8 Length() const { return T.U8(O + 1); }
  UINT8 B(UINT64 Off) const { return T.U8(O + Off); }
  UINT16 W(UINT64 Off) const { return T.U16(O + Off); }
  UINT32 D(UINT64 Off) const { return T.U32(O + Off); }
  UINT64 Q(UINT64 Off) const { return T.U64(O + Off); }
  // The field holds a string number, not text. The byte at Off is read first and then looked up
  // among the strings of this structure.
  const char* Str(UINT64 Off) const { return T.String(O, B(Off)); }
  // Splits the levels in two: ShowDetail and ShowAll give names, the lower ones raw hexadecimal.
  BOOLEAN Decoded() const { return Level >= ShowDetail; }
  // A group added by version Major.Minor whose first field is at Off.
  BOOLEAN Gate(UINT8 Major, UINT8 Minor, UINT8 Off) const { return VersionAtLeast(Major, Minor) && Length() > Off; }

  // A string that cannot be found prints as an empty value, so the label still appears.
  VOID Text(const CHAR16* Label, UINT64 Off) const {
    const char* s = Str(Off);
    SMBIOS_TEXT(u"%s: %a\n", Label, s ? s : "");
  }
  // Dec and Hex cut the value to 32 bits to match their formats. A 64-bit field must go through
  // Hex64, or its upper half is lost.
  VOID Dec(const CHAR16* Label, UINT64 Value) const { SMBIOS_TEXT(u"%s: %d\n", Label, UINT32(Value)); }
  VOID Hex(const CHAR16* Label, UINT64 Value) const { SMBIOS_TEXT(u"%s: 0x%x\n", Label, UINT32(Value)); }
  VOID Hex64(const CHAR16* Label, UINT64 Value) const { SMBIOS_TEXT(u"%s: 0x%lx\n", Label, Value); }
  // Copies the bytes out of the table before printing them. Count is cut to the 256 bytes of the
  // local buffer, and the size line shows the count after the cut.
  VOID Dump(const CHAR16* Label, UINT64 Off, UINTN Count) const {
    UINT8 bytes[256];
    if (Count > sizeof(bytes)) Count = sizeof(bytes);
    T.Copy(O + Off, Count, bytes);
    SMBIOS_PRINT(STR_SMBIOSVIEW_DUMP);
    SMBIOS_TEXT(u"%s", Label);
    SMBIOS_PRINT(STR_SMBIOSVIEW_SIZE, UINT32(Count));
    PrintHexDump(0, 0, Count, bytes);
  }
  VOID Enum(EFI_STRING_ID Heading, ValueTable Table, UINT8 Value) const { EnumLine(Heading, Table, Value, Level); }
  VOID Bits(EFI_STRING_ID Heading, BitTable Table, UINT32 Value) const {
    SMBIOS_PRINT(Heading);
    if (!Decoded()) SMBIOS_TEXT(u"0x%x\n", Value);
    else SmbiosBitNames(Table.Entries, Table.Count, Value);
  }
  // A heading whose decoding is written by the caller; FALSE when the raw value was printed.
  BOOLEAN Heading(EFI_STRING_ID Id, UINT32 Raw) const {
    // The heading is printed at both kinds of level, so a caller adds just the decoded part, and
    // only on TRUE. On FALSE the line is already complete, and further output would mix names into
    // a raw listing.
    SMBIOS_PRINT(Id);
    if (Decoded()) return TRUE;
    SMBIOS_TEXT(u"0x%x\n", Raw);
    return FALSE;
  }
};

VOID Bios(const S& s) {
  s.Text(u"Vendor", 4);
  s.Text(u"BiosVersion", 5);
  s.Hex(u"BiosSegment", s.W(6));
  s.Text(u"BiosReleaseDate", 8);
  // The byte stores the number of 64 KB blocks less one: 0x0F gives (15 + 1) * 64 = 1024. Widening
  // before the addition lets 0xFF reach 256 blocks.
  SMBIOS_PRINT(STR_SMBIOSVIEW_BIOS_SIZE, (UINT32(s.B(9)) + 1) * 64);
  UINT64 chars = s.Q(0x0A);
  if (s.Heading(STR_SMBIOSVIEW_BIOS_CHAR, UINT32(chars))) {
    // Names exist for the low 32 bits only. The upper half of the field is covered by the two
    // general lines after the loop, which do not depend on its value.
    for (UINT32 bit = 0; bit < 32; ++bit)
      if (chars & (UINT64(1) << bit)) SMBIOS_TEXT(u"%s", names::kBiosCharacteristics[bit]);
    SMBIOS_PRINT(STR_SMBIOSVIEW_BIOS_VENDOR_BITS);
    SMBIOS_PRINT(STR_SMBIOSVIEW_SYSTEM_VENDOR_BITS);
  }
  // Length counts from the structure's first byte, so the byte at offset 0x12 is present only when
  // Length is greater than 0x12. The same comparison is used for the other optional fields.
  if (s.Length() > 0x12) {
    UINT8 b = s.B(0x12);
    if (s.Heading(STR_SMBIOSVIEW_BIOS_EXT1, b))
      for (UINT32 bit = 0; bit < 8; ++bit)
        if (b & (1u << bit)) SMBIOS_TEXT(u"%s", names::kBiosExtension1[bit]);
  }
  if (s.Length() > 0x13) {
    UINT8 b = s.B(0x13);
    if (s.Heading(STR_SMBIOSVIEW_BIOS_EXT2, b)) {
      // How many bits have a meaning depends on the version: five from 2.7, three from 2.4, two
      // before. The count also serves as the number of the first reserved bit in the closing line,
      // and it must not exceed the five entries of kBiosExtension2.
      UINT32 decoded = VersionAtLeast(2, 7) ? 5 : VersionAtLeast(2, 4) ? 3 : 2;
      for (UINT32 bit = 0; bit < decoded; ++bit)
        if (b & (1u << bit)) SMBIOS_TEXT(u"%s", names::kBiosExtension2[bit]);
      SMBIOS_PRINT(STR_SMBIOSVIEW_EXT2_RESERVED, decoded);
    }
  }
  if (s.Gate(2, 4, 0x14)) {
    s.Dec(u"SystemBiosMajorRelease", s.B(0x14));
    s.Dec(u"SystemBiosMinorRelease", s.B(0x15));
    s.Dec(u"EmbeddedControllerFirmwareMajorRelease", s.B(0x16));
    s.Dec(u"EmbeddedControllerFirmwareMinorRelease", s.B(0x17));
  }
  if (s.Gate(3, 1, 0x18)) {
    UINT16 ext = s.W(0x18);
    // The low 14 bits are the size and the top two its unit: 0x0020 prints as 32 MB and 0x4010 as
    // 16 GB.
    SMBIOS_PRINT(STR_SMBIOSVIEW_EXTENDED_BIOS_SIZE, UINT32(ext & 0x3FFF), (ext >> 14) ? u"GB" : u"MB");
  }
}

VOID System(const S& s) {
  s.Text(u"Manufacturer", 4);
  s.Text(u"ProductName", 5);
  s.Text(u"Version", 6);
  s.Text(u"SerialNumber", 7);
  // The 16 bytes are dumped in table order, without the byte swapping that the usual grouped
  // notation of a UUID may need.
  s.Dump(u"Uuid", 8, 16);
  s.Enum(STR_SMBIOSVIEW_WAKEUP_TYPE, names::kWakeupTypes, s.B(0x18));
  if (s.Gate(2, 4, 0x19)) {
    s.Text(u"SKUNumber", 0x19);
    s.Text(u"Family", 0x1A);
  }
}

VOID Board(const S& s) {
  s.Text(u"Manufacturer", 4);
  s.Text(u"ProductName", 5);
  s.Text(u"Version", 6);
  s.Text(u"SerialNumber", 7);
  // One length test covers the group from 8 to 0x0D. A structure that ends inside the group still
  // has all of it printed.
  if (s.Length() > 8) {
    s.Text(u"AssetTag", 8);
    s.Bits(STR_SMBIOSVIEW_BOARD_FEATURES, names::kBoardFeatures, s.B(9));
    s.Text(u"LocationInChassis", 0x0A);
    s.Hex(u"ChassisHandle", s.W(0x0B));
    s.Enum(STR_SMBIOSVIEW_BOARD_TYPE, names::kBoardTypes, s.B(0x0D));
  }
}

VOID ChassisTypeLine(const S& s, UINT8 Value) {
  SMBIOS_PRINT(STR_SMBIOSVIEW_CHASSIS_TYPE);
  if (s.Level == ShowNone) return;
  if (!s.Decoded()) {
    SMBIOS_TEXT(u"0x%x\n", Value);
    return;
  }
  // Bit 7 is the lock flag and must be masked off before the lookup. 0x83 looks up type 3 and then
  // adds the lock line.
  PrintValueName(names::kChassisTypes, Value & 0x7F);
  if (Value & 0x80) SMBIOS_PRINT(STR_SMBIOSVIEW_CHASSIS_LOCK);
}

VOID Chassis(const S& s) {
  s.Text(u"Manufacturer", 4);
  // The whole byte is printed in decimal first, lock bit included, and then decoded by
  // ChassisTypeLine.
  s.Dec(u"Type", s.B(5));
  ChassisTypeLine(s, s.B(5));
  s.Text(u"Version", 6);
  s.Text(u"SerialNumber", 7);
  s.Text(u"AssetTag", 8);
  // The three states share one heading id, so the line printed before each of them tells them
  // apart.
  SMBIOS_PRINT(STR_SMBIOSVIEW_BOOTUP_STATE);
  s.Enum(STR_SMBIOSVIEW_CHASSIS_STATUS, names::kChassisStates, s.B(9));
  SMBIOS_PRINT(STR_SMBIOSVIEW_POWER_STATE);
  s.Enum(STR_SMBIOSVIEW_CHASSIS_STATUS, names::kChassisStates, s.B(0x0A));
  SMBIOS_PRINT(STR_SMBIOSVIEW_THERMAL_STATE);
  s.Enum(STR_SMBIOSVIEW_CHASSIS_STATUS, names::kChassisStates, s.B(0x0B));
  SMBIOS_PRINT(STR_SMBIOSVIEW_SECURITY_STATUS);
  s.Enum(STR_SMBIOSVIEW_CHASSIS_SECURITY, names::kChassisSecurity, s.B(0x0C));
  if (VersionAtLeast(2, 3)) {
    if (s.Length() > 0x0D) s.Dump(u"OemDefined", 0x0D, 4);
    if (s.Length() > 0x11) s.Dec(u"Height", s.B(0x11));
    if (s.Length() > 0x12) s.Dec(u"NumberofPowerCords", s.B(0x12));
  }
  // A variable list lies before this field: the count is at 0x13, the size of each record at 0x14,
  // and the records start at 0x15. Two records of 3 bytes put the SKU number at 0x15 + 6 = 0x1B.
  UINT64 sku = 0x15 + UINT64(s.B(0x13)) * s.B(0x14);
  // The first length test makes sure the count belongs to the structure, and the second that the
  // computed offset does. Without them a short structure would take its offset or string number
  // from bytes that follow it.
  if (VersionAtLeast(2, 7) && s.Length() > 0x13 && s.Length() > sku) s.Text(u"SKUNumber", sku);
}

VOID ProcessorFamilyLine(const S& s) {
  SMBIOS_PRINT(STR_SMBIOSVIEW_PROCESSOR_FAMILY);
  UINT8 family = s.B(6);
  // 0xFE in the one-byte family field says that the real value is the 16-bit field at 0x28. That
  // field is used only if version and Length both confirm it; otherwise 0xFE itself is looked up
  // like any other family.
  if (VersionAtLeast(2, 6) && s.Length() > 0x28 && family == 0xFE) {
    UINT16 second = s.W(0x28);
    if (!s.Decoded()) {
      SMBIOS_TEXT(u"0x%x\n", second);
    } else if (const CHAR16* name = names::ProcessorFamily2(second)) {
      SMBIOS_TEXT(u"%s", name);
    } else {
      SMBIOS_PRINT(STR_SMBIOSVIEW_FAMILY_UNDEFINED);
    }
    return;
  }
  if (!s.Decoded()) {
    SMBIOS_TEXT(u"0x%x\n", family);
  } else if (const CHAR16* name = names::ProcessorFamily(family)) {
    SMBIOS_TEXT(u"%s", name);
  } else {
    SMBIOS_PRINT(STR_SMBIOSVIEW_FAMILY_UNDEFINED);
  }
}

VOID VoltageLine(const S& s, UINT8 v) {
  if (!s.Heading(STR_SMBIOSVIEW_VOLTAGE, v)) return;
  // Bit 7 selects between two encodings. When set, the low seven bits are the voltage in tenths of
  // a volt, so 0x8C passes 12 for 1.2 V. When clear, bits 0 to 2 are flags for the supported
  // voltages, and several may be printed.
  if (v & 0x80) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_CURRENT_VOLTAGE, UINT32(v & 0x7F));
    return;
  }
  if (v & 1) SMBIOS_PRINT(STR_SMBIOSVIEW_5V);
  if (v & 2) SMBIOS_PRINT(STR_SMBIOSVIEW_33V);
  if (v & 4) SMBIOS_PRINT(STR_SMBIOSVIEW_29V);
  for (UINT32 bit = 3; bit <= 6; ++bit)
    if (v & (1u << bit)) SMBIOS_PRINT(STR_SMBIOSVIEW_RESERVED_BIT, bit);
}

VOID ProcessorStatusLine(const S& s, UINT8 v) {
  if (!s.Heading(STR_SMBIOSVIEW_PROCESSOR_STATUS, v)) return;
  // Ordered from the highest bit down, and the loop stops at the first one set, so at most one
  // reserved bit is reported: 0x28 reports bit 5 and not bit 3.
  static constexpr UINT32 kReserved[] = {7, 5, 4, 3};
  for (UINT32 bit : kReserved) {
    if (v & (1u << bit)) {
      SMBIOS_PRINT(STR_SMBIOSVIEW_RESERVED_BIT, bit);
      break;
    }
  }
  SMBIOS_PRINT((v & 0x40) ? STR_SMBIOSVIEW_SOCKET_POPULATED : STR_SMBIOSVIEW_SOCKET_UNPOPULATED);
  // Indexed by the low three bits, so it needs all eight entries. A status of 0x41 prints socket
  // populated, then CPU enabled.
  static constexpr EFI_STRING_ID kStatus[] = {STR_SMBIOSVIEW_UNKNOWN,           STR_SMBIOSVIEW_CPU_ENABLED,
                                              STR_SMBIOSVIEW_CPU_DISABLED_USER, STR_SMBIOSVIEW_CPU_DISABLED_BIOS,
                                              STR_SMBIOSVIEW_CPU_IDLE,          STR_SMBIOSVIEW_RESERVED,
                                              STR_SMBIOSVIEW_RESERVED,          STR_SMBIOSVIEW_OTHERS};
  SMBIOS_PRINT(kStatus[v & 7]);
}

VOID Processor(const S& s) {
  s.Text(u"SocketDesignation", 4);
  s.Enum(STR_SMBIOSVIEW_PROCESSOR_TYPE, names::kProcessorTypes, s.B(5));
  ProcessorFamilyLine(s);
  s.Text(u"ProcessorManufacture", 7);
  s.Dump(u"ProcessorId", 8, 8);
  s.Text(u"ProcessorVersion", 0x10);
  VoltageLine(s, s.B(0x11));
  s.Dec(u"ExternalClock", s.W(0x12));
  s.Dec(u"MaxSpeed", s.W(0x14));
  s.Dec(u"CurrentSpeed", s.W(0x16));
  ProcessorStatusLine(s, s.B(0x18));
  s.Enum(STR_SMBIOSVIEW_PROCESSOR_UPGRADE, names::kProcessorUpgrades, s.B(0x19));
  s.Hex(u"L1CacheHandle", s.W(0x1A));
  s.Hex(u"L2CacheHandle", s.W(0x1C));
  s.Hex(u"L3CacheHandle", s.W(0x1E));
  // Each later group is tested by itself with the offset of its first field, so an older or
  // shorter structure simply stops showing groups.
  if (s.Gate(2, 3, 0x20)) {
    s.Text(u"SerialNumber", 0x20);
    s.Text(u"AssetTag", 0x21);
    s.Text(u"PartNumber", 0x22);
  }
  if (s.Gate(2, 5, 0x23)) {
    s.Dec(u"CoreCount", s.B(0x23));
    s.Dec(u"EnabledCoreCount", s.B(0x24));
    s.Dec(u"ThreadCount", s.B(0x25));
    s.Bits(STR_SMBIOSVIEW_PROCESSOR_CHAR, names::kProcessorCharacteristics, s.W(0x26));
  }
  // The three counts again as words, for processors whose numbers do not fit the bytes at 0x23 to
  // 0x25. Both forms are printed, and the reader has to choose.
  if (s.Gate(3, 0, 0x2A)) {
    s.Dec(u"CoreCount2", s.W(0x2A));
    s.Dec(u"EnabledCoreCount2", s.W(0x2C));
    s.Dec(u"ThreadCount2", s.W(0x2E));
  }
}

// 2 to the power Exponent, in 64 bits; FALSE when it is Limit bits or more, too large for the
// line that prints it.
BOOLEAN PowerOfTwo(UINT32 Exponent, UINT32 Limit, UINT64* Value) {
  // Checked before shifting, because a shift of a 64-bit value by 64 or more is undefined in C++.
  // On FALSE the output is left untouched.
  if (Exponent >= Limit) return FALSE;
  *Value = UINT64(1) << Exponent;
  return TRUE;
}

VOID MemoryController(const S& s) {
  s.Enum(STR_SMBIOSVIEW_DETECT_METHOD, names::kDetectMethods, s.B(4));
  s.Bits(STR_SMBIOSVIEW_CORRECT_CAPABILITY, names::kCorrectCapability, s.B(5));
  SMBIOS_PRINT(STR_SMBIOSVIEW_SUPPORT);
  s.Enum(STR_SMBIOSVIEW_INTERLEAVE, names::kInterleave, s.B(6));
  SMBIOS_PRINT(STR_SMBIOSVIEW_CURRENT);
  s.Enum(STR_SMBIOSVIEW_INTERLEAVE, names::kInterleave, s.B(7));
  const UINT32 slots = s.B(0x0E);
  // The largest exponent let through is 55, and 2^55 * 255 stays below 2^63, so neither the module
  // size nor the product overflows a signed 64-bit print.
  UINT64 module = 0;
  // The product with up to 255 slots must fit too.
  const BOOLEAN fits = PowerOfTwo(s.B(8), 56, &module);
  SMBIOS_PRINT(STR_SMBIOSVIEW_LARGEST_MODULE);
  if (fits) SMBIOS_TEXT(u"%ld MB\n", module);
  else SMBIOS_TEXT(u"Undefined Value\n");
  if (s.Decoded()) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_MAX_MEMORY);
    if (fits) SMBIOS_PRINT(STR_SMBIOSVIEW_MODULE_PRODUCT, module, slots, module * slots);
    else SMBIOS_TEXT(u"Undefined Value\n");
  }
  s.Bits(STR_SMBIOSVIEW_MEMORY_SPEED, names::kMemorySpeed, s.W(9));
  s.Bits(STR_SMBIOSVIEW_MODULE_TYPE, names::kModuleTypes, s.W(0x0B));
  s.Bits(STR_SMBIOSVIEW_MODULE_VOLTAGE, names::kModuleVoltage, s.B(0x0D));
  s.Dec(u"AssociatedMemorySlotNum", slots);
  SMBIOS_PRINT(STR_SMBIOSVIEW_CONTROLLED_HANDLES, slots);
  // An empty slot list prints no list heading. Otherwise the handles follow the count byte as
  // words from 0x0F, shown with numbers that start at 1.
  if (s.Decoded() && slots != 0) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_HANDLE_LIST);
    for (UINT32 i = 0; i < slots; ++i) SMBIOS_PRINT(STR_SMBIOSVIEW_HANDLE_ITEM, i + 1, s.W(0x0F + 2 * i));
  }
  // This byte comes after the handle list, so its offset moves with the slot count: with 4 slots
  // it is 0x0F + 8 = 0x17.
  s.Bits(STR_SMBIOSVIEW_CORRECT_CAPABILITY, names::kCorrectCapability, s.B(0x0F + 2 * slots));
}

VOID ModuleSizeLine(const S& s, UINT8 v) {
  if (!s.Heading(STR_SMBIOSVIEW_MEMORY_SIZE, v)) return;
  // The low seven bits are an exponent of two in megabytes, except for three reserved codes at the
  // top of the range. 0x85 gives 2^5 = 32 MB with the double-bank line. Exponents from 31 up to
  // 0x7C print as undefined, since the result is passed on in 32 bits.
  UINT8 n = v & 0x7F;
  UINT64 mb = 0;
  if (n == 0x7D) SMBIOS_PRINT(STR_SMBIOSVIEW_SIZE_NOT_DETERMINABLE);
  else if (n == 0x7E) SMBIOS_PRINT(STR_SMBIOSVIEW_NO_MEMORY_ENABLED);
  else if (n == 0x7F) SMBIOS_PRINT(STR_SMBIOSVIEW_NOT_INSTALLED);
  else if (PowerOfTwo(n, 31, &mb)) SMBIOS_PRINT(STR_SMBIOSVIEW_MEMORY_SIZE_MB, UINT32(mb));
  else SMBIOS_TEXT(u" Undefined Value\n");
  // Printed for the special codes as well, since the bank bit is independent of the size.
  SMBIOS_PRINT((v & 0x80) ? STR_SMBIOSVIEW_DOUBLE_BANK : STR_SMBIOSVIEW_SINGLE_BANK);
}

VOID MemoryModule(const S& s) {
  s.Text(u"SocketDesignation", 4);
  UINT8 banks = s.B(5);
  if (s.Heading(STR_SMBIOSVIEW_BANK_CONNECTIONS, banks)) {
    // Each half of the byte names a bank, and 0xF in the low half means there is no second one.
    // 0x12 prints banks 1 and 2, while 0x1F prints bank 1 alone.
    UINT32 first = banks >> 4, second = banks & 0xF;
    if (second == 0xF) SMBIOS_PRINT(STR_SMBIOSVIEW_BANK, first, first);
    else SMBIOS_PRINT(STR_SMBIOSVIEW_BANKS, first, second, first, second);
  }
  s.Dec(u"CurrentSpeed", s.B(6));
  s.Bits(STR_SMBIOSVIEW_MODULE_TYPE, names::kModuleTypes, s.W(7));
  // Installed and enabled size use the same encoding and the same line, so each gets a prefix to
  // tell them apart.
  SMBIOS_PRINT(STR_SMBIOSVIEW_INSTALLED);
  ModuleSizeLine(s, s.B(9));
  SMBIOS_PRINT(STR_SMBIOSVIEW_ENABLED_PREFIX);
  ModuleSizeLine(s, s.B(0x0A));
  s.Bits(STR_SMBIOSVIEW_MODULE_ERROR, names::kModuleErrors, s.B(0x0B));
}

VOID CacheConfigurationLine(const S& s, UINT16 v) {
  if (!s.Heading(STR_SMBIOSVIEW_CACHE_CONFIGURATION, v)) return;
  // Highest bit first with a stop at the first hit, as in ProcessorStatusLine, so one reserved bit
  // at most is reported.
  static constexpr UINT32 kReserved[] = {15, 14, 13, 12, 11, 10, 4};
  for (UINT32 bit : kReserved) {
    if (v & (1u << bit)) {
      SMBIOS_PRINT(STR_SMBIOSVIEW_RESERVED_BIT, bit);
      break;
    }
  }
  static constexpr EFI_STRING_ID kMode[] = {STR_SMBIOSVIEW_WRITE_THROUGH, STR_SMBIOSVIEW_WRITE_BACK,
                                            STR_SMBIOSVIEW_VARIES, STR_SMBIOSVIEW_UNKNOWN};
  // The word is taken apart by shifts: mode in bits 8 and 9, enabled in bit 7, location in bits 5
  // and 6, socketed in bit 3, level less one in bits 0 to 2. 0x0181 prints write back, enabled,
  // internal, not socketed and level 2.
  SMBIOS_PRINT(kMode[(v >> 8) & 3]);
  SMBIOS_PRINT((v & 0x80) ? STR_SMBIOSVIEW_ENABLED_PREFIX : STR_SMBIOSVIEW_DISABLED);
  static constexpr EFI_STRING_ID kLocation[] = {STR_SMBIOSVIEW_INTERNAL, STR_SMBIOSVIEW_EXTERNAL_LINE,
                                                STR_SMBIOSVIEW_RESERVED, STR_SMBIOSVIEW_UNKNOWN};
  SMBIOS_PRINT(kLocation[(v >> 5) & 3]);
  SMBIOS_PRINT((v & 8) ? STR_SMBIOSVIEW_SOCKETED : STR_SMBIOSVIEW_NOT_SOCKETED);
  SMBIOS_PRINT(STR_SMBIOSVIEW_CACHE_LEVEL, UINT32((v & 7) + 1));
}

VOID Cache(const S& s) {
  s.Text(u"SocketDesignation", 4);
  CacheConfigurationLine(s, s.W(5));
  // The sizes are shown as raw words, with the SMBIOS granularity bit at the top still included.
  s.Hex(u"MaximumCacheSize", s.W(7));
  s.Hex(u"InstalledSize", s.W(9));
  s.Hex(u"SupportedSRAMType", s.W(0x0B));
  s.Hex(u"CurrentSRAMType", s.W(0x0D));
  s.Bits(STR_SMBIOSVIEW_SRAM_TYPE, names::kSramTypes, s.W(0x0D));
  s.Hex(u"CacheSpeed", s.B(0x0F));
  s.Enum(STR_SMBIOSVIEW_CACHE_ECC, names::kCacheEcc, s.B(0x10));
  s.Enum(STR_SMBIOSVIEW_CACHE_TYPE, names::kCacheTypes, s.B(0x11));
  s.Enum(STR_SMBIOSVIEW_CACHE_ASSOCIATIVITY, names::kCacheAssociativity, s.B(0x12));
  if (s.Gate(3, 1, 0x13)) {
    s.Hex(u"MaximumCacheSize2", s.D(0x13));
    s.Hex(u"InstalledSize2", s.D(0x17));
  }
}

VOID PortConnector(const S& s) {
  s.Text(u"InternalReferenceDesignator", 4);
  s.Enum(STR_SMBIOSVIEW_CONNECTOR_TYPE, names::kConnectorTypes, s.B(5));
  s.Text(u"ExternalReferenceDesignator", 6);
  SMBIOS_PRINT(STR_SMBIOSVIEW_EXTERNAL);
  s.Enum(STR_SMBIOSVIEW_CONNECTOR_TYPE, names::kConnectorTypes, s.B(7));
  s.Enum(STR_SMBIOSVIEW_PORT_TYPE, names::kPortTypes, s.B(8));
}

VOID SlotIdLine(const S& s, UINT8 SlotType, UINT16 Id) {
  if (!s.Heading(STR_SMBIOSVIEW_SLOT_ID, Id)) return;
  // The meaning of the id depends on the slot type, which is why the caller passes both. For types
  // 4 and 5 it is a slot number that must lie in 1 to 15, so an id of 16 prints the error line;
  // the other known types accept any number.
  if (SlotType == 4 || SlotType == 5) {
    SMBIOS_PRINT(SlotType == 4 ? STR_SMBIOSVIEW_MCA_SLOT : STR_SMBIOSVIEW_EISA_SLOT);
    if (Id >= 1 && Id <= 15) SMBIOS_PRINT(STR_SMBIOSVIEW_SLOT_NUMBER, UINT32(Id));
    else SMBIOS_PRINT(STR_SMBIOSVIEW_SLOT_ERROR);
  } else if (SlotType == 7) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_ADAPTER_NUMBER, UINT32(Id));
  } else if (SlotType == 6 || (SlotType >= 0x0E && SlotType <= 0x12) || (SlotType >= 0xA5 && SlotType <= 0xB6)) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_PCI_SLOT, UINT32(Id));
  } else {
    // A slot type outside the listed ones gives its id no defined meaning, so the number is not
    // shown at this level.
    SMBIOS_PRINT(STR_SMBIOSVIEW_UNDEFINED_SLOT_ID);
  }
}

VOID Slot(const S& s) {
  s.Text(u"SlotDesignation", 4);
  s.Enum(STR_SMBIOSVIEW_SLOT_TYPE, names::kSlotTypes, s.B(5));
  s.Enum(STR_SMBIOSVIEW_SLOT_WIDTH, names::kSlotWidths, s.B(6));
  s.Enum(STR_SMBIOSVIEW_SLOT_USAGE, names::kSlotUsages, s.B(7));
  s.Enum(STR_SMBIOSVIEW_SLOT_LENGTH, names::kSlotLengths, s.B(8));
  s.Enum(STR_SMBIOSVIEW_SLOT_TYPE, names::kSlotTypes, s.B(5));
  SlotIdLine(s, s.B(5), s.W(9));
  s.Bits(STR_SMBIOSVIEW_SLOT_CHAR1, names::kSlotChar1, s.B(0x0B));
  s.Bits(STR_SMBIOSVIEW_SLOT_CHAR2, names::kSlotChar2, s.B(0x0C));
  if (s.Gate(2, 6, 0x0D)) {
    s.Hex(u"SegmentGroupNum", s.W(0x0D));
    s.Hex(u"BusNum", s.B(0x0F));
    s.Hex(u"DevFuncNum", s.B(0x10));
  }
}

// Takes the whole type byte and looks at bit 7 only. Callers mask that bit off before naming the
// type.
VOID DeviceState(UINT8 Type) { SMBIOS_TEXT((Type & 0x80) ? u"Device Enabled\n" : u"Device Disabled\n"); }

VOID OnboardDevices(const S& s) {
  // A Length below the header holds no device.
  const UINT32 count = s.Length() > 4 ? (s.Length() - 4) / 2 : 0;
  // Each device is a pair of bytes, type and string number, from offset 4. A Length of 10 gives
  // (10 - 4) / 2 = 3 devices, and an odd byte at the end is ignored.
  for (UINT32 i = 0; i < count; ++i) {
    UINT8 type = s.B(4 + 2 * i);
    DeviceState(type);
    s.Enum(STR_SMBIOSVIEW_ONBOARD_TYPE, names::kOnboardTypes, type & 0x7F);
    SMBIOS_PRINT(STR_SMBIOSVIEW_DESCRIPTION_STRING);
    SMBIOS_TEXT(u"%a\n", s.Str(5 + 2 * i));
  }
}

VOID StringList(const S& s) {
  UINT8 count = s.B(4);
  s.Dec(u"StringCount", count);
  // SMBIOS strings are numbered from 1. The counter is wider than the count, since a UINT8 would
  // wrap at 255 and the loop would not end.
  for (UINT32 i = 1; i <= count; ++i) SMBIOS_TEXT(u"%a\n", s.T.String(s.O, i));
}

VOID Language(const S& s) {
  s.Dec(u"InstallableLanguages", s.B(4));
  s.Dec(u"Flags", s.B(5));
  // The reserved area runs from 6 to 0x14, which places the current language's string number at
  // 0x15.
  s.Dump(u"Reserved", 6, 15);
  s.Text(u"CurrentLanguages", 0x15);
}

VOID GroupAssociations(const S& s) {
  s.Text(u"GroupName", 4);
  // Each item takes three bytes, a type and a two-byte handle. A Length of 11 gives 2 items. The
  // test keeps a Length below 5 from wrapping into a huge count.
  const UINT32 count = s.Length() > 5 ? (s.Length() - 5) / 3 : 0;
  for (UINT32 i = 0; i < count; ++i) {
    SMBIOS_TEXT(u"ItemType %d: %d\n", i + 1, UINT32(s.B(5 + 3 * i)));
    SMBIOS_TEXT(u"ItemHandle %d: %d\n", i + 1, UINT32(s.W(6 + 3 * i)));
  }
}

VOID MemoryArray(const S& s) {
  s.Enum(STR_SMBIOSVIEW_ARRAY_LOCATION, names::kArrayLocations, s.B(4));
  s.Enum(STR_SMBIOSVIEW_ARRAY_USE, names::kArrayUses, s.B(5));
  s.Enum(STR_SMBIOSVIEW_ARRAY_ECC, names::kArrayEcc, s.B(6));
  s.Hex(u"MaximumCapacity", s.D(7));
  s.Hex(u"MemoryErrorInformationHandle", s.W(0x0B));
  s.Hex(u"NumberOfMemoryDevices", s.W(0x0D));
  // The 64-bit capacity is printed next to the 32-bit one and does not replace it.
  if (s.Gate(2, 7, 0x0F)) s.Hex64(u"ExtendedMaximumCapacity", s.Q(0x0F));
}

VOID MemoryDevice(const S& s) {
  s.Hex(u"MemoryArrayHandle", s.W(4));
  s.Hex(u"MemoryErrorInformationHandle", s.W(6));
  s.Dec(u"TotalWidth", s.W(8));
  s.Dec(u"DataWidth", s.W(0x0A));
  s.Dec(u"Size", s.W(0x0C));
  s.Enum(STR_SMBIOSVIEW_FORM_FACTOR, names::kFormFactors, s.B(0x0E));
  s.Hex(u"DeviceSet", s.B(0x0F));
  s.Text(u"DeviceLocator", 0x10);
  s.Text(u"BankLocator", 0x11);
  s.Enum(STR_SMBIOSVIEW_DEVICE_TYPE, names::kMemoryTypes, s.B(0x12));
  s.Bits(STR_SMBIOSVIEW_TYPE_DETAIL, names::kTypeDetail, s.W(0x13));
  s.Hex(u"Speed", s.W(0x15));
  s.Text(u"Manufacturer", 0x17);
  s.Text(u"SerialNumber", 0x18);
  s.Text(u"AssetTag", 0x19);
  s.Text(u"PartNumber", 0x1A);
  if (s.Gate(2, 6, 0x1B)) s.Hex(u"Attributes", s.B(0x1B));
  // The extended size appears in addition to the Size word above, which is printed undecoded, so
  // both are needed to read a large module.
  if (s.Gate(2, 7, 0x1C)) {
    s.Dec(u"ExtendedSize", s.D(0x1C));
    s.Dec(u"ConfiguredMemoryClockSpeed", s.W(0x20));
  }
  if (s.Gate(2, 8, 0x22)) {
    s.Dec(u"MinimumVoltage", s.W(0x22));
    s.Dec(u"MaximumVoltage", s.W(0x24));
    s.Dec(u"ConfiguredVoltage", s.W(0x26));
  }
}

VOID MemoryError(const S& s, BOOLEAN Wide) {
  s.Enum(STR_SMBIOSVIEW_ERROR_TYPE, names::kErrorTypes, s.B(4));
  s.Enum(STR_SMBIOSVIEW_GRANULARITY, names::kGranularity, s.B(5));
  s.Enum(STR_SMBIOSVIEW_OPERATION, names::kOperation, s.B(6));
  s.Hex(u"VendorSyndrome", s.D(7));
  // Types 18 and 33 differ only in address width. Two 8-byte addresses instead of 4-byte ones move
  // the resolution field from 0x13 to 0x1B.
  if (Wide) {
    s.Hex64(u"MemoryArrayErrorAddress", s.Q(0x0B));
    s.Hex64(u"DeviceErrorAddress", s.Q(0x13));
    s.Hex(u"ErrorResolution", s.D(0x1B));
  } else {
    s.Hex(u"MemoryArrayErrorAddress", s.D(0x0B));
    s.Hex(u"DeviceErrorAddress", s.D(0x0F));
    s.Hex(u"ErrorResolution", s.D(0x13));
  }
}

VOID ArrayMappedAddress(const S& s) {
  s.Hex(u"StartingAddress", s.D(4));
  s.Hex(u"EndingAddress", s.D(8));
  s.Hex(u"MemoryArrayHandle", s.W(0x0C));
  s.Hex(u"PartitionWidth", s.B(0x0E));
  // These are 64-bit forms of the two addresses at the start. Both forms are shown when the
  // structure has them.
  if (s.Gate(2, 7, 0x0F)) {
    s.Hex64(u"ExtendedStartingAddress", s.Q(0x0F));
    s.Hex64(u"ExtendedEndingAddress", s.Q(0x17));
  }
}

VOID DeviceMappedAddress(const S& s) {
  s.Hex(u"StartingAddress", s.D(4));
  s.Hex(u"EndingAddress", s.D(8));
  s.Hex(u"MemoryDeviceHandle", s.W(0x0C));
  s.Hex(u"MemoryArrayMappedAddressHandle", s.W(0x0E));
  s.Hex(u"PartitionRowPosition", s.B(0x10));
  s.Hex(u"InterleavePosition", s.B(0x11));
  s.Hex(u"InterleavedDataDepth", s.B(0x12));
  if (s.Gate(2, 7, 0x13)) {
    s.Hex64(u"ExtendedStartingAddress", s.Q(0x13));
    s.Hex64(u"ExtendedEndingAddress", s.Q(0x1B));
  }
}

VOID PointingDevice(const S& s) {
  s.Enum(STR_SMBIOSVIEW_POINTING_TYPE, names::kPointingTypes, s.B(4));
  s.Enum(STR_SMBIOSVIEW_POINTING_INTERFACE, names::kPointingInterfaces, s.B(5));
  s.Dec(u"NumberOfButtons", s.B(6));
}

VOID Battery(const S& s) {
  s.Text(u"Location", 4);
  s.Text(u"Manufacturer", 5);
  s.Text(u"ManufactureDate", 6);
  s.Text(u"SerialNumber", 7);
  s.Text(u"DeviceName", 8);
  s.Enum(STR_SMBIOSVIEW_CHEMISTRY, names::kChemistry, s.B(9));
  s.Hex(u"DeviceCapacity", s.W(0x0A));
  s.Hex(u"DesignVoltage", s.W(0x0C));
  s.Text(u"SBDSVersionNumber", 0x0E);
  s.Hex(u"MaximumErrorInBatteryData", s.B(0x0F));
  s.Hex(u"SBDSSerialNumber", s.W(0x10));
  // Packed date: day in bits 0 to 4, month in bits 5 to 8, years since 1980 above them. 0x2C6F
  // gives day 15, month 3 and 22 + 1980 = 2002.
  UINT16 date = s.W(0x12);
  if (s.Heading(STR_SMBIOSVIEW_SBDS_DATE, date))
    SMBIOS_PRINT(STR_SMBIOSVIEW_SBDS_DATE_VALUE, UINT32(date & 0x1F), UINT32((date >> 5) & 0xF),
                 UINT32((date >> 9) + 1980));
  s.Text(u"SBDSDeviceChemistry", 0x14);
  s.Hex(u"DesignCapacityMultiplier", s.B(0x15));
  s.Hex(u"OEMSpecific", s.D(0x16));
}

VOID ResetCapabilities(const S& s) {
  UINT8 v = s.B(4);
  if (s.Heading(STR_SMBIOSVIEW_RESET_CAPABILITIES, v)) {
    // A set reserved bit is reported, but the defined bits are still decoded. 0x2B means a
    // watchdog is present, operating system for both the limit and the boot option, and reset
    // enabled.
    if (v & 0xC0) SMBIOS_PRINT(STR_SMBIOSVIEW_BITS_7_6);
    SMBIOS_PRINT((v & 0x20) ? STR_SMBIOSVIEW_WATCHDOG : STR_SMBIOSVIEW_NO_WATCHDOG);
    SMBIOS_PRINT(STR_SMBIOSVIEW_BOOT_ON_LIMIT);
    static constexpr EFI_STRING_ID kLimit[] = {STR_SMBIOSVIEW_RESERVED, STR_SMBIOSVIEW_OPERATING_SYSTEM,
                                               STR_SMBIOSVIEW_SYSTEM_UTILITIES, STR_SMBIOSVIEW_DO_NOT_REBOOT_BITS};
    SMBIOS_PRINT(kLimit[(v >> 3) & 3]);
    SMBIOS_PRINT(STR_SMBIOSVIEW_BOOT_OPTION);
    static constexpr EFI_STRING_ID kOption[] = {STR_SMBIOSVIEW_RESERVED, STR_SMBIOSVIEW_OPERATING_SYSTEM,
                                                STR_SMBIOSVIEW_SYSTEM_UTILITIES, STR_SMBIOSVIEW_DO_NOT_REBOOT};
    SMBIOS_PRINT(kOption[(v >> 1) & 3]);
    SMBIOS_TEXT((v & 1) ? u"The system reset is enabled by the user\n" : u"The system reset is disabled by the user\n");
  }
  // The counters follow at raw levels too, which is why the heading test above wraps a block and
  // does not return.
  s.Hex(u"ResetCount", s.W(5));
  s.Hex(u"ResetLimit", s.W(7));
  s.Hex(u"TimerInterval", s.W(9));
  s.Hex(u"Timeout", s.W(0x0B));
}

VOID HardwareSecurity(const S& s) {
  UINT8 v = s.B(4);
  if (!s.Heading(STR_SMBIOSVIEW_HARDWARE_SECURITY, v)) return;
  static constexpr EFI_STRING_ID kHeads[] = {STR_SMBIOSVIEW_POWER_ON_PASSWORD, STR_SMBIOSVIEW_KEYBOARD_PASSWORD,
                                             STR_SMBIOSVIEW_ADMIN_PASSWORD, STR_SMBIOSVIEW_FRONT_PANEL_RESET};
  static constexpr EFI_STRING_ID kStates[] = {STR_SMBIOSVIEW_DISABLED, STR_SMBIOSVIEW_ENABLED,
                                              STR_SMBIOSVIEW_NOT_IMPLEMENTED, STR_SMBIOSVIEW_UNKNOWN};
  // Four two-bit states packed from the top down: the shift is 6, 4, 2, then 0, in the order of
  // kHeads. 0x40 shows the power-on password as enabled and the other three as disabled.
  for (UINT32 i = 0; i < 4; ++i) {
    SMBIOS_PRINT(kHeads[i]);
    SMBIOS_PRINT(kStates[(v >> (6 - 2 * i)) & 3]);
  }
}

VOID PowerControls(const S& s) {
  // SMBIOS stores these as binary-coded decimal, so hexadecimal output shows the intended digits:
  // December is stored as 0x12 and prints as 0x12.
  s.Hex(u"NextScheduledPowerOnMonth", s.B(4));
  s.Hex(u"NextScheduledPowerOnDayOfMonth", s.B(5));
  s.Hex(u"NextScheduledPowerOnHour", s.B(6));
  s.Hex(u"NextScheduledPowerOnMinute", s.B(7));
  s.Hex(u"NextScheduledPowerOnSecond", s.B(8));
}

VOID ProbeValues(const S& s) {
  s.Hex(u"MaximumValue", s.W(6));
  s.Hex(u"MinimumValue", s.W(8));
  s.Hex(u"Resolution", s.W(0x0A));
  s.Hex(u"Tolerance", s.W(0x0C));
  s.Hex(u"Accuracy", s.W(0x0E));
  s.Hex(u"OEMDefined", s.D(0x10));
  s.Hex(u"NominalValue", s.W(0x14));
}

// Shared by the voltage, temperature and current probes, whose layouts match; the caller supplies
// headings and location names. One byte holds both codes, status in the top three bits and
// location in the low five, so 0x63 is status 3 at location 3.
VOID Probe(const S& s, EFI_STRING_ID Status, EFI_STRING_ID Location, ValueTable Locations) {
  s.Text(u"Description", 4);
  UINT8 v = s.B(5);
  s.Enum(Status, names::kProbeStatus, v >> 5);
  s.Enum(Location, Locations, v & 0x1F);
  ProbeValues(s);
}

VOID Cooling(const S& s) {
  s.Hex(u"TemperatureProbeHandle", s.W(4));
  UINT8 v = s.B(6);
  // Split like the probe byte and named from the same status table, but the fields around it are
  // laid out differently, so Probe cannot be used here.
  s.Enum(STR_SMBIOSVIEW_COOLING_STATUS, names::kProbeStatus, v >> 5);
  s.Enum(STR_SMBIOSVIEW_COOLING_TYPE, names::kCoolingTypes, v & 0x1F);
  s.Hex(u"CoolingUnitGroup", s.B(7));
  s.Hex(u"OEMDefined", s.D(8));
  s.Hex(u"NominalSpeed", s.W(0x0C));
  if (s.Gate(2, 7, 0x0E)) s.Text(u"Description", 0x0E);
}

VOID RemoteAccess(const S& s) {
  s.Text(u"ManufacturerName", 4);
  UINT8 v = s.B(5);
  // Returning early is fine here because no field follows the flags. A field added after them
  // would be skipped at raw levels.
  if (!s.Heading(STR_SMBIOSVIEW_CONNECTIONS, v)) return;
  if (v & 0xFC) SMBIOS_PRINT(STR_SMBIOSVIEW_BITS_7_2);
  SMBIOS_PRINT((v & 2) ? STR_SMBIOSVIEW_OUTBOUND_ENABLED : STR_SMBIOSVIEW_OUTBOUND_DISABLED);
  SMBIOS_PRINT((v & 1) ? STR_SMBIOSVIEW_INBOUND_ENABLED : STR_SMBIOSVIEW_INBOUND_DISABLED);
}

VOID BootInformation(const S& s) {
  s.Dump(u"Reserved", 4, 6);
  UINT8 v = s.B(0x0A);
  if (!s.Heading(STR_SMBIOSVIEW_BOOT_STATUS, v)) return;
  static constexpr EFI_STRING_ID kStatus[] = {STR_SMBIOSVIEW_BOOT_0, STR_SMBIOSVIEW_BOOT_1, STR_SMBIOSVIEW_BOOT_2,
                                              STR_SMBIOSVIEW_BOOT_3, STR_SMBIOSVIEW_BOOT_4, STR_SMBIOSVIEW_BOOT_5,
                                              STR_SMBIOSVIEW_BOOT_6, STR_SMBIOSVIEW_BOOT_7, STR_SMBIOSVIEW_BOOT_8};
  // The ranges are tested in rising order: 0 to 8 have a line each, 9 to 127 are reserved, 128 to
  // 191 vendor codes, and the rest product codes. The first test also keeps the index inside the
  // nine table entries.
  if (v <= 8) SMBIOS_PRINT(kStatus[v]);
  else if (v <= 127) SMBIOS_PRINT(STR_SMBIOSVIEW_BOOT_RESERVED);
  else if (v <= 191) SMBIOS_PRINT(STR_SMBIOSVIEW_BOOT_VENDOR);
  else SMBIOS_PRINT(STR_SMBIOSVIEW_BOOT_PRODUCT);
}

VOID ManagementDevice(const S& s) {
  s.Text(u"Description", 4);
  s.Enum(STR_SMBIOSVIEW_MANAGEMENT_TYPE, names::kManagementTypes, s.B(5));
  s.Hex(u"Address", s.D(6));
  s.Enum(STR_SMBIOSVIEW_MANAGEMENT_ADDRESS, names::kManagementAddressTypes, s.B(0x0A));
}

VOID ManagementComponent(const S& s) {
  s.Text(u"Description", 4);
  s.Hex(u"ManagementDeviceHandle", s.W(5));
  s.Hex(u"ComponentHandle", s.W(7));
  s.Hex(u"ThresholdHandle", s.W(9));
}

VOID Thresholds(const S& s) {
  static constexpr const CHAR16* kLabels[] = {u"LowerThresholdNonCritical",    u"UpperThresholdNonCritical",
                                              u"LowerThresholdCritical",       u"UpperThresholdCritical",
                                              u"LowerThresholdNonRecoverable", u"UpperThresholdNonRecoverable"};
  // The labels must stay in field order, since the index gives the offset: entry 2, the lower
  // critical threshold, is the word at 4 + 2 * 2 = 8.
  for (UINT32 i = 0; i < 6; ++i) s.Hex(kLabels[i], s.W(4 + 2 * i));
}

VOID MemoryChannel(const S& s) {
  s.Enum(STR_SMBIOSVIEW_CHANNEL_TYPE, names::kChannelTypes, s.B(4));
  s.Hex(u"MaximumChannelLoad", s.B(5));
  UINT8 count = s.B(6);
  s.Hex(u"MemoryDeviceCount", count);
  // Records of three bytes start at offset 7, a load byte followed by a handle word. The second
  // device is read at 10 and 11.
  for (UINT32 i = 0; i < count; ++i) {
    SMBIOS_PRINT(STR_SMBIOSVIEW_MEMORY_DEVICE, i + 1);
    SMBIOS_PRINT(STR_SMBIOSVIEW_DEVICE_LOAD, UINT32(s.B(7 + 3 * i)));
    SMBIOS_PRINT(STR_SMBIOSVIEW_DEVICE_HANDLE, UINT32(s.W(8 + 3 * i)));
  }
}

VOID Ipmi(const S& s) {
  s.Enum(STR_SMBIOSVIEW_BMC_TYPE, names::kBmcTypes, s.B(4));
  s.Hex(u"IPMISpecificationRevision", s.B(5));
  s.Hex(u"I2CSlaveAddress", s.B(6));
  s.Hex(u"NVStorageDeviceAddress", s.B(7));
  s.Hex64(u"BaseAddress", s.Q(8));
}

VOID PowerSupplyLine(const S& s, UINT16 v) {
  if (!s.Heading(STR_SMBIOSVIEW_POWER_SUPPLY_CHAR, v)) return;
  if (v & 0xC000) SMBIOS_PRINT(STR_SMBIOSVIEW_BITS_15_14);
  SMBIOS_PRINT(STR_SMBIOSVIEW_PS_TYPE);
  static constexpr EFI_STRING_ID kType[] = {STR_SMBIOSVIEW_PS_OTHER,   STR_SMBIOSVIEW_UNKNOWN,
                                            STR_SMBIOSVIEW_PS_LINEAR,  STR_SMBIOSVIEW_PS_SWITCHING,
                                            STR_SMBIOSVIEW_PS_BATTERY, STR_SMBIOSVIEW_PS_UPS,
                                            STR_SMBIOSVIEW_PS_CONVERTER, STR_SMBIOSVIEW_PS_REGULATOR};
  // Type is in bits 10 to 13, status in 7 to 9, range in 3 to 6, and three flags lie below. 0x11A2
  // gives type 4 switching, status 3 OK, range 4 auto-switch, plugged, present and not
  // hot-replaceable.
  UINT32 type = (v >> 10) & 0xF;
  // The codes start at 1, so 0 has to be caught before 1 is subtracted for the index. Values
  // outside the table get the reserved line. Status and range follow the same pattern.
  SMBIOS_PRINT(type >= 1 && type <= 8 ? kType[type - 1] : EFI_STRING_ID(STR_SMBIOSVIEW_PS_TYPE_RESERVED));
  SMBIOS_PRINT(STR_SMBIOSVIEW_PS_STATUS);
  static constexpr EFI_STRING_ID kStatus[] = {STR_SMBIOSVIEW_PS_OTHER, STR_SMBIOSVIEW_UNKNOWN, STR_SMBIOSVIEW_PS_OK,
                                              STR_SMBIOSVIEW_PS_NON_CRITICAL, STR_SMBIOSVIEW_PS_CRITICAL};
  UINT32 status = (v >> 7) & 7;
  SMBIOS_PRINT(status >= 1 && status <= 5 ? kStatus[status - 1] : EFI_STRING_ID(STR_SMBIOSVIEW_PS_STATUS_UNDEFINED));
  SMBIOS_PRINT(STR_SMBIOSVIEW_PS_SWITCHING_RANGE);
  static constexpr EFI_STRING_ID kRange[] = {STR_SMBIOSVIEW_PS_OTHER,       STR_SMBIOSVIEW_UNKNOWN,
                                             STR_SMBIOSVIEW_PS_MANUAL,      STR_SMBIOSVIEW_PS_AUTO_SWITCH,
                                             STR_SMBIOSVIEW_PS_WIDE_RANGE,  STR_SMBIOSVIEW_PS_NOT_APPLICABLE};
  UINT32 range = (v >> 3) & 0xF;
  SMBIOS_PRINT(range >= 1 && range <= 6 ? kRange[range - 1] : EFI_STRING_ID(STR_SMBIOSVIEW_PS_SWITCHING_RESERVED));
  // This flag has the opposite sense to the next two: a set bit means unplugged.
  SMBIOS_PRINT((v & 4) ? STR_SMBIOSVIEW_PS_UNPLUGGED : STR_SMBIOSVIEW_PS_PLUGGED);
  SMBIOS_PRINT((v & 2) ? STR_SMBIOSVIEW_PS_PRESENT : STR_SMBIOSVIEW_PS_NOT_PRESENT);
  SMBIOS_PRINT((v & 1) ? STR_SMBIOSVIEW_PS_HOT : STR_SMBIOSVIEW_PS_NOT_HOT);
}

VOID PowerSupply(const S& s) {
  s.Hex(u"PowerUnitGroup", s.B(4));
  s.Text(u"Location", 5);
  s.Text(u"DeviceName", 6);
  s.Text(u"Manufacturer", 7);
  s.Text(u"SerialNumber", 8);
  s.Text(u"AssetTagNumber", 9);
  s.Text(u"ModelPartNumber", 0x0A);
  s.Text(u"RevisionLevel", 0x0B);
  s.Hex(u"MaxPowerCapacity", s.W(0x0C));
  PowerSupplyLine(s, s.W(0x0E));
  s.Hex(u"InputVoltageProbeHandle", s.W(0x10));
  s.Hex(u"CoolingDeviceHandle", s.W(0x12));
  s.Hex(u"InputCurrentProbeHandle", s.W(0x14));
}

VOID AdditionalInformation(const S& s) {
  UINT8 count = s.B(4);
  s.Hex(u"NumberOfAdditionalInformationEntries", count);
  // Entries vary in size, so the offset of each is found by adding the length of the one before.
  // An entry of length 7 has its five header bytes, two bytes of value, and its successor 7 bytes
  // on.
  UINT64 entry = 5;
  for (UINT32 i = 0; i < count; ++i) {
    UINT8 length = s.B(entry);
    SMBIOS_PRINT(STR_SMBIOSVIEW_ENTRY_LENGTH, UINT32(length));
    SMBIOS_PRINT(STR_SMBIOSVIEW_REFERENCED_HANDLE, UINT32(s.W(entry + 1)));
    SMBIOS_PRINT(STR_SMBIOSVIEW_REFERENCED_OFFSET, UINT32(s.B(entry + 3)));
    s.Text(u"String", entry + 4);
    // An entry shorter than its own header holds no value and cannot lead to the next one.
    s.Dump(u"Value", entry + 5, length > 5 ? length - 5 : 0);
    // A length of 0 would otherwise print the same entry again until the count ran out. A length
    // of exactly 5 is valid: its value is empty and the walk continues.
    if (length < 5) break;
    entry += length;
  }
}

VOID OnboardDeviceExtended(const S& s) {
  s.Text(u"ReferenceDesignation", 4);
  UINT8 type = s.B(5);
  DeviceState(type);
  s.Enum(STR_SMBIOSVIEW_ONBOARD_TYPE, names::kOnboardTypes, type & 0x7F);
  s.Hex(u"DeviceTypeInstance", s.B(6));
  s.Hex(u"SegmentGroupNum", s.W(7));
  s.Hex(u"BusNum", s.B(9));
  s.Hex(u"DevFuncNum", s.B(0x0A));
}

VOID Tpm(const S& s) {
  s.Dump(u"VendorID", 4, 4);
  s.Hex(u"MajorSpecVersion", s.B(8));
  s.Hex(u"MinorSpecVersion", s.B(9));
  s.Hex(u"FirmwareVersion1", s.D(0x0A));
  s.Hex(u"FirmwareVersion2", s.D(0x0E));
  s.Text(u"Description", 0x12);
  UINT64 chars = s.Q(0x13);
  if (s.Heading(STR_SMBIOSVIEW_TPM_CHAR, UINT32(chars))) {
    for (UINT32 bit = 0; bit < 2; ++bit)
      if (chars & (UINT64(1) << bit)) SMBIOS_TEXT(u"%s", names::kBiosCharacteristics[0]);
    // Holds the lines for bits 2 to 5, hence the bit - 2 in the loop below; changing one means
    // changing the other.
    static constexpr EFI_STRING_ID kBits[] = {STR_SMBIOSVIEW_TPM_NOT_SUPPORTED, STR_SMBIOSVIEW_TPM_FIRMWARE,
                                              STR_SMBIOSVIEW_TPM_SOFTWARE, STR_SMBIOSVIEW_TPM_OEM};
    for (UINT32 bit = 2; bit < 6; ++bit)
      if (chars & (UINT64(1) << bit)) SMBIOS_PRINT(kBits[bit - 2]);
    SMBIOS_PRINT(STR_SMBIOSVIEW_TPM_RESERVED);
  }
  s.Hex(u"OemDefined", s.D(0x1B));
}

}  // namespace

VOID EnumLine(EFI_STRING_ID Heading, ValueTable Table, UINT8 Value, UINT8 Level) {
  SMBIOS_PRINT(Heading);
  if (Level == ShowNone) return;
  if (Level < ShowDetail) SMBIOS_TEXT(u"0x%x\n", Value);
  else PrintValueName(Table, Value);
}

EFI_STATUS RecordDump(const Table& T, const Entry& E, UINT8 Level) {
  const S s{T, E.Offset, Level};
  SMBIOS_PRINT(STR_SMBIOSVIEW_STRUCTURE_TYPE);
  PrintValueName(names::kStructureTypes, E.Type);
  SMBIOS_PRINT(STR_SMBIOSVIEW_FORMAT_LEN, UINT32(s.Length()));
  SMBIOS_PRINT(STR_SMBIOSVIEW_HANDLE, UINT32(E.Handle));
  // The two lowest levels end after the header lines. The decoders below therefore run at
  // ShowNormal or above, where raw values are the least they print.
  if (Level <= ShowOutline) return EFI_SUCCESS;
  switch (E.Type) {
    case 0: Bios(s); break;
    case 1: System(s); break;
    case 2: Board(s); break;
    case 3: Chassis(s); break;
    case 4: Processor(s); break;
    case 5: MemoryController(s); break;
    case 6: MemoryModule(s); break;
    case 7: Cache(s); break;
    case 8: PortConnector(s); break;
    case 9: Slot(s); break;
    case 10: OnboardDevices(s); break;
    // Types 11 and 12 have the same layout, a string count at offset 4, so one function serves
    // both.
    case 11:
    case 12: StringList(s); break;
    case 13: Language(s); break;
    case 14: GroupAssociations(s); break;
    // The one case that can return something other than success, because the event log may turn
    // out to be unreadable. It takes the table and entry directly, not the view.
    case 15: return EventLogDump(T, E, Level);
    case 16: MemoryArray(s); break;
    case 17: MemoryDevice(s); break;
    case 18: MemoryError(s, FALSE); break;
    case 19: ArrayMappedAddress(s); break;
    case 20: DeviceMappedAddress(s); break;
    case 21: PointingDevice(s); break;
    case 22: Battery(s); break;
    case 23: ResetCapabilities(s); break;
    case 24: HardwareSecurity(s); break;
    case 25: PowerControls(s); break;
    case 26: Probe(s, STR_SMBIOSVIEW_VOLTAGE_STATUS, STR_SMBIOSVIEW_VOLTAGE_LOCATION, names::kProbeLocations); break;
    case 27: Cooling(s); break;
    case 28:
      Probe(s, STR_SMBIOSVIEW_TEMPERATURE_STATUS, STR_SMBIOSVIEW_VOLTAGE_LOCATION, names::kProbeLocations);
      break;
    case 29: Probe(s, STR_SMBIOSVIEW_CURRENT_STATUS, STR_SMBIOSVIEW_CURRENT_LOCATION, names::kCurrentLocations); break;
    case 30: RemoteAccess(s); break;
    case 31: SMBIOS_PRINT(STR_SMBIOSVIEW_TYPE31); break;
    case 32: BootInformation(s); break;
    case 33: MemoryError(s, TRUE); break;
    case 34: ManagementDevice(s); break;
    case 35: ManagementComponent(s); break;
    case 36: Thresholds(s); break;
    case 37: MemoryChannel(s); break;
    case 38: Ipmi(s); break;
    case 39: PowerSupply(s); break;
    case 40: AdditionalInformation(s); break;
    case 41: OnboardDeviceExtended(s); break;
    case 42: s.Enum(STR_SMBIOSVIEW_HOST_INTERFACE, names::kHostInterfaceTypes, s.B(4)); break;
    case 43: Tpm(s); break;
    case 126: SMBIOS_PRINT(STR_SMBIOSVIEW_INACTIVE); break;
    case 127: SMBIOS_PRINT(STR_SMBIOSVIEW_END_OF_TABLE); break;
    // A type without a decoder is reported as undefined but still counts as success, so the caller
    // does not see an error for it.
    default: SMBIOS_PRINT(STR_SMBIOSVIEW_TYPE_UNDEFINED); break;
  }
  return EFI_SUCCESS;
}

}  // namespace smbios
