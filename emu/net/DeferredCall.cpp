// DEFERRED_CALL_PROTOCOL: a queue, run in order by DispatchCalls at each call's priority.
#include <deque>

#include "emu/core/Machine.h"
#include "emu/net/Net.h"
#include "support/net/DeferredCall.h"

namespace emu::net {

struct DeferredCallService::State {
  struct Call {
    EFI_TPL tpl;
    DEFERRED_CALL_PROCEDURE procedure;
    VOID* context;
  };
  DEFERRED_CALL_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;
  std::deque<Call> calls;
  bool strict = false;
  size_t violations = 0;
};

namespace {

// The protocol's members take no This: one service per machine.
DeferredCallService::State* gService;

EFI_STATUS EFIAPI QueueCall(EFI_TPL Tpl, DEFERRED_CALL_PROCEDURE Procedure, VOID* Context) {
  EnterService("DeferredCall.QueueCall", TPL_HIGH_LEVEL);
  if (!gService || Procedure == nullptr || Tpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  if (gService->strict && Tpl >= TPL_NOTIFY) ++gService->violations;
  gService->calls.push_back({Tpl, Procedure, Context});
  return EFI_SUCCESS;
}

// Runs, in queue order, every call whose priority is not below the caller's (a call cannot
// run beneath the priority it is dispatched from; it stays queued). Calls queued meanwhile
// run in the same dispatch. EFI_NOT_FOUND when nothing ran.
EFI_STATUS EFIAPI DispatchCalls() {
  EnterService("DeferredCall.DispatchCalls", TPL_HIGH_LEVEL);
  if (!gService) return EFI_NOT_FOUND;
  EFI_BOOT_SERVICES* bs = BootServices();
  const EFI_TPL current = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(current);
  if (gService->strict && current >= TPL_NOTIFY && !gService->calls.empty()) ++gService->violations;
  bool ran = false;
  for (size_t i = 0; gService && i < gService->calls.size();) {
    const auto call = gService->calls[i];
    if (call.tpl < current) {
      ++i;
      continue;
    }
    gService->calls.erase(gService->calls.begin() + ptrdiff_t(i));
    if (gService->strict && call.tpl >= TPL_NOTIFY) ++gService->violations;
    const EFI_TPL old = bs->RaiseTPL(call.tpl);
    {
      RunningAs owner(ImageOfCode(reinterpret_cast<const void*>(call.procedure)));
      call.procedure(call.context);
    }
    bs->RestoreTPL(old);
    ran = true;
  }
  return ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

DeferredCallService::DeferredCallService() : s_(new State()) {
  s_->protocol = DEFERRED_CALL_PROTOCOL{QueueCall, DispatchCalls};
  gService = s_.get();
  BootServices()->InstallProtocolInterface(&s_->handle, &DEFERRED_CALL_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &s_->protocol);
}

DeferredCallService::~DeferredCallService() {
  if (Booted()) BootServices()->UninstallProtocolInterface(s_->handle, &DEFERRED_CALL_PROTOCOL_GUID, &s_->protocol);
  gService = nullptr;
}

void RunDeferredCalls() {
  if (gService && !gService->calls.empty()) DispatchCalls();
}

size_t DeferredCallService::Pending() const { return s_->calls.size(); }
void DeferredCallService::SetStrict(bool strict) { s_->strict = strict; }
size_t DeferredCallService::StrictViolations() const { return s_->violations; }

}  // namespace emu::net
