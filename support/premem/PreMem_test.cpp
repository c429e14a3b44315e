// The helpers against the bench's pre-memory core.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "emu/pei/PeiBench.h"
#include "support/premem/PreMemLib.h"

// Checks the pre-memory helpers by calling them against an emulated processor and the bench's
// core. Most tests share a fixture that resets the processor and then builds the bench. They call
// a helper and compare both its result and what the bench holds afterwards: the HOB list, the
// installed PPIs or the recorded status codes. Two tests do without the bench: one needs a
// processor with no IDT, the other walks a list laid out by hand. The caller id defined here is
// the one the status-code test expects in each record.
FW_PREMEM_CALLER_ID({0x8d1b6e42, 0x30a7, 0x4c5f, {0x9e, 0x0b, 0x6a, 0x2d, 0x71, 0xc8, 0x53, 0xf4}});

namespace {

// The two names differ only in their last byte, so a comparison that stops short of all 16 bytes
// would take one for the other.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};

class PreMemTest : public ::testing::Test {
 protected:
  // A fresh processor first: the bench loads its IDT into it.
  struct CpuReset {
    CpuReset() { emu::CpuModel::Current().Reset(); }
  } cpuReset;
  // Members are built in declaration order, so this must stay below cpuReset: the other way round,
  // the reset would run after the bench had loaded its IDT.
  emu::PeiBench bench{128 * 1024};

  // The HOB types from the start of the list to its end, inclusive.
  std::vector<UINT16> HobTypes() const {
    std::vector<UINT16> out;
    for (auto* h = reinterpret_cast<const UINT8*>(bench.HobList());;) {
      auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(h);
      out.push_back(header->HobType);
      // The type is stored before this check, so the end marker is part of the result and the
      // result is never empty.
      if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return out;
      // The step trusts HobLength. A length of 0 would loop here for ever, so do not call this on
      // a list a test has damaged.
      h += header->HobLength;
    }
  }
};

TEST_F(PreMemTest, ServicesAreFoundBelowTheIdtAndFollowedAfterTheMove) {
  const EFI_PEI_SERVICES** before = bench.Services();
  EXPECT_EQ(ServicesTableFromIdt(), before);
  bench.Migrate();
  // Guards the test itself: had the table stayed where it was, the next checks would pass even for
  // a helper that remembered the old address.
  EXPECT_NE(bench.Services(), before);
  EXPECT_EQ(ServicesTableFromIdt(), bench.Services());
  EXPECT_EQ(*ServicesTableFromIdt(), bench.Table());
  // The wrappers use the moved table.
  bench.Table()->GetHobList = [](EFI_PEI_SERVICES_PP, VOID**) EFIAPI -> EFI_STATUS { return EFI_ABORTED; };
  VOID* list = nullptr;
  // EFI_ABORTED comes from the slot patched just above in the moved table, so getting it back
  // shows which table the wrapper went through.
  EXPECT_EQ(HobListGet(&list), EFI_ABORTED);
}

// A plain TEST, because the fixture's bench would load an IDT and so publish the services.
TEST(PreMemNoServices, WithoutAnIdtTheHelpersFailCleanly) {
  emu::CpuModel::Current().Reset();
  EXPECT_EQ(ServicesTableFromIdt(), nullptr);
  VOID* list = nullptr;
  EXPECT_EQ(HobListGet(&list), EFI_NOT_READY);
  EXPECT_EQ(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, 32), nullptr);
  EXPECT_EQ(PeiPoolAllocateOrNull(8), nullptr);
  // Only EFI_NOT_AVAILABLE_YET is turned into success by the reporting helpers; missing services
  // must still show as an error.
  EXPECT_EQ(PeiStatusCodeReport(EFI_ERROR_CODE, 1), EFI_NOT_READY);
  EXPECT_EQ(PeiTokenGet32(1), 0u);
}

