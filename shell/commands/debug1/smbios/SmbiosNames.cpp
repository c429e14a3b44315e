// The names of the SMBIOS standard's value and bit tables, by field, and the two lookups. Each
// name starts with a blank so that it follows its heading directly.
#include "shell/commands/debug1/smbios/Smbios.h"

namespace smbios {

// Scans Table in order and copies the name of the first matching entry into Buffer, adding a
// newline and a terminator. On a hit it returns Value, on a miss it writes "Undefined Value" and
// returns 0xFF. Since 0xFF can also be a real value, as in the log type table, the return code
// alone does not separate the two cases. Buffer must hold kNameBufferSize characters, because that
// constant is the sole limit used here. A Count of zero goes straight to the miss text.
UINT8 LookupValueName(const ValueNameRange* Table, UINTN Count, CHAR16* Buffer, UINT8 Value) {
  for (UINTN i = 0; i < Count; ++i) {
    const ValueNameRange& e = Table[i];
    // High == 0 marks an entry for the single value Low, so {0, 0, ...} matches just 0. Otherwise
    // the entry is an inclusive range: {0x18, 0x7F} takes 0x18, 0x40 and 0x7F, but not 0x80. A
    // nonzero High that is not above Low matches nothing, so a one-value entry has to be written
    // with High 0 and not with High equal to Low.
    BOOLEAN hit = e.High == 0 ? Value == e.Low : (e.High > e.Low && Value >= e.Low && Value <= e.High);
    // The first hit ends the search, so if two entries overlapped, the earlier one would win and
    // the later one would be hidden for the shared values.
    if (!hit) continue;
    UINTN n = 0;
    // Copying stops at kNameBufferSize - 2 characters, which keeps two places free. In the longest
    // case n ends at kNameBufferSize - 2, the newline takes that place and the terminator takes
    // the last one. A longer name is cut short but still ends its line.
    for (; n < kNameBufferSize - 2 && e.Name[n] != 0; ++n) Buffer[n] = e.Name[n];
    // The table names carry no line ending of their own, so it is added here. A name that already
    // ended in a newline would print an extra empty line.
    Buffer[n++] = u'\n';
    Buffer[n] = 0;
    return Value;
  }
  // Unlike the table names, this text has no leading blank, and it brings its own newline.
  const CHAR16 undefined[] = u"Undefined Value\n";
  // The array size includes the terminator, so the loop copies 17 characters: 15 of text, the
  // newline and the zero. This copy is not checked against kNameBufferSize, so that constant must
  // not drop below 17.
  for (UINTN n = 0; n < sizeof(undefined) / sizeof(CHAR16); ++n) Buffer[n] = undefined[n];
  // A fixed marker and not the value that was looked up: a miss on 0x55 returns 0xFF too.
  return 0xFF;
}

// Prints the name of Value as a full line by way of LookupValueName. The return code is dropped
// because the buffer holds printable text after a hit and after a miss alike, so an unlisted value
// shows up as "Undefined Value".
VOID PrintValueName(ValueTable Table, UINT8 Value) {
  CHAR16 buffer[kNameBufferSize];
  LookupValueName(Table.Entries, Table.Count, buffer, Value);
  // The text goes in as an argument and not as the format, so a percent sign in a table name would
  // be printed as it is.
  SMBIOS_TEXT(u"%s", buffer);
}

// Prints the names of the set bits on one line, in table order, joined by bars. Value is a local
// copy that loses each bit as it is named, so what remains after the loop is exactly the bits the
// table does not know. With kModuleVoltageT, 0x0A prints " 3.3V" for bit 1 and leaves 0x08, which
// is then reported as reserved.
VOID SmbiosBitNames(const BitName* Table, UINTN Count, UINT32 Value) {
  BOOLEAN any = FALSE;
  for (UINTN i = 0; i < Count; ++i) {
    // The one is unsigned and 32 bits wide so that bit 31, which the POST tables use, can be
    // formed without shifting into a sign bit. Bit has to stay below 32, as a larger shift is
    // undefined in C++.
    const UINT32 mask = UINT32(1) << Table[i].Bit;
    if (!(Value & mask)) continue;
    // The bar goes before a name and not after it, so the line does not end in a stray separator.
    // As the names start with a blank too, two blanks follow the bar: 0x05 with kModuleVoltageT
    // gives " 5V |  2.9V".
    SMBIOS_TEXT(any ? u" | %s" : u"%s", Table[i].Name);
    any = TRUE;
    // Clearing the bit takes it out of the reserved report below. It also means that a second
    // entry for the same bit would be skipped.
    Value &= ~mask;
  }
  // This tests whether a name was printed, not whether Value was zero at the start. A value with
  // nothing but unnamed bits therefore prints this string and the reserved bits as well, while
  // zero prints this string alone.
  if (!any) SMBIOS_PRINT(STR_SMBIOSVIEW_NO_INFO);
  // Here Value holds just the leftover bits, so the printed number is not the field's original
  // content.
  if (Value != 0) SMBIOS_PRINT(STR_SMBIOSVIEW_RESERVED_BITS, Value);
  // The names carry no line ending, so the single newline is written here, after the last message,
  // whichever of the branches above ran.
  SMBIOS_TEXT(u"\n");
}

namespace names {
namespace {

// Structure type numbers with their titles. The numbers run from 0 to 43 without a gap and then
// jump to 126 and 127, so types 44 to 125, as well as 128 and up, come out as "Undefined Value". A
// new type needs one row here, and its place in the list does not matter to the lookup as long as
// no other row covers the same number.
constexpr ValueNameRange kStructureTypesT[] = {
    {0, 0, u" BIOS Information"},
    {1, 0, u" System Information"},
    {2, 0, u" Baseboard (or Module) Information"},
    {3, 0, u" System Enclosure or Chassis"},
    {4, 0, u" Processor Information"},
    {5, 0, u" Memory Controller Information"},
    {6, 0, u" Memory Module Information"},
    {7, 0, u" Cache Information"},
    {8, 0, u" Port Connector Information"},
    {9, 0, u" System Slots"},
    {10, 0, u" On Board Devices Information"},
    {11, 0, u" OEM Strings"},
    {12, 0, u" System Configuration Options"},
    {13, 0, u" BIOS Language Information"},
    {14, 0, u" Group Associations"},
    {15, 0, u" System Event Log"},
    {16, 0, u" Physical Memory Array"},
    {17, 0, u" Memory Device"},
    {18, 0, u" 32-bit Memory Error Information"},
    {19, 0, u" Memory Array Mapped Address"},
    {20, 0, u" Memory Device Mapped Address"},
    {21, 0, u" Built-in Pointing Device"},
    {22, 0, u" Portable Battery"},
    {23, 0, u" System Reset"},
    {24, 0, u" Hardware Security"},
    {25, 0, u" System Power Controls"},
    {26, 0, u" Voltage Probe"},
    {27, 0, u" Cooling Device"},
    {28, 0, u" Temperature Probe"},
    {29, 0, u" Electrical Current Probe"},
    {30, 0, u" Out-of-Band Remote Access"},
    {31, 0, u" Boot Integrity Services (BIS) Entry Point"},
    {32, 0, u" System Boot Information"},
    {33, 0, u" 64-bit Memory Error Information"},
    {34, 0, u" Management Device"},
    {35, 0, u" Management Device Component"},
    {36, 0, u" Management Device Threshold Data"},
    {37, 0, u" Memory Channel"},
    {38, 0, u" IPMI Device Information"},
    {39, 0, u" System Power Supply"},
    {40, 0, u" Additional Information"},
    {41, 0, u" Onboard Devices Extended Information"},
    {42, 0, u" Management Controller Host Interface"},
    {43, 0, u" TPM Device"},
    {126, 0, u" Inactive"},
    {127, 0, u" End-of-Table"},
};

// These names start with two blanks where the other tables use one. The lookup compares the whole
// byte and the rows end at 0x24, so a byte with its top bit set finds nothing: 0x83 gives
// "Undefined Value" and not "Desktop". The caller has to strip such a flag bit first.
constexpr ValueNameRange kChassisTypesT[] = {
    {0x01, 0, u"  Other"},
    {0x02, 0, u"  Unknown"},
    {0x03, 0, u"  Desktop"},
    {0x04, 0, u"  Low Profile Desktop"},
    {0x05, 0, u"  Pizza Box"},
    {0x06, 0, u"  Mini Tower"},
    {0x07, 0, u"  Tower"},
    {0x08, 0, u"  Portable"},
    {0x09, 0, u"  LapTop"},
    {0x0A, 0, u"  Notebook"},
    {0x0B, 0, u"  Hand Held"},
    {0x0C, 0, u"  Docking Station"},
    {0x0D, 0, u"  All in One"},
    {0x0E, 0, u"  Sub Notebook"},
    {0x0F, 0, u"  Space-saving"},
    {0x10, 0, u"  Lunch Box"},
    {0x11, 0, u"  Main Server Chassis"},
    {0x12, 0, u"  Expansion Chassis"},
    {0x13, 0, u"  SubChassis"},
    {0x14, 0, u"  Bus Expansion Chassis"},
    {0x15, 0, u"  Peripheral Chassis"},
    {0x16, 0, u"  RAID Chassis"},
    {0x17, 0, u"  Rack Mount Chassis"},
    {0x18, 0, u"  Sealed-case PC"},
    {0x19, 0, u"  Multi-system chassis"},
    {0x1A, 0, u"  Compact PCI"},
    {0x1B, 0, u"  Advanced TCA"},
    {0x1C, 0, u"  Blade"},
    {0x1D, 0, u"  Blade Enclosure"},
    {0x1E, 0, u"  Tablet"},
    {0x1F, 0, u"  Convertible"},
    {0x20, 0, u"  Detachable"},
    {0x21, 0, u"  IoT Gateway"},
    {0x22, 0, u"  Embedded PC"},
    {0x23, 0, u"  Mini PC"},
    {0x24, 0, u"  Stick PC"},
};

// State 0 has no row and counts as undefined, since the numbering starts at 1.
constexpr ValueNameRange kChassisStatesT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Safe"}, {4, 0, u" Warning"}, {5, 0, u" Critical"},
    {6, 0, u" Non-recoverable"},
};

// Value 3 means no security here, while in kChassisStatesT the same 3 means "Safe". The two fields
// share a number range but not their meanings, so the tables cannot stand in for each other.
constexpr ValueNameRange kChassisSecurityT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" None"}, {4, 0, u" External interface locked out"},
    {5, 0, u" External interface enabled"},
};

