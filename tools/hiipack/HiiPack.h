// hiipack: turns a strings file into standard HII string packages and the C++ that carries
// them. The file format is described in emu/hii/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hiipack {

struct Text {
  std::string language;
  std::u16string text;
};

struct StringDef {
  std::string name;  // the C identifier; its id is its position in the file, from 1
  std::vector<Text> texts;
};

struct StringsFile {
  std::string guid;                    // package-list GUID text, empty when the file names none
  std::vector<std::string> languages;  // in order of first appearance; the first is primary
  std::vector<StringDef> strings;
};

// Parses the text of a strings file; on failure *error says where and why.
bool Parse(const std::string& source, StringsFile* out, std::string* error);

// One string package per language, UCS-2 blocks, ids in file order. A string without text in a
// language carries its primary-language text there.
std::vector<uint8_t> StringPackages(const StringsFile& file);
// The packages behind a 32-bit length that counts itself.
std::vector<uint8_t> Blob(const StringsFile& file);
// A whole package list: header with the GUID, the packages, the end package.
bool PackageList(const StringsFile& file, const std::string& guid, std::vector<uint8_t>* out, std::string* error);

// The generated header and source for an array called name. With carry, the source also puts
// the package list (GUID required) where the bench and firmware look for an image's packages.
bool Generate(const StringsFile& file, const std::string& name, const std::string& guid, bool carry,
              std::string* header, std::string* source, std::string* error);

bool ParseGuid(const std::string& text, uint8_t bytes[16]);

}  // namespace hiipack