TEST_F(PreMemTest, HobBuildersWritePiLayoutsOverUnclearedMemory) {
  auto* alloc = MemoryAllocationHobBuild(0x200000, 0x3000, EfiRuntimeServicesData);
  ASSERT_NE(alloc, nullptr);
  EXPECT_EQ(alloc->Header.HobType, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  // 8 bytes of header plus a 40-byte descriptor: name 16, base 8, length 8, type 4, reserved 4.
  EXPECT_EQ(alloc->Header.HobLength, 48);
  // Value initialization zeroes the name and the reserved bytes too. The comparison below covers
  // the whole descriptor, so it fails if the builder drops its MemZero, since HobCreate does not
  // clear the body.
  EFI_HOB_MEMORY_ALLOCATION_HEADER expected{};
  expected.MemoryBaseAddress = 0x200000;
  expected.MemoryLength = 0x3000;
  expected.MemoryType = EfiRuntimeServicesData;
  EXPECT_EQ(std::memcmp(&alloc->AllocDescriptor, &expected, sizeof(expected)), 0) << "name or reserved bytes not zero";

  auto* res = ResourceDescriptorHobBuild(EFI_RESOURCE_MEMORY_MAPPED_IO, EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, 0xFEC00000,
                                         0x1000);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Header.HobLength, 48);
  // The builder has no owner parameter and zeroes this field itself; otherwise it would keep
  // whatever the memory held.
  EXPECT_EQ(res->Owner, EFI_GUID{});
  EXPECT_EQ(res->ResourceType, EFI_RESOURCE_MEMORY_MAPPED_IO);
  EXPECT_EQ(res->ResourceAttribute, EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE);
  EXPECT_EQ(res->PhysicalStart, 0xFEC00000u);
  EXPECT_EQ(res->ResourceLength, 0x1000u);

  const UINT8 payload[5] = {1, 2, 3, 4, 5};
  auto* data = static_cast<UINT8*>(GuidHobBuildWithData(&kGuidA, payload, sizeof(payload)));
  ASSERT_NE(data, nullptr);
  // The builder returns hob + 1, the address just past the header and name, so one step back gives
  // the HOB itself.
  auto* guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(data) - 1;
  EXPECT_EQ(guidHob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(guidHob->Header.HobLength, 32) << "24 + 5 rounded up to 8";
  EXPECT_EQ(guidHob->Name, kGuidA);
  // Compares the 5 payload bytes only: the 3 bytes of rounding after them are not written by the
  // builder.
  EXPECT_EQ(std::memcmp(data, payload, sizeof(payload)), 0);
}

// The limit is 0xFFF8 - 24 = 65504, giving a HOB of 65528 bytes. One byte more rounds to 65536,
// which is 0 in 16 bits, and 0x10000 would shrink to 24. With the largest UINTN the sum itself
// wraps round to 30 and rounds down to 24, so the size has to be checked before any arithmetic.
TEST_F(PreMemTest, GuidHobBuildChecksTheLengthAndTheSpaceLeft) {
  struct Case {
    UINTN size;
    bool built;
  } cases[] = {{0, true}, {GUID_HOB_DATA_MAX, true}, {GUID_HOB_DATA_MAX + 1, false}, {0x10000, false}, {~UINTN(0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<UINT16> before = HobTypes();
    VOID* data = GuidHobBuild(&kGuidB, c.size);
    EXPECT_EQ(data != nullptr, c.built);
    // A payload of 0 bytes still adds a HOB, made of header and name alone; a refused size must
    // leave the list as it was.
    EXPECT_EQ(HobTypes().size(), before.size() + (c.built ? 1 : 0));
  }
  // Fill the region, then one more: NULL, and the list stays whole.
  while (GuidHobBuild(&kGuidB, 0x8000) != nullptr) {
  }
  UINTN left = bench.FreeHobBytes();
  // A payload as large as all the space left cannot fit, because the header and name need 24 bytes
  // more.
  EXPECT_EQ(GuidHobBuild(&kGuidB, left), nullptr);
  // What remains depends on what the list already held, so the expected answer is worked out from
  // it: a 48-byte HOB is refused exactly when fewer than 48 bytes are left.
  EXPECT_EQ(MemoryAllocationHobBuild(0, 0x1000, EfiBootServicesData) == nullptr, left < 48);
  EXPECT_EQ(HobTypes().back(), EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(PreMemTest, HobWalkFindsByTypeAndNameAndStopsAtTheEnd) {
  ResourceDescriptorHobBuild(EFI_RESOURCE_SYSTEM_MEMORY, 0, 0, 0x1000);
  GuidHobBuild(&kGuidA, 8);
  ResourceDescriptorHobBuild(EFI_RESOURCE_SYSTEM_MEMORY, 0, 0x1000, 0x1000);
  UINT64 context = 0x7F000;
  GuidHobBuildWithData(&RESUME_CONTEXT_POINTER_GUID, &context, sizeof(context));
  GuidHobBuild(&kGuidB, 8);

  auto* first = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(HobFirstOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->PhysicalStart, 0u);
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, first), first) << "the position itself counts";
  // A search includes its starting position, so going on to the next match means stepping over the
  // current HOB by its own length first.
  auto* second = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(
      HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, reinterpret_cast<UINT8*>(first) + first->Header.HobLength));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->PhysicalStart, 0x1000u);
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, reinterpret_cast<UINT8*>(second) + 48), nullptr);
  EXPECT_EQ(HobFirstOfType(EFI_HOB_TYPE_FV), nullptr);

  // kGuidA stands earlier in the list and differs in the last byte only, so this also shows that
  // the name is compared in full.
  EFI_HOB_GUID_TYPE* b = GuidHobFindFirst(&kGuidB);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Name, kGuidB);
  EFI_HOB_GUID_TYPE* resume = FindResumeContextHob();
  ASSERT_NE(resume, nullptr);
  // The payload starts right behind the header and name, hence resume + 1.
  EXPECT_EQ(*reinterpret_cast<UINT64*>(resume + 1), context);
  constexpr EFI_GUID absent = {0x99, 0, 0, {}};
  EXPECT_EQ(GuidHobFindFirst(&absent), nullptr);
}

