// The display engine in-process on the bench: records built by hand, keys from a script, the
// console's grid compared.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/console/Console.h"
#include "emu/console/KeyScript.h"
#include "setup/display/Engine.h"
#include "support/base/BaseLib.h"
#include "support/hii/testing/HiiFixture.h"
#include "support/uefi/Pool.h"

namespace {

using hiitest::Bytes;

// String ids of the test package.
enum : EFI_STRING_ID { kTitle = 1, kFirst, kSecond, kHelp28, kHot, kCheck, kOpt1, kOpt2, kRef };

// Opcodes the tests need, as the IFR lays them out.
Bytes Text(EFI_STRING_ID prompt, EFI_STRING_ID help = 0) {
  // Eight bytes: the two of the header and three 16-bit string ids, low byte first. The third id,
  // the text's second column, stays 0.
  Bytes b = {EFI_IFR_TEXT_OP, 8};
  for (auto v : {prompt, help, EFI_STRING_ID(0)}) b.insert(b.end(), {UINT8(v), UINT8(v >> 8)});
  return b;
}
// Fourteen bytes: header, five 16-bit fields and two flag bytes. The question id is the third
// field, at bytes 6 and 7; the engine finds a highlighted question again by it.
Bytes Checkbox(EFI_STRING_ID prompt, EFI_QUESTION_ID id, EFI_STRING_ID help = 0) {
  Bytes b = {EFI_IFR_CHECKBOX_OP, 14};
  for (auto v : {prompt, help, id, UINT16(1), UINT16(0)}) b.insert(b.end(), {UINT8(v), UINT8(v >> 8)});
  b.insert(b.end(), {0, 0});
  return b;
}
// Limits and step are 24 zero bytes, three of eight each, whatever size the flags name. That is
// enough for formatting a value; entry tests use NumericQ, which lays the limits out at the size
// of the flags.
Bytes Numeric(EFI_STRING_ID prompt, UINT8 flags) {
  Bytes b = {EFI_IFR_NUMERIC_OP, 14 + 3 * 8};
  for (auto v : {prompt, EFI_STRING_ID(0), UINT16(7), UINT16(1), UINT16(0)}) b.insert(b.end(), {UINT8(v), UINT8(v >> 8)});
  b.push_back(0);
  b.push_back(flags);
  b.resize(b.size() + 24, 0);
  return b;
}
// The container count is byte 13, between the question's flags and the list's own. It is only a
// claim about the value: the buffer in the record may be shorter.
Bytes OrderedList(EFI_STRING_ID prompt, UINT8 containers) {
  Bytes b = {EFI_IFR_ORDERED_LIST_OP, 15};
  for (auto v : {prompt, EFI_STRING_ID(0), UINT16(9), UINT16(1), UINT16(0)}) b.insert(b.end(), {UINT8(v), UINT8(v >> 8)});
  b.insert(b.end(), {0, containers, 0});
  return b;
}
// The value is the single byte at offset 6, after a type byte of 0 (an 8-bit number), so elements
// of an ordered list built from these are one byte wide. Only the low byte of the string id is
// stored: ids must stay below 256.
Bytes Option(EFI_STRING_ID text, UINT8 value) { return {EFI_IFR_ONE_OF_OPTION_OP, 7, UINT8(text), 0, 0, 0, value}; }

// Each test calls Start with its key script, adds statements to form_, and calls PresentForm,
// which reads the scripted keys and answers in input_. The checks then look at input_, at the
// records, and at the console's grid, which keeps the last screen drawn.
class Engine : public hiitest::HiiTest {
 protected:
  // Keeps the opcode bytes alive beside the record that points into them. The record and the
  // options are linked into lists by members of their own, so a Statement must not move once it is
  // added.
  struct Statement {
    Bytes op;
    PresenterStatement record{};
    std::vector<Bytes> optionOps;
    std::vector<PresenterOption> options;
  };

  // Sets up in the order the engine needs: keys and consoles first, then the string package, then
  // the driver's entry, which is given the system table with those consoles. It can't run twice
  // without Restart in between. The keys must suffice to end each call the test makes, unless an
  // event or a timeout does.
  void Start(const char* keys) {
    emu::ConsoleOptions options;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(keys, &options.keys, &error)) << error;
    ASSERT_EQ(emu::InstallConsoles(options), EFI_SUCCESS);
    // Text number i has string id i + 1, so the order must follow the enum: "Title" is kTitle = 1
    // and "Go there" is kRef = 9. The empty fourth one is filled in below.
    std::vector<std::u16string> texts = {u"Title", u"First item", u"Second item", u"", u"Hot help", u"Check me",
                                         u"One", u"Two", u"Go there"};
    std::u16string tall;
    for (int i = 1; i <= 28; ++i) tall += u"L" + std::u16string(1, char16_t(u'A' + i - 1)) + u"\n";
    texts[kHelp28 - 1] = tall;
    strings_ = hiitest::Blob(hiitest::StringPackage("en-US", texts));
    hii_ = HiiAddPackageLists(&kListGuid, nullptr, strings_.data());
    ASSERT_NE(hii_, nullptr);
    PresenterEntry(nullptr, emu::SystemTable());
    // The heads must be made empty lists before Add links to them; Restart zeroes form_, so this
    // is done on each Start.
    ListInitHead(&form_.StatementList);
    ListInitHead(&form_.FormSetOpcodeList);
    ListInitHead(&form_.HotKeyList);
    form_.HiiHandle = hii_;
    form_.FormId = 1;
    form_.FormTitle = kTitle;
  }
  // Undoes Start in reverse: the driver is unloaded while its package list and consoles still
  // exist. A null hii_ means that Start has not run since the last Restart, or that the test
  // unloaded the driver itself, and both steps are passed over.
  void TearDown() override {
    statements_.clear();
    if (hii_) PresenterUnload(nullptr);
    if (hii_) HiiRemovePackageList(hii_);
    if (emu::ConsolesInstalled()) emu::RemoveConsoles();
    hiitest::HiiTest::TearDown();
  }

  // A fresh machine for the next case of a table.
  void Restart() {
    TearDown();
    // Without this the fixture's own TearDown at the end of the test would unload the driver a
    // second time and remove a package list of a machine that is gone.
    hii_ = nullptr;
    form_ = {};
    input_ = {};
    SetUp();
  }

  // Appends to the form. The returned reference stays good when more statements are added, since
  // the vector holds pointers and the statements themselves stay in place.
  Statement& Add(Bytes op, UINT32 attribute = 0) {
    statements_.push_back(std::make_unique<Statement>());
    Statement& s = *statements_.back();
    // The bytes are moved in first, so that the record points to those the statement owns.
    s.op = std::move(op);
    s.record.OpCode = s.op.data();
    s.record.Attribute = attribute;
    ListInitHead(&s.record.NestedList);
    ListInitHead(&s.record.OptionList);
    ListInsertTail(&form_.StatementList, &s.record.Link);
    return s;
  }
  // To be called once per statement: the options are linked in place, and a second resize could
  // move them while the list still points to the old places.
  void AddOptions(Statement& s, std::vector<Bytes> ops) {
    s.optionOps = std::move(ops);
    s.options.resize(s.optionOps.size());
    for (size_t i = 0; i < s.options.size(); ++i) {
      s.options[i].OpCode = s.optionOps[i].data();
      ListInsertTail(&s.record.OptionList, &s.options[i].Link);
    }
  }

  const emu::Screen& Screen() { return emu::ConsoleScreen(); }
  std::string Row(uint32_t r) { return Screen().RowText(r); }

  static constexpr EFI_GUID kListGuid = {0x3c1f1d5e, 0x6b0a, 0x4a53, {0x92, 0x11, 0x4e, 0x0d, 0x9f, 0x71, 0x2a, 0x55}};
  Bytes strings_;
  EFI_HII_HANDLE hii_ = nullptr;
  PresenterForm form_{};
  PresenterInput input_{};
  std::vector<std::unique_ptr<Statement>> statements_;
};

