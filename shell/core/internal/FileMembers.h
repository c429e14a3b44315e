// File-protocol members the shell's own file objects share: what a console, a variable or a
// pipe cannot do. Revision-1 objects fill the revision-2 slots with refusals as well.
#pragma once

#include "uefi/Protocol/SimpleFileSystem.h"

namespace filemembers {

inline EFI_STATUS EFIAPI NoOpen(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64) {
  return EFI_NOT_FOUND;
}
inline EFI_STATUS EFIAPI Quiet(EFI_FILE_PROTOCOL*) { return EFI_SUCCESS; }
inline EFI_STATUS EFIAPI NoRead(EFI_FILE_PROTOCOL*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI NoWrite(EFI_FILE_PROTOCOL*, UINTN*, const VOID*) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI NoGetPosition(EFI_FILE_PROTOCOL*, UINT64*) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI NoSetPosition(EFI_FILE_PROTOCOL*, UINT64) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI NoGetInfo(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI NoSetInfo(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) { return EFI_UNSUPPORTED; }
inline EFI_STATUS EFIAPI NoOpenEx(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64,
                                  EFI_FILE_IO_TOKEN*) {
  return EFI_UNSUPPORTED;
}
inline EFI_STATUS EFIAPI NoTokenOp(EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) { return EFI_UNSUPPORTED; }

}  // namespace filemembers
