// Loading the pre-memory core's PE32+ image: in place when the volume builder laid it out to
// run where it sits, otherwise copied section by section to a RAM area and relocated.
#include "emu/qemu/Sec.h"

namespace sec {

namespace {

constexpr UINT16 kDosMagic = 0x5A4D;       // "MZ"
constexpr UINT32 kPeSignature = 0x4550;    // "PE\0\0"
constexpr UINT16 kMachineX64 = 0x8664;
constexpr UINT16 kPe32PlusMagic = 0x20B;
constexpr UINT32 kDirBaseReloc = 5;
constexpr UINT16 kRelAbsolute = 0;
constexpr UINT16 kRelDir64 = 10;

UINT16 Read16(const UINT8* p) { return UINT16(p[0] | p[1] << 8); }
UINT32 Read32(const UINT8* p) { return UINT32(Read16(p)) | UINT32(Read16(p + 2)) << 16; }
UINT64 Read64(const UINT8* p) { return UINT64(Read32(p)) | UINT64(Read32(p + 4)) << 32; }

// The checked fields of the headers; offsets below are validated against the file once.
struct PeHeaders {
  UINT32 entry;
  UINT64 imageBase;
  UINT32 imageBaseField;  // file offset of ImageBase
  UINT32 sizeOfImage;
  UINT32 sizeOfHeaders;
  UINT32 relocRva;
  UINT32 relocSize;
  UINT32 sectionTable;
  UINT16 sectionCount;
};

bool ParseHeaders(const UINT8* file, UINT64 size, PeHeaders* h) {
  if (size < 0x40 || Read16(file) != kDosMagic) return false;
  UINT64 pe = Read32(file + 0x3C);
  if (pe + 24 + 112 > size || Read32(file + pe) != kPeSignature || Read16(file + pe + 4) != kMachineX64) return false;
  UINT64 optional = pe + 24;
  UINT16 optionalSize = Read16(file + pe + 20);
  if (optionalSize < 112 || optional + optionalSize > size || Read16(file + optional) != kPe32PlusMagic) return false;
  h->sectionCount = Read16(file + pe + 6);
  h->entry = Read32(file + optional + 16);
  h->imageBase = Read64(file + optional + 24);
  h->imageBaseField = UINT32(optional + 24);
  h->sizeOfImage = Read32(file + optional + 56);
  h->sizeOfHeaders = Read32(file + optional + 60);
  UINT32 directories = Read32(file + optional + 108);
  h->relocRva = h->relocSize = 0;
  if (directories > kDirBaseReloc && 112 + 8 * (kDirBaseReloc + 1) <= optionalSize) {
    h->relocRva = Read32(file + optional + 112 + 8 * kDirBaseReloc);
    h->relocSize = Read32(file + optional + 112 + 8 * kDirBaseReloc + 4);
  }
  h->sectionTable = UINT32(optional + optionalSize);
  if (h->sectionTable + UINT64(h->sectionCount) * 40 > size) return false;
  if (h->sizeOfHeaders > size || h->sizeOfHeaders > h->sizeOfImage) return false;
  if (h->entry >= h->sizeOfImage) return false;
  if (h->relocSize && (UINT64(h->relocRva) + h->relocSize > h->sizeOfImage)) return false;
  return true;
}

// Raw data at virtual offsets, with the file as long as the image and ImageBase its address.
bool RunsInPlace(const UINT8* file, UINT64 size, const PeHeaders& h) {
  if (h.imageBase != reinterpret_cast<UINT64>(file) || size < h.sizeOfImage) return false;
  for (UINT16 i = 0; i < h.sectionCount; ++i) {
    const UINT8* s = file + h.sectionTable + 40u * i;
    if (Read32(s + 16) != 0 && Read32(s + 20) != Read32(s + 12)) return false;
  }
  return true;
}

bool Relocate(UINT8* image, const PeHeaders& h, UINT64 delta) {
  UINT32 offset = 0;
  while (offset + 8 <= h.relocSize) {
    const UINT8* block = image + h.relocRva + offset;
    UINT32 page = Read32(block);
    UINT32 blockSize = Read32(block + 4);
    if (blockSize < 8 || blockSize > h.relocSize - offset) return false;
    for (UINT32 i = 8; i + 2 <= blockSize; i += 2) {
      UINT16 entry = Read16(block + i);
      UINT16 type = entry >> 12;
      UINT64 target = UINT64(page) + (entry & 0xFFF);
      if (type == kRelAbsolute) continue;
      if (type != kRelDir64 || target + 8 > h.sizeOfImage) return false;
      auto* slot = reinterpret_cast<UINT64*>(image + target);
      *slot += delta;
    }
    offset += blockSize;
  }
  return true;
}

}  // namespace

UINT64 LoadPeImage(const UINT8* file, UINT64 size, UINT8* dest, UINT64 destSize) {
  PeHeaders h;
  if (!ParseHeaders(file, size, &h)) return 0;
  if (RunsInPlace(file, size, h)) return reinterpret_cast<UINT64>(file) + h.entry;
  if (h.sizeOfImage > destSize) return 0;
  for (UINT32 i = 0; i < h.sizeOfImage; ++i) dest[i] = 0;
  for (UINT32 i = 0; i < h.sizeOfHeaders; ++i) dest[i] = file[i];
  for (UINT16 n = 0; n < h.sectionCount; ++n) {
    const UINT8* s = file + h.sectionTable + 40u * n;
    UINT32 virtualSize = Read32(s + 8), rva = Read32(s + 12), rawSize = Read32(s + 16), raw = Read32(s + 20);
    UINT32 copy = (virtualSize != 0 && virtualSize < rawSize) ? virtualSize : rawSize;
    if (UINT64(raw) + copy > size || UINT64(rva) + copy > h.sizeOfImage) return 0;
    for (UINT32 i = 0; i < copy; ++i) dest[rva + i] = file[raw + i];
  }
  UINT64 delta = reinterpret_cast<UINT64>(dest) - h.imageBase;
  if (delta != 0 && h.relocSize == 0) return 0;  // linked for another address, and no way to move it
  if (!Relocate(dest, h, delta)) return 0;
  auto* imageBase = reinterpret_cast<UINT64*>(dest + h.imageBaseField);
  *imageBase = reinterpret_cast<UINT64>(dest);
  return reinterpret_cast<UINT64>(dest) + h.entry;
}

}  // namespace sec
