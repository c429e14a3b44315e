// help at the Shell image's prompt: pages come through the shell protocol's GetHelpText.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

// Boots the Shell image over a temporary directory, types one key script and searches the run's
// log for pieces of the expected pages. The directory must hold tool.man before the run starts,
// and can be deleted once it returns because the checks read only the returned log.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ShellHelpSession, HelpPagesAtThePrompt) {
  fs::path root = fs::temp_directory_path() / ("shell-help-session-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "tool.man") << ".TH tool 0 \"A tool.\"\r\n.SH NAME\r\nA page from a file.\r\n";
  emu::VmOptions o;
  o.image = "Shell";
  o.fsDirs = {root.string()};
  o.keysGiven = true;
  o.mode = 1;
  // The first key only ends the start-up countdown.
  o.keys = "\nfs0:\nhelp type -section SYNOPSIS\ntype -?\nhelp tool\nexit\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  fs::remove_all(root);
  // The echoed command and the synopsis are one string, so nothing may be printed between them.
  EXPECT_TRUE(Has(r.log, "help type -section SYNOPSIS\ntype [-a|-u] file [file ...]\n")) << r.log;
  EXPECT_TRUE(Has(r.log, "type -?\n")) << r.log;
  EXPECT_TRUE(Has(r.log, "Prints each file.")) << r.log;
  EXPECT_TRUE(Has(r.log, "A page from a file.")) << r.log;
}

}  // namespace
