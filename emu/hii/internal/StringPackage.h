// One string package as a checked record: the header kept as given, strings by id, fonts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Hii.h"

namespace emu::hii {

struct FontEntry {
  uint8_t id = 0;
  uint16_t size = 0;
  uint32_t style = 0;
  std::u16string name;
};

struct StringEntry {
  bool present = false;  // false for ids a skip block passed over
  bool hasFont = false;
  uint8_t font = 0;
  std::u16string text;
};

class StringPackage {
 public:
  // Parses a whole package (header included). Refuses anything that would read past size.
  static bool Parse(const uint8_t* data, size_t size, StringPackage* out, std::string* why);
  // A fresh, empty package for one language.
  static StringPackage Create(const std::string& language, EFI_STRING_ID languageName);

  const std::string& Language() const { return language_; }  // the whole Language field
  std::string PrimaryLanguage() const;
  std::string SecondaryLanguages() const;  // the tags after the first, ";"-separated
  bool HasLanguage(const char* tag, bool primaryOnly) const;

  size_t IdCount() const { return strings_.size(); }  // ids 1..IdCount() are reserved here
  const StringEntry* Find(EFI_STRING_ID id) const;
  const FontEntry* Font(uint8_t id) const;

  // Sets the text of id (growing the id range if needed); font may be null.
  bool Set(EFI_STRING_ID id, const std::u16string& text, const EFI_FONT_INFO* font);
  void Reserve(size_t idCount);  // extends the id range with absent entries

  // The package bytes: as given until the first change, then rebuilt with UCS-2 blocks.
  // Returns false when the rebuilt package no longer fits the 24-bit length.
  bool Bytes(std::vector<uint8_t>* out) const;

 private:
  std::vector<uint8_t> original_;  // empty once changed
  std::vector<uint8_t> header_;    // bytes before the first string block
  std::string language_;
  std::vector<StringEntry> strings_;
  std::vector<FontEntry> fonts_;
  std::vector<std::vector<uint8_t>> otherExtended_;  // extended blocks other than fonts, kept raw
};

// True when the two RFC 4646 tags are the same, ignoring case.
bool SameLanguage(const char* a, size_t aLen, const char* b, size_t bLen);

}  // namespace emu::hii
