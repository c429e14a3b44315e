// The VM platform module: describes the virtual machine to the rest of the firmware from
// fw_cfg, the CMOS, Xen's CPUID leaves and HVM block and the chipset. It decides the boot mode,
// installs the pre-memory stage's permanent memory, sets the MTRRs, publishes the memory, I/O
// and CPU HOBs, sets the platform tokens, enables the PM block and arranges the feature-control
// MSR write on every processor. Runs once, on the boot processor, from writable memory.
#include "premem/platform/mtrr/Mtrr.h"
#include "premem/platform/vmplatform/FwCfg.h"
#include "support/base/Memory.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Ppi/MasterBootMode.h"
#include "uefi/Ppi/MpServices.h"

FW_PREMEM_CALLER_ID({0x3f6b2a41, 0x8c1e, 0x4d27, {0x9a, 0x5e, 0x61, 0x0b, 0xd2, 0x77, 0x4c, 0x19}});

namespace {

constexpr UINT64 SIZE_1MB = 0x100000;
constexpr UINT64 SIZE_16MB = 0x1000000;
constexpr UINT64 SIZE_1GB = 0x40000000;
constexpr UINT64 BASE_4GB = 0x100000000;

constexpr EFI_RESOURCE_ATTRIBUTE_TYPE kRamAttributes = 0x3C07;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE kMmioAttributes = 0x407;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE kIoAttributes = 0x3;

// Fixed ranges of the pre-memory stage.
constexpr UINT64 kPageTables = 0x800000, kPageTablesSize = 0x6000;
constexpr UINT64 kS3SaveStore = 0x806000, kS3SaveStoreSize = 0x1000;
constexpr UINT64 kIdtPage = 0x807000, kIdtPageSize = 0x1000;
constexpr UINT64 kTemporaryRam = 0x810000, kTemporaryRamSize = 0x10000;
constexpr UINT64 kPreMemoryFv = 0x820000, kPreMemoryFvSize = 0xE0000;
constexpr UINT64 kDxeFv = 0x900000, kDxeFvSize = 0xA00000;
// Address of the volume header's 32-bit attributes, 0x2C bytes into the volume at kDxeFv; moving
// the volume means moving this as well.
constexpr UINT64 kDxeFvAttributes = 0x90002C;
// The fixed ranges abut here: 0x820000 + 0xE0000 is 0x900000, and 0x900000 + 0xA00000 is
// 0x1300000. If either volume grows, this floor has to rise with it, or permanent memory could be
// installed over the driver-stage volume.
constexpr UINT64 kPeiMemoryLowest = 0x1300000;
constexpr UINT64 kMmio32End = 0xFC000000;

constexpr UINT16 kHostBridgeI440fx = 0x1237;
constexpr UINT16 kHostBridgeQ35 = 0x29C0;

// Tokens of the platform's pre-memory database.
enum : UINTN {
  TokenSevEncryptionMask = 1,
  TokenSetNxForStack = 2,
  TokenHostBridgeDeviceId = 3,
  TokenPciIoBase = 4,
  TokenPciIoSize = 5,
  TokenPciMmio32Base = 6,
  TokenPciMmio32Size = 7,
  TokenPciMmio64Base = 8,
  TokenPciMmio64Size = 9,
  // The enumerators are the database's own token numbers, and 10 is not used by this module. They
  // must not be renumbered to close the gap.
  TokenRuntimePagesBase = 11,
  TokenXenDetected = 12,
  TokenPropertiesTableEnable = 13,
  TokenS3Supported = 14,
  TokenSevStatusBits = 15,
  TokenProcessorCount = 16,
  TokenApCheckInTimeout = 17,
};

struct XenHobData {
  UINT64 HypercallPages;
  UINT64 Reserved0;
  UINT16 Major;
  UINT16 Minor;
  UINT32 Reserved1;
};
// The structure is copied byte for byte into the Xen GUID HOB, so its size and the offset of the
// version are a contract with whoever reads that HOB.
static_assert(sizeof(XenHobData) == 24 && offsetof(XenHobData, Major) == 16);

struct PlatformState {
  UINT32 BootMode;
  BOOLEAN S3Supported;
  BOOLEAN XenDetected;
  UINT32 XenLeafBase;
  XenHobData XenInfo;
  UINT32 ProcessorCount;
  UINT8 PhysAddressWidth;
  UINT16 HostBridgeDeviceId;
  UINT32 S3ReservedBase;
  UINT32 S3ReservedSize;
  // Has to live in a global: the notification that writes it can fire after the entry point has
  // returned, and the processors read it from here.
  UINT64 FeatureControlValue;
};
PlatformState gPlatformState;

// Packed because the tables in fw_cfg and in Xen's memory have a 20-byte stride; natural alignment
// of the UINT64 members would pad this to 24 and misread the second entry onward.
struct __attribute__((packed)) E820Entry {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
};
static_assert(sizeof(E820Entry) == 20);
constexpr UINT32 E820_RAM = 1;

// The HVM information block Xen leaves at 0x1000.
constexpr UINT64 kXenHvmBlock = 0x1000;
// The comparison uses sizeof, so the terminating NUL counts too: 11 bytes have to match, not 10.
constexpr char kXenHvmSignature[] = "XenHVMQARV";
// Offset 0x1C is not a multiple of 8, which is why the 64-bit table address is taken with MemCopy
// and not through a typed pointer.
constexpr UINTN kXenE820TableOffset = 0x1C;
constexpr UINTN kXenE820CountOffset = 0x24;
// More entries than any E820 table holds is a damaged block; only these are read.
constexpr UINT32 kXenE820Max = 128;

constexpr EFI_GUID MEMORY_TYPE_PAGES_GUID = {0x4c19049f, 0x4137, 0x4dd3, {0x9c, 0x10, 0x8b, 0x97, 0xa8, 0x3f, 0xfd, 0xfa}};
constexpr EFI_GUID XEN_HYPERVISOR_HOB_GUID = {0xd3b46f3b, 0xd441, 0x1244, {0x9a, 0x12, 0x00, 0x12, 0x27, 0x3f, 0xc1, 0x4d}};

struct MemoryTypePageCount {
  UINT32 Type;
  UINT32 Pages;
};
// The list goes out as one 64-byte HOB, end marker included. Adding a type changes the array
// bound, the assertion below and the expected list in the test.
constexpr MemoryTypePageCount kMemoryTypePages[8] = {
    {EfiACPIMemoryNVS, 4},  {EfiACPIReclaimMemory, 8},   {EfiReservedMemoryType, 4}, {EfiRuntimeServicesData, 0x24},
    {EfiRuntimeServicesCode, 0x30}, {EfiBootServicesCode, 0x180}, {EfiBootServicesData, 0xF00},
    {15, 0},  // the end of the list
};
static_assert(sizeof(kMemoryTypePages) == 64);

// Status code of a machine whose memory below 4 GB cannot hold the pre-memory stage.
constexpr EFI_STATUS_CODE_VALUE kNoUsefulMemory = 0x0005100A;

// The fw_cfg files the module reads, found in one pass over the directory at entry.
enum FwCfgFile : UINTN {
  FileSystemStates,
  FileAperture,
  FileReservedMemoryEnd,
  FileE820,
  FilePropertiesTable,
  FileNxForStack,
  FileFeatureControl,
  FileCount
};
// Indexed by FwCfgFile, as is gFiles, so the names must stay in the order of the enumerators; a
// swapped pair would make the module read one file as another.
constexpr const CHAR8* kFileNames[FileCount] = {
    "etc/system-states",
    "opt/qarv/X-PciMmio64Mb",
    "etc/reserved-memory-end",
    "etc/e820",
    "opt/qarv/PcdPropertiesTableEnable",
    "opt/qarv/PcdSetNxForStack",
    "etc/msr_feature_control",
};
// Filled once by PlatformStartup. Readers check Found before they use Selector or Size.
FwCfgFileLocation gFiles[FileCount];

// The PPI database keeps a pointer to the descriptor, so it has to outlive the entry point. There
// is no interface behind it: the presence of the GUID is the message.
EFI_PEI_PPI_DESCRIPTOR gMasterBootModeDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    const_cast<EFI_GUID*>(&EFI_PEI_MASTER_BOOT_MODE_PPI_GUID), nullptr};