// A GUID HOB whose length was damaged to 0 ends the search instead of being met forever.
TEST_F(PreMemTest, GuidSearchEndsAtAZeroLengthHob) {
  GuidHobBuild(&kGuidA, 8);
  auto* damaged = static_cast<UINT8*>(GuidHobBuild(&kGuidA, 8)) - sizeof(EFI_HOB_GUID_TYPE);
  GuidHobBuild(&kGuidB, 8);
  // The damage is done last, after all three HOBs are in place. The list now reads A, A with
  // length 0, B.
  reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(damaged)->HobLength = 0;
  EXPECT_NE(GuidHobFindFirst(&kGuidA), nullptr) << "found before the damage";
  EXPECT_EQ(GuidHobFindFirst(&kGuidB), nullptr) << "behind the damage";
}

TEST(PreMemHobWalk, StopsAtADamagedLength) {
  // A GUID HOB, then one claiming length 0, then (never reached) the end.
  alignas(8) UINT8 list[24 + 8 + 8] = {};
  // Copies an 8-byte header to the given offset. The rest of the array stays zero, so only type
  // and length matter to the walk.
  auto put = [&](UINTN at, UINT16 type, UINT16 length) {
    EFI_HOB_GENERIC_HEADER h{type, length, 0};
    std::memcpy(list + at, &h, sizeof(h));
  };
  put(0, EFI_HOB_TYPE_GUID_EXTENSION, 24);
  put(24, EFI_HOB_TYPE_CPU, 0);
  put(32, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_GUID_EXTENSION, list), list);
  // The walk stops 24 bytes in without handing out the damaged HOB; HobNextOfType then looks at
  // that one header separately, which is how its type is still matched.
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_CPU, list), list + 24) << "a match is still found";
  // Same stop, but the damaged HOB's type does not match either, so the answer is NULL rather than
  // an endless loop.
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_FV, list), nullptr);
  EXPECT_EQ(HobNextOfType(EFI_HOB_TYPE_FV, nullptr), nullptr);
}

