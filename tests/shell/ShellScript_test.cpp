// Redirection, pipes, scripts, flow commands and programs through the Shell image: scripts
// on a host directory, keys typed at the prompt, files and the screen read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include "emu/vm/TestMachine.h"
#include "tools/testlib/Sample.h"

namespace {

namespace fs = std::filesystem;

// Drives the whole Shell image the way a user would, with a host directory as its volume and a
// string of typed keys. A test fills the volume with Write, calls Run once with its command lines,
// then checks the captured screen and reads files back with Read. The lines of one Run share one
// shell, so variables and files left by an earlier line are there for the later ones. Flow words
// are tested from script files, since the shell refuses them at the prompt.
class ShellScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate directories; a
    // directory left under the same name is removed before use.
    root_ = fs::temp_directory_path() / ("shell-script-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "vol");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / "vol" / name).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a machine can read it. Binary mode keeps line ends as given.
    std::ofstream(root_ / "vol" / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    // A file that does not exist reads as an empty string, the same as an empty file.
    std::ifstream in(root_ / "vol" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  emu::TestRun Run(const std::string& keys) {
    emu::VmOptions o;
    o.image = "Shell";
    o.fsDirs = {(root_ / "vol").string()};
    o.keysGiven = true;
    // The first key only ends the start-up countdown.
    o.keys = "\nfs0:\n" + keys;
    o.mode = 1;
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }
  fs::path root_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Puts a zero byte after each character, which is UTF-16 little-endian for ASCII input only: "x"
// becomes 78 00. No byte order mark is added; callers that expect one prepend it.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(ShellScriptTest, RedirectsListingIntoUnicodeAndAsciiFiles) {
  Write("data.txt", "x");
  // The order matters: the first two lines create one file in each encoding, the next two append
  // in the matching encoding, and the two after that append in the wrong one. Each file must
  // therefore end up with exactly two listings.
  emu::TestRun r = Run("ls > u.txt\nls >a a.txt\nls >> u.txt\nls >>a a.txt\nls >> a.txt\nls >>a u.txt\n"
                       "ls >> e.txt\necho one > one.txt -r\n");
  std::string u = Read("u.txt"), a = Read("a.txt");
  // The mark is two bytes long, so a shorter file stops the test here.
  ASSERT_GE(u.size(), 2u);
  EXPECT_EQ(u.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(Count(u, Utf16("data.txt")), 2u) << "appended after the first listing";
  EXPECT_EQ(Count(u, "\xFF\xFE"), 1u) << "one mark, at the start";
  EXPECT_NE(a.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(Count(a, "data.txt"), 2u);
  EXPECT_EQ(a.find('\0'), std::string::npos) << "8-bit text";
  // Wrong encoding for the append: refused, both files untouched by it.
  EXPECT_EQ(Count(r.screenText, "Unable to redirect file."), 2u) << r.screenText;
  // A missing file appended to gets the mark first; text after the target is dropped.
  EXPECT_EQ(Read("e.txt").substr(0, 2), "\xFF\xFE");
  // The mark plus five characters of two bytes each makes 12 bytes; a "-r" kept from the command
  // line would show up between "one" and the line end.
  EXPECT_EQ(Read("one.txt"), "\xFF\xFE" + Utf16("one\r\n"));
}

TEST_F(ShellScriptTest, RefusesBadRedirectionsAndKeepsTheInput) {
  Write("in.txt", "precious");
  // Gives the volume a real "sub" directory for the path that goes down into it and back up to the
  // input file.
  Write("sub/x.txt", "deep");
  // The first two lines write to their own input, the second under another spelling and case, so
  // the check has to see the same file behind different names. The later ones redirect output
  // twice, send two streams to one file, or name no target.
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"echo a < in.txt > .\\in.txt", "Unable to redirect file."},
      {"echo a < in.txt > FS0:\\sub\\..\\IN.TXT", "Unable to redirect file."},
      {"echo a > r.txt > s.txt", "Redundant redirection specified."},
      {"echo a > r.txt 1> s.txt", "Unable to redirect file."},
      {"echo a > t.txt 2> T.TXT", "Unable to redirect file."},
      {"echo a > ", "Unable to redirect file."},
  };
  std::string keys;
  for (const Case& c : cases) keys += std::string(c.line) + "\n";
  emu::TestRun r = Run(keys + "echo \"q > z\" b>c\n");
  for (const Case& c : cases) EXPECT_TRUE(Has(r.screenText, c.message)) << c.line << "\n" << r.screenText;
  EXPECT_EQ(Read("in.txt"), "precious") << "the input of a refused line is never deleted";
  // Two of the refused lines name r.txt as their first target; neither may leave it behind.
  EXPECT_FALSE(fs::exists(root_ / "vol" / "r.txt"));
  // Operators in quotes or without blanks are text.
  EXPECT_TRUE(Has(r.screenText, "q > z b>c")) << r.screenText;
}

TEST_F(ShellScriptTest, VariableRedirectionAndPipes) {
  // Two of these lines are refused: one has nothing but "a" after its bar, the other sends the
  // same output to a file and into a pipe.
  emu::TestRun r = Run("echo left | echo right\necho x |a\necho y > p.txt | echo z\n"
                       "echo kept >v myvar\necho [%myvar%]\n");
  EXPECT_TRUE(Has(r.screenText, "right")) << r.screenText;
  // The leading line break keeps the typed command, where "left" follows "echo ", from counting as
  // output.
  EXPECT_FALSE(Has(r.screenText, "\nleft")) << "the left side writes into the pipe";
  EXPECT_EQ(Count(r.screenText, "Invalid use of pipe (|)."), 2u) << r.screenText;
  // The typed line holds "[%myvar%]", so "[kept" can only come from the expanded variable. The
  // closing bracket is left out because the stored text may end in a line break.
  EXPECT_TRUE(Has(r.screenText, "[kept")) << r.screenText;
}

// "^%" is a plain "%": a loop variable, a shell variable or a double "^%" written so is left as
// text.
TEST_F(ShellScriptTest, CaretKeepsPercentAsText) {
  // With %a as "x" the body prints "[x %a]": the first is replaced, the escaped one loses only its
  // caret. In the last line "a^%^%b" becomes "a%%b".
  Write("c.nsh", "@echo -off\nfor %a in x y\n echo [%a ^%a]\nendfor\necho ^%path^% a^%^%b\n");
  emu::TestRun r = Run("c.nsh\n");
  EXPECT_TRUE(Has(r.screenText, "[x %a]\n[y %a]\n%path% a%%b\n")) << r.screenText;
}

// Arguments beyond the tenth are kept: shift brings them down to "%9".
TEST_F(ShellScriptTest, ShiftReachesArgumentsBeyondTheTenth) {
  // With a to k as arguments %9 starts as "i", the ninth. One shift makes it "j", the tenth, and
  // the second makes it "k", the eleventh, while "j" moves down to %8.
  Write("many.nsh", "@echo -off\necho 9=%9\nshift\necho 9=%9\nshift\necho 9=%9 8=%8\n");
  emu::TestRun r = Run("many.nsh a b c d e f g h i j k\n");
  EXPECT_TRUE(Has(r.screenText, "9=i\n9=j\n9=k 8=j\n")) << r.screenText;
}

TEST_F(ShellScriptTest, ScriptWithParametersLabelsAndEcho) {
  // Called with a b c, %4 has no argument and becomes empty, and %0 is the script's name. The
  // shift moves %0 as well, so afterwards %0 is "a" and %1 is "b". The escaped colon makes its
  // line a command named ":not", which is reported as unknown.
  Write("s.nsh",
        "# a comment line\n"
        "@echo -off\n"
        "echo one %1 two %2 four [%4] zero %0\n"
        ":label\n"
        "^:not a label\n"
        "echo hash ^# kept # cut\n"
        "shift\n"
        "echo shifted %0 %1\n");
  emu::TestRun r = Run("s.nsh a b c\necho after\n");
  EXPECT_TRUE(Has(r.screenText, "one a two b four [] zero s.nsh")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "hash # kept\n")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "shifted a b")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "':not' is not recognized")) << r.screenText;
  EXPECT_FALSE(Has(r.screenText, "> echo one")) << "echo is off";
  // Echo comes back when the outermost script ends.
  EXPECT_TRUE(Has(r.screenText, "FS0:\\> echo after")) << r.screenText;
}