// ---- Chipset access ----

UINT8 CmosRead(UINT8 Index) {
  CpuOut8(0x70, Index);
  return CpuIn8(0x71);
}
VOID CmosWrite(UINT8 Index, UINT8 Value) {
  CpuOut8(0x70, Index);
  CpuOut8(0x71, Value);
}

// Packs bus, device, function and register into one number with a 12-bit register field, so a
// register offset can simply be added to a function's address. PciAddress(0, 31, 0, 0xF0) is
// 0xF80F0.
constexpr UINT32 PciAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return Bus << 20 | Device << 15 | Function << 12 | Register;
}

// One configuration access through 0xCF8/0xCFC with interrupts off; 0xCF8 is given back as it was.
UINT32 PciConfigAccess(UINT32 Address, UINT32 Width, BOOLEAN Write, UINT32 Value) {
  // The address and data ports form one transaction. An interrupt handler doing its own
  // configuration access between the two would redirect this one to another register.
  const BOOLEAN interrupts = InterruptsDisableSave();
  const UINT32 saved = CpuIn32(0xCF8);
  const UINT32 reg = Address & 0xFFF;
  // The address port holds just bits 2 to 7 of the register, so callers must stay below 0x100.
  // Example: device 1, function 3, register 0x80 arrives as 0xB080 and goes out as 0x80000B80.
  CpuOut32(0xCF8, 0x80000000u | ((Address >> 20) & 0xFF) << 16 | ((Address >> 15) & 0x1F) << 11 |
                      ((Address >> 12) & 7) << 8 | (reg & 0xFC));
  // The low two register bits pick the byte lane instead. The 16-bit device ID at register 2 is
  // read from port 0xCFE with the address port at 0x80000000. An access must therefore not cross a
  // 4-byte boundary.
  const UINT16 port = UINT16(0xCFC + (reg & 3));
  UINT32 result = 0;
  if (Write != FALSE) {
    if (Width == 1) CpuOut8(port, UINT8(Value));
    else if (Width == 2) CpuOut16(port, UINT16(Value));
    else CpuOut32(port, Value);
  } else {
    result = Width == 1 ? CpuIn8(port) : Width == 2 ? CpuIn16(port) : CpuIn32(port);
  }
  // Restored while interrupts are still off, so code that was interrupted between its own address
  // and data access finds its address again.
  CpuOut32(0xCF8, saved);
  InterruptStateRestore(interrupts);
  return result;
}
UINT8 PciRead8(UINT32 Address) { return UINT8(PciConfigAccess(Address, 1, FALSE, 0)); }
UINT16 PciRead16(UINT32 Address) { return UINT16(PciConfigAccess(Address, 2, FALSE, 0)); }
UINT32 PciRead32(UINT32 Address) { return PciConfigAccess(Address, 4, FALSE, 0); }
VOID PciWrite8(UINT32 Address, UINT8 Value) { PciConfigAccess(Address, 1, TRUE, Value); }
VOID PciWrite32(UINT32 Address, UINT32 Value) { PciConfigAccess(Address, 4, TRUE, Value); }

