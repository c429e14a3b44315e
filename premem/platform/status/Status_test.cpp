// The status-code router and the ring recorder on the bench's pre-memory core: registration
// over the handler tables, routing, the ring, and what each module leaves when a service fails.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "emu/pei/PeiBench.h"
#include "premem/platform/status/StatusRecords.h"
#include "uefi/Ppi/StatusCode.h"

namespace {

// Every handler call: (handler id, status-code value).
std::vector<std::pair<int, UINT32>> gCalls;

// Handler N records its call; odd ones fail, which must not stop the routing.
template <int N>
EFI_STATUS EFIAPI Handler(EFI_PEI_SERVICES_PP, EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE Value, UINT32,
                          const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  gCalls.emplace_back(N, Value);
  return N % 2 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
constexpr int kHandlers = 140;
template <int... N>
constexpr std::array<EFI_PEI_RSC_HANDLER_CALLBACK, sizeof...(N)> MakeHandlers(std::integer_sequence<int, N...>) {
  return {Handler<N>...};
}
const auto kHandler = MakeHandlers(std::make_integer_sequence<int, kHandlers>());

// The test handler's id; -2 for another module's handler.
int HandlerId(EFI_PEI_RSC_HANDLER_CALLBACK h) {
  for (int i = 0; i < kHandlers; ++i)
    if (kHandler[i] == h) return i;
  return -2;
}

// A status-code PPI of an earlier module (the SEC's), which the router must replace.
int gEarlierCalls = 0;
EFI_STATUS EFIAPI EarlierReport(EFI_PEI_SERVICES_PP, EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32,
                                const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  ++gEarlierCalls;
  return EFI_SUCCESS;
}
const EFI_PEI_PROGRESS_CODE_PPI kEarlierPpi = {EarlierReport};
const EFI_PEI_PPI_DESCRIPTOR kEarlierDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_PEI_STATUS_CODE_PPI_GUID), const_cast<EFI_PEI_PROGRESS_CODE_PPI*>(&kEarlierPpi)};

class StatusModules : public ::testing::Test {
 protected:
  struct CpuReset {
    CpuReset() { emu::CpuModel::Current().Reset(); }
  } cpuReset_;
  std::unique_ptr<emu::PeiBench> bench_ = std::make_unique<emu::PeiBench>(64 * 1024);
  void* router_ = nullptr;
  void* sink_ = nullptr;

  void SetUp() override {
    gCalls.clear();
    gEarlierCalls = 0;
  }
  void TearDown() override {
    for (void* m : {router_, sink_})
      if (m) dlclose(m);
  }

  // A copy of its own each time, so each test starts from the image's own globals.
  static void* Load(const char* name) {
    static int loads = 0;
    const auto copy = std::filesystem::temp_directory_path() /
                      (std::string(name) + "-" + std::to_string(getpid()) + "-" + std::to_string(++loads) + ".so");
    std::filesystem::copy_file(std::string(FW_IMAGE_DIR) + "/" + name + ".so", copy,
                               std::filesystem::copy_options::overwrite_existing);
    void* m = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::filesystem::remove(copy);
    EXPECT_NE(m, nullptr) << dlerror();
    return m;
  }
  // A new machine: the old bench goes first, since one bench runs at a time.
  void Fresh() {
    bench_.reset();
    bench_ = std::make_unique<emu::PeiBench>(64 * 1024);
  }
  EFI_STATUS Enter(void*& module, const char* name) {
    if (module) dlclose(module);
    module = Load(name);
    auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(dlsym(module, "efi_main"));
    return entry(nullptr, bench_->Services());
  }
  EFI_STATUS EnterRouter() { return Enter(router_, "StatusRouter"); }
  EFI_STATUS EnterSink() { return Enter(sink_, "StatusSink"); }

