// The PE32+ record: file bytes in, a checked record out. The headers are read and their layout
// checked by the shared PE view; this adds what the build's images must be (x86-64 PE32+) and
// lists the relocations and imports.
#include <algorithm>
#include <cstring>

#include "support/formats/PeImage.h"
#include "tools/pe/PeImage.h"

namespace pe {
namespace {

constexpr size_t kDosHeaderSize = 64;
constexpr size_t kImportDescriptorSize = 20;

// Returns false in every case, so a caller can report and leave in one statement; a null error
// drops the message.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// Reads len bytes at rva of the laid-out image (zero where no file data backs it).
void ReadRva(const Image& image, const uint8_t* file, uint64_t rva, size_t len, uint8_t* out) {
  // Clearing first means that whatever the copies below do not cover, such as gaps and
  // uninitialized data, reads as zero.
  std::memset(out, 0, len);
  // Copies only the overlap of the range with the request. With a section at RVA 0x1000 holding
  // 0x200 bytes from file offset 0x400, a 16-byte read at 0x11F8 takes 8 bytes from offset 0x5F8
  // and leaves the other 8 zero.
  auto copy = [&](uint64_t lo, uint64_t hi, uint64_t fileOffset) {  // [lo, hi) in RVAs
    uint64_t from = std::max(lo, rva), to = std::min(hi, rva + len);
    if (from < to) std::memcpy(out + (from - rva), file + fileOffset + (from - lo), to - from);
  };
  copy(0, image.sizeOfHeaders, 0);
  // The smaller of the two sizes counts: raw data may be padded past the section's memory size,
  // and memory may go on past the raw data.
  for (const Section& s : image.sections)
    copy(s.virtualAddress, uint64_t(s.virtualAddress) + std::min(s.rawSize, s.memorySize), s.rawOffset);
}

// Works on a laid-out copy of the directory, so it depends on the sections and directories already
// being in image. Parse passes the same object as image and out.
bool ParseRelocations(const Image& image, const uint8_t* file, Image* out, std::string* error) {
  DataDirectory dir = image.Directory(kDirBaseReloc);
  if (dir.size == 0) return true;
  std::vector<uint8_t> data(dir.size);
  ReadRva(image, file, dir.rva, dir.size, data.data());
  formats::PeRelocationWalk walk(formats::ByteView(data.data(), data.size()), TRUE);
  formats::PeFixup f;
  while (walk.Next(&f)) {
    uint64_t width = f.Type == kRelDir64 ? 8 : 4;
    // The sum is 64-bit, so it cannot wrap. In an image of 0x4000 bytes a DIR64 fixup at 0x3FFC
    // would end at 0x4004 and is refused; the loader later patches these bytes without another
    // check.
    if (f.Rva + width > image.sizeOfImage) return Fail(error, "relocation target outside the image");
    out->relocations.push_back({uint32_t(f.Rva), f.Type});
  }
  // The loop ends in the same way after the last fixup and at a broken block, so the two are told
  // apart here.
  if (walk.Bad()) return Fail(error, "relocation block of a bad size or past the directory");
  return true;
}

// Only counts descriptors and gives true in every case; whether imports are acceptable is left to
// the caller. Without a zero terminator the count stops at the end of the directory or of the
// image.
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

// Gives null for an RVA in the headers or between sections. The pointer refers into the sections
// vector, so it lasts only as long as that vector is unchanged.
const Section* Image::SectionAt(uint64_t rva) const {
  for (const Section& s : sections)
    if (s.Contains(rva)) return &s;
  return nullptr;
}

// Use the record only after true: a refusal part way leaves some fields filled. The record holds
// offsets and not the bytes, so callers must keep the file for Materialize.
bool Parse(const uint8_t* file, size_t fileSize, Image* out, std::string* error) {
  *out = Image{};
  formats::ByteView b(file, fileSize);
  // Must come before the signature test, which reads the first two bytes.
  if (!b.Has(0, kDosHeaderSize)) return Fail(error, "file shorter than a DOS header");
  if (file[0] != 'M' || file[1] != 'Z') return Fail(error, "no MZ signature");
  formats::PeView pe;
  formats::PeOpen opened = pe.Open(b);
  if (opened == formats::PeOpen::Truncated) return Fail(error, "e_lfanew past the end of the file");
  if (opened == formats::PeOpen::NoSignature || pe.IsTe()) return Fail(error, "no PE signature");
  out->machine = pe.Machine;
  out->characteristics = pe.Characteristics;
  // Tested before the optional header, so a 32-bit x86 file is reported by its machine and not by
  // its magic.
  if (out->machine != 0x8664) return Fail(error, "machine is not x86-64");
  // 112 bytes is the fixed part of a PE32+ optional header, up to where the data directories
  // start.
  if (opened == formats::PeOpen::OptionalTruncated || pe.OptionalSize < 112) return Fail(error, "optional header truncated");
  if (pe.Magic != 0x20B) return Fail(error, "optional header is not PE32+");
  if (pe.ImageBase % 4096 != 0) return Fail(error, "ImageBase not page aligned");
  if (const CHAR8* fault = formats::PeLayoutFault(pe, kMaxImageSize)) return Fail(error, fault);
  out->entryPoint = pe.EntryRva;
  out->imageBase = pe.ImageBase;
  out->sectionAlignment = pe.SectionAlignment;
  out->fileAlignment = pe.FileAlignment;
  out->sizeOfImage = pe.SizeOfImage;
  out->sizeOfHeaders = pe.SizeOfHeaders;
  out->subsystem = pe.Subsystem;
  out->dllCharacteristics = pe.DllCharacteristics;
  for (uint32_t i = 0; i < pe.NumberOfSections; ++i) {
    formats::PeSection h;
    pe.Section(i, &h);
    Section s;
    const char* name = reinterpret_cast<const char*>(h.Name);
    // A name that fills all 8 bytes has no terminating NUL, hence the bounded length.
    s.name.assign(name, strnlen(name, 8));
    s.virtualAddress = h.VirtualAddress;
    s.rawSize = h.SizeOfRawData;
    s.rawOffset = h.PointerToRawData;
    s.characteristics = h.Characteristics;
    s.memorySize = formats::PeSectionMemorySize(h);
    out->sections.push_back(std::move(s));
  }
  for (uint32_t i = 0; i < pe.DirectoryCount; ++i) {
    formats::PeDirectory d = pe.Directory(i);
    out->directories.push_back({d.VirtualAddress, d.Size});
  }
  // Relocations and imports come last because both are read through the sections and directories
  // recorded above.
  if (!ParseRelocations(*out, file, out, error)) return false;
  return ParseImports(*out, file, out);
}

// The file must be the very bytes Parse accepted: the record does not keep the file's size, so
// nothing is checked here.
void Materialize(const Image& image, const uint8_t* file, uint8_t* dst) {
  std::memset(dst, 0, image.sizeOfImage);
  std::memcpy(dst, file, image.sizeOfHeaders);
  for (const Section& s : image.sections) {
    uint32_t n = std::min(s.rawSize, s.memorySize);
    // n is zero for a section without file data; it stays as the zero fill left it.
    if (n) std::memcpy(dst + s.virtualAddress, file + s.rawOffset, n);
  }
}

std::vector<uint8_t> Materialize(const Image& image, const uint8_t* file) {
  std::vector<uint8_t> v(image.sizeOfImage);
  Materialize(image, file, v.data());
  return v;
}

}  // namespace pe
