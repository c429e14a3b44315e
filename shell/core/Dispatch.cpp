// One command line from text to result: comments, aliases, variables, the help request,
// classification of the first word, the argument vector, the call and "lasterror".
#include "shell/core/internal/ShellCore.h"

#include "ShellStrings.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"

namespace {

struct DeferredEntry {
  ListLink Link;
  VOID* Buffer;
};

BOOLEAN IsNameStart(CHAR16 C) { return (C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || C == u'_'; }
BOOLEAN IsNameChar(CHAR16 C) { return IsNameStart(C) || (C >= u'0' && C <= u'9'); }

BOOLEAN Escaped(const CHAR16* Start, const CHAR16* P) { return P > Start && P[-1] == u'^'; }

// First unescaped C at or after From, NULL when none.
CHAR16* FindUnescapedChar(CHAR16* Start, CHAR16* From, CHAR16 C) {
  for (CHAR16* p = From; *p != 0; ++p)
    if (*p == C && !Escaped(Start, p)) return p;
  return nullptr;
}

VOID RemoveRange(CHAR16* From, UINTN Count) { MemCopy(From, From + Count, (WideLength(From + Count) + 1) * sizeof(CHAR16)); }

// After every known variable is replaced, the references left name no variable: they disappear.
VOID DropUnresolvedReferences(CHAR16* Line) {
  CHAR16* pos = Line;
  for (;;) {
    CHAR16* first = FindUnescapedChar(Line, pos, u'%');
    if (first == nullptr) return;
    CHAR16* quote = FindUnescapedChar(Line, pos, u'"');
    if (quote != nullptr && quote < first) {
      CHAR16* close = FindUnescapedChar(Line, quote + 1, u'"');
      if (close == nullptr) return;
      pos = first > close ? close + 1 : first;
      if (pos != first) continue;
    }
    CHAR16* second = FindUnescapedChar(Line, first + 1, u'%');
    if (second == nullptr) return;
    CHAR16* inner = FindUnescapedChar(Line, first + 1, u'"');
    if (inner != nullptr && inner < second) {
      pos = inner;
      continue;
    }
    if (second == first + 1) {
      pos = second + 1;
      continue;
    }
    BOOLEAN name = IsNameStart(first[1]);
    for (CHAR16* c = first + 1; c < second && name; ++c) name = IsNameChar(*c);
    if (name) {
      RemoveRange(first, static_cast<UINTN>(second - first) + 1);
      pos = first;
    } else {
      pos = second + 1;
    }
  }
}

// "%Name%" somewhere in Line, compared exactly.
BOOLEAN RefersTo(const CHAR16* Line, const CHAR16* Name) {
  for (const CHAR16* p = Line; *p != 0; ++p) {
    if (*p != u'%') continue;
    const CHAR16* a = p + 1;
    const CHAR16* b = Name;
    while (*b != 0 && *a == *b) ++a, ++b;
    if (*b == 0 && *a == u'%') return TRUE;
  }
  return FALSE;
}

// The characters that follow a "%" in a line: a variable whose name starts with none of them
// is not referred to, which spares a scan of the line for most variables.
struct ReferenceStarts {
  UINT64 Bits[2];
  BOOLEAN Other;  // a character outside ASCII follows some "%"
  // FALSE when the line has no "%" at all.
  BOOLEAN Scan(const CHAR16* Line) {
    Bits[0] = Bits[1] = 0;
    Other = FALSE;
    BOOLEAN any = FALSE;
    for (const CHAR16* p = Line; *p != 0; ++p) {
      if (*p != u'%') continue;
      any = TRUE;
      CHAR16 c = p[1];
      if (c < 128)
        Bits[c >> 6] |= 1ULL << (c & 63);
      else
        Other = TRUE;
    }
    return any;
  }
  BOOLEAN MayStart(CHAR16 C) const { return C < 128 ? (Bits[C >> 6] >> (C & 63)) & 1 : Other; }
};

// The characters the steps after variable replacement act on, each a bit: a line seldom holds
// any of them, and one look at it tells which steps it needs.
enum : UINT8 { MarkPercent = 1, MarkCaret = 2, MarkQuestion = 4, MarkQuote = 8, MarkBar = 16 };
struct MarkTable {
  UINT8 Of[128];
};
constexpr MarkTable kMarks = [] {
  MarkTable t = {};
  t.Of[u'%'] = MarkPercent;
  t.Of[u'^'] = MarkCaret;
  t.Of[u'?'] = MarkQuestion;
  t.Of[u'"'] = MarkQuote;
  t.Of[u'|'] = MarkBar;
  return t;
}();

UINT8 MarksOf(const CHAR16* Text) {
  UINT8 seen = 0;
  for (; *Text != 0; ++Text)
    if (*Text < 128) seen = static_cast<UINT8>(seen | kMarks.Of[*Text]);
  return seen;
}

// Replaces *Line by a new text; frees the old one unless it is the caller's buffer Inline.
// FALSE (line freed, NULL) when memory fails.
BOOLEAN Swap(CHAR16** Line, CHAR16* NewText, const CHAR16* Inline) {
  if (*Line != Inline) PoolFree(*Line);
  *Line = NewText;
  return NewText != nullptr;
}

CHAR16* Join(const CHAR16* A, const CHAR16* B) {
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  if (AppendStringGrow(&text, &capacity, A, 0) == nullptr || AppendStringGrow(&text, &capacity, B, 0) == nullptr) {
    PoolFree(text);
    return nullptr;
  }
  return text;
}

// Every unescaped Pattern in *Line replaced by Value. Where the result fits in the line's own
// buffer (Room characters, the terminator counted) it is moved into place there: a script's line
// names its variables on every pass, and each replacement would cost a new buffer.
BOOLEAN ReplaceAll(CHAR16** Line, UINTN* Room, const CHAR16* Pattern, const CHAR16* Value, const CHAR16* Inline) {
  constexpr UINTN kHitLimit = 16;
  UINTN pl = WideLength(Pattern), vl = WideLength(Value), hits = 0;
  if (pl == 0) return TRUE;
  UINTN at[kHitLimit];
  CHAR16* text = *Line;
  const CHAR16* p = text;
  for (; *p != 0; ++p)
    if (*p == *Pattern && WideCompareN(p, Pattern, pl) == 0 && !(p != text && p[-1] == u'^')) {
      if (hits < kHitLimit) at[hits] = static_cast<UINTN>(p - text);
      ++hits;
      p += pl - 1;
    }
  if (hits == 0) return TRUE;
  UINTN length = static_cast<UINTN>(p - text);
  if (hits <= kHitLimit && length - hits * pl + hits * vl + 1 <= *Room) {
    // The text between hits moves toward the front for a shorter value, from the back for a
    // longer one, so nothing is overwritten before it has moved.
    if (vl <= pl) {
      UINTN to = at[0];
      for (UINTN i = 0; i < hits; ++i) {
        MemCopy(text + to, Value, vl * sizeof(CHAR16));
        to += vl;
        UINTN from = at[i] + pl, until = i + 1 < hits ? at[i + 1] : length + 1;
        MemCopy(text + to, text + from, (until - from) * sizeof(CHAR16));
        to += until - from;
      }
    } else {
      for (UINTN i = hits; i-- > 0;) {
        UINTN from = at[i] + pl, until = i + 1 < hits ? at[i + 1] : length + 1;
        MemCopy(text + from + (i + 1) * (vl - pl), text + from, (until - from) * sizeof(CHAR16));
        MemCopy(text + at[i] + i * (vl - pl), Value, vl * sizeof(CHAR16));
      }
    }
    return TRUE;
  }
  if (!Swap(Line, ReplaceInStringAlloc(text, Pattern, Value, TRUE), Inline)) return FALSE;
  *Room = WideLength(*Line) + 1;
  return TRUE;
}

}  // namespace

VOID TrimBlanks(CHAR16* Text) {
  if (Text == nullptr) return;
  UINTN lead = 0;
  while (Text[lead] == u' ' || Text[lead] == u'\t') ++lead;
  if (lead != 0) RemoveRange(Text, lead);
  UINTN n = WideLength(Text);
  while (n > 0 && (Text[n - 1] == u' ' || Text[n - 1] == u'\t')) Text[--n] = 0;
}

BOOLEAN HasUnquotedPipe(const CHAR16* Line) { return FindPipeBar(Line) != nullptr; }

namespace {

struct FlowWordName {
  const CHAR16* Text;
  UINTN Length;
  ScriptWord Kind;
};
constexpr FlowWordName kFlowWords[] = {{u"for", 3, ScriptWordFor},   {u"endfor", 6, ScriptWordEndFor},
                                       {u"if", 2, ScriptWordIf},     {u"else", 4, ScriptWordElse},
                                       {u"endif", 5, ScriptWordEndIf}, {u"goto", 4, ScriptWordGoto}};

CHAR16 FoldAscii(CHAR16 C) { return (C >= u'a' && C <= u'z') ? static_cast<CHAR16>(C - 32) : C; }

BOOLEAN IsAscii(const CHAR16* Text, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i)
    if (Text[i] >= 0x80) return FALSE;
  return TRUE;
}

}  // namespace

