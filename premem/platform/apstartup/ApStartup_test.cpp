// The module's entry on the bench machine: the chipset's PM timer, the bench's services with a
// token PPI, processors with their own APIC ids, the APs as host threads running the start-up
// code's steps from the wake-up page's real hand-off block.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu/chipset/Chipset.h"
#include "emu/cpu/ApThreads.h"
#include "emu/cpu/CpuModel.h"
#include "emu/cpu/LocalApicModel.h"
#include "emu/pei/PeiBench.h"
#include "emu/pei/TokenRecorder.h"
#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/apstartup/ApStartupCode.h"
#include "premem/platform/apstartup/MpData.h"
#include "premem/platform/apstartup/MpServices.h"
#include "support/cpu/CpuOps.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Ppi/SecPlatformInformation.h"

namespace {

// The security phase's self-test records as its PPIs give them by the size probe.
std::vector<UINT8> gSecRecord;
EFI_STATUS SecAnswer(UINT64* Size, VOID* Record) {
  if (*Size < gSecRecord.size()) {
    *Size = gSecRecord.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Record, gSecRecord.data(), gSecRecord.size());
  *Size = gSecRecord.size();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SecInfo1(const EFI_PEI_SERVICES**, UINT64* Size, EFI_SEC_PLATFORM_INFORMATION_RECORD* Record) {
  return SecAnswer(Size, Record);
}
EFI_STATUS EFIAPI SecInfo2(const EFI_PEI_SERVICES**, UINT64* Size, EFI_SEC_PLATFORM_INFORMATION_RECORD2* Record) {
  return SecAnswer(Size, Record);
}
EFI_SEC_PLATFORM_INFORMATION_PPI gSec1 = {SecInfo1};
EFI_SEC_PLATFORM_INFORMATION2_PPI gSec2 = {SecInfo2};
const EFI_PEI_PPI_DESCRIPTOR gSec1Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                const_cast<EFI_GUID*>(&EFI_SEC_PLATFORM_INFORMATION_GUID), &gSec1};
const EFI_PEI_PPI_DESCRIPTOR gSec2Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                const_cast<EFI_GUID*>(&EFI_SEC_PLATFORM_INFORMATION2_GUID), &gSec2};

emu::CpuModel& cpu() { return emu::CpuModel::Current(); }

constexpr UINT64 kLowBase = 0x80000, kLowSize = 0x20000;  // [0x80000, 0xA0000)

struct Machine {
  std::vector<UINT32> ids;  // processor 0 is the BSP
  UINT32 token16;
  UINT32 token17 = 0;
  std::vector<UINT32> deaf = {};
  bool lowMemory = true;
};