// This field does define 0, as "Reserved", so a zero byte gets a proper name here and not the
// undefined text that tables starting at 1 would give.
constexpr ValueNameRange kWakeupTypesT[] = {
    {0, 0, u" Reserved"}, {1, 0, u" Other"},         {2, 0, u" Unknown"},      {3, 0, u" APM Timer"},
    {4, 0, u" Modem Ring"}, {5, 0, u" LAN Remote"}, {6, 0, u" Power Switch"}, {7, 0, u" PCI PME#"},
    {8, 0, u" AC Power Restored"},
};

// The first two rows are the other way round from the usual order in these tables: here 1 is
// "Unknown" and 2 is "Other". Copying the opening rows from a neighbouring table would swap the
// two meanings.
constexpr ValueNameRange kBoardTypesT[] = {
    {0x01, 0, u" Unknown"},
    {0x02, 0, u" Other"},
    {0x03, 0, u" Server Blade"},
    {0x04, 0, u" Connectivity Switch"},
    {0x05, 0, u" System Management Module"},
    {0x06, 0, u" Processor Module"},
    {0x07, 0, u" I/O Module"},
    {0x08, 0, u" Memory Module"},
    {0x09, 0, u" Daughter board"},
    {0x0A, 0, u" Motherboard (includes processor, memory, and I/O)"},
    {0x0B, 0, u" Processor/Memory Module"},
    {0x0C, 0, u" Processor/IO Module"},
    {0x0D, 0, u" Interconnect Board"},
};

// Bit numbers, not values, so several names can apply at once. For example 0x0D has bits 0, 2 and
// 3 set and prints hosting board, removable and replaceable. Bits 5 and up have no names and go to
// the reserved report.
constexpr BitName kBoardFeaturesT[] = {
    {0, u" Hosting board"},
    {1, u" Requires at least one daughter board or auxiliary card"},
    {2, u" Removable"},
    {3, u" Replaceable"},
    {4, u" Hot swappable"},
};

// The numbers are an enumeration and not a mask: 3 is the central processor, not a mixture of 1
// and 2.
constexpr ValueNameRange kProcessorTypesT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Central Processor"}, {4, 0, u" Math Processor"},
    {5, 0, u" DSP Processor"}, {6, 0, u" Video Processor"},
};

// The codes run without a gap from 0x01 to 0x48. They are assigned numbers with no link to the pin
// count or socket name, as with 0x24 for LGA1155 and 0x1D for LGA1156, so a new socket needs its
// own row and cannot be derived from its neighbours. Codes above 0x48 are undefined to the lookup.
constexpr ValueNameRange kProcessorUpgradesT[] = {
    {0x01, 0, u" Other"},           {0x02, 0, u" Unknown"},          {0x03, 0, u" Daughter Board"},
    {0x04, 0, u" ZIF Socket"},      {0x05, 0, u" Replaceable Piggy Back"}, {0x06, 0, u" None"},
    {0x07, 0, u" LIF Socket"},      {0x08, 0, u" Slot 1"},           {0x09, 0, u" Slot 2"},
    {0x0A, 0, u" 370-pin socket"},  {0x0B, 0, u" Slot A"},           {0x0C, 0, u" Slot M"},
    {0x0D, 0, u" Socket 423"},      {0x0E, 0, u" Socket A (Socket 462)"}, {0x0F, 0, u" Socket 478"},
    {0x10, 0, u" Socket 754"},      {0x11, 0, u" Socket 940"},       {0x12, 0, u" Socket 939"},
    {0x13, 0, u" Socket mPGA604"},  {0x14, 0, u" Socket LGA771"},    {0x15, 0, u" Socket LGA775"},
    {0x16, 0, u" Socket S1"},       {0x17, 0, u" Socket AM2"},       {0x18, 0, u" Socket F (1207)"},
    {0x19, 0, u" Socket LGA1366"},  {0x1A, 0, u" Socket G34"},       {0x1B, 0, u" Socket AM3"},
    {0x1C, 0, u" Socket C32"},      {0x1D, 0, u" Socket LGA1156"},   {0x1E, 0, u" Socket LGA1567"},
    {0x1F, 0, u" Socket PGA988A"},  {0x20, 0, u" Socket BGA1288"},   {0x21, 0, u" Socket rPGA988B"},
    {0x22, 0, u" Socket BGA1023"},  {0x23, 0, u" Socket BGA1224"},   {0x24, 0, u" Socket LGA1155"},
    {0x25, 0, u" Socket LGA1356"},  {0x26, 0, u" Socket LGA2011"},   {0x27, 0, u" Socket FS1"},
    {0x28, 0, u" Socket FS2"},      {0x29, 0, u" Socket FM1"},       {0x2A, 0, u" Socket FM2"},
    {0x2B, 0, u" Socket LGA2011-3"}, {0x2C, 0, u" Socket LGA1356-3"}, {0x2D, 0, u" Socket LGA1150"},
    {0x2E, 0, u" Socket BGA1168"},  {0x2F, 0, u" Socket BGA1234"},   {0x30, 0, u" Socket BGA1364"},
    {0x31, 0, u" Socket AM4"},      {0x32, 0, u" Socket LGA1151"},   {0x33, 0, u" Socket BGA1356"},
    {0x34, 0, u" Socket BGA1440"},  {0x35, 0, u" Socket BGA1515"},   {0x36, 0, u" Socket LGA3647-1"},
    {0x37, 0, u" Socket SP3"},      {0x38, 0, u" Socket SP3r2"},     {0x39, 0, u" Socket LGA2066"},
    {0x3A, 0, u" Socket BGA1392"},  {0x3B, 0, u" Socket BGA1510"},   {0x3C, 0, u" Socket BGA1528"},
    {0x3D, 0, u" Socket LGA4189"},  {0x3E, 0, u" Socket LGA1200"},   {0x3F, 0, u" Socket LGA4677"},
    {0x40, 0, u" Socket LGA1700"},  {0x41, 0, u" Socket BGA1744"},   {0x42, 0, u" Socket BGA1781"},
    {0x43, 0, u" Socket BGA1211"},  {0x44, 0, u" Socket BGA2422"},   {0x45, 0, u" Socket LGA1211"},
    {0x46, 0, u" Socket LGA2422"},  {0x47, 0, u" Socket LGA5773"},   {0x48, 0, u" Socket BGA5773"},
};

// Numbering starts at bit 1, so a set bit 0 is reported as reserved. A value of 0x0C has bits 2
// and 3 and prints "64-bit Capable" and "Multi-Core".
constexpr BitName kProcessorCharacteristicsT[] = {
    {1, u" Unknown"},
    {2, u" 64-bit Capable"},
    {3, u" Multi-Core"},
    {4, u" Hardware Thread"},
    {5, u" Execute Protection"},
    {6, u" Enhanced Virtualization"},
    {7, u" Power/Performance Control"},
};

// The detection method is a single number, whereas the correction capability in the next table is
// a mask. The value 3 shows the difference: here it is "None", but read as a mask it is bits 0 and
// 1, "Other" and "Unknown".
constexpr ValueNameRange kDetectMethodsT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" None"}, {4, 0, u" 8-bit Parity"}, {5, 0, u" 32-bit ECC"},
    {6, 0, u" 64-bit ECC"}, {7, 0, u" 128-bit ECC"}, {8, 0, u" CRC"},
};

// "None" is bit 2 and thus the value 0x04. A value of 0 is not "None" but has no bit set, and it
// prints the no-information string. Correction of both single-bit and double-bit errors is 0x18,
// bits 3 and 4.
constexpr BitName kCorrectCapabilityT[] = {
    {0, u" Other"},
    {1, u" Unknown"},
    {2, u" None"},
    {3, u" Single-Bit Error Correcting"},
    {4, u" Double-Bit Error Correcting"},
    {5, u" Error Scrubbing"},
};

// From code 3 up, the number of ways is two to the power of the code less 3: code 3 is one-way, 5
// is four-way and 7 is sixteen-way. Codes 1 and 2 stand outside that rule, which is one reason to
// look names up and not compute them.
constexpr ValueNameRange kInterleaveT[] = {
    {1, 0, u" Other"},        {2, 0, u" Unknown"},        {3, 0, u" One-Way Interleave"},
    {4, 0, u" Two-Way Interleave"}, {5, 0, u" Four-Way Interleave"}, {6, 0, u" Eight-Way Interleave"},
    {7, 0, u" Sixteen-Way Interleave"},
};

// A mask, because more than one speed may be supported: 0x18 has bits 3 and 4 and prints 60ns and
// 50ns. Higher bits mean faster parts, that is, fewer nanoseconds.
constexpr BitName kMemorySpeedT[] = {
    {0, u" Other"}, {1, u" Unknown"}, {2, u" 70ns"}, {3, u" 60ns"}, {4, u" 50ns"},
};

// Bits 0 to 2 are the whole table, and anything above them ends up in the reserved report.
constexpr BitName kModuleVoltageT[] = {{0, u" 5V"}, {1, u" 3.3V"}, {2, u" 2.9V"}};

// The bits go up to 10, so the field must reach SmbiosBitNames at more than eight bits wide, or
// "DIMM", "Burst EDO" and "SDRAM" would be lost. A value of 0x0500 has bits 8 and 10 and prints
// "DIMM" and "SDRAM".
constexpr BitName kModuleTypesT[] = {
    {0, u" Other"},       {1, u" Unknown"}, {2, u" Standard"}, {3, u" Fast Page Mode"}, {4, u" EDO"},
    {5, u" Parity"},      {6, u" ECC"},     {7, u" SIMM"},     {8, u" DIMM"},           {9, u" Burst EDO"},
    {10, u" SDRAM"},
};

// There is no name for a module without errors: a status of 0 has no bit set and falls to the
// no-information string.
constexpr BitName kModuleErrorsT[] = {
    {0, u" Uncorrectable errors received"},
    {1, u" Correctable errors received"},
    {2, u" Error Status obtained from the event log"},
};

// A mask with room for combined properties: 0x30 has bits 4 and 5 and prints "Pipeline Burst" and
// "Synchronous". Bit 7 and above are reported as reserved.
constexpr BitName kSramTypesT[] = {
    {0, u" Other"}, {1, u" Unknown"}, {2, u" Non-Burst"}, {3, u" Burst"}, {4, u" Pipeline Burst"},
    {5, u" Synchronous"}, {6, u" Asynchronous"},
};

