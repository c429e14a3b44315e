// The session's questions: values typed, conditions and checks, and the driver's callbacks
// around every change.
#include <cstring>

#include "emu/forms/internal/ConfigText.h"
#include "emu/forms/internal/Session.h"
#include "emu/hii/Hii.h"

namespace emu::forms {

namespace {

// A 0x or 0X prefix with something behind it sends the rest to ParseHexNumber; other text must be
// plain unsigned decimal. A bare "0x" is only two characters, so it takes the decimal path and
// fails at the x. Signs and blanks fail too, and in the decimal path *v is left alone unless the
// whole text parses.
bool ParseNumber(std::u16string_view t, uint64_t* v) {
  if (t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) return ParseHexNumber(t.substr(2), v);
  // UINT64_MAX, 18446744073709551615, has 20 digits, so longer text is refused even when it only
  // carries leading zeros.
  if (t.empty() || t.size() > 20) return false;
  uint64_t r = 0;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') return false;
    const uint64_t d = uint64_t(c - u'0');
    // The test comes before the multiplication because r * 10 + d could wrap. With r =
    // 1844674407370955161 the digit 5 still fits exactly, while 6 gives a limit of
    // 1844674407370955160 and is refused.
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
  // Fields are gathered in the order typed: year, month, day or hour, minute, second.
  uint64_t f[3] = {};
  size_t field = 0, digits = 0;
  for (char16_t c : t) {
    if (c == sep) {
      // A separator needs at least one digit before it, and a third separator would step past
      // f[2].
      if (!digits || ++field > 2) return false;
      digits = 0;
    } else if (c >= u'0' && c <= u'9' && digits < 4) {
      // A field takes at most four digits; a fifth falls through to the refusal below. Padding is
      // not needed, so "2024-3-7" reads like "2024-03-07" and packs to 0x070307E8: year 0x07E8 in
      // the low 16 bits, then month 3, then day 7.
      f[field] = f[field] * 10 + uint64_t(c - u'0');
      ++digits;
    } else {
      return false;
    }
  }
  // Exactly two separators must have been seen, and the last field must not be empty.
  if (field != 2 || !digits) return false;
  if (date) {
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31) return false;
    *v = f[0] | f[1] << 16 | f[2] << 24;
  } else {
    // These limits also keep each part within its byte, so the shifts below cannot overlap:
    // 12:34:56 packs to 0x38220C.
    if (f[0] > 23 || f[1] > 59 || f[2] > 59) return false;
    *v = f[0] | f[1] << 8 | f[2] << 16;
  }
  return true;
}

// Gives the type code that CallBack hands to the driver along with the value.
UINT8 ValueType(const IfrStatement& q) {
  switch (q.opcode) {
    case EFI_IFR_CHECKBOX_OP: return EFI_IFR_TYPE_BOOLEAN;
    // The size bits of the flags already equal the type codes: 0 to 3 stand for 8, 16, 32 and 64
    // bit numbers in both.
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

}  // namespace

// Takes a snapshot of the current form; without a form the list is empty. Suppressed statements
// are listed too and only marked, so an index stays the statement's place in the form, which is
// the number OptionHidden and CheckPassword expect.
std::vector<StatementView> Session::Statements() const {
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
    // The opcode decides which one of text, bytes and value is filled. The result of ReadValue is
    // not looked at, so a statement without a readable value keeps the view's initial one.
    if (IsTextQuestion(s.opcode)) v.text = ReadText(s);
    else if (s.opcode == EFI_IFR_ORDERED_LIST_OP) v.bytes = ReadBuffer(s);
    else ReadValue(s, &v.value);
    v.suppressed = Suppressed(s);
    v.grayedOut = ConditionTrue(s.conditions, ConditionKind::GrayOut);
    v.readOnly = (s.questionFlags & EFI_IFR_FLAG_READ_ONLY) != 0;
    out.push_back(std::move(v));
  }
  return out;
}

// An index out of range answers false, the same as a visible option.
bool Session::OptionHidden(size_t statement, size_t option) const {
  const IfrForm* f = Form();
  if (!f || statement >= f->statements.size() || option >= f->statements[statement].options.size()) return false;
  return Hidden(f->statements[statement].options[option]);
}

// Turns typed text into a value for the chosen question and checks it against the question's kind.
// Numbers, options, dates and times go on to ChangeNumber, strings and passwords to ChangeText.
// Ordered lists are unsupported here and go through TypeBytes.
EFI_STATUS Session::Type(std::u16string_view text) {
  if (done_) return EFI_NOT_READY;
  const IfrStatement* q = Chosen();
  if (!q || !q->question) return EFI_NOT_READY;
  // Access is tested before the text, so a locked question answers EFI_ACCESS_DENIED even for text
  // that would not parse.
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
    // The limits count UTF-16 units, not bytes.
    if (text.size() < q->minimum || text.size() > q->maximum) return EFI_INVALID_PARAMETER;
    return ChangeText(*q, text);
  } else if (q->opcode == EFI_IFR_DATE_OP || q->opcode == EFI_IFR_TIME_OP) {
    if (!ParseDateTime(q->opcode, text, &v)) return EFI_INVALID_PARAMETER;
  } else {
    return EFI_UNSUPPORTED;
  }
  return ChangeNumber(*q, v);
}

