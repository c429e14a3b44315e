/*
 * Feeds an image's keyboard and pointer reads from a key script or a terminal. The protocol entry
 * points check their arguments and pass on to the ConsoleInput that owns the record. Keys enter
 * through Push, which queues them and calls matching notifications, and leave through Read;
 * pointer movement is summed until GetPointerState takes it. Idle, run by the machine's idle hook,
 * delivers the input, moves virtual time and finally switches the machine off. Reads and waits
 * that find nothing call NoteDemand, whose times let Idle tell a waiting image from a busy one.
 * Start has to run on a booted machine first.
 */
#include "emu/console/Input.h"

#include <algorithm>

#include "emu/core/Machine.h"

namespace emu {
namespace {

constexpr uint64_t kMs = 1'000'000ULL;
// Virtual time given to a waiting image per idle call while the script makes it wait.
constexpr uint64_t kIdleStepNs = 10 * kMs;

// The cast relies on protocol being the first member of each record, so that the pointer an image
// holds is also the record's address. Another member in front of it would break every call.
ConsoleInput* OwnerOf(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This) { return reinterpret_cast<TextInRecord*>(This)->owner; }
ConsoleInput* OwnerOf(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This) {
  return reinterpret_cast<TextInExRecord*>(This)->owner;
}

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN) {
  EnterService("SimpleTextIn.Reset", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  OwnerOf(This)->Reset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  EnterService("SimpleTextIn.ReadKeyStroke", TPL_CALLBACK);
  if (!This || !Key) return EFI_INVALID_PARAMETER;
  // A local takes the result because Read fills in the shift and toggle state even when it returns
  // EFI_NOT_READY; the caller's Key changes only when a key was there.
  EFI_KEY_DATA data{};
  EFI_STATUS status = OwnerOf(This)->Read(&data);
  if (status == EFI_SUCCESS) *Key = data.Key;
  return status;
}

EFI_STATUS EFIAPI ExReset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, BOOLEAN) {
  EnterService("SimpleTextInEx.Reset", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  OwnerOf(This)->Reset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExRead(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData) {
  EnterService("SimpleTextInEx.ReadKeyStrokeEx", TPL_CALLBACK);
  if (!This || !KeyData) return EFI_INVALID_PARAMETER;
  return OwnerOf(This)->Read(KeyData);
}

EFI_STATUS EFIAPI ExSetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_TOGGLE_STATE* KeyToggleState) {
  EnterService("SimpleTextInEx.SetState", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  return OwnerOf(This)->SetState(KeyToggleState);
}

EFI_STATUS EFIAPI ExRegister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData,
                             EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction, VOID** NotifyHandle) {
  EnterService("SimpleTextInEx.RegisterKeyNotify", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  return OwnerOf(This)->Register(KeyData, KeyNotificationFunction, NotifyHandle);
}

EFI_STATUS EFIAPI ExUnregister(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, VOID* NotificationHandle) {
  EnterService("SimpleTextInEx.UnregisterKeyNotify", TPL_CALLBACK);
  if (!This) return EFI_INVALID_PARAMETER;
  return OwnerOf(This)->Unregister(NotificationHandle);
}

EFI_STATUS EFIAPI PointerReset(EFI_SIMPLE_POINTER_PROTOCOL* This, BOOLEAN) {
  EnterService("SimplePointer.Reset", TPL_NOTIFY);
  if (!This) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_POINTER_STATE drop{};
  // Takes one report and drops it, so pending movement goes but the button positions stay. Being a
  // read, it also sets pointerReader_ and counts as demand when nothing was pending.
  reinterpret_cast<PointerRecord*>(This)->owner->GetPointerState(&drop);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PointerGetState(EFI_SIMPLE_POINTER_PROTOCOL* This, EFI_SIMPLE_POINTER_STATE* State) {
  EnterService("SimplePointer.GetState", TPL_NOTIFY);
  if (!This || !State) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<PointerRecord*>(This)->owner->GetPointerState(State);
}

VOID EFIAPI OnWaitForPointer(EFI_EVENT Event, VOID* Context) {
  static_cast<ConsoleInput*>(Context)->PointerWaitNotify(Event);
}

VOID EFIAPI OnWaitForKey(EFI_EVENT Event, VOID* Context) { static_cast<ConsoleInput*>(Context)->WaitNotify(Event); }

}  // namespace

// Not symmetric: the valid bits of registered alone decide whether states are compared. A
// registration for x with shift state 0 matches Alt-x, but one for Alt-x marked valid does not
// match a plain x.
bool KeyMatches(const EFI_KEY_DATA& registered, const EFI_KEY_DATA& arrived) {
  if (registered.Key.ScanCode != arrived.Key.ScanCode || registered.Key.UnicodeChar != arrived.Key.UnicodeChar)
    return false;
  // The whole word is compared, so a registration for the left Ctrl key does not match the right
  // one.
  if ((registered.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) &&
      registered.KeyState.KeyShiftState != arrived.KeyState.KeyShiftState)
    return false;
  if ((registered.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) &&
      registered.KeyState.KeyToggleState != arrived.KeyState.KeyToggleState)
    return false;
  return true;
}

// Events and hook receive this as their context, so the object must stay at its address until
// Stop. Each failure closes the events created before it, and the hook comes last, so a failed
// Start leaves idleHook_ at -1.
EFI_STATUS ConsoleInput::Start(bool virtualTime) {
  virtual_ = virtualTime;
  in_.owner = this;
  inEx_.owner = this;
  in_.protocol.Reset = InReset;
  in_.protocol.ReadKeyStroke = InRead;
  inEx_.protocol.Reset = ExReset;
  inEx_.protocol.ReadKeyStrokeEx = ExRead;
  inEx_.protocol.SetState = ExSetState;
  inEx_.protocol.RegisterKeyNotify = ExRegister;
  inEx_.protocol.UnregisterKeyNotify = ExUnregister;
  EFI_BOOT_SERVICES* bs = BootServices();
  // A wait event's notification runs when an image checks or waits on it while unsignalled, so
  // WaitNotify is asked each time and signals only if a key is queued.
  EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, OnWaitForKey, this, &in_.protocol.WaitForKey);
  if (EFI_ERROR(status)) return status;
  status = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, OnWaitForKey, this, &inEx_.protocol.WaitForKeyEx);
  if (EFI_ERROR(status)) {
    bs->CloseEvent(in_.protocol.WaitForKey);
    in_.protocol.WaitForKey = nullptr;
    return status;
  }
  pointer_.owner = this;
  pointer_.protocol.Reset = PointerReset;
  pointer_.protocol.GetState = PointerGetState;
  pointer_.protocol.Mode = &pointerMode_;
  status = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, OnWaitForPointer, this, &pointer_.protocol.WaitForInput);
  if (EFI_ERROR(status)) {
    bs->CloseEvent(in_.protocol.WaitForKey);
    bs->CloseEvent(inEx_.protocol.WaitForKeyEx);
    in_.protocol.WaitForKey = nullptr;
    inEx_.protocol.WaitForKeyEx = nullptr;
    return status;
  }
  // The first script step's delay counts from here.
  lastDeliveryNs_ = NowNs();
  idleHook_ = AddIdleHook(OnIdle, this);
  return EFI_SUCCESS;
}

