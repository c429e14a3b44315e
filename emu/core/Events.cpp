// Task priority levels, events, timers and the machine's clock (virtual or host time).
//
// Functions on the path from a wait to an image's notify function hold no objects with
// destructors: PowerOff and Exit leave through longjmp.
#include <time.h>

#include <algorithm>

#include "emu/core/internal/State.h"

namespace emu {
namespace core {
namespace {

constexpr uint64_t kTickNs = 1'000'000;       // a zero-period timer fires once per tick
constexpr uint64_t kIdleStepNs = 1'000'000;   // virtual time a busy-but-unsignalled wait moves
constexpr uint64_t kRealSleepNs = 1'000'000;  // longest nap of a real-time wait
constexpr uint64_t kSeededStepNs = 20'000;    // the seeded clock's steps are below this

uint64_t HostNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ULL + uint64_t(ts.tv_nsec);
}

bool Virtual() { return g->config.time == TimeMode::Virtual; }

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

Event* ToEvent(EFI_EVENT e) {
  auto* ev = static_cast<Event*>(e);
  return ev && g->events.Find(ev) ? ev : nullptr;
}

void Queue(Event* e) {
  if (e->queued) return;
  e->queued = true;
  g->queue[e->tpl].push_back(e);
  g->queuedLevels |= 1u << e->tpl;
}

void Unqueue(Event* e) {
  if (!e->queued) return;
  auto& q = g->queue[e->tpl];
  q.erase(std::find(q.begin(), q.end(), e));
  if (q.empty()) g->queuedLevels &= ~(1u << e->tpl);
  e->queued = false;
}

// Runs every queued notify function above floor, highest level first, FIFO within a level,
// each at its own level; leaves the level at floor.
void DispatchAbove(EFI_TPL floor) {
  for (;;) {
    const uint32_t above = g->queuedLevels & ~((2u << floor) - 1);
    if (!above) break;
    const EFI_TPL level = 31 - __builtin_clz(above);
    auto& q = g->queue[level];
    Event* e = q.front();
    q.pop_front();
    if (q.empty()) g->queuedLevels &= ~(1u << level);
    e->queued = false;
    if (e->type & EVT_NOTIFY_SIGNAL) e->signaled = false;
    g->tpl = level;
    e->notify(e, e->context);
    if (g->tpl != level) {
      RuleBroken("TPL not restored", "a notify function of TPL %llu returned at TPL %llu",
                 static_cast<unsigned long long>(level), static_cast<unsigned long long>(g->tpl));
    }
  }
  g->tpl = floor;
}

void SignalOne(Event* e) {
  if (e->signaled) return;
  e->signaled = true;
  ++g->activity;
  if (e->type & EVT_NOTIFY_SIGNAL) Queue(e);
}

void Signal(Event* e) {
  if (e->hasGroup) {
    const EFI_GUID group = e->group;
    for (auto& [seq, member] : g->eventOrder)
      if (member->hasGroup && member->group == group) SignalOne(member);
  } else {
    SignalOne(e);
  }
  DispatchAbove(g->tpl);
}

void Disarm(Event* e) {
  if (!e->timerArmed) return;
  e->timerArmed = false;
  g->timers.erase(std::find(g->timers.begin(), g->timers.end(), e));
}

// The earliest armed timer, or nullptr.
Event* EarliestTimer() {
  Event* best = nullptr;
  for (Event* e : g->timers)
    if (!best || e->deadline < best->deadline) best = e;
  return best;
}

void Fire(Event* e) {
  if (e->period)
    e->deadline = SaturatingAdd(e->deadline, e->period);
  else
    Disarm(e);
  Signal(e);
}

[[noreturn]] void WatchdogExpired() {
  g->watchdogArmed = false;
  PowerOffRecord r;
  r.reset = true;
  r.resetType = EfiResetCold;
  r.resetStatus = EFI_TIMEOUT;
  r.why = "watchdog timer expired";
  PowerOff(r);
}

// Fires, in deadline order, every timer due at or before `until`, moving virtual time to each
// deadline as it goes; then virtual time is `until`.
void RunTimersUntil(uint64_t until) {
  for (;;) {
    Event* e = EarliestTimer();
    const bool watchdogFirst =
        Virtual() && g->watchdogArmed && g->watchdogDeadline <= until && (!e || g->watchdogDeadline <= e->deadline);
    if (watchdogFirst) {
      g->virtualNs = std::max(g->virtualNs, g->watchdogDeadline);
      WatchdogExpired();
    }
    if (!e || e->deadline > until) break;
    if (Virtual()) g->virtualNs = std::max(g->virtualNs, e->deadline);
    Fire(e);
  }
  if (Virtual()) g->virtualNs = std::max(g->virtualNs, until);
}

bool ValidEventType(UINT32 type) {
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return true;
  if (type & ~(EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) return false;
  return (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
}

// One pass over the events a caller waits for: the index of a signalled one (its signal
// consumed), or a status for a bad list.
EFI_STATUS ScanEvents(UINTN n, EFI_EVENT* events, UINTN* index, bool* found) {
  *found = false;
  for (UINTN i = 0; i < n; ++i) {
    Event* e = ToEvent(events[i]);
    if (!e || (e->type & EVT_NOTIFY_SIGNAL)) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
      Queue(e);
      DispatchAbove(g->tpl);
      if (!ToEvent(events[i])) {  // its notify function closed it
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
    }
    if (e->signaled) {
      e->signaled = false;
      *index = i;
      *found = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

bool ValidEvent(EFI_EVENT e) { return ToEvent(e) != nullptr; }

void SignalQuietly(EFI_EVENT ev) {
  Event* e = ToEvent(ev);
  if (!e) return;
  if (!e->hasGroup) return SignalOne(e);
  for (auto& [seq, member] : g->eventOrder)
    if (member->hasGroup && member->group == e->group) SignalOne(member);
}

void DispatchPending() { DispatchAbove(g->tpl); }

void SignalGroup(const EFI_GUID& group) {
  for (auto& [seq, e] : g->eventOrder)
    if (e->hasGroup && e->group == group) SignalOne(e);
  DispatchAbove(g->tpl);
}

namespace {
[[gnu::always_inline]] inline bool ClockRuns() { return !g->timers.empty() || g->watchdogArmed; }

[[gnu::always_inline]] inline void RunIdleHooksHere() {
  // By index: a hook may add or remove hooks, or end the boot.
  for (size_t i = 0; i < gIdleHooks.size(); ++i)
    if (gIdleHooks[i].hook) gIdleHooks[i].hook(gIdleHooks[i].context);
}
}  // namespace

void PollClock() {
  if (ClockRuns()) RunTimersUntil(NowNs());
}

void RunIdleHooks() { RunIdleHooksHere(); }

size_t EventsOwnedBy(EFI_HANDLE image) {
  size_t n = 0;
  g->events.ForEach([&](void* e, bool) { n += static_cast<Event*>(e)->owner == image; });
  return n;
}

void DestroyEvents() {
  g->events.ForEach([](void* e, bool) { delete static_cast<Event*>(e); });
  g->events.Clear();
  ++g->eventsClosed;
  g->eventOrder.clear();
  g->timers.clear();
  for (auto& q : g->queue) q.clear();
  g->queuedLevels = 0;
}

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  EnterService("RaiseTPL", TPL_HIGH_LEVEL, ServiceKind::Boot);
  return RaiseTplImpl(NewTpl);
}

VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  EnterService("RestoreTPL", TPL_HIGH_LEVEL, ServiceKind::Boot);
  RestoreTplImpl(OldTpl);
}

EFI_TPL RaiseTplImpl(EFI_TPL NewTpl) {
  const EFI_TPL old = g->tpl;
  if (NewTpl < old || NewTpl > TPL_HIGH_LEVEL) {
    RuleBroken("RaiseTPL below the current TPL", "RaiseTPL(%llu) at TPL %llu ignored",
               static_cast<unsigned long long>(NewTpl), static_cast<unsigned long long>(old));
    return old;
  }
  g->tpl = NewTpl;
  return old;
}

void RestoreTplImpl(EFI_TPL OldTpl) {
  if (OldTpl > g->tpl) {
    RuleBroken("RestoreTPL above the current TPL", "RestoreTPL(%llu) at TPL %llu ignored",
               static_cast<unsigned long long>(OldTpl), static_cast<unsigned long long>(g->tpl));
    return;
  }
  DispatchAbove(OldTpl);
  if (OldTpl < TPL_HIGH_LEVEL) PollClock();
}

namespace {
EFI_STATUS NewEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                    const EFI_GUID* EventGroup, EFI_EVENT* EventOut) {
  if (!EventOut || !ValidEventType(Type)) return EFI_INVALID_PARAMETER;
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (!NotifyFunction || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID* group = EventGroup;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (EventGroup) return EFI_INVALID_PARAMETER;
    group = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES
                                                  : &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  }
  auto* e = new Event;
  e->seq = ++g->eventSeq;
  e->type = Type;
  e->tpl = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) ? NotifyTpl : 0;
  e->notify = NotifyFunction;
  e->context = const_cast<VOID*>(NotifyContext);
  if (group) {
    e->hasGroup = true;
    e->group = *group;
  }
  e->owner = CallerAccount();
  g->events.Insert(e, true);
  g->eventOrder[e->seq] = e;
  *EventOut = e;
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* EventOut) {
  EnterService("CreateEventEx", TPL_NOTIFY, ServiceKind::Boot);
  const CallerScope caller(__builtin_return_address(0));
  return NewEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, EventOut);
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                              EFI_EVENT* EventOut) {
  EnterService("CreateEvent", TPL_NOTIFY, ServiceKind::Boot);
  const CallerScope caller(__builtin_return_address(0));
  return NewEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, EventOut);
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT EventIn) {
  EnterService("CloseEvent", TPL_NOTIFY, ServiceKind::Boot);
  Event* e = ToEvent(EventIn);
  if (!e) return EFI_INVALID_PARAMETER;
  Unqueue(e);
  Disarm(e);
  ForgetRegistrationsOf(e);
  g->events.Erase(e);
  ++g->eventsClosed;
  g->eventOrder.erase(e->seq);
  delete e;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT EventIn) {
  EnterService("SignalEvent", TPL_HIGH_LEVEL, ServiceKind::Boot);
  Event* e = ToEvent(EventIn);
  if (!e) return EFI_INVALID_PARAMETER;
  Signal(e);
  return EFI_SUCCESS;
}

namespace {
// CheckEvent past its common case: the clock to move, a wait notify to run or a device to hear.
__attribute__((noinline)) EFI_STATUS EFIAPI CheckEventPolling(Event* e, EFI_EVENT EventIn) {
  // What runs below (notify functions, device hooks) may close it; while no event at all has
  // been closed since this look-up, it is still open.
  const uint64_t closes = g->eventsClosed;
  auto open = [&] { return g->eventsClosed == closes || ToEvent(EventIn) != nullptr; };
  if (ClockRuns()) PollClock();
  for (int pass = 0; pass < 2; ++pass) {
    if (!open()) return EFI_INVALID_PARAMETER;  // closed by a notify function or hook
    if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
      Queue(e);
      DispatchAbove(g->tpl);
      if (!open()) return EFI_INVALID_PARAMETER;  // its notify function closed it
    }
    if (e->signaled) {
      e->signaled = false;
      return EFI_SUCCESS;
    }
    // A polling loop is a wait: give the devices their turn once.
    if (pass == 0) RunIdleHooksHere();
  }
  return EFI_NOT_READY;
}

[[gnu::always_inline]] inline bool IdleHooksQuiet() { return gAwakeIdleHooks == 0; }
}  // namespace

// The common case stays in line, with no host-convention call: no clock, no wait notify, every
// device quiet; the answer is then the event's own state.
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT EventIn) {
  EnterServiceInline<true>("CheckEvent", TPL_HIGH_LEVEL - 1, ServiceKind::Boot);
  Event* e = ToEvent(EventIn);
  if (!e || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!ClockRuns()) {
    if (e->signaled) {
      e->signaled = false;
      return EFI_SUCCESS;
    }
    if (!(e->type & EVT_NOTIFY_WAIT) && IdleHooksQuiet()) return EFI_NOT_READY;
  }
  return CheckEventPolling(e, EventIn);
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Events, UINTN* Index) {
  EnterService("WaitForEvent", TPL_APPLICATION, ServiceKind::Boot);
  if (!NumberOfEvents || !Events || !Index) return EFI_INVALID_PARAMETER;
  if (g->tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  bool found = false;
  for (;;) {
    PollClock();
    EFI_STATUS s = ScanEvents(NumberOfEvents, Events, Index, &found);
    if (EFI_ERROR(s) || found) return s;
    const uint64_t before = g->activity;
    RunIdleHooks();
    s = ScanEvents(NumberOfEvents, Events, Index, &found);
    if (EFI_ERROR(s) || found) return s;
    if (!Virtual()) {
      uint64_t nap = kRealSleepNs;
      if (Event* t = EarliestTimer()) {
        const uint64_t now = NowNs();
        nap = t->deadline <= now ? 0 : std::min(nap, t->deadline - now);
      }
      if (nap) {
        timespec ts{0, long(nap)};
        nanosleep(&ts, nullptr);
      }
      continue;
    }
    if (g->activity != before) {
      AdvanceTime(kIdleStepNs);
      continue;
    }
    // Nothing signalled and the devices had nothing to say: the next timer is the next thing
    // that can happen. Without one the machine would wait forever; end the boot instead (a
    // pending watchdog alone does not count: it would only confirm the hang).
    if (Event* t = EarliestTimer()) {
      RunTimersUntil(std::max(t->deadline, g->virtualNs));
      continue;
    }
    PowerOffRecord r;
    r.why = "idle";
    PowerOff(r);
  }
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT EventIn, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EnterService("SetTimer", TPL_HIGH_LEVEL - 1, ServiceKind::Boot);
  Event* e = ToEvent(EventIn);
  if (!e || !(e->type & EVT_TIMER) || Type > TimerRelative) return EFI_INVALID_PARAMETER;
  Disarm(e);
  if (Type == TimerCancel) return EFI_SUCCESS;
  const uint64_t ns = SaturatingMul(TriggerTime, 100);
  e->period = Type == TimerPeriodic ? (ns ? ns : kTickNs) : 0;
  e->deadline = SaturatingAdd(NowNs(), Type == TimerPeriodic ? e->period : ns);
  e->timerArmed = true;
  g->timers.push_back(e);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  EnterService("Stall", TPL_HIGH_LEVEL, ServiceKind::Boot);
  const uint64_t ns = SaturatingMul(Microseconds, 1000);
  RunIdleHooks();
  if (Virtual()) {
    AdvanceTime(ns);
    return EFI_SUCCESS;
  }
  const uint64_t until = SaturatingAdd(NowNs(), ns);
  for (uint64_t now = NowNs(); now < until; now = NowNs()) {
    const uint64_t nap = std::min(until - now, kRealSleepNs);
    timespec ts{0, long(nap)};
    nanosleep(&ts, nullptr);
    PollClock();
    if (NowNs() < until) RunIdleHooks();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, const CHAR16* WatchdogData) {
  EnterService("SetWatchdogTimer", TPL_CALLBACK, ServiceKind::Boot);
  if (DataSize && !WatchdogData) return EFI_INVALID_PARAMETER;
  g->watchdogCode = WatchdogCode;
  g->watchdogData.clear();
  for (UINTN i = 0; i < DataSize / 2 && WatchdogData[i]; ++i) g->watchdogData.push_back(WatchdogData[i]);
  g->watchdogArmed = Timeout != 0;
  g->watchdogDeadline = SaturatingAdd(NowNs(), SaturatingMul(Timeout, 1'000'000'000ULL));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count) {
  EnterService("GetNextMonotonicCount", TPL_HIGH_LEVEL, ServiceKind::Boot);
  if (!Count) return EFI_INVALID_PARAMETER;
  if (gRuntimeDevice == nullptr) {
    *Count = g->monotonic++;
    return EFI_SUCCESS;
  }
  // The low half counts this boot's calls; the high half is the stored count, which moves on
  // at every boot and whenever the low half wraps.
  const uint32_t low = uint32_t(g->monotonic);
  *Count = uint64_t(gRuntimeDevice->highMonotonicCount()) << 32 | low;
  if (low == 0xFFFFFFFFu) {
    UINT32 high = 0;
    g->rt.GetNextHighMonotonicCount(&high);
  }
  g->monotonic = uint32_t(low + 1);
  return EFI_SUCCESS;
}

}  // namespace core

using namespace core;

// The rules and the clock, for a call that needs more than the counting.
__attribute__((noinline)) void core::EnterServiceChecked(const char* service, EFI_TPL ceiling, ServiceKind kind) {
  if (g->bootServicesExited && !g->inExitNotify && kind != ServiceKind::Runtime)
    RuleBroken("call after ExitBootServices", "%s called after ExitBootServices", service);
  if (g->inExitNotify && kind == ServiceKind::Allocation)
    RuleBroken("allocation during ExitBootServices", "%s called by an exit-boot-services notify function", service);
  if (g->tpl > ceiling)
    RuleBroken("TPL ceiling", "%s called at TPL %llu, above its ceiling %llu", service,
               static_cast<unsigned long long>(g->tpl), static_cast<unsigned long long>(ceiling));
  if (g->bootServicesExited) return;
  // The timer interrupt: a due timer fires now, its notify function running if its level is above
  // the caller's. The seeded clock moves first by a step of its own.
  if (g->timerSeed && Virtual()) {
    uint64_t x = g->timerSeed;
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    g->timerSeed = x;
    RunTimersUntil(SaturatingAdd(g->virtualNs, x % kSeededStepNs));
    return;
  }
  PollClock();
}

__attribute__((noinline)) void EFIAPI core::EnterServiceCheckedFromEfi(const char* service, EFI_TPL ceiling,
                                                                      ServiceKind kind) {
  EnterServiceChecked(service, ceiling, kind);
}

void EnterService(const char* service, EFI_TPL ceiling, ServiceKind kind) {
  EnterServiceInline(service, ceiling, kind);
}

EFI_HANDLE EnterServiceFor(const char* service, EFI_TPL ceiling, const void* caller) {
  if (!g) return nullptr;
  EnterServiceInline(service, ceiling, ServiceKind::Protocol);
  return ImageOfCodeImpl(caller);
}

uint64_t ServiceCalls() { return g ? g->serviceCalls : 0; }

uint64_t NowNs() {
  if (!g) return 0;
  return Virtual() ? g->virtualNs : HostNs() - g->realBaseNs;
}

void AdvanceTime(uint64_t ns) {
  if (!g) return;
  if (Virtual()) {
    RunTimersUntil(SaturatingAdd(g->virtualNs, ns));
    return;
  }
  timespec ts{time_t(ns / 1'000'000'000ULL), long(ns % 1'000'000'000ULL)};
  nanosleep(&ts, nullptr);
  PollClock();
}

void core::CountAwakeIdleHooks() {
  size_t n = 0;
  for (const IdleEntry& h : gIdleHooks) n += h.hook && !h.quiet;
  gAwakeIdleHooks = n;
}

int AddIdleHook(IdleHook hook, void* context) {
  static int nextId = 0;
  const int id = ++nextId;
  gIdleHooks.push_back({id, hook, context});
  CountAwakeIdleHooks();
  return id;
}

void SetIdleHookQuiet(int id, bool quiet) {
  for (auto& h : gIdleHooks)
    if (h.id == id) h.quiet = quiet;
  CountAwakeIdleHooks();
}

void RemoveIdleHook(int id) {
  // Cleared, not erased: the hook list may be being walked right now.
  for (auto& h : gIdleHooks)
    if (h.id == id) h.hook = nullptr;
  CountAwakeIdleHooks();
}

}  // namespace emu
