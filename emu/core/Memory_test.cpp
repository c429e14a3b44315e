// Pool and pages over host memory, the memory map, accounting and failure injection.
#include <vector>

#include "emu/core/testing/MachineTest.h"

namespace emu::testing {
namespace {

using MemoryTest = MachineTest;

TEST_F(MemoryTest, PoolIsAlignedAndRefusesWhatItDidNotGive) {
  std::vector<void*> blocks;
  // Size 0 must give a real block too: the loop below expects EFI_SUCCESS from FreePool for each
  // pointer, while a null pointer is refused.
  for (UINTN size : {1, 3, 8, 17, 4096, 0}) {
    void* p = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    blocks.push_back(p);
  }
  for (void* p : blocks) EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
  int local;
  // The rule is named before the frees that break it; the first passes the address of a stack
  // variable, which the pool never handed out.
  ExpectRule("free of memory not allocated");
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  void* p;
  // EfiMaxMemoryType is the first value past the defined types and 0x6FFFFFFF the last one below
  // the OEM range at 0x70000000. The other two are defined types that a caller may not allocate.
  for (UINT32 bad : {uint32_t(EfiMaxMemoryType), 0x6FFFFFFFu, uint32_t(EfiPersistentMemory), uint32_t(EfiConventionalMemory)})
    EXPECT_EQ(bs->AllocatePool(EFI_MEMORY_TYPE(bad), 8, &p), EFI_INVALID_PARAMETER) << bad;
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, nullptr), EFI_INVALID_PARAMETER);
  // 2^62 bytes is a well-formed request that cannot be met, hence EFI_OUT_OF_RESOURCES and not
  // EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, UINTN(1) << 62, &p), EFI_OUT_OF_RESOURCES);
  // OEM types are allowed.
  ASSERT_EQ(bs->AllocatePool(EFI_MEMORY_TYPE(0x70000001u), 8, &p), EFI_SUCCESS);
  bs->FreePool(p);
}

TEST_F(MemoryTest, PagesComeFromWhereTheyAreAsked) {
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &any), EFI_SUCCESS);
  EXPECT_EQ(any % EFI_PAGE_SIZE, 0u);
  // Touches the last byte of the fourth page, offset 16383, so the run has to be writable to its
  // very end.
  reinterpret_cast<uint8_t*>(any)[4 * EFI_PAGE_SIZE - 1] = 1;

  // The very range, once free, can be asked for by address; while taken it cannot.
  EFI_PHYSICAL_ADDRESS at = any;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_NOT_FOUND);
  // Pages 1 and 2 go back while 0 and 3 stay taken: a free may cover part of a run and must leave
  // the rest allocated.
  EXPECT_EQ(bs->FreePages(any + EFI_PAGE_SIZE, 2), EFI_SUCCESS);  // the middle of the run
  at = any + EFI_PAGE_SIZE;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
  EXPECT_EQ(at, any + EFI_PAGE_SIZE);
  ExpectRule("free of memory not allocated");
  // All four pages are allocated here, yet one free may not span separate allocations. The refusal
  // must change nothing, since the three frees that follow each have to succeed.
  EXPECT_EQ(bs->FreePages(any, 4), EFI_NOT_FOUND);  // now three runs, not one
  EXPECT_EQ(bs->FreePages(any, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(any + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(any + 3 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  ExpectRule("double free");
  EXPECT_EQ(bs->FreePages(any, 1), EFI_NOT_FOUND);
  // Page 0 is already free, but the address is one byte off a page boundary and that is judged
  // first: EFI_INVALID_PARAMETER, not EFI_NOT_FOUND.
  EXPECT_EQ(bs->FreePages(any + 1, 1), EFI_INVALID_PARAMETER);

  // With AllocateMaxAddress the variable carries the limit in and the start address out.
  EFI_PHYSICAL_ADDRESS below = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &below), EFI_SUCCESS);
  // The limit binds the last byte, not the start: two pages may begin no higher than 0xFFFFE000,
  // as 0xFFFFE000 + 0x2000 - 1 is 0xFFFFFFFF.
  EXPECT_LE(below + 2 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFu);
  EXPECT_EQ(bs->FreePages(below, 2), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS unaligned = 0x100123;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &unaligned), EFI_NOT_FOUND);
  EXPECT_EQ(bs->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &any), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiPersistentMemory, 1, &any), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, MemoryMapProbeThenRead) {
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &a), EFI_SUCCESS);
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  // A size of 0 with no buffer is the probe: the call fails, but still fills in the needed size,
  // the descriptor size and the version.
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(size, 0u);
  EXPECT_GE(descSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  // Two spare descriptors leave room for a map that grows between the probe and the read.
  std::vector<uint8_t> buf(size + 2 * descSize);
  size = buf.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  bool found = false;
  // Steps by the reported descSize, which may be larger than the struct; indexing an array of
  // EFI_MEMORY_DESCRIPTOR would then land between entries.
  for (UINTN off = 0; off < size; off += descSize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(buf.data() + off);
    if (d->PhysicalStart == a) {
      found = true;
      EXPECT_EQ(d->NumberOfPages, 3u);
      EXPECT_EQ(d->Type, uint32_t(EfiRuntimeServicesData));
      EXPECT_TRUE(d->Attribute & EFI_MEMORY_RUNTIME);
    }
  }
  EXPECT_TRUE(found);
  // Any change to memory makes the old key stale.
  const UINTN oldKey = key;
  bs->FreePages(a, 3);
  // The previous call overwrote size with the length of the map, so the full capacity has to be
  // set again.
  size = buf.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  EXPECT_NE(key, oldKey);
  EXPECT_EQ(bs->GetMemoryMap(nullptr, nullptr, &key, &descSize, &version), EFI_INVALID_PARAMETER);
}

