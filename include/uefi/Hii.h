// HII packages, package lists, string blocks and IFR opcodes (UEFI specification, chapter 33,
// "HII overview" and the package formats of section 33.3). String blocks and opcodes are
// byte-packed: the standard lays them out with no padding.
#pragma once

#include "uefi/Base.h"

using EFI_HII_HANDLE = VOID*;
using EFI_STRING = CHAR16*;
using EFI_STRING_ID = UINT16;
using EFI_IMAGE_ID = UINT16;
using EFI_ANIMATION_ID = UINT16;
using EFI_QUESTION_ID = UINT16;
using EFI_FORM_ID = UINT16;
using EFI_VARSTORE_ID = UINT16;
using EFI_DEFAULT_ID = UINT16;
using EFI_HII_FONT_STYLE = UINT32;

// ---- Packages and package lists: naturally aligned, so they need no packing.

struct EFI_HII_PACKAGE_HEADER {
  UINT32 Length : 24;  // bytes, header included
  UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

// A package list: this header, the packages, and an end package.
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // bytes, header and end package included
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

struct EFI_HII_GUID_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
  // UINT8 Data[];
};
static_assert(sizeof(EFI_HII_GUID_PACKAGE_HDR) == 20);

#pragma pack(push, 1)


// A device-path package is the header followed by one device path.

// ---- String packages.

struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;           // bytes up to and including the Language text
  UINT32 StringInfoOffset;  // from the package start to the first string block
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];  // ASCII RFC 4646 tags, ";"-separated, NUL-terminated
};
inline constexpr UINT32 EFI_HII_STRING_PACKAGE_FIXED_SIZE = 46;  // up to Language
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == EFI_HII_STRING_PACKAGE_FIXED_SIZE);

struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};

inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU = 0x10;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU_FONT = 0x11;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU = 0x12;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x16;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17;
inline constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;
inline constexpr UINT8 EFI_HII_SIBT_EXT1 = 0x30;
inline constexpr UINT8 EFI_HII_SIBT_EXT2 = 0x31;
inline constexpr UINT8 EFI_HII_SIBT_EXT4 = 0x32;
inline constexpr UINT8 EFI_HII_SIBT_FONT = 0x40;  // an extended block's BlockType2

struct EFI_HII_SIBT_END_BLOCK {
  EFI_HII_STRING_BLOCK Header;
};
struct EFI_HII_SIBT_STRING_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 StringText[1];
};
struct EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT8 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[1];
};
struct EFI_HII_SIBT_STRING_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_DUPLICATE_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
};
struct EFI_HII_SIBT_SKIP1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
};
struct EFI_HII_SIBT_SKIP2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
};
// Extended blocks: Length counts the whole block, header included.
struct EFI_HII_SIBT_EXT1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;
};
struct EFI_HII_SIBT_EXT2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
};
struct EFI_HII_SIBT_EXT4_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
};
struct EFI_HII_SIBT_FONT_BLOCK {
  EFI_HII_SIBT_EXT2_BLOCK Header;
  UINT8 FontId;
  UINT16 FontSize;
  EFI_HII_FONT_STYLE FontStyle;
  CHAR16 FontName[1];
};
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3);
static_assert(sizeof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK) == 6);
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6);
static_assert(offsetof(EFI_HII_SIBT_FONT_BLOCK, FontName) == 11);

inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_NORMAL = 0x00000000;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_BOLD = 0x00000001;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_ITALIC = 0x00000002;

// Font description handed out by the string protocol (FontName is NUL-terminated).
struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
};
static_assert(offsetof(EFI_FONT_INFO, FontName) == 6);

// ---- Keyboard layout packages.

struct EFI_HII_KEYBOARD_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT16 LayoutCount;
  // EFI_HII_KEYBOARD_LAYOUT Layout[];
};
static_assert(sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR) == 6);

struct EFI_HII_KEYBOARD_LAYOUT {
  UINT16 LayoutLength;  // bytes of this layout, descriptors and string bundle included
  EFI_GUID Guid;
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
  // EFI_KEY_DESCRIPTOR Descriptors[];
};
static_assert(sizeof(EFI_HII_KEYBOARD_LAYOUT) == 23);

// ---- Form packages and IFR.

struct EFI_HII_FORM_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // EFI_IFR_OP_HEADER OpCodeHeader; ... more opcodes
};
static_assert(sizeof(EFI_HII_FORM_PACKAGE_HDR) == 4);

struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  UINT8 Length : 7;  // bytes of the opcode, header included
  UINT8 Scope : 1;   // opens a scope closed by EFI_IFR_END_OP
};
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);