class ApStartupEntry : public ::testing::Test {
 protected:
  void Build(const Machine& m) {
    Stop();
    cpu().Reset();
    const UINT32 n = UINT32(m.ids.size());
    cpu().SetProcessorCount(n);
    for (UINT32 k = 0; k < n; ++k) {
      cpu().WithProcessor(k, [&] {
        cpu().SetCpuid(0, {0xB, 0, 0, 0});
        cpu().SetCpuid(1, {0x306A9, m.ids[k] << 24, 0, 1u << 12});
        cpu().SetCpuid(0xB, 0, {0, 1, 0, m.ids[k]});
        cpu().SetMsr(MSR_IA32_APIC_BASE, APIC_DEFAULT_BASE | 0x800 | (k == 0 ? APIC_BASE_BSP : 0));
        cpu().SetMsr(0xFE, 0x508);
        cpu().SetMsr(0x2FF, k == 0 ? 0xC06 : 0);
        cpu().SetGdtr(0xFFFFFF80, 0x47);
      });
    }
    chipset = std::make_unique<emu::VmChipset>(emu::HostBridgeKind::Q35);
    apic.emplace(cpu(), APIC_DEFAULT_BASE);
    for (UINT32 k = 0; k < n; ++k) apic->SetApicId(k, m.ids[k]);
    low.assign(kLowSize, 0);
    for (size_t i = 0; i < low.size(); ++i) low[i] = UINT8(i * 13 + 5);
    cpu().MapPhysical(kLowBase, kLowSize, low.data());
    bench = std::make_unique<emu::PeiBench>(4 * 1024 * 1024);
    tokens = std::make_unique<emu::TokenRecorder>(
        std::map<UINTN, emu::TokenRecorder::Token>{{16, {4, m.token16}}, {17, {4, m.token17}}});
    ASSERT_EQ(tokens->Install(*bench), EFI_SUCCESS);
    if (m.lowMemory) { ASSERT_NE(ResourceDescriptorHobBuild(EFI_RESOURCE_SYSTEM_MEMORY, 0x3C07, 0, 0xA0000), nullptr); }
    // The start-up code's steps on each woken AP, from the page's hand-off block.
    const UINT64 codeSize = StartupCodeMapGet().Size;
    threads = std::make_unique<emu::ApThreads>(cpu(), *apic, [this, codeSize](UINT32, UINT32 Vector, UINT32 Bist) {
      auto* page = static_cast<UINT8*>(CpuPhysicalPointer(UINT64(Vector) << 12, 0x1000));
      auto* h = reinterpret_cast<ApHandoffBlock*>(page + codeSize);
      UINT64 index = 0, top = 0;
      const BOOLEAN taken = StartupIndexTake(h, InitialApicIdGet(), &index, &top);
      threads->Arrived();
      if (taken == FALSE) {
        for (;;) CpuHlt();
      }
      {
        std::lock_guard lock(seenMutex);
        if (!seen) seen = *h;
      }
      *reinterpret_cast<UINT32*>(UINTN(top - 8)) = Bist;
      if (h->InitHook != 0) reinterpret_cast<VOID(EFIAPI*)()>(UINTN(h->InitHook))();
      reinterpret_cast<VOID(EFIAPI*)(ApHandoffBlock*, UINT64)>(UINTN(h->CEntry))(h, index);
    });
    for (UINT32 k : m.deaf) threads->SetDeaf(k, true);
  }
  void Stop() {
    threads.reset();
    apic.reset();
    tokens.reset();
    bench.reset();
    chipset.reset();
    if (module != nullptr) dlclose(module);
    module = nullptr;
  }
  void TearDown() override {
    Stop();
    cpu().Reset();
  }
  // A fresh copy of the module (its globals zero) entered once.
  EFI_STATUS Enter() {
    static int loads = 0;
    const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                       ("ApStartup-" + std::to_string(getpid()) + "-" + std::to_string(++loads) + ".so");
    std::filesystem::copy_file(FW_IMAGE_DIR "/ApStartup.so", copy, std::filesystem::copy_options::overwrite_existing);
    if (module != nullptr) dlclose(module);
    module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::filesystem::remove(copy);
    EXPECT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(dlsym(module, "efi_main"));
    const EFI_STATUS s = entry(nullptr, bench->Services());
    EXPECT_TRUE(chipset->Faults().empty());
    EXPECT_TRUE(apic->Faults().empty());
    return s;
  }
  // The blocks the MP control HOBs name, in order.
  std::vector<const MpControlBlock*> Blocks() const {
    std::vector<const MpControlBlock*> out;
    for (const VOID* h = HobNextOfType(EFI_HOB_TYPE_GUID_EXTENSION, bench->HobList()); h != nullptr;
         h = HobNextOfType(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<const UINT8*>(h) + static_cast<const EFI_HOB_GENERIC_HEADER*>(h)->HobLength)) {
      auto* g = static_cast<const EFI_HOB_GUID_TYPE*>(h);
      if (!(g->Name == MP_CONTROL_HOB_GUID)) continue;
      EXPECT_EQ(g->Header.HobLength, sizeof(*g) + 8);
      UINT64 a = 0;
      std::memcpy(&a, g + 1, 8);
      out.push_back(reinterpret_cast<const MpControlBlock*>(UINTN(a)));
    }
    return out;
  }
  static std::vector<UINT32> Ids(const MpControlBlock* b) {
    std::vector<UINT32> v;
    for (UINT32 k = 0; k < b->CpuCount; ++k) v.push_back(b->CpuInfo[k].ApicId);
    return v;
  }

