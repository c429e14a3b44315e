// A scripted IPv4 interface for the network commands: the IPv4 service binding and IP4 Config2
// on a bench NIC's handle, with children whose Transmit can be refused on the first send and
// whose echo requests are answered (after a delay, as whole or oddly split replies) from Poll,
// and a manual address that is applied at once, later, or never.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/net/Net.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/Ip4Config2.h"

namespace network1test {

// Plays a network interface's IPv4 layer from a script, so network commands can be tested without
// a real peer. Static callbacks reach the object through one shared pointer, which limits the
// double to a single live instance. Transmit copies an echo request into a queue with a due time,
// Receive parks the caller's token, and Poll advances the emulated clock and completes that token
// once a reply is due. On the configuration side, the ManualApply choice decides whether SetData
// accepts a manual address at once, signals later or stays silent.
enum class ManualApply { Now, Later, Never };

// Copied into the double at construction, so later changes to the caller's copy have no effect. In
// the double's own copy only policy changes, through SetData.
struct Ip4Script {
  std::u16string name = u"eth0";
  uint8_t station[4] = {10, 0, 0, 2}, mask[4] = {255, 255, 255, 0}, gateway[4] = {10, 0, 0, 1};
  std::vector<std::array<uint8_t, 4>> dns = {{10, 0, 0, 53}};
  uint32_t policy = Ip4Config2PolicyStatic;
  ManualApply manual = ManualApply::Now;
  EFI_STATUS firstSend = EFI_SUCCESS;  // what the first Transmit of a child answers
  bool echo = true;                    // answer echo requests
  uint32_t firstFragment = 0;          // >0: the reply's first fragment holds only this many bytes
  int32_t lengthChange = 0;            // the reply's data length differs by this
  uint8_t ttl = 77;
  uint64_t delayNs = 3000000;          // reply delay
};

class Ip4Double {
 public:
  Ip4Double(EFI_HANDLE nic, const Ip4Script& script) : s_(script), handle_(nic) {
    // Set before the protocols are installed, because each callback finds its object through it.
    self = this;
    config_ = EFI_IP4_CONFIG2_PROTOCOL{SetData, GetData, Register, Unregister};
    sb_.CreateChild = CreateChild;
    sb_.DestroyChild = DestroyChild;
    // The entries for mode data, groups and routes are null, so code under test must not call
    // them.
    ip_ = EFI_IP4_PROTOCOL{nullptr, Configure, nullptr, nullptr, Transmit, Receive, Cancel, Poll};
    emu::BenchCalls bench;
    emu::BootServices()->InstallProtocolInterface(&handle_, &EFI_IP4_CONFIG2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &config_);
    emu::BootServices()->InstallProtocolInterface(&handle_, &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                  &sb_);
  }
  ~Ip4Double() {
    emu::BenchCalls bench;
    // The timer goes first so that Apply cannot fire during teardown, and self is cleared last,
    // after both protocols are gone.
    if (timer_) emu::BootServices()->CloseEvent(timer_);
    if (recycle_) emu::BootServices()->CloseEvent(recycle_);
    emu::BootServices()->UninstallProtocolInterface(handle_, &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, &sb_);
    emu::BootServices()->UninstallProtocolInterface(handle_, &EFI_IP4_CONFIG2_PROTOCOL_GUID, &config_);
    self = nullptr;
  }

  struct SetCall {
    EFI_IP4_CONFIG2_DATA_TYPE type;
    std::vector<uint8_t> data;
  };
  std::vector<SetCall> sets;
  std::vector<EFI_IP4_CONFIG_DATA> configured;
  unsigned transmits = 0, children = 0;

 private:
  static inline Ip4Double* self = nullptr;

  struct Pending {
    uint64_t due;
    std::vector<uint8_t> message;
  };

