// Script files: the whole file read into a list of lines, then each line run through the
// dispatcher with the script's arguments in place of "%0" to "%9". The flow commands steer by
// moving the context's current line.
#include "shell/core/internal/ShellCore.h"

#include "ShellStrings.h"
#include "support/uefi/UefiLib.h"

namespace {

// A line longer than this is cut.
constexpr UINTN kLineLimit = 7999;

ScriptLine* LineOf(ListLink* Link) { return ListRecord<ScriptLine>(Link, offsetof(ScriptLine, Link)); }

// Moves every entry of From to the end of To, in one splice.
VOID ListMoveAll(ListLink* From, ListLink* To) {
  if (ListIsEmpty(From)) return;
  ListLink* first = From->ForwardLink;
  ListLink* last = From->BackLink;
  first->BackLink = To->BackLink;
  To->BackLink->ForwardLink = first;
  last->ForwardLink = To;
  To->BackLink = last;
  ListInitHead(From);
}

// Whether the text refers to one of the script's arguments ("%0" to "%9").
BOOLEAN NamesArgument(const CHAR16* Text) {
  const CHAR16* p = Text;
  while (*p != 0 && !(p[0] == u'%' && p[1] >= u'0' && p[1] <= u'9')) ++p;
  return *p != 0;
}

// What every pass over a line would otherwise find again: its first word, and whether its text
// can be run as it is (no "#" or "^" for the comment cut, no argument to substitute).
VOID ReadLineTraits(ScriptLine* Line) {
  const CHAR16* p = Line->Text;
  while (*p == u' ' || *p == u'\t') ++p;
  UINTN n = 0;
  while (p[n] != 0 && p[n] != u' ') ++n;
  Line->FirstWord = ScriptWordOf(p, n);
  BOOLEAN plain = TRUE;
  for (p = Line->Text; *p != 0 && plain; ++p) plain = *p != u'#' && *p != u'^';
  Line->Plain = plain && !NamesArgument(Line->Text);
}

EFI_STATUS LoadLines(ScriptContext* Script, SHELL_FILE_HANDLE File) {
  BOOLEAN ascii = FALSE;
  UINTN number = 0;
  while (!FileAtEnd(File)) {
    UINT64 before = 0, after = 0;
    gShell->Protocol.GetFilePosition(File, &before);
    CHAR16* text = ReadLineAlloc(File, &ascii);
    ++number;
    if (text == nullptr) {
      // The end of the file, or a read that failed: either way nothing more comes, and a
      // position that did not move would otherwise be read again forever.
      gShell->Protocol.GetFilePosition(File, &after);
      if (FileAtEnd(File)) break;
      if (after == before) return EFI_DEVICE_ERROR;
      continue;
    }
    if (text[0] == 0 || text[0] == u'#') {
      PoolFree(text);
      continue;
    }
    if (WideLength(text) > kLineLimit) text[kLineLimit] = 0;
    auto* line = static_cast<ScriptLine*>(PoolAllocateZeroed(sizeof(ScriptLine)));
    if (line == nullptr) {
      PoolFree(text);
      return EFI_OUT_OF_RESOURCES;
    }
    line->LineNumber = number;
    line->Text = text;
    ReadLineTraits(line);
    ListInsertTail(&Script->Lines, &line->Link);
  }
  return EFI_SUCCESS;
}

// Escapes and comments of a script line, in place: "^:" loses its caret, "^#" stays for the
// dispatcher, any other "#" ends the text.
VOID CutComment(CHAR16* Text) {
  for (CHAR16* p = Text; *p != 0; ++p) {
    if (p[0] == u'^' && p[1] == u':') {
      MemCopy(p, p + 1, WideSizeBytes(p + 1));
      continue;
    }
    if (p[0] == u'^' && p[1] == u'#') {
      ++p;
      continue;
    }
    if (*p == u'#') {
      *p = 0;
      return;
    }
  }
}

// "%9" down to "%0" by the script's arguments, then the missing ones by an empty argument.
CHAR16* SubstituteArguments(ScriptContext* Script, CHAR16* Text) {
  // Only a line that names an argument can change.
  if (!NamesArgument(Text)) return Text;
  CHAR16 pattern[3] = {u'%', 0, 0};
  for (UINTN k = 10; k-- > 0;) {
    pattern[1] = static_cast<CHAR16>(u'0' + k);
    const CHAR16* value = k < Script->Argc && Script->Argv[k] != nullptr ? Script->Argv[k] : (k == 0 ? nullptr : u"\"\"");
    if (value == nullptr || WideFind(Text, pattern) == nullptr) continue;
    CHAR16* next = ReplaceInStringAlloc(Text, pattern, value, FALSE);
    PoolFree(Text);
    if (next == nullptr) return nullptr;
    Text = next;
  }
  return Text;
}

VOID EchoLine(const CHAR16* Text) {
  const CHAR16* cwd = ShellGetEnv(u"cwd");
  if (cwd != nullptr && WideLength(cwd) > 1)
    PrintCoreString(STR_SHELL_CURDIR_PROMPT, cwd);
  else
    PrintCoreString(STR_SHELL_SHELL);
  PrintFormatted(-1, -1, u"%s\r\n", Text);
}

// Memory ran out for a line: the script stops, and says so with the line's number; the
// runner's caller learns it through "lasterror", as for any failing line.
BOOLEAN LineOutOfMemory(ScriptLine* Line) {
  PrintCoreString(STR_SHELL_ERROR_SCRIPT, EFI_OUT_OF_RESOURCES, static_cast<UINT64>(Line->LineNumber));
  RecordLastError(EFI_OUT_OF_RESOURCES);
  return FALSE;
}

// A line's text once comments and arguments are out of it, after its leading blanks. A plain
// line holds no "#" for the dispatcher to look for.
EFI_STATUS RunText(const CHAR16* Start, BOOLEAN Plain) {
  auto dispatch = [Plain](const CHAR16* Text) {
    return Plain ? DispatchUncommentedLine(Text, nullptr) : DispatchCommandLine(Text, nullptr);
  };
  if (*Start == u'@') {
    BOOLEAN echo = gShell->Script.Echo;
    BOOLEAN setsEcho = WideCompare(Start, u"@echo -off") == 0 || WideCompare(Start, u"@echo -on") == 0;
    gShell->Script.Echo = FALSE;
    EFI_STATUS status = dispatch(Start + 1);
    if (!setsEcho) gShell->Script.Echo = echo;
    return status;
  }
  if (*Start == 0) return EFI_SUCCESS;
  if (gShell->Script.Echo) EchoLine(Start);
  return dispatch(Start);
}

// Runs a line that is not plain: its comment cut and its arguments substituted, in a copy.
// FALSE when memory ran out for that.
BOOLEAN RunWorkedLine(ScriptContext* Script, ScriptLine* Line, EFI_STATUS* Status) {
  // A short line without arguments to substitute is worked on in a stack copy.
  CHAR16 textBuffer[128];
  UINTN textSize = WideSizeBytes(Line->Text);
  CHAR16* text = textBuffer;
  if (textSize <= sizeof(textBuffer))
    MemCopy(textBuffer, Line->Text, textSize);
  else
    text = WideDuplicate(Line->Text);
  if (text == nullptr) return FALSE;
  CHAR16* start = text;
  while (*start == u' ' || *start == u'\t') ++start;
  // A label is never run; "^:" makes an ordinary line that begins with ':'.
  BOOLEAN label = *start == u':';
  CutComment(text);
  if (!label && *text != 0) {
    if (text == textBuffer && NamesArgument(text)) {
      text = WideDuplicate(textBuffer);
      if (text == nullptr) return FALSE;
    }
    text = SubstituteArguments(Script, text);
    if (text == nullptr) return FALSE;
    start = text;
    while (*start == u' ' || *start == u'\t') ++start;
    *Status = RunText(start, FALSE);
  }
  if (text != textBuffer) PoolFree(text);
  return TRUE;
}

// One line of the script; FALSE when the script must stop.
BOOLEAN RunLine(ScriptContext* Script, ScriptLine* Line) {
  if (Line->Text == nullptr) return FALSE;
  EFI_STATUS status = EFI_SUCCESS;
  if (Line->Plain) {
    // A label is never run.
    const CHAR16* start = Line->Text;
    while (*start == u' ' || *start == u'\t') ++start;
    if (*start != u':') status = RunText(start, TRUE);
  } else if (!RunWorkedLine(Script, Line, &status)) {
    return LineOutOfMemory(Line);
  }
  if (gShell->Script.ExitRequested && gShell->Script.ExitScriptOnly) {
    // The code as given, all 64 bits: an error status passed on by "exit /b" keeps its top bit.
    RecordLastError(gShell->Script.ExitCode);
    gShell->Script.LastErrorFromExit = TRUE;
    ClearExitRequest();
    return FALSE;
  }
  // The dispatcher has said so; a script's own result does not reach "lasterror" otherwise.
  if (status == EFI_OUT_OF_RESOURCES) RecordLastError(EFI_OUT_OF_RESOURCES);
  if (ExecutionBreakPending() || EFI_ERROR(status) || gShell->Script.ExitRequested) return FALSE;
  if (Script->Current == Line) {
    Script->Current = ScriptLineNext(Script, Line);
    if (Script->Current != nullptr) Script->Current->EnteredFromAbove = TRUE;
  }
  return TRUE;
}

}  // namespace

