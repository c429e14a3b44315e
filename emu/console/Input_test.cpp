/*
 * Drives the keyboard and pointer through the protocols an image would use, on a freshly booted
 * machine with a key script. Waiting, polling or stalling gives the idle hook its chance to
 * deliver the next step, so the tests alternate such calls with reads. Time checks use the
 * machine's clock, and runs meant to end in a power-off are wrapped in CatchPowerOff.
 */
#include "emu/console/Input.h"

#include <gtest/gtest.h>

#include <cstring>

#include "emu/console/Console.h"
#include "emu/core/Machine.h"

namespace emu {
namespace {

// A key notification receives only the key and no context pointer, so the callbacks count in
// globals.
int gCtrlC = 0;
int gAnyX = 0;
int gAltX = 0;
EFI_STATUS EFIAPI OnCtrlC(EFI_KEY_DATA*) { return ++gCtrlC, EFI_SUCCESS; }
EFI_STATUS EFIAPI OnAnyX(EFI_KEY_DATA*) { return ++gAnyX, EFI_SUCCESS; }
EFI_STATUS EFIAPI OnAltX(EFI_KEY_DATA*) { return ++gAltX, EFI_SUCCESS; }

struct KeyboardTest : ::testing::Test {
  // The machine has to be booted before the consoles are installed, since their events are created
  // through its boot services.
  void Start(const char* script) {
    Boot(MachineConfig{});
    std::vector<KeyStep> steps;
    std::string error;
    ASSERT_TRUE(ParseKeyScript(script, &steps, &error)) << error;
    ConsoleOptions o;
    o.keys = steps;
    ASSERT_EQ(InstallConsoles(o), EFI_SUCCESS);
    st = SystemTable();
    ASSERT_EQ(st->BootServices->HandleProtocol(st->ConsoleInHandle, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID,
                                               reinterpret_cast<void**>(&ex)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // Consoles go before the machine, so that their events can still be closed while boot services
    // exist.
    RemoveConsoles();
    if (Booted()) Shutdown();
  }
  // Waits as an image does and reads the key that comes.
  EFI_KEY_DATA NextKey() {
    EFI_KEY_DATA key{};
    UINTN index = 0;
    // The wait is what lets the script move: its notification finds the queue empty, and idling
    // then delivers the next key.
    EXPECT_EQ(st->BootServices->WaitForEvent(1, &ex->WaitForKeyEx, &index), EFI_SUCCESS);
    EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &key), EFI_SUCCESS);
    return key;
  }
  EFI_SYSTEM_TABLE* st = nullptr;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* ex = nullptr;
};

TEST_F(KeyboardTest, NotificationsFireOnMatchingScriptedKeys) {
  Start("x{ctrl-c}{alt-x}");
  // The globals keep their values between tests in one process, so they start from zero here.
  gCtrlC = gAnyX = gAltX = 0;
  EFI_KEY_DATA ctrlC{{0, 0x03}, {EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED, 0}};
  EFI_KEY_DATA anyX{{0, u'x'}, {0, 0}};  // no valid shift state: any state matches
  EFI_KEY_DATA altX{{0, u'x'}, {EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED, 0}};
  VOID *h1 = nullptr, *h2 = nullptr, *h3 = nullptr, *again = nullptr;
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &ctrlC, OnCtrlC, &h1), EFI_SUCCESS);
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &anyX, OnAnyX, &h2), EFI_SUCCESS);
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &altX, OnAltX, &h3), EFI_SUCCESS);
  // Same key and same function, so no second entry is made; otherwise one Alt-x would count twice
  // below.
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &altX, OnAltX, &again), EFI_SUCCESS);
  EXPECT_EQ(again, h3);

  EFI_KEY_DATA k = NextKey();
  EXPECT_EQ(k.Key.UnicodeChar, u'x');
  EXPECT_EQ(k.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID);
  EXPECT_EQ(gAnyX, 1);
  // The plain x arrives with only the valid bit set, which differs from the Alt state this
  // registration demands.
  EXPECT_EQ(gAltX, 0);
  k = NextKey();
  EXPECT_EQ(k.Key.UnicodeChar, 0x03);
  EXPECT_EQ(gCtrlC, 1);
  ASSERT_EQ(ex->UnregisterKeyNotify(ex, h2), EFI_SUCCESS);
  // The handle was removed by the line above and is no longer in the list.
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, h2), EFI_INVALID_PARAMETER);
  k = NextKey();
  EXPECT_EQ(k.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED);
  EXPECT_EQ(gAltX, 1);
  // Alt-x would match the any-state registration too; the count stays at 1 because h2 was
  // unregistered before the key came.
  EXPECT_EQ(gAnyX, 1);
  EXPECT_EQ(ex->RegisterKeyNotify(ex, nullptr, OnAltX, &h1), EFI_INVALID_PARAMETER);
}

