// The shell library's pure parts on a booted bench machine: the argument parser, number
// texts and path texts.
#include "shell/core/library/ShellLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/hii/Hii.h"
#include "shell/core/library/testing/PathModel.h"
#include "support/hii/testing/HiiFixture.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "support/uefi/testing/BenchFixture.h"

namespace {

std::u16string Text(const CHAR16* t) { return t != nullptr ? std::u16string(t) : u"<null>"; }
std::string Narrow(const std::u16string& t) { return std::string(t.begin(), t.end()); }

class ShellLibTest : public uefitest::BenchTest {};

constexpr OptionTableEntry kTable[] = {{u"-r", OptionSwitch},      {u"-a", OptionPrefix},     {u"-n", OptionWithValue},
                                       {u"-t", OptionTwoValues},   {u"-s", OptionValueList},  {u"-z", OptionSignedValue},
                                       {nullptr, OptionSwitch}};

struct Parsed {
  EFI_STATUS Status;
  ParameterPackage* Package;
  std::u16string Problem;
};

Parsed Parse(std::vector<const CHAR16*> args, BOOLEAN Numbers = FALSE) {
  Parsed p = {};
  CHAR16* problem = nullptr;
  p.Status = ParameterPackageBuild(kTable, &p.Package, &problem, FALSE, const_cast<CHAR16* const*>(args.data()),
                                   args.size(), Numbers);
  if (problem != nullptr) p.Problem = problem;
  PoolFree(problem);
  return p;
}

TEST_F(ShellLibTest, OptionKindsConsumeTheirValues) {
  struct Case {
    std::vector<const CHAR16*> Args;
    const CHAR16* Option;
    const CHAR16* Value;  // nullptr: present without value
  } cases[] = {
      {{u"cmd", u"-n", u"5"}, u"-n", u"5"},
      {{u"cmd", u"-N", u"5"}, u"-n", u"5"},                    // names without case
      {{u"cmd", u"-AD"}, u"-a", u"D"},                         // prefix: the rest of the argument
      {{u"cmd", u"-t", u"x", u"y"}, u"-t", u"x y"},
      {{u"cmd", u"-s", u"a", u"b", u"c"}, u"-s", u"a b c"},
      {{u"cmd", u"-n", u"1", u"-n", u"2"}, u"-n", u"2"},       // the later one wins
      {{u"cmd", u"-n"}, u"-n", nullptr},                       // value missing at the end
      {{u"cmd", u"x", u"-b"}, u"-b", nullptr},                 // -b is always known
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.Args);
    ASSERT_EQ(p.Status, EFI_SUCCESS) << Text(c.Option).size();
    EXPECT_TRUE(ParamOptionPresent(p.Package, c.Option));
    EXPECT_EQ(Text(ParamOptionValue(p.Package, c.Option)), Text(c.Value));
    ParameterPackageFree(p.Package);
  }
}

