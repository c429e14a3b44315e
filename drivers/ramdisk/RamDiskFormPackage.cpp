// The RAM disk form package, written at compile time opcode by opcode: the main form with the
// memory type, the two ways of making a disk and the list of disks between labels, and the
// form that asks for a raw disk's size.
#include "drivers/ramdisk/MemDisk.h"
#include "drivers/ramdisk/RamDiskForm.h"
#include "support/hii/HiiLib.h"
#include "support/hii/IfrBlob.h"

namespace {

struct FormBlob : IfrBlob<512> {
  constexpr void Subtitle(EFI_STRING_ID Text) {
    Op(EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), false);
    U16(Text);
    U16(STR_BLANK);
    U8(0);
  }
  constexpr void Action(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id) {
    Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), false);
    Question(Prompt, Help, Id, EFI_IFR_FLAG_CALLBACK);
    U16(0);
  }
  // REF to a form of this form set (15 bytes).
  constexpr void Goto(EFI_FORM_ID Form, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, UINT8 Flags) {
    Op(EFI_IFR_REF_OP, 15, false);
    Question(Prompt, Help, Id, Flags);
    U16(Form);
  }
  constexpr void Option(EFI_STRING_ID Text, UINT8 Flags, UINT8 Value) {
    Op(EFI_IFR_ONE_OF_OPTION_OP, 7, false);
    U16(Text);
    U8(Flags);
    U8(EFI_IFR_TYPE_NUM_SIZE_8);
    U8(Value);
  }
};

constexpr FormBlob BuildForms() {
  FormBlob b{};
  b.Begin();
  b.FormSet(RAM_DISK_SETUP_FORMSET_GUID, STR_FORM_SET_TITLE, STR_FORM_SET_HELP, EFI_HII_PLATFORM_SETUP_FORMSET_GUID);
  b.DefaultStore(STR_DEFAULT_STANDARD, 0);
  b.DefaultStore(STR_DEFAULT_MANUFACTURE, 1);

  b.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  b.U16(kRamDiskMainForm);
  b.U16(STR_MAIN_FORM_TITLE);
  // ONE_OF of 1-byte values: 14 + 3 bytes of minimum, maximum and step.
  b.Op(EFI_IFR_ONE_OF_OP, 17, true);
  b.Question(STR_MEMORY_TYPE, STR_MEMORY_TYPE_HELP, kQuestionMemoryType, EFI_IFR_FLAG_CALLBACK);
  b.U8(EFI_IFR_NUMERIC_SIZE_1);
  b.U8(0);
  b.U8(1);
  b.U8(0);
  b.Option(STR_BOOT_SERVICE_DATA, EFI_IFR_OPTION_DEFAULT, 0);
  b.Option(STR_RESERVED, 0, 1);
  b.End();
  b.Subtitle(STR_BLANK);
  b.Goto(kRamDiskRawForm, STR_CREATE_RAW, STR_CREATE_RAW_HELP, kQuestionCreateRaw, 0);
  b.Goto(kRamDiskMainForm, STR_CREATE_FROM_FILE, STR_CREATE_FROM_FILE_HELP, kQuestionCreateFromFile,
         EFI_IFR_FLAG_CALLBACK);
  b.Subtitle(STR_BLANK);
  b.Subtitle(STR_LIST_TITLE);
  b.Label(kLabelListStart);
  b.Label(kLabelListEnd);
  b.Subtitle(STR_BLANK);
  b.Action(STR_REMOVE, STR_REMOVE_HELP, kQuestionRemove);
  b.End();

  b.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  b.U16(kRamDiskRawForm);
  b.U16(STR_ADD_RAW_TITLE);
  // NUMERIC of 8-byte values: 14 + 24 bytes of minimum, maximum and step.
  b.Op(EFI_IFR_NUMERIC_OP, 38, false);
  b.Question(STR_SIZE, STR_SIZE_HELP, kQuestionSize, EFI_IFR_FLAG_CALLBACK);
  b.U8(EFI_IFR_NUMERIC_SIZE_8 | EFI_IFR_DISPLAY_UINT_HEX);
  b.U64(1);
  b.U64(0xFFFFFFFFFFFFFFFFULL);
  b.U64(0);
  b.Action(STR_CREATE, STR_CREATE_HELP, kQuestionCreate);
  b.Action(STR_DISCARD, STR_DISCARD_HELP, kQuestionDiscard);
  b.End();
  b.End();

  b.Finish();
  return b;
}

constexpr FormBlob kForms = BuildForms();
static_assert(kForms.Size < sizeof(kForms.Data));

}  // namespace

const UINT8* const kRamDiskForms = kForms.Data;
