// HOB, pool and page services, each script checked against the HOB list it leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "premem/core/CoreFixture_test.h"

namespace {

using coretest::CoreFixture;
constexpr UINT64 kPage = 0x1000;

// (base, length, type) of the memory-allocation HOBs, and the count of unused HOBs.
using Range = std::tuple<UINT64, UINT64, UINT32>;
// Walks the raw list by HobLength instead of through the core's own walk, so a fault in that walk
// cannot hide itself here. Ranges come back in list order, which is the order their records were
// written and not address order, and the expected vectors rely on that. The walk stops only at the
// end HOB.
std::vector<Range> Allocations(CoreFixture& f, int* unused = nullptr) {
  std::vector<Range> out;
  if (unused != nullptr) *unused = 0;
  for (auto* p = reinterpret_cast<UINT8*>(f.state.HobListStart);;) {
    auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(p);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (h->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto* a = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(h);
      out.emplace_back(a->AllocDescriptor.MemoryBaseAddress, a->AllocDescriptor.MemoryLength,
                       a->AllocDescriptor.MemoryType);
    }
    if (h->HobType == EFI_HOB_TYPE_UNUSED && unused != nullptr) ++*unused;
    p += h->HobLength;
  }
  return out;
}

// A refused request is reported by EXPECT_EQ and the helper returns 0, as AllocatePages writes the
// address only on success.
UINT64 Alloc(CoreFixture& f, UINTN pages, EFI_MEMORY_TYPE type = EfiBootServicesData) {
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(f.Table()->AllocatePages(f.S(), type, pages, &a), EFI_SUCCESS);
  return a;
}

TEST(HobServices, CreateHobAndPoolLimits) {
  struct Case {
    bool pool;
    UINTN size;
    EFI_STATUS expected;
    UINT64 consumed;
  };
  // 0xFFF8 is the largest multiple of 8 a 16-bit length can hold; 0xFFF9 would round up to 0x10000
  // and be stored as 0. A length of 1 takes 8 bytes. A pool adds its 8-byte header, so 0xFFF0
  // gives 0xFFF8, while 0xFFF1 is refused before the header is added, with a different status from
  // the HOB case. An empty pool still costs its header.
  const Case cases[] = {
      {false, 0xFFF8, EFI_SUCCESS, 0xFFF8}, {false, 0xFFF9, EFI_INVALID_PARAMETER, 0}, {false, 1, EFI_SUCCESS, 8},
      {false, 0, EFI_INVALID_PARAMETER, 0}, {true, 0xFFF0, EFI_SUCCESS, 0xFFF8},      {true, 0xFFF1, EFI_OUT_OF_RESOURCES, 0},
      {true, 0, EFI_SUCCESS, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.pool ? "pool " : "hob ") << c.size);
    // Each case starts from a fresh heap, larger than the default 32 KB, which could not hold a
    // HOB of 0xFFF8 bytes.
    CoreFixture f(0x20000);
    UINT64 end = f.HandOffHob().EfiEndOfHobList;
    VOID* out = nullptr;
    EFI_STATUS s = c.pool ? f.Table()->AllocatePool(f.S(), c.size, &out)
                          : f.Table()->CreateHob(f.S(), 0x4321, UINT16(c.size), &out);
    EXPECT_EQ(s, c.expected);
    EXPECT_EQ(f.HandOffHob().EfiEndOfHobList - end, c.consumed);
    // Free memory starts right after the 8-byte end HOB, and this must hold after a refusal too.
    EXPECT_EQ(f.HandOffHob().EfiFreeMemoryBottom, f.HandOffHob().EfiEndOfHobList + 8);
    if (s == EFI_SUCCESS) {
      // A new HOB is written over the old end HOB, so it begins at the end address saved before
      // the call.
      auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(end);
      EXPECT_EQ(h->HobType, c.pool ? EFI_HOB_TYPE_MEMORY_POOL : 0x4321);
      EXPECT_EQ(out, c.pool ? static_cast<VOID*>(h + 1) : static_cast<VOID*>(h));
      EXPECT_EQ(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(f.HandOffHob().EfiEndOfHobList)->HobType,
                EFI_HOB_TYPE_END_OF_HOB_LIST);
    }
  }
  CoreFixture f;
  EXPECT_EQ(f.Table()->CreateHob(f.S(), 4, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.Table()->AllocatePool(f.S(), 8, nullptr), EFI_INVALID_PARAMETER);
  VOID* list = nullptr;
  EXPECT_EQ(f.Table()->GetHobList(f.S(), &list), EFI_SUCCESS);
  EXPECT_EQ(list, f.state.HobListStart);
  EXPECT_EQ(f.Table()->GetHobList(f.S(), nullptr), EFI_INVALID_PARAMETER);
}

TEST(HobServices, FullFreeRangeChangesNothingAndReports) {
  CoreFixture f;
  VOID* hob = nullptr;
  // Stops with less than 0x1000 bytes free, so the next HOB of that size must fail.
  while (f.HandOffHob().EfiFreeMemoryTop - f.HandOffHob().EfiFreeMemoryBottom >= 0x1000)
    ASSERT_EQ(f.Table()->CreateHob(f.S(), 4, 0x1000, &hob), EFI_SUCCESS);
  EFI_HOB_HANDOFF_INFO_TABLE before = f.HandOffHob();
  coretest::gCodes.clear();
  EXPECT_EQ(f.Table()->CreateHob(f.S(), 4, 0x1000, &hob), EFI_OUT_OF_RESOURCES);
  // CreateHob stores the list start in the output before it tries to build the HOB, and a failure
  // leaves it there.
  EXPECT_EQ(hob, f.state.HobListStart) << "the output holds the list start";
  EXPECT_EQ(std::memcmp(&before, &f.HandOffHob(), sizeof(before)), 0);
  EXPECT_EQ(coretest::gCodes, (std::vector<coretest::Code>{{0x40000002, 0x03020005}}));
}

TEST(PageServices, FreedPagesComeBackWithTheirHob) {
  CoreFixture f;
  UINT64 top = f.HeapTop();
  UINT64 a = Alloc(f, 2);
  EXPECT_EQ(a, top - 2 * kPage);
  // The record just written is the last HOB before the end HOB, and a memory-allocation HOB is 48
  // bytes long. The pointer stays good for the whole test because HOBs do not move within the
  // list.
  auto* hob = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(f.HandOffHob().EfiEndOfHobList - 48);
  EXPECT_EQ(Allocations(f), (std::vector<Range>{{a, 2 * kPage, EfiBootServicesData}}));
  EXPECT_EQ(f.Table()->FreePages(f.S(), a, 2), EFI_SUCCESS);
  // The freed range starts exactly at the carving top, so the top rises over it and its record
  // turns unused instead of staying as free memory.
  EXPECT_EQ(f.HandOffHob().EfiFreeMemoryTop, top);
  int unused = 0;
  EXPECT_TRUE(Allocations(f, &unused).empty());
  EXPECT_EQ(unused, 1);
  EXPECT_EQ(Alloc(f, 2, EfiACPIReclaimMemory), a);
  EXPECT_EQ(hob->Header.HobType, EFI_HOB_TYPE_MEMORY_ALLOCATION) << "the same HOB is reused";
  EXPECT_EQ(hob->AllocDescriptor.MemoryType, EfiACPIReclaimMemory);
}

TEST(PageServices, FreeingTheLowerOfTwoReturnsBoth) {
  CoreFixture f;
  UINT64 higher = Alloc(f, 1), lower = Alloc(f, 3);
  // The carving top is now the base of the lower range, so this range cannot return to it and
  // stays listed as conventional memory.
  EXPECT_EQ(f.Table()->FreePages(f.S(), higher, 1), EFI_SUCCESS);
  EXPECT_EQ(Allocations(f), (std::vector<Range>{{higher, kPage, EfiConventionalMemory}, {lower, 3 * kPage, EfiBootServicesData}}));
  // Freeing three pages lifts the top from four pages below the heap top to one below. That is the
  // base of the range freed earlier, so the loop in FreePages takes it back as well.
  EXPECT_EQ(f.Table()->FreePages(f.S(), lower, 3), EFI_SUCCESS);
  EXPECT_EQ(f.HandOffHob().EfiFreeMemoryTop, f.HeapTop());
  EXPECT_TRUE(Allocations(f).empty());
}

TEST(PageServices, FreedNeighboursMergeWhenNothingElseFits) {
  CoreFixture f;
  // The two ranges touch, with b ending where a begins. The third page, carved below them, keeps
  // both off the carving top, so freeing them leaves records that can be merged.
  UINT64 a = Alloc(f, 1), b = Alloc(f, 1);
  (VOID) Alloc(f, 1);
  // Use up the carving range but one page (and room for records).
  EFI_HOB_HANDOFF_INFO_TABLE& h = f.HandOffHob();
  UINTN rest = (h.EfiFreeMemoryTop - h.EfiFreeMemoryBottom) / kPage - 1;
  (VOID) Alloc(f, rest);
  ASSERT_EQ(f.Table()->FreePages(f.S(), a, 1), EFI_SUCCESS);
  ASSERT_EQ(f.Table()->FreePages(f.S(), b, 1), EFI_SUCCESS);
  int unusedBefore = 0;
  (VOID) Allocations(f, &unusedBefore);
  // Under two pages are left to carve and each freed range has one, so the first search fails. The
  // merge then extends b's record over a and marks a's unused, and the second search finds two
  // pages at b. They are used whole, so no split needs the unused HOB.
  EXPECT_EQ(Alloc(f, 2, EfiRuntimeServicesData), b);
  int unused = 0;
  auto ranges = Allocations(f, &unused);
  EXPECT_EQ(unused, unusedBefore + 1) << "the merged-away HOB is marked unused";
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), Range{b, 2 * kPage, EfiRuntimeServicesData}), 1);
  EFI_PHYSICAL_ADDRESS more = 0;
  coretest::gCodes.clear();
  EXPECT_EQ(f.Table()->AllocatePages(f.S(), EfiBootServicesData, 2, &more), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(coretest::gCodes, (std::vector<coretest::Code>{{0x40000002, 0x03020005}}));
}