// The first six rows agree with kArrayEccT, but that table goes on with 7 for "CRC". Sharing one
// table would give a cache value of 7 a name where it is now undefined.
constexpr ValueNameRange kCacheEccT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" None"}, {4, 0, u" Parity"}, {5, 0, u" Single-bit ECC"},
    {6, 0, u" Multi-bit ECC"},
};

// Codes 3, 4 and 5 stand for instruction, data and unified caches. As these are numbers and not
// bits, "Unified" has a code of its own and is not the sum of the other two.
constexpr ValueNameRange kCacheTypesT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Instruction"}, {4, 0, u" Data"}, {5, 0, u" Unified"},
};

// The code is neither the number of ways nor in step with it. Code 0x07 is 8-way, 0x08 is 16-way,
// 0x09 goes back to 12-way, and 0x0E is 20-way although 0x0D is 64-way. "Fully Associative" sits
// at 0x06, between 4-way and 8-way. Sorting the rows by ways would do no harm to the lookup, but
// renumbering them would.
constexpr ValueNameRange kCacheAssociativityT[] = {
    {0x01, 0, u" Other"},
    {0x02, 0, u" Unknown"},
    {0x03, 0, u" Direct Mapped"},
    {0x04, 0, u" 2-way Set-Associative"},
    {0x05, 0, u" 4-way Set-Associative"},
    {0x06, 0, u" Fully Associative"},
    {0x07, 0, u" 8-way Set-Associative"},
    {0x08, 0, u" 16-way Set-Associative"},
    {0x09, 0, u" 12-way Set-Associative"},
    {0x0A, 0, u" 24-way Set-Associative"},
    {0x0B, 0, u" 32-way Set-Associative"},
    {0x0C, 0, u" 48-way Set-Associative"},
    {0x0D, 0, u" 64-way Set-Associative"},
    {0x0E, 0, u" 20-way Set-Associative"},
};

// Three blocks with gaps between them: 0x00 to 0x23, the PC-98 family from 0xA0 to 0xA4, and 0xFF.
// "Other" is 0xFF here and not 1 as in many of these tables. For that row LookupValueName returns
// 0xFF, the same code as for a miss, so just the text in the buffer shows that the value was
// known.
constexpr ValueNameRange kConnectorTypesT[] = {
    {0x00, 0, u" None"},
    {0x01, 0, u" Centronics"},
    {0x02, 0, u" Mini Centronics"},
    {0x03, 0, u" Proprietary"},
    {0x04, 0, u" DB-25 pin male"},
    {0x05, 0, u" DB-25 pin female"},
    {0x06, 0, u" DB-15 pin male"},
    {0x07, 0, u" DB-15 pin female"},
    {0x08, 0, u" DB-9 pin male"},
    {0x09, 0, u" DB-9 pin female"},
    {0x0A, 0, u" RJ-11"},
    {0x0B, 0, u" RJ-45"},
    {0x0C, 0, u" 50-pin MiniSCSI"},
    {0x0D, 0, u" Mini-DIN"},
    {0x0E, 0, u" Micro-DIN"},
    {0x0F, 0, u" PS/2"},
    {0x10, 0, u" Infrared"},
    {0x11, 0, u" HP-HIL"},
    {0x12, 0, u" Access Bus (USB)"},
    {0x13, 0, u" SSA SCSI"},
    {0x14, 0, u" Circular DIN-8 male"},
    {0x15, 0, u" Circular DIN-8 female"},
    {0x16, 0, u" On Board IDE"},
    {0x17, 0, u" On Board Floppy"},
    {0x18, 0, u" 9-pin Dual Inline (pin 10 cut)"},
    {0x19, 0, u" 25-pin Dual Inline (pin 26 cut)"},
    {0x1A, 0, u" 50-pin Dual Inline"},
    {0x1B, 0, u" 68-pin Dual Inline"},
    {0x1C, 0, u" On Board Sound Input from CD-ROM"},
    {0x1D, 0, u" Mini-Centronics Type-14"},
    {0x1E, 0, u" Mini-Centronics Type-26"},
    {0x1F, 0, u" Mini-jack (headphones)"},
    {0x20, 0, u" BNC"},
    {0x21, 0, u" 1394"},
    {0x22, 0, u" SAS/SATA Plug Receptacle"},
    {0x23, 0, u" USB Type-C Receptacle"},
    {0xA0, 0, u" PC-98"},
    {0xA1, 0, u" PC-98Hireso"},
    {0xA2, 0, u" PC-H98"},
    {0xA3, 0, u" PC-98Note"},
    {0xA4, 0, u" PC-98Full"},
    {0xFF, 0, u" Other"},
};

// Laid out like the connector table, with 0x00 for none, a gap after 0x23 and 0xFF for "Other",
// but the numbers mean different things: 0x10 is USB here and infrared there. The internal and
// external connector types need the other table, the port's function this one.
constexpr ValueNameRange kPortTypesT[] = {
    {0x00, 0, u" None"},
    {0x01, 0, u" Parallel Port XT/AT Compatible"},
    {0x02, 0, u" Parallel Port PS/2"},
    {0x03, 0, u" Parallel Port ECP"},
    {0x04, 0, u" Parallel Port EPP"},
    {0x05, 0, u" Parallel Port ECP/EPP"},
    {0x06, 0, u" Serial Port XT/AT Compatible"},
    {0x07, 0, u" Serial Port 16450 Compatible"},
    {0x08, 0, u" Serial Port 16550 Compatible"},
    {0x09, 0, u" Serial Port 16550A Compatible"},
    {0x0A, 0, u" SCSI Port"},
    {0x0B, 0, u" MIDI Port"},
    {0x0C, 0, u" Joy Stick Port"},
    {0x0D, 0, u" Keyboard Port"},
    {0x0E, 0, u" Mouse Port"},
    {0x0F, 0, u" SSA SCSI"},
    {0x10, 0, u" USB"},
    {0x11, 0, u" FireWire (IEEE P1394)"},
    {0x12, 0, u" PCMCIA Type I"},
    {0x13, 0, u" PCMCIA Type II"},
    {0x14, 0, u" PCMCIA Type III"},
    {0x15, 0, u" Cardbus"},
    {0x16, 0, u" Access Bus Port"},
    {0x17, 0, u" SCSI II"},
    {0x18, 0, u" SCSI Wide"},
    {0x19, 0, u" PC-98"},
    {0x1A, 0, u" PC-98-Hireso"},
    {0x1B, 0, u" PC-H98"},
    {0x1C, 0, u" Video Port"},
    {0x1D, 0, u" Audio Port"},
    {0x1E, 0, u" Modem Port"},
    {0x1F, 0, u" Network Port"},
    {0x20, 0, u" SATA"},
    {0x21, 0, u" SAS"},
    {0x22, 0, u" MFDP (Multi-Function Display Port)"},
    {0x23, 0, u" Thunderbolt"},
    {0xA0, 0, u" 8251 Compatible"},
    {0xA1, 0, u" 8251 FIFO Compatible"},
    {0xFF, 0, u" Other"},
};

// The codes have gaps: 0x29 to 0x2F, 0x31 to 0x9F and the single 0xB7 are undefined. From 0xA5 on,
// a PCI Express generation takes six codes, first without a width and then X1, X2, X4, X8 and X16,
// so Gen 3 X16 is 0xB1 + 5 = 0xB6. Because 0xB7 is left out, Gen 4 starts seven codes after Gen 3
// and not six, so a name cannot be worked out from a fixed step per generation.
constexpr ValueNameRange kSlotTypesT[] = {
    {0x01, 0, u" Other"},
    {0x02, 0, u" Unknown"},
    {0x03, 0, u" ISA"},
    {0x04, 0, u" MCA"},
    {0x05, 0, u" EISA"},
    {0x06, 0, u" PCI"},
    {0x07, 0, u" PC Card (PCMCIA)"},
    {0x08, 0, u" VL-VESA"},
    {0x09, 0, u" Proprietary"},
    {0x0A, 0, u" Processor Card Slot"},
    {0x0B, 0, u" Proprietary Memory Card Slot"},
    {0x0C, 0, u" I/O Riser Card Slot"},
    {0x0D, 0, u" NuBus"},
    {0x0E, 0, u" PCI - 66MHz Capable"},
    {0x0F, 0, u" AGP"},
    {0x10, 0, u" AGP 2X"},
    {0x11, 0, u" AGP 4X"},
    {0x12, 0, u" PCI-X"},
    {0x13, 0, u" AGP 8X"},
    {0x14, 0, u" M.2 Socket 1-DP (Mechanical Key A)"},
    {0x15, 0, u" M.2 Socket 1-SD (Mechanical Key E)"},
    {0x16, 0, u" M.2 Socket 2 (Mechanical Key B)"},
    {0x17, 0, u" M.2 Socket 3 (Mechanical Key M)"},
    {0x18, 0, u" MXM Type I"},
    {0x19, 0, u" MXM Type II"},
    {0x1A, 0, u" MXM Type III (standard connector)"},
    {0x1B, 0, u" MXM Type III (HE connector)"},
    {0x1C, 0, u" MXM Type IV"},
    {0x1D, 0, u" MXM 3.0 Type A"},
    {0x1E, 0, u" MXM 3.0 Type B"},
    {0x1F, 0, u" PCI Express Gen 2 SFF-8639 (U.2)"},
    {0x20, 0, u" PCI Express Gen 3 SFF-8639 (U.2)"},
    {0x21, 0, u" PCI Express Mini 52-pin with bottom-side keep-outs"},
    {0x22, 0, u" PCI Express Mini 52-pin without bottom-side keep-outs"},
    {0x23, 0, u" PCI Express Mini 76-pin"},
    {0x24, 0, u" PCI Express Gen 4 SFF-8639 (U.2)"},
    {0x25, 0, u" PCI Express Gen 5 SFF-8639 (U.2)"},
    {0x26, 0, u" OCP NIC 3.0 Small Form Factor (SFF)"},
    {0x27, 0, u" OCP NIC 3.0 Large Form Factor (LFF)"},
    {0x28, 0, u" OCP NIC Prior to 3.0"},
    {0x30, 0, u" CXL Flexbus 1.0"},
    {0xA0, 0, u" PC-98/C20"},
    {0xA1, 0, u" PC-98/C24"},
    {0xA2, 0, u" PC-98/E"},
    {0xA3, 0, u" PC-98/Local Bus"},
    {0xA4, 0, u" PC-98/Card"},
    {0xA5, 0, u" PCI Express"},
    {0xA6, 0, u" PCI Express X1"},
    {0xA7, 0, u" PCI Express X2"},
    {0xA8, 0, u" PCI Express X4"},
    {0xA9, 0, u" PCI Express X8"},
    {0xAA, 0, u" PCI Express X16"},
    {0xAB, 0, u" PCI Express Gen 2"},
    {0xAC, 0, u" PCI Express Gen 2 X1"},
    {0xAD, 0, u" PCI Express Gen 2 X2"},
    {0xAE, 0, u" PCI Express Gen 2 X4"},
    {0xAF, 0, u" PCI Express Gen 2 X8"},
    {0xB0, 0, u" PCI Express Gen 2 X16"},
    {0xB1, 0, u" PCI Express Gen 3"},
    {0xB2, 0, u" PCI Express Gen 3 X1"},
    {0xB3, 0, u" PCI Express Gen 3 X2"},
    {0xB4, 0, u" PCI Express Gen 3 X4"},
    {0xB5, 0, u" PCI Express Gen 3 X8"},
    {0xB6, 0, u" PCI Express Gen 3 X16"},
    {0xB8, 0, u" PCI Express Gen 4"},
    {0xB9, 0, u" PCI Express Gen 4 X1"},
    {0xBA, 0, u" PCI Express Gen 4 X2"},
    {0xBB, 0, u" PCI Express Gen 4 X4"},
    {0xBC, 0, u" PCI Express Gen 4 X8"},
    {0xBD, 0, u" PCI Express Gen 4 X16"},
    {0xBE, 0, u" PCI Express Gen 5"},
    {0xBF, 0, u" PCI Express Gen 5 X1"},
    {0xC0, 0, u" PCI Express Gen 5 X2"},
    {0xC1, 0, u" PCI Express Gen 5 X4"},
    {0xC2, 0, u" PCI Express Gen 5 X8"},
    {0xC3, 0, u" PCI Express Gen 5 X16"},
    {0xC4, 0, u" PCI Express Gen 6 and Beyond"},
    {0xC5, 0, u" Enterprise and Datacenter 1U E1 Form Factor Slot"},
    {0xC6, 0, u" Enterprise and Datacenter 3\" E3 Form Factor Slot"},
};

