// The IPv4 form package, written at compile time opcode by opcode: the form set over the
// 608-byte text store, and one form with the two checkboxes, the four address texts (hidden
// under DHCP or while not configured) and the save action.
#include "Ipv4FormStrings.h"
#include "network/ipv4/Ipv4Internal.h"
#include "support/hii/IfrBlob.h"

namespace {

// Builds the form's opcode bytes in a constant expression, so nothing is assembled at run time.
// BuildForms appends opcodes in order through the FormBlob helpers, and each scope opened must be
// closed by a matching End. Texts are referred to by number, so the assertion here fixes the
// numbers that the opcodes and Ipv4FormInit count on.
static_assert(STR_LANGUAGE == 1 && STR_FORM_SET_TITLE == 2 && STR_FORM_SET_HELP == 3 && STR_FORM_TITLE == 4 &&
              STR_MAC == 5 && STR_CONFIGURED == 6 && STR_ENABLE_DHCP == 8 && STR_ADDRESS == 9 && STR_DNS_HELP == 16 &&
              STR_SAVE == 17 && STR_BLANK == 18);

// Ties each stored question to the VarStore declared in BuildForms; the two must agree.
constexpr EFI_VARSTORE_ID kStore = 1;
constexpr UINT8 kExtendClass = 3, kExtendSubclass = 4;
constexpr char kStoreName[] = "IP4_CONFIG2_IFR_NVDATA";

struct FormBlob : IfrBlob<512> {
  // A question header over the store.
  constexpr void StoreQuestion(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, UINT16 Offset) {
    // These fields take 11 bytes, which the callers' opcode lengths must include. The callback
    // flag is what brings changes to Callback.
    U16(Prompt);
    U16(Help);
    U16(Id);
    U16(kStore);
    U16(Offset);
    U8(EFI_IFR_FLAG_CALLBACK);
  }
  constexpr void Checkbox(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, UINT16 Offset) {
    Op(EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), false);
    StoreQuestion(Prompt, Help, Id, Offset);
    U8(0);
  }
  // STRING: the question, minimum and maximum characters, flags (16 bytes).
  constexpr void Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, UINT16 Offset, UINT8 Max) {
    // 16 is the 2-byte opcode header, the 11-byte question and the 3 bytes below. The minimum of 7
    // is the length of 0.0.0.0.
    Op(EFI_IFR_STRING_OP, 16, false);
    StoreQuestion(Prompt, Help, Id, Offset);
    U8(7);
    U8(Max);
    U8(0);
  }
  constexpr void EqIdVal(EFI_QUESTION_ID Id, UINT16 Value) {
    Op(EFI_IFR_EQ_ID_VAL_OP, 6, false);
    U16(Id);
    U16(Value);
  }
  constexpr void Extension(UINT8 Kind, UINT16 Value) {
    // The 3 extra bytes are the kind and the 16-bit value.
    Op(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID) + 3, false);
    Guid(IFR_EXTENSION_GUID);
    U8(Kind);
    U16(Value);
  }
};

constexpr FormBlob BuildForms() {
  FormBlob b{};
  b.Begin();
  b.FormSet(IPV4_CONFIG_FORMSET_GUID, STR_FORM_SET_TITLE, STR_FORM_SET_HELP, EFI_HII_PLATFORM_SETUP_FORMSET_GUID);
  b.Extension(kExtendClass, 4);
  b.Extension(kExtendSubclass, 3);
  b.DefaultStore(STR_BLANK, 0);
  b.DefaultStore(STR_BLANK, 1);
  b.VarStore(IPV4_CONFIG_FORMSET_GUID, kStore, sizeof(IP4_CONFIG2_IFR_NVDATA), kStoreName);

  b.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  b.U16(1);
  b.U16(STR_FORM_TITLE);
  b.Checkbox(STR_CONFIGURED, STR_CONFIGURED_HELP, kIpv4QuestionConfigure, offsetof(IP4_CONFIG2_IFR_NVDATA, Configure));
  // Hides the DHCP box while Configure is 0.
  b.Op(EFI_IFR_SUPPRESS_IF_OP, 2, true);
  b.EqIdVal(kIpv4QuestionConfigure, 0);
  b.Checkbox(STR_ENABLE_DHCP, STR_ENABLE_DHCP, kIpv4QuestionDhcp, offsetof(IP4_CONFIG2_IFR_NVDATA, DhcpEnable));
  b.End();
  // Conditions are in postfix order: both comparisons push a result, then OR joins them. The scope
  // stays open over the four texts.
  b.Op(EFI_IFR_SUPPRESS_IF_OP, 2, true);
  b.EqIdVal(kIpv4QuestionDhcp, 1);
  b.EqIdVal(kIpv4QuestionConfigure, 0);
  b.Op(EFI_IFR_OR_OP, 2, false);
  b.Text(STR_ADDRESS, STR_ADDRESS_HELP, kIpv4QuestionAddress, offsetof(IP4_CONFIG2_IFR_NVDATA, StationAddress), 15);
  b.Text(STR_MASK, STR_MASK_HELP, kIpv4QuestionMask, offsetof(IP4_CONFIG2_IFR_NVDATA, SubnetMask), 15);
  b.Text(STR_GATEWAY, STR_GATEWAY_HELP, kIpv4QuestionGateway, offsetof(IP4_CONFIG2_IFR_NVDATA, GatewayAddress), 15);
  // 255 matches the DNS field's units and is also the most that the one-byte maximum can hold.
  b.Text(STR_DNS, STR_DNS_HELP, kIpv4QuestionDns, offsetof(IP4_CONFIG2_IFR_NVDATA, DnsAddress), 255);
  b.End();
  b.Op(EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), false);
  b.U16(STR_BLANK);
  b.U16(STR_BLANK);
  b.U8(0);
  b.Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), false);
  // Save has no place in the store, so it uses the plain question header; its effect comes from
  // Callback.
  b.Question(STR_SAVE, STR_SAVE, kIpv4QuestionSave, EFI_IFR_FLAG_CALLBACK);
  b.U16(0);
  // Closes the form, and the next End closes the form set.
  b.End();
  b.End();

  b.Finish();
  return b;
}

constexpr FormBlob kForms = BuildForms();
// A strict comparison, so at least one byte of the buffer stays unused.
static_assert(kForms.Size < sizeof(kForms.Data));

}  // namespace

// Points into static storage, so it stays valid for Ipv4FormInit at any time.
const UINT8* const kIpv4FormPackage = kForms.Data;
const UINT8* const kIpv4FormStrings = Ipv4FormStrings;
