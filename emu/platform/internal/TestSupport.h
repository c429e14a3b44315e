// Test helpers: bytes from hex text, and ownership of what the protocols return.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/platform/internal/Pool.h"

namespace emu::platform {

// Frees through PoolFree, so an Owned must die before UseMachinePool changes where its buffer came
// from.
struct PoolDeleter {
  void operator()(void* p) const { PoolFree(p); }
};
template <class T>
using Owned = std::unique_ptr<T, PoolDeleter>;

inline std::vector<uint8_t> HexBytes(const char* hex) {
  std::vector<uint8_t> out;
  // ORing in 0x20 folds case: 'A' (0x41) becomes 'a', giving 10.
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (const char* p = hex; *p; ++p) {
    if (*p == ' ') continue;
    // A byte's two digits must be adjacent: "1f A0" gives 0x1F, 0xA0.
    out.push_back(uint8_t(value(p[0]) << 4 | value(p[1])));
    ++p;
  }
  return out;
}

inline std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(*s < 0x80 ? char(*s) : '?');
  return out;
}
// Each char becomes one unit without UTF-8 decoding, so pass ASCII.
inline std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace emu::platform