// Either null is refused before the screen is touched: the grid still holds nothing but blanks.
TEST_F(Engine, NullFormOrInputIsRefusedWithoutDrawing) {
  Start("");
  Add(Text(kFirst));
  EXPECT_EQ(PresentForm(nullptr, &input_), EFI_INVALID_PARAMETER);
  // The engine writes its answer into the input: without one the call cannot be answered.
  EXPECT_EQ(PresentForm(&form_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu::ConsoleScreen().Text().find_first_not_of("\n "), std::string::npos);
}

TEST_F(Engine, ScreenDescriptorsAreCheckedAgainstConsoleAndFooter) {
  // One ESC for each of the two descriptors that are accepted; the refused ones must return
  // without reading a key.
  Start("{esc}{esc}");
  Add(Text(kFirst));
  struct Case {
    EFI_SCREEN_DESCRIPTOR d;
    EFI_STATUS want;
  } cases[] = {
      {{0, 2, 0, 25}, EFI_INVALID_PARAMETER},    // two columns wide
      {{0, 81, 0, 25}, EFI_INVALID_PARAMETER},   // past the console
      {{0, 80, 0, 14}, EFI_INVALID_PARAMETER},   // F + 10 rows (F = 4)
      {{0, 80, 10, 10}, EFI_INVALID_PARAMETER},  // empty
      {{0, 80, 0, 15}, EFI_SUCCESS},             // F + 11 rows
      {{0, 3, 0, 25}, EFI_SUCCESS},              // three columns: widths that underflow stay on screen
  };
  for (const Case& c : cases) {
    EFI_SCREEN_DESCRIPTOR d = c.d;
    form_.ScreenDimensions = &d;
    EXPECT_EQ(PresentForm(&form_, &input_), c.want) << c.d.RightColumn << "x" << c.d.BottomRow;
  }
  EXPECT_EQ(input_.Action, BROWSER_ACTION_FORM_EXIT);
}

// FrontPageLayoutCheck is called directly, opcode by opcode. Cases come in pairs, one whole and
// one shorter by a byte, so that a read past the length in the header would show as a wrong
// result.
TEST_F(Engine, FrontPageIsDetectedFromOpcodesReadInsideTheirLength) {
  Start("");
  // Header, form set GUID and two string ids take 22 bytes; the flags are byte 22 and the class
  // GUIDs follow from 23. Two GUIDs give a length of 55. The cut drops bytes from the end before
  // the length is written, so header and size agree while the flags still claim both.
  auto formSet = [](UINT8 flags, std::vector<EFI_GUID> classes, size_t cut) {
    Bytes b = {EFI_IFR_FORM_SET_OP, 0};
    b.resize(2 + 16 + 4, 0);
    b.push_back(flags);
    for (const EFI_GUID& g : classes) {
      const auto* p = reinterpret_cast<const UINT8*>(&g);
      b.insert(b.end(), p, p + 16);
    }
    b.resize(b.size() - cut);
    b[1] = UINT8(b.size());
    return b;
  };
  // The extension GUID fills bytes 2 to 17, the kind is byte 18, and what follows depends on the
  // kind. For kind 4 it is a 16-bit value at 19, so {2} alone leaves the high byte outside the
  // opcode.
  auto ext = [](UINT8 kind, std::vector<UINT8> rest) {
    Bytes b = {EFI_IFR_GUID_OP, 0};
    const auto* p = reinterpret_cast<const UINT8*>(&IFR_EXTENSION_GUID);
    b.insert(b.end(), p, p + 16);
    b.push_back(kind);
    b.insert(b.end(), rest.begin(), rest.end());
    b[1] = UINT8(b.size());
    return b;
  };
  const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Case {
    const char* name;
    std::vector<Bytes> ops;
    UINT16 kind;
  } cases[] = {
      {"second class GUID", {formSet(2, {other, MAIN_SETUP_PAGE_GUID}, 0)}, 2},
      // The flags claim two class GUIDs, the opcode ends inside the second one.
      {"class GUID past the opcode", {formSet(2, {other, MAIN_SETUP_PAGE_GUID}, 1)}, 1},
      {"kind 4 value 2", {ext(4, {2, 0})}, 2},
      {"kind 4 cut short", {ext(4, {2})}, 1},
      {"kind 4 value 1", {ext(4, {1, 0})}, 1},
  };
  for (const Case& c : cases) {
    // The check only has to raise the kind to 2, so each case starts from the normal layout again.
    gEngine.Layout.Kind = 1;
    for (const Bytes& op : c.ops) FrontPageLayoutCheck(op.data());
    EXPECT_EQ(gEngine.Layout.Kind, c.kind) << c.name;
  }
  // A banner before the front page is known is ignored; one cut short is ignored too.
  gEngine.Layout.Kind = 1;
  FrontPageLayoutCheck(ext(1, {UINT8(kFirst), 0, 1, 0, 2}).data());
  EXPECT_EQ(gEngine.Banner, nullptr);
  gEngine.Layout.Kind = 2;
  // The same banner without its last byte, the alignment.
  FrontPageLayoutCheck(ext(1, {UINT8(kFirst), 0, 1, 0}).data());
  EXPECT_EQ(gEngine.Banner, nullptr);
  FrontPageLayoutCheck(ext(1, {UINT8(kFirst), 0, 1, 0, 2}).data());
  ASSERT_NE(gEngine.Banner, nullptr);
  EXPECT_EQ(gEngine.Banner[1 * 3 + 2], kFirst);
}

// The low two flag bits give the size, the bits 0x30 the display: 0x00 signed, 0x10 unsigned, 0x20
// hexadecimal. The byte 0xFB therefore reads -5 in the first case and 251 in the second.
TEST_F(Engine, NumericTextsByDisplayBits) {
  Start("");
  struct Case {
    UINT8 flags;
    UINT8 type;
    UINT64 value;
    const char16_t* want;
  } cases[] = {
      {0x00, 0, 0xFB, u"-5"},
      {0x10, 0, 0xFB, u"251"},
      {0x20, 1, 0xBEEF, u"BEEF"},
      {0x00, 3, 0x8000000000000000ull, u"-9223372036854775808"},  // the most negative value
      {0x00, 3, 0x7FFFFFFFFFFFFFFFull, u"9223372036854775807"},
  };
  for (const Case& c : cases) {
    Bytes op = Numeric(kFirst, UINT8(c.flags | c.type));
    PresenterStatement s{};
    s.OpCode = op.data();
    s.Value.Type = c.type;
    // Copied bytewise, since the value union sits unaligned in the record.
    std::memcpy(&s.Value.Value, &c.value, 8);
    // The longest text, "-9223372036854775808", has 20 characters; the terminator makes 21.
    CHAR16 text[21] = {};
    ASSERT_EQ(NumericText(&s, text), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(text), c.want);
  }
  // Both display bits set name no format, so no text is made.
  Bytes op = Numeric(kFirst, 0x30);
  PresenterStatement s{};
  s.OpCode = op.data();
  CHAR16 text[21];
  EXPECT_EQ(NumericText(&s, text), EFI_UNSUPPORTED);
}

TEST_F(Engine, OrderedListReadsNoFurtherThanTheBrowsersBuffer) {
  Start("{esc}");
  Statement& s = Add(OrderedList(kFirst, 10));  // ten containers claimed
  AddOptions(s, {Option(kOpt1, 1), Option(kOpt2, 2)});
  // A buffer of two elements only, held apart so a read past it is caught.
  auto buffer = std::make_unique<UINT8[]>(2);
  buffer[0] = 2;
  buffer[1] = 1;
  s.record.Value.Type = EFI_IFR_TYPE_BUFFER;
  s.record.Value.Buffer = buffer.get();
  s.record.Value.BufferLength = 2;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  // Row 4 is the first row of the menu. The value {2, 1} sets the order, so "Two" stands above
  // "One" although the options were added the other way round.
  const int first = 4;
  EXPECT_NE(Row(first).find("<Two>"), std::string::npos) << Screen().Text();
  EXPECT_NE(Row(first + 1).find("<One>"), std::string::npos);
}

TEST_F(Engine, OrderedListsMissingOptionsOrHoldingUnknownOnesAreRepaired) {
  struct Case {
    std::vector<UINT8> value;
    std::vector<UINT8> repaired;
  } cases[] = {
      {{2, 1, 0, 0}, {2, 1, 3, 0}},  // ended early without option 3: it is added
      {{2, 9, 0, 0}, {1, 2, 3, 0}},  // 9 is no option's: the options in their order
  };
  // One Enter per case, to leave the mismatch dialog. Both cases share one machine and one
  // statement; only the value is replaced.
  Start("{enter}{enter}");
  Statement& s = Add(OrderedList(kFirst, 4));
  AddOptions(s, {Option(kOpt1, 1), Option(kOpt2, 2), Option(kRef, 3)});
  for (const Case& c : cases) {
    std::vector<UINT8> value = c.value;
    s.record.Value.Type = EFI_IFR_TYPE_BUFFER;
    s.record.Value.Buffer = value.data();
    s.record.Value.BufferLength = UINT16(value.size());
    // Cleared so that the buffer freed at the end of the last case is not taken for this case's
    // answer.
    input_ = {};
    ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
    EXPECT_NE(Screen().Text().find("Question value mismatch with Option value!"), std::string::npos);
    ASSERT_NE(input_.InputValue.Buffer, nullptr);
    EXPECT_EQ(input_.InputValue.BufferLength, value.size());
    EXPECT_EQ(std::vector<UINT8>(input_.InputValue.Buffer, input_.InputValue.Buffer + 4), c.repaired);
    // The repaired value comes in a pool buffer that passes to the caller. It is as long as the
    // browser's buffer, not as the number of options.
    Bs()->FreePool(input_.InputValue.Buffer);
  }
}

// Thirty lines and a border can't fit in 25 rows. The dialog is cut at the bottom, so its first
// line and both borders are still seen. The key pointer is null and the script empty: the call
// must draw and return without waiting.
TEST_F(Engine, DialogTallerThanTheScreenKeepsItsTopRowOnScreen) {
  Start("");
  std::vector<const CHAR16*> lines(30, u"line");
  lines[0] = u"first";
  DrawDialogLines(nullptr, lines.data(), lines.size());
  EXPECT_NE(Row(0).find("┌"), std::string::npos);
  EXPECT_NE(Row(1).find("first"), std::string::npos);
  EXPECT_NE(Row(24).find("└"), std::string::npos);
  // A short one is centred.
  const CHAR16* three[] = {u"", u"Centre", u""};
  DrawDialogLines(nullptr, three, 3);
  EXPECT_NE(Row(11).find("Centre"), std::string::npos);
}

// With 15 rows, page 1 shows 14 lines and "More (D/d)", page 2 "More (U/u)" and the other 14. 'd'
// turns to page 2, so only the upward mark is left on screen.
TEST_F(Engine, TallHelpShowsItsLastLineOnTheLastPage) {
  // R = 15 help rows; 28 = 2R - 2 lines make two pages.
  Start("d{esc}");
  Add(Text(kFirst, kHelp28));
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  const std::string screen = Screen().Text();
  EXPECT_NE(screen.find("More (U/u)"), std::string::npos);
  EXPECT_EQ(screen.find("More (D/d)"), std::string::npos);
  // The last line ("L" + the 28th letter) and the first of page 2 are both shown.
  EXPECT_NE(screen.find(std::string("L") + char('A' + 27)), std::string::npos) << screen;
  // Page 1 holds letters 1 to 14, so page 2 begins with the 15th, 'A' + 14 = 'O'.
  EXPECT_NE(screen.find(std::string("L") + char('A' + 14)), std::string::npos) << screen;
}

TEST_F(Engine, ReadOnlyAndGrayedQuestionsAreNeverEdited) {
  // Space and Enter are tried on the read-only question, then space on the grayed one, and ESC
  // ends the call. Had one of them been edited, the call would have ended early with a value.
  Start(" {enter}{down} {esc}");
  Add(Checkbox(kCheck, 1), PRESENTER_STATEMENT_READ_ONLY);
  Add(Checkbox(kSecond, 2), PRESENTER_STATEMENT_GRAYED);
  // Set to a type that no answer here has: 0 would not do, as it is the type of an 8-bit number.
  input_.InputValue.Type = EFI_IFR_TYPE_UNDEFINED;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, BROWSER_ACTION_FORM_EXIT);
  EXPECT_EQ(input_.InputValue.Type, EFI_IFR_TYPE_UNDEFINED);
}

