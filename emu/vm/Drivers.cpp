// `vm --driver`: drivers started in turn before the image, then one recursive connect of every
// handle, so an application finds the protocols the drivers serve.
#include <filesystem>

#include "emu/vm/Vm.h"

namespace emu {

std::string StartDrivers(const VmOptions& options, const std::string& imagePath) {
  for (const std::string& name : options.drivers) {
    VmOptions d = options;
    d.image = name;
    if (d.imageDir.empty() && !d.pe) d.imageDir = std::filesystem::path(imagePath).parent_path().string();
    std::string error;
    const std::string path = FindImage(d, "", &error);
    if (path.empty()) return "vm: --driver " + name + ": " + error;
    const RunResult r = RunImage(path.c_str(), u"");
    if (r.poweredOff) return "vm: --driver " + name + ": the machine switched off";
    if (EFI_ERROR(r.status)) return "vm: --driver " + name + ": its entry returned " + StatusName(r.status);
  }
  if (options.drivers.empty()) return {};
  EFI_BOOT_SERVICES* bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (!EFI_ERROR(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) {
    for (UINTN i = 0; i < count; ++i) bs->ConnectController(handles[i], nullptr, nullptr, TRUE);
    bs->FreePool(handles);
  }
  return {};
}

}  // namespace emu