TEST_F(ShellScriptTest, ForLoopsOverFilesAndRanges) {
  Write("a1.txt", "");
  Write("a2.txt", "");
  // The pattern turns into full paths, while the word matching no file stays as written. The range
  // (1 10 4) gives 1, 5 and 9, as 13 is past the end; (3 1) has no step and counts down; (5 1 1)
  // steps away from its end, so its body is never run.
  Write("f.nsh",
        "@echo -off\n"
        "for %f in a*.txt \"two words\" plain\n"
        "  echo item %f\n"
        "endfor\n"
        "for %n run (1 10 4)\n"
        "  for %m run (3 1)\n"
        "    echo pair %n.%m\n"
        "  endfor\n"
        "endfor\n"
        "for %z run (5 1 1)\n"
        "  echo never\n"
        "endfor\n"
        "echo done [%n]\n");
  emu::TestRun r = Run("f.nsh\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "item FS0:\\a1.txt\nitem FS0:\\a2.txt\nitem two words\nitem plain\n")) << s;
  EXPECT_TRUE(Has(s, "pair 1.3\npair 1.2\npair 1.1\npair 5.3")) << s;
  // The loop made %n and removes it at its end.
  EXPECT_TRUE(Has(s, "pair 9.1\ndone [%n]")) << s;
  EXPECT_FALSE(Has(s, "never")) << s;
}

// The flow words are found whatever their case and indent; a counted loop runs through
// negative values; a for line of many words (a quoted and an escaped one late) keeps each word.
TEST_F(ShellScriptTest, FlowWordsInAnyCaseIndentAndLongLists) {
  // The range (-2 2 2) gives -2, 0 and 2, so the Else branch runs on both sides of zero. The
  // second loop has 19 items: "w 17" is held together by quotes and "w 18" by the caret before its
  // blank.
  Write("w.nsh",
        "@echo -off\n"
        "FOR %a RUN (-2 2 2)\n"
        "\tIf %a == 0 Then\n"
        "\t\techo zero %a\n"
        "\tELSE\n"
        "\t\techo other %a\n"
        "\t EndIf\n"
        "\tEndFor\n"
        "for %w in w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 \"w 17\" w^ 18 w19\n"
        "  echo item [%w]\n"
        "endfor\n"
        "echo done\n");
  emu::TestRun r = Run("w.nsh\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "other -2\nzero 0\nother 2\n")) << s;
  EXPECT_TRUE(Has(s, "item [w1]\nitem [w2]\n")) << s;
  EXPECT_TRUE(Has(s, "item [w16]\nitem [w 17]\nitem [w 18]\nitem [w19]\ndone\n")) << s;
}

TEST_F(ShellScriptTest, IfOnEveryConditionKindAndGoto) {
  Write("there.txt", "");
  // Lines marked T must be printed and lines marked F must not. As numbers 10 is greater than 9,
  // but with /s they are compared as text and "1" sorts before "9". The all-ones value is -1 to
  // the signed lt and the largest number to ult. A true left side of "or" carries the line even
  // though its right side is no valid condition.
  Write("i.nsh",
        "@echo -off\n"
        "if /i abc == ABC then\n echo T1\nendif\n"
        "if abc == ABC then\n echo F1\nelse\n echo T2\nendif\n"
        "if 10 gt 9 then\n echo T3\nendif\n"
        "if /s 10 gt 9 then\n echo F2\nendif\n"
        "if 0xFFFFFFFFFFFFFFFF lt 0 then\n echo T4\nendif\n"
        "if 0xFFFFFFFFFFFFFFFF ult 0 then\n echo F3\nendif\n"
        "if /i a ne A then\n echo F4\nendif\n"
        "if exist there.txt and not exist gone.txt then\n echo T5\nendif\n"
        "if exist(th*.txt) then\n echo T6\nendif\n"
        "if not isint(0x1F) then\n echo F5\nendif\n"
        "if isint(12) or bad bad bad bad then\n echo T7\nendif\n"
        "if available(there.txt) then\n echo T8\nendif\n"
        "if profile(nope) then\n echo F6\nendif\n"
        "if profile(Debug1) and profile(DEBUG1) then\n echo T12\nendif\n"
        "if efierror(8) == 0x8000000000000008 then\n echo T9\nendif\n"
        "if pierror(1) == 0xA000000000000001 and oemerror(2) == 0xC000000000000002 then\n echo T10\nendif\n"
        "goto end\n"
        "echo F7\n"
        ":end\n"
        "if 1 == 1 then\n if 1 == 2 then\n  echo F8\n endif\n echo T11\nendif\n");
  emu::TestRun r = Run("i.nsh\n");
  const std::string& s = r.screenText;
  // The line break in the search text keeps "T1" from being found inside "T10", "T11" or "T12".
  for (int i = 1; i <= 12; ++i) EXPECT_TRUE(Has(s, "T" + std::to_string(i) + "\n")) << "T" << i << "\n" << s;
  for (int i = 1; i <= 8; ++i) EXPECT_FALSE(Has(s, "F" + std::to_string(i) + "\n")) << "F" << i << "\n" << s;
}

TEST_F(ShellScriptTest, NestedScriptExitStatusAndPrograms) {
  fs::copy_file(fs::path(FW_IMAGE_DIR) / "Demo.so", root_ / "vol" / "demo.efi");
  fs::copy_file(fs::path(FW_IMAGE_DIR) / "shell_probe_driver.so", root_ / "vol" / "driver.efi");
  // "exit /b" leaves only the script it stands in, so outer.nsh goes on and finds 5 in
  // "lasterror".
  Write("inner.nsh", "@echo -off\necho inner %1\nexit /b 5\necho not reached\n");
  Write("wide.nsh", "exit /b 0x8000000000000008\n");
  Write("outer.nsh", "@echo -off\ninner.nsh x\necho outer sees %lasterror%\ndemo.efi exit 7\necho program %lasterror%\n"
                     "wide.nsh\necho wide %lasterror%\n");
  emu::TestRun r = Run("outer.nsh\ndemo.efi one two\necho top %lasterror%\ndriver.efi\necho driver %lasterror%\nexit 3\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "inner x")) << s;
  EXPECT_FALSE(Has(s, "not reached")) << s;
  EXPECT_TRUE(Has(s, "outer sees 0x5")) << s;
  EXPECT_TRUE(Has(s, "program 0x7")) << s;
  EXPECT_TRUE(Has(s, "wide 0x8000000000000008")) << "a script's exit code is kept whole\n" << s;
  // The program gets the whole line as its load options, its own name included.
  EXPECT_TRUE(Has(s, "Load options: \"demo.efi one two\"")) << s;
  EXPECT_TRUE(Has(s, "top 0x0")) << s;
  // A driver is refused, and the refusal is the line's "lasterror".
  EXPECT_TRUE(Has(s, "The image is not an application.")) << s;
  EXPECT_TRUE(Has(s, "driver 0x3")) << s;  // the low 32 bits of EFI_UNSUPPORTED
  // The last typed line is "exit 3" without "/b": it ends the shell itself, and its code becomes
  // the status of the run.
  EXPECT_EQ(r.status, 3u);
}

// Standard input from a variable is a text with an end, and an input file that has run dry
// ends an image waiting for a key instead of keeping it waiting for ever.
TEST_F(ShellScriptTest, InputFromVariablesAndDryFiles) {
  fs::copy_file(fs::path(FW_IMAGE_DIR) / "Demo.so", root_ / "vol" / "demo.efi");
  Write("empty.txt", "");
  // The record name counts as column 1, so "parse T 3" picks "two" and "four" and passes over the
  // ShellCommand record.
  Write("rec.txt", "ShellCommand,\"t\"\r\nT,\"one\",\"two\"\r\nT,\"three\",\"four\"\r\n");
  emu::TestRun r = Run(
      "ls -sfo >v sv\nparse FileInfo 2 <v sv\nparse VolumeInfo 3 <v sv\necho parse %lasterror%\n"
      "type rec.txt >v tv\nparse T 3 <v tv\n"
      "demo.efi key <a empty.txt\necho after key\n");
  const std::string& s = r.screenText;
  // Each expected text starts with the end of the typed line, which ties the output to that very
  // command.
  EXPECT_TRUE(Has(s, "<v tv\ntwo\nfour\n")) << s;  // what type wrote, read back by parse
  EXPECT_TRUE(Has(s, "<v sv\nFS0:\\demo.efi\nFS0:\\empty.txt\n")) << s;
  EXPECT_TRUE(Has(s, "<v sv\n67108864\n")) << s;
  EXPECT_TRUE(Has(s, "parse 0x0\n")) << s;
  EXPECT_TRUE(Has(s, "Press a key.")) << s;
  // The typed line has to appear whole with its output right after it: the program has ended and
  // has taken none of the keys meant for the prompt.
  EXPECT_TRUE(Has(s, "echo after key\nafter key\n")) << s;
}

TEST_F(ShellScriptTest, BadScriptsStopWithTheirMessages) {
  // Each script breaks one rule, among them a range that is too long, a blank before the closing
  // bracket, and a number with a letter in it. The last one starts self.nsh, which calls itself
  // until the shell gives up.
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"for %a in x\necho body\n", "No matching 'EndFor' for 'For' statement found. Line: 2"},
      {"goto nowhere\n", "No matching ':nowhere' for 'Goto' statement found. Line: 2"},
      {"endif\n", "No matching 'If' for 'EndIf' statement found. Line: 2"},
      {"if 1 == 1\nendif\n", "No matching 'Then' for 'If' statement found. Line: 2"},
      {"if 1 == 1 then x\nendif\n", "if: Then cannot be followed by anything"},
      {"for %a run (1 1000000)\nendfor\n", "The argument '(1 1000000)' is incorrect. Line: 2"},
      {"for %a run (1 5 1 )\nendfor\n", "The argument '(1 5 1 )' is incorrect. Line: 2"},
      {"for %a run (1 2a)\nendfor\n", "The argument '(1 2a)' is incorrect. Line: 2"},
      {"for ab in x\nendfor\n", "The script's Indexvar 'ab' is incorrect"},
      {"shift\n", "shift: Too few arguments"},
      {"exit abc\n", "exit: Invalid argument - 'abc'"},
      {"self.nsh\n", "Script Error Status: Out of Resources (line number 1)"},
  };
  std::string keys;
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "b" + std::to_string(n++) + ".nsh";
    Write(name, std::string("@echo -off\n") + c.script);
    keys += name + "\n";
  }
  Write("self.nsh", "self.nsh\n");
  emu::TestRun r = Run(keys + "for %a in x\necho end\n");
  for (const Case& c : cases) EXPECT_TRUE(Has(r.screenText, c.message)) << c.message << "\n" << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "The command 'for' is incorrect outside of a script")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "end")) << r.screenText;
}

