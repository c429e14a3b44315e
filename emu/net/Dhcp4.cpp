// DHCP for IPv4 (RFC 2131, options RFC 2132): DISCOVER, OFFER, REQUEST, ACK over UDP 68/67,
// framed here and sent through the child's own MNP child.
#include "emu/net/Dhcp4.h"

#include <algorithm>
#include <cstring>

#include "emu/core/Machine.h"
#include "emu/net/MnpChild.h"
#include "support/formats/Wire.h"

namespace emu::net {

// Walks the code, length, data triples and records where each begins; at is the offset of the code
// byte, and repeated codes give separate entries. Code 0 is a single padding byte and 255 ends the
// list, though running out exactly at an option boundary is accepted too. The bytes 53, 1, 2, 255
// give one entry at 0 with length 1. On false, out keeps the options read before the damaged one.
bool ReadDhcpOptions(const uint8_t* area, size_t size, std::vector<DhcpOption>* out) {
  out->clear();
  size_t i = 0;
  while (i < size) {
    const uint8_t code = area[i];
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255) return true;
    // The first test makes the length byte readable before the second uses it. In an area of 4
    // bytes, an option at 1 with length 2 would end at 5 and is refused.
    if (i + 1 >= size || i + 2 + area[i + 1] > size) return false;
    out->push_back(DhcpOption{i, code, area[i + 1]});
    i += 2 + area[i + 1];
  }
  return true;
}

namespace {

constexpr UINT64 kTickPeriod = 1000000;  // 100 ms
constexpr uint64_t kDefaultTries = 4, kDefaultTimeoutNs = 4000000000ull;
// The fixed BOOTP part ends at byte 236, where the 4-byte magic starts, with the options behind
// it. Longer received messages than kMaxMessage are ignored.
constexpr size_t kBootpSize = 236, kMaxMessage = 1024;
constexpr uint32_t kMagic = 0x63825363;

struct Dhcp4Child;

struct Instance {
  EFI_DHCP4_PROTOCOL dhcp;  // first: This is the instance
  Dhcp4Child* owner;
};

// One client with its configuration, exchange and lease. Its address is kept in the instance's
// owner and passed as context of the receive event, so it must not move; the service holds it by
// unique_ptr for that reason.
struct Dhcp4Child {
  Instance instance{};
  Dhcp4Service::State* service = nullptr;
  EFI_HANDLE handle = nullptr, mnpHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = nullptr;
  // rxPosted is true while the network child has the rx token, which must not be posted twice.
  // destroying stops a nested destroy and further receives.
  bool configured = false, destroying = false, rxPosted = false;
  EFI_DHCP4_STATE state = Dhcp4Stopped;
  // The configuration, held in our own storage.
  EFI_DHCP4_CALLBACK callback = nullptr;
  void* callbackContext = nullptr;
  uint32_t discoverTries = 0, requestTries = 0;
  std::vector<uint32_t> discoverTimeouts, requestTimeouts;  // seconds
  std::vector<std::vector<uint8_t>> options;                 // code, length, data
  EFI_EVENT done = nullptr;
  // Replies must carry xid. triesLeft counts the sends still to come in this phase, and tryIndex
  // picks the timeout for the latest one.
  uint32_t xid = 0, triesLeft = 0, tryIndex = 0;
  uint64_t nextNs = 0;
  uint32_t offered = 0, server = 0;
  // GetModeData hands out a pointer into this buffer, so the pointer is good only until the next
  // ACK or the end of the child.
  std::vector<uint8_t> reply;  // EFI_DHCP4_PACKET of the ACK
  uint32_t client = 0, mask = 0, router = 0, lease = 0;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN rx{}, tx{};
};

// The protocol comes first because ServiceOf casts This back to this struct.
struct SbInstance {
  EFI_SERVICE_BINDING_PROTOCOL sb;
  Dhcp4Service::State* owner;
};

// The Internet checksum: big-endian 16-bit words are added, the carries folded back in, and the
// sum inverted. The bytes FF FF 00 02 add up to 0x10001, fold to 0x0002 and give 0xFFFD. An odd
// last byte counts as the high half of a word.
uint16_t Sum16(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) s += uint32_t(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(~s);
}

}  // namespace

