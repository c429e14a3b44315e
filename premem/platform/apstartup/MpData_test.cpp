/*
 * Checks the AP bring-up data on the host, using built HOB lists, plain arrays and an emulated
 * two-processor machine. The tests cover where the wake-up page goes, how the entries are sorted
 * and the data block laid out, how a processor fills in and finds its entry, and how the start-up
 * code hands out indices. The fixture's tests run code as processor 0 or 1 through the CPU model,
 * which is shared global state and so is reset before and after each test. The hand-off tests need
 * no CPU model, because StartupIndexTake gets the initial APIC id as an argument.
 */
#include "premem/platform/apstartup/MpData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "emu/cpu/LocalApicModel.h"
#include "premem/platform/apic/LocalApic.h"
#include "support/cpu/CpuLib.h"
#include "uefi/Pi/Hob.h"

namespace {

// Added to the default attributes 0x7 in the one case whose resource must be passed over.
constexpr UINT64 kProtect = 0x80;

// A HOB list of resources and allocations, as the module reads it.
class HobList {
 public:
  HobList& Memory(UINT64 Start, UINT64 Length, UINT32 Attributes = 0x7, EFI_RESOURCE_TYPE Type = EFI_RESOURCE_SYSTEM_MEMORY) {
    EFI_HOB_RESOURCE_DESCRIPTOR r{};
    r.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(r), 0};
    r.ResourceType = Type;
    r.ResourceAttribute = Attributes;
    r.PhysicalStart = Start;
    r.ResourceLength = Length;
    Append(&r, sizeof(r));
    return *this;
  }
  HobList& Allocation(UINT64 Base, UINT64 Length) {
    EFI_HOB_MEMORY_ALLOCATION a{};
    a.Header = {EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(a), 0};
    a.AllocDescriptor.MemoryBaseAddress = Base;
    a.AllocDescriptor.MemoryLength = Length;
    Append(&a, sizeof(a));
    return *this;
  }
  // Writes the end HOB behind the last real one without counting it in size_, so a later Append
  // overwrites it and List can be called again. The pointer is good only until the list next
  // changes.
  const VOID* List() {
    bytes_.resize(size_ + 8);
    EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    std::memcpy(bytes_.data() + size_, &end, 8);
    return bytes_.data();
  }

 private:
  void Append(const void* Hob, size_t Size) {
    bytes_.resize(size_ + Size);
    std::memcpy(bytes_.data() + size_, Hob, Size);
    size_ += Size;
  }
  std::vector<UINT8> bytes_;
  size_t size_ = 0;
};

// The page is the resource's top less the size, rounded down to 4 KB. kCode is 0x29C, so 0xA0000
// gives 0x9FD64 and then 0x9F000, while 0x1100 bytes give 0x9EF00 and then 0x9E000. The allocation
// at 0x9E800 fills only part of its page, yet the answer moves down to 0x9D000, so the whole page
// must be free.
TEST(MpData, WakeupPageIsTheTopOfLowMemoryBelowEveryAllocation) {
  constexpr UINT64 kCode = 0x200 + sizeof(ApHandoffBlock);
  struct Case {
    const char* name;
    HobList hobs;
    UINT64 size;
    UINT64 page;
  } cases[] = {
      {"QEMU's low memory", HobList().Memory(0, 0xA0000), kCode, 0x9F000},
      {"two pages", HobList().Memory(0, 0xA0000), 0x1100, 0x9E000},
      {"below an allocation at the top", HobList().Memory(0, 0xA0000).Allocation(0x9F000, 0x1000), kCode, 0x9E000},
      {"below two allocations", HobList().Memory(0, 0xA0000).Allocation(0x9F000, 0x1000).Allocation(0x9E800, 0x100), kCode,
       0x9D000},
      {"a resource past 1 MB ends there", HobList().Memory(0, 0x80000000), kCode, 0xFF000},
      {"a protected resource is passed over", HobList().Memory(0, 0xA0000, 0x7 | kProtect).Memory(0x10000, 0x20000), kCode,
       0x2F000},
      {"memory that is not system memory", HobList().Memory(0, 0xA0000, 0x7, EFI_RESOURCE_MEMORY_MAPPED_IO), kCode,
       WAKEUP_BUFFER_NONE},
      {"no resource below 1 MB", HobList().Memory(0x100000, 0x1000000), kCode, WAKEUP_BUFFER_NONE},
      {"too small", HobList().Memory(0x8000, 0x1000), 0x1100, WAKEUP_BUFFER_NONE},
      {"all of it allocated", HobList().Memory(0x8000, 0x4000).Allocation(0, 0x100000), kCode, WAKEUP_BUFFER_NONE},
      {"no HOBs", HobList(), kCode, WAKEUP_BUFFER_NONE},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WakeupBufferChoose(c.hobs.List(), c.size), c.page);
  }
}

