/*
 * Gives boot manager tests three services to watch: a status-code recorder, a variable write lock
 * and a DXE services table with a driver queue. Each Install function clears its own global lists
 * and publishes a static interface; the calls made through it are then recorded for the accessors
 * to return. Lock requests are only collected until EndOfDriverStage applies them.
 */
#include "emu/bootmgr/BootBench.h"

#include <cstring>

#include "emu/core/Machine.h"
#include "emu/runtime/Runtime.h"
#include "uefi/Pi/DxeServices.h"
#include "uefi/Protocol/VariableWriteLock.h"

namespace emu {
namespace {

std::vector<StatusCodeReport> gReports;
std::vector<std::u16string> gLockRequests;
bool gDriverStageEnded = false;

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data) {
  EnterService("StatusCode.ReportStatusCode", TPL_HIGH_LEVEL);
  StatusCodeReport r{Type, Value, Instance, CallerId ? *CallerId : EFI_GUID{}, Data != nullptr, {}, {}};
  if (Data != nullptr) {
    // Such a report is refused and not recorded.
    if (Data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA)) {
      RuleBroken("status code data", "ReportStatusCode: extended-data header of %u bytes", Data->HeaderSize);
      return EFI_INVALID_PARAMETER;
    }
    r.dataType = Data->Type;
    // Starts at HeaderSize rather than at the size of the structure, so a longer header is skipped
    // whole.
    r.data.assign(reinterpret_cast<const char*>(Data) + Data->HeaderSize, Data->Size);
  }
  gReports.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS_CODE_PROTOCOL gStatusCode = {ReportStatusCode};

EFI_STATUS EFIAPI LockVariable(const VARIABLE_WRITE_LOCK_PROTOCOL* This, const CHAR16* VariableName,
                               const EFI_GUID* VendorGuid) {
  EnterService("VariableWriteLock.LockVariable", TPL_CALLBACK);
  if (This == nullptr || VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr)
    return EFI_INVALID_PARAMETER;
  if (gDriverStageEnded) return EFI_ACCESS_DENIED;
  // Only the name is kept, and a name requested twice is listed twice.
  gLockRequests.emplace_back(VariableName);
  // A read-only variable the platform sets (PlatformRecovery####) is its own to write until then.
  ClaimPlatformVariable(VariableName, true);
  return EFI_SUCCESS;
}

VARIABLE_WRITE_LOCK_PROTOCOL gLock = {LockVariable};

std::vector<std::function<void()>> gQueue;
std::vector<EFI_TPL> gDispatchCalls;
DXE_SERVICES gDxe = {};

EFI_TPL CurrentTpl() {
  BenchCalls bench;
  // RaiseTPL returns the level it replaces, which is how the current one is read; it is restored
  // at once.
  EFI_TPL tpl = BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices()->RestoreTPL(tpl);
  return tpl;
}

EFI_STATUS EFIAPI Dispatch() {
  EnterService("DxeServices.Dispatch", TPL_APPLICATION);
  // Recorded before the queue is looked at, so a call that finds nothing counts too.
  gDispatchCalls.push_back(CurrentTpl());
  if (gQueue.empty()) return EFI_NOT_FOUND;
  std::vector<std::function<void()>> queued;
  // A driver may queue another while it runs; that one lands in the emptied gQueue and waits for
  // the next Dispatch instead of growing the list being walked.
  queued.swap(gQueue);
  for (auto& driver : queued) driver();
  return EFI_SUCCESS;
}

}  // namespace

void InstallStatusCodeRecorder() {
  BenchCalls bench;
  gReports.clear();
  EFI_HANDLE h = nullptr;
  BootServices()->InstallProtocolInterface(&h, &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           &gStatusCode);
}

const std::vector<StatusCodeReport>& StatusCodeReports() { return gReports; }

void InstallVariableWriteLock() {
  BenchCalls bench;
  gLockRequests.clear();
  gDriverStageEnded = false;
  EFI_HANDLE h = nullptr;
  BootServices()->InstallProtocolInterface(&h, &VARIABLE_WRITE_LOCK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gLock);
}

void EndOfDriverStage() {
  // From here LockVariable denies requests, so the list is final when the loop applies it.
  gDriverStageEnded = true;
  for (const std::u16string& name : gLockRequests) {
    ClaimPlatformVariable(name, false);
    RefuseVariableWrites(name, true);
  }
}

const std::vector<std::u16string>& VariableLockRequests() { return gLockRequests; }

void InstallDxeServices() {
  BenchCalls bench;
  gQueue.clear();
  gDispatchCalls.clear();
  gDxe = {};
  gDxe.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  gDxe.Hdr.Revision = (1u << 16) | 70;
  gDxe.Hdr.HeaderSize = sizeof(gDxe);
  gDxe.Dispatch = Dispatch;
  // Computed last, over the finished table with its CRC32 field still 0 from the reset above.
  gDxe.Hdr.CRC32 = Crc32(&gDxe, sizeof(gDxe));
  BootServices()->InstallConfigurationTable(&DXE_SERVICES_TABLE_GUID, &gDxe);
}

void QueueDispatch(const std::function<void()>& driver) { gQueue.push_back(driver); }
const std::vector<EFI_TPL>& DispatchCalls() { return gDispatchCalls; }

}  // namespace emu
