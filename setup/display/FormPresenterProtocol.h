// The form display engine's protocol and the records a forms browser fills for every screen.
// The browser writes them and the engine only reads them (PresenterInput excepted, which the
// engine fills). Field order and widths are the interface; fields named NotRead belong to the
// browser.
#pragma once

#include <stddef.h>

#include "uefi/Hii.h"
#include "uefi/Protocol/FormBrowser2.h"
#include "uefi/Protocol/SimpleTextIn.h"

inline constexpr EFI_GUID FORM_PRESENTER_PROTOCOL_GUID = {0x9bbe29e9, 0xfda1, 0x41ec, {0xad, 0x52, 0x45, 0x22, 0x13, 0x74, 0x2d, 0x2e}};
inline constexpr EFI_GUID BROWSER_EXTRAS_PROTOCOL_GUID = {0xa770c357, 0xb693, 0x4e6d, {0xa6, 0xcf, 0xd2, 0x1c, 0x72, 0x8e, 0x55, 0x0b}};
inline constexpr EFI_GUID PRESENTER_KEY_HELP_PACKAGE_GUID = {0x99fdc8fd, 0x849b, 0x4eba, {0xad, 0x13, 0xfb, 0x96, 0x99, 0xc9, 0x0a, 0x4d}};
inline constexpr EFI_GUID PRESENTER_ENGINE_PACKAGE_GUID = {0xe38c1029, 0xe38f, 0x45b9, {0x8f, 0x0d, 0xe2, 0xe6, 0x0b, 0xc9, 0xb2, 0x62}};
// The front page's form set (or one of its class GUIDs) selects the front-page layout.
inline constexpr EFI_GUID MAIN_SETUP_PAGE_GUID = {0x9e0c30bc, 0x3f06, 0x4ba6, {0x82, 0x88, 0x09, 0x17, 0x9b, 0x85, 0x5d, 0xbe}};

// PresenterForm attribute bits.
inline constexpr UINT32 PRESENTER_FORM_LOCKED = 0x02;
inline constexpr UINT32 PRESENTER_FORM_MODAL = 0x08;
// PresenterStatement attribute bits.
inline constexpr UINT32 PRESENTER_STATEMENT_GRAYED = 0x01;
inline constexpr UINT32 PRESENTER_STATEMENT_LOCKED = 0x02;
inline constexpr UINT32 PRESENTER_STATEMENT_READ_ONLY = 0x04;

// BrowserActionBits.
inline constexpr UINT32 BROWSER_ACTION_DISCARD = 0x01;
inline constexpr UINT32 BROWSER_ACTION_DEFAULT = 0x02;
inline constexpr UINT32 BROWSER_ACTION_SUBMIT = 0x04;
inline constexpr UINT32 BROWSER_ACTION_RESET = 0x08;
inline constexpr UINT32 BROWSER_ACTION_EXIT = 0x10;
inline constexpr UINT32 BROWSER_ACTION_GOTO = 0x20;      // the status question's second answer
inline constexpr UINT32 BROWSER_ACTION_NONE = 0x10000;   // refresh: show the form again
inline constexpr UINT32 BROWSER_ACTION_FORM_EXIT = 0x20000;

// BrowserStatus values.
inline constexpr UINT32 BROWSER_STATUS_SUBMIT_FAIL = 0x80000001;
inline constexpr UINT32 BROWSER_STATUS_NO_SUBMIT_IF = 0x80000002;
inline constexpr UINT32 BROWSER_STATUS_FORM_NOT_FOUND = 0x80000003;
inline constexpr UINT32 BROWSER_STATUS_FORM_SUPPRESSED = 0x80000004;
inline constexpr UINT32 BROWSER_STATUS_PATH_TO_TEXT = 0x80000005;
inline constexpr UINT32 BROWSER_STATUS_INCONSISTENT_IF = 0x80000006;
inline constexpr UINT32 BROWSER_STATUS_WARNING_IF = 0x80000007;
inline constexpr UINT32 BROWSER_STATUS_SUBMIT_NOT_ALLOWED = 0x80000008;
inline constexpr UINT32 BROWSER_STATUS_RECONNECT_REQUIRED = 0x80000009;
inline constexpr UINT32 BROWSER_STATUS_RECONNECT_FAILED = 0x8000000A;
inline constexpr UINT32 BROWSER_STATUS_RECONNECT_SUBMIT = 0x8000000B;

struct TypedValue {
  UINT8 Type;  // EFI_IFR_TYPE_*: 0-3 numbers, 4 boolean, 5 time, 6 date, 7 string, ... 11 buffer
  UINT8* Buffer;        // type 11, and the text of strings and passwords
  UINT16 BufferLength;  // bytes
  EFI_IFR_TYPE_VALUE Value;
};
static_assert(offsetof(TypedValue, Buffer) == 8 && offsetof(TypedValue, BufferLength) == 16);
static_assert(offsetof(TypedValue, Value) == 18 && sizeof(TypedValue) == 40);