struct Dhcp4Service::State {
  SbInstance instance{};
  EFI_HANDLE controller = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL* mnpBinding = nullptr;
  std::vector<std::unique_ptr<Dhcp4Child>> children;
  EFI_EVENT timer = nullptr;
  Dhcp4Counters counters;
  uint32_t nextXid = 0x5a3c0000;

  EFI_BOOT_SERVICES* Bs() const { return BootServices(); }

  // The network child can vanish before this one. Comparing the protocol now on the handle with
  // the saved pointer tells whether that pointer may still be called.
  bool LinkUp(Dhcp4Child* c) const {
    VOID* p = nullptr;
    return c->mnp && Bs()->HandleProtocol(c->mnpHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &p) == EFI_SUCCESS &&
           p == c->mnp;
  }
  // Needs a live network child; callers check LinkUp first or run from its receive event.
  Mac OurMac(Dhcp4Child* c) const {
    EFI_SIMPLE_NETWORK_MODE mode{};
    c->mnp->GetModeData(c->mnp, nullptr, &mode);
    Mac m;
    std::memcpy(m.data(), mode.CurrentAddress.Addr, 6);
    return m;
  }

  // One BOOTREQUEST of message type `type`, broadcast from 0.0.0.0:68 to 255.255.255.255:67.
  void Send(Dhcp4Child* c, uint8_t type) {
    if (!LinkUp(c)) return;
    const Mac us = OurMac(c);
    std::vector<uint8_t> m(kBootpSize, 0);
    // A BOOTREQUEST on Ethernet with 6-byte hardware addresses.
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    formats::PutBe32(&m[4], c->xid);
    m[10] = 0x80;  // broadcast: we cannot take unicast before we hold the address
    std::memcpy(&m[28], us.data(), 6);
    // The magic, then option 53 with the message type: 1 for DISCOVER, 3 for REQUEST.
    m.insert(m.end(), {0x63, 0x82, 0x53, 0x63, 53, 1, type});
    // Client identifier of 7 bytes: hardware type 1 and the MAC address.
    m.insert(m.end(), {61, 7, 1});
    m.insert(m.end(), us.begin(), us.end());
    // A REQUEST names the address offered (option 50) and the server chosen (option 54), each with
    // its highest byte first.
    if (type == 3) {
      m.insert(m.end(), {50, 4});
      for (int i = 3; i >= 0; --i) m.push_back(uint8_t(c->offered >> (8 * i)));
      m.insert(m.end(), {54, 4});
      for (int i = 3; i >= 0; --i) m.push_back(uint8_t(c->server >> (8 * i)));
    }
    // Options this function writes itself are skipped, or the message would carry them twice.
    for (const auto& o : c->options)
      if (o[0] != 53 && o[0] != 50 && o[0] != 54 && o[0] != 61) m.insert(m.end(), o.begin(), o.end());
    // The end mark, followed by zeros up to 300 bytes, the traditional BOOTP minimum.
    m.push_back(255);
    while (m.size() < 300) m.push_back(0);
    // Room for a 20-byte IPv4 header and an 8-byte UDP header. The source address stays zero, and
    // so does the UDP checksum, which in IPv4 means none was computed. A 300-byte message gives an
    // IPv4 length of 328 and a UDP length of 308.
    std::vector<uint8_t> f(28);
    f[0] = 0x45;
    formats::PutBe16(&f[2], uint16_t(28 + m.size()));
    f[8] = 64;
    f[9] = 17;
    std::memset(&f[16], 0xFF, 4);
    // Computed last among the IPv4 fields, with its own two bytes still zero, as the checksum
    // requires.
    formats::PutBe16(&f[10], Sum16(f.data(), 20));
    formats::PutBe16(&f[20], 68);
    formats::PutBe16(&f[22], 67);
    formats::PutBe16(&f[24], uint16_t(8 + m.size()));
    f.insert(f.end(), m.begin(), m.end());
    EFI_MAC_ADDRESS dst{}, src{};
    std::memcpy(dst.Addr, kBroadcast.data(), 6);
    std::memcpy(src.Addr, us.data(), 6);
    // With the header length left at zero, the network child builds the Ethernet header from the
    // addresses and protocol type given here.
    EFI_MANAGED_NETWORK_TRANSMIT_DATA tx{};
    tx.DestinationAddress = &dst;
    tx.SourceAddress = &src;
    tx.ProtocolType = formats::kEtherTypeIpv4;
    tx.DataLength = UINT32(f.size());
    tx.FragmentCount = 1;
    tx.FragmentTable[0] = EFI_MANAGED_NETWORK_FRAGMENT_DATA{UINT32(f.size()), f.data()};
    c->tx.Packet.TxData = &tx;
    // Only sends the network child accepted are counted. The token's pointer is cleared afterwards
    // because it refers to locals of this call.
    if (c->mnp->Transmit(c->mnp, &c->tx) == EFI_SUCCESS) ++(type == 1 ? counters.discovers : counters.requests);
    c->tx.Packet.TxData = nullptr;
  }

