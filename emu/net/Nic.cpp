// EFI_SIMPLE_NETWORK_PROTOCOL of a bench NIC, with the standard state machine and statuses.
#include <algorithm>
#include <cstring>

#include "emu/core/Machine.h"
#include "emu/net/Net.h"
#include "support/formats/Wire.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/SystemTable.h"

namespace emu::net {

namespace {

// Also the shortest frame Pump will queue, which lets SnpReceive read the header without checking
// the length.
constexpr uint32_t kHeader = sizeof(formats::EthernetHeader);
// Once this many frames wait, newer ones are dropped and the queued ones are kept.
constexpr size_t kRxQueue = 64;
// Bounds the buffers waiting for GetStatus; a caller that never collects them gets EFI_NOT_READY
// from its next transmit after 32.
constexpr size_t kTxRecycleQueue = 32;
constexpr uint32_t kAllFilters = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                                 EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                                 EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;

}  // namespace

// The protocol functions are plain callbacks that get only This, so the state is found through the
// instance around it. Of casts the pointer directly, which works only while snp sits at offset
// zero.
struct SnpInstance {
  EFI_SIMPLE_NETWORK_PROTOCOL snp;  // first: This is the instance
  Nic::State* owner;
};

// All that the protocol functions work on. Callers and the boot services hold addresses inside it
// (the protocol, the mode, the path bytes, and the whole object as event context), so it must stay
// where it is from construction until the destructor has uninstalled them.
struct Nic::State {
  SnpInstance instance{};
  EFI_SIMPLE_NETWORK_MODE mode{};
  NicConfig config;
  // Not owned; it has to outlive the card.
  FrameWire* wire = nullptr;
  EFI_HANDLE handle = nullptr;
  // The installed device path points at these bytes, so the vector must not grow or change after
  // the constructor has published it.
  std::vector<uint8_t> path;
  // Frames that have already passed the filters, oldest first. A later filter change does not
  // remove them.
  std::deque<Frame> rx;
  std::deque<void*> txDone;  // buffers GetStatus hands back
  // The actual plug. mode.MediaPresent is what the caller sees and may lag behind it until
  // RefreshMedia runs.
  bool cable = true;
  UINT32 interrupts = 0;  // latched until GetStatus reads them
  // The guest can clear these through Statistics, while counters is left alone by that call.
  EFI_NETWORK_STATISTICS stats{};
  NicCounters counters;

  bool SameMac(const uint8_t* a, const uint8_t* b) const { return std::memcmp(a, b, 6) == 0; }

  // Decides by destination address alone, from the widest filter to the narrowest. It reads six
  // bytes without a length check, so the caller must have rejected short frames.
  bool Accepts(const Frame& f) const {
    const uint32_t on = mode.ReceiveFilterSetting;
    if (on & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) return true;
    const uint8_t* dst = f.data();
    // Broadcast has to be tested before the group bit, since 0xFF & 1 is also 1. Otherwise the
    // multicast filters would decide about it; as it stands, promiscuous multicast alone does not
    // let broadcast in.
    if (SameMac(dst, kBroadcast.data())) return on & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    // The low bit of the first byte marks a group address: 0x01 and 0x33 have it, 0x52 does not.
    if (dst[0] & 1) {
      if (on & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) return true;
      if (!(on & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST)) return false;
      for (uint32_t i = 0; i < mode.MCastFilterCount; ++i)
        if (SameMac(dst, mode.MCastFilter[i].Addr)) return true;
      return false;
    }
    return (on & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) && SameMac(dst, mode.CurrentAddress.Addr);
  }

  // Moves what the wire has into the receive queue, through the filters.
  void Pump() {
    Frame f;
    while (wire->Poll(&f)) {
      // The order matters: the length test shields Accepts from frames too short to have an
      // address.
      if (mode.State != EfiSimpleNetworkInitialized || !cable || f.size() < kHeader || !Accepts(f) ||
          rx.size() >= kRxQueue) {
        ++counters.dropped;
        ++stats.RxDroppedFrames;
        continue;
      }
      // Counted before the move, which leaves f without its bytes. Totals cover accepted frames
      // only; RxGoodFrames waits until SnpReceive hands one over.
      ++stats.RxTotalFrames;
      stats.RxTotalBytes += f.size();
      rx.push_back(std::move(f));
      interrupts |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
    }
  }