// The script has no ESC, because the changed value itself ends the call, with Action 0. The
// record's value starts at zero, so the toggle gives TRUE.
TEST_F(Engine, SpaceOnACheckboxReturnsItsNewValue) {
  Start("  {down} ");  // space on a text does nothing
  Add(Text(kFirst));
  Add(Checkbox(kCheck, 1));
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, 0u);
  ASSERT_NE(input_.SelectedStatement, nullptr);
  EXPECT_EQ(input_.SelectedStatement, &statements_[1]->record);
  EXPECT_EQ(input_.InputValue.Type, EFI_IFR_TYPE_BOOLEAN);
  EXPECT_EQ(input_.InputValue.Value.b, TRUE);
}

TEST_F(Engine, HotKeysAskBeforeTheyAreReported) {
  // The first F5 is answered with ESC, which returns to the form without an action. The second is
  // confirmed with 'y' and ends the call.
  Start("{f5}{esc}{f5}y");
  Add(Text(kFirst));
  EFI_INPUT_KEY f5 = {SCAN_F5, 0};
  PresenterHotKey hot{};
  hot.Key = &f5;
  // Two bits in one action: the question must join both parts in one sentence, and both bits must
  // come back together.
  hot.Action = BROWSER_ACTION_DISCARD | BROWSER_ACTION_SUBMIT;
  CHAR16 help[] = u"F5=Both";
  hot.HelpText = help;
  ListInsertTail(&form_.HotKeyList, &hot.Link);
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, BROWSER_ACTION_DISCARD | BROWSER_ACTION_SUBMIT);
  EXPECT_NE(Screen().Text().find("Discard configuration changes and save configuration changes?"), std::string::npos);
  // The footer is one row taller per three hot keys: 1 / 3 + 4.
  EXPECT_EQ(gEngine.Layout.FooterHeight, 4u);
  // Four footer rows at the bottom of 25 begin at row 21, where the hot key's help stands.
  EXPECT_NE(Row(21).find("F5=Both"), std::string::npos);
}

TEST_F(Engine, RefreshEventEndsTheCallAndTheHighlightStays) {
  Start("{down}");
  Add(Text(kFirst));
  Add(Text(kSecond));
  EFI_EVENT refresh = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &refresh), EFI_SUCCESS);
  // Timer units are 100 ns, so 5,000,000 is half a second: time for {down} to be handled before
  // the event ends the call.
  ASSERT_EQ(Bs()->SetTimer(refresh, TimerRelative, 5000000), EFI_SUCCESS);
  form_.FormRefreshEvent = refresh;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, BROWSER_ACTION_NONE);
  EXPECT_EQ(input_.SelectedStatement, &statements_[1]->record);
  // Shown again: still on the second item.
  input_ = {};
  // A relative timer fires once, so it is armed again for the second showing. No key is pressed
  // there: the second item can only be highlighted from the engine's memory.
  ASSERT_EQ(Bs()->SetTimer(refresh, TimerRelative, 5000000), EFI_SUCCESS);
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.SelectedStatement, &statements_[1]->record);
  Bs()->CloseEvent(refresh);
}

// Shown again after items appeared above it, the highlight stays on its statement: a question
// by its id, a statement without one by its bytes and how many identical ones come first.
TEST_F(Engine, HighlightIsFoundAgainByQuestionIdOrOccurrence) {
  Start("");
  Add(Text(kFirst));
  // Byte for byte the same as the first statement and without a question id, so only its place
  // among identical ones tells them apart.
  Statement& twin = Add(Text(kFirst));
  Statement& check = Add(Checkbox(kCheck, 7));
  EFI_EVENT refresh = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &refresh), EFI_SUCCESS);
  form_.FormRefreshEvent = refresh;
  // Each showing gets its keys, then the refresh ends it.
  auto show = [&](const char* keys) {
    // The key script belongs to the consoles, so new keys need new consoles. The driver stays
    // loaded throughout, and with it the remembered highlight that the test is about.
    emu::RemoveConsoles();
    emu::ConsoleOptions options;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(keys, &options.keys, &error));
    ASSERT_EQ(emu::InstallConsoles(options), EFI_SUCCESS);
    input_ = {};
    EXPECT_EQ(Bs()->SetTimer(refresh, TimerRelative, 5000000), EFI_SUCCESS);
    EXPECT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
    EXPECT_EQ(input_.Action, BROWSER_ACTION_NONE);
  };
  // Add appends, so the new record is unlinked and put at the head. Its place in statements_ stays
  // last; only the form's list changes.
  auto addFront = [&](EFI_STRING_ID prompt) {
    Statement& s = Add(Text(prompt));
    ListUnlink(&s.record.Link);
    ListInsertHead(&form_.StatementList, &s.record.Link);
  };
  show("{down}");
  EXPECT_EQ(input_.SelectedStatement, &twin.record);
  // Other bytes than the twin's, so the twin still has exactly one identical statement before it
  // and is found by that count.
  addFront(kSecond);
  show("");
  EXPECT_EQ(input_.SelectedStatement, &twin.record);
  show("{down}");
  EXPECT_EQ(input_.SelectedStatement, &check.record);
  // Now an identical text does come first, which would shift a count of occurrences, but the
  // highlight is on the checkbox, which is found by its question id 7.
  addFront(kFirst);
  show("");
  EXPECT_EQ(input_.SelectedStatement, &check.record);
  Bs()->CloseEvent(refresh);
}

TEST_F(Engine, EveryBrowserStatusHasItsMessage) {
  // One Enter for each of the eight statuses. The form has no statements at all: a status message
  // needs none, and the call returns after it with Action 0.
  Start("{enter}{enter}{enter}{enter}{enter}{enter}{enter}{enter}");
  struct Case {
    UINT32 status;
    const char* text;
  } cases[] = {
      {BROWSER_STATUS_FORM_NOT_FOUND, "Form not found, return!"},
      {BROWSER_STATUS_FORM_SUPPRESSED, "Form is suppressed. Nothing is displayed."},
      {BROWSER_STATUS_PATH_TO_TEXT, "Convert string to device path fail. Can't goto the destination."},
      {BROWSER_STATUS_INCONSISTENT_IF, "Browser met some error, return!"},
      {BROWSER_STATUS_WARNING_IF, "Browser met some error, return!"},  // no check opcode: no timeout
      {BROWSER_STATUS_RECONNECT_REQUIRED, "Reconnect is required, exit and reconnect"},
      {BROWSER_STATUS_RECONNECT_FAILED, "Reconnect the controller failed!"},
      {0x80000077, "Browser met some error, return!"},
  };
  for (const Case& c : cases) {
    form_.BrowserStatus = c.status;
    input_ = {};
    ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
    EXPECT_NE(Screen().Text().find(c.text), std::string::npos) << std::hex << c.status << "\n" << Screen().Text();
    EXPECT_NE(Screen().Text().find("Press ENTER to continue"), std::string::npos);
    EXPECT_EQ(input_.Action, 0u);
  }
}

// ErrorString stays set for the second call, so finding "Second item" there shows that the check
// opcode's own string is not displaced by the browser's text.
TEST_F(Engine, TheBrowsersErrorTextAndTheCheckOpcodesStringComeFirst) {
  Start("{enter}{enter}");
  CHAR16 error[] = u"The browser's own words";
  form_.ErrorString = error;
  form_.BrowserStatus = BROWSER_STATUS_INCONSISTENT_IF;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_NE(Screen().Text().find("The browser's own words"), std::string::npos);
  // The message's string id is at bytes 2 and 3. The record is not linked into the form: the
  // engine gets to it through HighlightedStatement alone.
  Bytes inconsistent = {EFI_IFR_INCONSISTENT_IF_OP, 4, UINT8(kSecond), 0};
  PresenterStatement check{};
  check.OpCode = inconsistent.data();
  form_.HighlightedStatement = &check;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_NE(Screen().Text().find("Second item"), std::string::npos);
}

