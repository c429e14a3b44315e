// The session's stores: a working and a saved copy of every buffer and EFI variable store,
// loaded from defaults and the driver, submitted through config routing.
#include <cstring>
#include <string>

#include "emu/core/Machine.h"
#include "emu/forms/internal/ConfigText.h"
#include "emu/forms/internal/Routing.h"
#include "emu/forms/internal/Session.h"
#include "emu/hii/Hii.h"

namespace emu::forms {

// BrowserCallback's view of the stores.
Store* Session::FindStore(const EFI_GUID* guid, const CHAR16* name) {
  // A null guid or name matches any store, so with both null the first store is returned.
  for (Store& st : stores_) {
    if (guid && !(st.def.guid == *guid)) continue;
    if (name && st.def.name != std::u16string_view(name)) continue;
    return &st;
  }
  return nullptr;
}

// SUBMITTED is sent only once the whole commit has succeeded; a failed check or store ends the
// call before the drivers hear of it.
EFI_STATUS Session::Submit() {
  if (done_) return EFI_NOT_READY;
  EFI_STATUS s = Commit();
  if (!EFI_ERROR(s)) EachCallbackQuestion(EFI_BROWSER_ACTION_SUBMITTED);
  return s;
}

// Only the stores go back to their saved copies. Values of questions without a store live in free_
// and stay as they are.
void Session::Discard() {
  for (Store& st : stores_) st.edit = st.saved;
  pendingReset_ = false;
}

EFI_STATUS Session::LoadDefaults(EFI_DEFAULT_ID id) {
  if (done_) return EFI_NOT_READY;
  // The action codes for defaults run parallel to the default ids: id 0 gives DEFAULT_STANDARD, id
  // 1 the manufacturing action right after it.
  const EFI_BROWSER_ACTION action = EFI_BROWSER_ACTION_DEFAULT_STANDARD + id;
  for (EFI_QUESTION_ID qid : QuestionIds(false)) {
    const IfrStatement* q = FindQuestion(qid);
    // Texts, actions and references have no single number to write.
    if (!q || IsTextQuestion(q->opcode) || q->opcode == EFI_IFR_ACTION_OP || q->opcode == EFI_IFR_REF_OP) continue;
    uint64_t v = 0;
    bool have = QuestionDefault(*q, id, &v);
    // A driver may answer for its callback questions; EFI_UNSUPPORTED leaves the IFR default.
    if (q->questionFlags & EFI_IFR_FLAG_CALLBACK) {
      EFI_IFR_TYPE_VALUE value{};
      value.u64 = v;
      EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
      // Any error, not just EFI_UNSUPPORTED, leaves v and have as the form set's own default made
      // them.
      if (!EFI_ERROR(CallBack(action, qid, &value, &req))) {
        v = value.u64;
        have = true;
      }
      // The callback may have replaced the form set, so q has to be fetched again before it is
      // written through.
      if (!(q = FindQuestion(qid))) continue;
    }
    // A question with no default from either source keeps its present value. The write reaches
    // only the working copy; Submit is still needed to pass it on.
    if (have) WriteValue(*q, v);
  }
  return EFI_SUCCESS;
}

// Compares the stores only, so a change to a question without a store does not count.
bool Session::Changed() const {
  for (const Store& st : stores_)
    if (st.edit != st.saved) return true;
  return false;
}

// The lookup that check and condition expressions use for their operands; false means that the
// question or its storage is missing.
bool Session::Value(EFI_QUESTION_ID id, uint64_t* value) const {
  const IfrStatement* q = FindQuestion(id);
  return q && ReadValue(*q, value);
}

// Returns the working copy, with edits not yet submitted, of the first store of that name; an
// unknown name gives an empty vector.
std::vector<uint8_t> Session::StoreBytes(std::u16string_view name) const {
  for (const Store& st : stores_)
    if (st.def.name == name) return st.edit;
  return {};
}

// Exports and reads the handle's package list; EFI_NOT_FOUND when it lacks the form set.
EFI_STATUS Session::Load(EFI_HII_HANDLE hii, const EFI_GUID* guid) {
  std::vector<uint8_t> bytes;
  IfrPackage pkg;
  EFI_STATUS s = Export(hii, &bytes);
  if (!EFI_ERROR(s)) s = ReadPackageListForms(bytes.data(), bytes.size(), &pkg);
  // A package list refused as invalid is reported as not found, like one that lacks the form set.
  if (EFI_ERROR(s)) return s == EFI_INVALID_PARAMETER ? EFI_NOT_FOUND : s;
  for (size_t i = 0; i < pkg.formSets.size(); ++i) {
    const IfrFormSet& fs = pkg.formSets[i];
    // A null guid accepts the first form set. In that case match is already true, so the loop
    // below never reads through the null pointer.
    bool match = !guid || fs.guid == *guid;
    for (const EFI_GUID& c : fs.classGuids) match = match || c == *guid;
    if (!match) continue;
    hii_ = hii;
    // The guid is copied before pkg is moved, because fs refers into it. Members are set only
    // after a match, so a failed load leaves the session as it was.
    setGuid_ = fs.guid;
    setIndex_ = i;
    bytes_ = std::move(bytes);
    pkg_ = std::move(pkg);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Session::Export(EFI_HII_HANDLE hii, std::vector<uint8_t>* out) {
  EFI_HII_DATABASE_PROTOCOL* db = HiiDatabaseProtocol();
  // The first call passes no buffer and is expected to fail with the size needed. Plain success at
  // size 0 means there is nothing to export, which is turned into EFI_NOT_FOUND.
  UINTN size = 0;
  EFI_STATUS s = db->ExportPackageLists(db, hii, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(s) ? s : EFI_NOT_FOUND;
  out->assign(size, 0);
  return db->ExportPackageLists(db, hii, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out->data()));
}

// Re-reads the form set when its package list changed (a callback may update it).
void Session::Refresh() {
  std::vector<uint8_t> bytes;
  // If the list can no longer be exported, the session ends.
  if (EFI_ERROR(Export(hii_, &bytes))) {
    Drop();
    return;
  }
  // Equal bytes mean that nothing changed, so the statements stay where they are and no parsing is
  // needed. CallBack comes here after each callback, which makes this the usual way out.
  if (bytes == bytes_) return;
  IfrPackage pkg;
  if (EFI_ERROR(ReadPackageListForms(bytes.data(), bytes.size(), &pkg))) return;  // keep what we had
  bool found = false;
  for (size_t i = 0; i < pkg.formSets.size() && !found; ++i)
    if (pkg.formSets[i].guid == setGuid_) {
      // The form set is recognised by its guid; its place in the list may have shifted.
      setIndex_ = i;
      found = true;
    }
  if (!found) {
    Drop();
    return;
  }
  bytes_ = std::move(bytes);
  pkg_ = std::move(pkg);
  // Only stores not yet known are added, so edits in the existing ones survive the update.
  AddStores();
  while (!formStack_.empty() && !FormSet().Form(formStack_.back())) formStack_.pop_back();
  // Forms that no longer exist were taken off the top of the stack until one was found that does.
  // With none left the session is over.
  if (formStack_.empty()) done_ = true;
  // The chosen question keeps its id; its place in the form may have moved.
  const IfrForm* f = Form();
  for (size_t i = 0; f && i < f->statements.size(); ++i)
    if (f->statements[i].question && f->statements[i].questionId == chosenId_) chosen_ = i;
}

// The form set went away under us: nothing is left to show.
void Session::Drop() {
  formStack_.clear();
  // With done_ set, Type, TypeBytes, Submit and LoadDefaults answer EFI_NOT_READY.
  done_ = true;
}

void Session::AddStores() {
  for (const IfrVarStore& v : FormSet().varStores) {
    if (v.kind != VarStoreKind::Buffer && v.kind != VarStoreKind::Efi) continue;
    // A store counts as known by guid and name together, which is what keeps a second pass from
    // loading it again over the user's edits.
    if (FindStore(&v.guid, v.name.c_str())) continue;
    Store st;
    st.def = v;
    st.hdr = BuildConfigHdr(v.guid, v.name, path_.data(), path_.size());
    st.edit.assign(v.size, 0);
    stores_.push_back(std::move(st));
    // The store is loaded in its final place in the vector. Adding one may move the others, so
    // Store pointers must not be held across a refresh.
    LoadStore(stores_.back());
  }
}

// Defaults first, then what the driver (or the variable) holds.
void Session::LoadStore(Store& st) {
  for (const IfrForm& f : FormSet().forms)
    for (const IfrStatement& q : f.statements) {
      uint64_t v = 0;
      // Default id 0 is the standard one. Writing straight into st avoids a lookup by store id.
      if (q.question && q.varStoreId == st.def.id && QuestionDefault(q, 0, &v)) WriteBytes(st, q, v);
    }
  if (st.def.kind == VarStoreKind::Efi) {
    UINTN size = st.edit.size();
    std::vector<uint8_t> data(size);
    UINT32 attributes = 0;
    // The variable is taken only if its size matches the store exactly; otherwise the defaults
    // stand, and no error is recorded.
    if (!EFI_ERROR(RuntimeServices()->GetVariable(st.def.name.c_str(), &st.def.guid, &attributes, &size,
                                                  data.data())) && size == st.edit.size())
      st.edit = data;
  } else {
    std::u16string results;
    size_t at = 0;
    ConfigHdr hdr;
    ParseConfigHdr(st.hdr, 0, &hdr);
    // The request is the bare header with no blocks named, which asks the driver for the whole
    // store.
    EFI_STATUS s = ExtractSection(st.hdr, hdr, &results, &at);
    if (!EFI_ERROR(s)) s = ApplyResponse(st, results);
    // A failure is remembered but does not stop the session, which goes on with the defaults.
    if (EFI_ERROR(s)) lastError_ = s;
  }
  // Both copies start out equal, so a fresh store does not count as changed even when it holds
  // nothing but defaults.
  st.saved = st.edit;
}

// Writes the section of a response that belongs to the store into its working copy.
EFI_STATUS Session::ApplyResponse(Store& st, std::u16string_view resp) {
  std::vector<ConfigSection> secs;
  size_t at = 0;
  if (!ParseMultiConfig(resp, &secs, &at)) return EFI_INVALID_PARAMETER;
  for (const ConfigSection& sec : secs) {
    // A section that opens with ALTCFG carries alternative defaults, not the present
    // configuration.
    const bool alt = !sec.pairs.empty() && sec.pairs[0].key == u"ALTCFG";
    if (alt || !sec.hdr.guidValid || !(sec.hdr.guid == st.def.guid) || sec.hdr.name != st.def.name) continue;
    // The response is decoded into a copy, so a fault halfway through leaves the working copy
    // whole.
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
EFI_STATUS Session::Commit() {
  failedCheck_ = 0;
  // The checks run over the questions before the first store is written, so a failed one submits
  // nothing.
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
      // The request names one block covering the store from offset 0 to its end; a 16-byte store
      // gives WIDTH=10, as the numbers are hexadecimal.
      std::u16string request = st.hdr + u"&OFFSET=0&WIDTH=", resp;
      AppendHexNumber(request, st.edit.size());
      size_t at = 0;
      s = BlockToConfigText(request, st.edit.data(), st.edit.size(), &resp, &at);
      EFI_STRING progress = nullptr;
      if (!EFI_ERROR(s)) s = ConfigRoutingProtocol()->RouteConfig(ConfigRoutingProtocol(), resp.c_str(), &progress);
    }
    if (EFI_ERROR(s)) {
      lastError_ = s;
      // Stores submitted before the failing one keep their new saved copy, so a later attempt
      // sends only what remains.
      return s;
    }
    st.saved = st.edit;
  }
  // A reset becomes required only after the stores have gone through; a failed commit keeps it
  // pending.
  if (pendingReset_) resetRequired_ = true;
  pendingReset_ = false;
  return EFI_SUCCESS;
}

uint64_t Session::WidthMask(const IfrStatement& q) {
  // Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 8 is handled apart because shifting a
  // 64-bit value by 64 is undefined; width 0 sets no bound.
  return q.width >= 8 || q.width == 0 ? ~uint64_t(0) : (uint64_t(1) << (8 * q.width)) - 1;
}

Store* Session::StoreOf(const IfrStatement& q) {
  for (Store& st : stores_)
    if (st.def.id == q.varStoreId) return &st;
  return nullptr;
}

bool Session::Fits(const Store& st, const IfrStatement& q) {
  // The question's bytes must lie wholly inside the store: in 8 bytes, width 2 at offset 6 fits
  // and width 4 there does not. Width 0 never fits.
  return q.width && size_t(q.varInfo) + q.width <= st.edit.size();
}

// A date or time without storage shows the clock; every field 0xFF when the clock fails.
uint64_t Session::ClockValue(UINT8 opcode) {
  EFI_TIME t{};
  const bool date = opcode == EFI_IFR_DATE_OP;
  if (EFI_ERROR(RuntimeServices()->GetTime(&t, nullptr))) return date ? 0xFFFF00FFull : 0xFFFFFFull;
  // The same packing as ParseDateTime, so typed and clock values can be compared and shown alike.
  if (date) return uint64_t(t.Year) | uint64_t(t.Month) << 16 | uint64_t(t.Day) << 24;
  return uint64_t(t.Hour) | uint64_t(t.Minute) << 8 | uint64_t(t.Second) << 16;
}

// False means that there is nowhere to read from, and *v is then untouched. A question without a
// store always has a value: what was typed, else the clock for dates and times, else 0.
bool Session::ReadValue(const IfrStatement& q, uint64_t* v) const {
  if (!q.question) return false;
  if (!q.varStoreId) {
    auto it = free_.find(q.questionId);
    if (it == free_.end() && (q.opcode == EFI_IFR_DATE_OP || q.opcode == EFI_IFR_TIME_OP)) {
      *v = ClockValue(q.opcode);
      return true;
    }
    *v = it == free_.end() ? 0 : it->second;
    return true;
  }
  const Store* st = StoreOf(q);
  if (!st || !Fits(*st, q)) return false;
  uint64_t r = 0;
  // Bytes are stored lowest first, so 34 12 reads as 0x1234. Of a wider field only the first eight
  // bytes are read.
  for (size_t i = 0; i < q.width && i < 8; ++i) r |= uint64_t(st->edit[q.varInfo + i]) << (8 * i);
  *v = r;
  return true;
}

void Session::WriteBytes(Store& st, const IfrStatement& q, uint64_t v) {
  // A write that does not fit is dropped without a word. Texts and fields over eight bytes have
  // their own writers, WriteText and WriteBuffer.
  if (!Fits(st, q) || IsTextQuestion(q.opcode) || q.width > 8) return;
  for (size_t i = 0; i < q.width; ++i) st.edit[q.varInfo + i] = uint8_t(v >> (8 * i));
}

void Session::WriteValue(const IfrStatement& q, uint64_t v) {
  if (!q.varStoreId) {
    free_[q.questionId] = v;
    return;
  }
  if (Store* st = StoreOf(q)) WriteBytes(*st, q, v);
}

std::u16string Session::ReadText(const IfrStatement& q) const {
  const Store* st = StoreOf(q);
  std::u16string t;
  if (!st || !Fits(*st, q)) return t;
  // Stops at a NUL or at the end of the field, since a text that fills the field has no
  // terminator. The bound also leaves out the odd last byte of an uneven width.
  for (size_t i = 0; i + 1 < q.width; i += 2) {
    const char16_t c = char16_t(st->edit[q.varInfo + i] | st->edit[q.varInfo + i + 1] << 8);
    if (!c) break;
    t.push_back(c);
  }
  return t;
}

void Session::WriteText(const IfrStatement& q, std::u16string_view text) {
  Store* st = StoreOf(q);
  if (!st || !Fits(*st, q)) return;
  for (size_t i = 0; i + 1 < q.width; i += 2) {
    // Past the end of the text the rest of the field is zeroed, so nothing of a longer old text
    // remains. Text beyond the field is cut off.
    const char16_t c = i / 2 < text.size() ? text[i / 2] : 0;
    st->edit[q.varInfo + i] = uint8_t(c);
    st->edit[q.varInfo + i + 1] = uint8_t(c >> 8);
  }
}

std::vector<uint8_t> Session::ReadBuffer(const IfrStatement& q) const {
  const Store* st = StoreOf(q);
  // The result has the question's width even when there is no storage, so callers can rely on its
  // size.
  if (!st || !Fits(*st, q)) return std::vector<uint8_t>(q.width, 0);
  return std::vector<uint8_t>(st->edit.begin() + q.varInfo, st->edit.begin() + q.varInfo + q.width);
}

void Session::WriteBuffer(const IfrStatement& q, const uint8_t* bytes, size_t size) {
  Store* st = StoreOf(q);
  if (!st || !Fits(*st, q)) return;
  std::memcpy(st->edit.data() + q.varInfo, bytes, std::min(size, size_t(q.width)));
}

// Wipes a string in each language the package list reports, because the text may be held once per
// language.
void Session::BlankString(EFI_STRING_ID id) {
  EFI_HII_STRING_PROTOCOL* strings = HiiStringProtocol();
  UINTN size = 0;
  if (strings->GetLanguages(strings, hii_, nullptr, &size) != EFI_BUFFER_TOO_SMALL) return;
  std::string langs(size, '\0');
  if (EFI_ERROR(strings->GetLanguages(strings, hii_, langs.data(), &size))) return;
  // The reported size includes the terminator; cutting there keeps a NUL out of the last language
  // code.
  langs.resize(std::char_traits<char>::length(langs.c_str()));
  size_t at = 0;
  while (at < langs.size()) {
    size_t end = langs.find(';', at);
    if (end == std::string::npos) end = langs.size();
    const std::string lang = langs.substr(at, end - at);
    UINTN n = 0;
    // Overwrite in place with as many blanks, then empty it.
    if (strings->GetString(strings, lang.c_str(), hii_, id, nullptr, &n, nullptr) == EFI_BUFFER_TOO_SMALL) {
      // The size comes in bytes with the terminator counted: 10 bytes are 5 units, so 4 blanks are
      // written.
      std::u16string blanks(n / sizeof(CHAR16) > 0 ? n / sizeof(CHAR16) - 1 : 0, u' ');
      strings->SetString(strings, hii_, id, lang.c_str(), blanks.c_str(), nullptr);
      strings->SetString(strings, hii_, id, lang.c_str(), u"", nullptr);
    }
    at = end + 1;
  }
}

}  // namespace emu::forms
