// The host loader: maps an image into fresh anonymous memory, relocates and protects it. What
// it reads of the file comes through the shared PE view; what it loads is its own decision.
#include "emu/core/PeLoader.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "support/formats/PeImage.h"

namespace emu {
namespace {

using formats::ByteView;
using formats::PeView;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxBaseAlignment = 2u << 20;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint32_t kImportDescriptorSize = 20;

uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// Reserves size bytes aligned to align (a power of two, at least a page), read-write.
uint8_t* MapAligned(uint64_t size, uint64_t align) {
  uint64_t span = size + align - kPage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = RoundUp(start, align);
  if (aligned > start) munmap(p, aligned - start);
  uintptr_t tail = aligned + size;
  if (start + span > tail) munmap(reinterpret_cast<void*>(tail), start + span - tail);
  return reinterpret_cast<uint8_t*>(aligned);
}

int Protection(uint32_t characteristics) {
  int prot = PROT_READ;  // every section is at least readable, as on the hardware
  if (characteristics & kScnMemWrite) prot |= PROT_WRITE;
  if (characteristics & kScnMemExecute) prot |= PROT_EXEC;
  return prot;
}

bool Protect(const PeView& pe, uint8_t* base, uint64_t mapped, std::string* error) {
  if (pe.SectionAlignment % kPage != 0) {
    // Sections share pages, so one page may need every right.
    if (mprotect(base, mapped, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
      return Fail(error, std::string("mprotect RWX: ") + strerror(errno));
    return true;
  }
  if (mprotect(base, mapped, PROT_READ) != 0) return Fail(error, std::string("mprotect: ") + strerror(errno));
  for (uint32_t i = 0; i < pe.NumberOfSections; ++i) {
    formats::PeSection s;
    pe.Section(i, &s);
    uint32_t memory = formats::PeSectionMemorySize(s);
    if (memory == 0) continue;
    if (mprotect(base + s.VirtualAddress, RoundUp(memory, kPage), Protection(s.Characteristics)) != 0)
      return Fail(error, "mprotect section " + std::to_string(i) + ": " + strerror(errno));
  }
  return true;
}

// Headers, then each section's file data; the rest stays zero.
void LayOut(const PeView& pe, const uint8_t* file, uint8_t* base) {
  std::memcpy(base, file, pe.SizeOfHeaders);
  for (uint32_t i = 0; i < pe.NumberOfSections; ++i) {
    formats::PeSection s;
    pe.Section(i, &s);
    uint32_t n = std::min(s.SizeOfRawData, formats::PeSectionMemorySize(s));
    if (n) std::memcpy(base + s.VirtualAddress, file + s.PointerToRawData, n);
  }
}

// Import descriptors before the zero terminator (what GNU ld emits alone means no imports).
uint32_t ImportDescriptors(const PeView& pe, const uint8_t* base) {
  formats::PeDirectory dir = pe.Directory(formats::kPeDirImport);
  uint32_t count = 0;
  for (uint64_t off = 0; off < dir.Size && dir.VirtualAddress + off + kImportDescriptorSize <= pe.SizeOfImage;
       off += kImportDescriptorSize) {
    const uint8_t* d = base + dir.VirtualAddress + off;
    bool zero = true;
    for (uint32_t i = 0; i < kImportDescriptorSize; ++i) zero = zero && d[i] == 0;
    if (zero) break;
    ++count;
  }
  return count;
}

// Checks every fixup (DIR64 only, inside the image) and, when apply, adds delta to each.
bool Relocations(const PeView& pe, uint8_t* base, uint64_t delta, bool apply, uint32_t* count, std::string* error) {
  formats::PeDirectory dir = pe.Directory(formats::kPeDirBaseReloc);
  formats::PeRelocationWalk walk(ByteView(base + dir.VirtualAddress, dir.Size), TRUE);
  formats::PeFixup f;
  *count = 0;
  while (walk.Next(&f)) {
    uint64_t width = f.Type == formats::kPeRelDir64 ? 8 : 4;
    if (f.Rva + width > pe.SizeOfImage) return Fail(error, "relocation target outside the image");
    if (f.Type != formats::kPeRelDir64) return Fail(error, "unsupported relocation type " + std::to_string(f.Type));
    if (apply) formats::PeApplyFixup(base + f.Rva, f.Type, delta);
    ++*count;
  }
  if (walk.Bad()) return Fail(error, "relocation block of a bad size or past the directory");
  return true;
}

}  // namespace

bool LoadPe(const uint8_t* file, size_t fileSize, LoadedPe* out, std::string* error) {
  *out = LoadedPe{};
  ByteView bytes(file, fileSize);
  if (!bytes.Has(0, 64) || bytes.U16(0) != formats::kPeDosSignature) return Fail(error, "no DOS header");
  PeView pe;
  if (pe.Open(bytes) != formats::PeOpen::Ok || pe.IsTe()) return Fail(error, "PE headers missing or cut short");
  if (pe.Machine != 0x8664 || pe.Kind != formats::PeKind::Pe32Plus) return Fail(error, "not an x86-64 PE32+ image");
  if (pe.ImageBase % kPage != 0) return Fail(error, "ImageBase not page aligned");
  if (const char* fault = formats::PeLayoutFault(pe, kMaxPeImageSize)) return Fail(error, fault);
  // The host never maps at the preferred base, so an image that cannot move cannot load.
  if (pe.Characteristics & formats::kPeRelocsStripped) return Fail(error, "relocations stripped: image cannot move");

  uint64_t mapped = RoundUp(pe.SizeOfImage, kPage);
  uint64_t align = pe.SectionAlignment > kPage && pe.SectionAlignment <= kMaxBaseAlignment ? pe.SectionAlignment : kPage;
  uint8_t* base = MapAligned(mapped, align);
  if (base && reinterpret_cast<uint64_t>(base) == pe.ImageBase) {
    uint8_t* other = MapAligned(mapped, align);
    munmap(base, mapped);
    base = other;
  }
  if (!base) return Fail(error, "cannot map " + std::to_string(mapped) + " bytes");

  LayOut(pe, file, base);
  uint64_t delta = reinterpret_cast<uint64_t>(base) - pe.ImageBase;
  uint32_t imports = ImportDescriptors(pe, base);
  uint32_t applied = 0;
  bool ok = imports == 0 ? Relocations(pe, base, delta, false, &applied, error)
                         : Fail(error, "image imports from " + std::to_string(imports) + " module(s)");
  // Checked in full before the first fixup, so a refused image is never half relocated.
  ok = ok && Relocations(pe, base, delta, true, &applied, error) && Protect(pe, base, mapped, error);
  if (!ok) {
    munmap(base, mapped);
    return false;
  }
  out->base = base;
  out->size = pe.SizeOfImage;
  out->mappedSize = mapped;
  out->entry = reinterpret_cast<uint64_t>(base) + pe.EntryRva;
  out->subsystem = pe.Subsystem;
  out->preferredBase = pe.ImageBase;
  out->relocationsApplied = applied;
  return true;
}

void UnloadPe(LoadedPe* image) {
  if (image->base) munmap(image->base, image->mappedSize ? image->mappedSize : RoundUp(image->size, kPage));
  *image = LoadedPe{};
}

}  // namespace emu
