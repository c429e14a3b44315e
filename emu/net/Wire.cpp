/*
 * Carries Ethernet frames between the emulated machine and its surroundings. MemoryWire is a pair
 * of queues inside the process, while TapWire exchanges frames with the host kernel through a TAP
 * device in a network namespace of its own. TapWire::Open has to work in order: create the
 * namespace, enter it to make the device, come back, then configure the address. The wire owns the
 * descriptor and the namespace from early on, so its destructor also cleans up after a failed
 * Open.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "emu/net/Net.h"
#include "support/formats/Wire.h"

namespace emu::net {

// Takes the oldest incoming frame. With nothing queued, *frame is left untouched.
bool MemoryWire::Poll(Frame* frame) {
  if (incoming_.empty()) return false;
  *frame = std::move(incoming_.front());
  incoming_.pop_front();
  return true;
}

// The other direction: a test takes out what was sent, oldest first.
bool MemoryWire::TakeSent(Frame* frame) {
  if (sent_.empty()) return false;
  *frame = std::move(sent_.front());
  sent_.pop_front();
  return true;
}

namespace {

constexpr const char* kTapName = "fwtap0";
// Keeps several wires of one process apart: process 4242 gets fwnet4242x0, then fwnet4242x1.
std::atomic<int> gTapSerial{0};

int Shell(const std::string& command) {
  // system() returns a wait status, not an exit code. A shell that was killed or could not be
  // started gives -1, which callers treat like any other nonzero result.
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int TapWire::RunInNamespace(const std::string& command) const {
  // The command is put in single quotes, so it must not contain one itself.
  return Shell("ip netns exec " + ns_ + " sh -c '" + command + "' >/dev/null 2>&1");
}

std::unique_ptr<TapWire> TapWire::Open(std::string* whyNot) {
  auto fail = [whyNot](const std::string& why) {
    if (whyNot) *whyNot = why;
    return nullptr;
  };
  if (geteuid() != 0) return fail("needs root to create a network namespace");
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return fail("no /dev/net/tun");

  std::unique_ptr<TapWire> wire(new TapWire());
  wire->ns_ = "fwnet" + std::to_string(getpid()) + "x" + std::to_string(gTapSerial++);
  if (Shell("ip netns add " + wire->ns_ + " >/dev/null 2>&1") != 0) return fail("ip netns add failed");
  // IPv6 off before the device exists, so the kernel sends only what a test provokes.
  wire->RunInNamespace("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6");

  // The device is made from inside the namespace by this thread alone, which then returns.
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + wire->ns_).c_str(), O_RDONLY | O_CLOEXEC);
  // setns() moves the calling thread only. self is required as well, because without it there
  // would be no way back.
  bool entered = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (entered) {
    // The descriptor keeps working after the thread has left the namespace. O_NONBLOCK lets Poll
    // return at once when no frame is waiting.
    wire->fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, kTapName, IFNAMSIZ - 1);
    // IFF_NO_PI leaves out the packet information prefix, so each read and write is a bare
    // Ethernet frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (wire->fd_ >= 0 && ioctl(wire->fd_, TUNSETIFF, &ifr) != 0) {
      close(wire->fd_);
      wire->fd_ = -1;
    }
    if (setns(self, CLONE_NEWNET) != 0) std::abort();  // never stay in the test's namespace
  }
  if (self >= 0) close(self);
  if (target >= 0) close(target);
  if (wire->fd_ < 0) return fail("could not create the TAP device in the namespace");

  std::string dev = kTapName;
  if (wire->RunInNamespace("ip link set lo up && ip addr add " + std::string(PeerIp) + "/24 dev " + dev +
                           " && ip link set " + dev + " up") != 0)
    return fail("could not configure the TAP device");
  return wire;
}

TapWire::~TapWire() {
  if (fd_ >= 0) close(fd_);
  if (!ns_.empty()) Shell("ip netns del " + ns_ + " >/dev/null 2>&1");
}

void TapWire::Send(const Frame& frame) {
  // A full device queue drops the frame, as a wire would.
  (void)!write(fd_, frame.data(), frame.size());
}

bool TapWire::Poll(Frame* frame) {
  // Read into the wire's own buffer: an empty poll costs no 64 KiB allocation.
  scratch_.resize(65536);
  // A TAP read delivers one frame, and only its n bytes are copied out of the buffer.
  ssize_t n = read(fd_, scratch_.data(), scratch_.size());
  if (n <= 0) return false;
  frame->assign(scratch_.begin(), scratch_.begin() + n);
  return true;
}

Frame EthernetFrame(const Mac& dst, const Mac& src, uint16_t type, const std::vector<uint8_t>& payload) {
  Frame f(sizeof(formats::EthernetHeader));
  auto* eth = reinterpret_cast<formats::EthernetHeader*>(f.data());
  std::copy(dst.begin(), dst.end(), eth->Destination);
  std::copy(src.begin(), src.end(), eth->Source);
  eth->SetType(type);
  // The insert may move the buffer and leave eth dangling, so the header is filled in before it.
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace emu::net
