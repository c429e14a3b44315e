// The managed-network service binding and its children over one SNP: per-child filters and
// receive queues, synchronous transmit, receive tokens completed by Poll or a background timer.
#include <algorithm>
#include <cstring>
#include <string>

#include "emu/core/Machine.h"
#include "emu/net/Net.h"
#include "support/formats/Wire.h"

namespace emu::net {

namespace {

// Bounds the frames held for one child while it has no token posted. Offer drops the oldest to
// admit a new one, so a child that stops receiving costs at most 64 frame copies.
constexpr size_t kChildQueue = 64;
constexpr uint32_t kHeader = sizeof(formats::EthernetHeader);
constexpr UINT64 kPollPeriod = 100000;  // 10 ms in 100 ns units

struct Child;

// What a caller's This really points to. ChildOf casts the protocol pointer straight to this
// struct, which works only while mnp stays the first member.
struct ChildInstance {
  EFI_MANAGED_NETWORK_PROTOCOL mnp;  // first: This is the instance
  Child* owner;
};

// One delivered frame with the receive data that describes it. The pointers in rx lead into frame,
// so the two must live and die together. It is made by Deliver, marked by RecycleNotify and freed
// by Reap, or by the service's destructor if the receiver never recycles it.
struct RxWrap {
  EFI_MANAGED_NETWORK_RECEIVE_DATA rx{};
  Frame frame;
  bool recycled = false;
  uint64_t* recycledCount = nullptr;
};

// One child's state. Frames wait in rxFrames and receive tokens in rxTokens, and Deliver pairs
// them off oldest first. State holds children by unique_ptr, so the address given out through
// instance stays valid when the vector grows.
struct Child {
  ChildInstance instance{};
  ManagedNetworkService::State* service = nullptr;
  EFI_HANDLE handle = nullptr;
  bool configured = false;
  // Set while DestroyChildRecord is uninstalling the protocol, so a nested destroy of the same
  // child returns at once instead of freeing it under the outer call.
  bool destroying = false;
  EFI_MANAGED_NETWORK_CONFIG_DATA config{};
  std::vector<Mac> groups;
  // The tokens belong to the callers and are only pointed to here, so each has to stay alive until
  // it is completed or aborted.
  std::deque<EFI_MANAGED_NETWORK_COMPLETION_TOKEN*> rxTokens;
  struct Queued {
    Frame frame;
    bool broadcast, multicast, promiscuous;
  };
  std::deque<Queued> rxFrames;
};

// The binding's counterpart of ChildInstance: ServiceOf casts This back to it, so sb must remain
// the first member.
struct SbInstance {
  EFI_SERVICE_BINDING_PROTOCOL sb;
  ManagedNetworkService::State* owner;
};

bool IsBroadcast(const uint8_t* m) { return std::all_of(m, m + 6, [](uint8_t b) { return b == 0xFF; }); }

}  // namespace

// Shared by the binding, its children and the timer. PollAll is the main path: Reap frees recycled
// wrappers, Offer copies each frame to the children that want it, and Deliver hands queued frames
// to tokens.
struct ManagedNetworkService::State {
  SbInstance instance{};
  EFI_HANDLE controller = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
  std::vector<std::unique_ptr<Child>> children;
  std::vector<RxWrap*> wraps;  // delivered, not yet reaped
  EFI_EVENT timer = nullptr;
  // Guards PollAll against re-entry, as a completion's notify function may itself call Poll.
  bool polling = false;
  ManagedNetworkCounters counters;
  // One failure requested through FailCall. The countdown is the number of matching calls still to
  // come, including the one that fails.
  struct Failure {
    std::string member;
    unsigned countdown;
    EFI_STATUS status;
  };
  std::vector<Failure> failures;

  // The status a test asked this call to fail with, or EFI_SUCCESS.
  EFI_STATUS Injected(const char* member) {
    // Matches by member name and counts down. With a countdown of 3, two calls pass (3 to 2, 2 to
    // 1) and the third reaches 0, returns the status and removes the entry, so each request fires
    // once. The scan stops there, so later entries for the same member do not count that call.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->member != member || --it->countdown > 0) continue;
      const EFI_STATUS st = it->status;
      failures.erase(it);
      return st;
    }
    return EFI_SUCCESS;
  }

