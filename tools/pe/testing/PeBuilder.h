// Builds small PE32+ files in memory for tests, the fuzz corpus and pecheck's tests: sections,
// DIR64 fixups (with their .reloc blocks), an optional import directory and an entry point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe::testing {

struct BuildSection {
  std::string name;
  uint32_t characteristics = 0;
  std::vector<uint8_t> data;
  uint32_t virtualSize = 0;  // 0: the data's size
};

// At section[section]+offset, the absolute address of section[targetSection]+targetOffset.
struct Fixup {
  size_t section = 0;
  uint32_t offset = 0;
  size_t targetSection = 0;
  uint32_t targetOffset = 0;
};

enum class Imports { None, EmptyTerminator, OneModule };

// Where things landed in the built file, so a test can corrupt one field.
struct Layout {
  uint32_t peOffset = 0;
  uint32_t optionalOffset = 0;
  uint32_t sectionTable = 0;  // file offset of the first section header
  uint32_t sizeOfHeaders = 0;
  uint32_t sizeOfImage = 0;
  std::vector<uint32_t> sectionRva;  // includes the generated .idata and .reloc
  std::vector<uint32_t> sectionRaw;
  uint32_t relocSection = UINT32_MAX;  // index in sectionRva, or none
  uint32_t DirectoryOffset(uint32_t index) const { return optionalOffset + 112 + index * 8; }
  uint32_t SectionHeader(uint32_t index) const { return sectionTable + index * 40; }
};

struct PeBuilder {
  uint16_t machine = 0x8664;
  uint16_t magic = 0x20B;
  uint16_t characteristics = 0x22E;
  uint16_t subsystem = 10;
  uint16_t dllCharacteristics = 0x160;
  uint64_t imageBase = 0x140000000;
  uint32_t sectionAlignment = 0x1000;
  uint32_t fileAlignment = 0x200;
  std::vector<BuildSection> sections;
  std::vector<Fixup> fixups;
  size_t entrySection = 0;
  uint32_t entryOffset = 0;
  Imports imports = Imports::None;

  std::vector<uint8_t> Build(Layout* layout = nullptr) const;
};

inline constexpr uint32_t kText = 0x60000020;   // code, execute, read
inline constexpr uint32_t kData = 0xC0000040;   // initialized data, read, write
inline constexpr uint32_t kRData = 0x40000040;  // initialized data, read
inline constexpr uint64_t kMinimalValue = 0x1122334455667788;

// A runnable image: its entry (EFIAPI, no arguments used) returns kMinimalValue, read through
// an absolute address in .text, so it returns the right value only when relocated correctly.
// .data also holds a pointer back to .text and is zero-filled past its file data.
PeBuilder MinimalImage();

void Put16(std::vector<uint8_t>& f, size_t off, uint16_t v);
void Put32(std::vector<uint8_t>& f, size_t off, uint32_t v);
void Put64(std::vector<uint8_t>& f, size_t off, uint64_t v);

}  // namespace pe::testing
