// GUID text in registry form ("8c8ce578-8a3d-4f1c-9935-896185c32dd3") and names given to
// GUIDs in a description.
#pragma once

#include <map>
#include <string>

#include "uefi/Base.h"

namespace fv {

using GuidNames = std::map<std::string, EFI_GUID>;

bool ParseGuid(const std::string& text, EFI_GUID* out);
// A GUID in registry form, or a name defined in names (which may be null).
bool ResolveGuid(const std::string& text, const GuidNames* names, EFI_GUID* out);
std::string FormatGuid(const EFI_GUID& g);

uint32_t Crc32(const uint8_t* data, size_t size);

}  // namespace fv
