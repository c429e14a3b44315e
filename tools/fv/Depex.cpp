/*
 * Compiles a dependency expression into an opcode stream in three stages: the text is cut into
 * tokens, the tokens are translated, and the resulting bytes are checked. Translation is tried as
 * infix first and as postfix only if that fails, each into its own buffer so that a half-written
 * attempt never mixes with the other. Validate then walks the bytes as a dispatcher would,
 * counting stack values instead of computing them. The caller's vector is assigned only after that
 * check passes.
 */
#include "tools/fv/Depex.h"

#include <cctype>

#include "uefi/Pi/Section.h"

namespace fv {
namespace {

// takesGuid marks the opcodes followed by 16 GUID bytes in the stream; Postfix uses it to decide
// whether the next token is an operand.
struct Keyword {
  const char* name;
  uint8_t op;
  bool takesGuid;
};
constexpr Keyword kKeywords[] = {
    {"BEFORE", EFI_DEP_BEFORE, true}, {"AFTER", EFI_DEP_AFTER, true}, {"PUSH", EFI_DEP_PUSH, true},
    {"AND", EFI_DEP_AND, false},      {"OR", EFI_DEP_OR, false},      {"NOT", EFI_DEP_NOT, false},
    {"TRUE", EFI_DEP_TRUE, false},    {"FALSE", EFI_DEP_FALSE, false}, {"END", EFI_DEP_END, false},
    {"SOR", EFI_DEP_SOR, false},
};

// Returns null for anything that is not a keyword, such as a GUID, a name or a parenthesis. The
// cast matters because toupper is undefined for negative char values.
const Keyword* FindKeyword(const std::string& word) {
  std::string upper;
  for (char c : word) upper += char(std::toupper(static_cast<unsigned char>(c)));
  for (const Keyword& k : kKeywords)
    if (upper == k.name) return &k;
  return nullptr;
}

// Parentheses are tokens of their own even without blanks around them: "(a OR b)" gives "(", "a",
// "OR", "b", ")".
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else if (c == '(' || c == ')') {
      flush();
      out.push_back(std::string(1, c));
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

// Adds 17 bytes, the opcode and then the GUID as it lies in memory. Validate's skips depend on
// that length.
void EmitGuid(std::vector<uint8_t>& out, uint8_t op, const EFI_GUID& g) {
  out.push_back(op);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&g);
  out.insert(out.end(), p, p + sizeof g);
}

// Stack discipline of the stream; BEFORE and AFTER stand alone, SOR only leads.
bool Validate(const std::vector<uint8_t>& s, DepexFlavor flavor, std::string* error) {
  // Number of values the stream would have on the stack at this point.
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t op = s[i];
    bool first = i == 0;
    switch (op) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
        if (flavor == DepexFlavor::Pei) return *error = "BEFORE and AFTER have no meaning before memory", false;
        // 18 is one opcode, 16 GUID bytes and END.
        if (!first || s.size() != 18) return *error = "BEFORE and AFTER must be the whole expression", false;
        // Steps over opcode and GUID straight to END; the continue bypasses the ++i below. Depth
        // becomes 1 so that END's check for a single value holds.
        i += 17;
        depth = 1;
        continue;
      case EFI_DEP_SOR:
        if (flavor == DepexFlavor::Pei) return *error = "SOR has no meaning before memory", false;
        if (!first) return *error = "SOR may only lead the expression", false;
        break;
      case EFI_DEP_PUSH:
        // Only the GUID is skipped here; the ++i below accounts for the opcode.
        i += 16;
        ++depth;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        ++depth;
        break;
      case EFI_DEP_NOT:
        // NOT takes one value and gives one back, so depth stays the same.
        if (depth < 1) return *error = "NOT without an operand", false;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (depth < 2) return *error = "AND/OR without two operands", false;
        --depth;
        break;
      case EFI_DEP_END:
        if (i + 1 != s.size()) return *error = "END before the end", false;
        // "TRUE TRUE" is refused here because it leaves 2 values.
        if (depth != 1) return *error = "expression leaves " + std::to_string(depth) + " values", false;
        return true;
    }
    ++i;
  }
  *error = "expression without END";
  return false;
}

// Recursive descent with one method per precedence level: Expr handles OR, Term AND, Unary NOT and
// operands. Each emits its operator after its operands, which turns infix into stream order: "a
// AND b OR TRUE" becomes PUSH a, PUSH b, AND, TRUE, OR, END. An object serves one Parse call,
// since at_ is not reset, and the token vector must outlive it.
class Infix {
 public:
  Infix(const std::vector<std::string>& t, const GuidNames* names) : t_(t), names_(names) {}

