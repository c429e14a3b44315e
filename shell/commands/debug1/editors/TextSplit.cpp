// The text editor's reading of file bytes into characters and lines, apart from the files
// themselves so that it can be fuzzed.
#include "shell/commands/debug1/editors/TextEditor.h"

EFI_STATUS TextDecode(const UINT8* Bytes, UINTN Size, EditorBufferKind* Kind, UINTN* Length) {
  if (Size >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE) {
    if (Size % 2 != 0) return EFI_LOAD_ERROR;
    *Kind = kBufferUnicode;
    *Length = Size / 2 - 1;
    return EFI_SUCCESS;
  }
  *Kind = kBufferAscii;
  *Length = Size;
  return EFI_SUCCESS;
}

VOID TextDecodeCopy(const UINT8* Bytes, EditorBufferKind Kind, UINTN Length, CHAR16* Text) {
  if (Kind == kBufferUnicode) {
    const UINT8* p = Bytes + 2;
    for (UINTN i = 0; i < Length; ++i, p += 2) Text[i] = CHAR16(p[0] | (p[1] << 8));
  } else {
    for (UINTN i = 0; i < Length; ++i) Text[i] = Bytes[i];
  }
}

BOOLEAN TextSplitNext(const CHAR16* Text, UINTN Length, TextSplit* State, UINTN* Start, UINTN* LineLength,
                      TextLineEnd* End) {
  if (State->Done) return FALSE;
  UINTN at = State->Position;
  UINTN i = at;
  while (i < Length && Text[i] != 0x0D && Text[i] != 0x0A) ++i;
  *Start = at;
  *LineLength = i - at;
  if (i == Length) {
    // The rest is the last line (empty after a final terminator).
    *End = kLineEndNone;
    State->Done = TRUE;
    State->Position = Length;
    return TRUE;
  }
  BOOLEAN pair = i + 1 < Length && Text[i + 1] == (Text[i] == 0x0D ? 0x0A : 0x0D);
  if (Text[i] == 0x0D)
    *End = pair ? kLineEndCrLf : kLineEndCr;
  else
    *End = pair ? kLineEndLfCr : kLineEndLf;
  State->Position = i + (pair ? 2 : 1);
  return TRUE;
}
