// LocateProtocol and HandleProtocol over a database of 10,000 handles, next to the same
// number of look-ups in a std::unordered_map.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "emu/core/Machine.h"
#include "tools/benchlib/Bench.h"

namespace {

// Boots a machine, fills its protocol database and mirrors the same entries in hash maps, then
// times one loop over the machine and one over the maps for each service. The loops walk the
// handles in turn with i % kHandles, so the look-ups are spread over the whole database. Boot has
// to come before BootServices, which gives null without a machine.
constexpr int kHandles = 10'000;

// The first field alone makes these GUIDs distinct; the last byte repeats the low eight bits of n,
// so n = 258 ends in 2.
EFI_GUID BenchGuid(uint32_t n) { return EFI_GUID{n, 0x4242, 0x1717, {1, 2, 3, 4, 5, 6, 7, uint8_t(n)}}; }

struct GuidKeyHash {
  // Copies the halves out with memcpy, which avoids alignment and aliasing trouble, and mixes
  // both, so all 16 bytes count.
  size_t operator()(const EFI_GUID& g) const {
    uint64_t a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const uint8_t*>(&g) + 8, 8);
    return size_t(a * 0x9E3779B97F4A7C15ULL ^ b);
  }
};

}  // namespace

int main() {
  const int calls = bench::Quick() ? 100'000 : 1'000'000;
  emu::Boot({});
  EFI_BOOT_SERVICES* bs = emu::BootServices();

  // Each handle carries a protocol of its own and one shared with every other handle.
  std::vector<EFI_GUID> guids;
  std::vector<EFI_HANDLE> handles;
  // Sized up front, because the addresses of its elements are handed out as interface pointers and
  // must not move.
  std::vector<int> interfaces(kHandles);
  // Lies outside the range 0 to 9,999 used for the handles' own GUIDs, so it cannot collide with
  // one.
  const EFI_GUID shared = BenchGuid(0xFFFFFFFF);
  std::unordered_map<EFI_GUID, void*, GuidKeyHash> peerByGuid;
  std::unordered_map<EFI_HANDLE, std::unordered_map<EFI_GUID, void*, GuidKeyHash>> peerByHandle;
  for (int i = 0; i < kHandles; ++i) {
    guids.push_back(BenchGuid(uint32_t(i)));
    EFI_HANDLE h = nullptr;
    bs->InstallMultipleProtocolInterfaces(&h, &guids.back(), &interfaces[i], &shared, &interfaces[i], nullptr);
    handles.push_back(h);
    peerByGuid[guids.back()] = &interfaces[i];
    peerByHandle[h][guids.back()] = &interfaces[i];
    peerByHandle[h][shared] = &interfaces[i];
  }

  // Volatile, so the compiler has to keep the look-ups whose results are added here.
  volatile uintptr_t sink = 0;
  const double locate = bench::BestSeconds([&] {
    for (int i = 0; i < calls; ++i) {
      void* p = nullptr;
      bs->LocateProtocol(&guids[i % kHandles], nullptr, &p);
      sink = sink + reinterpret_cast<uintptr_t>(p);
    }
  });
  const double locatePeer = bench::BestSeconds([&] {
    for (int i = 0; i < calls; ++i) {
      auto it = peerByGuid.find(guids[i % kHandles]);
      sink = sink + reinterpret_cast<uintptr_t>(it == peerByGuid.end() ? nullptr : it->second);
    }
  });
  bench::Report("emu_core.LocateProtocol", locate, locatePeer);

  const double handle = bench::BestSeconds([&] {
    for (int i = 0; i < calls; ++i) {
      void* p = nullptr;
      bs->HandleProtocol(handles[i % kHandles], &shared, &p);
      sink = sink + reinterpret_cast<uintptr_t>(p);
    }
  });
  const double handlePeer = bench::BestSeconds([&] {
    for (int i = 0; i < calls; ++i) {
      // Needs no test against end(), since the set-up loop made an entry for each handle.
      auto& protocols = peerByHandle.find(handles[i % kHandles])->second;
      auto it = protocols.find(shared);
      sink = sink + reinterpret_cast<uintptr_t>(it == protocols.end() ? nullptr : it->second);
    }
  });
  bench::Report("emu_core.HandleProtocol", handle, handlePeer);

  emu::Shutdown();
  return 0;
}
