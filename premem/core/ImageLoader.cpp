// The core's load-file PPI: a module's TE or PE32+ section becomes a runnable image, in place
// or copied into new pages, with its base relocations applied. Every read of the section is
// bounded by the section's size, every write by the image's, so a lying header fails the load
// instead of reading or writing beyond.
#include "premem/core/Core.h"
#include "premem/core/VolumeServices.h"
#include "support/base/BaseLib.h"
#include "support/formats/PeImage.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/LoadFile.h"

namespace core {

namespace {

using formats::ByteView;
using formats::PeView;

constexpr UINT16 kSubsystemRuntimeDriver = 12;

struct ImageLoadContext {
  const UINT8* Source;  // the read routine's handle: the section data, and its size
  UINT64 SourceSize;
  PeView Pe;            // the headers, read from the section
  UINT64 ImageAddress;
  UINT64 ImageSize;
  UINT64 EntryPoint;
  UINT32 EntryRva;
  UINT32 SectionAlignment;
  UINT32 SizeOfHeaders;
  UINT16 NumberOfSections;
  UINT16 Machine;
  UINT16 Subsystem;
  BOOLEAN RelocationsStripped;
  BOOLEAN IsTe;
  UINT64 TeShift;       // StrippedSize - 40: RVA r of a TE image lies at its header + r - TeShift
  UINT64 LinkedAddress;
  formats::PeDirectory Relocations;
  formats::PeDirectory Debug;
  formats::PeDirectory Resources;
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

// The view's fields, and what this loader asks of a layout beyond what can be read.
EFI_STATUS InspectImageHeaders(ImageLoadContext& C) {
  if (!Readable(C, 0, 64)) return EFI_UNSUPPORTED;
  PeView& pe = C.Pe;
  if (pe.Open(ByteView(C.Source, C.SourceSize)) != formats::PeOpen::Ok) return EFI_UNSUPPORTED;
  C.IsTe = pe.IsTe();
  C.Machine = pe.Machine;
  C.Subsystem = pe.Subsystem;
  C.NumberOfSections = pe.NumberOfSections;
  C.EntryRva = pe.EntryRva;
  C.Relocations = pe.Directory(formats::kPeDirBaseReloc);
  C.Debug = pe.Directory(formats::kPeDirDebug);
  if (C.IsTe) {
    if (pe.StrippedSize <= formats::kPeTeHeaderSize || pe.StrippedSize >= pe.EntryRva) return EFI_UNSUPPORTED;
    if ((C.Relocations.Size != 0 && C.Relocations.VirtualAddress == 0) ||
        (C.Debug.Size != 0 && C.Debug.VirtualAddress == 0))
      return EFI_UNSUPPORTED;
    C.TeShift = pe.TeShift;
    C.SizeOfHeaders = pe.SizeOfHeaders;
    C.SectionAlignment = 1;
    C.RelocationsStripped = C.Relocations.Size == 0;
    C.LinkedAddress = pe.ImageBase + C.TeShift;
    if (!Readable(C, 0, C.SizeOfHeaders)) return EFI_UNSUPPORTED;
  } else {
    if (pe.DirectoryCount > 16 || pe.OptionalSize != (pe.Is64() ? 112 : 96) + 8 * pe.DirectoryCount)
      return EFI_UNSUPPORTED;
    C.LinkedAddress = pe.ImageBase;
    C.SectionAlignment = pe.SectionAlignment;
    C.ImageSize = pe.SizeOfImage;
    C.SizeOfHeaders = pe.SizeOfHeaders;
    C.Resources = pe.Directory(formats::kPeDirResource);
    C.RelocationsStripped = (pe.Characteristics & formats::kPeRelocsStripped) != 0;
    UINT64 tableEnd = UINT64(pe.SectionTable) + UINT64(C.NumberOfSections) * formats::kPeSectionHeaderSize;
    if (C.SectionAlignment == 0 || tableEnd > C.SizeOfHeaders || C.SizeOfHeaders > C.ImageSize ||
        !Readable(C, 0, C.SizeOfHeaders))
      return EFI_UNSUPPORTED;
  }
  if (C.Machine != 0x014C && C.Machine != 0x8664 && C.Machine != 0x0EBC && C.Machine != 0xAA64) return EFI_UNSUPPORTED;
  UINT64 end = 0;
  for (UINT32 i = 0; i < C.NumberOfSections; ++i) {
    formats::PeSection s;
    if (!pe.Section(i, &s)) return EFI_UNSUPPORTED;
    UINT64 last = UINT64(s.VirtualAddress) + (s.VirtualSize > s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData);
    if (last > end) end = last;
    if (s.SizeOfRawData == 0) continue;
    UINT32 raw = s.PointerToRawData;
    if (raw < C.TeShift || raw - C.TeShift < C.SizeOfHeaders || !Readable(C, raw - C.TeShift, s.SizeOfRawData))
      return EFI_UNSUPPORTED;
  }
  if (C.IsTe) C.ImageSize = end > C.TeShift ? end - C.TeShift : 0;
  return EFI_SUCCESS;
}

// The bytes of a directory in the laid-out image, or FALSE when they are not all inside it.
BOOLEAN DirectoryBytes(const ImageLoadContext& C, const UINT8* Image, formats::PeDirectory D, ByteView* Out) {
  UINT64 at = UINT64(D.VirtualAddress) - C.TeShift;
  if (D.VirtualAddress < C.TeShift || !InImage(C.ImageSize, at, D.Size)) return FALSE;
  *Out = ByteView(Image + at, D.Size);
  return TRUE;
}

// The CodeView record of the debug directory must be as long as its signature says.
EFI_STATUS CheckDebugDirectory(ImageLoadContext& C, UINT8* Image) {
  if (C.Debug.Size == 0) return EFI_SUCCESS;
  ByteView dir;
  if (!DirectoryBytes(C, Image, C.Debug, &dir)) return EFI_UNSUPPORTED;
  formats::PeDebugEntry e;
  for (UINT64 i = 0; formats::PeDebugEntryAt(dir, i, &e); ++i) {
    if (e.Type != formats::kPeDebugTypeCodeView) continue;
    C.CodeViewEntry = UINT64(dir.Data() - Image) + i * formats::kPeDebugEntrySize;
    if (e.AddressOfRawData == 0) return EFI_SUCCESS;
    UINT64 data = UINT64(e.AddressOfRawData) - C.TeShift;
    if (e.AddressOfRawData < C.TeShift || e.SizeOfData < 4 || !InImage(C.ImageSize, data, e.SizeOfData))
      return EFI_UNSUPPORTED;
    UINT32 wanted = formats::PeCodeViewNameOffset(formats::Get32(Image + data));
    return wanted != 0 && e.SizeOfData >= wanted ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// The "HII" resource; a record of the lookup outside the resource directory fails the load.
EFI_STATUS FindHiiResource(ImageLoadContext& C, const UINT8* Image) {
  if (C.IsTe || C.Resources.Size == 0) return EFI_SUCCESS;
  ByteView dir;
  if (!DirectoryBytes(C, Image, C.Resources, &dir)) return EFI_UNSUPPORTED;
  formats::PeDirectory data{};
  switch (formats::PeFindResource(dir, u"HII", 3, &data)) {
    case formats::PeLookup::Found: C.HiiResource = data.VirtualAddress; return EFI_SUCCESS;
    case formats::PeLookup::Absent: return EFI_SUCCESS;
    default: return EFI_UNSUPPORTED;
  }
}

// Every fixup is checked over the whole width it patches.
EFI_STATUS Relocate(ImageLoadContext& C, UINT8* Image) {
  UINT64 delta = C.ImageAddress - C.LinkedAddress;
  if (delta == 0 || C.RelocationsStripped) return EFI_SUCCESS;
  UINT64 newBase = C.ImageAddress - C.TeShift;
  if (C.Pe.ImageBaseIs64())
    formats::Put64(Image + C.Pe.ImageBaseOffset, newBase);
  else
    formats::Put32(Image + C.Pe.ImageBaseOffset, UINT32(newBase));
  ByteView dir;
  if (!DirectoryBytes(C, Image, C.Relocations, &dir)) return EFI_LOAD_ERROR;
  formats::PeRelocationWalk walk(dir);
  formats::PeFixup f;
  while (walk.Next(&f)) {
    UINT32 width = formats::PeFixupWidth(f.Type);
    if (width == 0) return EFI_UNSUPPORTED;
    if (f.Rva < C.TeShift || !InImage(C.ImageSize, f.Rva - C.TeShift, width)) return EFI_LOAD_ERROR;
    formats::PeApplyFixup(Image + f.Rva - C.TeShift, f.Type, delta);
  }
  return walk.Bad() ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

// Headers and sections to the image address. In place, a section whose bytes would have to
// move or be zero-filled would rewrite the volume around it, so such a layout is refused.
EFI_STATUS LoadSections(ImageLoadContext& C, UINT8* Image, BOOLEAN InPlace) {
  if (!C.IsTe && EFI_ERROR(ReadFromImageBytes(C, 0, C.SizeOfHeaders, Image))) return EFI_LOAD_ERROR;
  for (UINT32 i = 0; i < C.NumberOfSections; ++i) {
    formats::PeSection s;
    if (!C.Pe.Section(i, &s)) return EFI_LOAD_ERROR;
    UINT32 virtualSize = s.VirtualSize, rva = s.VirtualAddress, rawSize = s.SizeOfRawData, raw = s.PointerToRawData;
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
  // Fixups applied in place change the file's bytes: searches sum its volume's files again
  // and refuse it from now on, as they refuse any file whose data no longer matches.
  if (inPlace && c.ImageAddress != c.LinkedAddress && !c.RelocationsStripped)
    if (FvRecord* record = FvRecordOfFile(State, Data)) record->CheckedEnd = 0;
  if (EFI_ERROR(status = Relocate(c, image))) return status;
  if (c.Machine != 0x8664 && c.Machine != 0x0EBC && c.Machine != 0x014C) return EFI_UNSUPPORTED;
  Module->ImageAddress = c.ImageAddress;
  Module->ImageSize = c.ImageSize;
  Module->EntryPoint = c.EntryPoint;
  Module->HiiResource = c.HiiResource;
  return EFI_SUCCESS;
}

// Both read only the file header of an image a loader has accepted (a loader other than this
// one may give no more than that).
UINT16 ImageMachineOf(const VOID* Image) {
  PeView pe;
  pe.Open(ByteView(Image, ~UINT64(0) >> 1));
  return pe.HasFileHeader ? pe.Machine : 0;
}

BOOLEAN ImageRelocatable(const VOID* Image) {
  PeView pe;
  pe.Open(ByteView(Image, ~UINT64(0) >> 1));
  if (!pe.HasFileHeader) return FALSE;
  return pe.IsTe() ? pe.Directory(formats::kPeDirBaseReloc).Size != 0
                   : (pe.Characteristics & formats::kPeRelocsStripped) == 0;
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
