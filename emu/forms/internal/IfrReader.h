// The IFR reader: a form package becomes a checked record of form sets, forms, statements and
// questions. Every opcode is walked by its header alone; fields are read only inside the
// opcode's length. Offsets point into the package, so a face that needs the opcode bytes
// (a display engine) reaches them from its own copy of the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uefi/Hii.h"

namespace emu::forms {

// The opcodes the reader knows beyond the struct header's list.
inline constexpr UINT8 kIfrEqual = 0x2F, kIfrNotEqual = 0x30, kIfrGreaterThan = 0x31, kIfrGreaterEqual = 0x32,
                       kIfrLessThan = 0x33, kIfrLessEqual = 0x34, kIfrBitwiseAnd = 0x35, kIfrBitwiseOr = 0x36,
                       kIfrBitwiseNot = 0x37, kIfrAdd = 0x3A, kIfrSubtract = 0x3B, kIfrQuestionRef1 = 0x40,
                       kIfrUint8 = 0x42, kIfrUint16 = 0x43, kIfrUint32 = 0x44, kIfrUint64 = 0x45, kIfrZero = 0x52,
                       kIfrOne = 0x53, kIfrOnes = 0x54, kIfrModalTag = 0x61, kIfrRefreshId = 0x62,
                       kIfrWarningIf = 0x63;

// One operation of a postfix expression (a: question id or constant, b: second id or value).
struct IfrExprOp {
  UINT8 opcode = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  std::vector<UINT16> list;  // EQ_ID_VAL_LIST values
};

enum class ConditionKind : uint8_t { Suppress, GrayOut, Disable };

struct IfrCondition {
  ConditionKind kind = ConditionKind::Suppress;
  std::vector<IfrExprOp> expr;
};

// NO_SUBMIT_IF, INCONSISTENT_IF and WARNING_IF of a question.
struct IfrCheck {
  UINT8 opcode = 0;
  EFI_STRING_ID error = 0;
  std::vector<IfrExprOp> expr;
  size_t offset = 0;  // of the opcode in the package
};

struct IfrOption {
  size_t offset = 0;
  EFI_STRING_ID text = 0;
  UINT8 flags = 0;
  UINT8 type = 0;
  uint64_t value = 0;
  std::vector<size_t> conditions;  // indices into the form set's condition table
};

struct IfrDefault {
  EFI_DEFAULT_ID id = 0;
  UINT8 type = 0;
  uint64_t value = 0;
  bool expression = false;  // the value is an expression in the opcode's scope (not evaluated)
};

enum class VarStoreKind : uint8_t { Buffer, NameValue, Efi, Device };

struct IfrVarStore {
  VarStoreKind kind = VarStoreKind::Buffer;
  EFI_VARSTORE_ID id = 0;
  EFI_GUID guid{};
  std::u16string name;
  UINT16 size = 0;
  UINT32 attributes = 0;
};

struct IfrStatement {
  size_t offset = 0;  // of the opcode in the package
  UINT8 opcode = 0;
  UINT8 length = 0;
  int parent = -1;  // index of the enclosing statement (subtitle scopes)
  EFI_STRING_ID prompt = 0;
  EFI_STRING_ID help = 0;
  bool question = false;
  EFI_QUESTION_ID questionId = 0;
  EFI_VARSTORE_ID varStoreId = 0;
  UINT16 varInfo = 0;  // offset in a buffer store, or the name's string id
  UINT8 questionFlags = 0;
  UINT8 flags = 0;      // the opcode's own flags byte
  UINT16 width = 0;     // bytes of the value in a buffer store
  uint64_t minimum = 0, maximum = 0, step = 0;  // numeric and one-of; string and password sizes
  EFI_STRING_ID textTwo = 0;
  EFI_FORM_ID refFormId = 0;
  EFI_QUESTION_ID refQuestionId = 0;
  EFI_GUID refFormSet{};
  EFI_STRING_ID refDevicePath = 0;
  EFI_DEFAULT_ID resetDefaultId = 0;
  UINT8 maxContainers = 0;
  bool refresh = false;
  std::vector<IfrOption> options;
  std::vector<IfrDefault> defaults;
  std::vector<IfrCheck> checks;
  std::vector<size_t> conditions;
};

struct IfrForm {
  size_t offset = 0;
  EFI_FORM_ID id = 0;
  EFI_STRING_ID title = 0;
  bool locked = false;
  bool modal = false;
  std::vector<IfrStatement> statements;
  std::vector<size_t> conditions;
};

struct IfrDefaultStore {
  EFI_STRING_ID name = 0;
  EFI_DEFAULT_ID id = 0;
};

struct IfrFormSet {
  size_t packageOffset = 0;  // of its form package in the list (ReadPackageListForms)
  size_t offset = 0;         // in that package, as every offset below
  EFI_GUID guid{};
  EFI_STRING_ID title = 0;
  EFI_STRING_ID help = 0;
  std::vector<EFI_GUID> classGuids;
  std::vector<IfrVarStore> varStores;
  std::vector<IfrDefaultStore> defaultStores;
  std::vector<IfrForm> forms;
  std::vector<IfrCondition> conditions;

  const IfrVarStore* VarStore(EFI_VARSTORE_ID id) const;
  const IfrForm* Form(EFI_FORM_ID id) const;
};

struct IfrPackage {
  std::vector<IfrFormSet> formSets;
};

// Reads one form package (its header included). Refuses with EFI_INVALID_PARAMETER a package
// whose header or any opcode is malformed: a length below 2 or below the opcode's fixed
// fields, a length past the package, an END with no open scope, a scope that never ends.
// Unknown opcodes are skipped by their length.
EFI_STATUS ReadFormPackage(const uint8_t* data, size_t size, IfrPackage* out);

// Reads every form package of a package list (as ExportPackageLists gives it) into one record.
EFI_STATUS ReadPackageListForms(const uint8_t* list, size_t size, IfrPackage* out);

// The value a question takes for a default store: its DEFAULT opcode for that id, else the
// default flags of a checkbox or of its options (standard 0, manufacturing 1).
bool QuestionDefault(const IfrStatement& s, EFI_DEFAULT_ID id, uint64_t* value);

// Evaluates a condition's expression. valueOf gives a question's current value; false when
// the expression uses something the evaluator does not know or is not well formed.
using QuestionValueFn = std::function<bool(EFI_QUESTION_ID, uint64_t*)>;
bool EvaluateExpression(const std::vector<IfrExprOp>& expr, const QuestionValueFn& valueOf, bool* result);

}  // namespace emu::forms
