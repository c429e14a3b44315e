// Where an image file keeps its own package list: in a PE32+ file, the data of the resource
// of type "HII" (the standard's place); in a bench shared object, the ".hiipkg" section.
#include <cstring>
#include <string>

#include "emu/hii/Hii.h"
#include "emu/hii/internal/Bytes.h"
#include "tools/pe/PeLoader.h"

namespace emu {
namespace {

using hii::Reader;

constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kHighBit = 0x80000000;

// Bytes [rva, rva + len) of a PE file, or null when no section's raw data holds them all.
const uint8_t* AtRva(const pe::Image& image, const uint8_t* file, size_t size, uint64_t rva, uint64_t len) {
  for (const pe::Section& s : image.sections) {
    if (rva < s.virtualAddress || rva - s.virtualAddress > s.rawSize || len > s.rawSize - (rva - s.virtualAddress))
      continue;
    uint64_t at = s.rawOffset + (rva - s.virtualAddress);
    if (at > size || len > size - at) return nullptr;
    return file + at;
  }
  return nullptr;
}

bool FindInPe(const uint8_t* file, size_t size, const uint8_t** list, size_t* listSize) {
  pe::Image image;
  std::string error;
  if (!pe::Parse(file, size, &image, &error)) return false;
  pe::DataDirectory dir = image.Directory(kResourceDirectory);
  if (dir.rva == 0 || dir.size < 16) return false;
  const uint8_t* rsrc = AtRva(image, file, size, dir.rva, dir.size);
  if (!rsrc) return false;
  Reader r(rsrc, dir.size);
  // A directory table: 16 bytes, then named entries, then id entries, 8 bytes each.
  auto entries = [&](uint32_t at, uint16_t* named, uint16_t* ids) {
    r.Seek(at + 12);
    return r.U16(named) && r.U16(ids);
  };
  uint16_t named, ids;
  if (!entries(0, &named, &ids)) return false;
  uint32_t typeDir = 0;
  for (uint16_t i = 0; i < named && !typeDir; ++i) {
    uint32_t name, target;
    r.Seek(16 + 8 * size_t(i));
    if (!r.U32(&name) || !r.U32(&target) || !(target & kHighBit)) continue;
    Reader n = r;
    n.Seek(name & ~kHighBit);
    uint16_t len, c[3];
    if (n.U16(&len) && len == 3 && n.U16(&c[0]) && n.U16(&c[1]) && n.U16(&c[2]) && c[0] == 'H' && c[1] == 'I' &&
        c[2] == 'I')
      typeDir = target & ~kHighBit;
  }
  if (!typeDir) return false;
  // The first resource of the type, in its first language.
  uint32_t at = typeDir;
  for (int level = 0; level < 2; ++level) {
    uint32_t name, target;
    if (!entries(at, &named, &ids) || named + ids == 0) return false;
    r.Seek(at + 16);
    if (!r.U32(&name) || !r.U32(&target)) return false;
    if (bool(target & kHighBit) != (level == 0)) return false;
    at = target & ~kHighBit;
  }
  uint32_t dataRva, dataSize;
  r.Seek(at);
  if (!r.U32(&dataRva) || !r.U32(&dataSize)) return false;
  const uint8_t* data = AtRva(image, file, size, dataRva, dataSize);
  if (!data) return false;
  *list = data;
  *listSize = dataSize;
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
