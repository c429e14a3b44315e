// pci -i: the PCI Express capability register by register and the extended capabilities in
// 0x100-0xFFF. Every register is read through one accessor over both buffers, so a
// capability near the end of a buffer is cut short, never read past.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Pci.h"
#include "support/base/String.h"

namespace {

// Prints PCI Express registers as labelled fields. PciExplainExpress goes through a table of
// registers, leaves out the groups that the port type does not have, prints each raw value and
// passes it to the row's explainer, which splits it into fields with Field, Text and Bit.
// PciExplainExtended follows the linked list of extended capabilities, lets ExplainOne print the
// named registers of each, and dumps as many bytes as ExplainOne returns. Nothing at file level is
// written to; the record of visited headers lives in the walk itself.
UINT32 Get(const PciConfigView& V, UINTN Offset, UINTN Width) {
  // Set beforehand because the FALSE of PciConfigGet is dropped here. Callers of Get can't tell a
  // register that was not read from one that holds 0; PciExplainExpress calls PciConfigGet itself
  // where that matters.
  UINT32 v = 0;
  PciConfigGet(V, Offset, Width, &v);
  return v;
}

// "  label:" padded to the value column, then the value.
VOID Field(const CHAR16* Label, UINTN Column, const CHAR16* Format, UINT64 Value) {
  // Counts what the next line prints: two spaces, the label and the colon. "AUX Power Detected(4)"
  // has 21 characters, so length is 24 and column 44 takes 20 spaces. A label that reaches the
  // column gets no space at all, so a longer label needs a larger column in its whole group.
  UINTN length = 2 + WideLength(Label) + 1;
  PrintFormatted(-1, -1, u"  %s:", Label);
  while (length++ < Column) PrintFormatted(-1, -1, u" ");
  // Format also carries the line end. The slot explainers pass formats without a conversion and 0
  // as the value, which then goes unused.
  PrintFormatted(-1, -1, Format, Value);
}
VOID Text(const CHAR16* Label, UINTN Column, const CHAR16* Value) {
  UINTN length = 2 + WideLength(Label) + 1;
  PrintFormatted(-1, -1, u"  %s:", Label);
  while (length++ < Column) PrintFormatted(-1, -1, u" ");
  PrintFormatted(-1, -1, u"%E%s%N\r\n", Value);
}
// The bit number must be below 32, the width of Value. The mask leaves 0 or 1 whatever the higher
// bits hold.
VOID Bit(const CHAR16* Label, UINTN Column, UINT32 Value, UINTN Bit) {
  Field(Label, Column, u"%E%d%N\r\n", (Value >> Bit) & 1);
}

// Indexed by the four-bit port type. The bound of 11 in ExplainCapability must follow the number
// of entries, and the two unknown entries at 2 and 3 keep root port at 4.
constexpr const CHAR16* kPortTypes[] = {u"PCI Express Endpoint",
                                        u"Legacy PCI Express Endpoint",
                                        u"Unknown Type",
                                        u"Unknonw Type",
                                        u"Root Port of PCI Express Root Complex",
                                        u"Upstream Port of PCI Express Switch",
                                        u"Downstream Port of PCI Express Switch",
                                        u"PCI Express to PCI/PCI-X Bridge",
                                        u"PCI/PCI-X to PCI Express Bridge",
                                        u"Root Complex Integrated Endpoint",
                                        u"Root Complex Event Collector"};
// Multipliers for a slot power limit, picked by a two-bit code, so four entries cover every index.
// Value and scale are printed apart: 250 with "0.1x" means 25 watts.
constexpr const CHAR16* kScales[] = {u"1.0x", u"0.1x", u"0.01x", u"0.001x"};

// Sizes are powers of two starting at 128 bytes: code 0 gives 1 << 7 = 128 and code 5 gives 1 <<
// 12 = 4096. Codes 6 and 7 are reserved and print as Unknown. The maximum read request size uses
// the same coding and comes here too.
VOID Payload(const CHAR16* Label, UINT32 Code) {
  if (Code <= 5)
    Field(Label, 44, u"%E%d bytes%N\r\n", UINT64(1) << (Code + 7));
  else
    Text(Label, 44, u"Unknown");
}

// V is the word at offset 2 of the capability. For 0x0142 the version is 2, the port type 4 (root
// port) and the slot bit is set.
VOID ExplainCapability(UINT32 V, UINT32 PortType) {
  Field(u"Capability Version(3:0)", 36, u"%E0x%04x%N\r\n", V & 0xF);
  Text(u"Device/PortType(7:4)", 36, PortType < 11 ? kPortTypes[PortType] : u"Unknown Type");
  // Only a root port (4) or a switch's downstream port (6) can have a slot below it, so the bit is
  // left out for other types.
  if (PortType == 4 || PortType == 6) Bit(u"Slot Implemented(8)", 36, V, 8);
  Field(u"Interrupt Message Number(13:9)", 36, u"%E0x%05x%N\r\n", (V >> 9) & 0x1F);
}

VOID ExplainDeviceCapabilities(UINT32 V, UINT32 PortType) {
  Payload(u"Max_Payload_Size Supported(2:0)", V & 7);
  Field(u"Phantom Functions Supported(4:3)", 44, u"%E%d%N\r\n", (V >> 3) & 3);
  Field(u"Extended Tag Field Supported(5)", 44, u"%E%d-bit Tag field supported%N\r\n", (V & 0x20) ? 8 : 5);
  // Types 0, 1 and 9 are the endpoints: native, legacy and integrated in the root complex. The
  // acceptable latencies and function level reset are defined for them alone.
  const BOOLEAN endpoint = PortType == 0 || PortType == 1 || PortType == 9;
  if (endpoint) {
    // Two three-bit codes with different units. L0s codes 0 to 3 mean 64 to 512 ns (1 << (code +
    // 6)), and 4 to 6 mean 1 to 4 us (1 << (code - 4)). L1 codes 0 to 6 mean 1 to 64 us. Code 7 is
    // "No limit" in both.
    const UINT32 l0s = (V >> 6) & 7, l1 = (V >> 9) & 7;
    if (l0s <= 3)
      Field(u"Endpoint L0s Acceptable Latency(8:6)", 44, u"%EMaximum of %d ns%N\r\n", UINT64(1) << (l0s + 6));
    else if (l0s <= 6)
      Field(u"Endpoint L0s Acceptable Latency(8:6)", 44, u"%EMaximum of %d us%N\r\n", UINT64(1) << (l0s - 4));
    else
      Text(u"Endpoint L0s Acceptable Latency(8:6)", 44, u"No limit");
    if (l1 <= 6)
      Field(u"Endpoint L1 Acceptable Latency(11:9)", 44, u"%EMaximum of %d us%N\r\n", UINT64(1) << l1);
    else
      Text(u"Endpoint L1 Acceptable Latency(11:9)", 44, u"No limit");
  }
  Bit(u"Role-based Error Reporting(15)", 44, V, 15);
  // An upstream switch port (5) receives its power limit in a message from the port above it, so
  // the captured value is shown for that type.
  if (PortType == 5) {
    Field(u"Captured Slot Power Limit Value(25:18)", 44, u"%E0x%02x%N\r\n", (V >> 18) & 0xFF);
    Text(u"Captured Slot Power Limit Scale(27:26)", 44, kScales[(V >> 26) & 3]);
  }
  if (endpoint) Bit(u"Function Level Reset Capability(28)", 44, V, 28);
}

// For 0x2810, relaxed ordering (bit 4) and no snoop (bit 11) are on, payload code 0 gives 128
// bytes and read request code 2 gives 512 bytes.
VOID ExplainDeviceControl(UINT32 V, UINT32 PortType) {
  Bit(u"Correctable Error Reporting Enable(0)", 44, V, 0);
  Bit(u"Non-Fatal Error Reporting Enable(1)", 44, V, 1);
  Bit(u"Fatal Error Reporting Enable(2)", 44, V, 2);
  Bit(u"Unsupported Request Reporting Enable(3)", 44, V, 3);
  Bit(u"Enable Relaxed Ordering(4)", 44, V, 4);
  Payload(u"Max_Payload_Size(7:5)", (V >> 5) & 7);
  Bit(u"Extended Tag Field Enable(8)", 44, V, 8);
  Bit(u"Phantom Functions Enable(9)", 44, V, 9);
  Bit(u"Auxiliary (AUX) Power PM Enable(10)", 44, V, 10);
  Bit(u"Enable No Snoop(11)", 44, V, 11);
  Payload(u"Max_Read_Request_Size(14:12)", (V >> 12) & 7);
  // Bit 15 has this meaning just for a PCI Express to PCI bridge (7), so other types don't show
  // it.
  if (PortType == 7) Bit(u"Bridge Configuration Retry Enable(15)", 44, V, 15);
}

// The port type has no name here because the register looks the same for all types; the parameter
// stays since the table calls every explainer through one signature. Bits 0 to 3 stay set until
// software writes 1 to them, so they may report old errors.
VOID ExplainDeviceStatus(UINT32 V, UINT32) {
  Bit(u"Correctable Error Detected(0)", 44, V, 0);
  Bit(u"Non-Fatal Error Detected(1)", 44, V, 1);
  Bit(u"Fatal Error Detected(2)", 44, V, 2);
  Bit(u"Unsupported Request Detected(3)", 44, V, 3);
  Bit(u"AUX Power Detected(4)", 44, V, 4);
  Bit(u"Transactions Pending(5)", 44, V, 5);
}

// Every rate the link registers encode, 2.5 GT/s (code 1) to 64 GT/s (code 6).
const CHAR16* Speed(UINT32 Code, const CHAR16* Other) {
  static constexpr const CHAR16* kRates[] = {u"2.5 GT/s",  u"5.0 GT/s",  u"8.0 GT/s",
                                             u"16.0 GT/s", u"32.0 GT/s", u"64.0 GT/s"};
  // Code 0 and codes above 6 must not reach the array: 0 would index entry -1. The caller picks
  // the fallback word. Code 4 gives entry 3, "16.0 GT/s".
  return Code >= 1 && Code <= 6 ? kRates[Code - 1] : Other;
}

// The masks on the codes match the array lengths, four entries for two bits and eight for three,
// so no index check is needed. A value ending in 0x103 reads as 8.0 GT/s and x16.
VOID ExplainLinkCapabilities(UINT32 V, UINT32) {
  static constexpr const CHAR16* kAspm[] = {u"Not Supported", u"L0s Supported", u"L1 Supported",
                                            u"L0s and L1 Supported"};
  static constexpr const CHAR16* kL0s[] = {u"Less than 64ns",           u"64ns to less than 128ns",
                                           u"128ns to less than 256ns", u"256ns to less than 512ns",
                                           u"512ns to less than 1us",   u"1us to less than 2us",
                                           u"2us-4us",                  u"More than 4us"};
  static constexpr const CHAR16* kL1[] = {u"Less than 1us",          u"1us to less than 2us",
                                          u"2us to less than 4us",   u"4us to less than 8us",
                                          u"8us to less than 16us",  u"16us to less than 32us",
                                          u"32us-64us",              u"More than 64us"};
  Text(u"Maximum Link Speed(3:0)", 54, Speed(V & 0xF, u"Unknown"));
  Field(u"Maximum Link Width(9:4)", 54, u"%Ex%d%N\r\n", (V >> 4) & 0x3F);
  Text(u"Active State Power Management Support(11:10)", 54, kAspm[(V >> 10) & 3]);
  Text(u"L0s Exit Latency(14:12)", 54, kL0s[(V >> 12) & 7]);
  Text(u"L1 Exit Latency(17:15)", 54, kL1[(V >> 15) & 7]);
  Bit(u"Clock Power Management(18)", 54, V, 18);
  Bit(u"Surprise Down Error Reporting Capable(19)", 54, V, 19);
  Bit(u"Data Link Layer Link Active Reporting Capable(20)", 54, V, 20);
  Bit(u"Link Bandwidth Notification Capability(21)", 54, V, 21);
  // The port number is the top byte, so the shift alone isolates it in a 32-bit value.
  Field(u"Port Number(31:24)", 54, u"%E0x%02x%N\r\n", V >> 24);
}

VOID ExplainLinkControl(UINT32 V, UINT32 PortType) {
  static constexpr const CHAR16* kAspm[] = {u"Disabled", u"L0s Entry Enabled", u"L1 Entry Enabled",
                                            u"L0s and L1 Entry Enabled"};
  Text(u"Active State Power Management Control(1:0)", 54, kAspm[V & 3]);
  // The read completion boundary is not shown for switch ports (5 and 6). For the others a set bit
  // 3 means 128 bytes, a clear one 64.
  if (PortType != 5 && PortType != 6)
    Field(u"Read Completion Boundary (RCB)(3)", 54, u"%E%d byte%N\r\n", (V & 8) ? 128 : 64);
  // A link is disabled from its upper end, so endpoints, the upstream switch port and the bridge
  // of type 7 leave this bit out.
  if (PortType != 0 && PortType != 1 && PortType != 5 && PortType != 7 && PortType != 9)
    Bit(u"Link Disable(4)", 54, V, 4);
  Bit(u"Common Clock Configuration(6)", 54, V, 6);
  Bit(u"Extended Synch(7)", 54, V, 7);
  Bit(u"Enable Clock Power Management(8)", 54, V, 8);
  Bit(u"Hardware Autonomous Width Disable(9)", 54, V, 9);
  Bit(u"Link Bandwidth Management Interrupt Enable(10)", 54, V, 10);
  Bit(u"Link Autonomous Bandwidth Interrupt Enable(11)", 54, V, 11);
}

// The state of the link now, against the limits in ExplainLinkCapabilities. The word 0x1042 means
// 5.0 GT/s at x4 with the slot clock in use (bit 12), so a narrower or slower link than the
// maximum shows up by comparing the two.
VOID ExplainLinkStatus(UINT32 V, UINT32) {
  Text(u"Current Link Speed(3:0)", 54, Speed(V & 0xF, u"Reserved"));
  Field(u"Negotiated Link Width(9:4)", 54, u"%Ex%d%N\r\n", (V >> 4) & 0x3F);
  Bit(u"Link Training(11)", 54, V, 11);
  Bit(u"Slot Clock Configuration(12)", 54, V, 12);
  Bit(u"Data Link Layer Link Active(13)", 54, V, 13);
  Bit(u"Link Bandwidth Management Status(14)", 54, V, 14);
  Bit(u"Link Autonomous Bandwidth Status(15)", 54, V, 15);
}

VOID ExplainSlotCapabilities(UINT32 V, UINT32) {
  Bit(u"Attention Button Present(0)", 54, V, 0);
  Bit(u"Power Controller Present(1)", 54, V, 1);
  Bit(u"MRL Sensor Present(2)", 54, V, 2);
  Bit(u"Attention Indicator Present(3)", 54, V, 3);
  Bit(u"Power Indicator Present(4)", 54, V, 4);
  Bit(u"Hot-Plug Surprise(5)", 54, V, 5);
  Bit(u"Hot-Plug Capable(6)", 54, V, 6);
  // The limit lies across a byte border, in bits 14 to 7: a register value of 0xC80 gives 0x19, or
  // 25 watts when the scale is 1.0x.
  Field(u"Slot Power Limit Value(14:7)", 54, u"%E0x%02x%N\r\n", (V >> 7) & 0xFF);
  Text(u"Slot Power Limit Scale(16:15)", 54, kScales[(V >> 15) & 3]);
  Bit(u"Electromechanical Interlock Present(17)", 54, V, 17);
  Bit(u"No Command Completed Support(18)", 54, V, 18);
  // The slot number fills the top 13 bits, so no mask is needed after the shift.
  Field(u"Physical Slot Number(31:19)", 54, u"%E%d%N\r\n", V >> 19);
}

VOID ExplainSlotControl(UINT32 V, UINT32) {
  // Both indicators share this two-bit coding, in which 0 is not a valid setting.
  static constexpr const CHAR16* kIndicator[] = {u"Reserved", u"On", u"Blink", u"Off"};
  Bit(u"Attention Button Pressed Enable(0)", 54, V, 0);
  Bit(u"Power Fault Detected Enable(1)", 54, V, 1);
  Bit(u"MRL Sensor Changed Enable(2)", 54, V, 2);
  Bit(u"Presence Detect Changed Enable(3)", 54, V, 3);
  Bit(u"Command Completed Interrupt Enable(4)", 54, V, 4);
  Bit(u"Hot-Plug Interrupt Enable(5)", 54, V, 5);
  Text(u"Attention Indicator Control(7:6)", 54, kIndicator[(V >> 6) & 3]);
  Text(u"Power Indicator Control(9:8)", 54, kIndicator[(V >> 8) & 3]);
  // The sense is reversed: a set bit switches the slot's power off.
  Field(u"Power Controller Control(10)", 54, (V & 0x400) ? u"%EPower Off%N\r\n" : u"%EPower On%N\r\n", 0);
  Bit(u"Electromechanical Interlock Control(11)", 54, V, 11);
  Bit(u"Data Link Layer State Changed Enable(12)", 54, V, 12);
}

// Uses column 41 because its longest label, with the indent and colon, takes 40 characters. Bits 5
// to 7 are present states rather than events, so they print as words instead of 0 or 1.
VOID ExplainSlotStatus(UINT32 V, UINT32) {
  Bit(u"Attention Button Pressed(0)", 41, V, 0);
  Bit(u"Power Fault Detected(1)", 41, V, 1);
  Bit(u"MRL Sensor Changed(2)", 41, V, 2);
  Bit(u"Presence Detect Changed(3)", 41, V, 3);
  Bit(u"Command Completed(4)", 41, V, 4);
  Field(u"MRL Sensor State(5)", 41, (V & 0x20) ? u"%EMRL  Opened%N\r\n" : u"%EMRL  Closed%N\r\n", 0);
  Field(u"Presence Detect State(6)", 41, (V & 0x40) ? u"%ECard Present in slot%N\r\n" : u"%ESlot Empty%N\r\n", 0);
  Field(u"Electromechanical Interlock Status(7)", 41,
        (V & 0x80) ? u"%EElectromechanical Interlock Engaged%N\r\n" : u"%EElectromechanical Interlock Disengaged%N\r\n",
        0);
  Bit(u"Data Link Layer State Changed(8)", 41, V, 8);
}

VOID ExplainRootControl(UINT32 V, UINT32) {
  Bit(u"System Error on Correctable Error Enable(0)", 48, V, 0);
  Bit(u"System Error on Non-Fatal Error Enable(1)", 48, V, 1);
  Bit(u"System Error on Fatal Error Enable(2)", 48, V, 2);
  Bit(u"PME Interrupt Enable(3)", 48, V, 3);
  Bit(u"CRS Software Visibility Enable(4)", 48, V, 4);
}

VOID ExplainRootCapabilities(UINT32 V, UINT32) { Bit(u"CRS Software Visibility(0)", 48, V, 0); }

VOID ExplainRootStatus(UINT32 V, UINT32) {
  // The ID of the function that sent the power management event: bus in bits 15 to 8, device in 7
  // to 3, function in 2 to 0. 0x0100 is bus 1, device 0, function 0.
  Field(u"PME Requester ID(15:0)", 48, u"%E0x%04x%N\r\n", V & 0xFFFF);
  Bit(u"PME Status(16)", 48, V, 16);
  // Pending means that another event waits behind the one reported by PME Status.
  Bit(u"PME Pending(17)", 48, V, 17);
}

// One register of the capability. PciExplainExpress uses a row to decide whether to show it, where
// to read it, and who explains it.
struct PcieExplainRow {
  EFI_STRING_ID Id;
  // Counted from the start of the capability, not of configuration space.
  UINTN Offset;
  // The power of two of the byte count, so the reader computes 1 << Width: 0 gives 1 byte, 1 gives
  // 2 and 2 gives 4.
  UINT32 Width;  // 0 byte, 1 word, 2 doubleword
  // Null for a register with no fields to split; its raw value is then all that is printed.
  VOID (*Explainer)(UINT32 Value, UINT32 PortType);
  UINT32 Group;  // 0 common, 1 device, 2 link, 3 slot, 4 root, 5 end
};

// Rows are printed in this order. The last row must keep group 5, since the loop has no other end
// mark. The word at offset 30 goes to ExplainRootCapabilities.
constexpr PcieExplainRow kPcieExplainTable[] = {
    {STR_PCIEX_CAPID, 0, 0, nullptr, 0},
    {STR_PCIEX_NEXTCAP_PTR, 1, 0, nullptr, 0},
    {STR_PCIEX_CAP_REGISTER, 2, 1, ExplainCapability, 0},
    {STR_PCIEX_DEVICE_CAP, 4, 2, ExplainDeviceCapabilities, 1},
    {STR_PCIEX_DEVICE_CONTROL, 8, 1, ExplainDeviceControl, 1},
    {STR_PCIEX_DEVICE_STATUS, 10, 1, ExplainDeviceStatus, 1},
    {STR_PCIEX_LINK_CAPABILITIES, 12, 2, ExplainLinkCapabilities, 2},
    {STR_PCIEX_LINK_CONTROL, 16, 1, ExplainLinkControl, 2},
    {STR_PCIEX_LINK_STATUS, 18, 1, ExplainLinkStatus, 2},
    {STR_PCIEX_SLOT_CAPABILITIES, 20, 2, ExplainSlotCapabilities, 3},
    {STR_PCIEX_SLOT_CONTROL, 24, 1, ExplainSlotControl, 3},
    {STR_PCIEX_SLOT_STATUS, 26, 1, ExplainSlotStatus, 3},
    {STR_PCIEX_ROOT_CONTROL, 28, 1, ExplainRootControl, 4},
    {STR_PCIEX_RSVDP, 30, 1, ExplainRootCapabilities, 4},
    {STR_PCIEX_ROOT_STATUS, 32, 2, ExplainRootStatus, 4},
    {0, 0, 0, nullptr, 5},
};

// ---- Extended capabilities ----

struct ExtField {
  const CHAR16* Name;
  // Counted from the capability's own header, which takes bytes 0 to 3, so the first register is
  // at 4.
  UINT16 Offset;
  UINT8 Width;  // bytes read: 1, 2, 4 or 8
  // Picks the print format separately from Width. A value other than 2, 4 or 16 prints with eight
  // digits.
  UINT8 Digits;  // printed digits: 2, 4, 8 or 16
};

VOID PrintExtField(const PciConfigView& V, UINTN Base, const ExtField& F) {
  UINT64 value = 0;
  // The accessor gives at most four bytes, so an 8-byte register is put together from two reads,
  // low half first. The cast before the shift is needed, as shifting a 32-bit value by 32 is
  // undefined.
  if (F.Width == 8) {
    value = UINT64(Get(V, Base + F.Offset, 4)) | (UINT64(Get(V, Base + F.Offset + 4, 4)) << 32);
  } else {
    value = Get(V, Base + F.Offset, F.Width);
  }
  PrintFormatted(-1, -1, u"    %-31s", F.Name);
  switch (F.Digits) {
    case 2: PrintFormatted(-1, -1, u"%02x\r\n", value); break;
    case 4: PrintFormatted(-1, -1, u"%04x\r\n", value); break;
    case 16: PrintFormatted(-1, -1, u"%16lx\r\n", value); break;
    default: PrintFormatted(-1, -1, u"%08x\r\n", value); break;
  }
}

// The array length is deduced from the argument, so a field table needs no count or closing row.
template <UINTN N>
VOID PrintExtFields(const PciConfigView& V, UINTN Base, const ExtField (&Fields)[N]) {
  for (const ExtField& f : Fields) PrintExtField(V, Base, f);
}

// The last register ends at 68 + 4 = 72, the size ExplainOne returns for this capability. A
// register added at the end needs a larger size there as well.
constexpr ExtField kAer[] = {
    {u"UncorrectableErrorStatus", 4, 4, 8},   {u"UncorrectableErrorMask", 8, 4, 8},
    {u"UncorrectableErrorSeverity", 12, 4, 8}, {u"CorrectableErrorStatus", 16, 4, 8},
    {u"CorrectableErrorMask", 20, 4, 8},       {u"AdvancedErrorCapAndControl", 24, 4, 8},
    {u"HeaderLog1", 28, 4, 8},                 {u"HeaderLog2", 32, 4, 8},
    {u"HeaderLog3", 36, 4, 8},                 {u"HeaderLog4", 40, 4, 8},
    {u"RootErrorCommand", 44, 4, 8},           {u"RootErrorStatus", 48, 4, 8},
    {u"ErrorSourceIdentification", 52, 2, 4},  {u"CorrectableErrorSourceIden", 54, 2, 4},
    {u"TlpPrefixLog1", 56, 4, 8},              {u"TlpPrefixLog2", 60, 4, 8},
    {u"TlpPrefixLog3", 64, 4, 8},              {u"TlpPrefixLog4", 68, 4, 8},
};
constexpr ExtField kLinkControl[] = {{u"RootComplexLinkCapabilities", 4, 4, 8},
                                     {u"RootComplexLinkControl", 8, 2, 4},
                                     {u"RootComplexLinkStatus", 10, 2, 4}};
constexpr ExtField kLinkDeclaration[] = {{u"ElementSelfDescription", 4, 4, 8}};
// A single 8-byte number after the header, which makes the capability 12 bytes long.
constexpr ExtField kSerial[] = {{u"SerialNumber", 4, 8, 16}};
constexpr ExtField kPower[] = {{u"DataSelect", 4, 1, 2}, {u"Data", 8, 4, 8}, {u"PowerBudgetCapability", 12, 1, 2}};
constexpr ExtField kAcs[] = {{u"CapabilityRegister", 4, 2, 4}, {u"ControlRegister", 6, 2, 4}};
constexpr ExtField kLtr[] = {{u"MaxSnoopLatency", 4, 2, 4}, {u"MaxNoSnoopLatency", 6, 2, 4}};
constexpr ExtField kAri[] = {{u"AriCapability", 4, 2, 4}, {u"AriControl", 6, 2, 4}};
constexpr ExtField kRcrb[] = {{u"VendorId", 4, 2, 4},
                              {u"DeviceId", 6, 2, 4},
                              {u"RcrbCapabilities", 8, 4, 8},
                              {u"RcrbControl", 12, 4, 4}};
constexpr ExtField kVendor[] = {{u"VendorSpecificHeader", 4, 4, 4}};
constexpr ExtField kDpa[] = {{u"DpaCapability", 4, 4, 8},
                             {u"DpaLatencyIndicator", 8, 4, 8},
                             {u"DpaStatus", 12, 2, 8},
                             {u"DpaControl", 14, 2, 4}};
constexpr ExtField kEventCollector[] = {{u"AssociationBitmap", 4, 4, 4}};
// After two control words come five 8-byte registers, from 8 up to 48, where the dump ends.
constexpr ExtField kMulticast[] = {{u"MultiCastCapability", 4, 2, 4},  {u"MulticastControl", 6, 2, 4},
                                   {u"McBaseAddress", 8, 8, 16},       {u"McReceiveAddress", 16, 8, 16},
                                   {u"McBlockAll", 24, 8, 16},         {u"McBlockUntranslated", 32, 8, 16},
                                   {u"McOverlayBar", 40, 8, 16}};
constexpr ExtField kTph[] = {{u"TphRequesterCapability", 4, 4, 8}, {u"TphRequesterControl", 8, 4, 4}};
constexpr ExtField kSecondary[] = {{u"LinkControl3", 4, 4, 8}, {u"LaneErrorStatus", 8, 4, 8}};

// A dump of Size bytes at Offset, cut at the end of the space.
VOID Dump(const PciConfigView& V, UINTN Indent, UINTN Offset, UINTN Size) {
  // The second buffer holds only the extended space, so nothing can be shown without it or for an
  // offset outside 0x100 to 0xFFF. This check also keeps the subtraction in the next line from
  // wrapping.
  if (V.Extended == nullptr || Offset < 0x100 || Offset >= 0x1000) return;
  // Sizes come from registers on the device and can be larger than the space left. At offset 0xFF8
  // a size of 72 becomes 8.
  if (Size > 0x1000 - Offset) Size = 0x1000 - Offset;
  // Byte 0 of Extended is configuration offset 0x100, hence the subtraction; the dump still shows
  // the real offsets.
  PrintHexDump(Indent, Offset, Size, V.Extended + (Offset - 0x100));
}

// Explains the capability at Offset; the size to dump, 0 when the id is unknown.
UINTN ExplainOne(const PciConfigView& V, UINTN Offset, UINT16 Id, UINTN ExpressCap) {
  switch (Id) {
    case 1:
      PrintFormatted(-1, -1, u"  Advanced Error Reporting\r\n");
      PrintExtFields(V, Offset, kAer);
      return 72;
    case 2:
    // Ids 2 and 8 are the virtual channel capabilities for a single function and for several, and
    // they share one layout.
    case 8: {
      PrintFormatted(-1, -1, u"  Virtual (Multi) Channel Capability\r\n");
      const UINT32 cap1 = Get(V, Offset + 4, 4), cap2 = Get(V, Offset + 8, 4);
      // The low three bits count the channels beyond the first, so at most seven items follow.
      const UINTN items = cap1 & 7;
      PrintFormatted(-1, -1, u"    %-31s%08x\r\n", u"ExtendedVcCount", items);
      PrintExtField(V, Offset, {u"PortCapability1", 4, 4, 8});
      PrintExtField(V, Offset, {u"PortCapability2", 8, 4, 8});
      PrintFormatted(-1, -1, u"    %-31s%08x\r\n", u"ArbitrationTableOffset", cap2 >> 24);
      PrintExtField(V, Offset, {u"PortVcControl", 12, 2, 4});
      PrintExtField(V, Offset, {u"PortVcStatus", 14, 2, 4});
      for (UINTN i = 1; i <= items; ++i) {
        // Resource blocks are 12 bytes each, starting at 16, so item 1 is at 28 and item 2 at 40.
        const UINTN at = Offset + 16 + 12 * i;
        PrintFormatted(-1, -1, u"  Virtual Channel Capability Extended Item[%x]\r\n", i);
        PrintExtField(V, at, {u"ResourceCapability", 0, 4, 8});
        PrintFormatted(-1, -1, u"    %-31s%08x\r\n", u"ArbitrationTableOffset", Get(V, at, 4) >> 24);
        PrintExtField(V, at, {u"ResourceControl", 4, 4, 8});
        PrintExtField(V, at, {u"ResourceStatus", 10, 2, 4});
      }
      // The 16 bytes of common registers, the first channel's 12 and 12 for each further one: with
      // one item, 40 bytes.
      return 28 + 12 * items;
    }
    case 3:
      PrintFormatted(-1, -1, u"  Serial Number\r\n");
      PrintExtFields(V, Offset, kSerial);
      return 12;
    case 4:
      PrintFormatted(-1, -1, u"  Power Budgeting\r\n");
      PrintExtFields(V, Offset, kPower);
      return 16;
    case 5: {
      PrintFormatted(-1, -1, u"  Link Declaration\r\n");
      PrintExtFields(V, Offset, kLinkDeclaration);
      const UINTN entries = (Get(V, Offset + 4, 4) >> 8) & 0xFF;
      for (UINTN i = 1; i <= entries; ++i) {
        PrintFormatted(-1, -1, u"    LinkEntry[%x]\r\n", i);
        PrintExtField(V, Offset + 12 + 4 * (i - 1), {u"", 0, 4, 8});
      }
      return 12 + 4 * entries;
    }
    case 6:
      PrintFormatted(-1, -1, u"  Link Control\r\n");
      PrintExtFields(V, Offset, kLinkControl);
      return 12;
    case 7:
      PrintFormatted(-1, -1, u"  Event Collector Endpoint Association\r\n");
      PrintExtFields(V, Offset, kEventCollector);
      return 8;
    case 10:
      PrintFormatted(-1, -1, u"  RCRB\r\n");
      PrintExtFields(V, Offset, kRcrb);
      return 20;
    case 11:
      PrintFormatted(-1, -1, u"  VendorSpecific\r\n");
      PrintExtFields(V, Offset, kVendor);
      // The top 12 bits of the vendor's header give the length of the whole capability: 0x01810001
      // gives 0x018, or 24 bytes. A length of 0 prints no dump, and Dump cuts one that is too
      // long.
      return Get(V, Offset + 4, 4) >> 20;
    case 13: {
      PrintFormatted(-1, -1, u"  ACS\r\n");
      PrintExtFields(V, Offset, kAcs);
      // Bit 5 says whether egress control is supported. Without it there is no vector, and the
      // capability ends after its two words.
      if ((Get(V, Offset + 4, 2) & 0x20) == 0) return 8;
      for (UINTN i = 1; i <= 32; ++i) {
        PrintFormatted(-1, -1, u"    EgressControlVectorByte[%x]\r\n", i);
        PrintExtField(V, Offset + 8 + (i - 1), {u"", 0, 1, 2});
      }
      return 40;
    }
    case 14:
      PrintFormatted(-1, -1, u"  ARI\r\n");
      PrintExtFields(V, Offset, kAri);
      return 8;
    case 18:
      PrintFormatted(-1, -1, u"  MultiCast Capability\r\n");
      PrintExtFields(V, Offset, kMulticast);
      return 48;
    case 21: {
      // The number of resizable BARs is in bits 7 to 5 of the first control register. Each BAR has
      // a pair of registers 8 bytes apart, so the second pair is at 12 and 16.
      const UINTN entries = (Get(V, Offset + 8, 4) >> 5) & 7;
      for (UINTN i = 1; i <= entries; ++i) {
        PrintFormatted(-1, -1, u"  Resizeable Bar Capability [%x]\r\n", i);
        PrintExtField(V, Offset + 8 * (i - 1), {u"ResizableBarCapability", 4, 4, 8});
        PrintExtField(V, Offset + 8 * (i - 1), {u"ResizableBarControl", 8, 4, 4});
      }
      return 8 * entries;
    }
    case 22: {
      PrintFormatted(-1, -1, u"  DPA\r\n");
      PrintExtFields(V, Offset, kDpa);
      const UINTN last = Get(V, Offset + 4, 4) & 0xF;
      // The field holds the highest substate number and not a count: 3 means four one-byte
      // entries, at 16 to 19.
      for (UINTN i = 1; i <= last + 1; ++i) {
        PrintFormatted(-1, -1, u"    DpaPowerAllocationArray[%x]\r\n", i);
        PrintExtField(V, Offset + 16 + (i - 1), {u"", 0, 1, 2});
      }
      return 16 + last;
    }
    case 23: {
      PrintFormatted(-1, -1, u"  TPH\r\n");
      PrintExtFields(V, Offset, kTph);
      const UINTN entries = (Get(V, Offset + 4, 4) >> 16) & 0x7FF;
      PrintFormatted(-1, -1, u"    TphTable (optional):\r\n");
      Dump(V, 8, Offset + 12, 2 * entries);
      return 12 + 2 * entries;
    }
    case 24:
      PrintFormatted(-1, -1, u"  Latency Tolerance Reporting\r\n");
      PrintExtFields(V, Offset, kLtr);
      return 8;
    case 25: {
      PrintFormatted(-1, -1, u"  Secondary PCI Express Extended Capability\r\n");
      PrintExtFields(V, Offset, kSecondary);
      // The one case that needs another capability: the lane count is the maximum link width from
      // the PCI Express capability's link register at 12. Each lane has two bytes of equalization
      // settings, so 16 lanes make 32 bytes and a size of 44.
      const UINTN lanes = (Get(V, ExpressCap + 12, 4) >> 4) & 0x3F;
      PrintFormatted(-1, -1, u"    EqualizationControl:\r\n");
      Dump(V, 8, Offset + 12, 2 * lanes);
      return 12 + 2 * lanes;
    }
    default:
      PrintFormatted(-1, -1, u"Unknown PCIe extended capability ID (%04xh).  No interpretation available.\r\n", Id);
      // A size of 0 tells the walk to skip the dump; it still goes on to the next capability.
      return 0;
  }
}

}  // namespace

