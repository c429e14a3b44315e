// A driver as a setup page sees one: a form set in the HII database, a buffer store behind a
// config access protocol on a vendor device path, and a callback that logs every call. It
// uses only the routing protocol's BlockToConfig/ConfigToBlock for the store's strings.
#include "FormsTestStrings.h"
#include "emu/forms/testdriver/FormsTestDriver.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/HiiConfigRouting.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/HiiString.h"
#include "uefi/SystemTable.h"
#include "setup/display/FormPresenterProtocol.h"
#include "support/hii/HiiLib.h"

namespace {

// Two initializers, low byte first, as IFR stores its 16-bit fields. The argument is evaluated
// twice.
#define U16(v) UINT8((v) & 0xff), UINT8(((v) >> 8) & 0xff)
// GUID bytes in memory order.
#define GUID_BYTES(g)                                                                                           \
  UINT8(g.Data1), UINT8(g.Data1 >> 8), UINT8(g.Data1 >> 16), UINT8(g.Data1 >> 24), U16(g.Data2), U16(g.Data3), \
      g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]
#define CALLBACK_FLAG EFI_IFR_FLAG_CALLBACK
constexpr UINT8 kModalTag = 0x61;

// The form set up to the end of the action question; the form and form set ends follow, with
// the "fast mode" text between them once the driver has switched to fast mode.
const UINT8 kIfrBody[] = {
    EFI_IFR_FORM_SET_OP, 0x80 | 23, GUID_BYTES(FORMS_TEST_FORMSET_GUID), U16(STR_TITLE), U16(STR_HELP), 0,
    EFI_IFR_VARSTORE_OP, 32, GUID_BYTES(FORMS_TEST_STORE_GUID), U16(1), U16(8),
    'F', 'o', 'r', 'm', 's', 'D', 'a', 't', 'a', 0,
    EFI_IFR_DEFAULTSTORE_OP, 6, U16(STR_STANDARD), U16(0),
    EFI_IFR_FORM_OP, 0x80 | 6, U16(1), U16(STR_FORM_TITLE),
    EFI_IFR_SUBTITLE_OP, 7, U16(STR_SUBTITLE), U16(0), 0,
    EFI_IFR_CHECKBOX_OP, 14, U16(STR_ENABLE), U16(0), U16(FORMS_TEST_ENABLE), U16(1), U16(0), CALLBACK_FLAG, 0,
    EFI_IFR_GRAY_OUT_IF_OP, 0x80 | 2,
    EFI_IFR_EQ_ID_VAL_OP, 6, U16(FORMS_TEST_ENABLE), U16(0),
    EFI_IFR_NUMERIC_OP, 0x80 | 20, U16(STR_LEVEL), U16(0), U16(FORMS_TEST_LEVEL), U16(1), U16(2), CALLBACK_FLAG,
    EFI_IFR_NUMERIC_SIZE_2, U16(1), U16(100), U16(1),
    EFI_IFR_DEFAULT_OP, 7, U16(0), EFI_IFR_TYPE_NUM_SIZE_16, U16(10),
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
    EFI_IFR_ONE_OF_OP, 0x80 | 17, U16(STR_MODE), U16(0), U16(FORMS_TEST_MODE), U16(1), U16(4), CALLBACK_FLAG,
    EFI_IFR_NUMERIC_SIZE_1, 0, 0, 0,
    EFI_IFR_ONE_OF_OPTION_OP, 7, U16(STR_FAST), 0, EFI_IFR_TYPE_NUM_SIZE_8, 1,
    EFI_IFR_ONE_OF_OPTION_OP, 7, U16(STR_QUIET), EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 2,
    EFI_IFR_END_OP, 2,
    EFI_IFR_ACTION_OP, 15, U16(STR_NESTED), U16(0), U16(FORMS_TEST_NESTED), U16(0), U16(0), CALLBACK_FLAG, U16(0),
};
// kIfrBody stops with its form still open, so this statement becomes the last one of that form
// when it is copied in between.
const UINT8 kIfrFastText[] = {EFI_IFR_TEXT_OP, 8, U16(STR_FAST_ON), U16(0), U16(0)};
// Closes the two scopes kIfrBody leaves open: the first end is the form's, the second the form
// set's.
const UINT8 kIfrEnds[] = {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2};

