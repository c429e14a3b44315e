// if, else and endif: a condition read strictly left to right, and the block it skips.
#include "Level1Strings.h"
#include "shell/commands/level1/Level1.h"

namespace {

// The values are indexes into kOperators, which Compare casts straight to this type. Both lists
// must keep the same order, with OpNone behind the last operator.
enum CompareOp : UINT8 { OpGt, OpLt, OpEq, OpNe, OpGe, OpLe, OpEqEq, OpUgt, OpUlt, OpUge, OpUle, OpNone };

// Tried in this order, each as a prefix of the word.
constexpr const CHAR16* kOperators[] = {u"gt", u"lt", u"eq", u"ne", u"ge", u"le", u"==", u"ugt", u"ult", u"uge", u"ule"};

struct ErrorFunction {
  const CHAR16* Name;
  // Bits that are set on top of the number in the parentheses: efierror(2) becomes
  // 0x8000000000000002, the UEFI status for an invalid parameter.
  UINT64 Bits;
};
constexpr ErrorFunction kErrorFunctions[] = {
    {u"efierror", 1ULL << 63}, {u"pierror", (1ULL << 63) | (1ULL << 61)}, {u"oemerror", (1ULL << 63) | (1ULL << 62)}};

// Word begins with Keyword, without regard to case; *Rest is what follows it.
BOOLEAN StartsWithNoCase(const CHAR16* Word, const CHAR16* Keyword, const CHAR16** Rest) {
  UINTN i = 0;
  for (; Keyword[i] != 0; ++i) {
    CHAR16 a = Word[i], b = Keyword[i];
    // A shorter word ends here: its terminator matches no keyword character.
    if (a >= u'A' && a <= u'Z') a = static_cast<CHAR16>(a - u'A' + u'a');
    // A profile name, unlike the keywords, may hold capitals.
    if (b >= u'A' && b <= u'Z') b = static_cast<CHAR16>(b - u'A' + u'a');
    if (a != b) return FALSE;
  }
  // *Rest is written only on a match, and callers that need just the answer pass NULL. An empty
  // keyword matches every word, which is why ProfileListed turns empty names away first.
  if (Rest != nullptr) *Rest = Word + i;
  return TRUE;
}

// Word is Keyword (lower-case ASCII) without regard to case; the collation decides only for a
// word beyond ASCII. Every word of a condition is tested against several keywords.
BOOLEAN IsKeyword(const CHAR16* Word, const CHAR16* Keyword) {
  for (UINTN i = 0;; ++i) {
    CHAR16 a = Word[i];
    // Reached only if all characters before this one matched; the whole word is then compared
    // again by collation.
    if (a >= 0x80) return TextEqualNoCase(Word, Keyword);
    if (a >= u'A' && a <= u'Z') a = static_cast<CHAR16>(a - u'A' + u'a');
    // Only the word is folded to lower case, so a keyword with a capital could not match here. A
    // word that ends early fails as well, since its terminator differs from the next keyword
    // character.
    if (a != Keyword[i]) return FALSE;
    if (a == 0) return TRUE;
  }
}

struct Condition {
  // Borrowed from the shell's argument array and not freed here. Word 0 is the command itself and
  // is included in Count.
  CHAR16** Words;
  UINTN Count;
  BOOLEAN NoCase;
  // Set by /s: numbers are compared as texts too. "10 gt 9" is true as numbers but false with /s,
  // because '1' sorts before '9'.
  BOOLEAN Strings;
};

// The text between "(" and the closing ")" at the end of the word, as a pool copy.
CHAR16* Inside(const CHAR16* Rest) {
  // The length counts both parentheses, so n characters hold the n - 2 inner ones and a
  // terminator. "()" gives an empty text, not NULL. The caller frees the copy.
  UINTN n = WideLength(Rest);
  if (n < 2 || Rest[0] != u'(' || Rest[n - 1] != u')') return nullptr;
  auto* text = static_cast<CHAR16*>(PoolAllocateZeroed(n * sizeof(CHAR16)));
  if (text != nullptr) MemCopy(text, Rest + 1, (n - 2) * sizeof(CHAR16));
  return text;
}

// Prints the message and hands back the error, so callers can report and return in one statement.
EFI_STATUS Syntax(const CHAR16* What) {
  LEVEL1_PRINT(STR_SYNTAX_IN, What);
  return EFI_INVALID_PARAMETER;
}

// An operand: an error-code function gives its number as "0x..." (written into Number), a
// plain word itself.
constexpr UINTN kNumberChars = 40;
// *Text points either into Number or at Word itself. Nothing has to be freed, but the caller's
// buffer must live as long as the text is used.
EFI_STATUS Operand(const CHAR16* Word, CHAR16 (&Number)[kNumberChars], const CHAR16** Text, BOOLEAN* Plain) {
  for (const ErrorFunction& f : kErrorFunctions) {
    const CHAR16* rest = nullptr;
    // Without the parenthesis right behind it the name is an ordinary word, so a text such as
    // "efierrors" can still be compared.
    if (!StartsWithNoCase(Word, f.Name, &rest) || rest[0] != u'(') continue;
    const CHAR16* close = rest;
    while (*close != 0 && *close != u')') ++close;
    if (*close != u')') return Syntax(f.Name);
    // Sized for everything from "(" on, which is more than the inner text needs; the zeroed
    // remainder supplies the terminator.
    auto* number = static_cast<CHAR16*>(PoolAllocateZeroed(WideSizeBytes(rest)));
    if (number == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(number, rest + 1, static_cast<UINTN>(close - rest - 1) * sizeof(CHAR16));
    UINT64 value = 0;
    BOOLEAN ok = ReadStrictNumber(number, &value);
    PoolFree(number);
    if (!ok) return Syntax(f.Name);
    FormatWide(Number, sizeof(Number), u"0x%Lx", value | f.Bits);
    *Text = Number;
    *Plain = FALSE;
    return EFI_SUCCESS;
  }
  *Text = Word;
  *Plain = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN Satisfies(CompareOp Op, INTN Order) {
  switch (Op) {
    case OpGt: case OpUgt: return Order > 0;
    case OpLt: case OpUlt: return Order < 0;
    case OpGe: case OpUge: return Order >= 0;
    case OpLe: case OpUle: return Order <= 0;
    case OpNe: return Order != 0;
    // Serves both "eq" and "==". OpNone does not get here, as Compare refuses an unknown operator
    // beforehand.
    default: return Order == 0;
  }
}

// The signed reading matters for values with the top bit set. efierror(2) is negative as an INT64,
// so "efierror(2) gt 0" is false while "efierror(2) ugt 0" is true.
INTN OrderOf(UINT64 A, UINT64 B, BOOLEAN Signed) {
  if (Signed) {
    INT64 a = static_cast<INT64>(A), b = static_cast<INT64>(B);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  return A < B ? -1 : (A > B ? 1 : 0);
}

EFI_STATUS Compare(const Condition& C, CHAR16** W, UINTN N, BOOLEAN* Value) {
  if (N < 3) return Syntax(W[0]);
  CHAR16 leftNumber[kNumberChars], rightNumber[kNumberChars];
  const CHAR16* left = nullptr;
  const CHAR16* right = nullptr;
  BOOLEAN plain = FALSE, plainRight = FALSE;
  EFI_STATUS s = Operand(W[0], leftNumber, &left, &plain);
  // A plain left operand allows exactly three words: "a eq b c" is refused here before its
  // operator is looked at.
  if (s == EFI_SUCCESS && plain && N != 3) {
    LEVEL1_PRINT(STR_SYNTAX_STARTING, W[2]);
    s = EFI_INVALID_PARAMETER;
  }
  CompareOp op = OpNone;
  if (s == EFI_SUCCESS) {
    for (UINTN i = 0; i < sizeof(kOperators) / sizeof(kOperators[0]) && op == OpNone; ++i)
      if (StartsWithNoCase(W[1], kOperators[i], nullptr)) op = static_cast<CompareOp>(i);
    if (op == OpNone) {
      LEVEL1_PRINT(STR_IF_INVALID_BINOP, W[1]);
      s = EFI_INVALID_PARAMETER;
    }
  }
  // Every step runs only if the ones before it succeeded, so a bad comparison prints one message
  // and leaves *Value alone.
  if (s == EFI_SUCCESS) s = Operand(W[2], rightNumber, &right, &plainRight);
  if (s == EFI_SUCCESS) {
    INTN order = 0;
    UINT64 a = 0, b = 0;
    // "abc" is a text, not the hexadecimal number it could be read as.
    if (!C.Strings && ReadStrictNumber(left, &a) && ReadStrictNumber(right, &b)) {
      // The operators with a leading u compare unsigned. For equality the choice makes no
      // difference, so eq, ne and == are left out.
      BOOLEAN isSigned = op == OpGt || op == OpLt || op == OpGe || op == OpLe;
      order = OrderOf(a, b, isSigned);
    } else if (C.NoCase) {
      // Without regard to case means exactly that: "a ne A" is false.
      order = ShellLibCompareNoCase(left, right);
    } else {
      order = WideCompare(left, right);
    }
    *Value = Satisfies(op, order);
  }
  return s;
}

BOOLEAN ProfileListed(const CHAR16* Name) {
  // An empty name would match at every semicolon, so "profile()" is false from the start.
  if (*Name == 0) return FALSE;
  const CHAR16* profiles = gShellLib.Shell->GetEnv(u"profiles");
  if (profiles == nullptr) return FALSE;
  UINTN n = WideLength(Name);
  for (const CHAR16* p = profiles; *p != 0; ++p) {
    // A name counts only between two semicolons. In ";driver1;network1;" the name "Driver1" is
    // found, but "Driver" is not, because a '1' follows it instead of a semicolon.
    if (*p != u';') continue;
    const CHAR16* rest = nullptr;
    if (StartsWithNoCase(p + 1, Name, &rest) && rest[0] == u';' && static_cast<UINTN>(rest - p - 1) == n) return TRUE;
  }
  return FALSE;
}

// The name is tried as given first and then along the search path; what the path search returns
// must be a file as well.
BOOLEAN Available(const CHAR16* Name) {
  if (PathIsFile(Name) == EFI_SUCCESS) return TRUE;
  CHAR16* found = FindFileOnPath(Name);
  BOOLEAN ok = found != nullptr && PathIsFile(found) == EFI_SUCCESS;
  PoolFree(found);
  return ok;
}

// One sub-expression of N words (after "not").
EFI_STATUS Evaluate(const Condition& C, CHAR16** W, UINTN N, BOOLEAN* Value) {
  const CHAR16* rest = nullptr;
  struct Function {
    const CHAR16* Name;
    const CHAR16* Shown;
    UINT8 Kind;
  };
  static constexpr Function kFunctions[] = {{u"isint", u"isint", 0},         {u"exists", u"exist(s)", 1},
                                            {u"exist", u"exist(s)", 1},      {u"available", u"available", 2},
                                            {u"profile", u"profile", 3}};
  for (const Function& f : kFunctions) {
    // A name that merely begins like a function does no harm: "existing eq x" matches "exist", is
    // passed over because "ing" follows, and ends up in Compare.
    if (!StartsWithNoCase(W[0], f.Name, &rest)) continue;
    if (f.Kind == 1 && *rest == 0) {
      // "exist path": the path must end the sub-expression.
      if (N != 2) return Syntax(f.Shown);
      // Memory running out says nothing about the file: the condition fails, not turns false.
      EFI_STATUS found = PathExists(W[1]);
      *Value = found == EFI_SUCCESS;
      return found == EFI_OUT_OF_RESOURCES ? found : EFI_SUCCESS;
    }
    if (*rest != u'(') continue;  // a plain word that happens to begin with the name
    CHAR16* argument = Inside(rest);
    if (argument == nullptr) return Syntax(f.Shown);
    EFI_STATUS s = EFI_SUCCESS;
    switch (f.Kind) {
      case 0: {
        UINT64 ignored = 0;
        // Text that is no number is a syntax error and stops the whole condition; it does not
        // count as a plain false.
        if (!ReadStrictNumber(argument, &ignored)) s = Syntax(f.Shown);
        *Value = s == EFI_SUCCESS;
        break;
      }
      case 1: {
        EFI_STATUS found = PathExists(argument);
        *Value = found == EFI_SUCCESS;
        if (found == EFI_OUT_OF_RESOURCES) s = found;
        break;
      }
      case 2: *Value = Available(argument); break;
      default: *Value = ProfileListed(argument); break;
    }
    // All kinds leave the switch by break, so the argument is freed here on errors too.
    PoolFree(argument);
    return s;
  }
  return Compare(C, W, N, Value);
}

BOOLEAN IsSeparator(const CHAR16* Word) {
  return IsKeyword(Word, u"or") || IsKeyword(Word, u"and") || IsKeyword(Word, u"then");
}

// A false condition: on to the line after the else or endif of this block.
SHELL_STATUS SkipBlock(ScriptContext* Script, const CHAR16* Word) {
  // Starts at 1 for the block of the if being skipped. A nested if raises it to 2, so that block's
  // else is ignored and its endif only brings the depth back to 1.
  UINTN depth = 1;
  for (ScriptLine* l = ScriptLineNext(Script, ScriptCurrentLine(Script)); l != nullptr; l = ScriptLineNext(Script, l)) {
    if (ScriptLineFirstWord(l) == ScriptWordIf) {
      ++depth;
    } else if (depth == 1 && ScriptLineFirstWord(l) == ScriptWordElse) {
      // Goes past the else line itself. Running ElseCommand would skip the very branch that is
      // wanted now.
      ScriptSetCurrentLine(Script, ScriptLineNext(Script, l));
      return SHELL_SUCCESS;
    } else if (ScriptLineFirstWord(l) == ScriptWordEndIf && --depth == 0) {
      ScriptSetCurrentLine(Script, ScriptLineNext(Script, l));
      return SHELL_SUCCESS;
    }
  }
  LEVEL1_PRINT(STR_SYNTAX_AFTER_BAD, u"if", Word);
  return SHELL_INVALID_PARAMETER;
}

}  // namespace

SHELL_STATUS IfCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_SHELL_PARAMETERS_PROTOCOL* params = Level1Arguments();
  ScriptContext* script = RequireScript(u"if");
  if (script == nullptr) return SHELL_UNSUPPORTED;
  if (params->Argc < 3) {
    LEVEL1_PRINT(STR_GEN_TOO_FEW, u"if");
    return SHELL_INVALID_PARAMETER;
  }
  UINT64 number = CurrentLineNumber(script);
  // The endif is looked for before the condition is read, so an unclosed block is reported
  // whatever the condition gives.
  if (!ScriptTagSeek(TRUE, ScriptWordIf, ScriptWordEndIf, nullptr, script, FALSE, TRUE, FALSE)) {
    LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"EndIf", u"If", number);
    return SHELL_DEVICE_ERROR;
  }
  Condition c = {params->Argv, params->Argc, FALSE, FALSE};
  UINTN first = 1;
  // Only the first two words after "if" are checked for options, in either order. With "/i a == b
  // then" the condition begins at word 2.
  for (UINTN i = 1; i < 3 && i < params->Argc; ++i) {
    if (IsKeyword(params->Argv[i], u"/i")) {
      c.NoCase = TRUE;
      ++first;
    } else if (IsKeyword(params->Argv[i], u"/s")) {
      c.Strings = TRUE;
      ++first;
    }
  }
  BOOLEAN result = FALSE;
  // How the next value joins the result so far. There is no precedence: each value is combined at
  // once with everything to its left.
  enum { CombineFirst, CombineOr, CombineAnd } pending = CombineFirst;
  // The loop has no step of its own; i moves past "or" and "and" but stops on "then", which the
  // next round handles.
  for (UINTN i = first; i < c.Count;) {
    CHAR16* word = c.Words[i];
    if (IsKeyword(word, u"then")) {
      if (i + 1 != c.Count) {
        LEVEL1_PRINT(STR_IF_THEN, u"if");
        return SHELL_INVALID_PARAMETER;
      }
      return result ? SHELL_SUCCESS : SkipBlock(script, word);
    }
    UINTN end = i;
    while (end < c.Count && !IsSeparator(c.Words[end])) ++end;
    if (end == c.Count) {
      LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"Then", u"If", number);
      return SHELL_INVALID_PARAMETER;
    }
    UINTN start = i;
    BOOLEAN negate = FALSE;
    // One "not" is taken per sub-expression. It negates that value alone, before the value is
    // combined with the result.
    if (IsKeyword(c.Words[start], u"not")) {
      negate = TRUE;
      ++start;
    }
    BOOLEAN value = FALSE;
    // No words are left between the separators, as in "a == b and or" or in "not then".
    if (start == end) {
      LEVEL1_PRINT(STR_SYNTAX_IN, word);
      return SHELL_INVALID_PARAMETER;
    }
    EFI_STATUS evaluated = Evaluate(c, c.Words + start, end - start, &value);
    if (evaluated == EFI_OUT_OF_RESOURCES) return SHELL_OUT_OF_RESOURCES;
    // The reason has already been printed where the error was found.
    if (evaluated != EFI_SUCCESS) return SHELL_INVALID_PARAMETER;
    if (negate) value = !value;
    result = pending == CombineFirst ? value : (pending == CombineOr ? (result || value) : (result && value));
    const CHAR16* separator = c.Words[end];
    if (IsKeyword(separator, u"or")) {
      // A true result before "or" settles the whole condition and the words behind it are not
      // read: in "a or b and c" a true a runs the block whatever c is.
      if (result) return SHELL_SUCCESS;
      pending = CombineOr;
      i = end + 1;
    } else if (IsKeyword(separator, u"and")) {
      // A false result before "and" ends the condition too, so a later "or" cannot turn it true
      // again.
      if (!result) return SkipBlock(script, separator);
      pending = CombineAnd;
      i = end + 1;
    } else {
      i = end;
    }
  }
  // Reached when the words end right after "or" or "and", with no "then" behind them.
  LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"Then", u"If", number);
  return SHELL_INVALID_PARAMETER;
}