// Freed pool blocks are held poisoned for a while: a second free is told from a foreign pointer,
// and a use after free is the sanitizer's.
TEST_F(MemoryTest, ASecondFreeIsCaughtAndAFreedBlockStaysPoisoned) {
  void* p = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &p), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
  ExpectRule("double free");
  EXPECT_EQ(bs->FreePool(p), EFI_INVALID_PARAMETER);
  // Exactly one entry: the first, valid free must not have been recorded as a broken rule.
  EXPECT_EQ(RulesBroken(), std::vector<std::string>{"double free"});
#if defined(__SANITIZE_ADDRESS__)
  // The volatile read keeps the compiler from dropping an access whose value is unused.
  EXPECT_DEATH((void)*static_cast<volatile char*>(p), "use-after-poison");
#endif
}

// The quarantine is a ring: after it has wrapped, the latest frees are still told as second frees,
// a pointer the pool never handed out is not, and a freed block reads as the fill.
TEST_F(MemoryTest, TheQuarantineKeepsTheLatestFreesAfterItWraps) {
  std::vector<void*> blocks(5000);
  for (void*& p : blocks) ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &p), EFI_SUCCESS);
  for (void* p : blocks) ASSERT_EQ(bs->FreePool(p), EFI_SUCCESS);
#if !defined(__SANITIZE_ADDRESS__)
  // Left out under the sanitizer, where reading a poisoned block ends the process.
  EXPECT_EQ(*static_cast<volatile uint8_t*>(blocks.back()), 0xAF);
#endif
  ExpectRule("double free");
  EXPECT_EQ(bs->FreePool(blocks.back()), EFI_INVALID_PARAMETER);
  // This is block 1000 of 0 to 4999, with 3999 frees after it, so the ring has to remember at
  // least the latest 4000.
  EXPECT_EQ(bs->FreePool(blocks[blocks.size() - 4000]), EFI_INVALID_PARAMETER);
  int local = 0;
  ExpectRule("free of memory not allocated");
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RulesBroken(), (std::vector<std::string>{"double free", "double free", "free of memory not allocated"}));
}