// Codes 0x03 to 0x07 are bus widths in bits, and 0x08 and up are lane counts. Within the lanes the
// doubling is broken by 12x at 0x0C, so 16x is 0x0D and 32x is 0x0E.
constexpr ValueNameRange kSlotWidthsT[] = {
    {0x01, 0, u" Other"}, {0x02, 0, u" Unknown"}, {0x03, 0, u" 8 bit"},  {0x04, 0, u" 16 bit"},
    {0x05, 0, u" 32 bit"}, {0x06, 0, u" 64 bit"}, {0x07, 0, u" 128 bit"}, {0x08, 0, u" 1x or x1"},
    {0x09, 0, u" 2x or x2"}, {0x0A, 0, u" 4x or x4"}, {0x0B, 0, u" 8x or x8"}, {0x0C, 0, u" 12x or x12"},
    {0x0D, 0, u" 16x or x16"}, {0x0E, 0, u" 32x or x32"},
};

// Usage is a single state, so "Available" (3) and "Unavailable" (5) are separate codes and not the
// two sides of one bit.
constexpr ValueNameRange kSlotUsagesT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Available"}, {4, 0, u" In use"}, {5, 0, u" Unavailable"},
};

// Codes 3 and 4 tell short from long cards, while 5 and 6 name drive form factors instead of a
// length.
constexpr ValueNameRange kSlotLengthsT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Short Length"}, {4, 0, u" Long Length"},
    {5, 0, u" 2.5\" drive form factor"}, {6, 0, u" 3.5\" drive form factor"},
};

// Names for the first of two characteristics masks. Both tables number their bits from 0, so the
// two bytes must be printed by separate calls. If they were joined into one 16-bit value, the
// upper byte would come out as reserved bits under this table. For example 0x06 prints the 5.0 and
// 3.3 volt names.
constexpr BitName kSlotChar1T[] = {
    {0, u" Characteristics Unknown"},
    {1, u" Provides 5.0 Volts"},
    {2, u" Provides 3.3 Volts"},
    {3, u" Slot's opening is shared with another slot"},
    {4, u" PC Card slot supports PC Card-16"},
    {5, u" PC Card slot supports CardBus"},
    {6, u" PC Card slot supports Zoom Video"},
    {7, u" PC Card slot supports Modem Ring Resume"},
};

// Bit 0 is the PME# signal here, where in the first mask it says that the characteristics are
// unknown. Bits 0 to 6 are named and bit 7 is reported as reserved. The value 0x03 prints PME# and
// hot-plug support.
constexpr BitName kSlotChar2T[] = {
    {0, u" PCI slot supports Power Management Enable (PME#) signal"},
    {1, u" Slot supports hot-plug devices"},
    {2, u" PCI slot supports SMBus signal"},
    {3, u" PCIe slot supports bifurcation"},
    {4, u" Slot supports async/surprise removal"},
    {5, u" Flexbus slot, CXL 1.0 capable"},
    {6, u" Flexbus slot, CXL 2.0 capable"},
};

// The codes run from 0x01 to 0x10, with no row that tolerates extra bits. If a flag shares the
// byte with the type, it has to be masked off before the lookup: 0x85 is undefined, whereas 0x05
// is "Ethernet".
constexpr ValueNameRange kOnboardTypesT[] = {
    {0x01, 0, u" Other"},    {0x02, 0, u" Unknown"},  {0x03, 0, u" Video"},      {0x04, 0, u" SCSI Controller"},
    {0x05, 0, u" Ethernet"}, {0x06, 0, u" Token Ring"}, {0x07, 0, u" Sound"},    {0x08, 0, u" PATA Controller"},
    {0x09, 0, u" SATA Controller"}, {0x0A, 0, u" SAS Controller"}, {0x0B, 0, u" Wireless LAN"},
    {0x0C, 0, u" Bluetooth"}, {0x0D, 0, u" WWAN"}, {0x0E, 0, u" eMMC (embedded Multi-Media Controller)"},
    {0x0F, 0, u" NVMe Controller"}, {0x10, 0, u" UFS Controller"},
};

// After 0x0A the codes jump to 0xA0. Although 0xA0 to 0xA3 look like the PC-98 codes of
// kSlotTypesT, the two part at 0xA4, which is a CXL card here and a PC-98 card slot there, so the
// rows cannot be shared.
constexpr ValueNameRange kArrayLocationsT[] = {
    {0x01, 0, u" Other"},
    {0x02, 0, u" Unknown"},
    {0x03, 0, u" System board or motherboard"},
    {0x04, 0, u" ISA add-on card"},
    {0x05, 0, u" EISA add-on card"},
    {0x06, 0, u" PCI add-on card"},
    {0x07, 0, u" MCA add-on card"},
    {0x08, 0, u" PCMCIA add-on card"},
    {0x09, 0, u" Proprietary add-on card"},
    {0x0A, 0, u" NuBus"},
    {0xA0, 0, u" PC-98/C20 add-on card"},
    {0xA1, 0, u" PC-98/C24 add-on card"},
    {0xA2, 0, u" PC-98/E add-on card"},
    {0xA3, 0, u" PC-98/Local bus add-on card"},
    {0xA4, 0, u" CXL add-on card"},
};

// What the array is used for, not the technology it is built from, which is why flash and
// non-volatile RAM appear here as uses next to system and video memory.
constexpr ValueNameRange kArrayUsesT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" System memory"}, {4, 0, u" Video memory"},
    {5, 0, u" Flash memory"}, {6, 0, u" Non-volatile RAM"}, {7, 0, u" Cache memory"},
};

// Read as plain numbers: 5 is single-bit ECC and 6 is multi-bit ECC. The kDetectMethodsT table
// numbers its ECC entries differently, with 5 for 32-bit ECC.
constexpr ValueNameRange kArrayEccT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" None"}, {4, 0, u" Parity"}, {5, 0, u" Single-bit ECC"},
    {6, 0, u" Multi-bit ECC"}, {7, 0, u" CRC"},
};

// The codes are contiguous from 0x01 to 0x10, and since they are hexadecimal the last row is the
// sixteenth, not the tenth.
constexpr ValueNameRange kFormFactorsT[] = {
    {0x01, 0, u" Other"}, {0x02, 0, u" Unknown"}, {0x03, 0, u" SIMM"}, {0x04, 0, u" SIP"}, {0x05, 0, u" Chip"},
    {0x06, 0, u" DIP"},   {0x07, 0, u" ZIP"},     {0x08, 0, u" Proprietary Card"}, {0x09, 0, u" DIMM"},
    {0x0A, 0, u" TSOP"},  {0x0B, 0, u" Row of chips"}, {0x0C, 0, u" RIMM"}, {0x0D, 0, u" SODIMM"},
    {0x0E, 0, u" SRIMM"}, {0x0F, 0, u" FB-DIMM"}, {0x10, 0, u" Die"},
};

// Codes 0x15 to 0x17 have no row and are undefined, which leaves a gap between DDR2 FB-DIMM at
// 0x14 and DDR3 at 0x18. The order does not follow one family: DDR4 is 0x1A and DDR5 is 0x22, with
// LPDDR and HBM types between them, so comparing codes says nothing about which memory is newer.
constexpr ValueNameRange kMemoryTypesT[] = {
    {0x01, 0, u" Other"},   {0x02, 0, u" Unknown"},  {0x03, 0, u" DRAM"},     {0x04, 0, u" EDRAM"},
    {0x05, 0, u" VRAM"},    {0x06, 0, u" SRAM"},     {0x07, 0, u" RAM"},      {0x08, 0, u" ROM"},
    {0x09, 0, u" FLASH"},   {0x0A, 0, u" EEPROM"},   {0x0B, 0, u" FEPROM"},   {0x0C, 0, u" EPROM"},
    {0x0D, 0, u" CDRAM"},   {0x0E, 0, u" 3DRAM"},    {0x0F, 0, u" SDRAM"},    {0x10, 0, u" SGRAM"},
    {0x11, 0, u" RDRAM"},   {0x12, 0, u" DDR"},      {0x13, 0, u" DDR2"},     {0x14, 0, u" DDR2 FB-DIMM"},
    {0x18, 0, u" DDR3"},    {0x19, 0, u" FBD2"},     {0x1A, 0, u" DDR4"},     {0x1B, 0, u" LPDDR"},
    {0x1C, 0, u" LPDDR2"},  {0x1D, 0, u" LPDDR3"},   {0x1E, 0, u" LPDDR4"},   {0x1F, 0, u" Logical non-volatile device"},
    {0x20, 0, u" HBM (High Bandwidth Memory)"}, {0x21, 0, u" HBM2 (High Bandwidth Memory Generation 2)"},
    {0x22, 0, u" DDR5"},    {0x23, 0, u" LPDDR5"},   {0x24, 0, u" HBM3 (High Bandwidth Memory Generation 3)"},
};

