// Loads the test module as the pre-memory core would and checks what it left behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emu/cpu/CpuModel.h"
#include "emu/pei/PeiBench.h"
#include "emu/pei/testmodule/TestModule.h"

namespace {

struct Module {
  void* handle = dlopen(FW_IMAGE_DIR "/emu_pei_testmodule.so", RTLD_NOW | RTLD_LOCAL);
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
  EFI_PEIM_ENTRY_POINT2 Entry() const { return reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(dlsym(handle, "efi_main")); }
};

TEST(PeiModule, FindsServicesBuildsHobsAndReportsWithSeverity) {
  emu::CpuModel::Current().Reset();
  emu::PeiBench bench;
  int fileToken = 0;
  EFI_FV_FILE_INFO info{PEI_TEST_MODULE_FILE_GUID, 0x06, 0, nullptr, 0};
  bench.AddFile(&fileToken, info);
  bench.Migrate();  // the module must follow the slot, not an old table

  Module module;
  ASSERT_NE(module.handle, nullptr) << dlerror();
  ASSERT_NE(module.Entry(), nullptr);
  EXPECT_EQ(module.Entry()(&fileToken, bench.Services()), EFI_SUCCESS);

  // The PPI it installed.
  ASSERT_EQ(bench.Ppis().size(), 1u);
  EXPECT_EQ(*bench.Ppis()[0]->Guid, PEI_TEST_MODULE_PPI_GUID);
  EXPECT_EQ(static_cast<PEI_TEST_MODULE_PPI*>(bench.Ppis()[0]->Ppi)->Magic, PEI_TEST_MODULE_MAGIC);

  // Its HOBs, walked by hand: PI layouts, in order, after the hand-off HOB and its pool.
  std::vector<UINT16> types;
  const EFI_HOB_GUID_TYPE* guidHob = nullptr;
  const EFI_HOB_MEMORY_ALLOCATION* alloc = nullptr;
  for (auto* h = reinterpret_cast<const UINT8*>(bench.HobList());;) {
    auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
    types.push_back(header->HobType);
    EXPECT_EQ(header->HobLength % 8, 0);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (header->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) alloc = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h);
    h += header->HobLength;
  }
  EXPECT_EQ(types, (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_MEMORY_POOL, EFI_HOB_TYPE_GUID_EXTENSION,
                                        EFI_HOB_TYPE_MEMORY_ALLOCATION, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                        EFI_HOB_TYPE_END_OF_HOB_LIST}));
  ASSERT_NE(guidHob, nullptr);
  EXPECT_EQ(guidHob->Name, PEI_TEST_MODULE_HOB_GUID);
  EXPECT_STREQ(reinterpret_cast<const char*>(guidHob + 1), PEI_TEST_MODULE_HOB_DATA);
  ASSERT_NE(alloc, nullptr);
  EXPECT_EQ(alloc->AllocDescriptor.MemoryBaseAddress, 0x100000u);
  EXPECT_EQ(alloc->AllocDescriptor.MemoryType, EfiBootServicesData);

  // The two reports that went out, the error with its severity bits, under the module's id.
  ASSERT_EQ(bench.StatusCodes().size(), 2u);
  const emu::StatusCodeRecord& progress = bench.StatusCodes()[0];
  const emu::StatusCodeRecord& error = bench.StatusCodes()[1];
  EXPECT_EQ(progress.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(progress.Value, PEI_TEST_MODULE_PROGRESS);
  EXPECT_EQ(error.Type, PEI_TEST_MODULE_ERROR_TYPE);
  EXPECT_EQ(error.Value, PEI_TEST_MODULE_ERROR);
  for (const emu::StatusCodeRecord& r : bench.StatusCodes()) {
    EXPECT_EQ(r.Instance, 0u);
    EXPECT_TRUE(r.HasCallerId);
    EXPECT_EQ(r.CallerId, PEI_TEST_MODULE_FILE_GUID);
    EXPECT_FALSE(r.HasData);
  }
}

}  // namespace
