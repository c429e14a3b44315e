// The PE32+ parser: file bytes in, a checked record out. Every field that comes from the
// file is checked here, once, in 64-bit arithmetic so no sum can wrap.
#include <algorithm>
#include <cstring>

#include "tools/pe/PeLoader.h"

namespace pe {
namespace {

// Fixed offsets and sizes of the PE/COFF structures.
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kLfanewOffset = 0x3C;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kOptionalFixedSize = 112;  // PE32+ optional header up to the data directories
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kImportDescriptorSize = 20;
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxDirectories = 16;

// A bounds-checked little-endian view of the file.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Has(uint64_t offset, uint64_t len) const { return offset <= size_ && len <= size_ - offset; }
  uint16_t U16(uint64_t o) const { return uint16_t(data_[o] | data_[o + 1] << 8); }
  uint32_t U32(uint64_t o) const { return uint32_t(U16(o)) | uint32_t(U16(o + 2)) << 16; }
  uint64_t U64(uint64_t o) const { return uint64_t(U32(o)) | uint64_t(U32(o + 4)) << 32; }
  const uint8_t* At(uint64_t o) const { return data_ + o; }

 private:
  const uint8_t* data_;
  size_t size_;
};

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads len bytes at rva of the laid-out image (zero where no file data backs it).
void ReadRva(const Image& image, const uint8_t* file, uint64_t rva, size_t len, uint8_t* out) {
  std::memset(out, 0, len);
  auto copy = [&](uint64_t lo, uint64_t hi, uint64_t fileOffset) {  // [lo, hi) in RVAs
    uint64_t from = std::max(lo, rva), to = std::min(hi, rva + len);
    if (from < to) std::memcpy(out + (from - rva), file + fileOffset + (from - lo), to - from);
  };
  copy(0, image.sizeOfHeaders, 0);
  for (const Section& s : image.sections)
    copy(s.virtualAddress, uint64_t(s.virtualAddress) + std::min(s.rawSize, s.memorySize), s.rawOffset);
}

bool ParseRelocations(const Image& image, const uint8_t* file, Image* out, std::string* error) {
  DataDirectory dir = image.Directory(kDirBaseReloc);
  if (dir.size == 0) return true;
  std::vector<uint8_t> data(dir.size);
  ReadRva(image, file, dir.rva, dir.size, data.data());
  Bytes b(data.data(), data.size());
  uint64_t pos = 0;
  while (pos < dir.size) {
    if (!b.Has(pos, 8)) return Fail(error, "relocation block header past the directory");
    uint32_t page = b.U32(pos);
    uint32_t blockSize = b.U32(pos + 4);
    if (blockSize < 8 || blockSize % 2 != 0) return Fail(error, "relocation block size " + std::to_string(blockSize));
    if (!b.Has(pos, blockSize)) return Fail(error, "relocation block past the directory");
    for (uint64_t e = pos + 8; e + 2 <= pos + blockSize; e += 2) {
      uint16_t entry = b.U16(e);
      uint16_t type = entry >> 12;
      if (type == kRelAbsolute) continue;
      uint64_t rva = uint64_t(page) + (entry & 0xFFF);
      uint64_t width = type == kRelDir64 ? 8 : 4;
      if (rva + width > image.sizeOfImage) return Fail(error, "relocation target outside the image");
      out->relocations.push_back({uint32_t(rva), type});
    }
    pos += blockSize;
  }
  return true;
}

bool ParseImports(const Image& image, const uint8_t* file, Image* out) {
  DataDirectory dir = image.Directory(kDirImport);
  if (dir.size == 0) return true;
  // A directory of only the zero terminator (what GNU ld emits) means no imports.
  uint8_t desc[kImportDescriptorSize];
  for (uint64_t off = 0; off < dir.size && dir.rva + off + kImportDescriptorSize <= image.sizeOfImage;
       off += kImportDescriptorSize) {
    ReadRva(image, file, dir.rva + off, sizeof desc, desc);
    if (std::all_of(desc, desc + sizeof desc, [](uint8_t c) { return c == 0; })) break;
    ++out->importDescriptors;
  }
  return true;
}

}  // namespace

const Section* Image::SectionAt(uint64_t rva) const {
  for (const Section& s : sections)
    if (s.Contains(rva)) return &s;
  return nullptr;
}

