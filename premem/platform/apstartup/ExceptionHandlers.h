// The boot processor's first 32 exception vectors, shared by every processor through the one
// IDT: each exception is reported on the first serial port with the registers and the image
// around the faulting instruction, then the processor stops, unless the vector was handed off
// to an earlier handler that runs before or after the report.
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/DebugSupport.h"

// The HOB whose 8-byte payload is the address of the ExceptionSetupRecord.
inline constexpr EFI_GUID EXCEPTION_SETUP_HOB_GUID = {0xb21d9148, 0x9211, 0x4d8f, {0xad, 0xd3, 0x66, 0xb1, 0x89, 0xc9, 0x2c, 0x83}};
inline constexpr UINT32 EXCEPTION_ERROR_CODE_MASK = 0x00027D00;  // vectors 8, 10-14, 17
inline constexpr UINT32 EXCEPTION_VECTORS = 32;
inline constexpr UINT32 EXCEPTION_STUB_SIZE = 15;
inline constexpr UINT32 VECTOR_NOT_HANDED_OFF = ~0u;

struct ReservedVectorEntry {
  UINT64 Lock;    // hook-after passes: 1 free, 2 held
  UINT32 ApicId;  // the processor between the two passes
  UINT32 Attribute;
  UINT64 OldHandler;
  UINT64 Frame[6];  // SS, RSP, RFLAGS, CS, RIP, error code of the first pass
  UINT8 HookAfterStub[EXCEPTION_STUB_SIZE];
};
static_assert(sizeof(ReservedVectorEntry) == 88 && offsetof(ReservedVectorEntry, HookAfterStub) == 72);

struct ExceptionSetupRecord {
  UINT64 VectorCount;
  volatile UINT64 DisplayLock;  // 1 free
  ReservedVectorEntry* ReservedVectors;
  volatile UINT32 DisplayOwner;  // APIC id of the processor printing
};

// The saved state the common entry builds, and its two private words.
struct ExceptionContext {
  EFI_SYSTEM_CONTEXT_X64 System;
  UINT64 ExceptionDataFlag;  // the chained handler gets the error code on its stack
  UINT64 OldIdtHandler;      // 0: return with IRETQ
};

// Installs the stubs (run by the module entry after the PM timer is set up).
VOID ExceptionHandlersInit();
UINT64 ExceptionStubAddress(UINT32 Vector);
// The common entry every stub jumps to, and its variant the hook-after stubs reach.
UINT64 ExceptionCommonEntryAddress();
UINT64 ExceptionHookAfterEntryAddress();

// What the handler decided: go back (to the interrupted code or the chained handler) or stop.
enum class ExceptionAction : UINT8 { Return, Stop };
ExceptionAction ExceptionDispatch(UINT64 Vector, ExceptionContext* Context);
// Called by the common entry; never returns for an exception that stops.
extern "C" VOID EFIAPI CommonExceptionHandler(UINT64 Vector, ExceptionContext* Context);

const CHAR8* ExceptionName(UINT64 Vector);
// Formats into 256 bytes and writes them to COM1, each byte after the transmitter is empty.
VOID EFIAPI SerialPrint(const CHAR8* Format, ...);

// The report of lines 1-3 (banner, error code, registers).
VOID ExceptionRegistersPrint(UINT64 Vector, const ExceptionContext* Context, UINT32 ApicId);
// The image around Rip: scanned down from Rip, no lower than Floor; names are read below
// Ceiling only.
VOID ExceptionImagePrint(UINT64 Rip, UINT64 Floor, UINT64 Ceiling);
// The range the scan may read around Rip: the memory or flash resource holding it, at most
// 16 MB below it. FALSE when Rip is in no such range.
BOOLEAN ExceptionScanWindow(UINT64 Rip, UINT64* Floor, UINT64* Ceiling);
inline constexpr UINT64 EXCEPTION_SCAN_LIMIT = 16ull << 20;
