// What the bench's test module and the test that loads it agree on.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID PEI_TEST_MODULE_FILE_GUID = {0x5e0a8d31, 0x7c42, 0x4b9e, {0x9a, 0x15, 0x3f, 0x60, 0xd2, 0x8b, 0x41, 0xc7}};
inline constexpr EFI_GUID PEI_TEST_MODULE_PPI_GUID = {0x2b7f4c90, 0xe1d3, 0x4a6f, {0x8c, 0x52, 0x97, 0x0e, 0x1a, 0xb4, 0x6d, 0x23}};
inline constexpr EFI_GUID PEI_TEST_MODULE_HOB_GUID = {0xc4913e7a, 0x5f08, 0x4d21, {0xb6, 0x7e, 0x21, 0x8a, 0xf3, 0x0c, 0x95, 0x5d}};

struct PEI_TEST_MODULE_PPI {
  UINT32 Magic;
};
inline constexpr UINT32 PEI_TEST_MODULE_MAGIC = 0x4D495050;
EFI_GUID_OF(PEI_TEST_MODULE_PPI, PEI_TEST_MODULE_PPI_GUID);

inline constexpr char PEI_TEST_MODULE_HOB_DATA[] = "built by the test module";
// The codes it reports, in order, and the one it must see refused.
inline constexpr UINT32 PEI_TEST_MODULE_PROGRESS = 0x03020000;
inline constexpr UINT32 PEI_TEST_MODULE_ERROR_TYPE = 0x80000002;  // major error
inline constexpr UINT32 PEI_TEST_MODULE_ERROR = 0x03021001;
inline constexpr UINT32 PEI_TEST_MODULE_REFUSED_TYPE = 0x00000004;
// A failed step returns PeiTestModuleStep(n).
constexpr EFI_STATUS PeiTestModuleStep(UINTN n) { return EncodeError(0x100 + n); }