bool Parse(const uint8_t* file, size_t fileSize, Image* out, std::string* error) {
  *out = Image{};
  Bytes b(file, fileSize);
  if (!b.Has(0, kDosHeaderSize)) return Fail(error, "file shorter than a DOS header");
  if (file[0] != 'M' || file[1] != 'Z') return Fail(error, "no MZ signature");
  uint64_t peOffset = b.U32(kLfanewOffset);
  if (!b.Has(peOffset, 4 + kCoffHeaderSize)) return Fail(error, "e_lfanew past the end of the file");
  if (std::memcmp(file + peOffset, "PE\0\0", 4) != 0) return Fail(error, "no PE signature");
  uint64_t coff = peOffset + 4;
  out->machine = b.U16(coff);
  uint32_t sectionCount = b.U16(coff + 2);
  uint32_t optionalSize = b.U16(coff + 16);
  out->characteristics = b.U16(coff + 18);
  if (out->machine != 0x8664) return Fail(error, "machine is not x86-64");
  if (sectionCount == 0 || sectionCount > kMaxSections)
    return Fail(error, "section count " + std::to_string(sectionCount));

  uint64_t opt = coff + kCoffHeaderSize;
  if (optionalSize < kOptionalFixedSize || !b.Has(opt, optionalSize))
    return Fail(error, "optional header truncated");
  if (b.U16(opt) != 0x20B) return Fail(error, "optional header is not PE32+");
  out->entryPoint = b.U32(opt + 16);
  out->imageBase = b.U64(opt + 24);
  out->sectionAlignment = b.U32(opt + 32);
  out->fileAlignment = b.U32(opt + 36);
  out->sizeOfImage = b.U32(opt + 56);
  out->sizeOfHeaders = b.U32(opt + 60);
  out->subsystem = b.U16(opt + 68);
  out->dllCharacteristics = b.U16(opt + 70);
  uint32_t dirCount = b.U32(opt + 108);
  if (dirCount > kMaxDirectories || kOptionalFixedSize + uint64_t(dirCount) * 8 > optionalSize)
    return Fail(error, "data directory count " + std::to_string(dirCount));

  if (!PowerOfTwo(out->sectionAlignment) || !PowerOfTwo(out->fileAlignment) ||
      out->fileAlignment > out->sectionAlignment)
    return Fail(error, "bad section or file alignment");
  if (out->imageBase % 4096 != 0) return Fail(error, "ImageBase not page aligned");
  if (out->sizeOfImage == 0 || out->sizeOfImage > kMaxImageSize) return Fail(error, "SizeOfImage out of range");

  uint64_t table = opt + optionalSize;
  uint64_t tableEnd = table + uint64_t(sectionCount) * kSectionHeaderSize;
  if (!b.Has(table, tableEnd - table)) return Fail(error, "section table past the end of the file");
  if (out->sizeOfHeaders < tableEnd || out->sizeOfHeaders > fileSize || out->sizeOfHeaders > out->sizeOfImage)
    return Fail(error, "SizeOfHeaders does not cover the headers or exceeds the file");

  uint64_t previousEnd = out->sizeOfHeaders;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    uint64_t h = table + uint64_t(i) * kSectionHeaderSize;
    Section s;
    const char* name = reinterpret_cast<const char*>(file + h);
    s.name.assign(name, strnlen(name, 8));
    uint32_t virtualSize = b.U32(h + 8);
    s.virtualAddress = b.U32(h + 12);
    s.rawSize = b.U32(h + 16);
    s.rawOffset = b.U32(h + 20);
    s.characteristics = b.U32(h + 36);
    s.memorySize = virtualSize ? virtualSize : s.rawSize;
    std::string which = "section " + std::to_string(i) + " (" + s.name + ")";
    if (s.rawSize && !b.Has(s.rawOffset, s.rawSize)) return Fail(error, which + ": raw data past the end of the file");
    if (uint64_t(s.virtualAddress) + s.memorySize > out->sizeOfImage)
      return Fail(error, which + ": extends past SizeOfImage");
    if (s.virtualAddress < previousEnd) return Fail(error, which + ": overlaps the headers or the section before");
    if (s.virtualAddress % out->sectionAlignment != 0) return Fail(error, which + ": not section aligned");
    previousEnd = uint64_t(s.virtualAddress) + s.memorySize;
    out->sections.push_back(std::move(s));
  }

  for (uint32_t i = 0; i < dirCount; ++i) {
    DataDirectory d{b.U32(opt + kOptionalFixedSize + i * 8), b.U32(opt + kOptionalFixedSize + i * 8 + 4)};
    if (d.size != 0) {
      uint64_t limit = i == kDirSecurity ? fileSize : out->sizeOfImage;
      if (uint64_t(d.rva) + d.size > limit) return Fail(error, "data directory " + std::to_string(i) + " out of bounds");
    }
    out->directories.push_back(d);
  }

  if (out->entryPoint == 0 || out->entryPoint >= out->sizeOfImage) return Fail(error, "entry point outside the image");
  if (!ParseRelocations(*out, file, out, error)) return false;
  return ParseImports(*out, file, out);
}

void Materialize(const Image& image, const uint8_t* file, uint8_t* dst) {
  std::memset(dst, 0, image.sizeOfImage);
  std::memcpy(dst, file, image.sizeOfHeaders);
  for (const Section& s : image.sections) {
    uint32_t n = std::min(s.rawSize, s.memorySize);
    if (n) std::memcpy(dst + s.virtualAddress, file + s.rawOffset, n);
  }
}

std::vector<uint8_t> Materialize(const Image& image, const uint8_t* file) {
  std::vector<uint8_t> v(image.sizeOfImage);
  Materialize(image, file, v.data());
  return v;
}

}  // namespace pe