// The else line is reached only after the first branch has run, as SkipBlock jumps beyond it. The
// two backward seeks confirm that it belongs to an if; the forward one then takes the script to
// the endif.
SHELL_STATUS ElseCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_SHELL_PARAMETERS_PROTOCOL* params = Level1Arguments();
  if (params->Argc > 1) {
    LEVEL1_PRINT(STR_GEN_TOO_MANY, u"if");
    return SHELL_INVALID_PARAMETER;
  }
  ScriptContext* script = RequireScript(u"Else");
  if (script == nullptr) return SHELL_UNSUPPORTED;
  UINT64 number = CurrentLineNumber(script);
  if (!ScriptTagSeek(FALSE, ScriptWordEndIf, ScriptWordIf, nullptr, script, FALSE, TRUE, FALSE) ||
      !ScriptTagSeek(FALSE, ScriptWordElse, ScriptWordIf, nullptr, script, FALSE, TRUE, FALSE)) {
    LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"If", u"Else", number);
    return SHELL_DEVICE_ERROR;
  }
  if (!ScriptTagSeek(TRUE, ScriptWordIf, ScriptWordEndIf, nullptr, script, FALSE, FALSE, FALSE)) {
    LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"EndIf", u"Else", number);
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

// There is no state to close, so the command only confirms that an if stands before it.
SHELL_STATUS EndIfCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_SHELL_PARAMETERS_PROTOCOL* params = Level1Arguments();
  if (params->Argc > 1) {
    LEVEL1_PRINT(STR_GEN_TOO_MANY, u"if");
    return SHELL_INVALID_PARAMETER;
  }
  ScriptContext* script = RequireScript(u"Endif");
  if (script == nullptr) return SHELL_UNSUPPORTED;
  if (!ScriptTagSeek(FALSE, ScriptWordEndIf, ScriptWordIf, nullptr, script, FALSE, TRUE, FALSE)) {
    LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"If", u"EndIf", CurrentLineNumber(script));
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}
