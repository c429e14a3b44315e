// Bench DXE IPL stand-in of the platform flash: the end of the pre-memory stage. Prints every
// HOB whole (each field; a GUID HOB's payload bytes, long zero runs counted), tokens 1-17 at their widths and the boot
// processor's MTRRs; on Q35 it reads the host bridge's id through MMCONFIG. Then it ends the
// machine with the bench's success value.
//
// With the fw_cfg file "opt/qarv/bench-s3" it plays the driver stage instead: it saves a resume
// context, a FACS, a runner and an in-place buffer in the S3 store and sleeps (S3 through
// PM1a_CNT). On the resume boot it calls S3RestoreConfig2; its runner returns through the
// record and its waking stub prints "WOKE". The file says which: "64" (a 64-bit wake), "32"
// (only the 32-bit vector: the runner's transfer routine is reached) or "fail" (a 64-bit wake
// after a failing script).
#include "emu/qemu/bench/BenchConsole.h"
#include "premem/platform/sleepresume/SleepResume.h"
#include "premem/platform/status/StatusRecords.h"
#include "premem/platform/vmplatform/FwCfg.h"
#include "support/base/Memory.h"
#include "uefi/Ppi/S3Resume2.h"
#include "support/formats/Hob.h"
#include "support/uefi/ConfigDbToken.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Ppi/DxeIpl.h"

namespace {

void Field(const char* name, UINT64 value) {
  bench::Print(name);
  bench::PrintHex(value);
}

void Hex2(UINT8 b) {
  bench::Out8(SEC_DEBUG_PORT, UINT8("0123456789abcdef"[b >> 4]));
  bench::Out8(SEC_DEBUG_PORT, UINT8("0123456789abcdef"[b & 15]));
}

// Every byte in hex, except that a run of 16 or more zero bytes is written "(0*N)": the
// debug console takes one port write per character, and the stand-in's printing is part of
// the boot's measured time.
void Bytes(const char* name, const UINT8* b, UINTN n) {
  bench::Print(name);
  for (UINTN i = 0; i < n;) {
    UINTN run = 0;
    while (i + run < n && b[i + run] == 0) ++run;
    if (run >= 16) {
      bench::Print("(0*");
      bench::PrintHex(run);
      bench::Print(")");
      i += run;
      continue;
    }
    Hex2(b[i++]);
  }
}

// A GUID's 16 bytes in memory order; "0" for the zero GUID.
void Guid(const char* name, const EFI_GUID& g) {
  const auto* b = reinterpret_cast<const UINT8*>(&g);
  UINT8 any = 0;
  for (int i = 0; i < 16; ++i) any |= b[i];
  bench::Print(name);
  if (any == 0) {
    bench::Print("0");
    return;
  }
  for (int i = 0; i < 16; ++i) Hex2(b[i]);
}

UINT64 Rdmsr(UINT32 index) {
  UINT32 lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  return UINT64(hi) << 32 | lo;
}

UINT16 HostBridgeId() {
  UINT32 value;
  __asm__ volatile("outl %0, %1" : : "a"(0x80000000u), "Nd"(UINT16(0xCF8)));
  __asm__ volatile("inl %1, %0" : "=a"(value) : "Nd"(UINT16(0xCFC)));
  return UINT16(value >> 16);
}

void PrintHob(const EFI_HOB_GENERIC_HEADER* h) {
  Field("hob type ", h->HobType);
  Field(" length ", h->HobLength);
  const auto* body = reinterpret_cast<const UINT8*>(h);
  switch (h->HobType) {
    case EFI_HOB_TYPE_HANDOFF: {
      auto* t = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(h);
      Field(" version ", t->Version);
      Field(" bootmode ", t->BootMode);
      Field(" memory ", t->EfiMemoryBottom);
      Field("-", t->EfiMemoryTop);
      Field(" free ", t->EfiFreeMemoryBottom);
      Field("-", t->EfiFreeMemoryTop);
      Field(" end ", t->EfiEndOfHobList);
      break;
    }
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
      auto& a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor;
      Guid(" name ", a.Name);
      Field(" base ", a.MemoryBaseAddress);
      Field(" size ", a.MemoryLength);
      Field(" type ", a.MemoryType);
      break;
    }
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: {
      auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
      Guid(" owner ", r->Owner);
      Field(" resource ", r->ResourceType);
      Field(" attributes ", r->ResourceAttribute);
      Field(" start ", r->PhysicalStart);
      Field(" size ", r->ResourceLength);
      break;
    }
    case EFI_HOB_TYPE_GUID_EXTENSION: {
      auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
      Guid(" guid ", g->Name);
      Bytes(" data ", body + sizeof(EFI_HOB_GUID_TYPE), h->HobLength - sizeof(EFI_HOB_GUID_TYPE));
      break;
    }
    case EFI_HOB_TYPE_FV: {
      auto* f = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(h);
      Field(" base ", f->BaseAddress);
      Field(" size ", f->Length);
      break;
    }
    case EFI_HOB_TYPE_CPU: {
      auto* c = reinterpret_cast<const EFI_HOB_CPU*>(h);
      Field(" memory width ", c->SizeOfMemorySpace);
      Field(" io width ", c->SizeOfIoSpace);
      Bytes(" reserved ", c->Reserved, sizeof(c->Reserved));
      break;
    }
    case EFI_HOB_TYPE_MEMORY_POOL:
    case EFI_HOB_TYPE_END_OF_HOB_LIST:
      break;
    default:
      Bytes(" bytes ", body + sizeof(*h), h->HobLength > sizeof(*h) ? h->HobLength - sizeof(*h) : 0);
  }
  bench::Print("\n");
}

