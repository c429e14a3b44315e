// Redirection of one command line: the operators are found and cut off, their targets opened
// and put in place of the shell's own streams and of the system table's consoles; the undo
// puts everything back after the command.
#include "shell/core/internal/ShellCore.h"

#include "ShellStrings.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/UefiLib.h"

namespace {

// The values serve as the first index of RedirectRequest::Target and as the index of its Append
// and Unicode arrays, so they must stay 0 to 2, in step with the array sizes and the loops that
// count to 3.
enum RedirectStream : UINT8 { ToStdOut, ToStdErr, FromStdIn };
enum RedirectKind : UINT8 { KindFile, KindVariable };

// Text carries its surrounding blanks, so "a>b" holds no operator, and the target starts right
// where the match ends. In "echo hi > a.txt" the match " > " sits at 7 and is 3 long, which puts
// the target at 10.
struct RedirectOperator {
  const CHAR16* Text;
  RedirectStream Stream;
  RedirectKind Kind;
  BOOLEAN Append;
  // FALSE sends the stream through an encoding wrapper and leaves out the Unicode mark.
  BOOLEAN Unicode;
};

// Search order matters: a found operator is blanked before the next one is looked for.
constexpr RedirectOperator kOperators[] = {
    {u" 2>>v ", ToStdErr, KindVariable, TRUE, TRUE},  {u" 1>>v ", ToStdOut, KindVariable, TRUE, TRUE},
    {u" >>v ", ToStdOut, KindVariable, TRUE, TRUE},   {u" >v ", ToStdOut, KindVariable, FALSE, TRUE},
    {u" 1>>a ", ToStdOut, KindFile, TRUE, FALSE},     {u" 1>> ", ToStdOut, KindFile, TRUE, TRUE},
    {u" >> ", ToStdOut, KindFile, TRUE, TRUE},        {u" >>a ", ToStdOut, KindFile, TRUE, FALSE},
    {u" 1>a ", ToStdOut, KindFile, FALSE, FALSE},     {u" >a ", ToStdOut, KindFile, FALSE, FALSE},
    {u" 2>> ", ToStdErr, KindFile, TRUE, TRUE},       {u" 2>v ", ToStdErr, KindVariable, FALSE, TRUE},
    {u" 1>v ", ToStdOut, KindVariable, FALSE, TRUE},  {u" 2>a ", ToStdErr, KindFile, FALSE, FALSE},
    {u" 2> ", ToStdErr, KindFile, FALSE, TRUE},       {u" 1> ", ToStdOut, KindFile, FALSE, TRUE},
    {u" > ", ToStdOut, KindFile, FALSE, TRUE},        {u" < ", FromStdIn, KindFile, FALSE, TRUE},
    {u" <a ", FromStdIn, KindFile, FALSE, FALSE},     {u" <v ", FromStdIn, KindVariable, FALSE, TRUE},
};

constexpr UINTN kOutputStreams[] = {ToStdOut, ToStdErr};

// Lets a range-for walk two pointers that may be null. The loop body must test each one, and the
// texts stay owned by whoever passed them in.
struct TwoTexts {
  CHAR16* Items[2];
  CHAR16* const* begin() const { return Items; }
  CHAR16* const* end() const { return Items + 2; }
};
TwoTexts kOutputs(CHAR16* A, CHAR16* B) { return {{A, B}}; }

// A null target means that redirection was not asked for. The pointers borrow from the command
// line's buffer, so they must not be freed and are good only while that buffer lives.
struct RedirectRequest {
  CHAR16* Target[3][2];  // [stream][kind], pointers into the line
  BOOLEAN Append[3];
  BOOLEAN Unicode[3];
};

// Cuts the target out in place by writing a terminator after it: "a.txt 2> b.txt" becomes "a.txt".
// That overwrites part of the line, so all operators must have been located before the first
// target is trimmed. An empty target, quoted or not, gives null.
CHAR16* TrimRedirectTarget(CHAR16* Text) {
  if (Text == nullptr) return nullptr;
  while (*Text == u' ') ++Text;
  if (*Text == u'"') {
    ++Text;
    // Without a closing quote the target runs to the end of the line, and the write below just
    // repeats the terminator.
    CHAR16* close = Text;
    while (*close != 0 && *close != u'"') ++close;
    *close = 0;
  } else {
    CHAR16* end = Text;
    while (*end != 0 && *end != u' ') ++end;
    *end = 0;
  }
  return *Text == 0 ? nullptr : Text;
}

// Accepts a name with or without percent signs: "%log% rest" and "log rest" both give "log". If
// the closing sign is missing, the name ends at the first blank, as for a file.
CHAR16* TrimRedirectVariable(CHAR16* Text) {
  if (Text == nullptr) return nullptr;
  while (*Text == u' ') ++Text;
  if (*Text == u'%') {
    ++Text;
    for (CHAR16* p = Text; *p != 0; ++p)
      if (*p == u'%') {
        *p = 0;
        break;
      }
  }
  return TrimRedirectTarget(Text);
}

// Writes at the file's current position, so it suits an empty file. The position then stands after
// the mark, where the command's output follows on.
EFI_STATUS WriteUnicodeMark(SHELL_FILE_HANDLE File) {
  CHAR16 mark = 0xFEFF;
  UINTN size = sizeof(mark);
  return gShell->Protocol.WriteFile(File, &size, &mark);
}

// Success when the file begins with the mark; EFI_BUFFER_TOO_SMALL when it does not.
EFI_STATUS HasUnicodeMark(const CHAR16* Path) {
  SHELL_FILE_HANDLE f = nullptr;
  EFI_STATUS s = OpenFileByPath(Path, &f, EFI_FILE_MODE_READ, 0);
  // CheckRequest compares the result with EFI_SUCCESS alone, so a file that cannot be opened
  // counts as unmarked there.
  if (s != EFI_SUCCESS) return s;
  UINT64 position = 0;
  gShell->Protocol.GetFilePosition(f, &position);
  gShell->Protocol.SetFilePosition(f, 0);
  CHAR16 mark = 0;
  UINTN size = sizeof(mark);
  s = gShell->Protocol.ReadFile(f, &size, &mark);
  gShell->Protocol.SetFilePosition(f, position);
  gShell->Protocol.CloseFile(f);
  // The size test matters for a file shorter than two bytes: the read may succeed and yet not fill
  // the mark.
  return s == EFI_SUCCESS && size == sizeof(mark) && mark == 0xFEFF ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

// The size of an existing file, or FALSE when it cannot be opened.
BOOLEAN ExistingFileSize(const CHAR16* Path, UINT64* Size) {
  SHELL_FILE_HANDLE f = nullptr;
  if (OpenFileByPath(Path, &f, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) return FALSE;
  *Size = 0;
  gShell->Protocol.GetFileSize(f, Size);
  gShell->Protocol.CloseFile(f);
  return TRUE;
}

// "fs0:\dir\a.txt" for any way of naming a file: mapping and directory filled in, "." and ".."
// resolved. NULL when the text names no mapping.
CHAR16* ResolvedPath(const CHAR16* Target) {
  // The result is allocated, and the caller frees it with PoolFree. With a current directory of
  // "fs0:\dir", the target "a.txt" becomes "fs0:\dir\a.txt", while "\x\a.txt" takes just the
  // mapping and becomes "fs0:\x\a.txt".
  CHAR16* full = nullptr;
  UINTN capacity = 0;
  BOOLEAN hasMapping = FALSE;
  for (const CHAR16* p = Target; *p != 0; ++p) hasMapping = hasMapping || *p == u':';
  if (!hasMapping) {
    const CHAR16* cwd = ShellGetCurDir(nullptr);
    if (cwd == nullptr) return nullptr;
    if (Target[0] == u'\\') {
      const CHAR16* colon = cwd;
      while (*colon != 0 && *colon != u':') ++colon;
      // The added 1 keeps the colon: for "fs0:\dir" the colon is at 3, so four characters are
      // copied.
      AppendStringGrow(&full, &capacity, cwd, static_cast<UINTN>(colon - cwd) + 1);
    } else {
      AppendStringGrow(&full, &capacity, cwd, 0);
      AppendStringGrow(&full, &capacity, u"\\", 0);
    }
  }
  if (AppendStringGrow(&full, &capacity, Target, 0) == nullptr) {
    PoolFree(full);
    return nullptr;
  }
  // A bare "fs0:a.txt" is relative to that mapping's own directory.
  CHAR16* colon = full;
  while (*colon != u':') ++colon;
  if (colon[1] != u'\\') {
    // The text is cut after the colon for a moment so that FindMapping sees "fs0:" alone. The
    // character must be back before the rest of the path is copied below.
    CHAR16 saved = colon[1];
    colon[1] = 0;
    MappingEntry* m = FindMapping(full);
    colon[1] = saved;
    CHAR16* rebuilt = nullptr;
    UINTN rc = 0;
    AppendStringGrow(&rebuilt, &rc, full, static_cast<UINTN>(colon - full) + 1);
    if (m != nullptr && m->CurrentDirectory != nullptr) AppendStringGrow(&rebuilt, &rc, m->CurrentDirectory, 0);
    AppendStringGrow(&rebuilt, &rc, u"\\", 0);
    AppendStringGrow(&rebuilt, &rc, colon + 1, 0);
    // The old text can go only now, because colon points into it and was needed for the last
    // append.
    PoolFree(full);
    full = rebuilt;
    if (full == nullptr) return nullptr;
  }
  return NormalizePath(full);
}

// Two targets name the same file: same volume (by device path, so two names of one volume
// match) and the same path on it, without regard to case.
BOOLEAN SameFile(const CHAR16* A, const CHAR16* B) {
  // Equal texts are settled before anything is allocated, and this also covers targets that cannot
  // be resolved. Past this point, a target without a resolved path counts as a different file.
  if (TextEqualNoCase(A, B)) return TRUE;
  CHAR16* a = ResolvedPath(A);
  CHAR16* b = ResolvedPath(B);
  BOOLEAN same = FALSE;
  if (a != nullptr && b != nullptr) {
    CHAR16* ca = a;
    CHAR16* cb = b;
    while (*ca != u':') ++ca;
    while (*cb != u':') ++cb;
    // Both paths are cut after the colon for the mapping lookup and then mended, so that the
    // comparison below can start at the path behind the colon.
    CHAR16 sa = ca[1], sb = cb[1];
    ca[1] = cb[1] = 0;
    MappingEntry* ma = FindMapping(a);
    MappingEntry* mb = FindMapping(b);
    // The sizes are compared first so that MemCompare does not read past the shorter device path.
    BOOLEAN volume = ma == mb || (ma != nullptr && mb != nullptr && DevicePathSize(ma->DevicePath) == DevicePathSize(mb->DevicePath) &&
                                  MemCompare(ma->DevicePath, mb->DevicePath, DevicePathSize(ma->DevicePath)) == 0);
    ca[1] = sa;
    cb[1] = sb;
    same = volume && TextEqualNoCase(ca + 1, cb + 1);
  }
  PoolFree(a);
  PoolFree(b);
  return same;
}

PipeStage* InnermostStage() { return gShell->Script.PipeStages; }

// Copy must have the same length as Line, with the same offsets: operators are searched for and
// blanked in Copy, while targets point into Line, where the quoted text is still whole. For "dir
// >a x.txt" the match is at 3 with length 4, so the target is Line + 7.
EFI_STATUS FindOperators(CHAR16* Line, CHAR16* Copy, RedirectRequest* Request, UINTN* Earliest) {
  UINTN length = WideLength(Line);
  *Earliest = length;
  // Every operator has a "<" or ">": a line with neither needs no search for each.
  const CHAR16* c = Copy;
  while (*c != 0 && *c != u'<' && *c != u'>') ++c;
  if (*c == 0) return EFI_SUCCESS;
  for (const RedirectOperator& op : kOperators) {
    CHAR16* hit = WideFind(Copy, op.Text);
    if (hit == nullptr) continue;
    UINTN at = static_cast<UINTN>(hit - Copy);
    UINTN n = WideLength(op.Text);
    // Two different operators for the same stream and kind end here: in "a > b 1> c" the " 1> " is
    // taken first, and " > " then finds its place filled.
    if (Request->Target[op.Stream][op.Kind] != nullptr) return EFI_INVALID_PARAMETER;
    Request->Target[op.Stream][op.Kind] = Line + at + n;
    if (op.Stream != FromStdIn) Request->Append[op.Stream] = op.Append;
    Request->Unicode[op.Stream] = op.Unicode;
    for (UINTN i = 0; i < n; ++i) Copy[at + i] = u' ';
    if (at < *Earliest) *Earliest = at;
    // The same operator a second time, as in "a > b > c", has a status of its own, which
    // RedirectionSetUp turns into the message for redundant redirection.
    if (WideFind(Copy + at + n, op.Text) != nullptr) return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Runs on trimmed targets and before OpenTargets, so a refused line has not yet deleted a file or
// cleared a variable.
EFI_STATUS CheckRequest(const CHAR16* Line, RedirectRequest* r) {
  CHAR16* out = r->Target[ToStdOut][KindFile];
  CHAR16* err = r->Target[ToStdErr][KindFile];
  CHAR16* in = r->Target[FromStdIn][KindFile];
  // Outputs are opened before the input, and a non-appending one deletes its file first, so "sort
  // < a.txt > a.txt" would lose its input before reading it.
  if ((err != nullptr && out != nullptr && SameFile(err, out)) || (err != nullptr && in != nullptr && SameFile(err, in)) ||
      (out != nullptr && in != nullptr && SameFile(out, in)))
    return EFI_INVALID_PARAMETER;
  CHAR16* vout = r->Target[ToStdOut][KindVariable];
  CHAR16* verr = r->Target[ToStdErr][KindVariable];
  CHAR16* vin = r->Target[FromStdIn][KindVariable];
  if ((verr != nullptr && vout != nullptr && TextEqualNoCase(verr, vout)) ||
      (verr != nullptr && vin != nullptr && TextEqualNoCase(verr, vin)) ||
      (vout != nullptr && vin != nullptr && TextEqualNoCase(vout, vin)))
    return EFI_INVALID_PARAMETER;
  PipeStage* stage = InnermostStage();
  // A pipe already supplies this side of the command, so a second source or target would compete
  // with it. Error output has no pipe file and can still be redirected inside a stage.
  if (stage != nullptr && stage->InputFile != nullptr && (in != nullptr || vin != nullptr)) return EFI_INVALID_PARAMETER;
  if (stage != nullptr && stage->OutputFile != nullptr && (out != nullptr || vout != nullptr)) return EFI_INVALID_PARAMETER;
  // One stream cannot go to both a file and a variable, as in "cmd > a.txt >v x".
  for (UINTN s = 0; s < 3; ++s)
    if (r->Target[s][KindFile] != nullptr && r->Target[s][KindVariable] != nullptr) return EFI_INVALID_PARAMETER;
  for (CHAR16* v : kOutputs(vout, verr)) {
    BOOLEAN isVolatile = TRUE;
    // Output goes to volatile variables only. A name whose query fails is let through, so a new
    // variable can be made.
    if (v != nullptr && ShellVariableIsVolatile(v, &isVolatile) == EFI_SUCCESS && !isVolatile) return EFI_INVALID_PARAMETER;
  }
  // The line has already been cut at the operator, so the search sees the command's own text and
  // not the targets.
  if ((out != nullptr || err != nullptr || vout != nullptr || verr != nullptr) && WideFind(Line, u"connect -r") != nullptr)
    return EFI_INVALID_PARAMETER;
  // An existing empty file takes either encoding: the mark is written when Unicode.
  for (UINTN s : kOutputStreams) {
    CHAR16* f = r->Target[s][KindFile];
    UINT64 size = 0;
    if (f == nullptr || !r->Append[s] || !ExistingFileSize(f, &size) || size == 0) continue;
    BOOLEAN marked = HasUnicodeMark(f) == EFI_SUCCESS;
    // Appending must keep to the encoding the file already has: ">>a" onto a marked file is
    // refused, and so is ">>" onto an unmarked one.
    if (marked != r->Unicode[s]) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Opens one output file target; *File is what the command writes to.
EFI_STATUS OpenOutputFile(const CHAR16* Target, BOOLEAN Append, BOOLEAN Unicode, SHELL_FILE_HANDLE* File) {
  BOOLEAN nul = ShellLibMetaMatch(Target, u"NUL");
  // Opening with the create flag does not shorten an existing file. Without the delete, 10 new
  // bytes over an old file of 50 would leave 40 old bytes behind them. NUL is spared this, as well
  // as the mark and the positioning.
  if (!Append && !nul) gShell->Protocol.DeleteFileByName(Target);  // a missing file is fine
  SHELL_FILE_HANDLE f = nullptr;
  EFI_STATUS s = OpenFileByPath(Target, &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (s != EFI_SUCCESS) return s;
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  if (!nul) {
    if (!Append) {
      if (Unicode) s = WriteUnicodeMark(f);
    } else {
      UINT64 size = 0;
      s = gShell->Protocol.GetFileSize(f, &size);
      // A fresh handle stands at the start of the file, so appending has to move to the end first.
      // An empty file gets the mark instead when the output is Unicode.
      if (s == EFI_SUCCESS) s = size == 0 && Unicode ? WriteUnicodeMark(f) : gShell->Protocol.SetFilePosition(f, size);
    }
  }
  if (s == EFI_SUCCESS && !Unicode) {
    // Wrapped last, because the mark and the position have to be set on the plain file. From here
    // on the caller holds the wrapper.
    SHELL_FILE_HANDLE w = EncodingFileWrapperCreate(f);
    if (w == nullptr) s = EFI_OUT_OF_RESOURCES;
    else f = w;
  }
  if (s != EFI_SUCCESS) {
    // A file this redirection emptied or created is not left behind half made.
    if (!Append && !nul)
      gShell->Protocol.DeleteFile(f);
    else
      gShell->Protocol.CloseFile(f);
    return s;
  }
  *File = f;
  return EFI_SUCCESS;
}

// Redirects on two levels: the shell's own stream takes the file, and the system table's console
// takes an adapter over it, for programs that print through the console protocol.
EFI_STATUS SetOut(SHELL_FILE_HANDLE File, BOOLEAN Err) {
  EFI_SYSTEM_TABLE* st = gShell->SystemTable;
  // Read before the table changes, since the adapter is given the console it replaces.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* under = Err ? st->StdErr : st->ConOut;
  EFI_HANDLE h = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* a = FileTextOutAdapterCreate(File, &h, under);
  // The stream is set even when the adapter could not be made. RedirectionUndo finds files to
  // close by comparing streams, so it can then close this one too.
  if (Err) {
    gShell->OwnParameters->StdErr = File;
  } else {
    gShell->OwnParameters->StdOut = File;
  }
  if (a == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Err) {
    st->StdErr = a;
    st->StandardErrorHandle = h;
  } else {
    st->ConOut = a;
    st->ConsoleOutHandle = h;
  }
  return EFI_SUCCESS;
}

// As in SetOut, the stream is set before the adapter is tested, which leaves the file where
// RedirectionUndo looks for it.
EFI_STATUS SetIn(SHELL_FILE_HANDLE File) {
  EFI_SYSTEM_TABLE* st = gShell->SystemTable;
  gShell->OwnParameters->StdIn = File;
  EFI_HANDLE h = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* a = FileTextInAdapterCreate(File, &h);
  if (a == nullptr) return EFI_OUT_OF_RESOURCES;
  st->ConIn = a;
  st->ConsoleInHandle = h;
  return EFI_SUCCESS;
}

// Stops at the first failure and leaves what is already in place. Those files are by then the
// shell's streams, so RedirectionUndo is what closes them and restores the consoles.
EFI_STATUS OpenTargets(RedirectRequest* r) {
  EFI_STATUS s = EFI_SUCCESS;
  SHELL_FILE_HANDLE f = nullptr;
  if (CHAR16* t = r->Target[ToStdErr][KindFile]) {
    s = OpenOutputFile(t, r->Append[ToStdErr], r->Unicode[ToStdErr], &f);
    if (s == EFI_SUCCESS) s = SetOut(f, TRUE);
    if (s != EFI_SUCCESS) return s;
  }
  if (CHAR16* t = r->Target[ToStdOut][KindFile]) {
    s = OpenOutputFile(t, r->Append[ToStdOut], r->Unicode[ToStdOut], &f);
    if (s == EFI_SUCCESS) s = SetOut(f, FALSE);
    if (s != EFI_SUCCESS) return s;
  }
  for (UINTN stream : kOutputStreams) {
    CHAR16* v = r->Target[stream][KindVariable];
    if (v == nullptr) continue;
    // Without append, the old value is cleared first so that the output does not add to it.
    if (!r->Append[stream]) StoreShellVariable(v, nullptr, TRUE);
    f = VariableRedirectFileCreate(v);
    if (f == nullptr) return EFI_OUT_OF_RESOURCES;
    s = SetOut(f, stream == ToStdErr);
    if (s != EFI_SUCCESS) return s;
  }
  if (CHAR16* v = r->Target[FromStdIn][KindVariable]) {
    f = VariableRedirectFileCreate(v);
    if (f == nullptr) return EFI_OUT_OF_RESOURCES;
    UINT64 size = 0;
    // A value must be waiting.
    if (gShell->Protocol.GetFileSize(f, &size) != EFI_SUCCESS || size == 0) {
      // Closed here because SetIn has not yet made it the shell's input, so RedirectionUndo would
      // not find it. The same holds for the plain file below when its wrapper fails.
      gShell->Protocol.CloseFile(f);
      return EFI_INVALID_PARAMETER;
    }
    s = SetIn(f);
    if (s != EFI_SUCCESS) return s;
  }
  if (CHAR16* t = r->Target[FromStdIn][KindFile]) {
    s = OpenFileByPath(t, &f, EFI_FILE_MODE_READ, 0);
    if (s != EFI_SUCCESS) return s;
    if (!r->Unicode[FromStdIn]) {
      SHELL_FILE_HANDLE w = EncodingFileWrapperCreate(f);
      if (w == nullptr) {
        gShell->Protocol.CloseFile(f);
        return EFI_OUT_OF_RESOURCES;
      }
      f = w;
    }
    s = SetIn(f);
  }
  return s;
}

}  // namespace

// Must run before RedirectionSetUp, since RedirectionUndo treats each difference from these values
// as a redirection to take back. Only pointers are copied, so the saved objects have to outlive
// the command.
VOID StreamsSave(StreamSave* Save) {
  EFI_SYSTEM_TABLE* st = gShell->SystemTable;
  EFI_SHELL_PARAMETERS_PROTOCOL* p = gShell->OwnParameters;
  Save->StdIn = p->StdIn;
  Save->StdOut = p->StdOut;
  Save->StdErr = p->StdErr;
  Save->ConIn = st->ConIn;
  Save->ConInHandle = st->ConsoleInHandle;
  Save->ConOut = st->ConOut;
  Save->ConOutHandle = st->ConsoleOutHandle;
  Save->ErrOut = st->StdErr;
  Save->ErrOutHandle = st->StandardErrorHandle;
}

// Puts a pipe stage's files in place, then finds, trims, checks and opens the line's own targets.
// Parsed->Text is changed in place: "echo hi > a.txt" leaves "echo hi" for the command. A failure
// prints its message here, save when the scratch copy cannot be allocated, and may leave some
// streams redirected for RedirectionUndo.
EFI_STATUS RedirectionSetUp(ParsedLine* Parsed) {
  CHAR16* Line = Parsed->Text;
  // A stage's files reach programs too, through adapters in the system table.
  if (PipeStage* stage = InnermostStage()) {
    EFI_STATUS s = EFI_SUCCESS;
    if (stage->OutputFile != nullptr) s = SetOut(stage->OutputFile, FALSE);
    if (s == EFI_SUCCESS && stage->InputFile != nullptr) s = SetIn(stage->InputFile);
    if (s != EFI_SUCCESS) {
      PrintCoreString(STR_SHELL_INVALID_REDIR);
      return s;
    }
  }
  EFI_SYSTEM_TABLE* st = gShell->SystemTable;
  // Every operator has a "<" or ">": a line with neither (most lines) redirects nothing.
  const CHAR16* op = Line;
  while (*op != 0 && *op != u'<' && *op != u'>') ++op;
  if (*op == 0) {
    // The stage's adapters may have changed the table even though the line has no operator.
    if (InnermostStage() != nullptr) RefreshSystemTableCrc(st);
    if (st->ConIn != nullptr && st->ConOut != nullptr) return EFI_SUCCESS;
    PrintCoreString(STR_SHELL_INVALID_REDIR);
    return EFI_OUT_OF_RESOURCES;
  }
  // Quoted text and found operators are blanked in a copy, so the command and its targets keep
  // their characters. Blanking instead of removing keeps the offsets equal: in 'echo "a > b" >
  // c.txt' just the second operator is found, at its true place.
  TextCopy scratch(Line);
  CHAR16* copy = scratch.Text;
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // Operators inside double quotes are text.
  BOOLEAN quoted = FALSE;
  for (CHAR16* c = copy; *c != 0; ++c) {
    if (*c == u'"' && !(c > copy && c[-1] == u'^')) {
      quoted = !quoted;
      *c = u' ';
    } else if (quoted) {
      *c = u' ';
    }
  }
  RedirectRequest r = {};
  r.Unicode[ToStdOut] = r.Unicode[ToStdErr] = r.Unicode[FromStdIn] = TRUE;
  UINTN earliest = 0;
  EFI_STATUS s = FindOperators(Line, copy, &r, &earliest);
  // Noted before the later steps reuse the status, so that a missing input file is not reported as
  // a redundant redirection.
  BOOLEAN redundant = s == EFI_NOT_FOUND;
  if (!r.Unicode[FromStdIn] && r.Target[FromStdIn][KindFile] != nullptr) gShell->Console.AsciiInput = TRUE;
  BOOLEAN any = FALSE;
  for (auto& stream : r.Target)
    for (CHAR16* t : stream) any = any || t != nullptr;
  if (s == EFI_SUCCESS && any) {
    for (UINTN i = 0; i < 3 && s == EFI_SUCCESS; ++i) {
      if (r.Target[i][KindFile] != nullptr && (r.Target[i][KindFile] = TrimRedirectTarget(r.Target[i][KindFile])) == nullptr)
        s = EFI_INVALID_PARAMETER;
      if (r.Target[i][KindVariable] != nullptr &&
          (r.Target[i][KindVariable] = TrimRedirectVariable(r.Target[i][KindVariable])) == nullptr)
        s = EFI_INVALID_PARAMETER;
    }
    // The command keeps only its text before the first operator; targets are cut in place
    // after it, so both live in the same buffer.
    Line[earliest] = 0;
    if (s == EFI_SUCCESS) s = CheckRequest(Line, &r);
    if (s == EFI_SUCCESS) s = OpenTargets(&r);
  } else if (any) {
    Line[earliest] = 0;
  }
  // The parse left the line trimmed; only the cut can leave blanks at its end.
  if (any) TrimBlanks(Line);
  // The command, or a program it starts, may check the table: its consoles just changed.
  if (any || InnermostStage() != nullptr) RefreshSystemTableCrc(st);
  // Tested after the targets are open, because a redirection can supply a console that was missing
  // before.
  if (s == EFI_SUCCESS && (st->ConIn == nullptr || st->ConOut == nullptr)) s = EFI_OUT_OF_RESOURCES;
  if (s != EFI_SUCCESS) PrintCoreString(redundant ? STR_SHELL_REDUNDANT_REDIR : STR_SHELL_INVALID_REDIR);
  return s;
}

// Compares the present state with the saved one and takes back only what differs, so it also works
// after a set-up that stopped halfway. The pipe stage must still be the innermost one, or its
// files would not be recognised.
VOID RedirectionUndo(const StreamSave* Save) {
  EFI_SYSTEM_TABLE* st = gShell->SystemTable;
  EFI_SHELL_PARAMETERS_PROTOCOL* p = gShell->OwnParameters;
  PipeStage* stage = InnermostStage();
  if (p->StdIn != Save->StdIn) {
    // A pipe's file belongs to its stage and is left open; a file opened for this line is closed.
    if (stage == nullptr || p->StdIn != stage->InputFile) gShell->Protocol.CloseFile(p->StdIn);
    p->StdIn = Save->StdIn;
  }
  if (p->StdOut != Save->StdOut) {
    if (stage == nullptr || p->StdOut != stage->OutputFile) gShell->Protocol.CloseFile(p->StdOut);
    p->StdOut = Save->StdOut;
  }
  if (p->StdErr != Save->StdErr) {
    // Needs no test for a pipe, since a stage replaces just input and standard output.
    gShell->Protocol.CloseFile(p->StdErr);
    p->StdErr = Save->StdErr;
  }
  // The table changes, and needs its checksum again, only when a console was redirected.
  BOOLEAN changed = st->ConIn != Save->ConIn || st->ConOut != Save->ConOut || st->StdErr != Save->ErrOut;
  if (st->ConIn != Save->ConIn) {
    // The table holds the adapter made by SetIn, so it is destroyed before its pointer is
    // overwritten.
    FileTextInAdapterDestroy(st->ConIn);
    st->ConIn = Save->ConIn;
    st->ConsoleInHandle = Save->ConInHandle;
  }
  if (st->ConOut != Save->ConOut) {
    FileTextOutAdapterDestroy(st->ConOut);
    st->ConOut = Save->ConOut;
    st->ConsoleOutHandle = Save->ConOutHandle;
  }
  if (st->StdErr != Save->ErrOut) {
    FileTextOutAdapterDestroy(st->StdErr);
    st->StdErr = Save->ErrOut;
    st->StandardErrorHandle = Save->ErrOutHandle;
  }
  // The checksum covers the table's fields, so it is computed after the last of them is restored.
  if (changed) RefreshSystemTableCrc(st);
}
