// EFI_DEBUG_SUPPORT_PROTOCOL (UEFI specification, section 18.2). Only the instruction set is
// typed; the members after it are not called by this system.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT32 IsaIa32 = 0x014C;
inline constexpr UINT32 IsaX64 = 0x8664;
inline constexpr UINT32 IsaIpf = 0x0200;
inline constexpr UINT32 IsaEbc = 0x0EBC;
inline constexpr UINT32 IsaArm = 0x01C2;
inline constexpr UINT32 IsaAArch64 = 0xAA64;

struct EFI_DEBUG_SUPPORT_PROTOCOL {
  UINT32 Isa;  // EFI_INSTRUCTION_SET_ARCHITECTURE
  VOID* GetMaximumProcessorIndex;
  VOID* RegisterPeriodicCallback;
  VOID* RegisterExceptionCallback;
  VOID* InvalidateInstructionCache;
};

inline constexpr EFI_GUID EFI_DEBUG_SUPPORT_PROTOCOL_GUID = {0x2755590c, 0x6f3c, 0x42fa, {0x9e, 0xa4, 0xa3, 0xba, 0x54, 0x3c, 0xda, 0x25}};
EFI_GUID_OF(EFI_DEBUG_SUPPORT_PROTOCOL, EFI_DEBUG_SUPPORT_PROTOCOL_GUID);
