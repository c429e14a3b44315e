// bcfg's grammar: the target, the operation and its words, read into one operation record.
#include "shell/commands/bcfg/BcfgShared.h"
#include "support/uefi/Pool.h"

namespace bcfg {
namespace {

// The entry with a null name ends the table.
constexpr OptionTableEntry kOptions[] = {{u"-v", OptionSwitch}, {u"-opt", OptionValueList}, {nullptr, OptionSwitch}};

// Hexadecimal numbers of the grammar; FALSE for anything else or a value past Limit.
BOOLEAN HexWord(const CHAR16* Word, UINT64 Limit, UINT64* Value) {
  // A missing word arrives as null and is refused before its text is looked at. *Value may already
  // be set when the limit test fails, so callers use it only after TRUE.
  if (Word == nullptr || !IsNumberText(Word, TRUE, FALSE, FALSE)) return FALSE;
  return ParseNumberString(Word, Value, TRUE, FALSE) == EFI_SUCCESS && *Value <= Limit;
}

// ---- Parsing ----

// Reads the order variable into Op.Order (8 zero bytes spare behind it).
SHELL_STATUS ReadOrder(BcfgOperation& Op, UINTN* Count) {
  *Count = 0;
  UINTN size = 0;
  // The first call only asks for the size. Any answer but EFI_BUFFER_TOO_SMALL, a missing variable
  // included, is treated as an empty order, which lets add create the first entry.
  EFI_STATUS s = Rt()->GetVariable(OrderName(Op), &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) size = 0;
  Op.Order = static_cast<UINT16*>(PoolAllocateZeroed(size + 8));
  if (Op.Order == nullptr) {
    BCFG_PRINT(STR_BCFG_ALLOC_FAILED, kName);
    return SHELL_OUT_OF_RESOURCES;
  }
  // If the second read fails, the count falls to 0 while the buffer stays valid. The division
  // drops an odd last byte, so 7 bytes count as 3 entries.
  if (size != 0) {
    s = Rt()->GetVariable(OrderName(Op), &EFI_GLOBAL_VARIABLE, nullptr, &size, Op.Order);
    if (s != EFI_SUCCESS) size = 0;
  }
  *Count = size / sizeof(UINT16);
  return SHELL_SUCCESS;
}

// An index word: hexadecimal and below Count (message 24 otherwise).
BOOLEAN IndexWord(const CHAR16* Word, UINTN Count, UINT16* Index) {
  UINT64 v = 0;
  // No limit is set here, so that a number that is too large gets the range message below and not
  // the one for malformed words.
  if (!HexWord(Word, ~0ULL, &v)) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, Word);
    return FALSE;
  }
  if (v >= Count) {
    BCFG_PRINT(STR_BCFG_NUMBER_RANGE, kName, static_cast<UINT32>(Count));
    return FALSE;
  }
  *Index = static_cast<UINT16>(v);
  return TRUE;
}

// A handle number word; numbers past 0xFFFF are refused rather than cut to another handle.
BOOLEAN HandleWord(const CHAR16* Word, UINTN* Handle) {
  UINT64 v = 0;
  // A handle number of 0 passes here, but Add and BcfgModify take 0 to mean that no handle was
  // given and refuse it.
  if (!HexWord(Word, 0xFFFF, &v)) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, Word);
    return FALSE;
  }
  *Handle = v;
  return TRUE;
}

BOOLEAN CopyWord(const CHAR16* Word, CHAR16** Copy) {
  // An operation repeated on the line would otherwise lose the earlier copy. The new one belongs
  // to Op until BcfgCommand frees it.
  PoolFree(*Copy);
  *Copy = WideDuplicate(Word);
  if (*Copy != nullptr) return TRUE;
  BCFG_PRINT(STR_BCFG_ALLOC_FAILED, kName);
  return FALSE;
}

