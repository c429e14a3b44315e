// The driver-model command set's handlers and what they share: argument helpers, the console
// re-connection and the one-pass relation index over the handle database.
#pragma once

#include "shell/core/CommandSet.h"
#include "shell/core/library/ShellLib.h"
#include "support/uefi/Pool.h"
#include "uefi/SystemTable.h"

extern const CommandSet gDriver1CommandSet;

SHELL_STATUS ConnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DisconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS ReconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS UnloadCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DevicesCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DriversCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DevtreeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS OpeninfoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DhCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DrvcfgCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DrvdiagCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

const CHAR16* Driver1ManualName();

#define DRIVER1_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetDriver1) __VA_OPT__(, ) __VA_ARGS__)
#define DRIVER1_PRINT_IN(Language, Id, ...) \
  PrintHiiString(-1, -1, Language, Id, CommandSetHii(CommandSetDriver1) __VA_OPT__(, ) __VA_ARGS__)

// Connects the devices one console variable names. EFI_NOT_FOUND when nothing was connected
// (a missing or malformed variable included).
EFI_STATUS ConnectConsoleVariable(const CHAR16* Name);
// The six console variables, in the order they are always connected.
VOID ConnectAllConsoles(EFI_STATUS* FirstFailure);

// OtherFailure of Driver1Parse that maps the parse status itself (CommandStatusOf).
inline constexpr SHELL_STATUS kMapParseStatus = ~static_cast<SHELL_STATUS>(0);
// Rebinds the library and parses. A parse failure prints message 2 for an unknown flag
// (SHELL_INVALID_PARAMETER) and otherwise sets *Result to OtherFailure; FALSE either way.
BOOLEAN Driver1Parse(const CHAR16* Name, const OptionTableEntry* Options, BOOLEAN Collation,
                     ParameterPackage** Package, SHELL_STATUS* Result, SHELL_STATUS OtherFailure);
// The handle a hexadecimal handle-number argument names; NULL when it does not parse or names
// nothing.
EFI_HANDLE HandleOfArgument(const CHAR16* Text);
// Positional arguments after the command's own name.
inline UINTN HandleArgumentCount(const ParameterPackage* Package) {
  UINTN n = ParamPositionalCount(Package);
  return n > 0 ? n - 1 : 0;
}
// The status mapping of disconnect, unload and drvdiag.
SHELL_STATUS CommandStatusOf(EFI_STATUS Status);
BOOLEAN HandleHasProtocol(EFI_HANDLE Handle, const EFI_GUID* Guid);
// "-l" as a new 8-bit pool string (NULL without it); FALSE after message 9 for "-l" without a value.
BOOLEAN LanguageOption(const CHAR16* Command, const ParameterPackage* Package, CHAR8** Language);

// The device name the shell gives Handle (pool, NULL when it has none).
CHAR16* DeviceNameOf(EFI_HANDLE Handle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, const CHAR8* Language);

// ---- The relation index ----
// One pass over every handle and every open recorded on its protocols answers all the
// driver-model questions a listing asks: the opens are grouped by the position (slot) of each
// handle they name, so a handle's relations are one walk of its groups, and what a listing
// asks of a handle again (its number, name, traits, path text) is kept by slot.
struct RelationOpen {
  EFI_HANDLE Agent;  // who opened it
  EFI_HANDLE Child;  // the open's controller handle
  UINT32 Attributes;
  UINT32 OnSlot;     // the slot of the handle the protocol is on (always one of the index)
  UINT32 AgentSlot;  // the slots of Agent and Child (HandleCount: outside the index)
  UINT32 ChildSlot;
};

struct RelationIndex {
  EFI_HANDLE* Handles;  // every handle, in the database's order (boot-services pool)
  UINTN HandleCount;
  // Per slot (HandleCount + 1 entries, the last for handles outside the index: no traits).
  UINT32* Traits;
  // Every open by driver or for a child, in the order read (the database's), grouped by the
  // slot of the handle opened on; ByChild and ByAgent hold the positions of the same opens in
  // ByOn grouped by the slot of the child and of the agent. The group of slot i runs from
  // First[i] to First[i + 1]; slot HandleCount groups the opens naming a handle the index does
  // not have. Within a group the opens keep the order they were read in. ByAgent and AgentFirst
  // are NULL in an index built without the protocols kept: a listing of relations by handle.
  RelationOpen* ByOn;
  UINT32* ByChild;
  UINT32* ByAgent;
  UINT32* OnFirst;
  UINT32* ChildFirst;
  UINT32* AgentFirst;
  UINTN OpenCount;
  // Open addressing, made when first asked (pool): a handle's slot plus one, 0 for an empty place.
  UINT32* SlotHash;
  UINTN SlotHashSize;
  // Every handle's protocols as ProtocolsPerHandle gave them (the database's GUIDs), one list
  // after another: slot i's run from GuidFirst[i] to GuidFirst[i + 1] (HandleCount + 1 entries).
  // Both NULL when the build was not asked to keep them.
  // Each list the boot services hand out is freed as soon as it is copied.
  EFI_GUID** Guids;
  UINTN GuidCount;
  UINT32* GuidFirst;
  // Per slot, made when first asked for: RelationNameAt's answer, a driver's name or else the
  // text of the handle's device path (display-only, shortcuts allowed), NameKnown saying which,
  // with the path a text was made from (NULL unless KeepProtocols); and HandleToNumber (0: not
  // asked yet). A handle outside the index has its name kept on Extra.
  CHAR16** Names;
  UINT8* NameKnown;
  EFI_DEVICE_PATH_PROTOCOL** PathsConverted;
  UINT32* Numbers;
  BOOLEAN NumbersRead;  // the numbers the handles had when first asked are in Numbers
  struct RelationExtraName* Extra;
  VOID* Tables;  // the one pool block every per-slot table lies in
};

