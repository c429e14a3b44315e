/*
 * Turns broken rules into failure texts, where an empty list means a pass. CheckImage parses the
 * image and then applies its rules one after another, so one run can show several faults;
 * CheckAbsoluteAddresses compares the contents of data sections with the relocation list. CheckMap
 * works on the map text alone: it cuts it into lines, picks out constructor sections by name and
 * reads their address and size through Tokens and ParseHex. No state is kept between calls.
 */
#include "tools/pecheck/PeCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "tools/pe/PeImage.h"

namespace pecheck {
namespace {

constexpr uint16_t kFileRelocsStripped = 0x0001;

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// An 8-byte value that points into the image at its preferred base is an absolute address
// the loader must fix up when the image moves. Code is skipped: its immediates are unaligned
// and the linker's fixups for them show up as relocations anyway.
void CheckAbsoluteAddresses(const pe::Image& img, const uint8_t* file, std::vector<std::string>* out) {
  // Only DIR64 entries count as cover, because a different type would not adjust all eight bytes.
  std::set<uint32_t> covered;
  for (const pe::Relocation& r : img.relocations)
    if (r.type == pe::kRelDir64) covered.insert(r.rva);
  std::vector<uint8_t> flat = pe::Materialize(img, file);
  pe::DataDirectory reloc = img.Directory(pe::kDirBaseReloc);
  // The range is half open: a value equal to hi, one past the image, is not taken for an address.
  uint64_t lo = img.imageBase, hi = img.imageBase + img.sizeOfImage;
  size_t uncovered = 0;
  uint32_t first = 0;
  for (const pe::Section& s : img.sections) {
    if (s.characteristics & pe::kScnMemExecute) continue;
    // The relocation section holds block headers and entries, not pointers, so a chance match
    // there would mean nothing.
    if (reloc.size && s.Contains(reloc.rva)) continue;
    // The raw size is padded to the file alignment and can exceed the memory size, while bytes
    // past the raw size are zero fill and hold no address.
    uint32_t filled = std::min(s.rawSize, s.memorySize);
    for (uint32_t off = 0; off + 8 <= filled; off += 8) {
      uint32_t rva = s.virtualAddress + off;
      uint64_t v;
      std::memcpy(&v, flat.data() + rva, 8);
      if (v < lo || v >= hi || covered.count(rva)) continue;
      // Hits are counted and only the first RVA is kept, so a whole table of bare pointers yields
      // one message.
      if (uncovered++ == 0) first = rva;
    }
  }
  if (uncovered)
    out->push_back(std::to_string(uncovered) + " absolute address(es) without a base relocation, first at RVA " +
                   Hex(first) + (img.relocations.empty() ? " (no relocation directory)" : ""));
}

}  // namespace

std::vector<std::string> CheckImage(const uint8_t* file, size_t size, const Options& options) {
  std::vector<std::string> out;
  pe::Image img;
  std::string error;
  // A failed parse ends the check with this one text, as the rules below need a complete img.
  if (!pe::Parse(file, size, &img, &error)) {
    out.push_back("not a valid PE32+ x86-64 image: " + error);
    return out;
  }
  if (options.subsystem >= 0 && img.subsystem != options.subsystem)
    out.push_back("subsystem " + std::to_string(img.subsystem) + ", expected " + std::to_string(options.subsystem));
  const pe::Section* entry = img.SectionAt(img.entryPoint);
  if (!entry || !(entry->characteristics & pe::kScnMemExecute))
    out.push_back("entry point " + Hex(img.entryPoint) + " is not in an executable section");
  if (img.importDescriptors)
    out.push_back("imports from " + std::to_string(img.importDescriptors) + " module(s); firmware has no DLLs");
  // Any type but DIR64 is reported, so this relies on Parse leaving type 0 padding entries out of
  // the list. The first hit is enough.
  for (const pe::Relocation& r : img.relocations)
    if (r.type != pe::kRelDir64) {
      out.push_back("relocation type " + std::to_string(r.type) + " at RVA " + Hex(r.rva) + " (only DIR64 is applied)");
      break;
    }
  if (img.characteristics & kFileRelocsStripped) out.push_back("relocations stripped: the image cannot be moved");
  CheckAbsoluteAddresses(img, file, &out);
  // With sections aligned below a page, code and data can share a page, and page permissions
  // cannot keep them apart.
  if (img.sectionAlignment >= 4096)
    for (const pe::Section& s : img.sections)
      if ((s.characteristics & pe::kScnMemWrite) && (s.characteristics & pe::kScnMemExecute))
        out.push_back("section " + s.name + " is both writable and executable");
  return out;
}

namespace {

// A bare prefix test would be too wide for the first two names: .ctors and .ctors.00099 match,
// .ctorsx does not. For .CRT$XC any suffix counts, as in .CRT$XCU.
bool IsConstructorSection(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
  auto exactOrDotted = [&](std::string_view p) {
    return starts(p) && (name.size() == p.size() || name[p.size()] == '.');
  };
  return exactOrDotted(".ctors") || exactOrDotted(".init_array") || starts(".CRT$XC");
}

// The tokens are views into line and live only as long as its text. A carriage return counts as a
// blank, so maps with CRLF line ends work too.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> t;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) t.push_back(line.substr(i, j - i));
    i = j;
  }
  return t;
}

// Needs 0x and at least one digit. After a bad digit *v holds a partial value, so it may be used
// only when the result is true.
bool ParseHex(std::string_view s, uint64_t* v) {
  if (s.size() < 3 || s[0] != '0' || s[1] != 'x') return false;
  *v = 0;
  for (char c : s.substr(2)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    *v = *v << 4 | uint64_t(d);
  }
  return true;
}

}  // namespace

std::vector<std::string> CheckMap(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Only the memory map counts: the discarded list before it names sections not in the image.
  size_t i = 0;
  while (i < lines.size() && lines[i].substr(0, 27) != "Linker script and memory ma") ++i;
  // If the heading was not found, i is already at the end and the result is empty.
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Input sections are indented by one space; output sections start in column 0.
    if (line.size() < 2 || line[0] != ' ' || line[1] != '.') continue;
    std::vector<std::string_view> t = Tokens(line);
    if (t.empty() || !IsConstructorSection(t[0])) continue;
    std::vector<std::string_view> rest(t.begin() + 1, t.end());
    // The next line is only peeked at. The loop visits it again and drops it, because its second
    // character is a blank and not a dot.
    if (rest.empty() && i + 1 < lines.size()) rest = Tokens(lines[i + 1]);  // long names wrap
    uint64_t address, size;
    if (rest.size() < 2 || !ParseHex(rest[0], &address) || !ParseHex(rest[1], &size) || size == 0) continue;
    std::string from = rest.size() > 2 ? std::string(rest[2]) : "?";
    out.push_back("global constructors (" + std::string(t[0]) + ", " + Hex(size) + " bytes) from " + from +
                  ": they never run in a firmware image");
  }
  return out;
}

}  // namespace pecheck