// The processors of the MP control HOB, when one is there: "mp cpus N bsp K ids A B ...".
void PrintProcessors(const VOID* HobList) {
  constexpr EFI_GUID kMpControl = {0x58eb6a19, 0x3699, 0x4c68, {0xa8, 0x36, 0xda, 0xcd, 0x8e, 0xdc, 0xad, 0x4a}};
  formats::HobWalk walk(HobList);
  while (const EFI_HOB_GENERIC_HEADER* h = walk.Next()) {
    if (h->HobType != EFI_HOB_TYPE_GUID_EXTENSION || h->HobLength < sizeof(EFI_HOB_GUID_TYPE) + 8) continue;
    auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (!(g->Name == kMpControl)) continue;
    UINT64 block = 0;
    __builtin_memcpy(&block, g + 1, 8);
    // The block's first fields: the CpuInfo pointer, CpuCount, BspIndex; 20-byte entries with
    // the APIC id at 4.
    const auto* b = reinterpret_cast<const UINT8*>(UINTN(block));
    UINT64 info = 0;
    UINT32 count = 0, bsp = 0;
    __builtin_memcpy(&info, b, 8);
    __builtin_memcpy(&count, b + 8, 4);
    __builtin_memcpy(&bsp, b + 12, 4);
    Field("mp cpus ", count);
    Field(" bsp ", bsp);
    bench::Print(" ids");
    for (UINT32 k = 0; k < count; ++k) {
      UINT32 id = 0;
      __builtin_memcpy(&id, reinterpret_cast<const UINT8*>(UINTN(info)) + 20 * k + 4, 4);
      Field(" ", id);
    }
    bench::Print("\n");
  }
}

// The status-code ring, oldest record first: "ring wrap W next N", then "ring TYPE VALUE
// INSTANCE" per record.
void PrintRing(const VOID* HobList) {
  formats::HobWalk walk(HobList);
  for (const EFI_HOB_GENERIC_HEADER* h = nullptr; (h = walk.Next()) != nullptr;) {
    auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (h->HobType != EFI_HOB_TYPE_GUID_EXTENSION || h->HobLength < sizeof(StatusCodeRingHob) ||
        !(g->Name == STATUS_CODE_RING_HOB_GUID))
      continue;
    auto* ring = reinterpret_cast<const StatusCodeRingHob*>(h);
    Field("ring wrap ", ring->WrapCount);
    Field(" next ", ring->NextIndex);
    bench::Print("\n");
    const UINT32 n = STATUS_CODE_RING_CAPACITY;
    const UINT32 next = ring->NextIndex < n ? ring->NextIndex : 0;
    for (UINT32 k = ring->WrapCount ? 0 : n - next; k < n; ++k) {
      const StatusCodeRingEntry& e = ring->Records[(next + k) % n];
      Field("ring ", e.Type);
      Field(" ", e.Value);
      Field(" ", e.Instance);
      bench::Print("\n");
    }
    return;
  }
  bench::Print("dxe ipl: no status-code ring\n");
}

