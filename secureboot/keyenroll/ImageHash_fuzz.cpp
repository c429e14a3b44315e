// The PE check and digest, and the TBS digest, over arbitrary bytes held as the enroll path
// holds a file: nothing may be read outside the buffer.
#include <cstddef>
#include <cstdint>

#include "emu/core/Machine.h"
#include "secureboot/crypto/HashAlgorithms.h"
#include "secureboot/keyenroll/ImageHash.h"
#include "support/uefi/UefiLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = [] {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable());
    return true;
  }();
  (void)booted;
  gImageHashState = {};
  gImageHashState.ImageBuffer = static_cast<UINT8*>(PoolDuplicate(size, data));
  gImageHashState.ImageSize = gImageHashState.ImageBuffer ? size : 0;
  if (ReadPeImageInfo() == EFI_SUCCESS) (void)ComputePeImageHash(kHashSha256);
  UINT8 digest[64];
  (void)ComputeCertTbsHash(gImageHashState.ImageBuffer, gImageHashState.ImageSize, kHashSha384, digest);
  PoolFree(gImageHashState.ImageBuffer);
  gImageHashState = {};
  return 0;
}