TEST_F(KeyboardTest, EmptyQueueAndStates) {
  Start("");
  EFI_INPUT_KEY key;
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  EFI_KEY_DATA data;
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY);
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, nullptr), EFI_INVALID_PARAMETER);
  EFI_KEY_TOGGLE_STATE state = EFI_CAPS_LOCK_ACTIVE;
  EXPECT_EQ(ex->SetState(ex, &state), EFI_UNSUPPORTED);  // not marked valid
  state = EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE;
  EXPECT_EQ(ex->SetState(ex, &state), EFI_SUCCESS);
  // No key waiting still reports the current shift and toggle state.
  std::memset(&data, 0xA5, sizeof data);
  // The buffer was filled with 0xA5, so the states checked next can only come from this call.
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY);
  EXPECT_EQ(data.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID);
  EXPECT_EQ(data.KeyState.KeyToggleState, EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE);
  // Pushed directly, without script or idling, and stamped with the Caps Lock state set above.
  ConsoleKeyboard().Push(MakeKey(SCAN_UP, 0));
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.ScanCode, SCAN_UP);
  EXPECT_EQ(data.KeyState.KeyToggleState, EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE);
}

TEST_F(KeyboardTest, StandardErrorGoesToTheLogNotTheScreen) {
  Start("");
  st->ConOut->OutputString(st->ConOut, u"out\r\n");
  st->StdErr->OutputString(st->StdErr, u"err\r\n");
  EXPECT_NE(st->StdErr, st->ConOut);
  EXPECT_EQ(ConsoleScreen().RowText(0), "out");
  EXPECT_EQ(ConsoleScreen().RowText(1), "");
  // The log holds the text of both streams in order, with each line end reduced to a newline,
  // while the screen rows show only the first.
  EXPECT_EQ(ConsoleLog(), "out\nerr\n");
}

TEST_F(KeyboardTest, WaitHoldsTheNextKeyForMachineTime) {
  Start("a{wait 500}b");
  NextKey();
  uint64_t first = NowNs();
  EXPECT_EQ(NextKey().Key.UnicodeChar, u'b');
  EXPECT_GE(NowNs() - first, 500'000'000u);
  // The upper bound leaves 100 ms of slack, ten idle steps, so time must not run far past the due
  // moment.
  EXPECT_LT(NowNs() - first, 600'000'000u);
}

TEST_F(KeyboardTest, WaitingPastTheScriptSwitchesTheMachineOff) {
  Start("a");
  EXPECT_EQ(NextKey().Key.UnicodeChar, u'a');
  uint64_t start = NowNs();
  // The wait can't succeed with the script used up, so the lambda is left through the power-off.
  // Unwinding skips destructors, which is why it holds only plain values.
  bool off = CatchPowerOff([&] {
    UINTN index = 0;
    st->BootServices->WaitForEvent(1, &st->ConIn->WaitForKey, &index);
  });
  ASSERT_TRUE(off);
  EXPECT_EQ(LastPowerOff().why, "key script used up");
  // The 2 s limit counts from the first request that found no key, which is not before start.
  EXPECT_GE(NowNs() - start, ConsoleInput::kIdlePowerOffNs);
}

