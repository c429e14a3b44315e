// What the forms test driver shows its test: a protocol on its handle with its store and a log
// of the config access calls it received.
#pragma once

#include <stddef.h>

#include "uefi/Protocol/FormBrowser2.h"
#include "uefi/Protocol/HiiConfigAccess.h"

// The driver's store "FormsData" (8 bytes).
struct FORMS_TEST_DATA {
  UINT8 Enable;  // checkbox 0x1001
  UINT8 Pad;
  UINT16 Level;  // numeric 0x1002, 1..100, grayed out while Enable is 0
  UINT8 Mode;    // one-of 0x1003: 1 fast, 2 quiet
  UINT8 Reserved[3];
};
static_assert(sizeof(FORMS_TEST_DATA) == 8);

inline constexpr EFI_QUESTION_ID FORMS_TEST_ENABLE = 0x1001;
inline constexpr EFI_QUESTION_ID FORMS_TEST_LEVEL = 0x1002;
inline constexpr EFI_QUESTION_ID FORMS_TEST_MODE = 0x1003;
inline constexpr EFI_QUESTION_ID FORMS_TEST_NESTED = 0x1004;  // action: SendForm from inside CHANGING

// The entry test set's store "EntryData" (40 bytes): one question of each kind typed by keys.
#pragma pack(push, 1)
struct FORMS_TEST_ENTRY_DATA {
  UINT8 Small;       // numeric 0x3001, unsigned 0..255
  INT8 Signed;       // numeric 0x3002, signed -100..100
  UINT16 Hex;        // numeric 0x3003, hexadecimal
  UINT8 Wrap;        // numeric 0x3004, 1..10 step 1
  UINT8 Choice;      // one-of 0x3005, 40 options 0..39
  UINT8 Order[3];    // ordered list 0x3006: 1 Alpha, 2 Beta, 3 Gamma
  UINT8 Pad;
  EFI_HII_DATE Date;  // 0x3007
  EFI_HII_TIME Time;  // 0x3008
  UINT8 Pad2;
  CHAR16 Name[10];   // string 0x3009, 3..10 characters
  UINT8 Pad3[2];
};
#pragma pack(pop)
static_assert(sizeof(FORMS_TEST_ENTRY_DATA) == 40);
static_assert(offsetof(FORMS_TEST_ENTRY_DATA, Order) == 6 && offsetof(FORMS_TEST_ENTRY_DATA, Date) == 10);
static_assert(offsetof(FORMS_TEST_ENTRY_DATA, Time) == 14 && offsetof(FORMS_TEST_ENTRY_DATA, Name) == 18);
inline constexpr EFI_QUESTION_ID FORMS_TEST_ENTRY_PASSWORD = 0x300A;  // no storage; the driver keeps it

struct FORMS_TEST_CALL {
  UINT16 Action;
  EFI_QUESTION_ID QuestionId;
  UINT8 Type;
  UINT64 Value;
};

struct FORMS_TEST_DRIVER_STATE {
  EFI_HII_HANDLE Hii;
  EFI_GUID FormSetGuid;
  FORMS_TEST_DATA Data;
  UINT32 ExtractCount;
  UINT32 RouteCount;
  UINT32 CallCount;
  FORMS_TEST_CALL Calls[128];
  // Set by the test: the request the next CHANGED returns, and whether CHANGING of Level refuses.
  EFI_BROWSER_ACTION_REQUEST NextRequest;
  BOOLEAN RefuseLevel;
  EFI_STATUS NestedStatus;  // of the SendForm made from the nested action
  UINT8 StoreSeenInCallback[8];  // the browser's copy, read through BrowserCallback during CHANGED
  FORMS_TEST_ENTRY_DATA Entry;
  UINT32 EntryRouteCount;
  // The entry set's password: the current one, and each text its CHANGING was given ("<null>"
  // for string id 0), in order.
  CHAR16 Password[9];
  UINT32 PasswordCount;
  CHAR16 PasswordSeen[16][9];
};

inline constexpr EFI_GUID FORMS_TEST_DRIVER_STATE_GUID = {0x097b7062, 0x757b, 0x4775, {0x85, 0xf7, 0x11, 0x36, 0x8b, 0x9d, 0x96, 0xcf}};
inline constexpr EFI_GUID FORMS_TEST_FORMSET_GUID = {0xd481cc48, 0xc550, 0x4b68, {0x8e, 0x30, 0xce, 0x1c, 0xe4, 0x6a, 0xb4, 0xad}};
inline constexpr EFI_GUID FORMS_TEST_STORE_GUID = {0x8edb4ad7, 0xeeb8, 0x4699, {0xa7, 0xf5, 0xb8, 0x53, 0xf1, 0xa1, 0x24, 0x5f}};
// Two more form sets of the same package list: every statement kind and form attribute for a
// display engine, and a front-page fixture with banner lines.
inline constexpr EFI_GUID FORMS_TEST_DISPLAY_FORMSET_GUID = {0x5aa2b0c4, 0x7d31, 0x4f0e, {0x9b, 0x62, 0x18, 0x0c, 0x3e, 0x44, 0xd1, 0x07}};
inline constexpr EFI_GUID FORMS_TEST_FRONT_FORMSET_GUID = {0x1e6f4b2a, 0x90c3, 0x4d18, {0xa5, 0x7e, 0x2b, 0x61, 0xf0, 0x9c, 0x33, 0x8d}};
inline constexpr EFI_GUID FORMS_TEST_ENTRY_FORMSET_GUID = {0x3b9d6c21, 0x5e47, 0x4a8f, {0xb1, 0x0c, 0x72, 0xd5, 0x9e, 0x34, 0x18, 0x6a}};
inline constexpr EFI_GUID FORMS_TEST_ENTRY_STORE_GUID = {0x6f2e81a4, 0x0b3d, 0x4c59, {0x9a, 0x76, 0xe1, 0x48, 0x2c, 0x05, 0xbd, 0x93}};
inline constexpr EFI_GUID FORMS_TEST_PATH_GUID = {0xfd0cad43, 0x64c5, 0x4566, {0x9a, 0x53, 0x98, 0xe6, 0x22, 0x0a, 0x29, 0xa7}};