// Token widths of the platform's pre-memory database.
constexpr UINT8 kTokenWidths[18] = {0, 8, 1, 2, 8, 8, 8, 8, 8, 8, 8, 8, 1, 1, 1, 4, 4, 4};

// ---- The driver stage of an S3 round trip ----

// In memory neither boot's pre-memory stage uses.
constexpr UINT64 kContext = 0x400000, kCopies = 0x401000, kFacs = 0x402000, kRunnerRecord = 0x403000;
constexpr UINT64 kScriptStack = 0x404000, kScriptStackSize = 0x1000, kWitness = 0x406000;
constexpr UINT32 kExitWoke = 0x41, kExitTransfer = 0x42;
constexpr UINT32 kVector32 = 0x9000;
constexpr EFI_GUID kWitnessGuid = {0x9f0b5c2e, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xc1}};
constexpr char kWitnessText[32] = "restored in place";

enum class S3Play { None, Wake64, Wake32, FailingRunner };
S3Play gPlay = S3Play::None;

S3Play S3Request() {
  FwCfgProbe();
  UINT16 selector = 0;
  UINT64 size = 0;
  if (LookupFwCfgFile("opt/qarv/bench-s3", &selector, &size) != EFI_SUCCESS) return S3Play::None;
  char text[8] = {};
  FwCfgSelectItem(selector);
  ReadFwCfgItem(size < 7 ? size : 7, text);
  if (text[0] == '3') return S3Play::Wake32;
  if (text[0] == 'f') return S3Play::FailingRunner;
  return S3Play::Wake64;
}

template <class T>
void Put(UINT64 address, T value) {
  MemCopy(reinterpret_cast<VOID*>(UINTN(address)), &value, sizeof(value));
}

void Out16(UINT16 port, UINT16 value) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

[[noreturn]] void Exit(UINT32 code) {
  bench::Out32(SEC_EXIT_PORT, code);
  for (;;) __asm__ volatile("hlt");
}

void PrintWitness() {
  bench::Print(MemCompare(reinterpret_cast<VOID*>(UINTN(kWitness)), kWitnessText, sizeof(kWitnessText)) == 0
                   ? "dxe ipl: witness restored in place\n"
                   : "dxe ipl: witness not restored\n");
}

// The OS's 64-bit waking vector.
[[noreturn]] void WakingStub() {
  PrintWitness();
  bench::Print("WOKE\n");
  Exit(kExitWoke);
}

// The runner's transfer routine: on real firmware it enters the 16-bit vector in real mode.
[[noreturn]] VOID EFIAPI TransferStub(UINT64 Vector, UINT64 Zero) {
  PrintWitness();
  Field("dxe ipl: transfer routine ", Vector);
  Field(" ", Zero);
  bench::Print("\n");
  Exit(kExitTransfer);
}

// The boot-script runner: an empty script, the record's status and transfer routine filled,
// then the return entry on the return stack with the two arguments.
[[noreturn]] VOID EFIAPI TestRunner(VOID* Context, VOID* Record) {
  auto* r = static_cast<ScriptReturnRecord*>(Record);
  bench::Print("dxe ipl: runner ran the script\n");
  UINT64 status = gPlay == S3Play::FailingRunner ? 0x8000000000000007ull : 0;
  UINT64 transfer = reinterpret_cast<UINTN>(&TransferStub);
  MemCopy(reinterpret_cast<UINT8*>(r) + offsetof(ScriptReturnRecord, Status), &status, 8);
  MemCopy(reinterpret_cast<UINT8*>(r) + offsetof(ScriptReturnRecord, TransferRoutine), &transfer, 8);
  UINT64 entry = 0, stack = 0;
  MemCopy(&entry, reinterpret_cast<UINT8*>(r) + offsetof(ScriptReturnRecord, ReturnEntryPoint), 8);
  MemCopy(&stack, reinterpret_cast<UINT8*>(r) + offsetof(ScriptReturnRecord, ReturnStackPointer), 8);
  __asm__ volatile(
      "mov %0, %%rsp\n\t"
      "sub $32, %%rsp\n\t"
      "call *%1\n\t"
      "ud2"
      :
      : "r"(stack), "r"(entry), "c"(Context), "d"(Record)
      : "memory");
  __builtin_unreachable();
}

