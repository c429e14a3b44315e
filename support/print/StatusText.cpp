/*
 * Names a status by direct table lookup, errors and warnings apart; a value past the end of its
 * table gives NULL, which StatusItem turns into eight hex digits.
 */
#include "support/print/Print.h"

namespace {

// StatusTextTable: warnings by value, errors by their low bits.
constexpr const CHAR8* kWarnings[] = {
    "Success",         "Warning Unknown Glyph",    "Warning Delete Failure",
    "Warning Write Failure", "Warning Buffer Too Small", "Warning Stale Data",
};

// The position is the code, so entries can't be moved: NULL at 0 leaves an error with no code
// unnamed, and the two reserved entries keep "End of File" at 31.
constexpr const CHAR8* kErrors[] = {
    nullptr,
    "Load Error",       "Invalid Parameter",    "Unsupported",        "Bad Buffer Size",
    "Buffer Too Small", "Not Ready",            "Device Error",       "Write Protected",
    "Out of Resources", "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",    "Not Found",            "Access Denied",      "No Response",
    "No mapping",       "Time out",             "Not started",        "Already started",
    "Aborted",          "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",        "End of Media",
    "Reserved (29)",    "Reserved (30)",        "End of File",        "Invalid Language",
    "Compromised Data",
};
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == 34);

}  // namespace

const CHAR8* StatusText(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    // Only the error bit is cleared; another high bit stays and fails the bound test, giving NULL.
    EFI_STATUS code = Status & ~EFI_ERROR_BIT;
    return code < sizeof(kErrors) / sizeof(kErrors[0]) ? kErrors[code] : nullptr;
  }
  return Status < sizeof(kWarnings) / sizeof(kWarnings[0]) ? kWarnings[Status] : nullptr;
}