TEST_F(PreMemTest, PoolWrappers) {
  auto* zeroed = static_cast<UINT8*>(PeiPoolAllocateZeroed(13));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::vector<UINT8>(zeroed, zeroed + 13), std::vector<UINT8>(13, 0));
  // The bench hands out pool filled with a pattern, so the zeros checked above must come from
  // PeiPoolAllocateZeroed itself.
  EXPECT_EQ(static_cast<UINT8*>(PeiPoolAllocateOrNull(4))[0], 0xA5) << "not cleared";
  // 0xFFF0 is the largest size this pool accepts. One byte more is refused, as NULL by the pointer
  // form and as a status by the other.
  EXPECT_NE(PeiPoolAllocate(UINTN(0xFFF0)), nullptr);
  EXPECT_EQ(PeiPoolAllocateOrNull(0xFFF1), nullptr);
  VOID* buffer = nullptr;
  EXPECT_EQ(PeiPoolAllocate(0xFFF1, &buffer), EFI_OUT_OF_RESOURCES);

  auto* copy = static_cast<EFI_GUID*>(PeiPoolDuplicate(sizeof(EFI_GUID), &kGuidA));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, &kGuidA);
  EXPECT_EQ(*copy, kGuidA);
  // From here on no pool allocation succeeds. The page calls below still work, so the budget
  // applies to pool alone.
  bench.FailPoolAfter(0);
  EXPECT_EQ(PeiPoolDuplicate(sizeof(EFI_GUID), &kGuidA), nullptr);
  EXPECT_EQ(PeiPoolAllocateZeroed(8), nullptr);

  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(PeiPagesAllocate(EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % 4096, 0u);
  EXPECT_EQ(PeiPagesFree(pages, 2), EFI_SUCCESS);
  EXPECT_EQ(PeiPagesFree(pages, 2), EFI_NOT_FOUND);
}

