// The explorer's form package, and the list form rebuilt between its labels.
#include "support/base/BaseLib.h"
#include "support/fileexplorer/internal/Explorer.h"
#include "support/hii/IfrBlob.h"

namespace fileexplorer {
namespace {

// The form package, written at compile time opcode by opcode.
struct FormBlob : IfrBlob<256> {
  // A question without storage, answered through the callback.
  constexpr void QuestionHeader(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id) {
    Question(Prompt, Help, Id, EFI_IFR_FLAG_CALLBACK);
  }
  // STRING: question header, minimum and maximum size in characters, flags.
  constexpr void String(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id) {
    Op(EFI_IFR_STRING_OP, 16, false);
    QuestionHeader(Prompt, Help, Id);
    U8(2);
    U8(UINT8(kNameMaxChars));
    U8(0);
  }
  constexpr void Action(EFI_STRING_ID Prompt, EFI_QUESTION_ID Id) {
    Op(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION), false);
    QuestionHeader(Prompt, Prompt, Id);
    U16(0);  // no configuration string
  }
  // The page that names a new file or folder.
  constexpr void NameForm(EFI_FORM_ID Form, EFI_STRING_ID Title, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                          EFI_STRING_ID Create, EFI_STRING_ID Discard) {
    Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
    U16(Form);
    U16(Title);
    String(Prompt, Help, EFI_QUESTION_ID(Form + 1));
    Op(EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), false);
    U16(kStrBlank);
    U16(kStrBlank);
    U8(0);
    Action(Create, EFI_QUESTION_ID(Form + 2));
    Action(Discard, EFI_QUESTION_ID(Form + 3));
    End();
  }
};

constexpr FormBlob BuildForms() {
  FormBlob b{};
  b.Begin();
  b.FormSet(FILE_EXPLORER_FORMSET_GUID, kStrTitle, kStrBlank);

  b.Op(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
  b.U16(kListForm);
  b.U16(kStrTitle);
  b.Label(kListStartLabel);
  b.Label(kListEndLabel);
  b.End();

  b.NameForm(kNewFileForm, kStrNewFileTitle, kStrFileName, kStrFileNameHelp, kStrCreateFile, kStrDiscardFile);
  b.NameForm(kNewFolderForm, kStrNewFolderTitle, kStrFolderName, kStrFolderNameHelp, kStrCreateFolder,
             kStrDiscardFolder);
  b.End();

  b.Finish();
  return b;
}

constexpr FormBlob kForms = BuildForms();
static_assert(kForms.Size < sizeof(kForms.Data));

// The next id of a goto counter, kept within its own range.
UINT16 NextGotoId(UINT16* Counter, UINT16 First) {
  UINT16 id = *Counter;
  *Counter = UINT16(id + 1 >= First + kGotoRange ? First : id + 1);
  return id;
}

}  // namespace

extern const UINT8* const kFileExplorerForms = kForms.Data;

EFI_STATUS BuildFileExplorerForm() {
  FileExplorerState* state = &gExplorer;
  OpcodeBufferFree(state->StartOpcodes);
  OpcodeBufferFree(state->EndOpcodes);
  state->StartOpcodes = OpcodeBufferCreate();
  state->EndOpcodes = OpcodeBufferCreate();
  if (state->StartOpcodes == nullptr || state->EndOpcodes == nullptr) return EFI_OUT_OF_RESOURCES;

  // Fresh ids at every rebuild, so an id of an earlier listing never names an entry of this
  // one: the base moves past every id the last listing used, and starts over before the ids
  // would pass the 15 bits they have.
  UINT32 base = UINT32(state->QuestionIdBase) + (state->ListedCount > kQuestionIdStep ? state->ListedCount
                                                                                       : kQuestionIdStep);
  if (base + state->Menu.Count > UINT32(kListItemMask) + 1) base = 0;
  UINT64 shown = state->Menu.Count;
  if (shown > UINT64(kListItemMask) + 1 - base) shown = UINT64(kListItemMask) + 1 - base;
  state->QuestionIdBase = UINT16(base);
  state->ListedCount = 0;

  auto* start = reinterpret_cast<GuidLabelOpcode*>(LabelOpcodeCreate(state->StartOpcodes));
  if (start == nullptr) return EFI_OUT_OF_RESOURCES;
  start->ExtendOpCode = kIfrExtendLabel;
  start->Number = kListStartLabel;
  auto* end = reinterpret_cast<GuidLabelOpcode*>(LabelOpcodeCreate(state->EndOpcodes));
  if (end == nullptr) return EFI_OUT_OF_RESOURCES;
  end->ExtendOpCode = kIfrExtendLabel;
  end->Number = kListEndLabel;

  // Inside a directory the list starts with the two ways to create something there (also
  // when nothing in it is listed).
  if (state->ListedDirectory != nullptr) {
    if (GotoOpcodeCreate(state->StartOpcodes, kNewFileForm, kStrNewFile, kStrNewFileHelp, 0,
                         NextGotoId(&state->NewFileQuestionId, kNewFileGotoFirst)) == nullptr ||
        GotoOpcodeCreate(state->StartOpcodes, kNewFolderForm, kStrNewFolder, kStrNewFolderHelp, 0,
                         NextGotoId(&state->NewFolderQuestionId, kNewFolderGotoFirst)) == nullptr)
      return EFI_OUT_OF_RESOURCES;
    EFI_IFR_TEXT spacer{};
    spacer.Statement.Prompt = kStrBlank;
    spacer.Statement.Help = kStrBlank;
    spacer.TextTwo = 0;
    if (OpcodeAppendPlain(state->StartOpcodes, &spacer, EFI_IFR_TEXT_OP, sizeof(spacer)) == nullptr)
      return EFI_OUT_OF_RESOURCES;
  }

  UINT64 index = 0;
  for (ListLink* link = state->Menu.Head.ForwardLink; link != &state->Menu.Head && index < shown;
       link = link->ForwardLink, ++index) {
    auto* entry = ListRecord<FileExplorerMenuEntry>(link, offsetof(FileExplorerMenuEntry, Link));
    FileExplorerEntryTarget* target = entry->Target;
    auto id = EFI_QUESTION_ID(kListItemBit | (base + index));
    UINT8* op = target->IsDir ? GotoOpcodeCreate(state->StartOpcodes, kListForm, entry->DisplayStringId, kStrBlank,
                                                 EFI_IFR_FLAG_CALLBACK, id)
                              : ActionOpcodeCreate(state->StartOpcodes, id, entry->DisplayStringId, kStrBlank,
                                                   EFI_IFR_FLAG_CALLBACK, 0);
    if (op == nullptr) return EFI_OUT_OF_RESOURCES;
    state->ListedCount = UINT16(index + 1);
  }
  return UpdateFormLabels(state->HiiHandle, &FILE_EXPLORER_FORMSET_GUID, kListForm, state->StartOpcodes,
                          state->EndOpcodes);
}

}  // namespace fileexplorer