ScriptWord ScriptWordOf(const CHAR16* Word, UINTN Length) {
  if (!IsAscii(Word, Length)) {
    // Beyond ASCII the collation decides, on a terminated copy; no flow word is that long.
    CHAR16 copy[8];
    if (Length >= sizeof(copy) / sizeof(copy[0])) return ScriptWordOther;
    MemCopy(copy, Word, Length * sizeof(CHAR16));
    copy[Length] = 0;
    for (const FlowWordName& w : kFlowWords)
      if (w.Length == Length && TextEqualNoCase(copy, w.Text)) return w.Kind;
    return ScriptWordOther;
  }
  for (const FlowWordName& w : kFlowWords) {
    if (w.Length != Length) continue;
    UINTN i = 0;
    while (i < Length && FoldAscii(Word[i]) == FoldAscii(w.Text[i])) ++i;
    if (i == Length) return w.Kind;
  }
  return ScriptWordOther;
}

BOOLEAN IsScriptFlowWord(const CHAR16* Word) {
  UINTN length = WideLength(Word);
  if (IsAscii(Word, length)) return ScriptWordOf(Word, length) != ScriptWordOther;
  for (const FlowWordName& w : kFlowWords)
    if (TextEqualNoCase(Word, w.Text)) return TRUE;
  return FALSE;
}

