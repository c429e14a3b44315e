// comp, setsize and mode on a running shell instance.
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include "support/uefi/ImageContext.h"
#include "tests/shell/debug1/Debug1Fixture.h"

namespace debug1test {
namespace {

// Runs the comp, setsize and mode commands on a shell instance and checks their exit status, their
// printed text and the files they leave. Populate supplies small files whose contents differ in
// chosen places; tests add more with Write, start a command with Run and look at the result with
// Read. One test takes its expected values from the host's cmp, run on the same files through
// root_. The mode test changes the console that all commands print to, so it puts back both the
// function it replaces and the screen size.
class Debug1FilesTest : public Debug1Test {
 protected:
  void Populate() override {
    Write("a.bin", "ABCDEFGH");
    Write("same.bin", "ABCDEFGH");
    Write("first.bin", "xBCDEFGH");
    Write("ab.bin", "AB");
    Write("abc.bin", "ABC");
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // at AB and equal ab.bin.
    Write("ab0.bin", std::string("AB\0", 3));
    Write("empty1.bin", "");
    Write("empty2.bin", "");
  }
};

TEST_F(Debug1FilesTest, CompCases) {
  // Finding differences is no error: the status stays SHELL_SUCCESS and only the text tells the
  // outcomes apart. Positions count from 1, so 00000003 is the first byte past the end of ab.bin.
  // In the case with -n and two names, a.bin is taken as the flag's value, which leaves one file
  // and too few arguments.
  struct Case {
    const char16_t* line;
    UINT64 status;
    std::vector<std::string> shows;
  } cases[] = {
      {u"comp a.bin same.bin", SHELL_SUCCESS, {"[no differences encountered]"}},
      {u"comp a.bin first.bin",
       SHELL_SUCCESS,
       {"Difference # 1:\nFile1: a.bin\n  00000001: 41 42 43 44    *ABCD*\n"
        "File2: first.bin\n  00000001: 78 42 43 44    *xBCD*\n",
        "[difference(s) encountered]"}},
      {u"comp ab.bin abc.bin",
       SHELL_SUCCESS,
       {"File1: ab.bin\n  00000003: <EOF>    **\nFile2: abc.bin\n  00000003: 43 <EOF>    *C*\n"}},
      // A zero byte past the end of the other file is a difference too.
      {u"comp ab.bin ab0.bin", SHELL_SUCCESS, {"  00000003: 00 <EOF>    *.*", "[difference(s) encountered]"}},
      // Two empty files: one byte kept per difference, nothing to report.
      {u"comp empty1.bin empty2.bin", SHELL_SUCCESS, {"[no differences encountered]"}},
      {u"comp a.bin", SHELL_INVALID_PARAMETER, {"comp: Too few arguments."}},
      {u"comp a.bin b c", SHELL_INVALID_PARAMETER, {"comp: Too many arguments."}},
      {u"comp a.bin gone.bin", SHELL_NOT_FOUND, {"comp: File not found - 'gone.bin'"}},
      {u"comp -s 0 a.bin first.bin", SHELL_INVALID_PARAMETER, {"comp: Bad value - '0' for flag - '-s'"}},
      {u"comp -n x a.bin first.bin", SHELL_INVALID_PARAMETER, {"comp: Bad value - 'x' for flag - '-n'"}},
      {u"comp -n a.bin first.bin", SHELL_INVALID_PARAMETER, {"comp: Too few arguments."}},
      {u"comp -q a.bin first.bin", SHELL_INVALID_PARAMETER, {"comp: Unknown flag - '-q'"}},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line));
    for (const std::string& s : c.shows)
      EXPECT_TRUE(Has(r.output, s)) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line)) << "\n" << r.output;
  }
  // The files differ at positions 1, 3, 5 and 7 with an equal byte between, which makes four
  // separate differences.
  Write("many1.bin", "0a0a0a0a");
  Write("many2.bin", "1a1a1a1a");
  Ran limited = Run(u"comp -n 1 -s 1 many1.bin many2.bin");
  EXPECT_TRUE(Has(limited.output, "Difference # 1:")) << limited.output;
  EXPECT_FALSE(Has(limited.output, "Difference # 2:")) << limited.output;
  // ALL lifts the limit, so the fourth difference is reached; the next test passes the word in
  // lower case.
  Ran all = Run(u"comp -n ALL -s 1 many1.bin many2.bin");
  EXPECT_TRUE(Has(all.output, "Difference # 4:")) << all.output;
}