// Q: a question header without storage (prompt, help, question id, no store, no offset, flags).
#define Q(prompt, help, id, flags) U16(prompt), U16(help), U16(id), U16(0), U16(0), flags
// The fixed length 7 covers opcode, length, two text bytes, flags, type and one value byte, so the
// value has to fit in a byte.
#define OPTION(text, value) EFI_IFR_ONE_OF_OPTION_OP, 7, U16(text), 0, EFI_IFR_TYPE_NUM_SIZE_8, value
// Options 1 to 40 with the values 0 to 39: the long one-of of both test sets.
#define FORTY_OPTIONS \
  OPTION(STR_OPTION_01, 0), \
  OPTION(STR_OPTION_02, 1), \
  OPTION(STR_OPTION_03, 2), \
  OPTION(STR_OPTION_04, 3), \
  OPTION(STR_OPTION_05, 4), \
  OPTION(STR_OPTION_06, 5), \
  OPTION(STR_OPTION_07, 6), \
  OPTION(STR_OPTION_08, 7), \
  OPTION(STR_OPTION_09, 8), \
  OPTION(STR_OPTION_10, 9), \
  OPTION(STR_OPTION_11, 10), \
  OPTION(STR_OPTION_12, 11), \
  OPTION(STR_OPTION_13, 12), \
  OPTION(STR_OPTION_14, 13), \
  OPTION(STR_OPTION_15, 14), \
  OPTION(STR_OPTION_16, 15), \
  OPTION(STR_OPTION_17, 16), \
  OPTION(STR_OPTION_18, 17), \
  OPTION(STR_OPTION_19, 18), \
  OPTION(STR_OPTION_20, 19), \
  OPTION(STR_OPTION_21, 20), \
  OPTION(STR_OPTION_22, 21), \
  OPTION(STR_OPTION_23, 22), \
  OPTION(STR_OPTION_24, 23), \
  OPTION(STR_OPTION_25, 24), \
  OPTION(STR_OPTION_26, 25), \
  OPTION(STR_OPTION_27, 26), \
  OPTION(STR_OPTION_28, 27), \
  OPTION(STR_OPTION_29, 28), \
  OPTION(STR_OPTION_30, 29), \
  OPTION(STR_OPTION_31, 30), \
  OPTION(STR_OPTION_32, 31), \
  OPTION(STR_OPTION_33, 32), \
  OPTION(STR_OPTION_34, 33), \
  OPTION(STR_OPTION_35, 34), \
  OPTION(STR_OPTION_36, 35), \
  OPTION(STR_OPTION_37, 36), \
  OPTION(STR_OPTION_38, 37), \
  OPTION(STR_OPTION_39, 38), \
  OPTION(STR_OPTION_40, 39)
// The length 24 is 2 bytes of opcode and length, 16 of GUID, 1 for the kind, 2 each for text and
// line, and 1 for the alignment. A field added here must be added to the length too, or a parser
// loses its place.
#define BANNER(text, line, align) \
  EFI_IFR_GUID_OP, 24, GUID_BYTES(IFR_EXTENSION_GUID), 1, U16(text), U16(line), align

// The display test set: every statement kind on its first form, a tall form, a modal, a
// locked and a refreshing one, reached by REFs.
const UINT8 kIfrDisplaySet[] = {
    EFI_IFR_FORM_SET_OP, 0x80 | 23, GUID_BYTES(FORMS_TEST_DISPLAY_FORMSET_GUID), U16(STR_DISPLAY_TITLE), U16(0), 0,
    EFI_IFR_FORM_OP, 0x80 | 6, U16(1), U16(STR_DISPLAY_TITLE),
    EFI_IFR_GUID_OP, 21, GUID_BYTES(IFR_EXTENSION_GUID), 0, U16(0x1000),  // a label
    EFI_IFR_SUBTITLE_OP, 0x80 | 7, U16(STR_KINDS), U16(0), 0,
    EFI_IFR_TEXT_OP, 8, U16(STR_PLAIN), U16(0), U16(STR_SECOND),
    EFI_IFR_NUMERIC_OP, 20, Q(STR_HEX, STR_HELP_LONG, 0x2001, 0), EFI_IFR_NUMERIC_SIZE_2 | 0x20, U16(0), U16(0xFFFF), U16(1),
    EFI_IFR_NUMERIC_OP, 17, Q(STR_HEX_SIGNED, 0, 0x200A, 0), EFI_IFR_NUMERIC_SIZE_1, 0x80, 0x7F, 0,
    EFI_IFR_DATE_OP, 14, Q(STR_DATE, 0, 0x2002, 0), 0,
    EFI_IFR_TIME_OP, 14, Q(STR_TIME, 0, 0x2003, 0), 0,
    EFI_IFR_STRING_OP, 16, Q(STR_NAME, 0, 0x2004, 0), 0, 20, 0,
    EFI_IFR_PASSWORD_OP, 17, Q(STR_PASSWORD, 0, 0x2005, 0), U16(0), U16(20),
    EFI_IFR_ACTION_OP, 15, Q(STR_ACTION, 0, 0x2006, 0), U16(0),
    EFI_IFR_RESET_BUTTON_OP, 8, U16(STR_RESET), U16(0), U16(0),
    EFI_IFR_REF_OP, 15, Q(STR_GO_MISSING, 0, 0x200D, 0), U16(9),  // no form 9
    EFI_IFR_REF_OP, 33, Q(STR_GO_SETTINGS, 0, 0x200C, 0), U16(1), U16(0), GUID_BYTES(FORMS_TEST_FORMSET_GUID),
    EFI_IFR_REF_OP, 15, Q(STR_GO_TALL, 0, 0x2007, 0), U16(2),
    EFI_IFR_REF_OP, 15, Q(STR_GO_MODAL, 0, 0x2008, 0), U16(3),
    EFI_IFR_REF_OP, 15, Q(STR_GO_LOCKED, 0, 0x2009, 0), U16(4),
    EFI_IFR_REF_OP, 15, Q(STR_GO_REFRESH, 0, 0x200B, 0), U16(5),
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
    EFI_IFR_FORM_OP, 0x80 | 6, U16(2), U16(STR_GO_TALL),
    EFI_IFR_TEXT_OP, 8, U16(STR_TALL_PROMPT), U16(0), U16(0),
    EFI_IFR_ONE_OF_OP, 0x80 | 17, Q(STR_CHOICE, 0, 0x2101, 0), EFI_IFR_NUMERIC_SIZE_1, 0, 39, 1,
    FORTY_OPTIONS,
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
    EFI_IFR_FORM_OP, 0x80 | 6, U16(3), U16(STR_GO_MODAL),
    kModalTag, 2,
    EFI_IFR_TEXT_OP, 8, U16(STR_MODAL_TEXT), U16(0), U16(0),
    EFI_IFR_END_OP, 2,
    EFI_IFR_FORM_OP, 0x80 | 6, U16(4), U16(STR_GO_LOCKED),
    EFI_IFR_LOCKED_OP, 2,
    EFI_IFR_CHECKBOX_OP, 14, Q(STR_LOCKED_CHECK, 0, 0x2401, 0), 0,
    EFI_IFR_END_OP, 2,
    EFI_IFR_FORM_OP, 0x80 | 6, U16(5), U16(STR_GO_REFRESH),
    EFI_IFR_NUMERIC_OP, 0x80 | 17, Q(STR_COUNTER, 0, 0x2501, 0), EFI_IFR_NUMERIC_SIZE_1 | 0x10, 0, 0xFF, 1,
    EFI_IFR_REFRESH_OP, 3, 1,
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
};