  EFI_BOOT_SERVICES* Bs() const { return BootServices(); }

  // Takes the SNP from stopped to started to initialized. The state is read again after Start
  // because the mode structure is live, so one call can make both steps, and an interface that is
  // already initialized is left alone.
  EFI_STATUS BringUp() {
    EFI_SIMPLE_NETWORK_MODE* m = snp->Mode;
    if (m->State == EfiSimpleNetworkStopped) {
      if (EFI_ERROR(snp->Start(snp))) return EFI_DEVICE_ERROR;
    }
    if (m->State == EfiSimpleNetworkStarted) {
      if (EFI_ERROR(snp->Initialize(snp, 0, 0))) return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }

  // The SNP filters are the union of what the configured children want.
  EFI_STATUS ApplyFilters() {
    // Filters can't be set before the SNP is initialized. That is not an error here: Configure
    // brings the SNP up before it calls this.
    if (snp->Mode->State != EfiSimpleNetworkInitialized) return EFI_SUCCESS;
    uint32_t enable = 0;
    std::vector<EFI_MAC_ADDRESS> mcast;
    for (auto& c : children) {
      if (!c->configured) continue;
      if (c->config.EnableUnicastReceive) enable |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
      if (c->config.EnableBroadcastReceive) enable |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
      if (c->config.EnablePromiscuousReceive) enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
      for (const Mac& g : c->groups) {
        EFI_MAC_ADDRESS a{};
        std::memcpy(a.Addr, g.data(), 6);
        // Two children may join the same group, and it should take one slot in the hardware list,
        // not two.
        if (std::none_of(mcast.begin(), mcast.end(), [&](const EFI_MAC_ADDRESS& x) { return std::memcmp(x.Addr, a.Addr, 6) == 0; }))
          mcast.push_back(a);
      }
    }
    // With room for 2 groups and 3 distinct ones joined, the list is dropped and all multicast is
    // let in. Offer still checks each child's own groups, so children see no extra frames.
    if (mcast.size() > snp->Mode->MaxMCastFilterCount) {
      enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;  // more groups than slots
      mcast.clear();
    } else if (!mcast.empty()) {
      enable |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
    }
    // Only bits the interface supports may be passed. The rest of the mask goes in as the disable
    // set, so filters no child wants any more are switched off: mask 0x1F with enable 0x05
    // disables 0x1A. An empty group list also asks for a reset of the multicast filter.
    enable &= snp->Mode->ReceiveFilterMask;
    return snp->ReceiveFilters(snp, enable, snp->Mode->ReceiveFilterMask & ~enable, mcast.empty() ? TRUE : FALSE,
                               mcast.size(), mcast.empty() ? nullptr : mcast.data());
  }

  // The status is stored before the signal because the event's notify function may run inside
  // SignalEvent and read it.
  void Complete(EFI_MANAGED_NETWORK_COMPLETION_TOKEN* token, EFI_STATUS status) {
    token->Status = status;
    Bs()->SignalEvent(token->Event);
  }

  // Each token leaves the queue before it is completed, so a notify function that calls back into
  // this child no longer finds it pending. Frames not yet delivered are discarded as well.
  void AbortAll(Child* c) {
    while (!c->rxTokens.empty()) {
      auto* t = c->rxTokens.front();
      c->rxTokens.pop_front();
      Complete(t, EFI_ABORTED);
    }
    c->rxFrames.clear();
  }

  // Frees the wrappers whose receivers have signalled the recycle event. After that the receive
  // data and its frame are gone, so a receiver must not touch them once it has signalled. Wrappers
  // not yet recycled are kept, however long that takes.
  void Reap() {
    for (auto it = wraps.begin(); it != wraps.end();) {
      if (!(*it)->recycled) {
        ++it;
        continue;
      }
      Bs()->CloseEvent((*it)->rx.RecycleEvent);
      delete *it;
      it = wraps.erase(it);
    }
  }

  static VOID EFIAPI RecycleNotify(EFI_EVENT, VOID* context) {
    auto* w = static_cast<RxWrap*>(context);
    // A second signal of the same event must not count the frame twice.
    if (!w->recycled) ++*w->recycledCount;
    w->recycled = true;  // freed at the next poll: an event is not closed inside its own notify
  }

  // Pairs tokens with frames until either queue is empty, and tells whether it completed a token.
  // Called from PollAll after new frames arrive and from MnpReceive when a new token may meet a
  // frame already waiting.
  bool Deliver(Child* c) {
    bool any = false;
    while (!c->rxTokens.empty() && !c->rxFrames.empty()) {
      auto* token = c->rxTokens.front();
      c->rxTokens.pop_front();
      // Owned through wraps from the push below until Reap or the destructor deletes it. It is
      // allocated on its own so that rx and the event's context keep a fixed address.
      auto* w = new RxWrap();
      w->recycledCount = &counters.framesRecycled;
      Child::Queued q = std::move(c->rxFrames.front());
      c->rxFrames.pop_front();
      w->frame = std::move(q.frame);
      // Taken after the move, so the pointers set below lead into the wrapper's own buffer and not
      // the queue entry's.
      uint8_t* f = w->frame.data();
      EFI_MANAGED_NETWORK_RECEIVE_DATA& rx = w->rx;
      {
        BenchCalls device;  // the event is the service's, whoever's call delivers the frame
        Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, w, &rx.RecycleEvent);
      }
      // The lengths split the whole frame: one of 60 bytes gives 14 of header and 46 of data. The
      // subtraction can't wrap, since PollAll offers no frame shorter than the header.
      rx.PacketLength = UINT32(w->frame.size());
      rx.HeaderLength = kHeader;
      rx.AddressLength = 6;
      rx.DataLength = UINT32(w->frame.size() - kHeader);
      rx.BroadcastFlag = q.broadcast;
      rx.MulticastFlag = q.multicast;
      rx.PromiscuousFlag = q.promiscuous;
      auto* eth = reinterpret_cast<const formats::EthernetHeader*>(f);
      rx.ProtocolType = eth->Type();
      rx.DestinationAddress = f + offsetof(formats::EthernetHeader, Destination);
      rx.SourceAddress = f + offsetof(formats::EthernetHeader, Source);
      rx.MediaHeader = f;
      rx.PacketData = f + kHeader;
      // The wrapper is recorded and the token filled in before Complete, because the receiver's
      // notify function may read the data and signal the recycle event straight away.
      wraps.push_back(w);
      token->Packet.RxData = &rx;
      ++counters.framesDelivered;
      Complete(token, EFI_SUCCESS);
      any = true;
    }
    return any;
  }