void SaveEntry(UINTN index, const EFI_GUID& name, UINT64 restore, UINT64 copy, UINT32 size, UINT32 attributes) {
  const S3SaveEntry e = {name, restore, copy, size, attributes, 0};
  MemCopy(reinterpret_cast<UINT8*>(UINTN(S3_SAVE_STORE + S3_SAVE_TABLE_OFFSET + index * sizeof(e))), &e, sizeof(e));
}

// Boot 1: what the driver stage leaves before sleep, then S3 (SLP_TYP 1, SLP_EN).
[[noreturn]] void SaveAndSleep(BOOLEAN Q35) {
  Field("dxe ipl: store signature ", *reinterpret_cast<volatile UINT32*>(UINTN(S3_SAVE_STORE)));
  bench::Print("\n");
  Put<UINT64>(kCopies, kContext);
  Put<UINT64>(kCopies + 8, kRunnerRecord);
  Put<UINT64>(kCopies + 0x100 + RESUME_CONTEXT_FACS, kFacs);
  Put<UINT64>(kCopies + 0x100 + RESUME_CONTEXT_STACK_BASE, kScriptStack);
  Put<UINT64>(kCopies + 0x100 + RESUME_CONTEXT_STACK_SIZE, kScriptStackSize);
  Put<UINT64>(kCopies + 0x200, reinterpret_cast<UINTN>(&TestRunner));
  MemCopy(reinterpret_cast<VOID*>(UINTN(kCopies + 0x300)), kWitnessText, sizeof(kWitnessText));
  SaveEntry(0, RESUME_CONTEXT_POINTER_GUID, kContext + 0xF00, kCopies, 8, 0);
  SaveEntry(1, RESUME_CONTEXT_GUID, kContext, kCopies + 0x100, RESUME_CONTEXT_READ, S3_SAVE_RESTORE_IN_PLACE);
  SaveEntry(2, SCRIPT_RUNNER_ENTRY_GUID, kContext + 0xF08, kCopies + 8, 8, 0);
  SaveEntry(3, SCRIPT_RUNNER_REGION_GUID, kRunnerRecord, kCopies + 0x200, 8, S3_SAVE_RESTORE_IN_PLACE);
  SaveEntry(4, kWitnessGuid, kWitness, kCopies + 0x300, sizeof(kWitnessText), S3_SAVE_RESTORE_IN_PLACE);
  SaveEntry(5, kWitnessGuid, 0, 0, 0, 0);
  // The live buffers differ from their copies: only the restore puts them back.
  MemFill(reinterpret_cast<VOID*>(UINTN(kContext)), RESUME_CONTEXT_READ, 0xEE);
  MemFill(reinterpret_cast<VOID*>(UINTN(kRunnerRecord)), 8, 0xEE);
  MemFill(reinterpret_cast<VOID*>(UINTN(kWitness)), sizeof(kWitnessText), 0xEE);
  UINT8 facs[64] = {};
  const UINT32 length = sizeof(facs);
  const BOOLEAN wide = gPlay != S3Play::Wake32;
  const UINT32 vector32 = wide ? 0 : kVector32, flags = wide ? FACS_FLAG_64BIT_WAKE_SUPPORTED : 0;
  const UINT32 ospm = wide ? FACS_OSPM_64BIT_WAKE : 0;
  const UINT64 vector64 = wide ? reinterpret_cast<UINTN>(&WakingStub) : 0;
  MemCopy(facs, "FACS", 4);
  MemCopy(facs + 4, &length, 4);
  MemCopy(facs + FACS_WAKING_VECTOR_32, &vector32, 4);
  MemCopy(facs + FACS_FLAGS, &flags, 4);
  MemCopy(facs + FACS_WAKING_VECTOR_64, &vector64, 8);
  facs[FACS_VERSION] = 2;
  MemCopy(facs + FACS_OSPM_FLAGS, &ospm, 4);
  MemCopy(reinterpret_cast<VOID*>(UINTN(kFacs)), facs, sizeof(facs));
  bench::Print("dxe ipl: driver stage saved, sleeping\n");
  Out16(Q35 ? 0x604 : 0xB004, UINT16((1u << 10) | (1u << 13)));
  for (;;) __asm__ volatile("hlt");
}

