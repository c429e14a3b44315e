/*
 * Loads PSF console fonts, plain or gzip-compressed, into one glyph store and finds the bitmap for
 * a character. Each file is read whole, its header is checked, its bitmaps are appended to the
 * store, and its Unicode table adds entries to a shared character map. Fonts must agree on cell
 * size, and for a character found in several of them the one loaded first wins. Lookups return
 * pointers into the store, so they must not be kept across a later load.
 */
#include "emu/console/Font.h"

#include <zlib.h>

#include <cstring>

namespace emu {
namespace {

constexpr uint8_t kPsf1Magic[2] = {0x36, 0x04};
constexpr uint8_t kPsf2Magic[4] = {0x72, 0xB5, 0x4A, 0x86};
constexpr uint8_t kPsf1Has512 = 0x01, kPsf1HasTable = 0x02, kPsf1HasSequences = 0x04;
constexpr uint32_t kPsf2HasTable = 0x01;
constexpr uint32_t kMaxGlyphs = 65536, kMaxSide = 64;

// Characters some fonts draw only under a sibling's code point: the UEFI pointers are the
// triangles of the same direction.
struct StandIn {
  char16_t wanted, drawnAs;
};
constexpr StandIn kStandIns[] = {{0x25BA, 0x25B6}, {0x25C4, 0x25C0}};

// Reads byte by byte, so neither the alignment of the field nor the host's byte order matters.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One checked reading of the font file.
class PsfView {
 public:
  // Keeps a reference, so the file's bytes must outlive the view.
  explicit PsfView(const std::vector<uint8_t>& file) : f_(file) {}
  bool Read(uint32_t* width, uint32_t* height, uint32_t* count, uint32_t* glyphBytes, size_t* glyphsAt,
            size_t* tableAt, bool* psf2, bool* hasTable, std::string* error) const {
    // Four bytes are required although the magic has two, because the mode and height bytes are
    // read as well.
    if (f_.size() >= 4 && memcmp(f_.data(), kPsf1Magic, 2) == 0) {
      const uint8_t mode = f_[2];
      *psf2 = false;
      *width = 8;
      *height = f_[3];
      *count = (mode & kPsf1Has512) ? 512 : 256;
      *glyphBytes = *height;
      *glyphsAt = 4;
      *hasTable = (mode & (kPsf1HasTable | kPsf1HasSequences)) != 0;
    } else if (f_.size() >= 32 && memcmp(f_.data(), kPsf2Magic, 4) == 0) {
      *psf2 = true;
      const uint32_t headerSize = Le32(&f_[8]), flags = Le32(&f_[12]);
      *count = Le32(&f_[16]);
      *glyphBytes = Le32(&f_[20]);
      *height = Le32(&f_[24]);
      *width = Le32(&f_[28]);
      *glyphsAt = headerSize;
      *hasTable = (flags & kPsf2HasTable) != 0;
      // The header size is also the offset of the first glyph, so it must cover the fields read
      // above and stay within the file.
      if (headerSize < 32 || headerSize > f_.size()) return Fail(error, "its header size is wrong");
    } else {
      return Fail(error, "it is not a PSF font");
    }
    if (*width == 0 || *height == 0 || *width > kMaxSide || *height > kMaxSide)
      return Fail(error, "its glyphs are " + std::to_string(*width) + "x" + std::to_string(*height));
    if (*count == 0 || *count > kMaxGlyphs) return Fail(error, "it has " + std::to_string(*count) + " glyphs");
    // Rows are padded to whole bytes: a 9x16 glyph takes 16 * 2 = 32 bytes. The limits on the
    // sides, checked first, keep the product small.
    if (*glyphBytes != *height * ((*width + 7) / 8)) return Fail(error, "its glyph size does not match its sides");
    // The table begins where the bitmaps end. A PSF1 font with 256 glyphs of 8x16 has it at 4 +
    // 256 * 16 = 4100.
    const uint64_t end = uint64_t(*glyphsAt) + uint64_t(*count) * *glyphBytes;
    if (end > f_.size()) return Fail(error, "it is cut short");
    *tableAt = size_t(end);
    return true;
  }

 private:
  static bool Fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }
  const std::vector<uint8_t>& f_;
};

// A UTF-8 sequence of the PSF2 table; false when it is not one.
bool NextUtf8(const std::vector<uint8_t>& f, size_t* at, uint32_t* cp) {
  const uint8_t b = f[*at];
  size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || *at + n > f.size()) return false;
  // The mask keeps the lead byte's payload. For E2 96 BA, n is 3 and the mask 0x0F, so v goes from
  // 0x2 to 0x96 to 0x25BA.
  uint32_t v = n == 1 ? b : b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((f[*at + i] & 0xC0) != 0x80) return false;
    v = v << 6 | (f[*at + i] & 0x3F);
  }
  *at += n;
  *cp = v;
  return true;
}

}  // namespace

const std::vector<char16_t>& ConsoleRepertoire() {
  // Built on the first call and never freed, so the returned reference stays valid until the
  // program ends.
  static const std::vector<char16_t>* all = [] {
    auto* v = new std::vector<char16_t>;
    for (char16_t c = 0x20; c < 0x7F; ++c) v->push_back(c);
    for (char16_t c = 0xA0; c <= 0xFF; ++c) v->push_back(c);
    for (char16_t c : {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524, 0x252C, 0x2534, 0x253C})
      v->push_back(c);
    for (char16_t c = 0x2550; c <= 0x256C; ++c) v->push_back(c);
    for (char16_t c : {0x2580, 0x2584, 0x2588, 0x258C, 0x2590, 0x2591, 0x2592, 0x2593}) v->push_back(c);
    for (char16_t c : {0x25B2, 0x25BA, 0x25BC, 0x25C4, 0x2190, 0x2191, 0x2192, 0x2193}) v->push_back(c);
    return v;
  }();
  return *all;
}

