// The tftp command set: its string package and its one command.
#include "TftpStrings.h"
#include "shell/commands/tftp/Tftp.h"

namespace {

constexpr CommandSetCommand kCommands[] = {
    {u"tftp", TftpCommand, 0, TRUE, STR_GET_HELP_TFTP},
};
static_assert(STR_GET_HELP_TFTP == 0x11 && STR_TFTP_DOWNLOADING == 16);

}  // namespace

const CommandSet gTftpCommandSet = {
    CommandSetTftp, &TftpStrings_GUID, TftpStrings, TftpManualName, u"tftp",
    kCommands,      sizeof(kCommands) / sizeof(kCommands[0]), nullptr, 0,
};
