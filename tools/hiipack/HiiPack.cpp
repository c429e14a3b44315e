#include "tools/hiipack/HiiPack.h"

#include <cstdio>

namespace hiipack {
namespace {

constexpr uint8_t kStringsType = 0x04;
constexpr uint8_t kEndType = 0xDF;
constexpr uint8_t kBlockUcs2 = 0x14;
constexpr uint8_t kBlockEnd = 0x00;
constexpr uint32_t kStringHeaderFixed = 46;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}
void Patch32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdent(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsLanguageChar(char c) { return IsIdent(c) || c == '-'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  enum Kind { End, Directive, Word, Quoted, Bad };
  struct Token {
    Kind kind = End;
    std::string word;  // directive or word text
    std::u16string text;
    int line = 0;
  };

  Token Next() {
    SkipSpaceAndComments();
    Token t;
    t.line = line_;
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    if (c == '#' || IsLanguageChar(c)) {
      size_t start = pos_++;
      while (pos_ < s_.size() && IsLanguageChar(s_[pos_])) ++pos_;
      t.kind = c == '#' ? Directive : Word;
      t.word = s_.substr(start, pos_ - start);
      return t;
    }
    if (c == '"') {
      ++pos_;
      t.kind = Quoted;
      if (!QuotedText(&t.text, &t.word)) t.kind = Bad;
      return t;
    }
    t.kind = Bad;
    t.word = std::string("unexpected character '") + c + "'";
    return t;
  }

 private:
  void SkipSpaceAndComments() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // UTF-8 inside quotes, with \n \r \t \" \\ and \uXXXX escapes; UCS-2 only.
  bool QuotedText(std::u16string* out, std::string* error) {
    while (pos_ < s_.size()) {
      unsigned char c = uint8_t(s_[pos_++]);
      if (c == '"') return true;
      if (c == '\n') return *error = "unterminated string", false;
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        char e = s_[pos_++];
        switch (e) {
          case 'n': out->push_back(u'\n'); break;
          case 'r': out->push_back(u'\r'); break;
          case 't': out->push_back(u'\t'); break;
          case '"': out->push_back(u'"'); break;
          case '\\': out->push_back(u'\\'); break;
          case 'u': {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              int h = pos_ < s_.size() ? HexValue(s_[pos_++]) : -1;
              if (h < 0) return *error = "\\u needs four hex digits", false;
              v = v << 4 | uint32_t(h);
            }
            if (v == 0) return *error = "\\u0000 would end the string", false;
            out->push_back(char16_t(v));
            break;
          }
          default:
            return *error = std::string("unknown escape \\") + e, false;
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(char16_t(c));
        continue;
      }
      int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
      if (extra < 0 || extra == 3) return *error = "text outside UCS-2 or invalid UTF-8", false;
      uint32_t v = c & (extra == 1 ? 0x1F : 0x0F);
      for (int i = 0; i < extra; ++i) {
        unsigned char k = pos_ < s_.size() ? uint8_t(s_[pos_++]) : 0;
        if ((k & 0xC0) != 0x80) return *error = "invalid UTF-8", false;
        v = v << 6 | (k & 0x3F);
      }
      if (v < (extra == 1 ? 0x80u : 0x800u) || (v >= 0xD800 && v <= 0xDFFF)) return *error = "invalid UTF-8", false;
      out->push_back(char16_t(v));
    }
    return *error = "unterminated string", false;
  }

  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
};

std::string At(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

const std::u16string* TextIn(const StringDef& s, const std::string& language) {
  for (const Text& t : s.texts)
    if (t.language == language) return &t.text;
  return nullptr;
}

void HexArray(std::string& out, const std::vector<uint8_t>& bytes) {
  char buf[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "0x%02x,", bytes[i]);
    out += (i % 16 == 0) ? "\n    " : " ";
    out += buf;
  }
  out += "\n";
}

// The PE resource directory of one resource of type "HII" (id 1, language neutral) holding
// the package list, as assembly for the .rsrc section; offsets count from the section start
// and the data entry points at the bytes by RVA.
std::string ResourceSection(const std::vector<uint8_t>& list) {
  std::string s =
      "asm(\".section .rsrc,\\\"dr\\\"\\n\"\n"
      "    \".p2align 3\\n\"\n"
      "    \"0: .long 0, 0\\n .short 0, 0, 1, 0\\n\"\n"             // root: one named entry
      "    \".long 0x80000000 + 88, 0x80000000 + 24\\n\"\n"        // name "HII", subdirectory
      "    \".long 0, 0\\n .short 0, 0, 0, 1\\n\"\n"                // type directory: one id entry
      "    \".long 1, 0x80000000 + 48\\n\"\n"                      // id 1, subdirectory
      "    \".long 0, 0\\n .short 0, 0, 0, 1\\n\"\n"                // name directory: one language
      "    \".long 0, 72\\n\"\n"                                    // neutral, data entry
      "    \".rva 1f\\n .long " + std::to_string(list.size()) + ", 0, 0\\n\"\n"
      "    \".short 3\\n .short 'H', 'I', 'I'\\n\"\n"
      "    \".p2align 3\\n\"\n"
      "    \"1:\"";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i % 32 == 0) s += "\n    \"\\n .byte ";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%u", i % 32 ? "," : "", list[i]);
    s += buf;
    if (i % 32 == 31 || i + 1 == list.size()) s += "\"";
  }
  s += "\n    \"\\n .text\\n\");\n";
  return s;
}

}  // namespace