TEST_F(Engine, MissingStringsReadAsBangAndEndPresentationClearsTheNextForm) {
  Start("{esc}{esc}");
  Add(Text(200));  // no such string in the form's package
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(Row(4).substr(0, 4), "   !");
  EndPresentation();
  // After EndPresentation the grid is blank, the attribute is back to light gray on black, and
  // FullRepaint is set. The next PresentForm must draw the frame anew and clear the flag, or the
  // form would appear without its border.
  EXPECT_EQ(Screen().Text().find_first_not_of("\n "), std::string::npos);
  EXPECT_EQ(emu::SystemTable()->ConOut->Mode->Attribute, 0x07);
  EXPECT_TRUE(gEngine.FullRepaint);
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_FALSE(gEngine.FullRepaint);
  EXPECT_EQ(Screen().At(0, 0).ch, u'┌');
}

TEST_F(Engine, AOneOfMatchingNoOptionIsRepairedOnce) {
  Start("x{enter}");  // the mismatch dialog waits for Enter only
  // A one-of with one-byte limits: 14 bytes up to the flags, then minimum 1, maximum 2 and step 1,
  // 17 in all. Byte 6 is the question id.
  Statement& s = Add({EFI_IFR_ONE_OF_OP, 17, UINT8(kFirst), 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1});
  AddOptions(s, {Option(kOpt1, 1), Option(kOpt2, 2)});
  s.record.Value.Type = EFI_IFR_TYPE_NUM_SIZE_8;
  // Neither option has the value 9, so after the dialog the engine hands over the first option's
  // value, 1, as if it had been chosen. The call then ends like a refresh, which RefreshFired
  // shows.
  s.record.Value.Value.u8 = 9;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_NE(Screen().Text().find("Question value mismatch with Option value!"), std::string::npos);
  EXPECT_EQ(input_.SelectedStatement, &s.record);
  EXPECT_EQ(input_.InputValue.Type, EFI_IFR_TYPE_NUM_SIZE_8);
  EXPECT_EQ(input_.InputValue.Value.u8, 1);
  EXPECT_TRUE(gEngine.RefreshFired);
}

// ESC and F5 would each end the call or put up a question in an ordinary form. In a modal one they
// are passed over.
TEST_F(Engine, ModalFormsIgnoreEscAndHotKeysAndOtherActionsAreReportedAtOnce) {
  Start("{esc}{f5}{down}{f6}");
  Add(Text(kFirst));
  EFI_INPUT_KEY f5 = {SCAN_F5, 0}, f6 = {SCAN_F6, 0};
  PresenterHotKey five{}, six{};
  five.Key = &f5;
  five.Action = BROWSER_ACTION_SUBMIT;
  six.Key = &f6;
  six.Action = BROWSER_ACTION_GOTO;  // nothing among the asking bits
  ListInsertTail(&form_.HotKeyList, &five.Link);
  ListInsertTail(&form_.HotKeyList, &six.Link);
  form_.Attribute = PRESENTER_FORM_MODAL;
  form_.FormRefreshEvent = nullptr;
  // Modal: ESC and F5 do nothing; F6 is a hot key too, so the call ends only by the refresh.
  EFI_EVENT refresh = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &refresh), EFI_SUCCESS);
  ASSERT_EQ(Bs()->SetTimer(refresh, TimerRelative, 5000000), EFI_SUCCESS);
  form_.FormRefreshEvent = refresh;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, BROWSER_ACTION_NONE);
  // The question for a submit was never put up, so F5 was dropped before the confirmation and not
  // merely declined.
  EXPECT_EQ(Screen().Text().find("Save configuration changes?"), std::string::npos);
  Bs()->CloseEvent(refresh);
}

TEST_F(Engine, AHotKeyWithoutAskingBitsIsReportedWithoutAQuestion) {
  Start("{f6}");
  Add(Text(kFirst));
  EFI_INPUT_KEY f6 = {SCAN_F6, 0};
  PresenterHotKey six{};
  six.Key = &f6;
  six.Action = BROWSER_ACTION_GOTO;
  ListInsertTail(&form_.HotKeyList, &six.Link);
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, BROWSER_ACTION_GOTO);
  // No question mark anywhere on the screen: the action came back without a dialog. The script has
  // no key that could have answered one.
  EXPECT_EQ(Screen().Text().find("?"), std::string::npos);
}

TEST_F(Engine, UnsavedChangesPromptAnswers) {
  // The first key is read and dropped; 'x' asks again.
  Start("qyqYqnq{esc}qx{esc}");
  EXPECT_EQ(PromptUnsavedChanges(), BROWSER_ACTION_SUBMIT);
  EXPECT_NE(Screen().Text().find("Changes have not saved. Save Changes and exit?"), std::string::npos);
  EXPECT_EQ(PromptUnsavedChanges(), BROWSER_ACTION_SUBMIT);
  EXPECT_EQ(PromptUnsavedChanges(), BROWSER_ACTION_DISCARD);
  EXPECT_EQ(PromptUnsavedChanges(), BROWSER_ACTION_NONE);
  EXPECT_EQ(PromptUnsavedChanges(), BROWSER_ACTION_NONE);
}

// The engine's own strings come in the platform's language.
TEST_F(Engine, FrenchPlatformLanguageGivesTheFrenchStrings) {
  const char lang[] = "fr-FR";
  // The language must be set before Start, since the driver's entry loads the engine's strings and
  // keeps them. The size includes the terminator.
  ASSERT_EQ(emu::RuntimeServices()->SetVariable(u"PlatformLang", &EFI_GLOBAL_VARIABLE, 0x7, sizeof lang,
                                                const_cast<char*>(lang)),
            EFI_SUCCESS);
  Start("{esc}");
  Add(Text(kFirst));
  EFI_INPUT_KEY f10 = {SCAN_F10, 0};
  PresenterHotKey hot{};
  hot.Key = &f10;
  // One of the engine's own strings serves as the hot key's help, so the footer shows it in the
  // language that was loaded.
  hot.HelpText = gEngine.Strings[7];
  ListInsertTail(&form_.HotKeyList, &hot.Link);
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_NE(Screen().Text().find("Esc=Sortir"), std::string::npos) << Screen().Text();
  EXPECT_NE(Screen().Text().find("F10=Économiser"), std::string::npos);
  EXPECT_NE(Screen().Text().find("=Essentiel de mouvemen"), std::string::npos);  // its last letter under the next cell
}

// The first lookup proves that the entry installed the protocol; without it the second could pass
// for the wrong reason.
TEST_F(Engine, UnloadRemovesTheProtocol) {
  Start("");
  void* p = nullptr;
  EXPECT_EQ(Bs()->LocateProtocol(&FORM_PRESENTER_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
  EXPECT_EQ(PresenterUnload(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs()->LocateProtocol(&FORM_PRESENTER_PROTOCOL_GUID, nullptr, &p), EFI_NOT_FOUND);
  hii_ = nullptr;  // the fixture's package list goes with the machine
}

TEST_F(Engine, BrowserStatusMessagesAndAnswers) {
  // The failed save ignores 'x' and takes 'g' as going to the question. Enter leaves the plain
  // message of the second call, and 'd' discards in the third.
  Start("xg{enter}d");
  Add(Text(kFirst));
  form_.BrowserStatus = BROWSER_STATUS_SUBMIT_FAIL;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, BROWSER_ACTION_GOTO);
  EXPECT_NE(Screen().Text().find("Failed to Save"), std::string::npos);
  input_ = {};
  form_.BrowserStatus = BROWSER_STATUS_NO_SUBMIT_IF;  // no check opcode highlighted, no error text
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, 0u);
  EXPECT_NE(Screen().Text().find("Browser met some error, return!"), std::string::npos);
  form_.BrowserStatus = BROWSER_STATUS_SUBMIT_FAIL;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, BROWSER_ACTION_DISCARD);
}

TEST_F(Engine, TimedWarningCountsDownAndReturns) {
  Start("{wait 10000}x");  // a key long after the warning is gone
  // A warning opcode: string id at bytes 2 and 3, then a timeout of 3 seconds. With a timeout, the
  // message ends by itself and no key is needed.
  Bytes warning = {0x63, 6, UINT8(kFirst), 0, 3, 0};
  PresenterStatement check{};
  check.OpCode = warning.data();
  form_.HighlightedStatement = &check;
  form_.BrowserStatus = BROWSER_STATUS_WARNING_IF;
  // Time is the emulated machine's. The lower bound of 3 seconds shows that the whole count was
  // waited out, the upper bound that the key at 10 seconds did not end it.
  const uint64_t start = emu::NowNs();
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  const uint64_t took = emu::NowNs() - start;
  // 3, 2 and 1 shown a second apart, then the wait ends.
  EXPECT_GE(took, 3000000000ull);
  EXPECT_LT(took, 4500000000ull);
  EXPECT_NE(Screen().Text().find("First item"), std::string::npos);
  // The last number drawn is 1: the wait ends without a 0 being shown.
  EXPECT_NE(Row(13).find(" 1 "), std::string::npos) << Screen().Text();
}

// ---- moving the highlight

Bytes Subtitle(EFI_STRING_ID prompt) { return {EFI_IFR_SUBTITLE_OP, 7, UINT8(prompt), 0, 0, 0, 0}; }