// Read, set, write back, so the other bits of the register survive. The result is the value
// written, not a second read of the device.
UINT8 PciConfigByteOr(UINT32 Address, UINT8 Bits) {
  const UINT8 value = UINT8(PciRead8(Address) | Bits);
  PciWrite8(Address, value);
  return value;
}

// ---- Tokens ----

UINT64 TokenGet64(UINTN Number) {
  PCD_TOKEN_PPI* ppi = PeiTokenPpiLocate();
  return ppi != nullptr ? ppi->Get64ByNumber(Number) : 0;
}
VOID TokenSet16(UINTN Number, UINT16 Value) {
  if (PCD_TOKEN_PPI* ppi = PeiTokenPpiLocate()) (VOID) ppi->Set16ByNumber(Number, Value);
}

// ---- Memory sizes ----

UINT32 CmosLowMemoryTop() {
  const UINT32 units = UINT32(CmosRead(0x35)) << 8 | CmosRead(0x34);
  return units * 0x10000 + UINT32(SIZE_16MB);
}

// A 24-bit count of 64 KB units above 4 GB, highest byte at 0x5D. 3 GB is 0xC000 units, so 0x5C
// holds 0xC0 and the other two bytes 0.
UINT64 CmosHighMemorySize() {
  const UINT64 units = UINT64(CmosRead(0x5D)) << 16 | UINT64(CmosRead(0x5C)) << 8 | CmosRead(0x5B);
  return units * 0x10000;
}

