// The front page's load options: in-memory records of Boot####, Driver####, SysPrep#### and
// PlatformRecovery#### and the variables that hold them with their order variables. Stored
// options are read through the one checked EFI_LOAD_OPTION view the shell's bcfg uses, so both
// tools agree on what is an option.
#pragma once

#include "uefi/Protocol/DevicePath.h"
#include "uefi/SystemTable.h"

inline constexpr UINT32 LoadOptionTypeDriver = 0;
inline constexpr UINT32 LoadOptionTypeSysPrep = 1;
inline constexpr UINT32 LoadOptionTypeBoot = 2;
inline constexpr UINT32 LoadOptionTypePlatformRecovery = 3;
inline constexpr UINT32 LoadOptionTypeMax = 3;

inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;

// Prefixes at 0-3, order-variable names at 4 + type; PlatformRecovery has no order (NULL).
extern const CHAR16* const LoadOptionTypeNames[8];

// OptionNumber of a record that has no variable yet.
inline constexpr UINTN LoadOptionNumberUnassigned = 0x10000;

// Attributes of load-option and order variables, and of PlatformRecovery#### (BS+RT).
inline constexpr UINT32 LoadOptionVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 PlatformRecoveryVariableAttributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct LoadOptionRecord {
  UINTN OptionNumber;
  UINT32 OptionType;
  UINT32 Attributes;
  CHAR16* Description;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  UINT8* OptionalData;  // NULL when OptionalDataSize is 0
  UINT32 OptionalDataSize;
  EFI_GUID VendorGuid;  // set by ReadLoadOption
  EFI_STATUS Status;    // of the last boot attempt
  CHAR16* ExitData;
  UINTN ExitDataSize;
  // The one allocation LoadOptionInit copies the path, the description and the optional data
  // into. A field replaced later by a separate allocation is freed on its own.
  VOID* Storage;
  UINTN StorageSize;
};

// Extended data of the status code a failed variable write raises; the name and the data
// follow the fixed part.
struct VariableWriteFailureData {
  EFI_GUID VendorGuid;
  UINT64 NameSize;
  UINT64 DataSize;
  UINT64 SetVariableStatus;
  UINT32 Attributes;
  UINT32 Reserved;
};
static_assert(sizeof(VariableWriteFailureData) == 48);
static_assert(__builtin_offsetof(VariableWriteFailureData, SetVariableStatus) == 32);
static_assert(__builtin_offsetof(VariableWriteFailureData, Attributes) == 40);

// The error code value of that status code.
inline constexpr UINT32 VariableWriteFailedCode = 0x03058002;

// Name buffer: the longest prefix, four digits and the terminator fit in 21 characters.
inline constexpr UINTN LoadOptionNameLength = 21;

EFI_STATUS LoadOptionInit(LoadOptionRecord* Record, UINTN OptionNumber, UINT32 OptionType, UINT32 Attributes,
                          const CHAR16* Description, const EFI_DEVICE_PATH_PROTOCOL* FilePath,
                          const VOID* OptionalData, UINT32 OptionalDataSize);
EFI_STATUS LoadOptionFree(LoadOptionRecord* Record);
EFI_STATUS LoadOptionArrayFree(LoadOptionRecord* Array, UINTN Count);
// Index of the first record equal to Key (number aside), all ones when none is.
UINTN LoadOptionFind(const LoadOptionRecord* Key, const LoadOptionRecord* Array, UINTN Count);
// A field's former value after the caller replaced it: freed unless it is the record's own copy,
// which goes with the record.
VOID LoadOptionFreeReplaced(const LoadOptionRecord* Record, VOID* Former);

// For many keys looked up among the same records: a hash table over them, built once, so each
// lookup costs a hash of the key and about one comparison. The answers are LoadOptionFind's.
// An index whose table could not be allocated still answers, by LoadOptionFind.
struct LoadOptionIndex {
  const LoadOptionRecord* Array;
  UINTN Count;
  UINTN Mask;
  struct Slot {
    UINT32 Hash;
    UINT32 Position;  // place in Array + 1; 0: empty
  }* Slots;
};
EFI_STATUS LoadOptionIndexBuild(LoadOptionIndex* Index, const LoadOptionRecord* Array, UINTN Count);
UINTN LoadOptionIndexFind(const LoadOptionIndex* Index, const LoadOptionRecord* Key);
VOID LoadOptionIndexFree(LoadOptionIndex* Index);
BOOLEAN ParseLoadOptionName(const CHAR16* Name, UINT32* Type, UINT16* Number);
// "%s%04X" of the type's prefix and Number into Buffer (LoadOptionNameLength characters).
VOID LoadOptionVariableName(CHAR16* Buffer, UINT32 Type, UINTN Number);

// EFI_NOT_FOUND when absent, EFI_INVALID_PARAMETER for a bad name or a malformed option,
// EFI_UNSUPPORTED for a well-formed one with no path (kept, never booted), or the variable
// service's or the pool's failure.
EFI_STATUS ReadLoadOption(const CHAR16* VariableName, const EFI_GUID* VendorGuid, LoadOptionRecord* Record);
EFI_STATUS WriteLoadOption(const LoadOptionRecord* Record);
EFI_STATUS DeleteLoadOption(UINTN OptionNumber, UINT32 OptionType);
// The lowest number with no option variable, not in the type's order and, for Boot, not BootNext's.
EFI_STATUS FindFreeOptionNumber(UINT32 OptionType, UINTN* Number);
// Boot options in BootOrder's order; NULL (Count untouched) without a BootOrder.
LoadOptionRecord* ReadAllLoadOptions(UINTN* Count);
// The same; *Complete is FALSE when an option in the order could not be read this time (no
// memory, a device error), or the order itself could not: the array then lacks options that exist.
LoadOptionRecord* LoadOptionsReadAll(UINTN* Count, BOOLEAN* Complete);
EFI_STATUS AddLoadOptionToOrder(LoadOptionRecord* Record);
EFI_STATUS SetVariableAndReport(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                const VOID* Data);
EFI_STATUS DeleteGlobalVariable(const CHAR16* Name);
