// EFI_SHELL_PARAMETERS_PROTOCOL (UEFI Shell specification 2.2, section 2.3): the argument
// vector and standard streams a shell hands to what it runs.
#pragma once

#include "uefi/Protocol/SimpleFileSystem.h"

using SHELL_FILE_HANDLE = EFI_FILE_PROTOCOL*;

inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16** Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);
EFI_GUID_OF(EFI_SHELL_PARAMETERS_PROTOCOL, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);
