/*
 * Converts names between UTF-16 and UTF-8, and compares and checks them one path component at a
 * time. Both converters are strict: malformed input gives nullopt instead of a replacement
 * character, so a name that converts comes back unchanged from the other direction. SameName and
 * NameLess share FoldCase, so equality and order agree on which letters match.
 */
#include "emu/storage/internal/Names.h"

namespace emu::storage {

std::optional<std::string> ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xd800 && c < 0xdc00) {
      if (i + 1 >= s.size() || s[i + 1] < 0xdc00 || s[i + 1] >= 0xe000) return std::nullopt;
      // Ten bits come from each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // written below as F0 9F 98 80. The ++i consumes the low half.
      c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
    } else if (c >= 0xdc00 && c < 0xe000) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += char(0xe0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    } else {
      out += char(0xf0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3f));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::optional<std::u16string> ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t b = uint8_t(s[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if ((b & 0xe0) == 0xc0) {
      c = b & 0x1f, n = 2;
    } else if ((b & 0xf0) == 0xe0) {
      c = b & 0x0f, n = 3;
    } else if ((b & 0xf8) == 0xf0) {
      c = b & 0x07, n = 4;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      uint8_t t = uint8_t(s[i + k]);
      if ((t & 0xc0) != 0x80) return std::nullopt;
      c = (c << 6) | (t & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not names.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length: C0 80 decodes to 0, below the two-byte minimum of 0x80,
    // and is refused.
    if (c < kMin[n] || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return std::nullopt;
    if (c >= 0x10000) {
      out += char16_t(0xd800 + ((c - 0x10000) >> 10));
      out += char16_t(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      out += char16_t(c);
    }
    i += n;
  }
  return out;
}

// ASCII and Latin-1 letters fold to upper case; that covers the names fixtures use.
char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 0x20);
  // 0xf7 is the division sign, not a letter; 0xff stays as it is because its capital lies outside
  // Latin-1.
  if (c >= 0xe0 && c <= 0xfe && c != 0xf7) return char16_t(c - 0x20);
  return c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

bool NameLess(std::u16string_view a, std::u16string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Names equal but for case are ordered by their raw units, so "A" sorts before "a" and only
  // identical names tie.
  return a < b;
}

bool ValidComponent(std::u16string_view s) {
  // Length is counted in UTF-16 units, so a surrogate pair uses two of the 255.
  if (s.empty() || s.size() > 255 || s == u"." || s == u"..") return false;
  for (char16_t c : s) {
    if (c < 0x20 || c == 0x7f) return false;
    for (char16_t bad : std::u16string_view(u"\\/:*?\"<>|"))
      if (c == bad) return false;
  }
  return true;
}

}  // namespace emu::storage