BOOLEAN IsPowerOfTwo(UINT64 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }
// Works by masking, so Alignment must be a power of two. A value already aligned comes back
// unchanged.
UINT64 RoundUp(UINT64 Value, UINT64 Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

// RAM above 4 GB from "etc/e820": with Top, its end (at least 4 GB); without, a resource HOB
// for each entry's whole pages.
EFI_STATUS ScanE820Map(UINT64* Top) {
  const FwCfgFileLocation& file = gFiles[FileE820];
  // Callers compare with EFI_SUCCESS and otherwise fall back to the CMOS size. A readable table
  // without RAM above 4 GB is still a success, so the CMOS is then not consulted.
  if (file.Found == FALSE) return gFwCfgState.FwCfgPresent != FALSE ? EFI_NOT_FOUND : EFI_UNSUPPORTED;
  const UINT64 size = file.Size;
  // Checked before Top is written or anything is read, so a malformed file leaves no partial
  // result.
  if (size % sizeof(E820Entry) != 0) return EFI_PROTOCOL_ERROR;
  if (Top != nullptr) *Top = BASE_4GB;
  // Selecting the item starts it from its first byte; the reads below then continue one after the
  // other. Each entry has to be read in full, even one that is skipped, or the following entries
  // would be out of step.
  FwCfgSelectItem(file.Selector);
  for (UINT64 i = 0; i < size / sizeof(E820Entry); ++i) {
    E820Entry entry = {};
    ReadFwCfgItem(sizeof(entry), &entry);
    // An entry that wraps describes no memory.
    if (entry.Type != E820_RAM || entry.Base < BASE_4GB || entry.Length > ~UINT64(0) - entry.Base) continue;
    const UINT64 end = entry.Base + entry.Length;
    if (Top != nullptr) {
      if (end > *Top) *Top = end;
      continue;
    }
    // Rounds inward: the start goes up and the end down to a page boundary. An entry that covers
    // no whole page yields no HOB.
    const UINT64 start = RoundUp(entry.Base, EFI_PAGE_SIZE), last = end & ~UINT64(EFI_PAGE_SIZE - 1);
    if (last > start) ResourceDescriptorHobBuild(EFI_RESOURCE_SYSTEM_MEMORY, kRamAttributes, start, last - start);
  }
  return EFI_SUCCESS;
}

// The aperture file's text: blanks and tabs, then zeros, skipped; decimal digits up to the first
// other character, in MB.
UINT64 ApertureFromText(const CHAR8* Text) {
  UINTN i = 0;
  while (Text[i] == ' ' || Text[i] == '\t') ++i;
  while (Text[i] == '0') ++i;
  UINT64 mb = 0;
  // There is no overflow check here; the caller bounds the input. It passes at most 7 characters,
  // so the largest number is 9999999 and the shift to bytes stays well inside 64 bits. Text
  // without digits gives 0.
  for (; Text[i] >= '0' && Text[i] <= '9'; ++i) mb = mb * 10 + UINT64(Text[i] - '0');
  return mb << 20;
}

VOID AddRam(UINT64 Base, UINT64 Length) {
  ResourceDescriptorHobBuild(EFI_RESOURCE_SYSTEM_MEMORY, kRamAttributes, Base, Length);
}
VOID AddMmio(UINT64 Base, UINT64 Length) {
  ResourceDescriptorHobBuild(EFI_RESOURCE_MEMORY_MAPPED_IO, kMmioAttributes, Base, Length);
}
VOID AddReserved(UINT64 Base, UINT64 Length) {
  ResourceDescriptorHobBuild(EFI_RESOURCE_MEMORY_RESERVED, kMmioAttributes, Base, Length);
}

VOID PublishRamAndCaching() {
  const UINT32 lowTop = CmosLowMemoryTop();
  const UINT64 highSize = CmosHighMemorySize();
  AddRam(0, 0xA0000);
  // On an S3 resume just the first 640 KB are described; the memory above belongs to the sleeping
  // system.
  if (gPlatformState.BootMode != BOOT_ON_S3_RESUME) {
    AddRam(SIZE_1MB, lowTop - SIZE_1MB);
    // fw_cfg's table takes precedence because it can describe several ranges; the CMOS can state
    // one block starting at 4 GB.
    if (ScanE820Map(nullptr) != EFI_SUCCESS && highSize != 0) AddRam(BASE_4GB, highSize);
  }
  if (MtrrCapabilityPresent() == FALSE) return;
  MtrrSettings settings;
  MemZero(&settings, sizeof(settings));
  // Reads the present settings first so that the OR into DefaultType below works on the register's
  // real contents. The fixed and variable ranges are then replaced outright.
  ReadAllMtrrs(&settings);
  // Each fixed-range register holds eight one-byte cache types, and type 6 is write-back.
  for (UINT64& fixed : settings.Fixed) fixed = 0x0606060606060606;
  // Zeroed pairs have their valid bit clear, so no earlier variable range can overlap the ones set
  // below.
  MemZero(settings.Variables, sizeof(settings.Variables));
  settings.DefaultType |= MTRR_DEF_TYPE_E | MTRR_DEF_TYPE_FE | MTRR_CACHE_WRITE_BACK;
  // Write-back goes in as the base first, then two uncacheable ranges are laid over it. With 2 GB
  // of low memory these are 0xA0000 to 1 MB and 0x80000000 to 4 GB. In the other order this write
  // would wipe both ranges.
  MtrrSettingsWrite(&settings);
  (VOID) ApplyRangeCacheType(0xA0000, 0x60000, MTRR_CACHE_UNCACHEABLE);
  (VOID) ApplyRangeCacheType(lowTop, BASE_4GB - lowTop, MTRR_CACHE_UNCACHEABLE);
}

// RAM from Xen's HVM block, write-back; nothing without its signature.
VOID PublishXenRam() {
  const auto* block = static_cast<const UINT8*>(CpuPhysicalPointer(kXenHvmBlock, kXenE820CountOffset + 4));
  if (block == nullptr || MemCompare(block, kXenHvmSignature, sizeof(kXenHvmSignature)) != 0) return;
  UINT64 table = 0;
  UINT32 count = 0;
  MemCopy(&table, block + kXenE820TableOffset, sizeof(table));
  MemCopy(&count, block + kXenE820CountOffset, sizeof(count));
  // Limited before the count is multiplied, so the table mapping is at most 128 * 20 = 2560 bytes.
  if (count > kXenE820Max) count = kXenE820Max;
  const auto* entries = static_cast<const E820Entry*>(CpuPhysicalPointer(table, count * sizeof(E820Entry)));
  if (entries == nullptr) return;
  for (UINT32 i = 0; i < count; ++i) {
    // Copied out because neither the table address nor the 20-byte stride guarantees the alignment
    // of the 64-bit members.
    E820Entry entry;
    MemCopy(&entry, &entries[i], sizeof(entry));
    if (entry.Type != E820_RAM) continue;
    AddRam(entry.Base, entry.Length);
    (VOID) ApplyRangeCacheType(entry.Base, entry.Length, MTRR_CACHE_WRITE_BACK);
  }
}

VOID XenProbe() {
  // A base found earlier is kept; zero means not found yet, which works because no candidate leaf
  // is 0.
  if (gPlatformState.XenLeafBase != 0) return;
  // Hypervisor interfaces sit at multiples of 0x100, and Xen need not be the first one. With its
  // signature at 0x40000100 the second step finds it.
  for (UINT32 leaf = 0x40000000; leaf <= 0x4000FF00; leaf += 0x100) {
    UINT32 eax, ebx, ecx, edx;
    CpuidRead(leaf, &eax, &ebx, &ecx, &edx);
    if (ebx == 0x566E6558 && ecx == 0x65584D4D && edx == 0x4D4D566E) {  // "XenVMMXenVMM"
      gPlatformState.XenDetected = TRUE;
      gPlatformState.XenLeafBase = leaf;
      return;
    }
  }
  gPlatformState.XenLeafBase = 0;
}

// Needs permanent memory, because it allocates the hypercall pages; PlatformStartup calls it after
// InstallPeiMemory.
VOID XenPublish() {
  UINT32 eax, ebx, ecx, edx;
  CpuidRead(gPlatformState.XenLeafBase + 2, &eax, &ebx, &ecx, &edx);
  // Saved before the registers are reused for the version leaf. EAX is the number of hypercall
  // pages, EBX the MSR that registers them.
  const UINT32 pages = eax, msr = ebx;
  if (pages != 0) {
    EFI_PHYSICAL_ADDRESS area = 0;
    if (PeiPagesAllocate(EfiBootServicesData, pages, &area) != EFI_SUCCESS) area = 0;
    gPlatformState.XenInfo.HypercallPages = area;
    // Each write carries a page's address with its index in the low 12 bits, which page alignment
    // leaves free. Two pages at A are registered as A and A + 0x1001.
    if (area != 0)
      for (UINT32 i = 0; i < pages; ++i) CpuMsrWrite(msr, area + UINT64(i) * EFI_PAGE_SIZE + i);
  }
  CpuidRead(gPlatformState.XenLeafBase + 1, &eax, &ebx, &ecx, &edx);
  // The version leaf packs major and minor into the halves of EAX: 0x0004000D is 4.13.
  gPlatformState.XenInfo.Major = UINT16(eax >> 16);
  gPlatformState.XenInfo.Minor = UINT16(eax);
  // Without hypercall pages there is no HOB, but the reserved range and the Xen token below are
  // still published.
  if (gPlatformState.XenInfo.HypercallPages != 0)
    GuidHobBuildWithData(&XEN_HYPERVISOR_HOB_GUID, &gPlatformState.XenInfo, sizeof(gPlatformState.XenInfo));
  AddReserved(kMmio32End, SIZE_16MB);
  (VOID) PeiTokenSetBool(TokenXenDetected, TRUE);
}

// The driver-stage volume: FV HOB when its alignment attribute allows 0x900000, its allocation,
// and the FV-info PPI.
VOID PublishDxeVolume() {
  UINT32 attributes = 0;
  if (const VOID* at = CpuPhysicalPointer(kDxeFvAttributes, sizeof(attributes))) MemCopy(&attributes, at, sizeof(attributes));
  // Bits 16 to 20 are the exponent of the alignment. 0x10 means 64 KB, which 0x900000 satisfies;
  // 0x15 means 2 MB, which leaves a remainder of 0x100000, so the FV HOB is withheld. Bit 31 marks
  // weak alignment and waives the check.
  UINT64 alignment = UINT64(1) << ((attributes >> 16) & 0x1F);
  if (alignment < 8) alignment = 8;
  if ((attributes & 0x80000000u) != 0 || kDxeFv % alignment == 0) {
    if (auto* fv = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(HobCreate(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)))) {
      fv->BaseAddress = kDxeFv;
      fv->Length = kDxeFvSize;
    }
  }
  // Done even when the FV HOB was withheld, so that the volume's memory is not handed out as free.
  MemoryAllocationHobBuild(kDxeFv, kDxeFvSize, EfiBootServicesData);
  // Without pool nothing is installed: a descriptor that was never allocated is no PPI.
  (VOID) FvInfoPpiPublish(TRUE, nullptr, reinterpret_cast<VOID*>(UINTN(kDxeFv)), UINT32(kDxeFvSize), nullptr, nullptr, 0);
}

