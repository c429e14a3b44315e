// The PPI database through the services table: list checks, the full table, locate and
// re-install, and the order in which notify functions run.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "premem/core/CoreFixture_test.h"

namespace {

using coretest::CoreFixture;

// Descriptors hold pointers to these two GUIDs, while the registry matches by content, so a PPI on
// one never reaches a notify on the other.
EFI_GUID kX = {0xf894b5a0, 0xf23e, 0x4aa9, {0xbe, 0x6b, 0xdc, 0xf9, 0xae, 0xcb, 0x41, 0x6d}};
EFI_GUID kY = {0x7f7f895c, 0x0b91, 0x4742, {0x86, 0xbc, 0xce, 0x7d, 0x31, 0x3e, 0x7e, 0x3c}};
constexpr UINTN kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr UINTN kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
constexpr UINTN kDispatch = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
constexpr UINTN kLast = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// Notifies log "name<ppi>", where a PPI's interface is its name; an action may follow.
std::vector<std::string> gLog;
struct Named {
  std::string name;
  std::function<void()> action;
};
// Keyed by descriptor address, because that pointer is all a notify function receives to tell
// which notify it was called for.
std::map<const void*, Named> gNotifies;

// The entry is logged before the action runs, so whatever the action sets off appears after it. A
// descriptor missing from gNotifies makes at() throw, so a copied descriptor needs an entry of its
// own.
EFI_STATUS EFIAPI Logging(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR* d, VOID* ppi) {
  Named& n = gNotifies.at(d);
  gLog.push_back(n.name + "<" + static_cast<const char*>(ppi));
  if (n.action) n.action();
  return EFI_SUCCESS;
}

// The registry stores the address of d and not a copy, so an object must stay where it was built
// for as long as notifies may run.
struct Notify {
  EFI_PEI_NOTIFY_DESCRIPTOR d;
  Notify(UINTN flags, EFI_GUID* guid, std::string name, std::function<void()> action = {})
      : d{flags, guid, Logging} {
    gNotifies[&d] = {std::move(name), std::move(action)};
  }
  ~Notify() { gNotifies.erase(&d); }
};

// The default flags make a list of one. Pass kPpi alone for an entry that another one follows, as
// the walk goes on until it meets the end flag.
EFI_PEI_PPI_DESCRIPTOR Ppi(EFI_GUID* guid, const char* name, UINTN flags = kPpi | kLast) {
  return {flags, guid, const_cast<char*>(name)};
}

TEST(PpiDatabase, RefusesBadListsWhole) {
  struct Case {
    const char* name;
    bool notify;
    std::vector<EFI_PEI_PPI_DESCRIPTOR> list;
    EFI_STATUS expected;
  };
  // Rows for both kinds share the PPI descriptor type, so the notify function travels in the third
  // field, where a notify descriptor has its Notify pointer.
  auto fn = reinterpret_cast<VOID*>(Logging);
  // In the rows with two entries the first is valid and has already taken a slot when the second
  // fails, so they test the rollback. A zeroed entry fails because it lacks the PPI flag.
  const Case cases[] = {
      {"ppi without its flag", false, {{kCallback | kLast, &kX, nullptr}}, EFI_INVALID_PARAMETER},
      {"ppi with an unknown flag", false, {{kPpi | 0x100 | kLast, &kX, nullptr}}, EFI_INVALID_PARAMETER},
      {"ppi without a GUID", false, {{kPpi | kLast, nullptr, nullptr}}, EFI_INVALID_PARAMETER},
      {"second of two is bad", false, {{kPpi, &kX, nullptr}, {kLast, &kX, nullptr}}, EFI_INVALID_PARAMETER},
      {"no end flag, zeros after", false, {{kPpi, &kX, nullptr}, {}}, EFI_INVALID_PARAMETER},
      {"notify of no kind", true, {{kPpi | kLast, &kX, fn}}, EFI_INVALID_PARAMETER},
      {"notify with an unknown flag", true, {{kCallback | 0x1000 | kLast, &kX, fn}}, EFI_INVALID_PARAMETER},
      {"notify without a function", true, {{kCallback | kLast, &kX, nullptr}}, EFI_INVALID_PARAMETER},
      {"second notify is bad", true, {{kDispatch, &kX, fn}, {kPpi | kLast, &kX, fn}}, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f;
    // The fixture already has a PPI installed, so the counters are compared with a snapshot and
    // not with zero.
    core::PpiRegistry before = f.state.Registry;
    EFI_STATUS s = c.notify ? f.Table()->NotifyPpi(f.S(), reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR*>(c.list.data()))
                            : f.Table()->InstallPpi(f.S(), c.list.data());
    EXPECT_EQ(s, c.expected);
    // A refusal puts back the counters only. A pointer already written stays in its slot, but
    // outside the range in use, so the slots are not compared.
    EXPECT_EQ(f.state.Registry.PpiCount, before.PpiCount);
    EXPECT_EQ(f.state.Registry.NotifyFloor, before.NotifyFloor);
    EXPECT_EQ(f.state.Registry.DispatchFloor, before.DispatchFloor);
  }
  CoreFixture f;
  EXPECT_EQ(f.Table()->InstallPpi(f.S(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.Table()->NotifyPpi(f.S(), nullptr), EFI_INVALID_PARAMETER);
}

TEST(PpiDatabase, FullTableRefusesWithoutWritingPastAndReports) {
  CoreFixture f;  // the status-code recorder is PPI 0
  std::vector<EFI_PEI_PPI_DESCRIPTOR> fillers(64, Ppi(&kX, "x"));
  // Fillers 1 to 59 land in the slots of the same number, which brings PpiCount to 60.
  for (int i = 1; i < 60; ++i) ASSERT_EQ(f.Table()->InstallPpi(f.S(), &fillers[i]), EFI_SUCCESS);
  // n1 takes slot 63 first. n2 is a dispatch notify, so registering it moves n1 down to 62 and
  // puts n2 in 63; n3 then takes 61, which leaves slot 60 as the only free one.
  Notify n1(kCallback | kLast, &kY, "n1"), n2(kDispatch | kLast, &kY, "n2"), n3(kCallback | kLast, &kY, "n3");
  for (Notify* n : {&n1, &n2, &n3}) ASSERT_EQ(f.Table()->NotifyPpi(f.S(), &n->d), EFI_SUCCESS);
  ASSERT_EQ(f.state.Registry.PpiCount, 60);
  ASSERT_EQ(f.state.Registry.NotifyFloor, 60);

  EXPECT_EQ(f.Table()->InstallPpi(f.S(), &fillers[60]), EFI_SUCCESS);  // slot 60, the last one
  coretest::gCodes.clear();
  // PpiCount is now 61 and NotifyFloor 60. The install sees the table full as PpiCount ==
  // NotifyFloor + 1, and the registration below sees it as NotifyFloor == PpiCount - 1.
  EXPECT_EQ(f.Table()->InstallPpi(f.S(), &fillers[61]), EFI_OUT_OF_RESOURCES);
  Notify n4(kCallback | kLast, &kY, "n4");
  EXPECT_EQ(f.Table()->NotifyPpi(f.S(), &n4.d), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.state.Registry.PpiCount, 61);
  EXPECT_EQ(f.state.Registry.NotifyFloor, 60);
  EXPECT_EQ(coretest::gCodes, (std::vector<coretest::Code>{{0x40000002, 0x03020005}, {0x40000002, 0x03020005}}));
  // The three notifies are intact.
  EXPECT_EQ(f.state.Registry.RegistrySlots[63], reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(&n2.d));
}

TEST(PpiDatabase, ListThatOverflowsIsDroppedWhole) {
  CoreFixture f;
  std::vector<EFI_PEI_PPI_DESCRIPTOR> fillers(62, Ppi(&kX, "x"));
  // With the recorder in slot 0 the fillers take 1 to 62. The notify below takes 63, so no slot is
  // left when the list of two arrives.
  for (int i = 0; i < 62; ++i) ASSERT_EQ(f.Table()->InstallPpi(f.S(), &fillers[i]), EFI_SUCCESS);
  Notify late(kCallback | kLast, &kY, "late");
  ASSERT_EQ(f.Table()->NotifyPpi(f.S(), &late.d), EFI_SUCCESS);  // the callback on Y sees nothing yet
  EFI_PEI_PPI_DESCRIPTOR two[] = {Ppi(&kY, "y", kPpi), Ppi(&kY, "y2")};
  gLog.clear();
  EXPECT_EQ(f.Table()->InstallPpi(f.S(), two), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.state.Registry.PpiCount, 63);
  EXPECT_EQ(f.Table()->LocatePpi(f.S(), &kY, 0, nullptr, nullptr), EFI_NOT_FOUND);
  // Callbacks are offered PPIs only after the whole list is accepted, so a refused list must leave
  // no trace in the log.
  EXPECT_TRUE(gLog.empty());
}

TEST(PpiDatabase, LocatesByInstanceAndReinstallsInPlace) {
  CoreFixture f;
  EFI_PEI_PPI_DESCRIPTOR first = Ppi(&kX, "first"), second = Ppi(&kX, "second"), renewed = Ppi(&kX, "renewed");
  ASSERT_EQ(f.Table()->InstallPpi(f.S(), &first), EFI_SUCCESS);
  ASSERT_EQ(f.Table()->InstallPpi(f.S(), &second), EFI_SUCCESS);
  Notify callback(kCallback | kLast, &kX, "callback");
  Notify dispatch(kDispatch | kLast, &kX, "dispatch");
  ASSERT_EQ(f.Table()->NotifyPpi(f.S(), &callback.d), EFI_SUCCESS);
  ASSERT_EQ(f.Table()->NotifyPpi(f.S(), &dispatch.d), EFI_SUCCESS);
  // Brings the offered marks level with the table. Without this, the dispatch notify would still
  // be pending and would log the renewed PPI after the re-install.
  core::RunPendingNotifies(&f.state);
  gLog.clear();

  // The new descriptor replaces the old pointer in the same slot and PpiCount stays as it was, so
  // the pending run that follows finds nothing new to offer.
  EXPECT_EQ(f.Table()->ReInstallPpi(f.S(), &first, &renewed), EFI_SUCCESS);
  core::RunPendingNotifies(&f.state);
  EXPECT_EQ(gLog, (std::vector<std::string>{"callback<renewed"}));  // dispatch notifies are not run again

  EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
  VOID* ppi = nullptr;
  // Instances count matching PPIs in slot order: "renewed" kept the place of "first" and is
  // instance 0, so "second" is still instance 1.
  EXPECT_EQ(f.Table()->LocatePpi(f.S(), &kX, 1, &d, &ppi), EFI_SUCCESS);
  EXPECT_EQ(d, &second);
  EXPECT_STREQ(static_cast<const char*>(ppi), "second");
  EXPECT_EQ(f.Table()->LocatePpi(f.S(), &kX, 0, &d, nullptr), EFI_SUCCESS);
  EXPECT_EQ(d, &renewed);
  EXPECT_EQ(f.Table()->LocatePpi(f.S(), &kX, 2, &d, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(f.Table()->LocatePpi(f.S(), nullptr, 0, &d, &ppi), EFI_INVALID_PARAMETER);

  EFI_PEI_PPI_DESCRIPTOR notPpi = {kCallback | kLast, &kX, nullptr};
  EXPECT_EQ(f.Table()->ReInstallPpi(f.S(), &first, &renewed), EFI_NOT_FOUND);  // no longer in the table
  // "second" is in the table, so only the bad new descriptor can cause this refusal; it is checked
  // before the search.
  EXPECT_EQ(f.Table()->ReInstallPpi(f.S(), &second, &notPpi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.Table()->ReInstallPpi(f.S(), nullptr, &renewed), EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.Table()->ReInstallPpi(f.S(), &second, nullptr), EFI_INVALID_PARAMETER);
}

TEST(PpiDatabase, CallbacksRunAtOnceDispatchNotifiesAfterTheModule) {
  CoreFixture f;
  EFI_PEI_PPI_DESCRIPTOR x1 = Ppi(&kX, "x1"), x2 = Ppi(&kX, "x2"), y1 = Ppi(&kY, "y1");
  ASSERT_EQ(f.Table()->InstallPpi(f.S(), &x1), EFI_SUCCESS);
  gLog.clear();

  // [dispatch A, callback B] in one list: B runs at once for x1, A waits and sits above B.
  Notify a(kDispatch, &kX, "A");
  Notify b(kCallback | kLast, &kX, "B");
  // A list has to be contiguous, so the descriptors are copied into an array. The registry will
  // hold the addresses of the array's elements, hence the extra entries in gNotifies.
  EFI_PEI_NOTIFY_DESCRIPTOR list[] = {a.d, b.d};
  gNotifies[&list[0]] = gNotifies[&a.d];
  gNotifies[&list[1]] = gNotifies[&b.d];
  ASSERT_EQ(f.Table()->NotifyPpi(f.S(), list), EFI_SUCCESS);
  EXPECT_EQ(f.state.Registry.RegistrySlots[63], reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(&list[0]));
  EXPECT_EQ(f.state.Registry.RegistrySlots[62], reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(&list[1]));
  EXPECT_EQ(gLog, (std::vector<std::string>{"B<x1"}));

  // An install offers PPIs only to slots from DispatchFloor down. B in slot 62 hears of x2 at
  // once, while A in slot 63 waits for RunPendingNotifies.
  ASSERT_EQ(f.Table()->InstallPpi(f.S(), &x2), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"B<x1", "B<x2"}));
  core::RunPendingNotifies(&f.state);
  EXPECT_EQ(gLog, (std::vector<std::string>{"B<x1", "B<x2", "A<x1", "A<x2"}));

  // Another GUID's PPI wakes nobody; A is never offered x1 again.
  ASSERT_EQ(f.Table()->InstallPpi(f.S(), &y1), EFI_SUCCESS);
  core::RunPendingNotifies(&f.state);
  EXPECT_EQ(gLog.size(), 4u);
  // No Notify destructor covers the array's addresses, so these entries are removed by hand before
  // the array goes out of scope.
  gNotifies.erase(&list[0]);
  gNotifies.erase(&list[1]);
}

TEST(PpiDatabase, PpisInstalledByNotifiesReachTheDispatchNotifies) {
  CoreFixture f;
  EFI_PEI_PPI_DESCRIPTOR x1 = Ppi(&kX, "x1"), y1 = Ppi(&kY, "y1");
  Notify onY(kDispatch | kLast, &kY, "D");
  // The action installs a second PPI while the first is still being offered. That nested install
  // reaches callbacks only, and the only one here listens for X, so y1 stays pending for D.
  Notify installsY(kCallback | kLast, &kX, "C", [&] { f.Table()->InstallPpi(f.S(), &y1); });
  ASSERT_EQ(f.Table()->NotifyPpi(f.S(), &onY.d), EFI_SUCCESS);
  ASSERT_EQ(f.Table()->NotifyPpi(f.S(), &installsY.d), EFI_SUCCESS);
  gLog.clear();
  ASSERT_EQ(f.Table()->InstallPpi(f.S(), &x1), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"C<x1"}));
  core::RunPendingNotifies(&f.state);
  EXPECT_EQ(gLog, (std::vector<std::string>{"C<x1", "D<y1"}));
}

TEST(PpiDatabase, DispatchNotifyRegisteredInsideACallbackLeavesTheOthersAlone) {
  CoreFixture f;
  EFI_PEI_PPI_DESCRIPTOR x1 = Ppi(&kX, "x1"), y1 = Ppi(&kY, "y1");
  Notify late(kDispatch | kLast, &kY, "D");
  // A, B and C sit in slots 63, 62 and 61 when A registers D. D takes 63 and pushes them to 62, 61
  // and 60, so the walk must lower both its position and its end by one. Otherwise slot 62 would
  // give A again and C in slot 60 would be missed.
  Notify a(kCallback | kLast, &kX, "A", [&] { f.Table()->NotifyPpi(f.S(), &late.d); });
  Notify b(kCallback | kLast, &kX, "B");
  Notify c(kCallback | kLast, &kX, "C");
  for (Notify* n : {&a, &b, &c}) ASSERT_EQ(f.Table()->NotifyPpi(f.S(), &n->d), EFI_SUCCESS);
  gLog.clear();
  ASSERT_EQ(f.Table()->InstallPpi(f.S(), &x1), EFI_SUCCESS);
  // Each callback once, in registration order, though D moved them all down a slot.
  EXPECT_EQ(gLog, (std::vector<std::string>{"A<x1", "B<x1", "C<x1"}));

  // Inside a dispatch offering, a new dispatch notify still meets every PPI exactly once.
  Notify late2(kDispatch | kLast, &kX, "E");
  // S in slot 62 registers E, which lands in 61, below the range the current walk covers.
  // RunPendingNotifies then sees DispatchFloor below its notify mark, loops, and offers E the PPIs
  // already handed out, so E logs x1 last.
  Notify starter(kDispatch | kLast, &kY, "S", [&] { f.Table()->NotifyPpi(f.S(), &late2.d); });
  ASSERT_EQ(f.Table()->NotifyPpi(f.S(), &starter.d), EFI_SUCCESS);
  ASSERT_EQ(f.Table()->InstallPpi(f.S(), &y1), EFI_SUCCESS);
  gLog.clear();
  core::RunPendingNotifies(&f.state);
  EXPECT_EQ(gLog, (std::vector<std::string>{"D<y1", "S<y1", "E<x1"}));
  // Both marks now equal the registry's counters, so another run calls nobody.
  core::RunPendingNotifies(&f.state);
  EXPECT_EQ(gLog.size(), 3u);
}

TEST(PpiDatabase, SecListIsTakenInOneDescriptorAtATime) {
  struct Case {
    const char* name;
    std::vector<EFI_PEI_PPI_DESCRIPTOR> list;
    INTN ppis;
    INTN notifies;
  };
  auto fn = reinterpret_cast<VOID*>(Logging);
  // Unlike InstallPpi, this intake keeps what came before a bad entry: two PPIs followed by zeros
  // count as 2, where InstallPpi would roll back. In the first row the end flag on the notify
  // stops the walk before the PPI behind it.
  const Case cases[] = {
      {"one notify with the end flag", {{kCallback | kLast, &kY, fn}, {kPpi | kLast, &kX, nullptr}}, 0, 1},
      {"mixed, in order", {{kPpi, &kX, nullptr}, {kDispatch, &kX, fn}, {kPpi | kLast, &kY, nullptr}}, 2, 1},
      {"no end flag, zeros after", {{kPpi, &kX, nullptr}, {kPpi, &kY, nullptr}, {}}, 2, 0},
      {"unknown flags end the walk", {{kPpi, &kX, nullptr}, {0x100, &kX, nullptr}, {kPpi | kLast, &kY, nullptr}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the registry starts without the recorder, so the expected counts are absolute; the
    // first row expects no PPI at all.
    CoreFixture f(0x8000, false);
    core::TakeInSecData(&f.state, c.list.data());
    EXPECT_EQ(f.state.Registry.PpiCount, c.ppis);
    // NotifyFloor is the next free slot from the top, starting at 63, so the difference is the
    // number of notifies taken in.
    EXPECT_EQ(63 - f.state.Registry.NotifyFloor, c.notifies);
  }
  // A list that never ends stops at the table's size.
  CoreFixture f(0x8000, false);
  // None of the 100 entries has the end flag, and there are more of them than the 64 slots, so
  // only the table's size can end the walk.
  std::vector<EFI_PEI_PPI_DESCRIPTOR> endless(100, {kPpi, &kX, nullptr});
  core::TakeInSecData(&f.state, endless.data());
  EXPECT_EQ(f.state.Registry.PpiCount, 64);
}

}  // namespace