ScriptContext* ActiveScript() { return gShell != nullptr ? gShell->Script.Scripts : nullptr; }

ScriptContext* ScriptStackPushPop(ScriptContext* Context) {
  if (Context != nullptr) {
    Context->Outer = gShell->Script.Scripts;
    gShell->Script.Scripts = Context;
    ++gShell->Script.ScriptDepth;
    return Context;
  }
  ScriptContext* top = gShell->Script.Scripts;
  if (top == nullptr) return nullptr;
  gShell->Script.Scripts = top->Outer;
  --gShell->Script.ScriptDepth;
  ScriptContextFree(top);
  return gShell->Script.Scripts;
}

VOID ScriptContextFree(ScriptContext* Context) {
  if (Context == nullptr) return;
  FreeArgv(Context->Argv, Context->Argc);
  while (!ListIsEmpty(&Context->Lines)) {
    ScriptLine* line = LineOf(Context->Lines.ForwardLink);
    ListUnlink(&line->Link);
    PoolFree(line->Text);
    PoolFree(line->Data);
    PoolFree(line);
  }
  while (!ListIsEmpty(&Context->Variables)) {
    auto* v = ListRecord<ScriptVariable>(Context->Variables.ForwardLink, offsetof(ScriptVariable, Link));
    ListUnlink(&v->Link);
    PoolFree(v->Name);
    PoolFree(v->Value);
    PoolFree(v);
  }
  PoolFree(Context->Path);
  PoolFree(Context);
}

