// The manual pages of the level-1 and level-2 commands, read with help and -? at the Shell
// image's prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

// Types a help command for each row of a table in one Shell session, then cuts the log into one
// piece per command and looks for that row's summary and synopsis in its own piece. The table
// drives both the typing and the checking, so a new row is covered without further code. A closing
// "ls -?" checks the other way to a page and also marks where the last help output ends.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Page {
  const char* name;
  const char* summary;   // the NAME section
  const char* synopsis;  // the SYNOPSIS section
};

// Rows are typed in this order. Both texts must match to the end of their lines, because the check
// puts a newline after each.
constexpr Page kPages[] = {
    {"for", "starts a for loop", "for %indexvar in set | for %indexvar run (start end [step])"},
    {"endfor", "ends a for loop", "endfor"},
    {"goto", "moves to a label", "goto label"},
    {"shift", "move parameters 1 down", "shift"},
    {"exit", "exits the script or shell", "exit [/b] [exit-code]"},
    {"stall", "stall the operation", "stall microseconds"},
    {"if", "controls the execution of a block of a script", "if [/i] [/s] condition then"},
    {"else", "part of an 'if' conditional statement", "else"},
    {"endif", "ends an if block", "endif"},
    {"attrib", "Displays or modifies the attributes of files or directories.",
     "attrib [+a|-a] [+s|-s] [+h|-h] [+r|-r] [file...]"},
    {"cd", "Displays or changes the current directory.", "cd [path]"},
    {"cp", "Copies files or directories.", "cp [-r] [-q] src [src...] [dst]"},
    {"load", "Loads a UEFI driver into memory.", "load [-nc] file [file...]"},
    {"map", "Displays or defines file system mappings",
     "map [-d sname] [-r] [-v] [-c] [-f] [-u] [-t type[,type...]] [-sfo] [sname [handle|mapping]]"},
    {"mkdir", "Creates directories.", "mkdir dir [dir...]"},
    {"mv", "Moves files.", "mv src [src...] [dst]"},
    {"parse", "Parses standard format output files.", "parse [-i instance] [-s skip] [file] table column"},
    {"reset", "Reset the system.", "reset [-w [string]] | [-s [string]] | [-c [string]] [-fwui]"},
    {"set", "Displays or modifies UEFI Shell environment variables.", "set [-v] [name [value]] | [-d name]"},
    {"ls", "Lists the contents of a directory or file information.", "ls [-r] [-a[attrib]] [-sfo] [file]"},
    {"rm", "Deletes one or more files or directories.", "rm [-q] file|directory [file...]"},
    {"vol", "Displays or modifies information about a disk volume.", "vol [fs] [-n label | -d]"},
    {"date", "Displays and sets the current date for the system.", "date [mm/dd/yyyy] [-sfo]"},
    {"time", "Displays or sets the time for the system.", "time [hh:mm[:ss]] [-tz tz] [-d dl]"},
    {"timezone", "Displays or sets time zone information.", "timezone [-s hh:mm | -l] [-f]"},
};

TEST(ShellManPages, EveryLevel1And2CommandHasItsPage) {
  fs::path root = fs::temp_directory_path() / ("shell-man-pages-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  emu::VmOptions o;
  o.image = "Shell";
  o.fsDirs = {root.string()};
  o.keysGiven = true;
  o.mode = 1;
  // The first key only ends the start-up countdown.
  o.keys = "\nfs0:\n";
  for (const Page& p : kPages) o.keys += std::string("help ") + p.name + "\n";
  o.keys += "ls -?\nexit\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  // Removed before the first assertion, so a failing ASSERT cannot leave the directory behind.
  fs::remove_all(root);
  const std::string& log = r.log;
  for (const Page& p : kPages) {
    // The output of this command: from its line up to the next help line typed.
    std::string typed = std::string("help ") + p.name + "\n";
    // The newline in the search text keeps "help time" from matching the line "help timezone".
    size_t at = log.find(typed);
    ASSERT_NE(at, std::string::npos) << p.name << "\n" << log;
    // The "> " before "help " is the end of the next prompt. The last row has no help line after
    // it, so its piece ends at "ls -?" instead.
    size_t end = log.find("> help ", at + typed.size());
    if (end == std::string::npos) end = log.find("ls -?\n", at);
    // The length leaves out the typed line: with "help for" and its newline (9 characters) at 100
    // and the end at 140, the piece starts at 109 and is 31 long. With no end found it runs to the
    // end of the log.
    std::string out = log.substr(at + typed.size(), end == std::string::npos ? std::string::npos : end - at - typed.size());
    EXPECT_TRUE(Has(out, std::string(p.summary) + "\n" + p.synopsis + "\n")) << p.name << ":\n" << out;
    EXPECT_FALSE(Has(out, "No help could be found")) << p.name;
    EXPECT_FALSE(Has(out, "incorrect format")) << p.name;
  }
  size_t ls = log.find("ls -?\n");
  ASSERT_NE(ls, std::string::npos) << log;
  std::string page = log.substr(ls);
  // The same two lines as the ls row of the table, this time reached through -? and not help.
  EXPECT_TRUE(Has(page, "Lists the contents of a directory or file information.\nls [-r] [-a[attrib]] [-sfo] [file]\n"))
      << page;
  // This sentence is in neither the summary nor the synopsis, so a page cut down to those two
  // fails here.
  EXPECT_TRUE(Has(page, "Lists the subdirectories too.")) << page;
}

}  // namespace
