// Boots PreMemoryCore.so through a memory module that installs permanent memory, by SEC's
// migration PPI and by the core's own copy. Temporary RAM is poisoned once it is left and
// revoked at TemporaryRamDone, so a pointer left behind ends the boot with a fault.
#include <gtest/gtest.h>

#include <cstring>

#include "premem/core/TestVolumes_test.h"
#include "uefi/Ppi/Security2.h"

namespace {

using coretest::Name;
using emu::BootOutcome;
using emu::BootRecord;
using emu::SecLayout;
using emu::SecOptions;

bool InPermanent(UINT64 A) { return A >= emu::kSecPermanentBase && A < emu::kSecPermanentBase + emu::kSecPermanentSize; }
bool InPermanent(const void* P) { return InPermanent(reinterpret_cast<UINTN>(P)); }

constexpr char kMarker[] = "carved before memory";

// Registers for shadow on its first run; the run from memory says so.
EFI_STATUS EFIAPI Probe(EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES** S) {
  int local = 0;
  bool memory = InPermanent(&local) && InPermanent(S);
  emu::SecLog(memory ? "probe from memory" : "probe from temporary ram");
  if (!memory) emu::SecRecord()->Values[0] = (*S)->RegisterForShadow(File);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CountingAuthentication(EFI_PEI_SERVICES_PP, const EFI_PEI_SECURITY2_PPI*, UINT32, EFI_PEI_FV_HANDLE,
                                         EFI_PEI_FILE_HANDLE, BOOLEAN*) {
  ++emu::SecRecord()->Values[1];
  return EFI_SUCCESS;
}

// A security PPI and its descriptor in pool, and a page with a marker, all in temporary RAM.
EFI_STATUS EFIAPI Guard(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** S) {
  VOID* pool = nullptr;
  if ((*S)->AllocatePool(S, sizeof(EFI_PEI_SECURITY2_PPI) + sizeof(EFI_PEI_PPI_DESCRIPTOR) + sizeof(EFI_GUID), &pool) !=
      EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto* ppi = static_cast<EFI_PEI_SECURITY2_PPI*>(pool);
  auto* d = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(ppi + 1);
  auto* guid = reinterpret_cast<EFI_GUID*>(d + 1);
  ppi->AuthenticationState = CountingAuthentication;
  *guid = ProtocolGuid<EFI_PEI_SECURITY2_PPI>;
  *d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid, ppi};
  (*S)->InstallPpi(S, d);
  EFI_PHYSICAL_ADDRESS page = 0;
  if ((*S)->AllocatePages(S, EfiBootServicesData, 1, &page) == EFI_SUCCESS)
    std::memcpy(reinterpret_cast<void*>(page), kMarker, sizeof(kMarker));
  emu::SecRecord()->Values[2] = page;
  return EFI_SUCCESS;
}

template <UINT64 Size, EFI_BOOT_MODE Mode>
EFI_STATUS EFIAPI InstallsMemory(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** S) {
  emu::SecLog("memory installed");
  if (Mode != BOOT_WITH_FULL_CONFIGURATION) (*S)->SetBootMode(S, Mode);
  return (*S)->InstallPeiMemory(S, emu::kSecPermanentBase, Size);
}

EFI_STATUS EFIAPI After(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** S) {
  int local = 0;
  VOID* pool = nullptr;
  bool memory = InPermanent(&local) && InPermanent(S) && (*S)->AllocatePool(S, 16, &pool) == EFI_SUCCESS &&
                InPermanent(pool);
  emu::SecLog(memory ? "after from memory" : "after from temporary ram");
  return EFI_SUCCESS;
}

SecOptions Bench(SecLayout Layout, bool ByPpi, EFI_PEIM_ENTRY_POINT2 Memory) {
  fv::VolumeSpec spec;
  spec.files = {coretest::HostModuleFile(Name(0x51), "probe"), coretest::HostModuleFile(Name(0x52), "guard"),
                coretest::HostModuleFile(Name(0x53), "memory"), coretest::HostModuleFile(Name(0x54), "after")};
  SecOptions o;
  o.Layout = Layout;
  o.TemporaryRamSupportPpi = ByPpi;
  o.Volume = coretest::BuildOrFail(spec);
  o.HostModules = {{"probe", Probe}, {"guard", Guard}, {"memory", Memory}, {"after", After}};
  return o;
}

std::vector<std::string> Steps(const BootRecord& r) {
  std::vector<std::string> out;
  for (const std::string& e : r.EventList())
    if (e.rfind("status", 0) != 0) out.push_back(e);
  return out;
}

const EFI_HOB_HANDOFF_INFO_TABLE* HandOffHob(const BootRecord& r) {
  return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(r.Hobs);
}

struct Path {
  const char* Name;
  SecLayout Layout;
  bool ByPpi;
};

class Migration : public testing::TestWithParam<Path> {};

TEST_P(Migration, MovesEverythingAndRestartsShadowedModulesFromMemory) {
  const Path& p = GetParam();
  auto r = emu::Boot(Bench(p.Layout, p.ByPpi, InstallsMemory<emu::kSecPermanentSize, BOOT_WITH_FULL_CONFIGURATION>));
  ASSERT_EQ(r->Outcome, BootOutcome::DxeIpl) << emu::OutcomeName(r->Outcome) << " signal " << r->Signal;
  std::vector<std::string> expected = {"probe from temporary ram", "memory installed"};
  if (p.ByPpi) expected.push_back("temporary ram migration");
  expected.insert(expected.end(), {"temporary ram done", "probe from memory", "after from memory", "dxe ipl"});
  EXPECT_EQ(Steps(*r), expected);
  EXPECT_EQ(r->Values[0], EFI_SUCCESS);
  EXPECT_EQ(r->MigrationCount, p.ByPpi ? 1u : 0u);
  EXPECT_EQ(r->TemporaryRamDoneCount, 1u);
  // The pool-held security PPI was found again after the move, for "after".
  EXPECT_EQ(r->Values[1], 2u);

  EXPECT_TRUE(InPermanent(r->DxeHobList));
  EXPECT_TRUE(InPermanent(r->DxeServices));
  EXPECT_EQ(r->IdtSlot, r->DxeServices);
  const EFI_HOB_HANDOFF_INFO_TABLE* h = HandOffHob(*r);
  EXPECT_EQ(h->EfiMemoryBottom, emu::kSecPermanentBase);
  EXPECT_EQ(h->EfiMemoryTop, emu::kSecPermanentBase + emu::kSecPermanentSize);
  EXPECT_EQ(h->EfiFreeMemoryBottom, h->EfiEndOfHobList + 8);
  EXPECT_TRUE(InPermanent(h->EfiEndOfHobList));

  bool stack = false, page = false;
  for (auto* hob : r->HobList()) {
    if (hob->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) continue;
    auto& a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob)->AllocDescriptor;
    if (a.Name == EFI_HOB_MEMORY_ALLOC_STACK_GUID)
      stack = a.MemoryBaseAddress == emu::kSecPermanentBase && a.MemoryLength == 0x20000;
    if (a.MemoryType == EfiBootServicesData && a.MemoryLength == 0x1000 && a.Name == EFI_GUID{})
      page = InPermanent(a.MemoryBaseAddress) && a.MemoryBaseAddress != r->Values[2];
  }
  EXPECT_TRUE(stack);
  EXPECT_TRUE(page) << "the page carved before memory must be recorded where it moved";
}

INSTANTIATE_TEST_SUITE_P(Paths, Migration,
                         testing::Values(Path{"ppi", SecLayout::StackThenHeap, true},
                                         Path{"copy", SecLayout::StackThenHeap, false},
                                         Path{"copy_gaps", SecLayout::HeapBelowStack, false}),
                         [](const testing::TestParamInfo<Path>& i) { return std::string(i.param.Name); });

// The moved page keeps its contents; checked in the DXE IPL stand-in, where memory is live.
TEST(MigrationData, PagesCarvedBeforeMemoryArriveWithTheirContents) {
  for (bool byPpi : {true, false}) {
    SecOptions o = Bench(SecLayout::StackThenHeap, byPpi, InstallsMemory<emu::kSecPermanentSize, BOOT_WITH_FULL_CONFIGURATION>);
    o.BeforeDxeIpl = [](const EFI_PEI_SERVICES** S, BootRecord& r) {
      VOID* list = nullptr;
      (*S)->GetHobList(S, &list);
      for (auto* p = static_cast<const UINT8*>(list);;) {
        auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
        if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < 8) break;
        auto& a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor;
        if (h->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION && a.MemoryType == EfiBootServicesData && a.MemoryLength == 0x1000)
          r.Values[3] = std::memcmp(reinterpret_cast<const void*>(a.MemoryBaseAddress), kMarker, sizeof(kMarker)) == 0;
        p += h->HobLength;
      }
    };
    auto r = emu::Boot(o);
    ASSERT_EQ(r->Outcome, BootOutcome::DxeIpl) << byPpi;
    EXPECT_EQ(r->Values[3], 1u) << byPpi;
  }
}

