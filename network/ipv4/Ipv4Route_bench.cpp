// Route lookups that miss the cache, in tables of 10 and 10,000 routes, next to a longest-
// prefix reference over std::map (each prefix length searched by bisection).
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "emu/core/Machine.h"
#include "network/ipv4/RouteTable.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"

namespace {

// Fills an Ipv4RouteTable and a map-based reference with the same random routes, checks that they
// agree on 4096 destinations, then times both on those destinations. Lookup results are stored in
// this volatile so that the compiler cannot drop the timed loops.
volatile UINT32 gSink;

struct Reference {
  std::map<UINT32, UINT32> byLength[33];  // masked destination -> next hop (0: direct)
  // Tries the longest prefix first, so the first hit is the best match. A stored 0 means the
  // destination is reached directly and is itself the next hop.
  UINT32 Lookup(UINT32 dst) const {
    for (int len = 32; len >= 0; --len) {
      const auto& m = byLength[len];
      if (m.empty()) continue;
      const UINT32 masked = len ? dst & UINT32(0xFFFFFFFFull << (32 - len)) : 0;
      auto it = m.find(masked);
      if (it != m.end()) return it->second ? it->second : dst;
    }
    return 0;
  }
};

void Case(const char* name, size_t routes, int lookups) {
  std::mt19937 rng(1812);
  Ipv4RouteTable* table = Ipv4RouteTableCreate();
  Reference ref;
  for (size_t i = 0; i < routes; ++i) {
    // Lengths run from 8 to 32; a length of 24 shifts by 8 and gives the mask 0xFFFFFF00.
    const UINT32 len = 8 + rng() % 25, mask = UINT32(0xFFFFFFFFull << (32 - len));
    const UINT32 dest = UINT32(rng()) & mask, gw = 0x0A4D0001 + rng() % 200;
    if (Ipv4RouteAdd(table, dest, mask, gw) == EFI_SUCCESS) ref.byLength[len][dest] = gw;  // the newest wins
  }
  // The default route gives every destination a match, which is why the timed loop uses the entry
  // without a null check.
  Ipv4RouteAdd(table, 0, 0, 0x0A4D0001);
  ref.byLength[0].emplace(0, 0x0A4D0001);
  std::vector<UINT32> dsts(4096);
  for (UINT32& d : dsts) d = UINT32(rng());
  for (UINT32 d : dsts) {
    Ipv4RouteCacheEntry* e = Ipv4ResolveRoute(table, d, 0xFFFF0000u);
    if (e == nullptr || e->NextHop != ref.Lookup(d)) std::printf("bench %s: MISMATCH\n", name);
    if (e) Ipv4RouteCacheRelease(e);
  }
  UINT32 src = 1;
  const double ours = bench::BestSeconds([&] {
    for (int i = 0; i < lookups; ++i) {
      // A new source every time: never a cache hit.
      Ipv4RouteCacheEntry* e = Ipv4ResolveRoute(table, dsts[size_t(i) & 4095], src++);
      gSink = e->NextHop;
      Ipv4RouteCacheRelease(e);
    }
  });
  const double peer = bench::BestSeconds([&] {
    for (int i = 0; i < lookups; ++i) gSink = ref.Lookup(dsts[size_t(i) & 4095]);
  });
  bench::Report(name, ours, peer);
  Ipv4RouteTableRelease(table);
}

}  // namespace

int main() {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  const int n = bench::Quick() ? 20000 : 500000;
  Case("ipv4_route_lookup_10", 10, n);
  Case("ipv4_route_lookup_10000", 10000, n);
  emu::Shutdown();
  return 0;
}
