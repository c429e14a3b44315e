// PE32+ images: a bounds-checked parser and a loader that maps, relocates and protects an
// image in host memory. Used by the bench to run firmware-build images and by pecheck.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pe {

struct LoadedImage {
  uint8_t* base = nullptr;    // where the image now lives (page aligned)
  uint64_t size = 0;          // SizeOfImage
  uint64_t entry = 0;         // absolute address of the entry point
  uint16_t subsystem = 0;     // 10 application, 11 boot-service driver, 12 runtime driver
  uint64_t preferredBase = 0;
  uint32_t relocationsApplied = 0;
};

// Maps the file into fresh memory at an address chosen by the host (never the preferred one,
// so relocation is always exercised), applies base relocations and sets page protections.
// A malformed or unsupported file gives false and a one-line reason.
bool Load(const uint8_t* file, size_t fileSize, LoadedImage* out, std::string* error);
void Unload(LoadedImage* image);

}  // namespace pe