// CapOffset is where the capability starts in the first 256 bytes. The type and slot bit are read
// before the loop because they decide which later registers exist.
VOID PciExplainExpress(const PciConfigView& View, UINTN CapOffset) {
  PrintFormatted(-1, -1, u"\r\nPci Express device capability structure:\r\n");
  // The low byte of the capability register holds the type in its upper half. Bit 8, the slot bit,
  // is bit 0 of the next byte: for 0x0142 the bytes are 42 and 01, giving type 4 with a slot.
  const UINT32 portType = (Get(View, CapOffset + 2, 1) >> 4) & 0xF;
  const BOOLEAN slot = (Get(View, CapOffset + 3, 1) & 1) != 0;
  for (const PcieExplainRow* row = kPcieExplainTable; row->Group != 5; ++row) {
    // Checked before each register, so a break stops the output between registers and never inside
    // one.
    if (ExecutionBreakPending()) return;
    // Integrated endpoints and event collectors (9 and 10) have no link. Slot registers need both
    // a suitable port type and the slot bit, and root registers need a root port. Hiding the rest
    // avoids explaining registers that mean nothing for the type.
    const BOOLEAN wanted = row->Group <= 1 || (row->Group == 2 && portType != 9 && portType != 10) ||
                           (row->Group == 3 && (portType == 4 || portType == 6) && slot) ||
                           (row->Group == 4 && portType == 4);
    if (!wanted) continue;
    UINT32 value = 0;
    // A register beyond what was read is not shown.
    if (!PciConfigGet(View, CapOffset + row->Offset, UINTN(1) << row->Width, &value)) continue;
    DEBUG1_PRINT(row->Id, UINT32(row->Offset), value);
    if (row->Explainer != nullptr) row->Explainer(value, portType);
  }
}

