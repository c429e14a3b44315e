// The bench's TCP: EFI_TCP4_SERVICE_BINDING_PROTOCOL and EFI_TCP4_PROTOCOL over non-blocking
// host sockets, polled from TCP4's Poll and from the machine's idle hook. Only the loopback
// network 127.0.0.0/8 is reachable: any other station or remote address is refused with
// EFI_ACCESS_DENIED, so no test traffic leaves the host. A service given a network namespace
// (the one a test made for the NIC's TAP device) opens its sockets inside it instead: any
// address is accepted, and what is reachable is what the test set up in that namespace
// (dnsmasq, tgtd); the station address is recorded, only its port is bound.
//
// A Poll that finds nothing ready waits up to a millisecond on the host sockets; on a virtual
// clock that wait also moves time by a millisecond, so time-outs fire while an image polls.
// The instance's default address is 127.0.0.1/8.
#pragma once

#include <cstddef>

#include "uefi/Base.h"

namespace emu {

// Call after Boot. Installs the TCP4 service binding on controller (nullptr: a new handle)
// and returns that handle; nullptr when the install fails. netns names a namespace under
// /run/netns (`ip netns add NAME`); nullptr: the host's, loopback only.
EFI_HANDLE AddTcp4Service(EFI_HANDLE controller = nullptr, const char* netns = nullptr);

// Call before the machine shuts down: resets every child (its tokens complete with
// EFI_ABORTED), uninstalls the protocols, closes every socket and returns the number of
// children that were still alive.
size_t ShutdownTcp4();

// Host sockets the bench's TCP4 holds open (connections and listeners), for leak checks.
size_t OpenTcpSockets();

}  // namespace emu
