/*
 * Draws a framed box with centred text lines on the UEFI text console and, if asked, waits for a
 * key. ShowPopUpBoxOf measures the lines with WideDisplayWidth, sizes and centres the box, and
 * draws it row by row from one reused line buffer. Lines too long for the box pass through
 * CutLine, which shortens them and adds dots. Widths are counted in screen columns, not
 * characters: marker characters in the text switch between one and two columns per glyph and take
 * none themselves.
 */
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Box-drawing characters; the frame arithmetic counts each as one column.
constexpr CHAR16 kHorizontal = 0x2500;
constexpr CHAR16 kVertical = 0x2502;
constexpr CHAR16 kTopLeft = 0x250C;
constexpr CHAR16 kTopRight = 0x2510;
constexpr CHAR16 kBottomLeft = 0x2514;
constexpr CHAR16 kBottomRight = 0x2518;

// Columns of Text's first Count characters, and whether wide glyphs are on after them.
UINTN PrefixColumns(const CHAR16* Text, UINTN Count, BOOLEAN* WideAfter) {
  BOOLEAN wide = FALSE;
  UINTN columns = 0;
  for (UINTN i = 0; i < Count; ++i) {
    if (Text[i] == kWideMarker) wide = TRUE;
    else if (Text[i] == kNarrowMarker) wide = FALSE;
    else columns += wide ? 2 : 1;
  }
  *WideAfter = wide;
  return columns;
}

// Buffer (Inner + 3 characters) = Left, Inner x Fill, Right.
VOID FrameLine(CHAR16* Buffer, UINTN Inner, CHAR16 Left, CHAR16 Fill, CHAR16 Right) {
  Buffer[0] = Left;
  for (UINTN i = 1; i <= Inner; ++i) Buffer[i] = Fill;
  Buffer[Inner + 1] = Right;
  Buffer[Inner + 2] = 0;
}

// Line cut to fit Inner columns with "..." behind it, in Buffer (Inner + 3 characters). The
// marker count decides nothing: the cut is bounded by columns and by the buffer alike.
VOID CutLine(CHAR16* Buffer, UINTN Inner, const CHAR16* Line) {
  UINTN index = 0;
  // Sets index to the first character that no longer fits in Inner columns.
  WideDisplayWidth(Line, TRUE, Inner, &index);
  UINTN dots = Inner < 3 ? Inner : 3;
  UINTN count = index > 3 ? index - 3 : 0;
  // With Inner 10 and a long narrow line, index is 10, so count becomes 7 and room is 8: seven
  // characters and three dots fill the ten columns.
  UINTN room = Inner + 3 - 1 - dots - 1;  // terminator, dots and a closing narrow marker
  if (count > room) count = room;
  // Three characters fewer need not free three columns, as markers have no width, so the loop
  // below drops more until the dots fit. A wide marker and five wide glyphs in 10 columns give
  // count 3, which is the marker and two glyphs in 4 columns.
  BOOLEAN wide = FALSE;
  while (count > 0 && PrefixColumns(Line, count, &wide) > Inner - dots) --count;
  // Counted once more because the loop leaves wide from the previous length when count reaches 0.
  PrefixColumns(Line, count, &wide);
  UINTN at = 0;
  for (; at < count; ++at) Buffer[at] = Line[at];
  if (wide) Buffer[at++] = kNarrowMarker;  // the dots are narrow
  for (UINTN i = 0; i < dots; ++i) Buffer[at++] = u'.';
  Buffer[at] = 0;
}

// Blocks until a key can be read, with no timeout. After the event fires the key is read again,
// since only ReadKeyStroke tells whether there is one.
EFI_STATUS WaitForKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn, EFI_INPUT_KEY* Key) {
  for (;;) {
    EFI_STATUS status = ConIn->ReadKeyStroke(ConIn, Key);
    if (!EFI_ERROR(status)) return EFI_SUCCESS;
    if (status == EFI_NOT_READY) {
      UINTN index = 0;
      gImage.BootServices->WaitForEvent(1, &ConIn->WaitForKey, &index);
    }
    // Any other failure is retried at once: input devices recover from transient errors.
  }
}

}  // namespace

