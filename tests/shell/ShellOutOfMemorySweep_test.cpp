// A shell session run again and again with one allocation failing (a fixed sample of the
// allocation numbers, then a few seeded random failure sequences): every run ends, nothing
// crashes, a run that did not do all its work says so, and the files and the stored variable
// hold either their old or their new contents, never anything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

class ShellOutOfMemorySweep : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-oom-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every file below the volume: name -> content ("/" for a directory).
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "vol"))
      tree[fs::relative(e.path(), root_ / "vol").string()] = e.is_directory() ? "/" : Read(e.path());
    return tree;
  }
  // A fresh volume and the store as the set-up run left it.
  void Reset() {
    fs::remove_all(root_ / "vol");
    fs::create_directories(root_ / "vol");
    std::ofstream(root_ / "vol" / "a.txt", std::ios::binary) << "alpha";
    std::ofstream(root_ / "vol" / "old.txt", std::ios::binary) << "old";
    std::ofstream(root_ / "vol" / "run.nsh", std::ios::binary) << kScript;
    fs::copy_file(root_ / "vars.base", root_ / "vars", fs::copy_options::overwrite_existing);
  }
  emu::TestRun Run(const std::string& keys, uint64_t failAt, uint64_t seed = 0, double rate = 0) {
    emu::VmOptions o;
    o.image = "Shell";
    o.fsDirs = {(root_ / "vol").string()};
    o.varsFile = (root_ / "vars").string();
    o.keysGiven = true;
    o.keys = "\n" + keys;  // the first key ends the start-up countdown
    o.mode = 1;
    o.failAlloc = failAt;
    o.failRandom = rate > 0;
    o.failSeed = seed;
    o.failRate = rate;
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }
  // What the stored variable holds, read by a run without failures.
  std::string Stored() {
    emu::TestRun r = Run("echo [%keep%]\n", 0);
    size_t open = r.screenText.rfind("\n[");
    size_t close = open == std::string::npos ? open : r.screenText.find(']', open);
    return close == std::string::npos ? "?" : r.screenText.substr(open + 2, close - open - 2);
  }

  static constexpr const char* kScript =
      "@echo -off\n"
      "for %a run (1 3)\n"
      "  echo %a >>a log.txt\n"
      "endfor\n"
      "if exist a.txt then\n"
      "  cp -q a.txt b.txt\n"
      "endif\n"
      "mkdir d\n"
      "cp -q a.txt d\\c.txt\n"
      "rm -q old.txt\n"
      "set keep new\n"
      "echo finished >a fin.txt\n";
  static constexpr const char* kKeys = "fs0:\nrun.nsh\n";
  fs::path root_;
};

// A run ends when its keys are used up; a shell that stopped before that gave its status.
bool EndedNormally(const emu::TestRun& r) { return r.message.find("key script used up") != std::string::npos; }