bool ParseGuid(const std::string& t, uint8_t b[16]) {
  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx; the first three fields are little-endian in memory.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  std::string hex;
  for (char c : t)
    if (c != '-') hex += c;
  if (hex.size() != 32) return false;  // a dash in place of a digit
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[i] = uint8_t(hi << 4 | lo);
  }
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) b[i] = raw[order[i]];
  return true;
}

bool Parse(const std::string& source, StringsFile* out, std::string* error) {
  StringsFile f;
  Lexer lex(source);
  Lexer::Token t = lex.Next();
  std::u16string* open = nullptr;  // text that quoted continuations extend
  while (t.kind != Lexer::End) {
    if (t.kind == Lexer::Bad) return *error = At(t.line, t.word), false;
    if (t.kind == Lexer::Quoted) {
      if (!open) return *error = At(t.line, "text outside a #language"), false;
      *open += t.text;
      t = lex.Next();
      continue;
    }
    if (t.kind != Lexer::Directive) return *error = At(t.line, "expected a directive, found '" + t.word + "'"), false;
    open = nullptr;
    int line = t.line;
    if (t.word == "#guid") {
      t = lex.Next();
      uint8_t g[16];
      std::string text = t.word;
      // A GUID lexes as one word: hex digits and dashes.
      if (t.kind != Lexer::Word || !ParseGuid(text, g)) return *error = At(line, "#guid needs a GUID"), false;
      f.guid = text;
    } else if (t.word == "#string") {
      t = lex.Next();
      if (t.kind != Lexer::Word || !IsIdentStart(t.word[0]) || t.word.find('-') != std::string::npos)
        return *error = At(line, "#string needs a C identifier"), false;
      for (const StringDef& s : f.strings)
        if (s.name == t.word) return *error = At(line, "string " + t.word + " defined twice"), false;
      if (f.strings.size() >= 0xFFFE) return *error = At(line, "too many strings"), false;
      f.strings.push_back({t.word, {}});
    } else if (t.word == "#language") {
      if (f.strings.empty()) return *error = At(line, "#language before any #string"), false;
      Lexer::Token lang = lex.Next();
      if (lang.kind != Lexer::Word) return *error = At(line, "#language needs a language tag"), false;
      StringDef& s = f.strings.back();
      if (TextIn(s, lang.word)) return *error = At(line, s.name + " has two " + lang.word + " texts"), false;
      t = lex.Next();
      if (t.kind == Lexer::Bad) return *error = At(t.line, t.word), false;
      if (t.kind != Lexer::Quoted) return *error = At(line, "#language needs a quoted text"), false;
      bool known = false;
      for (const std::string& l : f.languages) known |= l == lang.word;
      if (!known) f.languages.push_back(lang.word);
      s.texts.push_back({lang.word, t.text});
      open = &s.texts.back().text;
    } else {
      return *error = At(line, "unknown directive " + t.word), false;
    }
    t = lex.Next();
  }
  if (f.strings.empty()) return *error = "no strings", false;
  if (f.languages.empty()) return *error = "no #language texts", false;
  for (const StringDef& s : f.strings)
    if (!TextIn(s, f.languages[0])) return *error = s.name + " has no " + f.languages[0] + " text", false;
  *out = std::move(f);
  return true;
}

