// The host security phase: one pre-memory boot per forked child (see HostSec.h).
#include "emu/sec/HostSec.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "emu/cpu/CpuModel.h"
#include "support/premem/PreMemLib.h"
#include "support/formats/Decompress.h"
#include "support/formats/Hob.h"
#include "support/formats/Volume.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/Decompress.h"
#include "uefi/Ppi/GuidedSectionExtraction.h"
#include "uefi/Ppi/LoadFile.h"
#include "uefi/Ppi/Security2.h"
#include "uefi/Ppi/DxeIpl.h"
#include "uefi/Ppi/FirmwareVolumeInfo.h"
#include "uefi/Ppi/Reset.h"
#include "uefi/Ppi/SecHobData.h"
#include "uefi/Ppi/StatusCode.h"
#include "uefi/Ppi/TemporaryRam.h"

// The migration stand-in, in assembly below: it moves the stack it runs on.
extern "C" EFI_STATUS EFIAPI HostTemporaryRamMigration(EFI_PEI_SERVICES_PP, EFI_PHYSICAL_ADDRESS, EFI_PHYSICAL_ADDRESS,
                                                       UINTN);

#ifndef FW_IMAGE_DIR
#error "emu_sec needs FW_IMAGE_DIR"
#endif

namespace emu {

namespace {

// The bench's own PPI, present only so SEC's list can carry a callback notify that runs the
// scenario's OnEntry hook inside the core.
EFI_GUID kSecHookPpiGuid = {0xaf61d011, 0x8c75, 0x443f, {0x80, 0xb8, 0x08, 0x36, 0x99, 0xbe, 0xd8, 0x63}};

// Child-side state: the child is single-purpose, so plain globals serve.
BootRecord* gRecord = nullptr;
// Points at the parent's Options. fork copied the whole address space, so the pointer and the
// std::function hooks behind it work in the child, but whatever a hook changes there stays in the
// child's copy. Results have to go through BootRecord, for example its Values.
const SecOptions* gOptions = nullptr;
UINT8* gWindow = nullptr;
UINT8* gPermanent = nullptr;
// GetSecHobs hands out a pointer into this vector, so it must not grow once the core runs.
// BuildSecList finishes it before Trampoline enters the core; the same holds for gSecList.
std::vector<UINT8> gSecHobs;
std::vector<EFI_PEI_PPI_DESCRIPTOR> gSecList;
EFI_SEC_PEI_HAND_OFF* gHandOff = nullptr;
using CoreEntry = EFI_STATUS(EFIAPI*)(const EFI_SEC_PEI_HAND_OFF*, const EFI_PEI_PPI_DESCRIPTOR*);
CoreEntry gEntry = nullptr;

// Ends the child from whatever stack or thread it is called on. The outcome goes to shared memory
// first, because _exit runs no destructors or atexit handlers and its status is 0 for every
// outcome: the parent learns the result from Outcome.
[[noreturn]] void EndBoot(BootOutcome Outcome) {
  gRecord->Outcome = Outcome;
  _exit(0);
}

// Stores the code both as an event text and as a structured entry. Once StatusCodes holds its 128
// entries, further codes are not stored there, and the caller still gets EFI_SUCCESS.
EFI_STATUS EFIAPI RecordStatusCode(EFI_PEI_SERVICES_PP, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                   UINT32 Instance, const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data) {
  char text[64];
  std::snprintf(text, sizeof(text), "status %08x/%08x", Type, Value);
  SecLog(text);
  if (gRecord->StatusCodeCount < std::size(gRecord->StatusCodes)) {
    StatusCodeEntry& e = gRecord->StatusCodes[gRecord->StatusCodeCount++];
    // The two flags are kept apart from the contents, so a missing CallerId can be told from an
    // all-zero GUID, and missing data from data that is zero.
    e = {Type, Value, Instance, {}, CallerId != nullptr, Data != nullptr, 0, {}};
    if (CallerId != nullptr) e.CallerId = *CallerId;
    if (Data != nullptr) {
      // Counts header plus payload, cut to the 32 bytes of Data. With the 20-byte header, a 4-byte
      // payload gives 24 and is kept whole, while a 40-byte payload gives 60 and is cut to 32,
      // leaving its first 12 bytes.
      e.DataSize = std::min<UINT32>(sizeof(e.Data), UINT32(Data->HeaderSize) + Data->Size);
      std::memcpy(e.Data, Data, e.DataSize);
    }
  }
  return EFI_SUCCESS;
}
EFI_PEI_PROGRESS_CODE_PPI gStatusCodePpi = {RecordStatusCode};

// Does not return to the core, since EndBoot exits the process. ResetType and ResetStatus stay
// zero on this path; RecordReset2 is the one that fills them.
EFI_STATUS EFIAPI RecordReset(EFI_PEI_SERVICES_PP) {
  ++gRecord->ResetCount;
  SecLog("reset");
  EndBoot(BootOutcome::Reset);
}
EFI_PEI_RESET_PPI gResetPpi = {RecordReset};

VOID EFIAPI RecordReset2(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN, VOID*) {
  ++gRecord->ResetCount;
  gRecord->ResetType = Type;
  gRecord->ResetStatus = Status;
  SecLog("reset2");
  EndBoot(BootOutcome::Reset);
}
EFI_PEI_RESET2_PPI gReset2Ppi = {RecordReset2};

// Gives the core the list itself, not a copy. BuildSecList installs this PPI only when gSecHobs is
// not empty, and by then has closed the list with an end HOB.
EFI_STATUS EFIAPI GetSecHobs(const EFI_SEC_HOB_DATA_PPI*, EFI_HOB_GENERIC_HEADER** HobList) {
  SecLog("sec hobs");
  *HobList = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(gSecHobs.data());
  return EFI_SUCCESS;
}
EFI_SEC_HOB_DATA_PPI gSecHobPpi = {GetSecHobs};

// Eight of these read as a pointer give 0xAFAFAFAFAFAFAFAF, whose upper bits are not all equal, so
// following it faults instead of reaching some mapped page. The value also differs from the 0xA5
// that marks temporary RAM not yet written.
constexpr UINT8 kPoison = 0xAF;  // bytes that make a non-canonical address

// The migration stand-in: HostTemporaryRamMigration (below) calls these around its stack
// switch, plain System V code on the old stack and then on the new one.
// Byte loops the sanitizer leaves alone: the range holds live stack frames with redzones.
extern "C" __attribute__((used, no_sanitize_address)) void HostMigrationCopy(UINT64 From, UINT64 To, UINT64 Size) {
  ++gRecord->MigrationCount;
  gRecord->MigrationTarget = To;
  SecLog("temporary ram migration");
  // The volatile accesses keep the compiler from turning the loop into a memcpy call, which the
  // sanitizer would intercept and check. Bytes go in ascending order, so To must not lie inside
  // the source range above From. The range includes the frame this function runs on.
  auto* d = reinterpret_cast<volatile UINT8*>(To);
  auto* s = reinterpret_cast<const volatile UINT8*>(From);
  for (UINT64 i = 0; i < Size; ++i) d[i] = s[i];
}
// Stale reads of the old range now give poison until TemporaryRamDone revokes it.
extern "C" __attribute__((used, no_sanitize_address)) void HostMigrationPoison(UINT64 From, UINT64 Size) {
  auto* d = reinterpret_cast<volatile UINT8*>(From);
  for (UINT64 i = 0; i < Size; ++i) d[i] = kPoison;
}
// ms_abi in: RCX services, RDX old base, R8 new base, R9 size. RSP and RBP move with the copy
// when they lie in the old range.
__asm__(R"(
  .text
  .p2align 4
  .globl HostTemporaryRamMigration
  .hidden HostTemporaryRamMigration
  .type HostTemporaryRamMigration, @function
HostTemporaryRamMigration:
  push %rbx
  push %r12
  push %r13
  push %rsi
  push %rdi
  mov %rdx, %rbx
  mov %r8, %r12
  mov %r9, %r13
  mov %rbx, %rdi
  mov %r12, %rsi
  mov %r13, %rdx
  call HostMigrationCopy
  mov %r12, %rax
  sub %rbx, %rax
  mov %rsp, %rcx
  sub %rbx, %rcx
  cmp %r13, %rcx
  jae 1f
  add %rax, %rsp
1:
  mov %rbp, %rcx
  sub %rbx, %rcx
  cmp %r13, %rcx
  jae 2f
  add %rax, %rbp
2:
  mov %rbx, %rdi
  mov %r13, %rsi
  call HostMigrationPoison
  pop %rdi
  pop %rsi
  pop %r13
  pop %r12
  pop %rbx
  xor %eax, %eax
  ret
  .size HostTemporaryRamMigration, .-HostTemporaryRamMigration
)");
// The assembly above compares RSP minus the old base, unsigned, with the size, so one test rejects
// addresses on either side of the range. With old base 0x810000, size 0x10000 and RSP 0x817F00,
// the offset 0x7F00 is inside and RSP moves by new base minus old base. Poisoning has to follow
// the switch: the saved registers and return address are then popped from the copy. RSI and RDI
// are saved because ms_abi callers expect them kept, and the five pushes also align the stack for
// the calls.
EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI gTemporaryRamSupportPpi = {HostTemporaryRamMigration};

// Temporary RAM is gone afterwards, so any stale use of it faults.
EFI_STATUS EFIAPI RecordTemporaryRamDone() {
  ++gRecord->TemporaryRamDoneCount;
  SecLog("temporary ram done");
  // Poisoning must come before mprotect, since the range cannot be written afterwards. The caller
  // must already run on a stack outside temporary RAM, or its own frames would be overwritten
  // here.
  HostMigrationPoison(reinterpret_cast<UINTN>(gWindow + kSecTempRamOffset), kSecTempRamSize);
  mprotect(gWindow + kSecTempRamOffset, kSecTempRamSize, PROT_NONE);
  return EFI_SUCCESS;
}
EFI_PEI_TEMPORARY_RAM_DONE_PPI gTemporaryRamDonePpi = {RecordTemporaryRamDone};

// ---- Section PPIs ----

// The output lives as long as the boot (the core's section cache keeps it).
EFI_STATUS EFIAPI BenchDecompress(const EFI_PEI_DECOMPRESS_PPI*, const EFI_COMPRESSION_SECTION* Section, VOID** Out,
                                  UINTN* OutSize) {
  // Counted before any check, so DecompressCount includes refused sections. On refusal Out and
  // OutSize are left untouched.
  ++gRecord->DecompressCount;
  formats::FvSectionView s;
  formats::FvCompression c;
  if (!formats::FvSectionAt(Section, &s) || !formats::FvCompressionOf(s, &c)) return EFI_VOLUME_CORRUPTED;
  formats::ByteView data = s.Data().From(formats::kFvCompressionFields);
  auto* out = new std::vector<UINT8>();
  if (c.CompressionType == EFI_NOT_COMPRESSED) {
    out->assign(data.Data(), data.Data() + data.Size());
  } else {
    UINT32 original = 0;
    // The size the compressed data claims is capped before memory is allocated for it: up to and
    // including 16 MiB (1 << 24) is accepted, anything larger counts as corruption.
    if (c.CompressionType != EFI_STANDARD_COMPRESSION || !formats::DecompressGetInfo(data.Data(), data.Size(), &original) ||
        original > (1u << 24))
      return EFI_VOLUME_CORRUPTED;
    out->assign(original, 0);
    if (!formats::Decompress(data.Data(), data.Size(), out->data(), out->size(), nullptr)) return EFI_VOLUME_CORRUPTED;
  }
  // Applies to both branches. An uncompressed section with 100 data bytes whose header states 104
  // is refused just like a decompressed one of the wrong length.
  if (out->size() != c.UncompressedLength) return EFI_VOLUME_CORRUPTED;
  *Out = out->data();
  *OutSize = out->size();
  return EFI_SUCCESS;
}
EFI_PEI_DECOMPRESS_PPI gDecompressPpi = {BenchDecompress};

// Bitwise reflected CRC-32. The term 0 - (crc & 1) is all ones when the low bit is set and zero
// otherwise, so the polynomial is applied without a branch. The text "123456789" gives 0xCBF43926,
// and empty input gives 0.
UINT32 Crc32(const UINT8* Data, size_t Size) {
  UINT32 crc = 0xFFFFFFFF;
  for (size_t i = 0; i < Size; ++i) {
    crc ^= Data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// PI's CRC32 section: the data stays in place; a wrong CRC marks it signed and failed.
EFI_STATUS EFIAPI BenchCrc32Extract(const EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI*, const VOID* Section, VOID** Out,
                                    UINTN* OutSize, UINT32* Auth) {
  ++gRecord->ExtractCount;
  formats::FvSectionView s;
  formats::FvGuidDefined g;
  if (!formats::FvSectionAt(Section, &s) || !formats::FvGuidDefinedOf(s, &g) ||
      !s.Whole().Has(s.HeaderSize + formats::kFvGuidDefinedFields, 4))
    return EFI_VOLUME_CORRUPTED;
  const UINT8* p = s.Header;
  UINT64 size = s.Size;
  UINT16 offset = g.DataOffset, attributes = g.Attributes;
  UINT32 crc = s.Whole().U32(s.HeaderSize + formats::kFvGuidDefinedFields);
  // DataOffset counts from the section's start, so it has to lie past the header, the GUID-defined
  // fields and the 4-byte CRC, and within the section. An offset equal to the size passes and
  // gives an empty output, which matches a stored CRC of 0.
  if (offset < s.HeaderSize + formats::kFvGuidDefinedFields + 4 || offset > size) return EFI_VOLUME_CORRUPTED;
  *Out = const_cast<UINT8*>(p + offset);
  *OutSize = size - offset;
  // The verdict travels in Auth, not in the return value: a mismatch still returns EFI_SUCCESS
  // with signed and failed both set. A match gives signed if the section's attributes declare a
  // valid authentication status, and 0 if they do not.
  bool good = Crc32(p + offset, size - offset) == crc;
  *Auth = good ? ((attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0 ? EFI_AUTH_STATUS_IMAGE_SIGNED : 0)
               : EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_TEST_FAILED;
  return EFI_SUCCESS;
}
EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI gCrc32Ppi = {BenchCrc32Extract};

// Counts the call and passes the verdict through unchanged. BuildSecList offers this PPI only when
// Security is set, because calling an empty std::function throws.
EFI_STATUS EFIAPI BenchAuthenticationState(EFI_PEI_SERVICES_PP, const EFI_PEI_SECURITY2_PPI*, UINT32 Auth,
                                           EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE File, BOOLEAN* Defer) {
  ++gRecord->SecurityCount;
  return gOptions->Security(Auth, File, Defer);
}
EFI_PEI_SECURITY2_PPI gSecurityPpi = {BenchAuthenticationState};

// ---- The host load-file PPI ----

// What the core checks of a loaded image: a PE header for x64 with its relocations.
struct HostImageHeader {
  UINT8 Bytes[0x60];
  constexpr HostImageHeader() : Bytes{'M', 'Z'} {
    // The offset at 0x3C sends the reader to the PE signature at 0x40. The bytes 64 86 after it
    // are the little-endian machine type 0x8664 (x64), and the characteristics word sits at 0x40 +
    // 4 + 18 = 0x56. The other bytes stay zero.
    Bytes[0x3C] = 0x40;
    Bytes[0x40] = 'P', Bytes[0x41] = 'E';
    Bytes[0x44] = 0x64, Bytes[0x45] = 0x86;
    Bytes[0x56] = 0x22;  // executable, large-address aware; relocations kept
  }
};
// One header serves every host module, so they all report the same image address and size. The
// entry point HostLoadFile returns lies elsewhere, in the test program or a shared library.
alignas(8) constexpr HostImageHeader kHostImageHeader;

EFI_STATUS EFIAPI HostLoadFile(const EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE File, EFI_PHYSICAL_ADDRESS* Image,
                               UINT64* ImageSize, EFI_PHYSICAL_ADDRESS* Entry, UINT32* Auth) {
  // The PPI's signature carries no services pointer, so the table is fetched through the IDT, as a
  // PEIM without the pointer would do.
  const EFI_PEI_SERVICES** s = ServicesTableFromIdt();
  VOID* data = nullptr;
  UINT32 auth = 0;
  if (s == nullptr ||
      (*s)->FindSectionData3(s, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, File, &data, &auth) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  auto* p = static_cast<const UINT8*>(data);
  formats::FvSectionView section;
  // The core hands out the data after a 4-byte header: a host module's section is never large.
  if (!formats::FvSectionAt(p - sizeof(EFI_COMMON_SECTION_HEADER), &section) || section.Large) return EFI_NOT_FOUND;
  UINT64 size = section.Size;
  EFI_GUID subtype;
  std::memcpy(&subtype, p, sizeof(subtype));
  if (size < 4 + 16 || !(subtype == kHostModuleSectionGuid)) return EFI_NOT_FOUND;
  // Size covers the whole section, so the 4-byte header and 16-byte GUID come off: a 30-byte
  // section holds a 10-character name. The check above ensures this cannot wrap.
  std::string name(reinterpret_cast<const char*>(p + 16), size - 4 - 16);
  name = name.c_str();  // the tool may pad with NULs
  EFI_PEIM_ENTRY_POINT2 entry = nullptr;
  // The loop does not stop at the first match, so of two entries with the same name the last wins.
  // A name listed with a null function is treated as not listed and goes on to dlopen.
  for (const auto& [known, function] : gOptions->HostModules)
    if (known == name) entry = function;
  if (entry == nullptr) {
    // The handle is not closed: the entry point is called after this function returns, so the
    // library must stay mapped until the child exits.
    void* module = dlopen((std::string(FW_IMAGE_DIR "/") + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    entry = module != nullptr ? reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(dlsym(module, "efi_main")) : nullptr;
  }
  if (entry == nullptr) return EFI_NOT_FOUND;
  *Image = reinterpret_cast<UINTN>(kHostImageHeader.Bytes);
  *ImageSize = sizeof(kHostImageHeader.Bytes);
  *Entry = reinterpret_cast<UINTN>(entry);
  *Auth = auth;
  return EFI_SUCCESS;
}
EFI_PEI_LOAD_FILE_PPI gHostLoadFilePpi = {HostLoadFile};

// Reads the 8 bytes just below the IDT, where the services pointer is kept. At the fixed layout
// the base is 0x807008 and the slot 0x807000. A base below 8 would wrap around, so it yields 0.
UINT64 IdtSlotValue() {
  IA32_DESCRIPTOR idtr = CpuModel::Current().Idtr();
  UINT64 v = 0;
  if (idtr.Base >= 8) std::memcpy(&v, reinterpret_cast<const void*>(idtr.Base - 8), 8);
  return v;
}

// The end point of a successful boot. The child's memory vanishes on exit, so the arguments are
// saved as plain numbers and the HOB list is copied byte for byte. IdtSlot is read before the
// BeforeDxeIpl hook and so shows the slot as the core left it, while HOB changes the hook makes do
// appear in the copy.
EFI_STATUS EFIAPI EnterDxe(const EFI_DXE_IPL_PPI* This, EFI_PEI_SERVICES** Services, VOID* HobList) {
  SecLog("dxe ipl");
  BootRecord& r = *gRecord;
  r.DxeIplThis = reinterpret_cast<UINTN>(This);
  r.DxeServices = reinterpret_cast<UINTN>(Services);
  r.DxeHobList = reinterpret_cast<UINTN>(HobList);
  r.IdtSlot = IdtSlotValue();
  if (gOptions->BeforeDxeIpl) gOptions->BeforeDxeIpl(const_cast<const EFI_PEI_SERVICES**>(Services), r);
  // Deep copy, bounded by the record and by a malformed length.
  formats::HobWalk walk(HobList);
  UINT32 size = 0;
  bool room = true;
  while (const EFI_HOB_GENERIC_HEADER* h = walk.Next()) {
    // A HOB that does not fit stops the copy instead of being cut: with 0xFFF8 bytes used, a
    // 24-byte HOB would reach 0x10010, past the 0x10000 available.
    if (size + h->HobLength > sizeof(r.Hobs)) {
      room = false;
      break;
    }
    std::memcpy(r.Hobs + size, h, h->HobLength);
    size += h->HobLength;
  }
  auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<const UINT8*>(HobList) + walk.Walked());
  // The walk stops before the end HOB, which is copied here. It is added only when all HOBs before
  // it fitted and the walk reached a proper end, so a copy cut short carries no end HOB and can be
  // told from a complete one.
  if (room && walk.Ended() && end->HobLength >= sizeof(*end) && size + end->HobLength <= sizeof(r.Hobs)) {
    std::memcpy(r.Hobs + size, end, end->HobLength);
    size += end->HobLength;
  }
  r.HobBytes = size;
  EndBoot(BootOutcome::DxeIpl);
}
EFI_DXE_IPL_PPI gDxeIplPpi = {EnterDxe};

// The descriptor and PPI arguments go unused: the notification matters only as a moment when core
// services are available to the hook.
EFI_STATUS EFIAPI RunOnEntryHook(EFI_PEI_SERVICES** Services, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) {
  if (gOptions->OnEntry) gOptions->OnEntry(const_cast<const EFI_PEI_SERVICES**>(Services), *gRecord);
  return EFI_SUCCESS;
}

// Turns the options into gSecList and gSecHobs. The core sees descriptors in the order added here,
// and each points at a global, so PPIs and GUIDs outlive this function.
void BuildSecList() {
  auto add = [](UINTN Flags, const EFI_GUID& Guid, void* Ppi) {
    gSecList.push_back({Flags, const_cast<EFI_GUID*>(&Guid), Ppi});
  };
  // An assignment, so it must come before the first add, which would otherwise be lost.
  gSecList = gOptions->Prefix;
  const SecOptions& o = *gOptions;
  UINTN ppi = EFI_PEI_PPI_DESCRIPTOR_PPI;
  if (o.StatusCodePpi) add(ppi, ProtocolGuid<EFI_PEI_PROGRESS_CODE_PPI>, &gStatusCodePpi);
  if (o.ResetPpi) add(ppi, ProtocolGuid<EFI_PEI_RESET_PPI>, &gResetPpi);
  if (o.Reset2Ppi) add(ppi, ProtocolGuid<EFI_PEI_RESET2_PPI>, &gReset2Ppi);
  if (o.TemporaryRamPpis) {
    if (o.TemporaryRamSupportPpi) add(ppi, ProtocolGuid<EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI>, &gTemporaryRamSupportPpi);
    add(ppi, ProtocolGuid<EFI_PEI_TEMPORARY_RAM_DONE_PPI>, &gTemporaryRamDonePpi);
  }
  if (o.SectionPpis) {
    add(ppi, ProtocolGuid<EFI_PEI_DECOMPRESS_PPI>, &gDecompressPpi);
    add(ppi, EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID, &gCrc32Ppi);
  }
  if (o.Security) add(ppi, ProtocolGuid<EFI_PEI_SECURITY2_PPI>, &gSecurityPpi);
  add(ppi, ProtocolGuid<EFI_PEI_LOAD_FILE_PPI>, &gHostLoadFilePpi);
  gSecHobs = o.SecHobs;
  if (o.SectionPpis) {
    // The core uses an extraction PPI only when a GUID HOB of its GUID starts with that GUID.
    EFI_HOB_GUID_TYPE hob = {{EFI_HOB_TYPE_GUID_EXTENSION, sizeof(hob) + sizeof(EFI_GUID), 0},
                             EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID};
    // The HOB's length covers both parts: the 24-byte GUID HOB and the 16 bytes of data that
    // repeat the GUID, 40 in all, which keeps the 8-byte multiple HOBs need.
    auto* h = reinterpret_cast<const UINT8*>(&hob);
    auto* g = reinterpret_cast<const UINT8*>(&EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID);
    gSecHobs.insert(gSecHobs.end(), h, h + sizeof(hob));
    gSecHobs.insert(gSecHobs.end(), g, g + sizeof(EFI_GUID));
  }
  // Runs after both sources of HOBs have been added, so a single end HOB closes the list.
  // SecOptions::SecHobs should therefore not bring its own, or what follows it would be cut off.
  if (!gSecHobs.empty()) {
    EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(end), 0};
    auto* e = reinterpret_cast<const UINT8*>(&end);
    gSecHobs.insert(gSecHobs.end(), e, e + sizeof(end));
    add(ppi, ProtocolGuid<EFI_SEC_HOB_DATA_PPI>, &gSecHobPpi);
  }
  if (o.DxeIplPpi) add(ppi, ProtocolGuid<EFI_DXE_IPL_PPI>, &gDxeIplPpi);
  // Recorded even when the PPI is left out of the list, so a scenario can compare it with
  // DxeIplThis in either case.
  gRecord->DxeIplPpi = reinterpret_cast<UINTN>(&gDxeIplPpi);
  if (o.OnEntry) {
    // The hook's PPI goes in ahead of the notify on the same GUID, so the notify finds it
    // installed and fires.
    add(ppi, kSecHookPpiGuid, nullptr);
    add(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kSecHookPpiGuid, reinterpret_cast<void*>(RunOnEntryHook));
  }
  if (!gSecList.empty() && o.Terminate) gSecList.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  gSecList.push_back({});  // what lies past a list that lost its end flag
}

// A fixed mapping when the kernel gives one, else anywhere (the core takes its addresses from
// the hand-off record; only images rebased to the fixed addresses would mind).
UINT8* MapAt(UINT64 Address, UINT64 Size, bool* Fixed) {
  // MAP_FIXED_NOREPLACE makes the call fail when the range is taken, where plain MAP_FIXED would
  // silently replace mappings the process is using.
  void* p = mmap(reinterpret_cast<void*>(Address), Size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != MAP_FAILED && p == reinterpret_cast<void*>(Address)) return static_cast<UINT8*>(p);
  if (p != MAP_FAILED) munmap(p, Size);  // an old kernel took the flag as a hint
  std::fprintf(stderr, "host SEC: 0x%llx is not free (%s); using a floating mapping\n",
               static_cast<unsigned long long>(Address), std::strerror(errno));
  *Fixed = false;
  p = mmap(nullptr, Size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<UINT8*>(p);
}

// An FFS2 volume header with no files; the rest of the volume is erased (0xFF).
void BuildEmptyVolume(UINT8* V) {
  std::memset(V, 0xFF, kSecVolumeSize);
  std::memset(V, 0, 72);
  std::memcpy(V + 16, &EFI_FIRMWARE_FILE_SYSTEM2_GUID, 16);
  UINT64 length = kSecVolumeSize;
  std::memcpy(V + 32, &length, 8);
  std::memcpy(V + 40, "_FVH", 4);
  UINT32 attributes = 0x0004FEFF;  // read/write enabled, erase polarity 1, memory mapped
  std::memcpy(V + 44, &attributes, 4);
  UINT16 headerLength = 72;
  std::memcpy(V + 48, &headerLength, 2);
  V[55] = 2;  // revision
  // The block map: one block of 0x1000 bytes, then a zero pair that ends it. It starts at offset
  // 56 and takes 16 bytes, which gives the header length of 72.
  UINT32 blocks[4] = {UINT32(kSecVolumeSize / 0x1000), 0x1000, 0, 0};
  std::memcpy(V + 56, blocks, sizeof(blocks));
  // The checksum makes the header's 16-bit words add up to zero modulo 0x10000. Its own field at
  // offset 50 is still zero while summing, so this must stay after the other header writes.
  UINT16 sum = 0;
  for (int i = 0; i < 72; i += 2) sum = UINT16(sum + (V[i] | V[i + 1] << 8));
  UINT16 checksum = UINT16(0x10000 - sum);
  std::memcpy(V + 50, &checksum, 2);
}

// Splits temporary RAM for the chosen layout. The boot volume fields stay zero here, and RunChild
// fills them in.
EFI_SEC_PEI_HAND_OFF HandOffFor(SecLayout Layout, UINT8* Ram) {
  auto at = [Ram](UINT64 Offset) { return static_cast<void*>(Ram + Offset); };
  EFI_SEC_PEI_HAND_OFF h = {sizeof(EFI_SEC_PEI_HAND_OFF)};
  h.TemporaryRamBase = Ram;
  h.TemporaryRamSize = kSecTempRamSize;
  switch (Layout) {
    case SecLayout::StackThenHeap:
      h.StackBase = at(0), h.StackSize = 0x8000;
      h.PeiTemporaryRamBase = at(0x8000), h.PeiTemporaryRamSize = 0x8000;
      break;
    case SecLayout::HeapBelowStack:
      // The heap covers 0x1000 to 0x7000 and the stack 0x8000 to 0xF000, leaving 4 KB before,
      // between and after them that belong to neither.
      h.PeiTemporaryRamBase = at(0x1000), h.PeiTemporaryRamSize = 0x6000;
      h.StackBase = at(0x8000), h.StackSize = 0x7000;
      break;
    case SecLayout::TinyHeap:
      h.StackBase = at(0), h.StackSize = 0x8000;
      // The heap is 0x1400 (5120) bytes; temporary RAM from 0x9400 up is in neither region.
      h.PeiTemporaryRamBase = at(0x8000), h.PeiTemporaryRamSize = 0x1400;
      break;
  }
  return h;
}

VOID EFIAPI Trampoline(void*, void*) {
  EFI_STATUS status = gEntry(gHandOff, gSecList.data());
  gRecord->ReturnStatus = status;
  SecLog("core returned");
  EndBoot(BootOutcome::Returned);
}

// Builds the whole pre-memory machine and enters the core. Each path ends in EndBoot, a signal or
// the parent's time limit. gRecord and gOptions must be set beforehand.
[[noreturn]] void RunChild() {
  BootRecord& r = *gRecord;
  bool fixed = true;
  gWindow = MapAt(kSecWindowBase, kSecWindowSize, &fixed);
  gPermanent = MapAt(kSecPermanentBase, kSecPermanentSize, &fixed);
  if (gWindow == nullptr || gPermanent == nullptr) EndBoot(BootOutcome::LoadFailed);
  r.FixedAddresses = fixed;
  r.WindowBase = reinterpret_cast<UINTN>(gWindow);

  UINT8* ram = gWindow + kSecTempRamOffset;
  std::memset(ram, 0xA5, kSecTempRamSize);  // uncleared memory shows
  // A stack overflow faults here instead of writing over the IDT page.
  mprotect(ram - 0x1000, 0x1000, PROT_NONE);
  UINT8* volume = gWindow + kSecVolumeOffset;
  BuildEmptyVolume(volume);
  UINT64 volumeSize = kSecVolumeSize;
  // A volume over the maximum of 0xE0000 bytes is ignored and the empty one stays. One shorter
  // than 0x1000 leaves the tail of the empty volume behind it, but the hand-off record states the
  // shorter size.
  if (!gOptions->Volume.empty() && gOptions->Volume.size() <= kSecBootVolumeMax) {
    std::memcpy(volume, gOptions->Volume.data(), gOptions->Volume.size());
    volumeSize = gOptions->Volume.size();
  }
  if (gOptions->EditVolume) gOptions->EditVolume(volume);

  CpuModel::Current().Reset();
  // The limit is the offset of the last valid byte: 32 gates of 16 bytes give 511.
  CpuModel::Current().SetIdtr(reinterpret_cast<UINTN>(gWindow + kSecIdtOffset), kSecIdtLimit);

  const EFI_SEC_PEI_HAND_OFF layout = HandOffFor(gOptions->Layout, ram);
  EFI_SEC_PEI_HAND_OFF handOff = layout;
  handOff.BootFirmwareVolumeBase = volume;
  handOff.BootFirmwareVolumeSize = volumeSize;
  // Runs after the volume fields are set, so the hook sees a complete record. r.HandOff below
  // keeps the edited version, which is what the core gets.
  if (gOptions->EditHandOff) gOptions->EditHandOff(handOff);
  r.HandOff = handOff;
  BuildSecList();

  void* image = dlopen(FW_IMAGE_DIR "/PreMemoryCore.so", RTLD_NOW | RTLD_LOCAL);
  gEntry = image != nullptr ? reinterpret_cast<CoreEntry>(dlsym(image, "efi_main")) : nullptr;
  if (gEntry == nullptr) {
    std::fprintf(stderr, "host SEC: %s\n", dlerror());
    EndBoot(BootOutcome::LoadFailed);
  }

  // SpinForever spins on PAUSE; the model counts them, so a dead stop is seen here.
  UINT64 pausesBefore = CpuModel::Current().PauseCount();
  // Started in the child after fork, since fork carries over only the calling thread. Pauses are
  // counted over the whole boot, not per loop, so a boot that legitimately pauses more than 10000
  // times in total would also end as Spin.
  std::thread([pausesBefore] {
    for (;;) {
      if (CpuModel::Current().PauseCount() - pausesBefore > 10000) EndBoot(BootOutcome::Spin);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();

  // As SEC does: the hand-off record on the stack top, the core entered just below it.
  // The layout's own stack, whatever the edited record claims.
  UINT8* top = static_cast<UINT8*>(layout.StackBase) + layout.StackSize;
  // The record takes 72 bytes, so 80 holds it and keeps 16-byte alignment; the stack starts 16
  // bytes lower and grows away from it. In StackThenHeap the top is 0x8000 into temporary RAM, the
  // record at 0x7FB0 and the first stack address 0x7FA0.
  gHandOff = reinterpret_cast<EFI_SEC_PEI_HAND_OFF*>(top - 80);
  *gHandOff = handOff;
  RunOnNewStack(Trampoline, nullptr, nullptr, top - 96);
}

}  // namespace

// Indexed by the enum's value, so the names must follow BootOutcome's order: Spin is 2 and gives
// "spin". A new outcome needs its name at the same position.
const char* OutcomeName(BootOutcome Outcome) {
  static const char* const kNames[] = {"none", "dxe-ipl", "spin", "reset", "returned", "load-failed", "crashed",
                                       "timed-out"};
  return kNames[static_cast<UINT32>(Outcome)];
}

std::vector<std::string> BootRecord::EventList() const {
  std::vector<std::string> out;
  for (UINT32 i = 0; i < EventCount && i < std::size(Events); ++i) out.emplace_back(Events[i]);
  return out;
}

// The pointers lead into this record's own Hobs, so they are valid only while the record lives. A
// list whose copy was cut short comes back without an end HOB as its last element.
std::vector<const EFI_HOB_GENERIC_HEADER*> BootRecord::HobList() const {
  std::vector<const EFI_HOB_GENERIC_HEADER*> out;
  formats::HobWalk walk(Hobs, HobBytes);
  while (const EFI_HOB_GENERIC_HEADER* h = walk.Next()) out.push_back(h);
  if (walk.Ended()) out.push_back(reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Hobs + walk.Walked()));
  return out;
}

// Does nothing when no boot is running in this process, as in the parent, where gRecord stays
// null. Once 128 events are stored later ones are dropped, and a text is cut to 63 characters plus
// the NUL.
void SecLog(const char* Text) {
  BootRecord* r = gRecord;
  if (r == nullptr || r->EventCount >= std::size(r->Events)) return;
  std::snprintf(r->Events[r->EventCount++], sizeof(r->Events[0]), "%s", Text);
}

BootRecord* SecRecord() { return gRecord; }

// Forks a child for one boot, waits for it up to the time limit and returns a private copy of what
// it recorded. The mapping is shared, so the child's writes reach the parent even if it crashes
// halfway.
std::unique_ptr<BootRecord> Boot(const SecOptions& Options) {
  void* shared = mmap(nullptr, sizeof(BootRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto result = std::make_unique<BootRecord>();
  if (shared == MAP_FAILED) {
    result->Outcome = BootOutcome::LoadFailed;
    return result;
  }
  std::memset(shared, 0, sizeof(BootRecord));
  // Empties the stdio buffers before the fork, so text still pending in the parent cannot be
  // written a second time by the child.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    gRecord = static_cast<BootRecord*>(shared);
    gOptions = &Options;
    RunChild();
  }
  int status = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Options.TimeLimitMs);
  // If fork fails, child is -1: the loop is skipped, and the same test below keeps kill from being
  // called with -1, which would signal every process it may.
  while (child > 0 && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto* record = static_cast<BootRecord*>(shared);
  if (child > 0 && !ended) {
    kill(child, SIGKILL);
    // A blocking wait reaps the killed child, so it does not stay a zombie and no longer writes to
    // the record when it is copied.
    waitpid(child, &status, 0);
    record->Outcome = BootOutcome::TimedOut;
  } else if (ended && WIFSIGNALED(status) && record->Outcome == BootOutcome::None) {
    // Set only when the child recorded no outcome itself. A touch of temporary RAM after
    // RecordTemporaryRamDone that kills the child with SIGSEGV, for example, gives Signal 11.
    record->Outcome = BootOutcome::Crashed;
    record->Signal = WTERMSIG(status);
  }
  // A byte copy is enough because BootRecord holds plain data; a string or vector member would
  // break it. The addresses inside are the child's and serve for comparison, not for dereferencing
  // here.
  std::memcpy(result.get(), record, sizeof(BootRecord));
  munmap(shared, sizeof(BootRecord));
  return result;
}

}  // namespace emu