  // Past its end the table repeats its last entry: with 1 and 2 seconds, index 5 still gives 2
  // seconds.
  uint64_t TimeoutNs(const std::vector<uint32_t>& table, uint32_t index) const {
    if (table.empty()) return kDefaultTimeoutNs;
    return uint64_t(table[std::min<size_t>(index, table.size() - 1)]) * 1000000000ull;
  }

  // Enters Selecting or Requesting with a fresh set of tries and sends the first message, which
  // itself uses up one try. A count of 0 takes the defaults: one send here and three from Tick, 4
  // s apart, giving up about 16 s after the start.
  void Phase(Dhcp4Child* c, EFI_DHCP4_STATE state, uint8_t type) {
    c->state = state;
    c->tryIndex = 0;
    const uint32_t tries = type == 1 ? c->discoverTries : c->requestTries;
    c->triesLeft = tries ? tries : uint32_t(kDefaultTries);
    c->nextNs = NowNs() + TimeoutNs(type == 1 ? c->discoverTimeouts : c->requestTimeouts, 0);
    --c->triesLeft;
    Send(c, type);
  }

  // Sets the state before signalling, so the waiter sees the result. The event is forgotten first,
  // which lets its notification start a new exchange without losing the new event.
  void Finish(Dhcp4Child* c, EFI_DHCP4_STATE state) {
    c->state = state;
    if (c->done) {
      EFI_EVENT e = c->done;
      c->done = nullptr;
      Bs()->SignalEvent(e);
    }
  }

  // The EFI_DHCP4_PACKET of a received message (BOOTP and options).
  static std::vector<uint8_t> PacketOf(const uint8_t* m, size_t n) {
    // Two 32-bit fields, Size and Length, come before the message. Short messages get a zero tail
    // up to 241 bytes, but Length keeps the received size: 240 bytes give Size 241 and Length 240.
    std::vector<uint8_t> p(8 + std::max(n, kBootpSize + 5));
    const uint32_t size = uint32_t(p.size() - 8), length = uint32_t(n);
    std::memcpy(&p[0], &size, 4);
    std::memcpy(&p[4], &length, 4);
    std::memcpy(&p[8], m, n);
    return p;
  }