// Returns twice the number of columns, so callers here halve it, while Limit is in columns. A null
// Text gives 0 and leaves Index untouched.
UINTN WideDisplayWidth(const CHAR16* Text, BOOLEAN StopAtLimit, UINTN Limit, UINTN* Index) {
  if (Text == nullptr) return 0;
  BOOLEAN wide = FALSE;
  UINTN columns = 0;
  UINTN i = 0;
  for (; Text[i] != 0; ++i) {
    if (Text[i] == kWideMarker) wide = TRUE;
    else if (Text[i] == kNarrowMarker) wide = FALSE;
    else columns += wide ? 2 : 1;
    // Leaves before i advances, so Index names the character that went over the limit. Without a
    // stop it is the text's length.
    if (StopAtLimit && columns > Limit) break;
  }
  if (Index != nullptr) *Index = i;
  return 2 * columns;
}

EFI_STATUS ShowPopUpBoxOf(UINTN Attribute, EFI_INPUT_KEY* Key, const CHAR16* const* Lines, UINTN LineCount) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gImage.SystemTable != nullptr ? gImage.SystemTable->ConOut : nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = gImage.SystemTable != nullptr ? gImage.SystemTable->ConIn : nullptr;
  // Missing input is reported before anything is drawn, but only when a key is wanted.
  if (out == nullptr || out->Mode == nullptr || (Key != nullptr && in == nullptr)) return EFI_UNSUPPORTED;
  if (LineCount > 0 && Lines == nullptr) return EFI_INVALID_PARAMETER;

  UINTN widest = 0;
  for (UINTN i = 0; i < LineCount; ++i) {
    UINTN columns = WideDisplayWidth(Lines[i], FALSE, 0, nullptr) / 2;
    if (columns > widest) widest = columns;
  }
  // A copy, because the calls below change the live mode that out->Mode points to.
  const SIMPLE_TEXT_OUTPUT_MODE saved = *out->Mode;
  UINTN columns = 0, rows = 0;
  EFI_STATUS status = out->QueryMode(out, UINTN(saved.Mode), &columns, &rows);
  if (EFI_ERROR(status)) return status;
  if (columns < 2 || rows < 3) return EFI_UNSUPPORTED;  // no room for a frame

  // On an 80 by 25 screen, three lines of up to 20 columns give inner 20, left 29 and top 9.
  // Limiting inner to columns - 2 also keeps left from going below 0.
  UINTN inner = widest < columns - 2 ? widest : columns - 2;
  UINTN left = (columns - inner) / 2 - 1;
  // Two rows go to the frame and one stays free; further lines are dropped.
  UINTN shown = LineCount < rows - 3 ? LineCount : rows - 3;
  UINTN top = (rows - shown - 3) / 2;
  // Room for both borders and the terminator, the size FrameLine and CutLine count on.
  auto* line = static_cast<CHAR16*>(PoolAllocate((inner + 3) * sizeof(CHAR16)));
  if (line == nullptr) return EFI_OUT_OF_RESOURCES;

  out->EnableCursor(out, FALSE);
  out->SetAttribute(out, Attribute);
  FrameLine(line, inner, kTopLeft, kHorizontal, kTopRight);
  out->SetCursorPosition(out, left, top);
  out->OutputString(out, line);
  for (UINTN i = 0; i < shown; ++i) {
    UINTN row = top + 1 + i;
    // The empty row is drawn first, so the shorter text leaves clean blanks on both sides.
    FrameLine(line, inner, kVertical, u' ', kVertical);
    out->SetCursorPosition(out, left, row);
    out->OutputString(out, line);
    const CHAR16* text = Lines[i] != nullptr ? Lines[i] : u"";
    UINTN width = WideDisplayWidth(text, FALSE, 0, nullptr) / 2;
    if (width <= inner) {
      out->SetCursorPosition(out, left + (inner - width) / 2 + 1, row);
      out->OutputString(out, text);
    } else {
      // The row has already been printed, so its buffer can take the shortened text.
      CutLine(line, inner, text);
      out->SetCursorPosition(out, left + 1, row);
      out->OutputString(out, line);
    }
  }
  FrameLine(line, inner, kBottomLeft, kHorizontal, kBottomRight);
  out->SetCursorPosition(out, left, top + shown + 1);
  out->OutputString(out, line);
  PoolFree(line);

  // Cursor and colours are restored before the wait, while the box itself stays on screen;
  // removing it is left to the caller.
  out->EnableCursor(out, saved.CursorVisible);
  out->SetCursorPosition(out, UINTN(saved.CursorColumn), UINTN(saved.CursorRow));
  out->SetAttribute(out, UINTN(saved.Attribute));
  return Key != nullptr ? WaitForKey(in, Key) : EFI_SUCCESS;
}
