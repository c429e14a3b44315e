// The S3 resume module over the bench: the store at 0x806000 and the driver stage's buffers
// in memory the test maps, the bench's services and local APIC, and the processor steps that
// leave the stage (stack switches, jumps, the stop) replaced by recorders that end the run.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emu/chipset/Chipset.h"
#include "emu/cpu/CpuModel.h"
#include "emu/cpu/LocalApicModel.h"
#include "emu/pei/PeiBench.h"
#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/sleepresume/SleepResume.h"
#include "uefi/Ppi/MmAccess.h"
#include "uefi/Ppi/S3Resume2.h"

namespace {

using emu::CpuModel;

std::string Hex(UINT64 v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// What left the stage, in order: "gdt", "gdt+ss", "cr3 X", "switch ENTRY TOP", "jump64 V TOP?",
// "transfer ROUTINE VECTOR", "stop".
std::vector<std::string> gSteps;
std::jmp_buf gOut;
// The runner the store names; the bench plays it when the stage switches to it.
constexpr UINT64 kRunnerEntry = 0x5000, kTransferRoutine = 0x7000;
UINT64 gRunnerStatus = 0;
ScriptReturnRecord gRecordSeen;
bool gInterruptsOffAtGdt = true;
IA32_DESCRIPTOR gStageIdtr;

}  // namespace

UINT16 ResumeCodeSegment() { return 0x38; }
UINTN ResumeStackPointer() { return 0x12345678; }
VOID ResumeGdtLoad(const IA32_DESCRIPTOR* Gdtr, BOOLEAN ReloadStack) {
  const auto* d = reinterpret_cast<const UINT64*>(Gdtr->Base);
  const std::vector<UINT64> gdt(d, d + 9);
  EXPECT_EQ(Gdtr->Limit, 0x47);
  EXPECT_EQ(gdt, (std::vector<UINT64>{0, 0, 0x00CF9B000000FFFF, 0x00CF93000000FFFF, 0, 0x008F9B000000FFFF,
                                      0x008F93000000FFFF, 0x00AF9B000000FFFF, 0}));
  gInterruptsOffAtGdt = gInterruptsOffAtGdt && !CpuModel::Current().InterruptFlag();
  gSteps.push_back(ReloadStack ? "gdt+ss" : "gdt");
}
VOID ResumeSwitchStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2, VOID* StackTop) {
  gSteps.push_back("switch " + Hex(reinterpret_cast<UINTN>(Entry)) + " " + Hex(reinterpret_cast<UINTN>(StackTop)));
  if (reinterpret_cast<UINTN>(Entry) != kRunnerEntry) std::longjmp(gOut, 1);
  // The runner: runs the script, fills the record and enters the stage's return point.
  auto* record = static_cast<ScriptReturnRecord*>(Context2);
  std::memcpy(&gRecordSeen, record, sizeof(gRecordSeen));
  record->Status = gRunnerStatus;
  // The runner's own interrupt table: the stage loads its own back from the record.
  const IA32_DESCRIPTOR theirs = {0x3F, 0xBAD000};
  gStageIdtr = record->Idtr;
  CpuIdtrWrite(&theirs);
  record->TransferRoutine = kTransferRoutine;
  auto back = reinterpret_cast<VOID(EFIAPI*)(VOID*, VOID*)>(UINTN(record->ReturnEntryPoint));
  back(Context1, Context2);
  std::longjmp(gOut, 2);
}
VOID ResumeJumpToWakingVector(UINT64 Vector, VOID* StackTop) {
  gSteps.push_back("jump64 " + Hex(Vector) + (StackTop != nullptr && (UINTN(StackTop) & 15) == 0 ? " stack" : ""));
  std::longjmp(gOut, 1);
}
VOID ResumeCallTransferRoutine(UINT64 Routine, UINT64 Vector) {
  gSteps.push_back("transfer " + Hex(Routine) + " " + Hex(Vector));
  std::longjmp(gOut, 1);
}
VOID ResumeStop() {
  gSteps.push_back("stop");
  std::longjmp(gOut, 1);
}

