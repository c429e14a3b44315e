// Network lower layers of the bench: a NIC with EFI_SIMPLE_NETWORK_PROTOCOL over a frame
// back-end (an in-memory wire a test drives frame by frame, or a TAP device inside a network
// namespace of the test's own, with the Linux kernel as the peer), the managed-network
// service binding with EFI_MANAGED_NETWORK_PROTOCOL children over any SNP, and a
// DEFERRED_CALL_PROTOCOL. Create these after Boot and destroy them before Shutdown.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "uefi/Protocol/ManagedNetwork.h"
#include "uefi/Protocol/SimpleNetwork.h"

namespace emu::net {

using Frame = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// Where a NIC's frames go and come from. Frames are whole Ethernet frames without the FCS.
class FrameWire {
 public:
  virtual ~FrameWire() = default;
  virtual void Send(const Frame& frame) = 0;
  // The next frame that has arrived, if any; never blocks.
  virtual bool Poll(Frame* frame) = 0;
  // Whether the far end is there (a TAP device set down is a cable pulled out).
  virtual bool LinkUp() const { return true; }
};

// A wire the test holds both ends of.
class MemoryWire : public FrameWire {
 public:
  void Send(const Frame& frame) override { sent_.push_back(frame); }
  bool Poll(Frame* frame) override;
  void Inject(Frame frame) { incoming_.push_back(std::move(frame)); }
  // The oldest frame the NIC sent that the test has not taken; false when none.
  bool TakeSent(Frame* frame);
  size_t SentCount() const { return sent_.size(); }

 private:
  std::deque<Frame> incoming_, sent_;
};

// A TAP device alone in a new network namespace, addressed PeerIp/24 with IPv6 off. Nothing
// it carries can leave the namespace, which goes when the wire does.
class TapWire : public FrameWire {
 public:
  static constexpr const char* PeerIp = "10.77.0.1";
  // NULL with the reason in *whyNot when this machine cannot make one (not root, no tun).
  static std::unique_ptr<TapWire> Open(std::string* whyNot);
  ~TapWire() override;
  void Send(const Frame& frame) override;
  bool Poll(Frame* frame) override;
  const std::string& Namespace() const { return ns_; }
  // Runs a shell command inside the namespace; its exit status.
  int RunInNamespace(const std::string& command) const;

 private:
  TapWire() = default;
  int fd_ = -1;
  std::string ns_;
  Frame scratch_;
};

struct NicConfig {
  Mac mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  uint16_t vlanId = 0;  // >0: a VLAN node ends the NIC's device path
  // Nodes (no end node) put before the MAC node, as a PCI function's path for a NIC on a PCI
  // I/O handle.
  std::vector<uint8_t> parentPath;
  uint32_t maxPacketSize = 1500;
  bool mediaPresent = true;
  bool mediaPresentSupported = true;
  // Like some real parts: GetStatus does not refresh MediaPresent, only Initialize does.
  bool mediaSeenOnlyAtInitialize = false;
};

struct NicCounters {
  uint64_t transmitted = 0;  // frames put on the wire
  uint64_t received = 0;     // frames handed to Receive
  uint64_t dropped = 0;      // refused by the receive filters or the full queue
};

// A NIC on a new handle carrying SNP and a MAC (and VLAN) device path.
class Nic {
 public:
  Nic(const NicConfig& config, FrameWire* wire);
  ~Nic();
  Nic(const Nic&) = delete;
  Nic& operator=(const Nic&) = delete;

  EFI_HANDLE Handle() const;
  EFI_SIMPLE_NETWORK_PROTOCOL* Snp();
  void SetMediaPresent(bool present);
  const NicCounters& Counters() const;
  struct State;

 private:
  std::unique_ptr<State> s_;
};

struct ManagedNetworkCounters {
  uint64_t childrenCreated = 0;
  uint64_t childrenDestroyed = 0;
  uint64_t framesDelivered = 0;
  uint64_t framesRecycled = 0;
  uint64_t receivesPosted = 0;  // Receive calls accepted
};

// EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL on Controller over Snp. Children are new
// handles with EFI_MANAGED_NETWORK_PROTOCOL. A periodic 10 ms timer polls while any child is
// configured without DisableBackgroundPolling.
class ManagedNetworkService {
 public:
  ManagedNetworkService(EFI_HANDLE controller, EFI_SIMPLE_NETWORK_PROTOCOL* snp);
  ~ManagedNetworkService();
  ManagedNetworkService(const ManagedNetworkService&) = delete;
  ManagedNetworkService& operator=(const ManagedNetworkService&) = delete;

  EFI_HANDLE Controller() const;
  const ManagedNetworkCounters& Counters() const;
  size_t LiveChildren() const;
  // Receive tokens waiting for a frame, over all children.
  size_t PendingReceives() const;
  // Tests: the nth call from now of a member ("CreateChild", "Configure", "GetModeData",
  // "McastIpToMac", "Groups", "Receive") of any child fails with status.
  void FailCall(const char* member, EFI_STATUS status, unsigned nth = 1);
  struct State;

 private:
  std::unique_ptr<State> s_;
};

// DEFERRED_CALL_PROTOCOL on a new handle: QueueCall keeps the calls, DispatchCalls runs them
// in order at their priority.
class DeferredCallService {
 public:
  DeferredCallService();
  ~DeferredCallService();
  size_t Pending() const;
  // Strict: work found running at TPL_NOTIFY or above (list changes belong to TPL_CALLBACK) is
  // counted here; a test expects none.
  void SetStrict(bool strict);
  size_t StrictViolations() const;
  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Runs what is queued on the deferred-call service, if there is one, as the platform's network
// drivers do after they signal tokens.
void RunDeferredCalls();

// Helpers for tests that speak Ethernet, ARP and IPv4 themselves.
Frame EthernetFrame(const Mac& dst, const Mac& src, uint16_t type, const std::vector<uint8_t>& payload);
inline constexpr Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace emu::net
