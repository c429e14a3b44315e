// The host loader: maps a parsed image into fresh anonymous memory, relocates and protects it.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "tools/pe/PeLoader.h"

namespace pe {
namespace {

constexpr uint64_t kPage = 4096;
// 2 MiB. A larger section alignment is not honored for the base, which then gets page alignment
// only.
constexpr uint64_t kMaxBaseAlignment = 2u << 20;
constexpr uint16_t kFileRelocsStripped = 0x0001;

// Rounds up to a multiple of a, which must not be zero: 0x1234 with a page gives 0x2000.
uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// Reserves size bytes aligned to align (a power of two, at least a page), read-write.
uint8_t* MapAligned(uint64_t size, uint64_t align) {
  // mmap promises only page alignment, so align - kPage extra bytes leave room to slide up. For
  // 0x3000 bytes at 64 KiB alignment the span is 0x12000; a start ending in 0x1000 moves up by
  // 0xF000 and still fits exactly. The unused head and tail are given back.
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

bool Protect(const Image& image, uint8_t* base, uint64_t mapped, std::string* error) {
  // True for alignments such as 0x20, where code and data can meet within a page.
  if (image.sectionAlignment % kPage != 0) {
    // Sections share pages, so one page may need every right.
    if (mprotect(base, mapped, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
      return Fail(error, std::string("mprotect RWX: ") + strerror(errno));
    return true;
  }
  // Headers and gaps between sections stay read-only; the loop then sets each section's own
  // rights.
  if (mprotect(base, mapped, PROT_READ) != 0) return Fail(error, std::string("mprotect: ") + strerror(errno));
  for (const Section& s : image.sections) {
    if (s.memorySize == 0) continue;
    // Protection works in whole pages, so a 64-byte section gets all 4096 bytes of its page.
    uint64_t len = RoundUp(s.memorySize, kPage);
    if (mprotect(base + s.virtualAddress, len, Protection(s.characteristics)) != 0)
      return Fail(error, "mprotect " + s.name + ": " + strerror(errno));
  }
  return true;
}

}  // namespace

// The checks that need only the file come before any mapping, and out is filled only at the end,
// so a refusal leaves base null and nothing to unload.
bool Load(const uint8_t* file, size_t fileSize, LoadedImage* out, std::string* error) {
  *out = LoadedImage{};
  Image image;
  if (!Parse(file, fileSize, &image, error)) return false;
  if (image.importDescriptors != 0)
    return Fail(error, "image imports from " + std::to_string(image.importDescriptors) + " module(s)");
  for (const Relocation& r : image.relocations)
    if (r.type != kRelDir64) return Fail(error, "unsupported relocation type " + std::to_string(r.type));
  // The host never maps at the preferred base, so an image that cannot move cannot load.
  if (image.characteristics & kFileRelocsStripped) return Fail(error, "relocations stripped: image cannot move");

  uint64_t mapped = RoundUp(image.sizeOfImage, kPage);
  uint64_t align = image.sectionAlignment > kPage && image.sectionAlignment <= kMaxBaseAlignment
                       ? image.sectionAlignment
                       : kPage;
  uint8_t* base = MapAligned(mapped, align);
  if (base && reinterpret_cast<uint64_t>(base) == image.imageBase) {
    // The first mapping is still held while the second is made, so the kernel cannot hand out the
    // preferred address again.
    uint8_t* other = MapAligned(mapped, align);
    munmap(base, mapped);
    base = other;
  }
  if (!base) return Fail(error, "cannot map " + std::to_string(mapped) + " bytes");

  Materialize(image, file, base);
  // Unsigned wraparound makes this right for a base below the preferred one too. With base
  // 0x7f0000010000 and preferred 0x140000000, a stored 0x140001000 becomes 0x7f0000011000.
  uint64_t delta = reinterpret_cast<uint64_t>(base) - image.imageBase;
  for (const Relocation& r : image.relocations) {
    uint64_t v;
    // Copied through a local because a fixup need not be 8-byte aligned. This must happen before
    // Protect, which takes write access away from code.
    std::memcpy(&v, base + r.rva, 8);
    v += delta;
    std::memcpy(base + r.rva, &v, 8);
  }
  if (!Protect(image, base, mapped, error)) {
    munmap(base, mapped);
    return false;
  }
  out->base = base;
  out->size = image.sizeOfImage;
  out->mappedSize = mapped;
  out->entry = reinterpret_cast<uint64_t>(base) + image.entryPoint;
  out->subsystem = image.subsystem;
  out->preferredBase = image.imageBase;
  out->relocationsApplied = uint32_t(image.relocations.size());
  return true;
}

// Unmaps the whole pages, which can be more than SizeOfImage, and clears the record, so a second
// call does nothing.
void Unload(LoadedImage* image) {
  if (image->base) munmap(image->base, image->mappedSize ? image->mappedSize : RoundUp(image->size, kPage));
  *image = LoadedImage{};
}

}  // namespace pe
