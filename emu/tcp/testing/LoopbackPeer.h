// A real TCP peer for tests: a listening socket on 127.0.0.1 and a thread that accepts one
// connection and runs the test's script on it with plain blocking socket calls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace emu::testing {

class LoopbackPeer {
 public:
  using Script = std::function<void(int fd)>;

  explicit LoopbackPeer(Script script) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(listener_, 1);
    socklen_t len = sizeof(sa);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      close(fd);
    });
  }
  ~LoopbackPeer() { Finish(); }

  uint16_t Port() const { return port_; }

  // Waits for the script to end (the listener is closed first, so a peer that was never
  // connected to ends too).
  void Finish() {
    if (listener_ >= 0) {
      shutdown(listener_, SHUT_RDWR);
      if (thread_.joinable()) thread_.join();
      close(listener_);
      listener_ = -1;
    }
  }

  // ---- for scripts ----
  static bool SendAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size) {
      const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= size_t(n);
    }
    return true;
  }
  // Reads until size bytes came or the stream ended; returns what came.
  static std::vector<uint8_t> ReadUpTo(int fd, size_t size) {
    std::vector<uint8_t> out(size);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = recv(fd, out.data() + got, size - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(got);
    return out;
  }
  // The close at the script's end sends a reset instead of a FIN.
  static void Reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections for as long as this lives: bound, never
// listening. Holding it keeps another socket from taking it, and keeps the kernel from giving
// it out as a connecting socket's own port (which on loopback would connect to itself).
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RefusingLoopbackPort() { close(fd_); }
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace emu::testing
