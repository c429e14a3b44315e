// Arbitrary time-based authenticated writes (descriptor and payload from the input, the first
// byte choosing append or not): no crash, and what GetVariable then gives is whole.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emu/runtime/Runtime.h"

namespace {

constexpr EFI_GUID kGuid = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
uint64_t Now() { return 0; }
void Off(const emu::PowerOffRecord&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  EFI_RUNTIME_SERVICES rt{};
  emu::RuntimeConfig config;
  config.nowNs = Now;
  config.powerOff = Off;
  emu::InitRuntimeServices(&rt, config);
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  // Up to four writes: the first byte's bits say where each one ends and whether it appends.
  const uint8_t plan = data[0];
  size_t at = 1;
  for (int i = 0; i < 4 && at <= size; ++i) {
    const size_t left = size - at;
    const size_t n = i == 3 ? left : left * ((plan >> (i * 2)) & 3) / 4;
    const UINT32 append = (plan >> i) & 1 ? EFI_VARIABLE_APPEND_WRITE : 0;
    rt.SetVariable(const_cast<CHAR16*>(u"FuzzVar"), &kGuid, attributes | append, n,
                   n ? const_cast<uint8_t*>(data + at) : nullptr);
    at += n;
    UINTN got = 0;
    UINT32 attrs = 0;
    if (rt.GetVariable(const_cast<CHAR16*>(u"FuzzVar"), &kGuid, &attrs, &got, nullptr) == EFI_BUFFER_TOO_SMALL) {
      std::vector<uint8_t> value(got);
      if (rt.GetVariable(const_cast<CHAR16*>(u"FuzzVar"), &kGuid, &attrs, &got, value.data()) != EFI_SUCCESS ||
          got != value.size() || attrs != attributes)
        std::abort();
    }
  }
  emu::ShutdownRuntimeServices();
  return 0;
}