// Generated scripts from the flow vocabulary, well and badly formed: every one ends, the
// shell keeps answering, and nothing crashes. Jumps go forward only, so each script ends.
TEST_F(ShellScriptTest, GeneratedScriptsAlwaysEnd) {
  // One fixed seed in a bounded run, several in a full one.
  for (uint32_t seed : fwtest::Seeds(20240611, 1, 6)) {
    SCOPED_TRACE(seed);
    // The standard fixes this generator's output, so a seed from a failure trace builds the same
    // scripts again.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, so n has to be above zero.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Closed and unclosed blocks, bare "for" and "goto", and a range with step 0 are mixed on
    // purpose, so most scripts may fail as long as they end.
    const char* words[] = {"for %a in x y", "for %b run (1 3)", "for %c run (3 1 -1)", "endfor", "if %a == x then",
                           "if /i not exist q.txt then", "if isint(zz) then", "else", "endif", "shift", "echo %1 %a %b",
                           "exit /b 2", "set -v v %c", "echo x > o.txt", "type o.txt", "for", "if then", "goto",
                           "for %a run (1 2 0)", "@echo -on", "#", "^:x", "nest.nsh %2"};
    Write("nest.nsh", "echo nested %1\nexit /b 1\n");
    std::string keys;
    const int scripts = 40;
    for (int n = 0; n < scripts; ++n) {
      std::string text, name = "g" + std::to_string(n) + ".nsh";
      // A script gets 3 to 16 rounds. "label" is the number of the next label not yet written, so
      // a goto that uses it can only point forward.
      int lines = 3 + pick(14), label = 0;
      for (int i = 0; i < lines; ++i) {
        if (pick(6) == 0) {
          text += "goto L" + std::to_string(label) + "\n";
          // The label comes later, maybe inside another block.
          continue;
        }
        // The number goes up once its label is written: after ":L0" a later goto names L1, never
        // the L0 behind it.
        if (pick(8) == 0) text += ":L" + std::to_string(label++) + "\n";
        text += std::string(words[pick(sizeof(words) / sizeof(words[0]))]) + "\n";
      }
      // Writes the one label still open, so every goto generated above has a target further down.
      text += ":L" + std::to_string(label) + "\n";
      Write(name, text);
      keys += name + " p1 p2\n";
    }
    auto start = std::chrono::steady_clock::now();
    emu::TestRun r = Run(keys + "echo all scripts ended\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(Has(r.screenText, "all scripts ended")) << r.screenText;
  }
}

}  // namespace

// "-b" pages the one command that asked for it, even a failed one: the listing after it in
// the same script runs straight through without waiting for a key.
TEST_F(ShellScriptTest, PageBreakEndsWithItsCommand) {
  // The names run from f100.txt to f159.txt; finding the last one on the screen shows that the
  // plain listing got to its end.
  for (int i = 0; i < 60; ++i) Write("f" + std::to_string(100 + i) + ".txt", "x");
  // The paged command fails on a missing file, so paging has to be switched off on the error path
  // too, before the second ls.
  Write("p.nsh", "@echo -off\nls -b nosuch.txt\nls\necho after-listing\n");
  emu::TestRun r = Run("p.nsh\necho end\n");
  EXPECT_FALSE(Has(r.screenText, "Press ENTER")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "f159.txt")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "after-listing")) << r.screenText;
  // A listing that waited would take typed keys, so the next command must show up complete at the
  // prompt.
  EXPECT_TRUE(Has(r.screenText, "FS0:\\> echo end\nend")) << r.screenText;
}