namespace {

// Memory of the machine the test maps: the store page and the driver stage's low buffers.
constexpr UINT64 kLow = 0x10000, kLowSize = 0x20000;
constexpr UINT64 kContext = 0x10000, kContextCopy = 0x11000, kRunnerRecord = 0x12000, kFacs = 0x13000;
constexpr UINT64 kPointerCopies = 0x14000, kRegion = 0x15000, kRegionCopy = 0x16000, kMmRecord = 0x17000;
constexpr UINT64 kScriptStack = 0x20000, kScriptStackSize = 0x1000;

std::vector<UINT8> ReadFixture(const char* name) {
  std::ifstream in(std::string(FACS_DIR) + "/" + name + ".aml", std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(in), {});
}

constexpr EFI_GUID kSpoiler = {0xc1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

// Counts of the MM access calls by member and the indices each saw; Open fails at 3,
// Close at 2, Lock at 1.
struct MmAccessStandIn {
  EFI_PEI_MM_ACCESS_PPI ppi;
  std::vector<std::string> calls;
  static MmAccessStandIn* self;
  static EFI_STATUS Call(const char* what, UINTN index, UINTN failAt) {
    self->calls.push_back(std::string(what) + " " + std::to_string(index));
    return index >= failAt ? EFI_NOT_FOUND : EFI_SUCCESS;
  }
};
MmAccessStandIn* MmAccessStandIn::self = nullptr;

std::vector<UINT8> gCommunicated;
EFI_STATUS EFIAPI Communicate(const EFI_PEI_MM_COMMUNICATION_PPI*, VOID* Buffer, UINTN* Size) {
  gCommunicated.assign(static_cast<UINT8*>(Buffer), static_cast<UINT8*>(Buffer) + *Size);
  return EFI_SUCCESS;
}
const EFI_PEI_MM_COMMUNICATION_PPI kCommunication = {Communicate};

// The fixture's machine is open to the case tables' layouts.
class SleepResumeTest : public ::testing::Test {
 public:
  struct CpuReset {
    CpuReset() { CpuModel::Current().Reset(); }
  } cpuReset_;
  std::unique_ptr<emu::PeiBench> bench_ = std::make_unique<emu::PeiBench>(64 * 1024, BOOT_ON_S3_RESUME);
  alignas(8) UINT8 store_[S3_SAVE_STORE_SIZE] = {};
  std::vector<UINT8> low_ = std::vector<UINT8>(kLowSize, 0);
  std::unique_ptr<emu::LocalApicModel> apic_;
  MmAccessStandIn mm_ = {{[](EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI*, UINTN i) EFIAPI {
                            return MmAccessStandIn::Call("open", i, 3);
                          },
                          [](EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI*, UINTN i) EFIAPI {
                            return MmAccessStandIn::Call("close", i, 2);
                          },
                          [](EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI*, UINTN i) EFIAPI {
                            return MmAccessStandIn::Call("lock", i, 1);
                          },
                          nullptr, FALSE, FALSE},
                         {}};
  EFI_PEI_PPI_DESCRIPTOR mmDescriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          const_cast<EFI_GUID*>(&EFI_PEI_MM_ACCESS_PPI_GUID), &mm_.ppi};
  EFI_PEI_PPI_DESCRIPTOR communicationDescriptor_ = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      const_cast<EFI_GUID*>(&EFI_PEI_MM_COMMUNICATION_PPI_GUID), const_cast<EFI_PEI_MM_COMMUNICATION_PPI*>(&kCommunication)};