// FORM_OPEN, FORM_CLOSE and SUBMITTED go to every callback question of the form,
// suppressed ones included; their action requests are not acted on.
void Session::EachCallbackQuestion(EFI_BROWSER_ACTION action) {
  // The loop goes over ids, not statements, because CallBack ends in Refresh, which may replace
  // the form set and leave old statement pointers dangling. An id that has vanished meanwhile is
  // skipped.
  for (EFI_QUESTION_ID qid : QuestionIds(true)) {
    const IfrStatement* q = FindQuestion(qid);
    if (!q || !(q->questionFlags & EFI_IFR_FLAG_CALLBACK)) continue;
    EFI_IFR_TYPE_VALUE value = CurrentValue(*q);
    EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
    CallBack(action, qid, &value, &req);
  }
}

// Sends one action to the driver and then refreshes the form set. Statement pointers and
// references held by the caller may be dead afterwards, so callers keep the question id and look
// it up again.
EFI_STATUS Session::CallBack(EFI_BROWSER_ACTION action, EFI_QUESTION_ID qid, EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST* req) {
  const IfrStatement* q = FindQuestion(qid);
  if (!access_ || !access_->Callback || !q) return EFI_UNSUPPORTED;
  // Buffer values (ordered lists) are the buffer itself; give room for the widest.
  std::vector<uint8_t> buf(sizeof(EFI_IFR_TYPE_VALUE) + q->width, 0);
  std::memcpy(buf.data(), value, sizeof *value);
  // The type is worked out here, while q is still known to be valid; neither is touched after
  // Refresh.
  const UINT8 type = ValueType(*q);
  EFI_STATUS s = access_->Callback(access_, action, qid, type, reinterpret_cast<EFI_IFR_TYPE_VALUE*>(buf.data()), req);
  // The value is copied back whatever the status, which is how a driver's adjustment reaches
  // ChangeNumber and LoadDefaults.
  std::memcpy(value, buf.data(), sizeof *value);
  Refresh();
  return s;
}

// Builds the value a callback receives. Text questions, and questions whose value cannot be read,
// give an all-zero value.
EFI_IFR_TYPE_VALUE Session::CurrentValue(const IfrStatement& q) const {
  EFI_IFR_TYPE_VALUE v{};
  uint64_t n = 0;
  if (q.opcode == EFI_IFR_ACTION_OP) v.string = q.textTwo;
  else if (q.opcode == EFI_IFR_REF_OP) {
    v.ref.FormId = q.refFormId;
    v.ref.QuestionId = q.refQuestionId;
    v.ref.FormSetGuid = q.refFormSet;
    v.ref.DevicePath = q.refDevicePath;
  } else if (!IsTextQuestion(q.opcode) && ReadValue(q, &n)) {
    // Writing the widest member also serves the narrower ones, since the union's members share
    // their low bytes on a little-endian machine.
    v.u64 = n;
  }
  return v;
}

// CHANGING may refuse (any error but EFI_UNSUPPORTED) or adjust the value; then the value
// is stored and CHANGED follows. Action requests are acted on after both.
EFI_STATUS Session::ChangeNumber(const IfrStatement& question, uint64_t v) {
  // The id and flags are copied first because question may lie inside the form set that CallBack
  // can replace.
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
      // A refusing driver may still have asked for an action, so its request is acted on although
      // the value was not stored.
      Act(first);
      return s;
    }
  }
  // The statement is looked up afresh after the callback; a question the driver removed ends the
  // change with nothing written.
  const IfrStatement* q = FindQuestion(qid);
  if (!q) return EFI_NOT_FOUND;
  uint64_t old = 0;
  const bool hadOld = ReadValue(*q, &old);
  // The driver may have handed back more bits than the question holds, so the value is cut to its
  // width: 0x1FF in a one-byte question becomes 0xFF.
  WriteValue(*q, value.u64 & WidthMask(*q));
  failedCheck_ = 0;
  warning_ = 0;
  // The check's expression reads values through the session, so the new value has to be written
  // before it is tested and taken back when the check holds. CHANGED is not sent in that case.
  if (CheckHolds(*q, EFI_IFR_INCONSISTENT_IF_OP)) {
    if (hadOld) WriteValue(*q, old);
    Act(first);
    return EFI_INVALID_PARAMETER;
  }
  // A warning keeps the value; the face shows it.
  if (CheckHolds(*q, kIfrWarningIf)) {
    warning_ = failedCheck_;
    failedCheck_ = 0;
  }
  // The flag is only noted here. Commit turns it into resetRequired_, and Discard clears it.
  if (reset) pendingReset_ = true;
  if (callback) {
    // The value is read back from where it was stored, so CHANGED sees the masked form and not
    // what was typed.
    value = CurrentValue(*q);
    CallBack(EFI_BROWSER_ACTION_CHANGED, qid, &value, &second);
  }
  Act(first);
  Act(second);
  return EFI_SUCCESS;
}