  static EFI_STATUS EFIAPI GetData(EFI_IP4_CONFIG2_PROTOCOL*, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN* size, VOID* data) {
    Ip4Double* d = self;
    std::vector<uint8_t> v;
    if (type == Ip4Config2DataTypeInterfaceInfo) {
      // The interface data and its two routes form one block. resize zeroes it, so fields not set
      // below read as zero.
      v.resize(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 2 * sizeof(EFI_IP4_ROUTE_TABLE));
      auto* info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(v.data());
      std::memcpy(info->Name, d->s_.name.c_str(), (d->s_.name.size() + 1) * 2);
      info->IfType = 1;
      info->HwAddressSize = 6;
      const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
      std::memcpy(info->HwAddress.Addr, mac, 6);
      std::memcpy(info->StationAddress.Addr, d->s_.station, 4);
      std::memcpy(info->SubnetMask.Addr, d->s_.mask, 4);
      info->RouteTableSize = 2;
      auto* routes = reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(info + 1);
      for (int i = 0; i < 4; ++i) routes[0].SubnetAddress.Addr[i] = uint8_t(d->s_.station[i] & d->s_.mask[i]);
      std::memcpy(routes[0].SubnetMask.Addr, d->s_.mask, 4);
      std::memcpy(routes[1].GatewayAddress.Addr, d->s_.gateway, 4);
      if (*size >= v.size()) info->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(static_cast<uint8_t*>(data) + sizeof *info);
    } else if (type == Ip4Config2DataTypeDnsServer) {
      if (d->s_.dns.empty()) return EFI_NOT_FOUND;
      // Addresses are packed without a count, four bytes each, so two servers make eight bytes and
      // the caller derives the number from the size.
      for (auto& a : d->s_.dns) v.insert(v.end(), a.begin(), a.end());
    } else if (type == Ip4Config2DataTypePolicy) {
      v.resize(4);
      std::memcpy(v.data(), &d->s_.policy, 4);
    } else {
      return EFI_NOT_FOUND;
    }
    // A caller may ask with size 0 first: it gets the needed size back and its buffer is not
    // written.
    if (*size < v.size()) {
      *size = v.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = v.size();
    if (type == Ip4Config2DataTypeInterfaceInfo) {
      // The route pointer has to refer to the caller's buffer, where the routes will lie after the
      // copy, because v is gone once this returns.
      auto* info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO*>(v.data());
      info->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(static_cast<uint8_t*>(data) + sizeof *info);
    }
    std::memcpy(data, v.data(), v.size());
    return EFI_SUCCESS;
  }

  static VOID EFIAPI Apply(EFI_EVENT, VOID*) {
    // The caller may have unregistered its event between the SetData call and the timer's expiry.
    if (self && self->notify_) emu::BootServices()->SignalEvent(self->notify_);
  }

  static EFI_STATUS EFIAPI SetData(EFI_IP4_CONFIG2_PROTOCOL*, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size, VOID* data) {
    Ip4Double* d = self;
    // Recorded before the type is looked at, so writes answered with "not ready" appear in sets
    // too.
    d->sets.push_back({type, std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size)});
    if (type == Ip4Config2DataTypePolicy) std::memcpy(&d->s_.policy, data, 4);
    if (type != Ip4Config2DataTypeManualAddress || d->s_.manual == ManualApply::Now) return EFI_SUCCESS;
    // Never skips this block yet returns the same status as Later, so the caller waits for a
    // signal that does not come.
    if (d->s_.manual == ManualApply::Later) {
      emu::BenchCalls bench;
      // The event is created on first use and kept; a further SetData call only sets its timer
      // again.
      if (!d->timer_) emu::BootServices()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Apply, nullptr, &d->timer_);
      emu::BootServices()->SetTimer(d->timer_, TimerRelative, 20000000);  // 2 s
    }
    return EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Register(EFI_IP4_CONFIG2_PROTOCOL*, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT e) {
    // One event is held whatever the data type, and a new registration replaces the earlier one.
    self->notify_ = e;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Unregister(EFI_IP4_CONFIG2_PROTOCOL*, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
    self->notify_ = nullptr;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE* child) {
    Ip4Double* d = self;
    // A null handle makes the install create a fresh one for the child; the interface behind it is
    // shared by all children.
    d->child_ = nullptr;
    // Restarted here so that firstSend applies to the first transmit of each child.
    d->sent_ = 0;
    EFI_STATUS s = emu::BootServices()->InstallProtocolInterface(&d->child_, &EFI_IP4_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                                 &d->ip_);
    *child = d->child_;
    ++d->children;
    return s;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE child) {
    // Replies still queued must not reach the next child, and the parked token belongs to a caller
    // that is finished with it.
    self->pending_.clear();
    self->rx_ = nullptr;
    return emu::BootServices()->UninstallProtocolInterface(child, &EFI_IP4_PROTOCOL_GUID, &self->ip_);
  }
  static EFI_STATUS EFIAPI Configure(EFI_IP4_PROTOCOL*, EFI_IP4_CONFIG_DATA* c) {
    // A null configuration resets the instance in the IP4 protocol; it is accepted but not
    // recorded.
    if (c) self->configured.push_back(*c);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Transmit(EFI_IP4_PROTOCOL*, EFI_IP4_COMPLETION_TOKEN* t) {
    Ip4Double* d = self;
    ++d->transmits;
    // The count rises even when the send is refused, so a retry on the same child goes through.
    if (d->sent_++ == 0 && d->s_.firstSend != EFI_SUCCESS) return d->s_.firstSend;
    const EFI_IP4_TRANSMIT_DATA* tx = t->Packet.TxData;
    // Only the first fragment is read, so a request has to fit in one. It is copied before the
    // token is signalled, after which the caller may reuse its buffer.
    const auto* m = static_cast<const uint8_t*>(tx->FragmentTable[0].FragmentBuffer);
    std::vector<uint8_t> message(m, m + tx->FragmentTable[0].FragmentLength);
    t->Status = EFI_SUCCESS;
    emu::BootServices()->SignalEvent(t->Event);
    if (d->s_.echo) d->pending_.push_back({emu::NowNs() + d->s_.delayNs, message});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Receive(EFI_IP4_PROTOCOL*, EFI_IP4_COMPLETION_TOKEN* t) {
    self->rx_ = t;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Cancel(EFI_IP4_PROTOCOL*, EFI_IP4_COMPLETION_TOKEN* t) {
    // Only the parked token can be cancelled; null or another token is reported as not found.
    if (t == nullptr || t != self->rx_) return EFI_NOT_FOUND;
    // Cleared before the signal, since the event's notification may call Receive again and park a
    // new token.
    self->rx_ = nullptr;
    t->Status = EFI_ABORTED;
    emu::BootServices()->SignalEvent(t->Event);
    return EFI_SUCCESS;
  }
  // Does nothing because the reply lives in members of the double, leaving no buffer to release.
  static VOID EFIAPI Recycled(EFI_EVENT, VOID*) {}
  static EFI_STATUS EFIAPI Poll(EFI_IP4_PROTOCOL*) {
    Ip4Double* d = self;
    // Moves emulated time on, so a caller that loops over Poll reaches the due time without really
    // waiting.
    emu::AdvanceTime(1000000);
    // A reply that is early, or that finds no parked token, stays queued for a later call.
    if (d->pending_.empty() || d->rx_ == nullptr || d->pending_.front().due > emu::NowNs()) return EFI_NOT_READY;
    d->reply_ = d->pending_.front().message;
    d->pending_.pop_front();
    d->reply_[0] = 0;  // echo reply
    EFI_IP4_RECEIVE_DATA& r = d->rxData_;
    r = EFI_IP4_RECEIVE_DATA{};
    d->header_ = EFI_IP4_HEADER{};
    d->header_.TimeToLive = d->s_.ttl;
    d->header_.SourceAddress = d->configuredTarget_;
    r.Header = &d->header_;
    r.HeaderLength = 20;
    if (!d->recycle_) emu::BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Recycled, nullptr, &d->recycle_);
    r.RecycleSignal = d->recycle_;
    // Only the stated length is altered: a 24-byte reply with a change of -4 claims 20 bytes while
    // its fragments still hold 24.
    r.DataLength = uint32_t(int32_t(d->reply_.size()) + d->s_.lengthChange);
    // Zero means unsplit. With a 24-byte reply, a firstFragment of 8 gives fragments of 8 and 16
    // bytes.
    const uint32_t first = d->s_.firstFragment ? d->s_.firstFragment : uint32_t(d->reply_.size());
    // The receive structure has room for one fragment entry, so space for a second is added
    // directly behind it.
    d->fragments_.resize(sizeof(EFI_IP4_RECEIVE_DATA) + sizeof(EFI_IP4_FRAGMENT_DATA));
    auto* rd = reinterpret_cast<EFI_IP4_RECEIVE_DATA*>(d->fragments_.data());
    *rd = r;
    rd->FragmentCount = first < d->reply_.size() ? 2 : 1;
    rd->FragmentTable[0] = {first, d->reply_.data()};
    if (rd->FragmentCount == 2) {
      auto* second = reinterpret_cast<EFI_IP4_FRAGMENT_DATA*>(d->fragments_.data() + sizeof(EFI_IP4_RECEIVE_DATA));
      *second = {uint32_t(d->reply_.size()) - first, d->reply_.data() + first};
    }
    EFI_IP4_COMPLETION_TOKEN* t = d->rx_;
    // Released before the signal, so a notification that calls Receive does not have its new token
    // wiped out.
    d->rx_ = nullptr;
    t->Status = EFI_SUCCESS;
    t->Packet.RxData = rd;
    emu::BootServices()->SignalEvent(t->Event);
    return EFI_SUCCESS;
  }

 public:
  void Target(const uint8_t* a) { std::memcpy(configuredTarget_.Addr, a, 4); }

 private:
  Ip4Script s_;
  EFI_HANDLE handle_;
  EFI_IP4_CONFIG2_PROTOCOL config_{};
  EFI_SERVICE_BINDING_PROTOCOL sb_{};
  EFI_IP4_PROTOCOL ip_{};
  EFI_HANDLE child_ = nullptr;
  EFI_EVENT notify_ = nullptr, timer_ = nullptr, recycle_ = nullptr;
  EFI_IP4_COMPLETION_TOKEN* rx_ = nullptr;
  // The delay is the same for each request, so due times rise in queue order and Poll need only
  // look at the front.
  std::deque<Pending> pending_;
  // Poll hands out pointers into this and the members below, so a delivered reply stays valid
  // until the next one replaces it.
  std::vector<uint8_t> reply_;
  std::vector<uint8_t> fragments_;
  EFI_IP4_RECEIVE_DATA rxData_{};
  EFI_IP4_HEADER header_{};
  EFI_IPv4_ADDRESS configuredTarget_{{10, 0, 0, 1}};
  unsigned sent_ = 0;
};

}  // namespace network1test