  template <class T>
  T* Ppi(const EFI_GUID& guid) {
    VOID* ppi = nullptr;
    return bench_->Table()->LocatePpi(bench_->Services(), &guid, 0, nullptr, &ppi) == EFI_SUCCESS ? static_cast<T*>(ppi)
                                                                                                 : nullptr;
  }
  EFI_PEI_RSC_HANDLER_PPI* Rsc() { return Ppi<EFI_PEI_RSC_HANDLER_PPI>(EFI_PEI_RSC_HANDLER_PPI_GUID); }
  void Report(UINT32 value, UINT32 type = EFI_PROGRESS_CODE, UINT32 instance = 0) {
    auto* ppi = Ppi<EFI_PEI_PROGRESS_CODE_PPI>(EFI_PEI_STATUS_CODE_PPI_GUID);
    ASSERT_NE(ppi, nullptr);
    EXPECT_EQ(ppi->ReportStatusCode(bench_->Services(), type, value, instance, nullptr, nullptr), EFI_SUCCESS);
  }

  // GUID HOBs of a name, in list order.
  std::vector<EFI_HOB_GUID_TYPE*> GuidHobs(const EFI_GUID& name) {
    std::vector<EFI_HOB_GUID_TYPE*> out;
    for (auto* h = reinterpret_cast<UINT8*>(bench_->HobList());;) {
      auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h);
      if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return out;
      auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
      if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && g->Name == name) out.push_back(g);
      h += header->HobLength;
    }
  }
  StatusCodeRingHob* Ring() {
    auto hobs = GuidHobs(STATUS_CODE_RING_HOB_GUID);
    return hobs.size() == 1 ? reinterpret_cast<StatusCodeRingHob*>(hobs[0]) : nullptr;
  }

  // The tables as "count:slots | ...", a slot its handler's id, "S" for the sink's or "-",
  // ascending runs as a-b.
  std::string Tables() {
    std::ostringstream out;
    for (EFI_HOB_GUID_TYPE* hob : GuidHobs(STATUS_HANDLER_TABLE_HOB_GUID)) {
      EXPECT_EQ(hob->Header.HobLength, 544u);
      auto* t = reinterpret_cast<StatusHandlerTable*>(hob + 1);
      if (out.tellp() > 0) out << " | ";
      out << t->Count << ":";
      std::vector<int> ids;
      for (UINT64 i = 0; i < t->Count && i < 64; ++i) ids.push_back(t->Handlers[i] ? HandlerId(t->Handlers[i]) : -1);
      for (UINT64 i = t->Count; i < 64; ++i) EXPECT_EQ(t->Handlers[i], nullptr) << "slot " << i;
      for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (ids[i] >= 0 && j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        out << (i ? "," : "");
        if (ids[i] == -2) out << "S";
        else if (ids[i] < 0) out << "-";
        else if (j > i) out << ids[i] << "-" << ids[j];
        else out << ids[i];
        i = j + 1;
      }
    }
    return out.str();
  }
};

