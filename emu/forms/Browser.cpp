// EFI_FORM_BROWSER2_PROTOCOL on the bench. One Session per SendForm (nested calls stack up);
// the session keeps the form set's record, a working and a saved copy of every store, and
// calls the driver's config access in the standard order. The scripted face drives it.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "emu/core/Machine.h"
#include "emu/forms/Forms.h"
#include "emu/forms/internal/ConfigText.h"
#include "emu/forms/PresenterFace.h"
#include "emu/forms/internal/Routing.h"
#include "emu/hii/Hii.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathFromText.h"

namespace emu::forms {

namespace {

struct Store {
  IfrVarStore def;
  std::u16string hdr;
  std::vector<uint8_t> edit, saved;
};

bool IsTextQuestion(UINT8 op) { return op == EFI_IFR_STRING_OP || op == EFI_IFR_PASSWORD_OP; }

bool ParseNumber(std::u16string_view t, uint64_t* v) {
  if (t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) return ParseHexNumber(t.substr(2), v);
  if (t.empty() || t.size() > 20) return false;
  uint64_t r = 0;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') return false;
    const uint64_t d = uint64_t(c - u'0');
    if (r > (UINT64_MAX - d) / 10) return false;
    r = r * 10 + d;
  }
  *v = r;
  return true;
}

// "YYYY-MM-DD" or "HH:MM:SS" packed as EFI_HII_DATE or EFI_HII_TIME lie in memory.
bool ParseDateTime(UINT8 op, std::u16string_view t, uint64_t* v) {
  const bool date = op == EFI_IFR_DATE_OP;
  const char16_t sep = date ? u'-' : u':';
  uint64_t f[3] = {};
  size_t field = 0, digits = 0;
  for (char16_t c : t) {
    if (c == sep) {
      if (!digits || ++field > 2) return false;
      digits = 0;
    } else if (c >= u'0' && c <= u'9' && digits < 4) {
      f[field] = f[field] * 10 + uint64_t(c - u'0');
      ++digits;
    } else {
      return false;
    }
  }
  if (field != 2 || !digits) return false;
  if (date) {
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31) return false;
    *v = f[0] | f[1] << 16 | f[2] << 24;
  } else {
    if (f[0] > 23 || f[1] > 59 || f[2] > 59) return false;
    *v = f[0] | f[1] << 8 | f[2] << 16;
  }
  return true;
}

UINT8 ValueType(const IfrStatement& q) {
  switch (q.opcode) {
    case EFI_IFR_CHECKBOX_OP: return EFI_IFR_TYPE_BOOLEAN;
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP: return UINT8(q.flags & EFI_IFR_NUMERIC_SIZE);
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: return EFI_IFR_TYPE_STRING;
    case EFI_IFR_DATE_OP: return EFI_IFR_TYPE_DATE;
    case EFI_IFR_TIME_OP: return EFI_IFR_TYPE_TIME;
    case EFI_IFR_REF_OP: return EFI_IFR_TYPE_REF;
    case EFI_IFR_ORDERED_LIST_OP: return EFI_IFR_TYPE_BUFFER;
    default: return EFI_IFR_TYPE_ACTION;
  }
}

class Session;
std::vector<Session*> gSessions;
EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE* handles, UINTN count,
                           EFI_GUID* formSetGuid, EFI_FORM_ID formId, const EFI_SCREEN_DESCRIPTOR*,
                           EFI_BROWSER_ACTION_REQUEST* actionRequest);
ScriptedFace gFace;

class Session final : public FormSession {
 public:
  explicit Session(int depth) : depth_(depth) {}

  EFI_STATUS Open(EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* guid, EFI_FORM_ID formId) {
    EFI_STATUS s = EFI_NOT_FOUND;
    for (UINTN i = 0; i < count && s == EFI_NOT_FOUND; ++i) s = Load(handles[i], guid);
    if (EFI_ERROR(s)) return s;
    EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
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
    OpenForm(formId ? formId : fs.forms[0].id);
    return EFI_SUCCESS;
  }

  // Leaves the form set if the face did not; unsubmitted changes are dropped.
  void Finish() {
    if (!done_) Leave();
  }
  EFI_BROWSER_ACTION_REQUEST FinalRequest() const {
    if (resetRequired_) return EFI_BROWSER_ACTION_REQUEST_RESET;
    return EFI_BROWSER_ACTION_REQUEST_NONE;
  }

  // BrowserCallback's view of the stores.
  Store* FindStore(const EFI_GUID* guid, const CHAR16* name) {
    for (Store& st : stores_) {
      if (guid && !(st.def.guid == *guid)) continue;
      if (name && st.def.name != std::u16string_view(name)) continue;
      return &st;
    }
    return nullptr;
  }

  // ---- FormSession