TEST(PageServices, RefusesBadRequests) {
  CoreFixture f;
  UINT64 a = Alloc(f, 1);
  EFI_PHYSICAL_ADDRESS out = 0;
  struct AllocCase {
    UINT32 type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS* out;
  };
  // The table of allowed types has eleven entries, so 11 is the first value past it, and
  // 0xFFFFFFFF must fail the same bound check instead of indexing the table. Conventional and
  // unusable memory are inside the table but marked as not allowed.
  const AllocCase allocs[] = {{EfiConventionalMemory, 1, &out}, {EfiUnusableMemory, 1, &out}, {11, 1, &out},
                              {0xFFFFFFFF, 1, &out},          {EfiLoaderData, 0, &out},   {EfiLoaderData, 1, nullptr}};
  for (const AllocCase& c : allocs)
    EXPECT_EQ(f.Table()->AllocatePages(f.S(), EFI_MEMORY_TYPE(c.type), c.pages, c.out), EFI_INVALID_PARAMETER) << c.type;
  // This many pages would overflow when turned into bytes, so the request is refused before the
  // multiplication, as lack of resources and not as a bad parameter.
  EXPECT_EQ(f.Table()->AllocatePages(f.S(), EfiLoaderData, ~UINTN(0), &out), EFI_OUT_OF_RESOURCES);
  struct FreeCase {
    UINT64 address;
    UINTN pages;
    EFI_STATUS expected;
  };
  // The third case wraps, as 0xFFFFFFFFFFFFF000 plus 0x2000 is 0x1000. The fourth passes the page
  // limit, but its end wraps to one page below a. The last two are well formed, yet no single live
  // record covers the whole range.
  const FreeCase frees[] = {{a, 0, EFI_INVALID_PARAMETER},
                            {a + 8, 1, EFI_INVALID_PARAMETER},
                            {~UINT64(0) & ~(kPage - 1), 2, EFI_INVALID_PARAMETER},
                            {a, ~UINTN(0) / kPage, EFI_INVALID_PARAMETER},
                            {a - kPage, 1, EFI_NOT_FOUND},
                            {a, 2, EFI_NOT_FOUND}};
  for (const FreeCase& c : frees) EXPECT_EQ(f.Table()->FreePages(f.S(), c.address, c.pages), c.expected) << c.address;
  EXPECT_EQ(Allocations(f), (std::vector<Range>{{a, kPage, EfiBootServicesData}}));
}

