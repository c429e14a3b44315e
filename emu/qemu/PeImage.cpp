// Loading the pre-memory core's PE32+ image: in place when the volume builder laid it out to
// run where it sits, otherwise copied section by section to a RAM area and relocated. The
// headers and relocations are read through the shared PE view.
#include "emu/qemu/Sec.h"
#include "support/formats/PeImage.h"

namespace sec {

namespace {

using formats::ByteView;
using formats::PeView;

// What this loader asks of the headers beyond what the view could read.
bool HeadersUsable(const PeView& pe, UINT64 size) {
  if (!pe.HasDosHeader || pe.Kind != formats::PeKind::Pe32Plus || pe.Machine != 0x8664) return false;
  if (!pe.SectionTableFits()) return false;
  if (pe.SizeOfHeaders > size || pe.SizeOfHeaders > pe.SizeOfImage) return false;
  if (pe.EntryRva >= pe.SizeOfImage) return false;
  formats::PeDirectory reloc = pe.Directory(formats::kPeDirBaseReloc);
  return reloc.Size == 0 || UINT64(reloc.VirtualAddress) + reloc.Size <= pe.SizeOfImage;
}

// Raw data at virtual offsets, with the file as long as the image and ImageBase its address.
bool RunsInPlace(const UINT8* file, UINT64 size, const PeView& pe) {
  if (pe.ImageBase != reinterpret_cast<UINT64>(file) || size < pe.SizeOfImage) return false;
  for (UINT32 i = 0; i < pe.NumberOfSections; ++i) {
    formats::PeSection s;
    if (!pe.Section(i, &s) || (s.SizeOfRawData != 0 && s.PointerToRawData != s.VirtualAddress)) return false;
  }
  return true;
}

bool Relocate(UINT8* image, const PeView& pe, UINT64 delta) {
  formats::PeDirectory dir = pe.Directory(formats::kPeDirBaseReloc);
  formats::PeRelocationWalk walk(ByteView(image + dir.VirtualAddress, dir.Size));
  formats::PeFixup f;
  while (walk.Next(&f)) {
    if (f.Type != formats::kPeRelDir64 || f.Rva + 8 > pe.SizeOfImage) return false;
    formats::PeApplyFixup(image + f.Rva, f.Type, delta);
  }
  return !walk.Bad();
}

}  // namespace

UINT64 LoadPeImage(const UINT8* file, UINT64 size, UINT8* dest, UINT64 destSize) {
  PeView pe;
  if (pe.Open(ByteView(file, size)) != formats::PeOpen::Ok || !HeadersUsable(pe, size)) return 0;
  if (RunsInPlace(file, size, pe)) return reinterpret_cast<UINT64>(file) + pe.EntryRva;
  if (pe.SizeOfImage > destSize) return 0;
  for (UINT32 i = 0; i < pe.SizeOfImage; ++i) dest[i] = 0;
  for (UINT32 i = 0; i < pe.SizeOfHeaders; ++i) dest[i] = file[i];
  for (UINT32 n = 0; n < pe.NumberOfSections; ++n) {
    formats::PeSection s;
    pe.Section(n, &s);
    UINT32 copy = (s.VirtualSize != 0 && s.VirtualSize < s.SizeOfRawData) ? s.VirtualSize : s.SizeOfRawData;
    if (UINT64(s.PointerToRawData) + copy > size || UINT64(s.VirtualAddress) + copy > pe.SizeOfImage) return 0;
    for (UINT32 i = 0; i < copy; ++i) dest[s.VirtualAddress + i] = file[s.PointerToRawData + i];
  }
  UINT64 delta = reinterpret_cast<UINT64>(dest) - pe.ImageBase;
  // Linked for another address, and no way to move it.
  if (delta != 0 && pe.Directory(formats::kPeDirBaseReloc).Size == 0) return 0;
  if (!Relocate(dest, pe, delta)) return 0;
  formats::Put64(dest + pe.ImageBaseOffset, reinterpret_cast<UINT64>(dest));
  return reinterpret_cast<UINT64>(dest) + pe.EntryRva;
}

}  // namespace sec
