// What the bcfg files share: the operation a command line asks for and the variable helpers.
#pragma once

#include "BcfgStrings.h"
#include "shell/commands/bcfg/Bcfg.h"
#include "support/uefi/LoadOption.h"
#include "shell/core/library/ShellLib.h"
#include "support/base/BaseLib.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/UefiLib.h"

#define BCFG_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetBcfg) __VA_OPT__(, ) __VA_ARGS__)

namespace bcfg {

constexpr const CHAR16* kName = u"bcfg";
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kNumberSpace = 0x10000;

enum BcfgTarget : UINT32 { TargetBoot = 0, TargetDriver = 1, TargetNone = 2 };
enum BcfgType : UINT32 {
  TypeDump = 0,
  TypeAdd = 1,
  TypeAddp = 2,
  TypeAddh = 3,
  TypeRm = 4,
  TypeMv = 5,
  TypeOpt = 6,
  TypeMod = 7,
  TypeModf = 8,
  TypeModp = 9,
  TypeModh = 10,
  TypeNone = 11,
};

struct BcfgOperation {
  UINT32 Target;
  UINT32 Type;
  UINT16 Number1;
  UINT16 Number2;
  UINTN HandleIndex;
  CHAR16* FileName;
  CHAR16* Description;
  UINT16* Order;
  const CHAR16* OptData;
};

inline const CHAR16* Prefix(const BcfgOperation& Op) { return Op.Target == TargetBoot ? u"Boot" : u"Driver"; }
inline const CHAR16* OrderName(const BcfgOperation& Op) { return Op.Target == TargetBoot ? u"BootOrder" : u"DriverOrder"; }

// "Boot0001": the print engine writes %04x in upper case.
inline VOID OptionName(CHAR16 (&Name)[24], const CHAR16* PrefixText, UINTN Number) {
  FormatWide(Name, sizeof(Name), u"%s%04x", PrefixText, Number);
}

inline EFI_RUNTIME_SERVICES* Rt() { return gImage.RuntimeServices; }
inline EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

inline EFI_STATUS WriteVariable(const CHAR16* Name, UINTN Size, const VOID* Data) {
  return Rt()->SetVariable(Name, &EFI_GLOBAL_VARIABLE, kAttributes, Size, const_cast<VOID*>(Data));
}

// A bit per option number.
inline BOOLEAN BitSet(const UINT8* Bits, UINTN Number) { return (Bits[Number / 8] >> (Number % 8)) & 1; }
inline VOID BitMark(UINT8* Bits, UINTN Number) { Bits[Number / 8] = static_cast<UINT8>(Bits[Number / 8] | (1u << (Number % 8))); }

BOOLEAN VariableExists(const CHAR16* Name);

// ---- The edits (BcfgEdits.cpp) ----
SHELL_STATUS Dump(const BcfgOperation& Op, UINTN Count, BOOLEAN Verbose);
SHELL_STATUS Add(BcfgOperation& Op, UINTN Count);
SHELL_STATUS Remove(const BcfgOperation& Op, UINTN Count);
SHELL_STATUS Move(const BcfgOperation& Op, UINTN Count);
SHELL_STATUS BcfgModify(const BcfgOperation& Op, UINTN Count);
SHELL_STATUS Opt(const BcfgOperation& Op, UINTN Count);
BOOLEAN IsBlank(CHAR16 c);
const CHAR16* SkipBlanks(const CHAR16* p);
// A decimal number, or hexadecimal after "0x", ending at a blank (or, when EndAllowed, at the end).
BOOLEAN OptNumber(const CHAR16** Cursor, UINT64 Limit, BOOLEAN EndAllowed, UINT64* Value);

// ---- Hot keys (BcfgHotKeys.cpp) ----
// A Key#### option for Boot####: "KeyData Scan Char ..." as -opt gives it.
SHELL_STATUS OptHotKey(UINT16 OptionNumber, const CHAR16* Text);

}  // namespace bcfg