std::vector<uint8_t> StringPackages(const StringsFile& file) {
  std::vector<uint8_t> all;
  for (const std::string& lang : file.languages) {
    std::vector<uint8_t> p;
    uint32_t hdrSize = uint32_t(kStringHeaderFixed + lang.size() + 1);
    Put32(p, 0);
    Put32(p, hdrSize);  // HdrSize
    Put32(p, hdrSize);  // StringInfoOffset
    p.resize(p.size() + 32, 0);  // LanguageWindow
    Put16(p, 0);                 // LanguageName: none
    p.insert(p.end(), lang.begin(), lang.end());
    p.push_back(0);
    for (const StringDef& s : file.strings) {
      const std::u16string* t = TextIn(s, lang);
      if (!t) t = TextIn(s, file.languages[0]);
      p.push_back(kBlockUcs2);
      for (char16_t c : *t) Put16(p, c);
      Put16(p, 0);
    }
    p.push_back(kBlockEnd);
    Patch32(p, 0, uint32_t(p.size()) | uint32_t(kStringsType) << 24);
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

std::vector<uint8_t> Blob(const StringsFile& file) {
  std::vector<uint8_t> b = StringPackages(file);
  uint32_t n = uint32_t(b.size() + 4);
  b.insert(b.begin(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
  return b;
}

bool PackageList(const StringsFile& file, const std::string& guid, std::vector<uint8_t>* out, std::string* error) {
  uint8_t g[16];
  if (!ParseGuid(guid, g)) return *error = "a package list needs a GUID", false;
  std::vector<uint8_t> b = StringPackages(file);
  b.insert(b.begin(), 20, 0);
  for (int i = 0; i < 16; ++i) b[i] = g[i];
  Put32(b, 4 | uint32_t(kEndType) << 24);
  Patch32(b, 16, uint32_t(b.size()));
  *out = std::move(b);
  return true;
}

bool Generate(const StringsFile& file, const std::string& name, const std::string& guidOverride, bool carry,
              std::string* header, std::string* source, std::string* error) {
  std::string guid = guidOverride.empty() ? file.guid : guidOverride;
  uint8_t g[16];
  if (!guid.empty() && !ParseGuid(guid, g)) return *error = "bad GUID " + guid, false;
  std::string h = "// Generated by hiipack: do not edit.\n#pragma once\n\n#include \"uefi/Hii.h\"\n\n";
  h += "enum : EFI_STRING_ID {\n";
  for (size_t i = 0; i < file.strings.size(); ++i)
    h += "  " + file.strings[i].name + " = " + std::to_string(i + 1) + ",\n";
  h += "};\n\n";
  h += "// The string packages (";
  for (size_t i = 0; i < file.languages.size(); ++i) h += (i ? ", " : "") + file.languages[i];
  h += ") behind a 32-bit length that counts itself.\nextern const UINT8 " + name + "[];\n";
  if (!guid.empty()) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "inline constexpr EFI_GUID %s_GUID = {0x%02x%02x%02x%02x, 0x%02x%02x, 0x%02x%02x, "
                  "{0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x}};\n",
                  name.c_str(), g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
    h += buf;
  }

  std::string s = "// Generated by hiipack: do not edit.\n#include \"" + name + ".h\"\n\nalignas(4) const UINT8 " + name + "[] = {";
  HexArray(s, Blob(file));
  s += "};\n";
  if (carry) {
    std::vector<uint8_t> list;
    if (!PackageList(file, guid, &list, error)) return false;
    s += "\n// The image's own package list, which the loader hands out on the image handle.\n";
    s += "#if defined(_WIN32)\n" + ResourceSection(list) + "#else\n";
    s += "__attribute__((section(\".hiipkg\"), used, aligned(8))) static const UINT8 kCarriedPackageList[] = {";
    HexArray(s, list);
    s += "};\n#endif\n";
  }
  *header = std::move(h);
  *source = std::move(s);
  return true;
}

}  // namespace hiipack