EFI_STATUS EFIAPI Entry(const EFI_DXE_IPL_PPI*, EFI_PEI_SERVICES** Services, VOID* HobList) {
  bench::Print("dxe ipl: hob list at ");
  bench::PrintHex(reinterpret_cast<UINTN>(HobList));
  bench::Print("\n");
  formats::HobWalk walk(HobList);
  const EFI_HOB_GENERIC_HEADER* h = nullptr;
  while ((h = walk.Next()) != nullptr) PrintHob(h);
  auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<const UINT8*>(HobList) + walk.Walked());
  PrintHob(end);
  PrintRing(HobList);

  VOID* ppi = nullptr;
  const EFI_PEI_SERVICES** s = const_cast<const EFI_PEI_SERVICES**>(Services);
  if ((*s)->LocatePpi(s, &PCD_TOKEN_PPI_GUID, 0, nullptr, &ppi) == EFI_SUCCESS) {
    auto* pcd = static_cast<PCD_TOKEN_PPI*>(ppi);
    for (UINTN n = 1; n <= 17; ++n) {
      const UINT8 w = kTokenWidths[n];
      UINT64 v = w == 8 ? pcd->Get64ByNumber(n) : w == 4 ? pcd->Get32ByNumber(n) : w == 2 ? pcd->Get16ByNumber(n)
                                                                                           : pcd->GetBoolByNumber(n);
      Field("token ", n);
      Field(" ", v);
      bench::Print("\n");
    }
  } else {
    bench::Print("dxe ipl: no token PPI\n");
  }

  PrintProcessors(HobList);

  const UINT64 cap = Rdmsr(0xFE);
  Field("mtrr cap ", cap);
  Field(" default ", Rdmsr(0x2FF));
  bench::Print("\n");
  const UINT32 fixed[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
  for (UINT32 m : fixed) {
    Field("mtrr msr ", m);
    Field(" ", Rdmsr(m));
    bench::Print("\n");
  }
  for (UINT32 n = 0; n < (cap & 0xFF); ++n)
    for (UINT32 m = 0x200 + 2 * n; m <= 0x201 + 2 * n; ++m) {
      Field("mtrr msr ", m);
      Field(" ", Rdmsr(m));
      bench::Print("\n");
    }
  UINT32 width = 36;
  UINT32 eax, ebx, ecx, edx;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0x80000000u), "c"(0));
  if (eax >= 0x80000008) {
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0x80000008u), "c"(0));
    width = eax & 0xFF;
  }
  Field("mtrr width ", width);
  bench::Print("\n");

  if (HostBridgeId() == 0x29C0) {
    Field("mmconfig host bridge ", *reinterpret_cast<volatile UINT16*>(UINTN(0x80000002)));
    bench::Print("\n");
  }

  gPlay = S3Request();
  EFI_BOOT_MODE mode = 0;
  (VOID)(*s)->GetBootMode(s, &mode);
  if (mode == BOOT_ON_S3_RESUME) {
    bench::Print("dxe ipl: S3 resume\n");
    VOID* resume = nullptr;
    if ((*s)->LocatePpi(s, &EFI_PEI_S3_RESUME2_PPI_GUID, 0, nullptr, &resume) == EFI_SUCCESS) {
      auto* resumePpi = static_cast<EFI_PEI_S3_RESUME2_PPI*>(resume);
      (VOID) resumePpi->S3RestoreConfig2(resumePpi);
    }
    bench::Print("dxe ipl: the S3 resume came back\n");
    Exit(SEC_EXIT_CORE_STOP);
  }
  if (gPlay != S3Play::None) SaveAndSleep(HostBridgeId() == 0x29C0 ? TRUE : FALSE);
  bench::Print("dxe ipl: end of the pre-memory stage\n");
  bench::Out32(SEC_EXIT_PORT, SEC_EXIT_DXE_IPL);
  for (;;) __asm__ volatile("hlt");
}

const EFI_DXE_IPL_PPI kDxeIpl = {Entry};
const EFI_PEI_PPI_DESCRIPTOR kDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            const_cast<EFI_GUID*>(&EFI_DXE_IPL_PPI_GUID),
                                            const_cast<EFI_DXE_IPL_PPI*>(&kDxeIpl)};

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** Services) {
  bench::Print("dxe ipl: installed\n");
  return (*Services)->InstallPpi(Services, &kDescriptor);
}