  // Only EFI_NOT_READY counts as a refusal; a missing callback or any other status means go on.
  // The answer is used for offers alone.
  bool Callback(Dhcp4Child* c, EFI_DHCP4_EVENT event, std::vector<uint8_t>& packet) {
    if (c->callback == nullptr) return true;
    EFI_DHCP4_PACKET* replaced = nullptr;
    return c->callback(&c->instance.dhcp, c->callbackContext, c->state, event,
                       reinterpret_cast<EFI_DHCP4_PACKET*>(packet.data()), &replaced) != EFI_NOT_READY;
  }

  // Takes one IPv4 packet from the network child and moves the exchange along if it is a
  // well-formed DHCP reply to this client. Whatever fails a check is dropped silently, and Tick's
  // timeout then leads to a resend.
  void Handle(Dhcp4Child* c, const uint8_t* frame, size_t size) {
    if (size < 20 || (frame[0] >> 4) != 4 || frame[9] != 17) return;
    const size_t ihl = size_t(frame[0] & 15) * 4;
    // The IPv4 length cuts off Ethernet padding, and the received size bounds a length that claims
    // too much.
    const size_t total = std::min<size_t>(size, formats::GetBe16(&frame[2]));
    // The sizes are tested before the UDP destination port is read at offset 2 behind the IPv4
    // header.
    if (ihl < 20 || total < ihl + 8 || formats::GetBe16(&frame[ihl + 2]) != 68) return;
    const uint8_t* m = frame + ihl + 8;
    const size_t n = std::min<size_t>(total - ihl - 8, formats::GetBe16(&frame[ihl + 4]) - size_t(8));
    if (n < kBootpSize + 4 || n > kMaxMessage || m[0] != 2 || formats::GetBe32(&m[4]) != c->xid) return;
    // Replies may be broadcast, so the hardware address in the message must be ours as well as the
    // xid.
    if (std::memcmp(&m[28], OurMac(c).data(), 6) != 0 || formats::GetBe32(&m[kBootpSize]) != kMagic) return;
    std::vector<DhcpOption> opts;
    const uint8_t* area = m + kBootpSize + 4;
    if (!ReadDhcpOptions(area, n - kBootpSize - 4, &opts)) return;
    uint8_t type = 0;
    uint32_t server = 0, mask = 0, router = 0, lease = 0;
    // Each value is read only when the option has the expected length. Of several router addresses
    // the first is kept; for the other options a later duplicate wins.
    for (const DhcpOption& o : opts) {
      const uint8_t* d = area + o.at + 2;
      if (o.code == 53 && o.length == 1) type = d[0];
      if (o.code == 54 && o.length == 4) server = formats::GetBe32(d);
      if (o.code == 1 && o.length == 4) mask = formats::GetBe32(d);
      if (o.code == 3 && o.length >= 4 && router == 0) router = formats::GetBe32(d);
      if (o.code == 51 && o.length == 4) lease = formats::GetBe32(d);
    }
    std::vector<uint8_t> packet = PacketOf(m, n);
    if (c->state == Dhcp4Selecting && type == 2) {
      if (!Callback(c, Dhcp4RcvdOffer, packet)) return;  // passed over: wait for another
      // The offered address is at byte 16 of the message, and it is stored with its server before
      // Phase, because the REQUEST sent there names both.
      c->offered = formats::GetBe32(&m[16]);
      c->server = server;
      Phase(c, Dhcp4Requesting, 3);
    } else if (c->state == Dhcp4Requesting && (type == 5 || type == 6) && (server == 0 || server == c->server)) {
      // A refusal restarts discovery with fresh tries under the same xid. Replies naming another
      // server never get here, while one that names none is accepted.
      if (type == 6) {
        Callback(c, Dhcp4RcvdNak, packet);
        Phase(c, Dhcp4Selecting, 1);
        return;
      }
      ++counters.acks;
      // The lease is stored before Finish, so whoever wakes on the event can read it at once. The
      // callback before it still sees the state Requesting.
      c->client = formats::GetBe32(&m[16]);
      c->mask = mask;
      c->router = router;
      c->lease = lease;
      c->reply = std::move(packet);
      Callback(c, Dhcp4RcvdAck, c->reply);
      Finish(c, Dhcp4Bound);
    }
  }