// The named bits are 1 to 14, so bits 0 and 15 of a 16-bit field are reported as reserved. More
// than one detail is normal: 0x2080 has bits 7 and 13 and prints "Synchronous" and "Registered
// (Buffered)".
constexpr BitName kTypeDetailT[] = {
    {1, u" Other"},
    {2, u" Unknown"},
    {3, u" Fast-paged"},
    {4, u" Static column"},
    {5, u" Pseudo-static"},
    {6, u" RAMBUS"},
    {7, u" Synchronous"},
    {8, u" CMOS"},
    {9, u" EDO"},
    {10, u" Window DRAM"},
    {11, u" Cache DRAM"},
    {12, u" Non-volatile"},
    {13, u" Registered (Buffered)"},
    {14, u" Unbuffered (Unregistered)"},
};

// The good state is 3, "OK", and not 0, which has no row. Corrected and uncorrectable errors have
// codes of their own, 0x0D and 0x0E, beside the more exact single-bit kinds.
constexpr ValueNameRange kErrorTypesT[] = {
    {0x01, 0, u" Other"},       {0x02, 0, u" Unknown"},      {0x03, 0, u" OK"},
    {0x04, 0, u" Bad read"},    {0x05, 0, u" Parity error"}, {0x06, 0, u" Single-bit error"},
    {0x07, 0, u" Double-bit error"}, {0x08, 0, u" Multi-bit error"}, {0x09, 0, u" Nibble error"},
    {0x0A, 0, u" Checksum error"}, {0x0B, 0, u" CRC error"}, {0x0C, 0, u" Corrected single-bit error"},
    {0x0D, 0, u" Corrected error"}, {0x0E, 0, u" Uncorrectable error"},
};

// Says how closely the error could be placed: 3 for one device, 4 for a whole partition.
constexpr ValueNameRange kGranularityT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Device level"}, {4, 0, u" Memory partition level"},
};

// The access during which the error happened. A partial write (5) is separate from a plain write
// (4), so a test for writes has to cover both codes.
constexpr ValueNameRange kOperationT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Read"}, {4, 0, u" Write"}, {5, 0, u" Partial write"},
};

// The kind of pointing device. How it is attached is a separate field, which the next table names.
constexpr ValueNameRange kPointingTypesT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Mouse"}, {4, 0, u" Track Ball"}, {5, 0, u" Track Point"},
    {6, 0, u" Glide Point"}, {7, 0, u" Touch Pad"}, {8, 0, u" Touch Screen"}, {9, 0, u" Optical Sensor"},
};

// Two blocks, 0x01 to 0x08 and 0xA0 to 0xA4, with everything between them undefined. USB belongs
// to the upper block at 0xA2, so a bound check against 0x08 would wrongly drop it.
constexpr ValueNameRange kPointingInterfacesT[] = {
    {0x01, 0, u" Other"},     {0x02, 0, u" Unknown"},  {0x03, 0, u" Serial"}, {0x04, 0, u" PS/2"},
    {0x05, 0, u" Infrared"},  {0x06, 0, u" HP-HIL"},   {0x07, 0, u" Bus mouse"},
    {0x08, 0, u" ADB (Apple Desktop Bus)"}, {0xA0, 0, u" Bus mouse DB-9"}, {0xA1, 0, u" Bus mouse micro-DIN"},
    {0xA2, 0, u" USB"},       {0xA3, 0, u" I2C"},      {0xA4, 0, u" SPI"},
};

// The two lithium chemistries are not neighbours: 6 is lithium-ion, 7 is zinc air and 8 is lithium
// polymer.
constexpr ValueNameRange kChemistryT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" Lead Acid"}, {4, 0, u" Nickel Cadmium"},
    {5, 0, u" Nickel metal hydride"}, {6, 0, u" Lithium-ion"}, {7, 0, u" Zinc air"},
    {8, 0, u" Lithium Polymer"},
};

// Location codes for a probe. The lookup compares a whole byte, so a location packed together with
// a status has to be separated from it first: 0x67 matches no row here, while its low five bits,
// 0x07, give "Motherboard".
constexpr ValueNameRange kProbeLocationsT[] = {
    {0x01, 0, u" Other"}, {0x02, 0, u" Unknown"}, {0x03, 0, u" Processor"}, {0x04, 0, u" Disk"},
    {0x05, 0, u" Peripheral Bay"}, {0x06, 0, u" System Management Module"}, {0x07, 0, u" Motherboard"},
    {0x08, 0, u" Memory Module"}, {0x09, 0, u" Processor Module"}, {0x0A, 0, u" Power Unit"},
    {0x0B, 0, u" Add-in Card"}, {0x0C, 0, u" Front Panel Board"}, {0x0D, 0, u" Back Panel Board"},
    {0x0E, 0, u" Power System Board"}, {0x0F, 0, u" Drive Back Plane"},
};

// The highest code is 6, so a status fits in three bits. It must be shifted down to that range
// before the lookup: for 0x67 the top three bits give 3, which is "OK".
constexpr ValueNameRange kProbeStatusT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" OK"}, {4, 0, u" Non-critical"}, {5, 0, u" Critical"},
    {6, 0, u" Non-recoverable"},
};

// The codes jump from 0x09 to 0x10. They are hexadecimal, so 0x0A to 0x0F lie between them and are
// undefined. Reading the last two rows as decimal 10 and 11 would attach the active and passive
// cooling names to the wrong codes.
constexpr ValueNameRange kCoolingTypesT[] = {
    {0x01, 0, u" Other"}, {0x02, 0, u" Unknown"}, {0x03, 0, u" Fan"}, {0x04, 0, u" Centrifugal Blower"},
    {0x05, 0, u" Chip Fan"}, {0x06, 0, u" Cabinet Fan"}, {0x07, 0, u" Power Supply Fan"},
    {0x08, 0, u" Heat Pipe"}, {0x09, 0, u" Integrated Refrigeration"}, {0x10, 0, u" Active Cooling"},
    {0x11, 0, u" Passive Cooling"},
};

// The same rows as the first eleven of kProbeLocationsT. The four board and back plane locations
// from 0x0C to 0x0F are absent, so for a current probe those codes are undefined.
constexpr ValueNameRange kCurrentLocationsT[] = {
    {0x01, 0, u" Other"}, {0x02, 0, u" Unknown"}, {0x03, 0, u" Processor"}, {0x04, 0, u" Disk"},
    {0x05, 0, u" Peripheral Bay"}, {0x06, 0, u" System Management Module"}, {0x07, 0, u" Motherboard"},
    {0x08, 0, u" Memory Module"}, {0x09, 0, u" Processor Module"}, {0x0A, 0, u" Power Unit"},
    {0x0B, 0, u" Add-in Card"},
};

// Names of monitoring chips, one code per part. Despite the similar name, kManagementTypesSelT
// further down holds sensor and system events and is not a longer form of this table.
constexpr ValueNameRange kManagementTypesT[] = {
    {0x01, 0, u" Other"},
    {0x02, 0, u" Unknown"},
    {0x03, 0, u" National Semiconductor LM75"},
    {0x04, 0, u" National Semiconductor LM78"},
    {0x05, 0, u" National Semiconductor LM79"},
    {0x06, 0, u" National Semiconductor LM80"},
    {0x07, 0, u" National Semiconductor LM81"},
    {0x08, 0, u" Analog Devices ADM9240"},
    {0x09, 0, u" Dallas Semiconductor DS1780"},
    {0x0A, 0, u" Maxim 1617"},
    {0x0B, 0, u" Genesys GL518SM"},
    {0x0C, 0, u" Winbond W83781D"},
    {0x0D, 0, u" Holtek HT82H791"},
};

// Tells how the device's address is to be read: as an I/O port, a memory address or an SM Bus
// address. The same number can mean a different place under another code.
constexpr ValueNameRange kManagementAddressTypesT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" I/O Port"}, {4, 0, u" Memory"}, {5, 0, u" SM Bus"},
};

// Just two real channel kinds, codes 3 and 4, follow the usual "Other" and "Unknown".
constexpr ValueNameRange kChannelTypesT[] = {
    {1, 0, u" Other"}, {2, 0, u" Unknown"}, {3, 0, u" RamBus"}, {4, 0, u" SyncLink"},
};

// Unlike most neighbours, "Unknown" is 0 here and there is no "Other". KCS is 1 in this table but
// 2 in kHostInterfaceTypesT, so the two interface fields cannot use each other's names.
constexpr ValueNameRange kBmcTypesT[] = {
    {0, 0, u" Unknown"},
    {1, 0, u" KCS: Keyboard Controller Style"},
    {2, 0, u" SMIC: Server Management Interface Chip"},
    {3, 0, u" BT: Block Transfer"},
    {4, 0, u" SSIF: SMBus System Interface"},
};

// A sparse list: 0x00 and 0x01 have no rows, nor do the values between 0x08, 0x40 and 0xF0. The
// OEM row has High 0 and so covers 0xF0 alone, not 0xF0 to 0xFF.
constexpr ValueNameRange kHostInterfaceTypesT[] = {
    {0x02, 0, u" KCS: Keyboard Controller Style"},
    {0x03, 0, u" 8250 UART Register Compatible"},
    {0x04, 0, u" 16450 UART Register Compatible"},
    {0x05, 0, u" 16550/16550A UART Register Compatible"},
    {0x06, 0, u" 16650/16650A UART Register Compatible"},
    {0x07, 0, u" 16750/16750A UART Register Compatible"},
    {0x08, 0, u" 16850/16850A UART Register Compatible"},
    {0x40, 0, u" Network Host Interface"},
    {0xF0, 0, u" OEM defined"},
};