struct PresenterForm;
struct PresenterStatement;
using PresenterPasswordCheck = EFI_STATUS(EFIAPI*)(PresenterForm* Form, PresenterStatement* Statement,
                                                   CHAR16* Password);

struct PresenterStatement {
  UINT64 NotRead[2];
  ListLink Link;
  UINT8* OpCode;  // raw IFR: opcode, length (low 7 bits), fields
  TypedValue Value;
  UINT64 NotRead2;
  ListLink NestedList;
  ListLink OptionList;
  UINT32 Attribute;
  UINT8 NotRead3[12];
  PresenterPasswordCheck PasswordCheck;
};
static_assert(offsetof(PresenterStatement, Link) == 16 && offsetof(PresenterStatement, OpCode) == 32);
static_assert(offsetof(PresenterStatement, Value) == 40 && offsetof(PresenterStatement, NestedList) == 88);
static_assert(offsetof(PresenterStatement, OptionList) == 104 && offsetof(PresenterStatement, Attribute) == 120);
static_assert(offsetof(PresenterStatement, PasswordCheck) == 136 && sizeof(PresenterStatement) == 144);

struct PresenterOption {
  UINT64 NotRead;
  ListLink Link;
  UINT8* OpCode;  // EFI_IFR_ONE_OF_OPTION
};
static_assert(offsetof(PresenterOption, Link) == 8 && offsetof(PresenterOption, OpCode) == 24);
static_assert(sizeof(PresenterOption) == 32);

struct PresenterHotKey {
  UINT64 NotRead;
  ListLink Link;
  EFI_INPUT_KEY* Key;  // only the scan code is compared
  UINT32 Action;       // BrowserActionBits
  UINT32 DefaultId;    // low 16 bits used
  CHAR16* HelpText;
};
static_assert(offsetof(PresenterHotKey, Key) == 24 && offsetof(PresenterHotKey, Action) == 32);
static_assert(offsetof(PresenterHotKey, DefaultId) == 36 && offsetof(PresenterHotKey, HelpText) == 40);
static_assert(sizeof(PresenterHotKey) == 48);

struct PresenterForm {
  UINT64 NotRead[2];
  ListLink StatementList;
  ListLink FormSetOpcodeList;
  EFI_SCREEN_DESCRIPTOR* ScreenDimensions;  // null: the whole console
  EFI_GUID FormSetGuid;
  EFI_HII_HANDLE HiiHandle;
  UINT16 FormId;
  UINT16 FormTitle;
  UINT32 Attribute;
  UINT8 SettingChangedFlag;
  PresenterStatement* HighlightedStatement;
  EFI_EVENT FormRefreshEvent;
  ListLink HotKeyList;
  UINT32 NotRead2;
  UINT32 BrowserStatus;
  CHAR16* ErrorString;
};
static_assert(offsetof(PresenterForm, StatementList) == 16 && offsetof(PresenterForm, FormSetOpcodeList) == 32);
static_assert(offsetof(PresenterForm, ScreenDimensions) == 48 && offsetof(PresenterForm, FormSetGuid) == 56);
static_assert(offsetof(PresenterForm, HiiHandle) == 72 && offsetof(PresenterForm, FormId) == 80);
static_assert(offsetof(PresenterForm, FormTitle) == 82 && offsetof(PresenterForm, Attribute) == 84);
static_assert(offsetof(PresenterForm, SettingChangedFlag) == 88 && offsetof(PresenterForm, HighlightedStatement) == 96);
static_assert(offsetof(PresenterForm, FormRefreshEvent) == 104 && offsetof(PresenterForm, HotKeyList) == 112);
static_assert(offsetof(PresenterForm, BrowserStatus) == 132 && offsetof(PresenterForm, ErrorString) == 136);
static_assert(sizeof(PresenterForm) == 144);

struct PresenterInput {
  PresenterStatement* SelectedStatement;
  TypedValue InputValue;
  UINT32 Action;
  UINT16 DefaultId;
};
static_assert(offsetof(PresenterInput, InputValue) == 8 && offsetof(PresenterInput, Action) == 48);
static_assert(offsetof(PresenterInput, DefaultId) == 52 && sizeof(PresenterInput) == 56);

struct FORM_PRESENTER_PROTOCOL {
  EFI_STATUS(EFIAPI* PresentForm)(PresenterForm* Form, PresenterInput* Input);
  VOID(EFIAPI* EndPresentation)();
  UINT32(EFIAPI* PromptUnsavedChanges)();
};

// The browser's side; the engine calls only AddHotKey.
struct BROWSER_EXTRAS_PROTOCOL {
  VOID* Reserved[2];
  EFI_STATUS(EFIAPI* AddHotKey)(EFI_INPUT_KEY* Key, UINT32 Action, UINT16 DefaultId, CHAR16* HelpText);
};