TEST_F(ShellLibTest, PositionalsAndUnknownOptions) {
  Parsed p = Parse({u"cmd", u"one", u"^-two", u"-r", u"-r"});
  ASSERT_EQ(p.Status, EFI_SUCCESS);
  EXPECT_EQ(ParamPositionalCount(p.Package), 3u);
  EXPECT_EQ(Text(ParamPositionalValue(p.Package, 1)), u"one");
  EXPECT_EQ(Text(ParamPositionalValue(p.Package, 2)), u"-two");
  EXPECT_TRUE(ParamOptionPresent(p.Package, u"-r"));
  ParameterPackageFree(p.Package);

  // A signed value takes "-5:30" when numbers are allowed.
  Parsed zone = Parse({u"cmd", u"-z", u"-5:30"}, TRUE);
  ASSERT_EQ(zone.Status, EFI_SUCCESS);
  EXPECT_EQ(Text(ParamOptionValue(zone.Package, u"-z")), u"-5:30");
  ParameterPackageFree(zone.Package);

  Parsed bad = Parse({u"cmd", u"-n", u"-x"});
  EXPECT_EQ(bad.Status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(bad.Problem, u"-x");
  EXPECT_EQ(bad.Package, nullptr);

  EXPECT_EQ(Parse({u"cmd", u"-5"}).Status, EFI_VOLUME_CORRUPTED);
  // With numbers allowed a signed number is a positional; hexadecimal counts only with "0x".
  for (const CHAR16* number : {u"-5", u"-0x1F", u"+7", u"-"}) {
    Parsed numbers = Parse({u"cmd", number}, TRUE);
    ASSERT_EQ(numbers.Status, EFI_SUCCESS) << Text(number).size();
    EXPECT_EQ(Text(ParamPositionalValue(numbers.Package, 1)), Text(number));
    ParameterPackageFree(numbers.Package);
  }
  for (const CHAR16* option : {u"-cd", u"-f", u"+1F"}) {
    Parsed unknown = Parse({u"cmd", option}, TRUE);
    EXPECT_EQ(unknown.Status, EFI_VOLUME_CORRUPTED) << Text(option).size();
    EXPECT_EQ(unknown.Problem, Text(option));
  }
}

TEST_F(ShellLibTest, NumberTexts) {
  struct Case {
    const CHAR16* Text;
    BOOLEAN ForceHex, StopAtSpace;
    EFI_STATUS Status;
    UINT64 Value;
  } cases[] = {
      {u"1F", FALSE, FALSE, EFI_SUCCESS, 31},  // not decimal, so hexadecimal
      {u"0x10", FALSE, FALSE, EFI_SUCCESS, 16},
      {u"10", FALSE, FALSE, EFI_SUCCESS, 10},
      {u"12 34", FALSE, TRUE, EFI_SUCCESS, 12},
      {u"12 34", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},
      {u"0x1FFFFFFFFFFFFFFFF", FALSE, FALSE, EFI_DEVICE_ERROR, 0},
      {u"-5", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},  // a sign is refused, not read as 0
      {u"-5", TRUE, FALSE, EFI_INVALID_PARAMETER, 0},
      {u"zz", FALSE, FALSE, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    UINT64 v = 0;
    EXPECT_EQ(ParseNumberString(c.Text, &v, c.ForceHex, c.StopAtSpace), c.Status) << Text(c.Text).size();
    if (c.Status == EFI_SUCCESS) {
      EXPECT_EQ(v, c.Value);
    }
  }
  EXPECT_EQ(TextToUintn(u"10"), 10u);
  EXPECT_EQ(TextToUintn(u"0x10"), 16u);
  EXPECT_EQ(TextToUintn(u"A0"), 160u);
  EXPECT_EQ(TextToUintn(u"zz"), ~0ULL);
  EXPECT_TRUE(LooksLikeOption(u"-5", FALSE, FALSE));
  EXPECT_FALSE(LooksLikeOption(u"-5", TRUE, FALSE));
}

TEST_F(ShellLibTest, PathTexts) {
  struct Case {
    const CHAR16* In;
    const CHAR16* Normal;
  } normal[] = {
      {u"fs0:/a/./b/../c", u"fs0:\\a\\c"},
      {u"fs0:\\a\\.", u"fs0:\\a\\"},
      {u"fs0:\\\\a", u"fs0:\\a"},
      {u"fs0:\\..", u"fs0:\\"},  // above the root stays at the root
      {u"fs0:\\a\\..\\..\\b", u"fs0:\\b"},
      // A relative text keeps its meaning: ".." takes its first item, or stays when there is none.
      {u"d\\..\\keep.txt", u"keep.txt"},
      {u"d\\..", u"."},
      {u"a\\..\\..\\x", u"..\\x"},
      {u"..\\x", u"..\\x"},
      {u"", u""},
  };
  for (const Case& c : normal) {
    std::u16string s = c.In;
    EXPECT_EQ(Text(NormalizePath(s.data())), std::u16string(c.Normal)) << Narrow(Text(c.In));
    EXPECT_EQ(pathmodel::Normalize(c.In), std::u16string(c.Normal)) << Narrow(Text(c.In));
  }
  struct Drop {
    const CHAR16* In;
    BOOLEAN Result;
    const CHAR16* Out;
  } drops[] = {{u"fs0:\\a\\b", TRUE, u"fs0:\\a\\"}, {u"fs0:a", TRUE, u"fs0:"}, {u"fs0:\\", FALSE, u"fs0:\\"}};
  for (const Drop& d : drops) {
    std::u16string s = d.In;
    EXPECT_EQ(DropLastPathItem(s.data()), d.Result);
    EXPECT_EQ(Text(s.c_str()), std::u16string(d.Out));
  }
}

// Whole paths: the text joined to the current directory and then folded, against the table
// and against the model; then every short text over the path alphabet against the model.
TEST_F(ShellLibTest, WholePathsAgainstModel) {
  struct Case {
    const CHAR16* Cwd;
    const CHAR16* In;
    const CHAR16* Full;
  } cases[] = {
      {u"fs0:\\d\\e", u"x", u"fs0:\\d\\e\\x"},
      {u"fs0:\\d\\e", u"a\\..\\x", u"fs0:\\d\\e\\x"},
      {u"fs0:\\d\\e", u"a\\..\\..\\x", u"fs0:\\d\\x"},
      {u"fs0:\\d\\e", u"..\\x", u"fs0:\\d\\x"},
      {u"fs0:\\d\\e", u"..\\..\\..\\..\\x", u"fs0:\\x"},
      {u"fs0:\\d\\e", u"a\\..", u"fs0:\\d\\e\\"},
      {u"fs0:\\d\\e", u".", u"fs0:\\d\\e\\"},
      {u"fs0:\\d\\e", u".\\x", u"fs0:\\d\\e\\x"},
      {u"fs0:\\d\\e", u"x\\.", u"fs0:\\d\\e\\x\\"},
      {u"fs0:\\d\\e", u"x\\", u"fs0:\\d\\e\\x\\"},
      {u"fs0:\\d\\e", u"x\\\\\\y\\\\", u"fs0:\\d\\e\\x\\y\\"},
      {u"fs0:\\d\\e", u"\\x", u"fs0:\\x"},
      {u"fs0:\\d\\e", u"\\..\\x", u"fs0:\\x"},
      {u"fs0:\\d\\e", u"\\", u"fs0:\\"},
      {u"fs0:\\d\\e", u"/a/./b/../c", u"fs0:\\a\\c"},
      {u"fs0:\\d\\e", u"...\\x", u"fs0:\\d\\e\\...\\x"},
      {u"fs0:\\d\\e", u"a\\...\\..\\b", u"fs0:\\d\\e\\a\\b"},
      {u"fs0:\\d\\e", u"fs1:\\a\\..\\..\\b", u"fs1:\\b"},
      {u"fs0:\\d\\e", u"fs1:\\..", u"fs1:\\"},
      {u"fs0:\\d\\e", u"fs1:", u"fs1:"},
      {u"fs0:\\", u"d\\..", u"fs0:\\"},
      {u"fs0:\\", u"d\\..\\keep.txt", u"fs0:\\keep.txt"},
      {u"fs0:\\", u"..", u"fs0:\\"},
  };
  for (const Case& c : cases) {
    CHAR16* full = JoinShellPath(c.Cwd, c.In);
    EXPECT_EQ(Text(full), std::u16string(c.Full)) << Narrow(Text(c.Cwd)) << " + " << Narrow(Text(c.In));
    EXPECT_EQ(pathmodel::Join(c.Cwd, c.In), std::u16string(c.Full)) << Narrow(Text(c.Cwd)) << " + " << Narrow(Text(c.In));
    PoolFree(full);
  }
  EXPECT_EQ(JoinShellPath(nullptr, u"x"), nullptr);
  const char16_t alphabet[] = u"a.\\/:";
  std::vector<std::u16string> texts = {u""};
  for (size_t from = 0, length = 0; length < 6; ++length) {
    size_t to = texts.size();
    for (size_t i = from; i < to; ++i)
      for (size_t k = 0; k + 1 < sizeof(alphabet) / sizeof(alphabet[0]); ++k) texts.push_back(texts[i] + alphabet[k]);
    from = to;
  }
  size_t wrong = 0;
  for (const std::u16string& t : texts) {
    std::u16string s = t;
    if (Text(NormalizePath(s.data())) != pathmodel::Normalize(t) && ++wrong < 5) ADD_FAILURE() << "normalize " << Narrow(Text(t.c_str()));
    for (const CHAR16* cwd : {u"fs0:\\", u"fs0:\\d\\e"}) {
      CHAR16* full = JoinShellPath(cwd, t.c_str());
      if (Text(full) != pathmodel::Join(cwd, t) && ++wrong < 5) ADD_FAILURE() << "join " << Narrow(Text(t.c_str()));
      PoolFree(full);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(ShellLibTest, StringHelpers) {
  CHAR16 out[16];
  EXPECT_EQ(ReplaceInString(u"a%x%^%x%", out, sizeof(out), u"%x%", u"1", TRUE), EFI_SUCCESS);
  EXPECT_EQ(Text(out), u"a1^%x%");
  EXPECT_EQ(ReplaceInString(u"%x%", out, 4, u"%x%", u"long", FALSE), EFI_BUFFER_TOO_SMALL);
  // Without a capacity the old text is kept and grown, never dropped.
  CHAR16* t = WideDuplicate(u"ab");
  AppendStringGrow(&t, nullptr, u"cd", 0);
  EXPECT_EQ(Text(t), u"abcd");
  PoolFree(t);
  CHAR16* g = nullptr;
  UINTN capacity = 0;
  for (int i = 0; i < 100; ++i) AppendStringGrow(&g, &capacity, u"xy", 0);
  EXPECT_EQ(Text(g).size(), 200u);
  PoolFree(g);
}

// Output that is not the screen prints without colours, mostly in one pass over the format
// with its markers left out: whatever the format, the text must be what the pieces between
// the markers print one by one on the screen.
struct CapturedOutput {
  static std::u16string& Text() {
    static std::u16string text;
    return text;
  }
  static EFI_STATUS EFIAPI Write(SHELL_FILE_HANDLE, UINTN* Size, VOID* Buffer) {
    Text().append(static_cast<const CHAR16*>(Buffer), *Size / sizeof(CHAR16));
    return EFI_SUCCESS;
  }
  static UINTN& Attributes() {
    static UINTN count;
    return count;
  }
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) {
    ++Attributes();
    return EFI_SUCCESS;
  }
};

// A shell library bound to a captured standard output: StdOut is the screen (&screen, which
// shows colours) or a file (&file, which does not), as the test sets it.
struct CapturedShell {
  EFI_SHELL_PROTOCOL shell = {};
  EFI_SHELL_PARAMETERS_PROTOCOL parameters = {};
  int screen = 0, file = 0;
  SIMPLE_TEXT_OUTPUT_MODE mode = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conOut = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* savedConOut = gImage.SystemTable->ConOut;
  CapturedShell() {
    shell.WriteFile = CapturedOutput::Write;
    mode.Attribute = 0x07;
    conOut.SetAttribute = CapturedOutput::SetAttribute;
    conOut.Mode = &mode;
    gImage.SystemTable->ConOut = &conOut;
    ShellLibraryBindDirect(nullptr, &shell, &parameters);
    ShellLibScreenOutSet(reinterpret_cast<SHELL_FILE_HANDLE>(&screen));
  }
  ~CapturedShell() {
    ShellLibraryRelease(nullptr);
    ShellLibScreenOutSet(nullptr);
    gImage.SystemTable->ConOut = savedConOut;
  }
};

EFI_STATUS EFIAPI PrintTwoWays(const CHAR16* Format, ...) {
  PrintVaList args;
  PRINT_VA_START(args, Format);
  EFI_STATUS s = ColorMarkupPrint(-1, -1, Format, args);
  PRINT_VA_END(args);
  return s;
}

TEST_F(ShellLibTest, ColourlessPrintIsTheScreensText) {
  CapturedShell captured;
  auto& parameters = captured.parameters;
  int& screen = captured.screen;
  int& file = captured.file;
  std::u16string wide(5000, u'w');
  auto text = [](const CHAR16* t) { return reinterpret_cast<UINT64>(t); };
  struct Case {
    const CHAR16* Format;
    UINT64 Args[3];  // every argument takes one slot; the rest are not read
  } cases[] = {
      {u"%H%02x%N: %s\r\n", {5, text(u"text with %H and ^% in it")}},
      {u"   Drv[%H%02x%N]  : %H%s%N\r\n", {0x1A, text(u"")}},
      {u"%-%H8s|%N%s", {text(u"cut"), text(u"on")}},  // a marker inside a directive ends it
      {u"%%H%d%N", {3}},                               // so does one right after a lone '%'
      {u"a\r%H\nb%N\n%H\r%s", {text(u"x")}},          // and markers between the halves of line ends
      {u"^%H is ^%d %H%d%N%%", {42}},
      {u"%H%*d%N|%s", {6, 9, text(u"end")}},
      {u"%s%H%s%N", {text(wide.c_str()), text(wide.c_str())}},  // more than one buffer holds
  };
  for (const Case& c : cases) {
    std::u16string texts[2];
    for (int way = 0; way < 2; ++way) {
      parameters.StdOut = reinterpret_cast<SHELL_FILE_HANDLE>(way == 0 ? &screen : &file);
      CapturedOutput::Text().clear();
      EXPECT_EQ(PrintTwoWays(c.Format, c.Args[0], c.Args[1], c.Args[2]), EFI_SUCCESS);
      texts[way] = CapturedOutput::Text();
    }
    EXPECT_TRUE(texts[1] == texts[0]) << Narrow(c.Format) << ": \"" << Narrow(texts[1].substr(0, 60)) << "\" ("
                                      << texts[1].size() << ") against \"" << Narrow(texts[0].substr(0, 60)) << "\" ("
                                      << texts[0].size() << ")";
    EXPECT_FALSE(texts[0].empty()) << Narrow(c.Format);
  }
}

// Strings printed by id to output that is not the screen take the shortest way once their
// format is parsed (and a longer one when its hint names another string, or the text outgrows
// the buffer): every print of every way must be what the screen shows.
TEST_F(ShellLibTest, ColourlessHiiLinesAreTheScreensText) {
  emu::InstallHiiServices();
  CapturedShell captured;
  auto& parameters = captured.parameters;
  int& screen = captured.screen;
  int& file = captured.file;
  // Ids 1 and 17 share a hint.
  std::vector<std::u16string> strings = {
      u"%H%02x%N: %s\r\n", u"   Drv[%H%02x%N]          : %H%s%N\r\n", u"%H%4x%N %1c %1c %1c %2d %2d %3d %s\r\n",
      u"%-%H8s|%N%s", u"^%H is ^%d %H%d%N%%", u"%H%d%N %c%5% %r %g|%s"};
  while (strings.size() < 16) strings.push_back(u"filler");
  strings.push_back(u"  Child[%H%02x%N] : %H%s%N\r\n");
  static constexpr EFI_GUID kList = {0x6f0c2a91, 0x3d58, 0x4b17, {0xa4, 0x2e, 0x90, 0x1b, 0x7c, 0x35, 0xd8, 0x66}};
  hiitest::Bytes blob = hiitest::Blob(hiitest::StringPackage("en-US", strings));
  EFI_HII_HANDLE hii = nullptr;
  ASSERT_EQ(HiiAddStringPackages(&kList, blob.data(), nullptr, &hii), EFI_SUCCESS);
  std::u16string wide(9000, u'w');
  std::u16string nearlyFull(7960, u'n');  // too long for the first try at a line, not for the buffer
  auto text = [](const CHAR16* t) { return reinterpret_cast<UINT64>(t); };
  struct Case {
    EFI_STRING_ID Id;
    UINT64 Args[8];
  } cases[] = {
      {1, {5, text(u"text with %H and ^% in it")}},
      {2, {0x1A, text(u"")}},
      {3, {0x3F, u'R', u'X', u'-', 1, 2, 0, text(u"VenHw(41C7E2B0-19AA-4F03-8D5E-72310B6C942A)/Ctrl(0x0)")}},
      {4, {text(u"cut"), text(u"on")}},
      {5, {42}},
      {6, {UINT64(-3), 0, EFI_NOT_FOUND, 0, text(u"null guid")}},
      {17, {0xFA0, text(u"a name as long as a device path's text")}},
      {1, {7, text(wide.c_str())}},  // more than the buffer holds
      {17, {3, text(u"")}},
      {1, {8, text(nearlyFull.c_str())}},
      {3, {0x40, u'R', u'X', u'-', UINT64(-5), 2, 0, text(u"a sign")}},
      {1, {9, 0}},  // a NULL text
  };
  auto print = [&](const Case& c, int* out) {
    parameters.StdOut = reinterpret_cast<SHELL_FILE_HANDLE>(out);
    CapturedOutput::Text().clear();
    const UINT64* a = c.Args;
    EXPECT_EQ(PrintHiiString(-1, -1, nullptr, c.Id, hii, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]), EFI_SUCCESS);
    return CapturedOutput::Text();
  };
  std::vector<std::u16string> onScreen;
  for (const Case& c : cases) {
    onScreen.push_back(print(c, &screen));
    EXPECT_FALSE(onScreen.back().empty()) << c.Id;
  }
  // The file three times over: the first round parses the formats, the later ones find them
  // parsed, and ids 1 and 17 take the hint from each other.
  for (int round = 0; round < 3; ++round) {
    for (UINTN i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
      std::u16string got = print(cases[i], &file);
      EXPECT_TRUE(got == onScreen[i]) << cases[i].Id << " round " << round << ": \"" << Narrow(got.substr(0, 60))
                                      << "\" against \"" << Narrow(onScreen[i].substr(0, 60)) << "\"";
    }
  }
  // Lines whose formats are parsed follow where the screen is and what the library is bound
  // to: the file as the screen, no screen known, no shell, then the file again as a file.
  struct Binding {
    SHELL_FILE_HANDLE Screen;
    BOOLEAN Bound;
    BOOLEAN Colours;
  } bindings[] = {{reinterpret_cast<SHELL_FILE_HANDLE>(&file), TRUE, TRUE},
                  {nullptr, TRUE, TRUE},
                  {reinterpret_cast<SHELL_FILE_HANDLE>(&screen), FALSE, FALSE},
                  {reinterpret_cast<SHELL_FILE_HANDLE>(&screen), TRUE, FALSE}};
  for (const Binding& b : bindings) {
    ShellLibraryBindDirect(nullptr, b.Bound ? &captured.shell : nullptr, &parameters);
    ShellLibScreenOutSet(b.Screen);
    CapturedOutput::Attributes() = 0;
    parameters.StdOut = reinterpret_cast<SHELL_FILE_HANDLE>(&file);
    CapturedOutput::Text().clear();
    const UINT64* a = cases[0].Args;
    PrintHiiString(-1, -1, nullptr, cases[0].Id, hii, a[0], a[1]);
    EXPECT_EQ(CapturedOutput::Attributes() != 0, b.Colours) << (&b - bindings);
    EXPECT_TRUE(!b.Bound || CapturedOutput::Text() == onScreen[0]) << (&b - bindings);
  }
  HiiRemovePackages(hii);
}

}  // namespace
