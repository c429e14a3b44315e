// A tgtd control number for one test's target. tgtd refuses a number another tgtd holds, and
// tgtadm would then configure that other target: tests running side by side each hold their
// number under a lock of their own (released with the process) for the target's life.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

class TgtControl {
 public:
  explicit TgtControl(int First) {
    for (int i = 0; i < 20000 && number_ < 0; ++i) {
      const int n = First + int((getpid() + i) % 20000);
      const std::string path = "/tmp/fw-tgtd-control-" + std::to_string(n) + ".lock";
      const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        number_ = n;
      } else {
        close(fd);
      }
    }
  }
  ~TgtControl() {
    if (fd_ >= 0) close(fd_);
  }
  TgtControl(const TgtControl&) = delete;
  TgtControl& operator=(const TgtControl&) = delete;
  int Number() const { return number_; }

 private:
  int fd_ = -1;
  int number_ = -1;
};