  // Sorts one frame into the queues of the configured children that want it. Each gets its own
  // copy, so one child's recycling doesn't affect another's data.
  void Offer(const Frame& f) {
    auto* eth = formats::WireAt<formats::EthernetHeader>(formats::ByteView(f.data(), f.size()), 0);
    if (eth == nullptr) return;
    const uint8_t* dst = eth->Destination;
    const uint16_t type = eth->Type();
    const bool bcast = IsBroadcast(dst);
    // The lowest bit of the first byte marks a group address. Broadcast has that bit set too (0xFF
    // & 1 is 1), so it is ruled out first.
    const bool mcast = !bcast && (dst[0] & 1);
    const bool unicastToUs = !bcast && !mcast && std::memcmp(dst, snp->Mode->CurrentAddress.Addr, 6) == 0;
    for (auto& c : children) {
      if (!c->configured) continue;
      const EFI_MANAGED_NETWORK_CONFIG_DATA& k = c->config;
      // A filter of 0 takes all types. This test comes before the address tests, so even a
      // promiscuous child gets no frames outside its filter.
      if (k.ProtocolTypeFilter != 0 && k.ProtocolTypeFilter != type) continue;
      bool wanted = false;
      if (bcast)
        wanted = k.EnableBroadcastReceive;
      else if (mcast)
        wanted = k.EnableMulticastReceive &&
                 std::any_of(c->groups.begin(), c->groups.end(), [&](const Mac& g) { return std::memcmp(g.data(), dst, 6) == 0; });
      else
        wanted = unicastToUs && k.EnableUnicastReceive;
      // Set only when the frame got in for no other reason. A broadcast wanted by a promiscuous
      // child is therefore flagged as broadcast but not as promiscuous.
      const bool promiscuous = !wanted && k.EnablePromiscuousReceive;
      if (!wanted && !promiscuous) continue;
      if (c->rxFrames.size() >= kChildQueue) c->rxFrames.pop_front();  // the oldest goes
      c->rxFrames.push_back(Child::Queued{f, bcast, mcast, promiscuous});
    }
  }

