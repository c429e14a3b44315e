// Lines of text files, UTF-16 with a byte-order mark or ASCII without, and text that grows at
// its front.
#include "shell/core/library/ShellLib.h"

#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

// Reads lines from shell file handles one character at a time, and puts text in front of pool
// strings that grow. At position 0 the line reader looks for a byte-order mark and sets *Ascii;
// for later lines the caller must hand the same flag back. ReadLineAlloc runs it twice, first
// without a buffer to learn the size, then again from the restored position to fetch the text.
EFI_STATUS ReadLineInto(SHELL_FILE_HANDLE File, CHAR16* Buffer, UINTN* Size, BOOLEAN Truncate, BOOLEAN* Ascii) {
  if (File == nullptr || Size == nullptr || Ascii == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SHELL_PROTOCOL* shell = gShellLib.Shell;
  if (Buffer != nullptr && *Size >= sizeof(CHAR16)) Buffer[0] = 0;
  UINT64 start = 0;
  EFI_STATUS s = shell->GetFilePosition(File, &start);
  if (s != EFI_SUCCESS) return s;
  if (start == 0) {
    CHAR16 mark = 0;
    UINTN n = sizeof(mark);
    s = shell->ReadFile(File, &n, &mark);
    if (s != EFI_SUCCESS) return s;
    *Ascii = !(n == sizeof(mark) && mark == 0xFEFF);
    if (*Ascii) shell->SetFilePosition(File, 0);
  }
  UINTN width = *Ascii ? 1 : sizeof(CHAR16);
  UINTN capacity = Buffer != nullptr ? *Size / sizeof(CHAR16) : 0;  // characters, terminator included
  UINTN count = 0;
  EFI_STATUS end = EFI_SUCCESS;
  for (;;) {
    CHAR16 c = 0;
    UINTN n = width;
    s = shell->ReadFile(File, &n, &c);
    if (s != EFI_SUCCESS) {
      end = s;
      break;
    }
    // A short read is the end: half a character is no character.
    if (n < width) {
      end = EFI_END_OF_FILE;
      break;
    }
    if (c == u'\n') break;
    // The last slot is kept for the terminator, but counting goes on past the buffer: a line of 5
    // characters in room for 4 stores 3 and reports 12 bytes.
    if (count + 1 < capacity) Buffer[count] = c;
    ++count;
  }
  if (count + 1 > capacity) {
    // What was stored still ends in a terminator: a truncated line is a text.
    if (capacity > 0) Buffer[capacity - 1] = 0;
    *Size = (count + 1) * sizeof(CHAR16);
    // Going back lets the caller retry the same line with a larger buffer. With Truncate the rest
    // of the line is given up and the next call reads the line after it.
    if (!Truncate) shell->SetFilePosition(File, start);
    return EFI_BUFFER_TOO_SMALL;
  }
  Buffer[count] = 0;
  while (count > 0 && Buffer[count - 1] == u'\r') Buffer[--count] = 0;
  return end;
}

// An empty line is an empty text; NULL means an error or nothing left to read.
CHAR16* ReadLineAlloc(SHELL_FILE_HANDLE File, BOOLEAN* Ascii) {
  UINTN size = 0;
  EFI_STATUS s = ReadLineInto(File, nullptr, &size, FALSE, Ascii);
  if (s != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* text = static_cast<CHAR16*>(PoolAllocateZeroed(size));
  if (text == nullptr) return nullptr;
  s = ReadLineInto(File, text, &size, FALSE, Ascii);
  // A last line without a newline arrives with EFI_END_OF_FILE and is still returned; end of file
  // with an empty text means nothing was left.
  if (s == EFI_SUCCESS || (s == EFI_END_OF_FILE && text[0] != 0)) return text;
  PoolFree(text);
  return nullptr;
}

BOOLEAN FileAtEnd(SHELL_FILE_HANDLE File) {
  UINT64 position = 0;
  if (File == nullptr || gShellLib.Shell->GetFilePosition(File, &position) != EFI_SUCCESS) return FALSE;
  EFI_FILE_INFO* info = gShellLib.Shell->GetFileInfo(File);
  if (info == nullptr) return FALSE;
  BOOLEAN atEnd = position == info->FileSize;
  PoolFree(info);
  return atEnd;
}

CHAR16* PrependStringGrow(CHAR16** Text, UINTN* Capacity, const CHAR16* Source) {
  if (Text == nullptr || Capacity == nullptr) return nullptr;
  if (Source == nullptr) return *Text;
  UINTN oldChars = *Text != nullptr ? WideLength(*Text) : 0;
  UINTN addChars = WideLength(Source);
  UINTN needed = (oldChars + addChars + 1) * sizeof(CHAR16);
  if (*Text == nullptr || *Capacity < needed) {
    UINTN grown = *Text != nullptr ? *Capacity : 0;
    while (grown < needed) grown += (addChars + 1) * sizeof(CHAR16);
    auto* bigger = static_cast<CHAR16*>(*Text != nullptr ? PoolResize(*Capacity, grown, *Text) : PoolAllocateZeroed(grown));
    if (bigger == nullptr) return nullptr;
    *Text = bigger;
    *Capacity = grown;
  }
  // The old text moves back, terminator included, before the front is overwritten. The two ranges
  // can overlap, so this relies on MemCopy allowing that.
  MemCopy(*Text + addChars, *Text, (oldChars + 1) * sizeof(CHAR16));
  MemCopy(*Text, Source, addChars * sizeof(CHAR16));
  return *Text;
}
