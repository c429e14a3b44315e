// Configuration tokens through PCD_TOKEN_PPI. The PPI is looked up on every call: the core's
// PPI database moves with it when permanent memory arrives.
#include "support/premem/PreMemLib.h"

PCD_TOKEN_PPI* PeiTokenPpiLocate() {
  PCD_TOKEN_PPI* ppi = nullptr;
  return PpiLocate(0, &ppi) == EFI_SUCCESS ? ppi : nullptr;
}

UINT32 PeiTokenGet32(UINTN TokenNumber) {
  PCD_TOKEN_PPI* ppi = PeiTokenPpiLocate();
  return ppi != nullptr ? ppi->Get32ByNumber(TokenNumber) : 0;
}

EFI_STATUS PeiTokenSet32(UINTN TokenNumber, UINT32 Value) {
  PCD_TOKEN_PPI* ppi = PeiTokenPpiLocate();
  return ppi != nullptr ? ppi->Set32ByNumber(TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_STATUS PeiTokenSet64(UINTN TokenNumber, UINT64 Value) {
  PCD_TOKEN_PPI* ppi = PeiTokenPpiLocate();
  return ppi != nullptr ? ppi->Set64ByNumber(TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_STATUS PeiTokenSetBool(UINTN TokenNumber, BOOLEAN Value) {
  PCD_TOKEN_PPI* ppi = PeiTokenPpiLocate();
  return ppi != nullptr ? ppi->SetBoolByNumber(TokenNumber, Value != FALSE ? TRUE : FALSE) : EFI_NOT_FOUND;
}