ScriptLine* ScriptLineNext(ScriptContext* Script, ScriptLine* Line) {
  ListLink* l = Line == nullptr ? Script->Lines.ForwardLink : Line->Link.ForwardLink;
  return l == &Script->Lines ? nullptr : LineOf(l);
}

ScriptLine* ScriptLinePrevious(ScriptContext* Script, ScriptLine* Line) {
  ListLink* l = Line == nullptr ? Script->Lines.BackLink : Line->Link.BackLink;
  return l == &Script->Lines ? nullptr : LineOf(l);
}

ScriptLine* ScriptCurrentLine(const ScriptContext* Script) { return Script->Current; }
ScriptWord ScriptLineFirstWord(const ScriptLine* Line) { return Line->FirstWord; }
VOID ScriptSetCurrentLine(ScriptContext* Script, ScriptLine* Line) { Script->Current = Line; }
const CHAR16* ScriptLineText(const ScriptLine* Line) { return Line->Text; }
UINTN ScriptLineNumber(const ScriptLine* Line) { return Line->LineNumber; }
VOID* ScriptLineData(const ScriptLine* Line) { return Line->Data; }
VOID ScriptLineSetData(ScriptLine* Line, VOID* Data) { Line->Data = Data; }
BOOLEAN ScriptLineEnteredFromAbove(const ScriptLine* Line) { return Line->EnteredFromAbove; }
VOID ScriptLineSetEnteredFromAbove(ScriptLine* Line, BOOLEAN Value) { Line->EnteredFromAbove = Value; }

BOOLEAN ScriptShiftArguments(ScriptContext* Script) {
  if (Script->Argc <= 1) return FALSE;
  PoolFree(Script->Argv[0]);
  for (UINTN i = 1; i < Script->Argc; ++i) Script->Argv[i - 1] = Script->Argv[i];
  Script->Argv[--Script->Argc] = nullptr;
  return TRUE;
}

BOOLEAN ScriptVariableExists(ScriptContext* Script, const CHAR16* Name) {
  return ScriptVariableFind(Script, Name) != nullptr;
}

BOOLEAN ShellEchoEnabled() { return gShell->Script.Echo; }
VOID ShellEchoSet(BOOLEAN Enabled) { gShell->Script.Echo = Enabled; }

ScriptVariable* ScriptVariableFind(ScriptContext* Script, const CHAR16* Name) {
  if (Script == nullptr) return nullptr;
  for (ListLink* l = Script->Variables.ForwardLink; l != &Script->Variables; l = l->ForwardLink) {
    auto* v = ListRecord<ScriptVariable>(l, offsetof(ScriptVariable, Link));
    if (WideCompare(v->Name, Name) == 0) return v;
  }
  return nullptr;
}