// The operation after "driver" or "boot" (add, addp, addh, rm, mv, mod..., -opt, dump) and its
// arguments, read into Op. FALSE after the first error's message.
BOOLEAN ParseWords(const ParameterPackage* Package, BcfgOperation& Op, UINTN Count, BOOLEAN Verbose) {
  UINTN words = ParamPositionalCount(Package);
  // Word 0 is the command and word 1 the target, so operations start at 2. Each branch moves past
  // its own arguments and the loop reads on. A later operation overwrites Op.Type, and Run carries
  // out only the last one.
  for (UINTN at = 2; at < words;) {
    const CHAR16* word = ParamPositionalValue(Package, at);
    auto Is = [&](const CHAR16* Name) { return ShellLibCompareNoCase(word, Name) == 0; };
    auto Arg = [&](UINTN k) { return ParamPositionalValue(Package, at + k); };
    // The words after the operation. In "bcfg boot add 0 file text" there are 6 words and add is
    // at 2, which leaves the 3 that it needs.
    UINTN left = words - at - 1;
    if (Is(u"dump")) {
      if (words > 3) {
        BCFG_PRINT(STR_BCFG_TOO_MANY, kName);
        return FALSE;
      }
      Op.Type = TypeDump;
      ++at;
      continue;
    }
    // dump has been handled above, so any operation that gets here does not take -v.
    if (Verbose) {
      BCFG_PRINT(STR_BCFG_INVALID, kName, u"-v (without dump)");
      return FALSE;
    }
    if (Is(u"add") || Is(u"addp") || Is(u"addh")) {
      Op.Type = Is(u"add") ? TypeAdd : Is(u"addp") ? TypeAddp : TypeAddh;
      if (left < 3) {
        BCFG_PRINT(STR_BCFG_TOO_FEW, kName);
        return FALSE;
      }
      UINT64 position = 0;
      if (!HexWord(Arg(1), ~0ULL, &position)) {
        BCFG_PRINT(STR_BCFG_INVALID, kName, Arg(1));
        return FALSE;
      }
      // The cap comes before the cast: 0x10000 cut to 16 bits would become 0 and insert at the
      // front instead of the end.
      Op.Number1 = position > Count ? static_cast<UINT16>(Count) : static_cast<UINT16>(position);
      if (Op.Type == TypeAddh) {
        if (!HandleWord(Arg(2), &Op.HandleIndex)) return FALSE;
      } else if (!CopyWord(Arg(2), &Op.FileName)) {
        return FALSE;
      }
      if (!CopyWord(Arg(3), &Op.Description)) return FALSE;
      at += 4;
      continue;
    }
    if (Is(u"rm")) {
      Op.Type = TypeRm;
      if (left < 1) {
        BCFG_PRINT(STR_BCFG_TOO_FEW, kName);
        return FALSE;
      }
      if (!IndexWord(Arg(1), Count, &Op.Number1)) return FALSE;
      at += 2;
      continue;
    }
    if (Is(u"mv")) {
      Op.Type = TypeMv;
      if (left < 2) {
        BCFG_PRINT(STR_BCFG_TOO_FEW, kName);
        return FALSE;
      }
      if (!IndexWord(Arg(1), Count, &Op.Number1)) return FALSE;
      UINT64 target = 0;
      if (!HexWord(Arg(2), ~0ULL, &target)) {
        BCFG_PRINT(STR_BCFG_INVALID, kName, Arg(2));
        return FALSE;
      }
      // Moving an entry onto its own place is refused with the same message as a target outside
      // the order.
      if (target == Op.Number1 || target >= Count) {
        BCFG_PRINT(STR_BCFG_NUMBER_RANGE, kName, static_cast<UINT32>(Count));
        return FALSE;
      }
      Op.Number2 = static_cast<UINT16>(target);
      at += 3;
      continue;
    }
    if (Is(u"mod") || Is(u"modf") || Is(u"modp") || Is(u"modh")) {
      Op.Type = Is(u"mod") ? TypeMod : Is(u"modf") ? TypeModf : Is(u"modp") ? TypeModp : TypeModh;
      if (left < 2) {
        BCFG_PRINT(STR_BCFG_TOO_FEW, kName);
        return FALSE;
      }
      if (!IndexWord(Arg(1), Count, &Op.Number1)) return FALSE;
      if (Op.Type == TypeMod) {
        if (!CopyWord(Arg(2), &Op.Description)) return FALSE;
      } else if (Op.Type == TypeModh) {
        if (!HandleWord(Arg(2), &Op.HandleIndex)) return FALSE;
      } else if (!CopyWord(Arg(2), &Op.FileName)) {
        return FALSE;
      }
      at += 3;
      continue;
    }
    BCFG_PRINT(STR_BCFG_INVALID, kName, word);
    return FALSE;
  }
  return TRUE;
}

