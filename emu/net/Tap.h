// A NIC's wire on a persistent TAP device that a test made inside its own network namespace
// (`ip tuntap add dev DEV mode tap` there): the bench attaches to it and leaves it in place.
#pragma once

#include <memory>
#include <string>

#include "emu/net/Net.h"

namespace emu::net {

class AttachedTapWire : public FrameWire {
 public:
  // NULL with the reason in *whyNot when the namespace or the device is not there.
  static std::unique_ptr<AttachedTapWire> Open(const std::string& ns, const std::string& dev, std::string* whyNot);
  ~AttachedTapWire() override;
  void Send(const Frame& frame) override;
  bool Poll(Frame* frame) override;
  // Waits up to timeoutMs for a frame to arrive; true when one is there.
  bool Wait(int timeoutMs) const;
  // The device is up in its namespace (`ip link set DEV down` there unplugs the NIC).
  bool LinkUp() const override;

 private:
  AttachedTapWire() = default;
  int fd_ = -1;
  int control_ = -1;  // a socket of the namespace, for the device's flags
  std::string dev_;
  Frame scratch_;
};

}  // namespace emu::net
