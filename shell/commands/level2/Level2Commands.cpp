// The level-2 command set: its string package, commands and aliases.
#include "Level2Strings.h"
#include "shell/commands/level2/Level2.h"

namespace {

const CHAR16* ShellCommandsManual() { return u"ShellCommands"; }

// Rows for the commands that exist so far, in registration order.
constexpr CommandSetCommand kCommands[] = {
    {u"ls", LsCommand, 2, TRUE, STR_GET_HELP_LS},
};

constexpr CommandSetAlias kAliases[] = {
    {u"del", u"rm"},  {u"dir", u"ls"},   {u"copy", u"cp"},  {u"md", u"mkdir"},  {u"cd..", u"cd .."},
    {u"cd\\", u"cd \\"}, {u"ren", u"mv"}, {u"move", u"mv"}, {u"mount", u"map"},
};

}  // namespace

const CommandSet gLevel2CommandSet = {
    CommandSetLevel2, &Level2Strings_GUID, Level2Strings, ShellCommandsManual, u"",
    kCommands,        sizeof(kCommands) / sizeof(kCommands[0]),               kAliases,
    sizeof(kAliases) / sizeof(kAliases[0]),
};
