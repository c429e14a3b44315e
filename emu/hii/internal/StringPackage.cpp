/*
 * Turns a string package into a table of UCS-2 strings indexed by id, lets it be edited, and
 * writes it back as package bytes. Parse reads the header, then feeds the string blocks to Blocks,
 * which fills the string, font and extended-block lists; the string with a given id sits at index
 * id - 1, so gaps must be stored too. Parse also keeps the exact input in original_, and Bytes
 * returns that copy until Reserve or Set clears it. After that, Bytes rebuilds the package from
 * header_ and the lists, with all text as UCS-2.
 */
#include "emu/hii/internal/StringPackage.h"

#include <bit>
#include <cstring>

#include "emu/hii/internal/Bytes.h"

namespace emu::hii {
namespace {

// Also the largest size of the string table, since id 65535 sits at index 65534.
constexpr size_t kMaxIds = 0xFFFF;  // string ids are 16-bit and 0 is never used

// SCSU (Unicode Technical Standard #6) as far as UCS-2 reaches: single-byte mode with its
// quote, change and define tags, and Unicode mode. Characters beyond U+FFFF become U+FFFD.
constexpr uint32_t kStaticWindows[8] = {0x0000, 0x0080, 0x0100, 0x0300, 0x2000, 0x2080, 0x2100, 0x3000};
constexpr uint32_t kInitialDynamic[8] = {0x0080, 0x00C0, 0x0400, 0x0600, 0x0900, 0x3040, 0x30A0, 0xFF00};

// Maps the byte after a define tag to the start of a window. 0x01 to 0x67 give 0x0080 to 0x3380;
// 0x68 to 0xA7 jump ahead to 0xE000 to 0xFF80, since 0x68 * 0x80 + 0xAC00 is 0xE000. The fixed
// codes cover starts chosen by the standard, and 0 and other codes are refused.
bool WindowOffset(uint8_t x, uint32_t* offset) {
  struct Fixed {
    uint8_t code;
    uint32_t offset;
  };
  static constexpr Fixed kFixed[] = {{0xF9, 0x00C0}, {0xFA, 0x0250}, {0xFB, 0x0370}, {0xFC, 0x0530},
                                     {0xFD, 0x3040}, {0xFE, 0x30A0}, {0xFF, 0xFF60}};
  if (x >= 0x01 && x <= 0x67) return *offset = uint32_t(x) * 0x80, true;
  if (x >= 0x68 && x <= 0xA7) return *offset = uint32_t(x) * 0x80 + 0xAC00, true;
  for (const Fixed& f : kFixed)
    if (f.code == x) return *offset = f.offset, true;
  return false;
}

char16_t Ucs2(uint32_t c) { return c > 0xFFFF ? u'\uFFFD' : char16_t(c); }

// A quoted NUL would end the text early once it is written back as UCS-2: such a text is
// malformed.
bool PutQuoted(std::u16string* out, char16_t c) {
  if (c == 0) return false;
  out->push_back(c);
  return true;
}

// Decodes one NUL-terminated SCSU text starting at r's position.
bool DecodeScsu(Reader& r, std::u16string* out) {
  // Windows, active window and mode start afresh for each text, so a define tag in one string
  // cannot affect the next.
  uint32_t dynamic[8];
  std::memcpy(dynamic, kInitialDynamic, sizeof dynamic);
  unsigned active = 0;
  bool unicode = false;
  uint8_t b, b2, b3;
  for (;;) {
    if (!r.U8(&b)) return false;
    if (!unicode) {
      if (b == 0) return true;
      if (b >= 0x80) {
        // The active window supplies the upper half of the byte range: after 0x12 selects window 2
        // at 0x0400, byte 0x90 gives U+0410.
        out->push_back(Ucs2(dynamic[active] + (b - 0x80)));
      } else if (b >= 0x20 || b == 0x09 || b == 0x0A || b == 0x0D) {
        out->push_back(char16_t(b));
      } else if (b >= 0x01 && b <= 0x08) {  // SQn: one character from window n
        if (!r.U8(&b2)) return false;
        unsigned n = b - 0x01;
        // The second byte picks the table: below 0x80 the static window, otherwise the dynamic
        // one. 0x05 0x14 gives 0x2000 + 0x14, U+2014. The active window stays as it was.
        if (!PutQuoted(out, Ucs2(b2 < 0x80 ? kStaticWindows[n] + b2 : dynamic[n] + (b2 - 0x80)))) return false;
      } else if (b >= 0x10 && b <= 0x17) {  // SCn
        active = b - 0x10;
      } else if (b >= 0x18 && b <= 0x1F) {  // SDn
        if (!r.U8(&b2) || !WindowOffset(b2, &dynamic[b - 0x18])) return false;
        active = b - 0x18;
      } else if (b == 0x0E) {  // SQU
        if (!r.U8(&b2) || !r.U8(&b3) || !PutQuoted(out, char16_t(b2 << 8 | b3))) return false;
      } else if (b == 0x0F) {  // SCU
        unicode = true;
      } else if (b == 0x0B) {  // SDX: windows above the BMP
        if (!r.U8(&b2) || !r.U8(&b3)) return false;
        // The top three bits name the window and the other 13 bits count 128-character steps above
        // 0x10000: 0x21 0x05 sets window 1 to 0x10000 + 0x105 * 0x80 = 0x18280.
        unsigned n = b2 >> 5;
        dynamic[n] = 0x10000 + ((uint32_t(b2 & 0x1F) << 8 | b3) << 7);
        active = n;
      } else {
        return false;  // 0x0C is reserved
      }
    } else {
      if (b >= 0xE0 && b <= 0xE7) {  // UCn
        active = b - 0xE0;
        unicode = false;
      } else if (b >= 0xE8 && b <= 0xEF) {  // UDn
        if (!r.U8(&b2) || !WindowOffset(b2, &dynamic[b - 0xE8])) return false;
        active = b - 0xE8;
        unicode = false;
      } else if (b == 0xF0) {  // UQU
        if (!r.U8(&b2) || !r.U8(&b3) || !PutQuoted(out, char16_t(b2 << 8 | b3))) return false;
      } else if (b == 0xF1) {  // UDX
        if (!r.U8(&b2) || !r.U8(&b3)) return false;
        unsigned n = b2 >> 5;
        dynamic[n] = 0x10000 + ((uint32_t(b2 & 0x1F) << 8 | b3) << 7);
        active = n;
        unicode = false;
      } else if (b == 0xF2) {
        return false;
      } else {
        // Unicode mode holds big-endian pairs, so 0x04 0x10 is U+0410, and the text ends at a zero
        // pair instead of a single zero byte. Characters whose high byte is 0xE0 to 0xF2 collide
        // with the tags and need the quote tag above.
        if (!r.U8(&b2)) return false;
        char16_t c = char16_t(b << 8 | b2);
        if (c == 0) return true;
        out->push_back(c);
      }
    }
  }
}

// Appends the text to *out and leaves r just after the terminator. The scan goes in steps of two
// from the start of the text, so a zero low byte next to a zero high byte of the neighbouring
// character is not taken for the end.
bool DecodeUcs2(Reader& r, std::u16string* out) {
  // The terminator first, then the text in one go.
  const uint8_t* d = r.Data();
  const size_t from = r.Pos();
  size_t end = from;
  const size_t size = r.Size();
  while (end + 2 <= size && (d[end] | d[end + 1]) != 0) end += 2;
  if (!r.Has(end, 2)) return false;
  // Package text is little-endian UCS-2, as the host's char16_t is.
  static_assert(std::endian::native == std::endian::little);
  const size_t old = out->size(), n = (end - from) / 2;
  out->resize(old + n);
  std::memcpy(out->data() + old, d + from, 2 * n);
  r.Seek(end + 2);
  return true;
}

// Collects what the blocks decode to. The pointers refer to the lists of the package being parsed,
// which must outlive this object.
struct Blocks {
  std::vector<StringEntry>* strings;
  std::vector<FontEntry>* fonts;
  std::vector<std::vector<uint8_t>>* other;
  std::string* why;