// Statement 3 is no question, yet it is a stop because its 28 lines don't fit in the menu area;
// passing over it like the short subtitle would leave part of it unseen. ESC reports the
// highlighted item in SelectedStatement, which is how each case tells where the moves ended.
TEST_F(Engine, MovesStopOnSelectableItemsAndScrollThroughTallOnes) {
  // 0 "First item", 1 a subtitle, 2 "Second item", 3 a 28-line subtitle, 4 "Check me".
  struct Case {
    const char* keys;
    size_t want;  // the statement highlighted when ESC ends the call
  } cases[] = {
      {"{down}{esc}", 2},              // the subtitle that fits is passed over
      {"{up}{esc}", 4},                // wrap to the last selectable item
      {"{up}{down}{esc}", 0},          // and back to the first
      {"{down}{down}{esc}", 3},        // into the tall subtitle: the view scrolls through it
      {"{down}{down}{down}{esc}", 4},  // and out of it
      {"{down}{down}{down}{up}{esc}", 3},
      {"{pgdn}{esc}", 3},              // the tall item cut by the bottom becomes the top
      {"{pgdn}{pgdn}{pgdn}{esc}", 4},
      {"{pgdn}{pgdn}{pgdn}{pgup}{pgup}{pgup}{esc}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Start(c.keys);
    Add(Checkbox(kFirst, 1));
    Add(Subtitle(kTitle));
    Add(Checkbox(kSecond, 2));
    Add(Subtitle(kHelp28));
    Add(Checkbox(kCheck, 3));
    // Collected by index, so that a case can name its statement by number.
    std::vector<PresenterStatement*> records;
    for (auto& st : statements_) records.push_back(&st->record);
    ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
    EXPECT_EQ(input_.Action, BROWSER_ACTION_FORM_EXIT);
    EXPECT_EQ(input_.SelectedStatement, records[c.want]) << Screen().Text();
    // The engine remembers the highlight of the last form, so the next case needs a fresh machine
    // to start from the first item.
    Restart();
  }
}

// The browser's statement far down the form ends up on the page's last row; without one the
// first selectable item on the first page is highlighted.
TEST_F(Engine, TheBrowsersStatementIsShownAtTheBottomOfThePage) {
  Start("{esc}");
  std::vector<PresenterStatement*> records;
  for (int i = 0; i < 30; ++i) records.push_back(&Add(Checkbox(kFirst, EFI_QUESTION_ID(100 + i))).record);
  form_.HighlightedStatement = records[25];
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.SelectedStatement, records[25]);
  // The highlighted row is light gray on black (0x07), the others black on light gray (0x70).
  // Checking the row above as well proves that the highlight is on the last row alone and not on a
  // wider area.
  const uint32_t last = uint32_t(gEngine.Layout.MenuBottom - 2);
  EXPECT_EQ(Screen().At(3, last).attr, 0x07) << Screen().Text();
  EXPECT_EQ(Screen().At(3, last - 1).attr, 0x70);
}

// ---- value entry

// A NUMERIC with its limits at the size of its flags.
Bytes NumericQ(EFI_STRING_ID prompt, UINT8 flags, UINT64 min, UINT64 max, UINT64 step) {
  // Flag bits 0 and 1 give the size as a power of two: 0x11 means 2 bytes, so the opcode is 14 + 3
  // * 2 = 20 long. Minimum, maximum and step follow, low byte first.
  const UINTN size = UINTN(1) << (flags & 3);
  Bytes b = {EFI_IFR_NUMERIC_OP, UINT8(14 + 3 * size)};
  for (auto v : {prompt, EFI_STRING_ID(0), UINT16(7), UINT16(1), UINT16(0)}) b.insert(b.end(), {UINT8(v), UINT8(v >> 8)});
  b.push_back(0);
  b.push_back(flags);
  for (UINT64 v : {min, max, step})
    for (UINTN i = 0; i < size; ++i) b.push_back(UINT8(v >> (8 * i)));
  return b;
}

// One typed or stepped entry. Limits and values are held in 64 bits and cut to the question's size
// when the opcode is built or the result compared, so a signed byte may be given as 0xFB or as
// UINT64(-5).
struct NumberCase {
  const char* name;
  UINT8 flags;
  UINT64 min, max, step, value;
  const char* keys;
  bool stored;      // a value reached the input
  UINT64 want;      // at the question's size
  bool bangShown;   // "!!" on the bottom row at the end
};

// GoogleTest finds this by its name and prints the case's name in failures instead of its bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberEntry : public Engine, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberEntry, TypedAndSteppedValues) {
  const NumberCase& c = GetParam();
  Start(c.keys);
  Statement& s = Add(NumericQ(kFirst, c.flags, c.min, c.max, c.step));
  // Type codes 0 to 3 are the numbers of 8 to 64 bits, the same as the size bits of the flags.
  s.record.Value.Type = c.flags & 3;
  s.record.Value.Value.u64 = c.value;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  const UINTN size = UINTN(1) << (c.flags & 3);
  // Eight bytes are a case of their own, as a shift by 64 is undefined. For one byte the mask is
  // 0xFF, so -5 is compared as 0xFB.
  const UINT64 mask = size == 8 ? ~UINT64(0) : (UINT64(1) << (8 * size)) - 1;
  if (c.stored) {
    EXPECT_EQ(input_.SelectedStatement, &s.record);
    EXPECT_EQ(input_.InputValue.Type, c.flags & 3);
    const UINT64 got = input_.InputValue.Value.u64;  // the union sits unaligned in the record
    EXPECT_EQ(got & mask, c.want & mask) << std::hex << got;
  } else {
    // Type 0 is what the zeroed input began with, and also the type of an 8-bit number. Only
    // together with the form's exit does it show that nothing was stored.
    EXPECT_EQ(input_.InputValue.Type, 0);
    EXPECT_EQ(input_.Action, BROWSER_ACTION_FORM_EXIT);
  }
  EXPECT_EQ(Row(24).find("!!") != std::string::npos, c.bangShown) << Row(24);
}

// Low two bits: size. 0x10 is unsigned, 0x20 hexadecimal, neither is signed, and both together are
// no valid display.
constexpr UINT8 kU8 = 0x10, kU16 = 0x11, kU64 = 0x13, kS8 = 0x00, kS64 = 0x03, kH16 = 0x21, kBad = 0x30;
constexpr UINT64 kMax64 = ~UINT64(0);

// A refused key leaves the entry as it was: with maximum 255, "300" passes 3 and 30, drops the
// last 0 and stores 30. The first of two ESC leaves the entry, the second the form. A maximum of 0
// means no limit but the size's own: 999 becomes 99 in a byte. '+' and '-' stop at a limit before
// they wrap: 98 + 7 gives 100, and from 100 the next '+' gives the minimum. In an unsigned entry
// '-' ends it and stores what is typed.
INSTANTIATE_TEST_SUITE_P(Cases, NumberEntry, ::testing::Values(
    NumberCase{"ZeroAfterThirtyRefused", kU8, 0, 255, 1, 7, "{enter}300{enter}", true, 30, false},
    NumberCase{"RefusedDigitShowsBang", kU8, 0, 255, 1, 7, "{enter}300{esc}{esc}", false, 0, true},
    // No upper limit is the question's own all-ones: 999 does not fit a UINT8.
    NumberCase{"NoLimitIsTheSizesAllOnes", kU8, 0, 0, 1, 7, "{enter}999{enter}", true, 99, false},
    // 2^64 would wrap to 0 and pass a bound check made after the product.
    NumberCase{"NeverWraps64Bits", kU64, 0, 0, 1, 0, "{enter}18446744073709551616{enter}", true, 1844674407370955161ull, false},
    NumberCase{"LargestU64", kU64, 0, 0, 1, 0, "{enter}18446744073709551615{enter}", true, kMax64, false},
    NumberCase{"Hex", kH16, 0, 0xFFFF, 1, 0, "{enter}1aF{enter}", true, 0x1AF, false},
    NumberCase{"HexRefusesOtherLetters", kH16, 0, 0xFFFF, 1, 0, "{enter}1g{esc}{esc}", false, 0, true},
    NumberCase{"SignedMinus", kS8, UINT64(-100) & 0xFF, 100, 1, 0, "{enter}-5{enter}", true, UINT64(-5), false},
    NumberCase{"SignedBelowMinimumRefused", kS8, UINT64(-100) & 0xFF, 100, 1, 0, "{enter}-101{enter}", true, UINT64(-10), false},
    NumberCase{"BackspaceRemovesTheMinus", kS8, UINT64(-100) & 0xFF, 100, 1, 0, "{enter}-{bs}5{enter}", true, 5, false},
    NumberCase{"MinusOnlyFirst", kS8, UINT64(-100) & 0xFF, 100, 1, 0, "{enter}5-1{enter}", true, 51, false},
    NumberCase{"BackspaceRevertsADigit", kU16, 0, 1000, 1, 0, "{enter}12{bs}3{enter}", true, 13, false},
    NumberCase{"FiveDigitsForTwoBytes", kU16, 0, 0, 1, 0, "{enter}123456{enter}", true, 12345, false},
    NumberCase{"MinusEndsAnUnsignedEntry", kU8, 0, 255, 1, 0, "{enter}5-", true, 5, false},
    NumberCase{"MostNegative64", kS64, UINT64(INT64_MIN), UINT64(INT64_MAX), 1, 0, "{enter}-9223372036854775808{enter}", true, UINT64(INT64_MIN), false},
    NumberCase{"PastMostNegative64Refused", kS64, UINT64(INT64_MIN), UINT64(INT64_MAX), 1, 0, "{enter}-9223372036854775809{enter}", true, UINT64(-922337203685477580ll), false},
    NumberCase{"BelowMinimumOnEnterRefused", kU8, 5, 50, 1, 9, "{enter}3{enter}{esc}{esc}", false, 0, true},
    NumberCase{"PlusWrapsAtMaximum", kU8, 1, 100, 1, 100, "+", true, 1, false},
    NumberCase{"MinusWrapsAtMinimum", kU8, 1, 100, 1, 1, "-", true, 100, false},
    NumberCase{"PlusStopsAtMaximum", kU8, 0, 100, 7, 98, "+", true, 100, false},
    NumberCase{"SignedMinusWraps", kS8, UINT64(-5) & 0xFF, 5, 1, UINT64(-5) & 0xFF, "-", true, 5, false},
    // v + s would wrap past 2^64 and come back below the maximum.
    NumberCase{"PlusNeverWraps64Bits", kU64, 0, 0, 10, kMax64 - 5, "+", true, kMax64, false},
    // m + s would wrap, and v - s fall below the minimum.
    NumberCase{"MinusNeverWraps64Bits", kU64, kMax64 - 5, 0, 10, kMax64 - 1, "-", true, kMax64 - 5, false},
    NumberCase{"StepZeroIgnoresPlus", kU8, 0, 100, 0, 5, "+{esc}", false, 0, false}),
    [](const ::testing::TestParamInfo<NumberCase>& i) { return std::string(i.param.name); });

