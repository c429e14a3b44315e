// for, endfor, goto, shift, exit and stall.
#include "Level1Strings.h"
#include "shell/commands/level1/Level1.h"

namespace {

// The loop state a for line keeps while its loop runs: one pool record, texts behind it.
struct ForLoopState {
  // Four characters without a terminator, so this is no string: NewState copies eight bytes and
  // leaves out the zero that ends the literal.
  CHAR16 Signature[4];  // "SFIs"
  INT64 Current;
  INT64 End;
  INT64 Step;               // 0: the in form
  CHAR16* VariableName;     // "%a", in Text
  CHAR16* ListPosition;     // in form: the next item; NULL in the run form
  // TRUE when the variable did not exist before the loop. LoopOver then removes it; a variable
  // that was there beforehand stays with the last value set.
  BOOLEAN RemoveAtEnd;
  CHAR16* ListText;         // in form: every item as a blank and the item in double quotes
  // Start of the storage behind the record: the list text if there is one, then the variable name.
  // The pointers above lead into it, so a byte copy of the record would still point into the old
  // one, and one PoolFree releases everything.
  CHAR16 Text[1];
};

// The sign is not counted, so the decimal values a run loop accepts reach from -999999 to 999999.
constexpr UINTN kTokenLimit = 6;

// Words without one of these characters never start a file search, so plain items need not name
// files.
BOOLEAN IsPattern(const CHAR16* Word) {
  for (const CHAR16* p = Word; *p != 0; ++p)
    if (*p == u'*' || *p == u'?' || *p == u'[' || *p == u']') return TRUE;
  return FALSE;
}

BOOLEAN AddQuoted(CHAR16** Text, UINTN* Capacity, const CHAR16* Item) {
  AppendStringGrow(Text, Capacity, u" \"", 0);
  AppendStringGrow(Text, Capacity, Item, 0);
  return AppendStringGrow(Text, Capacity, u"\"", 0) != nullptr;
}

// The "in" list from the fourth word on; NULL when out of memory.
CHAR16* BuildList(CHAR16* const* Argv, UINTN Argc) {
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  if (AppendStringGrow(&text, &capacity, u"", 0) == nullptr) return nullptr;
  for (UINTN i = 3; i < Argc; ++i) {
    const CHAR16* word = Argv[i];
    UINTN n = WideLength(word);
    BOOLEAN ok = TRUE;
    EFI_SHELL_FILE_INFO* list = nullptr;
    // A pattern that matches no file is not dropped: it falls through to the branches below and
    // becomes an item as it was typed.
    if (IsPattern(word) && FileListOpen(word, EFI_FILE_MODE_READ, &list) == EFI_SUCCESS && list != nullptr &&
        !ListIsEmpty(&list->Link)) {
      // The cast from link to file record holds only while Link is the first member of
      // EFI_SHELL_FILE_INFO. The list is circular, so the walk ends on coming back to the head.
      for (ListLink* l = list->Link.ForwardLink; l != &list->Link && ok; l = l->ForwardLink)
        ok = AddQuoted(&text, &capacity, reinterpret_cast<EFI_SHELL_FILE_INFO*>(l)->FullName);
    } else if (n >= 2 && word[0] == u'"' && word[n - 1] == u'"') {
      // The word brings its own quotes, so only the separating blank is added. Quoting it again
      // would put a second pair into the list that ForPass splits.
      AppendStringGrow(&text, &capacity, u" ", 0);
      ok = AppendStringGrow(&text, &capacity, word, 0) != nullptr;
    } else {
      ok = AddQuoted(&text, &capacity, word);
    }
    // Freed before the result is tested, so a failed append does not leak the file list, nor does
    // a search that gave an empty one.
    if (list != nullptr) FileListFree(&list);
    if (!ok) return nullptr;
  }
  return text;
}

// An optional '-' and a number of at most six characters that begins with a digit.
BOOLEAN ReadToken(const CHAR16** Walker, INT64* Value) {
  // Work is done on a copy of the position; *Walker and *Value change only when the whole token
  // was accepted.
  const CHAR16* p = *Walker;
  BOOLEAN negative = *p == u'-';
  if (negative) ++p;
  if (*p < u'0' || *p > u'9') return FALSE;
  UINTN n = 0;
  CHAR16 token[kTokenLimit + 1];
  // Only a blank or the end closes a token. ParseRun has already cut off the ")", so "5)" never
  // arrives here.
  while (p[n] != 0 && p[n] != u' ') {
    if (n == kTokenLimit) return FALSE;
    token[n] = p[n];
    ++n;
  }
  token[n] = 0;
  UINT64 v = 0;
  // A digit followed by letters is no number: refused rather than read as something else.
  if (!ReadStrictNumber(token, &v)) return FALSE;
  *Value = negative ? -static_cast<INT64>(v) : static_cast<INT64>(v);
  *Walker = p + n;
  return TRUE;
}

// "(start end [step])", blanks allowed after the end but not after the step.
BOOLEAN ParseRun(CHAR16* Run, INT64* Start, INT64* End, INT64* Step, BOOLEAN* HasStep) {
  if (Run[0] != u'(') return FALSE;
  CHAR16* close = Run;
  while (*close != 0 && *close != u')') ++close;
  // Only blanks may follow the first ")". It is then overwritten with a terminator, so the
  // caller's text is changed even when parsing fails later.
  if (*close != u')') return FALSE;
  for (const CHAR16* p = close + 1; *p != 0; ++p)
    if (*p != u' ') return FALSE;
  *close = 0;
  const CHAR16* p = Run + 1;
  while (*p == u' ') ++p;
  if (!ReadToken(&p, Start)) return FALSE;
  while (*p == u' ') ++p;
  if (!ReadToken(&p, End)) return FALSE;
  *HasStep = FALSE;
  const CHAR16* afterEnd = p;
  while (*p == u' ') ++p;
  // "(1 5)" and "(1 5 )" both end here with HasStep FALSE, and BeginLoop picks the direction. "(1
  // 9 2)" goes on to read 2 as the step.
  if (*p == 0) return TRUE;
  if (p == afterEnd) return FALSE;
  if (!ReadToken(&p, Step)) return FALSE;
  *HasStep = TRUE;
  return *p == 0;
}

// Copies both texts into the record, so the caller keeps ownership of List and Name. Without a
// List the two list pointers stay NULL from the zeroed allocation.
ForLoopState* NewState(const CHAR16* List, const CHAR16* Name) {
  UINTN listBytes = List != nullptr ? WideSizeBytes(List) : 0;
  UINTN nameBytes = WideSizeBytes(Name);
  auto* state = static_cast<ForLoopState*>(PoolAllocateZeroed(sizeof(ForLoopState) + listBytes + nameBytes));
  if (state == nullptr) return nullptr;
  MemCopy(state->Signature, u"SFIs", sizeof(state->Signature));
  CHAR16* at = state->Text;
  if (List != nullptr) {
    MemCopy(at, List, listBytes);
    state->ListText = state->ListPosition = at;
    at += listBytes / sizeof(CHAR16);
  }
  MemCopy(at, Name, nameBytes);
  state->VariableName = at;
  return state;
}

SHELL_STATUS LoopOver(ScriptContext* Script, ScriptLine* Line, ForLoopState* State) {
  // The line lets go of the record before it is freed. The next arrival at this for line then
  // finds no data and begins a new loop instead of using freed memory.
  ScriptLineSetData(Line, nullptr);
  UINT64 number = ScriptLineNumber(Line);
  // Must come before PoolFree, because VariableName points into the record.
  if (State->RemoveAtEnd) ScriptVariableRemove(Script, State->VariableName);
  PoolFree(State);
  if (!ScriptTagSeek(TRUE, ScriptWordFor, ScriptWordEndFor, nullptr, Script, TRUE, FALSE, FALSE)) {
    LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"EndFor", u"For", number);
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

// The decimal text of V, written on every pass of a counted loop.
VOID DecimalText(INT64 V, CHAR16 (&Text)[24]) {
  CHAR16 digits[20];
  UINTN n = 0;
  // Negating as unsigned also works for the lowest INT64, whose positive counterpart does not fit
  // an INT64. Its magnitude has 19 digits, which fit the 20 places of the buffer.
  UINT64 magnitude = V < 0 ? 0 - static_cast<UINT64>(V) : static_cast<UINT64>(V);
  // Digits come out lowest first and are reversed below: -42 gives '2', '4' and then "-42". The
  // body runs at least once, so 0 yields "0" and not an empty text.
  do {
    digits[n++] = static_cast<CHAR16>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  UINTN at = 0;
  if (V < 0) Text[at++] = u'-';
  while (n > 0) Text[at++] = digits[--n];
  Text[at] = 0;
}

// One pass of a loop whose record exists.
SHELL_STATUS ForPass(ScriptContext* Script, ScriptLine* Line, ForLoopState* State, BOOLEAN First) {
  if (State->Step != 0) {
    // The first pass uses the start value itself; later passes add the step before anything else.
    if (!First) State->Current += State->Step;
    CHAR16 value[24];
    DecimalText(State->Current, value);
    if (ScriptVariableSet(Script, State->VariableName, value) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
    // The variable is set before this test, so a loop over (1 3) runs with 1, 2 and 3 and ends
    // with the variable at 4. That value remains visible if the variable existed before the loop.
    BOOLEAN over = (State->Step > 0 && State->Current > State->End) || (State->Step < 0 && State->Current < State->End);
    return over ? LoopOver(Script, Line, State) : SHELL_SUCCESS;
  }
  CHAR16* p = State->ListPosition;
  // The in form ends without touching the variable, which keeps the last item until LoopOver
  // decides on its removal. A run loop with an explicit step of 0 also comes here, has a NULL
  // position and ends without a pass.
  if (p == nullptr || *p == 0) return LoopOver(Script, Line, State);
  if (*p == u' ') ++p;
  if (*p == u'"') ++p;
  // Items are split at quote, blank, quote, so blanks inside an item survive. From "a" "b c" the
  // first pass takes a. The second finds no separator, takes the rest up to the end and has its
  // closing quote trimmed below.
  CHAR16* end = WideFind(p, u"\" \"");
  if (end == nullptr) end = p + WideLength(p);
  UINTN n = static_cast<UINTN>(end - p);
  auto* item = static_cast<CHAR16*>(PoolAllocateZeroed((n + 1) * sizeof(CHAR16)));
  if (item == nullptr) return SHELL_OUT_OF_RESOURCES;
  MemCopy(item, p, n * sizeof(CHAR16));
  while (n > 0 && item[n - 1] == u'"') item[--n] = 0;
  EFI_STATUS s = ScriptVariableSet(Script, State->VariableName, item);
  PoolFree(item);
  if (s != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
  // Steps over the closing quote to the blank before the next item. After the last item it rests
  // on the terminator, which the next pass takes as the end of the loop.
  State->ListPosition = *end == u'"' ? end + 1 : end;
  return SHELL_SUCCESS;
}

// Checks everything before the record is hung on the line, so a refused for line leaves no state
// behind and is examined afresh on its next arrival.
SHELL_STATUS BeginLoop(ScriptContext* Script, ScriptLine* Line, CHAR16* const* Argv, UINTN Argc) {
  UINT64 number = ScriptLineNumber(Line);
  if (!ScriptTagSeek(TRUE, ScriptWordFor, ScriptWordEndFor, nullptr, Script, FALSE, TRUE, FALSE)) {
    LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"EndFor", u"For", number);
    return SHELL_DEVICE_ERROR;
  }
  const CHAR16* index = Argv[1];
  BOOLEAN letter = (index[1] >= u'a' && index[1] <= u'z') || (index[1] >= u'A' && index[1] <= u'Z');
  // The name is exactly a percent sign and one letter: "%a" and "%Z" pass, "%1" and "%ab" are
  // refused.
  if (index[0] != u'%' || !letter || index[2] != 0) {
    LEVEL1_PRINT(STR_GEN_INV_VAR, index);
    return SHELL_INVALID_PARAMETER;
  }
  ForLoopState* state = nullptr;
  if (TextEqualNoCase(Argv[2], u"in")) {
    CHAR16* list = BuildList(Argv, Argc);
    if (list == nullptr) return SHELL_OUT_OF_RESOURCES;
    state = NewState(list, index);
    PoolFree(list);
    if (state == nullptr) return SHELL_OUT_OF_RESOURCES;
  } else if (TextEqualNoCase(Argv[2], u"run")) {
    CHAR16* run = nullptr;
    UINTN capacity = 0;
    for (UINTN i = 3; i < Argc; ++i) {
      // A ")" may stand only in the last word. The words are joined with single blanks, so "(1"
      // and "5)" become "(1 5)" for ParseRun.
      if (i + 1 < Argc && WideFind(Argv[i], u")") != nullptr) {
        PoolFree(run);
        return SHELL_INVALID_PARAMETER;
      }
      if (i > 3) AppendStringGrow(&run, &capacity, u" ", 0);
      AppendStringGrow(&run, &capacity, Argv[i], 0);
    }
    if (run == nullptr) return SHELL_OUT_OF_RESOURCES;
    state = NewState(nullptr, index);
    if (state == nullptr) {
      PoolFree(run);
      return SHELL_OUT_OF_RESOURCES;
    }
    // Copied for the error message, because ParseRun cuts the text at its ")". If the copy fails,
    // only the message loses its detail.
    CHAR16* shown = WideDuplicate(run);
    INT64 start = 0, end = 0, step = 0;
    BOOLEAN hasStep = FALSE;
    BOOLEAN ok = ParseRun(run, &start, &end, &step, &hasStep);
    PoolFree(run);
    if (!ok) {
      LEVEL1_PRINT(STR_GEN_PARAM_INV_LINE, shown != nullptr ? shown : u"", number);
      PoolFree(shown);
      // The line does not own the record yet, so it has to be freed here.
      PoolFree(state);
      return SHELL_INVALID_PARAMETER;
    }
    PoolFree(shown);
    state->Current = start;
    state->End = end;
    // Without a step the direction follows the bounds: (1 3) counts up and (3 1) counts down.
    // Equal bounds get -1, and (2 2) still runs once, since 2 is not below 2 but the following 1
    // is.
    state->Step = hasStep ? step : (start < end ? 1 : -1);
  } else {
    LEVEL1_PRINT(STR_GEN_PARAM_INV_LINE, Argv[2], number);
    return SHELL_INVALID_PARAMETER;
  }
  // Has to be asked before the first pass sets the variable; afterwards it would exist in every
  // case.
  state->RemoveAtEnd = !ScriptVariableExists(Script, index);
  // From here on the line holds the record. Later arrivals find it there, and LoopOver frees it.
  ScriptLineSetData(Line, state);
  // The arrival that began the loop is not a re-entry.
  ScriptLineSetEnteredFromAbove(Line, FALSE);
  return ForPass(Script, Line, state, TRUE);
}

// On success the caller owns *Package. SHELL_ABORTED is a private signal for a quiet failure,
// which the callers turn into SHELL_SUCCESS without doing their work.
SHELL_STATUS ParseOnly(const CHAR16* Name, const OptionTableEntry* Options, ParameterPackage** Package) {
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(Options, Package, &problem, TRUE, FALSE);
  if (s == EFI_SUCCESS) return SHELL_SUCCESS;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (s == EFI_VOLUME_CORRUPTED) {
    LEVEL1_PRINT(STR_GEN_PROBLEM, Name, problem);
    result = SHELL_INVALID_PARAMETER;
  }
  PoolFree(problem);
  *Package = nullptr;
  // Any other parse failure ends the command quietly.
  return result == SHELL_SUCCESS ? SHELL_ABORTED : result;
}

constexpr OptionTableEntry kNoOptions[] = {{nullptr, OptionSwitch}};
constexpr OptionTableEntry kExitOptions[] = {{u"/b", OptionSwitch}, {nullptr, OptionSwitch}};

}  // namespace

// Runs on every arrival at the for line, as endfor leads back to it. Data on the line tells a
// running loop from a new one.
SHELL_STATUS ForCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_SHELL_PARAMETERS_PROTOCOL* params = Level1Arguments();
  ScriptContext* script = RequireScript(u"for");
  if (script == nullptr) return SHELL_UNSUPPORTED;
  // Four words is the least a loop needs, as in "for %a in x". BeginLoop relies on this when it
  // reads Argv[1] and Argv[2].
  if (params->Argc < 4) {
    LEVEL1_PRINT(STR_GEN_TOO_FEW, u"for");
    return SHELL_INVALID_PARAMETER;
  }
  ScriptLine* line = ScriptCurrentLine(script);
  if (line == nullptr) return SHELL_UNSUPPORTED;
  auto* state = static_cast<ForLoopState*>(ScriptLineData(line));
  if (state == nullptr) return BeginLoop(script, line, params->Argv, params->Argc);
  BOOLEAN first = FALSE;
  // A record is still there although the line was reached from above, so an earlier run of the
  // loop never came to its end. The list starts again at its first item.
  if (ScriptLineEnteredFromAbove(line)) {
    state->ListPosition = state->ListText;
    ScriptLineSetEnteredFromAbove(line, FALSE);
    first = TRUE;
  }
  return ForPass(script, line, state, first);
}

// Makes no decision about the loop: it goes back to the matching for, and ForCommand either starts
// another pass or ends it.
SHELL_STATUS EndForCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  EFI_SHELL_PARAMETERS_PROTOCOL* params = Level1Arguments();
  ScriptContext* script = RequireScript(u"endfor");
  if (script == nullptr) return SHELL_UNSUPPORTED;
  if (params->Argc > 1) {
    LEVEL1_PRINT(STR_GEN_TOO_MANY, u"endfor");
    return SHELL_INVALID_PARAMETER;
  }
  UINT64 number = CurrentLineNumber(script);
  if (!ScriptTagSeek(FALSE, ScriptWordEndFor, ScriptWordFor, nullptr, script, FALSE, FALSE, FALSE)) {
    LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, u"For", u"EndFor", number);
    return SHELL_NOT_FOUND;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS GotoCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  Level1Arguments();
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = ParseOnly(u"goto", kNoOptions, &package);
  if (result != SHELL_SUCCESS) return result == SHELL_ABORTED ? SHELL_SUCCESS : result;
  ScriptContext* script = RequireScript(u"Goto");
  CHAR16* target = nullptr;
  UINTN capacity = 0;
  // Each failure only sets result, so target and package are released at the single exit below.
  if (script == nullptr) {
    result = SHELL_UNSUPPORTED;
  } else if (ParamPositionalValue(package, 2) != nullptr) {
    LEVEL1_PRINT(STR_GEN_TOO_MANY, u"goto");
    result = SHELL_INVALID_PARAMETER;
  } else if (ParamPositionalValue(package, 1) == nullptr) {
    LEVEL1_PRINT(STR_GEN_TOO_FEW, u"goto");
    result = SHELL_INVALID_PARAMETER;
  } else {
    // The label is sought with its colon: "goto done" looks for ":done".
    AppendStringGrow(&target, &capacity, u":", 0);
    if (AppendStringGrow(&target, &capacity, ParamPositionalValue(package, 1), 0) == nullptr) {
      result = SHELL_OUT_OF_RESOURCES;
    } else if (!ScriptTagSeek(TRUE, ScriptWordFor, ScriptWordEndFor, target, script, FALSE, FALSE, TRUE)) {
      LEVEL1_PRINT(STR_SYNTAX_NO_MATCHING, target, u"Goto", CurrentLineNumber(script));
      result = SHELL_NOT_FOUND;
    }
  }
  PoolFree(target);
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS ShiftCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  Level1Arguments();
  ScriptContext* script = RequireScript(u"shift");
  if (script == nullptr) return SHELL_UNSUPPORTED;
  if (!ScriptShiftArguments(script)) {
    LEVEL1_PRINT(STR_GEN_TOO_FEW, u"shift");
    return SHELL_UNSUPPORTED;
  }
  return SHELL_SUCCESS;
}

// Does not ask for a script, so it works at the prompt too. It only records the request and the
// code; without an argument the code is 0.
SHELL_STATUS ExitCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  Level1Arguments();
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = ParseOnly(u"exit", kExitOptions, &package);
  if (result != SHELL_SUCCESS) return result == SHELL_ABORTED ? SHELL_SUCCESS : result;
  UINT64 code = 0;
  const CHAR16* text = ParamPositionalValue(package, 1);
  if (text != nullptr && !ReadStrictNumber(text, &code)) {
    LEVEL1_PRINT(STR_GEN_PARAM_INV, u"exit", text);
    result = SHELL_INVALID_PARAMETER;
  } else {
    // "/b" counts only while a batch runs: "exit /b 3" passes TRUE and 3 inside a script, but
    // FALSE and 3 at the prompt. A code that is no number leaves no request at all.
    SetExitRequest(gShellLib.Shell->BatchIsActive() && ParamOptionPresent(package, u"/b"), code);
  }
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS StallCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  Level1Arguments();
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = ParseOnly(u"stall", kNoOptions, &package);
  if (result != SHELL_SUCCESS) return result == SHELL_ABORTED ? SHELL_SUCCESS : result;
  const CHAR16* text = ParamPositionalValue(package, 1);
  // The firmware's Stall counts in microseconds, so "stall 1000000" waits for one second.
  UINT64 microseconds = 0;
  if (ParamPositionalValue(package, 2) != nullptr) {
    LEVEL1_PRINT(STR_GEN_TOO_MANY, u"stall");
    result = SHELL_INVALID_PARAMETER;
  } else if (text == nullptr) {
    LEVEL1_PRINT(STR_GEN_TOO_FEW, u"stall");
    result = SHELL_INVALID_PARAMETER;
  } else if (!ReadStrictNumber(text, &microseconds)) {
    LEVEL1_PRINT(STR_GEN_PARAM_INV, u"stall", text);
    result = SHELL_INVALID_PARAMETER;
  } else if (gImage.BootServices->Stall(microseconds) != EFI_SUCCESS) {
    LEVEL1_PRINT(STR_STALL_FAILED, u"stall");
    result = SHELL_DEVICE_ERROR;
  }
  ParameterPackageFree(package);
  return result;
}
