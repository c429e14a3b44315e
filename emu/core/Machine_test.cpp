// The system table: CRCs, configuration tables, ExitBootServices and power-off.
#include <cstring>

#include "emu/core/testing/MachineTest.h"

namespace emu::testing {
namespace {

using MachineTableTest = MachineTest;

// Context must point to an int that outlives the event. Each notification adds one, so a test can
// tell a group signalled once from one never signalled or signalled twice.
VOID EFIAPI Count(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

// The stored CRC is computed with its own field taken as zero, so the check clears those four
// bytes in a copy and leaves the live table alone. HeaderSize spans the whole table, not just the
// header, so a change to any field it covers without a new CRC fails here.
bool HeaderCrcHolds(const EFI_TABLE_HEADER* h) {
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(h), reinterpret_cast<const uint8_t*>(h) + h->HeaderSize);
  std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, 4);
  return Crc32(copy.data(), copy.size()) == h->CRC32;
}

TEST_F(MachineTableTest, TablesCarryTheirSignaturesAndCrcs) {
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits, so both the helper
  // and the service are held to the standard and not merely to each other.
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  UINT32 crc = 0;
  EXPECT_EQ(bs->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32("x", 0, &crc), EFI_INVALID_PARAMETER);
  EFI_SYSTEM_TABLE* st = SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_TRUE(HeaderCrcHolds(&st->Hdr));
  EXPECT_TRUE(HeaderCrcHolds(&st->BootServices->Hdr));
  EXPECT_TRUE(HeaderCrcHolds(&st->RuntimeServices->Hdr));
  EXPECT_EQ(std::u16string(st->FirmwareVendor), u"vmfirmware bench");
}

TEST_F(MachineTableTest, ConfigurationTablesAddReplaceDelete) {
  EFI_SYSTEM_TABLE* st = SystemTable();
  const EFI_GUID a = TestGuid(200), b = TestGuid(201);
  int t1, t2, t3;
  int seen = 0;
  EFI_EVENT e;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &seen, &a, &e), EFI_SUCCESS);
  // The machine may already have tables of its own, so positions and counts below are relative to
  // this.
  const UINTN base = st->NumberOfTableEntries;
  ASSERT_EQ(bs->InstallConfigurationTable(&a, &t1), EFI_SUCCESS);
  EXPECT_EQ(seen, 1);  // the group named by the table's GUID hears of it
  ASSERT_EQ(bs->InstallConfigurationTable(&b, &t2), EFI_SUCCESS);
  // Installing a GUID again replaces its pointer in place: the count stays at base + 2 and slot
  // base now holds &t3.
  ASSERT_EQ(bs->InstallConfigurationTable(&a, &t3), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, base + 2);
  EXPECT_EQ(st->ConfigurationTable[base].VendorTable, &t3);
  EXPECT_TRUE(HeaderCrcHolds(&st->Hdr));
  // A null table deletes the entry and the later ones move down, so b's table goes from base + 1
  // to base. Deleting the same GUID again finds nothing.
  ASSERT_EQ(bs->InstallConfigurationTable(&a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, base + 1);
  EXPECT_EQ(st->ConfigurationTable[base].VendorTable, &t2);
  EXPECT_EQ(bs->InstallConfigurationTable(&a, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(HeaderCrcHolds(&st->Hdr));
}

TEST_F(MachineTableTest, ExitBootServicesWantsTheCurrentMapKey) {
  int before = 0, exiting = 0;
  EFI_EVENT e1, e2;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &before,
                              &EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, &e1),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, &exiting, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &e2),
            EFI_SUCCESS);
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  // This first call yields the size and the descriptor size but no key, which is written only when
  // the map itself is.
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> map(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  void* p;
  // Every pool allocation raises the map key, so the key just read is stale. The refused exit must
  // not have signalled the exit group.
  bs->AllocatePool(EfiLoaderData, 8, &p);  // the map changes under the caller
  EXPECT_EQ(bs->ExitBootServices(BenchImageHandle(), key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(exiting, 0);
  size = map.size();
  // The new block can add descriptors, so the buffer grows by four of them. The step is descSize,
  // which is 8 bytes more than the record. The size is then set again because the call takes it as
  // the buffer's capacity.
  map.resize(size + 4 * descSize);
  size = map.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  EFI_BOOT_SERVICES* services = bs;
  EXPECT_EQ(services->ExitBootServices(BenchImageHandle(), key), EFI_SUCCESS);
  // One notification across both attempts, the refused one included.
  EXPECT_EQ(before, 1);
  EXPECT_EQ(exiting, 1);
  EXPECT_EQ(SystemTable()->BootServices, nullptr);
}

// Variables without runtime access are gone once ExitBootServices returns; non-volatile runtime
// ones stay writable.
TEST_F(MachineTableTest, ExitBootServicesHidesBootOnlyVariables) {
  EFI_RUNTIME_SERVICES* rt = RuntimeServices();
  constexpr EFI_GUID guid = {0x5E1F0A0B, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Runtime access is valid only together with boot service access, so nvRt includes bootOnly.
  const UINT32 bootOnly = EFI_VARIABLE_BOOTSERVICE_ACCESS,
               nvRt = EFI_VARIABLE_NON_VOLATILE | bootOnly | EFI_VARIABLE_RUNTIME_ACCESS;
  char byte = 'x';
  ASSERT_EQ(rt->SetVariable(u"BootOnly", &guid, bootOnly, 1, &byte), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(u"Runtime", &guid, nvRt, 1, &byte), EFI_SUCCESS);
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> map(size + 4 * descSize);
  size = map.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  ASSERT_EQ(bs->ExitBootServices(BenchImageHandle(), key), EFI_SUCCESS);
  // The variable held the map's size until now. GetVariable reads it as the room in the buffer,
  // which is a single byte.
  size = 1;
  EXPECT_EQ(rt->GetVariable(u"BootOnly", &guid, nullptr, &size, &byte), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(u"Runtime", &guid, nullptr, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(u"Runtime", &guid, nvRt, 1, &byte), EFI_SUCCESS);
}

// The exit-boot-services group's notify functions may still use boot services, except the memory
// allocation services; once ExitBootServices returns, boot services are gone even through a
// pointer kept from before, and runtime services stay.
VOID EFIAPI UsesBootServicesAtExit(EFI_EVENT, VOID* context) {
  auto* located = static_cast<EFI_STATUS*>(context);
  VOID* iface = nullptr;
  // No interface is installed under this GUID, so EFI_NOT_FOUND shows that the lookup was really
  // served.
  const EFI_GUID none = TestGuid(211);
  *located = BootServices()->LocateProtocol(&none, nullptr, &iface);
  VOID* p = nullptr;
  // AllocatePool and FreePool each break the allocation rule on entry. The free runs only if the
  // allocation succeeded, so two records also show that the broken rule did not stop the call.
  if (BootServices()->AllocatePool(EfiBootServicesData, 8, &p) == EFI_SUCCESS) BootServices()->FreePool(p);
}

TEST_F(MachineTableTest, AfterExitBootServicesOnlyRuntimeServicesRemain) {
  // Starts as a value the lookup cannot give, so a notify function that never ran is noticed
  // below.
  EFI_STATUS located = EFI_SUCCESS;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, UsesBootServicesAtExit, &located, &e),
            EFI_SUCCESS);
  // A buffer of 64 KiB holds over a thousand descriptors, so one call is enough and no size query
  // is needed.
  std::vector<uint8_t> map(64 * 1024);
  UINTN size = map.size(), key = 0, descSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  EFI_BOOT_SERVICES* cached = bs;
  // Expectations go by rule name, so this one covers both breaks.
  ExpectRule("allocation during ExitBootServices");
  ASSERT_EQ(cached->ExitBootServices(BenchImageHandle(), key), EFI_SUCCESS);
  EXPECT_EQ(located, EFI_NOT_FOUND);  // served, and no rule for it
  EXPECT_EQ(RulesBroken(), (std::vector<std::string>{"allocation during ExitBootServices",
                                                     "allocation during ExitBootServices"}));
  // The status of GetTime does not matter here. What counts is that the list of broken rules stays
  // at two.
  EFI_TIME now{};
  RuntimeServices()->GetTime(&now, nullptr);
  EXPECT_EQ(RulesBroken().size(), 2u);
  ExpectRule("call after ExitBootServices");
  VOID* iface = nullptr;
  const EFI_GUID none = TestGuid(211);
  cached->LocateProtocol(&none, nullptr, &iface);
  EXPECT_EQ(RulesBroken().back(), "call after ExitBootServices");
}

TEST_F(MachineTableTest, ResetSystemPowersOffWithItsRecord) {
  EFI_RUNTIME_SERVICES* rt = RuntimeServices();
  const char data[] = "bye";
  // ResetSystem does not return: PowerOff abandons the frames up to CatchPowerOff without running
  // destructors, so the lambda must own no memory. It captures by reference only.
  EXPECT_TRUE(CatchPowerOff([&] { rt->ResetSystem(EfiResetWarm, EFI_ABORTED, sizeof(data), data); }));
  EXPECT_TRUE(LastPowerOff().reset);
  EXPECT_EQ(LastPowerOff().resetType, EfiResetWarm);
  EXPECT_EQ(LastPowerOff().resetStatus, EFI_ABORTED);
}

TEST_F(MachineTableTest, SetConsolesUpdatesTheTable) {
  EFI_HANDLE h = NewHandle(TestGuid(210));
  // One handle serves all three consoles and the protocols are null, since only the table's fields
  // are checked. Those fields lie under the header CRC, which must be computed again after the
  // change.
  SetConsoles(h, nullptr, h, nullptr, h, nullptr);
  EXPECT_EQ(SystemTable()->ConsoleOutHandle, h);
  EXPECT_TRUE(HeaderCrcHolds(&SystemTable()->Hdr));
}

}  // namespace
}  // namespace emu::testing