// On random files with mutated runs, comp's starting positions are those where `cmp -l` starts
// a run of differing offsets.
TEST_F(Debug1FilesTest, DifferencePositionsMatchCmp) {
  // The fixed seed gives the same files on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string one(300000, 0);
  for (char& c : one) c = char(random());
  std::string two = one;
  std::set<size_t> starts;
  for (int run = 0; run < 12; ++run) {
    // Stopping 40 bytes short of the end leaves room for the longest run of 6.
    const size_t at = random() % (one.size() - 40), length = 1 + random() % 6;
    // The XOR value lies between 1 and 255, so each step changes its byte. Runs may still touch or
    // overlap, which is why the expected starts come from cmp and not from these positions.
    for (size_t i = 0; i < length; ++i) two[at + i] = char(two[at + i] ^ (1 + random() % 255));
  }
  Write("r1.bin", one);
  Write("r2.bin", two);
  const std::string command = "cmp -l " + (root_ / "r1.bin").string() + " " + (root_ / "r2.bin").string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Starting well below zero makes a difference at offset 1 count as a start; from 0 it would look
  // like the continuation of a run.
  long previous = -10, offset = 0, a = 0, b = 0;
  // cmp -l prints a decimal offset counted from 1, then the two bytes in octal.
  while (std::fscanf(pipe, "%ld %lo %lo", &offset, &a, &b) == 3) {
    // Offsets 7, 8, 9, 20 give the starts 7 and 20.
    if (offset > previous + 1) starts.insert(size_t(offset));
    previous = offset;
  }
  pclose(pipe);
  // popen succeeds even when the shell cannot find cmp; without this check, two empty sets would
  // compare equal.
  ASSERT_FALSE(starts.empty());
  Ran r = Run(u"comp -n all -s 1 r1.bin r2.bin");
  std::set<size_t> shown;
  // Matching the File1 line together with the position under it keeps the File2 positions out. The
  // digits are hex and count from 1 like those of cmp, so the sets compare without a shift.
  const std::regex position("File1: r1.bin\n  ([0-9A-F]{8}):");
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), position), e; it != e; ++it)
    shown.insert(std::stoul((*it)[1], nullptr, 16));
  EXPECT_EQ(shown, starts);
}

TEST_F(Debug1FilesTest, SetsizeTruncatesExtendsAndCreates) {
  Ran r = Run(u"setsize 0 a.bin");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(r.output, "Size changed on 'a.bin'.")) << r.output;
  EXPECT_EQ(Read("a.bin"), "");
  // One command handles a file that exists and one that does not: ab.bin grows from 2 to 16 bytes
  // with 14 zeros, and new.bin is created with zeros only.
  EXPECT_EQ(Run(u"setsize 0x10 ab.bin new.bin").status, SHELL_SUCCESS);
  EXPECT_EQ(Read("ab.bin"), std::string("AB") + std::string(14, '\0'));
  EXPECT_EQ(Read("new.bin"), std::string(16, '\0'));
  // The same bad path gives two messages: as the only file it is reported as not specified, after
  // a good file as one that cannot be opened. The last size is 256 MiB, more than the volume can
  // take.
  struct Case {
    const char16_t* line;
    UINT64 status;
    const char* shows;
  } cases[] = {
      {u"setsize 5", SHELL_INVALID_PARAMETER, "setsize: Too few arguments."},
      {u"setsize x a.bin", SHELL_INVALID_PARAMETER, "setsize: A valid size must be specified"},
      {u"setsize 1 nodir\\x.bin", SHELL_INVALID_PARAMETER, "setsize: File not specified"},
      {u"setsize 1 a.bin nodir\\x.bin", SHELL_INVALID_PARAMETER, "setsize: Cannot open file - 'nodir\\x.bin'"},
      {u"setsize 0x10000000 a.bin", SHELL_VOLUME_FULL, "setsize: The volume is full"},
  };
  for (const Case& c : cases) {
    Ran run = Run(c.line);
    EXPECT_EQ(run.status, c.status) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line));
    EXPECT_TRUE(Has(run.output, c.shows)) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line)) << "\n"
                                          << run.output;
  }
}

// Has the signature and calling convention of the protocol's SetMode, so that it can take that
// entry's place in the console's table.
EFI_STATUS EFIAPI FailingSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) { return EFI_DEVICE_ERROR; }

TEST_F(Debug1FilesTest, ModeListsSetsAndRefuses) {
  // The star marks the mode in use.
  Ran list = Run(u"mode");
  EXPECT_TRUE(Has(list.output, "Available modes for console output device.\n  Col    80 Row    25  *\n"
                               "  Col    80 Row    50   \n  Col   100 Row    31   \n"))
      << list.output;
  // 80 by 50 is the second mode listed, hence number 1 below.
  EXPECT_EQ(Run(u"mode 80 50").status, SHELL_SUCCESS);
  EXPECT_EQ(emu::SystemTable()->ConOut->Mode->Mode, 1);
  EXPECT_EQ(emu::ConsoleScreen().Rows(), 50u);
  struct Case {
    const char16_t* line;
    const char* shows;
  } cases[] = {
      {u"mode 81 25", "mode: No matching mode found to set"},
      {u"mode 80", "mode: Too few arguments."},
      {u"mode 1 2 3", "mode: Too many arguments."},
      {u"mode x 25", "mode: Invalid argument - 'x'\nmode: No matching mode found to set"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, SHELL_INVALID_PARAMETER);
    EXPECT_TRUE(Has(r.output, c.shows)) << r.output;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = emu::SystemTable()->ConOut;
  auto saved = out->SetMode;
  // The size asked for next is in the list, so the command gets as far as calling SetMode and the
  // failure comes from there. The entry is put back right after the run, before anything is
  // checked.
  out->SetMode = FailingSetMode;
  Ran failed = Run(u"mode 80 25");
  out->SetMode = saved;
  EXPECT_EQ(failed.status, SHELL_INVALID_PARAMETER);
  EXPECT_TRUE(Has(failed.output, "mode: Unable to change the mode.\nmode: No matching mode found to set")) << failed.output;
  // Returns the console to the size it had when the test began.
  Run(u"mode 80 25");
}

}  // namespace
}  // namespace debug1test
