#include "emu/platform/Platform.h"

#include "emu/core/Machine.h"
#include "emu/platform/internal/Pool.h"

namespace emu {

void InstallPlatformProtocols() {
  platform::UseMachinePool([]() -> EFI_BOOT_SERVICES* { return Booted() ? BootServices() : nullptr; });
  EFI_BOOT_SERVICES* bs = BootServices();
  struct Entry {
    const EFI_GUID* guid;
    void* interface;
  };
  const Entry entries[] = {
      {&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, DevicePathToTextProtocol()},
      {&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, DevicePathFromTextProtocol()},
      {&EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID, DevicePathUtilitiesProtocol()},
      {&EFI_UNICODE_COLLATION2_PROTOCOL_GUID, UnicodeCollation2Protocol()},
      {&EFI_UNICODE_COLLATION_PROTOCOL_GUID, UnicodeCollationProtocol()},
  };
  // One handle each, so a test can uninstall any of them alone.
  for (const Entry& e : entries) {
    EFI_HANDLE handle = nullptr;
    bs->InstallMultipleProtocolInterfaces(&handle, e.guid, e.interface, nullptr);  // a fresh machine has room
  }
}

}  // namespace emu
