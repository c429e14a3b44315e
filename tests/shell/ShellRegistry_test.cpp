// The commands an instance with every built set registers, and which of them set "lasterror".
#include <map>
#include <string>

#include "shell/commands/bcfg/Bcfg.h"
#include "shell/commands/level3/Level3.h"
#include "tests/shell/ShellCoreFixture.h"

namespace {

using shelltest::Narrow;

// Runs an instance with four command sets and compares what it registered with a fixed table. The
// fixture starts the shell from Sets(), and the test then reads the list behind gShell, so nothing
// is dispatched. Adding a command, dropping one or changing its flag needs the same change in the
// table.
class ShellRegistryTest : public shelltest::ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kAll; }
  static inline const CommandSet* const kAll[] = {&gLevel1CommandSet, &gLevel2CommandSet, &gLevel3CommandSet,
                                                  &gBcfgCommandSet};
};

TEST_F(ShellRegistryTest, EveryCommandCarriesItsLastErrorFlag) {
  // Flow words and set/echo/bcfg leave "lasterror" alone; exit records its code; the rest record
  // their status.
  const std::map<std::string, bool> expected = {
      {"attrib", true}, {"cd", true},     {"cp", true},       {"load", true},  {"map", true},   {"mkdir", true},
      {"mv", true},     {"parse", true},  {"reset", true},    {"set", false},  {"ls", true},    {"rm", true},
      {"vol", true},    {"date", true},   {"time", true},     {"timezone", true},
      {"stall", false}, {"for", false},   {"goto", false},    {"if", false},   {"shift", false}, {"exit", true},
      {"else", false},  {"endif", false}, {"endfor", false},
      {"type", true},   {"touch", true},  {"ver", true},      {"alias", true}, {"cls", true},   {"echo", false},
      {"pause", true},  {"getmtc", true}, {"help", true},     {"bcfg", false},
  };
  std::map<std::string, bool> registered;
  // The list is circular and its head is no entry: the walk starts after the head and ends on
  // coming back to it.
  for (ListLink* l = gShell->Registry.CommandRegistry.ForwardLink; l != &gShell->Registry.CommandRegistry;
       l = l->ForwardLink) {
    // The cast holds only while the link is the first member of CommandRegistryEntry.
    auto* e = reinterpret_cast<CommandRegistryEntry*>(l);
    registered[Narrow(e->Name)] = e->CanAffectLastError != FALSE;
  }
  // Whole maps are compared, so an unexpected command fails as a missing one does.
  EXPECT_EQ(registered, expected);
}

}  // namespace