TEST_F(PreMemTest, PpiWrappersAndNotifications) {
  static UINT32 ppiA = 1, ppiB = 2;
  static EFI_PEI_PPI_DESCRIPTOR first = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         const_cast<EFI_GUID*>(&kGuidA), &ppiA};
  static EFI_PEI_PPI_DESCRIPTOR second = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          const_cast<EFI_GUID*>(&kGuidA), &ppiB};
  // The callback must convert to a plain function pointer and so cannot capture; it reaches this
  // list because the list is static. For the same reason the list is cleared before use, in case
  // the test runs again in one process.
  static std::vector<VOID*> notified;
  notified.clear();
  static EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID*>(&kGuidA),
      [](EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID* ppi) EFIAPI -> EFI_STATUS {
        notified.push_back(ppi);
        return EFI_SUCCESS;
      }};

  // Both outputs start with recognizable values, so a write on the failing path would show.
  EFI_PEI_PPI_DESCRIPTOR* descriptor = &second;
  VOID* ppi = &ppiB;
  EXPECT_EQ(PpiLocate(&kGuidA, 0, &descriptor, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(descriptor, &second) << "outputs untouched on failure";
  EXPECT_EQ(ppi, &ppiB);

  // Registered before anything is installed, so the callback sees the install and the later
  // reinstall.
  EXPECT_EQ(PpiNotify(&notify), EFI_SUCCESS);
  EXPECT_EQ(PpiInstall(&first), EFI_SUCCESS);
  EXPECT_EQ(PpiLocate(&kGuidA, 0, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(descriptor, &first);
  EXPECT_EQ(ppi, &ppiA);
  EXPECT_EQ(PpiLocate(&kGuidA, 0, nullptr, nullptr), EFI_SUCCESS);

  EXPECT_EQ(PpiReinstall(&first, &second), EFI_SUCCESS);
  EXPECT_EQ(PpiLocate(&kGuidA, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &ppiB);
  // The first descriptor has already been replaced, so there is nothing left to swap. The list
  // below shows that this failed call notifies no one.
  EXPECT_EQ(PpiReinstall(&first, &second), EFI_NOT_FOUND);
  EXPECT_EQ(notified, (std::vector<VOID*>{&ppiA, &ppiB}));

  // Only the address of this variable matters; it serves as the file handle.
  int file = 0;
  bench.AddFile(&file, {kGuidB, 0x06, 0, nullptr, 0});
  EFI_FV_FILE_INFO info{};
  EXPECT_EQ(FfsFileInfoGet(&file, &info), EFI_SUCCESS);
  EXPECT_EQ(info.FileName, kGuidB);
}

// A recording PCD_TOKEN_PPI: which slot ran with which arguments.
struct TokenCall {
  int slot;
  UINTN token;
  UINT64 value;
  // Lets the recorded calls be compared with the expected list as whole vectors, order included.
  bool operator==(const TokenCall&) const = default;
};
// Global because the slot functions are captureless lambdas. Each test using it has to clear it
// first.
std::vector<TokenCall> gTokenCalls;

PCD_TOKEN_PPI MakeTokenPpi() {
  // Slots not set below stay NULL, so a helper that picked a wrong one would crash or record a
  // different number instead of passing.
  PCD_TOKEN_PPI ppi{};
  ppi.Get32ByNumber = [](UINTN t) EFIAPI -> UINT32 {
    gTokenCalls.push_back({3, t, 0});
    return 0x12345678;
  };
  ppi.Set32ByNumber = [](UINTN t, UINT32 v) EFIAPI -> EFI_STATUS {
    gTokenCalls.push_back({17, t, v});
    return EFI_SUCCESS;
  };
  ppi.Set64ByNumber = [](UINTN t, UINT64 v) EFIAPI -> EFI_STATUS {
    gTokenCalls.push_back({18, t, v});
    // An error on purpose: a helper that always returned success would be caught.
    return EFI_INVALID_PARAMETER;
  };
  ppi.SetBoolByNumber = [](UINTN t, BOOLEAN v) EFIAPI -> EFI_STATUS {
    gTokenCalls.push_back({20, t, v});
    return EFI_SUCCESS;
  };
  return ppi;
}

TEST_F(PreMemTest, TokenHelpersUseTheirSlotsAndFailCleanlyWithoutThePpi) {
  gTokenCalls.clear();
  // Nothing is installed yet, so this half covers the absent PPI; the second half repeats the
  // calls once it is there.
  EXPECT_EQ(PeiTokenPpiLocate(), nullptr);
  EXPECT_EQ(PeiTokenGet32(1), 0u);
  EXPECT_EQ(PeiTokenSet32(1, 2), EFI_NOT_FOUND);
  EXPECT_EQ(PeiTokenSet64(1, 2), EFI_NOT_FOUND);
  EXPECT_EQ(PeiTokenSetBool(1, TRUE), EFI_NOT_FOUND);
  EXPECT_TRUE(gTokenCalls.empty());

  static PCD_TOKEN_PPI ppi = MakeTokenPpi();
  static EFI_PEI_PPI_DESCRIPTOR descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              const_cast<EFI_GUID*>(&PCD_TOKEN_PPI_GUID), &ppi};
  ASSERT_EQ(PpiInstall(&descriptor), EFI_SUCCESS);
  EXPECT_EQ(PeiTokenPpiLocate(), &ppi);
  EXPECT_EQ(PeiTokenGet32(7), 0x12345678u);
  EXPECT_EQ(PeiTokenSet32(8, 0xAABBCCDD), EFI_SUCCESS);
  EXPECT_EQ(PeiTokenSet64(9, 0x1122334455667788), EFI_INVALID_PARAMETER) << "the setter's status comes back";
  // 0x80 is true but not 1. The recorded value below is 1, so the setter receives a normalized
  // BOOLEAN.
  EXPECT_EQ(PeiTokenSetBool(10, 0x80), EFI_SUCCESS);
  EXPECT_EQ(gTokenCalls, (std::vector<TokenCall>{
                             {3, 7, 0}, {17, 8, 0xAABBCCDD}, {18, 9, 0x1122334455667788}, {20, 10, 1}}));
}

TEST_F(PreMemTest, StatusCodesGoOutByTheKindInTheLowByte) {
  // The cases pair each known kind with and without severity bits, then kinds that must be
  // refused: 4 alone, 4 with a severity, no kind at all, and 0x200, whose low byte is 0.
  struct Case {
    EFI_STATUS_CODE_TYPE type;
    bool sent;
  } cases[] = {{EFI_PROGRESS_CODE, true},
               {EFI_ERROR_CODE, true},
               {EFI_DEBUG_CODE, true},
               {EFI_ERROR_MINOR | EFI_ERROR_CODE, true},
               {EFI_ERROR_MAJOR | EFI_ERROR_CODE, true},
               {EFI_ERROR_UNRECOVERED | EFI_ERROR_CODE, true},
               {0x00000004, false},
               {0x00000000, false},
               {EFI_ERROR_MAJOR | 0x00000004, false},
               {0x00000200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    // Cleared on each pass so that the count below belongs to this case alone.
    bench.ClearStatusCodes();
    EXPECT_EQ(PeiStatusCodeReport(c.type, 0x03021001), c.sent ? EFI_SUCCESS : EFI_UNSUPPORTED);
    ASSERT_EQ(bench.StatusCodes().size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const emu::StatusCodeRecord& r = bench.StatusCodes()[0];
    // The kind is judged by the low byte, but the whole type goes out, severity bits included.
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Value, 0x03021001u);
    EXPECT_EQ(r.Instance, 0u);
    EXPECT_EQ(r.CallerId, gPreMemCallerId);
    EXPECT_FALSE(r.HasData);
  }
}

TEST_F(PreMemTest, StatusCodeAnswersAndExtendedData) {
  struct Case {
    EFI_STATUS answer;
    EFI_STATUS result;
  } cases[] = {{EFI_SUCCESS, EFI_SUCCESS}, {EFI_NOT_AVAILABLE_YET, EFI_SUCCESS}, {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}};
  for (const Case& c : cases) {
    bench.SetStatusCodeAnswer(c.answer);
    EXPECT_EQ(PeiStatusCodeReport(EFI_PROGRESS_CODE, 1), c.result);
  }

  bench.ClearStatusCodes();
  bench.SetStatusCodeAnswer(EFI_NOT_AVAILABLE_YET);
  // The payload has to follow the header without a gap, since the receiver finds it through the
  // sizes in the header. The 20-byte header leaves a UINT32 aligned, so the compiler adds no
  // padding.
  struct {
    EFI_STATUS_CODE_DATA header;
    UINT32 payload;
  } record = {{sizeof(EFI_STATUS_CODE_DATA), sizeof(UINT32), EFI_STATUS_CODE_SPECIFIC_DATA_GUID}, 0xCAFEF00D};
  EXPECT_EQ(PeiStatusCodeReportEx(EFI_ERROR_CODE, 7, &kGuidB, &record.header), EFI_SUCCESS);
  ASSERT_EQ(bench.StatusCodes().size(), 1u);
  const emu::StatusCodeRecord& r = bench.StatusCodes()[0];
  EXPECT_EQ(r.CallerId, kGuidB);
  ASSERT_TRUE(r.HasData);
  EXPECT_EQ(r.DataHeader.Type, EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
  // 0xCAFEF00D as it lies in memory, low byte first.
  EXPECT_EQ(r.Data, (std::vector<UINT8>{0x0D, 0xF0, 0xFE, 0xCA}));
}

TEST_F(PreMemTest, FvInfoPpiPublishBothForms) {
  static UINT8 volume[64];
  for (BOOLEAN infoForm : {TRUE, FALSE}) {
    SCOPED_TRACE(int(infoForm));
    const EFI_GUID& ppiGuid = infoForm ? EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID : EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID;
    // The second pass finds the first pass's PPI still installed, so growth is measured instead of
    // a fixed count.
    size_t installed = bench.Ppis().size();
    ASSERT_EQ(FvInfoPpiPublish(infoForm, nullptr, volume, sizeof(volume), &kGuidA, &kGuidB, 0x5), EFI_SUCCESS);
    ASSERT_EQ(bench.Ppis().size(), installed + 1);
    const EFI_PEI_PPI_DESCRIPTOR* d = bench.Ppis().back();
    // 0x10 marks a PPI and 0x80000000 ends the list; without the latter the core would read on
    // past this single descriptor.
    EXPECT_EQ(d->Flags, 0x80000010u);
    EXPECT_EQ(*d->Guid, ppiGuid);
    // The larger type is used for both forms, which works because the first form is its prefix.
    // Only the shared fields may be read through it on the TRUE pass.
    auto* ppi = static_cast<EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI*>(d->Ppi);
    EXPECT_EQ(ppi->FvFormat, EFI_FIRMWARE_FILE_SYSTEM2_GUID);
    EXPECT_EQ(ppi->FvInfo, volume);
    EXPECT_EQ(ppi->FvInfoSize, sizeof(volume));
    ASSERT_NE(ppi->ParentFvName, nullptr);
    EXPECT_NE(ppi->ParentFvName, &kGuidA) << "a pool copy";
    EXPECT_EQ(*ppi->ParentFvName, kGuidA);
    ASSERT_NE(ppi->ParentFileName, nullptr);
    EXPECT_EQ(*ppi->ParentFileName, kGuidB);
    // On the TRUE pass the record was allocated at the smaller size, so this field would lie
    // beyond its end.
    if (!infoForm) {
      EXPECT_EQ(ppi->AuthenticationStatus, 0x5u);
    }
  }

  // The opposite choices to the loop above: an explicit format is kept, and absent names stay NULL
  // instead of counting as failed copies.
  ASSERT_EQ(FvInfoPpiPublish(TRUE, &EFI_FIRMWARE_FILE_SYSTEM3_GUID, volume, 1, nullptr, nullptr, 0), EFI_SUCCESS);
  auto* ppi = static_cast<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI*>(bench.Ppis().back()->Ppi);
  EXPECT_EQ(ppi->FvFormat, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
  EXPECT_EQ(ppi->ParentFvName, nullptr);
  EXPECT_EQ(ppi->ParentFileName, nullptr);
}

TEST_F(PreMemTest, FvInfoPpiPublishRefusesWhenAnyAllocationFails) {
  static UINT8 volume[16];
  // Four allocations: the PPI, the descriptor, two names.
  for (int budget = 0; budget < 4; ++budget) {
    SCOPED_TRACE(budget);
    // Lets exactly budget allocations succeed, so each pass fails at a later step: 0 at the PPI, 1
    // at the descriptor, 2 at the volume name, 3 at the file name.
    bench.FailPoolAfter(budget);
    EXPECT_EQ(FvInfoPpiPublish(FALSE, nullptr, volume, 16, &kGuidA, &kGuidB, 0), EFI_OUT_OF_RESOURCES);
    // Installing comes last in FvInfoPpiPublish, so a failure at any step leaves the core with no
    // half-filled PPI.
    EXPECT_TRUE(bench.Ppis().empty());
  }
  // Four is just enough, which confirms the count the loop relies on. If the function gains an
  // allocation, this call fails and the loop bound must grow with it.
  bench.FailPoolAfter(4);
  EXPECT_EQ(FvInfoPpiPublish(FALSE, nullptr, volume, 16, &kGuidA, &kGuidB, 0), EFI_SUCCESS);
}

}  // namespace
