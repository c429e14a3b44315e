// The browser's expression evaluator: the constant, comparison and logic operators that
// suppress, gray-out and disable conditions use. Anything else makes the result unknown.
#include "emu/forms/internal/IfrReader.h"

namespace emu::forms {

// Runs the operators in order on a stack of 64-bit values. False means the result is unknown, not
// that the condition is false, and *result is then left untouched.
bool EvaluateExpression(const std::vector<IfrExprOp>& expr, const QuestionValueFn& valueOf, bool* result) {
  std::vector<uint64_t> stack;
  auto pop = [&](uint64_t* v) {
    // An operator without enough operands makes the whole expression unknown.
    if (stack.empty()) return false;
    *v = stack.back();
    stack.pop_back();
    return true;
  };
  for (const IfrExprOp& e : expr) {
    uint64_t x = 0, y = 0;
    switch (e.opcode) {
      case EFI_IFR_TRUE_OP: case kIfrOne: stack.push_back(1); break;
      case EFI_IFR_FALSE_OP: case kIfrZero: stack.push_back(0); break;
      case kIfrOnes: stack.push_back(~uint64_t(0)); break;
      case kIfrUint8: case kIfrUint16: case kIfrUint32: case kIfrUint64: stack.push_back(e.a); break;
      case kIfrQuestionRef1:
        // One unreadable question ends the evaluation, even where the other side of an OR would
        // have settled it.
        if (!valueOf(uint16_t(e.a), &x)) return false;
        stack.push_back(x);
        break;
      case EFI_IFR_EQ_ID_VAL_OP:
        if (!valueOf(uint16_t(e.a), &x)) return false;
        stack.push_back(x == e.b);
        break;
      case EFI_IFR_EQ_ID_ID_OP:
        if (!valueOf(uint16_t(e.a), &x) || !valueOf(uint16_t(e.b), &y)) return false;
        stack.push_back(x == y);
        break;
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        if (!valueOf(uint16_t(e.a), &x)) return false;
        // An empty list matches nothing and pushes 0.
        bool any = false;
        for (UINT16 v : e.list) any = any || x == v;
        stack.push_back(any);
        break;
      }
      case EFI_IFR_NOT_OP:
        if (!pop(&x)) return false;
        // Logical, so any nonzero value becomes 0 and zero becomes 1; the bitwise form below flips
        // all 64 bits.
        stack.push_back(!x);
        break;
      case kIfrBitwiseNot:
        if (!pop(&x)) return false;
        stack.push_back(~x);
        break;
      case EFI_IFR_AND_OP: case EFI_IFR_OR_OP: case kIfrEqual: case kIfrNotEqual: case kIfrGreaterThan:
      case kIfrGreaterEqual: case kIfrLessThan: case kIfrLessEqual: case kIfrBitwiseAnd: case kIfrBitwiseOr:
      case kIfrAdd: case kIfrSubtract: {
        // Postfix: the right operand is on top.
        if (!pop(&y) || !pop(&x)) return false;
        // For operands pushed as 5 then 3, x is 5 and y is 3, so greater-than gives 1 and subtract
        // gives 2.
        uint64_t r = 0;
        switch (e.opcode) {
          case EFI_IFR_AND_OP: r = x && y; break;
          case EFI_IFR_OR_OP: r = x || y; break;
          case kIfrEqual: r = x == y; break;
          case kIfrNotEqual: r = x != y; break;
          // Comparisons are unsigned: an all-ones value is the largest, not -1.
          case kIfrGreaterThan: r = x > y; break;
          case kIfrGreaterEqual: r = x >= y; break;
          case kIfrLessThan: r = x < y; break;
          case kIfrLessEqual: r = x <= y; break;
          case kIfrBitwiseAnd: r = x & y; break;
          case kIfrBitwiseOr: r = x | y; break;
          case kIfrAdd: r = x + y; break;
          // Only subtract is left by the outer case labels; 3 minus 5 wraps around modulo 2^64.
          default: r = x - y; break;
        }
        stack.push_back(r);
        break;
      }
      default:
        return false;
    }
  }
  // An empty expression or leftover operands count as unknown too.
  if (stack.size() != 1) return false;
  *result = stack.back() != 0;
  return true;
}

}  // namespace emu::forms