inline constexpr UINT8 EFI_IFR_FORM_OP = 0x01;
inline constexpr UINT8 EFI_IFR_SUBTITLE_OP = 0x02;
inline constexpr UINT8 EFI_IFR_TEXT_OP = 0x03;
inline constexpr UINT8 EFI_IFR_IMAGE_OP = 0x04;
inline constexpr UINT8 EFI_IFR_ONE_OF_OP = 0x05;
inline constexpr UINT8 EFI_IFR_CHECKBOX_OP = 0x06;
inline constexpr UINT8 EFI_IFR_NUMERIC_OP = 0x07;
inline constexpr UINT8 EFI_IFR_PASSWORD_OP = 0x08;
inline constexpr UINT8 EFI_IFR_ONE_OF_OPTION_OP = 0x09;
inline constexpr UINT8 EFI_IFR_SUPPRESS_IF_OP = 0x0A;
inline constexpr UINT8 EFI_IFR_LOCKED_OP = 0x0B;
inline constexpr UINT8 EFI_IFR_ACTION_OP = 0x0C;
inline constexpr UINT8 EFI_IFR_RESET_BUTTON_OP = 0x0D;
inline constexpr UINT8 EFI_IFR_FORM_SET_OP = 0x0E;
inline constexpr UINT8 EFI_IFR_REF_OP = 0x0F;
inline constexpr UINT8 EFI_IFR_NO_SUBMIT_IF_OP = 0x10;
inline constexpr UINT8 EFI_IFR_INCONSISTENT_IF_OP = 0x11;
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_OP = 0x12;
inline constexpr UINT8 EFI_IFR_EQ_ID_ID_OP = 0x13;
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_LIST_OP = 0x14;
inline constexpr UINT8 EFI_IFR_AND_OP = 0x15;
inline constexpr UINT8 EFI_IFR_OR_OP = 0x16;
inline constexpr UINT8 EFI_IFR_NOT_OP = 0x17;
inline constexpr UINT8 EFI_IFR_RULE_OP = 0x18;
inline constexpr UINT8 EFI_IFR_GRAY_OUT_IF_OP = 0x19;
inline constexpr UINT8 EFI_IFR_DATE_OP = 0x1A;
inline constexpr UINT8 EFI_IFR_TIME_OP = 0x1B;
inline constexpr UINT8 EFI_IFR_STRING_OP = 0x1C;
inline constexpr UINT8 EFI_IFR_REFRESH_OP = 0x1D;
inline constexpr UINT8 EFI_IFR_DISABLE_IF_OP = 0x1E;
inline constexpr UINT8 EFI_IFR_ORDERED_LIST_OP = 0x23;
inline constexpr UINT8 EFI_IFR_VARSTORE_OP = 0x24;
inline constexpr UINT8 EFI_IFR_VARSTORE_NAME_VALUE_OP = 0x25;
inline constexpr UINT8 EFI_IFR_VARSTORE_EFI_OP = 0x26;
inline constexpr UINT8 EFI_IFR_VARSTORE_DEVICE_OP = 0x27;
inline constexpr UINT8 EFI_IFR_VERSION_OP = 0x28;
inline constexpr UINT8 EFI_IFR_END_OP = 0x29;
inline constexpr UINT8 EFI_IFR_TRUE_OP = 0x46;
inline constexpr UINT8 EFI_IFR_FALSE_OP = 0x47;
inline constexpr UINT8 EFI_IFR_DEFAULT_OP = 0x5B;
inline constexpr UINT8 EFI_IFR_DEFAULTSTORE_OP = 0x5C;
inline constexpr UINT8 EFI_IFR_GUID_OP = 0x5F;

struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4);

struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  union {
    EFI_STRING_ID VarName;
    UINT16 VarOffset;
  } VarStoreInfo;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);

inline constexpr UINT8 EFI_IFR_FLAG_READ_ONLY = 0x01;
inline constexpr UINT8 EFI_IFR_FLAG_CALLBACK = 0x04;
inline constexpr UINT8 EFI_IFR_FLAG_RESET_REQUIRED = 0x10;
inline constexpr UINT8 EFI_IFR_FLAG_RECONNECT_REQUIRED = 0x40;

struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;  // low two bits: the number of class GUIDs that follow
  // EFI_GUID ClassGuid[];
};
static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
// The form-set class of the forms a platform's setup lists (the device manager's).
inline constexpr EFI_GUID EFI_HII_PLATFORM_SETUP_FORMSET_GUID = {0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};
static_assert(sizeof(EFI_IFR_FORM) == 6);

struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7);
inline constexpr UINT8 EFI_IFR_FLAGS_HORIZONTAL = 0x01;

struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
};
static_assert(sizeof(EFI_IFR_TEXT) == 8);

struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
};
static_assert(sizeof(EFI_IFR_ACTION) == 15);

struct EFI_IFR_ACTION_1 {  // the short form, without QuestionConfig
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
static_assert(sizeof(EFI_IFR_ACTION_1) == 13);

struct EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_REF) == 15);

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT = 0x01;
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT_MFG = 0x02;

// Value types of options, defaults and numeric questions.
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_8 = 0x00;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_16 = 0x01;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_32 = 0x02;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_64 = 0x03;
inline constexpr UINT8 EFI_IFR_TYPE_BOOLEAN = 0x04;
inline constexpr UINT8 EFI_IFR_TYPE_TIME = 0x05;
inline constexpr UINT8 EFI_IFR_TYPE_DATE = 0x06;
inline constexpr UINT8 EFI_IFR_TYPE_STRING = 0x07;
inline constexpr UINT8 EFI_IFR_TYPE_OTHER = 0x08;
inline constexpr UINT8 EFI_IFR_TYPE_UNDEFINED = 0x09;
inline constexpr UINT8 EFI_IFR_TYPE_ACTION = 0x0A;
inline constexpr UINT8 EFI_IFR_TYPE_BUFFER = 0x0B;
inline constexpr UINT8 EFI_IFR_TYPE_REF = 0x0C;

// One-of options carry a value whose size follows Type; this form holds the widest number.
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  UINT64 Value;
};
static_assert(sizeof(EFI_IFR_ONE_OF_OPTION) == 14);
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT = 0x10;
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT_MFG = 0x20;

struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  // UINT8 Data[];
};
static_assert(sizeof(EFI_IFR_GUID) == 18);

struct EFI_IFR_VARSTORE_EFI {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  UINT8 Name[1];  // ASCII, NUL-terminated
};
static_assert(offsetof(EFI_IFR_VARSTORE_EFI, Name) == 26);

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  EFI_DEFAULT_ID DefaultId;
};
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6);

#pragma pack(pop)

// ---- Question values, one-of questions and cross-form references.

#pragma pack(push, 1)

inline constexpr UINT8 EFI_IFR_FORM_MAP_OP = 0x5D;

struct EFI_HII_TIME {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
};
static_assert(sizeof(EFI_HII_TIME) == 3);

struct EFI_HII_DATE {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};
static_assert(sizeof(EFI_HII_DATE) == 4);

struct EFI_HII_REF {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_HII_REF) == 22);

// A question's value as the browser hands it to Callback; the member follows the value type.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;
  EFI_HII_REF ref;
  // UINT8 buffer[]; for EFI_IFR_TYPE_BUFFER
};
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22);

// One-of flags: the low two bits give the value size, as the EFI_IFR_TYPE_NUM_SIZE_* numbers.
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE = 0x03;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_1 = 0x00;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_2 = 0x01;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_4 = 0x02;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_8 = 0x03;
inline constexpr UINT8 EFI_IFR_DISPLAY = 0x30;
inline constexpr UINT8 EFI_IFR_DISPLAY_INT_DEC = 0x00;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_DEC = 0x10;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_HEX = 0x20;

// Minimum, maximum and step follow the question header at the value size; the opcode's
// length is 14 + 3 x that size, so only the first bytes of this widest form are present.
struct EFI_IFR_ONE_OF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  union {
    struct {
      UINT8 MinValue, MaxValue, Step;
    } u8;
    struct {
      UINT16 MinValue, MaxValue, Step;
    } u16;
    struct {
      UINT32 MinValue, MaxValue, Step;
    } u32;
    struct {
      UINT64 MinValue, MaxValue, Step;
    } u64;
  } data;
};
static_assert(offsetof(EFI_IFR_ONE_OF, data) == 14);
static_assert(sizeof(EFI_IFR_ONE_OF) == 38);

struct EFI_IFR_REF2 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
};
static_assert(sizeof(EFI_IFR_REF2) == 17);

struct EFI_IFR_REF3 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
};
static_assert(sizeof(EFI_IFR_REF3) == 33);

struct EFI_IFR_REF4 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_IFR_REF4) == 35);

struct EFI_IFR_REF5 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
static_assert(sizeof(EFI_IFR_REF5) == 13);

// FORM_MAP: a form reached through one or more (namespace GUID, title) methods.
struct EFI_IFR_FORM_MAP {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  // EFI_IFR_FORM_MAP_METHOD Methods[];
};
static_assert(sizeof(EFI_IFR_FORM_MAP) == 4);

#pragma pack(pop)
