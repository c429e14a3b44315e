// The presenter face of the bench's browser (PresenterFace.h).
#include "emu/forms/PresenterFace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "emu/core/Machine.h"

namespace emu::forms {

namespace {

// At most one entry per scan code. Fill hands out pointers to the key and help text inside these
// entries, so those pointers hold only until this vector next changes; each Fill takes them
// afresh.
std::vector<PresenterHotKeyEntry> gHotKeys;
EFI_HANDLE gExtrasHandle = nullptr;

// The match is on ScanCode alone, so registering a scan code again replaces its action, default id
// and help in place and keeps its position in the list. A null help is stored as an empty string.
EFI_STATUS EFIAPI AddHotKey(EFI_INPUT_KEY* key, UINT32 action, UINT16 defaultId, CHAR16* help) {
  if (!key) return EFI_INVALID_PARAMETER;
  PresenterHotKeyEntry e{*key, action, defaultId, help ? std::u16string(help) : std::u16string()};
  for (PresenterHotKeyEntry& k : gHotKeys)
    if (k.key.ScanCode == key->ScanCode) {
      k = e;
      return EFI_SUCCESS;
    }
  gHotKeys.push_back(std::move(e));
  return EFI_SUCCESS;
}

BROWSER_EXTRAS_PROTOCOL gExtras = {{nullptr, nullptr}, AddHotKey};

// The hot-key records every screen lists; stable for the life of the bench run.
std::deque<PresenterHotKey> gHotKeyRecords;
// One screen per nested SendForm, held here rather than on the stack: a run that ends by
// switching the machine off abandons the frames that are waiting for a key.
std::vector<std::unique_ptr<PresenterScreen>> gScreens;
// The session each screen shows, for the statements' password check.
std::vector<FormSession*> gScreenSessions;

// The callback carries no session, so it works on the innermost screen, the last element of both
// vectors. That holds because RunPresenterFace pushes and pops the two together. A statement that
// is not a record of that screen yields EFI_UNSUPPORTED.
EFI_STATUS EFIAPI PasswordCheck(PresenterForm*, PresenterStatement* statement, CHAR16* password) {
  if (gScreens.empty() || gScreenSessions.empty()) return EFI_UNSUPPORTED;
  const size_t index = gScreens.back()->IndexOf(statement);
  if (index == SIZE_MAX) return EFI_UNSUPPORTED;
  return gScreenSessions.back()->CheckPassword(index, password);
}

// For numerics and one-of the size bits of the flags already are the type code: size bits of 2
// give type 2, a 32-bit number. ValueText relies on this when it turns the type back into a byte
// count.
UINT8 ValueTypeOf(UINT8 opcode, UINT8 flags) {
  switch (opcode) {
    case EFI_IFR_CHECKBOX_OP: return EFI_IFR_TYPE_BOOLEAN;
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP: return UINT8(flags & EFI_IFR_NUMERIC_SIZE);
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: return EFI_IFR_TYPE_STRING;
    case EFI_IFR_DATE_OP: return EFI_IFR_TYPE_DATE;
    case EFI_IFR_TIME_OP: return EFI_IFR_TYPE_TIME;
    case EFI_IFR_REF_OP: return EFI_IFR_TYPE_REF;
    case EFI_IFR_ORDERED_LIST_OP: return EFI_IFR_TYPE_BUFFER;
    case EFI_IFR_ACTION_OP: return EFI_IFR_TYPE_ACTION;
    default: return EFI_IFR_TYPE_UNDEFINED;
  }
}

// An empty list is a head linked to itself, never to null. Append reads head->BackLink without a
// check, so each head must pass through here before its first entry.
void InitHead(ListLink* head) { head->ForwardLink = head->BackLink = head; }
void Append(ListLink* head, ListLink* entry) {
  entry->BackLink = head->BackLink;
  entry->ForwardLink = head;
  head->BackLink->ForwardLink = entry;
  head->BackLink = entry;
}

// The length is 24 bits, little-endian: bytes 34 12 00 give 0x1234. The caller must have at least
// three readable bytes at p.
size_t PackageLength(const uint8_t* p) { return size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16; }

}  // namespace

const std::vector<PresenterHotKeyEntry>& PresenterHotKeys() { return gHotKeys; }

// Clearing the screens also drops those left behind by a run that was switched off midway. The
// handle goes back to null before the install, so the protocol lands on a new handle rather than
// one from the previous run.
void ResetPresenterFace(bool browserExtras) {
  gHotKeys.clear();
  gHotKeyRecords.clear();
  gScreens.clear();
  gScreenSessions.clear();
  gExtrasHandle = nullptr;
  if (browserExtras)
    BootServices()->InstallProtocolInterface(&gExtrasHandle, &BROWSER_EXTRAS_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &gExtras);
}

// Rebuilds the whole form from the session's present state, so pointers taken from an earlier Fill
// of this screen are dead afterwards. The highlight is a statement index and checkOffset an offset
// within the package; SIZE_MAX means none for either.
void PresenterScreen::Fill(FormSession& session, const EFI_SCREEN_DESCRIPTOR* screen, size_t highlight,
                           UINT32 status, const std::u16string& errorText, EFI_EVENT refresh, size_t checkOffset) {
  records_.clear();
  formSetOpcodes_.clear();
  refreshing_ = false;
  bytes_ = session.PackageList();
  form_ = {};
  input_ = {};
  InitHead(&form_.StatementList);
  InitHead(&form_.FormSetOpcodeList);
  InitHead(&form_.HotKeyList);
  const IfrFormSet& fs = session.FormSet();
  const size_t base = fs.packageOffset;
  // The declared length is cut to the bytes present: base 20 and length 100 in a 90-byte list end
  // at 90, not 120. If the 4-byte header itself does not fit, the end is 0, and the bounds tests
  // below then reject every opcode.
  const size_t packageEnd = base + 4 <= bytes_.size() ? std::min(bytes_.size(), base + PackageLength(&bytes_[base])) : 0;

  // The form set's own opcodes: FORM_SET and the GUID opcodes directly in its scope.
  size_t at = base + fs.offset;
  int depth = 0;
  std::vector<size_t> setOpcodes;
  while (at + 2 <= packageEnd) {
    // The second byte holds the length in its low seven bits and the scope flag in the top one:
    // 0x8E is a 14-byte opcode that opens a scope.
    const UINT8 op = bytes_[at], len = bytes_[at + 1] & 0x7F;
    // A length below 2 cannot cover the opcode header, and a length of 0 would keep the walk on
    // the same spot forever.
    if (len < 2 || at + len > packageEnd) break;
    if (depth == 0 && op == EFI_IFR_FORM_SET_OP) setOpcodes.push_back(at);
    else if (depth == 1 && op == EFI_IFR_GUID_OP) setOpcodes.push_back(at);
    if (bytes_[at + 1] & 0x80) ++depth;
    // An END closes one scope; the walk stops when the scope opened by the form set itself closes,
    // so nothing behind it is picked up.
    if (op == EFI_IFR_END_OP && --depth <= 0) break;
    at += len;
  }
  // Sized once before linking: the list entries live inside the vector's elements, and growing it
  // later would move them away from their neighbours' links.
  formSetOpcodes_.resize(setOpcodes.size());
  for (size_t i = 0; i < setOpcodes.size(); ++i) {
    PresenterStatement& s = formSetOpcodes_[i];
    InitHead(&s.NestedList);
    InitHead(&s.OptionList);
    s.OpCode = &bytes_[setOpcodes[i]];
    Append(&form_.FormSetOpcodeList, &s.Link);
  }

  const std::vector<StatementView> views = session.Statements();
  const IfrForm* f = fs.Form(session.CurrentForm());
  // Without a current form the screen keeps only the form set opcodes; statements, hot keys, title
  // and status stay in their reset state.
  if (!f) return;
  // GUID opcodes directly in the form's scope go into the statement list in their place.
  std::vector<size_t> guidOps;
  at = base + f->offset;
  depth = 0;
  while (at + 2 <= packageEnd) {
    const UINT8 op = bytes_[at], len = bytes_[at + 1] & 0x7F;
    if (len < 2 || at + len > packageEnd) break;
    // The form opcode itself raises the depth to 1, so a GUID opcode nested inside a question sits
    // at depth 2 or more and is left out.
    if (depth == 1 && op == EFI_IFR_GUID_OP) guidOps.push_back(at);
    if (bytes_[at + 1] & 0x80) ++depth;
    if (op == EFI_IFR_END_OP && --depth <= 0) break;
    at += len;
  }
  formGuids_.clear();
  formGuids_.resize(guidOps.size());
  size_t nextGuid = 0;
  // Links the GUID opcodes that lie before the given offset. The offsets were collected in
  // ascending order and nextGuid is never reset, so each is linked once. With GUIDs at 120 and
  // 300, a statement at 200 brings in the first and leaves the second for a later call.
  auto guidsBefore = [&](size_t offset) {
    for (; nextGuid < guidOps.size() && guidOps[nextGuid] < offset; ++nextGuid) {
      PresenterStatement& g = formGuids_[nextGuid];
      InitHead(&g.NestedList);
      InitHead(&g.OptionList);
      g.OpCode = &bytes_[guidOps[nextGuid]];
      Append(&form_.StatementList, &g.Link);
    }
  };
  // Maps a statement index to its shown record; null means not shown. Since a child looks up its
  // parent here, hiding one statement hides its descendants at any depth, provided parents come
  // before children.
  std::vector<Record*> byIndex(f->statements.size(), nullptr);
  for (size_t i = 0; i < f->statements.size() && i < views.size(); ++i) {
    const IfrStatement& st = f->statements[i];
    const StatementView& v = views[i];
    if (v.suppressed || base + st.offset + st.length > packageEnd) continue;
    // A statement inside a suppressed scope is not shown either.
    if (st.parent >= 0 && size_t(st.parent) < i && !byIndex[size_t(st.parent)]) continue;
    auto r = std::make_unique<Record>();
    r->index = i;
    PresenterStatement& s = r->statement;
    InitHead(&s.NestedList);
    InitHead(&s.OptionList);
    s.OpCode = &bytes_[base + st.offset];
    s.Attribute = (v.grayedOut ? PRESENTER_STATEMENT_GRAYED : 0) | (v.readOnly ? PRESENTER_STATEMENT_READ_ONLY : 0);
    s.Value.Type = ValueTypeOf(st.opcode, st.flags);
    if (st.opcode == EFI_IFR_STRING_OP || st.opcode == EFI_IFR_PASSWORD_OP) {
      // Room for the maximum length and the terminator, as the engine expects.
      r->text = v.text;
      // A maximum of 8 with the text "abc" gives 9 characters, so BufferLength is 18 bytes. A text
      // already longer than the maximum is kept whole and gains one terminator.
      r->text.resize(std::max<size_t>(r->text.size(), size_t(st.maximum)) + 1, u'\0');
      s.Value.Buffer = reinterpret_cast<UINT8*>(r->text.data());
      s.Value.BufferLength = UINT16(r->text.size() * sizeof(char16_t));
      if (st.opcode == EFI_IFR_PASSWORD_OP) s.PasswordCheck = PasswordCheck;
    } else if (st.opcode == EFI_IFR_ORDERED_LIST_OP) {
      r->bytes = v.bytes;
      s.Value.Buffer = r->bytes.empty() ? nullptr : r->bytes.data();
      s.Value.BufferLength = UINT16(r->bytes.size());
    } else {
      std::memcpy(&s.Value.Value, &v.value, sizeof v.value);
    }
    if (st.refresh) refreshing_ = true;
    for (size_t k = 0; k < st.options.size(); ++k) {
      const IfrOption& o = st.options[k];
      if (base + o.offset + 6 > packageEnd || session.OptionHidden(i, k)) continue;
      PresenterOption opt{};
      opt.OpCode = &bytes_[base + o.offset];
      r->options.push_back(opt);
    }
    // Linked only after all options are collected, because push_back may move the earlier ones.
    for (PresenterOption& o : r->options) Append(&s.OptionList, &o.Link);
    Record* parent = st.parent >= 0 && size_t(st.parent) < i ? byIndex[size_t(st.parent)] : nullptr;
    // Only a top-level statement pulls in the GUID opcodes before it, since they belong to the
    // form's own list and not to a parent's nested list.
    if (!parent) guidsBefore(base + st.offset);
    Append(parent ? &parent->statement.NestedList : &form_.StatementList, &s.Link);
    // The raw pointer stays good after the move into records_: the record is on the heap, and only
    // its owning pointer moves.
    byIndex[i] = r.get();
    if (i == highlight) form_.HighlightedStatement = &s;
    records_.push_back(std::move(r));
  }

  // Picks up the GUID opcodes that follow the last top-level statement.
  guidsBefore(SIZE_MAX);
  // The failed or warning check is presented as a statement of its own that is highlighted but not
  // linked into any list. It takes precedence over the remembered highlight set above.
  if (checkOffset != SIZE_MAX && base + checkOffset + 4 <= packageEnd) {
    check_ = {};
    InitHead(&check_.NestedList);
    InitHead(&check_.OptionList);
    check_.OpCode = &bytes_[base + checkOffset];
    form_.HighlightedStatement = &check_;
  }
  if (screen) {
    screen_ = *screen;
    form_.ScreenDimensions = &screen_;
  }
  form_.FormSetGuid = fs.guid;
  form_.HiiHandle = session.HiiHandle();
  form_.FormId = f->id;
  form_.FormTitle = f->title;
  form_.Attribute = (f->locked ? PRESENTER_FORM_LOCKED : 0) | (f->modal ? PRESENTER_FORM_MODAL : 0);
  form_.SettingChangedFlag = session.Changed() ? 1 : 0;
  form_.FormRefreshEvent = refresh;
  while (gHotKeyRecords.size() < gHotKeys.size()) gHotKeyRecords.emplace_back();
  // The records are shared by all screens, and each Fill clears and relinks them into its own
  // list. The deque grows at its end without moving existing records.
  for (size_t i = 0; i < gHotKeys.size(); ++i) {
    PresenterHotKey& h = gHotKeyRecords[i];
    h = {};
    h.Key = &gHotKeys[i].key;
    h.Action = gHotKeys[i].action;
    h.DefaultId = gHotKeys[i].defaultId;
    h.HelpText = gHotKeys[i].help.data();
    Append(&form_.HotKeyList, &h.Link);
  }
  form_.BrowserStatus = status;
  // Copied first, because ErrorString must point at text the screen owns; the caller clears its
  // own string right after Fill.
  error_ = errorText;
  form_.ErrorString = error_.empty() ? nullptr : error_.data();
}

// Compares addresses and returns the index within the form's statements, which differs from the
// position in records_ once a statement is hidden. Null, a GUID entry and the check statement all
// give SIZE_MAX.
size_t PresenterScreen::IndexOf(const PresenterStatement* statement) const {
  for (const auto& r : records_)
    if (&r->statement == statement) return r->index;
  return SIZE_MAX;
}

namespace {

// A typed value as the scripted face would type it.
std::u16string ValueText(UINT8 opcode, const TypedValue& v) {
  char text[40] = {};
  switch (opcode) {
    case EFI_IFR_CHECKBOX_OP: return v.Value.b ? u"1" : u"0";
    case EFI_IFR_DATE_OP:
      snprintf(text, sizeof text, "%04u-%02u-%02u", v.Value.date.Year, v.Value.date.Month, v.Value.date.Day);
      break;
    case EFI_IFR_TIME_OP:
      snprintf(text, sizeof text, "%02u:%02u:%02u", v.Value.time.Hour, v.Value.time.Minute, v.Value.time.Second);
      break;
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP: {
      std::u16string t;
      const auto* c = reinterpret_cast<const char16_t*>(v.Buffer);
      // Ends at the first null character or at the end of the buffer, whichever comes first; a
      // null buffer gives an empty text.
      for (size_t i = 0; c && i < v.BufferLength / 2 && c[i]; ++i) t.push_back(c[i]);
      return t;
    }
    default: {
      uint64_t n = 0;
      // Copies only the bytes the type covers: type 2 means 1 << 2 = 4 bytes into a zeroed number.
      // Types beyond the 64-bit one are read as 8 bytes.
      const size_t size = v.Type <= EFI_IFR_TYPE_NUM_SIZE_64 ? size_t(1) << v.Type : 8;
      std::memcpy(&n, &v.Value, size);
      snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
    }
  }
  std::u16string out;
  for (const char* c = text; *c; ++c) out.push_back(char16_t(*c));
  return out;
}

}  // namespace

// Each pass fills the screen, lets the presenter show it and applies the one answer to the
// session; the next pass shows the result. A nested call pushes a screen and session of its own
// and removes them on return.
void RunPresenterFace(FormSession& session, const EFI_SCREEN_DESCRIPTOR* screen) {
  void* iface = nullptr;
  EFI_BOOT_SERVICES* bs = BootServices();
  if (EFI_ERROR(bs->LocateProtocol(&FORM_PRESENTER_PROTOCOL_GUID, nullptr, &iface)) || !iface) return;
  auto* presenter = static_cast<FORM_PRESENTER_PROTOCOL*>(iface);
  gScreens.push_back(std::make_unique<PresenterScreen>());
  gScreenSessions.push_back(&session);
  // The reference survives nested runs that grow gScreens, since the vector holds owning pointers
  // and not the screens themselves.
  PresenterScreen& s = *gScreens.back();
  // These three carry an outcome from one pass to the next: a failed action sets them, and the
  // following Fill displays them.
  UINT32& status = s.pendingStatus;
  std::u16string& error = s.pendingError;
  size_t& check = s.pendingCheck;
  while (!session.Done()) {
    // A form shown again (back from a REF) gets the highlight it had.
    auto known = s.Highlights().find(session.CurrentForm());
    const size_t highlight = known == s.Highlights().end() ? SIZE_MAX : known->second;
    EFI_EVENT refresh = nullptr;
    s.Fill(session, screen, highlight, status, error, nullptr, check);
    check = SIZE_MAX;
    // Whether the form needs refreshing is known only after Fill, which is why Fill gets a null
    // event and the real one is set on the form afterwards.
    if (s.Refreshing() && !EFI_ERROR(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &refresh))) {
      // Timer units are 100 ns, so 10000000 is one second. The timer fires once; every pass that
      // needs one creates it anew and closes it after the presenter returns.
      bs->SetTimer(refresh, TimerRelative, 10000000);
      s.Form()->FormRefreshEvent = refresh;
    }
    // Remembers what this pass displays before clearing it, so the message appears once and the
    // answer to it can still be told from an ordinary one.
    const UINT32 shown = status;
    status = 0;
    error.clear();
    PresenterInput* in = s.Input();
    // An undefined type stands for no value entered; the branches below test for it before storing
    // anything.
    in->InputValue.Type = EFI_IFR_TYPE_UNDEFINED;
    in->Action = 0;
    const EFI_STATUS r = presenter->PresentForm(s.Form(), in);
    if (refresh) bs->CloseEvent(refresh);
    if (EFI_ERROR(r)) break;
    const size_t index = s.IndexOf(in->SelectedStatement);
    // Keyed by the form just shown, and recorded before the action below can move the session to
    // another form.
    if (index != SIZE_MAX) s.Highlights()[s.Form()->FormId] = index;
    const UINT32 action = in->Action;
    // Input buffers are the browser's to free; a password's is zeroed first.
    auto freeInput = [&] {
      if (in->InputValue.Buffer) {
        std::memset(in->InputValue.Buffer, 0, in->InputValue.BufferLength);
        bs->FreePool(in->InputValue.Buffer);
      }
      in->InputValue.Buffer = nullptr;
    };
    // While a message is up, no value is stored and no other action runs. Only a discard in reply
    // to a failed submit changes the session.
    if (shown) {  // a status message: its answer only
      if (shown == BROWSER_STATUS_SUBMIT_FAIL && action == BROWSER_ACTION_DISCARD) session.Discard();
      freeInput();
      continue;
    }
    if (action == BROWSER_ACTION_NONE) {
      freeInput();
      // A repaired value comes back with the refresh: store it.
      if (index != SIZE_MAX && in->InputValue.Type != EFI_IFR_TYPE_UNDEFINED && !EFI_ERROR(session.ChooseIndex(index)))
        session.Type(ValueText(in->SelectedStatement->OpCode[0], in->InputValue));
      continue;
    }
    if (action == BROWSER_ACTION_FORM_EXIT) {
      // Leaving a changed form set asks first: save, discard, or stay.
      if (session.FormDepth() <= 1 && session.Changed()) {
        const UINT32 answer = presenter->PromptUnsavedChanges();
        if (answer == BROWSER_ACTION_NONE) continue;
        if (answer == BROWSER_ACTION_SUBMIT) {
          const EFI_STATUS st = session.Submit();
          if (EFI_ERROR(st)) {
            // A submit refused by a check reports that check's text, any other failure the general
            // status. Either way the form stays open and the next pass shows the message.
            status = session.FailedCheck() ? BROWSER_STATUS_SUBMIT_NOT_ALLOWED : BROWSER_STATUS_SUBMIT_FAIL;
            if (session.FailedCheck()) error = session.Text(session.FailedCheck());
            continue;
          }
        } else {
          session.Discard();
        }
      }
      session.Back();
      continue;
    }
    // Flags may be combined and run in a fixed order: discard, defaults, submit, exit. DEFAULT
    // with SUBMIT therefore stores the freshly loaded defaults.
    if (action & 0x1F) {
      if (action & BROWSER_ACTION_DISCARD) session.Discard();
      if (action & BROWSER_ACTION_DEFAULT) session.LoadDefaults(in->DefaultId);
      if (action & BROWSER_ACTION_SUBMIT) {
        const EFI_STATUS st = session.Submit();
        if (EFI_ERROR(st)) {
          status = session.FailedCheck() ? BROWSER_STATUS_SUBMIT_NOT_ALLOWED : BROWSER_STATUS_SUBMIT_FAIL;
          if (session.FailedCheck()) error = session.Text(session.FailedCheck());
          // Skips the exit below, so a combined submit and exit does not leave while the values
          // are still unsaved.
          continue;
        }
      }
      if (action & (BROWSER_ACTION_EXIT | BROWSER_ACTION_RESET)) session.Exit();
      continue;
    }
    if (index == SIZE_MAX) continue;
    const UINT8 op = in->SelectedStatement->OpCode[0];
    EFI_STATUS st = EFI_SUCCESS;
    // The button names its own default store, which is read from the parsed statement; the
    // DefaultId in the input is not used here.
    if (op == EFI_IFR_RESET_BUTTON_OP) {
      const IfrForm* f = session.FormSet().Form(session.CurrentForm());
      if (f && index < f->statements.size()) st = session.LoadDefaults(f->statements[index].resetDefaultId);
    } else if (op == EFI_IFR_REF_OP || op == EFI_IFR_ACTION_OP) {
      // Following a reference or running an action can fail on its target; the two codes told
      // apart here become messages on the next pass.
      st = session.ChooseIndex(index);
      if (st == EFI_NOT_FOUND) status = BROWSER_STATUS_FORM_NOT_FOUND;
      else if (st == EFI_INVALID_PARAMETER) status = BROWSER_STATUS_PATH_TO_TEXT;
    } else if (op == EFI_IFR_ORDERED_LIST_OP && in->InputValue.Buffer) {
      // The new order is passed on as raw bytes, since it has no text form that ValueText could
      // produce.
      st = session.ChooseIndex(index);
      if (!EFI_ERROR(st)) st = session.TypeBytes(in->InputValue.Buffer, in->InputValue.BufferLength);
      if (st == EFI_INVALID_PARAMETER && session.FailedCheck()) {
        status = BROWSER_STATUS_INCONSISTENT_IF;
        error = session.Text(session.FailedCheck());
      }
    } else if (in->InputValue.Type != EFI_IFR_TYPE_UNDEFINED) {
      st = session.ChooseIndex(index);
      // The value is turned into text and entered through the same session call a scripted run
      // would use. It is typed only if the question could be chosen first.
      if (!EFI_ERROR(st)) st = session.Type(ValueText(op, in->InputValue));
      // The engine put the new password into the package list too: blank it once used.
      if (op == EFI_IFR_PASSWORD_OP && in->InputValue.Value.string) session.BlankString(in->InputValue.Value.string);
      // A rejected value shows the check's text and highlights the check opcode by its offset. A
      // warning comes with an accepted value, so it sets the status and offset but no error text.
      if (st == EFI_INVALID_PARAMETER && session.FailedCheck()) {
        status = BROWSER_STATUS_INCONSISTENT_IF;
        error = session.Text(session.FailedCheck());
        check = session.CheckOffset();
      } else if (!EFI_ERROR(st) && session.Warning()) {
        status = BROWSER_STATUS_WARNING_IF;
        check = session.CheckOffset();
      }
    }
    // Comes last because the branches above still read the buffer.
    freeInput();
  }
  // The presenter finishes before the screen is destroyed, as the form it was given lives inside
  // that screen.
  presenter->EndPresentation();
  gScreens.pop_back();
  gScreenSessions.pop_back();
}

}  // namespace emu::forms
