// The session moving between forms and form sets: opening a form set, REFs (nested form
// sets by GUID or device path), action requests, leaving.
#include <cstring>

#include "emu/core/Machine.h"
#include "emu/forms/internal/Session.h"
#include "emu/hii/Hii.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathFromText.h"

namespace emu::forms {

// Binds the session to the first package list that has the form set, then opens a form. The steps
// build on each other: Load sets hii_, which leads to the driver, its device path and its config
// access, and the first callbacks run only in OpenForm at the end.
EFI_STATUS Session::Open(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* guid, EFI_FORM_ID formId) {
  EFI_STATUS s = EFI_NOT_FOUND;
  // Only EFI_NOT_FOUND moves on to the next handle; another error ends the search and is returned.
  // A count of 0 gives EFI_NOT_FOUND.
  for (UINTN i = 0; i < count && s == EFI_NOT_FOUND; ++i) s = Load(handles[i], guid);
  if (EFI_ERROR(s)) return s;
  EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
  // A missing driver handle, device path or config access is not an error; the form set still
  // opens.
  if (!EFI_ERROR(db->GetPackageListHandle(db, hii_, &driver_)) && driver_) {
    void* dp = nullptr;
    void* access = nullptr;
    if (!EFI_ERROR(BootServices()->HandleProtocol(driver_, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp)) && dp)
      path_ = PathBytes(static_cast<const uint8_t*>(dp));
    if (!EFI_ERROR(BootServices()->HandleProtocol(driver_, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access)))
      access_ = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
  }
  AddStores();
  const IfrFormSet& fs = FormSet();
  if (fs.forms.empty()) return EFI_NOT_FOUND;
  if (formId && !fs.Form(formId)) return EFI_NOT_FOUND;
  // Form id 0 asks for the first form in the set.
  OpenForm(formId ? formId : fs.forms[0].id);
  return EFI_SUCCESS;
}

// Leaves the form set if the face did not; unsubmitted changes are dropped.
void Session::Finish() {
  if (!done_) Leave();
}

EFI_BROWSER_ACTION_REQUEST Session::FinalRequest() const {
  if (resetRequired_) return EFI_BROWSER_ACTION_REQUEST_RESET;
  return EFI_BROWSER_ACTION_REQUEST_NONE;
}

std::u16string Session::Text(EFI_STRING_ID id) const {
  if (!id) return {};
  EFI_HII_STRING_PROTOCOL* strings = HiiStringProtocol();
  UINTN size = 0;
  // The first call passes no buffer and must answer EFI_BUFFER_TOO_SMALL with the size in bytes.
  // Any other answer, such as an unknown id, yields an empty string.
  if (strings->GetString(strings, lang_.c_str(), hii_, id, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
  std::u16string buf(size / sizeof(CHAR16), u'\0');
  if (EFI_ERROR(strings->GetString(strings, lang_.c_str(), hii_, id, buf.data(), &size, nullptr))) return {};
  // The size counts the terminator: "OK" takes 6 bytes, so buf has 3 characters and is cut back to
  // 2 here.
  buf.resize(std::char_traits<char16_t>::length(buf.c_str()));
  return buf;
}

std::vector<std::pair<EFI_FORM_ID, std::u16string>> Session::Forms() const {
  std::vector<std::pair<EFI_FORM_ID, std::u16string>> out;
  for (const IfrForm& f : FormSet().forms)
    if (!ConditionTrue(f.conditions, ConditionKind::Disable) && !ConditionTrue(f.conditions, ConditionKind::Suppress))
      out.emplace_back(f.id, Text(f.title));
  return out;
}

EFI_STATUS Session::GoToForm(EFI_FORM_ID id) {
  if (done_) return EFI_NOT_READY;
  // Checked before anything closes, so an unknown id leaves the current form open.
  if (!FormSet().Form(id)) return EFI_NOT_FOUND;
  CloseForm();
  // The new form takes the current one's place on the stack, so Back from it leads to where Back
  // from the old form would have led.
  formStack_.pop_back();
  OpenForm(id);
  return EFI_SUCCESS;
}

EFI_STATUS Session::Choose(std::u16string_view prompt) {
  if (done_) return EFI_NOT_READY;
  const IfrForm* f = Form();
  // The first visible statement with this prompt wins; a later one with the same text can be
  // reached by ChooseId or ChooseIndex.
  for (size_t i = 0; f && i < f->statements.size(); ++i)
    if (!Suppressed(f->statements[i]) && Text(f->statements[i].prompt) == prompt) return Select(i);
  return EFI_NOT_FOUND;
}

EFI_STATUS Session::ChooseId(EFI_QUESTION_ID id) {
  if (done_) return EFI_NOT_READY;
  const IfrForm* f = Form();
  for (size_t i = 0; f && i < f->statements.size(); ++i)
    if (f->statements[i].question && f->statements[i].questionId == id && !Suppressed(f->statements[i]))
      return Select(i);
  return EFI_NOT_FOUND;
}

EFI_STATUS Session::ChooseIndex(size_t index) {
  if (done_) return EFI_NOT_READY;
  const IfrForm* f = Form();
  if (!f || index >= f->statements.size() || Suppressed(f->statements[index])) return EFI_NOT_FOUND;
  return Select(index);
}

void Session::Back() {
  if (!done_) ExitForm();
}

void Session::Exit() {
  if (!done_) Leave();
}

std::vector<uint8_t> Session::PathBytes(const uint8_t* p) {
  size_t at = 0;
  // Paths on handles are trusted to end; the cap only keeps a broken one from running away.
  while (at < 64 * 1024) {
    // A node starts with type, subtype and a little-endian length that counts this 4-byte header:
    // bytes 04 00 mean 4. A smaller length could stop the walk from advancing, so it makes the
    // whole path invalid, reported as an empty vector.
    const size_t len = size_t(p[at + 2]) | size_t(p[at + 3]) << 8;
    if (len < 4) return {};
    at += len;
    // at has already moved past the node, hence the step back by len; the copy includes the end
    // node.
    if (p[at - len] == END_DEVICE_PATH_TYPE && p[at - len + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return std::vector<uint8_t>(p, p + at);
  }
  return {};
}

const IfrStatement* Session::Chosen() const {
  const IfrForm* f = Form();
  if (!f || chosen_ >= f->statements.size()) return nullptr;
  const IfrStatement* s = &f->statements[chosen_];
  // Index and id must both still match, because a callback may have rebuilt the form and put
  // another question at this position.
  return s->question && s->questionId == chosenId_ ? s : nullptr;
}

const IfrStatement* Session::FindQuestion(EFI_QUESTION_ID id) const {
  // The current form is searched first, so it wins if an id occurs on several forms. The pointer
  // leads into the loaded form set; look it up again after a callback.
  if (const IfrForm* f = Form())
    for (const IfrStatement& s : f->statements)
      if (s.question && s.questionId == id) return &s;
  for (const IfrForm& f : FormSet().forms)
    for (const IfrStatement& s : f.statements)
      if (s.question && s.questionId == id) return &s;
  return nullptr;
}

// Question ids of the current form (or of the whole set), taken before any callback runs,
// since a callback may change the package under us.
std::vector<EFI_QUESTION_ID> Session::QuestionIds(bool currentFormOnly) const {
  std::vector<EFI_QUESTION_ID> ids;
  auto add = [&](const IfrForm& f) {
    for (const IfrStatement& s : f.statements)
      if (s.question && s.questionId) ids.push_back(s.questionId);
  };
  if (currentFormOnly) {
    if (const IfrForm* f = Form()) add(*f);
  } else {
    for (const IfrForm& f : FormSet().forms) add(f);
  }
  return ids;
}

void Session::OpenForm(EFI_FORM_ID id) {
  // The form goes on the stack before its callbacks run, because QuestionIds(true) and
  // FindQuestion work from the current form.
  formStack_.push_back(id);
  chosen_ = 0;
  chosenId_ = 0;
  EachCallbackQuestion(EFI_BROWSER_ACTION_FORM_OPEN);
  // RETRIEVE lets the driver supply the value shown, storage-less questions above all.
  for (EFI_QUESTION_ID qid : QuestionIds(true)) {
    const IfrStatement* q = FindQuestion(qid);
    // Rechecked for each id, as an earlier callback may have ended the session or removed the
    // question.
    if (done_ || !q || !(q->questionFlags & EFI_IFR_FLAG_CALLBACK)) continue;
    EFI_IFR_TYPE_VALUE value = CurrentValue(*q);
    EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
    // The question is looked up again after the callback, since the old pointer may be stale. Text
    // questions are skipped because their value does not fit in value.u64.
    if (!EFI_ERROR(CallBack(EFI_BROWSER_ACTION_RETRIEVE, qid, &value, &req)) && (q = FindQuestion(qid)) &&
        !IsTextQuestion(q->opcode))
      WriteValue(*q, value.u64 & WidthMask(*q));
  }
}

// Callers have checked that index is in range and the statement is not suppressed. An ordinary
// question is only marked as chosen; an action runs its callbacks, and a REF goes on to its
// target, after its callback if it has one.
EFI_STATUS Session::Select(size_t index) {
  const IfrStatement& s = Form()->statements[index];
  chosen_ = index;
  chosenId_ = s.questionId;
  const EFI_QUESTION_ID qid = s.questionId;
  const bool isRef = s.opcode == EFI_IFR_REF_OP;
  if (!s.question) return EFI_SUCCESS;
  // Where a REF leads is decided by the statement chosen, even when its callback rebuilds
  // the form under new question ids.
  const EFI_GUID refFormSet = s.refFormSet;
  const EFI_FORM_ID refFormId = s.refFormId;
  const EFI_STRING_ID refDevicePath = s.refDevicePath;
  // s is not used past the first callback: a callback may re-read the package.
  if (s.opcode == EFI_IFR_ACTION_OP || (isRef && (s.questionFlags & EFI_IFR_FLAG_CALLBACK))) {
    if (ConditionTrue(s.conditions, ConditionKind::GrayOut)) return EFI_ACCESS_DENIED;
    EFI_BROWSER_ACTION_REQUEST first = EFI_BROWSER_ACTION_REQUEST_NONE, second = EFI_BROWSER_ACTION_REQUEST_NONE;
    EFI_IFR_TYPE_VALUE value = CurrentValue(s);
    EFI_STATUS st = CallBack(EFI_BROWSER_ACTION_CHANGING, qid, &value, &first);
    // EFI_UNSUPPORTED counts as the driver having no objection. Other errors are kept in
    // lastError_ and stop a REF from being followed, though the driver's request is still carried
    // out.
    if (EFI_ERROR(st) && st != EFI_UNSUPPORTED) {
      lastError_ = st;
      Act(first);
      return st;
    }
    if (!isRef) {
      value = {};
      // The CHANGING callback may have altered the value or removed the question, so CHANGED gets
      // a fresh value, or zero if the question is gone.
      if (const IfrStatement* q = FindQuestion(qid)) value = CurrentValue(*q);
      CallBack(EFI_BROWSER_ACTION_CHANGED, qid, &value, &second);
    }
    // Requests wait until both callbacks have run. If the first one ends the session, Act ignores
    // the second, and a REF is not followed.
    Act(first);
    Act(second);
    if (!isRef || done_) return EFI_SUCCESS;
  }
  if (!isRef) return EFI_SUCCESS;
  const EFI_GUID zero{};
  // A device path, or a GUID that is neither zero nor this set's own, leads to another form set;
  // otherwise the target is a form in this one.
  if (refDevicePath || (!(refFormSet == zero) && !(refFormSet == setGuid_)))
    return OpenOtherSet(refFormSet, refFormId, refDevicePath);
  if (!refFormId || !FormSet().Form(refFormId)) return EFI_NOT_FOUND;
  OpenForm(refFormId);
  return EFI_SUCCESS;
}

// A REF to another form set: the package lists that have it (those of the driver whose
// device path is the REF's path text, when it gives one) shown by a nested SendForm.
EFI_STATUS Session::OpenOtherSet(EFI_GUID guid, EFI_FORM_ID formId, EFI_STRING_ID pathText) {
  EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
  UINTN size = 0;
  // This call only asks for the size; an answer other than EFI_BUFFER_TOO_SMALL means there are no
  // lists to search.
  if (db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return EFI_NOT_FOUND;
  // Held by the session: a run switched off inside the nested SendForm abandons this frame.
  std::vector<EFI_HII_HANDLE>& lists = otherLists_;
  lists.assign(size / sizeof(EFI_HII_HANDLE), nullptr);
  if (EFI_ERROR(db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, lists.data()))) return EFI_NOT_FOUND;
  if (pathText) {
    std::vector<uint8_t> want;
    EFI_STATUS s = PathFromText(Text(pathText), &want);
    if (EFI_ERROR(s)) return s;
    // Lists whose driver or device path cannot be found are dropped too, since they cannot be
    // shown to match.
    std::erase_if(lists, [&](EFI_HII_HANDLE h) {
      EFI_HANDLE driver = nullptr;
      void* dp = nullptr;
      if (EFI_ERROR(db->GetPackageListHandle(db, h, &driver)) || !driver ||
          EFI_ERROR(BootServices()->HandleProtocol(driver, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp)) || !dp)
        return true;
      return PathBytes(static_cast<const uint8_t*>(dp)) != want;
    });
  }
  if (lists.empty()) return EFI_NOT_FOUND;
  EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
  const EFI_GUID zero{};
  // A zero GUID is passed as null, leaving the choice of form set to Load. The call returns once
  // the nested session is over.
  EFI_STATUS s = BrowserSendForm(nullptr, lists.data(), lists.size(), guid == zero ? nullptr : &guid, formId, nullptr, &req);
  // A reset asked for in the nested set is carried outward, so FinalRequest of this session
  // reports it as well.
  if (req == EFI_BROWSER_ACTION_REQUEST_RESET) resetRequired_ = true;
  return s;
}

EFI_STATUS Session::PathFromText(const std::u16string& text, std::vector<uint8_t>* out) {
  void* iface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &iface)))
    return EFI_UNSUPPORTED;
  auto* fromText = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(iface);
  EFI_DEVICE_PATH_PROTOCOL* path = text.empty() ? nullptr : fromText->ConvertTextToDevicePath(text.c_str());
  if (!path) return EFI_INVALID_PARAMETER;
  *out = PathBytes(reinterpret_cast<const uint8_t*>(path));
  // The converter allocates the path from pool and leaves freeing it to the caller; out already
  // holds its own copy.
  BootServices()->FreePool(path);
  return out->empty() ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Carries out what a driver's callback asked for. It does nothing once the session is done, so a
// late request cannot close a form twice.
void Session::Act(EFI_BROWSER_ACTION_REQUEST req) {
  if (done_) return;
  switch (req) {
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      // Set before leaving, as this flag is all that FinalRequest looks at.
      resetRequired_ = true;
      Leave();
      break;
    // The three requests share one Commit, and the form stays open afterwards.
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      Commit();
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      Discard();
      Leave();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      // If the commit fails, the user stays on the form with the session still open.
      if (!EFI_ERROR(Commit())) ExitForm();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      Discard();
      ExitForm();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      Discard();
      break;
    default:
      break;
  }
}

// Back to the form this one was entered from; leaving the first form leaves the set.
void Session::ExitForm() {
  CloseForm();
  if (!formStack_.empty()) formStack_.pop_back();
  if (formStack_.empty()) {
    done_ = true;
    return;
  }
  const EFI_FORM_ID back = formStack_.back();
  // OpenForm pushes the id again, so it is popped first: from [1, 5] the stack goes to [1], then
  // empty, then [1]. The earlier form therefore gets its open and retrieve callbacks anew.
  formStack_.pop_back();
  OpenForm(back);
}

void Session::Leave() {
  // The form closes while it is still on the stack. Only the current form is closed; those beneath
  // it are dropped without a CloseForm.
  if (!formStack_.empty()) CloseForm();
  formStack_.clear();
  Discard();
  done_ = true;
}

}  // namespace emu::forms
