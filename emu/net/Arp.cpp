// ARP for IPv4 over Ethernet (RFC 826): a cache per NIC, resolutions per child with retries,
// and replies for every configured child's station address.
#include "emu/net/Arp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/net/MnpChild.h"
#include "support/formats/Wire.h"

namespace emu::net {

// Checks everything before writing, so *out is untouched when the result is false.
bool ReadArpMessage(const uint8_t* payload, size_t size, ArpMessage* out) {
  auto* a = formats::WireAt<formats::ArpPacket>(formats::ByteView(payload, size), 0);
  if (a == nullptr || a->HardwareType.Get() != formats::kArpHardwareEthernet ||
      a->ProtocolType.Get() != formats::kEtherTypeIpv4 || a->HardwareLength != 6 || a->ProtocolLength != 4)
    return false;
  const uint16_t op = a->Operation.Get();
  if (op != formats::kArpRequest && op != formats::kArpReply) return false;
  out->operation = op;
  std::memcpy(out->senderMac.data(), a->SenderHardware, 6);
  std::memcpy(out->targetMac.data(), a->TargetHardware, 6);
  out->senderIp = formats::GetBe32(a->SenderProtocol);
  out->targetIp = formats::GetBe32(a->TargetProtocol);
  return true;
}

namespace {

constexpr UINT64 kTickPeriod = 1000000;  // 100 ms in 100 ns units
// Nanoseconds per 100 ns unit: protocol time-outs come in those units, while deadlines here are
// kept in nanoseconds.
constexpr uint64_t k100ns = 100;

struct ArpChild;

struct ArpInstance {
  EFI_ARP_PROTOCOL arp;  // first: This is the instance
  ArpChild* owner;
};

// A caller to notify. hw is the caller's own buffer, written when the resolution finishes, so it
// has to stay valid until the event is signalled or cancelled.
struct Waiter {
  EFI_EVENT event;
  uint8_t* hw;
};

// One address being resolved for one child. ArpRequest keeps at most one per address, so later
// callers join its waiters. sendsLeft counts the repeats still to go after the first request, and
// nextNs is when Tick next acts on it.
struct Pending {
  uint32_t ip;
  std::vector<Waiter> waiters;
  uint32_t sendsLeft;
  uint64_t nextNs;
};

// One consumer of the service, with its own MNP child, station address and resolutions. Records
// are held by unique_ptr because instance.owner and the receive callback refer to them by address.
struct ArpChild {
  ArpInstance instance{};
  ArpService::State* service = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_HANDLE mnpHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = nullptr;
  bool configured = false;
  bool destroying = false;
  uint32_t station = 0;
  uint32_t retryCount = 0;
  uint64_t retryNs = 0, entryNs = 0;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN rx{};
  // True while rx is handed to MNP, so that the one token is not posted twice.
  bool rxPosted = false;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN tx{};
  std::vector<Pending> pending;
};

// sb has to stay first: ServiceOf casts the protocol pointer straight to this record.
struct SbInstance {
  EFI_SERVICE_BINDING_PROTOCOL sb;
  ArpService::State* owner;
};

// What is known about one address, shared by the children of a NIC. A deny entry makes ArpRequest
// refuse the address instead of resolving it.
struct CacheEntry {
  uint32_t ip;
  Mac mac;
  uint64_t expiresNs;  // 0: static
  bool deny;
};

}  // namespace

// State per NIC. The cache is common to the children, so what one learns, adds or deletes changes
// the answers the others get, while resolutions belong to the child that asked.
struct ArpService::State {
  SbInstance instance{};
  EFI_HANDLE controller = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL* mnpBinding = nullptr;
  std::vector<std::unique_ptr<ArpChild>> children;
  std::vector<CacheEntry> cache;
  EFI_EVENT timer = nullptr;
  ArpCounters counters;

  EFI_BOOT_SERVICES* Bs() const { return BootServices(); }

  // The MNP service may have gone first (its children with it): then there is no link.
  bool LinkUp(ArpChild* c) const {
    VOID* p = nullptr;
    // The pointer is compared as well, so a different MNP instance on the same handle does not
    // pass for this child's link.
    return c->mnp && Bs()->HandleProtocol(c->mnpHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &p) == EFI_SUCCESS && p == c->mnp;
  }

