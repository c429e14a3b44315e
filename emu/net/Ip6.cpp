// The bench's ICMPv6-only IPv6 over a raw socket bound to ::1 (see Ip6.h).
#include "emu/net/Ip6.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "emu/core/Machine.h"
#include "uefi/Protocol/Ip6Config.h"

namespace emu::net {

namespace {

// Carries ICMPv6 messages between EFI_IP6_PROTOCOL children and a raw host socket bound to ::1.
// The service binding creates children, and Configure gives each its own socket. Transmit sends
// and completes its token before returning, while Receive just queues a token that a later Poll
// fills from the socket. A delivered datagram lives in its own pool block until the user signals
// its recycle event. Configure with null data, or destroying the child, aborts the queued receives
// and closes the socket.
constexpr UINT8 kIcmpv6 = 58;
constexpr size_t kMaxDatagram = 65535;
const UINT8 kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool IsLoopback(const EFI_IPv6_ADDRESS& a) { return std::memcmp(a.Addr, kLoopback, 16) == 0; }
// Tests for the unspecified address ::, which Configure accepts as the station address and
// Transmit accepts as the destination, meaning the configured one.
bool IsZero(const EFI_IPv6_ADDRESS& a) {
  return std::all_of(a.Addr, a.Addr + 16, [](UINT8 b) { return b == 0; });
}

// Returns a descriptor the caller must close, or -1 with nothing left open. Non-blocking mode
// keeps Poll from hanging when no datagram waits. IPV6_RECVHOPLIMIT makes the kernel attach the
// hop limit to each datagram, which Poll needs because the socket does not hand over the IPv6
// header.
int OpenSocket() {
  const int fd = socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) return -1;
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  std::memcpy(&local.sin6_addr, kLoopback, 16);
  const int on = 1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Ip6Child;

// Callers hold a pointer to ip, and ChildOf casts it back to this struct to reach the owner.
// Moving ip away from the front would break that cast.
struct Instance {
  EFI_IP6_PROTOCOL ip;  // first: This is the instance
  Ip6Child* owner;
};

// One delivered datagram: the receive data, its header and its bytes in one pool block, given
// back when the user signals the recycle event.
struct Delivery {
  EFI_IP6_RECEIVE_DATA rx;
  EFI_IP6_HEADER header;
};

// The descriptor is valid exactly while configured is true, and config has meaning only then.
// Child records are held by pointer and must not move, because the installed protocol interface
// lies inside them.
struct Ip6Child {
  Instance instance{};
  Ip6LoopbackService::State* service = nullptr;
  EFI_HANDLE handle = nullptr;
  bool configured = false;
  EFI_IP6_CONFIG_DATA config{};
  int fd = -1;
  // Waiting receive tokens, oldest first. They belong to the caller and must stay valid until
  // completed or cancelled.
  std::deque<EFI_IP6_COMPLETION_TOKEN*> receives;
};

// The protocol comes first for the same reason as in Instance: ServiceOf casts the interface
// pointer back to this struct.
struct SbInstance {
  EFI_SERVICE_BINDING_PROTOCOL sb;
  Ip6LoopbackService::State* owner;
};
struct ConfigInstance {
  EFI_IP6_CONFIG_PROTOCOL config;
  Ip6LoopbackService::State* owner;
};

EFI_BOOT_SERVICES* Bs() { return BootServices(); }

// Runs when the user signals RecycleSignal. Context is the start of the pool block, so one
// FreePool releases the receive data, header and payload together. No child is touched, so a
// delivery may be recycled after its child is gone.
VOID EFIAPI FreeDelivery(EFI_EVENT Event, VOID* Context) {
  Bs()->CloseEvent(Event);
  Bs()->FreePool(Context);
}

}  // namespace

struct Ip6LoopbackService::State {
  SbInstance instance{};
  ConfigInstance config{};
  EFI_HANDLE controller = nullptr;
  std::vector<std::unique_ptr<Ip6Child>> children;

  // Rejects null only; a non-null pointer must be the ip member of a live child.
  static Ip6Child* ChildOf(EFI_IP6_PROTOCOL* This) { return This ? reinterpret_cast<Instance*>(This)->owner : nullptr; }

  // The status is stored before the signal because a notify function may read the token as soon as
  // the event fires.
  static void Complete(EFI_IP6_COMPLETION_TOKEN* t, EFI_STATUS status) {
    t->Status = status;
    if (t->Event != nullptr) Bs()->SignalEvent(t->Event);
  }

