// One session of a careful user at the Shell image's prompt, compared line by line with the
// console as it looked: trees whose names hold brackets copied, moved and removed, paged help,
// "lasterror" across stall and after a refused exit, parse from a variable, a lone "^", and
// nested shells' -exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ShellCarefulUser, SessionAtThePrompt) {
  fs::path base = fs::temp_directory_path() / ("shell-careful-" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::path a = base / "a", b = base / "b";
  Write(a / "x[a]" / "f.txt", "foxtrot");
  Write(a / "x[a]" / "in[1]" / "g.txt", "golf");
  Write(a / "h.txt", "hotel");
  Write(a / "b7.nsh", "exit /b 7\r\n");
  Write(a / "e9.nsh", "exit 9\r\n");
  fs::create_directories(a / "xa");
  fs::create_directories(b);
  fs::copy_file(fs::path(FW_IMAGE_DIR) / "Shell.so", a / "shell.efi");

  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup -noversion -nomap";
  o.fsDirs = {a.string(), b.string()};
  o.keysGiven = true;
  o.keys =
      "fs0:\n"
      "mkdir copy\n"
      "cp -r x?a? copy\n"
      "mv copy\\x?a? fs1:\\\n"
      "rm x?a?\ny\ny\n"
      "help -b\n\n\n"
      "help -b\nq"
      "cd nosuchdir\n"
      "stall 10\n"
      "echo %lasterror%\n"
      "exit abc\n"
      "echo %lasterror%\n"
      "ls -sfo h.txt >v sv\n"
      "parse FileInfo 2 <v sv\n"
      "^\n"
      "shell.efi -nomap -noversion -exit b7.nsh\n"
      "echo %lasterror%\n"
      "shell.efi -nomap -noversion -exit e9.nsh\n"
      "echo %lasterror%\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  if (std::getenv("UPDATE_SCREENS")) Write(fs::path(SCREENS_DIR) / "careful-user.txt", r.log);
  EXPECT_EQ(r.log, Slurp(fs::path(SCREENS_DIR) / "careful-user.txt")) << r.log;

  // Nothing lost: the copy moved whole to the other volume, the original removed whole.
  EXPECT_EQ(Slurp(b / "x[a]" / "f.txt"), "foxtrot");
  EXPECT_EQ(Slurp(b / "x[a]" / "in[1]" / "g.txt"), "golf");
  EXPECT_FALSE(fs::exists(a / "x[a]"));
  EXPECT_TRUE(fs::is_empty(a / "copy"));
  EXPECT_TRUE(fs::is_directory(a / "xa"));
  EXPECT_EQ(Slurp(a / "h.txt"), "hotel");
  fs::remove_all(base);
}

}  // namespace
