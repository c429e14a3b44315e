/*
 * Implements the EFI TCP4 protocol on non-blocking host sockets: each child owns at most one
 * socket, either a connection or a listener. Protocol calls that take a token check it and queue
 * it on the child, and the Drive functions later move the data and complete it, run from Poll and
 * from the idle hook. Completions are collected in a Completions object and signalled when it goes
 * out of scope, after the records are consistent again. The global state lists the services, and
 * each service owns its children. A child must be configured before it can connect, accept or
 * transfer, and a graceful close finishes only through later driving.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/Tcp.h"
#include "support/formats/Wire.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/Tcp4.h"

namespace emu {
namespace {

constexpr UINT8 kDefaultStation[4] = {127, 0, 0, 1};
constexpr UINT8 kDefaultMask[4] = {255, 0, 0, 0};
constexpr int kPollWaitMs = 1;
// The same wait as kPollWaitMs in nanoseconds; the two must be changed together, because a virtual
// clock is advanced by this one after a host wait of the other.
constexpr uint64_t kPollWaitNs = 1'000'000;
constexpr int kDefaultBacklog = 8;

struct Service;

// A queued transmit. The token and its fragments still belong to the caller and are read again on
// every send, so they must stay valid until the token completes.
struct PendingTransmit {
  EFI_TCP4_IO_TOKEN* token;
  // Bytes the host socket has taken so far, counted across all fragments; the next send resumes at
  // this offset.
  size_t sent;
};

// One TCP4 instance. The protocol comes first: This is the child.
struct Child {
  // Must stay the first member, since ChildOf turns the protocol pointer straight into the Child.
  EFI_TCP4_PROTOCOL proto;
  Service* service = nullptr;
  EFI_HANDLE handle = nullptr;
  bool configured = false;
  // ControlOption in this copy is null; the options live in the option field instead, so no
  // pointer to the caller's memory is kept.
  EFI_TCP4_CONFIG_DATA config{};  // as effective (default address and bound port filled in)
  EFI_TCP4_OPTION option{};
  bool hasOption = false;
  EFI_TCP4_CONNECTION_STATE state = Tcp4StateClosed;
  int fd = -1;           // the connection, or the listener of a passive instance
  bool peerFin = false;  // the peer closed its side
  // Our sending side has been shut down by DriveClose; no further transmit is accepted.
  bool finSent = false;
  EFI_TCP4_CONNECTION_TOKEN* connectToken = nullptr;
  // The three queues complete from the front: the oldest token gets the next connection, is sent
  // first, or receives the next bytes.
  std::deque<EFI_TCP4_LISTEN_TOKEN*> listens;
  std::deque<PendingTransmit> transmits;
  std::deque<EFI_TCP4_IO_TOKEN*> receives;
  EFI_TCP4_CLOSE_TOKEN* closeToken = nullptr;
  // The NIC's path and an IPv4 node, when the service's controller has a path.
  std::vector<uint8_t> path;
  std::vector<EFI_IPv4_ADDRESS> gateways;  // default routes added through Routes
};

struct Service {
  EFI_TCP4_SERVICE_BINDING_PROTOCOL binding;  // first: This is the service
  EFI_HANDLE handle = nullptr;
  std::vector<Child*> children;
  int netns = -1;  // the NIC's network namespace; -1: the host's, loopback only
  // Owns the namespace descriptor, so deleting a service whose protocol failed to install also
  // closes it.
  ~Service() {
    if (netns >= 0) close(netns);
  }
};

struct State {
  std::vector<Service*> services;
  int idleHook = 0;
};
State gState;

// TRUE while the services belong to the machine that is running (not to an earlier boot).
bool ServicesAreCurrent() {
  if (!Booted() || gState.services.empty()) return false;
  // Checking the first service is enough: AddTcp4Service drops stale services before it adds one,
  // so the list never mixes boots. The interface pointer is compared as well, since a handle value
  // alone could match something unrelated.
  Service* s = gState.services.front();
  VOID* iface = nullptr;
  return BootServices()->HandleProtocol(s->handle, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, &iface) ==
             EFI_SUCCESS &&
         iface == &s->binding;
}

// Token completions gathered while the bench's records are being changed and signalled only
// afterwards, since a notify routine may call back into TCP4 (even destroy the child).
class Completions {
 public:
  void Add(EFI_TCP4_COMPLETION_TOKEN* token, EFI_STATUS status) {
    token->Status = status;
    // Only the event is kept, not the token, so a notify routine may reuse or free its token while
    // later events are still waiting to be signalled.
    events_.push_back(token->Event);
  }
  bool Any() const { return !events_.empty(); }
  // Signalling happens here, so the scope of the object decides when notify routines run. Code
  // after that scope must not assume that the child still exists.
  ~Completions() {
    for (EFI_EVENT e : events_) BootServices()->SignalEvent(e);
  }

 private:
  std::vector<EFI_EVENT> events_;
};

// The cast in ChildOf is valid only because a standard-layout object shares its address with its
// first member.
static_assert(std::is_standard_layout_v<Child>);
Child* ChildOf(EFI_TCP4_PROTOCOL* This) { return reinterpret_cast<Child*>(This); }

bool IsLoopback(const EFI_IPv4_ADDRESS& a) { return a.Addr[0] == 127; }

// A TCP socket of the service's namespace: a socket keeps the namespace it was made in, so
// the process enters the NIC's namespace only for the call.
int OpenSocket(const Service* s) {
  if (s->netns < 0) return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (self < 0) return -1;
  // Stays -1 when the namespace cannot be entered, which callers see as an ordinary failure to
  // open a socket.
  int fd = -1;
  if (setns(s->netns, CLONE_NEWNET) == 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (setns(self, CLONE_NEWNET) != 0) std::abort();  // never stay in the NIC's namespace
  }
  close(self);
  return fd;
}

bool IsZero(const EFI_IPv4_ADDRESS& a) { return !a.Addr[0] && !a.Addr[1] && !a.Addr[2] && !a.Addr[3]; }

bool IsContiguousMask(const EFI_IPv4_ADDRESS& m) {
  const uint32_t v = uint32_t(m.Addr[0]) << 24 | uint32_t(m.Addr[1]) << 16 | uint32_t(m.Addr[2]) << 8 | m.Addr[3];
  return (~v & (~v + 1)) == 0;  // the zero bits form one run at the bottom
}

// The address bytes are already in network order and are copied as they are; the port is in host
// order and is swapped.
sockaddr_in SocketAddress(const EFI_IPv4_ADDRESS& a, UINT16 port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, a.Addr, 4);
  return sa;
}

// The station is recorded as configured; in a namespace it is the NIC's own address, which
// the namespace's kernel does not hold, so only the port is bound there.
sockaddr_in LocalAddress(const Service* s, const EFI_TCP4_ACCESS_POINT& ap) {
  if (s->netns < 0) return SocketAddress(ap.StationAddress, ap.StationPort);
  // The zero address binds the port on every local address of the namespace.
  return SocketAddress(EFI_IPv4_ADDRESS{}, ap.StationPort);
}

// Does nothing without a socket, so it can be called in any state. With reset set, unsent data is
// discarded and the peer sees a reset instead of an orderly end.
void CloseSocket(Child* c, bool reset) {
  if (c->fd < 0) return;
  if (reset) {
    // A zero linger turns close into a reset, as an abortive TCP close is.
    linger l{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  close(c->fd);
  c->fd = -1;
}

// Completes every pending token with status and drops the connection.
void FailAll(Child* c, EFI_STATUS status, Completions& done, bool reset) {
  // Each token is detached as its completion is recorded, so none can complete twice. A caller
  // that wants a different status for one token must take it off the child first, as DriveConnect
  // and DriveClose do.
  if (c->connectToken) done.Add(&c->connectToken->CompletionToken, status);
  c->connectToken = nullptr;
  for (auto* t : c->listens) done.Add(&t->CompletionToken, status);
  c->listens.clear();
  for (auto& t : c->transmits) done.Add(&t.token->CompletionToken, status);
  c->transmits.clear();
  for (auto* t : c->receives) done.Add(&t->CompletionToken, status);
  c->receives.clear();
  if (c->closeToken) done.Add(&c->closeToken->CompletionToken, status);
  c->closeToken = nullptr;
  CloseSocket(c, reset);
  // The configuration is kept, so an active child can connect again without a new Configure; the
  // cleared FIN flags belong to the connection that has ended.
  c->state = Tcp4StateClosed;
  c->peerFin = c->finSent = false;
}

EFI_STATUS StatusOfErrno(int err) {
  switch (err) {
    case ECONNREFUSED: return EFI_CONNECTION_REFUSED;
    case ECONNRESET:
    case EPIPE: return EFI_CONNECTION_RESET;
    case ETIMEDOUT: return EFI_TIMEOUT;
    case ENETUNREACH: return EFI_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return EFI_HOST_UNREACHABLE;
    default: return EFI_DEVICE_ERROR;
  }
}

void ApplyOptions(Child* c, int fd) {
  // Nagle's algorithm is off unless an option record asks for it, so small segments leave at once.
  const int noDelay = c->hasOption && c->option.EnableNagle ? 0 : 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  if (!c->hasOption) return;
  // A size of zero keeps the host's default. The cap at 2^30 keeps the unsigned value positive
  // once it is an int.
  if (int v = int(std::min<UINT32>(c->option.ReceiveBufferSize, 1u << 30)))
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v));
  if (int v = int(std::min<UINT32>(c->option.SendBufferSize, 1u << 30)))
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v));
}

// Fragments [from, from + length) of a fragment table as host I/O vectors.
std::vector<iovec> Vectors(const EFI_TCP4_FRAGMENT_DATA* table, UINT32 count, size_t skip) {
  std::vector<iovec> v;
  for (UINT32 i = 0; i < count; ++i) {
    size_t len = table[i].FragmentLength;
    auto* base = static_cast<uint8_t*>(table[i].FragmentBuffer);
    // Passes over fragments that are already sent. With fragments of 100 and 50 bytes and skip
    // 120, the first leaves skip at 20 and the second yields 30 bytes from offset 20. Empty
    // fragments are dropped here too.
    if (skip >= len) {
      skip -= len;
      continue;
    }
    v.push_back(iovec{base + skip, len - skip});
    skip = 0;
  }
  return v;
}

Child* NewChild(Service* s);
void RefreshPath(Child* c);

// ---- Driving the sockets ----

bool DriveConnect(Child* c, Completions& done) {
  if (c->state != Tcp4StateSynSent || !c->connectToken) return false;
  pollfd p{c->fd, POLLOUT, 0};
  // A socket becomes writable once the connection attempt has ended either way; until then the
  // token stays pending.
  if (poll(&p, 1, 0) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof(err);
  // Writability does not tell success from failure; the pending socket error does, with zero
  // meaning connected.
  getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err == EINPROGRESS) return false;
  EFI_TCP4_CONNECTION_TOKEN* token = c->connectToken;
  // Detached before FailAll runs, which would otherwise complete the same token a second time.
  c->connectToken = nullptr;
  if (err == 0) {
    c->state = Tcp4StateEstablished;
    done.Add(&token->CompletionToken, EFI_SUCCESS);
  } else {
    done.Add(&token->CompletionToken, StatusOfErrno(err));
    // Transmit and Receive accept tokens while the connection is still being made, so these have
    // to fail along with it.
    FailAll(c, StatusOfErrno(err), done, false);
  }
  return true;
}

bool DriveAccept(Child* c, Completions& done) {
  bool progress = false;
  // Accepts only while a listen token waits; further connections stay in the host's backlog until
  // the next Accept call supplies a token.
  while (c->state == Tcp4StateListen && !c->listens.empty()) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = accept4(c->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    progress = true;
    EFI_IPv4_ADDRESS from;
    std::memcpy(from.Addr, &peer.sin_addr, 4);
    // A listener bound to one remote peer turns the others away.
    if (!IsZero(c->config.AccessPoint.RemoteAddress) &&
        std::memcmp(from.Addr, c->config.AccessPoint.RemoteAddress.Addr, 4) != 0) {
      close(fd);
      continue;
    }
    // Accepted connections become children of the same service. If none can be made, the
    // connection is closed and the listen token stays queued for the next one.
    Child* n = NewChild(c->service);
    if (!n) {
      close(fd);
      continue;
    }
    n->configured = true;
    n->config = c->config;
    n->option = c->option;
    n->hasOption = c->hasOption;
    // The new child inherits the listener's settings, but its remote end is the actual peer, so
    // GetModeData reports who connected.
    n->config.AccessPoint.RemoteAddress = from;
    n->config.AccessPoint.RemotePort = ntohs(peer.sin_port);
    n->fd = fd;
    n->state = Tcp4StateEstablished;
    ApplyOptions(n, fd);
    EFI_TCP4_LISTEN_TOKEN* token = c->listens.front();
    c->listens.pop_front();
    token->NewChildHandle = n->handle;
    done.Add(&token->CompletionToken, EFI_SUCCESS);
  }
  return progress;
}

bool DriveTransmits(Child* c, Completions& done) {
  bool progress = false;
  // Tokens queued during the connection attempt wait until DriveConnect has left the SynSent
  // state.
  while (c->fd >= 0 && c->state != Tcp4StateSynSent && !c->transmits.empty()) {
    PendingTransmit& t = c->transmits.front();
    EFI_TCP4_TRANSMIT_DATA* data = t.token->Packet.TxData;
    // A transmit of zero bytes skips the send and completes at once, in its turn.
    if (t.sent < data->DataLength) {
      std::vector<iovec> v = Vectors(data->FragmentTable, data->FragmentCount, t.sent);
      msghdr m{};
      m.msg_iov = v.data();
      m.msg_iovlen = v.size();
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
      // signal could end the whole process.
      const ssize_t n = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        FailAll(c, StatusOfErrno(errno), done, false);
        return true;
      }
      t.sent += size_t(n);
      progress = true;
      // A short send means the socket buffer is full. The token stays at the front with its
      // offset, so later transmits cannot overtake it.
      if (t.sent < data->DataLength) break;
    }
    // Success means that the host socket has taken all the bytes, not that the peer has
    // acknowledged them.
    done.Add(&t.token->CompletionToken, EFI_SUCCESS);
    c->transmits.pop_front();
    progress = true;
  }
  return progress;
}

bool DriveReceives(Child* c, Completions& done) {
  bool progress = false;
  while (c->fd >= 0 && c->state != Tcp4StateSynSent && !c->receives.empty() && !c->peerFin) {
    EFI_TCP4_IO_TOKEN* token = c->receives.front();
    EFI_TCP4_RECEIVE_DATA* data = token->Packet.RxData;
    std::vector<iovec> v = Vectors(data->FragmentTable, data->FragmentCount, 0);
    // One read fills one token with whatever has arrived, so a token may complete with fewer bytes
    // than it has room for.
    const ssize_t n = readv(c->fd, v.data(), int(v.size()));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      FailAll(c, StatusOfErrno(errno), done, false);
      return true;
    }
    progress = true;
    // Receive refuses tokens without room, so a read of zero bytes means that the peer has ended
    // its side. The token stays queued and is completed with EFI_CONNECTION_FIN below.
    if (n == 0) {
      c->peerFin = true;
      c->state = c->finSent ? Tcp4StateClosing : Tcp4StateCloseWait;
      break;
    }
    // What arrived, told through the lengths: full fragments, one partial, then empty ones.
    size_t left = size_t(n);
    for (UINT32 i = 0; i < data->FragmentCount; ++i) {
      // With three fragments of 100 bytes and 150 received, the lengths become 100, 50 and 0. The
      // caller must set them again before reusing the token.
      const UINT32 take = UINT32(std::min<size_t>(left, data->FragmentTable[i].FragmentLength));
      data->FragmentTable[i].FragmentLength = take;
      left -= take;
    }
    data->DataLength = UINT32(n);
    data->UrgentFlag = FALSE;
    c->receives.pop_front();
    done.Add(&token->CompletionToken, EFI_SUCCESS);
  }
  // Nothing more will arrive.
  if (c->peerFin && !c->receives.empty()) {
    for (auto* t : c->receives) done.Add(&t->CompletionToken, EFI_CONNECTION_FIN);
    c->receives.clear();
    progress = true;
  }
  return progress;
}

// A graceful close: our FIN once everything queued has gone, done when the peer's FIN came.
bool DriveClose(Child* c, Completions& done) {
  // Waits for the transmit queue to drain, because nothing can be sent after the shutdown below.
  if (!c->closeToken || c->fd < 0 || !c->transmits.empty()) return false;
  bool progress = false;
  if (!c->finSent) {
    shutdown(c->fd, SHUT_WR);
    c->finSent = true;
    c->state = c->peerFin ? Tcp4StateLastAck : Tcp4StateFinWait1;
    progress = true;
  }
  // Data still coming after our close has no reader: drop it.
  char sink[4096];
  // Reads until the peer's FIN, an error or an empty socket. An error other than a retry counts as
  // the peer's end, so a broken connection still lets the close complete.
  while (!c->peerFin) {
    const ssize_t n = recv(c->fd, sink, sizeof(sink), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) c->peerFin = true;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c->peerFin = true;
    break;
  }
  if (!c->peerFin) return progress;
  EFI_TCP4_CLOSE_TOKEN* token = c->closeToken;
  // Taken off first, so that FailAll does not complete it with EFI_CONNECTION_FIN; a finished
  // close reports success.
  c->closeToken = nullptr;
  FailAll(c, EFI_CONNECTION_FIN, done, false);  // only receives can still be pending
  done.Add(&token->CompletionToken, EFI_SUCCESS);
  return true;
}

bool Drive(Child* c, Completions& done) {
  if (!c->configured) return false;
  // The order matters: a connection made in this pass can send at once, queued data goes out
  // before the close sends its FIN, and waiting receives get their data before DriveClose discards
  // the rest.
  bool progress = DriveConnect(c, done);
  progress |= DriveAccept(c, done);
  progress |= DriveTransmits(c, done);
  progress |= DriveReceives(c, done);
  progress |= DriveClose(c, done);
  return progress;
}

bool DriveService(Service* s, Completions& done) {
  bool progress = false;
  // Goes by index because DriveAccept may append children and reallocate the vector; a child added
  // this way is driven in the same pass.
  for (size_t i = 0; i < s->children.size(); ++i) progress |= Drive(s->children[i], done);
  return progress;
}

bool DriveAll(Completions& done) {
  bool progress = false;
  for (Service* s : gState.services) progress |= DriveService(s, done);
  return progress;
}

// Waits (briefly) for any socket of the service that has work pending.
void WaitOnService(Service* s) {
  std::vector<pollfd> fds;
  for (Child* c : s->children) {
    if (c->fd < 0) continue;
    short events = 0;
    // A connection attempt reports its end as writability, so it is watched in the same way as a
    // queued transmit.
    if (c->state == Tcp4StateSynSent || !c->transmits.empty()) events |= POLLOUT;
    if (!c->receives.empty() || !c->listens.empty() || c->closeToken) events |= POLLIN;
    if (events) fds.push_back(pollfd{c->fd, events, 0});
  }
  // With nothing pending on any socket there is no wait, and a virtual clock is not moved.
  if (fds.empty()) return;
  const uint64_t before = NowNs();
  poll(fds.data(), fds.size(), kPollWaitMs);
  // A clock that did not move while we waited is virtual: move it by the wait.
  if (NowNs() == before) AdvanceTime(kPollWaitNs);
}

void OnIdle(void*) {
  Completions done;
  // The notify routines run when done leaves scope, after the loops over services and children
  // have ended, so they may change those lists.
  if (DriveAll(done) || done.Any()) NoteActivity();
}

// ---- EFI_TCP4_PROTOCOL ----

EFI_STATUS EFIAPI GetModeData(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_STATE* Tcp4State,
                              EFI_TCP4_CONFIG_DATA* Tcp4ConfigData, EFI_IP4_MODE_DATA* Ip4ModeData,
                              EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData, EFI_SIMPLE_NETWORK_MODE* SnpModeData) {
  EnterService("Tcp4.GetModeData", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  if (Tcp4State) *Tcp4State = c->state;
  if (MnpConfigData) *MnpConfigData = EFI_MANAGED_NETWORK_CONFIG_DATA{};
  if (SnpModeData) {
    *SnpModeData = EFI_SIMPLE_NETWORK_MODE{};
    SnpModeData->State = EfiSimpleNetworkInitialized;
    SnpModeData->HwAddressSize = 6;
    SnpModeData->MediaHeaderSize = sizeof(formats::EthernetHeader);
    SnpModeData->MaxPacketSize = 1500;
    SnpModeData->IfType = NET_IFTYPE_ETHERNET;
    SnpModeData->MediaPresentSupported = TRUE;
    SnpModeData->MediaPresent = TRUE;
  }
  if (Ip4ModeData) {
    *Ip4ModeData = EFI_IP4_MODE_DATA{};
    Ip4ModeData->IsStarted = c->configured;
    Ip4ModeData->IsConfigured = c->configured;
    // The 1500 bytes of an Ethernet payload less the 20 bytes of an IPv4 header.
    Ip4ModeData->MaxPacketSize = 1480;
    if (c->configured) {
      EFI_IP4_CONFIG_DATA& ip = Ip4ModeData->ConfigData;
      ip.DefaultProtocol = 6;
      ip.StationAddress = c->config.AccessPoint.StationAddress;
      ip.SubnetMask = c->config.AccessPoint.SubnetMask;
      ip.TypeOfService = c->config.TypeOfService;
      ip.TimeToLive = c->config.TimeToLive;
    }
  }
  // An unconfigured child fails only when its TCP configuration is asked for; the other outputs
  // have already been filled in.
  if (!c->configured) return Tcp4ConfigData ? EFI_NOT_STARTED : EFI_SUCCESS;
  if (Tcp4ConfigData) {
    // The caller's option record, if any, receives the options; the pointer stays theirs.
    EFI_TCP4_OPTION* callerOption = Tcp4ConfigData->ControlOption;
    *Tcp4ConfigData = c->config;
    Tcp4ConfigData->ControlOption = callerOption;
    if (callerOption) *callerOption = c->option;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONFIG_DATA* Data) {
  EnterService("Tcp4.Configure", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  if (!Data) {
    // Declared before the reset, so the aborted tokens are signalled at the return, when the child
    // is already unconfigured and a notify routine may configure it again.
    Completions done;
    FailAll(c, EFI_ABORTED, done, true);
    c->configured = false;
    c->config = EFI_TCP4_CONFIG_DATA{};
    c->hasOption = false;
    c->gateways.clear();
    RefreshPath(c);
    return EFI_SUCCESS;
  }
  if (c->configured) return EFI_ACCESS_DENIED;

  EFI_TCP4_CONFIG_DATA config = *Data;
  // A reference into the local copy: the defaults and the bound port written through it reach the
  // child only once everything has succeeded.
  EFI_TCP4_ACCESS_POINT& ap = config.AccessPoint;
  if (ap.UseDefaultAddress) {
    std::memcpy(ap.StationAddress.Addr, kDefaultStation, 4);
    std::memcpy(ap.SubnetMask.Addr, kDefaultMask, 4);
  } else if (IsZero(ap.StationAddress) || !IsContiguousMask(ap.SubnetMask)) {
    return EFI_INVALID_PARAMETER;
  }
  if (ap.ActiveFlag && (IsZero(ap.RemoteAddress) || ap.RemotePort == 0)) return EFI_INVALID_PARAMETER;
  // Without a namespace the bench's network is the host's loopback and nothing else; in the
  // NIC's namespace every address the test gave it is reachable, and nothing beyond.
  if (c->service->netns < 0) {
    if (!IsLoopback(ap.StationAddress)) return EFI_ACCESS_DENIED;
    if (!IsZero(ap.RemoteAddress) && !IsLoopback(ap.RemoteAddress)) return EFI_ACCESS_DENIED;
  }

  c->hasOption = Data->ControlOption != nullptr;
  c->option = c->hasOption ? *Data->ControlOption : EFI_TCP4_OPTION{};
  // The caller's record may be gone after this call; its contents were copied above.
  config.ControlOption = nullptr;

  // A passive child listens from here on, even before the first Accept; an active one gets its
  // socket in Connect.
  if (!ap.ActiveFlag) {
    const int fd = OpenSocket(c->service);
    if (fd < 0) return EFI_OUT_OF_RESOURCES;
    const int one = 1;
    // Lets a port be listened on again while old connections of it still linger in the host's
    // TIME_WAIT state.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = LocalAddress(c->service, ap);
    // A backlog of zero or no option record gives 8, and a request for 500 is cut to 128.
    const int backlog = c->hasOption && c->option.MaxSynBackLog ? int(std::min<UINT32>(c->option.MaxSynBackLog, 128))
                                                                : kDefaultBacklog;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0) {
      close(fd);
      return EFI_ACCESS_DENIED;  // the port is taken
    }
    // A station port of zero lets the host choose one; reading it back makes the real port visible
    // in GetModeData and in the device path.
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ap.StationPort = ntohs(sa.sin_port);
    c->fd = fd;
    c->state = Tcp4StateListen;
  } else {
    c->state = Tcp4StateClosed;
  }
  c->config = config;
  c->configured = true;
  RefreshPath(c);
  return EFI_SUCCESS;
}

// Routes are recorded, never used: every reachable peer is on the host.
EFI_STATUS EFIAPI Routes(EFI_TCP4_PROTOCOL* This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS* SubnetAddress,
                         EFI_IPv4_ADDRESS* SubnetMask, EFI_IPv4_ADDRESS* GatewayAddress) {
  EnterService("Tcp4.Routes", TPL_CALLBACK);
  if (!This || !SubnetAddress || !SubnetMask || !GatewayAddress) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  if (!c->configured) return EFI_NOT_STARTED;
  // Only default routes: the bench's stations have no other subnet.
  if (!IsZero(*SubnetAddress) || !IsZero(*SubnetMask)) return EFI_UNSUPPORTED;
  auto same = [&](const EFI_IPv4_ADDRESS& g) { return std::memcmp(g.Addr, GatewayAddress->Addr, 4) == 0; };
  auto it = std::find_if(c->gateways.begin(), c->gateways.end(), same);
  if (DeleteRoute) {
    if (it == c->gateways.end()) return EFI_NOT_FOUND;
    c->gateways.erase(it);
    return EFI_SUCCESS;
  }
  // A gateway is recorded once. The first in the list is the one shown in the child's device path.
  if (it != c->gateways.end()) return EFI_ACCESS_DENIED;
  c->gateways.push_back(*GatewayAddress);
  RefreshPath(c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Connect(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_TOKEN* Token) {
  EnterService("Tcp4.Connect", TPL_CALLBACK);
  if (!This || !Token || !Token->CompletionToken.Event) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  if (!c->configured) return EFI_NOT_STARTED;
  // After a failed, aborted or completed connection the state is closed and the socket gone, so
  // the same child passes this check again.
  if (!c->config.AccessPoint.ActiveFlag || c->state != Tcp4StateClosed || c->fd >= 0) return EFI_ACCESS_DENIED;
  const EFI_TCP4_ACCESS_POINT& ap = c->config.AccessPoint;
  const int fd = OpenSocket(c->service);
  if (fd < 0) return EFI_OUT_OF_RESOURCES;
  // Set before the connection is made, since TCP fixes its window scaling in the handshake and a
  // larger receive buffer set later could not be fully used.
  ApplyOptions(c, fd);
  sockaddr_in local = LocalAddress(c->service, ap);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return EFI_ACCESS_DENIED;
  }
  socklen_t len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // Records the port actually bound, which the host chooses when the configured one is zero.
  c->config.AccessPoint.StationPort = ntohs(local.sin_port);
  sockaddr_in remote = SocketAddress(ap.RemoteAddress, ap.RemotePort);
  // Success or failure shows on the socket; DriveConnect reads it either way.
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS) {
    // Read before close, which may change errno. The failure is reported through the token while
    // the call itself succeeds, just as for a failure found later.
    const EFI_STATUS status = StatusOfErrno(errno);
    close(fd);
    Completions done;
    done.Add(&Token->CompletionToken, status);
    return EFI_SUCCESS;
  }
  c->fd = fd;
  c->state = Tcp4StateSynSent;
  // Clears what an earlier connection of this child may have left.
  c->peerFin = c->finSent = false;
  c->connectToken = Token;
  RefreshPath(c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Accept(EFI_TCP4_PROTOCOL* This, EFI_TCP4_LISTEN_TOKEN* Token) {
  EnterService("Tcp4.Accept", TPL_CALLBACK);
  if (!This || !Token || !Token->CompletionToken.Event) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  if (!c->configured) return EFI_NOT_STARTED;
  if (c->config.AccessPoint.ActiveFlag || c->state != Tcp4StateListen) return EFI_ACCESS_DENIED;
  // One event cannot serve two pending tokens, since its signal would not tell which of them
  // completed.
  for (auto* t : c->listens)
    if (t == Token || t->CompletionToken.Event == Token->CompletionToken.Event) return EFI_ACCESS_DENIED;
  c->listens.push_back(Token);
  return EFI_SUCCESS;
}

// Conditions shared by Transmit and Receive.
EFI_STATUS CheckIo(Child* c, EFI_TCP4_IO_TOKEN* Token) {
  if (!c->configured) return EFI_NOT_STARTED;
  // A connection still being made is allowed, so tokens can be queued ahead of it; once a close is
  // pending nothing new may join the queues.
  if (c->state == Tcp4StateClosed || c->state == Tcp4StateListen || c->closeToken) return EFI_ACCESS_DENIED;
  for (auto& t : c->transmits)
    if (t.token == Token || t.token->CompletionToken.Event == Token->CompletionToken.Event) return EFI_ACCESS_DENIED;
  for (auto* t : c->receives)
    if (t == Token || t->CompletionToken.Event == Token->CompletionToken.Event) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

bool FragmentsAddUp(const EFI_TCP4_FRAGMENT_DATA* table, UINT32 count, UINT32 total) {
  // Summed in 64 bits: two fragments of 2^31 bytes would wrap to zero in 32 bits and match a total
  // of zero.
  uint64_t sum = 0;
  for (UINT32 i = 0; i < count; ++i) {
    if (!table[i].FragmentBuffer && table[i].FragmentLength) return false;
    sum += table[i].FragmentLength;
  }
  return sum == total;
}

EFI_STATUS EFIAPI Transmit(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
  EnterService("Tcp4.Transmit", TPL_CALLBACK);
  if (!This || !Token || !Token->CompletionToken.Event || !Token->Packet.TxData) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  EFI_TCP4_TRANSMIT_DATA* data = Token->Packet.TxData;
  if (data->FragmentCount == 0 || !FragmentsAddUp(data->FragmentTable, data->FragmentCount, data->DataLength))
    return EFI_INVALID_PARAMETER;
  if (EFI_STATUS s = CheckIo(c, Token); EFI_ERROR(s)) return s;
  // Needed besides the check in CheckIo: cancelling a close token removes it, but a FIN already
  // sent cannot be taken back.
  if (c->finSent) return EFI_ACCESS_DENIED;
  c->transmits.push_back(PendingTransmit{Token, 0});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Receive(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
  EnterService("Tcp4.Receive", TPL_CALLBACK);
  if (!This || !Token || !Token->CompletionToken.Event || !Token->Packet.RxData) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  EFI_TCP4_RECEIVE_DATA* data = Token->Packet.RxData;
  if (data->DataLength == 0 || data->FragmentCount == 0 ||
      !FragmentsAddUp(data->FragmentTable, data->FragmentCount, data->DataLength))
    return EFI_INVALID_PARAMETER;
  if (EFI_STATUS s = CheckIo(c, Token); EFI_ERROR(s)) return s;
  // Nothing is buffered here beyond the socket, so after the peer's FIN nothing can come.
  if (c->peerFin) return EFI_CONNECTION_FIN;
  c->receives.push_back(Token);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Close(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CLOSE_TOKEN* Token) {
  EnterService("Tcp4.Close", TPL_CALLBACK);
  if (!This || !Token || !Token->CompletionToken.Event) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  if (!c->configured) return EFI_NOT_STARTED;
  if (c->closeToken) return EFI_ACCESS_DENIED;
  Completions done;
  // Without an established connection there is nothing to end gracefully, so these cases abort and
  // complete the token straight away.
  if (Token->AbortOnClose || c->fd < 0 || c->state == Tcp4StateListen || c->state == Tcp4StateSynSent) {
    FailAll(c, EFI_ABORTED, done, true);
    done.Add(&Token->CompletionToken, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  // Only recorded here; DriveClose sends the FIN and completes the token on later passes.
  c->closeToken = Token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Cancel(EFI_TCP4_PROTOCOL* This, EFI_TCP4_COMPLETION_TOKEN* Token) {
  EnterService("Tcp4.Cancel", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  if (!c->configured) return EFI_NOT_STARTED;
  Completions done;
  bool found = false;
  // Records the completion as a side effect of matching, so every caller must drop the token when
  // this returns true. A null Token matches everything pending.
  auto match = [&](EFI_TCP4_COMPLETION_TOKEN* t) {
    if (Token && t != Token) return false;
    done.Add(t, EFI_ABORTED);
    found = true;
    return true;
  };
  if (c->connectToken && match(&c->connectToken->CompletionToken)) {
    // A connection that will never be reported is dropped.
    c->connectToken = nullptr;
    CloseSocket(c, true);
    c->state = Tcp4StateClosed;
  }
  std::erase_if(c->listens, [&](EFI_TCP4_LISTEN_TOKEN* t) { return match(&t->CompletionToken); });
  std::erase_if(c->transmits, [&](PendingTransmit& t) { return match(&t.token->CompletionToken); });
  std::erase_if(c->receives, [&](EFI_TCP4_IO_TOKEN* t) { return match(&t->CompletionToken); });
  if (c->closeToken && match(&c->closeToken->CompletionToken)) c->closeToken = nullptr;
  // Cancelling everything succeeds even when nothing was pending; a named token that is no longer
  // queued is not found.
  return found || !Token ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Poll(EFI_TCP4_PROTOCOL* This) {
  EnterService("Tcp4.Poll", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  Child* c = ChildOf(This);
  // Fetched before any notify routine can run, since one may destroy the child, and c must not be
  // used after that.
  Service* s = c->service;
  bool progress;
  {
    Completions done;
    // Drives all children of the service, so progress on another child also makes this call
    // succeed.
    progress = DriveService(s, done);
  }
  // The notify routines have run; the child may be gone now, the service is not.
  if (!progress) {
    // The first pass found nothing to do, so wait briefly and try once more before reporting that
    // nothing is ready.
    WaitOnService(s);
    Completions done;
    progress = DriveService(s, done);
  }
  return progress ? EFI_SUCCESS : EFI_NOT_READY;
}

constexpr EFI_TCP4_PROTOCOL kProtocol = {GetModeData, Configure, Routes, Connect, Accept,
                                         Transmit,    Receive,   Close,  Cancel,  Poll};

// ---- Service binding ----

size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL* p) {
  size_t n = 0;
  for (;;) {
    // The node length is stored low byte first: bytes 0x0C and 0x01 mean 12 + 256 = 268.
    const size_t len = size_t(p->Length[0]) | size_t(p->Length[1]) << 8;
    // A node is at least its four-byte header; a shorter length is malformed, and a zero would
    // keep the loop in place forever.
    if (len < 4) return 0;
    // The end node is not counted, so that ChildPath can put its own node in that place.
    if (p->Type == END_DEVICE_PATH_TYPE && p->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return n;
    n += len;
    p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(p) + len);
  }
}

// The child's path: the controller's, an IPv4 node with what Configure set, the end node.
std::vector<uint8_t> ChildPath(Child* c) {
  VOID* iface = nullptr;
  if (BootServices()->HandleProtocol(c->service->handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &iface) != EFI_SUCCESS)
    return {};
  const auto* nic = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(iface);
  const size_t size = PathSize(nic);
  std::vector<uint8_t> out(static_cast<const uint8_t*>(iface), static_cast<const uint8_t*>(iface) + size);
  IPv4_DEVICE_PATH ip{};
  ip.Header.Type = MESSAGING_DEVICE_PATH;
  ip.Header.SubType = MSG_IPv4_DP;
  // The node is shorter than 256 bytes, so the low byte holds its whole length and the zeroed high
  // byte is right.
  ip.Header.Length[0] = sizeof(ip);
  if (c->configured) {
    const EFI_TCP4_ACCESS_POINT& ap = c->config.AccessPoint;
    ip.LocalIpAddress = ap.StationAddress;
    ip.RemoteIpAddress = ap.RemoteAddress;
    ip.LocalPort = ap.StationPort;
    ip.RemotePort = ap.RemotePort;
    ip.StaticIpAddress = !ap.UseDefaultAddress;
    ip.SubnetMask = ap.SubnetMask;
    if (!c->gateways.empty()) ip.GatewayIpAddress = c->gateways.front();
  }
  ip.Protocol = 6;
  const auto* b = reinterpret_cast<const uint8_t*>(&ip);
  out.insert(out.end(), b, b + sizeof(ip));
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

// Installs the child's path, or brings the installed one up to date.
void RefreshPath(Child* c) {
  std::vector<uint8_t> next = ChildPath(c);
  // A controller without a device path gives its children none.
  if (next.empty()) return;
  if (c->path.empty()) {
    // The installed interface is this vector's own buffer, so the vector must not be resized or
    // edited while the path is installed.
    c->path = std::move(next);
    if (BootServices()->InstallProtocolInterface(&c->handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>,
                                                 EFI_NATIVE_INTERFACE, c->path.data()) != EFI_SUCCESS)
      c->path.clear();
    return;
  }
  if (next == c->path) return;
  // Moving keeps the buffer address, so old still holds the pointer that is installed. Both
  // buffers stay alive during the exchange, and moving old back after a failure restores the
  // state.
  std::vector<uint8_t> old = std::move(c->path);
  c->path = std::move(next);
  if (BootServices()->ReinstallProtocolInterface(c->handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, old.data(),
                                                 c->path.data()) != EFI_SUCCESS)
    c->path = std::move(old);
}

void RemovePath(Child* c) {
  if (c->path.empty()) return;
  BootServices()->UninstallProtocolInterface(c->handle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, c->path.data());
  c->path.clear();
}

// Makes the child for an accepted connection. Its handle starts out null, so the install creates a
// new one; the child joins the service only if that succeeds.
Child* NewChild(Service* s) {
  auto* c = new Child;
  c->proto = kProtocol;
  c->service = s;
  if (BootServices()->InstallProtocolInterface(&c->handle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, EFI_NATIVE_INTERFACE,
                                               &c->proto) != EFI_SUCCESS) {
    delete c;
    return nullptr;
  }
  s->children.push_back(c);
  return c;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  EnterService("Tcp4ServiceBinding.CreateChild", TPL_CALLBACK);
  if (!This || !ChildHandle) return EFI_INVALID_PARAMETER;
  auto* s = reinterpret_cast<Service*>(This);
  auto* c = new Child;
  c->proto = kProtocol;
  c->service = s;
  // Works on a copy, so the caller's handle is unchanged on failure. A null handle asks for a new
  // one, any other gets the protocol added to it.
  EFI_HANDLE handle = *ChildHandle;
  const EFI_STATUS status =
      BootServices()->InstallProtocolInterface(&handle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, EFI_NATIVE_INTERFACE, &c->proto);
  if (EFI_ERROR(status)) {
    delete c;
    return status;
  }
  c->handle = handle;
  *ChildHandle = handle;
  s->children.push_back(c);
  RefreshPath(c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  EnterService("Tcp4ServiceBinding.DestroyChild", TPL_CALLBACK);
  if (!This || !ChildHandle) return EFI_INVALID_PARAMETER;
  auto* s = reinterpret_cast<Service*>(This);
  // Looks only among this service's own children, so a handle from another service or one already
  // destroyed is refused.
  auto it = std::find_if(s->children.begin(), s->children.end(), [&](Child* c) { return c->handle == ChildHandle; });
  if (it == s->children.end()) return EFI_UNSUPPORTED;
  Child* c = *it;
  // Uninstalling first: a child some driver still holds open stays as it is.
  const EFI_STATUS status = BootServices()->UninstallProtocolInterface(ChildHandle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, &c->proto);
  if (EFI_ERROR(status)) return status;
  RemovePath(c);
  s->children.erase(it);
  {
    // The child is already off the list when the notify routines run at the end of this block, so
    // a nested DestroyChild for the same handle finds nothing and cannot delete it twice.
    Completions done;
    FailAll(c, EFI_ABORTED, done, true);
  }
  delete c;
  return EFI_SUCCESS;
}

void Forget(Service* s, bool uninstall) {
  // Taken off the list before its protocol goes: uninstalling may stop a driver, which
  // destroys other children of this service in turn.
  while (!s->children.empty()) {
    Child* c = s->children.back();
    s->children.pop_back();
    if (uninstall) {
      Completions done;
      FailAll(c, EFI_ABORTED, done, true);
      BootServices()->UninstallProtocolInterface(c->handle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, &c->proto);
      RemovePath(c);
    } else {
      // Handles and events of an earlier boot no longer exist, so tokens are dropped without being
      // signalled and only the host socket is released.
      CloseSocket(c, true);
    }
    delete c;
  }
  s->children.clear();
  if (uninstall)
    BootServices()->UninstallProtocolInterface(s->handle, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, &s->binding);
  delete s;
}

}  // namespace

EFI_HANDLE AddTcp4Service(EFI_HANDLE controller, const char* netns) {
  if (!Booted()) return nullptr;
  int nsFd = -1;
  if (netns != nullptr) {
    // An empty name would open the directory itself, and a slash would lead outside it.
    if (!*netns || std::strchr(netns, '/') != nullptr) return nullptr;
    nsFd = open((std::string("/run/netns/") + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return nullptr;
  }
  // Services of an earlier boot: their handles are gone with it, their sockets are not.
  if (!gState.services.empty() && !ServicesAreCurrent()) {
    for (Service* s : gState.services) Forget(s, false);
    gState.services.clear();
  }
  if (gState.services.empty()) {
    // One idle hook drives every service, so it is set up only with the first.
    RemoveIdleHook(gState.idleHook);
    gState.idleHook = AddIdleHook(OnIdle, nullptr);
  }
  auto* s = new Service;
  s->netns = nsFd;
  s->binding.CreateChild = CreateChild;
  s->binding.DestroyChild = DestroyChild;
  EFI_HANDLE handle = controller;
  if (BootServices()->InstallProtocolInterface(&handle, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>,
                                               EFI_NATIVE_INTERFACE, &s->binding) != EFI_SUCCESS) {
    // Also closes the namespace descriptor, which the service has owned since it was stored there.
    delete s;
    return nullptr;
  }
  s->handle = handle;
  gState.services.push_back(s);
  return handle;
}

size_t ShutdownTcp4() {
  size_t alive = 0;
  // Asked once before the loop, because the check reads the first service, which the first round
  // deletes.
  const bool live = ServicesAreCurrent();
  for (Service* s : gState.services) {
    // Counted before Forget, which empties the list.
    alive += s->children.size();
    Forget(s, live);
  }
  gState.services.clear();
  if (Booted()) RemoveIdleHook(gState.idleHook);
  gState = State{};
  return alive;
}

size_t OpenTcpSockets() {
  size_t n = 0;
  for (Service* s : gState.services)
    for (Child* c : s->children) n += c->fd >= 0;
  return n;
}

}  // namespace emu