// The hook goes first so that Idle can't run on a half-stopped object. With idleHook_ at -1 and
// the events null, a second Stop does nothing more.
void ConsoleInput::Stop() {
  if (idleHook_ >= 0) RemoveIdleHook(idleHook_);
  idleHook_ = -1;
  if (Booted()) {
    // The events belong to a machine that may already be gone; close them only while it runs.
    if (in_.protocol.WaitForKey) BootServices()->CloseEvent(in_.protocol.WaitForKey);
    if (inEx_.protocol.WaitForKeyEx) BootServices()->CloseEvent(inEx_.protocol.WaitForKeyEx);
    if (pointer_.protocol.WaitForInput) BootServices()->CloseEvent(pointer_.protocol.WaitForInput);
  }
  pointer_.protocol.WaitForInput = nullptr;
  in_.protocol.WaitForKey = nullptr;
  inEx_.protocol.WaitForKeyEx = nullptr;
  notifies_.clear();
  queue_.clear();
}

void ConsoleInput::SetScript(std::vector<KeyStep> steps) {
  script_ = std::move(steps);
  // lastDeliveryNs_ is kept, so the first delay of the new script counts from the last delivery,
  // not from this call. If that was long ago, the step is due at once.
  next_ = 0;
  Wake();
}

void ConsoleInput::Push(const EFI_KEY_DATA& arrived) {
  EFI_KEY_DATA key = arrived;
  // Overwrites whatever toggle state the key came with; a later SetState does not change keys
  // already queued.
  key.KeyState.KeyToggleState = EFI_TOGGLE_STATE_VALID | toggles_;
  queue_.push_back(key);
  waiting_ = false;
  // A notification may register or unregister others: walk a snapshot.
  std::vector<Notify> snapshot;
  // Copies the entries, not the pointers, since Unregister frees the Notify. An entry removed by
  // an earlier callback is therefore still called for this key, and one added during the walk is
  // not.
  for (const auto& n : notifies_) snapshot.push_back(*n);
  for (const Notify& n : snapshot) {
    if (KeyMatches(n.key, key)) {
      // Each callback gets its own copy, so changes it makes reach neither the queue nor the next
      // callback.
      EFI_KEY_DATA copy = key;
      n.fn(&copy);
    }
  }
}

