/*
 * Turns the bytes of a UEFI form package into a record of form sets, forms, statements and
 * conditions, and answers lookups and default-value queries on that record. Parser::Run walks the
 * opcodes in order: a table gives each one its kind and smallest length, Op files its fields, and
 * End closes the scope opened last. A stack of open scopes decides what an opcode belongs to, such
 * as the question that owns an option or the condition that owns an operator. Results gather
 * inside the parser and reach the caller after the whole package has passed. For a package list
 * the same walk runs once per form package, all into one record.
 */
#include "emu/forms/internal/IfrReader.h"

#include <cstring>

namespace emu::forms {

namespace {

// What an opcode is to the reader. Every opcode of the standard has an entry; its minimum
// length covers the fixed fields read for it.
enum class Kind : uint8_t { Unknown, FormSet, Form, Statement, Question, Option, Condition, Check, Expr, Default,
                            DefaultStore, VarStore, ExprHolder, FormAttr, Other };

// The length counts the two header bytes. Op and the methods it calls read fixed fields without
// further checks because Run has compared the opcode's length with this minimum first; reading a
// new fixed field means raising the minimum here.
struct OpInfo {
  Kind kind;
  uint8_t minLength;
};

// Field-dependent tails are not counted here: a numeric has minimum 14, which reaches through its
// flags byte, and ReadStatement then checks the three limits whose width those flags give.
constexpr OpInfo Info(uint8_t op) {
  switch (op) {
    case EFI_IFR_FORM_OP: return {Kind::Form, 6};
    case EFI_IFR_SUBTITLE_OP: return {Kind::Statement, 7};
    case EFI_IFR_TEXT_OP: return {Kind::Statement, 8};
    case EFI_IFR_IMAGE_OP: return {Kind::Other, 4};
    case EFI_IFR_ONE_OF_OP: return {Kind::Question, 14};
    case EFI_IFR_CHECKBOX_OP: return {Kind::Question, 14};
    case EFI_IFR_NUMERIC_OP: return {Kind::Question, 14};
    case EFI_IFR_PASSWORD_OP: return {Kind::Question, 17};
    case EFI_IFR_ONE_OF_OPTION_OP: return {Kind::Option, 6};
    case EFI_IFR_SUPPRESS_IF_OP: return {Kind::Condition, 2};
    case EFI_IFR_LOCKED_OP: return {Kind::FormAttr, 2};
    case EFI_IFR_ACTION_OP: return {Kind::Question, 13};
    case EFI_IFR_RESET_BUTTON_OP: return {Kind::Statement, 8};
    case EFI_IFR_FORM_SET_OP: return {Kind::FormSet, 23};
    case EFI_IFR_REF_OP: return {Kind::Question, 13};
    case EFI_IFR_NO_SUBMIT_IF_OP: return {Kind::Check, 4};
    case EFI_IFR_INCONSISTENT_IF_OP: return {Kind::Check, 4};
    case EFI_IFR_EQ_ID_VAL_OP: return {Kind::Expr, 6};
    case EFI_IFR_EQ_ID_ID_OP: return {Kind::Expr, 6};
    case EFI_IFR_EQ_ID_VAL_LIST_OP: return {Kind::Expr, 6};
    case EFI_IFR_AND_OP: case EFI_IFR_OR_OP: case EFI_IFR_NOT_OP: return {Kind::Expr, 2};
    case EFI_IFR_RULE_OP: return {Kind::ExprHolder, 3};
    case EFI_IFR_GRAY_OUT_IF_OP: return {Kind::Condition, 2};
    case EFI_IFR_DATE_OP: case EFI_IFR_TIME_OP: return {Kind::Question, 14};
    case EFI_IFR_STRING_OP: return {Kind::Question, 16};
    case EFI_IFR_REFRESH_OP: return {Kind::FormAttr, 3};
    case EFI_IFR_DISABLE_IF_OP: return {Kind::Condition, 2};
    case 0x1F: return {Kind::Other, 4};                 // animation
    case 0x20: case 0x21: case 0x22: return {Kind::Expr, 2};  // to-lower, to-upper, map
    case EFI_IFR_ORDERED_LIST_OP: return {Kind::Question, 15};
    case EFI_IFR_VARSTORE_OP: return {Kind::VarStore, 22};
    case EFI_IFR_VARSTORE_NAME_VALUE_OP: return {Kind::VarStore, 20};
    case EFI_IFR_VARSTORE_EFI_OP: return {Kind::VarStore, 24};
    case EFI_IFR_VARSTORE_DEVICE_OP: return {Kind::Other, 4};
    case EFI_IFR_VERSION_OP: return {Kind::Expr, 2};
    case EFI_IFR_END_OP: return {Kind::Other, 2};
    case 0x2A: return {Kind::Expr, 2};                  // match
    case 0x2B: case 0x2C: return {Kind::Expr, 7};       // get, set
    case 0x2D: case 0x2E: return {Kind::ExprHolder, 2}; // read, write
    case 0x3F: return {Kind::Expr, 3};                  // rule-ref
    case kIfrQuestionRef1: return {Kind::Expr, 4};
    case 0x41: return {Kind::Expr, 2};                  // question-ref2
    case kIfrUint8: return {Kind::Expr, 3};
    case kIfrUint16: return {Kind::Expr, 4};
    case kIfrUint32: return {Kind::Expr, 6};
    case kIfrUint64: return {Kind::Expr, 10};
    case 0x49: case 0x4C: return {Kind::Expr, 3};       // to-string, find
    case 0x4E: return {Kind::Expr, 4};                  // string-ref1
    case 0x59: return {Kind::Expr, 3};                  // span
    case 0x5A: return {Kind::ExprHolder, 2};            // value
    case EFI_IFR_DEFAULT_OP: return {Kind::Default, 5};
    case EFI_IFR_DEFAULTSTORE_OP: return {Kind::DefaultStore, 6};
    case EFI_IFR_FORM_MAP_OP: return {Kind::Form, 4};
    case EFI_IFR_GUID_OP: return {Kind::Other, 18};
    case 0x60: return {Kind::Expr, 18};                 // security
    case kIfrModalTag: return {Kind::FormAttr, 2};
    case kIfrRefreshId: return {Kind::FormAttr, 18};
    case kIfrWarningIf: return {Kind::Check, 5};
    case 0x64: return {Kind::Expr, 18};                 // match2
    default:
      // The remaining operators of the expression range take no operands.
      if ((op >= 0x2F && op <= 0x3E) || (op >= 0x46 && op <= 0x58) || op == 0x5E) return {Kind::Expr, 2};
      // Two is the bare header, so an unknown opcode passes with whatever length it states, and
      // its scope, if it has one, is still tracked.
      return {Kind::Unknown, 2};
  }
}

// Reads n little-endian bytes, so the bytes F4 01 give 0x01F4, which is 500. Bytes after the
// eighth are left out: a 22-byte reference or a long buffer value yields its first eight bytes.
// With n = 0 the result is 0 and p is not read.
uint64_t Le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Bytes of a value of the given type in options and defaults (buffers: the rest of the opcode).
size_t ValueSize(uint8_t type, size_t rest) {
  // A type without a case counts as zero bytes, so such an option or default passes the length
  // check and gets the value 0.
  switch (type) {
    case EFI_IFR_TYPE_NUM_SIZE_8: case EFI_IFR_TYPE_BOOLEAN: return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16: case EFI_IFR_TYPE_STRING: case EFI_IFR_TYPE_ACTION: return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32: return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64: return 8;
    case EFI_IFR_TYPE_TIME: return 3;
    case EFI_IFR_TYPE_DATE: return 4;
    case EFI_IFR_TYPE_REF: return 22;
    case EFI_IFR_TYPE_BUFFER: return rest;
    default: return 0;
  }
}

// Where expression opcodes in a scope go. Indices, not pointers: the record's vectors grow
// while scopes are open.
enum class Target : uint8_t { None, Condition, Check };

// One open scope. Frames pushed while skipping keep index -1, and End, OwnerQuestion's callers and
// ConditionsInside rely on that to tell recorded scopes from passed-over ones. For form sets and
// forms the index is a mere mark, 0 when the scope is the one that set formSet_ or form_.
struct Frame {
  uint8_t opcode = 0;
  Kind kind = Kind::Unknown;
  int index = -1;  // statement or condition index, by kind
  Target target = Target::None;
  int targetIndex = -1;     // condition index, or the statement of a check
  int targetCheck = -1;     // the check within that statement
  bool exprOpen = false;    // a condition's expression is still being read
  bool skip = false;        // a form set or form passed over: its scope adds nothing
};

// Serves one package: construct it, call Run once, then drop it. It keeps a plain pointer to the
// caller's bytes, which must outlive the call.
class Parser {
 public:
  Parser(const uint8_t* d, size_t n) : d_(d), n_(n) {}