  bool Fail(const char* reason) {
    *why = reason;
    return false;
  }
  bool Add(StringEntry e) {
    if (strings->size() >= kMaxIds) return Fail("more than 65535 string ids");
    strings->push_back(std::move(e));
    return true;
  }
  // Adds n entries without text, so that later strings keep their ids: after two strings, a skip
  // of 3 makes the next string id 6.
  bool Skip(size_t n) {
    if (strings->size() + n > kMaxIds) return Fail("more than 65535 string ids");
    strings->resize(strings->size() + n);
    return true;
  }
  // Each text takes the next free id, even an empty one, and a count of 0 takes none.
  bool Texts(Reader& r, size_t count, bool scsu, bool hasFont, uint8_t font) {
    for (size_t i = 0; i < count; ++i) {
      StringEntry e{true, hasFont, font, {}};
      if (!(scsu ? DecodeScsu(r, &e.text) : DecodeUcs2(r, &e.text))) return Fail("string text runs past its package");
      if (!Add(std::move(e))) return false;
    }
    return true;
  }
  // The length counts from the block's first byte, which is why start is passed in. The header is
  // the block type, the second type and a length of 1, 2 or 4 bytes, so 3, 4 or 6 bytes in all.
  bool Extended(Reader& r, size_t start, uint8_t blockType) {
    uint8_t type2;
    uint32_t length = 0;
    size_t headerSize;
    if (!r.U8(&type2)) return Fail("extended block past its package");
    if (blockType == EFI_HII_SIBT_EXT1) {
      uint8_t l;
      if (!r.U8(&l)) return Fail("extended block past its package");
      length = l, headerSize = 3;
    } else if (blockType == EFI_HII_SIBT_EXT2) {
      uint16_t l;
      if (!r.U16(&l)) return Fail("extended block past its package");
      length = l, headerSize = 4;
    } else {
      if (!r.U32(&length)) return Fail("extended block past its package");
      headerSize = 6;
    }
    if (length < headerSize || !r.Has(start, length)) return Fail("extended block length out of range");
    // The font fields are read through a Reader limited to this block, so a name without a
    // terminator cannot run on into the next block. r itself moves past the block whatever its
    // content.
    Reader body = r.Sub(start, length);
    body.Seek(headerSize);
    r.Seek(start + length);
    if (type2 != EFI_HII_SIBT_FONT) {
      other->emplace_back(r.Data() + start, r.Data() + start + length);
      return true;
    }
    FontEntry f;
    if (!body.U8(&f.id) || !body.U16(&f.size) || !body.U32(&f.style) || !DecodeUcs2(body, &f.name))
      return Fail("font block runs past its length");
    // A later font block with the same id replaces the earlier one, which keeps ids unique in the
    // list; Set counts on that when it looks for a free id.
    for (FontEntry& g : *fonts)
      if (g.id == f.id) return g = std::move(f), true;
    fonts->push_back(std::move(f));
    return true;
  }
};

void PutName(std::vector<uint8_t>& out, const std::u16string& s) {
  for (char16_t c : s) Put16(out, c);
  Put16(out, 0);
}

}  // namespace

// Folds ASCII letters only, so the result does not depend on the locale. Lengths are passed
// because a tag may be a slice of a longer list.
bool SameLanguage(const char* a, size_t aLen, const char* b, size_t bLen) {
  if (aLen != bLen) return false;
  for (size_t i = 0; i < aLen; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool StringPackage::Parse(const uint8_t* data, size_t size, StringPackage* out, std::string* why) {
  Reader r(data, size);
  uint32_t header, hdrSize, infoOffset;
  if (!r.U32(&header) || !r.U32(&hdrSize) || !r.U32(&infoOffset) || size < EFI_HII_STRING_PACKAGE_FIXED_SIZE)
    return *why = "string package shorter than its header", false;
  if ((header & 0xFFFFFF) != size) return *why = "string package length mismatch", false;
  // Both offsets count from the package start. The header must have room for at least one byte of
  // language, and the blocks may not begin inside the header.
  if (hdrSize <= EFI_HII_STRING_PACKAGE_FIXED_SIZE || hdrSize > size || infoOffset < hdrSize || infoOffset > size)
    return *why = "string package header sizes out of range", false;
  const char* lang = reinterpret_cast<const char*>(data + EFI_HII_STRING_PACKAGE_FIXED_SIZE);
  size_t langMax = hdrSize - EFI_HII_STRING_PACKAGE_FIXED_SIZE;
  size_t langLen = strnlen(lang, langMax);
  // strnlen returns langMax when no NUL lies within the header.
  if (langLen == langMax || langLen == 0) return *why = "string package language missing or unterminated", false;

  StringPackage p;
  p.language_.assign(lang, langLen);
  // Kept whole, including any bytes between the header and the first block, so both offsets stay
  // true when Bytes rebuilds.
  p.header_.assign(data, data + infoOffset);
  Blocks b{&p.strings_, &p.fonts_, &p.otherExtended_, why};
  r.Seek(infoOffset);
  for (;;) {
    size_t start = r.Pos();
    uint8_t type, font = 0, count8;
    uint16_t count = 0, id;
    if (!r.U8(&type)) return *why = "string blocks run past their package (no end block)", false;
    bool ok = true;
    switch (type) {
      case EFI_HII_SIBT_END:
        p.original_.assign(data, data + size);
        *out = std::move(p);
        return true;
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_UCS2:
        ok = b.Texts(r, 1, type == EFI_HII_SIBT_STRING_SCSU, false, 0);
        break;
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        ok = r.U8(&font) ? b.Texts(r, 1, type == EFI_HII_SIBT_STRING_SCSU_FONT, true, font) : b.Fail("block past its package");
        break;
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_UCS2:
        ok = r.U16(&count) ? b.Texts(r, count, type == EFI_HII_SIBT_STRINGS_SCSU, false, 0) : b.Fail("block past its package");
        break;
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
        ok = r.U8(&font) && r.U16(&count) ? b.Texts(r, count, type == EFI_HII_SIBT_STRINGS_SCSU_FONT, true, font)
                                          : b.Fail("block past its package");
        break;
      case EFI_HII_SIBT_DUPLICATE:
        if (!r.U16(&id)) return *why = "block past its package", false;
        // Only an id already defined may be copied: with three strings read so far, 3 is the
        // highest allowed, and a skipped id is refused.
        if (id == 0 || id > p.strings_.size() || !p.strings_[id - 1].present)
          return *why = "duplicate of a string that does not precede it", false;
        // Add takes its entry by value, so the copy exists before the table can grow and move the
        // original.
        ok = b.Add(p.strings_[id - 1]);
        break;
      case EFI_HII_SIBT_SKIP1:
        ok = r.U8(&count8) ? b.Skip(count8) : b.Fail("block past its package");
        break;
      case EFI_HII_SIBT_SKIP2:
        ok = r.U16(&count) ? b.Skip(count) : b.Fail("block past its package");
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4:
        ok = b.Extended(r, start, type);
        break;
      default:
        return *why = "unknown string block type", false;
    }
    if (!ok) return false;
  }
}

// Builds only the header; original_ stays empty, so Bytes assembles the package. The fields before
// the language take 4 + 4 + 4 + 32 + 2 = 46 bytes, and "en-US" with its NUL brings the header to
// 52. The blocks follow at once, so header size and block offset are the same number.
StringPackage StringPackage::Create(const std::string& language, EFI_STRING_ID languageName) {
  StringPackage p;
  p.language_ = language;
  uint32_t hdrSize = uint32_t(EFI_HII_STRING_PACKAGE_FIXED_SIZE + language.size() + 1);
  Put32(p.header_, 0);  // length and type, filled in by Bytes
  Put32(p.header_, hdrSize);
  Put32(p.header_, hdrSize);
  p.header_.resize(p.header_.size() + 32, 0);  // LanguageWindow
  Put16(p.header_, languageName);
  p.header_.insert(p.header_.end(), language.begin(), language.end());
  p.header_.push_back(0);
  return p;
}

std::string StringPackage::PrimaryLanguage() const { return language_.substr(0, language_.find(';')); }

std::string StringPackage::SecondaryLanguages() const {
  size_t semi = language_.find(';');
  return semi == std::string::npos ? std::string() : language_.substr(semi + 1);
}

// Compares the tag with each item between semicolons: in "en-US;fr-FR", "fr-fr" misses at position
// 0 and matches at position 6. With primaryOnly the search stops after the first item.
bool StringPackage::HasLanguage(const char* tag, bool primaryOnly) const {
  size_t tagLen = strlen(tag);
  for (size_t pos = 0;;) {
    size_t semi = language_.find(';', pos);
    size_t len = (semi == std::string::npos ? language_.size() : semi) - pos;
    if (SameLanguage(language_.data() + pos, len, tag, tagLen)) return true;
    if (primaryOnly || semi == std::string::npos) return false;
    pos = semi + 1;
  }
}

// Null for id 0, an id past the end or a skipped id. The pointer goes into the table, so growing
// the table through Reserve or Set can invalidate it.
const StringEntry* StringPackage::Find(EFI_STRING_ID id) const {
  if (id == 0 || id > strings_.size() || !strings_[id - 1].present) return nullptr;
  return &strings_[id - 1];
}

const FontEntry* StringPackage::Font(uint8_t id) const {
  for (const FontEntry& f : fonts_)
    if (f.id == id) return &f;
  return nullptr;
}

// Only ever grows the table. Dropping original_ makes Bytes write out the new ids.
void StringPackage::Reserve(size_t idCount) {
  if (idCount > strings_.size()) {
    strings_.resize(idCount);
    original_.clear();
  }
}

bool StringPackage::Set(EFI_STRING_ID id, const std::u16string& text, const EFI_FONT_INFO* font) {
  if (id == 0) return false;
  // Must come before the reference below is taken, since growing the table may move its entries.
  Reserve(id);
  StringEntry& e = strings_[id - 1];
  e.present = true;
  e.text = text;
  // A null font leaves the string without one, even if it had one before.
  e.hasFont = false;
  if (font) {
    std::u16string name;
    for (const CHAR16* c = font->FontName; *c; ++c) name.push_back(*c);
    const FontEntry* match = nullptr;
    for (const FontEntry& f : fonts_)
      if (f.size == font->FontSize && f.style == font->FontStyle && f.name == name) match = &f;
    if (!match) {
      // Ids are one byte and unique, so 256 fonts use them all; the loop below would then wrap
      // from 255 to 0 and never end.
      if (fonts_.size() > 0xFF) return false;
      uint8_t next = 0;
      while (Font(next)) ++next;
      fonts_.push_back({next, font->FontSize, font->FontStyle, name});
      // Taken after the push, which may have moved the list.
      match = &fonts_.back();
    }
    e.hasFont = true;
    e.font = match->id;
  }
  original_.clear();
  return true;
}

bool StringPackage::Bytes(std::vector<uint8_t>* out) const {
  if (!original_.empty()) {
    *out = original_;
    return true;
  }
  std::vector<uint8_t> b = header_;
  // Font and other extended blocks take no string id, so writing them ahead of the strings leaves
  // the ids unchanged.
  for (const FontEntry& f : fonts_) {
    size_t start = b.size();
    b.push_back(EFI_HII_SIBT_EXT2);
    b.push_back(EFI_HII_SIBT_FONT);
    // Placeholder for the length, patched once the name is written. A five-character name gives 11
    // + 12 = 23 bytes.
    Put16(b, 0);
    b.push_back(f.id);
    Put16(b, f.size);
    Put32(b, f.style);
    PutName(b, f.name);
    if (b.size() - start > 0xFFFF) return false;
    Patch16(b, start + 2, uint16_t(b.size() - start));
  }
  for (const std::vector<uint8_t>& x : otherExtended_) b.insert(b.end(), x.begin(), x.end());
  for (size_t i = 0; i < strings_.size();) {
    if (!strings_[i].present) {
      size_t run = 0;
      while (i + run < strings_.size() && !strings_[i + run].present && run < 0xFFFF) ++run;
      // One skip block covers up to 65535 absent ids: a run of 200 uses the one-byte form, 300 the
      // two-byte form. A run at the end is written too, so the table keeps its size.
      if (run <= 0xFF) {
        b.push_back(EFI_HII_SIBT_SKIP1);
        b.push_back(uint8_t(run));
      } else {
        b.push_back(EFI_HII_SIBT_SKIP2);
        Put16(b, uint16_t(run));
      }
      i += run;
      continue;
    }
    const StringEntry& e = strings_[i++];
    b.push_back(e.hasFont ? EFI_HII_SIBT_STRING_UCS2_FONT : EFI_HII_SIBT_STRING_UCS2);
    if (e.hasFont) b.push_back(e.font);
    PutName(b, e.text);
  }
  b.push_back(EFI_HII_SIBT_END);
  // The package length has only 24 bits. *out is not touched on failure.
  if (b.size() > 0xFFFFFF) return false;
  // Replaces the first header word, whose old length no longer holds: the size goes in the low 24
  // bits, the type in the top 8.
  Patch32(b, 0, uint32_t(b.size()) | uint32_t(EFI_HII_PACKAGE_STRINGS) << 24);
  *out = std::move(b);
  return true;
}

}  // namespace emu::hii