// Owns a page-aligned host buffer, so the addresses the tests expect need no rounding. The size
// must be a multiple of the page size for aligned_alloc.
struct PermanentMemory {
  explicit PermanentMemory(UINT64 bytes) : size(bytes), base(static_cast<UINT8*>(std::aligned_alloc(kPage, bytes))) {}
  ~PermanentMemory() { std::free(base); }
  UINT64 Base() const { return reinterpret_cast<UINTN>(base); }
  UINT64 size;
  UINT8* base;
};

TEST(PageServices, AfterInstallPeiMemoryPagesStayClearOfTheNewStack) {
  CoreFixture f;  // temporary RAM: 4 KB stack, 32 KB heap
  PermanentMemory mem(0x100000);
  UINT64 heapTop = f.HandOffHob().EfiFreeMemoryTop;
  ASSERT_EQ(f.Table()->InstallPeiMemory(f.S(), mem.Base(), mem.size), EFI_SUCCESS);
  // The move will put a 128 KB stack at the bottom, then the 32 KB heap (and 8 bytes' slack).
  UINT64 floor = mem.Base() + 0x20000 + 0x9000;
  // Half of 1 MB is 0x80000, capped to a stack of 0x20000; the heap's 0x8000 plus 8 rounds up to
  // 0x9000.
  EXPECT_EQ(core::InstalledPagesFloor(&f.state), floor);
  UINT64 first = Alloc(f, 0x10);
  EXPECT_EQ(first, mem.Base() + mem.size - 0x10 * kPage) << "pages come from permanent memory";
  EXPECT_EQ(f.HandOffHob().EfiFreeMemoryTop, heapTop);
  // The first range starts 0xF0000 above the base and the floor is at 0x29000, which leaves 0xC7
  // pages. Taking them all must land exactly on the floor, and one more page must fail.
  UINTN left = (first - floor) / kPage;
  EXPECT_EQ(Alloc(f, left), floor);
  EFI_PHYSICAL_ADDRESS more = 0;
  EXPECT_EQ(f.Table()->AllocatePages(f.S(), EfiBootServicesData, 1, &more), EFI_OUT_OF_RESOURCES);

  // Memory too small for the move gives no pages at all.
  CoreFixture g;
  // Half of 0x10000 is a stack of 0x8000, and with 0x9000 for the rest the floor is 0x11000, above
  // the end of the memory.
  PermanentMemory small(0x10000);
  ASSERT_EQ(g.Table()->InstallPeiMemory(g.S(), small.Base(), small.size), EFI_SUCCESS);
  EXPECT_EQ(g.Table()->AllocatePages(g.S(), EfiBootServicesData, 1, &more), EFI_OUT_OF_RESOURCES);
}