  std::unique_ptr<emu::VmChipset> chipset;
  std::optional<emu::LocalApicModel> apic;
  std::unique_ptr<emu::ApThreads> threads;
  std::unique_ptr<emu::PeiBench> bench;
  std::unique_ptr<emu::TokenRecorder> tokens;
  std::vector<UINT8> low;
  void* module = nullptr;
  std::mutex seenMutex;
  std::optional<ApHandoffBlock> seen;  // as the first AP found it
};

// Token 16 and 17 against the machine: the processors that answered are counted, sorted by
// APIC id with the BSP found, and the wake-up page is given back.
TEST_F(ApStartupEntry, CountsSortsAndPublishesTheProcessors) {
  struct Case {
    const char* name;
    Machine machine;
    std::vector<UINT32> sorted;  // empty: which APs win the race is open, only the count is fixed
    UINT32 count;
    UINT32 bspIndex;
  };
  const Case cases[] = {
      {"one processor", {{0}, 1}, {0}, 1, 0},
      {"four, no time-out, BSP not lowest", {{2, 0, 3, 1}, 4}, {0, 1, 2, 3}, 4, 2},
      {"one AP never answers", {{0, 1, 2, 3}, 4, 20000, {2}}, {0, 1, 3}, 3, 0},
      {"more APs answer than the token holds", {{5, 1, 2, 3, 4, 0}, 3}, {}, 3, 2},
      {"no count configured", {{0, 1}, 0}, {0}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.machine);
    const std::vector<UINT8> before = low;
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    const std::vector<const MpControlBlock*> blocks = Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    const MpControlBlock* b = blocks[0];
    EXPECT_EQ(b->CpuCount, c.count);
    const std::vector<UINT32> ids = Ids(b);
    if (!c.sorted.empty()) { EXPECT_EQ(ids, c.sorted); }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(b->CpuInfo[b->BspIndex].ApicId, c.machine.ids[0]);
    if (!c.sorted.empty()) { EXPECT_EQ(b->BspIndex, c.bspIndex); }
    EXPECT_EQ(b->InitFlag, 3u);
    EXPECT_EQ(low, before);
    EXPECT_TRUE(bench->StatusCodes().empty());
    if (c.machine.ids.size() == 1) { EXPECT_TRUE(apic->Ipis().empty()); }
    // The BSP is in virtual-wire mode: LINT0 ExtINT, LINT1 NMI, the APIC on.
    EXPECT_EQ(apic->Register(APIC_REG_LVT_LINT0) & 0x1F700, 0x700u);
    EXPECT_EQ(apic->Register(APIC_REG_LVT_LINT1) & 0x1F700, 0x400u);
    EXPECT_EQ(apic->Register(APIC_REG_SVR) & 0x1FF, 0x10Fu);
    // Every AP counted took the BSP's MTRRs; one turned away touched nothing.
    for (UINT32 k = 1; k < c.machine.ids.size(); ++k) {
      const bool counted = std::find(ids.begin(), ids.end(), c.machine.ids[k]) != ids.end();
      cpu().WithProcessor(k, [&] { EXPECT_EQ(cpu().Msr(0x2FF), counted ? 0xC06u : 0u) << k; });
    }
  }
}

