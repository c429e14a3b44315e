// The certificate readers over arbitrary bytes: the subject's common name and DER element walks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/core/Machine.h"
#include "secureboot/crypto/Certificate.h"
#include "support/uefi/UefiLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = [] {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable());
    return true;
  }();
  (void)booted;
  const std::vector<uint8_t> copy(data, data + size);  // exactly size bytes, for ASan
  CHAR8* name = nullptr;
  if (CertificateSubjectCommonName(copy.data(), copy.size(), &name) == EFI_SUCCESS) PoolFree(name);
  return 0;
}