TEST(PageServices, InstallPeiMemoryRecordsTheLastRangeUntilTheSwitch) {
  CoreFixture f;
  EXPECT_EQ(f.Table()->InstallPeiMemory(f.S(), 0x1000000, 0x100000), EFI_SUCCESS);
  // Until the switch a later call replaces the range. The addresses are only recorded, so they
  // need no memory behind them.
  EXPECT_EQ(f.Table()->InstallPeiMemory(f.S(), 0x2000000, 0x200000), EFI_SUCCESS);
  EXPECT_TRUE(f.state.MemoryInstalled);
  EXPECT_EQ(f.state.InstalledMemoryBase, 0x2000000u);
  EXPECT_EQ(f.state.InstalledFreeTop, 0x2200000u);
  EXPECT_EQ(f.Table()->InstallPeiMemory(f.S(), 0x3000000, 0), EFI_INVALID_PARAMETER);
  // The base is 0xFFFFFFFFFFFFF000, so adding 0x2000 wraps to 0x1000, below the base.
  EXPECT_EQ(f.Table()->InstallPeiMemory(f.S(), ~UINT64(0) - 0xFFF, 0x2000), EFI_INVALID_PARAMETER);
  f.state.MemorySwitched = TRUE;
  // After the switch the call still reports success but leaves the recorded range alone.
  EXPECT_EQ(f.Table()->InstallPeiMemory(f.S(), 0x4000000, 0x100000), EFI_SUCCESS);
  EXPECT_EQ(f.state.InstalledMemoryBase, 0x2000000u);
}

