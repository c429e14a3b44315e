// CompressBuffer over arbitrary bytes: the image the shared strict decoder reads back must be
// the input, and the size question must give the size the second call fills.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/commands/debug1/CompressBuffer.h"
#include "support/formats/Decompress.h"
#include "support/uefi/ImageContext.h"

namespace {

EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  *Buffer = std::malloc(Size ? Size : 1);
  return *Buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI Free(VOID* Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EFI_BOOT_SERVICES services = [] {
    EFI_BOOT_SERVICES s;
    std::memset(&s, 0, sizeof(s));
    s.AllocatePool = Allocate;
    s.FreePool = Free;
    return s;
  }();
  gImage.BootServices = &services;
  UINTN needed = 0;
  if (CompressBuffer(data, size, nullptr, &needed) != EFI_BUFFER_TOO_SMALL) __builtin_trap();
  std::vector<uint8_t> image(needed);
  UINTN got = needed;
  if (CompressBuffer(data, size, image.data(), &got) != EFI_SUCCESS || got != needed) __builtin_trap();
  std::vector<uint8_t> back(size + 1);
  UINT32 original = 0;
  if (!formats::DecompressGetInfo(image.data(), image.size(), &original) || original != size) __builtin_trap();
  if (!formats::Decompress(image.data(), image.size(), back.data(), size, nullptr)) __builtin_trap();
  if (size != 0 && std::memcmp(back.data(), data, size) != 0) __builtin_trap();
  return 0;
}