TEST(MigrationData, S3ResumeMovesButRunsNoShadowedModuleAgain) {
  auto r = emu::Boot(Bench(SecLayout::StackThenHeap, true, InstallsMemory<emu::kSecPermanentSize, BOOT_ON_S3_RESUME>));
  ASSERT_EQ(r->Outcome, BootOutcome::DxeIpl) << emu::OutcomeName(r->Outcome);
  EXPECT_EQ(Steps(*r), (std::vector<std::string>{"probe from temporary ram", "memory installed", "temporary ram migration",
                                                 "temporary ram done", "after from memory", "dxe ipl"}));
}

// The out-of-resources code of major severity, reported once.
bool ReportedRefusal(const BootRecord& r) {
  UINT32 found = 0;
  for (UINT32 i = 0; i < r.StatusCodeCount; ++i)
    found += r.StatusCodes[i].Value == 0x03020005 && r.StatusCodes[i].Type == 0x80000002;
  return found == 1;
}

// 64 KB cannot hold a 32 KB stack and the 64 KB of temporary RAM: the core reports the
// refusal as a major error and stops, since temporary RAM is gone on hardware once memory is up
// and the driver stage must not get a HOB list in it.
TEST(MigrationData, MemoryTooSmallForTemporaryRamStopsTheCore) {
  for (bool byPpi : {true, false}) {
    auto r = emu::Boot(Bench(SecLayout::StackThenHeap, byPpi, InstallsMemory<0x10000, BOOT_WITH_FULL_CONFIGURATION>));
    ASSERT_EQ(r->Outcome, BootOutcome::Spin) << byPpi << " " << emu::OutcomeName(r->Outcome);
    EXPECT_EQ(Steps(*r), (std::vector<std::string>{"probe from temporary ram", "memory installed"})) << byPpi;
    EXPECT_TRUE(ReportedRefusal(*r)) << byPpi;
  }
}

// A 48 KB stack cannot go below the 40 KB new stack of 80 KB of memory, though the heap and
// pages would fit: the memory is refused instead of the copy running below its base.
TEST(MigrationData, OldStackLargerThanTheNewOneStopsTheCore) {
  for (bool byPpi : {true, false}) {
    SecOptions o = Bench(SecLayout::StackThenHeap, byPpi, InstallsMemory<0x14000, BOOT_WITH_FULL_CONFIGURATION>);
    o.EditHandOff = [](EFI_SEC_PEI_HAND_OFF& h) {
      h.StackSize = 0xC000;
      h.PeiTemporaryRamBase = static_cast<UINT8*>(h.TemporaryRamBase) + 0xC000;
      h.PeiTemporaryRamSize = 0x4000;
    };
    auto r = emu::Boot(o);
    ASSERT_EQ(r->Outcome, BootOutcome::Spin) << byPpi << " " << emu::OutcomeName(r->Outcome) << " signal " << r->Signal;
    EXPECT_EQ(Steps(*r), (std::vector<std::string>{"probe from temporary ram", "memory installed"})) << byPpi;
    EXPECT_TRUE(ReportedRefusal(*r)) << byPpi;
  }
}

}  // namespace