  // Does nothing when the token is already out, the child is not configured or is going away, or
  // the network child is gone, so callers need not check.
  void PostReceive(Dhcp4Child* c) {
    if (c->rxPosted || !c->configured || c->destroying || !LinkUp(c)) return;
    c->rx.Status = EFI_NOT_READY;
    c->rx.Packet.RxData = nullptr;
    // Set before the call because Received clears it; setting it afterwards could overwrite a
    // completion that came during Receive.
    c->rxPosted = true;
    if (EFI_ERROR(c->mnp->Receive(c->mnp, &c->rx))) c->rxPosted = false;
  }

  // Runs when the rx token completes. The packet belongs to the network child, so it is recycled
  // only after Handle has finished with it, and the token is posted again last.
  static VOID EFIAPI Received(EFI_EVENT, VOID* context) {
    BenchCalls device;
    auto* c = static_cast<Dhcp4Child*>(context);
    State* s = c->service;
    c->rxPosted = false;
    // A token that came back without a packet is not posted again here; a later Configure does
    // that.
    if (c->rx.Status != EFI_SUCCESS || c->rx.Packet.RxData == nullptr) return;
    EFI_MANAGED_NETWORK_RECEIVE_DATA* rx = c->rx.Packet.RxData;
    s->Handle(c, static_cast<const uint8_t*>(rx->PacketData), rx->DataLength);
    s->Bs()->SignalEvent(rx->RecycleEvent);
    s->PostReceive(c);
  }

  // One timer serves all children. For each one in an exchange whose deadline has passed, it
  // either resends the current message or gives up when no tries remain.
  static VOID EFIAPI Tick(EFI_EVENT, VOID* context) {
    BenchCalls device;
    auto* s = static_cast<State*>(context);
    const uint64_t now = NowNs();
    for (auto& child : s->children) {
      Dhcp4Child* c = child.get();
      if ((c->state != Dhcp4Selecting && c->state != Dhcp4Requesting) || c->nextNs > now) continue;
      // Reached only after the last send has had its full timeout as well.
      if (c->triesLeft == 0) {
        s->Finish(c, Dhcp4Init);  // no lease: the caller sees Init in the mode data
        continue;
      }
      --c->triesLeft;
      // Raised before the timeout is looked up, so each resend moves on to the next table entry.
      ++c->tryIndex;
      const bool discover = c->state == Dhcp4Selecting;
      c->nextNs = now + s->TimeoutNs(discover ? c->discoverTimeouts : c->requestTimeouts, c->tryIndex);
      s->Send(c, discover ? 1 : 3);
    }
    // Run after the loop, because a deferred call could add or remove children and upset the
    // iteration.
    RunDeferredCalls();
  }

  // Also used while destroying, when the network child may already be gone; hence the LinkUp test
  // before resetting it.
  void Unconfigure(Dhcp4Child* c) {
    if (c->configured && LinkUp(c)) c->mnp->Configure(c->mnp, nullptr);
    c->configured = false;
    c->callback = nullptr;
    c->options.clear();
    c->discoverTimeouts.clear();
    c->requestTimeouts.clear();
    c->state = Dhcp4Stopped;
    c->done = nullptr;
  }

