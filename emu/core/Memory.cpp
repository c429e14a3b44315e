// Pool and page memory over host memory, the memory map, per-image accounting and failure
// injection.
#include <sys/mman.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu/core/internal/State.h"

namespace emu {
namespace core {
namespace {

// The notional size of the machine's memory: larger requests fail as they would on hardware
// instead of exhausting the host.
constexpr uint64_t kMachineMemory = 4ULL << 30;
// Larger than the record, as on real machines, so callers must step by DescriptorSize.
constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
constexpr uint64_t kFreeMemoryBase = 0x100000;
// The end of the address space a process gets unless it asks for more.
constexpr uint64_t kUserSpaceEnd = 0x7FFFFFFFF000ULL;

std::unordered_set<EFI_HANDLE> gReported;  // owners whose leaks were already reported

bool ValidAllocationType(EFI_MEMORY_TYPE type) {
  const uint32_t t = type;
  if (t >= EfiMaxMemoryType && t < 0x70000000u) return false;
  return t != EfiConventionalMemory && t != EfiPersistentMemory && t != EfiUnacceptedMemoryType;
}

// splitmix64: the same seed gives the same failures on every host.
uint64_t NextRandom(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Counts every attempt, so "the n-th allocation from now" means the same thing in every run.
bool InjectFailure() {
  bool fail = false;
  ++g->allocationAttempts;
  if (g->failCountdown && --g->failCountdown == 0) fail = true;
  if (!g->failOwners.empty() && g->failOwners.count(CurrentImage())) fail = true;
  if (g->failRate > 0 && double(NextRandom(&g->failRandomState) >> 11) * 0x1.0p-53 < g->failRate) fail = true;
  g->injectedFailures += fail;
  return fail;
}

void MapChanged() { ++g->mapKey; }

// Freed pool blocks are held back a while (poisoned for the sanitizer, filled for everyone
// else) so a use after free is caught and a second free is told from a foreign pointer.
constexpr size_t kQuarantineBlocks = 4096;  // a power of two: the ring steps by a mask
constexpr uint64_t kQuarantineBytes = 64ULL << 20;
constexpr size_t kFreedRunsKept = 4096;

void Release(const State::Quarantined& q) {
  ASAN_UNPOISON_MEMORY_REGION(q.block, q.size ? q.size : 1);
  std::free(q.block);
}

void ReleaseOldest() {
  const State::Quarantined oldest = g->quarantine[g->quarantineHead];
  g->quarantineHead = (g->quarantineHead + 1) % kQuarantineBlocks;
  --g->quarantineCount;
  g->quarantinedBytes -= oldest.size;
  Release(oldest);
}

void Quarantine(void* p, size_t size) {
  std::memset(p, 0xAF, size);
  ASAN_POISON_MEMORY_REGION(p, size ? size : 1);
  if (g->quarantine.empty()) g->quarantine.resize(kQuarantineBlocks);
  if (g->quarantineCount == g->quarantine.size()) ReleaseOldest();
  g->quarantine[(g->quarantineHead + g->quarantineCount) % kQuarantineBlocks] = {p, size};
  ++g->quarantineCount;
  g->quarantinedBytes += size;
  while (g->quarantineCount && g->quarantinedBytes > kQuarantineBytes) ReleaseOldest();
}

bool InQuarantine(const void* p) {
  for (size_t i = 0; i < g->quarantineCount; ++i)
    if (g->quarantine[(g->quarantineHead + i) % kQuarantineBlocks].block == p) return true;
  return false;
}

void RememberFreedRun(uint64_t start, uint64_t end) {
  g->freedRuns[start] = end;
  g->freedRunOrder.push_back(start);
  while (g->freedRunOrder.size() > kFreedRunsKept) {
    g->freedRuns.erase(g->freedRunOrder.front());
    g->freedRunOrder.pop_front();
  }
}

// Pages handed out again are no longer "freed".
void ForgetFreedRuns(uint64_t start, uint64_t end) {
  auto it = g->freedRuns.upper_bound(start);
  if (it != g->freedRuns.begin()) --it;
  while (it != g->freedRuns.end() && it->first < end) {
    if (it->second > start) it = g->freedRuns.erase(it);
    else ++it;
  }
}

// Whether any of [start, end) was freed lately.
bool InFreedRun(uint64_t start, uint64_t end) {
  auto it = g->freedRuns.upper_bound(start);
  if (it != g->freedRuns.begin() && std::prev(it)->second > start) return true;
  return it != g->freedRuns.end() && it->first < end;
}

}  // namespace

EFI_STATUS AllocatePoolFor(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (!buffer || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  if (InjectFailure()) return EFI_OUT_OF_RESOURCES;
  if (size > kMachineMemory || g->bytesInUse + size > kMachineMemory) return EFI_OUT_OF_RESOURCES;
  // One host block per allocation: a freed block goes back to malloc, where the sanitizer
  // catches any later use.
  void* p = std::malloc(size ? size : 1);
  if (!p) return EFI_OUT_OF_RESOURCES;
  g->pool.Insert(p, PoolBlock{size, type, CallerAccount()});
  g->bytesInUse += size;
  MapChanged();
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  EnterService("AllocatePool", TPL_NOTIFY, ServiceKind::Allocation);
  const CallerScope caller(__builtin_return_address(0));
  return AllocatePoolFor(PoolType, Size, Buffer);
}

}  // namespace core

// AllocatePool's body, its caller being the service that calls this.
[[gnu::noinline]] EFI_STATUS ServicePoolAllocate(size_t size, void** buffer) {
  using namespace core;
  if (!g) return EFI_NOT_STARTED;
  EnterServiceInline("AllocatePool", TPL_NOTIFY, ServiceKind::Allocation);
  const CallerScope caller(__builtin_return_address(0));
  return AllocatePoolFor(EfiBootServicesData, size, buffer);
}

namespace core {

EFI_STATUS FreePoolImpl(VOID* Buffer) {
  if (!Buffer) return EFI_INVALID_PARAMETER;
  PoolBlock block{};
  if (!g->pool.Erase(Buffer, &block)) {
    if (InQuarantine(Buffer))
      RuleBroken("double free", "FreePool(%p) of a block already freed", Buffer);
    else
      RuleBroken("free of memory not allocated", "FreePool(%p) of memory the pool did not hand out", Buffer);
    return EFI_INVALID_PARAMETER;
  }
  g->bytesInUse -= block.size;
  Quarantine(Buffer, block.size);
  MapChanged();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  EnterService("FreePool", TPL_NOTIFY, ServiceKind::Allocation);
  return FreePoolImpl(Buffer);
}

namespace {

void* MapAt(uint64_t address, uint64_t bytes, bool fixed) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (fixed) flags |= MAP_FIXED_NOREPLACE;
  void* p = mmap(fixed ? reinterpret_cast<void*>(address) : nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (fixed && reinterpret_cast<uint64_t>(p) != address) {  // a kernel that ignores the flag
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}

// Highest free range at or below max: the kernel places unhinted maps high, so walk down.
void* MapBelow(uint64_t max, uint64_t bytes) {
  if (void* p = MapAt(0, bytes, false)) {
    if (reinterpret_cast<uint64_t>(p) + bytes - 1 <= max) return p;
    munmap(p, bytes);
  }
  constexpr uint64_t kStep = 1ULL << 21;
  constexpr uint64_t kLowest = 1ULL << 20;
  if (max < kLowest + bytes) return nullptr;
  uint64_t top = ((max + 1 - bytes) / EFI_PAGE_SIZE) * EFI_PAGE_SIZE;
  for (int tries = 0; tries < 4096 && top >= kLowest; ++tries) {
    if (void* p = MapAt(top, bytes, true)) return p;
    top = top > kStep ? ((top - kStep) / kStep) * kStep : 0;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  EnterService("AllocatePages", TPL_NOTIFY, ServiceKind::Allocation);
  const CallerScope caller(__builtin_return_address(0));
  if (!Memory || Type >= MaxAllocateType || !ValidAllocationType(MemoryType) || Pages == 0)
    return EFI_INVALID_PARAMETER;
  if (Type == AllocateAddress && (*Memory & (EFI_PAGE_SIZE - 1))) return EFI_NOT_FOUND;
  if (InjectFailure()) return EFI_OUT_OF_RESOURCES;
  if (Pages > kMachineMemory / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const uint64_t bytes = Pages * EFI_PAGE_SIZE;
  if (g->bytesInUse + bytes > kMachineMemory) return EFI_OUT_OF_RESOURCES;
  void* p = nullptr;
  switch (Type) {
    case AllocateAnyPages:
      p = MapAt(0, bytes, false);
      if (!p) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress:
      p = MapBelow(*Memory, bytes);
      if (!p) return EFI_NOT_FOUND;
      break;
    default:
      if (*Memory == 0 || *Memory + bytes < *Memory) return EFI_NOT_FOUND;
      p = MapAt(*Memory, bytes, true);
      if (!p) return EFI_NOT_FOUND;
      break;
  }
  const uint64_t address = reinterpret_cast<uint64_t>(p);
  g->pages[address] = PageRun{Pages, MemoryType, CallerAccount()};
  ForgetFreedRuns(address, address + bytes);
  g->bytesInUse += bytes;
  MapChanged();
  *Memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  EnterService("FreePages", TPL_NOTIFY, ServiceKind::Allocation);
  if (Memory & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
  if (Pages == 0 || Pages > (UINT64(-1) - Memory) / EFI_PAGE_SIZE) return EFI_INVALID_PARAMETER;
  // The pages must lie inside one run allocated earlier; freeing part of a run splits it.
  auto it = g->pages.upper_bound(Memory);
  if (it == g->pages.begin()) {
    RuleBroken(InFreedRun(Memory, Memory + Pages * EFI_PAGE_SIZE) ? "double free" : "free of memory not allocated", "FreePages(0x%llx, %llu)",
               static_cast<unsigned long long>(Memory), static_cast<unsigned long long>(Pages));
    return EFI_NOT_FOUND;
  }
  --it;
  const uint64_t start = it->first;
  const PageRun run = it->second;
  const uint64_t end = start + run.pages * EFI_PAGE_SIZE;
  const uint64_t freeEnd = Memory + Pages * EFI_PAGE_SIZE;
  if (Memory >= end || freeEnd > end) {
    if (InFreedRun(Memory, Memory + Pages * EFI_PAGE_SIZE))
      RuleBroken("double free", "FreePages(0x%llx, %llu) of pages already freed", static_cast<unsigned long long>(Memory),
                 static_cast<unsigned long long>(Pages));
    else
      RuleBroken("free of memory not allocated", "FreePages(0x%llx, %llu) of pages AllocatePages did not hand out",
                 static_cast<unsigned long long>(Memory), static_cast<unsigned long long>(Pages));
    return EFI_NOT_FOUND;
  }
  g->pages.erase(it);
  if (Memory > start) g->pages[start] = PageRun{(Memory - start) / EFI_PAGE_SIZE, run.type, run.owner};
  if (freeEnd < end) g->pages[freeEnd] = PageRun{(end - freeEnd) / EFI_PAGE_SIZE, run.type, run.owner};
  munmap(reinterpret_cast<void*>(Memory), Pages * EFI_PAGE_SIZE);
  RememberFreedRun(Memory, freeEnd);
  g->bytesInUse -= Pages * EFI_PAGE_SIZE;
  MapChanged();
  return EFI_SUCCESS;
}

namespace {

struct MapEntry {
  uint64_t start, end;  // bytes, page-aligned
  UINT32 type;
};

// Where two pool blocks of different types share a page, the page shows the type that must
// survive longest.
int Rank(UINT32 type) {
  if (type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData) return 3;
  if (type == EfiBootServicesCode || type == EfiBootServicesData) return 1;
  return 2;
}

// What the host process already has mapped, in address order: the sanitizer's shadow, the
// executable, libraries, heaps and stacks. AllocateAddress cannot give pages there, so the map
// never shows them as free.
std::vector<MapEntry> HostMappings() {
  std::vector<MapEntry> out;
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return out;
  char line[256];
  bool lineStart = true;  // a long line comes back in pieces; only its start holds the range
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long long start = 0, end = 0;
    if (lineStart && std::sscanf(line, "%llx-%llx", &start, &end) == 2 && end > start)
      out.push_back({start & ~uint64_t(EFI_PAGE_SIZE - 1), (end + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1), 0});
    lineStart = std::strchr(line, '\n') != nullptr;
  }
  std::fclose(maps);
  std::sort(out.begin(), out.end(), [](const MapEntry& x, const MapEntry& y) { return x.start < y.start; });
  return out;
}

// The map as descriptors would give it, in address order, never overlapping: page runs where they
// are, the pages holding pool blocks under the blocks' types, and the free memory the machine
// still has laid into the gaps the host leaves unmapped, so each free range can be asked for by
// address.
std::vector<MapEntry> BuildMap() {
  std::vector<MapEntry> out;
  for (const auto& [start, run] : g->pages) out.push_back({start, start + run.pages * EFI_PAGE_SIZE, run.type});
  std::vector<std::pair<uint64_t, int64_t>> edges;  // (address, +type+1 opening / -(type+1) closing)
  g->pool.ForEach([&](void* p, const PoolBlock& b) {
    const uint64_t a = reinterpret_cast<uint64_t>(p);
    const uint64_t first = a & ~uint64_t(EFI_PAGE_SIZE - 1);
    const uint64_t last = (a + (b.size ? b.size : 1) + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
    edges.push_back({first, int64_t(b.type) + 1});
    edges.push_back({last, -(int64_t(b.type) + 1)});
  });
  for (const auto& [start, r] : g->regions) {
    edges.push_back({start & ~uint64_t(EFI_PAGE_SIZE - 1), int64_t(r.type) + 1});
    edges.push_back({(start + (r.size ? r.size : 1) + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1),
                     -(int64_t(r.type) + 1)});
  }
  std::sort(edges.begin(), edges.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : x.second < y.second;  // closings first
  });
  std::map<UINT32, int> open;
  std::vector<MapEntry> pool;
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto [at, what] = edges[i];
    const UINT32 type = UINT32((what > 0 ? what : -what) - 1);
    if (what > 0) ++open[type];
    else if (--open[type] == 0) open.erase(type);
    if (i + 1 == edges.size() || edges[i + 1].first == at || open.empty()) continue;
    UINT32 best = open.begin()->first;
    for (const auto& [t, n] : open)
      if (Rank(t) > Rank(best)) best = t;
    const uint64_t next = edges[i + 1].first;
    if (!pool.empty() && pool.back().end == at && pool.back().type == best)
      pool.back().end = next;
    else
      pool.push_back({at, next, best});
  }
  out.insert(out.end(), pool.begin(), pool.end());
  std::sort(out.begin(), out.end(), [](const MapEntry& x, const MapEntry& y) { return x.start < y.start; });
  uint64_t freePages = (kMachineMemory - std::min(kMachineMemory, g->bytesInUse)) / EFI_PAGE_SIZE;
  std::vector<MapEntry> taken = HostMappings();
  taken.insert(taken.end(), out.begin(), out.end());
  taken.push_back({kUserSpaceEnd, UINT64_MAX, 0});  // nothing above can be mapped
  std::sort(taken.begin(), taken.end(), [](const MapEntry& x, const MapEntry& y) { return x.start < y.start; });
  std::vector<MapEntry> free;
  uint64_t cursor = kFreeMemoryBase;
  for (const MapEntry& e : taken) {
    if (!freePages) break;
    if (e.start > cursor) {
      const uint64_t n = std::min(freePages, (e.start - cursor) / EFI_PAGE_SIZE);
      if (n) free.push_back({cursor, cursor + n * EFI_PAGE_SIZE, EfiConventionalMemory});
      freePages -= n;
    }
    cursor = std::max(cursor, e.end);
  }
  out.insert(out.end(), free.begin(), free.end());
  std::sort(out.begin(), out.end(), [](const MapEntry& x, const MapEntry& y) { return x.start < y.start; });
  return out;
}

}  // namespace

EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  EnterService("GetMemoryMap", TPL_NOTIFY, ServiceKind::Boot);
  if (!MemoryMapSize) return EFI_INVALID_PARAMETER;
  if (DescriptorSize) *DescriptorSize = kDescriptorSize;
  if (DescriptorVersion) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  const std::vector<MapEntry> map = BuildMap();
  const UINTN needed = map.size() * kDescriptorSize;
  if (*MemoryMapSize < needed) {
    *MemoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!MemoryMap) return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<uint8_t*>(MemoryMap);
  for (const MapEntry& e : map) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = e.type;
    d.PhysicalStart = e.start;
    d.VirtualStart = 0;
    d.NumberOfPages = (e.end - e.start) / EFI_PAGE_SIZE;
    d.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    if (e.type == EfiRuntimeServicesCode || e.type == EfiRuntimeServicesData) d.Attribute |= EFI_MEMORY_RUNTIME;
    std::memset(out, 0, kDescriptorSize);
    std::memcpy(out, &d, sizeof(d));
    out += kDescriptorSize;
  }
  *MemoryMapSize = needed;
  if (MapKey) *MapKey = g->mapKey;
  return EFI_SUCCESS;
}

void ReportLeaksOf(EFI_HANDLE image, const char* name) {
  if (!image || gReported.count(image)) return;
  size_t count = 0;
  uint64_t bytes = 0;
  g->pool.ForEach([&](void*, const PoolBlock& b) {
    if (b.owner == image) ++count, bytes += b.size;
  });
  for (const auto& [a, r] : g->pages)
    if (r.owner == image) ++count, bytes += r.pages * EFI_PAGE_SIZE;
  if (!count) return;
  gReported.insert(image);
  RuleBrokenBy(name, "leak at exit", "left %zu allocation%s (%llu bytes) outstanding", count, count == 1 ? "" : "s",
               static_cast<unsigned long long>(bytes));
}

void ReportAndFreeAllMemory() {
  g->pool.ForEach([](void* p, const PoolBlock&) { std::free(p); });
  while (g->quarantineCount) ReleaseOldest();
  g->quarantine.clear();
  g->quarantineHead = 0;
  for (auto& [a, r] : g->pages) munmap(reinterpret_cast<void*>(a), r.pages * EFI_PAGE_SIZE);
  g->pool.Clear();
  g->pages.clear();
  gReported.clear();
}

}  // namespace core

using namespace core;

size_t OutstandingAllocations(EFI_HANDLE image) {
  if (!g) return 0;
  size_t n = 0;
  g->pool.ForEach([&](void*, const PoolBlock& b) { n += b.owner == image; });
  for (const auto& [a, r] : g->pages) n += r.owner == image;
  return n;
}

void AddMemoryRegion(uint64_t start, uint64_t size, EFI_MEMORY_TYPE type) {
  g->regions[start] = State::FixedRegion{size, type};
  MapChanged();
}

void RemoveMemoryRegion(uint64_t start) {
  if (g && g->regions.erase(start)) MapChanged();
}

bool MemoryRangeMapped(uint64_t start, uint64_t size) {
  if (!g || size == 0 || start + size < start) return false;
  const uint64_t end = start + size;
  auto inside = [&](uint64_t from, uint64_t length) { return start >= from && end <= from + length; };
  auto region = g->regions.upper_bound(start);
  if (region != g->regions.begin() && inside(std::prev(region)->first, std::prev(region)->second.size)) return true;
  auto run = g->pages.upper_bound(start);
  if (run != g->pages.begin() && inside(std::prev(run)->first, std::prev(run)->second.pages * EFI_PAGE_SIZE))
    return true;
  if (const PoolBlock* b = g->pool.Find(reinterpret_cast<void*>(start)); b != nullptr && inside(start, b->size))
    return true;
  bool found = false;
  g->pool.ForEach([&](void* p, const PoolBlock& b) { found = found || inside(reinterpret_cast<uint64_t>(p), b.size); });
  return found;
}

void FailNthAllocation(uint64_t n) { g->failCountdown = n; }

void FailAllocationsAtRate(uint64_t seed, double rate) {
  g->failRandomState = seed;
  g->failRate = rate;
}

AllocationCounts CountAllocations() {
  return g ? AllocationCounts{g->allocationAttempts, g->injectedFailures} : AllocationCounts{};
}

void FailAllocationsOf(EFI_HANDLE image, bool fail) {
  if (fail)
    g->failOwners.insert(image);
  else
    g->failOwners.erase(image);
}

}  // namespace emu