EFI_STATUS ConsoleInput::Read(EFI_KEY_DATA* key) {
  if (queue_.empty()) {
    NoteDemand();
    // Without a key the caller still learns the current state; no modifier is held between keys.
    key->KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;
    key->KeyState.KeyToggleState = EFI_TOGGLE_STATE_VALID | toggles_;
    return EFI_NOT_READY;
  }
  *key = queue_.front();
  queue_.pop_front();
  return EFI_SUCCESS;
}

// Drops only the keys already queued; script position, toggles and registrations stay.
void ConsoleInput::Reset() { queue_.clear(); }

void ConsoleInput::PushPointer(const PointerStep& step) {
  pointerX_ += step.dx;
  pointerY_ += step.dy;
  // A negative button value leaves that button as it was, 0 releases it and a positive one presses
  // it.
  if (step.left >= 0) pointerLeft_ = step.left != 0;
  if (step.right >= 0) pointerRight_ = step.right != 0;
  pointerChanged_ = true;
  waiting_ = false;
}

EFI_STATUS ConsoleInput::GetPointerState(EFI_SIMPLE_POINTER_STATE* state) {
  // Set even when there is nothing to report: from now on Idle holds further script steps back
  // until the pending pointer event is taken.
  pointerReader_ = true;
  if (!pointerChanged_) {
    NoteDemand();
    return EFI_NOT_READY;
  }
  // Movement beyond what one report holds stays for the next.
  auto take = [](int64_t* acc) {
    // With 3,000,000,000 counts pending, this report carries 2,147,483,647 and 852,516,353 remain,
    // which keeps pointerChanged_ set for another read.
    int64_t v = std::clamp<int64_t>(*acc, INT32_MIN, INT32_MAX);
    *acc -= v;
    return int32_t(v);
  };
  *state = EFI_SIMPLE_POINTER_STATE{};
  state->RelativeMovementX = take(&pointerX_);
  state->RelativeMovementY = take(&pointerY_);
  state->LeftButton = pointerLeft_;
  state->RightButton = pointerRight_;
  pointerChanged_ = pointerX_ != 0 || pointerY_ != 0;
  return EFI_SUCCESS;
}

void ConsoleInput::PointerWaitNotify(EFI_EVENT event) {
  if (pointerChanged_)
    BootServices()->SignalEvent(event);
  else
    NoteDemand();
}

