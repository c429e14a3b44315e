// Bench module of the MP-services flash: runs jobs through the MP services PPI and prints on
// the debug console what each call answered ("mps <step> ..."), for the QEMU test to read:
// every processor's location ("mps loc APIC-ID PACKAGE CORE THREAD"),
// jobs on every AP both ways, a job that never returns ended by its time-out and a job on
// the same AP after it, an AP disabled and enabled again, and the BSP role moved to
// processor 2, which then runs jobs on the others.
//
// With the fw_cfg file "opt/qarv/bench-fault" it ends instead by a processor exception for
// the report on COM1: "ud2", "int3", "div" (divide by zero) or "read" (a load above the 4 GiB
// the SEC maps), on the BSP, or on AP 1 through StartupThisAP when the text ends in "@1".
#include "emu/qemu/bench/BenchConsole.h"
#include "premem/platform/vmplatform/FwCfg.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Ppi/MpServices.h"

namespace {

struct JobLog {
  volatile UINT32 ran;
  volatile UINT32 running;
  volatile UINT32 most;
  volatile UINT32 lastId;
};
JobLog gLog;

UINT32 InitialApicId() {
  UINT32 a = 1, b = 0, c = 0, d = 0;
  __asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  return b >> 24;
}

VOID EFIAPI Job(VOID*) {
  const UINT32 now = __atomic_add_fetch(&gLog.running, 1, __ATOMIC_SEQ_CST);
  UINT32 most = gLog.most;
  while (now > most && !__atomic_compare_exchange_n(&gLog.most, &most, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  for (UINT32 k = 0; k < 200000; ++k) __asm__ volatile("pause");
  gLog.lastId = InitialApicId();
  __atomic_add_fetch(&gLog.ran, 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&gLog.running, 1, __ATOMIC_SEQ_CST);
}

VOID EFIAPI Spin(VOID*) {
  for (;;) __asm__ volatile("pause");
}

void Reset() { gLog = {0, 0, 0, ~0u}; }

char gFault[8];

VOID EFIAPI Fault(VOID*) {
  switch (gFault[0]) {
    case 'u': __asm__ volatile("ud2"); break;
    case 'i': __asm__ volatile("int3"); break;
    case 'd': {
      UINT32 a = 1, d = 0, zero = 0;
      __asm__ volatile("divl %2" : "+a"(a), "+d"(d) : "r"(zero));
      break;
    }
    default: (VOID) *reinterpret_cast<volatile UINT64*>(UINTN(0x180000000ull) * 4); break;
  }
  bench::Print("mps survived\n");
}

void Line(const char* Step, EFI_STATUS Status) {
  bench::Print("mps ");
  bench::Print(Step);
  bench::Print(" status ");
  bench::PrintHex(Status);
  bench::Print(" ran ");
  bench::PrintHex(gLog.ran);
  bench::Print(" most ");
  bench::PrintHex(gLog.most);
  bench::Print(" id ");
  bench::PrintHex(gLog.lastId);
  bench::Print("\n");
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** Services) {
  EFI_PEI_MP_SERVICES_PPI* mp = nullptr;
  if ((*Services)->LocatePpi(Services, &EFI_PEI_MP_SERVICES_PPI_GUID, 0, nullptr, reinterpret_cast<VOID**>(&mp)) !=
      EFI_SUCCESS)
    return EFI_NOT_FOUND;
  FwCfgProbe();
  UINT16 selector = 0;
  UINT64 size = 0;
  if (LookupFwCfgFile("opt/qarv/bench-fault", &selector, &size) == EFI_SUCCESS) {
    FwCfgSelectItem(selector);
    ReadFwCfgItem(size < sizeof(gFault) - 1 ? size : sizeof(gFault) - 1, gFault);
    bool onAp = false;
    for (char c : gFault) onAp = onAp || c == '@';
    if (onAp)
      (VOID) mp->StartupThisAP(Services, mp, Fault, 1, 0, nullptr);
    else
      Fault(nullptr);
    return EFI_SUCCESS;
  }
  auto counts = [&](const char* Step) {
    UINTN total = 0, enabled = 0;
    const EFI_STATUS s = mp->GetNumberOfProcessors(Services, mp, &total, &enabled);
    bench::Print("mps ");
    bench::Print(Step);
    bench::Print(" status ");
    bench::PrintHex(s);
    bench::Print(" total ");
    bench::PrintHex(total);
    bench::Print(" enabled ");
    bench::PrintHex(enabled);
    bench::Print("\n");
  };
  counts("count");
  UINTN total = 0, enabled = 0;
  (VOID) mp->GetNumberOfProcessors(Services, mp, &total, &enabled);
  for (UINTN n = 0; n < total; ++n) {
    EFI_PROCESSOR_INFORMATION info{};
    if (mp->GetProcessorInfo(Services, mp, n, &info) != EFI_SUCCESS) continue;
    bench::Print("mps loc ");
    bench::PrintHex(info.ProcessorId);
    bench::Print(" ");
    bench::PrintHex(info.Location.Package);
    bench::Print(" ");
    bench::PrintHex(info.Location.Core);
    bench::Print(" ");
    bench::PrintHex(info.Location.Thread);
    bench::Print("\n");
  }
  Reset();
  Line("all-parallel", mp->StartupAllAPs(Services, mp, Job, FALSE, 0, nullptr));
  Reset();
  Line("all-single", mp->StartupAllAPs(Services, mp, Job, TRUE, 0, nullptr));
  Reset();
  Line("timeout", mp->StartupThisAP(Services, mp, Spin, 1, 100000, nullptr));
  Reset();
  Line("after-timeout", mp->StartupThisAP(Services, mp, Job, 1, 0, nullptr));
  Reset();
  Line("disable", mp->EnableDisableAP(Services, mp, 3, FALSE, nullptr));
  counts("disabled");
  Reset();
  Line("all-without", mp->StartupAllAPs(Services, mp, Job, FALSE, 0, nullptr));
  Reset();
  Line("enable", mp->EnableDisableAP(Services, mp, 3, TRUE, nullptr));
  counts("enabled");
  // Last: QEMU keeps the BSP flag of MSR 0x1B read-only, so an INIT sent to the old BSP would
  // restart it at the reset vector; the new BSP runs jobs on the other APs.
  UINTN me = 99;
  Reset();
  const EFI_STATUS s = mp->SwitchBSP(Services, mp, 2, TRUE);
  (VOID) mp->WhoAmI(Services, mp, &me);
  gLog.lastId = UINT32(me);
  Line("switch", s);
  Reset();
  Line("new-bsp-job", mp->StartupThisAP(Services, mp, Job, 1, 0, nullptr));
  Reset();
  Line("new-bsp-self", mp->StartupThisAP(Services, mp, Job, 2, 0, nullptr));
  return EFI_SUCCESS;
}
