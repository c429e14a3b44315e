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

// The processor state an x64 exception handler sees (UEFI debug support layout).
struct EFI_FX_SAVE_STATE_X64 {
  UINT8 Bytes[512];
};
struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  EFI_FX_SAVE_STATE_X64 FxSaveState;
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  UINT64 Gdtr[2], Idtr[2];
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520 && offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 856);
