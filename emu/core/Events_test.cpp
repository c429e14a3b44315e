// TPL dispatch, events, timers in virtual time, waiting and the idle machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "emu/core/testing/MachineTest.h"

namespace emu::testing {
namespace {

struct Note {
  std::vector<std::string>* log;
  std::string name;
  EFI_TPL seenTpl = 0;
};

EFI_BOOT_SERVICES* Bs() { return BootServices(); }

VOID EFIAPI Record(EFI_EVENT, VOID* context) {
  auto* n = static_cast<Note*>(context);
  // What TPL the notify runs at: raising to HIGH_LEVEL returns it.
  n->seenTpl = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  Bs()->RestoreTPL(n->seenTpl);
  n->log->push_back(n->name);
}

VOID EFIAPI Count(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

struct WaitCtx {
  EFI_EVENT self;
  int runs = 0;
};
// Signals its event on the second poll.
VOID EFIAPI SignalOnSecondRun(EFI_EVENT e, VOID* c) {
  if (++static_cast<WaitCtx*>(c)->runs == 2) BootServices()->SignalEvent(e);
}

VOID EFIAPI CloseSelf(EFI_EVENT e, VOID*) { BootServices()->CloseEvent(e); }

using EventsTest = MachineTest;

// Moving the TPL the wrong way is ignored and breaks a rule; so does a notify function that
// returns at another level than it was called at.
VOID EFIAPI ReturnsRaised(EFI_EVENT, VOID*) { BootServices()->RaiseTPL(TPL_HIGH_LEVEL); }

TEST_F(EventsTest, TplMovedTheWrongWayOrLeftRaisedBreaksARule) {
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ExpectRule("RaiseTPL below the current TPL");
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);
  bs->RestoreTPL(old);
  ExpectRule("RestoreTPL above the current TPL");
  bs->RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(bs->RaiseTPL(TPL_APPLICATION), TPL_APPLICATION);
  EXPECT_EQ(RulesBroken(), (std::vector<std::string>{"RaiseTPL below the current TPL", "RestoreTPL above the current TPL"}));
  EFI_EVENT e = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReturnsRaised, nullptr, &e), EFI_SUCCESS);
  ExpectRule("TPL not restored");
  bs->SignalEvent(e);
  EXPECT_EQ(bs->RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION);  // the machine went back to the caller's level
  bs->RestoreTPL(TPL_APPLICATION);
  bs->CloseEvent(e);
}

