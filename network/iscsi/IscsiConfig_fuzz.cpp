// Settings from outside: a DHCP offer's root path through the offer callback, and the
// device-list variable through the reconciliation, over one input split at its first byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "network/iscsi/IscsiInternal.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ManagedNetwork.h"

namespace {

constexpr EFI_GUID kFileGuid = {0x2e7a4c19, 0x6b3d, 0x4f08, {0x9a, 0x51, 0x7c, 0x2e, 0x0b, 0x84, 0xd3, 0x6f}};

void Check(bool ok) {
  if (!ok) std::abort();
}

// One option 17 holding the input, in an option area of exactly its size.
std::vector<uint8_t> gOption;

EFI_STATUS EFIAPI OneOption(EFI_DHCP4_PROTOCOL*, EFI_DHCP4_PACKET*, UINT32* Count, EFI_DHCP4_PACKET_OPTION** List) {
  if (*Count < 1 || List == nullptr) {
    *Count = 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  List[0] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(gOption.data());
  *Count = 1;
  return EFI_SUCCESS;
}

// A managed-network service that makes no children, on a handle without a NIC.
EFI_STATUS EFIAPI NoChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE*) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS EFIAPI NoDestroy(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_SERVICE_BINDING_PROTOCOL gNoChildren = {NoChild, NoDestroy};
EFI_HANDLE gNic;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = false;
  if (!booted) {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable(), &kFileGuid);
    gImage.BootServices->InstallProtocolInterface(&gNic, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                                  EFI_NATIVE_INTERFACE, &gNoChildren);
    booted = true;
  }
  if (size < 1 || size > 256) return 0;
  const uint8_t mode = data[0];
  if (mode & 1) {
    gOption.assign({17, uint8_t(size - 1)});
    gOption.insert(gOption.end(), data + 1, data + size);
    EFI_DHCP4_PROTOCOL dhcp{};
    dhcp.Parse = OneOption;
    EFI_DHCP4_PACKET packet{};
    IscsiSessionConfigRecord config{}, before{};
    std::memset(&config, 0x5a, sizeof config);
    before = config;
    const EFI_STATUS s = IscsiRootPathParse(&dhcp, &config, Dhcp4Selecting, Dhcp4RcvdOffer, &packet, nullptr);
    if (s == EFI_SUCCESS) {
      Check(std::memchr(config.TargetName, 0, sizeof config.TargetName) != nullptr);
      Check(std::memcmp(&config, &before, offsetof(IscsiSessionConfigRecord, TargetName)) == 0);
    } else {
      Check(std::memcmp(&config, &before, sizeof config) == 0);
    }
  } else {
    // The list as the variable holds it, reconciled against one NIC whose address cannot be
    // read: every entry it names is taken for gone.
    std::vector<uint8_t> list(data + 1, data + size);
    const UINTN count = IscsiDeviceListCheck(list.data(), list.size());
    Check(count == 0 || 1 + count * sizeof(IscsiDeviceListEntry) <= list.size());
    EFI_RUNTIME_SERVICES* rt = emu::SystemTable()->RuntimeServices;
    rt->SetVariable(const_cast<CHAR16*>(ISCSI_DEVICE_LIST_NAME), const_cast<EFI_GUID*>(&ISCSI_CONFIG_FORMSET_GUID),
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, list.size(), list.data());
    Check(IscsiDeviceListReconcile(gNic) == EFI_SUCCESS);
    UINT8 after[64];
    UINTN afterSize = sizeof after;
    Check(rt->GetVariable(const_cast<CHAR16*>(ISCSI_DEVICE_LIST_NAME), const_cast<EFI_GUID*>(&ISCSI_CONFIG_FORMSET_GUID),
                          nullptr, &afterSize, after) == EFI_SUCCESS &&
          afterSize == 1 && after[0] == 0);
  }
  return 0;
}
