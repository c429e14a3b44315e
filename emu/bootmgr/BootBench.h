// Bench services the boot manager's tests watch it through: a driver-stage status-code
// protocol that records every report with its extended data, and a variable write lock whose
// requests bind only once the test ends the driver stage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Protocol/StatusCode.h"

namespace emu {

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  EFI_GUID callerId;  // zero when none was given
  bool hasData;
  EFI_GUID dataType;
  std::string data;  // the bytes after the extended-data header
};

// Installs EFI_STATUS_CODE_PROTOCOL (call after each Boot); forgets earlier reports.
void InstallStatusCodeRecorder();
const std::vector<StatusCodeReport>& StatusCodeReports();

// Installs VARIABLE_WRITE_LOCK_PROTOCOL (after each Boot). Requests are recorded; they take
// effect at EndOfDriverStage, after which the named variables refuse writes. A request after
// that point is refused with EFI_ACCESS_DENIED, as the platform's lock does.
void InstallVariableWriteLock();
void EndOfDriverStage();
const std::vector<std::u16string>& VariableLockRequests();

}  // namespace emu

#include <functional>

namespace emu {

// The DXE services table in the configuration table (call after each Boot), with Dispatch
// starting what tests queued: each call starts every queued driver and answers EFI_SUCCESS,
// or EFI_NOT_FOUND when the queue was empty. The GCD slots are not served.
void InstallDxeServices();
void QueueDispatch(const std::function<void()>& driver);
// Dispatch calls so far, and the TPL of each.
const std::vector<EFI_TPL>& DispatchCalls();

}  // namespace emu