// QS: a question header in the entry set's store (id 2) at an offset.
#define QS(prompt, id, offset, flags) U16(prompt), U16(0), U16(id), U16(2), U16(offset), flags
// OPTION with the value's type as a parameter. The length stays 7, which leaves room for a
// one-byte value whatever type is named.
#define OPTION_OF(text, type, value) EFI_IFR_ONE_OF_OPTION_OP, 7, U16(text), 0, type, value

// The entry test set: every kind of value in a buffer store of the driver's, and a password the
// driver checks in its callback.
const UINT8 kIfrEntrySet[] = {
    EFI_IFR_FORM_SET_OP, 0x80 | 23, GUID_BYTES(FORMS_TEST_ENTRY_FORMSET_GUID), U16(STR_ENTRY_TITLE), U16(0), 0,
    EFI_IFR_VARSTORE_OP, 32, GUID_BYTES(FORMS_TEST_ENTRY_STORE_GUID), U16(2), U16(40),
    'E', 'n', 't', 'r', 'y', 'D', 'a', 't', 'a', 0,
    EFI_IFR_FORM_OP, 0x80 | 6, U16(1), U16(STR_ENTRY_TITLE),
    EFI_IFR_NUMERIC_OP, 0x80 | 17, QS(STR_SMALL, 0x3001, 0, 0), EFI_IFR_NUMERIC_SIZE_1 | 0x10, 0, 255, 1,
    EFI_IFR_INCONSISTENT_IF_OP, 0x80 | 4, U16(STR_UNLUCKY),
    EFI_IFR_EQ_ID_VAL_OP, 6, U16(0x3001), U16(13),
    EFI_IFR_END_OP, 2,
    0x63, 0x80 | 5, U16(STR_HIGH), 0,  // WARNING_IF, no timeout
    EFI_IFR_EQ_ID_VAL_OP, 6, U16(0x3001), U16(99),
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
    EFI_IFR_NUMERIC_OP, 17, QS(STR_SIGNED, 0x3002, 1, 0), EFI_IFR_NUMERIC_SIZE_1, 0x9C, 100, 1,
    EFI_IFR_NUMERIC_OP, 20, QS(STR_HEXNUM, 0x3003, 2, 0), EFI_IFR_NUMERIC_SIZE_2 | 0x20, U16(0), U16(0xFFFF), U16(1),
    EFI_IFR_NUMERIC_OP, 17, QS(STR_WRAP, 0x3004, 4, 0), EFI_IFR_NUMERIC_SIZE_1 | 0x10, 1, 10, 1,
    EFI_IFR_ONE_OF_OP, 0x80 | 17, QS(STR_ECHOICE, 0x3005, 5, 0), EFI_IFR_NUMERIC_SIZE_1, 0, 39, 1,
    FORTY_OPTIONS,
    EFI_IFR_END_OP, 2,
    EFI_IFR_ORDERED_LIST_OP, 0x80 | 15, QS(STR_ORDER, 0x3006, 6, 0), 3, 0,
    OPTION_OF(STR_ALPHA, EFI_IFR_TYPE_NUM_SIZE_8, 1),
    OPTION_OF(STR_BETA, EFI_IFR_TYPE_NUM_SIZE_8, 2),
    OPTION_OF(STR_GAMMA, EFI_IFR_TYPE_NUM_SIZE_8, 3),
    EFI_IFR_END_OP, 2,
    EFI_IFR_DATE_OP, 14, QS(STR_EDATE, 0x3007, 10, 0), 0,
    EFI_IFR_TIME_OP, 14, QS(STR_ETIME, 0x3008, 14, 0), 0,
    EFI_IFR_STRING_OP, 16, QS(STR_ENAME, 0x3009, 18, 0), 3, 10, 0,
    EFI_IFR_PASSWORD_OP, 17, Q(STR_EPASS, 0, FORMS_TEST_ENTRY_PASSWORD, CALLBACK_FLAG), U16(0), U16(8),
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
};

