// HII helpers for driver-stage images: package lists and strings, IFR opcode buffers and form
// updates between labels, configuration headers and the browser's working copy of a store,
// and pop-up boxes on the console.
//
// Call UefiImageInit and then HiiLibInit at the image's entry. Every buffer returned here is
// pool memory that the caller frees with PoolFree (opcode buffers with OpcodeBufferFree).
#pragma once

#include "uefi/Hii.h"
#include "uefi/Protocol/SimpleTextIn.h"

// Locates the HII database and string protocols and keeps them; forgets the cached forms
// browser. EFI_NOT_FOUND when either protocol is missing (the helpers then fail cleanly).
EFI_STATUS HiiLibInit();

// ---- Package lists and strings ----

// A package blob as an image carries it: a 32-bit length that counts itself, then packages.
using HiiPackageBlob = UINT8;

// Registers one package list made of the blobs' packages, in order, for DeviceHandle. NULL
// when the blobs hold no packages or the database refuses the list.
EFI_HII_HANDLE HiiAddPackageListsOf(const EFI_GUID* PackageListGuid, EFI_HANDLE DeviceHandle,
                                    const HiiPackageBlob* const* Blobs, UINTN BlobCount);
// The same with the blobs as arguments, ended by nullptr.
template <class... Blobs>
EFI_HII_HANDLE HiiAddPackageLists(const EFI_GUID* PackageListGuid, EFI_HANDLE DeviceHandle, Blobs... blobs) {
  const HiiPackageBlob* list[sizeof...(Blobs) + 1] = {blobs..., nullptr};
  UINTN count = 0;
  while (count < sizeof...(Blobs) && list[count] != nullptr) ++count;
  return HiiAddPackageListsOf(PackageListGuid, DeviceHandle, list, count);
}
EFI_STATUS HiiRemovePackageList(EFI_HII_HANDLE Handle);

// ";"-separated RFC 4646 tags of the package list (x-UEFI tags included), or NULL.
CHAR8* HiiLanguageListOf(EFI_HII_HANDLE Handle);
// The string in the best language: Language (may be NULL), else "PlatformLang", else the
// list's first language. NULL when it cannot be read.
CHAR16* HiiStringBestLanguage(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR8* Language);
// Stores Text under StringId in every language except x-UEFI configuration languages; id 0
// creates the string. The id, or 0 when a write failed or none was made.
EFI_STRING_ID HiiStringSetAllLanguages(EFI_HII_HANDLE Handle, EFI_STRING_ID StringId, const CHAR16* Text);
// Every HII handle of the database, ended by a NULL handle; NULL when there is none.
EFI_HII_HANDLE* HiiHandlesAll();

// ---- IFR opcode buffers ----

// Opcodes are appended at Used; Data may move on every append, so positions the creators
// return are valid until the next one.
struct OpcodeBuffer {
  UINT8* Data;
  UINTN Allocated;
  UINTN Used;
};
static_assert(sizeof(OpcodeBuffer) == 24);

OpcodeBuffer* OpcodeBufferCreate();
VOID OpcodeBufferFree(OpcodeBuffer* Buffer);
// Position of Size new bytes at the used end; NULL (buffer unchanged) when it cannot grow.
UINT8* OpcodeBufferReserve(OpcodeBuffer* Buffer, UINTN Size);
// Sets Template's header (OpCode; length TemplateLength + ExtraLength, with the scope bit) and
// appends it followed by ExtraLength zero bytes. NULL when it cannot be appended or the length
// is not a valid opcode length (2 to 127).
UINT8* OpcodeAppend(OpcodeBuffer* Buffer, VOID* Template, UINT8 OpCode, UINTN TemplateLength, UINTN ExtraLength,
                    BOOLEAN Scope);
UINT8* OpcodeAppendPlain(OpcodeBuffer* Buffer, VOID* Template, UINT8 OpCode, UINTN Length);

// Bytes per IFR value type 0 to 7 (numbers, boolean, time, date, string id).
inline constexpr UINT8 kIfrValueSize[8] = {1, 2, 4, 8, 1, 3, 4, 2};

// The GUID of this system's IFR extension opcodes, and its label record.
inline constexpr EFI_GUID IFR_EXTENSION_GUID = {0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};
inline constexpr UINT8 kIfrExtendLabel = 0;
inline constexpr UINT16 kLabelEnd = 0xFFFF;

#pragma pack(push, 1)
struct GuidLabelOpcode {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;  // kIfrExtendLabel
  UINT16 Number;
};
#pragma pack(pop)
static_assert(sizeof(GuidLabelOpcode) == 21);

// The creators return the opcode's position, or NULL when nothing was appended.
//
// A GUID opcode (0x5F) of Length bytes carrying Guid, then Length - 18 bytes of Data (zeros
// when Data is NULL). With the defaults: a label record for the caller to fill.
UINT8* LabelOpcodeCreate(OpcodeBuffer* Buffer, const EFI_GUID* Guid = &IFR_EXTENSION_GUID, const VOID* Data = nullptr,
                         UINTN Length = sizeof(GuidLabelOpcode));