TEST(StartUp, RefusesWhatCannotHoldTheCore) {
  CoreFixture tooSmall(0x800, false);
  EXPECT_EQ(tooSmall.status, EFI_OUT_OF_RESOURCES);
  IA32_DESCRIPTOR idtr = emu::CpuModel::Current().Idtr();
  UINT64 slot = 0;
  // The services pointer is kept in the 8 bytes just before the IDT.
  std::memcpy(&slot, reinterpret_cast<void*>(idtr.Base - 8), 8);
  EXPECT_EQ(slot, 0u) << "no pointer left to a dead state block";

  emu::CpuModel::Current().Reset();  // no IDT
  CoreFixture f;  // sets one again; take it away and start over
  emu::CpuModel::Current().SetIdtr(0, 0);
  core::CoreStateBlock state;
  EXPECT_EQ(core::StateInitialise(&state, &f.handOff), EFI_NOT_READY);
}

TEST(StartUp, SecHobsAreCopiedWhenTheyFitAndLeftOutWhenNot) {
  // The first size fits the default heap of 0x8000 bytes and the second exceeds it. Both are
  // multiples of 32, so the 32-byte HOBs end exactly where the end HOB is placed.
  for (UINTN size : {UINTN(64), UINTN(0x9000)}) {
    SCOPED_TRACE(size);
    CoreFixture f;
    std::vector<UINT8> hobs(size + 8, 0);
    for (UINTN at = 0; at < size; at += 32)
      *reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(&hobs[at]) = {EFI_HOB_TYPE_GUID_EXTENSION, 32, 0};
    *reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(&hobs[size]) = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    // The lambda below must convert to a plain function pointer and so cannot capture; it reaches
    // this round's list through a static that is set again each time.
    static std::vector<UINT8>* current;
    current = &hobs;
    struct Ppi {
      EFI_STATUS(EFIAPI* GetHobs)(const void*, EFI_HOB_GENERIC_HEADER**);
    };
    static Ppi ppi = {[](const void*, EFI_HOB_GENERIC_HEADER** list) EFIAPI -> EFI_STATUS {
      *list = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(current->data());
      return EFI_SUCCESS;
    }};
    static EFI_GUID guid = {0x3ebdaf20, 0x6667, 0x40d8, {0xb4, 0xee, 0xf5, 0x99, 0x9a, 0xc1, 0xb7, 0x1f}};
    EFI_PEI_PPI_DESCRIPTOR list[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid, &ppi}};
    EFI_HOB_HANDOFF_INFO_TABLE before = f.HandOffHob();
    UINT64 end = before.EfiEndOfHobList;
    core::TakeInSecData(&f.state, list);
    if (size == 64) {
      EXPECT_EQ(f.HandOffHob().EfiEndOfHobList, end + 64);
      EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(end), hobs.data(), 64), 0);
      EXPECT_EQ(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(end + 64)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
      // The 64 copied bytes are followed by a new 8-byte end HOB, hence 72.
      EXPECT_EQ(f.HandOffHob().EfiFreeMemoryBottom, end + 72);
    } else {
      // A list that does not fit is left out whole: the hand-off HOB is unchanged, so no part of
      // the list was added.
      EXPECT_EQ(std::memcmp(&before, &f.HandOffHob(), sizeof(before)), 0);
      EXPECT_EQ(coretest::gCodes, (std::vector<coretest::Code>{{0x40000002, 0x03020005}}));
    }
  }
}

}  // namespace
