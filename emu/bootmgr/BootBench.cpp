#include "emu/bootmgr/BootBench.h"

#include <cstring>

#include "emu/core/Machine.h"
#include "emu/runtime/Runtime.h"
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
    if (Data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA)) {
      RuleBroken("status code data", "ReportStatusCode: extended-data header of %u bytes", Data->HeaderSize);
      return EFI_INVALID_PARAMETER;
    }
    r.dataType = Data->Type;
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
  gLockRequests.emplace_back(VariableName);
  return EFI_SUCCESS;
}

VARIABLE_WRITE_LOCK_PROTOCOL gLock = {LockVariable};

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
  gDriverStageEnded = true;
  for (const std::u16string& name : gLockRequests) RefuseVariableWrites(name, true);
}

const std::vector<std::u16string>& VariableLockRequests() { return gLockRequests; }

}  // namespace emu