// Texts reach the driver as a string id: the text goes into the form set's package list.
EFI_STATUS Session::ChangeText(const IfrStatement& question, std::u16string_view text) {
  // As in ChangeNumber, whatever is needed after the callback is copied out of question
  // beforehand.
  const EFI_QUESTION_ID qid = question.questionId;
  const bool password = question.opcode == EFI_IFR_PASSWORD_OP;
  const bool callback = question.questionFlags & EFI_IFR_FLAG_CALLBACK;
  EFI_BROWSER_ACTION_REQUEST first = EFI_BROWSER_ACTION_REQUEST_NONE, second = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (callback) {
    EFI_HII_STRING_PROTOCOL* strings = HiiStringProtocol();
    EFI_IFR_TYPE_VALUE value{};
    // A string_view need not end in a NUL, but NewString takes a terminated string.
    const std::u16string copy(text);
    EFI_STATUS s = strings->NewString(strings, hii_, &value.string, lang_.c_str(), nullptr, copy.c_str(), nullptr);
    // When the string cannot be created the callback is skipped, and the error is handled below
    // like a driver's refusal.
    if (!EFI_ERROR(s)) s = CallBack(EFI_BROWSER_ACTION_CHANGING, qid, &value, &first);
    // A password is not left readable in the database once its callback has had it.
    if (!EFI_ERROR(s) || s == EFI_UNSUPPORTED)
      if (password && value.string) BlankString(value.string);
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
    // CHANGED carries a zero value here: no second string is created for it.
    EFI_IFR_TYPE_VALUE value{};
    CallBack(EFI_BROWSER_ACTION_CHANGED, qid, &value, &second);
  }
  Act(first);
  Act(second);
  return EFI_SUCCESS;
}

// A check of the question's (INCONSISTENT_IF, NO_SUBMIT_IF) whose expression holds.
bool Session::CheckHolds(const IfrStatement& q, UINT8 opcode) {
  // The first check of the given opcode that holds wins, and its error and offset are left in
  // failedCheck_ and checkOffset_. An expression that cannot be evaluated counts as not holding.
  // The fields are not cleared here, so callers reset failedCheck_ first.
  for (const IfrCheck& c : q.checks) {
    if (c.opcode != opcode) continue;
    bool r = false;
    auto valueOf = [this](EFI_QUESTION_ID id, uint64_t* v) { return Value(id, v); };
    if (EvaluateExpression(c.expr, valueOf, &r) && r) {
      failedCheck_ = c.error;
      checkOffset_ = c.offset;
      return true;
    }
  }
  return false;
}

// The numbers are indexes into the form set's condition list. One condition of the wanted kind
// that holds is enough; bad indexes, other kinds and expressions that cannot be evaluated are
// passed over, so an empty list gives false.
bool Session::ConditionTrue(const std::vector<size_t>& conditions, ConditionKind kind) const {
  for (size_t c : conditions) {
    if (c >= FormSet().conditions.size() || FormSet().conditions[c].kind != kind) continue;
    bool r = false;
    auto valueOf = [this](EFI_QUESTION_ID id, uint64_t* v) { return Value(id, v); };
    if (EvaluateExpression(FormSet().conditions[c].expr, valueOf, &r) && r) return true;
  }
  return false;
}

bool Session::Hidden(const IfrOption& o) const {
  for (size_t c : o.conditions)
    if (ConditionTrue({c}, ConditionKind::Suppress) || ConditionTrue({c}, ConditionKind::Disable)) return true;
  return false;
}

bool Session::Suppressed(const IfrStatement& s) const {
  return ConditionTrue(s.conditions, ConditionKind::Suppress) || ConditionTrue(s.conditions, ConditionKind::Disable);
}

