// The iSCSI form package, written at compile time opcode by opcode: the form set over the
// 1674-byte store, form 1 with the initiator name and the place of the port references, and
// form 2 with one port's settings, each hidden where it does not apply.
#include <stddef.h>

#include "IscsiFormStrings.h"
#include "network/iscsi/IscsiForm.h"
#include "support/hii/IfrBlob.h"

namespace {

// Builds the binary form description that a UEFI form browser interprets, as a constant byte
// array. FormBlob adds question and condition opcodes to the general IfrBlob writer, and
// BuildForms calls them in the exact order in which the bytes must appear. Opcodes written with a
// true last argument open a scope, and everything up to the matching End belongs to it. The
// finished array is exported through a plain pointer, so nothing is assembled at run time.
constexpr EFI_VARSTORE_ID kStore = 1;
constexpr UINT8 kExtendClass = 3, kExtendSubclass = 4;
constexpr char kStoreName[] = "ISCSI_CONFIG_IFR_NVDATA";

struct FormBlob : IfrBlob<2048> {
  // Writes the 11 bytes shared by questions backed by the store, and must directly follow Op. With
  // the two-byte opcode header that makes 13, the base of the literal lengths below: STRING adds 3
  // for 16, PASSWORD 4 for 17, NUMERIC 7 for 20.
  constexpr void StoreQuestion(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, UINT16 Offset, UINT8 Flags) {
    U16(Prompt);
    U16(Help);
    U16(Id);
    U16(kStore);
    U16(Offset);
    U8(Flags);
  }
  constexpr void Checkbox(EFI_STRING_ID Prompt, EFI_QUESTION_ID Id, UINT16 Offset, UINT8 Flags) {
    Op(EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), false);
    StoreQuestion(Prompt, STR_BLANK, Id, Offset, Flags);
    U8(0);
  }
  // STRING: the question, minimum and maximum characters, flags (16 bytes).
  constexpr void Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, UINT16 Offset, UINT8 Min, UINT8 Max) {
    Op(EFI_IFR_STRING_OP, 16, false);
    // The callback flag makes the browser call the driver's config access protocol for this
    // question. Min and Max count characters without the terminator, so Max has to stay below the
    // size of the field.
    StoreQuestion(Prompt, Help, Id, Offset, EFI_IFR_FLAG_CALLBACK);
    U8(Min);
    U8(Max);
    U8(0);
  }
  // PASSWORD: the question, minimum and maximum characters as 16-bit numbers (17 bytes).
  constexpr void Secret(EFI_STRING_ID Prompt, EFI_QUESTION_ID Id, UINT16 Offset) {
    Op(EFI_IFR_PASSWORD_OP, 17, false);
    StoreQuestion(Prompt, STR_SECRET_HELP, Id, Offset, EFI_IFR_FLAG_CALLBACK);
    // The limits come out as 12 and 16 characters; the 17th place in the store is for the
    // terminator.
    U16(UINT16(ISCSI_CHAP_SECRET_MIN));
    U16(UINT16(ISCSI_CHAP_SECRET_SIZE - 1));
  }
  constexpr void EqIdVal(EFI_QUESTION_ID Id, UINT16 Value) {
    Op(EFI_IFR_EQ_ID_VAL_OP, 6, false);
    U16(Id);
    U16(Value);
  }
  // Opens a scope that hides the questions in it while the condition holds. The caller has to
  // close it with End after the last of them.
  constexpr void SuppressIf(EFI_QUESTION_ID Id, UINT16 Value, bool Negate = false) {
    Op(EFI_IFR_SUPPRESS_IF_OP, 2, true);
    EqIdVal(Id, Value);
    if (Negate) Op(EFI_IFR_NOT_OP, 2, false);
  }
  // Belongs inside the scope of a ONE_OF. The value takes one byte to match the size that question
  // declares, giving 2 + 2 + 1 + 1 + 1 = 7 bytes.
  constexpr void Option(EFI_STRING_ID Text, UINT8 Value, UINT8 Flags) {
    Op(EFI_IFR_ONE_OF_OPTION_OP, 7, false);
    U16(Text);
    U8(Flags);
    U8(EFI_IFR_TYPE_NUM_SIZE_8);
    U8(Value);
  }
  // The GUID opcode carries vendor data: the three bytes added to its length are the kind and the
  // 16-bit value.
  constexpr void Extension(UINT8 Kind, UINT16 Value) {
    Op(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID) + 3, false);
    Guid(IFR_EXTENSION_GUID);
    U8(Kind);
    U16(Value);
  }
};

