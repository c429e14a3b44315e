// The SEV guest test the port FIFOs ask before every transfer.
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

BOOLEAN SevGuestDetect() {
  UINT32 ecx = 0;
  CpuidRead(CPUID_VERSION_INFO, nullptr, nullptr, &ecx, nullptr);
  if ((ecx & (1u << 31)) == 0) return FALSE;  // no hypervisor

  UINT32 maxExtended = 0;
  CpuidRead(CPUID_EXTENDED_FUNCTION, &maxExtended, nullptr, nullptr, nullptr);
  if (maxExtended < CPUID_MEMORY_ENCRYPTION_INFO) return FALSE;

  UINT32 eax = 0;
  CpuidRead(CPUID_MEMORY_ENCRYPTION_INFO, &eax, nullptr, nullptr, nullptr);
  if ((eax & (1u << 1)) == 0) return FALSE;  // no SEV

  // Bit 0 SEV enabled, bit 1 SEV-ES enabled: under SEV-ES port I/O is handled otherwise.
  return (CpuMsrRead(MSR_SEV_STATUS) & 0x3) == 0x1 ? TRUE : FALSE;
}
