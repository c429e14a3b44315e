// dh -d and devices over 4,000 handles (a thousand controllers a driver manages, each with one
// child, and two thousand plain handles) next to one direct pass of the open information over
// the same handle database.
#include <cstdio>
#include <vector>

#include "emu/console/Console.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "shell/commands/driver1/Driver1.h"
#include "shell/core/internal/ShellCore.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverBinding.h"

namespace {

// Times two shell commands against a plain walk of the handle database. The single main boots the
// emulated machine, fills the database and starts the shell before either timing, so both passes
// read the same standing set of handles. Statuses and the open count are gathered inside the timed
// lambdas and judged only after the shell and machine are shut down, and a ratio is reported only
// if both commands succeeded.
constexpr EFI_GUID kNodeGuid = {0x41c7e2b0, 0x19aa, 0x4f03, {0x8d, 0x5e, 0x72, 0x31, 0x0b, 0x6c, 0x94, 0x2a}};

#pragma pack(push, 1)
// Packed so the nodes lie back to back: a device path is walked by adding each node's length, here
// 20, then 8, then 4 bytes.
struct NodePath {
  VENDOR_DEVICE_PATH Vendor;
  CONTROLLER_DEVICE_PATH Index;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

}  // namespace

int main() {
  // Quick mode gives 250 controllers, 250 children and 500 plain handles, the 1,000 in its report
  // name.
  const UINT32 controllers = bench::Quick() ? 250 : 1000;
  emu::Boot(emu::MachineConfig{});
  emu::InstallConsoles(emu::ConsoleOptions{});
  emu::InstallPlatformProtocols();
  emu::InstallHiiServices();
  static int marker = 0;
  static constexpr EFI_GUID kMarker = {0x3b8f1d27, 0x5c0e, 0x4a96, {0xb1, 0x0d, 0x6e, 0x42, 0x9a, 0x73, 0x2f, 0x58}};
  EFI_HANDLE image = nullptr;
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  bs->InstallProtocolInterface(&image, &kMarker, EFI_NATIVE_INTERFACE, &marker);
  UefiImageInit(image, emu::SystemTable());
  PrintSetSystemTable(emu::SystemTable());

  static EFI_DRIVER_BINDING_PROTOCOL binding = {nullptr, nullptr, nullptr, 1, image, nullptr};
  EFI_HANDLE driver = nullptr;
  bs->InstallProtocolInterface(&driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &binding);
  // The handle exists only once the install above has created it, so this field is filled in
  // afterwards.
  binding.DriverBindingHandle = driver;
  // Sized once and never grown, because the installed protocols point into its elements.
  // Controller i takes element 2i and its child 2i+1, so controller 3 uses 6 and 7.
  std::vector<NodePath> paths(controllers * 2);
  for (UINT32 i = 0; i < controllers * 2; ++i)
    paths[i] = {{{HARDWARE_DEVICE_PATH, 4, {20, 0}}, kNodeGuid}, {{HARDWARE_DEVICE_PATH, 5, {8, 0}}, i},
                {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  for (UINT32 i = 0; i < controllers; ++i) {
    EFI_HANDLE c = nullptr, child = nullptr;
    bs->InstallMultipleProtocolInterfaces(&c, &EFI_DEVICE_PATH_PROTOCOL_GUID, &paths[2 * i], &kNodeGuid, &marker,
                                          nullptr);
    bs->InstallMultipleProtocolInterfaces(&child, &EFI_DEVICE_PATH_PROTOCOL_GUID, &paths[2 * i + 1], nullptr);
    VOID* interface = nullptr;
    // The binding has no entry points to connect with, so these two opens record by hand that the
    // driver manages c and that child belongs to it.
    bs->OpenProtocol(c, &kNodeGuid, &interface, driver, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    bs->OpenProtocol(c, &kNodeGuid, &interface, driver, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  static constexpr EFI_GUID kPlain = {0x0d6e4a13, 0x7b29, 0x4c81, {0x9f, 0x3a, 0x15, 0xe8, 0x2c, 0x70, 0x4b, 0x96}};
  for (UINT32 i = 0; i < controllers * 2; ++i) {
    EFI_HANDLE h = nullptr;
    bs->InstallProtocolInterface(&h, &kPlain, EFI_NATIVE_INTERFACE, &marker);
  }

  const CommandSet* sets[] = {&gLevel2CommandSet, &gDriver1CommandSet};
  if (ShellInstanceStart(image, emu::SystemTable(), sets, 2) != EFI_SUCCESS) return 1;
  // Output goes to the null console, which keeps screen drawing out of the timing.
  gShell->OwnParameters->StdOut = ConsoleNul();
  EFI_STATUS dh = EFI_SUCCESS, devices = EFI_SUCCESS;
  double ours = bench::BestSeconds([&] {
    DispatchCommandLine(u"dh -d", &dh);
    DispatchCommandLine(u"devices", &devices);
  });
  // The peer: what any such listing must read at least once, the open information of every
  // protocol on every handle.
  UINTN opens = 0;
  double peer = bench::BestSeconds([&] {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
    for (UINTN i = 0; i < count; ++i) {
      EFI_GUID** guids = nullptr;
      UINTN guidCount = 0;
      if (bs->ProtocolsPerHandle(handles[i], &guids, &guidCount) != EFI_SUCCESS) continue;
      for (UINTN g = 0; g < guidCount; ++g) {
        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
        UINTN n = 0;
        if (bs->OpenProtocolInformation(handles[i], guids[g], &info, &n) == EFI_SUCCESS) {
          // Adds up over every repeat, so it is no per-pass count; the end only checks that it is
          // not zero.
          opens += n;
          bs->FreePool(info);
        }
      }
      // Frees the array of pointers only; the GUIDs themselves belong to the handle database.
      bs->FreePool(guids);
    }
    bs->FreePool(handles);
  });
  ShellInstanceStop(EFI_SUCCESS);
  emu::RemoveConsoles();
  emu::Shutdown();
  if (dh != EFI_SUCCESS || devices != EFI_SUCCESS || opens == 0) {
    std::fprintf(stderr, "shell_dh_d_4000: a command failed\n");
    return 1;
  }
  bench::Report(bench::Quick() ? "shell_dh_d_1000" : "shell_dh_d_4000", ours, peer);
  return 0;
}