  // Needs a live link, since it calls through c->mnp. The address is read afresh for each frame,
  // so a changed station address is picked up.
  Mac OurMac(ArpChild* c) const {
    EFI_SIMPLE_NETWORK_MODE mode{};
    c->mnp->GetModeData(c->mnp, nullptr, &mode);
    Mac m;
    std::memcpy(m.data(), mode.CurrentAddress.Addr, 6);
    return m;
  }

  // Expired entries are removed here, when they are next looked up, rather than by the timer. The
  // returned pointer refers into the vector and is good only until the cache next changes.
  CacheEntry* Cached(uint32_t ip) {
    const uint64_t now = NowNs();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->ip != ip) continue;
      if (it->expiresNs != 0 && it->expiresNs <= now) {
        cache.erase(it);
        return nullptr;
      }
      return &*it;
    }
    return nullptr;
  }

  // An existing timed entry takes the new MAC and a fresh lifetime whatever addIfAbsent says; the
  // flag only decides whether an unknown address gets in. Address 0 is ignored because a host
  // probing for a free address sends it as its sender.
  void Learn(ArpChild* c, uint32_t ip, const Mac& mac, bool addIfAbsent) {
    if (ip == 0) return;
    CacheEntry* e = Cached(ip);
    if (e == nullptr) {
      if (addIfAbsent) cache.push_back(CacheEntry{ip, mac, NowNs() + c->entryNs, false});
      return;
    }
    if (e->expiresNs == 0) return;  // entries added without a time-out stay as added
    e->mac = mac;
    e->expiresNs = NowNs() + c->entryNs;
  }

  // Failure is not reported: without a link or on a transmit error the frame is just not counted.
  // Resolutions rely on Tick to repeat the request or give up.
  void Send(ArpChild* c, uint16_t op, const Mac& dstMac, const Mac& targetMac, uint32_t targetIp) {
    if (!LinkUp(c)) return;
    const Mac us = OurMac(c);
    formats::ArpPacket p{};
    p.HardwareType.Set(formats::kArpHardwareEthernet);
    p.ProtocolType.Set(formats::kEtherTypeIpv4);
    p.HardwareLength = 6;
    p.ProtocolLength = 4;
    p.Operation.Set(op);
    std::memcpy(p.SenderHardware, us.data(), 6);
    formats::PutBe32(p.SenderProtocol, c->station);
    std::memcpy(p.TargetHardware, targetMac.data(), 6);
    formats::PutBe32(p.TargetProtocol, targetIp);
    EFI_MAC_ADDRESS dst{}, src{};
    std::memcpy(dst.Addr, dstMac.data(), 6);
    std::memcpy(src.Addr, us.data(), 6);
    // The header length stays 0, which leaves MNP to build the Ethernet header from the two
    // addresses and ProtocolType.
    EFI_MANAGED_NETWORK_TRANSMIT_DATA tx{};
    tx.DestinationAddress = &dst;
    tx.SourceAddress = &src;
    tx.ProtocolType = formats::kEtherTypeArp;
    tx.DataLength = sizeof p;
    tx.FragmentCount = 1;
    tx.FragmentTable[0] = EFI_MANAGED_NETWORK_FRAGMENT_DATA{UINT32(sizeof p), &p};
    c->tx.Packet.TxData = &tx;
    if (c->mnp->Transmit(c->mnp, &c->tx) == EFI_SUCCESS)
      ++(op == formats::kArpRequest ? counters.requestsSent : counters.repliesSent);
    // tx and what it points at live on this stack frame, so the token must not keep the pointer.
    c->tx.Packet.TxData = nullptr;
  }

  // Signals every waiter of the resolution and drops it; mac NULL: it failed.
  void Finish(ArpChild* c, size_t index, const Mac* mac) {
    // Moved out and erased before any event is signalled, so a notify function that starts or
    // cancels resolutions cannot disturb the list being walked. Later indexes shift down by one.
    Pending p = std::move(c->pending[index]);
    c->pending.erase(c->pending.begin() + ptrdiff_t(index));
    for (const Waiter& w : p.waiters) {
      if (mac) std::memcpy(w.hw, mac->data(), 6);
      else std::memset(w.hw, 0, 6);
      Bs()->SignalEvent(w.event);
    }
  }

  // Takes in the sender's mapping, completes a resolution waiting for it, then answers if asked.
  // The operation is not checked for the first two, so a request from the awaited host resolves it
  // just as a reply would.
  void Handle(ArpChild* c, const ArpMessage& m) {
    const bool forUs = c->station != 0 && m.targetIp == c->station;
    Learn(c, m.senderIp, m.senderMac, forUs);
    for (size_t i = 0; i < c->pending.size(); ++i) {
      if (c->pending[i].ip != m.senderIp) continue;
      // A resolved address is cached even if the message was aimed at another station. This
      // precedes Finish, so a waiter that asks again from its event finds the entry.
      Learn(c, m.senderIp, m.senderMac, true);
      Finish(c, i, &m.senderMac);
      break;
    }
    if (forUs && m.operation == formats::kArpRequest) Send(c, formats::kArpReply, m.senderMac, m.senderMac, m.senderIp);
  }

  void PostReceive(ArpChild* c) {
    // Makes the call harmless to repeat: a receive is posted only for a configured, living child
    // with a link and no token outstanding.
    if (c->rxPosted || !c->configured || c->destroying || !LinkUp(c)) return;
    c->rx.Status = EFI_NOT_READY;
    c->rx.Packet.RxData = nullptr;
    c->rxPosted = true;  // the completion may run inside Receive
    if (EFI_ERROR(c->mnp->Receive(c->mnp, &c->rx))) c->rxPosted = false;
  }

  // Completion of the receive token: parses the frame, acts on it, gives the buffer back and posts
  // the token again, which keeps reception going.
  static VOID EFIAPI Received(EFI_EVENT, VOID* context) {
    BenchCalls device;
    auto* c = static_cast<ArpChild*>(context);
    State* s = c->service;
    c->rxPosted = false;
    // A receive that ended in error stops the chain here instead of posting again; the next
    // ArpConfigure with data restarts it.
    if (c->rx.Status != EFI_SUCCESS || c->rx.Packet.RxData == nullptr) return;
    EFI_MANAGED_NETWORK_RECEIVE_DATA* rx = c->rx.Packet.RxData;
    ArpMessage m;
    if (ReadArpMessage(static_cast<const uint8_t*>(rx->PacketData), rx->DataLength, &m)) s->Handle(c, m);
    // The packet memory belongs to MNP and may be reused after this signal. Handle works on the
    // copy in m, so nothing needs the buffer any longer.
    s->Bs()->SignalEvent(rx->RecycleEvent);
    s->PostReceive(c);
  }

  // Drives retries and failures for the children's resolutions. Deadlines are noticed only on a
  // tick, so a retry can be up to about one period late.
  static VOID EFIAPI Tick(EFI_EVENT, VOID* context) {
    BenchCalls device;
    auto* s = static_cast<State*>(context);
    const uint64_t now = NowNs();
    for (auto& c : s->children) {
      for (size_t i = 0; i < c->pending.size();) {
        Pending& p = c->pending[i];
        if (p.nextNs > now) {
          ++i;
          continue;
        }
        // With 3 retries 1 s apart, ArpRequest sends at 0 s and ticks send at 1, 2 and 3 s; at 4 s
        // nothing is left and the waiters are told of the failure. The index stays put because
        // Finish erased this element.
        if (p.sendsLeft == 0) {
          s->Finish(c.get(), i, nullptr);
          continue;
        }
        // Counted whether or not the frame goes out, so a resolution with no link still ends and
        // its waiters are still signalled.
        --p.sendsLeft;
        p.nextNs = now + c->retryNs;
        s->Send(c.get(), formats::kArpRequest, kBroadcast, Mac{}, p.ip);
        ++i;
      }
    }
    RunDeferredCalls();
  }

  // Cancels the waiters that match (ip 0 and event NULL: all); true when any did.
  bool CancelWaiters(ArpChild* c, const uint32_t* ip, EFI_EVENT event) {
    bool any = false;
    for (size_t i = 0; i < c->pending.size();) {
      Pending& p = c->pending[i];
      if (ip && p.ip != *ip) {
        ++i;
        continue;
      }
      std::vector<Waiter> keep;
      for (const Waiter& w : p.waiters) {
        if (event && w.event != event) {
          keep.push_back(w);
          continue;
        }
        any = true;
        Bs()->SignalEvent(w.event);  // the MAC stays zero
      }
      p.waiters = std::move(keep);
      // When only an event was given, a resolution left without waiters keeps running and can
      // still fill the cache. Cancelling by address, or cancelling everything, drops it.
      if (p.waiters.empty() && (ip || !event)) {
        c->pending.erase(c->pending.begin() + ptrdiff_t(i));
        continue;
      }
      ++i;
    }
    return any;
  }

  // Returns the child to its unconfigured state: waiters are signalled first, then MNP is stopped.
  // The cache is left alone because other children use it.
  void Unconfigure(ArpChild* c) {
    CancelWaiters(c, nullptr, nullptr);
    c->pending.clear();
    if (c->configured && LinkUp(c)) c->mnp->Configure(c->mnp, nullptr);  // aborts the receive
    c->configured = false;
    c->station = 0;
  }

  // Removes a child in reverse order of its making. The uninstall comes first because it can be
  // refused; unless evenIfHeld is set, the child then stays fully usable. On success c is freed,
  // so callers must not touch it afterwards.
  EFI_STATUS DestroyChildRecord(ArpChild* c, bool evenIfHeld) {
    if (c->destroying) return EFI_SUCCESS;  // a holder's Stop, called by the uninstall below
    c->destroying = true;
    // A driver holding the child BY_DRIVER is stopped by this uninstall first.
    EFI_STATUS st = Bs()->UninstallProtocolInterface(c->handle, &EFI_ARP_PROTOCOL_GUID, &c->instance.arp);
    if (EFI_ERROR(st) && !evenIfHeld) {
      c->destroying = false;
      return st;
    }
    BenchCalls device;
    // Has to precede closing the events, since aborting the receive completes a token that still
    // names rx.Event.
    Unconfigure(c);
    Bs()->CloseEvent(c->rx.Event);
    Bs()->CloseEvent(c->tx.Event);
    if (LinkUp(c)) mnpBinding->DestroyChild(mnpBinding, c->mnpHandle);
    children.erase(std::find_if(children.begin(), children.end(), [c](const std::unique_ptr<ArpChild>& p) { return p.get() == c; }));
    ++counters.childrenDestroyed;
    return EFI_SUCCESS;
  }
};