// A loop polling a plain event with CheckEvent is a wait too: the keyboard, quiet once its
// script is used up and nobody asks, hears of a new script and of an image asking again.
TEST_F(KeyboardTest, PollingLoopsHearTheKeyboardAgainAfterItWentQuiet) {
  Start("a");
  EFI_BOOT_SERVICES* bs = st->BootServices;
  EFI_EVENT plain = nullptr;
  // An event without a notification tells the keyboard nothing, so polling it gives idle time
  // without counting as a request for a key.
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  auto poll = [&](int times) {
    for (int i = 0; i < times; ++i) EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  };
  EFI_INPUT_KEY key{};
  poll(3);
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');
  // The script is used up and nobody is waiting, so these polls let the hook go quiet.
  poll(3);
  std::vector<KeyStep> steps;
  std::string error;
  ASSERT_TRUE(ParseKeyScript("b", &steps, &error)) << error;
  ConsoleKeyboard().SetScript(steps);
  // A single poll is enough because SetScript woke the hook and b has no delay.
  poll(1);
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'b');
  poll(3);
  const bool off = CatchPowerOff([&] {
    // The limit needs about 200 rounds of 10 ms; the bound of 1000 makes a machine that stays on
    // fail the test instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
      // Finding no key, the read wakes the quiet hook and renews the demand; the CheckEvent after
      // it gives the idle time.
      st->ConIn->ReadKeyStroke(st->ConIn, &key);
      bs->CheckEvent(plain);
    }
  });
  EXPECT_TRUE(off);
  EXPECT_EQ(LastPowerOff().why, "key script used up");
}

// The pointer on the console-input handle: events in script order, each taken before the next
// comes, movement summed between reads, nothing to report when idle; polling it with Stall, as
// the editors do, counts as waiting, so a used-up script still ends the run.
TEST_F(KeyboardTest, PointerReportsScriptedEventsAndPollingEndsTheRun) {
  Start("{mouse 5 -3}{mouse-down}{mouse -1 0}{mouse-up}{mouse-rdown}");
  EFI_SIMPLE_POINTER_PROTOCOL* p = nullptr;
  ASSERT_EQ(st->BootServices->HandleProtocol(st->ConsoleInHandle, &EFI_SIMPLE_POINTER_PROTOCOL_GUID,
                                             reinterpret_cast<void**>(&p)),
            EFI_SUCCESS);
  EXPECT_EQ(p->Mode->ResolutionX, 8u);
  // Movement is reported once, but buttons hold their state: the third report has left still down
  // from the second, though its own event only moves.
  struct Want {
    INT32 x, y;
    BOOLEAN left, right;
  } wants[] = {{5, -3, FALSE, FALSE}, {0, 0, TRUE, FALSE}, {-1, 0, TRUE, FALSE}, {0, 0, FALSE, FALSE}, {0, 0, FALSE, TRUE}};
  EFI_SIMPLE_POINTER_STATE state{};
  // This read also marks the image as a pointer reader. From here on the script waits for each
  // event to be taken, so the five can't merge.
  EXPECT_EQ(p->GetState(p, &state), EFI_NOT_READY);  // the first event comes while the image idles
  for (const Want& w : wants) {
    EFI_STATUS s = EFI_NOT_READY;
    // Bounded, so a lost event fails the assertion below.
    for (int i = 0; i < 100 && s == EFI_NOT_READY; ++i) {
      st->BootServices->Stall(50);
      s = p->GetState(p, &state);
    }
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(state.RelativeMovementX, w.x);
    EXPECT_EQ(state.RelativeMovementY, w.y);
    EXPECT_EQ(state.LeftButton, w.left);
    EXPECT_EQ(state.RightButton, w.right);
    EXPECT_EQ(p->GetState(p, &state), EFI_NOT_READY);
  }
  // Two events with no read between them merge into one report: 3 + 4 = 7 across and 0 + 2 = 2
  // down.
  ConsoleKeyboard().PushPointer(PointerStep{3, 0});
  ConsoleKeyboard().PushPointer(PointerStep{4, 2});
  ASSERT_EQ(p->GetState(p, &state), EFI_SUCCESS);
  EXPECT_EQ(state.RelativeMovementX, 7);
  EXPECT_EQ(state.RelativeMovementY, 2);
  EXPECT_EQ(p->GetState(p, nullptr), EFI_INVALID_PARAMETER);
  bool off = CatchPowerOff([&] {
    EFI_INPUT_KEY key;
    // Only the power-off ends this loop. Both reads find nothing and renew the demand, while Stall
    // lets the idle hook run.
    for (;;) {
      st->ConIn->ReadKeyStroke(st->ConIn, &key);
      p->GetState(p, &state);
      st->BootServices->Stall(50);
    }
  });
  ASSERT_TRUE(off);
  EXPECT_EQ(LastPowerOff().why, "key script used up");
}

}  // namespace
}  // namespace emu