VOID* DeferredFreeAdd(VOID* Buffer) {
  if (Buffer == nullptr) return nullptr;
  auto* e = static_cast<DeferredEntry*>(PoolAllocate(sizeof(DeferredEntry)));
  if (e == nullptr) {
    // The caller gets nothing to free, so the buffer goes now; the command that asked must not
    // pass for a success (its answer was lost, not empty).
    PoolFree(Buffer);
    gShellLib.OutOfMemory = TRUE;
    return nullptr;
  }
  e->Buffer = Buffer;
  ListInsertTail(&gShell->DeferredFreeList, &e->Link);
  return Buffer;
}

VOID DeferredFreeDrain(ListLink* Head) {
  while (!ListIsEmpty(Head)) {
    ListLink* l = Head->ForwardLink;
    ListUnlink(l);
    auto* e = ListRecord<DeferredEntry>(l, offsetof(DeferredEntry, Link));
    PoolFree(e->Buffer);
    PoolFree(e);
  }
}

EFI_STATUS EFIAPI PrintCoreString(UINTN Id, ...) {
  CHAR16* format = HiiStringGet(gShell->CoreHii, Id, nullptr);
  if (format == nullptr) return EFI_DEVICE_ERROR;
  PrintVaList args;
  PRINT_VA_START(args, Id);
  EFI_STATUS s = ColorMarkupPrint(-1, -1, format, args);
  PRINT_VA_END(args);
  PoolFree(format);
  return s;
}

VOID RecordLastError(UINT64 Status) {
  CHAR16 text[38 / sizeof(CHAR16)];
  FormatWide(text, sizeof(text), u"0x%Lx", Status);
  // A failed store keeps the old value; nothing else to do about it here.
  StoreShellVariable(u"debuglasterror", text, TRUE);
  StoreShellVariable(u"lasterror", text, TRUE);
  gShell->Script.LastErrorFromExit = FALSE;
}

namespace {

// The end of the word that starts at P (not a blank): a blank ends it unless escaped or quoted.
// NULL when a quote in it is left open.
const CHAR16* WordEnd(const CHAR16* P) {
  const CHAR16* end = P;
  while (*end != 0 && *end != u' ') {
    if (*end == u'^' && end[1] != 0) {
      end += 2;
      continue;
    }
    if (*end == u'"') {
      ++end;
      while (*end != 0 && *end != u'"') end += (*end == u'^' && end[1] != 0) ? 2 : 1;
      if (*end == 0) return nullptr;
    }
    ++end;
  }
  return end;
}

// Count characters of From into To, terminated, each "^" making the next one plain and quotes
// dropped when asked; the characters written.
UINTN CopyWord(CHAR16* To, const CHAR16* From, UINTN Count, BOOLEAN StripQuotes) {
  CHAR16* w = To;
  for (UINTN i = 0; i < Count; ++i) {
    if (From[i] == u'^' && i + 1 < Count) {
      *w++ = From[++i];
      continue;
    }
    if (From[i] == u'"' && StripQuotes) continue;
    *w++ = From[i];
  }
  *w = 0;
  return static_cast<UINTN>(w - To);
}

}  // namespace

