// A PNG picture of the screen model: 8x16 glyphs in the 16 UEFI colours, the cursor as an
// underline when visible. The encoder writes stored (uncompressed) deflate blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/console/Screen.h"

namespace emu {

// An 8-bit palette image as PNG bytes.
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                               const uint8_t (*palette)[3], uint32_t paletteSize);

std::vector<uint8_t> RenderScreenPng(const Screen& screen);
bool WriteScreenPng(const Screen& screen, const std::string& path);

}  // namespace emu
