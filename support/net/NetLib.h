// The network library that the IPv4 stack, the iSCSI initiator, VLAN set-up and the shell's
// network commands link: packet buffers and queues, checksums and addresses, token maps,
// service children, NIC helpers and TCP channels.
#pragma once

#include "support/net/PacketBuffer.h"
#include "support/net/Checksum.h"
#include "support/net/TokenMap.h"
#include "support/net/DeferredCall.h"
#include "support/net/NicHelpers.h"
#include "support/net/TcpChannel.h"