  // Frames from SNP to the children's queues, then queued frames to their tokens.
  bool PollAll() {
    // A nested call reports no progress and leaves the work to the poll already running.
    if (polling) return false;
    polling = true;
    Reap();
    bool any = false;
    if (snp->Mode->State == EfiSimpleNetworkInitialized) {
      // Room for the largest regular frame, such as 1500 + 14 = 1514 bytes. The buffer is reused
      // on each round, so Offer is given a copy cut to the size received.
      Frame f(size_t(snp->Mode->MaxPacketSize) + snp->Mode->MediaHeaderSize);
      for (;;) {
        // Receive overwrites size with the frame's length, so it is reset to the full buffer each
        // time round.
        UINTN size = f.size();
        EFI_STATUS s = snp->Receive(snp, nullptr, &size, f.data(), nullptr, nullptr, nullptr);
        if (s == EFI_BUFFER_TOO_SMALL) {  // a giant: take it off the NIC and drop it
          Frame big(size);
          snp->Receive(snp, nullptr, &size, big.data(), nullptr, nullptr, nullptr);
          continue;
        }
        if (EFI_ERROR(s)) break;
        if (size >= kHeader) Offer(Frame(f.begin(), f.begin() + long(size)));
        any = true;
      }
    }
    // Deliver stands on the left so that it runs for each child; with any first, the short circuit
    // would skip the rest after one success.
    for (auto& c : children) any = Deliver(c.get()) || any;
    // Cleared before the deferred calls run, so that one of them may poll again.
    polling = false;
    RunDeferredCalls();  // what the completions queued
    return any;
  }

  static VOID EFIAPI TimerNotify(EFI_EVENT, VOID* context) {
    auto* s = static_cast<State*>(context);
    // One child that allows background polling is enough, and the poll then serves them all. If
    // each configured child has disabled it, frames move from the SNP only on an explicit Poll.
    bool wanted = std::any_of(s->children.begin(), s->children.end(),
                              [](const std::unique_ptr<Child>& c) { return c->configured && !c->config.DisableBackgroundPolling; });
    if (wanted) s->PollAll();
  }

  Child* Find(EFI_HANDLE handle) {
    for (auto& c : children)
      if (c->handle == handle) return c.get();
    return nullptr;
  }

  // Uninstalling first: a child some driver still holds open stays as it is, unless the
  // service itself is going.
  EFI_STATUS DestroyChildRecord(Child* c, bool evenIfHeld) {
    // The holder's Stop, run by the uninstall, may destroy the child itself: that is this call.
    if (c->destroying) return EFI_SUCCESS;
    // Must be set before the uninstall, which can lead back here through the holder's Stop. If the
    // uninstall is refused it is cleared again, so a later attempt can go through.
    c->destroying = true;
    EFI_STATUS st = Bs()->UninstallProtocolInterface(c->handle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &c->instance.mnp);
    if (EFI_ERROR(st) && !evenIfHeld) {
      c->destroying = false;
      return st;
    }
    // The waiting tokens are aborted while the child still exists. The erase then frees c, so
    // nothing below may use it, and ApplyFilters runs last to work out the union without this
    // child.
    AbortAll(c);
    children.erase(std::find_if(children.begin(), children.end(), [c](const std::unique_ptr<Child>& p) { return p.get() == c; }));
    ++counters.childrenDestroyed;
    ApplyFilters();
    return EFI_SUCCESS;
  }
};