// The call fails as a whole while the form is being shown, so neither scripted key is needed and
// the input keeps the type set here.
TEST_F(Engine, DisplayBits30AreRefusedBeforeAnyEntry) {
  Start("{enter}{esc}");
  Statement& s = Add(NumericQ(kFirst, kBad, 0, 100, 1));
  s.record.Value.Type = EFI_IFR_TYPE_NUM_SIZE_8;
  input_.InputValue.Type = EFI_IFR_TYPE_UNDEFINED;
  EXPECT_EQ(PresentForm(&form_, &input_), EFI_UNSUPPORTED);
  EXPECT_EQ(input_.InputValue.Type, EFI_IFR_TYPE_UNDEFINED);
}

TEST_F(Engine, PlusWritesTheSteppedValueIntoTheBrowsersRecord) {
  Start("+");
  Statement& s = Add(NumericQ(kFirst, kU8, 0, 100, 5));
  s.record.Value.Type = EFI_IFR_TYPE_NUM_SIZE_8;
  s.record.Value.Value.u8 = 10;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  // 10 + 5 = 15 goes into the record too, not only into the answer, and the row is redrawn from
  // it. The browser's copy has therefore changed by the time the call returns.
  EXPECT_EQ(s.record.Value.Value.u8, 15);
  EXPECT_NE(Row(4).find("[15]"), std::string::npos) << Row(4);
}

// Fourteen bytes with question id 8 and all flags 0. The fields are entered in the order month,
// day, year, so one {right} reaches the day and two reach the year, although the structure begins
// with the year.
Bytes Date(EFI_STRING_ID prompt) {
  return {EFI_IFR_DATE_OP, 14, UINT8(prompt), 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
}

// The day is corrected in two ways. A new month lowers it to that month's last day: 31 January
// becomes 30 April. A new year that takes 29 February away sets it to 1. While a day is typed, a
// digit that would pass the month's end is refused: 3 stands, 30 does not.
TEST_F(Engine, DateFieldsCorrectTheDay) {
  struct Case {
    const char* keys;
    EFI_HII_DATE from, want;
  } cases[] = {
      {"{enter}4{enter}", {2024, 1, 31}, {2024, 4, 30}},                  // month: the day lowered
      {"{right}{right}{enter}2023{enter}", {2024, 2, 29}, {2023, 2, 1}},  // year: a day past the end becomes 1
      {"{right}+", {2023, 2, 28}, {2023, 2, 1}},                          // '+' wraps the day at the month's end
      {"{right}{enter}30{enter}", {2024, 2, 10}, {2024, 2, 3}},           // no 30 February: the '0' is refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // With ESC appended, a case that stores nothing can still end its call; the zeroed input then
    // fails the date checks.
    Start((std::string(c.keys) + "{esc}").c_str());
    Statement& s = Add(Date(kFirst));
    s.record.Value.Type = EFI_IFR_TYPE_DATE;
    s.record.Value.Value.date = c.from;
    input_ = {};
    ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
    const EFI_HII_DATE& d = input_.InputValue.Value.date;
    EXPECT_EQ(d.Year, c.want.Year);
    EXPECT_EQ(d.Month, c.want.Month);
    EXPECT_EQ(d.Day, c.want.Day);
    Restart();
  }
}

TEST_F(Engine, TimeFieldTyped) {
  // One {right} goes from the hour to the minute. The answer carries the whole time, so the hour
  // and second must come back unchanged.
  Start("{right}{enter}45{enter}");
  Statement& s = Add({EFI_IFR_TIME_OP, 14, UINT8(kFirst), 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  s.record.Value.Type = EFI_IFR_TYPE_TIME;
  s.record.Value.Value.time = {12, 30, 15};
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.InputValue.Value.time.Hour, 12);
  EXPECT_EQ(input_.InputValue.Value.time.Minute, 45);
  EXPECT_EQ(input_.InputValue.Value.time.Second, 15);
}

// Minimum and maximum are the single bytes 13 and 14, counted in characters without the
// terminator.
Bytes StringQ(EFI_STRING_ID prompt, UINT8 min, UINT8 max) {
  return {EFI_IFR_STRING_OP, 16, UINT8(prompt), 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, min, max, 0};
}

TEST_F(Engine, StringsBelowTheirMinimumAreRefusedAndOthersHandedOver) {
  // "ab" is below the minimum of 3; the next Enter leaves the message and another opens the entry
  // again. Then "abc", {left} puts the cursor before 'c', {bs} removes 'b', and 'X' goes in at the
  // cursor: "aXc".
  Start("{enter}ab{enter}{enter}{enter}abc{left}{bs}X{enter}");
  Statement& s = Add(StringQ(kFirst, 3, 10));
  // Ten characters and the terminator, 22 bytes. The answer's BufferLength is this full size, not
  // the length of the text.
  std::u16string buffer(11, u'\0');
  s.record.Value.Type = EFI_IFR_TYPE_STRING;
  s.record.Value.Buffer = reinterpret_cast<UINT8*>(buffer.data());
  s.record.Value.BufferLength = 22;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  ASSERT_NE(input_.InputValue.Buffer, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<CHAR16*>(input_.InputValue.Buffer)), u"aXc");
  EXPECT_EQ(input_.InputValue.BufferLength, 22);
  // The text is handed over twice: in a pool buffer, and as a new string in the form's package
  // list. Both are checked, and the buffer and the fetched copy are freed here.
  ASSERT_NE(input_.InputValue.Value.string, 0);
  CHAR16* stored = HiiStringBestLanguage(hii_, input_.InputValue.Value.string, nullptr);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::u16string(stored), u"aXc");
  PoolFree(stored);
  PoolFree(input_.InputValue.Buffer);
}

TEST_F(Engine, AStringBufferShorterThanItsMaximumIsRefused) {
  Start("{enter}{esc}");
  Statement& s = Add(StringQ(kFirst, 0, 10));
  // Room for 4 characters where the opcode allows 10 and a terminator. The entry is refused,
  // nothing is written to the short buffer, and ESC leaves the form.
  std::u16string buffer(4, u'\0');
  s.record.Value.Type = EFI_IFR_TYPE_STRING;
  s.record.Value.Buffer = reinterpret_cast<UINT8*>(buffer.data());
  s.record.Value.BufferLength = 8;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.Action, BROWSER_ACTION_FORM_EXIT);
  EXPECT_EQ(input_.InputValue.Buffer, nullptr);
  EXPECT_EQ(buffer, std::u16string(4, u'\0'));
}

// The browser's side of a password: what it answers to each text, and what it was told.
struct PasswordScript {
  std::vector<EFI_STATUS> answers;
  std::vector<std::u16string> seen;  // "<null>" for a null text
};
// Global, because the check is a plain function pointer without a context of its own. Each case
// sets it anew.
PasswordScript gPassword;
// Records the text, then gives the next scripted answer and removes it. Once the answers run out
// it succeeds, so a script need only list those that matter: the closing null call of "mismatch"
// has none.
EFI_STATUS EFIAPI PasswordCheck(PresenterForm*, PresenterStatement*, CHAR16* text) {
  gPassword.seen.push_back(text ? std::u16string(text) : u"<null>");
  if (gPassword.answers.empty()) return EFI_SUCCESS;
  const EFI_STATUS s = gPassword.answers.front();
  gPassword.answers.erase(gPassword.answers.begin());
  return s;
}

