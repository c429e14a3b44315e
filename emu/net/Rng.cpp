// EFI_RNG_PROTOCOL with the raw algorithm only.
#include "emu/net/Rng.h"

#include <sys/random.h>

#include <cstring>

#include "emu/core/Machine.h"
#include "uefi/Protocol/Rng.h"

namespace emu::net {

// RngGetRng casts the This pointer straight back to State, so the protocol has to stay at offset
// 0.
struct RngService::State {
  EFI_RNG_PROTOCOL protocol{};  // first: This is the state
  EFI_HANDLE handle = nullptr;
  // A seed of 0 selects getrandom() in Fill, so it can't name a sequence. next is the running
  // counter and starts out equal to seed.
  uint64_t seed = 0, next = 0;
  uint64_t calls = 0;

  // One SplitMix64 step. The increment is odd, so the counter passes through all 2^64 values
  // before it repeats, and the two multiply rounds scramble it.
  uint64_t SplitMix() {
    uint64_t z = (next += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  bool Fill(UINT8* out, UINTN size) {
    if (seed == 0) {
      // getrandom() may deliver fewer bytes than asked, so the loop goes on from done until the
      // whole size is there.
      for (UINTN done = 0; done < size;) {
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n <= 0) return false;
        done += UINTN(n);
      }
      return true;
    }
    // A request for 20 bytes takes three values and copies 8, 8 and 4 bytes. The rest of the last
    // value is dropped, so the sequence depends on how requests are cut up.
    for (UINTN i = 0; i < size; i += 8) {
      const uint64_t v = SplitMix();
      std::memcpy(out + i, &v, size - i < 8 ? size - i : 8);
    }
    return true;
  }
};

namespace {

bool IsRaw(const EFI_GUID* g) { return std::memcmp(g, &EFI_RNG_ALGORITHM_RAW, sizeof(EFI_GUID)) == 0; }

EFI_STATUS EFIAPI RngGetInfo(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize, EFI_RNG_ALGORITHM* RNGAlgorithmList) {
  EnterService("Rng.GetInfo", TPL_NOTIFY);
  if (This == nullptr || RNGAlgorithmListSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*RNGAlgorithmListSize < sizeof(EFI_RNG_ALGORITHM)) {
    *RNGAlgorithmListSize = sizeof(EFI_RNG_ALGORITHM);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (RNGAlgorithmList == nullptr) return EFI_INVALID_PARAMETER;
  *RNGAlgorithmList = EFI_RNG_ALGORITHM_RAW;
  *RNGAlgorithmListSize = sizeof(EFI_RNG_ALGORITHM);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RngGetRng(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength,
                            UINT8* RNGValue) {
  EnterService("Rng.GetRNG", TPL_NOTIFY);
  if (This == nullptr || RNGValue == nullptr || RNGValueLength == 0) return EFI_INVALID_PARAMETER;
  // A null algorithm asks for the default, which here is the raw one.
  if (RNGAlgorithm != nullptr && !IsRaw(RNGAlgorithm)) return EFI_UNSUPPORTED;
  auto* s = reinterpret_cast<RngService::State*>(This);
  // Requests refused by the checks above are not counted; one that fails in Fill is.
  ++s->calls;
  return s->Fill(RNGValue, RNGValueLength) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

RngService::RngService(uint64_t seed) : s_(new State()) {
  s_->protocol = EFI_RNG_PROTOCOL{RngGetInfo, RngGetRng};
  s_->seed = s_->next = seed;
  BenchCalls device;
  BootServices()->InstallProtocolInterface(&s_->handle, &EFI_RNG_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &s_->protocol);
}

RngService::~RngService() {
  if (!Booted()) return;
  BenchCalls device;
  BootServices()->UninstallProtocolInterface(s_->handle, &EFI_RNG_PROTOCOL_GUID, &s_->protocol);
}

uint64_t RngService::Calls() const { return s_->calls; }

}  // namespace emu::net