// A run that did less than the reference either ended early with an error status or printed
// something the reference run did not (an error message of the shell or of a command).
bool SaysItFailed(const emu::TestRun& r, const emu::TestRun& reference) {
  if (!EndedNormally(r) && EFI_ERROR(r.status)) return true;
  size_t at = 0;
  for (size_t end; (end = r.screenText.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = r.screenText.substr(at, end - at);
    if (line.find_first_not_of(' ') != std::string::npos && reference.screenText.find(line) == std::string::npos)
      return true;
  }
  return false;
}

TEST_F(ShellOutOfMemorySweep, EveryRunEndsAndNoFailureLooksLikeSuccess) {
  fs::create_directories(root_ / "vol");
  fs::remove(root_ / "vars");
  emu::TestRun first = Run("set keep old\n", 0);
  ASSERT_TRUE(EndedNormally(first)) << first.message << "\n" << first.screenText;
  fs::copy_file(root_ / "vars", root_ / "vars.base");
  Reset();
  emu::TestRun reference = Run(kKeys, 0);
  ASSERT_TRUE(EndedNormally(reference)) << reference.message << "\n" << reference.screenText;
  const std::map<std::string, std::string> done = Tree();
  ASSERT_EQ(done.count("fin.txt"), 1u) << reference.screenText;
  ASSERT_EQ(done.count("old.txt"), 0u) << reference.screenText;
  ASSERT_EQ(Stored(), "new");
  const uint64_t total = reference.allocations;
  ASSERT_GT(total, 20u);

  // The first allocations, then a fixed spread over the whole run, then seeded sequences.
  struct Trial {
    uint64_t failAt, seed;
    double rate;
  };
  std::vector<Trial> trials;
  for (uint64_t n = 1; n <= 12; ++n) trials.push_back({n, 0, 0});
  for (uint64_t k = 1; k <= 36; ++k) trials.push_back({12 + k * (total - 12) / 37, 0, 0});
  for (uint64_t seed = 1; seed <= 6; ++seed) trials.push_back({0, seed, 0.004});

  int failedRuns = 0;
  for (const Trial& t : trials) {
    SCOPED_TRACE("fail-alloc " + std::to_string(t.failAt) + " seed " + std::to_string(t.seed));
    Reset();
    emu::TestRun r = Run(kKeys, t.failAt, t.seed, t.rate);
    ASSERT_NE(r.exitCode, 134) << r.message;
    std::map<std::string, std::string> tree = Tree();
    // Each file old or new, whole; nothing else left behind.
    for (const auto& [name, content] : tree) {
      bool known = done.count(name) != 0 || name == "old.txt";
      EXPECT_TRUE(known) << "left behind: " << name;
      if (name == "old.txt") {
        EXPECT_EQ(content, "old");
      } else if (known && name != "log.txt") {
        EXPECT_EQ(content, done.at(name)) << name;
      }
    }
    EXPECT_EQ(tree.at("a.txt"), "alpha");
    std::string stored = Stored();
    EXPECT_TRUE(stored == "old" || stored == "new") << "stored: " << stored;
    if (r.failedAllocations == 0) continue;
    ++failedRuns;
    bool complete = tree == done && stored == "new";
    if (!complete) {
      std::string diff;
      for (const auto& [name, content] : done)
        if (!tree.count(name) || tree.at(name) != content) diff += " " + name;
      for (const auto& [name, content] : tree)
        if (!done.count(name)) diff += " +" + name;
      EXPECT_TRUE(SaysItFailed(r, reference)) << "an unfinished run said nothing; differs:" << diff << " stored " << stored << "\n"
                                   << r.screenText;
    }
  }
  EXPECT_GT(failedRuns, 30);
}

// Lines typed at the prompt, with every allocation after the start failing in turn: a line
// that cannot even be read ends the shell with its status and a message, never quietly.
TEST_F(ShellOutOfMemorySweep, EveryPromptAllocationFailingIsReported) {
  fs::create_directories(root_ / "vol");
  fs::remove(root_ / "vars");
  ASSERT_TRUE(EndedNormally(Run("set keep old\n", 0)));
  fs::copy_file(root_ / "vars", root_ / "vars.base");
  Reset();
  const std::string keys = "echo one\necho two\nset keep new\necho three\n";
  const uint64_t started = Run("", 0).allocations;
  Reset();
  emu::TestRun reference = Run(keys, 0);
  ASSERT_TRUE(EndedNormally(reference)) << reference.message;
  ASSERT_EQ(Stored(), "new");
  ASSERT_GT(reference.allocations, started);
  for (uint64_t n = started + 1; n <= reference.allocations; ++n) {
    SCOPED_TRACE("fail-alloc " + std::to_string(n));
    Reset();
    emu::TestRun r = Run(keys, n);
    ASSERT_NE(r.exitCode, 134) << r.message;
    std::string stored = Stored();
    EXPECT_TRUE(stored == "old" || stored == "new") << "stored: " << stored;
    bool complete = stored == "new" && r.screenText.find("\nthree") != std::string::npos && EndedNormally(r);
    if (!complete) {
      EXPECT_TRUE(SaysItFailed(r, reference)) << "stored " << stored << "; " << r.message << "\n" << r.screenText;
    }
  }
}

}  // namespace