// Stops at the first font that fails; fonts added before it stay loaded. The default list is used
// only when no paths are given.
bool ConsoleFont::Load(const std::vector<std::string>& paths, std::string* error) {
  if (paths.empty()) {
    for (const char* path : kDefaultConsoleFonts)
      if (!LoadOne(path, error)) return false;
    return true;
  }
  for (const std::string& path : paths)
    if (!LoadOne(path, error)) return false;
  return true;
}

bool ConsoleFont::LoadOne(const std::string& path, std::string* error) {
  // gzread passes a file that is not compressed through as it is.
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) {
    *error = "font " + path + ": cannot open it";
    return false;
  }
  std::vector<uint8_t> file;
  uint8_t chunk[65536];
  int n;
  while ((n = gzread(in, chunk, sizeof chunk)) > 0) {
    file.insert(file.end(), chunk, chunk + n);
    // The limit of 64 MiB counts unpacked bytes, so a small compressed file can't grow without
    // bound. Setting n to -1 joins the read-error path below.
    if (file.size() > (64u << 20)) {
      n = -1;
      break;
    }
  }
  gzclose(in);
  if (n < 0) {
    *error = "font " + path + ": cannot read it";
    return false;
  }
  std::string why;
  if (!Add(file, &why)) {
    *error = "font " + path + ": " + why;
    return false;
  }
  return true;
}

bool ConsoleFont::Add(const std::vector<uint8_t>& file, std::string* error) {
  uint32_t width, height, count, glyphBytes;
  size_t glyphsAt, tableAt;
  bool psf2, hasTable;
  if (!PsfView(file).Read(&width, &height, &count, &glyphBytes, &glyphsAt, &tableAt, &psf2, &hasTable, error))
    return false;
  // The first font sets the cell size. Nothing in the object has changed yet, so a mismatch leaves
  // the loaded fonts intact.
  if (!glyphs_.empty() && (width != width_ || height != height_)) {
    *error = "its glyphs are " + std::to_string(width) + "x" + std::to_string(height) + ", the first font's " +
             std::to_string(width_) + "x" + std::to_string(height_);
    return false;
  }
  width_ = width;
  height_ = height;
  glyphBytes_ = glyphBytes;
  // Turns this file's glyph numbers into store indexes: after a first font of 256 glyphs, glyph 3
  // of the second is 259.
  const uint32_t base = uint32_t(glyphs_.size() / glyphBytes);
  glyphs_.insert(glyphs_.end(), file.begin() + long(glyphsAt), file.begin() + long(tableAt));
  // Code points above 0xFFFF are dropped, since the map is keyed by one UTF-16 unit.
  auto note = [&](uint32_t cp, uint32_t glyph) {
    if (cp <= 0xFFFF) map_.emplace(char16_t(cp), base + glyph);  // the first glyph named for it wins
  };
  if (!hasTable) {
    for (uint32_t g = 0; g < count && g < 256; ++g) note(g, g);  // no table: the glyph index is Latin-1
    return true;
  }
  size_t at = tableAt;
  for (uint32_t g = 0; g < count && at < file.size(); ++g) {
    bool inSequence = false;  // sequences (a character with combining marks) are not single glyphs
    if (!psf2) {
      // PSF1 entries are 16-bit little-endian units: 0xFFFF ends a glyph's list, and 0xFFFE starts
      // a sequence.
      for (; at + 1 < file.size(); at += 2) {
        const uint32_t v = uint32_t(file[at]) | uint32_t(file[at + 1]) << 8;
        if (v == 0xFFFF) break;
        if (v == 0xFFFE) inSequence = true;
        else if (!inSequence) note(v, g);
      }
      at += 2;
    } else {
      // In PSF2, 0xFF ends a glyph's list and 0xFE starts a sequence. Neither byte occurs in
      // UTF-8, so testing single bytes is enough.
      while (at < file.size() && file[at] != 0xFF) {
        if (file[at] == 0xFE) {
          inSequence = true;
          ++at;
          continue;
        }
        uint32_t cp;
        if (!NextUtf8(file, &at, &cp)) {
          *error = "its Unicode table is not UTF-8";
          return false;
        }
        if (!inSequence) note(cp, g);
      }
      ++at;
    }
  }
  // Kept apart, so that a later font's own glyph still comes before a stand-in.
  for (const StandIn& s : kStandIns) {
    auto drawn = map_.find(s.drawnAs);
    if (drawn != map_.end()) standIns_.emplace(s.wanted, drawn->second);
  }
  return true;
}

const uint8_t* ConsoleFont::Glyph(char16_t c) const {
  auto it = map_.find(c);
  if (it != map_.end()) return &glyphs_[size_t(it->second) * glyphBytes_];
  it = standIns_.find(c);
  return it == standIns_.end() ? nullptr : &glyphs_[size_t(it->second) * glyphBytes_];
}

// Falls back to the question mark, and is still null if the fonts have neither.
const uint8_t* ConsoleFont::Replacement() const {
  const uint8_t* g = Glyph(0xFFFD);
  return g ? g : Glyph(u'?');
}

}  // namespace emu