  EFI_STATUS Run(IfrPackage* out) {
    if (n_ < sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
    // The package header is a 24-bit little-endian length followed by the type byte. The length
    // includes the header itself, and bytes of the buffer after it are ignored.
    const uint32_t len = uint32_t(Le(d_, 3));
    if (len < 4 || len > n_ || d_[3] != EFI_HII_PACKAGE_FORMS) return EFI_INVALID_PARAMETER;
    size_t pos = 4;
    while (pos < len) {
      // A single leftover byte cannot hold an opcode header, and reading its length would run past
      // the package.
      if (len - pos < 2) return EFI_INVALID_PARAMETER;
      const uint8_t op = d_[pos];
      // The second header byte packs the length in its low seven bits and the scope flag in the
      // top bit: 0x8E is a 14-byte opcode that opens a scope. An opcode is therefore at most 127
      // bytes long.
      const uint8_t length = d_[pos + 1] & 0x7F;
      const bool scope = d_[pos + 1] & 0x80;
      // A length of 0 would leave pos where it is and the loop would never end. The comparison
      // uses len - pos, which cannot wrap because pos is below len here.
      if (length < 2 || length > len - pos) return EFI_INVALID_PARAMETER;
      const OpInfo info = Info(op);
      if (length < info.minLength) return EFI_INVALID_PARAMETER;
      // END goes to End and not through Op, so closing an operator's scope does not count as the
      // opcode that ends a condition's expression.
      EFI_STATUS s = op == EFI_IFR_END_OP ? End() : Op(pos, op, length, scope, info.kind);
      if (EFI_ERROR(s)) return s;
      pos += length;
    }
    if (!stack_.empty()) return EFI_INVALID_PARAMETER;
    // Appends to what the record already holds, which lets ReadPackageListForms collect several
    // packages. Since this comes after the last check, a refused package leaves out untouched.
    out->formSets.insert(out->formSets.end(), std::make_move_iterator(pkg_.formSets.begin()),
                         std::make_move_iterator(pkg_.formSets.end()));
    return EFI_SUCCESS;
  }

 private:
  // Pops the innermost scope and undoes what opening it set up. The frame is copied first because
  // the pop destroys it.
  EFI_STATUS End() {
    if (stack_.empty()) return EFI_INVALID_PARAMETER;
    const Frame f = stack_.back();
    stack_.pop_back();
    // Only the scope that opened the current form set or form closes it: one nested inside
    // (and passed over) does not.
    if (f.kind == Kind::FormSet && f.index >= 0) formSet_ = nullptr;
    if (f.kind == Kind::Form && f.index >= 0) form_ = nullptr;
    // Lowered before the question test below. The frame that started a skip is itself a form set
    // or form, so it never reaches FinishQuestion.
    if (f.skip) --skipping_;
    if (f.kind == Kind::Question && form_ && !skipping_ && f.index >= 0)
      FinishQuestion(&form_->statements[size_t(f.index)]);
    return EFI_SUCCESS;
  }

  // The pointer is good until the stack next changes; Op uses it before it pushes the new frame.
  Frame* Top() { return stack_.empty() ? nullptr : &stack_.back(); }

  // The innermost question, when the scopes between it and here are conditions only.
  IfrStatement* OwnerQuestion() {
    // Any scope other than a condition stops the search, so an option inside a check or an
    // operator has no owner. A question found with form_ set was opened inside that form, because
    // a form's frame in between would have ended the search; its index is therefore valid.
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].kind == Kind::Condition) continue;
      if (stack_[i].kind == Kind::Question && form_) return &form_->statements[size_t(stack_[i].index)];
      return nullptr;
    }
    return nullptr;
  }

