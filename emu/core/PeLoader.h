// The bench's loader of PE32+ files: maps an image into fresh host memory, relocates it and
// sets page protections. Headers, layout and relocations are read through the shared PE view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

struct LoadedPe {
  uint8_t* base = nullptr;    // where the image now lives (page aligned)
  uint64_t size = 0;          // SizeOfImage
  uint64_t entry = 0;         // absolute address of the entry point
  uint16_t subsystem = 0;     // 10 application, 11 boot-service driver, 12 runtime driver
  uint64_t preferredBase = 0;
  uint32_t relocationsApplied = 0;
  uint64_t mappedSize = 0;    // bytes mapped at base (page rounded)
};

// Largest SizeOfImage accepted; keeps a hostile header from asking for gigabytes.
inline constexpr uint32_t kMaxPeImageSize = 256u << 20;

// Maps the file into fresh memory at an address chosen by the host (never the preferred one,
// so relocation is always exercised), applies base relocations and sets page protections.
// Only x86-64 PE32+ images without imports whose relocations are all DIR64 load. A malformed
// or unsupported file gives false and a one-line reason.
bool LoadPe(const uint8_t* file, size_t fileSize, LoadedPe* out, std::string* error);
void UnloadPe(LoadedPe* image);

}  // namespace emu
