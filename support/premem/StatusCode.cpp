// Status codes through the services' ReportStatusCode.
#include "support/premem/PreMemLib.h"
#include "support/premem/internal/Table.h"

EFI_STATUS PeiStatusCodeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  if (!StatusCodeKindReported(Type) || StatusCodeReportingEnabled() == FALSE) return EFI_UNSUPPORTED;
  return PeiStatusCodeReportEx(Type, Value, &gPreMemCallerId, nullptr);
}

EFI_STATUS PeiStatusCodeReportEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, const EFI_GUID* CallerId,
                                 const EFI_STATUS_CODE_DATA* Data) {
  premem::PeiTable t = premem::CurrentTable();
  if (!t) return EFI_NOT_READY;
  EFI_STATUS status = t->ReportStatusCode(t.Services, Type, Value, 0, CallerId, Data);
  // No listener has registered yet: the code is not lost to anyone who could act on it.
  return status == EFI_NOT_AVAILABLE_YET ? EFI_SUCCESS : status;
}
