// The bench browser's session: one per SendForm. Its three concerns sit in three files: the
// stores (working and saved copies, loading, submitting; BrowserStores.cpp), moving between
// forms and form sets (BrowserNavigation.cpp), and the questions (values typed, checks,
// callbacks; BrowserQuestions.cpp).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "emu/forms/Forms.h"

namespace emu::forms {

struct Store {
  IfrVarStore def;
  std::u16string hdr;
  std::vector<uint8_t> edit, saved;
};

inline bool IsTextQuestion(UINT8 op) { return op == EFI_IFR_STRING_OP || op == EFI_IFR_PASSWORD_OP; }

// The browser's SendForm (a REF to another form set nests one).
EFI_STATUS EFIAPI BrowserSendForm(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE* handles, UINTN count,
                                  EFI_GUID* formSetGuid, EFI_FORM_ID formId, const EFI_SCREEN_DESCRIPTOR*,
                                  EFI_BROWSER_ACTION_REQUEST* actionRequest);

class Session final : public FormSession {
 public:
  explicit Session(int depth) : depth_(depth) {}
  EFI_STATUS Open(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* guid, EFI_FORM_ID formId);
  // Leaves the form set if the face did not; unsubmitted changes are dropped.
  void Finish();
  EFI_BROWSER_ACTION_REQUEST FinalRequest() const;
  // BrowserCallback's view of the stores.
  Store* FindStore(const EFI_GUID* guid, const CHAR16* name);
  const IfrFormSet& FormSet() const override { return pkg_.formSets[setIndex_]; }
  const std::vector<uint8_t>& PackageList() const override { return bytes_; }
  int Depth() const override { return depth_; }
  EFI_HII_HANDLE HiiHandle() const override { return hii_; }
  bool Done() const override { return done_; }
  void SetLanguage(const char* language) override { lang_ = language ? language : "en-US"; }
  std::u16string Text(EFI_STRING_ID id) const override;
  std::vector<std::pair<EFI_FORM_ID, std::u16string>> Forms() const override;
  EFI_FORM_ID CurrentForm() const override { return formStack_.empty() ? 0 : formStack_.back(); }
  std::vector<StatementView> Statements() const override;
  EFI_STATUS GoToForm(EFI_FORM_ID id) override;
  EFI_STATUS Choose(std::u16string_view prompt) override;
  EFI_STATUS ChooseId(EFI_QUESTION_ID id) override;
  EFI_STATUS ChooseIndex(size_t index) override;
  bool OptionHidden(size_t statement, size_t option) const override;
  void Back() override;
  EFI_STATUS Type(std::u16string_view text) override;
  EFI_STATUS TypeBytes(const uint8_t* bytes, size_t size) override;
  EFI_STATUS CheckPassword(size_t index, const char16_t* text) override;
  size_t FormDepth() const override { return formStack_.size(); }
  void BlankString(EFI_STRING_ID id) override;
  EFI_STATUS Submit() override;
  void Discard() override;
  EFI_STATUS LoadDefaults(EFI_DEFAULT_ID id) override;
  void Exit() override;
  bool Changed() const override;
  bool Value(EFI_QUESTION_ID id, uint64_t* value) const override;
  std::vector<uint8_t> StoreBytes(std::u16string_view name) const override;
  EFI_STATUS LastError() const override { return lastError_; }
  EFI_STRING_ID FailedCheck() const override { return failedCheck_; }
  EFI_STRING_ID Warning() const override { return warning_; }
  size_t CheckOffset() const override { return checkOffset_; }
 private:
  static std::vector<uint8_t> PathBytes(const uint8_t* p);
  // Exports and reads the handle's package list; EFI_NOT_FOUND when it lacks the form set.
  EFI_STATUS Load(EFI_HII_HANDLE hii, const EFI_GUID* guid);
  static EFI_STATUS Export(EFI_HII_HANDLE hii, std::vector<uint8_t>* out);
  // Re-reads the form set when its package list changed (a callback may update it).
  void Refresh();
  // The form set went away under us: nothing is left to show.
  void Drop();
  void AddStores();
  // Defaults first, then what the driver (or the variable) holds.
  void LoadStore(Store& st);
  // Writes the section of a response that belongs to the store into its working copy.
  static EFI_STATUS ApplyResponse(Store& st, std::u16string_view resp);
  // Submits every changed store, unless a NO_SUBMIT_IF or INCONSISTENT_IF holds.
  EFI_STATUS Commit();
  const IfrForm* Form() const { return formStack_.empty() ? nullptr : FormSet().Form(formStack_.back()); }
  const IfrStatement* Chosen() const;
  const IfrStatement* FindQuestion(EFI_QUESTION_ID id) const;
  // Question ids of the current form (or of the whole set), taken before any callback runs,
  // since a callback may change the package under us.
  std::vector<EFI_QUESTION_ID> QuestionIds(bool currentFormOnly) const;
  void OpenForm(EFI_FORM_ID id);
  void CloseForm() { EachCallbackQuestion(EFI_BROWSER_ACTION_FORM_CLOSE); }
  // FORM_OPEN, FORM_CLOSE and SUBMITTED go to every callback question of the form,
  // suppressed ones included; their action requests are not acted on.
  void EachCallbackQuestion(EFI_BROWSER_ACTION action);
  EFI_STATUS CallBack(EFI_BROWSER_ACTION action, EFI_QUESTION_ID qid, EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST* req);
  EFI_IFR_TYPE_VALUE CurrentValue(const IfrStatement& q) const;
  // CHANGING may refuse (any error but EFI_UNSUPPORTED) or adjust the value; then the value
  // is stored and CHANGED follows. Action requests are acted on after both.
  EFI_STATUS ChangeNumber(const IfrStatement& question, uint64_t v);
  // Texts reach the driver as a string id: the text goes into the form set's package list.
  EFI_STATUS ChangeText(const IfrStatement& question, std::u16string_view text);
  EFI_STATUS Select(size_t index);
  // A REF to another form set: the package lists that have it (those of the driver whose
  // device path is the REF's path text, when it gives one) shown by a nested SendForm.
  EFI_STATUS OpenOtherSet(EFI_GUID guid, EFI_FORM_ID formId, EFI_STRING_ID pathText);
  static EFI_STATUS PathFromText(const std::u16string& text, std::vector<uint8_t>* out);
  // A check of the question's (INCONSISTENT_IF, NO_SUBMIT_IF) whose expression holds.
  bool CheckHolds(const IfrStatement& q, UINT8 opcode);
  void Act(EFI_BROWSER_ACTION_REQUEST req);
  // Back to the form this one was entered from; leaving the first form leaves the set.
  void ExitForm();
  void Leave();
  bool ConditionTrue(const std::vector<size_t>& conditions, ConditionKind kind) const;
  bool Hidden(const IfrOption& o) const;
  bool Suppressed(const IfrStatement& s) const;
  static uint64_t WidthMask(const IfrStatement& q);
  static bool InRange(const IfrStatement& q, uint64_t v);
  bool OptionValue(const IfrStatement& q, std::u16string_view text, uint64_t* v) const;
  Store* StoreOf(const IfrStatement& q);
  const Store* StoreOf(const IfrStatement& q) const { return const_cast<Session*>(this)->StoreOf(q); }
  static bool Fits(const Store& st, const IfrStatement& q);
  bool ReadValue(const IfrStatement& q, uint64_t* v) const;
  static void WriteBytes(Store& st, const IfrStatement& q, uint64_t v);
  void WriteValue(const IfrStatement& q, uint64_t v);
  std::u16string ReadText(const IfrStatement& q) const;
  std::vector<uint8_t> ReadBuffer(const IfrStatement& q) const;
  static uint64_t ClockValue(UINT8 opcode);
  void WriteBuffer(const IfrStatement& q, const uint8_t* bytes, size_t size);

  void WriteText(const IfrStatement& q, std::u16string_view text);
  int depth_;
  EFI_HII_HANDLE hii_ = nullptr;
  EFI_HANDLE driver_ = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access_ = nullptr;
  std::vector<uint8_t> path_;
  std::vector<uint8_t> bytes_;  // the exported list the record was read from
  IfrPackage pkg_;
  size_t setIndex_ = 0;
  EFI_GUID setGuid_{};
  std::vector<Store> stores_;
  std::map<EFI_QUESTION_ID, uint64_t> free_;  // values of questions without storage
  std::vector<EFI_FORM_ID> formStack_;
  std::vector<EFI_HII_HANDLE> otherLists_;  // of the nested SendForm of a REF
  size_t chosen_ = 0;
  EFI_QUESTION_ID chosenId_ = 0;
  std::string lang_ = "en-US";
  bool done_ = false;
  bool pendingReset_ = false;
  bool resetRequired_ = false;
  EFI_STATUS lastError_ = EFI_SUCCESS;
  EFI_STRING_ID failedCheck_ = 0;
  EFI_STRING_ID warning_ = 0;
  size_t checkOffset_ = 0;
};

}  // namespace emu::forms