VOID PublishWindows(BOOLEAN Q35) {
  const BOOLEAN xen = gPlatformState.XenDetected;
  if (xen == FALSE) {
    UINT64 base = 0x80000000;
    // On Q35 the 256 MB from 0x80000000 hold the configuration space that PowerManagementEnable
    // switches on, so the window starts above them. On i440FX it starts at 2 GB or at the end of
    // low RAM, whichever is higher: 3 GB of RAM gives 0xC0000000 and a size of 0x3C000000.
    if (Q35 != FALSE) base = 0x90000000;
    else if (CmosLowMemoryTop() >= 0x80000000u) base = CmosLowMemoryTop();
    AddMmio(base, kMmio32End - base);
    (VOID) PeiTokenSet64(TokenPciMmio32Base, base);
    (VOID) PeiTokenSet64(TokenPciMmio32Size, kMmio32End - base);
    AddMmio(0xFEC00000, 0x1000);
    AddMmio(0xFED00000, 0x400);
    if (Q35 != FALSE) {
      AddMmio(0xFED1C000, 0x4000);
      AddReserved(0x80000000, 0x10000000);
      // The resource HOB only describes the range; the allocation also marks it as taken.
      MemoryAllocationHobBuild(0x80000000, 0x10000000, EfiReservedMemoryType);
    }
    AddMmio(0xFEE00000, 0x100000);
  }
  // Both windows end at 0x10000. Their starts leave the PM block outside: 0xB000 is below 0xC000
  // on i440FX, 0x600 below 0x6000 on Q35.
  const UINT64 ioBase = Q35 != FALSE && xen == FALSE ? 0x6000 : 0xC000;
  const UINT64 ioSize = Q35 != FALSE && xen == FALSE ? 0xA000 : 0x4000;
  ResourceDescriptorHobBuild(EFI_RESOURCE_IO, kIoAttributes, ioBase, ioSize);
  (VOID) PeiTokenSet64(TokenPciIoBase, ioBase);
  (VOID) PeiTokenSet64(TokenPciIoSize, ioSize);
}