EFI_STATUS ConsoleInput::SetState(EFI_KEY_TOGGLE_STATE* state) {
  if (!state) return EFI_INVALID_PARAMETER;
  if (!(*state & EFI_TOGGLE_STATE_VALID)) return EFI_UNSUPPORTED;
  // The valid bit is left out of toggles_ because Push and Read add it themselves.
  toggles_ = EFI_KEY_TOGGLE_STATE(*state & (EFI_SCROLL_LOCK_ACTIVE | EFI_NUM_LOCK_ACTIVE | EFI_CAPS_LOCK_ACTIVE |
                                            EFI_KEY_STATE_EXPOSED));
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleInput::Register(const EFI_KEY_DATA* key, EFI_KEY_NOTIFY_FUNCTION fn, VOID** handle) {
  if (!key || !fn || !handle) return EFI_INVALID_PARAMETER;
  // The same key and function again gives back the first registration.
  for (const auto& n : notifies_) {
    // KeyMatches is tried both ways because one way alone would take x with any state and Alt-x
    // for the same registration.
    if (n->fn == fn && KeyMatches(n->key, *key) && KeyMatches(*key, n->key)) {
      *handle = n.get();
      return EFI_SUCCESS;
    }
  }
  // The handle is the Notify's heap address, which stays the same when the vector grows. A
  // repeated registration shares it, so one Unregister ends both.
  notifies_.push_back(std::make_unique<Notify>(Notify{*key, fn}));
  *handle = notifies_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleInput::Unregister(VOID* handle) {
  // The handle is only compared, not dereferenced, so an unknown or already removed one yields
  // EFI_INVALID_PARAMETER.
  auto it = std::find_if(notifies_.begin(), notifies_.end(), [&](const auto& n) { return n.get() == handle; });
  if (!handle || it == notifies_.end()) return EFI_INVALID_PARAMETER;
  notifies_.erase(it);
  return EFI_SUCCESS;
}

void ConsoleInput::WaitNotify(EFI_EVENT event) {
  if (!queue_.empty())
    BootServices()->SignalEvent(event);
  else
    NoteDemand();
}

// waitingSinceNs_ keeps the time of the first unanswered request, while lastDemandNs_ follows the
// latest. Push and PushPointer end the wait by clearing waiting_.
void ConsoleInput::NoteDemand() {
  uint64_t now = NowNs();
  if (!waiting_) {
    waiting_ = true;
    waitingSinceNs_ = now;
  }
  lastDemandNs_ = now;
  Wake();
}

void ConsoleInput::Wake() {
  // Before Start there is no hook yet, so a script or terminal may be set early.
  if (idleHook_ >= 0) SetIdleHookQuiet(idleHook_, false);
}

// PowerOff unwinds without destructors, so nothing it is given may live on this stack.
void ConsoleInput::SwitchOff(const char* why) {
  powerOff_ = PowerOffRecord{};
  powerOff_.happened = true;
  powerOff_.why = why;
  PowerOff(powerOff_);
}

void ConsoleInput::OnIdle(void* context) { static_cast<ConsoleInput*>(context)->Idle(); }

// One round of the idle hook. A terminal takes precedence over the script; otherwise the next due
// step is delivered, and once the script is used up the round either goes quiet or counts towards
// switching off.
void ConsoleInput::Idle() {
  if (terminal_) {
    std::vector<EFI_KEY_DATA> keys;
    // In real time the poll is also the machine's pause while it idles.
    // The poll is also the machine's pause while it idles; a person may still type, so the
    // machine is never idle.
    terminalKeys_.clear();
    terminal_->Poll(10, &terminalKeys_);
    NoteActivity();
    for (const EFI_KEY_DATA& k : terminalKeys_) {
      // SwitchOff does not return, so the escape key is never queued.
      if (k.Key.UnicodeChar == kTerminalEscapeChar) SwitchOff("Ctrl-] on the terminal");
      Push(k);
    }
    return;
  }
  // Script keys come one at a time, each when the image has taken the one before; pointer
  // events likewise once the image reads the pointer.
  if (!queue_.empty() || (pointerChanged_ && pointerReader_)) return;
  uint64_t now = NowNs();
  if (next_ < script_.size()) {
    const KeyStep& step = script_[next_];
    // Delays run from the previous delivery: after a step delivered at 2 s, a delayMs of 500 makes
    // this one due at 2.5 s.
    uint64_t due = lastDeliveryNs_ + step.delayMs * kMs;
    if (now >= due) {
      // The step is used up before it is delivered, so a notification that leads back into Idle
      // would not meet it again.
      ++next_;
      lastDeliveryNs_ = now;
      if (step.isKey) Push(step.key);
      if (step.isPointer) PushPointer(step.pointer);
    } else if (virtual_) {
      // At most 10 ms per round, cut short at the end to land on the due time: 25 ms remaining
      // pass as 10, 10 and 5.
      AdvanceTime(std::min(due - now, kIdleStepNs));
    }
    NoteActivity();
    return;
  }
  // Used up: an image that keeps waiting for a key is done. One that stopped asking (a long
  // Stall, a timer) is not waiting for a key.
  if (!waiting_ || now - lastDemandNs_ > kIdlePowerOffNs / 2) {
    // Nothing to do until an image asks for a key or a source is given: time only moves on.
    SetIdleHookQuiet(idleHook_, true);
    return;
  }
  // The limit is 2 s from the first unanswered request, about 200 rounds of 10 ms in virtual time.
  // The check above requires the latest request to be no more than 1 s old.
  if (now - waitingSinceNs_ >= kIdlePowerOffNs) SwitchOff("key script used up");
  if (virtual_) AdvanceTime(kIdleStepNs);
  NoteActivity();
}

}  // namespace emu
