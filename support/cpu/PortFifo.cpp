// Port FIFOs. An SEV guest cannot use the string instructions, whose memory operand the
// hypervisor cannot reach, so there each value moves by its own IN or OUT.
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

namespace {

// T sets the width of each port access. Count is in values, not bytes, so three UINT16 values fill
// six bytes at offsets 0, 2 and 4.
template <class T>
VOID FifoRead(UINT16 Port, UINTN Count, VOID* Buffer) {
  // The detection runs once per call, before any data moves, so a transfer never mixes the two
  // methods.
  if (SevGuestDetect() == FALSE) {
    CpuInString(Port, sizeof(T), Count, Buffer);
    return;
  }
  auto* out = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < Count; ++i, out += sizeof(T)) {
    T v;
    // The width is settled at compile time, leaving one port instruction per instantiation. The
    // port stays the same throughout, as the device hands out its next value on each read.
    if constexpr (sizeof(T) == 1)
      v = CpuIn8(Port);
    else if constexpr (sizeof(T) == 2)
      v = CpuIn16(Port);
    else
      v = CpuIn32(Port);
    __builtin_memcpy(out, &v, sizeof(T));  // the buffer need not be aligned
  }
}

// Takes the same two paths as FifoRead, with the data going from the buffer to the port.
template <class T>
VOID FifoWrite(UINT16 Port, UINTN Count, const VOID* Buffer) {
  if (SevGuestDetect() == FALSE) {
    CpuOutString(Port, sizeof(T), Count, Buffer);
    return;
  }
  auto* in = static_cast<const UINT8*>(Buffer);
  for (UINTN i = 0; i < Count; ++i, in += sizeof(T)) {
    T v;
    // Copying into a local first allows a source at any alignment.
    __builtin_memcpy(&v, in, sizeof(T));
    if constexpr (sizeof(T) == 1)
      CpuOut8(Port, v);
    else if constexpr (sizeof(T) == 2)
      CpuOut16(Port, v);
    else
      CpuOut32(Port, v);
  }
}

}  // namespace

VOID PortFifoRead8(UINT16 Port, UINTN Count, VOID* Buffer) { FifoRead<UINT8>(Port, Count, Buffer); }
VOID PortFifoRead16(UINT16 Port, UINTN Count, VOID* Buffer) { FifoRead<UINT16>(Port, Count, Buffer); }
VOID PortFifoRead32(UINT16 Port, UINTN Count, VOID* Buffer) { FifoRead<UINT32>(Port, Count, Buffer); }
VOID PortFifoAccess(UINT16 Port, UINTN Count, VOID* Buffer) { FifoRead<UINT8>(Port, Count, Buffer); }
VOID PortFifoWrite8(UINT16 Port, UINTN Count, const VOID* Buffer) { FifoWrite<UINT8>(Port, Count, Buffer); }
VOID PortFifoWrite16(UINT16 Port, UINTN Count, const VOID* Buffer) { FifoWrite<UINT16>(Port, Count, Buffer); }
VOID PortFifoWrite32(UINT16 Port, UINTN Count, const VOID* Buffer) { FifoWrite<UINT32>(Port, Count, Buffer); }