// Two rows here are ranges, 0x18 to 0x7F and 0x80 to 0xFE, and together with the single rows they
// cover all byte values, so this table gives no undefined text. The second range must stop at
// 0xFE: the search takes the first hit, and a range up to 0xFF would hide the "End of log" row
// behind it. As an example, 0x40 falls into the first range and is shown as unused.
constexpr ValueNameRange kLogTypesT[] = {
    {0x00, 0, u" Reserved."},
    {0x01, 0, u" Single-bit ECC memory error"},
    {0x02, 0, u" Multi-bit ECC memory error"},
    {0x03, 0, u" Parity memory error"},
    {0x04, 0, u" Bus time-out"},
    {0x05, 0, u" I/O Channel Check"},
    {0x06, 0, u" Software NMI"},
    {0x07, 0, u" POST Memory Resize"},
    {0x08, 0, u" POST Error"},
    {0x09, 0, u" PCI Parity Error"},
    {0x0A, 0, u" PCI System Error"},
    {0x0B, 0, u" CPU Failure"},
    {0x0C, 0, u" EISA FailSafe Timer time-out"},
    {0x0D, 0, u" Correctable memory log disabled"},
    {0x0E, 0, u" Logging disabled for a specific Event Type"},
    {0x0F, 0, u" Reserved"},
    {0x10, 0, u" System Limit Exceeded"},
    {0x11, 0, u" Asynchronous hardware timer expired and issued a system reset"},
    {0x12, 0, u" System configuration information"},
    {0x13, 0, u" Hard-disk information"},
    {0x14, 0, u" System reconfigured"},
    {0x15, 0, u" Uncorrectable CPU-complex error"},
    {0x16, 0, u" Log Area Reset/Cleared"},
    {0x17, 0, u" System boot"},
    {0x18, 0x7F, u" Unused, available for assignment"},
    {0x80, 0xFE, u" Available for system- and OEM-specific assignments"},
    {0xFF, 0, u" End of log"},
};

// Seven single values and two ranges cover the byte from 0 to 0xFF without a gap, so a lookup here
// finds a row for any value. A return of 0xFF from this table therefore means the value 0xFF,
// which belongs to the last range, and not a miss.
constexpr ValueNameRange kDataFormatsT[] = {
    {0, 0, u" None"},
    {1, 0, u" Handle"},
    {2, 0, u" Multiple-Event"},
    {3, 0, u" Multiple-Event Handle"},
    {4, 0, u" POST Results Bitmap"},
    {5, 0, u" System Management Type"},
    {6, 0, u" Multiple-Event System Management Type"},
    {7, 0x7F, u" Unused, available for assignment"},
    {0x80, 0xFF, u" Available for system- and OEM-specific assignments"},
};

// All 32 bits have a row, the reserved ones too, so nothing is left over for the reserved report.
// Bit 24 tells whether the second mask carries data, but the printing code does not act on it, so
// a caller has to test it itself. The value 0x01000010 has bits 4 and 24 and prints "CMOS System
// Options Not Set" and "Second DWORD has valid data".
constexpr BitName kPostFirstT[] = {
    {0, u" Channel 2 Timer error"},
    {1, u" Master PIC (8259 #1) error"},
    {2, u" Slave PIC (8259 #2) error"},
    {3, u" CMOS Battery Failure"},
    {4, u" CMOS System Options Not Set"},
    {5, u" CMOS Checksum Error"},
    {6, u" CMOS Configuration Error"},
    {7, u" Mouse and Keyboard Swapped"},
    {8, u" Keyboard Locked"},
    {9, u" Keyboard Not Functional"},
    {10, u" Keyboard Controller Not Functional"},
    {11, u" CMOS Memory Size Different"},
    {12, u" Memory Decreased in Size"},
    {13, u" Cache Memory Error"},
    {14, u" Floppy Drive 0 Error"},
    {15, u" Floppy Drive 1 Error"},
    {16, u" Floppy Controller Failure"},
    {17, u" Number of ATA Drives Reduced Error"},
    {18, u" CMOS Time Not Set"},
    {19, u" DDC Monitor Configuration Change"},
    {20, u" Reserved, set to 0"},
    {21, u" Reserved, set to 0"},
    {22, u" Reserved, set to 0"},
    {23, u" Reserved, set to 0"},
    {24, u" Second DWORD has valid data"},
    {25, u" Reserved, set to 0"},
    {26, u" Reserved, set to 0"},
    {27, u" Reserved, set to 0"},
    {28, u" Normally 0; available for OEM assignment"},
    {29, u" Normally 0; available for OEM assignment"},
    {30, u" Normally 0; available for OEM assignment"},
    {31, u" Normally 0; available for OEM assignment"},
};

// Bit numbers start again at 0 for the second DWORD, so it needs its own call and is not bit 32
// and up of the first. A value of 0x80 is bit 7, "PCI Memory Conflict". As with the first mask,
// all 32 bits are named and none is reported as reserved.
constexpr BitName kPostSecondT[] = {
    {0, u" Normally 0; available for OEM assignment"},
    {1, u" Normally 0; available for OEM assignment"},
    {2, u" Normally 0; available for OEM assignment"},
    {3, u" Normally 0; available for OEM assignment"},
    {4, u" Normally 0; available for OEM assignment"},
    {5, u" Normally 0; available for OEM assignment"},
    {6, u" Normally 0; available for OEM assignment"},
    {7, u" PCI Memory Conflict"},
    {8, u" PCI I/O Conflict"},
    {9, u" PCI IRQ Conflict"},
    {10, u" PNP Memory Conflict"},
    {11, u" PNP 32 bit Memory Conflict"},
    {12, u" PNP I/O Conflict"},
    {13, u" PNP IRQ Conflict"},
    {14, u" PNP DMA Conflict"},
    {15, u" Bad PNP Serial ID Checksum"},
    {16, u" Bad PNP Resource Data Checksum"},
    {17, u" Static Resource Conflict"},
    {18, u" NVRAM Checksum Error, NVRAM Cleared"},
    {19, u" System Board Device Resource Conflict"},
    {20, u" Primary Output Device Not Found"},
    {21, u" Primary Input Device Not Found"},
    {22, u" Primary Boot Device Not Found"},
    {23, u" NVRAM Cleared By Jumper"},
    {24, u" NVRAM Data Invalid, NVRAM Cleared"},
    {25, u" FDC Resource Conflict"},
    {26, u" Primary ATA Controller Resource Conflict"},
    {27, u" Secondary ATA Controller Resource Conflict"},
    {28, u" Parallel Port Resource Conflict"},
    {29, u" Serial Port 1 Resource Conflict"},
    {30, u" Serial Port 2 Resource Conflict"},
    {31, u" Audio Resource Conflict"},
};

// Mixes single events with reserved ranges such as 0x06 to 0x0F. The processor rows run in
// opposite directions: the temperature events go up from processor #1 at 0x11 to #4 at 0x14, but
// the failure events go down from #4 at 0x19 to #1 at 0x1C. Codes above 0x30 are undefined.
constexpr ValueNameRange kManagementTypesSelT[] = {
    {0x00, 0, u" +2.5V Out of range, #2"},
    {0x01, 0, u" +3.3V Out of range"},
    {0x02, 0, u" +5V Out of range"},
    {0x03, 0, u" -5V Out of range"},
    {0x04, 0, u" +12V Out of range"},
    {0x05, 0, u" -12V Out of range"},
    {0x06, 0x0F, u" Reserved for future out-of-range voltage levels"},
    {0x10, 0, u" System board temperature out of range"},
    {0x11, 0, u" Processor #1 temperature out of range"},
    {0x12, 0, u" Processor #2 temperature out of range"},
    {0x13, 0, u" Processor #3 temperature out of range"},
    {0x14, 0, u" Processor #4 temperature out of range"},
    {0x15, 0x17, u" Reserved for future out-of-range temperatures"},
    {0x18, 0, u" Power-On Self Test (POST) memory resize"},
    {0x19, 0, u" Processor #4 failed, disabled"},
    {0x1A, 0, u" Processor #3 failed, disabled"},
    {0x1B, 0, u" Processor #2 failed, disabled"},
    {0x1C, 0, u" Processor #1 failed, disabled"},
    {0x1D, 0, u" Reserved"},
    {0x1E, 0, u" Reserved"},
    {0x1F, 0, u" Reserved"},
    {0x20, 0, u" Chassis secure switch activated"},
    {0x21, 0x2F, u" Reserved for future assignment via this specification"},
    {0x30, 0, u" A system power supply is out of range"},
};

// A processor family value and its name line.
struct Family {
  // Sixteen bits wide, because kFamilies2 holds numbers from 0x100 up. Both tables share this
  // struct so that one search serves them.
  UINT16 Value;
  // A string literal that ends in its own line break and has no leading blank. It lives as long as
  // the program, so the lookups can hand it out without a copy.
  const CHAR16* Name;
};

