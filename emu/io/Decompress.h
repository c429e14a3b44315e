// EFI_DECOMPRESS_PROTOCOL of the bench over the shared strict decoder.
#pragma once

#include "uefi/Protocol/Decompress.h"

namespace emu {

EFI_HANDLE InstallDecompress();
void RemoveDecompress();

}  // namespace emu
