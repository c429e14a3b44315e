// The PCI class codes' names (base class, subclass, programming interface), as the PCI Code
// and ID Assignment specification gives them.
#include "shell/commands/debug1/Pci.h"

namespace {

// Turns the three class code bytes of a PCI function into text such as "Mass Storage Controller -
// Serial ATA controller - AHCI 1.0". The names form a tree of constant tables: a base class row
// points to a subclass table, and a subclass row may point to an interface table.
// PciPrintClassName goes down one level per byte with Find, and a level without a match prints as
// UNDEFINED, as do those below it. Each table ends in a row with a null name, which Find needs in
// order to stop. Interface tables come first, since a table must be declared before a row can
// point to it.
struct ClassRow {
  // The byte value this row matches at its level. It is 0 in the closing rows too, and 0x00 is
  // also a real code, so the end of a table can't be told from Code.
  UINT8 Code;
  // A null name marks the closing row. A real row must therefore have a name, or Find would stop
  // there and hide the rows after it.
  const CHAR16* Name;
  // The table for the next lower byte, or null when no names exist below this row. Find accepts
  // the null and reports no match.
  const ClassRow* Next;
};

// Interfaces of subclass 0x00 under display controllers; the other display subclasses have no
// interface table.
constexpr ClassRow kVga[] = {{0x00, u"VGA compatible", nullptr}, {0x01, u"8514 compatible", nullptr}, {0, nullptr, nullptr}};
// Matches interface 0x00 alone. A controller that reports another value, for example 0x8A, gets
// UNDEFINED as its interface.
constexpr ClassRow kIde[] = {{0x00, u"", nullptr}, {0, nullptr, nullptr}};
// Interfaces of Serial ATA controllers: bytes 01 06 01, from the base class down, end at the AHCI
// row.
constexpr ClassRow kSata[] = {{0x00, u"Vendor specific", nullptr},
                              {0x01, u"AHCI 1.0", nullptr},
                              {0x02, u"Serial Storage Bus", nullptr},
                              {0, nullptr, nullptr}};
constexpr ClassRow kSas[] = {{0x00, u"", nullptr}, {0x01, u"Serial Storage Bus", nullptr}, {0, nullptr, nullptr}};
// Interfaces of non-volatile memory controllers. An NVMe drive reports 01 08 02, so it is found
// through kClass01 row 0x08 and then row 0x02 here.
constexpr ClassRow kNvm[] = {{0x00, u"", nullptr},
                             {0x01, u"NVMHCI", nullptr},
                             {0x02, u"NVM Express", nullptr},
                             {0, nullptr, nullptr}};
// Tells a bridge with subtractive decoding (0x01) from an ordinary PCI-to-PCI bridge (0x00). It
// belongs to subclass 0x04 of kClass06, not to the semi-transparent bridges of 0x09.
constexpr ClassRow kP2p[] = {{0x00, u"", nullptr}, {0x01, u"Subtractive decode", nullptr}, {0, nullptr, nullptr}};
// Here the interface number names the UART register model the port is compatible with. This table
// is private to the file through the unnamed namespace, so another source file can use the same
// name for something else.
constexpr ClassRow kSerial[] = {{0x00, u"Generic XT-compatible", nullptr},
                                {0x01, u"16450-compatible", nullptr},
                                {0x02, u"16550-compatible", nullptr},
                                {0x03, u"16650-compatible", nullptr},
                                {0x04, u"16750-compatible", nullptr},
                                {0x05, u"16850-compatible", nullptr},
                                {0x06, u"16950-compatible", nullptr},
                                {0, nullptr, nullptr}};
// The codes jump from 0x02 to 0x10 and 0x20, so a row's position says nothing about its code; the
// lookup has to compare.
constexpr ClassRow kPic[] = {{0x00, u"Generic 8259", nullptr},
                             {0x01, u"ISA", nullptr},
                             {0x02, u"EISA", nullptr},
                             {0x10, u"IO APIC", nullptr},
                             {0x20, u"IO(x) APIC interrupt controller", nullptr},
                             {0, nullptr, nullptr}};
constexpr ClassRow kFirewire[] = {{0x00, u"IEEE 1394", nullptr}, {0x10, u"1394 OpenHCI", nullptr}, {0, nullptr, nullptr}};
// The host controllers step by 0x10, from UHCI at 0x00 to xHCI at 0x30. 0xFE stands for a USB
// device that is not a host controller, and 0x80 for a controller with no specific interface.
constexpr ClassRow kUsb[] = {{0x00, u"UHCI", nullptr},
                             {0x10, u"OHCI", nullptr},
                             {0x20, u"EHCI", nullptr},
                             {0x30, u"xHCI", nullptr},
                             {0x80, u"No specific programming interface", nullptr},
                             {0xFE, u"(Not Host Controller)", nullptr},
                             {0, nullptr, nullptr}};

// Base class 0x00 is for devices built before class codes were defined, so it separates just
// VGA-compatible devices from the rest.
constexpr ClassRow kClass00[] = {{0x00, u"All devices other than VGA", nullptr},
                                 {0x01, u"VGA-compatible devices", nullptr},
                                 {0, nullptr, nullptr}};
// Five subclasses lead on to an interface table. The others, such as RAID at 0x04, have a null
// Next, so their interface prints as UNDEFINED whatever the byte holds.
constexpr ClassRow kClass01[] = {{0x00, u"SCSI", nullptr},
                                 {0x01, u"IDE controller", kIde},
                                 {0x02, u"Floppy disk controller", nullptr},
                                 {0x03, u"IPI controller", nullptr},
                                 {0x04, u"RAID controller", nullptr},
                                 {0x05, u"ATA controller with ADMA interface", nullptr},
                                 {0x06, u"Serial ATA controller", kSata},
                                 {0x07, u"Serial Attached SCSI (SAS) controller", kSas},
                                 {0x08, u"Non-volatile memory subsystem", kNvm},
                                 {0x80, u"Other mass storage controller", nullptr},
                                 {0, nullptr, nullptr}};
constexpr ClassRow kClass02[] = {{0x00, u"Ethernet controller", nullptr},
                                 {0x01, u"Token ring controller", nullptr},
                                 {0x02, u"FDDI controller", nullptr},
                                 {0x03, u"ATM controller", nullptr},
                                 {0x04, u"ISDN controller", nullptr},
                                 {0x05, u"WorldFip controller", nullptr},
                                 {0x06, u"PICMG 2.14 Multi Computing", nullptr},
                                 {0x07, u"InfiniBand controller", nullptr},
                                 {0x80, u"Other network controller", nullptr},
                                 {0, nullptr, nullptr}};
// Subclass 0x00 covers both VGA and 8514, and its interface byte decides between them through
// kVga.
constexpr ClassRow kClass03[] = {{0x00, u"VGA/8514 controller", kVga},
                                 {0x01, u"XGA controller", nullptr},
                                 {0x02, u"3D controller", nullptr},
                                 {0x80, u"Other display controller", nullptr},
                                 {0, nullptr, nullptr}};
constexpr ClassRow kClass04[] = {{0x00, u"Video device", nullptr},
                                 {0x01, u"Audio device", nullptr},
                                 {0x02, u"Computer Telephony device", nullptr},
                                 {0x03, u"Mixed mode device", nullptr},
                                 {0x80, u"Other multimedia device", nullptr},
                                 {0, nullptr, nullptr}};
constexpr ClassRow kClass05[] = {{0x00, u"RAM memory controller", nullptr},
                                 {0x01, u"Flash memory controller", nullptr},
                                 {0x80, u"Other memory controller", nullptr},
                                 {0, nullptr, nullptr}};
// Subclass 0x04 is the one bridge row with an interface table. A bridge reporting 06 04 01 prints
// as "Bridge Device - PCI/PCI bridge - Subtractive decode".
constexpr ClassRow kClass06[] = {{0x00, u"Host/PCI bridge", nullptr},
                                 {0x01, u"PCI/ISA bridge", nullptr},
                                 {0x02, u"PCI/EISA bridge", nullptr},
                                 {0x03, u"PCI/Micro Channel bridge", nullptr},
                                 {0x04, u"PCI/PCI bridge", kP2p},
                                 {0x05, u"PCI/PCMCIA bridge", nullptr},
                                 {0x06, u"NuBus bridge", nullptr},
                                 {0x07, u"CardBus bridge", nullptr},
                                 {0x08, u"RACEway bridge", nullptr},
                                 {0x09, u"Semi-transparent PCI-to-PCI bridge", nullptr},
                                 {0x0A, u"InfiniBand-to-PCI host bridge", nullptr},
                                 {0x0B, u"Advanced Switching to PCI host bridge", nullptr},
                                 {0x80, u"Other bridge type", nullptr},
                                 {0, nullptr, nullptr}};
// Just the plain serial controller at 0x00 goes on to kSerial; a multiport controller or a modem
// has no interface names here.
constexpr ClassRow kClass07[] = {{0x00, u"Serial controller", kSerial},
                                 {0x01, u"Parallel port", nullptr},
                                 {0x02, u"Multiport serial controller", nullptr},
                                 {0x03, u"Modem", nullptr},
                                 {0x04, u"GPIB (IEEE 488.1/2) controller", nullptr},
                                 {0x05, u"Smart Card", nullptr},
                                 {0x80, u"Other communication device", nullptr},
                                 {0, nullptr, nullptr}};
// Row 0x00 goes on to kPic, where an IO APIC is told from the 8259 types: 08 00 10 ends at "IO
// APIC".
constexpr ClassRow kClass08[] = {{0x00, u"PIC", kPic},
                                 {0x01, u"DMA controller", nullptr},
                                 {0x02, u"System timer", nullptr},
                                 {0x03, u"RTC controller", nullptr},
                                 {0x04, u"Generic PCI Hot-Plug controller", nullptr},
                                 {0x05, u"SD Host controller", nullptr},
                                 {0x06, u"IOMMU", nullptr},
                                 {0x07, u"Root Complex Event Collector", nullptr},
                                 {0x80, u"Other system peripheral", nullptr},
                                 {0, nullptr, nullptr}};
constexpr ClassRow kClass09[] = {{0x00, u"Keyboard controller", nullptr},
                                 {0x01, u"Digitizer (pen)", nullptr},
                                 {0x02, u"Mouse controller", nullptr},
                                 {0x03, u"Scanner controller", nullptr},
                                 {0x04, u"Gameport controller", nullptr},
                                 {0x80, u"Other input controller", nullptr},
                                 {0, nullptr, nullptr}};
constexpr ClassRow kClass0A[] = {{0x00, u"Generic docking station", nullptr},
                                 {0x80, u"Other type of docking station", nullptr},
                                 {0, nullptr, nullptr}};
// Processor families are numbered in groups with gaps (0x02, then 0x10, 0x20 and so on). A new row
// may go anywhere before the closing one.
constexpr ClassRow kClass0B[] = {{0x00, u"386", nullptr},         {0x01, u"486", nullptr},
                                 {0x02, u"Pentium", nullptr},     {0x10, u"Alpha", nullptr},
                                 {0x20, u"PowerPC", nullptr},     {0x30, u"MIPS", nullptr},
                                 {0x40, u"Co-processor", nullptr}, {0x80, u"Other processor", nullptr},
                                 {0, nullptr, nullptr}};
// Two buses have interface tables: IEEE 1394 at 0x00 and USB at 0x03. An xHCI controller reports
// 0C 03 30 and prints as "Serial Bus Controllers - USB - xHCI".
constexpr ClassRow kClass0C[] = {{0x00, u"IEEE 1394", kFirewire},
                                 {0x01, u"ACCESS.bus", nullptr},
                                 {0x02, u"SSA", nullptr},
                                 {0x03, u"USB", kUsb},
                                 {0x04, u"Fibre Channel", nullptr},
                                 {0x05, u"System Management Bus", nullptr},
                                 {0x06, u"InfiniBand", nullptr},
                                 {0x07, u"IPMI", nullptr},
                                 {0x08, u"SERCOS Interface Standard", nullptr},
                                 {0x09, u"CANbus", nullptr},
                                 {0x80, u"Other bus type", nullptr},
                                 {0, nullptr, nullptr}};
// The subclasses fall into blocks: infrared from 0x00, radio from 0x10, 802.11 from 0x20. The
// frequency bands are part of the names, as no interface level follows.
constexpr ClassRow kClass0D[] = {{0x00, u"iRDA compatible controller", nullptr},
                                 {0x01, u"Consumer IR controller", nullptr},
                                 {0x10, u"RF controller", nullptr},
                                 {0x11, u"Bluetooth", nullptr},
                                 {0x12, u"Broadband", nullptr},
                                 {0x20, u"Ethernet (802.11a - 5 GHz)", nullptr},
                                 {0x21, u"Ethernet (802.11b - 2.4 GHz)", nullptr},
                                 {0x80, u"Other type of wireless controller", nullptr},
                                 {0, nullptr, nullptr}};
constexpr ClassRow kClass0E[] = {{0x00, u"I2O Architecture", nullptr}, {0, nullptr, nullptr}};
// The first row is 0x01, not 0x00. A function reporting subclass 0x00 therefore prints the base
// class name followed by UNDEFINED.
constexpr ClassRow kClass0F[] = {{0x01, u"TV", nullptr},
                                 {0x02, u"Audio", nullptr},
                                 {0x03, u"Voice", nullptr},
                                 {0x04, u"Data", nullptr},
                                 {0x80, u"Other satellite communication controller", nullptr},
                                 {0, nullptr, nullptr}};
constexpr ClassRow kClass10[] = {{0x00, u"Network & computing Encrypt/Decrypt", nullptr},
                                 {0x01, u"Entertainment Encrypt/Decrypt", nullptr},
                                 {0x80, u"Other Encrypt/Decrypt", nullptr},
                                 {0, nullptr, nullptr}};
// The long name in row 0x10 is printed in full; nothing here cuts or pads names to a column.
constexpr ClassRow kClass11[] = {{0x00, u"DPIO modules", nullptr},
                                 {0x01, u"Performance Counters", nullptr},
                                 {0x10, u"Communications synchronization plus time and frequency test/measurement", nullptr},
                                 {0x20, u"Management card", nullptr},
                                 {0x80, u"Other DAQ & SP controllers", nullptr},
                                 {0, nullptr, nullptr}};
constexpr ClassRow kClass12[] = {{0x00, u"Processing Accelerator", nullptr}, {0, nullptr, nullptr}};
constexpr ClassRow kClass13[] = {{0x00, u"Non-Essential Instrumentation Function", nullptr}, {0, nullptr, nullptr}};

// The root of the tree, searched with the highest of the three bytes. Codes run without a gap from
// 0x00 to 0x13 and then jump to 0xFF, so 0x14 to 0xFE print as UNDEFINED. Row 0xFF has no subclass
// table, since a device outside the defined classes has nothing further to name.
constexpr ClassRow kBaseClasses[] = {
    {0x00, u"Pre 2.0 device", kClass00},
    {0x01, u"Mass Storage Controller", kClass01},
    {0x02, u"Network Controller", kClass02},
    {0x03, u"Display Controller", kClass03},
    {0x04, u"Multimedia Device", kClass04},
    {0x05, u"Memory Controller", kClass05},
    {0x06, u"Bridge Device", kClass06},
    {0x07, u"Simple Communications Controllers", kClass07},
    {0x08, u"Base System Peripherals", kClass08},
    {0x09, u"Input Devices", kClass09},
    {0x0A, u"Docking Stations", kClass0A},
    {0x0B, u"Processors", kClass0B},
    {0x0C, u"Serial Bus Controllers", kClass0C},
    {0x0D, u"Wireless Controllers", kClass0D},
    {0x0E, u"Intelligent IO Controllers", kClass0E},
    {0x0F, u"Satellite Communications Controllers", kClass0F},
    {0x10, u"Encryption/Decryption Controllers", kClass10},
    {0x11, u"Data Acquisition & Signal Processing Controllers", kClass11},
    {0x12, u"Processing Accelerators", kClass12},
    {0x13, u"Non-Essential Instrumentation", kClass13},
    {0xFF, u"Device does not fit in any defined classes", nullptr},
    {0, nullptr, nullptr},
};

// Scans a table in order and gives the first row with this code, so a duplicate code later in a
// table would never be found. A null Table means the level above had no names below it and counts
// as no match.
const ClassRow* Find(const ClassRow* Table, UINT8 Code) {
  // The name is tested before the code. Without that order, a search for code 0x00 in kClass0F
  // would match the closing row and hand back a null name.
  for (; Table != nullptr && Table->Name != nullptr; ++Table)
    if (Table->Code == Code) return Table;
  // Null covers both an unknown code and a missing table; the caller prints the two alike.
  return nullptr;
}

}  // namespace

