// The SEC's C++ half: after Reset.S it runs in long mode on the temporary-RAM stack. It sets up
// the interrupt table, copies the volumes out of flash, finds and loads the pre-memory core
// and enters it with the hand-off record and the SEC's PPI list.
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/SecHandOff.h"
#include "uefi/Pi/Section.h"
#include "emu/qemu/Sec.h"
#include "support/formats/PeImage.h"

// The compiler may call these for copies and clears even in freestanding code. Eight bytes a
// move; the direction flag is clear, as the calling convention requires.
extern "C" void* memcpy(void* dest, const void* src, size_t n) {
  void* d = dest;
  size_t words = n / 8, bytes = n % 8;
  asm volatile("rep movsq" : "+D"(d), "+S"(src), "+c"(words) : : "memory");
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(bytes) : : "memory");
  return dest;
}
extern "C" void* memset(void* dest, int value, size_t n) {
  void* d = dest;
  size_t words = n / 8, bytes = n % 8;
  UINT64 pattern = UINT64(UINT8(value)) * 0x0101010101010101ull;
  asm volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
  asm volatile("rep stosb" : "+D"(d), "+c"(bytes) : "a"(pattern) : "memory");
  return dest;
}

namespace sec {

namespace {

using PeiCoreEntry = void(EFIAPI*)(const EFI_SEC_PEI_HAND_OFF* HandOff, const EFI_PEI_PPI_DESCRIPTOR* PpiList);

void Copy(UINT64 dest, UINT64 src, UINT64 size) {
  memcpy(reinterpret_cast<void*>(dest), reinterpret_cast<const void*>(src), size);
}

const EFI_FIRMWARE_VOLUME_HEADER* Volume(UINT64 address) {
  return reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(address);
}

// A TE image runs only where the volume builder rebased it: RVA 0 must be its ImageBase.
UINT64 TeEntryInPlace(const UINT8* image, UINT64 size) {
  formats::PeView te;
  if (te.Open(formats::ByteView(image, size)) != formats::PeOpen::Ok || !te.IsTe()) return 0;
  UINT64 rvaZero = reinterpret_cast<UINT64>(image) + formats::kPeTeHeaderSize - te.StrippedSize;
  if (te.ImageBase != rvaZero) return 0;
  return rvaZero + te.EntryRva;
}

UINT64 FindCoreEntry(const EFI_FIRMWARE_VOLUME_HEADER* fv) {
  UINT64 fileSize = 0, imageSize = 0;
  const UINT8* file = FindFile(fv, EFI_FV_FILETYPE_PEI_CORE, &fileSize);
  if (!file) {
    Print("sec: no pre-memory core file in the boot volume\n");
    return 0;
  }
  if (const UINT8* pe = FindSection(file, fileSize, EFI_SECTION_PE32, &imageSize))
    return LoadPeImage(pe, imageSize, reinterpret_cast<UINT8*>(SEC_CORE_IMAGE), SEC_CORE_IMAGE_MAX);
  if (const UINT8* te = FindSection(file, fileSize, EFI_SECTION_TE, &imageSize)) return TeEntryInPlace(te, imageSize);
  Print("sec: the core file has no image section\n");
  return 0;
}

}  // namespace

}  // namespace sec

extern "C" [[noreturn]] void SecMain(UINT32 bist) {
  using namespace sec;
  ConsoleInit();
  Print("sec: long mode, low 4 GiB identity-mapped, bist ");
  PrintHex(bist);
  Print("\n");
  InstallIdt();

#if defined(SEC_FAULT_PROBE)
  // Bench check of the paging and the exception path: nothing above 4 GiB is mapped.
  Print("sec: reading above 4 GiB\n");
  (void)*reinterpret_cast<volatile UINT64*>(0x100000000ull);
#endif
#if defined(SEC_SMBIOS_CAPTURE)
  CaptureSmbios();
#endif
#if defined(SEC_PCI_CAPTURE)
  CapturePci();
#endif

  if (VolumeValid(Volume(SEC_FLASH_DXE_FV), SEC_FLASH_DXE_FV_MAX))
    Copy(SEC_DXE_FV, SEC_FLASH_DXE_FV, Volume(SEC_FLASH_DXE_FV)->FvLength);

  if (!VolumeValid(Volume(SEC_FLASH_BOOT_FV), SEC_FLASH_BOOT_FV_MAX)) {
    Print("sec: no boot firmware volume, stub entry reached\n");
    ExitMachine(SEC_EXIT_STUB);
  }
  UINT64 bootSize = Volume(SEC_FLASH_BOOT_FV)->FvLength;
  Copy(SEC_BOOT_FV, SEC_FLASH_BOOT_FV, bootSize);
  UINT64 entry = FindCoreEntry(Volume(SEC_BOOT_FV));
  if (!entry) {
    Print("sec: cannot load the pre-memory core\n");
    ExitMachine(SEC_EXIT_NO_CORE);
  }

  EFI_SEC_PEI_HAND_OFF handOff = {};
  handOff.DataSize = sizeof(handOff);
  handOff.BootFirmwareVolumeBase = reinterpret_cast<VOID*>(SEC_BOOT_FV);
  handOff.BootFirmwareVolumeSize = bootSize;
  handOff.TemporaryRamBase = reinterpret_cast<VOID*>(SEC_TEMP_RAM);
  handOff.TemporaryRamSize = SEC_TEMP_RAM_SIZE;
  handOff.PeiTemporaryRamBase = reinterpret_cast<VOID*>(SEC_PEI_TEMP_RAM);
  handOff.PeiTemporaryRamSize = SEC_PEI_TEMP_RAM_SIZE;
  handOff.StackBase = reinterpret_cast<VOID*>(SEC_STACK);
  handOff.StackSize = SEC_STACK_SIZE;
  Print("sec: entering the pre-memory core at ");
  PrintHex(entry);
  Print("\n");
#if defined(SEC_NO_MIGRATION_PPI)
  Print("sec: no temporary RAM migration PPI\n");
  reinterpret_cast<PeiCoreEntry>(entry)(&handOff, SecPpiListWithoutMigration());
#else
  reinterpret_cast<PeiCoreEntry>(entry)(&handOff, SecPpiList());
#endif
  Print("sec: the pre-memory core returned\n");
  ExitMachine(SEC_EXIT_CORE_RETURN);
}