  // The conditions open inside the innermost scope of the given kind (all of them without
  // one): a form's own, a statement's inside its form, an option's inside its question.
  std::vector<size_t> ConditionsInside(Kind boundary) const {
    // Searches from the top for the boundary and collects what lies above it, outermost first.
    // With the stack FormSet, Condition 0, Form, Condition 1, a statement gets {1}; condition 0
    // was already given to the form itself.
    size_t from = 0;
    for (size_t i = stack_.size(); i-- > 0;)
      if (stack_[i].kind == boundary) {
        from = i + 1;
        break;
      }
    std::vector<size_t> c;
    // A condition opened outside a form set has index -1 because there was no table to put it in,
    // and it is left out.
    for (size_t i = from; i < stack_.size(); ++i)
      if (stack_[i].kind == Kind::Condition && stack_[i].index >= 0) c.push_back(size_t(stack_[i].index));
    return c;
  }

  // Conditions are looked through, so a text in a condition in a subtitle still has the subtitle
  // as its parent. Reaching the form's frame means the statement stands at the top level, shown as
  // -1.
  int ParentStatement() const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].kind == Kind::Statement || stack_[i].kind == Kind::Question) return stack_[i].index;
      if (stack_[i].kind == Kind::Form) return -1;
    }
    return -1;
  }

  // Length checks that depend on an opcode's own fields, made wherever the opcode stands.
  bool Valid(size_t pos, uint8_t op, uint8_t length, bool scope, Kind kind) {
    const uint8_t* p = d_ + pos;
    switch (kind) {
      // The low two bits of byte 22 count the class GUIDs that follow the 23 fixed bytes. A count
      // of 2 needs 23 + 32 = 55 bytes.
      case Kind::FormSet: return length >= 23 + 16 * size_t(p[22] & 3);
      case Kind::Statement:
      case Kind::Question: {
        // The statement is read into a throwaway record just for the result: the length rules stay
        // in ReadStatement alone.
        IfrStatement s;
        return ReadStatement(pos, op, length, &s);
      }
      case Kind::Option: return length >= 6 + ValueSize(p[5], length - 6u);
      // A default with a scope takes its value from an expression inside that scope, so no value
      // bytes are required after the five fixed ones.
      case Kind::Default: return length >= 5 + (scope ? 0 : ValueSize(p[4], length - 5u));
      default: return true;
    }
  }

  // Files one opcode under the scopes now open, then pushes its own frame if it opens one. The
  // push comes last so that the lookups by ConditionsInside and ParentStatement see the enclosing
  // scopes and not the opcode itself.
  EFI_STATUS Op(size_t pos, uint8_t op, uint8_t length, bool scope, Kind kind) {
    const uint8_t* p = d_ + pos;
    if (!Valid(pos, op, length, scope, kind)) return EFI_INVALID_PARAMETER;
    Frame f;
    f.opcode = op;
    f.kind = kind;
    // Nothing is recorded while skipping, yet scopes are still pushed. Without them the ENDs of
    // the nested opcodes would close the outer scopes too early.
    if (skipping_) {
      if (scope) stack_.push_back(f);
      return EFI_SUCCESS;
    }
    Frame* top = Top();
    // A condition's expression ends at the first opcode that is not part of it.
    if (top && top->exprOpen && kind != Kind::Expr) top->exprOpen = false;
    switch (kind) {
      case Kind::FormSet: {
        const size_t classes = p[22] & 3;
        if (length < 23 + 16 * classes) return EFI_INVALID_PARAMETER;
        if (formSet_) {  // a form set inside a form set is passed over with its scope
          // Without a scope there is nothing inside to pass over, so skipping does not start;
          // otherwise no END would ever lower the counter.
          f.skip = scope;
          skipping_ += scope;
          break;
        }
        IfrFormSet fs;
        fs.offset = pos;
        std::memcpy(&fs.guid, p + 2, 16);
        fs.title = uint16_t(Le(p + 18, 2));
        fs.help = uint16_t(Le(p + 20, 2));
        for (size_t i = 0; i < classes; ++i) {
          EFI_GUID g;
          std::memcpy(&g, p + 23 + 16 * i, 16);
          fs.classGuids.push_back(g);
        }
        pkg_.formSets.push_back(std::move(fs));
        // The pointer is taken after the push, since growing the vector moves its elements. A form
        // set without a scope is recorded but stays empty.
        if (scope) formSet_ = &pkg_.formSets.back();
        // Marks this frame as the one that End may use to clear formSet_; it is not the form set's
        // position in the vector.
        f.index = 0;
        break;
      }
      case Kind::Form: {
        if (!formSet_ || form_) {  // so is a form outside a form set or inside a form
          f.skip = scope;
          skipping_ += scope;
          break;
        }
        IfrForm form;
        form.offset = pos;
        form.id = uint16_t(Le(p + 2, 2));
        // A form map carries its titles in methods; a plain form has one.
        if (op == EFI_IFR_FORM_OP) form.title = uint16_t(Le(p + 4, 2));
        else if (length >= 22) form.title = uint16_t(Le(p + 4, 2));
        // No form is open at this point, so every open condition that was recorded applies to the
        // form.
        form.conditions = ConditionsInside(Kind::Form);
        formSet_->forms.push_back(std::move(form));
        if (scope) form_ = &formSet_->forms.back();
        f.index = 0;
        break;
      }
      case Kind::Statement:
      case Kind::Question: {
        IfrStatement s;
        if (!ReadStatement(pos, op, length, &s)) return EFI_INVALID_PARAMETER;
        if (!form_) break;  // statements outside a form are passed over
        // Parent and conditions describe the surroundings, so they are worked out from the stack
        // before this statement's frame joins it.
        s.parent = ParentStatement();
        s.conditions = ConditionsInside(Kind::Form);
        form_->statements.push_back(std::move(s));
        // Options, defaults and checks that follow find the question by this index. A pointer
        // would dangle once the next statement makes the vector grow.
        f.index = int(form_->statements.size() - 1);
        // Without a scope no END will come for this question, so it is finished here; a scoped one
        // waits for End, when its options are known.
        if (!scope && kind == Kind::Question) FinishQuestion(&form_->statements.back());
        break;
      }
      case Kind::Option: {
        IfrStatement* q = OwnerQuestion();
        const uint8_t type = p[5];
        const size_t vs = ValueSize(type, length - 6u);
        if (length < 6 + vs) return EFI_INVALID_PARAMETER;
        if (!q) break;
        IfrOption o;
        o.offset = pos;
        o.text = uint16_t(Le(p + 2, 2));
        o.flags = p[4];
        o.type = type;
        o.value = Le(p + 6, vs);
        // Stops at the question, so conditions around the whole question are not repeated on its
        // options.
        o.conditions = ConditionsInside(Kind::Question);
        q->options.push_back(std::move(o));
        break;
      }
      case Kind::Default: {
        const uint8_t type = p[4];
        const size_t vs = scope ? 0 : ValueSize(type, length - 5u);
        if (length < 5 + vs) return EFI_INVALID_PARAMETER;
        IfrStatement* q = OwnerQuestion();
        // When the value is an expression the length used is 0, so the stored value is 0 and the
        // flag tells QuestionDefault not to use it.
        if (q) q->defaults.push_back({uint16_t(Le(p + 2, 2)), type, Le(p + 5, vs), scope});
        break;
      }
      case Kind::Condition: {
        if (!formSet_) break;
        IfrCondition c;
        c.kind = op == EFI_IFR_SUPPRESS_IF_OP ? ConditionKind::Suppress
                 : op == EFI_IFR_GRAY_OUT_IF_OP ? ConditionKind::GrayOut
                                                : ConditionKind::Disable;
        // Conditions of all forms share the form set's table, and forms, statements and options
        // refer to it by index. Entries are only ever appended, so those indices stay good.
        formSet_->conditions.push_back(std::move(c));
        f.index = int(formSet_->conditions.size() - 1);
        f.target = Target::Condition;
        f.targetIndex = f.index;
        // The operators come first in the scope and the guarded statements after them. The flag is
        // true until the first opcode of another kind arrives, so later operators are not added to
        // this condition.
        f.exprOpen = true;
        break;
      }
      case Kind::Check: {
        IfrStatement* q = OwnerQuestion();
        if (q) {
          q->checks.push_back({op, uint16_t(Le(p + 2, 2)), {}, pos});
          f.target = Target::Check;
          // Stored as positions because both the statement vector and the check vector may move
          // when they grow.
          f.targetIndex = int(q - form_->statements.data());
          f.targetCheck = int(q->checks.size() - 1);
        }
        break;
      }
      case Kind::Expr: {
        if (std::vector<IfrExprOp>* into = ExprTarget()) {
          IfrExprOp e;
          e.opcode = op;
          ReadExprOperands(p, length, &e);
          into->push_back(std::move(e));
        }
        // Operands inside an operator's own scope belong to the same expression.
        if (top && (top->exprOpen || top->target == Target::Check || top->kind == Kind::Expr)) {
          f.target = top->target;
          f.targetIndex = top->targetIndex;
          f.targetCheck = top->targetCheck;
        }
        break;
      }
      case Kind::VarStore: {
        if (formSet_) ReadVarStore(p, op, length);
        break;
      }
      case Kind::DefaultStore:
        if (formSet_) formSet_->defaultStores.push_back({uint16_t(Le(p + 2, 2)), uint16_t(Le(p + 4, 2))});
        break;
      case Kind::FormAttr: {
        IfrStatement* q = OwnerQuestion();
        if ((op == EFI_IFR_REFRESH_OP || op == kIfrRefreshId) && q) q->refresh = true;
        // Locked and modal count when they stand directly in the form. Inside a question, a
        // subtitle or a condition they change nothing.
        if (form_ && !q && top && top->kind == Kind::Form) {
          if (op == EFI_IFR_LOCKED_OP) form_->locked = true;
          if (op == kIfrModalTag) form_->modal = true;
        }
        break;
      }
      case Kind::ExprHolder:  // expressions of rules, values and reads are not kept
      case Kind::Other:
      case Kind::Unknown:
        break;
    }
    if (scope) stack_.push_back(f);
    return EFI_SUCCESS;
  }

  // Where an expression opcode goes: the open expression of the innermost condition or check.
  std::vector<IfrExprOp>* ExprTarget() {
    Frame* top = Top();
    if (!top) return nullptr;
    // The frame keeps its target after its expression has ended, so the flag has to be checked
    // separately.
    if (top->kind == Kind::Condition && !top->exprOpen) return nullptr;
    // A target index of -1 turns into the largest size_t and fails the range test, so it needs no
    // test of its own.
    if (top->target == Target::Condition && formSet_ && size_t(top->targetIndex) < formSet_->conditions.size())
      return &formSet_->conditions[size_t(top->targetIndex)].expr;
    if (top->target == Target::Check && form_ && size_t(top->targetIndex) < form_->statements.size()) {
      IfrStatement& q = form_->statements[size_t(top->targetIndex)];
      if (size_t(top->targetCheck) < q.checks.size()) return &q.checks[size_t(top->targetCheck)].expr;
    }
    return nullptr;
  }

  // Expects the opcode to be set already. Operators without a case here keep a and b at 0: their
  // operands are other operations of the postfix list, or are not kept.
  static void ReadExprOperands(const uint8_t* p, uint8_t length, IfrExprOp* e) {
    switch (e->opcode) {
      case EFI_IFR_EQ_ID_VAL_OP:
      case EFI_IFR_EQ_ID_ID_OP:
        e->a = Le(p + 2, 2);
        e->b = Le(p + 4, 2);
        break;
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        e->a = Le(p + 2, 2);
        const size_t count = Le(p + 4, 2);
        // Stops at the opcode's end even when the count asks for more. With count 3 and length 10,
        // two values fit (bytes 6 to 9), the sizes differ, and the opcode becomes 0.
        for (size_t i = 0; i < count && 6 + 2 * i + 2 <= length; ++i) e->list.push_back(uint16_t(Le(p + 6 + 2 * i, 2)));
        if (e->list.size() != count) e->opcode = 0;  // a list longer than its opcode is not evaluated
        break;
      }
      case kIfrQuestionRef1: e->a = Le(p + 2, 2); break;
      case kIfrUint8: e->a = p[2]; break;
      case kIfrUint16: e->a = Le(p + 2, 2); break;
      case kIfrUint32: e->a = Le(p + 2, 4); break;
      case kIfrUint64: e->a = Le(p + 2, 8); break;
      default: break;
    }
  }

  // The caller makes sure that a form set is open. The three layouts differ in field order: the
  // buffer store has its GUID before its id, the other two after it.
  void ReadVarStore(const uint8_t* p, uint8_t op, uint8_t length) {
    IfrVarStore v;
    // Zero means the opcode carries no name, since a name can never begin inside the header. The
    // loop below tests for it.
    size_t nameAt = 0;
    if (op == EFI_IFR_VARSTORE_OP) {
      v.kind = VarStoreKind::Buffer;
      std::memcpy(&v.guid, p + 2, 16);
      v.id = uint16_t(Le(p + 18, 2));
      v.size = uint16_t(Le(p + 20, 2));
      nameAt = 22;
    } else if (op == EFI_IFR_VARSTORE_NAME_VALUE_OP) {
      v.kind = VarStoreKind::NameValue;
      v.id = uint16_t(Le(p + 2, 2));
      std::memcpy(&v.guid, p + 4, 16);
    } else {
      v.kind = VarStoreKind::Efi;
      v.id = uint16_t(Le(p + 2, 2));
      std::memcpy(&v.guid, p + 4, 16);
      v.attributes = uint32_t(Le(p + 20, 4));
      // The older form ends at the attributes; the newer adds the size and a name.
      if (length >= 26) {
        v.size = uint16_t(Le(p + 24, 2));
        nameAt = 26;
      }
    }
    // The ASCII name ends at its NUL or, at the latest, at the opcode's end.
    for (size_t i = nameAt; nameAt && i < length && p[i]; ++i) v.name.push_back(char16_t(p[i]));
    formSet_->varStores.push_back(std::move(v));
  }

  // Fills s from the opcode at pos. The result is false in one case, a numeric or one-of too short
  // for its three limits; all other fixed fields are covered by the minimum lengths in Info.
  bool ReadStatement(size_t pos, uint8_t op, uint8_t length, IfrStatement* s) {
    const uint8_t* p = d_ + pos;
    s->offset = pos;
    s->opcode = op;
    s->length = length;
    s->prompt = uint16_t(Le(p + 2, 2));
    s->help = uint16_t(Le(p + 4, 2));
    if (op == EFI_IFR_SUBTITLE_OP) {
      s->flags = p[6];
      return true;
    }
    if (op == EFI_IFR_TEXT_OP) {
      s->textTwo = uint16_t(Le(p + 6, 2));
      return true;
    }
    if (op == EFI_IFR_RESET_BUTTON_OP) {
      s->resetDefaultId = uint16_t(Le(p + 6, 2));
      return true;
    }
    // Questions: the question header follows the statement header.
    s->question = true;
    // The common question fields end with the flags at byte 12, so what belongs to a single opcode
    // starts at byte 13.
    s->questionId = uint16_t(Le(p + 6, 2));
    s->varStoreId = uint16_t(Le(p + 8, 2));
    s->varInfo = uint16_t(Le(p + 10, 2));
    s->questionFlags = p[12];
    switch (op) {
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP: {
        s->flags = p[13];
        // The two size bits give widths of 1, 2, 4 or 8 bytes. Minimum, maximum and step each take
        // that width, so a 16-bit numeric needs 14 + 6 = 20 bytes.
        const size_t w = size_t(1) << (s->flags & EFI_IFR_NUMERIC_SIZE);
        if (length < 14 + 3 * w) return false;
        s->width = uint8_t(w);
        s->minimum = Le(p + 14, w);
        s->maximum = Le(p + 14 + w, w);
        s->step = Le(p + 14 + 2 * w, w);
        return true;
      }
      case EFI_IFR_CHECKBOX_OP:
        s->flags = p[13];
        s->width = 1;
        return true;
      case EFI_IFR_PASSWORD_OP:
        // Password sizes are 16-bit character counts, while those of a string below are single
        // bytes.
        s->minimum = Le(p + 13, 2);
        s->maximum = Le(p + 15, 2);
        // Two bytes per character. A maximum of 0x8000 would need 0x10000 bytes, which does not
        // fit the field, so the width is given as 0.
        s->width = UINT16(s->maximum * 2 > 0xFFFF ? 0 : s->maximum * 2);
        return true;
      case EFI_IFR_STRING_OP:
        s->minimum = p[13];
        s->maximum = p[14];
        s->flags = p[15];
        s->width = UINT16(s->maximum * 2);  // up to 255 characters: 510 bytes
        return true;
      case EFI_IFR_DATE_OP:
        s->flags = p[13];
        s->width = 4;
        return true;
      case EFI_IFR_TIME_OP:
        s->flags = p[13];
        s->width = 3;
        return true;
      case EFI_IFR_ORDERED_LIST_OP:
        // The width stays 0 until FinishQuestion, because the size of one element is known from
        // the options alone.
        s->maxContainers = p[13];
        s->flags = p[14];
        return true;
      case EFI_IFR_REF_OP:
        // Five forms told apart by length: 13, 15, 17, 33, 35 bytes.
        if (length >= 15) s->refFormId = uint16_t(Le(p + 13, 2));
        if (length >= 17) s->refQuestionId = uint16_t(Le(p + 15, 2));
        if (length >= 33) std::memcpy(&s->refFormSet, p + 17, 16);
        if (length >= 35) s->refDevicePath = uint16_t(Le(p + 33, 2));
        return true;
      default:  // action: the configuration string id is optional
        if (length >= 15) s->textTwo = uint16_t(Le(p + 13, 2));
        return true;
    }
  }

  // Ordered lists learn their width from their options.
  static void FinishQuestion(IfrStatement* q) {
    if (q->opcode == EFI_IFR_ORDERED_LIST_OP && !q->options.empty()) {
      // The first option's type sets the element size: 16-bit options with 4 containers give 2 * 4
      // = 8 bytes. Buffer options count as 0 here, and a total above 255 is also stored as 0.
      const size_t w = ValueSize(q->options[0].type, 0);
      const size_t total = w * q->maxContainers;
      q->width = uint8_t(total > 255 ? 0 : total);
    }
  }

  const uint8_t* d_;
  size_t n_;
  // Holds the result until the package has passed in full.
  IfrPackage pkg_;
  IfrFormSet* formSet_ = nullptr;  // valid while its scope is open: no form set is added meanwhile
  // Valid while the form's scope is open: a form inside a form is passed over, so the vector it
  // points into does not grow meanwhile.
  IfrForm* form_ = nullptr;
  // Innermost scope last. It must be empty when the package ends.
  std::vector<Frame> stack_;
  size_t skipping_ = 0;  // skip frames open
};

}  // namespace

