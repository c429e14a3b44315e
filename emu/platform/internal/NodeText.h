// Text of single device-path nodes, both ways, and the bounded walk every path routine uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emu::platform {

// Size of the path at `path` including its end node, or 0 when a node is shorter than its
// header or the path runs past `limit` bytes without an end node.
size_t DevicePathSize(const uint8_t* path, size_t limit = SIZE_MAX);

// The text of one node of `length` bytes (length >= 4, the caller checked it). Text that is not
// display-only reads back to the same bytes: a node no named form can carry exactly is written
// as Path(type,subtype,hex).
std::u16string NodeToText(const uint8_t* node, size_t length, bool displayOnly, bool allowShortcuts);

// One node from its text; false for text that names no node or carries bad parameters.
bool TextToNode(std::u16string_view text, std::vector<uint8_t>* node);

// The text of a whole path bounded by `limit` bytes; false for a malformed path.
bool PathToText(const uint8_t* path, size_t limit, bool displayOnly, bool allowShortcuts, std::u16string* text);

// A whole path (end node included) from its text; false for bad text.
bool TextToPath(std::u16string_view text, std::vector<uint8_t>* path);

}  // namespace emu::platform