  void SetUp() override {
    CpuModel& cpu = CpuModel::Current();
    cpu.MapPhysical(S3_SAVE_STORE, sizeof(store_), store_);
    cpu.MapPhysical(kLow, kLowSize, low_.data());
    cpu.SetMsr(MSR_IA32_APIC_BASE, APIC_DEFAULT_BASE | 0x800 | APIC_BASE_BSP);
    apic_ = std::make_unique<emu::LocalApicModel>(cpu, APIC_DEFAULT_BASE);
    MmAccessStandIn::self = &mm_;
    gSteps.clear();
    gRunnerStatus = 0;
    gCommunicated.clear();
    gInterruptsOffAtGdt = true;
    std::memset(&gRecordSeen, 0, sizeof(gRecordSeen));
  }
  void TearDown() override {
    EXPECT_TRUE(CpuModel::Current().PhysicalMisses().empty());
    apic_.reset();
  }

  UINT8* At(UINT64 address) { return low_.data() + (address - kLow); }
  template <class T>
  void Put(UINT64 address, T value) {
    std::memcpy(At(address), &value, sizeof(value));
  }
  template <class T>
  T Get(UINT64 address) {
    T v;
    std::memcpy(&v, At(address), sizeof(v));
    return v;
  }

  // Entry Index of the store.
  void Entry(UINTN index, const EFI_GUID& name, UINT64 restore, UINT64 copy, UINT32 size, UINT32 attributes) {
    const S3SaveEntry e = {name, restore, copy, size, attributes, 0};
    std::memcpy(store_ + S3_SAVE_TABLE_OFFSET + index * sizeof(e), &e, sizeof(e));
  }
  // What the driver stage leaves before sleep: the four named entries and one buffer restored
  // in place, the resume context with its FACS and script stack, the runner's entry record.
  void DriverStage(const char* facs = "only32") {
    std::memcpy(store_, "LBGS", 4);
    Put<UINT64>(kPointerCopies, kContext);
    Put<UINT64>(kPointerCopies + 8, kRunnerRecord);
    Put<UINT64>(kContextCopy + RESUME_CONTEXT_FACS, kFacs);
    Put<UINT64>(kContextCopy + RESUME_CONTEXT_STACK_BASE, kScriptStack);
    Put<UINT64>(kContextCopy + RESUME_CONTEXT_STACK_SIZE, kScriptStackSize);
    Put<UINT64>(kRunnerRecord, kRunnerEntry);
    std::memset(At(kRegionCopy), 0x5A, 0x100);
    Entry(0, RESUME_CONTEXT_POINTER_GUID, 0x18000, kPointerCopies, 8, 0);
    Entry(1, RESUME_CONTEXT_GUID, kContext, kContextCopy, RESUME_CONTEXT_READ, S3_SAVE_RESTORE_IN_PLACE);
    Entry(2, SCRIPT_RUNNER_ENTRY_GUID, 0x18008, kPointerCopies + 8, 8, 0);
    Entry(3, SCRIPT_RUNNER_REGION_GUID, kRegion, kRegionCopy, 0x100, S3_SAVE_RESTORE_IN_PLACE);
    // An in-place entry over the store page is skipped; the walk goes on to the next.
    Entry(4, kSpoiler, S3_SAVE_STORE + 0x800, kRegionCopy, 0x100, S3_SAVE_RESTORE_IN_PLACE);
    Entry(5, kSpoiler, kRegion + 0x100, kRegionCopy, 0x10, S3_SAVE_RESTORE_IN_PLACE);
    // Two in-place entries over one buffer: table order, so the later one's bytes stay.
    Put<UINT64>(kRegionCopy + 0x100, 0x1111);
    Put<UINT64>(kRegionCopy + 0x108, 0x2222);
    Entry(6, kSpoiler, kRegion + 0x200, kRegionCopy + 0x100, 8, S3_SAVE_RESTORE_IN_PLACE);
    Entry(7, kSpoiler, kRegion + 0x200, kRegionCopy + 0x108, 8, S3_SAVE_RESTORE_IN_PLACE);
    const std::vector<UINT8> table = ReadFixture(facs);
    ASSERT_EQ(table.size(), 64u) << facs;
    std::memcpy(At(kFacs), table.data(), table.size());
  }
  void MmEnvironment(UINT64 signature) {
    const UINT64 payload[2] = {kContext, kMmRecord};
    VOID* created = nullptr;
    ASSERT_EQ(bench_->Table()->CreateHob(bench_->Services(), EFI_HOB_TYPE_GUID_EXTENSION,
                                         sizeof(EFI_HOB_GUID_TYPE) + sizeof(payload), &created),
              EFI_SUCCESS);
    auto* g = static_cast<EFI_HOB_GUID_TYPE*>(created);
    g->Name = RESUME_CONTEXT_POINTER_GUID;
    std::memcpy(g + 1, payload, sizeof(payload));
    Put<UINT64>(kMmRecord, signature);
    Put<UINT64>(kMmRecord + offsetof(MmResumeState, Cr3), 0xABC000);
  }
  void InstallMmPpis() {
    ASSERT_EQ(bench_->Table()->InstallPpi(bench_->Services(), &mmDescriptor_), EFI_SUCCESS);
    ASSERT_EQ(bench_->Table()->InstallPpi(bench_->Services(), &communicationDescriptor_), EFI_SUCCESS);
  }

