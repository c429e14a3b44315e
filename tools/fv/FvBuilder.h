// Writes FFS2/FFS3 firmware volumes from checked records: sections, files, volumes.
// Sizes never depend on where a file lands, so a volume is laid out in one pass; images that
// execute in place are rebased once their address is known, and checksums come last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fv/ImageConvert.h"
#include "uefi/Base.h"

namespace fv {

enum class SectionKind {
  Raw, Pe32, Te, PeiDepex, DxeDepex, Version, Ui, FreeformGuid, FvImage, Compression, Guided,
};

struct SectionSpec {
  SectionKind kind = SectionKind::Raw;
  std::vector<uint8_t> data;  // payload: raw bytes, depex opcodes, nested volume
  PreparedImage image;        // Pe32, Te
  std::string text;           // Version, Ui
  uint16_t build = 0;         // Version
  EFI_GUID guid{};            // FreeformGuid subtype; Guided definition (CRC32 is computed)
  uint8_t compression = 1;    // Compression: 0 stored, 1 UEFI compression
  // Compression 1: the encoder that makes the image (null: this tool's), so other encoders'
  // output can be checked inside a volume.
  std::vector<uint8_t> (*encoder)(const uint8_t* data, size_t size) = nullptr;
  uint16_t guidedAttributes = 0x02;
  std::vector<SectionSpec> children;  // Compression, Guided
};

struct FileSpec {
  EFI_GUID name{};
  uint8_t type = 0;
  std::vector<SectionSpec> sections;  // every type but raw and pad
  std::vector<uint8_t> raw;           // raw file body; pad files: their data size in zeros
  bool checksum = true;               // FFS_ATTRIB_CHECKSUM, else the fixed 0xAA
  bool fixed = false;
  bool large = false;                 // FFS3 large header even when small
  uint32_t alignment = 0;             // data alignment asked for; images add their own
};

struct VolumeSpec {
  bool ffs3 = false;
  bool hasBase = false;
  uint64_t base = 0;       // where the volume sits when its images execute in place
  uint64_t size = 0;       // 0: just large enough, rounded to blocks
  uint32_t blockSize = 0x1000;
  bool erasePolarity = true;
  bool hasName = false;    // an extended header carrying the name
  EFI_GUID name{};
  uint32_t attributes = 0;  // capability and status bits; 0: the usual memory-mapped set
  uint32_t alignment = 0;   // 0: the largest file alignment, at least 8
  std::vector<FileSpec> files;
};

struct PlacedFile {
  EFI_GUID name{};
  uint8_t type = 0;
  uint64_t offset = 0;  // of the header, from the volume start
  uint64_t size = 0;    // header included
  bool pad = false;     // inserted by the builder
};

bool BuildVolume(const VolumeSpec& spec, std::vector<uint8_t>* out, std::vector<PlacedFile>* placed,
                 std::string* error);

// The a-priori file: a freeform file holding exactly one raw section of file names.
FileSpec AprioriFile(const std::vector<EFI_GUID>& order);

// A section stream, for tests and nesting; XIP images are not allowed here (they need the
// volume's address).
bool BuildSections(const std::vector<SectionSpec>& sections, bool ffs3, std::vector<uint8_t>* out,
                   std::string* error);

// Encodes a CHAR16 string with its NUL, as UI and version sections hold it.
std::vector<uint8_t> Utf16z(const std::string& text);

}  // namespace fv