// NameKnown: not asked yet, a component name (or none and no path either), or the path's text,
// which may also be the path's text without shortcut forms; the index owns either.
inline constexpr UINT8 kNameNotAsked = 0;
inline constexpr UINT8 kNameOwned = 1;
inline constexpr UINT8 kNameIsPath = 2;
inline constexpr UINT8 kNameIsPlainPath = 3;

inline constexpr UINT32 TraitDriverBinding = 0x01;
inline constexpr UINT32 TraitLoadedImage = 0x02;
inline constexpr UINT32 TraitDevicePath = 0x04;
inline constexpr UINT32 TraitConfiguration1 = 0x08;
inline constexpr UINT32 TraitConfiguration2 = 0x10;
inline constexpr UINT32 TraitDiagnostics1 = 0x20;
inline constexpr UINT32 TraitDiagnostics2 = 0x40;
inline constexpr UINT32 TraitComponentName = 0x80;
inline constexpr UINT32 TraitComponentName2 = 0x100;
inline constexpr UINT32 TraitNamingDriver = 0x200;        // a driver of the handle has component names
inline constexpr UINT32 TraitNamingParent = 0x400;        // so has a driver of a parent of the handle
inline constexpr UINT32 TraitProtocolsRead = 0x80000000;  // no protocol: the handle's list was read

// A driver's or controller's configuration and diagnostics: either version counts.
inline BOOLEAN TraitsConfigurable(UINT32 Traits) { return (Traits & (TraitConfiguration1 | TraitConfiguration2)) != 0; }
inline BOOLEAN TraitsDiagnosable(UINT32 Traits) { return (Traits & (TraitDiagnostics1 | TraitDiagnostics2)) != 0; }

// KeepProtocols: each handle's protocol list is kept for the listing (RelationProtocolsAt), and
// the path each path text was made from (RelationPathTextWithoutShortcutsAt); without it the
// opens are not grouped by agent either, and a driver's controllers are found by a walk of
// every open.
EFI_STATUS RelationIndexBuild(RelationIndex* Index, BOOLEAN KeepProtocols = TRUE);
VOID RelationIndexFree(RelationIndex* Index);
// Handle's slot (position in Handles); HandleCount when the index does not have it.
UINTN RelationSlotOf(const RelationIndex* Index, EFI_HANDLE Handle);
// The slot of the handle a listing found at position Hint of its own snapshot of the
// database, which mostly is the index's own order.
inline UINTN RelationSlotNear(const RelationIndex* Index, EFI_HANDLE Handle, UINTN Hint) {
  return Hint < Index->HandleCount && Index->Handles[Hint] == Handle ? Hint : RelationSlotOf(Index, Handle);
}
inline UINT32 RelationTraitsAt(const RelationIndex* Index, UINTN Slot) { return Index->Traits[Slot]; }
// The protocols of the handle at Slot as the index read them (owned by the index); FALSE when
// they could not be read.
inline BOOLEAN RelationProtocolsAt(const RelationIndex* Index, UINTN Slot, EFI_GUID*** Guids, UINTN* Count) {
  if (Slot >= Index->HandleCount || Index->Guids == nullptr || !(Index->Traits[Slot] & TraitProtocolsRead))
    return FALSE;
  *Guids = Index->Guids + Index->GuidFirst[Slot];
  *Count = Index->GuidFirst[Slot + 1] - Index->GuidFirst[Slot];
  return TRUE;
}
UINT32 RelationTraits(const RelationIndex* Index, EFI_HANDLE Handle);