struct PmChipset {
  UINT16 HostBridge;
  UINT16 PmBase;
  UINT32 Function;  // PCI address of the function, register 0
  UINT8 EnableRegister;
  UINT8 EnableBit;
  // Mask for register 0x40 that clears the base-address field and keeps the rest. PmBase must have
  // no bits inside the mask, because the two are ORed.
  UINT32 KeptBits;
};
constexpr PmChipset kPmChipsets[] = {
    {kHostBridgeI440fx, 0xB000, PciAddress(0, 1, 3, 0), 0x80, 0x01, 0xFFFF003F},
    {kHostBridgeQ35, 0x600, PciAddress(0, 31, 0, 0), 0x44, 0x80, 0xFFFF007F},
};

VOID PowerManagementEnable() {
  for (const PmChipset& c : kPmChipsets) {
    if (c.HostBridge != gPlatformState.HostBridgeDeviceId) continue;
    // The token is written for the two known host bridges; with another one the loop ends without
    // touching a token or a register.
    TokenSet16(TokenHostBridgeDeviceId, gPlatformState.HostBridgeDeviceId);
    // A block that is already enabled keeps its base, since others may be using it there.
    if ((PciRead8(c.Function + c.EnableRegister) & c.EnableBit) == 0) {
      // The base goes in first, then I/O decoding, then the enable bit, so the block does not
      // respond at a stale address.
      PciWrite32(c.Function + 0x40, (PciRead32(c.Function + 0x40) & c.KeptBits) | c.PmBase);
      PciConfigByteOr(c.Function + 0x04, 0x01);
      PciConfigByteOr(c.Function + c.EnableRegister, c.EnableBit);
    }
    if (c.HostBridge == kHostBridgeQ35) {
      PciWrite32(PciAddress(0, 31, 0, 0xF0), 0xFED1C001);  // RCBA, enabled
      // Disabled before its base changes, and the upper half is written before the lower half that
      // carries the enable bit, so no half-written base is decoded.
      PciWrite32(PciAddress(0, 0, 0, 0x60), 0);             // PCIEXBAR off, then at 2 GB with 256 buses
      PciWrite32(PciAddress(0, 0, 0, 0x64), 0);
      PciWrite32(PciAddress(0, 0, 0, 0x60), 0x80000001);
    }
  }
}

// Runs on the application processors too, so it does nothing but write the MSR from a global and
// calls no service.
VOID EFIAPI FeatureControlMsrWrite(VOID*) { CpuMsrWrite(0x3A, gPlatformState.FeatureControlValue); }

EFI_STATUS EFIAPI SetFeatureControlOnAllCpus(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID* Ppi) {
  auto* mp = static_cast<EFI_PEI_MP_SERVICES_PPI*>(Ppi);
  // SingleThread is FALSE, so the processors run together, and a timeout of 0 waits for them
  // without limit.
  const EFI_STATUS status = mp->StartupAllAPs(const_cast<const EFI_PEI_SERVICES**>(PeiServices), mp,
                                              FeatureControlMsrWrite, FALSE, 0, nullptr);
  // EFI_NOT_STARTED means there are no other processors to run on, which is no failure here. On
  // other errors the boot processor's MSR stays unwritten as well.
  if (status != EFI_SUCCESS && status != EFI_NOT_STARTED) return status;
  // StartupAllAPs leaves out the calling processor, so the boot processor writes its own register.
  FeatureControlMsrWrite(nullptr);
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR gFeatureControlNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_PEI_MP_SERVICES_PPI_GUID), SetFeatureControlOnAllCpus};

// A fw_cfg file of exactly Size bytes into Buffer; FALSE when absent or of another size.
BOOLEAN ReadExactFile(FwCfgFile File, UINT64 Size, VOID* Buffer) {
  if (gFiles[File].Found == FALSE || gFiles[File].Size != Size) return FALSE;
  FwCfgSelectItem(gFiles[File].Selector);
  ReadFwCfgItem(Size, Buffer);
  return TRUE;
}

// Value counts only on EFI_SUCCESS; the caller sets its token in that case alone, so a file that
// does not decode leaves the default.
EFI_STATUS DecodeFlagFile(FwCfgFile File, BOOLEAN* Value) {
  if (gFiles[File].Found == FALSE) return EFI_NOT_FOUND;
  return DecodeFwCfgFlagAt(gFiles[File].Selector, gFiles[File].Size, Value);
}

}  // namespace