// Steps over the router with the sink registered first (slot "S"): "rN" registers handler N,
// "uN" unregisters it, a suffix "!" expecting EFI_ALREADY_STARTED (register) or EFI_NOT_FOUND
// (unregister), "rA-B" registers A..B; "sN" reports N codes (values counting on from 0), "wX"
// sets the ring's WrapCount to hex X. Then the tables ("count:slots | ...", a slot its
// handler's id, "S" or "-", ascending runs as a-b) and the ring ("next N wrap W first V").
struct RouterCase {
  const char* name;
  const char* steps;
  const char* tables;
  const char* ring;
};
const RouterCase kRouterCases[] = {
    {"the same callback twice", "r0 r0!", "2:S,0", "next 0 wrap 0 first -"},
    {"the 65th opens a second table at index 0", "r0-63", "64:S,0-62 | 1:63", "next 0 wrap 0 first -"},
    {"below 64 a freed slot stays a hole and the callback is appended", "r0-2 u1 r3", "5:S,0,-,2-3",
     "next 0 wrap 0 first -"},
    {"Count is never lowered", "r0-1 u1 u0", "3:S,-,-", "next 0 wrap 0 first -"},
    {"at 64 a freed slot is reused", "r0-62 u5 r63", "64:S,0-4,63,6-62", "next 0 wrap 0 first -"},
    {"a full table's hole comes before a later table's append", "r0-63 u3 r64", "64:S,0-2,64,4-62 | 1:63",
     "next 0 wrap 0 first -"},
    {"a callback of the second table counts as registered", "r0-63 r63! u63 u63!", "64:S,0-62 | 1:-",
     "next 0 wrap 0 first -"},
    {"unregistering what was never registered", "r0 u1!", "2:S,0", "next 0 wrap 0 first -"},
    {"130 callbacks fill two tables and open a third", "r0-128", "64:S,0-62 | 64:63-126 | 2:127-128",
     "next 0 wrap 0 first -"},
    {"84 reports fill all but the last record", "s84", "1:S", "next 84 wrap 0 first 0"},
    {"the 85th report wraps", "s85", "1:S", "next 0 wrap 1 first 0"},
    {"the 86th report overwrites record 0", "s86", "1:S", "next 1 wrap 1 first 85"},
    {"the wrap count wraps at 16 bits", "wffff s85", "1:S", "next 0 wrap 0 first 0"},
    {"reports reach the ring past failing handlers", "r0-3 s2", "5:S,0-3", "next 2 wrap 0 first 0"},
};