  // Removes the protocol first and frees the child only once that worked. With evenIfHeld, which
  // the service's destructor uses, the child goes even if the uninstall failed.
  EFI_STATUS DestroyChildRecord(Dhcp4Child* c, bool evenIfHeld) {
    if (c->destroying) return EFI_SUCCESS;
    // Set before the uninstall, since a driver stopped by it may ask to destroy this same child
    // again; that nested call then returns success at once. It is taken back if the child
    // survives.
    c->destroying = true;
    // A driver holding the child BY_DRIVER is stopped by this uninstall first.
    EFI_STATUS st = Bs()->UninstallProtocolInterface(c->handle, &EFI_DHCP4_PROTOCOL_GUID, &c->instance.dhcp);
    if (EFI_ERROR(st) && !evenIfHeld) {
      c->destroying = false;
      return st;
    }
    BenchCalls device;
    Unconfigure(c);
    // Unconfigure has reset the network child by now, which gives up the outstanding tokens before
    // their events are closed.
    Bs()->CloseEvent(c->rx.Event);
    Bs()->CloseEvent(c->tx.Event);
    if (LinkUp(c)) mnpBinding->DestroyChild(mnpBinding, c->mnpHandle);
    // This frees c, so nothing below may touch it.
    children.erase(std::find_if(children.begin(), children.end(),
                                [c](const std::unique_ptr<Dhcp4Child>& p) { return p.get() == c; }));
    ++counters.childrenDestroyed;
    return EFI_SUCCESS;
  }
};

namespace {

using Service = Dhcp4Service::State;

Dhcp4Child* ChildOf(EFI_DHCP4_PROTOCOL* This) { return This ? reinterpret_cast<Instance*>(This)->owner : nullptr; }

// Highest byte first: 0x0A4D0002 becomes 10.77.0.2.
EFI_IPv4_ADDRESS Be(uint32_t v) { return EFI_IPv4_ADDRESS{{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}}; }

EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_MODE_DATA* Mode) {
  EnterService("Dhcp4.GetModeData", TPL_CALLBACK);
  Dhcp4Child* c = ChildOf(This);
  if (!c || !Mode) return EFI_INVALID_PARAMETER;
  BenchCalls device;
  // Cleared first, so the address and lease fields read as zero unless the child is Bound.
  std::memset(Mode, 0, sizeof *Mode);
  Mode->State = c->state;
  Mode->ConfigData.DiscoverTryCount = c->discoverTries;
  Mode->ConfigData.RequestTryCount = c->requestTries;
  Mode->ConfigData.Dhcp4Callback = c->callback;
  Mode->ConfigData.CallbackContext = c->callbackContext;
  // The option list is not handed out: its storage is the child's, and a caller that
  // configures again passes its own.
  if (c->mnp) {
    EFI_SIMPLE_NETWORK_MODE m{};
    c->mnp->GetModeData(c->mnp, nullptr, &m);
    Mode->ClientMacAddress = m.CurrentAddress;
  }
  if (c->state == Dhcp4Bound) {
    Mode->ClientAddress = Be(c->client);
    Mode->ServerAddress = Be(c->server);
    Mode->RouterAddress = Be(c->router);
    Mode->SubnetMask = Be(c->mask);
    Mode->LeaseTime = c->lease;
    Mode->ReplyPacket = reinterpret_cast<EFI_DHCP4_PACKET*>(c->reply.data());
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_CONFIG_DATA* Config) {
  EnterService("Dhcp4.Configure", TPL_CALLBACK);
  Dhcp4Child* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  // Settings cannot change while an exchange is using them.
  if (c->state != Dhcp4Stopped && c->state != Dhcp4Init && c->state != Dhcp4Bound) return EFI_ACCESS_DENIED;
  Service* s = c->service;
  BenchCalls device;
  if (Config == nullptr) {
    s->Unconfigure(c);
    return EFI_SUCCESS;
  }
  // A count without its table is rejected here, before the tables are copied below.
  if ((Config->DiscoverTryCount && !Config->DiscoverTimeout) || (Config->RequestTryCount && !Config->RequestTimeout) ||
      (Config->OptionCount && !Config->OptionList))
    return EFI_INVALID_PARAMETER;
  if (!s->LinkUp(c)) return EFI_DEVICE_ERROR;
  // The network child is set up once, for IPv4 sent to us or broadcast; a repeated Configure keeps
  // that setup.
  if (!c->configured) {
    EFI_MANAGED_NETWORK_CONFIG_DATA mc{};
    mc.ProtocolTypeFilter = formats::kEtherTypeIpv4;
    mc.EnableUnicastReceive = TRUE;
    mc.EnableBroadcastReceive = TRUE;
    mc.FlushQueuesOnReset = TRUE;
    if (EFI_STATUS st = c->mnp->Configure(c->mnp, &mc); EFI_ERROR(st)) return st;
  }
  c->discoverTries = Config->DiscoverTryCount;
  c->requestTries = Config->RequestTryCount;
  c->discoverTimeouts.assign(Config->DiscoverTimeout, Config->DiscoverTimeout + Config->DiscoverTryCount);
  c->requestTimeouts.assign(Config->RequestTimeout, Config->RequestTimeout + Config->RequestTryCount);
  c->callback = Config->Dhcp4Callback;
  c->callbackContext = Config->CallbackContext;
  c->options.clear();
  for (UINT32 i = 0; i < Config->OptionCount; ++i) {
    const EFI_DHCP4_PACKET_OPTION* o = Config->OptionList[i];
    if (o == nullptr) return EFI_INVALID_PARAMETER;
    // Copied as code, length and data, ready for Send to append, so the caller's list need not
    // outlive this call.
    std::vector<uint8_t> bytes{o->OpCode, o->Length};
    bytes.insert(bytes.end(), o->Data, o->Data + o->Length);
    c->options.push_back(std::move(bytes));
  }
  c->configured = true;
  // A Bound child stays Bound and must be stopped or reset before Start accepts it again.
  if (c->state == Dhcp4Stopped) c->state = Dhcp4Init;
  s->PostReceive(c);
  return EFI_SUCCESS;
}

// Begins a new exchange under its own xid, which makes late replies to an earlier one fail the
// check in Handle.
EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL* This, EFI_EVENT CompletionEvent) {
  EnterService("Dhcp4.Start", TPL_CALLBACK);
  Dhcp4Child* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  if (c->state != Dhcp4Init && c->state != Dhcp4Stopped) return EFI_ALREADY_STARTED;
  Service* s = c->service;
  {
    BenchCalls device;
    c->xid = s->nextXid++;
    c->done = CompletionEvent;
    s->Phase(c, Dhcp4Selecting, 1);
  }
  if (CompletionEvent) return EFI_SUCCESS;
  // Without an event the call waits for the end of the exchange.
  while (c->state == Dhcp4Selecting || c->state == Dhcp4Requesting) s->Bs()->Stall(10000);
  // The wait also ends when the tries run out or Stop is called, and both are reported as a
  // timeout.
  return c->state == Dhcp4Bound ? EFI_SUCCESS : EFI_TIMEOUT;
}

