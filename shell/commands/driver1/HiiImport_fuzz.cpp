// Any bytes as an import file: the walk stays inside them and visits only whole paths.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shell/commands/driver1/HiiImport.h"

namespace {

BOOLEAN Visit(VOID* Context, const EFI_HII_PACKAGE_LIST_HEADER* List, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  auto* sum = static_cast<UINTN*>(Context);
  // Touch what the walk hands out: the list's header and the path's first node. Lists in a file
  // need not be aligned, so the header is read by bytes, as the import itself reads it.
  UINT32 length = 0;
  std::memcpy(&length, reinterpret_cast<const UINT8*>(List) + sizeof(EFI_GUID), sizeof(length));
  *sum += length + Path->Type;
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UINTN sum = 0;
  HiiImportWalk(data, size, Visit, &sum);
  return 0;
}
