// Where an image file keeps its own package list: in a PE32+ file, the data of the resource
// of type "HII" (the standard's place); in a bench shared object, the ".hiipkg" section.
#include <cstring>
#include <string>

#include "emu/hii/Hii.h"
#include "emu/hii/internal/Bytes.h"
#include "emu/core/PeLoader.h"
#include "support/formats/PeImage.h"

namespace emu {
namespace {

using hii::Reader;

// Bytes [rva, rva + len) of a PE file, or null when no section's raw data holds them all.
const uint8_t* AtRva(const formats::PeView& pe, uint64_t rva, uint64_t len) {
  for (uint32_t i = 0; i < pe.NumberOfSections; ++i) {
    formats::PeSection s;
    if (!pe.Section(i, &s)) return nullptr;
    if (rva < s.VirtualAddress || rva - s.VirtualAddress > s.SizeOfRawData ||
        len > s.SizeOfRawData - (rva - s.VirtualAddress))
      continue;
    uint64_t at = s.PointerToRawData + (rva - s.VirtualAddress);
    return pe.Bytes.Has(at, len) ? pe.Bytes.Data() + at : nullptr;
  }
  return nullptr;
}

// The data of the first resource of type "HII", in its first language.
bool FindInPe(const uint8_t* file, size_t size, const uint8_t** list, size_t* listSize) {
  formats::PeView pe;
  if (pe.Open(formats::ByteView(file, size)) != formats::PeOpen::Ok || pe.Kind != formats::PeKind::Pe32Plus ||
      formats::PeLayoutFault(pe, kMaxPeImageSize) != nullptr)
    return false;
  formats::PeDirectory dir = pe.Directory(formats::kPeDirResource);
  if (dir.VirtualAddress == 0 || dir.Size < 16) return false;
  const uint8_t* rsrc = AtRva(pe, dir.VirtualAddress, dir.Size);
  if (!rsrc) return false;
  formats::PeDirectory data{};
  if (formats::PeFindResource(formats::ByteView(rsrc, dir.Size), u"HII", 3, &data) != formats::PeLookup::Found)
    return false;
  const uint8_t* found = AtRva(pe, data.VirtualAddress, data.Size);
  if (!found) return false;
  *list = found;
  *listSize = data.Size;
  return true;
}

bool FindInElf(const uint8_t* file, size_t size, const uint8_t** list, size_t* listSize) {
  Reader r(file, size);
  uint8_t cls, endian;
  r.Seek(4);
  if (!r.U8(&cls) || !r.U8(&endian) || cls != 2 || endian != 1) return false;  // 64-bit little-endian only
  uint32_t lo, hi;
  uint16_t entSize, count, names;
  r.Seek(0x28);
  if (!r.U32(&lo) || !r.U32(&hi)) return false;
  uint64_t shoff = uint64_t(hi) << 32 | lo;
  r.Seek(0x3A);
  if (!r.U16(&entSize) || !r.U16(&count) || !r.U16(&names) || entSize < 64 || names >= count) return false;
  if (shoff > size || uint64_t(count) * entSize > size - shoff) return false;
  auto field64 = [&](size_t at, uint64_t* v) {
    uint32_t a, b;
    r.Seek(at);
    if (!r.U32(&a) || !r.U32(&b)) return false;
    *v = uint64_t(b) << 32 | a;
    return true;
  };
  uint64_t strOff, strSize;
  size_t strHdr = size_t(shoff + uint64_t(names) * entSize);
  if (!field64(strHdr + 0x18, &strOff) || !field64(strHdr + 0x20, &strSize) || !r.Has(strOff, strSize)) return false;
  static constexpr char kName[] = ".hiipkg";
  for (uint16_t i = 0; i < count; ++i) {
    size_t hdr = size_t(shoff + uint64_t(i) * entSize);
    uint32_t nameOff;
    uint64_t off, len;
    r.Seek(hdr);
    if (!r.U32(&nameOff) || !field64(hdr + 0x18, &off) || !field64(hdr + 0x20, &len)) return false;
    if (nameOff >= strSize || strSize - nameOff < sizeof kName) continue;
    if (std::memcmp(file + strOff + nameOff, kName, sizeof kName) != 0) continue;
    if (!r.Has(off, len)) return false;
    *list = file + off;
    *listSize = size_t(len);
    return true;
  }
  return false;
}

}  // namespace

bool FindCarriedPackageList(const uint8_t* file, size_t size, const uint8_t** list, size_t* listSize) {
  const uint8_t* found = nullptr;
  size_t n = 0;
  bool ok = false;
  if (size >= 2 && file[0] == 'M' && file[1] == 'Z')
    ok = FindInPe(file, size, &found, &n);
  else if (size >= 4 && std::memcmp(file, "\x7f" "ELF", 4) == 0)
    ok = FindInElf(file, size, &found, &n);
  // Only a list that fits where it was found; its packages are checked when it is registered.
  if (!ok || n < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return false;
  uint32_t length = hii::Get32(found + 16);
  if (length < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || length > n) return false;
  *list = found;
  *listSize = length;
  return true;
}

}  // namespace emu
