// Boots the real PreMemoryCore.so from the host security phase on an empty boot volume and
// checks what reached the DXE IPL: the HOB list, status codes, notifications, memory.
#include <gtest/gtest.h>

#include <cstring>

#include "emu/sec/HostSec.h"
#include "uefi/Ppi/CpuIo.h"
#include "uefi/Ppi/PciCfg2.h"
#include "uefi/Ppi/Reset.h"
#include "uefi/Ppi/StatusCode.h"

namespace {

using emu::BootOutcome;
using emu::BootRecord;
using emu::SecOptions;

constexpr EFI_GUID kCoreCallerId = {0x52c05b14, 0x0b98, 0x496c, {0xbc, 0x3b, 0x04, 0xb5, 0x02, 0x11, 0xd6, 0x80}};
EFI_GUID kTestPpiGuid = {0xf894b5a0, 0xf23e, 0x4aa9, {0xbe, 0x6b, 0xdc, 0xf9, 0xae, 0xcb, 0x41, 0x6d}};
EFI_GUID kSecHobGuid = {0x258c4a41, 0x473f, 0x413f, {0x94, 0xed, 0x01, 0xc7, 0xe6, 0x0a, 0x8f, 0x7e}};
EFI_GUID kStatusCodeGuid = EFI_PEI_STATUS_CODE_PPI_GUID;

// A wrong outcome is recorded with EXPECT, not ASSERT, so the record still comes back and the
// caller's own checks add their detail to the failure.
std::unique_ptr<BootRecord> BootWith(const SecOptions& o, BootOutcome expected) {
  auto r = emu::Boot(o);
  EXPECT_EQ(r->Outcome, expected) << "got " << emu::OutcomeName(r->Outcome) << " (signal " << r->Signal << ")";
  return r;
}

// Reads the start of the list as the hand-off HOB without testing its type, which holds only while
// the core puts that HOB first. The first test checks HobType for this reason.
const EFI_HOB_HANDOFF_INFO_TABLE* HandOffHob(const BootRecord& r) {
  return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(r.Hobs);
}

// A match needs both type and value in the same entry, at any position in the log. The caller id
// is ignored.
bool HasCode(const BootRecord& r, UINT32 type, UINT32 value) {
  for (UINT32 i = 0; i < r.StatusCodeCount; ++i)
    if (r.StatusCodes[i].Type == type && r.StatusCodes[i].Value == value) return true;
  return false;
}

template <class T>
T* Locate(const EFI_PEI_SERVICES** s, const EFI_GUID& guid) {
  VOID* ppi = nullptr;
  return (*s)->LocatePpi(s, &guid, 0, nullptr, &ppi) == EFI_SUCCESS ? static_cast<T*>(ppi) : nullptr;
}

TEST(CoreBoot, FirstEntryBuildsHandOffHobPublishesServicesAndCallsDxeIpl) {
  SecOptions o;
  // The callback runs while the services are live and only stores raw results in Values. The
  // checks after the boot use the same slot numbers, so the two lists must be changed together.
  o.BeforeDxeIpl = [](const EFI_PEI_SERVICES** s, BootRecord& r) {
    const EFI_PEI_SERVICES* t = *s;
    r.Values[0] = t->Hdr.Signature;
    r.Values[1] = t->Hdr.Revision;
    r.Values[2] = t->Hdr.HeaderSize;
    // Views the members from InstallPpi onward as an array of 28 pointers and counts the empty
    // ones, so one left unset shows up without being named.
    auto* slots = reinterpret_cast<void* const*>(&t->InstallPpi);
    for (int i = 0; i < 28; ++i) r.Values[3] += slots[i] == nullptr;
    auto* pci = static_cast<EFI_PEI_PCI_CFG2_PPI*>(t->PciCfg);
    UINT32 v = 0;
    r.Values[4] = pci->Read(s, pci, EfiPeiPciCfgWidthUint32, 0, &v);
    r.Values[5] = pci->Modify(s, pci, EfiPeiPciCfgWidthUint32, 0, &v, &v);
    auto* io = static_cast<EFI_PEI_CPU_IO_PPI*>(t->CpuIo);
    r.Values[6] = io->Io.Read(s, io, EfiPeiCpuIoWidthUint8, 0x80, 1, &v);
    // The plain read functions have no status to return. Adding the two results lets a single
    // expected 0 cover both.
    r.Values[7] = io->IoRead32(s, io, 0x80) + io->MemRead64(s, io, 0x1000);
    io->MemWrite8(s, io, 0x1000, 1);  // must do nothing
    // Full configuration is boot mode 0, so the variable starts at 0xFF; starting at 0 would hide
    // a service that never wrote its result.
    EFI_BOOT_MODE mode = 0xFF;
    r.Values[8] = t->GetBootMode(s, &mode);
    r.Values[9] = mode;
    // This mode is looked for again in the hand-off HOB after the boot, which shows that the
    // setter writes to the HOB.
    r.Values[10] = t->SetBootMode(s, BOOT_WITH_MINIMAL_CONFIGURATION);
    r.Values[11] = t->GetBootMode(s, nullptr);
  };
  auto r = BootWith(o, BootOutcome::DxeIpl);
  EXPECT_TRUE(r->FixedAddresses) << "the QEMU layout's addresses were taken";

  EXPECT_EQ(r->Values[0], PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(r->Values[1], 0x00010028u);
  // A table header of 24 bytes plus 28 pointers of 8 bytes: 24 + 224 = 248.
  EXPECT_EQ(r->Values[2], 248u);
  EXPECT_EQ(r->Values[3], 0u) << "services members left empty";
  EXPECT_EQ(r->Values[4], EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(r->Values[5], EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(r->Values[6], EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(r->Values[7], 0u);
  EXPECT_EQ(r->Values[8], EFI_SUCCESS);
  EXPECT_EQ(r->Values[9], BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(r->Values[10], EFI_SUCCESS);
  EXPECT_EQ(r->Values[11], EFI_INVALID_PARAMETER);

  // The DXE IPL got its own PPI, the services pointer kept below the IDT, and the list.
  UINT64 heap = reinterpret_cast<UINTN>(r->HandOff.PeiTemporaryRamBase);
  EXPECT_EQ(r->DxeIplThis, r->DxeIplPpi);
  EXPECT_EQ(r->DxeHobList, heap);
  EXPECT_EQ(r->IdtSlot, r->DxeServices);
  // The services pointer is the address of a member of the core's state block, so finding it
  // inside the stack range shows where the whole block lives.
  UINT64 stack = reinterpret_cast<UINTN>(r->HandOff.StackBase);
  EXPECT_TRUE(r->DxeServices >= stack && r->DxeServices < stack + r->HandOff.StackSize) << "state on the stack";

  const EFI_HOB_HANDOFF_INFO_TABLE* h = HandOffHob(*r);
  EXPECT_EQ(h->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // The 8-byte HOB header, two 4-byte fields and five 8-byte addresses: 8 + 8 + 40 = 56.
  EXPECT_EQ(h->Header.HobLength, 56);
  EXPECT_EQ(h->Version, 9u);
  EXPECT_EQ(h->BootMode, BOOT_WITH_MINIMAL_CONFIGURATION);
  EXPECT_EQ(h->EfiMemoryBottom, heap);
  EXPECT_EQ(h->EfiMemoryTop, heap + r->HandOff.PeiTemporaryRamSize);
  // Page allocations lower the free top; none was made in this boot, so it still equals the memory
  // top.
  EXPECT_EQ(h->EfiFreeMemoryTop, h->EfiMemoryTop);
  // The end HOB is a bare 8-byte header, and free memory starts right after it. HobBytes counts
  // that header too, hence the same 8 in the next check.
  EXPECT_EQ(h->EfiFreeMemoryBottom, h->EfiEndOfHobList + 8);
  EXPECT_EQ(h->EfiEndOfHobList - heap + 8, r->HobBytes) << "the end HOB sits at EfiEndOfHobList";
  std::vector<UINT16> types;
  for (auto* hob : r->HobList()) types.push_back(hob->HobType);
  // The hand-off HOB, the core's eight pooled tables, the end.
  std::vector<UINT16> expected{EFI_HOB_TYPE_HANDOFF};
  expected.insert(expected.end(), 8, EFI_HOB_TYPE_MEMORY_POOL);
  expected.push_back(EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(types, expected);

  // ASSERT stops the test here if the log is empty, before entry 0 is read.
  ASSERT_GE(r->StatusCodeCount, 1u);
  EXPECT_EQ(r->StatusCodes[0].Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(r->StatusCodes[0].Value, 0x03020000u);
  EXPECT_TRUE(r->StatusCodes[0].HasCallerId);
  EXPECT_EQ(r->StatusCodes[0].CallerId, kCoreCallerId);
}

TEST(CoreBoot, LaysOutEachSecVariant) {
  // Whatever the layout, the list must begin at the heap base named in the hand-off record and the
  // memory top must be that base plus the heap size.
  for (emu::SecLayout layout : {emu::SecLayout::HeapBelowStack, emu::SecLayout::TinyHeap}) {
    SecOptions o;
    o.Layout = layout;
    auto r = BootWith(o, BootOutcome::DxeIpl);
    EXPECT_EQ(r->DxeHobList, reinterpret_cast<UINTN>(r->HandOff.PeiTemporaryRamBase));
    EXPECT_EQ(HandOffHob(*r)->EfiMemoryTop, r->DxeHobList + r->HandOff.PeiTemporaryRamSize);
  }
}

struct LoggingNotify {
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
};

// The core calls a notify as a plain function, so the label is chosen at compile time: each N
// gives a separate function. N must be 0 to 2, the indexes of kNames.
template <int N>
EFI_STATUS EFIAPI LogNotify(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  static const char* const kNames[] = {"callback on status", "dispatch on status", "callback on test ppi"};
  emu::SecLog(kNames[N]);
  return EFI_SUCCESS;
}

// Notify and PPI descriptors share one three-field layout, so a notify can travel in SEC's PPI
// list. The flags alone tell the core that the last field is a function to call and not an
// interface.
EFI_PEI_PPI_DESCRIPTOR NotifyDescriptor(UINTN flags, EFI_GUID* guid, EFI_PEIM_NOTIFY_ENTRY_POINT f) {
  return {flags, guid, reinterpret_cast<VOID*>(f)};
}

TEST(CoreBoot, TakesInSecPpisInOrderAndRunsCallbacksWhenTheirPpiArrives) {
  SecOptions o;
  // Order matters here. The test PPI stands before the notify that waits for it, while both
  // status-code notifies stand before SEC's listener. None carries the terminate flag, as more of
  // the list follows.
  o.Prefix = {
      NotifyDescriptor(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kStatusCodeGuid, LogNotify<0>),
      NotifyDescriptor(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &kStatusCodeGuid, LogNotify<1>),
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kTestPpiGuid, nullptr},
      NotifyDescriptor(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kTestPpiGuid, LogNotify<2>),
  };
  // SEC's HOBs: one GUID HOB with 8 bytes of data.
  EFI_HOB_GUID_TYPE guidHob = {{EFI_HOB_TYPE_GUID_EXTENSION, 32, 0}, kSecHobGuid};
  // The length of 32 covers the 8-byte header, the 16-byte GUID and 8 bytes of data, so the data
  // starts at offset 24.
  o.SecHobs.resize(32);
  std::memcpy(o.SecHobs.data(), &guidHob, sizeof(guidHob));
  std::memcpy(o.SecHobs.data() + 24, "sec data", 8);
  auto r = BootWith(o, BootOutcome::DxeIpl);

  // The callback on an installed PPI runs at registration, the one on the status-code PPI
  // when SEC's listener is installed; the dispatch notify waits for a module that never comes.
  EXPECT_EQ(r->EventList(), (std::vector<std::string>{"callback on test ppi", "callback on status", "sec hobs",
                                                      "status 00000001/03020000", "dxe ipl"}));
  auto hobs = r->HobList();
  // Needs at least the hand-off HOB, the copied one and the end HOB. The guard also keeps the
  // size() - 2 index below from wrapping.
  ASSERT_GE(hobs.size(), 3u);
  // SEC's HOBs are appended after those the core has made, so the copy is the last one before the
  // end HOB.
  auto* copied = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hobs[hobs.size() - 2]);
  EXPECT_EQ(copied->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(copied->Name, kSecHobGuid);
  EXPECT_EQ(std::memcmp(copied + 1, "sec data", 8), 0);
  EXPECT_EQ(hobs.back()->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST(CoreBoot, HandsOutPoolAndPagesAndRecordsThemInHobs) {
  SecOptions o;
  o.OnEntry = [](const EFI_PEI_SERVICES** s, BootRecord& r) {
    const EFI_PEI_SERVICES* t = *s;
    VOID* pool = nullptr;
    r.Values[0] = t->AllocatePool(s, 13, &pool);
    std::memcpy(pool, "pool contents", 13);
    r.Values[1] = reinterpret_cast<UINTN>(pool);
    EFI_PHYSICAL_ADDRESS temp = 0, permanent = 0;
    // Permanent memory is not installed yet, so these two pages are cut from the top of the
    // temporary heap: 2 * 0x1000 = 0x2000 below heapTop.
    r.Values[2] = t->AllocatePages(s, EfiBootServicesData, 2, &temp);
    r.Values[3] = temp;
    r.Values[4] = t->InstallPeiMemory(s, emu::kSecPermanentBase, emu::kSecPermanentSize);
    r.Values[5] = t->AllocatePages(s, EfiACPIMemoryNVS, 4, &permanent);
    // The same service now takes from the top of the installed range: 4 pages put the result
    // 0x4000 below its end.
    r.Values[6] = permanent;
  };
  auto r = BootWith(o, BootOutcome::DxeIpl);
  // Only these slots hold a status; 1, 3 and 6 hold addresses.
  for (int i : {0, 2, 4, 5}) EXPECT_EQ(r->Values[i], EFI_SUCCESS) << i;
  UINT64 heapTop = reinterpret_cast<UINTN>(r->HandOff.PeiTemporaryRamBase) + r->HandOff.PeiTemporaryRamSize;
  EXPECT_EQ(r->Values[3], heapTop - 0x2000);
  EXPECT_EQ(r->Values[6], emu::kSecPermanentBase + emu::kSecPermanentSize - 0x4000);
  // The hand-off HOB still describes the temporary heap, so only the first two pages moved its
  // free top and the permanent ones did not.
  EXPECT_EQ(HandOffHob(*r)->EfiFreeMemoryTop, heapTop - 0x2000);

  std::vector<std::tuple<UINT64, UINT64, UINT32>> allocations;
  bool poolSeen = false;
  for (auto* h : r->HobList()) {
    if (h->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto* a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h);
      allocations.emplace_back(a->AllocDescriptor.MemoryBaseAddress, a->AllocDescriptor.MemoryLength,
                               a->AllocDescriptor.MemoryType);
    }
    // A 13-byte request is rounded up to 16, and the 8-byte header makes the HOB 24 long. The pool
    // data follows the header directly, at h + 1.
    if (h->HobType == EFI_HOB_TYPE_MEMORY_POOL && h->HobLength == 24)
      poolSeen = std::memcmp(h + 1, "pool contents", 13) == 0;
  }
  EXPECT_TRUE(poolSeen);
  // Comparing the whole list fixes the order of the allocations and also fails on an extra or
  // missing allocation HOB.
  EXPECT_EQ(allocations, (std::vector<std::tuple<UINT64, UINT64, UINT32>>{
                             {r->Values[3], 0x2000, EfiBootServicesData}, {r->Values[6], 0x4000, EfiACPIMemoryNVS}}));
}

TEST(CoreBoot, StopsWithErrorCodeWithoutDxeIpl) {
  SecOptions o;
  o.DxeIplPpi = false;
  // With nothing to hand control to, the core must neither return nor go on, but report the error
  // and spin.
  auto r = BootWith(o, BootOutcome::Spin);
  // Exactly two codes: the core's start code and the error, with nothing between them.
  ASSERT_EQ(r->StatusCodeCount, 2u);
  EXPECT_EQ(r->StatusCodes[0].Value, 0x03020000u);
  EXPECT_EQ(r->StatusCodes[1].Type, 0x80000002u);
  EXPECT_EQ(r->StatusCodes[1].Value, 0x03021001u);
  EXPECT_EQ(r->StatusCodes[1].CallerId, kCoreCallerId);
}

TEST(CoreBoot, ResetServicesUseTheResetPpisOrReportTheirAbsence) {
  SecOptions none;
  none.OnEntry = [](const EFI_PEI_SERVICES** s, BootRecord& r) {
    r.Values[0] = (*s)->ResetSystem(s);
    (*s)->ResetSystem2(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  };
  // Reaching the DXE IPL shows that both reset calls returned to their caller when no reset PPI
  // was there to act on them.
  auto r = BootWith(none, BootOutcome::DxeIpl);
  EXPECT_EQ(r->Values[0], EFI_NOT_AVAILABLE_YET);
  UINT32 resetCodes = 0;
  // Each comparison adds 0 or 1. The expected total of 2 is one report from ResetSystem and one
  // from ResetSystem2.
  for (UINT32 i = 0; i < r->StatusCodeCount; ++i)
    resetCodes += r->StatusCodes[i].Type == 0x40000002u && r->StatusCodes[i].Value == 0x03021000u;
  EXPECT_EQ(resetCodes, 2u);

  SecOptions reset;
  reset.ResetPpi = true;
  reset.OnEntry = [](const EFI_PEI_SERVICES** s, BootRecord&) { (*s)->ResetSystem(s); };
  EXPECT_EQ(BootWith(reset, BootOutcome::Reset)->ResetCount, 1u);

  SecOptions reset2;
  // Warm and EFI_DEVICE_ERROR differ from the cold reset and success used above, so finding them
  // in the record shows that the arguments reach the PPI unchanged.
  reset2.Reset2Ppi = true;
  reset2.OnEntry = [](const EFI_PEI_SERVICES** s, BootRecord&) {
    (*s)->ResetSystem2(EfiResetWarm, EFI_DEVICE_ERROR, 0, nullptr);
  };
  auto r2 = BootWith(reset2, BootOutcome::Reset);
  EXPECT_EQ(r2->ResetType, UINT32(EfiResetWarm));
  EXPECT_EQ(r2->ResetStatus, EFI_DEVICE_ERROR);
}

TEST(CoreBoot, RefusesBadHandOffsAndDamagedSecData) {
  struct Case {
    const char* name;
    std::function<void(SecOptions&)> setup;
    BootOutcome outcome;
    // Compared only when the outcome is Returned; the other cases put 0 here.
    EFI_STATUS returned;
  };
  // Turns an edit of the hand-off record into a setup step. The edit is captured by value because
  // the returned function outlives this call.
  auto edit = [](std::function<void(EFI_SEC_PEI_HAND_OFF&)> f) { return [f](SecOptions& o) { o.EditHandOff = f; }; };
  // The first seven cases spoil the hand-off record and must make the core return. A size of ~0
  // puts the end of RAM at base - 1, below its start. A heap of 56 bytes equals the hand-off HOB
  // and leaves no room for the 8-byte end HOB. At 0x800 the record itself is acceptable, but the
  // core's tables do not fit, hence the different status. Byte 40 of the volume lies in the
  // header's signature. The unknown-flags descriptor comes first, so the DXE IPL PPI behind it is
  // never taken in.
  const Case cases[] = {
      {"short record", edit([](auto& h) { h.DataSize = 8; }), BootOutcome::Returned, EFI_INVALID_PARAMETER},
      {"heap outside temporary RAM", edit([](auto& h) { h.PeiTemporaryRamSize = 0x100000; }), BootOutcome::Returned,
       EFI_INVALID_PARAMETER},
      {"heap over the stack", edit([](auto& h) { h.StackSize = 0x9000; }), BootOutcome::Returned,
       EFI_INVALID_PARAMETER},
      {"wrapping temporary RAM", edit([](auto& h) { h.TemporaryRamSize = ~UINTN(0); }), BootOutcome::Returned,
       EFI_INVALID_PARAMETER},
      {"heap smaller than the hand-off HOB", edit([](auto& h) { h.PeiTemporaryRamSize = 56; }),
       BootOutcome::Returned, EFI_INVALID_PARAMETER},
      {"heap too small for the core's tables", edit([](auto& h) { h.PeiTemporaryRamSize = 0x800; }),
       BootOutcome::Returned, EFI_OUT_OF_RESOURCES},
      {"no volume header", [](SecOptions& o) { o.EditVolume = [](UINT8* v) { v[40] = 'x'; }; }, BootOutcome::Spin, 0},
      {"list without its end flag", [](SecOptions& o) { o.Terminate = false; }, BootOutcome::DxeIpl, 0},
      {"descriptor with unknown flags ends the list",
       [](SecOptions& o) { o.Prefix = {{EFI_PEI_PPI_DESCRIPTOR_PPI | 0x100, &kTestPpiGuid, nullptr}}; },
       BootOutcome::Spin, 0},
      {"SEC HOB of length 0",
       [](SecOptions& o) {
         // The type is the low byte at offset 0 and the length at offset 2 stays 0. A walk that
         // steps by the length would stay on this HOB forever, so the core has to stop there and
         // still finish the boot.
         o.SecHobs.assign(16, 0);
         o.SecHobs[0] = 4;  // a GUID HOB type, length 0
       },
       BootOutcome::DxeIpl, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case keep one case's damage out of the next.
    SecOptions o;
    c.setup(o);
    auto r = BootWith(o, c.outcome);
    // A refused hand-off leaves no status code behind, so the returned status is the only sign of
    // the reason.
    if (c.outcome == BootOutcome::Returned) {
      EXPECT_EQ(r->ReturnStatus, c.returned);
      EXPECT_EQ(r->StatusCodeCount, 0u);
    }
  }
}

TEST(CoreBoot, ReportsBadBootVolumeAndExhaustedHeap) {
  // An unknown file system stops the boot before SEC's listener is installed, so only the
  // stop shows.
  SecOptions volume;
  // Byte 16 is the first of the header's file system GUID. Flipping one bit makes the format
  // unknown while the signature stays intact.
  volume.EditVolume = [](UINT8* v) { v[16] ^= 1; };
  EXPECT_EQ(BootWith(volume, BootOutcome::Spin)->StatusCodeCount, 0u);

  SecOptions tiny;
  tiny.Layout = emu::SecLayout::TinyHeap;
  tiny.OnEntry = [](const EFI_PEI_SERVICES** s, BootRecord& r) {
    VOID* pool = nullptr;
    // The tiny heap cannot spare 0x1000 bytes in either form: as pool, which grows up from the HOB
    // list, or as one page, taken from the top. Both must fail cleanly and let the boot go on.
    r.Values[0] = (*s)->AllocatePool(s, 0x1000, &pool);
    EFI_PHYSICAL_ADDRESS page = 0;
    r.Values[1] = (*s)->AllocatePages(s, EfiBootServicesData, 1, &page);
  };
  auto r = BootWith(tiny, BootOutcome::DxeIpl);
  EXPECT_EQ(r->Values[0], EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(r->Values[1], EFI_OUT_OF_RESOURCES);
  // Looked up by content because the core's start code and possibly others share the log.
  EXPECT_TRUE(HasCode(*r, 0x40000002u, 0x03020005u));
}

}  // namespace