// The first of the front set's two class GUIDs. Together they add 32 bytes to the form set opcode,
// hence its length of 23 + 32 and its class count of 2.
constexpr EFI_GUID kFrontClassGuid = {0x63d0a7e1, 0x2c5b, 0x4b90, {0x8f, 0x14, 0x77, 0xe2, 0x09, 0x5a, 0xc6, 0x3b}};

// A front-page fixture: its second class GUID is the front page's, with banner lines.
const UINT8 kIfrFrontSet[] = {
    EFI_IFR_FORM_SET_OP, 0x80 | (23 + 32), GUID_BYTES(FORMS_TEST_FRONT_FORMSET_GUID), U16(STR_FRONT), U16(0), 2,
    GUID_BYTES(kFrontClassGuid), GUID_BYTES(MAIN_SETUP_PAGE_GUID),
    BANNER(STR_BANNER_L, 0, 0), BANNER(STR_BANNER_C, 1, 1), BANNER(STR_BANNER_R, 2, 2),
    EFI_IFR_FORM_OP, 0x80 | 6, U16(1), U16(STR_FRONT),
    EFI_IFR_TEXT_OP, 8, U16(STR_CONTINUE), U16(0), U16(0),
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
};

#pragma pack(push, 1)
// Packed because a device path is a run of bytes in which each node's length leads to the next
// node; padding would put End somewhere else than 20 bytes in. The whole is 4 + 16 + 4 = 24 bytes,
// the 48 PATH digits of a store's header.
struct VendorPath {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
// The node lengths are byte pairs, low byte first: 20 for the vendor node with its GUID, 4 for the
// bare end node.
const VendorPath kPath = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}},
                          FORMS_TEST_PATH_GUID,
                          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};

EFI_BOOT_SERVICES* gBS;
EFI_HII_CONFIG_ROUTING_PROTOCOL* gRouting;
EFI_HII_DATABASE_PROTOCOL* gDb;
// Everything a test can steer or look at. efi_main installs its address as a protocol, so tests
// work on this very object while the driver runs.
FORMS_TEST_DRIVER_STATE gState;
// Null until efi_main installs the protocols, which makes the firmware create the handle;
// PublishForms then registers the package list on it.
EFI_HANDLE gHandle;
// A buffer store and its "GUID=...&NAME=...&PATH=..." header (5 + 32 + 6 + 36 + 6 + 48 characters).
struct StoreDef {
  const EFI_GUID* guid;
  const char* name;
  UINT8* data;
  UINTN size;
  // Points to the store's counter in gState; RouteConfig raises it through this pointer.
  UINT32* routeCount;
  // A nine-letter name needs 133 characters and the NUL. Each further letter adds four, so a name
  // of more than 10 letters would not fit.
  CHAR16 hdr[140];
  // 79 for a nine-letter name: 5 + 32 + 6 + 36.
  UINTN namePart;  // characters up to "&PATH="
};
// The order matters: ExtractConfig answers a null request from the first entry.
StoreDef gStores[2];

UINTN Length(const CHAR16* s) {
  UINTN n = 0;
  while (s[n]) ++n;
  return n;
}

void Copy(void* to, const void* from, UINTN n) {
  for (UINTN i = 0; i < n; ++i) static_cast<UINT8*>(to)[i] = static_cast<const UINT8*>(from)[i];
}

// Writes no NUL. The count returned lets callers chain pieces by adding it to their offset, and
// they end the string themselves where it needs it.
UINTN Put(CHAR16* at, const char* text) {
  UINTN n = 0;
  for (; text[n]; ++n) at[n] = CHAR16(text[n]);
  return n;
}

// Two lower-case digits a byte, high half first, in the order of the bytes; again without a NUL.
UINTN PutHex(CHAR16* at, const UINT8* bytes, UINTN count) {
  const char* digits = "0123456789abcdef";
  for (UINTN i = 0; i < count; ++i) {
    at[2 * i] = CHAR16(digits[bytes[i] >> 4]);
    at[2 * i + 1] = CHAR16(digits[bytes[i] & 15]);
  }
  return 2 * count;
}

// Builds the header once, so that StoreOf can compare incoming strings with it and ExtractConfig
// can use it as a request. GUID and path are written in memory order, the name as 16-bit
// characters.
void BuildHeader(StoreDef& st) {
  UINTN n = Put(st.hdr, "GUID=");
  n += PutHex(st.hdr + n, reinterpret_cast<const UINT8*>(st.guid), 16);
  n += Put(st.hdr + n, "&NAME=");
  for (const char* c = st.name; *c; ++c) {
    // Name characters go high byte first, unlike their order in memory: 'F' becomes 0046.
    const UINT8 be[2] = {0, UINT8(*c)};
    n += PutHex(st.hdr + n, be, 2);
  }
  // Noted before PATH is added, so that StoreOf compares GUID and NAME alone.
  st.namePart = n;
  n += Put(st.hdr + n, "&PATH=");
  n += PutHex(st.hdr + n, reinterpret_cast<const UINT8*>(&kPath), sizeof kPath);
  st.hdr[n] = 0;
}