TEST_F(StatusModules, RegistrationAndTheRingInOneTable) {
  for (const RouterCase& c : kRouterCases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_EQ(EnterRouter(), EFI_SUCCESS);
    ASSERT_EQ(EnterSink(), EFI_SUCCESS);
    EFI_PEI_RSC_HANDLER_PPI* rsc = Rsc();
    StatusCodeRingHob* ring = Ring();
    ASSERT_TRUE(rsc != nullptr && ring != nullptr);
    std::memset(ring->Records, 0xFF, sizeof(ring->Records));
    ring->Spare = 0xFFFFFFFF;
    UINT32 reported = 0;
    std::istringstream steps(c.steps);
    for (std::string s; steps >> s;) {
      if (s[0] == 'w') {
        ring->WrapCount = UINT16(std::stoul(s.substr(1), nullptr, 16));
        continue;
      }
      if (s[0] == 's') {
        for (int n = std::stoi(s.substr(1)); n > 0; --n) Report(reported++);
        continue;
      }
      const bool refused = s.back() == '!';
      if (refused) s.pop_back();
      const int first = std::stoi(s.substr(1));
      const size_t dash = s.find('-');
      const int last = dash == std::string::npos ? first : std::stoi(s.substr(dash + 1));
      for (int n = first; n <= last; ++n) {
        if (s[0] == 'r') EXPECT_EQ(rsc->Register(kHandler[n]), refused ? EFI_ALREADY_STARTED : EFI_SUCCESS) << s;
        else EXPECT_EQ(rsc->Unregister(kHandler[n]), refused ? EFI_NOT_FOUND : EFI_SUCCESS) << s;
      }
    }
    EXPECT_EQ(Tables(), c.tables);
    const std::string first = ring->Records[0].Value == 0xFFFFFFFF ? "-" : std::to_string(ring->Records[0].Value);
    EXPECT_EQ("next " + std::to_string(ring->NextIndex) + " wrap " + std::to_string(ring->WrapCount) + " first " + first,
              c.ring);
    EXPECT_EQ(ring->Capacity, 85u);
    EXPECT_EQ(ring->Spare, 0xFFFFFFFFu) << "the spare word is not written";
  }
  EXPECT_EQ(Rsc()->Register(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rsc()->Unregister(nullptr), EFI_INVALID_PARAMETER);
}

// Every handler of every table, in table order, gets each report, past the failing ones and
// past holes; an unregistered one no longer does.
TEST_F(StatusModules, ReportsReachEveryHandlerInTableOrder) {
  ASSERT_EQ(EnterRouter(), EFI_SUCCESS);
  for (int n = 0; n < 66; ++n) ASSERT_EQ(Rsc()->Register(kHandler[n]), EFI_SUCCESS);
  ASSERT_EQ(Rsc()->Unregister(kHandler[2]), EFI_SUCCESS);
  Report(0x1234);
  std::vector<std::pair<int, UINT32>> want;
  for (int n = 0; n < 66; ++n)
    if (n != 2) want.emplace_back(n, 0x1234);
  EXPECT_EQ(gCalls, want);
}

// The router takes the place of an earlier status-code PPI, so the core's instance 0 is now
// the router's and the earlier printer hears nothing more; the sink's ring is found again
// once the core has moved its services table.
TEST_F(StatusModules, TheRouterReplacesAnEarlierPpiAndTheSinkRecordsAfterTheMove) {
  ASSERT_EQ(bench_->Table()->InstallPpi(bench_->Services(), &kEarlierDescriptor), EFI_SUCCESS);
  ASSERT_EQ(EnterRouter(), EFI_SUCCESS);
  for (const EFI_PEI_PPI_DESCRIPTOR* d : bench_->Ppis()) {
    EXPECT_NE(d, &kEarlierDescriptor);
    EXPECT_EQ(d->Flags, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  }
  ASSERT_EQ(bench_->Ppis().size(), 2u);
  ASSERT_EQ(EnterSink(), EFI_SUCCESS);
  StatusCodeRingHob* ring = Ring();
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->Header.Header.HobLength, 1056u);
  EXPECT_EQ(ring->Capacity, 85u);
  bench_->Migrate();
  Report(0x03020002, EFI_PROGRESS_CODE, 7);
  Report(0x0005100A, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  EXPECT_EQ(gEarlierCalls, 0);
  EXPECT_EQ(ring->NextIndex, 2u);
  EXPECT_EQ(ring->Records[0].Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(ring->Records[0].Value, 0x03020002u);
  EXPECT_EQ(ring->Records[0].Instance, 7u);
  EXPECT_EQ(ring->Records[1].Type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  EXPECT_EQ(ring->Records[1].Value, 0x0005100Au);
}

// What a failing service leaves: an error status, nothing half installed.
TEST_F(StatusModules, FailuresLeaveNothingInstalled) {
  {
    SCOPED_TRACE("the router without its first table");
    bench_->FailNth(emu::PeiFailure::CreateHob, 1);
    EXPECT_EQ(EnterRouter(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(bench_->Ppis().empty());
    EXPECT_EQ(Tables(), "");
  }
  Fresh();
  {
    SCOPED_TRACE("the sink without the router");
    EXPECT_EQ(EnterSink(), EFI_NOT_FOUND);
    EXPECT_TRUE(GuidHobs(STATUS_CODE_RING_HOB_GUID).empty());
  }
  ASSERT_EQ(EnterRouter(), EFI_SUCCESS);
  {
    SCOPED_TRACE("the sink without room for its ring");
    bench_->FailNth(emu::PeiFailure::CreateHob, 1);
    EXPECT_EQ(EnterSink(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Tables(), "0:");
  }
  for (int n = 0; n < 64; ++n) ASSERT_EQ(Rsc()->Register(kHandler[n]), EFI_SUCCESS);
  {
    SCOPED_TRACE("Register with every table full and no room for another");
    bench_->FailNth(emu::PeiFailure::CreateHob, 1);
    EXPECT_EQ(Rsc()->Register(kHandler[64]), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Tables(), "64:0-63");
    EXPECT_EQ(Rsc()->Unregister(kHandler[64]), EFI_NOT_FOUND);
  }
  {
    SCOPED_TRACE("the sink whose handler cannot be registered");
    bench_->FailNth(emu::PeiFailure::CreateHob, 2);
    EXPECT_EQ(EnterSink(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Ring(), nullptr) << "no ring that nothing fills";
    EXPECT_EQ(Tables(), "64:0-63");
  }
}

}  // namespace