  // Aborts waiting receives in order and leaves the child ready for another Configure. Each token
  // leaves the queue before its event fires, so a notify function that calls back in does not find
  // it there. A child that was never configured passes through without effect, since its queue is
  // empty and fd is -1.
  static void Unconfigure(Ip6Child* c) {
    while (!c->receives.empty()) {
      EFI_IP6_COMPLETION_TOKEN* t = c->receives.front();
      c->receives.pop_front();
      Complete(t, EFI_ABORTED);
    }
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->configured = false;
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_IP6_PROTOCOL* This, EFI_IP6_MODE_DATA*, EFI_MANAGED_NETWORK_CONFIG_DATA*,
                                       EFI_SIMPLE_NETWORK_MODE*) {
    EnterService("Ip6.GetModeData", TPL_CALLBACK);
    return ChildOf(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }

  // Null data resets the child; any other change of configuration needs that reset first. The
  // child's fields are written only once the socket is open, so a refused or failed call leaves it
  // unconfigured.
  static EFI_STATUS EFIAPI Configure(EFI_IP6_PROTOCOL* This, EFI_IP6_CONFIG_DATA* Data) {
    EnterService("Ip6.Configure", TPL_CALLBACK);
    Ip6Child* c = ChildOf(This);
    if (!c) return EFI_INVALID_PARAMETER;
    BenchCalls device;
    if (Data == nullptr) {
      Unconfigure(c);
      return EFI_SUCCESS;
    }
    if (c->configured) return EFI_ALREADY_STARTED;
    if (Data->DefaultProtocol != kIcmpv6 || Data->AcceptAnyProtocol || Data->AcceptPromiscuous) return EFI_UNSUPPORTED;
    // The destination must be ::1 itself, while the station may be ::1 or ::. A destination of ::
    // is refused here, although Transmit later accepts it.
    if (!IsLoopback(Data->DestinationAddress) || !(IsZero(Data->StationAddress) || IsLoopback(Data->StationAddress)))
      return EFI_ACCESS_DENIED;
    const int fd = OpenSocket();
    if (fd < 0) return EFI_DEVICE_ERROR;
    // Zero leaves the kernel's default hop limit in force.
    if (Data->HopLimit != 0) {
      const int hops = Data->HopLimit;
      setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    }
    c->fd = fd;
    c->config = *Data;
    c->configured = true;
    return EFI_SUCCESS;
  }

  // Multicast groups, routes and neighbours are not offered: these three calls check This and
  // change nothing.
  static EFI_STATUS EFIAPI Groups(EFI_IP6_PROTOCOL* This, BOOLEAN, EFI_IPv6_ADDRESS*) {
    EnterService("Ip6.Groups", TPL_CALLBACK);
    return ChildOf(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI Routes(EFI_IP6_PROTOCOL* This, BOOLEAN, EFI_IPv6_ADDRESS*, UINT8, EFI_IPv6_ADDRESS*) {
    EnterService("Ip6.Routes", TPL_CALLBACK);
    return ChildOf(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI Neighbors(EFI_IP6_PROTOCOL* This, BOOLEAN, EFI_IPv6_ADDRESS*, EFI_MAC_ADDRESS*, UINT32, BOOLEAN) {
    EnterService("Ip6.Neighbors", TPL_CALLBACK);
    return ChildOf(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }

  // Parameter and state errors are returned without touching the token. Once the send has been
  // tried the call returns success, and the result of the send is in the token's Status.
  static EFI_STATUS EFIAPI Transmit(EFI_IP6_PROTOCOL* This, EFI_IP6_COMPLETION_TOKEN* Token) {
    EnterService("Ip6.Transmit", TPL_CALLBACK);
    Ip6Child* c = ChildOf(This);
    if (!c || !Token || !Token->Event || !Token->Packet.TxData) return EFI_INVALID_PARAMETER;
    if (!c->configured) return EFI_NOT_STARTED;
    const EFI_IP6_TRANSMIT_DATA* tx = Token->Packet.TxData;
    if (tx->FragmentCount == 0 || tx->ExtHdrsLength != 0 || tx->OverrideData != nullptr) return EFI_INVALID_PARAMETER;
    if (!IsZero(tx->DestinationAddress) && !IsLoopback(tx->DestinationAddress)) return EFI_ACCESS_DENIED;
    std::vector<uint8_t> bytes;
    // Joins the fragments into one buffer for sendto. Fragments of 8 and 32 bytes need a
    // DataLength of 40; any other value is refused before anything is sent. A null buffer is
    // accepted only with a length of zero.
    for (UINT32 i = 0; i < tx->FragmentCount; ++i) {
      const auto* f = static_cast<const uint8_t*>(tx->FragmentTable[i].FragmentBuffer);
      if (f == nullptr && tx->FragmentTable[i].FragmentLength != 0) return EFI_INVALID_PARAMETER;
      bytes.insert(bytes.end(), f, f + tx->FragmentTable[i].FragmentLength);
    }
    if (bytes.size() != tx->DataLength) return EFI_INVALID_PARAMETER;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, kLoopback, 16);
    // The kernel fills the ICMPv6 checksum of a raw ICMPv6 socket.
    const ssize_t sent = sendto(c->fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    BenchCalls device;
    // A short send counts as a device error too.
    Complete(Token, sent == ssize_t(bytes.size()) ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Receive(EFI_IP6_PROTOCOL* This, EFI_IP6_COMPLETION_TOKEN* Token) {
    EnterService("Ip6.Receive", TPL_CALLBACK);
    Ip6Child* c = ChildOf(This);
    if (!c || !Token || !Token->Event) return EFI_INVALID_PARAMETER;
    if (!c->configured) return EFI_NOT_STARTED;
    // A token may wait only once. Queued twice, it would be completed twice and its first result
    // overwritten.
    if (std::find(c->receives.begin(), c->receives.end(), Token) != c->receives.end()) return EFI_ACCESS_DENIED;
    c->receives.push_back(Token);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Cancel(EFI_IP6_PROTOCOL* This, EFI_IP6_COMPLETION_TOKEN* Token) {
    EnterService("Ip6.Cancel", TPL_CALLBACK);
    Ip6Child* c = ChildOf(This);
    if (!c) return EFI_INVALID_PARAMETER;
    if (!c->configured) return EFI_NOT_STARTED;
    BenchCalls device;
    // A null token aborts every waiting receive but, unlike Unconfigure, keeps the socket open and
    // the child configured.
    if (Token == nullptr) {
      while (!c->receives.empty()) {
        EFI_IP6_COMPLETION_TOKEN* t = c->receives.front();
        c->receives.pop_front();
        Complete(t, EFI_ABORTED);
      }
      return EFI_SUCCESS;
    }
    // Transmissions complete inside Transmit: only a pending receive can be called off.
    auto it = std::find(c->receives.begin(), c->receives.end(), Token);
    if (it == c->receives.end()) return EFI_NOT_FOUND;
    // Taken out before completion, so Poll can no longer pick the token.
    c->receives.erase(it);
    Complete(Token, EFI_ABORTED);
    return EFI_SUCCESS;
  }

  // One waiting datagram for the oldest receive token, with the header the socket does not
  // give: rebuilt from the sender and the hop limit it arrived with.
  static EFI_STATUS EFIAPI Poll(EFI_IP6_PROTOCOL* This) {
    EnterService("Ip6.Poll", TPL_CALLBACK);
    Ip6Child* c = ChildOf(This);
    if (!c) return EFI_INVALID_PARAMETER;
    if (!c->configured) return EFI_NOT_STARTED;
    // Without a token the socket is not read, so a waiting datagram stays in the kernel's queue
    // for a later Poll.
    if (c->receives.empty()) return EFI_SUCCESS;
    // Large enough for the biggest payload a 16-bit length can describe, so a datagram is not cut
    // short.
    std::vector<uint8_t> data(kMaxDatagram);
    sockaddr_in6 from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{data.data(), data.size()};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // This takes the datagram off the socket for good. If the filter below drops it, or memory
    // runs out, it is lost but the token keeps waiting. A ping to ::1 shows the filter at work:
    // the child's own request (type 128) comes back and is dropped, then the reply (129) is
    // delivered by another Poll. Types below 128 are errors and pass only with AcceptIcmpErrors.
    const ssize_t n = recvmsg(c->fd, &m, 0);
    if (n < 0) return EFI_NOT_READY;
    // Our own requests come back on the same loopback socket: only what the child takes.
    if (n < 1 || (data[0] < 128 && !c->config.AcceptIcmpErrors) || data[0] == ICMP6_ECHO_REQUEST) return EFI_SUCCESS;
    // Stands only if the kernel attached no hop limit.
    int hops = 64;
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h))
      if (h->cmsg_level == IPPROTO_IPV6 && h->cmsg_type == IPV6_HOPLIMIT) std::memcpy(&hops, CMSG_DATA(h), sizeof hops);
    BenchCalls device;
    VOID* block = nullptr;
    if (Bs()->AllocatePool(EfiBootServicesData, sizeof(Delivery) + size_t(n), &block) != EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
    auto* d = static_cast<Delivery*>(block);
    std::memset(d, 0, sizeof *d);
    // The payload follows the struct in the same block, which is why the allocation added n bytes.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(d + 1);
    std::memcpy(bytes, data.data(), size_t(n));
    d->header.Version = 6;
    // Swaps the two bytes into network order. For n = 296 (0x0128) the value is 0x2801, which a
    // little-endian machine stores as 01 28.
    d->header.PayloadLength = uint16_t((n >> 8 & 0xFF) | (n & 0xFF) << 8);
    d->header.NextHeader = kIcmpv6;
    d->header.HopLimit = UINT8(hops);
    std::memcpy(d->header.SourceAddress.Addr, &from.sin6_addr, 16);
    // The socket is bound to ::1, so the destination is known without asking the kernel.
    std::memcpy(d->header.DestinationAddress.Addr, kLoopback, 16);
    d->rx.HeaderLength = sizeof d->header;
    d->rx.Header = &d->header;
    d->rx.DataLength = UINT32(n);
    d->rx.FragmentCount = 1;
    d->rx.FragmentTable[0] = {UINT32(n), bytes};
    // The recycle event must exist before the token completes, since the user may signal it
    // straight away. On failure the block is freed here and the token stays queued.
    if (Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FreeDelivery, d, &d->rx.RecycleSignal) != EFI_SUCCESS) {
      Bs()->FreePool(d);
      return EFI_OUT_OF_RESOURCES;
    }
    // The queue was found non-empty above, so there is a front token. It is removed before its
    // event fires, which lets a notify function queue it again.
    EFI_IP6_COMPLETION_TOKEN* t = c->receives.front();
    c->receives.pop_front();
    t->Packet.RxData = &d->rx;
    Complete(t, EFI_SUCCESS);
    return EFI_SUCCESS;
  }

  // The one interface: "eth0" on the NIC, its address ::1/128.
  static EFI_STATUS EFIAPI GetData(EFI_IP6_CONFIG_PROTOCOL* This, EFI_IP6_CONFIG_DATA_TYPE Type, UINTN* Size, VOID* Data) {
    EnterService("Ip6Config.GetData", TPL_CALLBACK);
    if (This == nullptr || Size == nullptr || Type >= Ip6ConfigDataTypeMaximum) return EFI_INVALID_PARAMETER;
    if (Type != Ip6ConfigDataTypeInterfaceInfo) return EFI_NOT_FOUND;
    // Room for the interface record and the one address placed right behind it. A short or missing
    // buffer gets this size back, so callers can ask first and allocate afterwards.
    const UINTN need = sizeof(EFI_IP6_CONFIG_INTERFACE_INFO) + sizeof(EFI_IP6_ADDRESS_INFO);
    if (*Size < need || Data == nullptr) {
      *Size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    *Size = need;
    auto* info = static_cast<EFI_IP6_CONFIG_INTERFACE_INFO*>(Data);
    std::memset(info, 0, need);
    const char16_t name[] = u"eth0";
    // Copies the terminator as well: five characters, ten bytes.
    std::memcpy(info->Name, name, sizeof name);
    info->IfType = 1;
    info->HwAddressSize = 6;
    auto* address = reinterpret_cast<EFI_IP6_ADDRESS_INFO*>(info + 1);
    std::memcpy(address->Address.Addr, kLoopback, 16);
    address->PrefixLength = 128;
    info->AddressInfoCount = 1;
    // Points into the caller's own buffer, so the record is valid only while it stays at that
    // place.
    info->AddressInfo = address;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetData(EFI_IP6_CONFIG_PROTOCOL* This, EFI_IP6_CONFIG_DATA_TYPE, UINTN, VOID*) {
    EnterService("Ip6Config.SetData", TPL_CALLBACK);
    return This ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
  }
  // Serves as both the register and the unregister call, since neither is supported.
  static EFI_STATUS EFIAPI Notify(EFI_IP6_CONFIG_PROTOCOL* This, EFI_IP6_CONFIG_DATA_TYPE, EFI_EVENT Event) {
    EnterService("Ip6Config.DataNotify", TPL_CALLBACK);
    return This && Event ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }

  // Uninstalling comes first, because it fails while someone still holds the protocol open; the
  // child is then kept intact unless evenIfHeld is set. On success c is freed and must not be used
  // again.
  EFI_STATUS DestroyChildRecord(Ip6Child* c, bool evenIfHeld) {
    EFI_STATUS st = Bs()->UninstallProtocolInterface(c->handle, &EFI_IP6_PROTOCOL_GUID, &c->instance.ip);
    if (EFI_ERROR(st) && !evenIfHeld) return st;
    Unconfigure(c);
    children.erase(std::find_if(children.begin(), children.end(),
                                [c](const std::unique_ptr<Ip6Child>& p) { return p.get() == c; }));
    return EFI_SUCCESS;
  }

  static State* ServiceOf(EFI_SERVICE_BINDING_PROTOCOL* This) {
    return This ? reinterpret_cast<SbInstance*>(This)->owner : nullptr;
  }

  static EFI_STATUS EFIAPI SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
    EnterService("Ip6ServiceBinding.CreateChild", TPL_CALLBACK);
    State* s = ServiceOf(This);
    if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    BenchCalls device;
    auto c = std::make_unique<Ip6Child>();
    c->service = s;
    c->instance.owner = c.get();
    c->instance.ip = EFI_IP6_PROTOCOL{GetModeData, Configure, Groups, Routes, Neighbors, Transmit, Receive, Cancel, Poll};
    // Works on a copy, so the caller's handle is unchanged on failure. A null handle asks for a
    // new one, while an existing one gets the protocol added. If installing fails, the record is
    // freed on return.
    EFI_HANDLE h = *ChildHandle;
    EFI_STATUS st = Bs()->InstallProtocolInterface(&h, &EFI_IP6_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &c->instance.ip);
    if (EFI_ERROR(st)) return st;
    c->handle = h;
    *ChildHandle = h;
    s->children.push_back(std::move(c));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
    EnterService("Ip6ServiceBinding.DestroyChild", TPL_CALLBACK);
    State* s = ServiceOf(This);
    if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& c : s->children) {
      if (c->handle != ChildHandle) continue;
      BenchCalls device;
      // Destroying the record erases it from the vector being walked, so the loop must end here.
      return s->DestroyChildRecord(c.get(), false);
    }
    return EFI_UNSUPPORTED;
  }
};

// Opens and closes a trial socket, so it tests the same steps and privileges that Configure will
// need.
bool Ip6LoopbackService::Available() {
  const int fd = OpenSocket();
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Owners and function tables are filled before installation, because the protocols can be found
// and called from then on.
Ip6LoopbackService::Ip6LoopbackService(EFI_HANDLE controller) : s_(new State()) {
  BenchCalls device;
  s_->controller = controller;
  s_->instance.owner = s_.get();
  s_->instance.sb = EFI_SERVICE_BINDING_PROTOCOL{State::SbCreateChild, State::SbDestroyChild};
  s_->config.owner = s_.get();
  s_->config.config = EFI_IP6_CONFIG_PROTOCOL{State::SetData, State::GetData, State::Notify, State::Notify};
  BootServices()->InstallMultipleProtocolInterfaces(&s_->controller, &EFI_IP6_SERVICE_BINDING_PROTOCOL_GUID,
                                                    &s_->instance.sb, &EFI_IP6_CONFIG_PROTOCOL_GUID, &s_->config.config,
                                                    nullptr);
}

Ip6LoopbackService::~Ip6LoopbackService() {
  // Boot services may be called only while the machine is booted.
  if (!Booted()) return;
  BenchCalls device;
  while (!s_->children.empty()) s_->DestroyChildRecord(s_->children.back().get(), true);
  BootServices()->UninstallMultipleProtocolInterfaces(s_->controller, &EFI_IP6_SERVICE_BINDING_PROTOCOL_GUID,
                                                      &s_->instance.sb, &EFI_IP6_CONFIG_PROTOCOL_GUID,
                                                      &s_->config.config, nullptr);
}

size_t Ip6LoopbackService::LiveChildren() const { return s_->children.size(); }

}  // namespace emu::net
