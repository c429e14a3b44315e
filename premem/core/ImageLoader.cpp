// The core's load-file PPI: a module's TE or PE32+ section becomes a runnable image, in place
// or copied into new pages, with its base relocations applied. Every read of the section is
// bounded by the section's size, every write by the image's, so a lying header fails the load
// instead of reading or writing beyond.
#include "premem/core/Core.h"
#include "premem/core/VolumeServices.h"
#include "support/base/BaseLib.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"
#include "uefi/Pi/TeImage.h"
#include "uefi/Ppi/LoadFile.h"

namespace core {

namespace {

constexpr UINT16 kDosSignature = 0x5A4D;  // "MZ"
constexpr UINT32 kPeSignature = 0x00004550;
constexpr UINT16 kMagicPe32 = 0x10B;
constexpr UINT16 kMagicPe32Plus = 0x20B;
constexpr UINT16 kRelocsStripped = 0x0001;
constexpr UINT16 kSubsystemRuntimeDriver = 12;
constexpr UINT32 kDirResource = 2;
constexpr UINT32 kDirDebug = 6;
constexpr UINT32 kDirBaseReloc = 5;
constexpr UINT32 kSectionHeaderSize = 40;

template <class T>
T Get(const UINT8* p) {
  T v;
  MemCopy(&v, p, sizeof(v));
  return v;
}
template <class T>
VOID Put(UINT8* p, T v) {
  MemCopy(p, &v, sizeof(v));
}

struct ImageLoadContext {
  const UINT8* Source;  // the read routine's handle: the section data, and its size
  UINT64 SourceSize;
  UINT64 ImageAddress;
  UINT64 ImageSize;
  UINT64 EntryPoint;
  UINT32 EntryRva;
  UINT32 SectionAlignment;
  UINT32 PeHeaderOffset;
  UINT32 SizeOfHeaders;
  UINT32 SectionTable;  // offset in the source
  UINT16 NumberOfSections;
  UINT16 Machine;
  UINT16 Subsystem;
  BOOLEAN RelocationsStripped;
  BOOLEAN IsTe;
  BOOLEAN Pe32Plus;
  UINT64 TeShift;       // StrippedSize - 40: RVA r of a TE image lies at its header + r - TeShift
  UINT64 LinkedAddress;
  UINT32 ImageBaseField;  // offset of ImageBase from the image start
  EFI_IMAGE_DATA_DIRECTORY Relocations;
  EFI_IMAGE_DATA_DIRECTORY Debug;
  EFI_IMAGE_DATA_DIRECTORY Resources;
  UINT64 CodeViewEntry;   // image offset of the CodeView debug entry, 0 for none
  UINT32 HiiResource;     // RVA of the "HII" resource's data, 0 for none
};

BOOLEAN Readable(const ImageLoadContext& C, UINT64 Offset, UINT64 Size) {
  return Offset <= C.SourceSize && Size <= C.SourceSize - Offset;
}

// The read routine: copies from the section only, and not at all onto itself.
EFI_STATUS ReadFromImageBytes(const ImageLoadContext& C, UINT64 Offset, UINT64 Size, VOID* Buffer) {
  if (!Readable(C, Offset, Size)) return EFI_LOAD_ERROR;
  if (Buffer != C.Source + Offset) MemCopy(Buffer, C.Source + Offset, Size);
  return EFI_SUCCESS;
}

BOOLEAN InImage(UINT64 ImageSize, UINT64 Offset, UINT64 Size) { return Offset <= ImageSize && Size <= ImageSize - Offset; }

EFI_STATUS InspectTe(ImageLoadContext& C) {
  if (!Readable(C, 0, sizeof(EFI_TE_IMAGE_HEADER))) return EFI_UNSUPPORTED;
  EFI_TE_IMAGE_HEADER te;
  MemCopy(&te, C.Source, sizeof(te));
  if (te.StrippedSize <= sizeof(te) || te.StrippedSize >= te.AddressOfEntryPoint) return EFI_UNSUPPORTED;
  for (const EFI_IMAGE_DATA_DIRECTORY& d : te.DataDirectory)
    if (d.Size != 0 && d.VirtualAddress == 0) return EFI_UNSUPPORTED;
  C.IsTe = TRUE;
  C.Pe32Plus = TRUE;
  C.Machine = te.Machine;
  C.Subsystem = te.Subsystem;
  C.TeShift = te.StrippedSize - sizeof(te);
  C.NumberOfSections = te.NumberOfSections;
  C.SectionTable = sizeof(te);
  C.SizeOfHeaders = sizeof(te) + UINT32(te.NumberOfSections) * kSectionHeaderSize;
  C.EntryRva = te.AddressOfEntryPoint;
  C.SectionAlignment = 1;
  C.Relocations = te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  C.Debug = te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  C.RelocationsStripped = C.Relocations.Size == 0;
  C.LinkedAddress = te.ImageBase + C.TeShift;
  C.ImageBaseField = offsetof(EFI_TE_IMAGE_HEADER, ImageBase);
  if (!Readable(C, 0, C.SizeOfHeaders)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS InspectPe(ImageLoadContext& C) {
  const UINT32 pe = C.PeHeaderOffset;
  if (!Readable(C, pe, 24 + 2)) return EFI_UNSUPPORTED;
  const UINT8* h = C.Source + pe;
  C.Machine = Get<UINT16>(h + 4);
  C.NumberOfSections = Get<UINT16>(h + 6);
  UINT16 optionalSize = Get<UINT16>(h + 20);
  UINT16 characteristics = Get<UINT16>(h + 22);
  UINT16 magic = Get<UINT16>(h + 24);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return EFI_UNSUPPORTED;
  C.Pe32Plus = magic == kMagicPe32Plus || C.Machine == 0x0200;
  UINT32 fixed = C.Pe32Plus ? 112 : 96;
  if (optionalSize < fixed || !Readable(C, pe + 24, optionalSize)) return EFI_UNSUPPORTED;
  const UINT8* o = h + 24;
  UINT32 directories = Get<UINT32>(o + fixed - 4);
  if (directories > 16 || optionalSize != fixed + 8 * directories) return EFI_UNSUPPORTED;
  C.EntryRva = Get<UINT32>(o + 16);
  C.LinkedAddress = C.Pe32Plus ? Get<UINT64>(o + 24) : Get<UINT32>(o + 28);
  C.ImageBaseField = pe + 24 + (C.Pe32Plus ? 24 : 28);
  C.SectionAlignment = Get<UINT32>(o + 32);
  C.ImageSize = Get<UINT32>(o + 56);
  C.SizeOfHeaders = Get<UINT32>(o + 60);
  C.Subsystem = Get<UINT16>(o + 68);
  auto directory = [&](UINT32 Index) {
    return Index < directories ? Get<EFI_IMAGE_DATA_DIRECTORY>(o + fixed + 8 * Index) : EFI_IMAGE_DATA_DIRECTORY{};
  };
  C.Relocations = directory(kDirBaseReloc);
  C.Debug = directory(kDirDebug);
  C.Resources = directory(kDirResource);
  C.RelocationsStripped = (characteristics & kRelocsStripped) != 0;
  C.SectionTable = pe + 24 + optionalSize;
  UINT64 tableEnd = UINT64(C.SectionTable) + UINT64(C.NumberOfSections) * kSectionHeaderSize;
  if (C.SectionAlignment == 0 || tableEnd > C.SizeOfHeaders || C.SizeOfHeaders > C.ImageSize ||
      !Readable(C, 0, C.SizeOfHeaders))
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS InspectImageHeaders(ImageLoadContext& C) {
  UINT8 dos[64];
  if (EFI_ERROR(ReadFromImageBytes(C, 0, sizeof(dos), dos))) return EFI_UNSUPPORTED;
  C.PeHeaderOffset = Get<UINT16>(dos) == kDosSignature ? Get<UINT32>(dos + 0x3C) : 0;
  if (!Readable(C, C.PeHeaderOffset, 4)) return EFI_UNSUPPORTED;
  EFI_STATUS status;
  if (Get<UINT16>(C.Source + C.PeHeaderOffset) == EFI_TE_IMAGE_HEADER_SIGNATURE && C.PeHeaderOffset == 0)
    status = InspectTe(C);
  else if (Get<UINT32>(C.Source + C.PeHeaderOffset) == kPeSignature)
    status = InspectPe(C);
  else
    return EFI_UNSUPPORTED;
  if (EFI_ERROR(status)) return status;
  if (C.Machine != 0x014C && C.Machine != 0x8664 && C.Machine != 0x0EBC && C.Machine != 0xAA64) return EFI_UNSUPPORTED;
  UINT64 end = 0;
  for (UINT32 i = 0; i < C.NumberOfSections; ++i) {
    const UINT8* s = C.Source + C.SectionTable + i * kSectionHeaderSize;
    UINT32 virtualSize = Get<UINT32>(s + 8), rva = Get<UINT32>(s + 12), rawSize = Get<UINT32>(s + 16),
           raw = Get<UINT32>(s + 20);
    UINT64 last = UINT64(rva) + (virtualSize > rawSize ? virtualSize : rawSize);
    if (last > end) end = last;
    if (rawSize == 0) continue;
    if (raw < C.TeShift || raw - C.TeShift < C.SizeOfHeaders || !Readable(C, raw - C.TeShift, rawSize))
      return EFI_UNSUPPORTED;
  }
  if (C.IsTe) C.ImageSize = end > C.TeShift ? end - C.TeShift : 0;
  return EFI_SUCCESS;
}

// The CodeView record of the debug directory must be as long as its signature says.
EFI_STATUS CheckDebugDirectory(ImageLoadContext& C, UINT8* Image) {
  if (C.Debug.Size == 0) return EFI_SUCCESS;
  UINT64 at = UINT64(C.Debug.VirtualAddress) - C.TeShift;
  if (C.Debug.VirtualAddress < C.TeShift || !InImage(C.ImageSize, at, C.Debug.Size)) return EFI_UNSUPPORTED;
  for (UINT64 e = 0; e + 28 <= C.Debug.Size; e += 28) {
    const UINT8* entry = Image + at + e;
    if (Get<UINT32>(entry + 12) != 2) continue;
    C.CodeViewEntry = at + e;
    UINT32 size = Get<UINT32>(entry + 16), rva = Get<UINT32>(entry + 20);
    if (rva == 0) return EFI_SUCCESS;
    UINT64 data = UINT64(rva) - C.TeShift;
    if (rva < C.TeShift || size < 4 || !InImage(C.ImageSize, data, size)) return EFI_UNSUPPORTED;
    UINT32 signature = Get<UINT32>(Image + data);
    UINT32 wanted = signature == Signature32('M', 'T', 'O', 'C')   ? 20
                    : signature == Signature32('R', 'S', 'D', 'S') ? 24
                    : signature == Signature32('N', 'B', '1', '0') ? 16
                                                                   : 0xFFFFFFFF;
    return size >= wanted ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// The "HII" resource: a named entry of the root resource directory, followed through at most
// two more directory levels (the first entry of each) to its data entry. Every record read
// must lie inside the resource directory.
EFI_STATUS FindHiiResource(ImageLoadContext& C, const UINT8* Image) {
  constexpr UINT32 kSubdirectory = 0x80000000u;
  constexpr UINT64 kDirectoryHeader = 16, kEntry = 8, kDataEntry = 16;
  if (C.IsTe || C.Resources.Size == 0) return EFI_SUCCESS;
  const UINT64 size = C.Resources.Size;
  if (!InImage(C.ImageSize, C.Resources.VirtualAddress, size)) return EFI_UNSUPPORTED;
  const UINT8* root = Image + C.Resources.VirtualAddress;
  auto inside = [&](UINT64 Offset, UINT64 Length) { return Offset <= size && Length <= size - Offset; };
  if (!inside(0, kDirectoryHeader)) return EFI_UNSUPPORTED;
  UINT16 named = Get<UINT16>(root + 12);
  for (UINT64 i = 0; i < named; ++i) {
    UINT64 entry = kDirectoryHeader + i * kEntry;
    if (!inside(entry, kEntry)) return EFI_UNSUPPORTED;
    UINT32 name = Get<UINT32>(root + entry), target = Get<UINT32>(root + entry + 4);
    if ((name & kSubdirectory) == 0) continue;
    UINT64 text = name & ~kSubdirectory;
    if (!inside(text, 2)) return EFI_UNSUPPORTED;
    UINT16 length = Get<UINT16>(root + text);
    if (!inside(text + 2, UINT64(length) * 2)) return EFI_UNSUPPORTED;
    if (length != 3 || Get<UINT16>(root + text + 2) != u'H' || Get<UINT16>(root + text + 4) != u'I' ||
        Get<UINT16>(root + text + 6) != u'I')
      continue;
    for (int level = 0; level < 2 && (target & kSubdirectory) != 0; ++level) {
      UINT64 sub = target & ~kSubdirectory;
      if (!inside(sub, kDirectoryHeader + kEntry)) return EFI_UNSUPPORTED;
      target = Get<UINT32>(root + sub + kDirectoryHeader + 4);
    }
    if ((target & kSubdirectory) != 0) return EFI_SUCCESS;  // deeper than resources go: none
    if (!inside(target, kDataEntry)) return EFI_UNSUPPORTED;
    C.HiiResource = Get<UINT32>(root + target);
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

// Every fixup is checked over the whole width it patches.
EFI_STATUS Relocate(ImageLoadContext& C, UINT8* Image) {
  UINT64 delta = C.ImageAddress - C.LinkedAddress;
  if (delta == 0 || C.RelocationsStripped) return EFI_SUCCESS;
  UINT64 newBase = C.ImageAddress - C.TeShift;
  if (C.IsTe || C.Pe32Plus)
    Put<UINT64>(Image + C.ImageBaseField, newBase);
  else
    Put<UINT32>(Image + C.ImageBaseField, UINT32(newBase));
  UINT64 at = UINT64(C.Relocations.VirtualAddress) - C.TeShift;
  UINT64 size = C.Relocations.Size;
  if (C.Relocations.VirtualAddress < C.TeShift || !InImage(C.ImageSize, at, size)) return EFI_LOAD_ERROR;
  for (UINT64 block = 0; block < size;) {
    if (size - block < 8) return EFI_LOAD_ERROR;
    UINT32 page = Get<UINT32>(Image + at + block), blockSize = Get<UINT32>(Image + at + block + 4);
    if (blockSize < 8 || blockSize > size - block) return EFI_LOAD_ERROR;
    for (UINT64 e = 8; e + 2 <= blockSize; e += 2) {
      UINT16 entry = Get<UINT16>(Image + at + block + e);
      UINT16 type = entry >> 12;
      UINT64 rva = UINT64(page) + (entry & 0xFFF);
      UINT64 width = type == 0 ? 0 : type == 3 ? 4 : type == 10 ? 8 : 2;
      if (type != 0 && type != 1 && type != 2 && type != 3 && type != 10) return EFI_UNSUPPORTED;
      if (type == 0) continue;
      if (rva < C.TeShift || !InImage(C.ImageSize, rva - C.TeShift, width)) return EFI_LOAD_ERROR;
      UINT8* p = Image + rva - C.TeShift;
      switch (type) {
        case 1: Put<UINT16>(p, UINT16(Get<UINT16>(p) + UINT16(delta >> 16))); break;
        case 2: Put<UINT16>(p, UINT16(Get<UINT16>(p) + UINT16(delta))); break;
        case 3: Put<UINT32>(p, Get<UINT32>(p) + UINT32(delta)); break;
        default: Put<UINT64>(p, Get<UINT64>(p) + delta); break;
      }
    }
    block += blockSize;
  }
  return EFI_SUCCESS;
}

// Headers and sections to the image address. In place, a section whose bytes would have to
// move or be zero-filled would rewrite the volume around it, so such a layout is refused.
EFI_STATUS LoadSections(ImageLoadContext& C, UINT8* Image, BOOLEAN InPlace) {
  if (!C.IsTe && EFI_ERROR(ReadFromImageBytes(C, 0, C.SizeOfHeaders, Image))) return EFI_LOAD_ERROR;
  for (UINT32 i = 0; i < C.NumberOfSections; ++i) {
    const UINT8* s = C.Source + C.SectionTable + i * kSectionHeaderSize;
    UINT32 virtualSize = Get<UINT32>(s + 8), rva = Get<UINT32>(s + 12), rawSize = Get<UINT32>(s + 16),
           raw = Get<UINT32>(s + 20);
    if (virtualSize == 0) virtualSize = rawSize;
    UINT64 span = virtualSize > rawSize ? virtualSize : rawSize;
    if (rva < C.TeShift || !InImage(C.ImageSize, rva - C.TeShift, span)) return EFI_LOAD_ERROR;
    UINT8* dest = Image + rva - C.TeShift;
    UINT64 copy = rawSize < virtualSize ? rawSize : virtualSize;
    if (InPlace && ((copy != 0 && dest != C.Source + raw - C.TeShift) || virtualSize > rawSize)) return EFI_LOAD_ERROR;
    if (copy != 0 && EFI_ERROR(ReadFromImageBytes(C, UINT64(raw) - C.TeShift, copy, dest))) return EFI_LOAD_ERROR;
    if (virtualSize > copy) MemZero(dest + copy, virtualSize - copy);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoadModuleImage(const EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE FileHandle,
                                  EFI_PHYSICAL_ADDRESS* ImageAddress, UINT64* ImageSize,
                                  EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32* AuthenticationState);

}  // namespace

constexpr EFI_PEI_LOAD_FILE_PPI kLoadFilePpi = {LoadModuleImage};
const EFI_PEI_PPI_DESCRIPTOR kLoadFileDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    const_cast<EFI_GUID*>(&EFI_PEI_LOAD_FILE_PPI_GUID),
                                                    const_cast<EFI_PEI_LOAD_FILE_PPI*>(&kLoadFilePpi)};

EFI_STATUS LoadImageFromSection(CoreStateBlock* State, const VOID* Data, UINT64 Size, BOOLEAN Copy,
                                LoadedModule* Module) {
  ImageLoadContext c;
  MemZero(&c, sizeof(c));
  c.Source = static_cast<const UINT8*>(Data);
  c.SourceSize = Size;
  EFI_STATUS status = InspectImageHeaders(c);
  if (EFI_ERROR(status)) return status;
  BOOLEAN inPlace = TRUE;
  c.ImageAddress = reinterpret_cast<UINTN>(Data);
  if (Copy && !c.RelocationsStripped) {
    UINT64 size = c.ImageSize + c.TeShift + (c.SectionAlignment > 0x1000 ? c.SectionAlignment : 0);
    EFI_PHYSICAL_ADDRESS pages = 0;
    if (!EFI_ERROR(AllocatePages(ServicesOf(State), EfiBootServicesCode, (size + 0xFFF) / 0x1000, &pages))) {
      if (c.SectionAlignment > 0x1000) pages = (pages + c.SectionAlignment - 1) & ~UINT64(c.SectionAlignment - 1);
      c.ImageAddress = pages + c.TeShift;
      inPlace = FALSE;
      if (c.IsTe) MemCopy(reinterpret_cast<VOID*>(c.ImageAddress), c.Source, c.SizeOfHeaders);
    } else if (c.LinkedAddress != reinterpret_cast<UINTN>(Data)) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (c.ImageAddress == 0) return EFI_INVALID_PARAMETER;
  if (c.RelocationsStripped) {
    if (c.Subsystem == kSubsystemRuntimeDriver) return EFI_LOAD_ERROR;
    if (c.LinkedAddress != c.ImageAddress) return EFI_INVALID_PARAMETER;
  }
  if (!c.IsTe && c.ImageAddress % c.SectionAlignment != 0) return EFI_INVALID_PARAMETER;
  auto* image = reinterpret_cast<UINT8*>(c.ImageAddress);
  if (EFI_ERROR(status = LoadSections(c, image, inPlace))) return status;
  c.EntryPoint = c.ImageAddress + c.EntryRva - c.TeShift;
  if (EFI_ERROR(status = CheckDebugDirectory(c, image))) return status;
  if (EFI_ERROR(status = FindHiiResource(c, image))) return status;
  if (EFI_ERROR(status = Relocate(c, image))) return status;
  if (c.Machine != 0x8664 && c.Machine != 0x0EBC && c.Machine != 0x014C) return EFI_UNSUPPORTED;
  Module->ImageAddress = c.ImageAddress;
  Module->ImageSize = c.ImageSize;
  Module->EntryPoint = c.EntryPoint;
  Module->HiiResource = c.HiiResource;
  return EFI_SUCCESS;
}

UINT16 ImageMachineOf(const VOID* Image) {
  auto* p = static_cast<const UINT8*>(Image);
  if (Get<UINT16>(p) == EFI_TE_IMAGE_HEADER_SIGNATURE) return Get<UINT16>(p + 2);
  UINT32 pe = Get<UINT16>(p) == kDosSignature ? Get<UINT32>(p + 0x3C) : 0;
  return Get<UINT32>(p + pe) == kPeSignature ? Get<UINT16>(p + pe + 4) : 0;
}

BOOLEAN ImageRelocatable(const VOID* Image) {
  auto* p = static_cast<const UINT8*>(Image);
  if (Get<UINT16>(p) == EFI_TE_IMAGE_HEADER_SIGNATURE)
    return reinterpret_cast<const EFI_TE_IMAGE_HEADER*>(p)->DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size != 0;
  UINT32 pe = Get<UINT16>(p) == kDosSignature ? Get<UINT32>(p + 0x3C) : 0;
  return Get<UINT32>(p + pe) == kPeSignature && (Get<UINT16>(p + pe + 22) & kRelocsStripped) == 0;
}

namespace {

EFI_STATUS EFIAPI LoadModuleImage(const EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE FileHandle,
                                  EFI_PHYSICAL_ADDRESS* ImageAddress, UINT64* ImageSize,
                                  EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32* AuthenticationState) {
  if (FileHandle == nullptr || ImageAddress == nullptr || ImageSize == nullptr || EntryPoint == nullptr ||
      AuthenticationState == nullptr)
    return EFI_INVALID_PARAMETER;
  *EntryPoint = 0;
  *AuthenticationState = 0;
  const EFI_PEI_SERVICES** services = ServicesTableFromIdt();
  if (services == nullptr) return EFI_NOT_READY;
  CoreStateBlock* state = StateOf(services);
  VOID* data = nullptr;
  EFI_SECTION_TYPE type = EFI_SECTION_TE;
  EFI_STATUS status = (*services)->FindSectionData3(services, type, 0, FileHandle, &data, AuthenticationState);
  if (EFI_ERROR(status)) {
    type = EFI_SECTION_PE32;
    status = (*services)->FindSectionData3(services, type, 0, FileHandle, &data, AuthenticationState);
  }
  if (EFI_ERROR(status)) return status;
  UINT8 fileType = static_cast<const EFI_FFS_FILE_HEADER*>(FileHandle)->Type;
  BOOLEAN moduleFile = fileType == EFI_FV_FILETYPE_PEI_CORE || fileType == EFI_FV_FILETYPE_PEIM ||
                       fileType == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
  BOOLEAN copy = state->MemorySwitched && !(moduleFile && state->HobListStart->BootMode == BOOT_ON_S3_RESUME);
  LoadedModule module;
  status = LoadImageFromSection(state, data, SectionDataSize(data, type), copy, &module);
  if (EFI_ERROR(status)) return status;
  *ImageAddress = module.ImageAddress;
  *ImageSize = module.ImageSize;
  *EntryPoint = module.EntryPoint;
  return EFI_SUCCESS;
}

}  // namespace

}  // namespace core