UINT8* EndOpcodeCreate(OpcodeBuffer* Buffer);
UINT8* SubtitleOpcodeCreate(OpcodeBuffer* Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags, BOOLEAN Scope);
UINT8* ActionOpcodeCreate(OpcodeBuffer* Buffer, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                          UINT8 QuestionFlags, EFI_STRING_ID QuestionConfig);
// REF (15 bytes) to a form of the same form set.
UINT8* GotoOpcodeCreate(OpcodeBuffer* Buffer, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                        UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId);
// REF to another form set: 35 bytes with a device-path string id, else 33 with a form-set
// GUID, else 17 with a referenced question id, else 15.
UINT8* GotoFormSetOpcodeCreate(OpcodeBuffer* Buffer, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                               UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId, EFI_QUESTION_ID RefQuestionId,
                               const EFI_GUID* FormSetGuid, EFI_STRING_ID DevicePath);
// With Defaults (default opcodes; may be NULL) the checkbox opens a scope holding them.
UINT8* CheckboxOpcodeCreate(OpcodeBuffer* Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                            UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                            UINT8 CheckboxFlags, const OpcodeBuffer* Defaults);
// ONE_OF (14 + 3 x the value size of OneOfFlags' low bits, scope), the option opcodes, the
// defaults (may be NULL), END.
UINT8* OneOfOpcodeCreate(OpcodeBuffer* Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                         UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                         UINT8 OneOfFlags, const OpcodeBuffer* Options, const OpcodeBuffer* Defaults);
// ONE_OF_OPTION of 6 + the type's value size; only the default flags are kept. A type above
// EFI_IFR_TYPE_STRING is refused (NULL).
UINT8* OneOfOptionOpcodeCreate(OpcodeBuffer* Buffer, EFI_STRING_ID Option, UINT8 Flags, UINT8 Type, UINT64 Value);

// Replaces, in form FormId (of the form set FormSetGuid, or any when NULL), the opcodes
// between Start's first opcode (the start label) and End's first opcode (the end label) with
// the rest of Start; without End the rest of Start is inserted after the start label.
// EFI_NOT_FOUND when no start label (or no end label after it) is found, EFI_VOLUME_CORRUPTED
// for a malformed registered list; the registered list is unchanged unless EFI_SUCCESS.
EFI_STATUS UpdateFormLabels(EFI_HII_HANDLE Handle, const EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                            const OpcodeBuffer* Start, const OpcodeBuffer* End);

// ---- Configuration headers and browser data ----

// "GUID=<32 digits>&NAME=<4 digits per character>&PATH=<2 digits per device-path byte>" in
// lower-case hex; no PATH digits without a handle. NULL when the handle has no device path.
CHAR16* ConfigHeaderBuild(const EFI_GUID* Guid, const CHAR16* Name, EFI_HANDLE DriverHandle);
// TRUE when Request's GUID and NAME sections are those of the store (PATH is not compared).
BOOLEAN ConfigHeaderMatches(const CHAR16* Request, const EFI_GUID* Guid, const CHAR16* Name);
// TRUE when both texts hold StartKey and then EndKey, with equal spans from one to the other.
BOOLEAN ConfigSectionEqual(const CHAR16* A, const CHAR16* B, const CHAR16* StartKey, const CHAR16* EndKey);
// Body NULL: the browser's uncommitted data of the store as a new pool configuration body
// (no header), or NULL. Otherwise hands Body to the browser and returns it, or NULL.
CHAR16* BrowserDataExchange(const EFI_GUID* Guid, const CHAR16* Name, CHAR16* Body);

// ---- Pop-up boxes ----

// Console text markers: 0xFFF1 makes the following glyphs wide (two columns), 0xFFF0 narrow.
inline constexpr CHAR16 kWideMarker = 0xFFF1;
inline constexpr CHAR16 kNarrowMarker = 0xFFF0;

// 2 x the columns Text takes. With StopAtLimit the walk ends at the first character that takes
// the total past Limit columns (its columns counted, its index stored in *Index).
UINTN WideDisplayWidth(const CHAR16* Text, BOOLEAN StopAtLimit, UINTN Limit, UINTN* Index);

// Draws the lines in a frame centred on the console in Attribute; lines too wide are cut with
// "...". With Key, waits for a key and stores it. The cursor and attribute are restored.
// EFI_OUT_OF_RESOURCES (nothing drawn) without memory, EFI_UNSUPPORTED for a console smaller
// than 2 columns by 3 rows.
EFI_STATUS ShowPopUpBoxOf(UINTN Attribute, EFI_INPUT_KEY* Key, const CHAR16* const* Lines, UINTN LineCount);
template <class... Lines>
EFI_STATUS ShowPopUpBox(UINTN Attribute, EFI_INPUT_KEY* Key, Lines... lines) {
  const CHAR16* list[sizeof...(Lines) + 1] = {lines..., nullptr};
  UINTN count = 0;
  while (count < sizeof...(Lines) && list[count] != nullptr) ++count;
  return ShowPopUpBoxOf(Attribute, Key, list, count);
}
