// Names as the volume sees them: UTF-16 on the firmware side, UTF-8 on the host, compared
// without case as FAT does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace emu::storage {

// nullopt for unpaired surrogates / malformed UTF-8.
std::optional<std::string> ToUtf8(std::u16string_view s);
std::optional<std::u16string> ToUtf16(std::string_view s);

char16_t FoldCase(char16_t c);
bool SameName(std::u16string_view a, std::u16string_view b);
bool NameLess(std::u16string_view a, std::u16string_view b);  // case-insensitive, then exact

// A single path component a volume can hold: not empty, not "." or "..", at most 255
// characters, no control characters and none of \ / : * ? " < > |.
bool ValidComponent(std::u16string_view s);

}  // namespace emu::storage