  // Needs both the simulated plug and a live link behind the wire.
  void RefreshMedia() { mode.MediaPresent = cable && wire->LinkUp(); }
};

namespace {

Nic::State* Of(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
  return This ? reinterpret_cast<SnpInstance*>(This)->owner : nullptr;
}

// Shared entry check for calls that need a running card. A null instance, a stopped card and a
// started but uninitialised one each get a status of their own. Callers test the result as a
// condition, which works because EFI_SUCCESS is zero.
EFI_STATUS NeedInitialized(Nic::State* s) {
  if (!s) return EFI_INVALID_PARAMETER;
  if (s->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (s->mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
  EnterService("SimpleNetwork.Start", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (!s) return EFI_INVALID_PARAMETER;
  // An initialised card also counts as already started.
  if (s->mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  s->mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
  EnterService("SimpleNetwork.Stop", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (!s) return EFI_INVALID_PARAMETER;
  if (s->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  // Stopping is a step down from Started only; an initialised card has to be shut down first. This
  // is why NeedInitialized, which demands the opposite, is not used here.
  if (s->mode.State == EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  s->mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

// The two extra buffer sizes are ignored, as the queues have fixed limits.
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN, UINTN) {
  EnterService("SimpleNetwork.Initialize", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (!s) return EFI_INVALID_PARAMETER;
  if (s->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  // A repeated call succeeds without touching anything, so filters set since the first one
  // survive.
  if (s->mode.State == EfiSimpleNetworkInitialized) return EFI_SUCCESS;
  s->mode.State = EfiSimpleNetworkInitialized;
  // The card starts deaf: until ReceiveFilters enables something, Pump drops each frame it polls.
  s->mode.ReceiveFilterSetting = 0;
  s->mode.MCastFilterCount = 0;
  s->RefreshMedia();
  return EFI_SUCCESS;
}

// Drops waiting frames and latched interrupts but keeps the filters, the station address and the
// transmitted buffers, which GetStatus can still hand back.
EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN) {
  EnterService("SimpleNetwork.Reset", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  s->rx.clear();
  s->interrupts = 0;
  s->RefreshMedia();
  return EFI_SUCCESS;
}

// Goes back to Started, so Initialize may follow without another Start. Buffers not yet collected
// through GetStatus are forgotten and will not be reported later; statistics and the station
// address stay.
EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
  EnterService("SimpleNetwork.Shutdown", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  s->mode.State = EfiSimpleNetworkStarted;
  s->mode.ReceiveFilterSetting = 0;
  s->mode.MCastFilterCount = 0;
  s->rx.clear();
  s->txDone.clear();
  s->interrupts = 0;
  return EFI_SUCCESS;
}

// All arguments are checked before the mode is touched, so a refused call leaves the previous
// filters in force.
EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32 Enable, UINT32 Disable,
                                    BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt, EFI_MAC_ADDRESS* MCastFilter) {
  EnterService("SimpleNetwork.ReceiveFilters", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  if (((Enable | Disable) & ~s->mode.ReceiveFilterMask) != 0) return EFI_INVALID_PARAMETER;
  // With a reset the list and its count are ignored, so they are not checked either.
  if (!ResetMCastFilter) {
    if (MCastFilterCnt > s->mode.MaxMCastFilterCount || (MCastFilterCnt != 0 && MCastFilter == nullptr))
      return EFI_INVALID_PARAMETER;
    // Enabling multicast needs a list in the same call, even if an earlier one is still stored.
    if ((Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) && MCastFilterCnt == 0) return EFI_INVALID_PARAMETER;
    for (UINTN i = 0; i < MCastFilterCnt; ++i)
      if ((MCastFilter[i].Addr[0] & 1) == 0) return EFI_INVALID_PARAMETER;
  }
  // Disable is applied last and wins: a bit named in both ends up off.
  s->mode.ReceiveFilterSetting = (s->mode.ReceiveFilterSetting | Enable) & ~Disable;
  if (ResetMCastFilter) {
    // Without a reset, a count of zero keeps the stored list. A new list replaces the old one
    // entirely rather than adding to it.
    s->mode.MCastFilterCount = 0;
  } else if (MCastFilterCnt != 0) {
    std::memset(s->mode.MCastFilter, 0, sizeof(s->mode.MCastFilter));
    std::memcpy(s->mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
    s->mode.MCastFilterCount = UINT32(MCastFilterCnt);
  }
  return EFI_SUCCESS;
}

// The address set here takes effect at once in two places: the unicast filter compares against it,
// and Transmit uses it as the default source.
EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN Reset, EFI_MAC_ADDRESS* New) {
  EnterService("SimpleNetwork.StationAddress", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  if (Reset) {
    s->mode.CurrentAddress = s->mode.PermanentAddress;
    return EFI_SUCCESS;
  }
  // A group address cannot be a station's own, so a first byte of 0x01 is refused and 0x52 passes.
  if (New == nullptr || (New->Addr[0] & 1)) return EFI_INVALID_PARAMETER;
  // The address type is longer than the six bytes used, so the tail is cleared.
  std::memset(&s->mode.CurrentAddress, 0, sizeof(EFI_MAC_ADDRESS));
  std::memcpy(s->mode.CurrentAddress.Addr, New->Addr, 6);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN Reset, UINTN* StatisticsSize,
                                EFI_NETWORK_STATISTICS* StatisticsTable) {
  EnterService("SimpleNetwork.Statistics", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  EFI_STATUS status = EFI_SUCCESS;
  // With both pointers null there is nothing to copy and the call serves only to reset.
  if (StatisticsSize != nullptr || StatisticsTable != nullptr) {
    if (StatisticsSize == nullptr) return EFI_INVALID_PARAMETER;
    if (StatisticsTable == nullptr) {  // a size query
      *StatisticsSize = sizeof(EFI_NETWORK_STATISTICS);
      return EFI_BUFFER_TOO_SMALL;
    }
    // A short buffer still gets what fits: with 8 bytes the first 8 are copied, the full size is
    // reported and the status says the buffer was too small.
    size_t n = std::min<size_t>(*StatisticsSize, sizeof(EFI_NETWORK_STATISTICS));
    std::memcpy(StatisticsTable, &s->stats, n);
    if (*StatisticsSize < sizeof(EFI_NETWORK_STATISTICS)) status = EFI_BUFFER_TOO_SMALL;
    *StatisticsSize = sizeof(EFI_NETWORK_STATISTICS);
  }
  // Nothing is cleared unless the caller received the whole table, so a short buffer does not lose
  // the counts.
  if (Reset && !EFI_ERROR(status)) s->stats = EFI_NETWORK_STATISTICS{};
  return status;
}

EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN IPv6, EFI_IP_ADDRESS* IP,
                                  EFI_MAC_ADDRESS* MAC) {
  EnterService("SimpleNetwork.MCastIpToMac", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  if (IP == nullptr || MAC == nullptr) return EFI_INVALID_PARAMETER;
  // Cleared before the address is examined, so after a refusal the output is all zero and not its
  // old value.
  std::memset(MAC, 0, sizeof(*MAC));
  if (IPv6) {
    if (IP->v6.Addr[0] != 0xFF) return EFI_INVALID_PARAMETER;
    // IPv6 groups, whose first byte is 0xFF, map to 33:33 followed by the last four address bytes.
    const uint8_t m[6] = {0x33, 0x33, IP->v6.Addr[12], IP->v6.Addr[13], IP->v6.Addr[14], IP->v6.Addr[15]};
    std::memcpy(MAC->Addr, m, 6);
    return EFI_SUCCESS;
  }
  const uint8_t* v4 = IP->v4.Addr;
  if ((v4[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;  // RFC 1112, section 6.4
  // Only 23 bits of the group fit, so the top bit of the second byte is lost and several groups
  // share one hardware address: second bytes 0x80 and 0x00 give the same result.
  const uint8_t m[6] = {0x01, 0x00, 0x5E, uint8_t(v4[1] & 0x7F), v4[2], v4[3]};
  std::memcpy(MAC->Addr, m, 6);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN, UINTN, UINTN, VOID*) {
  EnterService("SimpleNetwork.NvData", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  // The state is checked first, so a card that is not running reports that instead of the missing
  // feature.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32* InterruptStatus, VOID** TxBuf) {
  EnterService("SimpleNetwork.GetStatus", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  // Polls first, so that a frame that has just arrived shows up in the interrupts of this same
  // call.
  s->Pump();
  // With the option set, a cable change goes unseen here and shows only after Initialize or Reset
  // has looked again.
  if (!s->config.mediaSeenOnlyAtInitialize) s->RefreshMedia();
  // Reading the interrupts clears them; the recycled buffers stay until taken through TxBuf.
  if (InterruptStatus) {
    *InterruptStatus = s->interrupts;
    s->interrupts = 0;
  }
  if (TxBuf) {
    *TxBuf = nullptr;
    // One buffer for each call, in the order sent. Null means none is waiting, so a caller repeats
    // the call until it gets null.
    if (!s->txDone.empty()) {
      *TxBuf = s->txDone.front();
      s->txDone.pop_front();
    }
  }
  return EFI_SUCCESS;
}

// A header size of zero means the caller has already written the header; otherwise it is built at
// the start of the caller's own buffer. The send is finished on return, but the buffer belongs to
// the caller again only when GetStatus reports it.
EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN HeaderSize, UINTN BufferSize, VOID* Buffer,
                              EFI_MAC_ADDRESS* SrcAddr, EFI_MAC_ADDRESS* DestAddr, UINT16* Protocol) {
  EnterService("SimpleNetwork.Transmit", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (HeaderSize != 0 && (HeaderSize != s->mode.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr))
    return EFI_INVALID_PARAMETER;
  if (BufferSize < s->mode.MediaHeaderSize) return EFI_BUFFER_TOO_SMALL;
  // The packet limit excludes the header: a maximum of 1500 allows 1514 bytes.
  if (BufferSize > UINTN(s->mode.MaxPacketSize) + s->mode.MediaHeaderSize) return EFI_INVALID_PARAMETER;
  if (s->txDone.size() >= kTxRecycleQueue) return EFI_NOT_READY;  // the caller must recycle first
  auto* bytes = static_cast<uint8_t*>(Buffer);
  if (HeaderSize != 0) {
    auto* eth = reinterpret_cast<formats::EthernetHeader*>(bytes);
    std::memcpy(eth->Destination, DestAddr->Addr, sizeof(eth->Destination));
    // No source address means the current station address.
    std::memcpy(eth->Source, (SrcAddr ? SrcAddr : &s->mode.CurrentAddress)->Addr, sizeof(eth->Source));
    eth->SetType(*Protocol);
  }
  // Padding goes into a copy, since the caller's buffer may end right after its BufferSize bytes.
  Frame f(bytes, bytes + BufferSize);
  if (f.size() < 60) f.resize(60, 0);  // the minimum Ethernet frame, as hardware pads it
  ++s->stats.TxTotalFrames;
  // Counts what the caller passed, not the padding: an 18-byte frame adds 18 although 60 go out.
  s->stats.TxTotalBytes += BufferSize;
  // An unplugged cable is not an error to the caller. The frame is counted as dropped, and the
  // buffer is recycled with an interrupt just as after a real send.
  if (s->cable) {
    s->wire->Send(f);
    ++s->counters.transmitted;
    ++s->stats.TxGoodFrames;
  } else {
    ++s->stats.TxDroppedFrames;
  }
  s->txDone.push_back(Buffer);
  s->interrupts |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN* HeaderSize, UINTN* BufferSize, VOID* Buffer,
                             EFI_MAC_ADDRESS* SrcAddr, EFI_MAC_ADDRESS* DestAddr, UINT16* Protocol) {
  EnterService("SimpleNetwork.Receive", TPL_CALLBACK);
  Nic::State* s = Of(This);
  if (EFI_STATUS st = NeedInitialized(s)) return st;
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  s->Pump();
  if (s->rx.empty()) return EFI_NOT_READY;
  // A reference into the queue, so the frame may be popped only after the last use of f and eth.
  const Frame& f = s->rx.front();
  // The frame stays at the front and the needed size is returned, so a retry with a larger buffer
  // gets the same frame.
  if (*BufferSize < f.size()) {
    *BufferSize = f.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, f.data(), f.size());
  *BufferSize = f.size();
  if (HeaderSize) *HeaderSize = kHeader;
  auto* eth = reinterpret_cast<const formats::EthernetHeader*>(f.data());  // frames held are at least a header
  if (DestAddr) {
    std::memset(DestAddr, 0, sizeof(*DestAddr));
    std::memcpy(DestAddr->Addr, eth->Destination, sizeof(eth->Destination));
  }
  if (SrcAddr) {
    std::memset(SrcAddr, 0, sizeof(*SrcAddr));
    std::memcpy(SrcAddr->Addr, eth->Source, sizeof(eth->Source));
  }
  if (Protocol) *Protocol = eth->Type();
  ++s->stats.RxGoodFrames;
  ++s->counters.received;
  s->rx.pop_front();
  return EFI_SUCCESS;
}

// Runs when someone waits on or checks the event. Polling the wire here is what lets a waiting
// caller see a new frame, as nothing else moves frames in the meantime. On a card that is not
// initialised it returns before Pump, which would throw the waiting frames away.
VOID EFIAPI WaitForPacketNotify(EFI_EVENT event, VOID* context) {
  auto* s = static_cast<Nic::State*>(context);
  if (s->mode.State != EfiSimpleNetworkInitialized) return;
  s->Pump();
  if (!s->rx.empty()) BootServices()->SignalEvent(event);
}

}  // namespace

// Fills in the state first and publishes it last, so that whoever finds the protocol sees a
// complete one. The card starts out stopped.
Nic::Nic(const NicConfig& config, FrameWire* wire) : s_(new State()) {
  State& s = *s_;
  s.config = config;
  s.wire = wire;
  s.cable = config.mediaPresent;
  s.instance.owner = &s;
  EFI_SIMPLE_NETWORK_PROTOCOL& p = s.instance.snp;
  // The null entry is the wait event, which CreateEvent fills in below. The mode pointer leads
  // into the same state, so callers see changes directly.
  p = EFI_SIMPLE_NETWORK_PROTOCOL{EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
                                  SnpStart,
                                  SnpStop,
                                  SnpInitialize,
                                  SnpReset,
                                  SnpShutdown,
                                  SnpReceiveFilters,
                                  SnpStationAddress,
                                  SnpStatistics,
                                  SnpMCastIpToMac,
                                  SnpNvData,
                                  SnpGetStatus,
                                  SnpTransmit,
                                  SnpReceive,
                                  nullptr,
                                  &s.mode};
  EFI_SIMPLE_NETWORK_MODE& m = s.mode;
  m.State = EfiSimpleNetworkStopped;
  m.HwAddressSize = 6;
  m.MediaHeaderSize = kHeader;
  m.MaxPacketSize = config.maxPacketSize;
  m.ReceiveFilterMask = kAllFilters;
  m.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  std::memcpy(m.CurrentAddress.Addr, config.mac.data(), 6);
  std::memcpy(m.PermanentAddress.Addr, config.mac.data(), 6);
  std::memset(m.BroadcastAddress.Addr, 0xFF, 6);
  m.IfType = NET_IFTYPE_ETHERNET;
  m.MacAddressChangeable = TRUE;
  m.MultipleTxSupported = TRUE;
  m.MediaPresentSupported = config.mediaPresentSupported;
  m.MediaPresent = FALSE;  // known once initialised

  // Device path: the parent's nodes, a MAC node (3/11: 32-byte address, IfType), a VLAN node
  // when asked, the end.
  std::vector<uint8_t>& path = s.path;
  // The new nodes are simply appended, so the parent path must come without an end node.
  path = config.parentPath;
  // 37 is the node length: 4 bytes of node header, 32 of address and 1 of interface type.
  path.insert(path.end(), {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0});
  path.insert(path.end(), config.mac.begin(), config.mac.end());
  // Pads the 6 address bytes to 32.
  path.resize(path.size() + 26, 0);
  path.push_back(NET_IFTYPE_ETHERNET);
  // Id zero means no VLAN node. The node is 4 + 2 bytes with the id low byte first, so 300 is
  // stored as 0x2C, 0x01.
  if (config.vlanId != 0)
    path.insert(path.end(), {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, uint8_t(config.vlanId), uint8_t(config.vlanId >> 8)});
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});

  EFI_BOOT_SERVICES* bs = BootServices();
  bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForPacketNotify, &s, &p.WaitForPacket);
  // The handle is still null, so a new one is created and stored. From here on the path bytes must
  // not move.
  bs->InstallMultipleProtocolInterfaces(&s.handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &p, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                        path.data(), nullptr);
}

// Without a booted machine there are no boot services to call, so it returns early. Otherwise the
// protocols are removed first, with the same pointers as at installation, and the event is closed
// once nobody can find it through them.
Nic::~Nic() {
  if (!Booted()) return;
  EFI_BOOT_SERVICES* bs = BootServices();
  bs->UninstallMultipleProtocolInterfaces(s_->handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &s_->instance.snp,
                                          &EFI_DEVICE_PATH_PROTOCOL_GUID, s_->path.data(), nullptr);
  bs->CloseEvent(s_->instance.snp.WaitForPacket);
}

EFI_HANDLE Nic::Handle() const { return s_->handle; }
EFI_SIMPLE_NETWORK_PROTOCOL* Nic::Snp() { return &s_->instance.snp; }
// Changes the plug alone. Frames are dropped from the next send or poll on, while the MediaPresent
// the caller reads follows only at the next refresh.
void Nic::SetMediaPresent(bool present) { s_->cable = present; }
const NicCounters& Nic::Counters() const { return s_->counters; }

}  // namespace emu::net