// One-byte family codes. The list has gaps, for instance 0x16, 0x17 and 0xBE, and a search for
// those yields null. The code 0xFE, by which the standard points to the second, 16-bit family
// field, has no row either, so a caller has to handle it before or after asking here. The names do
// not follow the code order: Core i7 is 0xC6, while i5 and i3 are 0xCD and 0xCE.
constexpr Family kFamilies[] = {
    {0x01, u"Other\r\n"},
    {0x02, u"Unknown\r\n"},
    {0x03, u"8086\r\n"},
    {0x04, u"80286\r\n"},
    {0x05, u"Intel386 processor\r\n"},
    {0x06, u"Intel486 processor\r\n"},
    {0x07, u"8087\r\n"},
    {0x08, u"80287\r\n"},
    {0x09, u"80387\r\n"},
    {0x0A, u"80487\r\n"},
    {0x0B, u"Pentium processor Family\r\n"},
    {0x0C, u"Pentium Pro processor\r\n"},
    {0x0D, u"Pentium II processor\r\n"},
    {0x0E, u"Pentium processor with MMX technology\r\n"},
    {0x0F, u"Celeron processor\r\n"},
    {0x10, u"Pentium II Xeon processor\r\n"},
    {0x11, u"Pentium III processor\r\n"},
    {0x12, u"M1 Family\r\n"},
    {0x13, u"M2 Family\r\n"},
    {0x14, u"Intel Celeron M processor\r\n"},
    {0x15, u"Intel Pentium 4 HT processor\r\n"},
    {0x18, u"AMD Duron Processor Family\r\n"},
    {0x19, u"K5 Family\r\n"},
    {0x1A, u"K6 Family\r\n"},
    {0x1B, u"K6-2\r\n"},
    {0x1C, u"K6-3\r\n"},
    {0x1D, u"AMD Athlon Processor Family\r\n"},
    {0x1E, u"AMD 29000 Family\r\n"},
    {0x1F, u"K6-2+\r\n"},
    {0x20, u"Power PC Family\r\n"},
    {0x21, u"Power PC 601\r\n"},
    {0x22, u"Power PC 603\r\n"},
    {0x23, u"Power PC 603+\r\n"},
    {0x24, u"Power PC 604\r\n"},
    {0x25, u"Power PC 620\r\n"},
    {0x26, u"Power PC x704\r\n"},
    {0x27, u"Power PC 750\r\n"},
    {0x28, u"Intel Core Duo processor\r\n"},
    {0x29, u"Intel Core Duo mobile processor\r\n"},
    {0x2A, u"Intel Core Solo mobile processor\r\n"},
    {0x2B, u"Intel Atom processor\r\n"},
    {0x2C, u"Intel Core M processor\r\n"},
    {0x2D, u"Intel Core m3 processor\r\n"},
    {0x2E, u"Intel Core m5 processor\r\n"},
    {0x2F, u"Intel Core m7 processor\r\n"},
    {0x30, u"Alpha Family\r\n"},
    {0x31, u"Alpha 21064\r\n"},
    {0x32, u"Alpha 21066\r\n"},
    {0x33, u"Alpha 21164\r\n"},
    {0x34, u"Alpha 21164PC\r\n"},
    {0x35, u"Alpha 21164a\r\n"},
    {0x36, u"Alpha 21264\r\n"},
    {0x37, u"Alpha 21364\r\n"},
    {0x38, u"AMD Turion II Ultra Dual-Core Mobile M Processor Family\r\n"},
    {0x39, u"AMD Turion II Dual-Core Mobile M Processor Family\r\n"},
    {0x3A, u"AMD Athlon II Dual-Core M Processor Family\r\n"},
    {0x3B, u"AMD Opteron 6100 Series Processor\r\n"},
    {0x3C, u"AMD Opteron 4100 Series Processor\r\n"},
    {0x3D, u"AMD Opteron 6200 Series Processor\r\n"},
    {0x3E, u"AMD Opteron 4200 Series Processor\r\n"},
    {0x3F, u"AMD FX Series Processor\r\n"},
    {0x40, u"MIPS Family\r\n"},
    {0x41, u"MIPS R4000\r\n"},
    {0x42, u"MIPS R4200\r\n"},
    {0x43, u"MIPS R4400\r\n"},
    {0x44, u"MIPS R4600\r\n"},
    {0x45, u"MIPS R10000\r\n"},
    {0x46, u"AMD C-Series Processor\r\n"},
    {0x47, u"AMD E-Series Processor\r\n"},
    {0x48, u"AMD A-Series Processor\r\n"},
    {0x49, u"AMD G-Series Processor\r\n"},
    {0x4A, u"AMD Z-Series Processor\r\n"},
    {0x4B, u"AMD R-Series Processor\r\n"},
    {0x4C, u"AMD Opteron 4300 Series Processor\r\n"},
    {0x4D, u"AMD Opteron 6300 Series Processor\r\n"},
    {0x4E, u"AMD Opteron 3300 Series Processor\r\n"},
    {0x4F, u"AMD FirePro Series Processor\r\n"},
    {0x50, u"SPARC Family\r\n"},
    {0x51, u"SuperSPARC\r\n"},
    {0x52, u"microSPARC II\r\n"},
    {0x53, u"microSPARC IIep\r\n"},
    {0x54, u"UltraSPARC\r\n"},
    {0x55, u"UltraSPARC II\r\n"},
    {0x56, u"UltraSPARC IIi\r\n"},
    {0x57, u"UltraSPARC III\r\n"},
    {0x58, u"UltraSPARC IIIi\r\n"},
    {0x60, u"68040 Family\r\n"},
    {0x61, u"68xxx\r\n"},
    {0x62, u"68000\r\n"},
    {0x63, u"68010\r\n"},
    {0x64, u"68020\r\n"},
    {0x65, u"68030\r\n"},
    {0x66, u"AMD Athlon X4 Quad-Core Processor Family\r\n"},
    {0x67, u"AMD Opteron X1000 Series Processor\r\n"},
    {0x68, u"AMD Opteron X2000 Series APU\r\n"},
    {0x69, u"AMD Opteron A-Series Processor\r\n"},
    {0x6A, u"AMD Opteron X3000 Series APU\r\n"},
    {0x6B, u"AMD Zen Processor Family\r\n"},
    {0x70, u"Hobbit Family\r\n"},
    {0x78, u"Crusoe TM5000 Family\r\n"},
    {0x79, u"Crusoe TM3000 Family\r\n"},
    {0x7A, u"Efficeon TM8000 Family\r\n"},
    {0x80, u"Weitek\r\n"},
    {0x82, u"Itanium processor\r\n"},
    {0x83, u"AMD Athlon 64 Processor Family\r\n"},
    {0x84, u"AMD Opteron Processor Family\r\n"},
    {0x85, u"AMD Sempron Processor Family\r\n"},
    {0x86, u"AMD Turion 64 Mobile Technology\r\n"},
    {0x87, u"Dual-Core AMD Opteron Processor Family\r\n"},
    {0x88, u"AMD Athlon 64 X2 Dual-Core Processor Family\r\n"},
    {0x89, u"AMD Turion 64 X2 Mobile Technology\r\n"},
    {0x8A, u"Quad-Core AMD Opteron Processor Family\r\n"},
    {0x8B, u"Third-Generation AMD Opteron Processor Family\r\n"},
    {0x8C, u"AMD Phenom FX Quad-Core Processor Family\r\n"},
    {0x8D, u"AMD Phenom X4 Quad-Core Processor Family\r\n"},
    {0x8E, u"AMD Phenom X2 Dual-Core Processor Family\r\n"},
    {0x8F, u"AMD Athlon X2 Dual-Core Processor Family\r\n"},
    {0x90, u"PA-RISC Family\r\n"},
    {0x91, u"PA-RISC 8500\r\n"},
    {0x92, u"PA-RISC 8000\r\n"},
    {0x93, u"PA-RISC 7300LC\r\n"},
    {0x94, u"PA-RISC 7200\r\n"},
    {0x95, u"PA-RISC 7100LC\r\n"},
    {0x96, u"PA-RISC 7100\r\n"},
    {0xA0, u"V30 Family\r\n"},
    {0xA1, u"Quad-Core Intel Xeon processor 3200 Series\r\n"},
    {0xA2, u"Dual-Core Intel Xeon processor 3000 Series\r\n"},
    {0xA3, u"Quad-Core Intel Xeon processor 5300 Series\r\n"},
    {0xA4, u"Dual-Core Intel Xeon processor 5100 Series\r\n"},
    {0xA5, u"Dual-Core Intel Xeon processor 5000 Series\r\n"},
    {0xA6, u"Dual-Core Intel Xeon processor LV\r\n"},
    {0xA7, u"Dual-Core Intel Xeon processor ULV\r\n"},
    {0xA8, u"Dual-Core Intel Xeon processor 7100 Series\r\n"},
    {0xA9, u"Quad-Core Intel Xeon processor 5400 Series\r\n"},
    {0xAA, u"Quad-Core Intel Xeon processor\r\n"},
    {0xAB, u"Dual-Core Intel Xeon processor 5200 Series\r\n"},
    {0xAC, u"Dual-Core Intel Xeon processor 7200 Series\r\n"},
    {0xAD, u"Quad-Core Intel Xeon processor 7300 Series\r\n"},
    {0xAE, u"Quad-Core Intel Xeon processor 7400 Series\r\n"},
    {0xAF, u"Multi-Core Intel Xeon processor 7400 Series\r\n"},
    {0xB0, u"Pentium III Xeon processor\r\n"},
    {0xB1, u"Pentium III Processor with Intel SpeedStep Technology\r\n"},
    {0xB2, u"Pentium 4 processor\r\n"},
    {0xB3, u"Intel Xeon processor\r\n"},
    {0xB4, u"AS400 Family\r\n"},
    {0xB5, u"Intel Xeon processor MP\r\n"},
    {0xB6, u"AMD Athlon XP Processor Family\r\n"},
    {0xB7, u"AMD Athlon MP Processor Family\r\n"},
    {0xB8, u"Intel Itanium 2 processor\r\n"},
    {0xB9, u"Intel Pentium M processor\r\n"},
    {0xBA, u"Intel Celeron D processor\r\n"},
    {0xBB, u"Intel Pentium D processor\r\n"},
    {0xBC, u"Intel Pentium Processor Extreme Edition\r\n"},
    {0xBD, u"Intel Core Solo Processor\r\n"},
    {0xBF, u"Intel Core 2 Duo Processor\r\n"},
    {0xC0, u"Intel Core 2 Solo processor\r\n"},
    {0xC1, u"Intel Core 2 Extreme processor\r\n"},
    {0xC2, u"Intel Core 2 Quad processor\r\n"},
    {0xC3, u"Intel Core 2 Extreme mobile processor\r\n"},
    {0xC4, u"Intel Core 2 Duo mobile processor\r\n"},
    {0xC5, u"Intel Core 2 Solo mobile processor\r\n"},
    {0xC6, u"Intel Core i7 processor\r\n"},
    {0xC7, u"Dual-Core Intel Celeron processor\r\n"},
    {0xC8, u"IBM390 Family\r\n"},
    {0xC9, u"G4\r\n"},
    {0xCA, u"G5\r\n"},
    {0xCB, u"ESA/390 G6\r\n"},
    {0xCC, u"z/Architecture base\r\n"},
    {0xCD, u"Intel Core i5 processor\r\n"},
    {0xCE, u"Intel Core i3 processor\r\n"},
    {0xD2, u"ViaC7M\r\n"},
    {0xD3, u"ViaC7D\r\n"},
    {0xD4, u"ViaC7\r\n"},
    {0xD5, u"Eden\r\n"},
    {0xD6, u"Multi-Core Intel Xeon processor\r\n"},
    {0xD7, u"Dual-Core Intel Xeon processor 3xxx Series\r\n"},
    {0xD8, u"Quad-Core Intel Xeon processor 3xxx Series\r\n"},
    {0xDA, u"Dual-Core Intel Xeon processor 5xxx Series\r\n"},
    {0xDB, u"Quad-Core Intel Xeon processor 5xxx Series\r\n"},
    {0xDD, u"Dual-Core Intel Xeon processor 7xxx Series\r\n"},
    {0xDE, u"Quad-Core Intel Xeon processor 7xxx Series\r\n"},
    {0xDF, u"Multi-Core Intel Xeon processor 7xxx Series\r\n"},
    {0xE0, u"Multi-Core Intel Xeon processor 3400 Series\r\n"},
    {0xE4, u"AMD Opteron 3000 Series Processor\r\n"},
    {0xE5, u"AMD Sempron II Processor Family\r\n"},
    {0xE6, u"Embedded AMD Opteron Quad-Core Processor Family\r\n"},
    {0xE7, u"AMD Phenom Triple-Core Processor Family\r\n"},
    {0xE8, u"AMD Turion Ultra Dual-Core Mobile Processor Family\r\n"},
    {0xE9, u"AMD Turion Dual-Core Mobile Processor Family\r\n"},
    {0xEA, u"AMD Athlon Dual-Core Processor Family\r\n"},
    {0xEB, u"AMD Sempron SI Processor Family\r\n"},
    {0xEC, u"AMD Phenom II Processor Family\r\n"},
    {0xED, u"AMD Athlon II Processor Family\r\n"},
    {0xEE, u"Six-Core AMD Opteron Processor Family\r\n"},
    {0xEF, u"AMD Sempron M Processor Family\r\n"},
    {0xFA, u"i860\r\n"},
    {0xFB, u"i960\r\n"},
};

