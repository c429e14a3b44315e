/*
 * Turns a PE32+ file into the payload of a firmware section and later moves it to its final
 * address. PrepareImage parses and vets the file, lays it out as its own memory image if it
 * executes in place, replaces the headers if TE is wanted, and records where ImageBase and the
 * fixups ended up. RebaseImage needs those offsets and the volume address, so it runs after
 * placement, on the bytes inside the volume.
 */
#include "tools/fv/ImageConvert.h"

#include <algorithm>
#include <cstring>

#include "support/formats/PeImage.h"
#include "tools/pe/PeImage.h"
#include "uefi/Pi/TeImage.h"

namespace fv {
namespace {

constexpr uint32_t kDirDebug = formats::kPeDirDebug;
constexpr uint32_t kDebugEntrySize = formats::kPeDebugEntrySize;

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) { return Get16(b, at) | uint32_t(Get16(b, at + 2)) << 16; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// Needs a nonzero alignment, which PrepareImage ensures by refusing 0. AlignUp(0x1234, 0x1000) is
// 0x2000.
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// Rewrites a materialised image's headers so that the file is its own memory image: each
// section's raw data at its RVA, covering its whole virtual size.
bool LayOutInPlace(const pe::Image& img, std::vector<uint8_t>& b, uint32_t optional, uint32_t table,
                   std::string* error) {
  // The section contents already sit at their RVAs when this runs; only header fields and debug
  // records are changed to say so.
  uint32_t align = img.sectionAlignment;
  for (size_t i = 0; i < img.sections.size(); ++i) {
    const pe::Section& s = img.sections[i];
    // The raw offset becomes equal to the RVA and FileAlignment becomes equal to the section
    // alignment, so the RVA must be a multiple of it.
    if (s.virtualAddress % align) return Fail(error, "section " + s.name + " is not on the section alignment");
    uint32_t raw = AlignUp(s.memorySize, align);
    if (uint64_t(s.virtualAddress) + raw > img.sizeOfImage) return Fail(error, "section " + s.name + " runs past SizeOfImage");
    // Section headers are 40 bytes each, with the virtual size at 8, the raw size at 16 and the
    // raw offset at 20.
    uint8_t* h = b.data() + table + i * 40;
    Put32(h + 8, s.memorySize);
    Put32(h + 16, raw);
    Put32(h + 20, raw ? s.virtualAddress : 0);
  }
  uint32_t headers = AlignUp(img.sizeOfHeaders, align);
  if (!img.sections.empty() && headers > img.sections[0].virtualAddress)
    return Fail(error, "headers overlap the first section");
  Put32(b.data() + optional + 36, align);    // FileAlignment
  Put32(b.data() + optional + 60, headers);  // SizeOfHeaders
  Put32(b.data() + optional + 64, 0);        // CheckSum: not used by firmware
  // Debug records carry file offsets; in this layout those equal their RVAs. A record whose
  // data is not mapped would point at nothing, so it is emptied.
  pe::DataDirectory debug = img.Directory(kDirDebug);
  if (debug.rva == 0) return true;
  // The start is clamped to the end of the buffer so that the pointer stays valid for a wild RVA;
  // the check below then refuses it before a record is read.
  formats::ByteView entries(b.data() + std::min<size_t>(debug.rva, b.size()), debug.size);
  if (uint64_t(debug.rva) + formats::PeDebugEntryCount(entries) * kDebugEntrySize > b.size())
    return Fail(error, "debug directory outside the image");
  formats::PeDebugEntry entry;
  for (uint64_t i = 0; formats::PeDebugEntryAt(entries, i, &entry); ++i) {
    uint8_t* e = b.data() + debug.rva + i * kDebugEntrySize;
    Put32(e + 24, entry.AddressOfRawData);
    if (entry.AddressOfRawData == 0) Put32(e + 16, 0);
  }
  return true;
}

}  // namespace

bool PrepareImage(const uint8_t* file, size_t size, bool te, bool xip, PreparedImage* out, std::string* error) {
  pe::Image img;
  if (!pe::Parse(file, size, &img, error)) return false;
  if (img.importDescriptors) return Fail(error, "image imports from other modules");
  // A signature covers the file's bytes, which both conversions change. A signed image that is
  // stored as it is may pass.
  if ((te || xip) && img.Directory(pe::kDirSecurity).size) return Fail(error, "signed images cannot be converted");
  if (img.sectionAlignment == 0) return Fail(error, "section alignment is 0");

  std::vector<uint8_t> b(file, file + size);
  formats::PeView pe;
  pe.Open(formats::ByteView(file, size));  // the record was read from the same view
  // Both offsets come from the original file and stay valid after the image is laid out in place,
  // as the headers keep their positions.
  uint32_t optional = pe.OptionalOffset;
  uint32_t table = pe.SectionTable;

  PreparedImage p;
  p.te = te;
  p.xip = xip;
  p.imageBase = img.imageBase;
  p.sectionAlignment = img.sectionAlignment;
  if (xip) {
    // RebaseImage adds a 64-bit difference at each fixup, so no other relocation type can be
    // handled.
    for (const pe::Relocation& r : img.relocations)
      if (r.type != pe::kRelDir64) return Fail(error, "relocation type " + std::to_string(r.type) + " cannot be rebased");
    b = pe::Materialize(img, file);
    if (!LayOutInPlace(img, b, optional, table, error)) return false;
  }

  if (te) {
    // TE keeps the section table and everything after it; StrippedSize counts what the
    // 40-byte header replaces.
    if (table <= sizeof(EFI_TE_IMAGE_HEADER) || table > 0xFFFF) return Fail(error, "headers cannot be stripped to TE");
    // TE stores both values in single bytes.
    if (img.sections.size() > 0xFF || img.subsystem > 0xFF) return Fail(error, "image does not fit a TE header");
    if (img.entryPoint < table) return Fail(error, "entry point lies inside the stripped headers");
    for (const pe::Relocation& r : img.relocations)
      if (r.rva < table) return Fail(error, "a relocation lies inside the stripped headers");
    // TE finds section data at its file offset less the stripped bytes.
    for (size_t i = 0; i < img.sections.size(); ++i)
      if (Get32(b, table + i * 40 + 16) && Get32(b, table + i * 40 + 20) < table)
        return Fail(error, "section " + img.sections[i].name + " has data inside the stripped headers");
    EFI_TE_IMAGE_HEADER h{};
    h.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
    h.Machine = img.machine;
    h.NumberOfSections = uint8_t(img.sections.size());
    h.Subsystem = uint8_t(img.subsystem);
    h.StrippedSize = uint16_t(table);
    h.AddressOfEntryPoint = img.entryPoint;
    h.BaseOfCode = Get32(b, optional + 20);
    h.ImageBase = img.imageBase;
    pe::DataDirectory reloc = img.Directory(pe::kDirBaseReloc), debug = img.Directory(kDirDebug);
    h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {reloc.rva, reloc.size};
    h.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG] = {debug.rva, debug.size};
    std::vector<uint8_t> t(sizeof h);
    std::memcpy(t.data(), &h, sizeof h);
    t.insert(t.end(), b.begin() + table, b.end());
    b = std::move(t);
    p.strippedSize = uint16_t(table);
    // With a section table at 392, RVA 0 falls at 40 - 392 = -352, before the first byte, and RVA
    // 0x1000 is found at byte 3744.
    p.rvaZero = int64_t(sizeof h) - int64_t(table);
    p.imageBaseField = offsetof(EFI_TE_IMAGE_HEADER, ImageBase);
  } else {
    p.imageBaseField = optional + 24;
  }

  if (xip)
    for (const pe::Relocation& r : img.relocations) {
      // In an image laid out in place, an RVA is also a file offset, so adding rvaZero is enough
      // to find the fixup in either format.
      int64_t at = int64_t(r.rva) + p.rvaZero;
      if (at < 0 || uint64_t(at) + 8 > b.size()) return Fail(error, "relocation outside the image");
      p.fixupOffsets.push_back(uint32_t(at));
    }
  p.bytes = std::move(b);
  *out = std::move(p);
  return true;
}

void RebaseImage(const PreparedImage& image, uint8_t* bytes, uint64_t address) {
  uint64_t newBase = address + uint64_t(image.rvaZero);
  // The difference is taken from the ImageBase now in the bytes, not from the one recorded at
  // preparation, so a copy that was already rebased can be moved again. It must be read before the
  // field is overwritten below. A move to a lower address wraps around and still adds up
  // correctly.
  uint64_t delta = newBase - Get64(bytes + image.imageBaseField);
  for (uint32_t at : image.fixupOffsets) Put64(bytes + at, Get64(bytes + at) + delta);
  Put64(bytes + image.imageBaseField, newBase);
}

}  // namespace fv