// The timer interrupt: a due timer fires at the next service call made below its level, not only
// where the machine waits or the TPL drops.
TEST_F(EventsTest, ADueTimerFiresAtAnyServiceCallBelowItsLevel) {
  int runs = 0;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &runs, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(runs, 0);
  VOID* iface = nullptr;
  const EFI_GUID none = TestGuid(1);
  EXPECT_EQ(bs->LocateProtocol(&none, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(runs, 1);
  // At the timer's own level it waits for the level to drop.
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(&none, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(runs, 1);
  bs->RestoreTPL(old);
  EXPECT_EQ(runs, 2);
  bs->CloseEvent(timer);
}

// The seeded clock moves at every call, by steps that depend on the seed alone.
TEST_F(EventsTest, TheSeededClockMovesAtEveryCallAndRepeatsItself) {
  auto ticks = [](uint64_t seed) {
    MachineConfig config;
    config.timerSeed = seed;
    Boot(config);
    int runs = 0;
    EFI_EVENT timer = nullptr;
    EFI_BOOT_SERVICES* b = BootServices();
    EXPECT_EQ(b->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &runs, &timer), EFI_SUCCESS);
    EXPECT_EQ(b->SetTimer(timer, TimerPeriodic, 1000), EFI_SUCCESS);  // 100 us
    const EFI_GUID none = TestGuid(1);
    VOID* iface = nullptr;
    for (int i = 0; i < 1000; ++i) b->LocateProtocol(&none, nullptr, &iface);
    b->CloseEvent(timer);
    const uint64_t now = NowNs();
    Shutdown();
    return std::pair<int, uint64_t>(runs, now);
  };
  const auto plain = ticks(0), first = ticks(5), again = ticks(5), other = ticks(6);
  EXPECT_EQ(plain.first, 0);  // without the seed, time stands still between waits
  EXPECT_GT(first.first, 10);
  EXPECT_EQ(first, again);
  EXPECT_NE(first.second, other.second);
  Boot(config_);  // for TearDown
}

TEST_F(EventsTest, NotifiesWaitForTheLevelToDropThenRunHighestFirst) {
  std::vector<std::string> log;
  Note a{&log, "callback-a"}, b{&log, "notify-b"}, c{&log, "callback-c"};
  EFI_EVENT ea, eb, ec;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &a, &ea), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, &b, &eb), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &c, &ec), EFI_SUCCESS);

  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, TPL_APPLICATION);
  bs->SignalEvent(ea);
  bs->SignalEvent(ec);
  bs->SignalEvent(eb);
  bs->SignalEvent(ea);  // already queued: runs once
  EXPECT_TRUE(log.empty());
  bs->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"notify-b", "callback-a", "callback-c"}));
  EXPECT_EQ(b.seenTpl, TPL_NOTIFY);
  EXPECT_EQ(a.seenTpl, TPL_CALLBACK);

  // Signalled below its level, a notify runs at once.
  log.clear();
  old = bs->RaiseTPL(TPL_CALLBACK);
  bs->SignalEvent(eb);
  EXPECT_EQ(log, std::vector<std::string>{"notify-b"});
  bs->SignalEvent(ea);
  EXPECT_EQ(log.size(), 1u);
  bs->RestoreTPL(old);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(EventsTest, TimersFireInVirtualTime) {
  struct Case {
    const char* name;
    EFI_TIMER_DELAY type;
    UINT64 trigger;  // 100 ns units
    bool cancel;
    uint64_t advanceNs;
    int fires;
  };
  const Case cases[] = {
      {"relative, not yet", TimerRelative, 100'000, false, 9'999'999, 0},
      {"relative, due", TimerRelative, 100'000, false, 10'000'000, 1},
      {"relative fires once", TimerRelative, 100'000, false, 50'000'000, 1},
      {"periodic", TimerPeriodic, 50'000, false, 20'000'000, 4},
      {"cancelled", TimerPeriodic, 50'000, true, 20'000'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fired = 0;
    EFI_EVENT e;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &fired, &e), EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(e, c.type, c.trigger), EFI_SUCCESS);
    if (c.cancel) {
      ASSERT_EQ(bs->SetTimer(e, TimerCancel, 0), EFI_SUCCESS);
    }
    const uint64_t start = NowNs();
    AdvanceTime(c.advanceNs);
    EXPECT_EQ(fired, c.fires);
    EXPECT_EQ(NowNs(), start + c.advanceNs);
    bs->CloseEvent(e);
  }
}

TEST_F(EventsTest, WaitForEventJumpsToTheTimerAndChecksItsList) {
  EFI_EVENT timer, signal;
  int unused = 0;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &unused, &signal), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 10'000'000), EFI_SUCCESS);  // 1 s
  UINTN index = 99;
  EXPECT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(NowNs(), 1'000'000'000u);
  EXPECT_EQ(bs->CheckEvent(timer), EFI_NOT_READY);  // the wait consumed the signal

  EFI_EVENT both[] = {timer, signal};
  EXPECT_EQ(bs->WaitForEvent(2, both, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(bs->CheckEvent(signal), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->WaitForEvent(0, both, &index), EFI_INVALID_PARAMETER);

  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  ExpectRule("TPL ceiling");
  EXPECT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
}

TEST_F(EventsTest, AWaitThatNothingCanEndPowersOffAsIdle) {
  EFI_EVENT e;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
  UINTN index;
  EXPECT_TRUE(CatchPowerOff([&] { bs->WaitForEvent(1, &e, &index); }));
  EXPECT_EQ(LastPowerOff().why, "idle");
}

TEST_F(EventsTest, IdleHooksFeedAWait) {
  struct Feeder {
    EFI_EVENT event;
    int calls = 0;
  } feeder;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &feeder.event), EFI_SUCCESS);
  const int id = AddIdleHook(
      [](void* ctx) {
        auto* f = static_cast<Feeder*>(ctx);
        if (++f->calls == 3) {
          BootServices()->SignalEvent(f->event);
        } else {
          NoteActivity();  // busy, nothing to show yet
        }
      },
      &feeder);
  UINTN index;
  EXPECT_EQ(bs->WaitForEvent(1, &feeder.event, &index), EFI_SUCCESS);
  EXPECT_EQ(feeder.calls, 3);
  RemoveIdleHook(id);
}

TEST_F(EventsTest, CheckEventRunsTheWaitNotify) {
  WaitCtx ctx;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalOnSecondRun, &ctx, &ctx.self), EFI_SUCCESS);
  // The first check polls once, before and after the idle hooks.
  EXPECT_EQ(bs->CheckEvent(ctx.self), EFI_SUCCESS);
  EXPECT_EQ(ctx.runs, 2);
  EXPECT_EQ(bs->CheckEvent(nullptr), EFI_INVALID_PARAMETER);

  // A wait notify may close its own event; the check and the wait then see it gone.
  EFI_EVENT gone;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, CloseSelf, nullptr, &gone), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(gone), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, CloseSelf, nullptr, &gone), EFI_SUCCESS);
  UINTN index = 9;
  EXPECT_EQ(bs->WaitForEvent(1, &gone, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 0u);
}

