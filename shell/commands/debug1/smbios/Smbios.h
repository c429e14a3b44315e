// smbiosview's parts: the detail level and table version shared by the walk and the decoders,
// the structure decoder, the name tables and the event-log decoder.
#pragma once

#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "shell/commands/debug1/smbios/SmbiosTable.h"

namespace smbios {

enum DetailLevel : UINT8 { ShowNone = 0, ShowOutline = 1, ShowNormal = 2, ShowDetail = 3, ShowAll = 4 };

// Shell-wide: "-a" raises it for the rest of the shell's life.
extern UINT8 gDetailLevel;
// The major and minor version of the entry point whose table is being shown.
extern UINT8 gMajor, gMinor;
inline BOOLEAN VersionAtLeast(UINT8 Major, UINT8 Minor) {
  return gMajor > Major || (gMajor == Major && gMinor >= Minor);
}

const CHAR16* DetailLevelName(UINT8 Level);

// Prints the fields of the structure at Entry; EFI_UNSUPPORTED when its event log cannot be read.
EFI_STATUS RecordDump(const Table& T, const Entry& E, UINT8 Level);

// ---- Names ----
struct ValueNameRange {
  UINT8 Low;
  UINT8 High;
  const CHAR16* Name;
};
struct BitName {
  UINT16 Bit;
  const CHAR16* Name;
};
struct ValueTable {
  const ValueNameRange* Entries;
  UINTN Count;
};
struct BitTable {
  const BitName* Entries;
  UINTN Count;
};
template <UINTN N>
constexpr ValueTable Values(const ValueNameRange (&E)[N]) {
  return {E, N};
}
template <UINTN N>
constexpr BitTable Bits(const BitName (&E)[N]) {
  return {E, N};
}

inline constexpr UINTN kNameBufferSize = 66;
// The first entry naming Value (at most 65 characters) with "\n" into Buffer; the value, or
// "Undefined Value\n" and 0xFF.
UINT8 LookupValueName(const ValueNameRange* Table, UINTN Count, CHAR16* Buffer, UINT8 Value);
// The names of the set bits, " | " between them; "No Info" when none; left-over bits reported.
VOID SmbiosBitNames(const BitName* Table, UINTN Count, UINT32 Value);
// The name of Value from the table, printed.
VOID PrintValueName(ValueTable Table, UINT8 Value);

// The tables, by field.
namespace names {
extern const ValueTable kStructureTypes, kChassisTypes, kChassisStates, kChassisSecurity, kWakeupTypes, kBoardTypes,
    kProcessorTypes, kProcessorUpgrades, kDetectMethods, kInterleave, kConnectorTypes, kPortTypes, kSlotTypes,
    kSlotWidths, kSlotUsages, kSlotLengths, kOnboardTypes, kCacheEcc, kCacheTypes, kCacheAssociativity, kArrayLocations,
    kArrayUses, kArrayEcc, kFormFactors, kMemoryTypes, kErrorTypes, kGranularity, kOperation, kPointingTypes,
    kPointingInterfaces, kChemistry, kProbeLocations, kProbeStatus, kCoolingTypes, kCurrentLocations,
    kManagementTypes, kManagementAddressTypes, kChannelTypes, kBmcTypes, kHostInterfaceTypes, kLogTypes,
    kDataFormats, kManagementTypesSel;
extern const BitTable kBoardFeatures, kProcessorCharacteristics, kCorrectCapability, kMemorySpeed, kModuleVoltage,
    kModuleTypes, kModuleErrors, kSramTypes, kSlotChar1, kSlotChar2, kTypeDetail, kPostFirst, kPostSecond;
extern const CHAR16* const kBiosCharacteristics[32];
extern const CHAR16* const kBiosExtension1[8];
extern const CHAR16* const kBiosExtension2[5];
// The processor family name of the byte (a line), or NULL.
const CHAR16* ProcessorFamily(UINT8 Family);
// The name of a second family field value (a line), or NULL.
const CHAR16* ProcessorFamily2(UINT16 Family);
}  // namespace names

// ---- Event log ----
// The type 15 structure's fields, and at the detail levels its log.
EFI_STATUS EventLogDump(const Table& T, const Entry& E, UINT8 Level);
// The enumerated-field line: Heading, then nothing (level 0), raw (1, 2) or the name.
VOID EnumLine(EFI_STRING_ID Heading, ValueTable Table, UINT8 Value, UINT8 Level);
VOID SystemManagementTypeLine(UINT32 Value);

}  // namespace smbios

#define SMBIOS_PRINT(Id, ...) DEBUG1_PRINT(Id __VA_OPT__(, ) __VA_ARGS__)
#define SMBIOS_TEXT(...) PrintFormatted(-1, -1, __VA_ARGS__)
