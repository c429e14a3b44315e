// The text editor's buffer: its lines, and reading and saving files.
#include "shell/commands/debug1/Debug1.h"
#include "shell/commands/debug1/editors/TextEditor.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/Pool.h"

// Keeps the edited text as a linked list of lines in gTextBuffer and moves it between that list
// and a file. TextBufferRead decodes the file, BuildLines cuts the text into lines and Finish
// resets the positions; TextBufferSave hands WriteLines to EditorReplaceFile, which sends the
// lines through Writer. Loaded lines share large blocks while lines made later are allocated
// singly, and TextLineFree and TextLineSetBuffer handle both. ListHead must be set up before lines
// are added. Line text is measured by Size, as it may contain NUL characters.
TextBuffer gTextBuffer;
TextBuffer gTextBackup;

namespace {

constexpr UINT64 kRead = EFI_FILE_MODE_READ;
// UEFI accepts the create flag only together with read and write.
constexpr UINT64 kCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
constexpr UINTN kWriteCache = 0x200000;

// A null name matches nothing, not even another null.
BOOLEAN SameName(const CHAR16* A, const CHAR16* B) { return A != nullptr && B != nullptr && WideCompare(A, B) == 0; }

// Duplicates first and frees the old name afterwards, so a failed allocation leaves the buffer
// with its old name.
EFI_STATUS TakeName(const CHAR16* Name) {
  if (SameName(gTextBuffer.FileName, Name)) return EFI_SUCCESS;
  CHAR16* copy = WideDuplicate(Name);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  PoolFree(gTextBuffer.FileName);
  gTextBuffer.FileName = copy;
  return EFI_SUCCESS;
}

// The text and the result are independent: TextBufferSave uses this to show a refusal and still
// return EFI_SUCCESS.
EFI_STATUS Fail(const CHAR16* Status, EFI_STATUS Result) {
  EditorSetStatus(Status);
  return Result;
}

// The statuses a file that cannot be made reports, as the user sees them.
const CHAR16* CreateFailureText(EFI_STATUS s) {
  switch (s) {
    case EFI_WRITE_PROTECTED:
    case EFI_ACCESS_DENIED:
    case EFI_NO_MEDIA:
    case EFI_MEDIA_CHANGED:
      return u"Access Denied";
    case EFI_DEVICE_ERROR:
    case EFI_VOLUME_CORRUPTED:
    case EFI_VOLUME_FULL:
      return u"Disk Error";
    default:
      return u"Invalid File Name or Current-working-directory";
  }
}

// All positions count from 1, and the text starts on screen row 2.
VOID PositionsAtStart() {
  gTextBuffer.DisplayPosition = {2, 1};
  gTextBuffer.LowVisibleRange = {1, 1};
  gTextBuffer.FilePosition = {1, 1};
  gTextBuffer.MousePosition = {2, 1};
}

// Builds the lines of Text, in blocks of many lines each; FALSE when memory fails.
constexpr UINTN kBlockLines = 1024;
// A soft limit, tested before a line is added: a single line longer than this still goes whole
// into one block.
constexpr UINTN kBlockChars = 0x10000;

// Splits each block's lines twice: a first pass measures them, a second fills one allocation of
// exactly that size. If memory fails, the lines of earlier blocks stay linked in gTextBuffer.
BOOLEAN BuildLines(const CHAR16* Text, UINTN Length) {
  TextSplit split{0, FALSE};
  UINTN start = 0, length = 0;
  TextLineEnd end = kLineEndNone;
  while (!split.Done) {
    // The measuring pass works on a copy, so split still stands at the block's first line for the
    // filling pass.
    TextSplit probe = split;
    UINTN count = 0, chars = 0;
    while (count < kBlockLines && chars < kBlockChars && TextSplitNext(Text, Length, &probe, &start, &length, &end)) {
      ++count;
      // One more for the closing NUL: lines of 2 and 5 characters need 3 + 6 = 9.
      chars += length + 1;
    }
    // The measuring pass found no further line. As it advanced only the copy, split.Done may still
    // be FALSE, and without this the loop would not end.
    if (count == 0) break;
    TextLineBlock* block = static_cast<TextLineBlock*>(
        PoolAllocate(sizeof(TextLineBlock) + count * sizeof(TextLine) + chars * sizeof(CHAR16)));
    if (block == nullptr) return FALSE;
    // Counts the lines still living in the block; TextLineFree lowers it and frees the block at 0.
    block->Count = count;
    // The block holds its header, then all line records, then all texts.
    TextLine* records = reinterpret_cast<TextLine*>(block + 1);
    CHAR16* texts = reinterpret_cast<CHAR16*>(records + count);
    for (UINTN i = 0; i < count; ++i) {
      TextSplitNext(Text, Length, &split, &start, &length, &end);
      TextLine* line = &records[i];
      *line = TextLine{};
      line->Signature = kTextLineSignature;
      line->Buffer = texts;
      if (length != 0) MemCopy(texts, Text + start, length * sizeof(CHAR16));
      texts[length] = 0;
      texts += length + 1;
      line->Size = line->TotalSize = length;
      line->LineEnd = end;
      // These two tell TextLineFree that neither the record nor the text is an allocation of its
      // own.
      line->Block = block;
      line->BufferInBlock = TRUE;
      ListInsertTail(gTextBuffer.ListHead, &line->Link);
      ++gTextBuffer.NumLines;
      if (gTextBuffer.Lines == nullptr) gTextBuffer.Lines = line;
    }
  }
  return TRUE;
}

// Last step of both ways through TextBufferRead. It makes sure at least one line exists, so
// CurrentLine is not null afterwards. Recover leaves out the message with the line count.
EFI_STATUS Finish(BOOLEAN Recover) {
  PositionsAtStart();
  if (gTextBuffer.Lines == nullptr && TextLineCreate() == nullptr) return EFI_OUT_OF_RESOURCES;
  gTextBuffer.CurrentLine = gTextBuffer.Lines;
  if (!Recover) {
    CHAR16* text = FormatAppend(nullptr, u"%d Lines Read", gTextBuffer.NumLines);
    if (text == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS s = EditorSetStatus(text);
    PoolFree(text);
    if (s != EFI_SUCCESS) return s;
  }
  gTextBuffer.FileModified = FALSE;
  gTextEditor.FullRedraw = TRUE;
  gTextEditor.PointerRedraw = TRUE;
  return EFI_SUCCESS;
}

// The file's bytes written through a cache that fills and flushes, so a line of any length
// goes out in pieces the cache holds.
struct Writer {
  // The cache belongs to WriteLines, which allocates and frees it. A failure is remembered in
  // Failed, so callers need not test each character.
  SHELL_FILE_HANDLE File;
  UINT8* Cache;
  UINTN Used;
  BOOLEAN Failed;

  VOID Flush() {
    if (Failed || Used == 0) return;
    UINTN size = Used;
    // The size is updated by the call, so a write that stores fewer bytes than asked counts as
    // failed.
    if (CmdFileWrite(File, &size, Cache) != EFI_SUCCESS || size != Used) Failed = TRUE;
    Used = 0;
  }
  VOID Byte(UINT8 b) {
    if (Used == kWriteCache) Flush();
    Cache[Used++] = b;
  }
  // Wide characters go out low byte first, so 0x0041 becomes 41 00. Otherwise just the low byte is
  // written.
  VOID Char(CHAR16 c, BOOLEAN Wide) {
    Byte(UINT8(c));
    if (Wide) Byte(UINT8(c >> 8));
  }
};

VOID WriteLineEnd(Writer* W, TextLineEnd End, BOOLEAN Wide) {
  switch (End) {
    case kLineEndLf:
      W->Char(0x0A, Wide);
      break;
    case kLineEndCr:
      W->Char(0x0D, Wide);
      break;
    case kLineEndLfCr:
      W->Char(0x0A, Wide);
      W->Char(0x0D, Wide);
      break;
    // Takes CR LF as well as a line with no ending of its own.
    default:
      W->Char(0x0D, Wide);
      W->Char(0x0A, Wide);
      break;
  }
}

// Writes every line to File. FALSE when a write failed.
EFI_STATUS EFIAPI WriteLines(SHELL_FILE_HANDLE File, VOID*) {
  // Without a cache nothing is written and EFI_OUT_OF_RESOURCES is returned; a failed write gives
  // EFI_LOAD_ERROR.
  Writer w{File, static_cast<UINT8*>(PoolAllocateZeroed(kWriteCache)), 0, FALSE};
  if (w.Cache == nullptr) return EFI_OUT_OF_RESOURCES;
  BOOLEAN wide = gTextBuffer.FileType == kBufferUnicode;
  if (wide) {
    // FF FE is the byte order mark of little-endian UTF-16, matching the byte order in
    // Writer::Char.
    w.Byte(0xFF);
    w.Byte(0xFE);
  }
  // A line without an ending takes that of the nearest earlier line that has one, and CR LF before
  // any is seen. After a line ending in LF, a new line is thus written with LF too.
  TextLineEnd inherited = kLineEndCrLf;
  BOOLEAN seen = FALSE;
  for (ListLink* l = gTextBuffer.ListHead->ForwardLink; l != gTextBuffer.ListHead && !w.Failed; l = l->ForwardLink) {
    const TextLine* line = TextLineOf(l);
    for (UINTN i = 0; i < line->Size; ++i) w.Char(line->Buffer[i], wide);
    if (line->LineEnd != kLineEndNone) {
      inherited = line->LineEnd;
      seen = TRUE;
    }
    // The last line gets no ending, even if it carries one; a file that ends with a line break
    // needs an empty line at the end of the list.
    if (l->ForwardLink != gTextBuffer.ListHead)
      WriteLineEnd(&w, line->LineEnd != kLineEndNone ? line->LineEnd : (seen ? inherited : kLineEndCrLf), wide);
  }
  // Must come before Failed is read, because the last bytes are written here and that write can
  // fail as well.
  w.Flush();
  PoolFree(w.Cache);
  return w.Failed ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

}  // namespace

// The line is not yet in any list; the caller links it and counts it in NumLines. Zeroed memory
// leaves Block null and BufferInBlock FALSE, which marks record and text as separate allocations.
TextLine* TextLineNew(const CHAR16* Text, UINTN Size, TextLineEnd End) {
  TextLine* line = static_cast<TextLine*>(PoolAllocateZeroed(sizeof(TextLine)));
  if (line == nullptr) return nullptr;
  line->Buffer = static_cast<CHAR16*>(PoolAllocate((Size + 1) * sizeof(CHAR16)));
  if (line->Buffer == nullptr) {
    PoolFree(line);
    return nullptr;
  }
  if (Size != 0) MemCopy(line->Buffer, Text, Size * sizeof(CHAR16));
  line->Buffer[Size] = 0;
  line->Signature = kTextLineSignature;
  line->Size = line->TotalSize = Size;
  line->LineEnd = End;
  return line;
}

// The caller must unlink the line first, since the link lies inside the memory freed here.
VOID TextLineFree(TextLine* Line) {
  if (Line == nullptr) return;
  if (!Line->BufferInBlock) PoolFree(Line->Buffer);
  // A line from a block may have been given its own text, so text and record are judged
  // separately. The record's memory goes back only with the whole block: one of 3 lines is freed
  // with the third.
  TextLineBlock* block = Line->Block;
  if (block == nullptr)
    PoolFree(Line);
  else if (--block->Count == 0)
    PoolFree(block);
}

// Takes ownership of Text, which must be a pool allocation with a NUL after its Size characters.
// An old text inside a block is left there until the block goes.
VOID TextLineSetBuffer(TextLine* Line, CHAR16* Text, UINTN Size) {
  if (!Line->BufferInBlock) PoolFree(Line->Buffer);
  Line->Buffer = Text;
  Line->BufferInBlock = FALSE;
  Line->Size = Line->TotalSize = Size;
}

// Makes room for Total characters without changing the text. On failure the line is as it was.
BOOLEAN TextLineReserve(TextLine* Line, UINTN Total) {
  if (Total <= Line->TotalSize) return TRUE;
  CHAR16* grown = static_cast<CHAR16*>(PoolAllocateZeroed((Total + 1) * sizeof(CHAR16)));
  if (grown == nullptr) return FALSE;
  MemCopy(grown, Line->Buffer, (Line->Size + 1) * sizeof(CHAR16));
  UINTN size = Line->Size;
  TextLineSetBuffer(Line, grown, size);
  // Set after TextLineSetBuffer, which lowers it to the text size. A 5-character line grown to 20
  // keeps Size 5 and gets TotalSize 20, with one more place for the NUL.
  Line->TotalSize = Total;
  return TRUE;
}

// Appends an empty line at the end of the list; it becomes Lines if the list was empty. Null means
// no memory, with the list unchanged.
TextLine* TextLineCreate() {
  TextLine* line = TextLineNew(nullptr, 0, kLineEndNone);
  if (line == nullptr) return nullptr;
  ListInsertTail(gTextBuffer.ListHead, &line->Link);
  ++gTextBuffer.NumLines;
  if (gTextBuffer.Lines == nullptr) gTextBuffer.Lines = line;
  return line;
}

// Empties the list but keeps its head, the file name and the flags. Each line is unlinked before
// it is freed, as its link is part of it.
VOID TextBufferFreeLines() {
  ListLink* head = gTextBuffer.ListHead;
  if (head != nullptr) {
    while (!ListIsEmpty(head)) {
      ListLink* l = head->ForwardLink;
      ListUnlink(l);
      TextLineFree(TextLineOf(l));
    }
  }
  gTextBuffer.Lines = nullptr;
  gTextBuffer.CurrentLine = nullptr;
  gTextBuffer.NumLines = 0;
}

// Walks from CurrentLine, forward for a positive Count and back for a negative one; 0 gives
// CurrentLine itself. Reaching the list head means there is no such line, and null is returned.
TextLine* TextBufferLineAt(INTN Count) {
  if (gTextBuffer.CurrentLine == nullptr || gTextBuffer.ListHead == nullptr) return nullptr;
  ListLink* l = &gTextBuffer.CurrentLine->Link;
  for (INTN i = 0; i < Count; ++i) {
    l = l->ForwardLink;
    if (l == gTextBuffer.ListHead) return nullptr;
  }
  for (INTN i = 0; i < -Count; ++i) {
    l = l->BackLink;
    if (l == gTextBuffer.ListHead) return nullptr;
  }
  return TextLineOf(l);
}

// Position counts from 1; 0 or one past the text does nothing. The closing NUL moves along with
// the tail: deleting position 2 of abcd moves 4 - 2 + 1 = 3 places.
VOID TextLineDeleteChar(TextLine* Line, UINTN Position) {
  if (Position == 0 || Position > Line->Size) return;
  MemCopy(Line->Buffer + Position - 1, Line->Buffer + Position, (Line->Size - Position + 1) * sizeof(CHAR16));
  --Line->Size;
}

// Puts both texts into First and leaves Second alone, so the caller still has to unlink and free
// it. First keeps its own LineEnd. If memory fails neither line changes.
BOOLEAN TextLineJoin(TextLine* First, const TextLine* Second) {
  // By size: a line may hold NUL characters, and text functions would stop at them.
  UINTN size = First->Size + Second->Size;
  CHAR16* text = static_cast<CHAR16*>(PoolAllocate((size + 1) * sizeof(CHAR16)));
  if (text == nullptr) return FALSE;
  MemCopy(text, First->Buffer, First->Size * sizeof(CHAR16));
  MemCopy(text + First->Size, Second->Buffer, Second->Size * sizeof(CHAR16));
  text[size] = 0;
  TextLineSetBuffer(First, text, size);
  return TRUE;
}

EFI_STATUS TextBufferSetFileName(const CHAR16* Name) {
  if (!EditorFileNameIsValid(Name)) return EFI_INVALID_PARAMETER;
  // Returning here also covers a Name that points at the current name, which would otherwise be
  // freed before being copied.
  if (SameName(gTextBuffer.FileName, Name)) return EFI_SUCCESS;
  PoolFree(gTextBuffer.FileName);
  gTextBuffer.FileName = WideDuplicate(Name);
  return gTextBuffer.FileName != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Replaces the buffer's text with the file's. The old lines stay until TextBufferFreeLines, so a
// file that cannot be opened, read or decoded does not cost the user the text being edited.
EFI_STATUS TextBufferRead(const CHAR16* Name, BOOLEAN Recover) {
  SHELL_FILE_HANDLE file = nullptr;
  EFI_STATUS s = OpenFileByPath(Name, &file, kRead, 0);
  // The probe below deletes what it opens: it runs only for a name that surely names no file
  // (an open can fail as "not found" for want of memory).
  if (s == EFI_NOT_FOUND && PathExists(Name) != EFI_NOT_FOUND) return Fail(u"Read File Failed", EFI_LOAD_ERROR);
  if (s == EFI_NOT_FOUND) {
    // A new file: make sure it could be made, but make it only when it is saved.
    s = gShellLib.Shell->OpenFileByName(Name, &file, kCreate);
    if (s != EFI_SUCCESS) return Fail(CreateFailureText(s), s);
    s = CmdFileDelete(&file);
    // This status is a warning and not an error code, so it is turned into a real error for the
    // caller.
    if (s == EFI_WARN_DELETE_FAILURE) s = EFI_ACCESS_DENIED;
    if (s != EFI_SUCCESS) return Fail(u"Access Denied", s);
    gTextBuffer.ReadOnly = FALSE;
    if (TakeName(Name) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    TextBufferFreeLines();
    gTextBuffer.FileModified = FALSE;
    return Finish(Recover);
  }
  if (s != EFI_SUCCESS) return Fail(u"Read File Failed", EFI_LOAD_ERROR);
  if (file == nullptr) return Fail(u"Disk Error", EFI_LOAD_ERROR);
  EFI_FILE_INFO* info = CmdFileInfo(file);
  if (info == nullptr) {
    CmdFileClose(&file);
    return Fail(u"Read File Failed", EFI_LOAD_ERROR);
  }
  // Both attributes and the size are taken out before info is freed.
  BOOLEAN directory = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
  BOOLEAN readOnly = (info->Attribute & EFI_FILE_READ_ONLY) != 0;
  UINT64 fileSize = info->FileSize;
  PoolFree(info);
  if (directory) {
    CmdFileClose(&file);
    return Fail(u"Directory Can Not Be Edited", EFI_INVALID_PARAMETER);
  }
  // Keeps the cast below from losing bits where UINTN is narrower than 64 bits, and leaves room
  // for the later multiplication by the character size.
  if (fileSize >= UINTN(-1) / 4) {
    CmdFileClose(&file);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN size = UINTN(fileSize);
  // An empty file still asks for one byte, so that null can only mean lack of memory.
  UINT8* bytes = static_cast<UINT8*>(PoolAllocateZeroed(size != 0 ? size : 1));
  if (bytes == nullptr) {
    CmdFileClose(&file);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN got = size;
  s = size != 0 ? CmdFileRead(file, &got, bytes) : EFI_SUCCESS;
  CmdFileClose(&file);
  // A read that returns fewer bytes than the file's size is treated as a failure, not as a shorter
  // file.
  if (s != EFI_SUCCESS || got != size) {
    PoolFree(bytes);
    return Fail(u"Read File Failed", EFI_LOAD_ERROR);
  }
  EditorBufferKind kind = kBufferAscii;
  UINTN length = 0;
  // Decoding takes two steps: this one finds the kind and the character count, and TextDecodeCopy
  // fills a buffer of that size.
  if (TextDecode(bytes, size, &kind, &length) != EFI_SUCCESS) {
    PoolFree(bytes);
    return Fail(u"File Format Wrong", EFI_LOAD_ERROR);
  }
  CHAR16* text = static_cast<CHAR16*>(PoolAllocate((length != 0 ? length : 1) * sizeof(CHAR16)));
  if (text == nullptr) {
    PoolFree(bytes);
    return EFI_OUT_OF_RESOURCES;
  }
  TextDecodeCopy(bytes, kind, length, text);
  PoolFree(bytes);
  gTextBuffer.ReadOnly = readOnly;
  gTextBuffer.FileType = kind;
  if (TakeName(Name) != EFI_SUCCESS) {
    PoolFree(text);
    return EFI_OUT_OF_RESOURCES;
  }
  TextBufferFreeLines();
  gTextBuffer.FileModified = FALSE;
  BOOLEAN built = BuildLines(text, length);
  // BuildLines copied the characters into its blocks, so the decoded text is no longer needed,
  // whether or not it succeeded.
  PoolFree(text);
  if (!built) return EFI_OUT_OF_RESOURCES;
  return Finish(Recover);
}

// Writes the text to Name and makes that the buffer's file. FileModified is cleared only after the
// file has been replaced, so a failed save can be tried again.
EFI_STATUS TextBufferSave(const CHAR16* Name) {
  TextBuffer& b = gTextBuffer;
  // Both checks apply only to the buffer's own file: under another name the text is written even
  // if unmodified or read from a read-only file.
  if (SameName(Name, b.FileName)) {
    if (!b.FileModified) return EFI_SUCCESS;
    // Returns EFI_SUCCESS with nothing written; the status text is the only sign of it.
    if (b.ReadOnly) return Fail(u"Read Only File Can Not Be Saved", EFI_SUCCESS);
  }
  EFI_STATUS s = EditorReplaceFile(Name, WriteLines, nullptr);
  if (s != EFI_SUCCESS) return s;
  b.FileModified = FALSE;
  CHAR16* text = FormatAppend(nullptr, u"%d Lines Wrote", b.NumLines);
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  s = EditorSetStatus(text);
  PoolFree(text);
  if (s != EFI_SUCCESS) return s;
  // The name changes after the write succeeded, so a failed save under a new name leaves the
  // buffer tied to its old file.
  if (TakeName(Name) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  b.ReadOnly = FALSE;
  return EFI_SUCCESS;
}