namespace {

using Service = ManagedNetworkService::State;

// Undoes the layout set up in SbCreateChild. A null This gives a null child, which the callers
// turn into EFI_INVALID_PARAMETER.
Child* ChildOf(EFI_MANAGED_NETWORK_PROTOCOL* This) { return This ? reinterpret_cast<ChildInstance*>(This)->owner : nullptr; }

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE* SnpModeData) {
  EnterService("ManagedNetwork.GetModeData", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (c)
    if (EFI_STATUS injected = c->service->Injected("GetModeData")) return injected;
  if (!c) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = c->service->snp;
  // The cable as it is now: SNP tells it through GetStatus.
  if (SnpModeData && snp->Mode->State == EfiSimpleNetworkInitialized) snp->GetStatus(snp, nullptr, nullptr);
  if (SnpModeData) *SnpModeData = *snp->Mode;
  if (MnpConfigData) *MnpConfigData = c->config;
  // An unconfigured child still gets both structures filled in; the status alone tells the caller
  // that the configuration isn't active.
  return c->configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData) {
  EnterService("ManagedNetwork.Configure", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (c)
    if (EFI_STATUS injected = c->service->Injected("Configure")) return injected;
  if (!c) return EFI_INVALID_PARAMETER;
  Service* s = c->service;
  // A null configuration resets the child: tokens are aborted, groups and settings dropped, and
  // the shared filters narrowed to what the other children need.
  if (MnpConfigData == nullptr) {
    s->AbortAll(c);
    c->groups.clear();
    c->configured = false;
    c->config = EFI_MANAGED_NETWORK_CONFIG_DATA{};
    s->ApplyFilters();
    return EFI_SUCCESS;
  }
  if (MnpConfigData->EnableReceiveTimestamps) return EFI_UNSUPPORTED;
  if (EFI_STATUS st = s->BringUp()) return st;
  // Only a reconfiguration with the flush flag drops what is queued. Without it, pending tokens
  // and frames carry over to the new settings.
  if (c->configured && MnpConfigData->FlushQueuesOnReset) s->AbortAll(c);
  c->config = *MnpConfigData;
  c->configured = true;
  // Groups joined under the old settings would otherwise still reach the SNP filters, as
  // ApplyFilters looks at the list and not at this flag.
  if (!c->config.EnableMulticastReceive) c->groups.clear();
  return EFI_ERROR(s->ApplyFilters()) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS* IpAddress,
                                  EFI_MAC_ADDRESS* MacAddress) {
  EnterService("ManagedNetwork.McastIpToMac", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (c)
    if (EFI_STATUS injected = c->service->Injected("McastIpToMac")) return injected;
  if (!c || IpAddress == nullptr || MacAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = c->service->snp;
  return snp->MCastIpToMac(snp, Ipv6Flag, IpAddress, MacAddress);
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS* MacAddress) {
  EnterService("ManagedNetwork.Groups", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (c)
    if (EFI_STATUS injected = c->service->Injected("Groups")) return injected;
  if (!c || (JoinFlag && MacAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (MacAddress && (MacAddress->Addr[0] & 1) == 0) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  if (!c->config.EnableMulticastReceive) return EFI_INVALID_PARAMETER;
  // A null address gets this far only when leaving, and means leave all groups.
  if (MacAddress == nullptr) {
    c->groups.clear();
  } else {
    Mac m;
    std::memcpy(m.data(), MacAddress->Addr, 6);
    auto it = std::find(c->groups.begin(), c->groups.end(), m);
    if (JoinFlag) {
      if (it != c->groups.end()) return EFI_ALREADY_STARTED;
      c->groups.push_back(m);
    } else {
      if (it == c->groups.end()) return EFI_NOT_FOUND;
      c->groups.erase(it);
    }
  }
  return EFI_ERROR(c->service->ApplyFilters()) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
  EnterService("ManagedNetwork.Transmit", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (!c || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA* tx = Token->Packet.TxData;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = c->service->snp;
  // DataLength excludes the media header, so it is compared with MaxPacketSize alone.
  if (tx->FragmentCount == 0 || tx->DataLength > snp->Mode->MaxPacketSize) return EFI_INVALID_PARAMETER;
  if (tx->HeaderLength != 0 && tx->HeaderLength != snp->Mode->MediaHeaderSize) return EFI_INVALID_PARAMETER;
  if (tx->HeaderLength == 0 && tx->DestinationAddress == nullptr) return EFI_INVALID_PARAMETER;
  // Summed in 64 bits, so large 32-bit fragment lengths can't wrap round to a total that matches.
  uint64_t total = 0;
  for (UINT16 i = 0; i < tx->FragmentCount; ++i) {
    if (tx->FragmentTable[i].FragmentLength == 0 || tx->FragmentTable[i].FragmentBuffer == nullptr)
      return EFI_INVALID_PARAMETER;
    total += tx->FragmentTable[i].FragmentLength;
  }
  // The fragments must hold exactly the header, if the caller supplies one, plus the data: 14 + 46
  // needs 60 bytes in all. This also fixes the size of the copy below.
  if (total != uint64_t(tx->HeaderLength) + tx->DataLength) return EFI_INVALID_PARAMETER;

  // With no header from the caller, space is left in front for the SNP to build one from the
  // addresses and type. So 46 bytes of data start at offset 14 of a 60-byte buffer.
  const uint32_t room = tx->HeaderLength == 0 ? kHeader : 0;
  std::vector<uint8_t> frame(room + total);
  size_t at = room;
  for (UINT16 i = 0; i < tx->FragmentCount; ++i) {
    std::memcpy(frame.data() + at, tx->FragmentTable[i].FragmentBuffer, tx->FragmentTable[i].FragmentLength);
    at += tx->FragmentTable[i].FragmentLength;
  }
  UINT16 type = tx->ProtocolType;
  EFI_STATUS s = room != 0 ? snp->Transmit(snp, kHeader, frame.size(), frame.data(), tx->SourceAddress,
                                           tx->DestinationAddress, &type)
                           : snp->Transmit(snp, 0, frame.size(), frame.data(), nullptr, nullptr, nullptr);
  // The frame left at once: take every finished buffer back before ours goes out of scope.
  for (VOID* done = frame.data(); done != nullptr;) {
    // Cleared before each query, so the loop ends once GetStatus has no more buffers to return.
    done = nullptr;
    if (EFI_ERROR(snp->GetStatus(snp, nullptr, &done))) break;
  }
  // Checked only after the buffers are taken back. On failure the token is not signalled; the
  // caller learns of it from the return value.
  if (EFI_ERROR(s)) return s;
  c->service->Complete(Token, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
  EnterService("ManagedNetwork.Receive", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (c)
    if (EFI_STATUS injected = c->service->Injected("Receive")) return injected;
  if (!c || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  // A token may wait only once, or it would be completed twice for a single post.
  if (std::find(c->rxTokens.begin(), c->rxTokens.end(), Token) != c->rxTokens.end()) return EFI_ACCESS_DENIED;
  Token->Packet.RxData = nullptr;
  c->rxTokens.push_back(Token);
  ++c->service->counters.receivesPosted;
  // If a frame is already queued, the token completes here and its event is signalled before
  // Receive returns.
  c->service->Deliver(c);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token) {
  EnterService("ManagedNetwork.Cancel", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  if (Token == nullptr) {
    while (!c->rxTokens.empty()) {
      auto* t = c->rxTokens.front();
      c->rxTokens.pop_front();
      c->service->Complete(t, EFI_ABORTED);
    }
    return EFI_SUCCESS;
  }
  // Only receive tokens can be found here. Transmit completes its token before returning and never
  // queues it.
  auto it = std::find(c->rxTokens.begin(), c->rxTokens.end(), Token);
  if (it == c->rxTokens.end()) return EFI_NOT_FOUND;
  c->rxTokens.erase(it);
  c->service->Complete(Token, EFI_ABORTED);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL* This) {
  EnterService("ManagedNetwork.Poll", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (!c) return EFI_INVALID_PARAMETER;
  if (!c->configured) return EFI_NOT_STARTED;
  // EFI_NOT_READY means that no frame was taken from the SNP and no token completed, or that a
  // poll was already under way.
  return c->service->PollAll() ? EFI_SUCCESS : EFI_NOT_READY;
}

Service* ServiceOf(EFI_SERVICE_BINDING_PROTOCOL* This) { return This ? reinterpret_cast<SbInstance*>(This)->owner : nullptr; }

EFI_STATUS EFIAPI SbCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle) {
  EnterService("ManagedNetworkServiceBinding.CreateChild", TPL_CALLBACK);
  Service* s = ServiceOf(This);
  if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS injected = s->Injected("CreateChild")) return injected;
  auto c = std::make_unique<Child>();
  c->service = s;
  c->instance.owner = c.get();
  c->instance.mnp = EFI_MANAGED_NETWORK_PROTOCOL{MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
                                                 MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};
  // Works on a copy, so the caller's handle is unchanged if the install fails. A null handle asks
  // for a new one, otherwise the protocol is added to the one given.
  EFI_HANDLE h = *ChildHandle;
  EFI_STATUS st = s->Bs()->InstallProtocolInterface(&h, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                    &c->instance.mnp);
  // The child is still owned by the local pointer here, so returning frees it and the service
  // keeps no trace.
  if (EFI_ERROR(st)) return st;
  c->handle = h;
  *ChildHandle = h;
  s->children.push_back(std::move(c));
  ++s->counters.childrenCreated;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SbDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle) {
  EnterService("ManagedNetworkServiceBinding.DestroyChild", TPL_CALLBACK);
  Service* s = ServiceOf(This);
  if (!s || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Child* c = s->Find(ChildHandle);
  if (!c) return EFI_UNSUPPORTED;
  return s->DestroyChildRecord(c, false);
}

}  // namespace

ManagedNetworkService::ManagedNetworkService(EFI_HANDLE controller, EFI_SIMPLE_NETWORK_PROTOCOL* snp) : s_(new State()) {
  s_->controller = controller;
  s_->snp = snp;
  s_->instance.owner = s_.get();
  s_->instance.sb = EFI_SERVICE_BINDING_PROTOCOL{SbCreateChild, SbDestroyChild};
  EFI_BOOT_SERVICES* bs = BootServices();
  bs->InstallProtocolInterface(&s_->controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               &s_->instance.sb);
  bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, State::TimerNotify, s_.get(), &s_->timer);
  bs->SetTimer(s_->timer, TimerPeriodic, kPollPeriod);
}

ManagedNetworkService::~ManagedNetworkService() {
  // Once the machine is down there are no boot services to close events or uninstall with, so only
  // the wrappers' memory is released.
  if (!Booted()) {
    for (RxWrap* w : s_->wraps) delete w;
    return;
  }
  EFI_BOOT_SERVICES* bs = BootServices();
  // The timer goes first because its context is this state. Children follow, then the binding, and
  // last the wrappers whose frames were never recycled.
  bs->CloseEvent(s_->timer);
  while (!s_->children.empty()) s_->DestroyChildRecord(s_->children.back().get(), true);
  bs->UninstallProtocolInterface(s_->controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &s_->instance.sb);
  for (RxWrap* w : s_->wraps) {
    bs->CloseEvent(w->rx.RecycleEvent);
    delete w;
  }
}

EFI_HANDLE ManagedNetworkService::Controller() const { return s_->controller; }
const ManagedNetworkCounters& ManagedNetworkService::Counters() const { return s_->counters; }
size_t ManagedNetworkService::LiveChildren() const { return s_->children.size(); }
size_t ManagedNetworkService::PendingReceives() const {
  size_t n = 0;
  for (const auto& c : s_->children) n += c->rxTokens.size();
  return n;
}
// An nth of 0 is taken as 1, so both make the next call to that member fail; 3 lets two calls
// through first.
void ManagedNetworkService::FailCall(const char* member, EFI_STATUS status, unsigned nth) {
  s_->failures.push_back(State::Failure{member, nth == 0 ? 1 : nth, status});
}

}  // namespace emu::net