// Descriptors never overlap, come in address order, and the pages of pool blocks show their type.
TEST_F(MemoryTest, TheMapShowsPoolPagesAndNeverOverlaps) {
  std::vector<void*> blocks;
  for (EFI_MEMORY_TYPE type : {EfiBootServicesData, EfiRuntimeServicesData, EfiLoaderData, EfiBootServicesData}) {
    // 5000 bytes do not fit in one page, so the map must also account for a block that spans
    // pages.
    for (UINTN size : {16, 5000, 40}) {
      void* p = nullptr;
      ASSERT_EQ(bs->AllocatePool(type, size, &p), EFI_SUCCESS);
      blocks.push_back(p);
    }
  }
  // The three boot-services blocks take indexes 0 to 2, so index 3 is the first runtime block.
  void* runtime = blocks[3];
  std::vector<uint8_t> buf(1 << 20);
  UINTN size = buf.size(), key = 0, descSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  uint64_t lastEnd = 0, free = 0;
  bool runtimeShown = false;
  for (UINTN off = 0; off < size; off += descSize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(buf.data() + off);
    // One comparison checks both order and overlap; gaps are allowed. After a descriptor at 0x1000
    // of two pages lastEnd is 0x3000, so a next start of 0x2000 fails.
    EXPECT_GE(d->PhysicalStart, lastEnd) << "descriptor " << off / descSize << " overlaps the one before";
    EXPECT_EQ(d->PhysicalStart % EFI_PAGE_SIZE, 0u);
    EXPECT_GT(d->NumberOfPages, 0u);
    lastEnd = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
    const uint64_t at = reinterpret_cast<uint64_t>(runtime);
    // A pool pointer need not start a page, so it is looked up by containment; lastEnd is already
    // the end of this descriptor.
    if (at >= d->PhysicalStart && at < lastEnd) {
      EXPECT_EQ(d->Type, uint32_t(EfiRuntimeServicesData));
      EXPECT_TRUE(d->Attribute & EFI_MEMORY_RUNTIME);
      runtimeShown = true;
    }
    if (d->Type == EfiConventionalMemory) free += d->NumberOfPages;
  }
  // Without this flag the type checks above would pass unnoticed if no descriptor covered the
  // block.
  EXPECT_TRUE(runtimeShown);
  EXPECT_GT(free, 0u);
  for (void* p : blocks) bs->FreePool(p);
}

// Memory the map calls free can be had at its address, whole: none of it lies where the host
// (or the sanitizer's shadow) already has mappings.
TEST_F(MemoryTest, EachFreeRangeOfTheMapCanBeAllocatedAtItsAddress) {
  std::vector<uint8_t> buf(1 << 20);
  UINTN size = buf.size(), key = 0, descSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINT64>> ranges;
  for (UINTN off = 0; off < size; off += descSize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(buf.data() + off);
    if (d->Type == EfiConventionalMemory) ranges.push_back({d->PhysicalStart, d->NumberOfPages});
  }
  // An empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(ranges.empty());
  for (const auto& [start, pages] : ranges) {
    EFI_PHYSICAL_ADDRESS at = start;
    const EFI_STATUS status = bs->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at);
    EXPECT_EQ(status, EFI_SUCCESS) << std::hex << start << " + " << std::dec << pages << " pages";
    // Only a granted range is given back, and before the next is asked for, so a single range is
    // held at a time.
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(at, start);
      EXPECT_EQ(bs->FreePages(at, pages), EFI_SUCCESS);
    }
  }
}

TEST_F(MemoryTest, AllocationsAreCountedAndCanBeMadeToFail) {
  // Counts are compared with this baseline, so whatever the machine already holds does not matter.
  const size_t before = OutstandingAllocations(nullptr);
  void* p = nullptr;
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a), EFI_SUCCESS);
  // A pool block and a page run count as one allocation each.
  EXPECT_EQ(OutstandingAllocations(nullptr), before + 2);
  bs->FreePool(p);
  bs->FreePages(a, 1);
  EXPECT_EQ(OutstandingAllocations(nullptr), before);

  // Pool and pages share one countdown: the pool call is the first and succeeds, the page call is
  // the second and fails. The failure happens once, so the third call succeeds.
  FailNthAllocation(2);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  bs->FreePool(p);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  bs->FreePool(p);

  // Services that hand out pool fail with it.
  FailNthAllocation(1);
  UINTN n = 0;
  EFI_HANDLE* handles = nullptr;
  EXPECT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &handles), EFI_OUT_OF_RESOURCES);

  // This is a switch rather than a countdown, and it has to be turned off again before the pool
  // call below can succeed.
  FailAllocationsOf(nullptr, true);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_OUT_OF_RESOURCES);
  FailAllocationsOf(nullptr, false);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  bs->FreePool(p);
}

}  // namespace
}  // namespace emu::testing