  // Runs the resume until it leaves the stage; the steps it took.
  std::vector<std::string> Resume() {
    if (setjmp(gOut) == 0) S3ResumeRun();
    return gSteps;
  }
  // The codes reported, as "TYPE VALUE", each with the module's caller id.
  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    for (const emu::StatusCodeRecord& r : bench_->StatusCodes()) {
      EXPECT_TRUE(r.HasCallerId && r.CallerId == SLEEP_RESUME_CALLER_ID);
      out.push_back(Hex(r.Type) + " " + Hex(r.Value));
    }
    return out;
  }
  bool Installed(const EFI_GUID& guid) {
    for (const EFI_PEI_PPI_DESCRIPTOR* d : bench_->Ppis())
      if (*d->Guid == guid) return d->Flags == (EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
    return false;
  }
};

TEST_F(SleepResumeTest, EntrySignsTheStoreOnlyWhenUnsigned) {
  emu::VmChipset chipset(emu::HostBridgeKind::I440fx);
  for (const bool signedBefore : {false, true}) {
    SCOPED_TRACE(signedBefore ? "signed" : "unsigned");
    std::memset(store_, 0xC3, sizeof(store_));
    if (signedBefore) std::memcpy(store_, "LBGS", 4);
    std::vector<UINT8> want(store_, store_ + sizeof(store_));
    std::memcpy(want.data(), "LBGS", 4);
    EXPECT_EQ(SleepResumeEntry(), EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(store_, store_ + sizeof(store_)), want);
    EXPECT_TRUE(Installed(EFI_PEI_S3_RESUME2_PPI_GUID));
  }
}