TEST_F(Engine, PasswordSequences) {
  // The answer on which the engine asks for no password and simply ends the call, as the case
  // "nothing to do" expects.
  constexpr EFI_STATUS kNothing = EFI_STATUS(0xA000000000000002ull);
  // The engine first calls the check with an empty text. Success means that no old password is
  // set, and the new one is asked for at once; EFI_NOT_READY means that the old one must be typed
  // and checked first. The new password is typed twice. If the two differ, or the entry is
  // abandoned, a null text tells the check that the change is off.
  struct Case {
    const char* name;
    const char* keys;
    std::vector<EFI_STATUS> answers;
    std::vector<std::u16string> seen;
    const char16_t* stored;  // null: nothing handed over
    const char* shown;  // on the last screen (null: the form, repainted)
  } cases[] = {
      {"set", "{enter}abc{enter}abc{enter}", {EFI_SUCCESS}, {u""}, u"abc", "Please confirm your new password"},
      {"changed", "{enter}old{enter}new{enter}new{enter}", {EFI_NOT_READY, EFI_SUCCESS}, {u"", u"old"}, u"new",
       "Please confirm your new password"},
      {"wrong old", "{enter}bad{enter}{enter}{esc}", {EFI_NOT_READY, EFI_NOT_READY}, {u"", u"bad"}, nullptr, nullptr},
      // A check failing any other way ends the change: nothing is stored.
      {"old check fails", "{enter}bad{enter}{esc}", {EFI_NOT_READY, EFI_ACCESS_DENIED}, {u"", u"bad"}, nullptr, nullptr},
      {"mismatch", "{enter}abc{enter}abd{enter}{enter}{esc}", {EFI_SUCCESS}, {u"", u"<null>"}, nullptr, nullptr},
      {"abandoned", "{enter}ab{esc}{esc}", {EFI_SUCCESS}, {u"", u"<null>"}, nullptr, nullptr},
      {"nothing to do", "{enter}", {kNothing}, {u""}, nullptr, "First item"},
      {"unsupported", "{enter}x{enter}", {EFI_UNSUPPORTED}, {u""}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.keys);
    // Minimum and maximum are 16 bits each here, 0 and 8, which makes 17 bytes. The browser's
    // buffer below holds 8 characters and the terminator.
    Statement& s = Add({EFI_IFR_PASSWORD_OP, 17, UINT8(kFirst), 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0});
    std::u16string buffer(9, u'\0');
    s.record.Value.Type = EFI_IFR_TYPE_STRING;
    s.record.Value.Buffer = reinterpret_cast<UINT8*>(buffer.data());
    s.record.Value.BufferLength = 18;
    s.record.PasswordCheck = PasswordCheck;
    gPassword = {c.answers, {}};
    input_ = {};
    input_.InputValue.Type = EFI_IFR_TYPE_UNDEFINED;
    ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
    EXPECT_EQ(gPassword.seen, c.seen);
    // Ends that store nothing and are not successes leave the form up: ESC ends the call.
    const std::string name = c.name;
    // "unsupported" stores nothing, yet it ends the call with Action 0 like a success, so it is
    // counted here.
    const bool success = c.stored || name == "nothing to do" || name == "unsupported";
    EXPECT_EQ(input_.Action, success ? 0u : BROWSER_ACTION_FORM_EXIT);
    if (c.shown) {
      EXPECT_NE(Screen().Text().find(c.shown), std::string::npos) << Screen().Text();
    }
    if (c.stored) {
      ASSERT_NE(input_.InputValue.Buffer, nullptr);
      EXPECT_EQ(std::u16string(reinterpret_cast<CHAR16*>(input_.InputValue.Buffer)), c.stored);
      // Three characters typed, three stars in the box: the password itself must not appear on the
      // screen.
      EXPECT_NE(Screen().Text().find("│***   "), std::string::npos) << "typed as stars";
      PoolFree(input_.InputValue.Buffer);
    } else {
      EXPECT_EQ(input_.InputValue.Buffer, nullptr);
      EXPECT_EQ(input_.InputValue.Type, EFI_IFR_TYPE_UNDEFINED);
    }
    Restart();
  }
}

// Every buffer the engine frees while a password is typed, checked, and abandoned or kept: none
// still holds the text (each is zeroed first). The pool calls are watched through the table.
std::map<void*, UINTN> gSizes;
// The counters, and the two pool functions that the watching ones below replace and pass each call
// on to.
size_t gFreedWithSecret = 0, gFreed = 0;
EFI_STATUS(EFIAPI* gAllocate)(EFI_MEMORY_TYPE, UINTN, VOID**);
EFI_STATUS(EFIAPI* gFree)(VOID*);
EFI_STATUS EFIAPI WatchAllocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  const EFI_STATUS s = gAllocate(type, size, buffer);
  // FreePool is told no size, so it is kept here for the scan at the time of the free.
  if (!EFI_ERROR(s)) gSizes[*buffer] = size;
  return s;
}
EFI_STATUS EFIAPI WatchFree(VOID* buffer) {
  // A buffer allocated before the watch began has no known size; it is passed on without a scan or
  // a count.
  auto it = gSizes.find(buffer);
  if (it != gSizes.end()) {
    // The common beginning of "s3cret" and "s3crex", so the first text and the differing second
    // one are both found, and so is a copy of which only the end was overwritten.
    const std::u16string secret = u"s3cr";
    const auto* bytes = static_cast<const UINT8*>(buffer);
    // Tried at each byte offset, as a text may lie inside a larger record. The needle is 8 bytes;
    // a shorter buffer is passed over.
    for (UINTN i = 0; i + secret.size() * 2 <= it->second; ++i)
      if (std::memcmp(bytes + i, secret.data(), secret.size() * 2) == 0) {
        ++gFreedWithSecret;
        break;
      }
    ++gFreed;
    // The pool may give the same address out again with another size.
    gSizes.erase(it);
  }
  return gFree(buffer);
}

TEST_F(Engine, PasswordWorkBuffersAreZeroedBeforeTheyAreFreed) {
  // Three ways out of the entry: kept, refused because the two texts differ, and abandoned while
  // typing.
  for (const char* keys : {"{enter}s3cret{enter}s3cret{enter}", "{enter}s3cret{enter}s3crex{enter}{enter}{esc}",
                           "{enter}s3cret{esc}{esc}"}) {
    SCOPED_TRACE(keys);
    Start(keys);
    Statement& s = Add({EFI_IFR_PASSWORD_OP, 17, UINT8(kFirst), 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0});
    std::u16string buffer(9, u'\0');
    s.record.Value.Type = EFI_IFR_TYPE_STRING;
    s.record.Value.Buffer = reinterpret_cast<UINT8*>(buffer.data());
    s.record.Value.BufferLength = 18;
    s.record.PasswordCheck = PasswordCheck;
    gPassword = {{EFI_SUCCESS}, {}};
    input_.InputValue.Type = EFI_IFR_TYPE_UNDEFINED;
    EFI_BOOT_SERVICES* bs = Bs();
    gAllocate = bs->AllocatePool;
    gFree = bs->FreePool;
    gSizes.clear();
    gFreedWithSecret = gFreed = 0;
    // The hooks go in after Start and come out right after the call, so only the engine's work
    // during PresentForm is watched.
    bs->AllocatePool = WatchAllocate;
    bs->FreePool = WatchFree;
    const EFI_STATUS st = PresentForm(&form_, &input_);
    // Taken out before the assertions: a failed ASSERT returns at once and would leave the table
    // hooked. The answer's buffer, which rightly holds the password, is also freed only
    // afterwards.
    bs->AllocatePool = gAllocate;
    bs->FreePool = gFree;
    ASSERT_EQ(st, EFI_SUCCESS);
    // Without this the next check would pass even if the hooks had seen nothing.
    EXPECT_GT(gFreed, 0u);
    EXPECT_EQ(gFreedWithSecret, 0u);
    if (input_.InputValue.Buffer) PoolFree(input_.InputValue.Buffer);  // the browser's to free
    Restart();
  }
}

// The pop-up reorders the option list itself, not a copy, so the list is checked as well as the
// answer. '+' moves the highlighted option up and '-' moves it down: from 1, 2, 3 both the second
// moved up and the first moved down give 2, 1, 3.
TEST_F(Engine, OrderedListReordersTheBrowsersOptionsAndEscPutsThemBack) {
  struct Case {
    const char* keys;
    std::vector<UINT8> want;  // the new value; empty: none handed over
    std::vector<UINT8> order;  // the option list afterwards
  } cases[] = {
      {"{enter}{down}+{enter}", {2, 1, 3}, {2, 1, 3}},
      {"{enter}-{enter}", {2, 1, 3}, {2, 1, 3}},
      {"{enter}{down}+{esc}{esc}", {}, {1, 2, 3}},  // ESC: the order of the current value
      {"{enter}{enter}{esc}", {}, {1, 2, 3}},      // unchanged: no change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Start(c.keys);
    Statement& s = Add(OrderedList(kFirst, 3));
    // Options in another order than the value: the pop-up starts from the value's order.
    AddOptions(s, {Option(kOpt1, 3), Option(kOpt2, 1), Option(kRef, 2)});
    std::vector<UINT8> value = {1, 2, 3};
    s.record.Value.Type = EFI_IFR_TYPE_BUFFER;
    s.record.Value.Buffer = value.data();
    s.record.Value.BufferLength = 3;
    input_ = {};
    ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
    if (c.want.empty()) {
      EXPECT_EQ(input_.InputValue.Buffer, nullptr);
    } else {
      ASSERT_NE(input_.InputValue.Buffer, nullptr);
      EXPECT_EQ(std::vector<UINT8>(input_.InputValue.Buffer, input_.InputValue.Buffer + 3), c.want);
      PoolFree(input_.InputValue.Buffer);
    }
    // Read by following the links, since the moves relink the options and leave the vector in its
    // first order. Byte 6 of an option is its value.
    std::vector<UINT8> order;
    for (ListLink* l = s.record.OptionList.ForwardLink; l != &s.record.OptionList; l = l->ForwardLink)
      order.push_back(ListRecord<PresenterOption>(l, offsetof(PresenterOption, Link))->OpCode[6]);
    EXPECT_EQ(order, c.order);
    Restart();
  }
}