// A handle list a query gives (owned by the caller through HandleListFree), each handle with
// its slot. Most answers name a handle or two: those live in the list itself (Items points into
// it), so a list is used where it was made and never copied.
struct HandleList {
  EFI_HANDLE* Items;
  UINT32* Slots;
  UINTN Count;
  UINTN Capacity;
  EFI_HANDLE Inline[4];
  UINT32 InlineSlots[4];
};
// An empty list in its inline room (none of which is written).
inline VOID HandleListStart(HandleList* List) {
  List->Items = List->Inline;
  List->Slots = List->InlineSlots;
  List->Count = 0;
  List->Capacity = sizeof(List->Inline) / sizeof(List->Inline[0]);
}
inline VOID HandleListFree(HandleList* List) {
  // A list zeroed by its owner and never filled has no block either; one still in its inline
  // room needs only emptying.
  if (List->Items != List->Inline && List->Items != nullptr) {
    PoolFree(List->Items);
    HandleListStart(List);
  } else {
    List->Count = 0;
  }
}

// The relations of the handle at Slot, each in the database's order, from one walk of each of
// its groups; a NULL list is not gathered. Drivers: driver-binding handles that have the handle
// open by driver. Parents: handles that opened a protocol of theirs for it as a child. Children:
// the children its drivers made of it. On failure every list is left empty.
EFI_STATUS RelationsAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, HandleList* Drivers,
                       HandleList* Parents, HandleList* Children);
// How many drivers, parents and children RelationsAt gives for the handle at Slot, and its
// drivers' traits together, for a listing that only counts them.
struct RelationCounts {
  UINTN Drivers, Parents, Children;
  UINT32 DriverTraits;
};
EFI_STATUS RelationCountsAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, RelationCounts* Counts);
// Whether the handle at Slot is named in any open the index kept (it may have relations).
inline BOOLEAN RelationAnyOpensAt(const RelationIndex* Index, UINTN Slot) {
  return Index->OnFirst[Slot] != Index->OnFirst[Slot + 1] || Index->ChildFirst[Slot] != Index->ChildFirst[Slot + 1];
}
// The same questions by handle, for a caller without its slot.
EFI_STATUS RelationParentsOf(const RelationIndex* Index, EFI_HANDLE Controller, HandleList* Out);
// Children that Driver (NULL: any driver of the controller) made of Controller.
EFI_STATUS RelationChildrenOf(const RelationIndex* Index, EFI_HANDLE Controller, EFI_HANDLE Driver, HandleList* Out);
EFI_STATUS RelationChildrenAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Controller, EFI_HANDLE Driver,
                              HandleList* Out);
// Controllers Driver manages (opened by driver or for a child).
EFI_STATUS RelationControllersOf(const RelationIndex* Index, EFI_HANDLE Driver, HandleList* Out);
EFI_STATUS RelationControllersAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Driver, HandleList* Out);
// The name GetDeviceName gives, worked out from the index: a driver's name for the controller,
// else the name a parent's driver gives it as a child, else the path's text. Pool or NULL.
CHAR16* RelationDeviceName(const RelationIndex* Index, EFI_HANDLE Handle, EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                           const CHAR8* Language);
// RelationDeviceName with both kinds of name, kept by the index: a listing names a handle for
// itself, its parents, children and drivers, and each name costs driver calls or a path's text.
// Every call on one index passes the same language. Owned by the index; NULL when there is none.
const CHAR16* RelationNameFirst(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, const CHAR8* Language);
inline const CHAR16* RelationNameAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, const CHAR8* Language) {
  return Slot < Index->HandleCount && Index->NameKnown[Slot] != 0 ? Index->Names[Slot]
                                                                  : RelationNameFirst(Index, Slot, Handle, Language);
}
// The text of the handle's device path if the handle is named by it (display-only, shortcuts
// allowed; the path found through HandleProtocol as the shell's GetDeviceName finds it), else
// NULL: a listing that names a handle by it may show it too.
inline const CHAR16* RelationPathTextKeptAt(const RelationIndex* Index, UINTN Slot) {
  return Slot < Index->HandleCount && Index->NameKnown[Slot] >= kNameIsPath ? Index->Names[Slot] : nullptr;
}
// That text when it is also the text of Path without shortcut forms: it was made from Path
// itself and no node of Path has a shortcut form. NULL otherwise (the caller converts).
inline const CHAR16* RelationPathTextWithoutShortcutsAt(const RelationIndex* Index, UINTN Slot,
                                                        const EFI_DEVICE_PATH_PROTOCOL* Path) {
  return Path != nullptr && Slot < Index->HandleCount && Index->NameKnown[Slot] == kNameIsPlainPath &&
                 Index->PathsConverted != nullptr && Index->PathsConverted[Slot] == Path
             ? Index->Names[Slot]
             : nullptr;
}
// HandleToNumber, asked once per handle of the index: a listing prints a handle's number as
// often as it names the handle.
UINT64 RelationNumberFirst(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle);
inline UINT64 RelationNumberAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle) {
  return Slot < Index->HandleCount && Index->Numbers[Slot] != 0 ? Index->Numbers[Slot]
                                                                : RelationNumberFirst(Index, Slot, Handle);
}