// The sort moves whole entries; every record then speaks for the processor at its index.
TEST(MpData, SortedEntriesCarryTheirHealthAndTheBspIsFound) {
  // The ids 3, 0, 2, 1 are out of order, and only id 0 has a failed self-test (5), so a health
  // value or stack top left behind by the sort shows up.
  CpuInfoEntry info[4] = {{3, 3, 0, 0x8000}, {0, 0, 5, 0x10000}, {2, 2, 0, 0x18000}, {1, 1, 0, 0x20000}};
  ApRecord records[4]{};
  for (UINT32 k = 0; k < 4; ++k) {
    // Before the sort each record matches its own entry and has a context value of its own: 0x100
    // for record 0 up to 0x400 for record 3.
    records[k].Healthy = info[k].Health == 0;
    for (UINT64& r : records[k].SavedContext) r = 0x100 * (k + 1);
  }
  // The BSP, id 3, starts at index 0 and must be reported at index 3.
  EXPECT_EQ(CpuInfoSort(info, records, 4, 3), 3u);
  for (UINT32 k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(info[k].ApicId, k);
    EXPECT_EQ(info[k].InitialApicId, k);
    EXPECT_EQ(records[k].Healthy, info[k].Health == 0 ? 1 : 0);
    // 0x100 was record 0's value, so this shows that its context reached each of the four records.
    EXPECT_EQ(records[k].SavedContext[8], 0x100u);
  }
  EXPECT_EQ(info[0].Health, 5u);
  EXPECT_EQ(info[0].StackTop, 0x10000u);
  EXPECT_EQ(info[3].StackTop, 0x8000u);

  CpuInfoEntry one[1] = {{7, 7, 0, 0x8000}};
  EXPECT_EQ(CpuInfoSort(one, records, 1, 7), 0u);
}

// The parts follow one another without overlap and the block ends inside its pages.
TEST(MpData, DataBlockLayout) {
  MpDataLayout l{};
  EXPECT_FALSE(MpDataLayoutGet(0, 0x200, &l));
  // 0x10000 processors need 0x80000000 bytes of stacks, which would overflow a signed 32-bit
  // product. The code size 0x1A3 is not a multiple of 8, so the parts behind the backup area are
  // aligned only if the layout rounds up.
  for (UINT32 n : {1u, 4u, 288u, 0x10000u}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(MpDataLayoutGet(n, 0x1A3, &l));
    EXPECT_EQ(l.Signals, UINT64(n) * 0x8000);
    // A bound and not an equality, since one 4-byte signal word is followed by 4 bytes of padding.
    EXPECT_GE(l.Backup, l.Signals + 4ull * n);
    EXPECT_EQ(l.BackupSize, 0x1A3 + sizeof(ApHandoffBlock));
    EXPECT_GE(l.Control, l.Backup + l.BackupSize);
    EXPECT_GE(l.Records, l.Control + sizeof(MpControlBlock));
    EXPECT_EQ(l.CpuInfo, l.Records + 160ull * n);
    EXPECT_GE(l.Pages << 12, l.CpuInfo + 20ull * n);
    // One page fewer would not hold the entries, so the page count has no slack.
    EXPECT_LT((l.Pages - 1) << 12, l.CpuInfo + 20ull * n);
    EXPECT_EQ(l.Control % 8, 0u);
    EXPECT_EQ(l.Records % 8, 0u);
  }
}

