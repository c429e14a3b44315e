// Helpers over the boot and runtime services that every driver-stage image links: pool memory,
// protocols and configuration tables, variables, configuration tokens, languages and
// component names, status codes, task-priority locks and protocol-notify events. The device-path,
// sorting and file-handle helpers have headers of their own, included at the end.
//
// Call UefiImageInit at the image's entry before anything else here.
#pragma once

#include "support/uefi/ConfigDbToken.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Protocols.h"
#include "uefi/Protocol/StatusCode.h"
#include "uefi/SystemTable.h"

// ---- Protocols and configuration tables ----

// Typed HandleProtocol and OpenProtocol: support/uefi/Protocols.h.

// The first interface LocateProtocol gives (no registration key), NULL when absent.
VOID* ProtocolFind(const EFI_GUID* Protocol);
template <class T>
T* ProtocolFind() {
  return static_cast<T*>(ProtocolFind(&ProtocolGuid<T>));
}

// The table stored under Guid in the system table's configuration table: EFI_SUCCESS, or
// EFI_NOT_FOUND with *Table = NULL. NULL arguments give EFI_INVALID_PARAMETER.
EFI_STATUS SystemConfigTableFind(const EFI_GUID* Guid, VOID** Table);

// The first HOB of the HOB list (its phase hand-off HOB), looked up once and kept; NULL while
// the configuration table holds none.
VOID* HobListPointer();

// ---- Configuration tokens ----

// PCD_TOKEN_PROTOCOL, kept once found; looked up again on every call while absent.
PCD_TOKEN_PROTOCOL* PcdInterfaceCached();
// Without the protocol the getters give 0 and the setter EFI_NOT_FOUND.
UINT16 TokenGet16(UINTN TokenNumber);
UINT32 TokenGet32(UINTN TokenNumber);
EFI_STATUS TokenSet32(UINTN TokenNumber, UINT32 Value);

// ---- Variables ----

// Reads a variable into new pool memory. *Value is NULL unless the read works; *Size is the
// last size GetVariable gave (0 when it gave none). Size may be NULL. EFI_OUT_OF_RESOURCES when the buffer cannot be allocated; otherwise the
// status of GetVariable (EFI_NOT_FOUND for an absent variable).
EFI_STATUS VariableReadPool(const CHAR16* Name, const EFI_GUID* VendorGuid, VOID** Value, UINTN* Size);
// The same under EFI_GLOBAL_VARIABLE.
EFI_STATUS GlobalVariableReadPool(const CHAR16* Name, VOID** Value, UINTN* Size);

// A build property of this system: the shell also keeps "debuglasterror".
BOOLEAN DebugPathsActive();

// ---- Languages ----

// Language lists are 8-bit text: RFC 4646 tags separated by ";" or, with Iso639 set, ISO 639-2
// three-letter codes run together ("engfra").
//
// The supported language that the first matching candidate chooses, as a new pool string, or
// NULL. RFC 4646 candidates are tried whole and then cut back at each "-" ("en-GB" finds "en");
// a supported tag matches when it begins with the candidate ("fr" finds "fr-FR"). Empty
// candidates are passed over; a NULL candidate ends the list.
CHAR8* MatchBestLanguageOf(const CHAR8* SupportedLanguages, BOOLEAN Iso639, const CHAR8* const* Candidates,
                           UINTN CandidateCount);
// The same with the candidates as arguments, conventionally ended by nullptr.
template <class... Candidates>
CHAR8* MatchBestLanguage(const CHAR8* SupportedLanguages, BOOLEAN Iso639, Candidates... candidates) {
  const CHAR8* list[sizeof...(Candidates) + 1] = {candidates..., nullptr};
  return MatchBestLanguageOf(SupportedLanguages, Iso639, list, sizeof...(Candidates));
}
// RFC 4646 match of Language (may be NULL), then the "PlatformLang" variable, then the first
// supported tag.
CHAR8* PlatformLanguageMatch(const CHAR8* SupportedLanguages, const CHAR8* Language);

// ---- Component-name tables ----

