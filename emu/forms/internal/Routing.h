// What the browser shares with the routing protocol: sections routed by their PATH, and
// strings returned in machine pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "emu/forms/internal/ConfigText.h"
#include "uefi/Protocol/HiiConfigAccess.h"

namespace emu::forms {

// A NUL-terminated copy of text in machine pool (EFI_OUT_OF_RESOURCES when the pool is out).
EFI_STATUS PoolString(std::u16string_view text, CHAR16** out);

std::vector<EFI_HII_CONFIG_ACCESS_PROTOCOL*> AllConfigAccess();
// The config access on the handle whose device path is exactly path (end node included).
EFI_HII_CONFIG_ACCESS_PROTOCOL* ConfigAccessForPath(const std::vector<uint8_t>& path);

// One section of a multi string sent to its driver. *progress is an offset into section;
// EFI_NOT_FOUND (progress 0, the 'G' of GUID) when no driver has the PATH.
EFI_STATUS ExtractSection(std::u16string_view section, const ConfigHdr& hdr, std::u16string* out, size_t* progress);
EFI_STATUS RouteSection(std::u16string_view section, const ConfigHdr& hdr, size_t* progress);

}  // namespace emu::forms