namespace {

using Service = ArpService::State;

// The cast relies on arp being the first member of ArpInstance. A null This gives null, which the
// callers turn into EFI_INVALID_PARAMETER.
ArpChild* ChildOf(EFI_ARP_PROTOCOL* This) { return This ? reinterpret_cast<ArpInstance*>(This)->owner : nullptr; }

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL* This, EFI_ARP_CONFIG_DATA* ConfigData) {
  EnterService("Arp.Configure", TPL_CALLBACK);
  ArpChild* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  Service* s = c->service;
  BenchCalls device;
  if (ConfigData == nullptr) {
    s->Unconfigure(c);
    return EFI_SUCCESS;
  }
  if (ConfigData->SwAddressLength == 0 || ConfigData->StationAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (ConfigData->SwAddressType != formats::kEtherTypeIpv4 || ConfigData->SwAddressLength != 4) return EFI_UNSUPPORTED;
  const uint32_t station = formats::GetBe32(static_cast<const uint8_t*>(ConfigData->StationAddress));
  // A configured child cannot switch address directly; it has to be reset with null ConfigData
  // first. Calling again with the same address is allowed and updates the time-outs.
  if (c->configured && station != c->station) return EFI_ACCESS_DENIED;
  if (!s->LinkUp(c)) return EFI_DEVICE_ERROR;
  // MNP is set up only on the first configuration. If it refuses, the child's fields are still
  // untouched and it stays unconfigured.
  if (!c->configured) {
    EFI_MANAGED_NETWORK_CONFIG_DATA mc{};
    mc.ProtocolTypeFilter = formats::kEtherTypeArp;
    mc.EnableUnicastReceive = TRUE;
    mc.EnableBroadcastReceive = TRUE;
    mc.FlushQueuesOnReset = TRUE;
    if (EFI_STATUS st = c->mnp->Configure(c->mnp, &mc); EFI_ERROR(st)) return st;
  }
  c->station = station;
  c->retryCount = ConfigData->RetryCount ? ConfigData->RetryCount : ArpService::kDefaultRetryCount;
  // For example, a RetryTimeOut of 5000000 units becomes 500000000 ns, or half a second.
  c->retryNs = (ConfigData->RetryTimeOut ? ConfigData->RetryTimeOut : ArpService::kDefaultRetryTimeOut) * k100ns;
  c->entryNs = (ConfigData->EntryTimeOut ? ConfigData->EntryTimeOut : ArpService::kDefaultEntryTimeOut) * k100ns;
  c->configured = true;
  s->PostReceive(c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL* This, BOOLEAN DenyFlag, VOID* TargetSwAddress, VOID* TargetHwAddress,
                         UINT32 TimeoutValue, BOOLEAN Overwrite) {
  EnterService("Arp.Add", TPL_CALLBACK);
  ArpChild* c = ChildOf(This);
  if (!c || (TargetSwAddress == nullptr && TargetHwAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  if (TargetSwAddress == nullptr) return EFI_UNSUPPORTED;  // deny entries by hardware address: not kept
  Service* s = c->service;
  const uint32_t ip = formats::GetBe32(static_cast<const uint8_t*>(TargetSwAddress));
  // Cached has already discarded an expired entry, so only a live one needs Overwrite. The old
  // entry is erased rather than left beside the new one, which keeps one entry per address.
  if (CacheEntry* e = s->Cached(ip)) {
    if (!Overwrite) return EFI_ACCESS_DENIED;
    s->cache.erase(s->cache.begin() + (e - s->cache.data()));
  }
  // TimeoutValue 0 makes the entry static: Learn will not alter it and ArpFlush keeps it. A value
  // of 600000000 lasts 60 s.
  CacheEntry e{ip, Mac{}, TimeoutValue ? NowNs() + uint64_t(TimeoutValue) * k100ns : 0, DenyFlag != FALSE};
  if (TargetHwAddress) std::memcpy(e.mac.data(), TargetHwAddress, 6);
  s->cache.push_back(e);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL* This, BOOLEAN, VOID*, UINT32*, UINT32*, EFI_ARP_FIND_DATA**, BOOLEAN) {
  EnterService("Arp.Find", TPL_CALLBACK);
  ArpChild* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  return EFI_UNSUPPORTED;
}

// Removes matching entries whether static or timed, by IP address or by MAC; a null AddressBuffer
// matches the whole cache. Several IP addresses sharing one MAC go together.
EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL* This, BOOLEAN BySwAddress, VOID* AddressBuffer) {
  EnterService("Arp.Delete", TPL_CALLBACK);
  ArpChild* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  auto& cache = c->service->cache;
  const size_t before = cache.size();
  cache.erase(std::remove_if(cache.begin(), cache.end(),
                             [&](const CacheEntry& e) {
                               if (AddressBuffer == nullptr) return true;
                               if (BySwAddress) return e.ip == formats::GetBe32(static_cast<const uint8_t*>(AddressBuffer));
                               return std::memcmp(e.mac.data(), AddressBuffer, 6) == 0;
                             }),
              cache.end());
  return cache.size() != before ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Unlike ArpDelete with a null address, this spares static entries. A cache holding nothing else
// gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL* This) {
  EnterService("Arp.Flush", TPL_CALLBACK);
  ArpChild* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  auto& cache = c->service->cache;
  const size_t before = cache.size();
  cache.erase(std::remove_if(cache.begin(), cache.end(), [](const CacheEntry& e) { return e.expiresNs != 0; }), cache.end());
  return cache.size() != before ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Answers at once from the cache, or starts or joins a resolution and returns EFI_NOT_READY. In
// that case TargetHwAddress is filled later, by Finish, just before ResolvedEvent is signalled.
EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL* This, VOID* TargetSwAddress, EFI_EVENT ResolvedEvent,
                             VOID* TargetHwAddress) {
  EnterService("Arp.Request", TPL_CALLBACK);
  ArpChild* c = ChildOf(This);
  if (!c || TargetHwAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  Service* s = c->service;
  BenchCalls device;
  if (TargetSwAddress == nullptr) {  // the broadcast address
    std::memcpy(TargetHwAddress, kBroadcast.data(), 6);
    return EFI_SUCCESS;
  }
  const uint32_t ip = formats::GetBe32(static_cast<const uint8_t*>(TargetSwAddress));
  if (CacheEntry* e = s->Cached(ip)) {
    if (e->deny) return EFI_ACCESS_DENIED;
    std::memcpy(TargetHwAddress, e->mac.data(), 6);
    return EFI_SUCCESS;
  }
  auto it = std::find_if(c->pending.begin(), c->pending.end(), [ip](const Pending& p) { return p.ip == ip; });
  // Only the first request for an address sends a frame. Later ones share the running resolution
  // and its remaining retries, so joining late means a shorter wait before failure.
  if (it == c->pending.end()) {
    c->pending.push_back(Pending{ip, {}, c->retryCount, NowNs() + c->retryNs});
    it = c->pending.end() - 1;
    s->Send(c, formats::kArpRequest, kBroadcast, Mac{}, ip);
  }
  // Without an event there is nobody to notify, but the resolution still runs and caches its
  // result, so the caller can simply ask again.
  if (ResolvedEvent) it->waiters.push_back(Waiter{ResolvedEvent, static_cast<uint8_t*>(TargetHwAddress)});
  return EFI_NOT_READY;
}

// An address with an event cancels that one wait, an event alone cancels it for whatever address,
// and neither cancels all of the child's waits. An address without an event is rejected.
EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL* This, VOID* TargetSwAddress, EFI_EVENT ResolvedEvent) {
  EnterService("Arp.Cancel", TPL_CALLBACK);
  ArpChild* c = ChildOf(This);
  if (!c || (TargetSwAddress != nullptr && ResolvedEvent == nullptr)) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  BenchCalls device;
  uint32_t ip = TargetSwAddress ? formats::GetBe32(static_cast<const uint8_t*>(TargetSwAddress)) : 0;
  return c->service->CancelWaiters(c, TargetSwAddress ? &ip : nullptr, ResolvedEvent) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

Service* ServiceOf(EFI_SERVICE_BINDING_PROTOCOL* This) { return This ? reinterpret_cast<SbInstance*>(This)->owner : nullptr; }

EFI_STATUS EFIAPI SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  EnterService("ArpServiceBinding.CreateChild", TPL_CALLBACK);
  Service* s = ServiceOf(This);
  if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  BenchCalls device;
  auto c = std::make_unique<ArpChild>();
  c->service = s;
  // Set before the protocol is installed, because ChildOf reads it on each call.
  c->instance.owner = c.get();
  c->instance.arp = EFI_ARP_PROTOCOL{ArpConfigure, ArpAdd, ArpFind, ArpDelete, ArpFlush, ArpRequest, ArpCancel};
  EFI_STATUS st = AttachMnpChild(s, c.get(), Service::Received, &EFI_ARP_PROTOCOL_GUID, &c->instance.arp, ChildHandle);
  if (EFI_ERROR(st)) return st;
  // The child joins the list only after attaching worked; on failure the unique_ptr frees it and
  // no counter moves.
  s->children.push_back(std::move(c));
  ++s->counters.childrenCreated;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  EnterService("ArpServiceBinding.DestroyChild", TPL_CALLBACK);
  Service* s = ServiceOf(This);
  if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return DestroyChildOf(s, ChildHandle);
}

}  // namespace

// Looks up the MNP binding before publishing its own, since children are built on it. The timer
// comes last and gets the State's address, which holds because the service cannot be copied.
ArpService::ArpService(EFI_HANDLE controller) : s_(new State()) {
  BenchCalls device;
  EFI_BOOT_SERVICES* bs = BootServices();
  s_->controller = controller;
  s_->instance.owner = s_.get();
  s_->instance.sb = EFI_SERVICE_BINDING_PROTOCOL{SbCreateChild, SbDestroyChild};
  bs->HandleProtocol(controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                     reinterpret_cast<VOID**>(&s_->mnpBinding));
  bs->InstallProtocolInterface(&s_->controller, &EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               &s_->instance.sb);
  bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, State::Tick, s_.get(), &s_->timer);
  bs->SetTimer(s_->timer, TimerPeriodic, kTickPeriod);
}

ArpService::~ArpService() {
  // Once boot services are gone there is nothing to uninstall or close; the state's memory is
  // still freed by s_.
  if (!Booted()) return;
  BenchCalls device;
  EFI_BOOT_SERVICES* bs = BootServices();
  // Stops Tick before the children it walks are taken apart.
  bs->CloseEvent(s_->timer);
  while (!s_->children.empty()) s_->DestroyChildRecord(s_->children.back().get(), true);
  bs->UninstallProtocolInterface(s_->controller, &EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID, &s_->instance.sb);
}

const ArpCounters& ArpService::Counters() const { return s_->counters; }
size_t ArpService::LiveChildren() const { return s_->children.size(); }
// Counts addresses per child, not waiters: two requests by one child for the same address count
// once, while two children asking for it count twice.
size_t ArpService::PendingResolutions() const {
  size_t n = 0;
  for (auto& c : s_->children) n += c->pending.size();
  return n;
}

}  // namespace emu::net