// One name of a driver in the languages of Language (a ";"-separated list); a table is an
// array of these ended by an entry whose Language is NULL. Each string is a pool copy.
struct ComponentNameEntry {
  CHAR8* Language;
  CHAR16* Name;
};
static_assert(sizeof(ComponentNameEntry) == 16);

// Adds a copy of {Language, Name} to *Table (NULL starts a table). EFI_UNSUPPORTED when the
// language is not among the supported ones, EFI_ALREADY_STARTED when an entry already serves
// it, EFI_INVALID_PARAMETER for NULL arguments, EFI_OUT_OF_RESOURCES (old table kept).
EFI_STATUS ComponentNameTableAdd(const CHAR8* Language, const CHAR8* SupportedLanguages, ComponentNameEntry** Table,
                                 const CHAR16* Name, BOOLEAN Iso639);
// The name serving Language (the table's own string, not a copy). Language must be one of the
// supported entries exactly; an entry's code serves every language it begins ("en" serves
// "en-US"). EFI_UNSUPPORTED otherwise.
EFI_STATUS ComponentNameTableLookup(const CHAR8* Language, const CHAR8* SupportedLanguages,
                                    const ComponentNameEntry* Table, CHAR16** Name, BOOLEAN Iso639);
// Frees every copy and the array; NULL does nothing.
EFI_STATUS ComponentNameTableFree(ComponentNameEntry* Table);

// ---- Status codes ----

// Progress, error and debug codes are always reported in this system.
BOOLEAN StatusCodeReportingEnabled();
// Reports through EFI_STATUS_CODE_PROTOCOL (found on first use, looked up again while absent)
// with instance 0, the image's file GUID as caller id and no data. The code kind is the type's
// low byte, so severity bits pass. EFI_UNSUPPORTED for another kind or without the protocol.
EFI_STATUS StatusCodeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);
// The data type StatusCodeReportEx gives its record when the caller names none: the front
// page reports failed variable writes this way.
inline constexpr EFI_GUID VARIABLE_WRITE_FAILURE_DATA_GUID = {0xf6ee6dbb, 0xd67f, 0x4ea0, {0x8b, 0x96, 0x6a, 0x71, 0xb1, 0x9d, 0x84, 0xad}};
// The same with extended data: an EFI_STATUS_CODE_DATA header (DataType, or
// VARIABLE_WRITE_FAILURE_DATA_GUID when NULL) followed by DataSize bytes. CallerId NULL means
// the image's file GUID. Above TPL_NOTIFY (or when pool fails) the record is built on the
// stack, which takes at most 492 bytes of data (EFI_OUT_OF_RESOURCES beyond).
EFI_STATUS StatusCodeReportEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID* CallerId, const EFI_GUID* DataType, const VOID* Data, UINTN DataSize);

// ---- Task-priority locks ----

inline constexpr UINTN TplLockReleased = 1;
inline constexpr UINTN TplLockAcquired = 2;

// Guards records shared with notify routines by raising the task priority. Not re-entrant.
struct TplLock {
  EFI_TPL Tpl;       // level the lock raises to
  EFI_TPL OwnerTpl;  // level saved when taken, restored at release
  UINTN State;
};

constexpr TplLock TplLockMake(EFI_TPL Tpl) { return TplLock{Tpl, TPL_APPLICATION, TplLockReleased}; }
// Raises to the lock's level and saves the previous one. A lock already held is left alone:
// EFI_ACCESS_DENIED.
EFI_STATUS LockAcquire(TplLock* Lock);
// Restores the saved level. EFI_NOT_STARTED for a lock that is not held.
EFI_STATUS LockRelease(TplLock* Lock);

// ---- Events ----

// A notify-signal event at Tpl that runs Notify(event, Context) for every later installation
// of Protocol, signalled once at once so the routine also sees interfaces installed earlier.
// NULL (nothing left registered) when the event cannot be created or registered.
EFI_EVENT ProtocolNotifyEventCreate(const EFI_GUID* Protocol, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID* Context,
                                    VOID** Registration);

#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/FileHandle.h"
#include "support/uefi/Sort.h"