// The store a string addresses by its GUID and NAME sections (the PATH brought it here), or null.
StoreDef* StoreOf(const CHAR16* s) {
  // Hex digits may come in either case; comparing both sides folded covers the keys too.
  auto fold = [](CHAR16 c) { return c >= u'A' && c <= u'Z' ? CHAR16(c - u'A' + u'a') : c; };
  // A string shorter than the header stops the comparison at its NUL, which matches no header
  // character, so nothing past its end is read.
  for (StoreDef& st : gStores) {
    UINTN i = 0;
    while (i < st.namePart && fold(s[i]) == fold(st.hdr[i])) ++i;
    // The '&' proves that the name ends here. A longer name that merely begins with this one would
    // have another hex digit in this place.
    if (i == st.namePart && s[i] == u'&') return &st;
  }
  return nullptr;
}

// True when nothing follows the header's PATH digits.
bool HeaderOnly(const StoreDef& st, const CHAR16* s) {
  // The 6 steps over "&PATH=" to the first path digit. The scan then ends at the NUL, or at the
  // '&' of a request or value that follows.
  UINTN i = st.namePart + 6;
  while (s[i] && s[i] != u'&') ++i;
  return s[i] == 0;
}

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* request, EFI_STRING* progress,
                                EFI_STRING* results) {
  // The string's store is found by its header. If the request lists blocks, BlockToConfig answers
  // it as it stands; if it is a bare header, a copy with one block over the whole store is
  // answered instead. A null request stands for the bare header of the first store.
  if (!progress || !results) return EFI_INVALID_PARAMETER;
  // Counted before the store is looked up, so requests that end in EFI_NOT_FOUND count as well.
  ++gState.ExtractCount;
  const CHAR16* req = request ? request : gStores[0].hdr;
  *progress = const_cast<CHAR16*>(req);
  StoreDef* st = StoreOf(req);
  // *progress already points to the start of the request, which marks the header as the part that
  // failed.
  if (!st) return EFI_NOT_FOUND;
  if (!HeaderOnly(*st, req)) return gRouting->BlockToConfig(gRouting, req, st->data, st->size, results, progress);
  // The whole store: the request with one block added.
  const UINTN n = Length(req);
  CHAR16* full = nullptr;
  // 24 spare characters hold the 16 of "&OFFSET=0&WIDTH=", up to two digits and the NUL.
  EFI_STATUS s = gBS->AllocatePool(EfiBootServicesData, (n + 24) * sizeof(CHAR16), reinterpret_cast<VOID**>(&full));
  if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
  Copy(full, req, n * sizeof(CHAR16));
  UINTN m = n + Put(full + n, "&OFFSET=0&WIDTH=");
  // One byte is enough for stores of up to 255 bytes; a larger one would need a wider type and
  // more digits. A size of 8 is written as "8", a size of 40 as "28".
  const UINT8 width = UINT8(st->size);
  if (width >= 16) m += PutHex(full + m, &width, 1);
  else full[m++] = CHAR16("0123456789abcdef"[width]);
  full[m] = 0;
  // BlockToConfig reports its progress in full, which is freed below. The caller needs a pointer
  // into its own string, so p is dropped and *progress set to the request's end on success or its
  // start on failure.
  EFI_STRING p = nullptr;
  s = gRouting->BlockToConfig(gRouting, full, st->data, st->size, results, &p);
  gBS->FreePool(full);
  *progress = const_cast<CHAR16*>(req) + (EFI_ERROR(s) ? 0 : n);
  return s;
}

// The entry set's store, its saves and its password live in non-volatile variables as well, so
// a test that ran the driver in a machine of its own reads them from the store file afterwards.
constexpr UINT32 kRecordAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
EFI_RUNTIME_SERVICES* gRT;

// Saves the store and its route count together. It runs after a successful route of the entry
// store, and from LoadEntryRecord when no usable record exists.
VOID KeepEntryRecord() {
  EFI_GUID guid = FORMS_TEST_ENTRY_STORE_GUID;
  gRT->SetVariable(const_cast<CHAR16*>(u"EntryData"), &guid, kRecordAttributes, sizeof gState.Entry, &gState.Entry);
  gRT->SetVariable(const_cast<CHAR16*>(u"EntryRoutes"), &guid, kRecordAttributes, sizeof gState.EntryRouteCount,
                   &gState.EntryRouteCount);
}

VOID KeepPasswordRecord() {
  EFI_GUID guid = FORMS_TEST_ENTRY_STORE_GUID;
  gRT->SetVariable(const_cast<CHAR16*>(u"EntryPassword"), &guid, kRecordAttributes, sizeof gState.Password,
                   gState.Password);
  // Writes just the entries filled so far. SetVariable deletes a variable when the size is 0, but
  // PasswordChanging has logged at least one text before each call.
  gRT->SetVariable(const_cast<CHAR16*>(u"PasswordSeen"), &guid, kRecordAttributes,
                   gState.PasswordCount * sizeof gState.PasswordSeen[0], gState.PasswordSeen);
}