// Order matters here: the target is settled first because ReadOrder gets the variable's name from
// Op, and the order is read before the words because indexes are checked against its count.
SHELL_STATUS Run(const ParameterPackage* Package, BcfgOperation& Op) {
  BOOLEAN verbose = ParamOptionPresent(Package, u"-v");
  BOOLEAN optGiven = ParamOptionPresent(Package, u"-opt");
  if (optGiven) {
    Op.OptData = ParamOptionValue(Package, u"-opt");
    if (Op.OptData == nullptr || *Op.OptData == 0) {
      BCFG_PRINT(STR_BCFG_MISSING_VALUE, kName, u"-opt");
      return SHELL_INVALID_PARAMETER;
    }
    Op.Type = TypeOpt;
  }
  UINTN words = ParamPositionalCount(Package);
  // Positional words exclude the options, so "bcfg boot -opt ..." has only two. Any other form
  // needs an operation as third word.
  if (words < 3 && !(optGiven && words == 2)) {
    BCFG_PRINT(STR_BCFG_TOO_FEW, kName);
    return SHELL_INVALID_PARAMETER;
  }
  const CHAR16* target = ParamPositionalValue(Package, 1);
  if (ShellLibCompareNoCase(target, u"driver") == 0) {
    Op.Target = TargetDriver;
  } else if (ShellLibCompareNoCase(target, u"boot") == 0) {
    Op.Target = TargetBoot;
  } else {
    BCFG_PRINT(STR_BCFG_NO_TARGET, kName);
    return SHELL_INVALID_PARAMETER;
  }
  UINTN count = 0;
  SHELL_STATUS result = ReadOrder(Op, &count);
  if (result != SHELL_SUCCESS) return result;
  if (!ParseWords(Package, Op, count, verbose)) return SHELL_INVALID_PARAMETER;
  switch (Op.Type) {
    case TypeDump:
      return Dump(Op, count, verbose);
    case TypeAdd:
    case TypeAddp:
    case TypeAddh:
      return Add(Op, count);
    case TypeRm:
      return Remove(Op, count);
    case TypeMv:
      return Move(Op, count);
    case TypeOpt:
      return Opt(Op, count);
    case TypeMod:
    case TypeModf:
    case TypeModp:
    case TypeModh:
      return BcfgModify(Op, count);
    // Not reached with TypeNone: three or more words either set a type in ParseWords or fail
    // there, and with two words -opt has set it.
    default:
      return SHELL_SUCCESS;
  }
}
}  // namespace
}  // namespace bcfg

using namespace bcfg;

SHELL_STATUS BcfgCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kOptions, &package, &problem, TRUE, FALSE);
  // Here problem holds the word that the parser did not accept; it is printed before it is freed.
  if (s == EFI_VOLUME_CORRUPTED && problem != nullptr) {
    BCFG_PRINT(STR_BCFG_UNKNOWN_FLAG, kName, problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  PoolFree(problem);
  if (s == EFI_OUT_OF_RESOURCES) {
    BCFG_PRINT(STR_BCFG_ALLOC_FAILED, kName);
    return SHELL_OUT_OF_RESOURCES;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  // All pointers start as null, so the clean-up below can run wherever Run stopped.
  BcfgOperation op = {TargetNone, TypeNone, 0, 0, 0, nullptr, nullptr, nullptr, nullptr};
  // Run and its helpers return from many places and leave Op's memory to this function. Op.OptData
  // is not freed on its own: it came from the package, which is why the package is released only
  // after Run is done.
  SHELL_STATUS result = Run(package, op);
  PoolFree(op.FileName);
  PoolFree(op.Description);
  PoolFree(op.Order);
  ParameterPackageFree(package);
  return result;
}