class MpBench : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu().Reset();
    cpu().SetProcessorCount(2);
    cpu().SetCpuid(0, {0xB, 0, 0, 0});
    // The APIC base MSR belongs to each processor, so both get the default base with the global
    // enable bit 0x800 set before the APIC model is built.
    for (UINT32 k = 0; k < 2; ++k)
      cpu().WithProcessor(k, [] { cpu().SetMsr(MSR_IA32_APIC_BASE, APIC_DEFAULT_BASE | 0x800); });
    apic.emplace(cpu(), APIC_DEFAULT_BASE);
    block.CpuInfo = info;
    block.ApRecords = records;
    block.MpLock = SPIN_LOCK_RELEASED;
  }
  // The APIC model was built on the CPU model, so it goes first.
  void TearDown() override {
    apic.reset();
    cpu().Reset();
  }
  static emu::CpuModel& cpu() { return emu::CpuModel::Current(); }
  // Processor k answers with initial id Initial (leaf 0xB when above 0xFF, else leaf 1).
  void Ids(UINT32 k, UINT32 Initial) {
    cpu().WithProcessor(k, [&] {
      cpu().SetCpuid(0, {0xB, 0, 0, 0});
      cpu().SetCpuid(1, {0x306A9, (Initial & 0xFF) << 24, 0, 0});
      cpu().SetCpuid(0xB, 0, {0, Initial > 0xFF ? 1u : 0u, 0, Initial});
    });
    apic->SetApicId(k, Initial);
  }
  std::optional<emu::LocalApicModel> apic;
  CpuInfoEntry info[4]{};
  ApRecord records[4]{};
  MpControlBlock block{};
};