constexpr EFI_GUID kName = {0xa1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr EFI_GUID kOther = {0xb1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

// One RestoreSavedBuffer call over a store the case lays out.
struct RestoreCase {
  const char* name;
  void (*layout)(SleepResumeTest*);
  bool inPlace;           // no buffer
  UINT32 size;            // 0: no size pointer
  EFI_STATUS status;
  UINT32 sizeAfter;
  bool copied;
};

void Plain(SleepResumeTest* t) {
  SleepResumeTest* s = t;
  s->Entry(0, kOther, 0x18000, 0x19000, 8, 1);
  s->Entry(1, kName, 0x18100, 0x19100, 8, 1);
}
void NotInPlace(SleepResumeTest* t) { t->Entry(0, kName, 0x18100, 0x19100, 8, 0); }
void AfterZeroSize(SleepResumeTest* t) {
  SleepResumeTest* s = t;
  s->Entry(0, kOther, 0x18000, 0x19000, 8, 1);
  s->Entry(1, kOther, 0x18000, 0x19000, 0, 1);
  s->Entry(2, kName, 0x18100, 0x19100, 8, 1);
}
// 92 entries and no terminator: the 92nd is the last read, and the name in the 36 bytes after
// the table (where a 93rd would start) is not found.
void FullTable(SleepResumeTest* t, bool nameLast) {
  SleepResumeTest* s = t;
  for (UINTN i = 0; i < S3_SAVE_ENTRY_COUNT; ++i) s->Entry(i, kOther, 0x18000, 0x19000, 8, 1);
  if (nameLast) s->Entry(S3_SAVE_ENTRY_COUNT - 1, kName, 0x18100, 0x19100, 8, 1);
  std::memcpy(s->store_ + S3_SAVE_TABLE_END, &kName, sizeof(kName));
  std::memcpy(s->store_ + S3_SAVE_TABLE_END + 16, &kName, sizeof(kName));
}
void OverTheStore(SleepResumeTest* t) { t->Entry(0, kName, 0x18100, 0x806100, 8, 1); }
void IntoTheStore(SleepResumeTest* t) { t->Entry(0, kName, 0x806100, 0x19100, 8, 1); }

const RestoreCase kRestoreCases[] = {
    {"into a buffer", Plain, false, 8, EFI_SUCCESS, 8, true},
    {"in place", Plain, true, 0, EFI_SUCCESS, 0, true},
    {"a name absent", [](SleepResumeTest* t) { t->Entry(0, kOther, 0x18000, 0x19000, 8, 1); },
     false, 8, EFI_NOT_FOUND, 8, false},
    {"size 4 for an 8-byte entry", Plain, false, 4, EFI_BUFFER_TOO_SMALL, 8, false},
    {"in place without bit 0", NotInPlace, true, 0, EFI_WRITE_PROTECTED, 0, false},
    {"a zero-size entry ends the walk", AfterZeroSize, false, 8, EFI_NOT_FOUND, 8, false},
    {"92 entries stop at 0x806FDC", [](SleepResumeTest* t) { FullTable(t, false); }, false, 8, EFI_NOT_FOUND, 8, false},
    {"the 92nd entry is found", [](SleepResumeTest* t) { FullTable(t, true); }, false, 8, EFI_SUCCESS, 8, true},
    {"a copy from the store page", OverTheStore, false, 8, EFI_SECURITY_VIOLATION, 8, false},
    {"a restore over the store page", IntoTheStore, true, 0, EFI_SECURITY_VIOLATION, 0, false},
};

TEST_F(SleepResumeTest, RestoreSavedBuffer) {
  for (const RestoreCase& c : kRestoreCases) {
    SCOPED_TRACE(c.name);
    std::memset(store_, 0, sizeof(store_));
    std::memset(At(0x18000), 0, 0x2000);
    std::memset(At(0x19000), 0x11, 0x200);
    Put<UINT64>(0x19100, 0x8877665544332211);
    c.layout(this);
    const std::vector<UINT8> storeBefore(store_, store_ + sizeof(store_));
    UINT64 buffer = 0;
    UINT32 size = c.size;
    const EFI_STATUS s = RestoreSavedBuffer(&kName, c.inPlace ? nullptr : &buffer, c.size ? &size : nullptr);
    EXPECT_EQ(s, c.status);
    EXPECT_EQ(size, c.sizeAfter);
    const UINT64 got = c.inPlace ? Get<UINT64>(0x18100) : buffer;
    EXPECT_EQ(got, c.copied ? 0x8877665544332211u : 0u);
    EXPECT_EQ(std::vector<UINT8>(store_, store_ + sizeof(store_)), storeBefore) << "the store is only read";
  }
}

// The checks every entry passes before a copy: in memory below the top, outside the legacy
// hole, the stage's fixed ranges, the store page and the stage's memory; no wrap.
TEST(SaveStoreChecks, RangesTheStoreMayName) {
  const SaveStoreBounds bounds = {0x7F000000, 0x7E000000, 0x7F000000};
  struct {
    UINT64 address, size;
    bool usable;
  } cases[] = {
      {0x10000, 0x1000, true},        {0x9F000, 0x1000, true},           {0x9F000, 0x1001, false},
      {0xFFFFF, 1, false},            {0x100000, 0x700000, true},        {0x100000, 0x700001, false},
      {0x806000, 0x1000, false},      {0x8FFFFF, 1, false},              {0x900000, 0x100, true},
      {0x7DFFF000, 0x1000, true},     {0x7DFFF000, 0x1001, false},       {0x7EFFF000, 8, false},
      {0x7F000000, 1, false},         {0xFFFFFFFFFFFFFF00, 0x200, false}, {0x10000, 0, false},
      {0x7EFFFFFF, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SaveStoreRangeUsable(c.address, c.size, &bounds), c.usable ? TRUE : FALSE)
        << Hex(c.address) << "+" << Hex(c.size);
}

// The wake as ACPI defines it, for each FACS fixture, with the steps and codes on the way.
struct WakeCase {
  const char* facs;
  UINT64 runnerStatus;
  const char* wake;  // the last step
  bool woke;
};
const WakeCase kWakeCases[] = {
    {"only32", 0, "transfer 0x7000 0x9000", true},
    {"wake64", 0, "jump64 0x12345000 stack", true},
    // Flags bits 0 and 1 both set: still a 64-bit wake the OS asked for.
    {"wake64s4bios", 0, "jump64 0x12345000 stack", true},
    // A 64-bit vector the OS did not ask to be entered in long mode: the 32-bit one.
    {"unasked64", 0, "transfer 0x7000 0x9000", true},
    {"unasked64only", 0, "stop", false},
    {"version1", 0, "transfer 0x7000 0x9000", true},
    {"novector", 0, "stop", false},
    // A failed script is a minor error and the resume goes on.
    {"only32", 0x8000000000000007, "transfer 0x7000 0x9000", true},
};

TEST_F(SleepResumeTest, TheWakingVectorAsAcpiDefinesIt) {
  for (const WakeCase& c : kWakeCases) {
    SCOPED_TRACE(std::string(c.facs) + (c.runnerStatus ? " failing runner" : ""));
    bench_ = nullptr;
    bench_ = std::make_unique<emu::PeiBench>(64 * 1024, BOOT_ON_S3_RESUME);
    gSteps.clear();
    IA32_DESCRIPTOR idtr;
    CpuIdtrRead(&idtr);
    DriverStage(c.facs);
    gRunnerStatus = c.runnerStatus;
    const std::vector<std::string> steps = Resume();
    EXPECT_EQ(steps, (std::vector<std::string>{"gdt", "switch 0x5000 0x21000", c.wake}));
    std::vector<std::string> codes = {"0x1 0x3031005"};
    if (c.runnerStatus) codes.push_back("0x40000002 0x3031003");
    codes.push_back(c.woke ? "0x1 0x3031006" : "0x80000002 0x3031004");
    if (std::string(c.facs) == "unasked64only") codes.insert(codes.end() - 1, "0x1 0x3031006");
    EXPECT_EQ(Codes(), codes);
    // The runner got the record as the stage filled it.
    EXPECT_EQ(gRecordSeen.CodeSelector, 0x10);
    EXPECT_EQ(gRecordSeen.ReturnEntryPoint, reinterpret_cast<UINTN>(&ResumeToWakingVector));
    EXPECT_EQ(gRecordSeen.ReturnStackPointer, 0x12345670u);
    EXPECT_EQ(gRecordSeen.Idtr.Base, idtr.Base);
    EXPECT_EQ(gRecordSeen.Idtr.Limit, idtr.Limit);
    EXPECT_TRUE(Installed(BOOT_SCRIPT_DONE_PPI_GUID));
    EXPECT_EQ(Installed(EFI_PEI_END_OF_PEI_PHASE_PPI_GUID), std::string(c.facs) != "novector");
    // Both in-place entries restored, the pointers read into the stage's own variables.
    EXPECT_EQ(Get<UINT64>(kContext + RESUME_CONTEXT_FACS), kFacs);
    EXPECT_EQ(At(kRegion)[0xFF], 0x5A);
    EXPECT_EQ(At(kRegion)[0x10F], 0x5A);
    EXPECT_EQ(Get<UINT64>(kRegion + 0x200), 0x2222u);
    const IA32_DESCRIPTOR now = CpuModel::Current().Idtr();
    EXPECT_EQ(now.Base, gStageIdtr.Base);
    EXPECT_EQ(now.Limit, gStageIdtr.Limit);
    EXPECT_EQ(store_[0x800], 0) << "the store page is never restored over";
    EXPECT_EQ(Get<UINT64>(0x18000), 0u);
    EXPECT_TRUE(apic_->Ipis().empty()) << "no SMI without an MM environment";
    EXPECT_TRUE(gInterruptsOffAtGdt);
  }
}

// Every way the resume cannot reach the OS ends in 0x03031004 (or the record's own code) and
// a stop: never a call through an address the store did not give.
struct StopCase {
  const char* name;
  void (*spoil)(SleepResumeTest*);
  std::vector<std::string> steps;
  std::vector<std::string> codes;
};

SleepResumeTest* S(SleepResumeTest* t) { return t; }
const std::vector<std::string> kNoWake = {"0x80000002 0x3031004"};

const StopCase kStopCases[] = {
    {"no resume context", [](SleepResumeTest* t) { S(t)->Entry(0, kOther, 0x18000, kPointerCopies, 8, 0); },
     {"stop"}, kNoWake},
    {"no runner entry", [](SleepResumeTest* t) { S(t)->Entry(2, kOther, 0x18008, kPointerCopies + 8, 8, 0); },
     {"stop"}, kNoWake},
    {"a 16-byte runner entry is refused, not copied over the variable",
     [](SleepResumeTest* t) { S(t)->Entry(2, SCRIPT_RUNNER_ENTRY_GUID, 0x18008, kPointerCopies + 8, 16, 0); },
     {"stop"}, kNoWake},
    {"a resume-context pointer that names the store page",
     [](SleepResumeTest* t) { S(t)->Entry(0, RESUME_CONTEXT_POINTER_GUID, 0x18000, 0x806010, 8, 0); }, {"stop"}, kNoWake},
    {"a runner entry record holding 0", [](SleepResumeTest* t) { S(t)->Put<UINT64>(kRunnerRecord, 0); },
     {"gdt", "stop"}, {"0x1 0x3031005", "0x80000002 0x3031004"}},
    {"no room for the return record", [](SleepResumeTest* t) { S(t)->bench_->FailNth(emu::PeiFailure::Pool, 1); },
     {"gdt", "stop"}, {"0x80000002 0x3031005"}},
    {"no FACS", [](SleepResumeTest* t) { S(t)->Put<UINT64>(kContextCopy + RESUME_CONTEXT_FACS, 0); },
     {"gdt", "switch 0x5000 0x21000", "stop"}, {"0x1 0x3031005", "0x80000002 0x3031004"}},
    {"a FACS with another signature", [](SleepResumeTest* t) { std::memcpy(S(t)->At(kFacs), "FACP", 4); },
     {"gdt", "switch 0x5000 0x21000", "stop"}, {"0x1 0x3031005", "0x80000002 0x3031004"}},
};

TEST_F(SleepResumeTest, WithoutAWayToTheOsTheResumeStops) {
  for (const StopCase& c : kStopCases) {
    SCOPED_TRACE(c.name);
    bench_ = nullptr;
    bench_ = std::make_unique<emu::PeiBench>(64 * 1024, BOOT_ON_S3_RESUME);
    gSteps.clear();
    std::memset(low_.data(), 0, low_.size());
    std::memset(store_, 0, sizeof(store_));
    DriverStage();
    c.spoil(this);
    EXPECT_EQ(Resume(), c.steps);
    EXPECT_EQ(Codes(), c.codes);
  }
}

// Management mode only with its HOB: SMIs, Open, Close and Lock by index until one fails, the
// resume-state record written, and for "SMMS3_64" the module GDT with SS and the record's CR3.
// "SMMS3_32" (a 32-bit entry this stage cannot call) goes on as any other signature does.
TEST_F(SleepResumeTest, ManagementModeOnlyWithItsHob) {
  struct {
    const char* name;
    bool hob;
    UINT64 signature;
    std::vector<std::string> steps;
  } cases[] = {
      {"MM PPIs without the HOB", false, 0, {"gdt", "switch 0x5000 0x21000", "transfer 0x7000 0x9000"}},
      {"SMMS3_64", true, MM_RESUME_SIGNATURE_64, {"gdt+ss", "gdt", "switch 0x5000 0x21000", "transfer 0x7000 0x9000"}},
      {"SMMS3_32", true, MM_RESUME_SIGNATURE_32, {"gdt", "switch 0x5000 0x21000", "transfer 0x7000 0x9000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench_ = nullptr;
    bench_ = std::make_unique<emu::PeiBench>(64 * 1024, BOOT_ON_S3_RESUME);
    gSteps.clear();
    mm_.calls.clear();
    gCommunicated.clear();
    apic_.reset();
    apic_ = std::make_unique<emu::LocalApicModel>(CpuModel::Current(), APIC_DEFAULT_BASE);
    apic_->SetApicId(0, 5);
    DriverStage();
    InstallMmPpis();
    if (c.hob) MmEnvironment(c.signature);
    CpuModel::Current().SetCr3(0x1000);
    EXPECT_EQ(Resume(), c.steps);
    // The end message goes whenever the communication PPI is there.
    std::vector<UINT8> message(24, 0);
    std::memcpy(message.data(), &S3_RESUME_FINISHED_GUID, 16);
    EXPECT_EQ(gCommunicated, message);
    if (!c.hob) {
      EXPECT_TRUE(mm_.calls.empty());
      EXPECT_TRUE(apic_->Ipis().empty());
      continue;
    }
    EXPECT_EQ(mm_.calls, (std::vector<std::string>{"open 0", "open 1", "open 2", "open 3", "close 0", "close 1",
                                                   "close 2", "lock 0", "lock 1"}));
    EXPECT_EQ(apic_->Ipis(), (std::vector<emu::IpiRecord>{{IPI_SMI_ALL_BUT_SELF, 0}, {IPI_SMI, 5}}));
    EXPECT_EQ(Get<UINT16>(kMmRecord + offsetof(MmResumeState, ReturnCs)), 0x38);
    EXPECT_EQ(Get<UINT64>(kMmRecord + offsetof(MmResumeState, ReturnEntry)),
              reinterpret_cast<UINTN>(&EnterBootScriptRunner));
    EXPECT_EQ(Get<UINT64>(kMmRecord + offsetof(MmResumeState, ReturnContext1)), kContext);
    EXPECT_EQ(Get<UINT64>(kMmRecord + offsetof(MmResumeState, ReturnContext2)), kRunnerRecord);
    EXPECT_EQ(Get<UINT64>(kMmRecord + offsetof(MmResumeState, ReturnStackPointer)), 0x12345670u);
    EXPECT_EQ(CpuModel::Current().Cr3(), c.signature == MM_RESUME_SIGNATURE_64 ? 0xABC000u : 0x1000u);
  }
}

}  // namespace
