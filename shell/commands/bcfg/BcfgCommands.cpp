// The bcfg command set: its string package and its one command.
#include "BcfgStrings.h"
#include "shell/commands/bcfg/Bcfg.h"

const CHAR16* BcfgManualName() { return u"ShellCommands"; }

namespace {

constexpr CommandSetCommand kCommands[] = {
    {u"bcfg", BcfgCommand, 0, FALSE, STR_GET_HELP_BCFG},
};
static_assert(STR_GET_HELP_BCFG == 0x1b);

}  // namespace

const CommandSet gBcfgCommandSet = {
    CommandSetBcfg, &BcfgStrings_GUID, BcfgStrings, BcfgManualName, u"Debug1",
    kCommands,      sizeof(kCommands) / sizeof(kCommands[0]),  nullptr,   0,
};
