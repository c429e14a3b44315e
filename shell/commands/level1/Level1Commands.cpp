// The level-1 command set: its string package, its commands, and what they share.
#include "Level1Strings.h"
#include "shell/commands/level1/Level1.h"

namespace {

// Gathers the script-flow commands into one set, gLevel1CommandSet, together with the helpers for
// it. ScriptTagSeek walks the script's lines while counting nested pairs, and asks FirstWordIs
// only when a target word is given. Level1Arguments has to rebind the shell library before it
// hands out its Parameters.
const CHAR16* ShellCommandsManual() { return u"ShellCommands"; }

// The flow words never set "lasterror": a script's status is what its commands left; exit does,
// with the code it was given.
constexpr CommandSetCommand kCommands[] = {
    {u"stall", StallCommand, 1, FALSE, STR_GET_HELP_STALL}, {u"for", ForCommand, 1, FALSE, STR_GET_HELP_FOR},
    {u"goto", GotoCommand, 1, FALSE, STR_GET_HELP_GOTO},    {u"if", IfCommand, 1, FALSE, STR_GET_HELP_IF},
    {u"shift", ShiftCommand, 1, FALSE, STR_GET_HELP_SHIFT}, {u"exit", ExitCommand, 1, TRUE, STR_GET_HELP_EXIT},
    {u"else", ElseCommand, 1, FALSE, STR_GET_HELP_ELSE},    {u"endif", EndIfCommand, 1, FALSE, STR_GET_HELP_ENDIF},
    {u"endfor", EndForCommand, 1, FALSE, STR_GET_HELP_ENDFOR},
};

UINTN WordLength(const CHAR16* Text) {
  UINTN n = 0;
  while (Text[n] != 0 && Text[n] != u' ') ++n;
  return n;
}

}  // namespace

// Lengths are compared first, so "end" does not match "endif". The word is then copied out,
// because in the line no zero need follow it.
BOOLEAN FirstWordIs(const ScriptLine* Line, const CHAR16* Word) {
  const CHAR16* p = ScriptLineText(Line);
  while (*p == u' ' || *p == u'\t') ++p;
  UINTN n = WordLength(p);
  if (n != WideLength(Word)) return FALSE;
  CHAR16 buffer[64];
  // A word of 63 characters still fits with its zero. From 64 on a pool copy is used, and a failed
  // allocation counts as no match.
  if (n >= sizeof(buffer) / sizeof(buffer[0])) {
    CHAR16* copy = WideDuplicate(p);
    if (copy == nullptr) return FALSE;
    copy[n] = 0;
    BOOLEAN same = TextEqualNoCase(copy, Word);
    PoolFree(copy);
    return same;
  }
  MemCopy(buffer, p, n * sizeof(CHAR16));
  buffer[n] = 0;
  return TextEqualNoCase(buffer, Word);
}

BOOLEAN ScriptTagSeek(BOOLEAN Forward, ScriptWord OpenTag, ScriptWord CloseTag, const CHAR16* TargetTag,
                      ScriptContext* Script, BOOLEAN MovePast, BOOLEAN CheckOnly, BOOLEAN Wrap) {
  if (Script == nullptr || ScriptCurrentLine(Script) == nullptr) return FALSE;
  auto step = [&](ScriptLine* l) { return Forward ? ScriptLineNext(Script, l) : ScriptLinePrevious(Script, l); };
  // Without a target the walk starts inside one open pair: over the lines for, endfor, endfor the
  // count goes 1, 2, 1, 0 and the last line matches. With a target it starts at 0, so a target
  // inside a nested pair is passed over.
  UINTN count = TargetTag == nullptr ? 1 : 0;
  auto test = [&](ScriptLine* l) {
    ScriptWord word = ScriptLineFirstWord(l);
    if (word == OpenTag) {
      ++count;
    } else if (word == CloseTag && count > 0) {
      --count;
    }
    if (count != 0 || (TargetTag != nullptr && !FirstWordIs(l, TargetTag))) return FALSE;
    if (!CheckOnly) ScriptSetCurrentLine(Script, MovePast ? step(l) : l);
    return TRUE;
  };
  for (ScriptLine* l = step(ScriptCurrentLine(Script)); l != nullptr; l = step(l))
    if (test(l)) return TRUE;
  if (Wrap) {
    // Only a match moves the current line, so it still marks where the first pass began and ends
    // the second.
    ScriptLine* stop = ScriptCurrentLine(Script);
    for (ScriptLine* l = step(nullptr); l != nullptr && l != stop; l = step(l))
      if (test(l)) return TRUE;
  }
  return FALSE;
}

BOOLEAN ReadStrictNumber(const CHAR16* Text, UINT64* Value) {
  if (Text == nullptr || *Text == 0) return FALSE;
  BOOLEAN hex = Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X');
  const CHAR16* p = hex ? Text + 2 : Text;
  if (*p == 0) return FALSE;
  UINT64 v = 0;
  for (; *p != 0; ++p) {
    UINT64 digit;
    if (*p >= u'0' && *p <= u'9') digit = static_cast<UINT64>(*p - u'0');
    else if (hex && *p >= u'a' && *p <= u'f') digit = static_cast<UINT64>(*p - u'a' + 10);
    else if (hex && *p >= u'A' && *p <= u'F') digit = static_cast<UINT64>(*p - u'A' + 10);
    else return FALSE;
    UINT64 radix = hex ? 16 : 10;
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a decimal 5 is
    // accepted and gives the largest UINT64, while a 6 is refused.
    if (v > (~0ULL - digit) / radix) return FALSE;
    v = v * radix + digit;
  }
  *Value = v;
  return TRUE;
}

EFI_SHELL_PARAMETERS_PROTOCOL* Level1Arguments() {
  ShellLibraryReinit();
  EnsureUnicodeCollation();
  return gShellLib.Parameters;
}

ScriptContext* RequireScript(const CHAR16* Name) {
  ScriptContext* script = gShellLib.Shell->BatchIsActive() ? ActiveScript() : nullptr;
  if (script == nullptr) LEVEL1_PRINT(STR_GEN_NO_SCRIPT, Name);
  return script;
}

// Gives 0 when the script has no current line.
UINT64 CurrentLineNumber(const ScriptContext* Script) {
  ScriptLine* line = ScriptCurrentLine(Script);
  return line != nullptr ? static_cast<UINT64>(ScriptLineNumber(line)) : 0;
}

const CommandSet gLevel1CommandSet = {
    CommandSetLevel1, &Level1Strings_GUID, Level1Strings, ShellCommandsManual, u"",
    kCommands,        sizeof(kCommands) / sizeof(kCommands[0]),               nullptr,
    0,
};