// The hand-off block gives the APs the BSP's descriptor tables, selectors and page tables;
// execute-disable only when paging is on, the processor has it and EFER has it enabled.
TEST_F(ApStartupEntry, TheHandoffBlockCarriesTheBspsRegisters) {
  struct Case {
    bool cpuidNx;
    bool eferNxe;
    UINT64 expected;
  };
  for (const Case& c : {Case{true, true, 1}, Case{false, true, 0}, Case{true, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.cpuidNx << c.eferNxe);
    Build({{0, 1}, 2});
    seen.reset();
    cpu().SetCpuid(0x80000000, {0x80000008, 0, 0, 0});
    cpu().SetCpuid(0x80000001, {0, 0, 0, c.cpuidNx ? 1u << 20 : 0});
    cpu().SetMsr(0xC0000080, 0x500 | (c.eferNxe ? 0x800 : 0));
    cpu().SetGdtr(0xFFFFFF00, 0x1F);
    cpu().SetSegments(0x18, 0x10);
    cpu().SetCr3(0x800000);
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    ASSERT_TRUE(seen.has_value());
    const IA32_DESCRIPTOR gdtr = {0x1F, 0xFFFFFF00}, idtr = cpu().Idtr();  // the bench's table
    EXPECT_EQ(std::memcmp(seen->Gdtr, &gdtr, 10), 0);
    EXPECT_EQ(std::memcmp(seen->Idtr, &idtr, 10), 0);
    EXPECT_EQ(seen->CodeSegment, 0x18u);
    EXPECT_EQ(seen->DataSegment, 0x10u);
    EXPECT_EQ(seen->Cr3, 0x800000u);
    EXPECT_EQ(seen->EnableExecuteDisable, c.expected);
    EXPECT_EQ(seen->ModeOffset, StartupCodeMapGet().LongModeOffset);
    EXPECT_EQ(seen->BufferStart, 0x9F000u);
    EXPECT_EQ(seen->ApCapacity, 2u);
    EXPECT_NE(seen->InitHook, 0u);
  }
}

// A second run finds the processors of the first by APIC id and publishes a block of its own.
TEST_F(ApStartupEntry, ASecondRunFindsTheProcessorsAgain) {
  Build({{3, 1, 2, 0}, 4});
  const std::vector<UINT8> before = low;
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  cpu().SetMsr(0x2FF, 0xC00);
  ASSERT_EQ(Enter(), EFI_SUCCESS);
  const std::vector<const MpControlBlock*> blocks = Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_EQ(Ids(blocks[1]), (std::vector<UINT32>{0, 1, 2, 3}));
  EXPECT_EQ(blocks[1]->BspIndex, 3u);
  EXPECT_EQ(low, before);
  for (UINT32 k = 1; k < 4; ++k) {
    EXPECT_EQ(threads->Startups(k), 2u) << k;
    cpu().WithProcessor(k, [&] { EXPECT_EQ(cpu().Msr(0x2FF), 0xC00u) << k; });
  }
}

// Without a data block or a wake-up page the entry reports an error code, publishes nothing
// and returns an error.
TEST_F(ApStartupEntry, NoBlockOrNoWakeupPageIsAnError) {
  struct Case {
    const char* name;
    bool lowMemory;
    bool failPages;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"no page below 1 MB", false, false, EFI_NOT_FOUND},
      {"no data block", true, true, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m{{0, 1}, 2};
    m.lowMemory = c.lowMemory;
    Build(m);
    if (c.failPages) bench->FailNth(emu::PeiFailure::Pages, 1);
    EXPECT_EQ(Enter(), c.status);
    EXPECT_TRUE(Blocks().empty());
    ASSERT_EQ(bench->StatusCodes().size(), 1u);
    EXPECT_EQ(bench->StatusCodes()[0].Type, UINT32(EFI_ERROR_CODE | EFI_ERROR_MAJOR));
    EXPECT_EQ(bench->StatusCodes()[0].Value, 0x00010004u);
    if (!c.lowMemory) { EXPECT_TRUE(apic->Ipis().empty()); }
  }
}

// The self-test record: each processor's APIC id and health, the SEC's entries replacing the
// processors' own, a failing one reported; the record as a HOB and through this module's PPI,
// which replaces a version-2 SEC PPI describing fewer processors.
TEST_F(ApStartupEntry, RecordsEverySelfTestResult) {
  auto v2 = [](std::vector<std::pair<UINT32, UINT32>> Entries) {
    std::vector<UINT8> r(8 + 64 * Entries.size(), 0);
    const UINT32 n = UINT32(Entries.size());
    std::memcpy(r.data(), &n, 4);
    for (size_t k = 0; k < Entries.size(); ++k) {
      std::memcpy(r.data() + 8 + 64 * k, &Entries[k].first, 4);
      std::memcpy(r.data() + 16 + 64 * k, &Entries[k].second, 4);
    }
    return r;
  };
  struct Case {
    const char* name;
    const EFI_PEI_PPI_DESCRIPTOR* sec;
    std::vector<UINT8> record;
    std::vector<UINT32> health;  // by sorted index
    bool reinstalled;
  };
  const Case cases[] = {
      {"no SEC record", nullptr, {}, {0, 0x80, 0, 0}, false},
      {"version 1: the BSP's health", &gSec1Descriptor, {0x10, 0, 0, 0}, {0, 0x80, 0x10, 0}, false},
      {"version 2, fewer processors", &gSec2Descriptor, v2({{3, 0x20}, {1, 0}}), {0, 0, 0, 0x20}, true},
      {"version 2, all of them", &gSec2Descriptor, v2({{0, 0}, {1, 0}, {2, 0}, {3, 0}}), {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build({{2, 0, 3, 1}, 4});
    threads->SetBist(3, 0x80);  // APIC id 1
    gSecRecord = c.record;
    if (c.sec != nullptr) { ASSERT_EQ(bench->Table()->InstallPpi(bench->Services(), c.sec), EFI_SUCCESS); }
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    const EFI_HOB_GUID_TYPE* hob = GuidHobFindFirst(&EFI_SEC_PLATFORM_INFORMATION2_GUID);
    ASSERT_NE(hob, nullptr);
    ASSERT_EQ(hob->Header.HobLength, sizeof(*hob) + 72 + 64 * 4);
    const auto* r = reinterpret_cast<const UINT8*>(hob + 1);
    EXPECT_EQ(*reinterpret_cast<const UINT32*>(r), 4u);
    size_t failing = 0;
    for (UINT32 k = 0; k < 4; ++k) {
      EXPECT_EQ(*reinterpret_cast<const UINT32*>(r + 8 + 64 * k), k) << k;
      EXPECT_EQ(*reinterpret_cast<const UINT32*>(r + 16 + 64 * k), c.health[k]) << k;
      if (c.health[k] != 0) ++failing;
    }
    ASSERT_EQ(bench->StatusCodes().size(), failing);
    for (const emu::StatusCodeRecord& code : bench->StatusCodes()) {
      EXPECT_EQ(code.Type, UINT32(EFI_ERROR_CODE | EFI_ERROR_MAJOR));
      EXPECT_EQ(code.Value, 0x00011004u);
      EXPECT_EQ(code.Instance, 0u);
      const EFI_GUID caller = {0xedadeb9d, 0xddba, 0x48bd, {0x9d, 0x22, 0xc1, 0xc1, 0x69, 0xc8, 0xc5, 0xc6}};
      EXPECT_TRUE(code.HasCallerId && code.CallerId == caller);
      EXPECT_FALSE(code.HasData);
    }
    // The version-2 PPI found first is this module's when it replaced the SEC's.
    EFI_SEC_PLATFORM_INFORMATION2_PPI* ppi = nullptr;
    ASSERT_EQ(bench->Table()->LocatePpi(bench->Services(), &EFI_SEC_PLATFORM_INFORMATION2_GUID, 0, nullptr, reinterpret_cast<VOID**>(&ppi)), EFI_SUCCESS);
    EXPECT_EQ(ppi == &gSec2, c.sec == &gSec2Descriptor && !c.reinstalled);
    if (ppi == &gSec2) continue;
    UINT64 size = 0;
    EXPECT_EQ(ppi->PlatformInformation2(bench->Services(), &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 72u + 64 * 4);
    std::vector<UINT8> copy(size);
    EXPECT_EQ(ppi->PlatformInformation2(bench->Services(), &size,
                                        reinterpret_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD2*>(copy.data())),
              EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(copy.data(), r, copy.size()), 0);
    EFI_PEI_MP_SERVICES_PPI* mp = nullptr;
    ASSERT_EQ(bench->Table()->LocatePpi(bench->Services(), &EFI_PEI_MP_SERVICES_PPI_GUID, 0, nullptr, reinterpret_cast<VOID**>(&mp)), EFI_SUCCESS);
    UINTN total = 0, enabled = 0;
    EXPECT_EQ(mp->GetNumberOfProcessors(bench->Services(), mp, &total, &enabled), EFI_SUCCESS);
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(enabled, 4u);
  }
  gSecRecord.clear();
}

}  // namespace