// With duplicate ids the first one in package order is found, and nullptr means there is none. The
// pointer leads into the form set's own vector and lasts no longer than that.
const IfrVarStore* IfrFormSet::VarStore(EFI_VARSTORE_ID id) const {
  for (const IfrVarStore& v : varStores)
    if (v.id == id) return &v;
  return nullptr;
}

// Same rules as VarStore: first match, or nullptr.
const IfrForm* IfrFormSet::Form(EFI_FORM_ID id) const {
  for (const IfrForm& f : forms)
    if (f.id == id) return &f;
  return nullptr;
}

EFI_STATUS ReadFormPackage(const uint8_t* data, size_t size, IfrPackage* out) {
  if (!data || !out) return EFI_INVALID_PARAMETER;
  return Parser(data, size).Run(out);
}

// Unlike ReadFormPackage, this replaces the contents of out, and does so on success alone: one
// refused package fails the list and leaves out as it was.
EFI_STATUS ReadPackageListForms(const uint8_t* list, size_t size, IfrPackage* out) {
  if (!list || !out || size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_INVALID_PARAMETER;
  // The list header is a 16-byte GUID followed by the total length, which includes the header.
  const size_t total = size_t(Le(list + 16, 4));
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || total > size) return EFI_INVALID_PARAMETER;
  IfrPackage pkg;
  size_t pos = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (pos + 4 <= total) {
    const size_t len = size_t(Le(list + pos, 3));
    const uint8_t type = list[pos + 3];
    // Checked before the type is looked at, so it holds for packages of every type. A length below
    // 4 could keep the loop on the same spot.
    if (len < 4 || len > total - pos) return EFI_INVALID_PARAMETER;
    // Packages after the end marker are not read. A list without a marker ends when fewer than
    // four bytes remain.
    if (type == EFI_HII_PACKAGE_END) break;
    if (type == EFI_HII_PACKAGE_FORMS) {
      const size_t first = pkg.formSets.size();
      EFI_STATUS s = ReadFormPackage(list + pos, len, &pkg);
      if (EFI_ERROR(s)) return s;
      // The reader knows offsets within one package; here the form sets just added learn where
      // that package starts in the list. The two offsets added together find an opcode in the
      // list.
      for (size_t i = first; i < pkg.formSets.size(); ++i) pkg.formSets[i].packageOffset = pos;
    }
    pos += len;
  }
  *out = std::move(pkg);
  return EFI_SUCCESS;
}

// Tries the DEFAULT opcodes first, then the flags. When nothing gives a default the result is
// false and *value is not written.
bool QuestionDefault(const IfrStatement& s, EFI_DEFAULT_ID id, uint64_t* value) {
  for (const IfrDefault& d : s.defaults)
    if (d.id == id && !d.expression) {
      *value = d.value;
      return true;
    }
  // The flag bits exist for ids 0 and 1 alone, so any other id needs a DEFAULT opcode.
  if (id > 1) return false;
  // A checkbox always has an answer for these two ids: a clear flag means unchecked, not that the
  // default is missing.
  if (s.opcode == EFI_IFR_CHECKBOX_OP) {
    *value = (s.flags & (id == 0 ? EFI_IFR_CHECKBOX_DEFAULT : EFI_IFR_CHECKBOX_DEFAULT_MFG)) ? 1 : 0;
    return true;
  }
  // The first flagged option wins. The option's conditions are not looked at, so a suppressed
  // option can still supply the default.
  for (const IfrOption& o : s.options)
    if (o.flags & (id == 0 ? EFI_IFR_OPTION_DEFAULT : EFI_IFR_OPTION_DEFAULT_MFG)) {
      *value = o.value;
      return true;
    }
  return false;
}

}  // namespace emu::forms
