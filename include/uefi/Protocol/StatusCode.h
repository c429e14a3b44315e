// Status codes and the driver-stage EFI_STATUS_CODE_PROTOCOL (PI specification, volume 3,
// "Status Codes"; volume 2, the status code runtime protocol).
#pragma once

#include "uefi/Base.h"

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// The low byte of a code type says what it is; the top byte carries an error's severity.
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_SEVERITY_MASK = 0xFF000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNCONTAINED = 0xA0000000;

// Header of the extended data that may follow a status code; the data comes right after it.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;  // bytes of data after the header
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

// Extended data with no particular format beyond its own GUID.
inline constexpr EFI_GUID EFI_STATUS_CODE_SPECIFIC_DATA_GUID = {0x335984bd, 0xe805, 0x409a, {0xb8, 0xf8, 0xd2, 0x7e, 0xce, 0x5f, 0xf7, 0xa6}};

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data);
};
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8);

inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {0xd2b2b828, 0x0826, 0x48a7, {0xb3, 0xdf, 0x98, 0x3c, 0x00, 0x60, 0x24, 0xf0}};
EFI_GUID_OF(EFI_STATUS_CODE_PROTOCOL, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
