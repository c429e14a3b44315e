// Reading and matching 1,000 boot options against the host's load-option library parsing the
// same 1,000 variable images in the same run. "loadopt_1000" turns each image into a record
// (the checked view, then the record's one copy) and finds each record among them through a
// hash index of them all; a full run fails above 5x the peer. "loadopt_1000-store" reads them all through the bench's variable
// service instead (BootOrder, then each Boot####), reported only: the store's lookups, not
// ours, dominate it.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/platform/Platform.h"
#include "setup/frontpage/LoadOptions.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/LoadOption.h"
#include "support/uefi/Pool.h"
#include "tools/benchlib/Bench.h"

extern "C" {
int efi_loadopt_is_valid(void* opt, size_t size);
const unsigned char* efi_loadopt_desc(void* opt, ssize_t limit);
void* efi_loadopt_path(void* opt, ssize_t limit);
uint16_t efi_loadopt_pathlen(void* opt, ssize_t limit);
int efi_loadopt_optional_data(void* opt, size_t opt_size, unsigned char** datap, size_t* len);
}

int main() {
  constexpr size_t kOptions = 1000;
  emu::MachineConfig config;
  config.variableStoreLimit = 1 << 22;
  emu::Boot(config);
  UefiImageInit(nullptr, emu::SystemTable());
  emu::InstallPlatformProtocols();

  std::vector<std::vector<uint8_t>> images;
  std::vector<UINT16> order;
  for (size_t i = 0; i < kOptions; ++i) {
    // HD-like path: a file node naming the option, then the end.
    std::vector<uint8_t> path = {4, 4, 0, 0};
    for (char c : std::to_string(i)) {
      path.push_back(static_cast<uint8_t>(c));
      path.push_back(0);
    }
    path.push_back(0);
    path.push_back(0);
    path[2] = static_cast<uint8_t>(path.size());
    path.insert(path.end(), {0x7F, 0xFF, 4, 0});
    std::u16string desc = u"UEFI Disk " + std::u16string(std::to_string(i).begin(), std::to_string(i).end());
    UINTN size = 0;
    UINT8 guid[16] = {0x4e, 0xac, 0x08, 0x81};
    VOID* image = LoadOptionBuild(1, desc.c_str(), path.data(), path.size(), guid, sizeof(guid), &size);
    images.emplace_back(static_cast<uint8_t*>(image), static_cast<uint8_t*>(image) + size);
    PoolFree(image);
    CHAR16 name[LoadOptionNameLength];
    LoadOptionVariableName(name, LoadOptionTypeBoot, i);
    emu::RuntimeServices()->SetVariable(name, &EFI_GLOBAL_VARIABLE, 7, images.back().size(), images.back().data());
    order.push_back(static_cast<UINT16>(i));
  }
  emu::RuntimeServices()->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE, 7, order.size() * 2, order.data());

  size_t matched = 0;
  std::vector<LoadOptionRecord> records(kOptions);
  double ours = bench::BestSeconds([&] {
    UINTN count = 0;
    for (auto& image : images) {
      LoadOptionView view = {};
      if (!LoadOptionParse(image.data(), image.size(), &view)) continue;
      if (LoadOptionInit(&records[count], count, LoadOptionTypeBoot, view.Attributes, view.Description, view.FilePathList,
                         view.OptionalData, static_cast<UINT32>(view.OptionalDataSize)) == EFI_SUCCESS)
        ++count;
    }
    LoadOptionIndex index;
    LoadOptionIndexBuild(&index, records.data(), count);
    for (UINTN i = 0; i < count; ++i) matched += LoadOptionIndexFind(&index, &records[i]) == i;
    LoadOptionIndexFree(&index);
    for (UINTN i = 0; i < count; ++i) LoadOptionFree(&records[i]);
  });
  double store = bench::BestSeconds([&] {
    UINTN count = 0;
    LoadOptionRecord* all = ReadAllLoadOptions(&count);
    LoadOptionArrayFree(all, count);
  });
  size_t decoded = 0;
  double peer = bench::BestSeconds([&] {
    for (auto& image : images) {
      if (!efi_loadopt_is_valid(image.data(), image.size())) continue;
      ssize_t limit = static_cast<ssize_t>(image.size());
      unsigned char* data = nullptr;
      size_t length = 0;
      decoded += efi_loadopt_desc(image.data(), limit) != nullptr && efi_loadopt_path(image.data(), limit) != nullptr &&
                 efi_loadopt_pathlen(image.data(), limit) != 0 &&
                 efi_loadopt_optional_data(image.data(), image.size(), &data, &length) == 0;
    }
  });
  emu::Shutdown();
  bench::Report("loadopt_1000", ours, peer);
  bench::Report("loadopt_1000-store", store, peer);
  if (matched != 3 * kOptions || decoded != 3 * kOptions) {
    std::printf("loadopt_1000: matched %zu, decoded %zu of %zu\n", matched, decoded, 3 * kOptions);
    return 1;
  }
  return 0;
}