// The boundary lies between 0xFE and 0xFF: 0xFF still fits the 8-bit id but is the xAPIC broadcast
// id, so it already asks for x2APIC.
TEST_F(MpBench, RecordInitAndProcessorNumber) {
  struct Case {
    const char* name;
    UINT32 initial, bist;
    UINT8 x2apic;
  } cases[] = {
      {"passed", 0x21, 0, 0},
      {"failed self-test", 0x22, 0x40, 0},
      {"id 0xFE", 0xFE, 0, 0},
      {"id 0xFF: x2APIC", 0xFF, 0, 1},
      {"id 0x140: x2APIC", 0x140, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a flag set by an earlier id cannot pass for this one's.
    block.X2ApicEnable = 0;
    // A busy record shows that the init itself stores the idle state.
    records[1].State = AP_BUSY;
    Ids(1, c.initial);
    cpu().WithProcessor(1, [&] { ApRecordInit(&block, 1, 0x10000, c.bist); });
    EXPECT_EQ(info[1].InitialApicId, c.initial);
    EXPECT_EQ(info[1].ApicId, c.initial);
    EXPECT_EQ(info[1].Health, c.bist);
    EXPECT_EQ(info[1].StackTop, 0x10000u);
    EXPECT_EQ(records[1].Healthy, c.bist == 0 ? 1 : 0);
    EXPECT_EQ(records[1].State, UINT32(AP_IDLE));
    EXPECT_EQ(records[1].Lock, SPIN_LOCK_RELEASED);
    EXPECT_EQ(block.X2ApicEnable, c.x2apic);
    EXPECT_EQ(block.MpLock, SPIN_LOCK_RELEASED);
  }

  Ids(0, 0x30);
  Ids(1, 0x31);
  block.CpuCount = 2;
  // The entries are crossed against the processor numbers, so processor 0 (id 0x30) must be found
  // at index 1 and processor 1 at index 0. A lookup that returned the processor's own number would
  // fail.
  info[0].ApicId = 0x31;
  info[1].ApicId = 0x30;
  UINTN n = 9;
  EXPECT_EQ(ProcessorNumberGet(&block, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
  cpu().WithProcessor(1, [&] { EXPECT_EQ(ProcessorNumberGet(&block, &n), EFI_SUCCESS); });
  EXPECT_EQ(n, 0u);
  block.CpuCount = 1;  // the BSP's entry is past the count
  EXPECT_EQ(ProcessorNumberGet(&block, &n), EFI_NOT_FOUND);
}

// More APs than the block holds: only N - 1 take an index (each its own), the others leave
// having touched nothing, and NumApsExecuting counts only those that stayed.
TEST(MpData, StartupIndicesAreBoundedByTheCapacity) {
  // The packed block has an alignment of 1 by itself; the start-up code relies on 8 bytes.
  alignas(8) ApHandoffBlock handoff{};
  handoff.InitFlag = 1;
  handoff.StackStart = 0x100000;
  handoff.StackSize = AP_STACK_SIZE;
  handoff.ApCapacity = 4;
  constexpr int kAps = 12;
  std::vector<std::thread> aps;
  std::mutex m;
  std::vector<std::pair<UINT64, UINT64>> taken;
  std::atomic<int> halted{0};
  for (int i = 0; i < kAps; ++i) {
    // Each thread plays one AP and they all contend for the hand-off lock; the mutex guards only
    // the test's own list.
    aps.emplace_back([&] {
      UINT64 index = 0, top = 0;
      if (StartupIndexTake(&handoff, 0, &index, &top) == FALSE) {
        halted.fetch_add(1);
        return;
      }
      std::lock_guard lock(m);
      taken.push_back({index, top});
    });
  }
  for (std::thread& t : aps) t.join();
  // Threads arrive in any order, so the pairs are sorted before the comparison. Index 0 is never
  // handed out, and index i gets the stack top 0x100000 + (i + 1) * 0x8000, so index 1 gets
  // 0x110000.
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::pair<UINT64, UINT64>>{{1, 0x110000}, {2, 0x118000}, {3, 0x120000}}));
  EXPECT_EQ(halted.load(), kAps - 3);
  EXPECT_EQ(handoff.NumApsExecuting, 3u);
  EXPECT_EQ(handoff.Lock, 0u);
}

// A later wake-up finds the AP by its initial id among the arrived processors, or halts it.
TEST(MpData, LaterWakeupsFindTheirEntryOrHalt) {
  alignas(8) ApHandoffBlock handoff{};
  CpuInfoEntry info[4] = {{0, 0, 0, 0x8000}, {5, 5, 0, 0x10000}, {9, 9, 0, 0x18000}, {0x77, 0x77, 0, 0x20000}};
  MpControlBlock block{};
  block.CpuCount = 3;  // entry 3 is not an arrived processor
  // The other start-up test uses 1 here; 3 selects the lookup by id.
  handoff.InitFlag = 3;
  handoff.ApCapacity = 4;
  handoff.CpuInfo = UINT64(UINTN(info));
  handoff.MpControlBlock = UINT64(UINTN(&block));
  // Starting at 2 shows that the count is moved and not set: ids 5 and 9 raise it to 3 and 4, and
  // the two halted APs leave it at 4.
  handoff.NumApsExecuting = 2;
  struct Case {
    UINT32 id;
    BOOLEAN found;
    UINT64 index, top;
  } cases[] = {{5, TRUE, 1, 0x10000}, {9, TRUE, 2, 0x18000}, {0x77, FALSE, 0, 0}, {0x40, FALSE, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    UINT64 index = 0, top = 0;
    const UINT64 before = handoff.NumApsExecuting;
    EXPECT_EQ(StartupIndexTake(&handoff, c.id, &index, &top), c.found);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(top, c.top);
    // Counted in while it runs from the page; one that halts is counted out again.
    EXPECT_EQ(handoff.NumApsExecuting, before + (c.found ? 1u : 0u));
  }
}

}  // namespace
