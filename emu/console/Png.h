// A PNG picture of the screen model, written through libpng: the cells in the console font's
// glyphs (a PSF font read at run time) in the 16 UEFI colours, the cursor as an underline
// when visible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/console/Font.h"
#include "emu/console/Screen.h"

namespace emu {

// The picture's pixels as indices into the 16 UEFI colours, one byte each, row by row, at
// font.Width() x font.Height() per cell. missing (when given) counts the cells whose
// character the font has no glyph for.
std::vector<uint8_t> RenderScreen(const Screen& screen, const ConsoleFont& font, size_t* missing = nullptr);

// The screen as PNG bytes; empty with a message when libpng refuses.
std::vector<uint8_t> EncodeScreenPng(const Screen& screen, const ConsoleFont& font, std::string* error);

// Loads the fonts (the default ones for none) and writes the picture. False with a message.
bool WriteScreenPng(const Screen& screen, const std::string& path, const std::vector<std::string>& fontPaths,
                    std::string* error);

}  // namespace emu
