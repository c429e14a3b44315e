// Any bytes as a form package: the reader either refuses them or gives a record whose
// offsets lie inside the package, and evaluating its conditions ends.
#include <cstddef>
#include <cstdint>

#include "emu/forms/internal/IfrReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace emu::forms;
  IfrPackage pkg;
  if (EFI_ERROR(ReadFormPackage(data, size, &pkg))) return 0;
  for (const IfrFormSet& fs : pkg.formSets) {
    if (fs.offset >= size) __builtin_trap();
    for (const IfrCondition& c : fs.conditions) {
      bool r = false;
      EvaluateExpression(c.expr, [](EFI_QUESTION_ID id, uint64_t* v) { *v = id & 1; return true; }, &r);
    }
    for (const IfrForm& f : fs.forms)
      for (const IfrStatement& s : f.statements) {
        if (s.offset + s.length > size) __builtin_trap();
        for (size_t c : s.conditions)
          if (c >= fs.conditions.size()) __builtin_trap();
        uint64_t v = 0;
        QuestionDefault(s, 0, &v);
      }
  }
  return 0;
}
