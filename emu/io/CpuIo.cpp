/*
 * Serves CPU memory and port access through one static protocol table whose entries all lead to
 * MemAccess or IoAccess. Both take an injected failure first, then decode the width, check the
 * range and move the elements one by one through the current CpuModel. The handle and the
 * injection state are shared by the whole file. A fresh install clears pending failures, so
 * FailCpuIo2 has to come after InstallCpuIo2.
 */
#include "emu/io/CpuIo.h"

#include "emu/core/Machine.h"
#include "emu/cpu/CpuModel.h"

namespace emu {
namespace {

EFI_HANDLE gHandle = nullptr;
EFI_STATUS gFailStatus = EFI_SUCCESS;
unsigned gFailCount = 0;

// Uses up one pending failure per call. It is asked before the arguments are checked, so an
// injected status also hides a bad width or a null buffer.
bool Injected(EFI_STATUS* status) {
  if (gFailCount == 0) return false;
  --gFailCount;
  *status = gFailStatus;
  return true;
}

// Element size and the address and buffer steps of a width code (FIFO keeps the address,
// fill the buffer).
bool Decode(EFI_CPU_IO_PROTOCOL_WIDTH width, UINT32* size, bool* stepAddress, bool* stepBuffer) {
  // The low two bits of a width give the size as a power of two and the upper part gives the mode:
  // EfiCpuIoWidthFifoUint16 is 5, so 5 & 3 = 1 and the size is 2. The outputs are left unset on
  // failure.
  if (width >= EfiCpuIoWidthMaximum) return false;
  *size = 1u << (width & 3);
  *stepAddress = width < EfiCpuIoWidthFifoUint8 || width >= EfiCpuIoWidthFillUint8;
  *stepBuffer = width < EfiCpuIoWidthFillUint8;
  return true;
}

EFI_STATUS MemAccess(EFI_CPU_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count, VOID* buffer, bool write) {
  EnterService(write ? "CpuIo2.Mem.Write" : "CpuIo2.Mem.Read", TPL_HIGH_LEVEL);
  EFI_STATUS injected;
  if (Injected(&injected)) return injected;
  UINT32 size;
  bool stepAddress, stepBuffer;
  if (buffer == nullptr || !Decode(width, &size, &stepAddress, &stepBuffer)) return EFI_INVALID_PARAMETER;
  if (address % size != 0) return EFI_UNSUPPORTED;
  // Four UINT32 elements span 16 bytes when the address steps, but only 4 in FIFO mode, where each
  // access hits the same address.
  const UINT64 span = stepAddress ? UINT64(count) * size : size;
  // Testing the whole span before the loop means a refused call has moved no data and has not made
  // the model touch unmapped memory.
  if (count == 0 || !MemoryRangeMapped(address, span)) return EFI_UNSUPPORTED;
  auto* b = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const UINTN at = UINTN(address + (stepAddress ? UINT64(i) * size : 0));
    UINT8* item = b + (stepBuffer ? i * size : 0);
    if (write) {
      // Starts at zero because the copy fills only the low size bytes; memcpy also allows an
      // unaligned caller buffer.
      UINT64 v = 0;
      __builtin_memcpy(&v, item, size);
      CpuModel::Current().MemWrite(at, size, v);
    } else {
      const UINT64 v = CpuModel::Current().MemRead(at, size);
      __builtin_memcpy(item, &v, size);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS IoAccess(EFI_CPU_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count, VOID* buffer, bool write) {
  EnterService(write ? "CpuIo2.Io.Write" : "CpuIo2.Io.Read", TPL_HIGH_LEVEL);
  EFI_STATUS injected;
  if (Injected(&injected)) return injected;
  UINT32 size;
  bool stepAddress, stepBuffer;
  // Port values travel in a UINT32, so the 8-byte widths are refused as a bad parameter, not as an
  // unsupported address.
  if (buffer == nullptr || !Decode(width, &size, &stepAddress, &stepBuffer) || size == 8) return EFI_INVALID_PARAMETER;
  if (address % size != 0) return EFI_UNSUPPORTED;
  const UINT64 span = stepAddress ? UINT64(count) * size : size;
  // The first test keeps the subtraction from wrapping. At 0xFFFC one 4-byte element just fits (4
  // > 4 is false), while two stepping ones are refused (8 > 4).
  if (address > 0xFFFF || span > 0x10000 - address) return EFI_UNSUPPORTED;
  auto* b = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const UINT16 port = UINT16(address + (stepAddress ? UINT64(i) * size : 0));
    UINT8* item = b + (stepBuffer ? i * size : 0);
    if (write) {
      UINT32 v = 0;
      __builtin_memcpy(&v, item, size);
      CpuModel::Current().Out(port, size, v);
    } else {
      const UINT32 v = CpuModel::Current().In(port, size);
      __builtin_memcpy(item, &v, size);
    }
  }
  return EFI_SUCCESS;
}

EFI_CPU_IO2_PROTOCOL gProtocol = {
    {[](EFI_CPU_IO2_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n, VOID* b) EFIAPI {
       return MemAccess(w, a, n, b, false);
     },
     [](EFI_CPU_IO2_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n, VOID* b) EFIAPI {
       return MemAccess(w, a, n, b, true);
     }},
    {[](EFI_CPU_IO2_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n, VOID* b) EFIAPI {
       return IoAccess(w, a, n, b, false);
     },
     [](EFI_CPU_IO2_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH w, UINT64 a, UINTN n, VOID* b) EFIAPI {
       return IoAccess(w, a, n, b, true);
     }},
};

}  // namespace

EFI_HANDLE InstallCpuIo2() {
  if (gHandle != nullptr) return gHandle;
  gFailCount = 0;
  BenchCalls bench;
  EFI_HANDLE h = nullptr;
  if (BootServices()->InstallProtocolInterface(&h, &EFI_CPU_IO2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gProtocol) !=
      EFI_SUCCESS)
    return nullptr;
  // Set only after success, so a failed install can be tried again.
  gHandle = h;
  return h;
}

void RemoveCpuIo2() {
  if (gHandle == nullptr) return;
  BenchCalls bench;
  // The handle is forgotten even when nothing is booted; otherwise the next InstallCpuIo2 would
  // return the old one without installing anything.
  if (Booted()) BootServices()->UninstallProtocolInterface(gHandle, &EFI_CPU_IO2_PROTOCOL_GUID, &gProtocol);
  gHandle = nullptr;
  gFailCount = 0;
}

void FailCpuIo2(EFI_STATUS status, unsigned count) {
  gFailStatus = status;
  gFailCount = count;
}

}  // namespace emu