// The order matters: fw_cfg and Xen are probed first because the sizes, the boot mode and the
// branches below depend on them, and permanent memory is installed before HOBs are built and pages
// allocated.
EFI_STATUS PlatformStartup() {
  PlatformState& p = gPlatformState;
  FwCfgProbe();
  (VOID) LookupFwCfgFiles(FileCount, kFileNames, gFiles);
  XenProbe();

  UINT8 states[6] = {};
  // Byte 3 stands for S3, and its top bit says the state is supported. A file of another length
  // counts as no S3.
  if (ReadExactFile(FileSystemStates, sizeof(states), states) != FALSE && (states[3] & 0x80) != 0) {
    p.S3Supported = TRUE;
    (VOID) PeiTokenSetBool(TokenS3Supported, TRUE);
  }

  // A resume marker is taken only where S3 can have happened; it is consumed on every boot.
  p.BootMode = CmosRead(0x0F) == 0xFE && p.S3Supported != FALSE ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION;
  CmosWrite(0x0F, 0);
  // The boot mode is set before its PPI is installed, so a module waiting for that PPI finds the
  // final mode.
  if (const EFI_PEI_SERVICES** services = ServicesTableFromIdt())
    (VOID) (*services)->SetBootMode(services, p.BootMode);
  (VOID) PpiInstall(&gMasterBootModeDescriptor);
  const BOOLEAN normal = p.BootMode != BOOT_ON_S3_RESUME;

  UINT64 highEnd = 0;
  if (ScanE820Map(&highEnd) != EFI_SUCCESS) highEnd = BASE_4GB + CmosHighMemorySize();

  UINT64 aperture = TokenGet64(TokenPciMmio64Size);
  // A longer file is ignored as a whole, not cut short, and the token's default stays in force.
  if (gFiles[FileAperture].Found != FALSE && gFiles[FileAperture].Size <= 7) {
    CHAR8 text[8] = {};  // the NUL after at most 7 bytes ends the number
    FwCfgSelectItem(gFiles[FileAperture].Selector);
    ReadFwCfgItem(gFiles[FileAperture].Size, text);
    aperture = ApertureFromText(text);
  }
  UINT64 top = highEnd;
  if (aperture == 0) {
    if (normal != FALSE) (VOID) PeiTokenSet64(TokenPciMmio64Size, 0);
  } else {
    UINT64 reservedEnd = 0;
    // The file's value replaces the end of RAM and is not combined with it.
    if (ReadExactFile(FileReservedMemoryEnd, sizeof(reservedEnd), &reservedEnd) != FALSE) highEnd = reservedEnd;
    // With RAM up to 40 GB and a 32 GB aperture, the base is rounded up to a multiple of 32 GB,
    // giving 64 GB and a top of 96 GB. For a size that is no power of two the next lower power is
    // the alignment: 1000 GB is aligned to 512 GB.
    UINT64 base = RoundUp(highEnd, SIZE_1GB);
    aperture = RoundUp(aperture, SIZE_1GB);
    base = RoundUp(base, PowerOfTwoFloor64(aperture));
    if (normal != FALSE) {
      (VOID) PeiTokenSet64(TokenPciMmio64Base, base);
      (VOID) PeiTokenSet64(TokenPciMmio64Size, aperture);
    }
    top = base + aperture;
  }
  // The number of bits needed to address everything below top. A top of exactly 2^36 needs 36; one
  // page more needs 37.
  UINT32 width = UINT32(HighestSetBit64(top)) + (IsPowerOfTwo(top) ? 0 : 1);
  p.PhysAddressWidth = UINT8(width < 36 ? 36 : width);

  UINT16 cpus = 0;
  FwCfgSelectItem(FW_CFG_NB_CPUS);
  ReadFwCfgItem(sizeof(cpus), &cpus);
  // The count stays 0 when fw_cfg does not supply it; the database's value is used then, and the
  // check-in timeout keeps its default.
  if (cpus != 0) {
    p.ProcessorCount = cpus;
    (VOID) PeiTokenSet32(TokenProcessorCount, cpus);
    (VOID) PeiTokenSet32(TokenApCheckInTimeout, 0xFFFFFFFF);
  } else {
    p.ProcessorCount = PeiTokenGet32(TokenProcessorCount);
  }

  p.HostBridgeDeviceId = PciRead16(PciAddress(0, 0, 0, 0x02));

  // The pre-memory stage needs memory from 0x1300000 up, and S3 the reservation below the top.
  UINT64 lowTop = CmosLowMemoryTop();
  UINT64 s3Size = 0;
  // 32 KB for each processor plus 512 KB: two processors need 0x90000, which puts the reservation
  // at 0x7FF70000 on a 2 GB machine.
  if (p.S3Supported != FALSE) s3Size = UINT64(p.ProcessorCount) * 0x8000 + 0x80000;
  // Equality is refused too, because it would leave a size of zero. Without this test the unsigned
  // subtractions below would wrap. The function stops here before any HOB is built.
  if (lowTop <= kPeiMemoryLowest + s3Size) {
    (VOID) PeiStatusCodeReport(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, kNoUsefulMemory);
    return EFI_OUT_OF_RESOURCES;
  }
  if (p.S3Supported != FALSE) {
    p.S3ReservedSize = UINT32(s3Size);
    p.S3ReservedBase = UINT32(lowTop - s3Size);
    // From here on the top excludes the reservation, so normal-boot memory cannot overlap what a
    // later resume will use.
    lowTop = p.S3ReservedBase;
  }

  if (const EFI_PEI_SERVICES** services = ServicesTableFromIdt()) {
    // A resume runs inside the reservation alone, so the sleeping system's memory is left as it
    // was.
    if (normal == FALSE) {
      (VOID) (*services)->InstallPeiMemory(services, p.S3ReservedBase, p.S3ReservedSize);
    } else {
      const UINT32 w = p.PhysAddressWidth;
      // Room for page tables, one page for each GB plus one: 36 bits give 64 + 1 = 65 pages. Above
      // 39 bits it is 513 pages for each 512 GB.
      const UINT64 pages = w <= 39 ? (UINT64(1) << (w - 30)) + 1 : (UINT64(1) << (w - 39)) * 513;
      const UINT64 cap = pages * EFI_PAGE_SIZE + 0x4001000;
      UINT64 base = kPeiMemoryLowest, size = lowTop - kPeiMemoryLowest;
      // Surplus memory is left out at the bottom, so the block ends at the top. At 36 bits the cap
      // is 0x41000 + 0x4001000 = 0x4042000, which puts the base at 0x7BFBE000 on 2 GB.
      if (size > cap) {
        base = lowTop - cap;
        size = cap;
      }
      (VOID) (*services)->InstallPeiMemory(services, base, size);
    }
  }

  if (p.XenDetected == FALSE) PublishRamAndCaching();
  else PublishXenRam();

  // A later resume uses these ranges again, so they are marked as ACPI NVS, which an operating
  // system leaves alone.
  if (p.S3Supported != FALSE && normal != FALSE) {
    MemoryAllocationHobBuild(p.S3ReservedBase, p.S3ReservedSize, EfiACPIMemoryNVS);
    MemoryAllocationHobBuild(kTemporaryRam, kTemporaryRamSize, EfiACPIMemoryNVS);
    MemoryAllocationHobBuild(kIdtPage, kIdtPageSize, EfiACPIMemoryNVS);
    MemoryAllocationHobBuild(kPageTables, kPageTablesSize, EfiACPIMemoryNVS);
  }
  const EFI_MEMORY_TYPE kept = p.S3Supported != FALSE ? EfiACPIMemoryNVS : EfiBootServicesData;
  if (normal != FALSE) {
    // The S3 resume module's store starts empty on every boot that is not a resume.
    if (VOID* store = CpuPhysicalPointer(kS3SaveStore, kS3SaveStoreSize)) MemZero(store, kS3SaveStoreSize);
    MemoryAllocationHobBuild(kS3SaveStore, kS3SaveStoreSize, kept);
  }

  if (p.XenDetected != FALSE && p.XenLeafBase != 0) XenPublish();

  if (normal != FALSE) {
    EFI_PHYSICAL_ADDRESS runtime = 0;
    // 132 pages are 0x84000 bytes. If the allocation fails the token is set to 0, and the boot
    // goes on.
    if (PeiPagesAllocate(EfiRuntimeServicesData, 132, &runtime) != EFI_SUCCESS) runtime = 0;
    (VOID) PeiTokenSet64(TokenRuntimePagesBase, runtime);
    MemoryAllocationHobBuild(kPreMemoryFv, kPreMemoryFvSize, kept);
    PublishDxeVolume();
    GuidHobBuildWithData(&MEMORY_TYPE_PAGES_GUID, kMemoryTypePages, sizeof(kMemoryTypePages));
    AddMmio(0xA0000, 0x60000);
    PublishWindows(p.HostBridgeDeviceId == kHostBridgeQ35 ? TRUE : FALSE);
    BOOLEAN flag = FALSE;
    if (DecodeFlagFile(FilePropertiesTable, &flag) == EFI_SUCCESS) (VOID) PeiTokenSetBool(TokenPropertiesTableEnable, flag);
    if (DecodeFlagFile(FileNxForStack, &flag) == EFI_SUCCESS) (VOID) PeiTokenSetBool(TokenSetNxForStack, flag);
  }

  if (SevActive() != FALSE) {
    UINT32 eax, ebx, ecx, edx;
    // The low six bits of EBX give the position of the encryption bit: 47 becomes the mask
    // 0x800000000000.
    CpuidRead(CPUID_MEMORY_ENCRYPTION_INFO, &eax, &ebx, &ecx, &edx);
    (VOID) PeiTokenSet64(TokenSevEncryptionMask, UINT64(1) << (ebx & 0x3F));
    (VOID) PeiTokenSet32(TokenSevStatusBits, 4);
  }

  // Sets bit 1, the fast A20 gate, and writes the port's other bits back as they were read.
  CpuOut8(0x92, UINT8(CpuIn8(0x92) | 0x02));

  if (auto* cpu = static_cast<EFI_HOB_CPU*>(HobCreate(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU)))) {
    cpu->SizeOfMemorySpace = p.PhysAddressWidth;
    cpu->SizeOfIoSpace = 16;
    // Cleared explicitly, so the HOB does not depend on what its memory held before.
    MemZero(cpu->Reserved, sizeof(cpu->Reserved));
  }

  PowerManagementEnable();

  // The value is in the global before the notification is registered: if the MP services PPI is
  // already installed, the callback runs at once.
  if (ReadExactFile(FileFeatureControl, sizeof(p.FeatureControlValue), &p.FeatureControlValue) != FALSE)
    (VOID) PpiNotify(&gFeatureControlNotify);
  return EFI_SUCCESS;
}

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) { return PlatformStartup(); }