bool Session::InRange(const IfrStatement& q, uint64_t v) {
  if (v > WidthMask(q)) return false;
  // Both limits at zero mean that no range was set, so only the width bounds the value.
  if (q.minimum == 0 && q.maximum == 0) return true;
  // A signed decimal numeric (display bits 0) compares its limits signed, at its width.
  if (q.opcode == EFI_IFR_NUMERIC_OP && (q.flags & 0x30) == 0 && q.width && q.width < 8) {
    const unsigned shift = 64 - 8 * q.width;
    // Moves the value's top bit up to bit 63 and shifts back, which extends the sign. At width 1
    // the shift is 56, so 0xFE becomes -2 and lies between 0xF6 (-10) and 0x0A (10), where an
    // unsigned comparison would refuse it.
    auto sx = [shift](uint64_t x) { return int64_t(x << shift) >> shift; };
    return sx(v) >= sx(q.minimum) && sx(v) <= sx(q.maximum);
  }
  // At the full eight bytes the sign bit is already in place, so a plain cast will do.
  if (q.opcode == EFI_IFR_NUMERIC_OP && (q.flags & 0x30) == 0)
    return int64_t(v) >= int64_t(q.minimum) && int64_t(v) <= int64_t(q.maximum);
  return v >= q.minimum && v <= q.maximum;
}

// Accepts either an option's displayed text or its number, and the first visible match in list
// order wins. Hidden options cannot be chosen either way.
bool Session::OptionValue(const IfrStatement& q, std::u16string_view text, uint64_t* v) const {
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

EFI_STATUS Session::TypeBytes(const uint8_t* bytes, size_t size) {
  if (done_) return EFI_NOT_READY;
  const IfrStatement* q = Chosen();
  if (!q || q->opcode != EFI_IFR_ORDERED_LIST_OP) return EFI_NOT_READY;
  if ((q->questionFlags & EFI_IFR_FLAG_READ_ONLY) || ConditionTrue(q->conditions, ConditionKind::GrayOut))
    return EFI_ACCESS_DENIED;
  // The list is replaced as a whole, so the caller must bring exactly the question's width in
  // bytes.
  if (!bytes || size != q->width) return EFI_INVALID_PARAMETER;
  const EFI_QUESTION_ID qid = q->questionId;
  const bool callback = q->questionFlags & EFI_IFR_FLAG_CALLBACK;
  EFI_BROWSER_ACTION_REQUEST first = EFI_BROWSER_ACTION_REQUEST_NONE, second = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (callback) {
    EFI_IFR_TYPE_VALUE value{};
    std::memcpy(&value, bytes, std::min(size, sizeof value));
    EFI_STATUS s = CallBack(EFI_BROWSER_ACTION_CHANGING, qid, &value, &first);
    if (EFI_ERROR(s) && s != EFI_UNSUPPORTED) {
      lastError_ = s;
      Act(first);
      return s;
    }
  }
  if (!(q = FindQuestion(qid))) return EFI_NOT_FOUND;
  // ReadBuffer returns a copy, which survives the write below and can be put back when the check
  // fails.
  const std::vector<uint8_t> old = ReadBuffer(*q);
  WriteBuffer(*q, bytes, size);
  failedCheck_ = 0;
  if (CheckHolds(*q, EFI_IFR_INCONSISTENT_IF_OP)) {
    WriteBuffer(*q, old.data(), old.size());
    Act(first);
    return EFI_INVALID_PARAMETER;
  }
  if (callback) {
    EFI_IFR_TYPE_VALUE value{};
    std::memcpy(&value, bytes, std::min(size, sizeof value));
    CallBack(EFI_BROWSER_ACTION_CHANGED, qid, &value, &second);
  }
  Act(first);
  Act(second);
  return EFI_SUCCESS;
}

// Puts a password to the driver through CHANGING without storing anything; the driver's status is
// the answer. A null text sends string id 0. The requested action is ignored.
EFI_STATUS Session::CheckPassword(size_t index, const char16_t* text) {
  const IfrForm* f = Form();
  if (done_ || !f || index >= f->statements.size()) return EFI_NOT_READY;
  const IfrStatement& q = f->statements[index];
  if (q.opcode != EFI_IFR_PASSWORD_OP || !(q.questionFlags & EFI_IFR_FLAG_CALLBACK) || !access_) return EFI_UNSUPPORTED;
  const EFI_QUESTION_ID qid = q.questionId;
  EFI_IFR_TYPE_VALUE value{};
  if (text) {
    EFI_HII_STRING_PROTOCOL* strings = HiiStringProtocol();
    EFI_STATUS s = strings->NewString(strings, hii_, &value.string, lang_.c_str(), nullptr, text, nullptr);
    if (EFI_ERROR(s)) return s;
  }
  // The id is kept apart because CallBack overwrites value with what the driver left there. The
  // text is then blanked whatever the driver answered.
  const EFI_STRING_ID used = value.string;
  EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
  const EFI_STATUS s = CallBack(EFI_BROWSER_ACTION_CHANGING, qid, &value, &req);
  if (used) BlankString(used);
  return s;
}

}  // namespace emu::forms
