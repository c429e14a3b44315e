/*
 * Checks the form package reader on packages assembled opcode by opcode with IfrBuilder. One
 * sample form set serves several tests: it is read alone, placed twice in a package list, and
 * damaged to see it refused. Further cases cover nested form sets and forms, and a table of
 * malformed opcodes that must each give EFI_INVALID_PARAMETER. The expression evaluator is tried
 * on the conditions that the reader extracted as well as on short hand-made lists.
 */
#include "emu/forms/internal/IfrReader.h"

#include <gtest/gtest.h>

#include "emu/forms/testing/IfrBuilder.h"

namespace emu::forms {
namespace {

using testing::IfrBuilder;

const EFI_GUID kSet = {0x1d6a7d2e, 0x3c41, 0x4b8e, {0x9f, 0x02, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0xaf}};
// Serves as a variable store's GUID, as the body of an extension opcode and as a second form set's
// GUID.
const EFI_GUID kStore = {0x2e7b8e3f, 0x4d52, 0x4c9f, {0xa0, 0x13, 0x6b, 0x7c, 0x8d, 0x9e, 0xaf, 0xb0}};

// The tests below depend on the order of statements: in form 1 the subtitle is 0, its text 1, the
// checkbox 2, the numeric 3, the one-of 4 and the string 5. Adding one in between shifts those
// indices.
IfrBuilder SampleSet() {
  IfrBuilder b;
  // Two placements matter. The suppress-if opens between the one-of's options, so it covers the
  // second alone; the gray-out-if opens after the one-of has closed, so it covers the string
  // alone.
  b.FormSet(kSet, 2, 3)
      .VarStore(kStore, 1, 8, "Data")
      .DefaultStore(4, 0)
      .Form(1, 5)
      .Subtitle(6, true)
      .Text(7, 8)
      .End()
      .Checkbox(0x100, 9, 1, 0, EFI_IFR_CHECKBOX_DEFAULT)
      .Numeric(EFI_IFR_NUMERIC_OP, 0x101, 10, 1, 2, 2, 1, 500, 1, EFI_IFR_FLAG_CALLBACK, true)
      .Default8(0, 42)
      .End()
      .Numeric(EFI_IFR_ONE_OF_OP, 0x102, 11, 1, 4, 1, 0, 0, 0, 0, true)
      .Option(12, 0, 1)
      .Condition(EFI_IFR_SUPPRESS_IF_OP)
      .Op(EFI_IFR_TRUE_OP, false)
      .Option(13, EFI_IFR_OPTION_DEFAULT, 2)
      .End()
      .End()
      .Condition(EFI_IFR_GRAY_OUT_IF_OP)
      .EqIdVal(0x100, 1)
      .Op(EFI_IFR_NOT_OP, false)
      .String(0x103, 14, 1, 5, 0, 1)
      .End()
      .End()  // form 1
      .Form(2, 15)
      .Op(0xEE, false, {1, 2, 3})                                  // unknown: skipped by length
      .Op(EFI_IFR_GUID_OP, false, IfrBuilder::Guid(kStore))        // extension, passed over
      .Op(0xEF, true, {9})                                         // unknown with a scope
      .Text(16, 0)
      .End()
      .End()  // form 2
      .End();
  return b;
}

TEST(IfrReaderTest, ReadsFormSetsFormsQuestionsAndConditions) {
  IfrPackage pkg;
  const auto bytes = SampleSet().Package();
  ASSERT_EQ(ReadFormPackage(bytes.data(), bytes.size(), &pkg), EFI_SUCCESS);
  ASSERT_EQ(pkg.formSets.size(), 1u);
  const IfrFormSet& fs = pkg.formSets[0];
  EXPECT_TRUE(fs.guid == kSet);
  EXPECT_EQ(fs.title, 2);
  ASSERT_EQ(fs.varStores.size(), 1u);
  EXPECT_EQ(fs.varStores[0].name, u"Data");
  EXPECT_EQ(fs.varStores[0].size, 8);
  EXPECT_EQ(fs.defaultStores.size(), 1u);
  ASSERT_EQ(fs.forms.size(), 2u);

  const IfrForm& f1 = fs.forms[0];
  EXPECT_EQ(f1.title, 5);
  ASSERT_EQ(f1.statements.size(), 6u);
  EXPECT_EQ(f1.statements[1].opcode, EFI_IFR_TEXT_OP);
  EXPECT_EQ(f1.statements[1].parent, 0);  // inside the subtitle's scope
  EXPECT_EQ(f1.statements[1].textTwo, 8);
  const IfrStatement& cb = f1.statements[2];
  EXPECT_TRUE(cb.question);
  EXPECT_EQ(cb.questionId, 0x100);
  // The subtitle's scope has ended by now, so the checkbox has no parent.
  EXPECT_EQ(cb.parent, -1);
  uint64_t v = 0;
  // No DEFAULT opcode is present, so the answers come from the flags: the standard bit is set and
  // gives 1, the manufacturing bit is clear and gives 0.
  ASSERT_TRUE(QuestionDefault(cb, 0, &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(QuestionDefault(cb, 1, &v));
  EXPECT_EQ(v, 0u);
  const IfrStatement& num = f1.statements[3];
  EXPECT_EQ(num.width, 2);
  EXPECT_EQ(num.varInfo, 2);
  EXPECT_EQ(num.maximum, 500u);
  EXPECT_EQ(num.questionFlags, EFI_IFR_FLAG_CALLBACK);
  ASSERT_TRUE(QuestionDefault(num, 0, &v));
  // Comes from the DEFAULT opcode inside the numeric's scope; a numeric has no flag to fall back
  // on.
  EXPECT_EQ(v, 42u);
  const IfrStatement& one = f1.statements[4];
  ASSERT_EQ(one.options.size(), 2u);
  EXPECT_TRUE(one.options[0].conditions.empty());
  ASSERT_EQ(one.options[1].conditions.size(), 1u);
  EXPECT_EQ(fs.conditions[one.options[1].conditions[0]].kind, ConditionKind::Suppress);
  ASSERT_TRUE(QuestionDefault(one, 0, &v));
  // The flagged option has the value 2, and its suppress-if does not keep it from being the
  // default.
  EXPECT_EQ(v, 2u);
  const IfrStatement& str = f1.statements[5];
  EXPECT_EQ(str.opcode, EFI_IFR_STRING_OP);
  // At most one character, two bytes each.
  EXPECT_EQ(str.width, 2);
  ASSERT_EQ(str.conditions.size(), 1u);
  const IfrCondition& gray = fs.conditions[str.conditions[0]];
  EXPECT_EQ(gray.kind, ConditionKind::GrayOut);
  ASSERT_EQ(gray.expr.size(), 2u);  // the expression stops at the question

  // Conditions evaluate against question values.
  for (uint64_t checked : {0u, 1u}) {
    bool r = true;
    // The callback succeeds for question 0x100 and no other, so the evaluation would fail if the
    // reader had stored a wrong id.
    ASSERT_TRUE(EvaluateExpression(gray.expr, [&](EFI_QUESTION_ID id, uint64_t* out) {
      *out = checked;
      return id == 0x100;
    }, &r));
    // The expression is NOT (question 0x100 == 1): with the checkbox at 0 the string is grayed
    // out, with 1 it is not.
    EXPECT_EQ(r, checked == 0);
  }
  bool r = false;
  EXPECT_FALSE(EvaluateExpression({{0x5E}}, nullptr, &r));                        // catenate: not known
  EXPECT_FALSE(EvaluateExpression({{EFI_IFR_AND_OP}}, nullptr, &r));              // short of operands
  // Two values and no operator to join them: a well-formed expression leaves exactly one result.
  EXPECT_FALSE(EvaluateExpression({{EFI_IFR_TRUE_OP}, {EFI_IFR_TRUE_OP}}, nullptr, &r));

  const IfrForm& f2 = fs.forms[1];
  // The unknown opcodes and the extension add no statement, but the text inside the unknown scope
  // still belongs to the form.
  ASSERT_EQ(f2.statements.size(), 1u);
  EXPECT_EQ(f2.statements[0].prompt, 16);
  EXPECT_EQ(bytes[f2.statements[0].offset], EFI_IFR_TEXT_OP);  // offsets point into the package
}

TEST(IfrReaderTest, ReadsFormPackagesOfAPackageList) {
  // Room for the list header, a 16-byte GUID and a 4-byte length. The GUID stays zero since the
  // reader does not look at it.
  std::vector<uint8_t> list(20);
  auto pkg = SampleSet().Package();
  list.insert(list.end(), pkg.begin(), pkg.end());
  list.insert(list.end(), pkg.begin(), pkg.end());
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  // The total can be written when all packages are in place. Two bytes are enough for it here, and
  // the upper two stay 0.
  list[16] = uint8_t(list.size());
  list[17] = uint8_t(list.size() >> 8);
  IfrPackage out;
  ASSERT_EQ(ReadPackageListForms(list.data(), list.size(), &out), EFI_SUCCESS);
  ASSERT_EQ(out.formSets.size(), 2u);
  // The second package starts after the 20-byte header and the first package.
  EXPECT_EQ(out.formSets[1].packageOffset, 20 + pkg.size());
  EXPECT_EQ(list[out.formSets[1].packageOffset + out.formSets[1].offset], EFI_IFR_FORM_SET_OP);
  // The stated total is now larger than the buffer.
  list[16] += 1;
  EXPECT_EQ(ReadPackageListForms(list.data(), list.size(), &out), EFI_INVALID_PARAMETER);
}

// Every passed-over scope contains further scopes, so the test fails if one of their ENDs closes
// the outer form or form set, or if skipping does not stop at the right END.
TEST(IfrReaderTest, NestedFormSetsAndFormsArePassedOverWithTheirScopes) {
  IfrBuilder b;
  b.FormSet(kSet, 1).Form(1, 1)
      .FormSet(kStore, 2).Form(2, 2).Text(3, 0).End().End()  // inside a form: skipped
      .Text(4, 0)                                            // still the outer form's
      .End()
      .Form(5, 5).Text(6, 0).End()
      .End()
      .FormSet(kStore, 7).Form(8, 8).Text(9, 0).End().End();
  IfrPackage pkg;
  const auto bytes = b.Package();
  ASSERT_EQ(ReadFormPackage(bytes.data(), bytes.size(), &pkg), EFI_SUCCESS);
  // The first and the last one; the form set nested in form 1 leaves no entry.
  ASSERT_EQ(pkg.formSets.size(), 2u);
  ASSERT_EQ(pkg.formSets[0].forms.size(), 2u);
  ASSERT_EQ(pkg.formSets[0].forms[0].statements.size(), 1u);
  EXPECT_EQ(pkg.formSets[0].forms[0].statements[0].prompt, 4);
  // The last form set is read normally, which shows that no skip was left open by the nested one.
  EXPECT_EQ(pkg.formSets[1].forms.at(0).statements.at(0).prompt, 9);
}

TEST(IfrReaderTest, RefusesMalformedPackages) {
  using Bytes = IfrBuilder::Bytes;
  // The length byte is corrected after the cut, so the opcode passes the general checks and the
  // minimum of 14. It must fail on the limits, which need 14 + 3 * 8 = 38 bytes.
  const IfrBuilder::Bytes shortNumeric = [] {
    IfrBuilder b;
    b.Numeric(EFI_IFR_NUMERIC_OP, 1, 1, 0, 0, 8, 0, 9, 1);
    Bytes o = b.Opcodes();
    o.resize(o.size() - 8);  // a 64-bit numeric without its step
    o[1] = uint8_t(o.size());
    return o;
  }();
  struct Case {
    const char* what;
    Bytes opcodes;
  } cases[] = {
      {"length 0", {EFI_IFR_TEXT_OP, 0x00, 0, 0}},
      {"length 1", {EFI_IFR_TEXT_OP, 0x01, 0, 0}},
      {"length past the package", {EFI_IFR_TEXT_OP, 0x09, 1, 0, 0, 0, 0, 0}},
      {"one byte left", {EFI_IFR_TRUE_OP, 0x02, 0x29}},
      {"end without a scope", {EFI_IFR_END_OP, 0x02}},
      {"scope that never ends", IfrBuilder().FormSet(kSet, 1).Form(1, 1).End().Opcodes()},
      {"below the fixed fields", {EFI_IFR_CHECKBOX_OP, 0x04, 0, 0}},
      {"numeric shorter than its size", shortNumeric},
      {"class GUIDs past the opcode", [] {
         Bytes o = IfrBuilder().FormSet(kSet, 1).End().Opcodes();
         // Claims two class GUIDs in a form set that has none: 23 + 32 = 55 bytes would be needed.
         o[22] = 2;
         return o;
       }()},
      {"option value past the opcode", {EFI_IFR_ONE_OF_OPTION_OP, 0x07, 0, 0, 0, EFI_IFR_TYPE_NUM_SIZE_32, 0}},
  };
  for (const Case& c : cases) {
    // Each case gets a proper package header, so that a refusal comes from the opcodes. The length
    // is filled in afterwards, and its low byte is enough for packages this small.
    Bytes pkg = {0, 0, 0, EFI_HII_PACKAGE_FORMS};
    pkg.insert(pkg.end(), c.opcodes.begin(), c.opcodes.end());
    pkg[0] = uint8_t(pkg.size());
    IfrPackage out;
    EXPECT_EQ(ReadFormPackage(pkg.data(), pkg.size(), &out), EFI_INVALID_PARAMETER) << c.what;
  }
  // Package headers: past the buffer, below a header, another package type.
  Bytes good = SampleSet().Package();
  IfrPackage out;
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and the list could not be deduced.
  for (auto mutate : {+[](Bytes& p) { p[0] += 1; }, +[](Bytes& p) { p[0] = 3, p[1] = p[2] = 0; },
                      +[](Bytes& p) { p[3] = EFI_HII_PACKAGE_STRINGS; }}) {
    // Each mutation works on a fresh copy, so one change cannot hide behind an earlier one.
    Bytes p = good;
    mutate(p);
    EXPECT_EQ(ReadFormPackage(p.data(), p.size(), &out), EFI_INVALID_PARAMETER);
  }
  // Three bytes are fewer than a package header, so the type byte must not be read.
  EXPECT_EQ(ReadFormPackage(good.data(), 3, &out), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu::forms