TEST_F(Engine, OneOfPopupScrollsFromTheCurrentValueAndCutsLongTexts) {
  Start("{enter}{down}{enter}");
  Statement& s = Add({EFI_IFR_ONE_OF_OP, 17, UINT8(kFirst), 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1});
  std::vector<Bytes> ops;
  // Forty options with the values 0 to 39, more than the box can show. Number 30 has the 28-line
  // text and is also the current value, so the pop-up must open scrolled to it; one {down} from
  // there gives 31.
  for (int i = 0; i < 40; ++i) ops.push_back(Option(i == 30 ? kHelp28 : kOpt1 + (i & 1), UINT8(i)));
  AddOptions(s, ops);
  s.record.Value.Type = EFI_IFR_TYPE_NUM_SIZE_8;
  s.record.Value.Value.u8 = 30;
  ASSERT_EQ(PresentForm(&form_, &input_), EFI_SUCCESS);
  EXPECT_EQ(input_.InputValue.Type, EFI_IFR_TYPE_NUM_SIZE_8);
  EXPECT_EQ(input_.InputValue.Value.u8, 31);
  // The box fills the menu area; the long text (28 lines) is cut with "...".
  const std::string text = Screen().Text();
  EXPECT_NE(text.find("..."), std::string::npos) << text;
}

TEST_F(Engine, TypedValuesCompare) {
  Start("");
  const EFI_STRING_ID one = HiiStringSetAllLanguages(hii_, 0, u"abc"), two = HiiStringSetAllLanguages(hii_, 0, u"abd");
  form_.HiiHandle = hii_;
  // String ids mean something only within a package list. No form is shown here, so the engine is
  // given the form whose handle the comparison looks them up in.
  gEngine.Form = &form_;
  // The second buffer is the first with a zero added, so that only the length can decide between
  // them.
  UINT8 b1[] = {1, 2}, b2[] = {1, 2, 0};
  auto str = [](EFI_STRING_ID id) { TypedValue v{}; v.Type = EFI_IFR_TYPE_STRING; v.Value.string = id; return v; };
  // The whole 64 bits are filled whatever the type: 0x105 as an 8-bit number must be read as 5 and
  // so equal the 16-bit 5. In the 64-bit case 1 is less than all-ones, so the comparison is
  // unsigned.
  auto num = [](UINT8 type, UINT64 n) { TypedValue v{}; v.Type = type; v.Value.u64 = n; return v; };
  auto buf = [](UINT8* p, UINT16 n) { TypedValue v{}; v.Type = EFI_IFR_TYPE_BUFFER; v.Buffer = p; v.BufferLength = n; return v; };
  struct Case {
    TypedValue a, b;
    EFI_STATUS status;
    INTN result;
  } cases[] = {
      {str(one), str(one), EFI_SUCCESS, 0},
      {str(one), str(two), EFI_SUCCESS, INTN(u'c') - INTN(u'd')},
      {str(0), str(one), EFI_INVALID_PARAMETER, 0},
      {str(one), str(999), EFI_NOT_FOUND, 0},
      {buf(b1, 2), buf(b2, 3), EFI_SUCCESS, -1},  // equal over the shorter: the shorter is less
      {buf(b2, 3), buf(b1, 2), EFI_SUCCESS, 1},
      {num(EFI_IFR_TYPE_NUM_SIZE_8, 0x105), num(EFI_IFR_TYPE_NUM_SIZE_16, 5), EFI_SUCCESS, 0},  // at each type's width
      {num(EFI_IFR_TYPE_NUM_SIZE_64, 1), num(EFI_IFR_TYPE_NUM_SIZE_64, ~UINT64(0)), EFI_SUCCESS, -1},
      {num(EFI_IFR_TYPE_ACTION, 1), num(EFI_IFR_TYPE_ACTION, 1), EFI_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    // The result is looked at only on success; a failed comparison promises no value.
    INTN r = 0;
    EXPECT_EQ(TypedValueCompare(&c.a, &c.b, &r), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(r, c.result);
    }
  }
}

// ---- the pop-up protocol

TEST_F(Engine, CreatePopupStylesTypesButtonsAndLetters) {
  // Letters that fit no button are passed over: with Ok and Cancel, "ync" drops 'y' and 'n' and
  // takes 'c'. Capitals count too. Moves stop at the last button: three {right} over Yes, No and
  // Cancel end on Cancel and do not come round to Yes.
  struct Case {
    EFI_HII_POPUP_STYLE style;
    EFI_HII_POPUP_TYPE type;
    const char* keys;
    EFI_HII_POPUP_SELECTION want;
    const char* title;
    const char* buttons;
  } cases[] = {
      {EfiHiiPopupStyleInfo, EfiHiiPopupTypeOk, "{enter}", EfiHiiPopupSelectionOk, "INFO", "[ Ok ]"},
      {EfiHiiPopupStyleWarning, EfiHiiPopupTypeOkCancel, "{right}{enter}", EfiHiiPopupSelectionCancel, "WARNING", "[Cancel]"},
      {EfiHiiPopupStyleError, EfiHiiPopupTypeOkCancel, "ync", EfiHiiPopupSelectionCancel, "ERROR", "[ Ok ]"},
      {EfiHiiPopupStyleInfo, EfiHiiPopupTypeYesNo, "ocN", EfiHiiPopupSelectionNo, "INFO", "[ No ]"},
      {EfiHiiPopupStyleInfo, EfiHiiPopupTypeYesNo, "{left}{right}{right}{left}{enter}", EfiHiiPopupSelectionYes, "INFO", "[ Yes ]"},
      {EfiHiiPopupStyleInfo, EfiHiiPopupTypeYesNoCancel, "{right}{right}{right}{enter}", EfiHiiPopupSelectionCancel, "INFO", "[Cancel]"},
      {EfiHiiPopupStyleInfo, EfiHiiPopupTypeOk, "yo", EfiHiiPopupSelectionOk, "INFO", "[ Ok ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Start(c.keys);
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = emu::SystemTable()->ConOut;
    // An unusual colour and cursor place, set so that a pop-up which failed to restore them would
    // show.
    out->SetAttribute(out, 0x1E);
    out->SetCursorPosition(out, 5, 6);
    EFI_HII_POPUP_SELECTION got = 99;
    ASSERT_EQ(gPopup.CreatePopup(&gPopup, c.style, c.type, hii_, kFirst, &got), EFI_SUCCESS);
    EXPECT_EQ(got, c.want);
    const std::string text = Screen().Text();
    EXPECT_NE(text.find(c.title), std::string::npos) << text;
    EXPECT_NE(text.find(c.buttons), std::string::npos);
    EXPECT_NE(text.find("First item"), std::string::npos);
    // The console mode comes back.
    EXPECT_EQ(out->Mode->Attribute, 0x1E);
    EXPECT_EQ(out->Mode->CursorColumn, 5);
    EXPECT_EQ(out->Mode->CursorRow, 6);
    Restart();
  }
}

TEST_F(Engine, CreatePopupCutsTallMessagesAndRefusesBadArguments) {
  Start("");
  std::u16string tall;
  // The lines are lettered from A, and after Z from A again.
  for (int i = 1; i <= 30; ++i) tall += u"Line " + std::u16string(1, char16_t(u'A' + (i - 1) % 26)) + u"\r\n";
  const EFI_STRING_ID id = HiiStringSetAllLanguages(hii_, 0, tall.c_str());
  // No selection pointer: drawn, no key read.
  ASSERT_EQ(gPopup.CreatePopup(&gPopup, EfiHiiPopupStyleInfo, EfiHiiPopupTypeOk, hii_, id, nullptr), EFI_SUCCESS);
  const emu::Screen& sc = Screen();
  int lines = 0, dots = -1;
  // Eighteen of the thirty lines fit, so the last one shown is "Line R", the 18th letter, with the
  // dots in the row right below it.
  for (uint32_t r = 0; r < sc.Rows(); ++r) {
    if (sc.RowText(r).find("Line ") != std::string::npos) ++lines;
    if (sc.RowText(r).find("......") != std::string::npos) dots = int(r);
  }
  EXPECT_EQ(lines, 18);
  EXPECT_GT(dots, 0);
  EXPECT_NE(sc.RowText(uint32_t(dots) - 1).find("Line R"), std::string::npos);
  // Cleared so that the blank screen checked below proves that none of the refused calls drew
  // anything.
  emu::SystemTable()->ConOut->ClearScreen(emu::SystemTable()->ConOut);
  // A mark that must survive: the selection is not written when the call is refused for an unknown
  // type, a null package handle, string id 0 or an id without a string.
  EFI_HII_POPUP_SELECTION got = 7;
  EXPECT_EQ(gPopup.CreatePopup(&gPopup, EfiHiiPopupStyleInfo, 4, hii_, id, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPopup.CreatePopup(&gPopup, EfiHiiPopupStyleInfo, EfiHiiPopupTypeOk, nullptr, id, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPopup.CreatePopup(&gPopup, EfiHiiPopupStyleInfo, EfiHiiPopupTypeOk, hii_, 0, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPopup.CreatePopup(&gPopup, EfiHiiPopupStyleInfo, EfiHiiPopupTypeOk, hii_, 999, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(Screen().Text().find_first_not_of("\n "), std::string::npos);
  void* p = nullptr;
  // Any image can find the pop-up protocol by its GUID, and what it gets is the engine's own
  // gPopup.
  EXPECT_EQ(Bs()->LocateProtocol(&EFI_HII_POPUP_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
  EXPECT_EQ(p, &gPopup);
}

}  // namespace