// Families whose numbers do not fit in a byte, from 0x100 to 0x1F4, with wide gaps. The one-byte
// codes are not repeated here, so a 16-bit field holding 0xC6 finds nothing in this table even
// though kFamilies knows that number.
constexpr Family kFamilies2[] = {
    {0x100, u"ARMv7\r\n"},
    {0x101, u"ARMv8\r\n"},
    {0x104, u"SH-3\r\n"},
    {0x105, u"SH-4\r\n"},
    {0x118, u"ARM\r\n"},
    {0x119, u"StrongARM\r\n"},
    {0x12C, u"6x86\r\n"},
    {0x12D, u"MediaGX\r\n"},
    {0x12E, u"MII\r\n"},
    {0x140, u"WinChip\r\n"},
    {0x15E, u"DSP\r\n"},
    {0x1F4, u"Video Processor\r\n"},
};

// Walks the table from the start and returns the name of the first equal value. It compares single
// values and has no ranges, and it does not depend on the rows being sorted. Count must be the
// number of elements in Table, since nothing else stops the loop.
const CHAR16* FindFamily(const Family* Table, UINTN Count, UINT16 Value) {
  for (UINTN i = 0; i < Count; ++i)
    if (Table[i].Value == Value) return Table[i].Name;
  // A miss is reported as null and not as a ready text, unlike LookupValueName, so the result has
  // to be checked before it is printed.
  return nullptr;
}

}  // namespace

// These handles are what code outside the unnamed namespace uses, since the arrays themselves are
// private to it. The array is the sole argument to Values, so the entry count follows the rows and
// adding a row needs no change here. A new table needs a line here and, because a namespace-level
// const is internal by default, an earlier extern declaration to be visible elsewhere. The arrays
// have static storage, so they stay valid for the whole run.
const ValueTable kStructureTypes = Values(kStructureTypesT), kChassisTypes = Values(kChassisTypesT),
                 kChassisStates = Values(kChassisStatesT), kChassisSecurity = Values(kChassisSecurityT),
                 kWakeupTypes = Values(kWakeupTypesT), kBoardTypes = Values(kBoardTypesT),
                 kProcessorTypes = Values(kProcessorTypesT), kProcessorUpgrades = Values(kProcessorUpgradesT),
                 kDetectMethods = Values(kDetectMethodsT), kInterleave = Values(kInterleaveT),
                 kConnectorTypes = Values(kConnectorTypesT), kPortTypes = Values(kPortTypesT),
                 kSlotTypes = Values(kSlotTypesT), kSlotWidths = Values(kSlotWidthsT),
                 kSlotUsages = Values(kSlotUsagesT), kSlotLengths = Values(kSlotLengthsT),
                 kOnboardTypes = Values(kOnboardTypesT), kCacheEcc = Values(kCacheEccT),
                 kCacheTypes = Values(kCacheTypesT), kCacheAssociativity = Values(kCacheAssociativityT),
                 kArrayLocations = Values(kArrayLocationsT), kArrayUses = Values(kArrayUsesT),
                 kArrayEcc = Values(kArrayEccT), kFormFactors = Values(kFormFactorsT),
                 kMemoryTypes = Values(kMemoryTypesT), kErrorTypes = Values(kErrorTypesT),
                 kGranularity = Values(kGranularityT), kOperation = Values(kOperationT),
                 kPointingTypes = Values(kPointingTypesT), kPointingInterfaces = Values(kPointingInterfacesT),
                 kChemistry = Values(kChemistryT), kProbeLocations = Values(kProbeLocationsT),
                 kProbeStatus = Values(kProbeStatusT), kCoolingTypes = Values(kCoolingTypesT),
                 kCurrentLocations = Values(kCurrentLocationsT), kManagementTypes = Values(kManagementTypesT),
                 kManagementAddressTypes = Values(kManagementAddressTypesT), kChannelTypes = Values(kChannelTypesT),
                 kBmcTypes = Values(kBmcTypesT), kHostInterfaceTypes = Values(kHostInterfaceTypesT),
                 kLogTypes = Values(kLogTypesT), kDataFormats = Values(kDataFormatsT),
                 kManagementTypesSel = Values(kManagementTypesSelT);
// The masks get a type of their own because their rows hold a bit number where a value row holds a
// low and a high bound. Adding a field means choosing the right group: 0x04 looked up as a value
// is one name, but as a mask it is bit 2.
const BitTable kBoardFeatures = Bits(kBoardFeaturesT), kProcessorCharacteristics = Bits(kProcessorCharacteristicsT),
               kCorrectCapability = Bits(kCorrectCapabilityT), kMemorySpeed = Bits(kMemorySpeedT),
               kModuleVoltage = Bits(kModuleVoltageT), kModuleTypes = Bits(kModuleTypesT),
               kModuleErrors = Bits(kModuleErrorsT), kSramTypes = Bits(kSramTypesT), kSlotChar1 = Bits(kSlotChar1T),
               kSlotChar2 = Bits(kSlotChar2T), kTypeDetail = Bits(kTypeDetailT), kPostFirst = Bits(kPostFirstT),
               kPostSecond = Bits(kPostSecondT);

// Found by position: the index is the bit number, so element 7 is PCI and element 11 is the
// upgradeable BIOS. The two reserved texts at the front keep the other rows in step and cannot be
// removed. Leaving out a row would still compile, but the later names would move down by one bit
// and the last element would be null. The texts end in their own line break, so they are not meant
// for the value lookup, which adds one.
const CHAR16* const kBiosCharacteristics[32] = {
    u" Reserved bit\r\n",
    u" Reserved bit\r\n",
    u" Unknown\r\n",
    u" BIOS Characteristics are not supported\r\n",
    u" ISA is supported\r\n",
    u" MCA is supported\r\n",
    u" EISA is supported\r\n",
    u" PCI is supported\r\n",
    u" PC card (PCMCIA) is supported\r\n",
    u" Plug and Play is supported\r\n",
    u" APM is supported\r\n",
    u" BIOS is Upgradeable (Flash)\r\n",
    u" BIOS shadowing is allowed\r\n",
    u" VL-VESA is supported\r\n",
    u" ESCD support is available\r\n",
    u" Boot from CD is supported\r\n",
    u" Selectable boot is supported\r\n",
    u" BIOS ROM is socketed\r\n",
    u" Boot from PC card (PCMCIA) is supported\r\n",
    u" EDD specification is supported\r\n",
    u" Int 13h - Japanese floppy for NEC 9800 1.2 MB (3.5\", 1K bytes/sector, 360 RPM) is supported\r\n",
    u" Int 13h - Japanese floppy for Toshiba 1.2 MB (3.5\", 360 RPM) is supported\r\n",
    u" Int 13h - 5.25\" / 360 KB floppy services are supported\r\n",
    u" Int 13h - 5.25\" /1.2 MB floppy services are supported\r\n",
    u" Int 13h - 3.5\" / 720 KB floppy services are supported\r\n",
    u" Int 13h - 3.5\" / 2.88 MB floppy services are supported\r\n",
    u" Int 5h, print screen Service is supported\r\n",
    u" Int 9h, 8042 keyboard services are supported\r\n",
    u" Int 14h, serial services are supported\r\n",
    u" Int 17h, printer services are supported\r\n",
    u" Int 10h, CGA/Mono Video Services are supported\r\n",
    u" NEC PC-98\r\n",
};

// Again indexed by bit number, with one text for each of the eight bits of the byte: 0x03 stands
// for elements 0 and 1, ACPI and USB legacy support.
const CHAR16* const kBiosExtension1[8] = {
    u" ACPI is supported\r\n",
    u" USB Legacy is supported\r\n",
    u" AGP is supported\r\n",
    u" I2O boot is supported\r\n",
    u" LS-120 SuperDisk boot is supported\r\n",
    u" ATAPI ZIP drive boot is supported\r\n",
    u" 1394 boot is supported\r\n",
    u" Smart battery is supported\r\n",
};

// Five elements for bits 0 to 4, so a loop over this byte must stop at 5 and not at 8, as reading
// elements 5 to 7 would run past the end. Bit 3 is UEFI support and bit 4 marks a virtual machine.
const CHAR16* const kBiosExtension2[5] = {
    u" BIOS Boot Specification is supported\r\n",
    u" Function key-initiated network service boot is supported\r\n",
    u" Enable targeted content distribution\r\n",
    u" UEFI Specification is supported\r\n",
    u" SMBIOS table describes a virtual machine\r\n",
};

// Returns the name line for a one-byte family code, or null if kFamilies has no such row. For
// example 0xC6 gives "Intel Core i7 processor" with its line break included.
const CHAR16* ProcessorFamily(UINT8 Value) {
  // The division gives the number of rows and works because kFamilies is an array here. With a
  // pointer it would give a wrong count. Value widens to 16 bits without change.
  return FindFamily(kFamilies, sizeof(kFamilies) / sizeof(kFamilies[0]), Value);
}
// The same search over the 16-bit families: 0x101 gives the "ARMv8" line. It does not fall back to
// kFamilies, so a number below 0x100 returns null here and has to go through ProcessorFamily.
const CHAR16* ProcessorFamily2(UINT16 Value) {
  return FindFamily(kFamilies2, sizeof(kFamilies2) / sizeof(kFamilies2[0]), Value);
}

}  // namespace names
}  // namespace smbios