  const IfrFormSet& FormSet() const override { return pkg_.formSets[setIndex_]; }
  const std::vector<uint8_t>& PackageList() const override { return bytes_; }
  int Depth() const override { return depth_; }
  EFI_HII_HANDLE HiiHandle() const override { return hii_; }
  bool Done() const override { return done_; }
  void SetLanguage(const char* language) override { lang_ = language ? language : "en-US"; }

  std::u16string Text(EFI_STRING_ID id) const override {
    if (!id) return {};
    EFI_HII_STRING_PROTOCOL* strings = HiiStringProtocol();
    UINTN size = 0;
    if (strings->GetString(strings, lang_.c_str(), hii_, id, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
    std::u16string buf(size / sizeof(CHAR16), u'\0');
    if (EFI_ERROR(strings->GetString(strings, lang_.c_str(), hii_, id, buf.data(), &size, nullptr))) return {};
    buf.resize(std::char_traits<char16_t>::length(buf.c_str()));
    return buf;
  }

  std::vector<std::pair<EFI_FORM_ID, std::u16string>> Forms() const override {
    std::vector<std::pair<EFI_FORM_ID, std::u16string>> out;
    for (const IfrForm& f : FormSet().forms)
      if (!ConditionTrue(f.conditions, ConditionKind::Disable) && !ConditionTrue(f.conditions, ConditionKind::Suppress))
        out.emplace_back(f.id, Text(f.title));
    return out;
  }

  EFI_FORM_ID CurrentForm() const override { return formStack_.empty() ? 0 : formStack_.back(); }

  std::vector<StatementView> Statements() const override {
    std::vector<StatementView> out;
    const IfrForm* f = Form();
    if (!f) return out;
    for (size_t i = 0; i < f->statements.size(); ++i) {
      const IfrStatement& s = f->statements[i];
      StatementView v;
      v.index = i;
      v.opcode = s.opcode;
      v.questionId = s.questionId;
      v.prompt = Text(s.prompt);
      if (IsTextQuestion(s.opcode)) v.text = ReadText(s);
      else ReadValue(s, &v.value);
      v.suppressed = Suppressed(s);
      v.grayedOut = ConditionTrue(s.conditions, ConditionKind::GrayOut);
      v.readOnly = (s.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0;
      out.push_back(std::move(v));
    }
    return out;
  }

  EFI_STATUS GoToForm(EFI_FORM_ID id) override {
    if (done_) return EFI_NOT_READY;
    if (!FormSet().Form(id)) return EFI_NOT_FOUND;
    CloseForm();
    formStack_.pop_back();
    OpenForm(id);
    return EFI_SUCCESS;
  }

  EFI_STATUS Choose(std::u16string_view prompt) override {
    if (done_) return EFI_NOT_READY;
    const IfrForm* f = Form();
    for (size_t i = 0; f && i < f->statements.size(); ++i)
      if (!Suppressed(f->statements[i]) && Text(f->statements[i].prompt) == prompt) return Select(i);
    return EFI_NOT_FOUND;
  }

  EFI_STATUS ChooseId(EFI_QUESTION_ID id) override {
    if (done_) return EFI_NOT_READY;
    const IfrForm* f = Form();
    for (size_t i = 0; f && i < f->statements.size(); ++i)
      if (f->statements[i].question && f->statements[i].questionId == id && !Suppressed(f->statements[i]))
        return Select(i);
    return EFI_NOT_FOUND;
  }

  EFI_STATUS ChooseIndex(size_t index) override {
    if (done_) return EFI_NOT_READY;
    const IfrForm* f = Form();
    if (!f || index >= f->statements.size() || Suppressed(f->statements[index])) return EFI_NOT_FOUND;
    return Select(index);
  }

  bool OptionHidden(size_t statement, size_t option) const override {
    const IfrForm* f = Form();
    if (!f || statement >= f->statements.size() || option >= f->statements[statement].options.size()) return false;
    return Hidden(f->statements[statement].options[option]);
  }

  void Back() override {
    if (!done_) ExitForm();
  }

  EFI_STATUS Type(std::u16string_view text) override {
    if (done_) return EFI_NOT_READY;
    const IfrStatement* q = Chosen();
    if (!q || !q->question) return EFI_NOT_READY;
    if ((q->questionFlags & EFI_IFR_FLAG_READ_ONLY) || ConditionTrue(q->conditions, ConditionKind::GrayOut))
      return EFI_ACCESS_DENIED;
    uint64_t v = 0;
    if (q->opcode == EFI_IFR_CHECKBOX_OP) {
      if (text != u"0" && text != u"1") return EFI_INVALID_PARAMETER;
      v = text == u"1";
    } else if (q->opcode == EFI_IFR_NUMERIC_OP) {
      if (!ParseNumber(text, &v) || !InRange(*q, v)) return EFI_INVALID_PARAMETER;
    } else if (q->opcode == EFI_IFR_ONE_OF_OP) {
      if (!OptionValue(*q, text, &v)) return EFI_INVALID_PARAMETER;
    } else if (IsTextQuestion(q->opcode)) {
      if (text.size() < q->minimum || text.size() > q->maximum) return EFI_INVALID_PARAMETER;
      return ChangeText(*q, text);
    } else if (q->opcode == EFI_IFR_DATE_OP || q->opcode == EFI_IFR_TIME_OP) {
      if (!ParseDateTime(q->opcode, text, &v)) return EFI_INVALID_PARAMETER;
    } else {
      return EFI_UNSUPPORTED;
    }
    return ChangeNumber(*q, v);
  }

  EFI_STATUS Submit() override {
    if (done_) return EFI_NOT_READY;
    EFI_STATUS s = Commit();
    if (!EFI_ERROR(s)) EachCallbackQuestion(EFI_BROWSER_ACTION_SUBMITTED);
    return s;
  }

  void Discard() override {
    for (Store& st : stores_) st.edit = st.saved;
    pendingReset_ = false;
  }

  EFI_STATUS LoadDefaults(EFI_DEFAULT_ID id) override {
    if (done_) return EFI_NOT_READY;
    const EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_DEFAULT_STANDARD + id;
    for (EFI_QUESTION_ID qid : QuestionIds(false)) {
      const IfrStatement* q = FindQuestion(qid);
      if (!q || IsTextQuestion(q->opcode) || q->opcode == EFI_IFR_ACTION_OP || q->opcode == EFI_IFR_REF_OP) continue;
      uint64_t v = 0;
      bool have = QuestionDefault(*q, id, &v);
      // A driver may answer for its callback questions; EFI_UNSUPPORTED leaves the IFR default.
      if (q->questionFlags & EFI_IFR_FLAG_CALLBACK) {
        EFI_IFR_TYPE_VALUE value{};
        value.u64 = v;
        EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
        if (!EFI_ERROR(CallBack(action, qid, &value, &req))) {
          v = value.u64;
          have = true;
        }
        if (!(q = FindQuestion(qid))) continue;
      }
      if (have) WriteValue(*q, v);
    }
    return EFI_SUCCESS;
  }

  void Exit() override {
    if (!done_) Leave();
  }

  bool Changed() const override {
    for (const Store& st : stores_)
      if (st.edit != st.saved) return true;
    return false;
  }

  bool Value(EFI_QUESTION_ID id, uint64_t* value) const override {
    const IfrStatement* q = FindQuestion(id);
    return q && ReadValue(*q, value);
  }

  std::vector<uint8_t> StoreBytes(std::u16string_view name) const override {
    for (const Store& st : stores_)
      if (st.def.name == name) return st.edit;
    return {};
  }

  EFI_STATUS LastError() const override { return lastError_; }
  EFI_STRING_ID FailedCheck() const override { return failedCheck_; }

 private:
  static std::vector<uint8_t> PathBytes(const uint8_t* p) {
    size_t at = 0;
    // Paths on handles are trusted to end; the cap only keeps a broken one from running away.
    while (at < 64 * 1024) {
      const size_t len = size_t(p[at + 2]) | size_t(p[at + 3]) << 8;
      if (len < 4) return {};
      at += len;
      if (p[at - len] == END_DEVICE_PATH_TYPE && p[at - len + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
        return std::vector<uint8_t>(p, p + at);
    }
    return {};
  }

  // Exports and reads the handle's package list; EFI_NOT_FOUND when it lacks the form set.
  EFI_STATUS Load(EFI_HII_HANDLE hii, const EFI_GUID* guid) {
    std::vector<uint8_t> bytes;
    IfrPackage pkg;
    EFI_STATUS s = Export(hii, &bytes);
    if (!EFI_ERROR(s)) s = ReadPackageListForms(bytes.data(), bytes.size(), &pkg);
    if (EFI_ERROR(s)) return s == EFI_INVALID_PARAMETER ? EFI_NOT_FOUND : s;
    for (size_t i = 0; i < pkg.formSets.size(); ++i) {
      const IfrFormSet& fs = pkg.formSets[i];
      bool match = !guid || fs.guid == *guid;
      for (const EFI_GUID& c : fs.classGuids) match = match || c == *guid;
      if (!match) continue;
      hii_ = hii;
      setGuid_ = fs.guid;
      setIndex_ = i;
      bytes_ = std::move(bytes);
      pkg_ = std::move(pkg);
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS Export(EFI_HII_HANDLE hii, std::vector<uint8_t>* out) {
    EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
    UINTN size = 0;
    EFI_STATUS s = db->ExportPackageLists(db, hii, &size, nullptr);
    if (s != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(s) ? s : EFI_NOT_FOUND;
    out->assign(size, 0);
    return db->ExportPackageLists(db, hii, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out->data()));
  }

  // Re-reads the form set when its package list changed (a callback may update it).
  void Refresh() {
    std::vector<uint8_t> bytes;
    if (EFI_ERROR(Export(hii_, &bytes))) {
      Drop();
      return;
    }
    if (bytes == bytes_) return;
    IfrPackage pkg;
    if (EFI_ERROR(ReadPackageListForms(bytes.data(), bytes.size(), &pkg))) return;  // keep what we had
    bool found = false;
    for (size_t i = 0; i < pkg.formSets.size() && !found; ++i)
      if (pkg.formSets[i].guid == setGuid_) {
        setIndex_ = i;
        found = true;
      }
    if (!found) {
      Drop();
      return;
    }
    bytes_ = std::move(bytes);
    pkg_ = std::move(pkg);
    AddStores();
    while (!formStack_.empty() && !FormSet().Form(formStack_.back())) formStack_.pop_back();
    if (formStack_.empty()) done_ = true;
    // The chosen question keeps its id; its place in the form may have moved.
    const IfrForm* f = Form();
    for (size_t i = 0; f && i < f->statements.size(); ++i)
      if (f->statements[i].question && f->statements[i].questionId == chosenId_) chosen_ = i;
  }

  // The form set went away under us: nothing is left to show.
  void Drop() {
    formStack_.clear();
    done_ = true;
  }

  void AddStores() {
    for (const IfrVarStore& v : FormSet().varStores) {
      if (v.kind != VarStoreKind::Buffer && v.kind != VarStoreKind::Efi) continue;
      if (FindStore(&v.guid, v.name.c_str())) continue;
      Store st;
      st.def = v;
      st.hdr = BuildConfigHdr(v.guid, v.name, path_.data(), path_.size());
      st.edit.assign(v.size, 0);
      stores_.push_back(std::move(st));
      LoadStore(stores_.back());
    }
  }

  // Defaults first, then what the driver (or the variable) holds.
  void LoadStore(Store& st) {
    for (const IfrForm& f : FormSet().forms)
      for (const IfrStatement& q : f.statements) {
        uint64_t v = 0;
        if (q.question && q.varStoreId == st.def.id && QuestionDefault(q, 0, &v)) WriteBytes(st, q, v);
      }
    if (st.def.kind == VarStoreKind::Efi) {
      UINTN size = st.edit.size();
      std::vector<uint8_t> data(size);
      UINT32 attributes = 0;
      if (!EFI_ERROR(RuntimeServices()->GetVariable(st.def.name.c_str(), &st.def.guid, &attributes, &size,
                                                    data.data())) && size == st.edit.size())
        st.edit = data;
    } else {
      std::u16string results;
      size_t at = 0;
      ConfigHdr hdr;
      ParseConfigHdr(st.hdr, 0, &hdr);
      EFI_STATUS s = ExtractSection(st.hdr, hdr, &results, &at);
      if (!EFI_ERROR(s)) s = ApplyResponse(st, results);
      if (EFI_ERROR(s)) lastError_ = s;
    }
    st.saved = st.edit;
  }

  // Writes the section of a response that belongs to the store into its working copy.
  static EFI_STATUS ApplyResponse(Store& st, std::u16string_view resp) {
    std::vector<ConfigSection> secs;
    size_t at = 0;
    if (!ParseMultiConfig(resp, &secs, &at)) return EFI_INVALID_PARAMETER;
    for (const ConfigSection& sec : secs) {
      const bool alt = !sec.pairs.empty() && sec.pairs[0].key == u"ALTCFG";
      if (alt || !sec.hdr.guidValid || !(sec.hdr.guid == st.def.guid) || sec.hdr.name != st.def.name) continue;
      std::vector<uint8_t> copy = st.edit;
      size_t size = copy.size();
      EFI_STATUS s = ConfigToBlockText(resp.substr(sec.hdr.begin, sec.end - sec.hdr.begin), copy.data(), &size, &at);
      if (EFI_ERROR(s)) return s;
      st.edit = std::move(copy);
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  // Submits every changed store, unless a NO_SUBMIT_IF or INCONSISTENT_IF holds.
  EFI_STATUS Commit() {
    failedCheck_ = 0;
    for (EFI_QUESTION_ID qid : QuestionIds(false))
      if (const IfrStatement* q = FindQuestion(qid))
        if (CheckHolds(*q, EFI_IFR_NO_SUBMIT_IF_OP) || CheckHolds(*q, EFI_IFR_INCONSISTENT_IF_OP))
          return EFI_INVALID_PARAMETER;
    for (Store& st : stores_) {
      if (st.edit == st.saved) continue;
      EFI_STATUS s = EFI_SUCCESS;
      if (st.def.kind == VarStoreKind::Efi) {
        s = RuntimeServices()->SetVariable(st.def.name.c_str(), &st.def.guid, st.def.attributes, st.edit.size(),
                                           st.edit.data());
      } else {
        std::u16string request = st.hdr + u"&OFFSET=0&WIDTH=", resp;
        AppendHexNumber(request, st.edit.size());
        size_t at = 0;
        s = BlockToConfigText(request, st.edit.data(), st.edit.size(), &resp, &at);
        EFI_STRING progress = nullptr;
        if (!EFI_ERROR(s)) s = ConfigRoutingProtocol()->RouteConfig(ConfigRoutingProtocol(), resp.c_str(), &progress);
      }
      if (EFI_ERROR(s)) {
        lastError_ = s;
        return s;
      }
      st.saved = st.edit;
    }
    if (pendingReset_) resetRequired_ = true;
    pendingReset_ = false;
    return EFI_SUCCESS;
  }

  // ---- forms and callbacks

  const IfrForm* Form() const { return formStack_.empty() ? nullptr : FormSet().Form(formStack_.back()); }

  const IfrStatement* Chosen() const {
    const IfrForm* f = Form();
    if (!f || chosen_ >= f->statements.size()) return nullptr;
    const IfrStatement* s = &f->statements[chosen_];
    return s->question && s->questionId == chosenId_ ? s : nullptr;
  }

  const IfrStatement* FindQuestion(EFI_QUESTION_ID id) const {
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
  std::vector<EFI_QUESTION_ID> QuestionIds(bool currentFormOnly) const {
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

  void OpenForm(EFI_FORM_ID id) {
    formStack_.push_back(id);
    chosen_ = 0;
    chosenId_ = 0;
    EachCallbackQuestion(EFI_BROWSER_ACTION_FORM_OPEN);
    // RETRIEVE lets the driver supply the value shown, storage-less questions above all.
    for (EFI_QUESTION_ID qid : QuestionIds(true)) {
      const IfrStatement* q = FindQuestion(qid);
      if (done_ || !q || !(q->questionFlags & EFI_IFR_FLAG_CALLBACK)) continue;
      EFI_IFR_TYPE_VALUE value = CurrentValue(*q);
      EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
      if (!EFI_ERROR(CallBack(EFI_BROWSER_ACTION_RETRIEVE, qid, &value, &req)) && (q = FindQuestion(qid)) &&
          !IsTextQuestion(q->opcode))
        WriteValue(*q, value.u64 & WidthMask(*q));
    }
  }

  void CloseForm() { EachCallbackQuestion(EFI_BROWSER_ACTION_FORM_CLOSE); }

  // FORM_OPEN, FORM_CLOSE and SUBMITTED go to every callback question of the form,
  // suppressed ones included; their action requests are not acted on.
  void EachCallbackQuestion(EFI_BROWSER_ACTION action) {
    for (EFI_QUESTION_ID qid : QuestionIds(true)) {
      const IfrStatement* q = FindQuestion(qid);
      if (!q || !(q->questionFlags & EFI_IFR_FLAG_CALLBACK)) continue;
      EFI_IFR_TYPE_VALUE value = CurrentValue(*q);
      EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
      CallBack(action, qid, &value, &req);
    }
  }

  EFI_STATUS CallBack(EFI_BROWSER_ACTION action, EFI_QUESTION_ID qid, EFI_IFR_TYPE_VALUE* value,
                      EFI_BROWSER_ACTION_REQUEST* req) {
    const IfrStatement* q = FindQuestion(qid);
    if (!access_ || !access_->Callback || !q) return EFI_UNSUPPORTED;
    // Buffer values (ordered lists) are the buffer itself; give room for the widest.
    std::vector<uint8_t> buf(sizeof(EFI_IFR_TYPE_VALUE) + q->width, 0);
    std::memcpy(buf.data(), value, sizeof *value);
    const UINT8 type = ValueType(*q);
    EFI_STATUS s = access_->Callback(access_, action, qid, type, reinterpret_cast<EFI_IFR_TYPE_VALUE*>(buf.data()), req);
    std::memcpy(value, buf.data(), sizeof *value);
    Refresh();
    return s;
  }

  EFI_IFR_TYPE_VALUE CurrentValue(const IfrStatement& q) const {
    EFI_IFR_TYPE_VALUE v{};
    uint64_t n = 0;
    if (q.opcode == EFI_IFR_ACTION_OP) v.string = q.textTwo;
    else if (q.opcode == EFI_IFR_REF_OP) {
      v.ref.FormId = q.refFormId;
      v.ref.QuestionId = q.refQuestionId;
      v.ref.FormSetGuid = q.refFormSet;
      v.ref.DevicePath = q.refDevicePath;
    } else if (!IsTextQuestion(q.opcode) && ReadValue(q, &n)) {
      v.u64 = n;
    }
    return v;
  }

  // CHANGING may refuse (any error but EFI_UNSUPPORTED) or adjust the value; then the value
  // is stored and CHANGED follows. Action requests are acted on after both.
  EFI_STATUS ChangeNumber(const IfrStatement& question, uint64_t v) {
    const EFI_QUESTION_ID qid = question.questionId;
    const bool callback = question.questionFlags & EFI_IFR_FLAG_CALLBACK;
    const bool reset = question.questionFlags & EFI_IFR_FLAG_RESET_REQUIRED;
    EFI_BROWSER_ACTION_REQUEST first = EFI_BROWSER_ACTION_REQUEST_NONE, second = EFI_BROWSER_ACTION_REQUEST_NONE;
    EFI_IFR_TYPE_VALUE value{};
    value.u64 = v;
    if (callback) {
      EFI_STATUS s = CallBack(EFI_BROWSER_ACTION_CHANGING, qid, &value, &first);
      if (EFI_ERROR(s) && s != EFI_UNSUPPORTED) {
        lastError_ = s;
        Act(first);
        return s;
      }
    }
    const IfrStatement* q = FindQuestion(qid);
    if (!q) return EFI_NOT_FOUND;
    uint64_t old = 0;
    const bool hadOld = ReadValue(*q, &old);
    WriteValue(*q, value.u64 & WidthMask(*q));
    failedCheck_ = 0;
    if (CheckHolds(*q, EFI_IFR_INCONSISTENT_IF_OP)) {
      if (hadOld) WriteValue(*q, old);
      Act(first);
      return EFI_INVALID_PARAMETER;
    }
    if (reset) pendingReset_ = true;
    if (callback) {
      value = CurrentValue(*q);
      CallBack(EFI_BROWSER_ACTION_CHANGED, qid, &value, &second);
    }
    Act(first);
    Act(second);
    return EFI_SUCCESS;
  }

  // Texts reach the driver as a string id: the text goes into the form set's package list.
  EFI_STATUS ChangeText(const IfrStatement& question, std::u16string_view text) {
    const EFI_QUESTION_ID qid = question.questionId;
    const bool callback = question.questionFlags & EFI_IFR_FLAG_CALLBACK;
    EFI_BROWSER_ACTION_REQUEST first = EFI_BROWSER_ACTION_REQUEST_NONE, second = EFI_BROWSER_ACTION_REQUEST_NONE;
    if (callback) {
      EFI_HII_STRING_PROTOCOL* strings = HiiStringProtocol();
      EFI_IFR_TYPE_VALUE value{};
      const std::u16string copy(text);
      EFI_STATUS s = strings->NewString(strings, hii_, &value.string, lang_.c_str(), nullptr, copy.c_str(), nullptr);
      if (!EFI_ERROR(s)) s = CallBack(EFI_BROWSER_ACTION_CHANGING, qid, &value, &first);
      if (EFI_ERROR(s) && s != EFI_UNSUPPORTED) {
        lastError_ = s;
        Act(first);
        return s;
      }
    }
    const IfrStatement* q = FindQuestion(qid);
    if (!q) return EFI_NOT_FOUND;
    WriteText(*q, text);
    if (callback) {
      EFI_IFR_TYPE_VALUE value{};
      CallBack(EFI_BROWSER_ACTION_CHANGED, qid, &value, &second);
    }
    Act(first);
    Act(second);
    return EFI_SUCCESS;
  }

  EFI_STATUS Select(size_t index) {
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
      if (EFI_ERROR(st) && st != EFI_UNSUPPORTED) {
        lastError_ = st;
        Act(first);
        return st;
      }
      if (!isRef) {
        value = {};
        if (const IfrStatement* q = FindQuestion(qid)) value = CurrentValue(*q);
        CallBack(EFI_BROWSER_ACTION_CHANGED, qid, &value, &second);
      }
      Act(first);
      Act(second);
      if (!isRef || done_) return EFI_SUCCESS;
    }
    if (!isRef) return EFI_SUCCESS;
    const EFI_GUID zero{};
    if (refDevicePath || (!(refFormSet == zero) && !(refFormSet == setGuid_)))
      return OpenOtherSet(refFormSet, refFormId, refDevicePath);
    if (!refFormId || !FormSet().Form(refFormId)) return EFI_NOT_FOUND;
    OpenForm(refFormId);
    return EFI_SUCCESS;
  }

  // A REF to another form set: the package lists that have it (those of the driver whose
  // device path is the REF's path text, when it gives one) shown by a nested SendForm.
  EFI_STATUS OpenOtherSet(EFI_GUID guid, EFI_FORM_ID formId, EFI_STRING_ID pathText) {
    EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
    UINTN size = 0;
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
    EFI_STATUS s = SendForm(nullptr, lists.data(), lists.size(), guid == zero ? nullptr : &guid, formId, nullptr, &req);
    if (req == EFI_BROWSER_ACTION_REQUEST_RESET) resetRequired_ = true;
    return s;
  }

  static EFI_STATUS PathFromText(const std::u16string& text, std::vector<uint8_t>* out) {
    void* iface = nullptr;
    if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &iface)))
      return EFI_UNSUPPORTED;
    auto* fromText = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(iface);
    EFI_DEVICE_PATH_PROTOCOL* path = text.empty() ? nullptr : fromText->ConvertTextToDevicePath(text.c_str());
    if (!path) return EFI_INVALID_PARAMETER;
    *out = PathBytes(reinterpret_cast<const uint8_t*>(path));
    BootServices()->FreePool(path);
    return out->empty() ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }

  // A check of the question's (INCONSISTENT_IF, NO_SUBMIT_IF) whose expression holds.
  bool CheckHolds(const IfrStatement& q, UINT8 opcode) {
    for (const IfrCheck& c : q.checks) {
      if (c.opcode != opcode) continue;
      bool r = false;
      auto valueOf = [this](EFI_QUESTION_ID id, uint64_t* v) { return Value(id, v); };
      if (EvaluateExpression(c.expr, valueOf, &r) && r) {
        failedCheck_ = c.error;
        return true;
      }
    }
    return false;
  }

  void Act(EFI_BROWSER_ACTION_REQUEST req) {
    if (done_) return;
    switch (req) {
      case EFI_BROWSER_ACTION_REQUEST_RESET:
        resetRequired_ = true;
        Leave();
        break;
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
  void ExitForm() {
    CloseForm();
    if (!formStack_.empty()) formStack_.pop_back();
    if (formStack_.empty()) {
      done_ = true;
      return;
    }
    const EFI_FORM_ID back = formStack_.back();
    formStack_.pop_back();
    OpenForm(back);
  }

  void Leave() {
    if (!formStack_.empty()) CloseForm();
    formStack_.clear();
    Discard();
    done_ = true;
  }

  // ---- values

  bool ConditionTrue(const std::vector<size_t>& conditions, ConditionKind kind) const {
    for (size_t c : conditions) {
      if (c >= FormSet().conditions.size() || FormSet().conditions[c].kind != kind) continue;
      bool r = false;
      auto valueOf = [this](EFI_QUESTION_ID id, uint64_t* v) { return Value(id, v); };
      if (EvaluateExpression(FormSet().conditions[c].expr, valueOf, &r) && r) return true;
    }
    return false;
  }

  bool Hidden(const IfrOption& o) const {
    for (size_t c : o.conditions)
      if (ConditionTrue({c}, ConditionKind::Suppress) || ConditionTrue({c}, ConditionKind::Disable)) return true;
    return false;
  }

  bool Suppressed(const IfrStatement& s) const {
    return ConditionTrue(s.conditions, ConditionKind::Suppress) || ConditionTrue(s.conditions, ConditionKind::Disable);
  }

  static uint64_t WidthMask(const IfrStatement& q) {
    return q.width >= 8 || q.width == 0 ? ~uint64_t(0) : (uint64_t(1) << (8 * q.width)) - 1;
  }

  static bool InRange(const IfrStatement& q, uint64_t v) {
    if (v > WidthMask(q)) return false;
    if (q.minimum == 0 && q.maximum == 0) return true;
    return v >= q.minimum && v <= q.maximum;
  }

  bool OptionValue(const IfrStatement& q, std::u16string_view text, uint64_t* v) const {
    uint64_t n = 0;
    const bool number = ParseNumber(text, &n);
    for (const IfrOption& o : q.options) {
      if (Hidden(o)) continue;
      if (Text(o.text) == text || (number && o.value == n)) {
        *v = o.value;
        return true;
      }
    }
    return false;
  }

  Store* StoreOf(const IfrStatement& q) {
    for (Store& st : stores_)
      if (st.def.id == q.varStoreId) return &st;
    return nullptr;
  }
  const Store* StoreOf(const IfrStatement& q) const { return const_cast<Session*>(this)->StoreOf(q); }

  static bool Fits(const Store& st, const IfrStatement& q) {
    return q.width && size_t(q.varInfo) + q.width <= st.edit.size();
  }

  bool ReadValue(const IfrStatement& q, uint64_t* v) const {
    if (!q.question) return false;
    if (!q.varStoreId) {
      auto it = free_.find(q.questionId);
      *v = it == free_.end() ? 0 : it->second;
      return true;
    }
    const Store* st = StoreOf(q);
    if (!st || !Fits(*st, q)) return false;
    uint64_t r = 0;
    for (size_t i = 0; i < q.width && i < 8; ++i) r |= uint64_t(st->edit[q.varInfo + i]) << (8 * i);
    *v = r;
    return true;
  }

  static void WriteBytes(Store& st, const IfrStatement& q, uint64_t v) {
    if (!Fits(st, q) || IsTextQuestion(q.opcode) || q.width > 8) return;
    for (size_t i = 0; i < q.width; ++i) st.edit[q.varInfo + i] = uint8_t(v >> (8 * i));
  }

  void WriteValue(const IfrStatement& q, uint64_t v) {
    if (!q.varStoreId) {
      free_[q.questionId] = v;
      return;
    }
    if (Store* st = StoreOf(q)) WriteBytes(*st, q, v);
  }

  std::u16string ReadText(const IfrStatement& q) const {
    const Store* st = StoreOf(q);
    std::u16string t;
    if (!st || !Fits(*st, q)) return t;
    for (size_t i = 0; i + 1 < q.width; i += 2) {
      const char16_t c = char16_t(st->edit[q.varInfo + i] | st->edit[q.varInfo + i + 1] << 8);
      if (!c) break;
      t.push_back(c);
    }
    return t;
  }

  void WriteText(const IfrStatement& q, std::u16string_view text) {
    Store* st = StoreOf(q);
    if (!st || !Fits(*st, q)) return;
    for (size_t i = 0; i + 1 < q.width; i += 2) {
      const char16_t c = i / 2 < text.size() ? text[i / 2] : 0;
      st->edit[q.varInfo + i] = uint8_t(c);
      st->edit[q.varInfo + i + 1] = uint8_t(c >> 8);
    }
  }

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
};

std::vector<std::unique_ptr<Session>> gOwned;

EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE* handles, UINTN count,
                           EFI_GUID* formSetGuid, EFI_FORM_ID formId, const EFI_SCREEN_DESCRIPTOR* screen,
                           EFI_BROWSER_ACTION_REQUEST* actionRequest) {
  EnterService("FormBrowser2.SendForm", TPL_HIGH_LEVEL);
  if (!handles || !count) return EFI_INVALID_PARAMETER;
  if (actionRequest) *actionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Owned here rather than on the stack: a run switched off while a face waits for a key
  // abandons this frame.
  gOwned.push_back(std::make_unique<Session>(int(gSessions.size() + 1)));
  Session* session = gOwned.back().get();
  gSessions.push_back(session);
  EFI_STATUS s = session->Open(handles, count, formSetGuid, formId);
  if (!EFI_ERROR(s)) {
    // A copy: the face may replace itself while it runs.
    ScriptedFace face = gFace;
    if (face && !session->Done()) face(*session);
    else if (!face && !session->Done()) RunPresenterFace(*session, screen);
    session->Finish();
    if (actionRequest) *actionRequest = session->FinalRequest();
  }
  gSessions.pop_back();
  gOwned.pop_back();
  return s;
}

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* size, EFI_STRING data, BOOLEAN retrieve,
                                  const EFI_GUID* guid, const CHAR16* name) {
  EnterService("FormBrowser2.BrowserCallback", TPL_HIGH_LEVEL);
  if (!size) return EFI_INVALID_PARAMETER;
  // The innermost form set that has the store: a nested SendForm may show another set.
  Store* st = nullptr;
  for (size_t i = gSessions.size(); i-- > 0 && !st;) st = gSessions[i]->FindStore(guid, name);
  if (!st) return EFI_NOT_FOUND;
  if (retrieve) {
    const std::u16string body = BlockBody(st->edit.data(), st->edit.size());
    const UINTN needed = (body.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!data) return EFI_INVALID_PARAMETER;
    std::memcpy(data, body.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  // A size of 0 means up to the terminator; otherwise no further than size bytes.
  size_t n = 0;
  const size_t max = *size ? *size / sizeof(CHAR16) : SIZE_MAX;
  while (n < max && data[n]) ++n;
  const std::u16string resp = st->hdr + u"&" + std::u16string(data, n);
  std::vector<uint8_t> copy = st->edit;
  size_t blockSize = copy.size(), at = 0;
  if (EFI_ERROR(ConfigToBlockText(resp, copy.data(), &blockSize, &at))) return EFI_INVALID_PARAMETER;
  st->edit = std::move(copy);
  return EFI_SUCCESS;
}

EFI_FORM_BROWSER2_PROTOCOL gBrowser = {SendForm, BrowserCallback};

}  // namespace

void SetScriptedFace(ScriptedFace face) { gFace = std::move(face); }

}  // namespace emu::forms

namespace emu {

EFI_FORM_BROWSER2_PROTOCOL* FormBrowserProtocol() { return &forms::gBrowser; }

void InstallFormsServices(bool browserExtras) {
  forms::gSessions.clear();
  forms::gOwned.clear();
  forms::ResetPresenterFace(browserExtras);
  EFI_BOOT_SERVICES* bs = BootServices();
  EFI_HANDLE routing = nullptr, browser = nullptr;
  bs->InstallProtocolInterface(&routing, &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               ConfigRoutingProtocol());
  bs->InstallProtocolInterface(&browser, &EFI_FORM_BROWSER2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, FormBrowserProtocol());
}

}  // namespace emu
