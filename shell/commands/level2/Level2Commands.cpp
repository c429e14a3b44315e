// The level-2 command set: its string package, commands and aliases.
#include "Level2Strings.h"
#include "shell/commands/level2/Level2.h"

namespace {

// The set descriptor holds this function rather than the text itself, so the name is fetched
// through a call when it is wanted.
const CHAR16* ShellCommandsManual() { return u"ShellCommands"; }

// The commands in registration order.
constexpr CommandSetCommand kCommands[] = {
    {u"attrib", AttribCommand, 2, TRUE, STR_GET_HELP_ATTRIB},
    {u"cd", CdCommand, 2, TRUE, STR_GET_HELP_CD},
    {u"cp", CpCommand, 2, TRUE, STR_GET_HELP_CP},
    {u"load", LoadCommand, 2, TRUE, STR_GET_HELP_LOAD},
    {u"map", MapCommand, 2, TRUE, STR_GET_HELP_MAP},
    {u"mkdir", MkdirCommand, 2, TRUE, STR_GET_HELP_MKDIR},
    {u"mv", MvCommand, 2, TRUE, STR_GET_HELP_MV},
    {u"parse", ParseCommand, 2, TRUE, STR_GET_HELP_PARSE},
    {u"reset", ResetCommand, 2, TRUE, STR_GET_HELP_RESET},
    {u"set", SetCommand, 2, FALSE, STR_GET_HELP_SET},
    {u"ls", LsCommand, 2, TRUE, STR_GET_HELP_LS},
    {u"rm", RmCommand, 2, TRUE, STR_GET_HELP_RM},
    {u"vol", VolCommand, 2, TRUE, STR_GET_HELP_VOL},
    {u"date", DateCommand, 2, TRUE, STR_GET_HELP_DATE},
    {u"time", TimeCommand, 2, TRUE, STR_GET_HELP_TIME},
    {u"timezone", TimezoneCommand, 2, TRUE, STR_GET_HELP_TIMEZONE},
};

// Each pair gives the alias first and its replacement second. A replacement may carry an argument:
// "cd.." and "cd\", typed without a space, become "cd" with ".." or "\" as its argument.
constexpr CommandSetAlias kAliases[] = {
    {u"del", u"rm"},  {u"dir", u"ls"},   {u"copy", u"cp"},  {u"md", u"mkdir"},  {u"cd..", u"cd .."},
    {u"cd\\", u"cd \\"}, {u"ren", u"mv"}, {u"move", u"mv"}, {u"mount", u"map"},
};

}  // namespace

// The initialisers are positional, so their order must follow the fields of CommandSet. Both
// counts are computed from the arrays, so a new command or alias needs just its row in the table
// above.
const CommandSet gLevel2CommandSet = {
    CommandSetLevel2, &Level2Strings_GUID, Level2Strings, ShellCommandsManual, u"",
    kCommands,        sizeof(kCommands) / sizeof(kCommands[0]),               kAliases,
    sizeof(kAliases) / sizeof(kAliases[0]),
};