// What an earlier run (or the test) left: the store and the password.
VOID LoadEntryRecord() {
  EFI_GUID guid = FORMS_TEST_ENTRY_STORE_GUID;
  // Read into a local first, so that a record of another size leaves the values set by efi_main
  // untouched. In that case, or without a record, those values are written out and the variable
  // exists from the first run on.
  FORMS_TEST_ENTRY_DATA entry;
  UINTN size = sizeof entry;
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16*>(u"EntryData"), &guid, nullptr, &size, &entry)) &&
      size == sizeof entry)
    gState.Entry = entry;
  else
    KeepEntryRecord();
  // Eight characters, the most the password question takes, and the NUL.
  CHAR16 password[9];
  // GetVariable has overwritten size with the length of the previous record, so it must be set
  // again.
  size = sizeof password;
  // A record counts only with its full size and a NUL in the last place; otherwise the password in
  // gState stays as it is.
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16*>(u"EntryPassword"), &guid, nullptr, &size, password)) &&
      size == sizeof password && password[8] == 0)
    Copy(gState.Password, password, sizeof password);
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* config, EFI_STRING* progress) {
  // The store's header picks the target, and ConfigToBlock then writes the string's blocks
  // straight into the driver's data, setting *progress as it goes. A string for neither store
  // leaves *progress at its start.
  if (!config || !progress) return EFI_INVALID_PARAMETER;
  *progress = const_cast<CHAR16*>(config);
  StoreDef* st = StoreOf(config);
  if (!st) return EFI_NOT_FOUND;
  // Raised before the blocks are written, so failed attempts count too, and KeepEntryRecord below
  // saves a count that includes this call.
  ++*st->routeCount;
  // A copy, because ConfigToBlock takes the size by pointer and may change it; the store's own
  // size must stay.
  UINTN size = st->size;
  const EFI_STATUS s = gRouting->ConfigToBlock(gRouting, config, st->data, &size, progress);
  // The entry store alone is kept in variables; FormsData starts afresh with each load of the
  // driver.
  if (!EFI_ERROR(s) && st->data == reinterpret_cast<UINT8*>(&gState.Entry)) KeepEntryRecord();
  return s;
}

// The entry set's password, as a driver keeps one: an empty text asks whether one is set
// (EFI_NOT_READY: it is, the old one comes next); the old one is checked; then the new one is
// taken. String id 0 abandons the change.
enum class PasswordStage { Idle, Old, New };
// Lives across callbacks, since each text arrives in a call of its own; it decides what the next
// text is taken for.
PasswordStage gPasswordStage = PasswordStage::Idle;
EFI_HII_STRING_PROTOCOL* gStrings;