// Keeps the configuration, so Start may follow directly. Replies that still arrive match neither
// waiting state and are ignored.
EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL* This) {
  EnterService("Dhcp4.Stop", TPL_CALLBACK);
  Dhcp4Child* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  c->done = nullptr;
  c->state = Dhcp4Stopped;
  return EFI_SUCCESS;
}

// Renewal, release and raw exchanges are not offered by the bench's client.
EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL*, BOOLEAN, EFI_EVENT) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_PACKET*, UINT32, UINT8*, UINT32, EFI_DHCP4_PACKET_OPTION**,
                        EFI_DHCP4_PACKET**) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL*, VOID*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* Packet, UINT32* OptionCount,
                        EFI_DHCP4_PACKET_OPTION** List) {
  EnterService("Dhcp4.Parse", TPL_CALLBACK);
  if (!ChildOf(This) || !Packet || !OptionCount) return EFI_INVALID_PARAMETER;
  // The length must cover the fixed part and the magic, or the subtraction below would wrap
  // around.
  if (Packet->Size < Packet->Length || Packet->Length < kBootpSize + 4 ||
      formats::GetBe32(reinterpret_cast<const uint8_t*>(&Packet->Dhcp4.Magik)) != kMagic)
    return EFI_INVALID_PARAMETER;
  std::vector<DhcpOption> opts;
  if (!ReadDhcpOptions(Packet->Dhcp4.Option, Packet->Length - kBootpSize - 4, &opts)) return EFI_INVALID_PARAMETER;
  // With no list or too small a count the caller learns the number needed and calls again. The
  // entries filled in below point into the caller's packet and last only as long as it does.
  if (*OptionCount < opts.size() || List == nullptr) {
    *OptionCount = UINT32(opts.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < opts.size(); ++i)
    List[i] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(Packet->Dhcp4.Option + opts[i].at);
  *OptionCount = UINT32(opts.size());
  return EFI_SUCCESS;
}

Service* ServiceOf(EFI_SERVICE_BINDING_PROTOCOL* This) {
  return This ? reinterpret_cast<SbInstance*>(This)->owner : nullptr;
}

EFI_STATUS EFIAPI SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  EnterService("Dhcp4ServiceBinding.CreateChild", TPL_CALLBACK);
  Service* s = ServiceOf(This);
  if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  BenchCalls device;
  auto c = std::make_unique<Dhcp4Child>();
  c->service = s;
  c->instance.owner = c.get();
  c->instance.dhcp.GetModeData = GetModeData;
  c->instance.dhcp.Configure = Configure;
  c->instance.dhcp.Start = Start;
  c->instance.dhcp.RenewRebind = RenewRebind;
  c->instance.dhcp.Release = Release;
  c->instance.dhcp.Stop = Stop;
  c->instance.dhcp.Build = Build;
  c->instance.dhcp.TransmitReceive = TransmitReceive;
  c->instance.dhcp.Parse = Parse;
  // If this fails, the unique_ptr frees the record and the service never lists it. On success the
  // later move into children leaves the record's address unchanged.
  EFI_STATUS st =
      AttachMnpChild(s, c.get(), Service::Received, &EFI_DHCP4_PROTOCOL_GUID, &c->instance.dhcp, ChildHandle);
  if (EFI_ERROR(st)) return st;
  s->children.push_back(std::move(c));
  ++s->counters.childrenCreated;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  EnterService("Dhcp4ServiceBinding.DestroyChild", TPL_CALLBACK);
  Service* s = ServiceOf(This);
  if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return DestroyChildOf(s, ChildHandle);
}

}  // namespace

