// PE32+ files as a checked record (over the shared PE view), for the image checker and the
// volume builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pe {

// Section characteristics and the data directories this code looks at.
inline constexpr uint32_t kScnCode = 0x00000020;
inline constexpr uint32_t kScnInitializedData = 0x00000040;
inline constexpr uint32_t kScnUninitializedData = 0x00000080;
inline constexpr uint32_t kScnMemExecute = 0x20000000;
inline constexpr uint32_t kScnMemRead = 0x40000000;
inline constexpr uint32_t kScnMemWrite = 0x80000000;

inline constexpr uint32_t kDirImport = 1;
inline constexpr uint32_t kDirSecurity = 4;  // a file offset, not an RVA
inline constexpr uint32_t kDirBaseReloc = 5;

inline constexpr uint16_t kRelAbsolute = 0;
inline constexpr uint16_t kRelDir64 = 10;

struct Section {
  std::string name;             // up to 8 characters, trailing NULs dropped
  uint32_t virtualAddress = 0;  // RVA
  uint32_t memorySize = 0;      // VirtualSize, or SizeOfRawData when VirtualSize is 0
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
  bool Contains(uint64_t rva, uint64_t len = 1) const {
    return rva >= virtualAddress && len <= memorySize && rva - virtualAddress <= memorySize - len;
  }
};

struct DataDirectory {
  uint32_t rva = 0;  // a file offset for the security directory
  uint32_t size = 0;
};

struct Relocation {
  uint32_t rva = 0;  // where the fixup applies
  uint16_t type = 0;
};

// The checked record of a file: every offset and size in it has been validated against the
// file and against SizeOfImage, so code working from it need not check again.
struct Image {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t entryPoint = 0;  // RVA
  std::vector<Section> sections;
  std::vector<DataDirectory> directories;  // NumberOfRvaAndSizes entries (at most 16)
  std::vector<Relocation> relocations;     // every fixup except ABSOLUTE padding
  uint32_t importDescriptors = 0;          // descriptors before the zero terminator

  DataDirectory Directory(uint32_t index) const {
    return index < directories.size() ? directories[index] : DataDirectory{};
  }
  const Section* SectionAt(uint64_t rva) const;
};

// Largest SizeOfImage accepted; keeps a hostile header from asking for gigabytes.
inline constexpr uint32_t kMaxImageSize = 256u << 20;

// Turns the file into a checked record. Relocation types other than ABSOLUTE and DIR64 are
// recorded, not refused: refusing them is the loader's decision.
bool Parse(const uint8_t* file, size_t fileSize, Image* out, std::string* error);

// Lays the image out as it appears in memory at its preferred base (headers, sections,
// zero fill), without relocating. dst must hold sizeOfImage bytes.
void Materialize(const Image& image, const uint8_t* file, uint8_t* dst);
std::vector<uint8_t> Materialize(const Image& image, const uint8_t* file);

}  // namespace pe
