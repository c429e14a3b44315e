// Pool and page memory over host memory, the memory map, per-image accounting and failure
// injection.
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
  g->pool.Insert(p, PoolBlock{size, type, CurrentImage()});
  g->bytesInUse += size;
  MapChanged();
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return AllocatePoolFor(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  if (!Buffer) return EFI_INVALID_PARAMETER;
  const PoolBlock* block = g->pool.Find(Buffer);
  if (!block) return EFI_INVALID_PARAMETER;
  g->bytesInUse -= block->size;
  g->pool.Erase(Buffer);
  std::free(Buffer);
  MapChanged();
  return EFI_SUCCESS;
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
  g->pages[address] = PageRun{Pages, MemoryType, CurrentImage()};
  g->bytesInUse += bytes;
  MapChanged();
  *Memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (Memory & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
  if (Pages == 0 || Pages > (UINT64(-1) - Memory) / EFI_PAGE_SIZE) return EFI_INVALID_PARAMETER;
  // The pages must lie inside one run allocated earlier; freeing part of a run splits it.
  auto it = g->pages.upper_bound(Memory);
  if (it == g->pages.begin()) return EFI_NOT_FOUND;
  --it;
  const uint64_t start = it->first;
  const PageRun run = it->second;
  const uint64_t end = start + run.pages * EFI_PAGE_SIZE;
  const uint64_t freeEnd = Memory + Pages * EFI_PAGE_SIZE;
  if (Memory >= end || freeEnd > end) return EFI_NOT_FOUND;
  g->pages.erase(it);
  if (Memory > start) g->pages[start] = PageRun{(Memory - start) / EFI_PAGE_SIZE, run.type, run.owner};
  if (freeEnd < end) g->pages[freeEnd] = PageRun{(end - freeEnd) / EFI_PAGE_SIZE, run.type, run.owner};
  munmap(reinterpret_cast<void*>(Memory), Pages * EFI_PAGE_SIZE);
  g->bytesInUse -= Pages * EFI_PAGE_SIZE;
  MapChanged();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  if (!MemoryMapSize) return EFI_INVALID_PARAMETER;
  if (DescriptorSize) *DescriptorSize = kDescriptorSize;
  if (DescriptorVersion) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  // The allocated runs where they really are, plus one descriptor standing for the free memory
  // the machine still has (notional: pool blocks come from the host's heap).
  const UINTN needed = (g->pages.size() + 1) * kDescriptorSize;
  if (*MemoryMapSize < needed) {
    *MemoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!MemoryMap) return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<uint8_t*>(MemoryMap);
  auto put = [&](UINT32 type, uint64_t start, uint64_t pages) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.VirtualStart = 0;
    d.NumberOfPages = pages;
    d.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    if (type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData) d.Attribute |= EFI_MEMORY_RUNTIME;
    std::memset(out, 0, kDescriptorSize);
    std::memcpy(out, &d, sizeof(d));
    out += kDescriptorSize;
  };
  put(EfiConventionalMemory, kFreeMemoryBase, (kMachineMemory - g->bytesInUse) / EFI_PAGE_SIZE);
  for (const auto& [start, run] : g->pages) put(run.type, start, run.pages);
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
  Complain("image %s left %zu allocation%s (%llu bytes) outstanding", name, count, count == 1 ? "" : "s",
           static_cast<unsigned long long>(bytes));
}

void ReportAndFreeAllMemory() {
  std::map<EFI_HANDLE, size_t> byOwner;
  g->pool.ForEach([&](void*, const PoolBlock& b) {
    if (b.owner && !gReported.count(b.owner)) ++byOwner[b.owner];
  });
  for (const auto& [a, r] : g->pages)
    if (r.owner && !gReported.count(r.owner)) ++byOwner[r.owner];
  for (const auto& [owner, n] : byOwner)
    Complain("at shutdown, image handle %p still owns %zu allocation%s", owner, n, n == 1 ? "" : "s");
  g->pool.ForEach([](void* p, const PoolBlock&) { std::free(p); });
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
