#include "emu/net/Tap.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace emu::net {

std::unique_ptr<AttachedTapWire> AttachedTapWire::Open(const std::string& ns, const std::string& dev,
                                                       std::string* whyNot) {
  auto fail = [whyNot](const std::string& why) {
    if (whyNot) *whyNot = why;
    return nullptr;
  };
  if (ns.empty() || ns.find('/') != std::string::npos) return fail("no namespace named '" + ns + "'");
  if (dev.empty() || dev.size() >= IFNAMSIZ) return fail("no device named '" + dev + "'");
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    if (self >= 0) close(self);
    return fail("no network namespace " + ns);
  }
  std::unique_ptr<AttachedTapWire> wire(new AttachedTapWire());
  std::string why = "cannot enter the namespace " + ns;
  if (self >= 0 && setns(target, CLONE_NEWNET) == 0) {
    // Attaching must not make a device: the test's own is the only one with its addresses.
    if (if_nametoindex(dev.c_str()) == 0) why = "no device " + dev + " in the namespace " + ns;
    else wire->fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (wire->fd_ >= 0 && ioctl(wire->fd_, TUNSETIFF, &ifr) != 0) {
      why = "cannot attach to the TAP device " + dev + " in " + ns + " (" + std::strerror(errno) + ")";
      close(wire->fd_);
      wire->fd_ = -1;
    }
    // A socket keeps the namespace it was made in: the device's flags are read through it later.
    if (wire->fd_ >= 0) wire->control_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wire->dev_ = dev;
    if (setns(self, CLONE_NEWNET) != 0) std::abort();  // never stay in the test's namespace
  }
  if (self >= 0) close(self);
  close(target);
  if (wire->fd_ < 0) return fail(why);
  return wire;
}

AttachedTapWire::~AttachedTapWire() {
  if (fd_ >= 0) close(fd_);
  if (control_ >= 0) close(control_);
}

bool AttachedTapWire::LinkUp() const {
  if (control_ < 0) return true;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev_.c_str(), IFNAMSIZ - 1);
  if (ioctl(control_, SIOCGIFFLAGS, &ifr) != 0) return false;  // the device is gone
  return (ifr.ifr_flags & IFF_UP) != 0;
}

void AttachedTapWire::Send(const Frame& frame) { (void)!write(fd_, frame.data(), frame.size()); }

bool AttachedTapWire::Poll(Frame* frame) {
  // Read into the wire's own buffer: an empty poll costs no 64 KiB allocation.
  scratch_.resize(65536);
  ssize_t n = read(fd_, scratch_.data(), scratch_.size());
  if (n <= 0) return false;
  frame->assign(scratch_.begin(), scratch_.begin() + n);
  return true;
}

bool AttachedTapWire::Wait(int timeoutMs) const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace emu::net