EFI_STATUS ScriptVariableSet(ScriptContext* Script, const CHAR16* Name, const CHAR16* Value) {
  ScriptVariable* found = ScriptVariableFind(Script, Name);
  // A loop variable takes a new value each pass: one no longer than the old reuses its block.
  if (found != nullptr && WideLength(Value) <= WideLength(found->Value)) {
    MemCopy(found->Value, Value, WideSizeBytes(Value));
    return EFI_SUCCESS;
  }
  CHAR16* copy = WideDuplicate(Value);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  if (found != nullptr) {
    PoolFree(found->Value);
    found->Value = copy;
    return EFI_SUCCESS;
  }
  auto* v = static_cast<ScriptVariable*>(PoolAllocateZeroed(sizeof(ScriptVariable)));
  CHAR16* name = WideDuplicate(Name);
  if (v == nullptr || name == nullptr) {
    PoolFree(v);
    PoolFree(name);
    PoolFree(copy);
    return EFI_OUT_OF_RESOURCES;
  }
  v->Name = name;
  v->Value = copy;
  ListInsertTail(&Script->Variables, &v->Link);
  return EFI_SUCCESS;
}

BOOLEAN ScriptVariableRemove(ScriptContext* Script, const CHAR16* Name) {
  ScriptVariable* v = ScriptVariableFind(Script, Name);
  if (v == nullptr) return FALSE;
  ListUnlink(&v->Link);
  PoolFree(v->Name);
  PoolFree(v->Value);
  PoolFree(v);
  return TRUE;
}

EFI_STATUS ScriptFileRunner(const CHAR16* Path, const CHAR16* CommandLine, EFI_SHELL_PARAMETERS_PROTOCOL* Parameters) {
  // A script that names itself would otherwise recurse until the stack runs out.
  if (gShell->Script.ScriptDepth >= ScriptNestingLimit) return EFI_OUT_OF_RESOURCES;
  CHAR16** savedArgv = Parameters->Argv;
  UINTN savedArgc = Parameters->Argc;
  CHAR16** argv = nullptr;
  UINTN argc = 0;
  EFI_STATUS status = SplitCommandLine(CommandLine, FALSE, &argv, &argc);
  if (status != EFI_SUCCESS) return status;
  SHELL_FILE_HANDLE file = nullptr;
  ScriptContext* script = nullptr;
  BOOLEAN echo = gShell->Script.Echo;
  BOOLEAN outermost = gShell->Script.Scripts == nullptr;
  status = OpenFileByPath(Path, &file, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) goto Restore;
  script = static_cast<ScriptContext*>(PoolAllocateZeroed(sizeof(ScriptContext)));
  if (script == nullptr) {
    status = EFI_OUT_OF_RESOURCES;
    goto Restore;
  }
  ListInitHead(&script->Lines);
  ListInitHead(&script->Variables);
  // The script keeps its own copy of every argument: shift reaches all of them.
  status = SplitCommandLine(CommandLine, FALSE, &script->Argv, &script->Argc);
  script->Path = WideDuplicate(Path);
  if (status == EFI_SUCCESS && script->Path == nullptr) status = EFI_OUT_OF_RESOURCES;
  if (status == EFI_SUCCESS) status = LoadLines(script, file);
  if (status != EFI_SUCCESS) {
    ScriptContextFree(script);
    goto Restore;
  }
  Parameters->Argv = argv;
  Parameters->Argc = argc;
  argv = nullptr;
  ScriptStackPushPop(script);
  script->Current = ScriptLineNext(script, nullptr);
  if (script->Current != nullptr) script->Current->EnteredFromAbove = TRUE;
  while (script->Current != nullptr) {
    ListLink saved;
    ListInitHead(&saved);
    ListMoveAll(&gShell->DeferredFreeList, &saved);
    BOOLEAN more = RunLine(script, script->Current);
    DeferredFreeDrain(&gShell->DeferredFreeList);
    ListMoveAll(&saved, &gShell->DeferredFreeList);
    if (!more) break;
  }
  ScriptStackPushPop(nullptr);
  if (outermost) gShell->Script.Echo = echo;
  FreeArgv(Parameters->Argv, Parameters->Argc);
Restore:
  FreeArgv(argv, argc);
  Parameters->Argv = savedArgv;
  Parameters->Argc = savedArgc;
  if (file != nullptr) gShell->Protocol.CloseFile(file);
  return status;
}