  bool Parse(std::vector<uint8_t>* out, std::string* error) {
    out_ = out;
    if (Peek(EFI_DEP_BEFORE) || Peek(EFI_DEP_AFTER)) {
      uint8_t op = FindKeyword(t_[at_++])->op;
      EFI_GUID g;
      if (at_ >= t_.size() || !ResolveGuid(t_[at_++], names_, &g)) return Fail("BEFORE/AFTER needs a GUID", error);
      EmitGuid(*out_, op, g);
    } else {
      if (Peek(EFI_DEP_SOR)) {
        ++at_;
        out_->push_back(EFI_DEP_SOR);
      }
      if (!Expr()) return Fail(why_, error);
    }
    if (Peek(EFI_DEP_END)) ++at_;
    // Leftover tokens are what sends postfix text to the other translator: in "PUSH a PUSH b AND
    // END" the expression is complete after a, and the second PUSH remains.
    if (at_ != t_.size()) return Fail("unexpected '" + t_[at_] + "'", error);
    out_->push_back(EFI_DEP_END);
    return true;
  }

 private:
  bool Peek(uint8_t op) const {
    if (at_ >= t_.size()) return false;
    const Keyword* k = FindKeyword(t_[at_]);
    return k && k->op == op;
  }
  bool Fail(const std::string& why, std::string* error) {
    *error = why;
    return false;
  }
  bool Expr() {
    if (!Term()) return false;
    // Looping here, not recursing, groups to the left: "a OR b OR c" emits a b OR c OR.
    while (Peek(EFI_DEP_OR)) {
      ++at_;
      if (!Term()) return false;
      out_->push_back(EFI_DEP_OR);
    }
    return true;
  }
  bool Term() {
    if (!Unary()) return false;
    while (Peek(EFI_DEP_AND)) {
      ++at_;
      if (!Unary()) return false;
      out_->push_back(EFI_DEP_AND);
    }
    return true;
  }
  bool Unary() {
    if (at_ >= t_.size()) return why_ = "expression ends early", false;
    if (Peek(EFI_DEP_NOT)) {
      ++at_;
      // The recursion covers a single operand, so "NOT a AND b" means (NOT a) AND b, while "NOT
      // NOT a" still works.
      if (!Unary()) return false;
      out_->push_back(EFI_DEP_NOT);
      return true;
    }
    if (t_[at_] == "(") {
      ++at_;
      if (!Expr()) return false;
      if (at_ >= t_.size() || t_[at_] != ")") return why_ = "missing ')'", false;
      ++at_;
      return true;
    }
    if (Peek(EFI_DEP_TRUE) || Peek(EFI_DEP_FALSE)) {
      out_->push_back(FindKeyword(t_[at_++])->op);
      return true;
    }
    if (Peek(EFI_DEP_PUSH)) ++at_;
    EFI_GUID g;
    if (at_ >= t_.size() || !ResolveGuid(t_[at_], names_, &g))
      return why_ = "expected a GUID or a known name at '" + (at_ < t_.size() ? t_[at_] : std::string()) + "'", false;
    ++at_;
    EmitGuid(*out_, EFI_DEP_PUSH, g);
    return true;
  }

  const std::vector<std::string>& t_;
  const GuidNames* names_;
  size_t at_ = 0;
  std::vector<uint8_t>* out_ = nullptr;
  std::string why_;
};

bool Postfix(const std::vector<std::string>& t, const GuidNames* names, std::vector<uint8_t>* out) {
  // Starts as a value that is no opcode. The last opcode is tracked apart from the output because
  // the final byte may belong to a GUID and equal END by chance.
  uint8_t last = 0xFF;
  for (size_t i = 0; i < t.size(); ++i) {
    const Keyword* k = FindKeyword(t[i]);
    if (!k) return false;
    last = k->op;
    if (!k->takesGuid) {
      out->push_back(k->op);
      continue;
    }
    EFI_GUID g;
    if (++i >= t.size() || !ResolveGuid(t[i], names, &g)) return false;
    EmitGuid(*out, k->op, g);
  }
  if (last != EFI_DEP_END) out->push_back(EFI_DEP_END);
  return true;
}

}  // namespace

bool CompileDepex(const std::string& text, DepexFlavor flavor, const GuidNames* names, std::vector<uint8_t>* out,
                  std::string* error) {
  std::vector<std::string> tokens = Tokens(text);
  if (tokens.empty()) return *error = "empty dependency expression", false;
  std::vector<uint8_t> infix;
  std::string infixError;
  // Text that parses as infix is final: if Validate refuses it, postfix is not tried.
  if (Infix(tokens, names).Parse(&infix, &infixError)) {
    if (!Validate(infix, flavor, error)) return false;
    *out = infix;
    return true;
  }
  std::vector<uint8_t> postfix;
  // Stays empty when Postfix itself gives up, so the infix message is reported; it is filled only
  // when the opcodes translated but broke the stack rules.
  std::string postfixError;
  if (Postfix(tokens, names, &postfix) && Validate(postfix, flavor, &postfixError)) {
    *out = postfix;
    return true;
  }
  // Report in the terms of the form the text most looks like.
  *error = postfixError.empty() ? infixError : postfixError;
  return false;
}

}  // namespace fv