// With "abc" set, the texts "", "abc", "xyz" return EFI_NOT_READY, success, success and move the
// stage from Idle to Old, New and back to Idle, leaving "xyz" stored. With no password set, ""
// returns success and goes straight to New, so the next text is stored at once.
EFI_STATUS PasswordChanging(EFI_STRING_ID id) {
  // Zero-filled, so that a short text is followed by zeros when all nine characters are compared
  // or copied.
  CHAR16 text[9] = {};
  if (id) {
    // In bytes. A text of more than eight characters does not fit, so GetString fails and the call
    // ends before anything is logged or the stage changes.
    UINTN size = sizeof text;
    if (EFI_ERROR(gStrings->GetString(gStrings, "en-US", gState.Hii, id, text, &size, nullptr))) return EFI_NOT_FOUND;
  }
  // The first 16 texts are logged, wrong and abandoned ones included, because this comes before
  // any decision. Later texts are still handled.
  if (gState.PasswordCount < 16) {
    CHAR16* seen = gState.PasswordSeen[gState.PasswordCount++];
    // Tells an abandoned change from an empty text, which is logged as an empty string.
    if (!id) Put(seen, "<null>");
    else Copy(seen, text, sizeof text);
    KeepPasswordRecord();
  }
  if (!id) {
    gPasswordStage = PasswordStage::Idle;
    return EFI_SUCCESS;
  }
  const bool set = gState.Password[0] != 0;
  // An empty text is a question in the Idle stage alone. As an old password it is compared like
  // any other, and as a new one it is stored, which removes the password.
  if (text[0] == 0 && gPasswordStage == PasswordStage::Idle) {
    gPasswordStage = set ? PasswordStage::Old : PasswordStage::New;
    return set ? EFI_NOT_READY : EFI_SUCCESS;
  }
  if (gPasswordStage == PasswordStage::Old) {
    for (UINTN i = 0; i < 9; ++i)
      if (text[i] != gState.Password[i]) {
        // A wrong old password ends the attempt: the browser has to begin again with the empty
        // text.
        gPasswordStage = PasswordStage::Idle;
        return EFI_NOT_READY;
      }
    gPasswordStage = PasswordStage::New;
    return EFI_SUCCESS;
  }
  if (gPasswordStage == PasswordStage::New) {
    Copy(gState.Password, text, sizeof text);
    KeepPasswordRecord();
    gPasswordStage = PasswordStage::Idle;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;  // a new password without the questions before it
}

// Replaces the form package: with or without the "fast mode" text.
EFI_STATUS PublishForms(bool fastText, bool update);

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION action, EFI_QUESTION_ID qid,
                           UINT8 type, EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST* request) {
  // Logs the call, then decides by action and question: CHANGING may be refused, passed to the
  // password steps or open a nested browser, while CHANGED takes a look at the browser's store and
  // may republish the forms.
  if (!value || !request) return EFI_INVALID_PARAMETER;
  // Logged before any decision, so refused calls appear too; once the array is full, further calls
  // go unlogged. Values other than 16-bit numbers are logged by their low byte, which also holds
  // for the password's string id.
  if (gState.CallCount < sizeof gState.Calls / sizeof gState.Calls[0])
    gState.Calls[gState.CallCount++] = {UINT16(action), qid, type, UINT64(type == EFI_IFR_TYPE_NUM_SIZE_16 ? value->u16 : value->u8)};
  // RefuseLevel is a switch for the tests. An error on CHANGING makes the browser keep the old
  // value.
  if (action == EFI_BROWSER_ACTION_CHANGING && qid == FORMS_TEST_LEVEL && gState.RefuseLevel) return EFI_ACCESS_DENIED;
  if (action == EFI_BROWSER_ACTION_CHANGING && qid == FORMS_TEST_ENTRY_PASSWORD) return PasswordChanging(value->string);
  if (action == EFI_BROWSER_ACTION_CHANGING && qid == FORMS_TEST_NESTED) {
    EFI_FORM_BROWSER2_PROTOCOL* browser = nullptr;
    // If the browser is not found, this error stays in NestedStatus as the result.
    gState.NestedStatus = gBS->LocateProtocol(&EFI_FORM_BROWSER2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&browser));
    if (!EFI_ERROR(gState.NestedStatus)) {
      EFI_HII_HANDLE h = gState.Hii;
      EFI_GUID guid = FORMS_TEST_FORMSET_GUID;
      EFI_BROWSER_ACTION_REQUEST r = EFI_BROWSER_ACTION_REQUEST_NONE;
      // Runs a second browser on the driver's own form set from inside the first one's callback,
      // and returns when that one closes. Its result goes to NestedStatus, while the outer browser
      // gets success either way.
      gState.NestedStatus = browser->SendForm(browser, &h, 1, &guid, 0, nullptr, &r);
    }
    return EFI_SUCCESS;
  }
  if (action == EFI_BROWSER_ACTION_CHANGED) {
    // The browser's copy already holds the new value.
    EFI_FORM_BROWSER2_PROTOCOL* browser = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&EFI_FORM_BROWSER2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&browser)))) {
      // The answer takes 23 characters, 16 digits and the NUL, 40 in all.
      CHAR16 body[64];
      UINTN size = sizeof body;
      // TRUE asks for the browser's data rather than supplying some. The FormsData store is read
      // whichever question has changed; on an error the bytes of the previous callback stay.
      if (!EFI_ERROR(browser->BrowserCallback(browser, &size, body, TRUE, &FORMS_TEST_STORE_GUID, u"FormsData"))) {
        // "OFFSET=0&WIDTH=8&VALUE=" then 16 digits, last byte first.
        const CHAR16* v = body + 23;
        // Pair i belongs to byte 7 - i, since the value is written as one number with its high end
        // first. With Enable 0, Level 10 and Mode 2 the digits are 00000002000a0000: pair 5 (0a)
        // goes to byte 2, where Level lies, and pair 3 (02) to byte 4, where Mode lies.
        for (int i = 0; i < 8; ++i) {
          auto digit = [](CHAR16 c) { return UINT8(c <= u'9' ? c - u'0' : c - u'a' + 10); };
          gState.StoreSeenInCallback[7 - i] = UINT8(digit(v[2 * i]) << 4 | digit(v[2 * i + 1]));
        }
      }
    }
    // Mode 1 is the "fast" option and adds the text to the form; another value takes it out again.
    // The package list changes while the browser has it on show.
    if (qid == FORMS_TEST_MODE) PublishForms(value->u8 == 1, true);
    *request = gState.NextRequest;
    // A request set by a test is used for one CHANGED call and then cleared, so that later changes
    // do not repeat it.
    gState.NextRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
    return EFI_SUCCESS;
  }
  // The actions from here up ask the driver for default values, and this one supplies none through
  // its callback. The actions that remain, such as opening or closing a form, are accepted without
  // further work.
  if (action >= EFI_BROWSER_ACTION_DEFAULT_STANDARD) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL gAccess = {ExtractConfig, RouteConfig, Callback};

