// Per-deliverable settings of the support libraries.
//
// The libraries carry one default definition of gSupportSettings in an archive member of its
// own (DefaultSettings.cpp). A deliverable that needs other values defines the object itself in
// one of its sources:
//
//   #include "support/base/Settings.h"
//   FW_SUPPORT_SETTINGS(.AsciiLengthLimit = 1000000, .FormatAsciiSizeLimit = 256);
//
// Name every field: one left out is 0, and for AsciiLengthLimit 0 means no limit.
// Its definition then satisfies the reference and the linker never pulls the default member.
// The object is constant-initialised, so it holds its values before any code runs.
#pragma once

#include "uefi/Base.h"

struct SupportSettings {
  // Longest 8-bit text the bounded 8-bit routines, the 8-bit conversions and the print engine
  // accept, in characters; 0 means no limit.
  UINTN AsciiLengthLimit;
  // Largest buffer, in bytes, FormatAscii writes whatever size its caller passes; 0 means the
  // caller's size alone counts.
  UINTN FormatAsciiSizeLimit;
};

extern const SupportSettings gSupportSettings;

inline constexpr SupportSettings kDefaultSupportSettings = {.AsciiLengthLimit = 1000000, .FormatAsciiSizeLimit = 0};

#define FW_SUPPORT_SETTINGS(...) extern const SupportSettings gSupportSettings = {__VA_ARGS__}