VOID PciExplainExtended(const PciConfigView& View, UINTN CapOffset, BOOLEAN Filter, UINT16 Id) {
  // One bit for each possible header position: headers are four-byte aligned, and 0xF00 bytes hold
  // 960 of them.
  UINT8 seen[960 / 8] = {};
  UINTN offset = 0x100;
  // Marks the header at 0x100, where the walk starts without following a pointer. Without this, a
  // list pointing back to 0x100 would show its first capability twice.
  seen[0] = 1;
  // The count limits the walk to the number of possible headers, in addition to the record of
  // visited ones.
  for (UINTN headers = 0; offset != 0 && headers < 960; ++headers) {
    UINT32 header = 0;
    // Also ends the walk at once when the extended space was not read, before anything is printed.
    if (!PciConfigGet(View, offset, 4, &header)) return;
    // The header holds the id in bits 15 to 0, the version in 19 to 16 and the next offset above:
    // 0x14820001 is id 1, version 2, next at 0x148. An id or version of 0 marks no capability and
    // ends the walk.
    const UINT16 id = UINT16(header & 0xFFFF);
    // All ones: the extended space cannot be reached (no memory-mapped access), nothing is there.
    if (header == 0xFFFFFFFF || id == 0 || ((header >> 16) & 0xF) == 0) return;
    // A filter skips the output but not the walk, and a match does not stop it, so a capability
    // that appears more than once is shown each time.
    if (!Filter || id == Id) {
      const UINTN size = ExplainOne(View, offset, id, CapOffset);
      if (size != 0) Dump(View, 4, offset, size);
    }
    // Done for skipped and unknown capabilities too, as the next offset comes from the header and
    // not from the size ExplainOne returned.
    offset = PciNextExtended(View, offset, seen);
  }
}