// Builds one list: a form package holding all four form sets, then the string packages, then the
// end package. The first call must have update false, because it fills gState.Hii, which an update
// needs.
EFI_STATUS PublishForms(bool fastText, bool update) {
  // The string packages follow their 32-bit length, which counts itself; an update keeps them.
  const UINT8* n = FormsTestStrings;
  // The length is stored low byte first; the 4 taken off is the length field itself. On an update
  // this is 0, so no string packages go in, and the database replaces just the kinds of package it
  // is given.
  const UINTN stringBytes = update ? 0 : (UINTN(n[0]) | UINTN(n[1]) << 8 | UINTN(n[2]) << 16 | UINTN(n[3]) << 24) - 4;
  // Must add up to exactly what is copied below; a form set added here needs its Copy as well, and
  // the other way round.
  const UINTN ifr = sizeof kIfrBody + (fastText ? sizeof kIfrFastText : 0) + sizeof kIfrEnds + sizeof kIfrDisplaySet +
                    sizeof kIfrFrontSet + sizeof kIfrEntrySet;
  // The two 4s are the form package's header and the end package.
  const UINTN total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4 + ifr + stringBytes + 4;
  UINT8* list = nullptr;
  EFI_STATUS s = gBS->AllocatePool(EfiBootServicesData, total, reinterpret_cast<VOID**>(&list));
  if (EFI_ERROR(s)) return s;
  auto* hdr = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list);
  hdr->PackageListGuid = FORMS_TEST_FORMSET_GUID;
  hdr->PackageLength = UINT32(total);
  UINT8* at = list + sizeof *hdr;
  // Counts its own header. The package header holds it as 24 bits, low byte first, with the
  // package type in the fourth byte.
  const UINT32 formLength = UINT32(4 + ifr);
  const UINT8 formHeader[4] = {UINT8(formLength), UINT8(formLength >> 8), UINT8(formLength >> 16), EFI_HII_PACKAGE_FORMS};
  Copy(at, formHeader, 4);
  at += 4;
  Copy(at, kIfrBody, sizeof kIfrBody);
  at += sizeof kIfrBody;
  if (fastText) {
    Copy(at, kIfrFastText, sizeof kIfrFastText);
    at += sizeof kIfrFastText;
  }
  Copy(at, kIfrEnds, sizeof kIfrEnds);
  at += sizeof kIfrEnds;
  Copy(at, kIfrDisplaySet, sizeof kIfrDisplaySet);
  at += sizeof kIfrDisplaySet;
  Copy(at, kIfrFrontSet, sizeof kIfrFrontSet);
  at += sizeof kIfrFrontSet;
  Copy(at, kIfrEntrySet, sizeof kIfrEntrySet);
  at += sizeof kIfrEntrySet;
  // Skips the length field; the packages bring their own headers. With stringBytes 0 nothing is
  // copied.
  Copy(at, FormsTestStrings + 4, stringBytes);
  at += stringBytes;
  const UINT8 end[4] = {4, 0, 0, EFI_HII_PACKAGE_END};
  Copy(at, end, 4);
  s = update ? gDb->UpdatePackageList(gDb, gState.Hii, hdr) : gDb->NewPackageList(gDb, hdr, gHandle, &gState.Hii);
  // The database keeps a copy of its own, so the list can go whether or not the call succeeded.
  gBS->FreePool(list);
  return s;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
  gBS = st->BootServices;
  gRT = st->RuntimeServices;
  // The three protocols are looked up before anything is installed, so a missing one ends the
  // driver with nothing to undo.
  EFI_STATUS s = gBS->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&gRouting));
  if (!EFI_ERROR(s)) s = gBS->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&gDb));
  if (!EFI_ERROR(s)) s = gBS->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&gStrings));
  if (EFI_ERROR(s)) return s;
  gStores[0] = {&FORMS_TEST_STORE_GUID, "FormsData", reinterpret_cast<UINT8*>(&gState.Data), sizeof gState.Data,
                &gState.RouteCount, {}, 0};
  gStores[1] = {&FORMS_TEST_ENTRY_STORE_GUID, "EntryData", reinterpret_cast<UINT8*>(&gState.Entry), sizeof gState.Entry,
                &gState.EntryRouteCount, {}, 0};
  // The headers must be ready before the config access is installed, since StoreOf compares each
  // incoming string with them.
  for (StoreDef& store : gStores) BuildHeader(store);
  // Starting values within the ranges of the entry set's questions; Wrap stands at the top of its
  // 1 to 10. They have to come before LoadEntryRecord, which either replaces them with the saved
  // record or saves them.
  gState.Entry.Small = 7;
  gState.Entry.Wrap = 10;
  gState.Entry.Choice = 30;
  gState.Entry.Order[0] = 1, gState.Entry.Order[1] = 2, gState.Entry.Order[2] = 3;
  gState.Entry.Date = {2024, 1, 31};
  gState.Entry.Time = {12, 30, 15};
  LoadEntryRecord();
  gState.FormSetGuid = FORMS_TEST_FORMSET_GUID;
  // The same values as the form's own defaults: 10 for the level, and 2, the "quiet" option, for
  // the mode.
  gState.Data.Level = 10;
  gState.Data.Mode = 2;
  // Creates the handle with the device path that PATH names, the config access and the test state.
  // It comes before PublishForms, which registers the package list on this handle.
  s = gBS->InstallMultipleProtocolInterfaces(&gHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &kPath,
                                             &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &gAccess,
                                             &FORMS_TEST_DRIVER_STATE_GUID, &gState, nullptr);
  if (EFI_ERROR(s)) return s;
  s = PublishForms(false, false);
  if (EFI_ERROR(s)) {
    // An entry point that returns an error has its image unloaded, which would leave these
    // interfaces pointing into freed memory. The pairs must match the installed ones exactly, or
    // the call removes none of them.
    gBS->UninstallMultipleProtocolInterfaces(gHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &kPath,
                                             &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &gAccess,
                                             &FORMS_TEST_DRIVER_STATE_GUID, &gState, nullptr);
  }
  return s;
}