// ClassCode must point to three readable bytes in the order of configuration space: interface
// first, subclass next, base class last. No line end is printed, so the caller can put more on the
// same line. With bytes 02 08 01 the lookup takes base 0x01, then subclass 0x08, then interface
// 0x02, and prints "Mass Storage Controller - Non-volatile memory subsystem - NVM Express".
VOID PciPrintClassName(const UINT8* ClassCode, BOOLEAN IncludeInterface) {
  const ClassRow* base = Find(kBaseClasses, ClassCode[2]);
  // A subclass number has a meaning only within its base class, so it is searched in the table of
  // the row just found. With no such row the search is skipped, because there is no Next to
  // follow.
  const ClassRow* sub = base != nullptr ? Find(base->Next, ClassCode[1]) : nullptr;
  const ClassRow* pi = sub != nullptr ? Find(sub->Next, ClassCode[0]) : nullptr;
  // Each level falls back by itself: an unknown subclass of a known base class still prints the
  // base class name.
  const CHAR16* b = base != nullptr ? base->Name : u"UNDEFINED";
  const CHAR16* s = sub != nullptr ? sub->Name : u"UNDEFINED";
  const CHAR16* p = pi != nullptr ? pi->Name : u"UNDEFINED";
  // The interface is looked up in either case and only its printing depends on the flag.
  if (IncludeInterface)
    PrintFormatted(-1, -1, u"%s - %s - %s", b, s, p);
  else
    PrintFormatted(-1, -1, u"%s - %s", b, s);
}
