// The network1 command set: its string package and its commands.
#include "Network1Strings.h"
#include "shell/commands/network1/Network1.h"

// Describes the network1 command set to the shell by tying the ping and ifconfig handlers to their
// names, help strings and manual.
const CHAR16* Network1ManualName() { return u"ShellCommands"; }

namespace {

constexpr CommandSetCommand kCommands[] = {
    {u"ping", PingCommand, 0, TRUE, STR_GET_HELP_PING},
    {u"ifconfig", IfconfigCommand, 0, TRUE, STR_GET_HELP_IFCONFIG},
};
// Pins the string ids to fixed numbers, so a renumbered string table stops the build.
static_assert(STR_GET_HELP_PING == 0x33 && STR_GET_HELP_IFCONFIG == 0x34);
static_assert(STR_PING_RTT == 21 && STR_IFCONFIG_INFO_IP_ADDR_BODY == 50);

}  // namespace

const CommandSet gNetwork1CommandSet = {
    CommandSetNetwork1, &Network1Strings_GUID, Network1Strings, Network1ManualName, u"network1",
    kCommands,          sizeof(kCommands) / sizeof(kCommands[0]),  nullptr,            0,
};
