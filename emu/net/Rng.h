// EFI_RNG_PROTOCOL of the bench: the host's random source, or a seeded sequence for tests.
#pragma once

#include <cstdint>
#include <memory>

namespace emu::net {

class RngService {
 public:
  // seed 0: the host's getrandom(); otherwise the same bytes on every run with that seed.
  explicit RngService(uint64_t seed = 0);
  ~RngService();
  RngService(const RngService&) = delete;
  RngService& operator=(const RngService&) = delete;
  uint64_t Calls() const;
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace emu::net
