/*
 * Lays out a PE32+ file in memory from sections and fixups. Build works on a copy of the caller's
 * sections, appends the generated .idata and .reloc, assigns RVAs, then file offsets, and only
 * then writes headers, section data and fixup values into one zeroed buffer. The order matters,
 * since later steps read offsets settled by earlier ones. MinimalImage supplies a ready builder
 * that a caller can alter before calling Build.
 */
#include "tools/pe/testing/PeBuilder.h"

#include <algorithm>
#include <map>

namespace pe::testing {
namespace {

// Rounds v up to a multiple of a, which must not be zero: 0x1C0 with 0x200 gives 0x200, and 0
// stays 0. The sum is taken in 64 bits so that it cannot wrap near 4 GiB.
uint32_t Align(uint64_t v, uint32_t a) { return uint32_t((v + a - 1) / a * a); }

}  // namespace

// Writes little-endian whatever the host's byte order, and off need not be aligned. The vector is
// not grown, so off + 2 must lie within it.
void Put16(std::vector<uint8_t>& f, size_t off, uint16_t v) {
  for (int i = 0; i < 2; ++i) f[off + i] = uint8_t(v >> (8 * i));
}
void Put32(std::vector<uint8_t>& f, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[off + i] = uint8_t(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& f, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) f[off + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> PeBuilder::Build(Layout* layoutOut) const {
  std::vector<BuildSection> all = sections;
  size_t idataIndex = SIZE_MAX, relocIndex = SIZE_MAX;
  if (imports != Imports::None) {
    idataIndex = all.size();
    // OneModule's 80 bytes are two 20-byte descriptors, a zeroed thunk area at 40 and the name at
    // 60. EmptyTerminator is a single zero descriptor.
    all.push_back({".idata", 0xC0000040, std::vector<uint8_t>(imports == Imports::OneModule ? 80 : 20, 0), 0});
  }
  if (!fixups.empty()) {
    relocIndex = all.size();
    // Has to stay last: its blocks need the RVAs of the sections before it, .idata included.
    all.push_back({".reloc", 0x42000040, {}, 0});
  }

  Layout l;
  l.peOffset = 0x40;
  l.optionalOffset = l.peOffset + 24;
  l.sectionTable = l.optionalOffset + 240;
  l.sizeOfHeaders = Align(l.sectionTable + 40 * all.size(), fileAlignment);

  // Virtual layout first: the .reloc contents depend on it, and its size only on the fixups.
  std::map<uint32_t, std::vector<uint16_t>> pages;
  auto rvaOf = [&](size_t s) { return l.sectionRva.at(s); };
  uint32_t rva = Align(l.sizeOfHeaders, sectionAlignment);
  for (size_t i = 0; i < all.size(); ++i) {
    l.sectionRva.push_back(rva);
    if (i == relocIndex) {
      // Fixup sites are known now: every section before .reloc has its RVA.
      for (const Fixup& fx : fixups) {
        uint32_t site = rvaOf(fx.section) + fx.offset;
        // The top four bits hold type 10 (DIR64), the low twelve the offset in the page: site
        // 0x1002 becomes entry 0xA002 under page 0x1000.
        pages[site & ~0xFFFu].push_back(uint16_t(10 << 12 | (site & 0xFFF)));
      }
      std::vector<uint8_t>& d = all[i].data;
      for (auto& [page, entries] : pages) {
        if (entries.size() % 2) entries.push_back(0);  // ABSOLUTE pad to a 4-byte block
        size_t at = d.size();
        d.resize(at + 8 + entries.size() * 2);
        Put32(d, at, page);
        // The block size counts header and padding, so a single entry gives 8 + 2 * 2 = 12.
        Put32(d, at + 4, uint32_t(8 + entries.size() * 2));
        for (size_t e = 0; e < entries.size(); ++e) Put16(d, at + 8 + e * 2, entries[e]);
      }
    }
    uint32_t vsize = all[i].virtualSize ? all[i].virtualSize : uint32_t(all[i].data.size());
    // An empty section still takes up one alignment unit; otherwise the next one would get the
    // same RVA.
    rva = Align(uint64_t(rva) + std::max<uint32_t>(vsize, 1), sectionAlignment);
  }
  l.sizeOfImage = rva;
  if (idataIndex != SIZE_MAX && imports == Imports::OneModule) {
    // One descriptor naming a module, then the terminator.
    std::vector<uint8_t>& d = all[idataIndex].data;
    // Both thunk fields point at the same zero bytes, so the module is named but no function is
    // imported from it.
    Put32(d, 0, l.sectionRva[idataIndex] + 40);  // OriginalFirstThunk
    Put32(d, 12, l.sectionRva[idataIndex] + 60);  // Name
    Put32(d, 16, l.sectionRva[idataIndex] + 40);  // FirstThunk
    std::copy_n("lib.dll", 7, d.begin() + 60);
  }

  uint32_t raw = l.sizeOfHeaders;
  for (const BuildSection& s : all) {
    l.sectionRaw.push_back(s.data.empty() ? 0 : raw);
    raw += Align(s.data.size(), fileAlignment);
  }
  std::vector<uint8_t> f(raw, 0);
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 0x3C, l.peOffset);
  std::copy_n("PE\0\0", 4, f.begin() + l.peOffset);
  size_t coff = l.peOffset + 4;
  Put16(f, coff, machine);
  Put16(f, coff + 2, uint16_t(all.size()));
  Put16(f, coff + 16, 240);
  Put16(f, coff + 18, characteristics);
  size_t o = l.optionalOffset;
  Put16(f, o, magic);
  Put32(f, o + 16, l.sectionRva.at(entrySection) + entryOffset);
  Put64(f, o + 24, imageBase);
  Put32(f, o + 32, sectionAlignment);
  Put32(f, o + 36, fileAlignment);
  Put32(f, o + 56, l.sizeOfImage);
  Put32(f, o + 60, l.sizeOfHeaders);
  Put16(f, o + 68, subsystem);
  Put16(f, o + 70, dllCharacteristics);
  Put32(f, o + 108, 16);
  if (idataIndex != SIZE_MAX) {
    Put32(f, l.DirectoryOffset(1), l.sectionRva[idataIndex]);
    Put32(f, l.DirectoryOffset(1) + 4, uint32_t(all[idataIndex].data.size()));
  }
  if (relocIndex != SIZE_MAX) {
    l.relocSection = uint32_t(relocIndex);
    Put32(f, l.DirectoryOffset(5), l.sectionRva[relocIndex]);
    Put32(f, l.DirectoryOffset(5) + 4, uint32_t(all[relocIndex].data.size()));
  }
  for (size_t i = 0; i < all.size(); ++i) {
    const BuildSection& s = all[i];
    size_t h = l.SectionHeader(uint32_t(i));
    std::copy_n(s.name.begin(), std::min<size_t>(s.name.size(), 8), f.begin() + h);
    Put32(f, h + 8, s.virtualSize ? s.virtualSize : uint32_t(s.data.size()));
    Put32(f, h + 12, l.sectionRva[i]);
    Put32(f, h + 16, Align(s.data.size(), fileAlignment));
    Put32(f, h + 20, l.sectionRaw[i]);
    Put32(f, h + 36, s.characteristics);
    std::copy(s.data.begin(), s.data.end(), f.begin() + l.sectionRaw[i]);
  }
  // Runs after the section data is copied, which would otherwise overwrite these values. In
  // MinimalImage, .text+2 receives 0x140000000 + 0x2000 = 0x140002000.
  for (const Fixup& fx : fixups) Put64(f, l.sectionRaw[fx.section] + fx.offset, imageBase + rvaOf(fx.targetSection) + fx.targetOffset);
  if (layoutOut) *layoutOut = l;
  return f;
}

PeBuilder MinimalImage() {
  PeBuilder b;
  // movabs rax, &.data[0]; mov rax, [rax]; ret
  std::vector<uint8_t> text = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x8B, 0x00, 0xC3};
  std::vector<uint8_t> data(16, 0);
  for (int i = 0; i < 8; ++i) data[i] = uint8_t(kMinimalValue >> (8 * i));
  b.sections = {{".text", kText, text, 0}, {".data", kData, data, 64}};
  // The first fixup fills the movabs operand, which follows two opcode bytes; the second points
  // .data+8 at the start of .text.
  b.fixups = {{0, 2, 1, 0}, {1, 8, 0, 0}};
  return b;
}

}  // namespace pe::testing
