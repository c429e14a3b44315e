// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (UEFI specification, section 12.4).
#pragma once

#include "uefi/Base.h"

// Declares the UEFI text console: a table of calls that write strings, pick a text mode, set
// colours and move the cursor, with the attribute and character constants they take. The calls
// change the console and the driver records the result in the mode block, which callers read but
// do not write. A caller usually queries the modes, sets one, then chooses an attribute before it
// writes, since colours apply to later output only.
struct SIMPLE_TEXT_OUTPUT_MODE {
  // A count, not the highest mode: valid mode numbers run from 0 to MaxMode - 1.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
// Five INT32 fields take 20 bytes and the flag one more, padded to 24.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // Writes at the cursor and advances it, so CursorColumn and CursorRow change with each
  // successful write. The string must end in a null character.
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  // Gives the size of a mode without switching to it; SetMode is what clears the screen and moves
  // the cursor to the origin.
  EFI_STATUS(EFIAPI* QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns, UINTN* Rows);
  EFI_STATUS(EFIAPI* SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
  EFI_STATUS(EFIAPI* SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
  EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  // Both positions count from zero, so in an 80 by 25 mode the last cell is column 79, row 24.
  EFI_STATUS(EFIAPI* SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row);
  EFI_STATUS(EFIAPI* EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
EFI_GUID_OF(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID);

// Attributes: foreground in bits 0-3, background in bits 4-6.
inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_BLUE = 0x01;
inline constexpr UINTN EFI_GREEN = 0x02;
inline constexpr UINTN EFI_CYAN = 0x03;
inline constexpr UINTN EFI_RED = 0x04;
inline constexpr UINTN EFI_MAGENTA = 0x05;
inline constexpr UINTN EFI_BROWN = 0x06;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
// The intensity bit, which has the same value as dark gray because it is that bit over black;
// EFI_BLUE | EFI_BRIGHT gives 0x09, light blue.
inline constexpr UINTN EFI_BRIGHT = 0x08;
inline constexpr UINTN EFI_DARKGRAY = 0x08;
inline constexpr UINTN EFI_LIGHTBLUE = 0x09;
inline constexpr UINTN EFI_LIGHTGREEN = 0x0A;
inline constexpr UINTN EFI_LIGHTCYAN = 0x0B;
inline constexpr UINTN EFI_LIGHTRED = 0x0C;
inline constexpr UINTN EFI_LIGHTMAGENTA = 0x0D;
inline constexpr UINTN EFI_YELLOW = 0x0E;
inline constexpr UINTN EFI_WHITE = 0x0F;
inline constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;
// The background constants are already shifted, so they are ORed straight with a foreground:
// EFI_WHITE | EFI_BACKGROUND_BLUE is 0x1F.
inline constexpr UINTN EFI_BACKGROUND_BLUE = 0x10;
inline constexpr UINTN EFI_BACKGROUND_GREEN = 0x20;
inline constexpr UINTN EFI_BACKGROUND_CYAN = 0x30;
inline constexpr UINTN EFI_BACKGROUND_RED = 0x40;
inline constexpr UINTN EFI_BACKGROUND_MAGENTA = 0x50;
inline constexpr UINTN EFI_BACKGROUND_BROWN = 0x60;
inline constexpr UINTN EFI_BACKGROUND_LIGHTGRAY = 0x70;
// Takes bg as an unshifted colour from 0 to 7: EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE) is 0x0F | 0x10 =
// 0x1F. An EFI_BACKGROUND_ value would be shifted twice, and a bright colour would set bit 7,
// outside the background field. Neither argument is masked.
constexpr UINTN EFI_TEXT_ATTR(UINTN fg, UINTN bg) { return fg | (bg << 4); }

// Box-drawing, block and arrow characters (UCS-2) the console must render.
inline constexpr CHAR16 BOXDRAW_HORIZONTAL = 0x2500;
inline constexpr CHAR16 BOXDRAW_VERTICAL = 0x2502;
// Corners are named for the directions their arms point, so DOWN_RIGHT is the top left corner of a
// box.
inline constexpr CHAR16 BOXDRAW_DOWN_RIGHT = 0x250c;
inline constexpr CHAR16 BOXDRAW_DOWN_LEFT = 0x2510;
inline constexpr CHAR16 BOXDRAW_UP_RIGHT = 0x2514;
inline constexpr CHAR16 BOXDRAW_UP_LEFT = 0x2518;
inline constexpr CHAR16 BOXDRAW_VERTICAL_RIGHT = 0x251c;
inline constexpr CHAR16 BOXDRAW_VERTICAL_LEFT = 0x2524;
inline constexpr CHAR16 BOXDRAW_DOWN_HORIZONTAL = 0x252c;
inline constexpr CHAR16 BOXDRAW_UP_HORIZONTAL = 0x2534;
inline constexpr CHAR16 BOXDRAW_VERTICAL_HORIZONTAL = 0x253c;
inline constexpr CHAR16 BOXDRAW_DOUBLE_HORIZONTAL = 0x2550;
inline constexpr CHAR16 BOXDRAW_DOUBLE_VERTICAL = 0x2551;
inline constexpr CHAR16 BLOCKELEMENT_FULL_BLOCK = 0x2588;
inline constexpr CHAR16 BLOCKELEMENT_LIGHT_SHADE = 0x2591;
inline constexpr CHAR16 GEOMETRICSHAPE_UP_TRIANGLE = 0x25b2;
inline constexpr CHAR16 GEOMETRICSHAPE_RIGHT_TRIANGLE = 0x25ba;
inline constexpr CHAR16 GEOMETRICSHAPE_DOWN_TRIANGLE = 0x25bc;
inline constexpr CHAR16 GEOMETRICSHAPE_LEFT_TRIANGLE = 0x25c4;
inline constexpr CHAR16 ARROW_UP = 0x2191;
inline constexpr CHAR16 ARROW_DOWN = 0x2193;
// Glyph-width markers: switch following characters to narrow or wide; they take no column.
inline constexpr CHAR16 WIDE_CHAR = 0xFFF1;
// Returns to narrow glyphs after WIDE_CHAR.
inline constexpr CHAR16 NARROW_CHAR = 0xFFF0;