EFI_STATUS ScanNextParameter(const CHAR16** Walker, CHAR16* Temp, UINTN Size, BOOLEAN StripQuotes) {
  if (Walker == nullptr || *Walker == nullptr || Temp == nullptr || Size < sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  const CHAR16* p = *Walker;
  while (*p == u' ') ++p;
  if (*p == 0) {
    *Walker = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16* end = WordEnd(p);
  if (end == nullptr) {
    *Walker = nullptr;
    return EFI_NOT_FOUND;
  }
  UINTN count = static_cast<UINTN>(end - p);
  UINTN room = Size / sizeof(CHAR16);
  if (count >= room) count = room - 1;
  CopyWord(Temp, p, count, StripQuotes);
  *Walker = end;
  return EFI_SUCCESS;
}

VOID FreeArgv(CHAR16** Argv, UINTN Argc) {
  if (Argv == nullptr) return;
  for (UINTN i = 0; i < Argc; ++i) PoolFree(Argv[i]);
  PoolFree(Argv);
}

namespace {

// A trimmed copy of a command line and a scan buffer as large: on the stack for short lines,
// the usual case, which saves two pool round trips a command.
struct SplitScratch {
  // A line the parse already trimmed is scanned as it is.
  SplitScratch(const CHAR16* CommandLine, BOOLEAN AlreadyTrimmed) : Line(CommandLine), Copy(Line.Text), Trimmed(AlreadyTrimmed) {}
  TextCopy Line;
  CHAR16* Copy;
  BOOLEAN Trimmed;
  CHAR16 TempBuffer[128];
  CHAR16* Temp = nullptr;
  UINTN Size = 0;

  EFI_STATUS Prepare() {
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    if (!Trimmed) TrimBlanks(Copy);
    Size = WideSizeBytes(Copy);
    Temp = Size <= sizeof(TempBuffer) ? TempBuffer : static_cast<CHAR16*>(PoolAllocate(Size));
    return Temp != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  // The number of words, scanned with quotes removed.
  UINTN CountWords(UINTN* Chars) {
    UINTN count = 0;
    for (const CHAR16* w = Copy; w != nullptr && *w != 0;) {
      if (ScanNextParameter(&w, Temp, Size, TRUE) != EFI_SUCCESS) break;
      ++count;
      if (Chars != nullptr) *Chars += WideLength(Temp) + 1;
    }
    return count;
  }
  ~SplitScratch() {
    if (Temp != nullptr && Temp != TempBuffer) PoolFree(Temp);
  }
};

}  // namespace

EFI_STATUS SplitCommandLine(const CHAR16* CommandLine, BOOLEAN StripQuotes, CHAR16*** Argv, UINTN* Argc) {
  *Argv = nullptr;
  *Argc = 0;
  if (CommandLine == nullptr || *CommandLine == 0) return EFI_SUCCESS;
  SplitScratch scratch(CommandLine, FALSE);
  EFI_STATUS status = scratch.Prepare();
  if (status != EFI_SUCCESS) return status;
  UINTN count = scratch.CountWords(nullptr);
  if (count == 0) return EFI_SUCCESS;
  *Argv = static_cast<CHAR16**>(PoolAllocateZeroed(count * sizeof(CHAR16*)));
  if (*Argv == nullptr) return EFI_OUT_OF_RESOURCES;
  const CHAR16* w = scratch.Copy;
  for (UINTN i = 0; i < count; ++i) {
    if (ScanNextParameter(&w, scratch.Temp, scratch.Size, StripQuotes) != EFI_SUCCESS) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    (*Argv)[i] = WideDuplicate(scratch.Temp);
    if ((*Argv)[i] == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    ++*Argc;
  }
  if (status != EFI_SUCCESS) {
    FreeArgv(*Argv, *Argc);
    *Argv = nullptr;
    *Argc = 0;
  }
  return status;
}

namespace {

// SplitCommandLine (quotes stripped) of a trimmed line into one block: the pointers, then the
// words. The block is Room when it fits there (a short line, the usual case), else pool memory
// freed by a single PoolFree. The words' bounds are found first and each word is then copied
// once: taking escapes and quotes out only shortens a word, so its raw length bounds its room.
EFI_STATUS SplitCommandLinePacked(const CHAR16* CommandLine, CHAR16*** Argv, UINTN* Argc, VOID* Room, UINTN RoomBytes) {
  *Argv = nullptr;
  *Argc = 0;
  if (CommandLine == nullptr || *CommandLine == 0) return EFI_SUCCESS;
  constexpr UINTN kKept = 16;
  const CHAR16* starts[kKept];
  const CHAR16* ends[kKept];
  UINTN count = 0, chars = 0;
  for (const CHAR16* w = CommandLine;;) {
    while (*w == u' ') ++w;
    const CHAR16* end = *w != 0 ? WordEnd(w) : nullptr;
    if (end == nullptr) break;
    if (count < kKept) {
      starts[count] = w;
      ends[count] = end;
    }
    ++count;
    chars += static_cast<UINTN>(end - w) + 1;
    w = end;
  }
  if (count == 0) return EFI_SUCCESS;
  UINTN bytes = count * sizeof(CHAR16*) + chars * sizeof(CHAR16);
  auto* block = static_cast<CHAR16**>(bytes <= RoomBytes ? Room : PoolAllocate(bytes));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* text = reinterpret_cast<CHAR16*>(block + count);
  const CHAR16* w = CommandLine;
  for (UINTN i = 0; i < count; ++i) {
    const CHAR16* end = nullptr;
    if (i < kKept) {
      w = starts[i];
      end = ends[i];
    } else {
      while (*w == u' ') ++w;
      end = WordEnd(w);
    }
    block[i] = text;
    text += CopyWord(text, w, static_cast<UINTN>(end - w), TRUE) + 1;
    w = end;
  }
  *Argv = block;
  *Argc = count;
  return EFI_SUCCESS;
}

}  // namespace

namespace {

// *Line holds Room characters, the terminator counted; it is pool memory unless it is Inline.
// *Marks: the marks of the text once its variables are in (the later steps only take
// characters out, and may put "help " in front). *FirstCommand: the internal command the first
// word names when nothing can change that word (no "%", quote or escape in it, no "?" in the
// line), else NULL.
EFI_STATUS ExpandCommandLineIn(CHAR16** Line, UINTN Room, const CHAR16* Inline, UINT8* Marks,
                               CommandRegistryEntry** FirstCommand) {
  // Alias of the first word, unless it names a command.
  CHAR16* blank = *Line;
  while (*blank != 0 && *blank != u' ') ++blank;
  CHAR16 saved = *blank;
  *blank = 0;
  CommandRegistryEntry* command = FindCommand(*Line);
  UINT8 wordMarks = MarksOf(*Line);
  const CHAR16* alias =
      command != nullptr || LookupDynamicCommand(*Line) != nullptr ? nullptr : ShellGetAlias(*Line, nullptr);
  *blank = saved;
  *FirstCommand = nullptr;
  if (alias != nullptr) {
    if (!Swap(Line, Join(alias, blank), Inline)) return EFI_OUT_OF_RESOURCES;
    TrimBlanks(*Line);
    Room = WideLength(*Line) + 1;
  }
  // Environment variables, name by name in store order; the text grows as it needs. The cache
  // is walked in place and a pattern built only for a name the line refers to: most lines name
  // few variables or none.
  ReferenceStarts starts;
  BOOLEAN named = starts.Scan(*Line);
  for (ListLink* l = gShell->Environment.VariableCache.ForwardLink; l != &gShell->Environment.VariableCache && named;
       l = l->ForwardLink) {
    auto* v = ListRecord<ShellVariable>(l, offsetof(ShellVariable, Link));
    const CHAR16* name = v->Name;
    const CHAR16* value = v->Value;
    if (!starts.MayStart(name[0]) || !RefersTo(*Line, name)) continue;
    // "%name%", on the stack for a short name.
    CHAR16 patternBuffer[64];
    CHAR16* pattern = nullptr;
    BOOLEAN built = TRUE;
    UINTN nameLength = WideLength(name);
    if (nameLength + 3 <= 64) {
      pattern = patternBuffer;
      pattern[0] = u'%';
      MemCopy(pattern + 1, name, nameLength * sizeof(CHAR16));
      pattern[nameLength + 1] = u'%';
      pattern[nameLength + 2] = 0;
    } else {
      UINTN capacity = 0;
      AppendStringGrow(&pattern, &capacity, u"%", 0);
      AppendStringGrow(&pattern, &capacity, name, 0);
      built = AppendStringGrow(&pattern, &capacity, u"%", 0) != nullptr;
    }
    if (!built) {
      PoolFree(pattern);
      Swap(Line, nullptr, Inline);
      return EFI_OUT_OF_RESOURCES;
    }
    if (WideFind(*Line, pattern) != nullptr) {
      if (!ReplaceAll(Line, &Room, pattern, value, Inline)) {
        if (pattern != patternBuffer) PoolFree(pattern);
        return EFI_OUT_OF_RESOURCES;
      }
      named = starts.Scan(*Line);
    }
    if (pattern != patternBuffer) PoolFree(pattern);
  }
  // The running script's loop variables, written "%a"; a line without "%" names none.
  if (ScriptContext* script = named ? ActiveScript() : nullptr) {
    for (ListLink* l = script->Variables.ForwardLink; l != &script->Variables; l = l->ForwardLink) {
      auto* v = ListRecord<ScriptVariable>(l, offsetof(ScriptVariable, Link));
      if (WideFind(*Line, v->Name) != nullptr && !ReplaceAll(Line, &Room, v->Name, v->Value, Inline))
        return EFI_OUT_OF_RESOURCES;
    }
  }
  UINT8 marks = MarksOf(*Line);
  *Marks = marks;
  if (!(wordMarks & (MarkPercent | MarkQuote | MarkCaret)) && !(marks & MarkQuestion)) *FirstCommand = command;
  if (marks & MarkPercent) DropUnresolvedReferences(*Line);
  if ((marks & MarkPercent) && (marks & MarkCaret))
    for (CHAR16* hit = WideFind(*Line, u"^%"); hit != nullptr; hit = WideFind(hit + 1, u"^%")) RemoveRange(hit, 1);
  TrimBlanks(*Line);
  // "-?" anywhere turns the line into a help request for it.
  if (marks & MarkQuestion) {
    UINTN size = WideSizeBytes(*Line);
    auto* temp = static_cast<CHAR16*>(PoolAllocate(size));
    if (temp == nullptr) {
      Swap(Line, nullptr, Inline);
      return EFI_OUT_OF_RESOURCES;
    }
    BOOLEAN help = FALSE;
    for (const CHAR16* w = *Line; w != nullptr && !help;)
      if (ScanNextParameter(&w, temp, size, TRUE) == EFI_SUCCESS)
        help = temp[0] == u'-' && temp[1] == u'?';
      else
        break;
    PoolFree(temp);
    // The line is trimmed and not empty: "help " before it leaves it trimmed.
    if (help && !Swap(Line, Join(u"help ", *Line), Inline)) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ExpandCommandLine(CHAR16** Line) {
  UINT8 marks = 0;
  CommandRegistryEntry* command = nullptr;
  return ExpandCommandLineIn(Line, WideLength(*Line) + 1, nullptr, &marks, &command);
}

namespace {

// Quotes pair up as the parameter scanner pairs them: "^" makes the next character plain.
BOOLEAN HasOpenQuote(const CHAR16* Line) {
  BOOLEAN open = FALSE;
  for (const CHAR16* p = Line; *p != 0; ++p) {
    if (*p == u'^' && p[1] != 0)
      ++p;
    else if (*p == u'"')
      open = !open;
  }
  return open;
}

// What a first word that names no command is: a drive change, a script, a program or nothing.
CommandWordKind ClassifyFileWord(const CHAR16* FirstWord) {
  UINTN n = WideLength(FirstWord);
  if (n > 0 && FirstWord[n - 1] == u':') {
    for (const CHAR16* p = FirstWord; *p != 0; ++p)
      if (*p == u' ') return WordNotRunnable;
    const CHAR16* colon = FirstWord;
    while (*colon != u':') ++colon;
    return colon == FirstWord + n - 1 ? WordDriveChange : WordNotRunnable;
  }
  CHAR16* found = FindFileWithExtensions(FirstWord);
  if (found == nullptr) return WordNotRunnable;
  UINTN f = WideLength(found);
  BOOLEAN script = f > 4 && TextEqualNoCase(found + f - 4, u".NSH");
  PoolFree(found);
  return script ? WordScript : WordProgram;
}

}  // namespace

CommandWordKind ClassifyCommandWord(const CHAR16* FirstWord) {
  return IsCommandKnown(FirstWord) ? WordCommand : ClassifyFileWord(FirstWord);
}

namespace {

// Text's buffer holds Room characters, the terminator counted; it is pool memory unless it is
// Inline.
EFI_STATUS CommandLineExpandIn(CHAR16* Text, UINTN Room, CHAR16* Inline, ParsedLine* Line) {
  *Line = {};
  Line->Kind = WordNotRunnable;
  Line->Text = Text;
  Line->Inline = Inline;
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  TrimBlanks(Line->Text);
  if (*Line->Text == 0) return EFI_SUCCESS;
  UINT8 marks = 0;
  EFI_STATUS result = ExpandCommandLineIn(&Line->Text, Room, Inline, &marks, &Line->FirstCommand);
  if (result != EFI_SUCCESS) return result;
  // Quotes, escapes and bars are rare: a line with none of them needs no search for either.
  Line->Caret = (marks & MarkCaret) != 0;
  Line->OpenQuote = (marks & MarkQuote) && HasOpenQuote(Line->Text);
  Line->Bar = (marks & MarkBar) ? FindPipeBar(Line->Text) : nullptr;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CommandLineExpand(CHAR16* Text, ParsedLine* Line) {
  return CommandLineExpandIn(Text, Text != nullptr ? WideLength(Text) + 1 : 0, nullptr, Line);
}

EFI_STATUS CommandLineClassify(ParsedLine* Line) {
  UINTN size = WideSizeBytes(Line->Text);
  Line->Word = size <= sizeof(Line->WordBuffer) ? Line->WordBuffer : static_cast<CHAR16*>(PoolAllocate(size));
  if (Line->Word == nullptr) return EFI_OUT_OF_RESOURCES;
  Line->Word[0] = 0;  // a failed scan writes nothing, and the word is still printed
  const CHAR16* walker = Line->Text;
  if (ScanNextParameter(&walker, Line->Word, size, TRUE) != EFI_SUCCESS) {
    Line->Kind = WordNotRunnable;
    return EFI_SUCCESS;
  }
  Line->Command = Line->FirstCommand != nullptr ? Line->FirstCommand : FindCommand(Line->Word);
  Line->Dynamic = Line->Command == nullptr ? LookupDynamicCommand(Line->Word) : nullptr;
  Line->Kind = Line->Command != nullptr || Line->Dynamic != nullptr ? WordCommand : ClassifyFileWord(Line->Word);
  // A word that names a command is a flow word when the command's name is one.
  Line->FlowWord = Line->Command != nullptr ? Line->Command->FlowWord : IsScriptFlowWord(Line->Word);
  return EFI_SUCCESS;
}

VOID ParsedLineFree(ParsedLine* Line) {
  if (Line->Word != Line->WordBuffer) PoolFree(Line->Word);
  if (Line->Text != Line->Inline) PoolFree(Line->Text);
  *Line = {};
}

namespace {

// An internal or dynamic command, run with its own argument vector.
EFI_STATUS RunCommand(const ParsedLine& Line, EFI_STATUS* ReportedStatus) {
  const CHAR16* Text = Line.Text;
  EFI_SHELL_PARAMETERS_PROTOCOL* params = gShell->OwnParameters;
  CHAR16* copy = nullptr;
  // "^#" reached here only to survive the comment cut; the "#" is meant literally.
  if (Line.Caret && WideFind(Text, u"^#") != nullptr) {
    copy = WideDuplicate(Text);
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
    for (CHAR16* hit = WideFind(copy, u"^#"); hit != nullptr; hit = WideFind(hit, u"^#")) RemoveRange(hit, 1);
  }
  CHAR16** savedArgv = params->Argv;
  UINTN savedArgc = params->Argc;
  CHAR16** argv = nullptr;
  UINTN argc = 0;
  // The argument vector lives as long as the command runs: on the stack when it fits.
  UINT64 room[64];
  EFI_STATUS result = SplitCommandLinePacked(copy != nullptr ? copy : Text, &argv, &argc, room, sizeof(room));
  PoolFree(copy);
  if (result != EFI_SUCCESS) return result;
  params->Argv = argv;
  params->Argc = argc;
  SHELL_STATUS status = SHELL_SUCCESS;
  BOOLEAN affectsLastError = FALSE;
  gShellLib.OutOfMemory = FALSE;
  if (CommandRegistryEntry* e = Line.Command) {
    affectsLastError = e->CanAffectLastError;
    status = e->Handler(nullptr, gShell->SystemTable);
  } else if (EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL* d = Line.Dynamic) {
    // A dynamic command has no registration of its own; like a program it always sets "lasterror".
    affectsLastError = TRUE;
    status = d->Handler(d, gShell->SystemTable, params, &gShell->Protocol);
  } else {
    result = EFI_NOT_FOUND;
    goto Restore;
  }
  // Commands end without a word when their arguments could not be parsed for memory; the
  // dispatcher says so once the console is back.
  if (gShellLib.OutOfMemory && status == SHELL_SUCCESS) status = SHELL_OUT_OF_RESOURCES;
  // Not every command words its own memory failure; the dispatcher always does.
  if (status == SHELL_OUT_OF_RESOURCES) gShellLib.OutOfMemory = TRUE;
  if (ReportedStatus != nullptr) *ReportedStatus = status == 0 ? EFI_SUCCESS : (EFI_ERROR_BIT | status);
  if (affectsLastError) RecordLastError(status);
  if (gShell->Script.ExitRequested)
    result = status;
  else if (status != 0 && Line.FlowWord)
    result = EFI_ABORTED;
  else if (status == SHELL_ABORTED && ShellBatchIsActive())
    result = EFI_ABORTED;
  else
    result = EFI_SUCCESS;
Restore:
  if (params->Argv == argv) {
    if (argv != reinterpret_cast<CHAR16**>(room)) PoolFree(argv);
  } else {
    FreeArgv(params->Argv, params->Argc);
  }
  params->Argv = savedArgv;
  params->Argc = savedArgc;
  if (ShellBatchIsActive() && !Line.FlowWord && result != EFI_ABORTED) result = EFI_SUCCESS;
  return result;
}

VOID ReportError(EFI_STATUS Result) {
  ScriptContext* script = ActiveScript();
  if (script != nullptr && script->Current != nullptr)
    PrintCoreString(STR_SHELL_ERROR_SCRIPT, Result, static_cast<UINT64>(script->Current->LineNumber));
  else
    PrintCoreString(STR_SHELL_ERROR, Result);
}

// A script file run here, or a program image started with its own parameters.
EFI_STATUS RunFile(CommandWordKind Kind, const CHAR16* Text, const CHAR16* Word, EFI_STATUS* ReportedStatus) {
  CHAR16* path = WideFind(Word, u":") != nullptr && PathIsFile(Word) == EFI_SUCCESS ? WideDuplicate(Word)
                                                                                   : FindFileWithExtensions(Word);
  if (path == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS result = EFI_SUCCESS;
  if (PathIsDirectory(path) == EFI_SUCCESS) {
    PrintCoreString(STR_SHELL_NOT_FOUND, Word);
    RecordLastError(SHELL_NOT_FOUND);
  } else if (Kind == WordScript) {
    result = PathIsFile(path) != EFI_SUCCESS ? EFI_INVALID_PARAMETER : ScriptFileRunner(path, Text, gShell->OwnParameters);
  } else if (EFI_DEVICE_PATH_PROTOCOL* dp = ShellGetDevicePathFromFilePath(path)) {
    EFI_STATUS exit = EFI_SUCCESS;
    result = StartImageWithParameters(&gShell->ImageHandle, dp, Text, nullptr, &exit);
    // A program always sets "lasterror": the start error, else its own exit status.
    UINT32 value = static_cast<UINT32>(EFI_ERROR(result) ? result : exit);
    if (ReportedStatus != nullptr) *ReportedStatus = value;
    RecordLastError(value);
    PoolFree(dp);
  } else {
    result = EFI_OUT_OF_RESOURCES;
  }
  PoolFree(path);
  return result;
}

// A pipe line: every stage but the last must name something runnable before anything runs.
EFI_STATUS RunPipeLine(const ParsedLine& Line) {
  EFI_STATUS result = EFI_SUCCESS;
  for (const CHAR16 *stage = Line.Text, *bar = Line.Bar; bar != nullptr; bar = FindPipeBar(stage)) {
    auto* copy = static_cast<CHAR16*>(PoolAllocateZeroed((static_cast<UINTN>(bar - stage) + 1) * sizeof(CHAR16)));
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(copy, stage, static_cast<UINTN>(bar - stage) * sizeof(CHAR16));
    ParsedLine part;
    result = CommandLineExpand(copy, &part);
    if (result == EFI_SUCCESS) result = CommandLineClassify(&part);
    if (result != EFI_SUCCESS) {
      ParsedLineFree(&part);
      return result;
    }
    BOOLEAN runnable = part.Kind != WordNotRunnable;
    if (!runnable) {
      PrintCoreString(STR_SHELL_NOT_FOUND, part.Word);
      RecordLastError(SHELL_NOT_FOUND);
    }
    ParsedLineFree(&part);
    if (!runnable) return EFI_NOT_FOUND;
    stage = bar + 1;
    if (stage[0] == u'a' && (stage[1] == u' ' || stage[1] == 0)) ++stage;
  }
  PipeStage* inner = gShell->Script.PipeStages;
  result = RunPipelineAt(Line.Text, Line.Bar, inner != nullptr ? inner->InputFile : nullptr);
  if (EFI_ERROR(result)) PrintCoreString(STR_SHELL_INVALID_SPLIT);
  return result;
}

// After each line: a current directory that vanished is forgotten.
VOID CheckCurrentDirectory() {
  // A mapping's root lasts as long as the mapping: only a directory below it can vanish.
  MappingEntry* m = gShell->Mappings.CurrentMapping;
  if (m != nullptr && (m->CurrentDirectory == nullptr || *m->CurrentDirectory == 0)) return;
  const CHAR16* cwd = ShellGetCurDir(nullptr);
  if (cwd == nullptr || PathIsDirectory(cwd) == EFI_SUCCESS) return;
  StoreShellVariable(u"cwd", nullptr, TRUE);
  gShell->Mappings.CurrentMapping = nullptr;
}

}  // namespace

namespace {

EFI_STATUS DispatchLine(const CHAR16* CommandLine, EFI_STATUS* ReportedStatus, BOOLEAN Uncommented) {
  if (CommandLine == nullptr || *CommandLine == 0) return EFI_SUCCESS;
  // Some room past the line, for the values of the variables it names; a short line, the usual
  // case, is worked on in a buffer on the stack.
  UINTN size = WideSizeBytes(CommandLine);
  UINTN room = size / sizeof(CHAR16) + 32;
  CHAR16 inlineText[160];
  CHAR16* text = room <= sizeof(inlineText) / sizeof(inlineText[0]) ? inlineText : static_cast<CHAR16*>(PoolAllocate(room * sizeof(CHAR16)));
  if (text != nullptr) MemCopy(text, CommandLine, size);
  // A line that cannot be worked on is never dropped in silence: an "exit" on it would vanish.
  if (text == nullptr) {
    ReportError(EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  gShell->Console.AsciiInput = FALSE;
  // Comment: the first "#" not escaped by "^" ends the line; quotes do not protect it.
  for (CHAR16* p = text; *p != 0 && !Uncommented; ++p) {
    if (*p == u'^' && p[1] == u'#') {
      ++p;
      continue;
    }
    if (*p == u'#') {
      *p = 0;
      break;
    }
  }
  ParsedLine line;
  EFI_STATUS result = CommandLineExpandIn(text, room, inlineText, &line);
  if (result != EFI_SUCCESS) {
    ReportError(result);
    goto Exit;
  }
  if (*line.Text == 0) goto Exit;
  // The splitter stops at a quote left open, which would run the line without its last word.
  if (line.OpenQuote) {
    PrintCoreString(STR_SHELL_OPEN_QUOTE);
    RecordLastError(SHELL_INVALID_PARAMETER);
    result = EFI_INVALID_PARAMETER;
    ReportError(result);
    goto Exit;
  }
  if (line.Bar != nullptr) {
    result = RunPipeLine(line);
    if (result == EFI_OUT_OF_RESOURCES) ReportError(result);
    goto Exit;
  }
  result = CommandLineClassify(&line);
  if (result != EFI_SUCCESS) {
    ReportError(result);
    goto Exit;
  }
  switch (line.Kind) {
    case WordDriveChange:
      result = ShellSetCurDir(nullptr, line.Word);
      if (result != EFI_SUCCESS) PrintCoreString(STR_SHELL_INVALID_MAPPING, line.Word);
      break;
    case WordNotRunnable:
      PrintCoreString(STR_SHELL_NOT_FOUND, line.Word);
      RecordLastError(SHELL_NOT_FOUND);
      break;
    case WordCommand:
    case WordScript:
    case WordProgram: {
      if (gShell->OwnParameters == nullptr) {
        result = EFI_INVALID_PARAMETER;
        ReportError(result);
        break;
      }
      StreamSave save;
      StreamsSave(&save);
      result = RedirectionSetUp(&line);
      if (result == EFI_SUCCESS) {
        // A "-b" pages this command only, whatever it returns, not the lines after it.
        BOOLEAN pageBreak = gShell->Environment.PageBreak;
        result = line.Kind == WordCommand ? RunCommand(line, ReportedStatus)
                                          : RunFile(line.Kind, line.Text, line.Word, ReportedStatus);
        gShell->Environment.PageBreak = pageBreak;
      }
      // Reported on the console, not into a file the line redirected its output to.
      RedirectionUndo(&save);
      if (EFI_ERROR(result))
        ReportError(result);
      else if (gShellLib.OutOfMemory)
        ReportError(EFI_OUT_OF_RESOURCES);
      gShellLib.OutOfMemory = FALSE;
      break;
    }
  }
  CheckCurrentDirectory();
Exit:
  ParsedLineFree(&line);
  return result;
}

}  // namespace

EFI_STATUS DispatchCommandLine(const CHAR16* CommandLine, EFI_STATUS* ReportedStatus) {
  return DispatchLine(CommandLine, ReportedStatus, FALSE);
}

EFI_STATUS DispatchUncommentedLine(const CHAR16* CommandLine, EFI_STATUS* ReportedStatus) {
  return DispatchLine(CommandLine, ReportedStatus, TRUE);
}
