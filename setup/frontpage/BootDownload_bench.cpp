// Booting a 64 MiB FAT disk image by URI: the bench's network boot downloads it from Python's
// http.server over the bench's TCP4 into the RAM-disk driver, whose disk's default file starts;
// the peer is curl fetching the same file from the same server in the same run. Reported only.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/netboot/NetworkBoot.h"
#include "emu/netboot/testing/HttpServer.h"
#include "emu/platform/Platform.h"
#include "emu/storage/Fat.h"
#include "emu/storage/Storage.h"
#include "setup/frontpage/BootOption.h"
#include "setup/frontpage/BootPaths.h"
#include "setup/frontpage/LoadOptions.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"
#include "tools/pe/testing/PeBuilder.h"

namespace fs = std::filesystem;

// Builds a FAT image with a minimal application as its default loader, serves it over HTTP, and
// times two ways to fetch it: a full BootLoadOption run and a plain curl download. The exit code
// depends on correct results and on the number of downloads, not on the speed.
int main() {
  fs::path dir = fs::temp_directory_path() / ("boot-download-" + std::to_string(::getpid()));
  fs::create_directories(dir / "served");
  const std::vector<uint8_t> app = pe::testing::MinimalImage().Build();
  const fs::path loader = dir / "loader.efi", image = dir / "served" / "disk.img";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before mcopy reads it.
  std::ofstream(loader, std::ios::binary)
      .write(reinterpret_cast<const char*>(app.data()), static_cast<std::streamsize>(app.size()));
  // The 65536 are KiB, so the image has 131072 sectors of 512 bytes. With one sector per cluster
  // that stays above the 65525 clusters FAT32 needs; two per cluster would fall below it.
  const std::string make = "PATH=$PATH:/usr/sbin:/sbin; mkfs.fat -C -F 32 -s 1 '" + image.string() +
                           "' 65536 >/dev/null 2>&1 && mmd -i '" + image.string() + "' ::/EFI ::/EFI/BOOT && mcopy -i '" +
                           image.string() + "' '" + loader.string() + "' ::/EFI/BOOT/BOOTX64.EFI";
  if (std::system(make.c_str()) != 0) {
    std::printf("boot_download: mkfs.fat or mtools missing: run tools/deps\n");
    fs::remove_all(dir);
    return 1;
  }
  emu::testing::HttpServer server((dir / "served").string());
  if (server.Port() == 0) {
    std::printf("boot_download: python3 -m http.server did not start\n");
    fs::remove_all(dir);
    return 1;
  }

  emu::Boot(emu::MachineConfig{});
  UefiImageInit(emu::BenchImageHandle(), emu::SystemTable());
  emu::InstallPlatformProtocols();
  emu::InstallHiiServices();
  emu::InstallFatDriver();
  emu::InstallPartitionDriver();
  EFI_HANDLE driver = nullptr;
  if (emu::LoadImageFromHostFile(FW_IMAGE_DIR "/MemDiskDriver.so", emu::BenchImageHandle(), &driver) != EFI_SUCCESS ||
      emu::BootServices()->StartImage(driver, nullptr, nullptr) != EFI_SUCCESS) {
    std::printf("boot_download: MemDiskDriver did not start\n");
    return 1;
  }
  emu::NetworkBootConfig config;
  config.uri = server.Url("disk.img");
  emu::AddNetworkBoot(config);

  // A URI node without an address, then the end node. The address to fetch is the one in the
  // network boot's configuration.
  const uint8_t uri[] = {3, 24, 4, 0, 0x7F, 0xFF, 4, 0};
  int wrong = 0;
  const int repeats = bench::Quick() ? 1 : 3;
  double ours = bench::BestSeconds(
      [&] {
        LoadOptionRecord r = {};
        LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Net",
                       reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(uri), nullptr, 0);
        BootLoadOption(&r);
        // A run counts as wrong when the status is not the value the application returns, or when
        // the downloaded RAM disk is still there after the boot.
        wrong += r.Status != static_cast<EFI_STATUS>(pe::testing::kMinimalValue) || DownloadedRamDiskCount() != 0;
        // The exit data comes from the started image and is left to the caller to free.
        if (r.ExitData != nullptr) emu::BootServices()->FreePool(r.ExitData);
        LoadOptionFree(&r);
      },
      repeats);
  const std::string curl = "curl -sf -o /dev/null '" + server.Url("disk.img") + "'";
  // With -f curl turns an HTTP error into a non-zero exit code, so a failed fetch counts as wrong.
  double peer = bench::BestSeconds([&] { wrong += std::system(curl.c_str()) != 0; }, repeats);
  emu::RemoveNetworkBoots();
  emu::ShutdownStorage();
  emu::Shutdown();
  const int downloads = server.Downloads("disk.img");
  fs::remove_all(dir);
  bench::Report("boot_download", ours, peer);
  // Each boot and each fetch may download the file once: three repeats make six. A boot that
  // fetched the image twice would show up here.
  if (wrong != 0 || downloads != 2 * repeats) {
    std::printf("boot_download: %d wrong results, %d downloads for %d boots and %d fetches\n", wrong, downloads,
                repeats, repeats);
    return 1;
  }
  return 0;
}
