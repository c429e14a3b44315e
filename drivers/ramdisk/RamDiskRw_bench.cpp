// 1 GiB written and read back in 1 MiB blocks through a RAM disk's Block I/O, next to memcpy
// of the same blocks between the same buffers, in the same run.
#include <cstdio>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/platform/Platform.h"
#include "emu/hii/Hii.h"
#include "tools/benchlib/Bench.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/RamDisk.h"

// Measures how much a RAM disk's Block I/O costs over a plain memory copy. It boots the emulator,
// starts the driver image, registers a buffer as a disk and finds Block I/O through the returned
// device path. Both timings write the whole range and then read it back through one shared block
// buffer. The disk is unregistered before its memory is freed and the image unloaded, and results
// are reported only if the transfers succeeded.
int main() {
  const size_t total = bench::Quick() ? (size_t{64} << 20) : (size_t{1} << 30), block = size_t{1} << 20;
  emu::Boot(emu::MachineConfig{});
  emu::InstallPlatformProtocols();
  emu::InstallHiiServices();
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  EFI_HANDLE image = nullptr;
  if (emu::LoadImageFromHostFile(FW_IMAGE_DIR "/MemDiskDriver.so", emu::BenchImageHandle(), &image) != EFI_SUCCESS ||
      bs->StartImage(image, nullptr, nullptr) != EFI_SUCCESS) {
    std::fprintf(stderr, "ramdisk_rw_1GiB: MemDiskDriver does not start\n");
    return 1;
  }
  EFI_RAM_DISK_PROTOCOL* rd = nullptr;
  bs->LocateProtocol(&EFI_RAM_DISK_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&rd));
  VOID* disk = nullptr;
  if (rd == nullptr || bs->AllocatePool(EfiBootServicesData, total, &disk) != EFI_SUCCESS) {
    std::fprintf(stderr, "ramdisk_rw_1GiB: no disk\n");
    return 1;
  }
  // Touching the whole buffer now keeps the cost of first use out of both timings.
  std::memset(disk, 0, total);
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  rd->Register(reinterpret_cast<UINT64>(disk), total, &EFI_VIRTUAL_DISK_GUID, nullptr, &path);
  EFI_DEVICE_PATH_PROTOCOL* rest = path;
  EFI_HANDLE h = nullptr;
  EFI_BLOCK_IO_PROTOCOL* bio = nullptr;
  bs->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &rest, &h);
  bs->HandleProtocol(h, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&bio));
  std::vector<uint8_t> buffer(block, 0xA5);
  bool ok = bio != nullptr;
  const double ours = bench::BestSeconds([&] {
    // Block numbers count 512-byte units, so the second 1 MiB block starts at 2048. A failure
    // clears ok, which also stops later repeats.
    for (size_t at = 0; ok && at < total; at += block) ok = bio->WriteBlocks(bio, 0, at / 512, block, buffer.data()) == EFI_SUCCESS;
    for (size_t at = 0; ok && at < total; at += block) ok = bio->ReadBlocks(bio, 0, at / 512, block, buffer.data()) == EFI_SUCCESS;
  });
  auto* bytes = static_cast<uint8_t*>(disk);
  const double peer = bench::BestSeconds([&] {
    for (size_t at = 0; at < total; at += block) std::memcpy(bytes + at, buffer.data(), block);
    for (size_t at = 0; at < total; at += block) std::memcpy(buffer.data(), bytes + at, block);
  });
  // Memory registered through the protocol still belongs to this program, so it is freed
  // separately.
  rd->Unregister(path);
  bs->FreePool(disk);
  bs->UnloadImage(image);
  emu::Shutdown();
  if (!ok) {
    std::fprintf(stderr, "ramdisk_rw_1GiB: a transfer failed\n");
    return 1;
  }
  bench::Report("ramdisk_rw_1GiB", ours, peer);
  return 0;
}
