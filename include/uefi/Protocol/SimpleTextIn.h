// EFI_SIMPLE_TEXT_INPUT_PROTOCOL and EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL (UEFI specification,
// sections 12.2 and 12.3).
#pragma once

#include "uefi/Base.h"

// Declares the two keyboard interfaces of UEFI: a basic one that yields a scan code and a
// character, and an extended one that adds shift and toggle state and key callbacks. A caller
// waits on the protocol's event, then reads one keystroke into a structure it owns. A key without
// a character, such as an arrow, is told by its scan code with the character zero; a printable key
// has it the other way round. The layouts are shared with the firmware, so the sizes are asserted.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

// Scan codes.
inline constexpr UINT16 SCAN_NULL = 0x00;
inline constexpr UINT16 SCAN_UP = 0x01;
inline constexpr UINT16 SCAN_DOWN = 0x02;
inline constexpr UINT16 SCAN_RIGHT = 0x03;
inline constexpr UINT16 SCAN_LEFT = 0x04;
inline constexpr UINT16 SCAN_HOME = 0x05;
inline constexpr UINT16 SCAN_END = 0x06;
inline constexpr UINT16 SCAN_INSERT = 0x07;
inline constexpr UINT16 SCAN_DELETE = 0x08;
inline constexpr UINT16 SCAN_PAGE_UP = 0x09;
inline constexpr UINT16 SCAN_PAGE_DOWN = 0x0A;
// The function keys run without a gap, so F1 to F12 can be computed as SCAN_F1 + n - 1: F12 is
// 0x0B + 11 = 0x16.
inline constexpr UINT16 SCAN_F1 = 0x0B;
inline constexpr UINT16 SCAN_F2 = 0x0C;
inline constexpr UINT16 SCAN_F3 = 0x0D;
inline constexpr UINT16 SCAN_F4 = 0x0E;
inline constexpr UINT16 SCAN_F5 = 0x0F;
inline constexpr UINT16 SCAN_F6 = 0x10;
inline constexpr UINT16 SCAN_F7 = 0x11;
inline constexpr UINT16 SCAN_F8 = 0x12;
inline constexpr UINT16 SCAN_F9 = 0x13;
inline constexpr UINT16 SCAN_F10 = 0x14;
inline constexpr UINT16 SCAN_F11 = 0x15;
inline constexpr UINT16 SCAN_F12 = 0x16;
inline constexpr UINT16 SCAN_ESC = 0x17;
// Stands outside the run that ends with SCAN_ESC at 0x17, so a range check up to that code misses
// it.
inline constexpr UINT16 SCAN_PAUSE = 0x48;

inline constexpr CHAR16 CHAR_NULL = 0x0000;
inline constexpr CHAR16 CHAR_BACKSPACE = 0x0008;
inline constexpr CHAR16 CHAR_TAB = 0x0009;
inline constexpr CHAR16 CHAR_LINEFEED = 0x000A;
// The Enter key arrives as this character, not as a line feed.
inline constexpr CHAR16 CHAR_CARRIAGE_RETURN = 0x000D;

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // Returns EFI_NOT_READY at once when no key is pending; a caller that wants to block waits on
  // WaitForKey first.
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
EFI_GUID_OF(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID);

using EFI_KEY_TOGGLE_STATE = UINT8;
// Each field has its own valid bit, and the remaining bits tell nothing until that bit is set.
struct EFI_KEY_STATE {
  UINT32 KeyShiftState;
  EFI_KEY_TOGGLE_STATE KeyToggleState;
};
struct EFI_KEY_DATA {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
};
// The 4-byte key is followed by a state of 5 bytes padded to 8, giving 12.
static_assert(sizeof(EFI_KEY_DATA) == 12);

// Test this before the modifier bits: 0x80000008 says left Control is held, while 0 says only that
// the state is unknown.
inline constexpr UINT32 EFI_SHIFT_STATE_VALID = 0x80000000;
inline constexpr UINT32 EFI_RIGHT_SHIFT_PRESSED = 0x00000001;
inline constexpr UINT32 EFI_LEFT_SHIFT_PRESSED = 0x00000002;
inline constexpr UINT32 EFI_RIGHT_CONTROL_PRESSED = 0x00000004;
inline constexpr UINT32 EFI_LEFT_CONTROL_PRESSED = 0x00000008;
inline constexpr UINT32 EFI_RIGHT_ALT_PRESSED = 0x00000010;
inline constexpr UINT32 EFI_LEFT_ALT_PRESSED = 0x00000020;
inline constexpr UINT32 EFI_RIGHT_LOGO_PRESSED = 0x00000040;
inline constexpr UINT32 EFI_LEFT_LOGO_PRESSED = 0x00000080;
inline constexpr UINT32 EFI_MENU_KEY_PRESSED = 0x00000100;
inline constexpr UINT32 EFI_SYS_REQ_PRESSED = 0x00000200;
inline constexpr UINT8 EFI_TOGGLE_STATE_VALID = 0x80;
// Passed to SetState together with EFI_TOGGLE_STATE_VALID, it asks for partial keystrokes, so that
// a modifier pressed alone is reported too.
inline constexpr UINT8 EFI_KEY_STATE_EXPOSED = 0x40;
inline constexpr UINT8 EFI_SCROLL_LOCK_ACTIVE = 0x01;
inline constexpr UINT8 EFI_NUM_LOCK_ACTIVE = 0x02;
inline constexpr UINT8 EFI_CAPS_LOCK_ACTIVE = 0x04;

using EFI_KEY_NOTIFY_FUNCTION = EFI_STATUS(EFIAPI*)(EFI_KEY_DATA* KeyData);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* ReadKeyStrokeEx)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData);
  EFI_EVENT WaitForKeyEx;
  EFI_STATUS(EFIAPI* SetState)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_TOGGLE_STATE* KeyToggleState);
  // The callback receives only the key data and no context pointer. Keep the value stored in
  // NotifyHandle, as UnregisterKeyNotify needs it to remove the callback.
  EFI_STATUS(EFIAPI* RegisterKeyNotify)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData,
                                        EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction, VOID** NotifyHandle);
  EFI_STATUS(EFIAPI* UnregisterKeyNotify)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, VOID* NotificationHandle);
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 48);
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID = {0xdd9e7534, 0x7762, 0x4698, {0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa}};
EFI_GUID_OF(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID);
