// Which status codes the helpers of both stages report. PI puts the kind in the type's low
// byte and an error's severity in its top byte, so the kind is tested under the mask: an
// error of type 0x80000002 is an error code like any other.
#pragma once

#include "uefi/Protocol/StatusCode.h"

constexpr bool StatusCodeKindReported(EFI_STATUS_CODE_TYPE Type) {
  EFI_STATUS_CODE_TYPE kind = Type & EFI_STATUS_CODE_TYPE_MASK;
  return kind == EFI_PROGRESS_CODE || kind == EFI_ERROR_CODE || kind == EFI_DEBUG_CODE;
}
static_assert(StatusCodeKindReported(EFI_ERROR_MAJOR | EFI_ERROR_CODE) && !StatusCodeKindReported(4));