// The devices' turn inside a check may close events: the check tells its own event going from
// another one going.
TEST_F(EventsTest, CheckEventSeesItsEventClosedByAnIdleHook) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "its own event" : "another event");
    EFI_EVENT checked = nullptr, other = nullptr;
    ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &checked), EFI_SUCCESS);
    ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &other), EFI_SUCCESS);
    EFI_EVENT victim = own ? checked : other;
    const int id = AddIdleHook(
        [](void* c) {
          auto* v = static_cast<EFI_EVENT*>(c);
          if (*v) BootServices()->CloseEvent(*v);
          *v = nullptr;
        },
        &victim);
    EXPECT_EQ(bs->CheckEvent(checked), own ? EFI_INVALID_PARAMETER : EFI_NOT_READY);
    RemoveIdleHook(id);
    EXPECT_EQ(bs->CloseEvent(own ? other : checked), EFI_SUCCESS);
  }
}

// A check polls, giving every hook its turn, while any hook is awake, and only then: quieting,
// waking and removing hooks, in a mix, decide which checks poll.
TEST_F(EventsTest, CheckEventPollsWhileAnyIdleHookIsAwake) {
  EFI_EVENT e;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
  int runs[2] = {};
  const int a = AddIdleHook([](void* c) { ++*static_cast<int*>(c); }, &runs[0]);
  const int b = AddIdleHook([](void* c) { ++*static_cast<int*>(c); }, &runs[1]);
  struct Step {
    const char* what;
    void (*change)(int a, int b);
    int runsA, runsB;  // after the check
  } steps[] = {
      {"both awake", [](int, int) {}, 1, 1},
      {"a quiet", [](int x, int) { SetIdleHookQuiet(x, true); }, 2, 2},
      {"both quiet", [](int, int y) { SetIdleHookQuiet(y, true); }, 2, 2},
      {"a woken", [](int x, int) { SetIdleHookQuiet(x, false); }, 3, 3},
      {"a removed while awake", [](int x, int) { RemoveIdleHook(x); }, 3, 3},
      {"b woken", [](int, int y) { SetIdleHookQuiet(y, false); }, 3, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change(a, b);
    EXPECT_EQ(bs->CheckEvent(e), EFI_NOT_READY);
    EXPECT_EQ(runs[0], s.runsA);
    EXPECT_EQ(runs[1], s.runsB);
  }
  RemoveIdleHook(b);
  EXPECT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
}

TEST_F(EventsTest, SignallingOneGroupMemberSignalsAll) {
  const EFI_GUID group = TestGuid(1);
  int first = 0, second = 0, outsider = 0;
  EFI_EVENT a, b, c, ebs;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &first, &group, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, &second, &group, &b), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &outsider, &c), EFI_SUCCESS);
  bs->SignalEvent(a);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(outsider, 0);

  // The old-style exit-boot-services type joins the group of that name.
  int exiting = 0;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Count, &exiting, &ebs), EFI_SUCCESS);
  SignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_EQ(exiting, 1);
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Count, &exiting, &group, &ebs),
            EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, CreateEventRefusesBadArguments) {
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    bool notify;
  };
  const Case bad[] = {
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
      {EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL + 1, true},
      {0x00000001, 0, false},
  };
  int n = 0;
  for (const Case& c : bad) {
    EFI_EVENT e;
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.notify ? Count : nullptr, &n, &e), EFI_INVALID_PARAMETER) << c.type;
  }
  EFI_EVENT e;
  EXPECT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
  EXPECT_EQ(bs->SetTimer(e, TimerRelative, 1), EFI_INVALID_PARAMETER);  // not a timer
  EXPECT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->SignalEvent(e), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, WatchdogExpiryEndsTheBoot) {
  ASSERT_EQ(bs->SetWatchdogTimer(10, 0x10000, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(CatchPowerOff([&] { bs->Stall(9'000'000); }));
  EXPECT_TRUE(CatchPowerOff([&] { bs->Stall(2'000'000); }));
  EXPECT_TRUE(LastPowerOff().reset);
  EXPECT_EQ(NowNs(), 10'000'000'000u);
  // Disarmed, it stays quiet.
  ASSERT_EQ(bs->SetWatchdogTimer(1, 0x10000, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(CatchPowerOff([&] { bs->Stall(5'000'000); }));
}

TEST_F(EventsTest, MonotonicCountGrows) {
  UINT64 a = 0, b = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&a), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&b), EFI_SUCCESS);
  EXPECT_GT(b, a);
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

// The count keeps growing across boots: its high half is the stored one, which every boot and
// every GetNextHighMonotonicCount move on; the low half starts again at 0.
TEST_F(EventsTest, MonotonicCountGrowsAcrossBoots) {
  std::string file = ::testing::TempDir() + "monotonic-" + std::to_string(getpid()) + ".vars";
  std::remove(file.c_str());
  MachineConfig config;
  config.varsFile = file;
  UINT64 first = 0, second = 0, third = 0;
  Boot(config);
  ASSERT_EQ(BootServices()->GetNextMonotonicCount(&first), EFI_SUCCESS);
  Boot(config);
  ASSERT_EQ(BootServices()->GetNextMonotonicCount(&second), EFI_SUCCESS);
  UINT32 high = 0;
  ASSERT_EQ(SystemTable()->RuntimeServices->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->GetNextMonotonicCount(&third), EFI_SUCCESS);
  EXPECT_EQ(second >> 32, (first >> 32) + 1);
  EXPECT_EQ(second & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(third, uint64_t(high) << 32 | 1);
  std::remove(file.c_str());
}

class RealTimeTest : public MachineTest {
 protected:
  RealTimeTest() { config_.time = TimeMode::Real; }
};

TEST_F(RealTimeTest, WaitFollowsTheHostClock) {
  EFI_EVENT timer;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 200'000), EFI_SUCCESS);  // 20 ms
  const uint64_t start = NowNs();
  UINTN index;
  EXPECT_EQ(bs->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  EXPECT_GE(NowNs() - start, 20'000'000u);
}

// The battery clock starts from the host's date and runs on from there, not from a time base
// the machine had not yet set when the clock read it.
TEST_F(RealTimeTest, TheClockReadsTheHostsDate) {
  EFI_TIME t{};
  ASSERT_EQ(SystemTable()->RuntimeServices->GetTime(&t, nullptr), EFI_SUCCESS);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_LE(std::abs(int(t.Year) - (utc.tm_year + 1900)), 1) << t.Year;
}

}  // namespace
}  // namespace emu::testing