// Opcodes hold 16-bit offsets; the largest one used, 1648, fits easily.
constexpr UINT16 Off(UINTN Offset) { return UINT16(Offset); }

constexpr FormBlob BuildForms() {
  using Nv = ISCSI_CONFIG_IFR_NVDATA;
  FormBlob b{};
  b.Begin();
  b.FormSet(ISCSI_CONFIG_FORMSET_GUID, STR_FORM_SET_TITLE, STR_FORM_SET_HELP, EFI_HII_PLATFORM_SETUP_FORMSET_GUID);
  b.Extension(kExtendClass, 4);
  b.Extension(kExtendSubclass, 3);
  b.DefaultStore(STR_BLANK, 0);
  b.DefaultStore(STR_BLANK, 1);
  b.VarStore(ISCSI_CONFIG_FORMSET_GUID, kStore, sizeof(Nv), kStoreName);

  b.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  b.U16(ISCSI_FORM_MAIN);
  b.U16(STR_FORM_SET_TITLE);
  b.Text(STR_INITIATOR_NAME, STR_INITIATOR_NAME_HELP, kIscsiQuestionInitiatorName, Off(offsetof(Nv, InitiatorNameText)), 4,
         223);
  // The two labels stand side by side to mark an empty range in form 1; the references to the
  // ports belong between them.
  b.Label(kIscsiPortLabel);
  b.Label(kLabelEnd);
  b.End();

  b.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  b.U16(ISCSI_FORM_PORT);
  b.U16(STR_PORT_TITLE);
  b.Checkbox(STR_ENABLE, kIscsiQuestionEnabled, Off(offsetof(Nv, Enabled)), 0);
  b.Checkbox(STR_ENABLE_DHCP, kIscsiQuestionDhcp, Off(offsetof(Nv, InitiatorInfoFromDhcp)), EFI_IFR_FLAG_CALLBACK);
  b.SuppressIf(kIscsiQuestionDhcp, 1);
  b.Text(STR_LOCAL_IP, STR_IP_HELP, kIscsiQuestionLocalIp, Off(offsetof(Nv, LocalIpText)), 7, 15);
  b.Text(STR_MASK, STR_IP_HELP, kIscsiQuestionMask, Off(offsetof(Nv, SubnetMaskText)), 7, 15);
  b.Text(STR_GATEWAY, STR_IP_HELP, kIscsiQuestionGateway, Off(offsetof(Nv, GatewayText)), 7, 15);
  b.End();
  b.SuppressIf(kIscsiQuestionDhcp, 0);
  b.Checkbox(STR_TARGET_DHCP, kIscsiQuestionTargetDhcp, Off(offsetof(Nv, TargetInfoFromDhcp)), 0);
  b.End();
  // This scope runs to the End after the LUN, so name, address, port and LUN disappear together
  // when DHCP supplies the target.
  b.SuppressIf(kIscsiQuestionTargetDhcp, 1);
  b.Text(STR_TARGET_NAME, STR_BLANK, kIscsiQuestionTargetName, Off(offsetof(Nv, TargetNameText)), 4, 223);
  b.Text(STR_TARGET_IP, STR_IP_HELP, kIscsiQuestionTargetIp, Off(offsetof(Nv, TargetIpText)), 7, 15);
  // NUMERIC of two bytes: flags, then minimum, maximum and step.
  b.Op(EFI_IFR_NUMERIC_OP, 20, false);
  b.StoreQuestion(STR_TARGET_PORT, STR_BLANK, kIscsiQuestionTargetPort, Off(offsetof(Nv, TargetPort)), 0);
  b.U8(EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC);
  // The whole 16-bit range is allowed. A step of 0 tells the browser that the number is typed in
  // rather than stepped through.
  b.U16(0);
  b.U16(0xFFFF);
  b.U16(0);
  // Four groups of four digits with three dashes make 19 characters, so the limit of 20 takes the
  // longest LUN and still fits the 21-character field.
  b.Text(STR_LUN, STR_LUN_HELP, kIscsiQuestionLun, Off(offsetof(Nv, BootLunText)), 1, 20);
  b.End();
  // ONE_OF of one byte: flags, then minimum, maximum and step; the options; END.
  b.Op(EFI_IFR_ONE_OF_OP, 17, true);
  b.StoreQuestion(STR_CHAP_TYPE, STR_BLANK, kIscsiQuestionChapType, Off(offsetof(Nv, CHAPType)), 0);
  b.U8(EFI_IFR_TYPE_NUM_SIZE_8);
  b.U8(0);
  b.U8(2);
  b.U8(0);
  b.Option(STR_CHAP_NONE, ISCSI_CHAP_NONE, EFI_IFR_OPTION_DEFAULT);
  b.Option(STR_CHAP_UNI, ISCSI_CHAP_UNI, 0);
  b.Option(STR_CHAP_MUTUAL, ISCSI_CHAP_MUTUAL, 0);
  b.End();
  b.SuppressIf(kIscsiQuestionChapType, ISCSI_CHAP_NONE);
  b.Text(STR_CHAP_NAME, STR_BLANK, kIscsiQuestionChapName, Off(offsetof(Nv, CHAPNameText)), 0, 126);
  b.Secret(STR_CHAP_SECRET, kIscsiQuestionChapSecret, Off(offsetof(Nv, CHAPSecretText)));
  b.End();
  b.SuppressIf(kIscsiQuestionChapType, ISCSI_CHAP_MUTUAL, true);
  b.Text(STR_REVERSE_NAME, STR_BLANK, kIscsiQuestionReverseName, Off(offsetof(Nv, ReverseCHAPNameText)), 0, 126);
  b.Secret(STR_REVERSE_SECRET, kIscsiQuestionReverseSecret, Off(offsetof(Nv, ReverseCHAPSecretText)));
  b.End();
  // Twelve hex digits spell the six ISID bytes; the field has a 13th character for the terminator.
  b.Text(STR_ISID, STR_ISID_HELP, kIscsiQuestionIsid, Off(offsetof(Nv, IsIdText)), 6, 12);
  b.Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), false);
  // A save action has no value to keep, so it uses the plain question header without a place in
  // the store.
  b.Question(STR_SAVE, STR_BLANK, kIscsiQuestionSave, EFI_IFR_FLAG_CALLBACK);
  b.U16(0);
  // REF to form 1: the question, then the form id.
  b.Op(EFI_IFR_REF_OP, 15, false);
  b.Question(STR_BACK, STR_BLANK, kIscsiQuestionBack, 0);
  b.U16(ISCSI_FORM_MAIN);
  // The first End closes form 2 and the second the form set. Each scope opened above needs its own
  // End, or the opcodes that follow would be nested wrongly.
  b.End();
  b.End();

  b.Finish();
  return b;
}

// Being constexpr, the package is computed by the compiler, and the assertion below turns a form
// set that fills the buffer into a build error.
constexpr FormBlob kForms = BuildForms();
static_assert(kForms.Size < sizeof(kForms.Data));

}  // namespace

// A const pointer at namespace scope would be local to its source file; the extern declaration in
// the header gives it external linkage.
const UINT8* const kIscsiFormPackage = kForms.Data;
const UINT8* const kIscsiFormStrings = IscsiFormStrings;