Dhcp4Service::Dhcp4Service(EFI_HANDLE controller) : s_(new State()) {
  BenchCalls device;
  EFI_BOOT_SERVICES* bs = BootServices();
  s_->controller = controller;
  s_->instance.owner = s_.get();
  s_->instance.sb = EFI_SERVICE_BINDING_PROTOCOL{SbCreateChild, SbDestroyChild};
  // Mixing in the current time varies the first xid between services.
  s_->nextXid ^= uint32_t(NowNs());
  bs->InstallProtocolInterface(&s_->controller, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               &s_->instance.sb);
  bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, State::Tick, s_.get(), &s_->timer);
  bs->SetTimer(s_->timer, TimerPeriodic, kTickPeriod);
}

Dhcp4Service::~Dhcp4Service() {
  if (!Booted()) return;
  BenchCalls device;
  EFI_BOOT_SERVICES* bs = BootServices();
  // The timer goes first, so Tick cannot run over the children while they are being removed. The
  // service binding goes last.
  bs->CloseEvent(s_->timer);
  while (!s_->children.empty()) s_->DestroyChildRecord(s_->children.back().get(), true);
  bs->UninstallProtocolInterface(s_->controller, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &s_->instance.sb);
}

const Dhcp4Counters& Dhcp4Service::Counters() const { return s_->counters; }
size_t Dhcp4Service::LiveChildren() const { return s_->children.size(); }

}  // namespace emu::net
