// The SHA-256 Authenticode digest of a 256 MiB PE image next to sha256sum and pesign --hash of
// the same file, in the same run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "secureboot/crypto/HashAlgorithms.h"
#include "secureboot/keyenroll/ImageHash.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"

namespace fs = std::filesystem;

namespace {

// Copies the value in host byte order, so the image is a valid PE only on a little-endian host.
// memcpy also allows offsets that are not aligned, and the caller keeps them inside the vector.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A PE32+ image: headers in the first 0x400 bytes, two sections sharing the rest.
std::vector<uint8_t> MakeImage(size_t size) {
  std::vector<uint8_t> image(size);
  // The fixed seed gives the same image on each run, and random contents fill the sections.
  std::mt19937_64 rng(1);
  for (size_t i = 0x400; i + 8 <= size; i += 8) {
    const uint64_t r = rng();
    std::memcpy(&image[i], &r, 8);
  }
  std::memset(image.data(), 0, 0x400);
  image[0] = 'M', image[1] = 'Z';
  Put32(image, 0x3C, 0x80);
  std::memcpy(&image[0x80], "PE\0\0", 4);
  // With the PE header at 0x80, the optional header starts at 0x98 and the section table at 0x188.
  const size_t coff = 0x84, opt = coff + 20, sections = opt + 112 + 128;
  Put16(image, coff, 0x8664);
  Put16(image, coff + 2, 2);
  // Must equal 112 plus 8 bytes for each of the 16 directories declared below, or ReadPeImageInfo
  // refuses the image.
  Put16(image, coff + 16, 112 + 128);
  Put16(image, coff + 18, 0x22);  // executable, large-address aware
  Put16(image, opt, 0x20B);
  Put32(image, opt + 32, 0x1000);  // SectionAlignment
  Put32(image, opt + 36, 0x200);   // FileAlignment
  // The first half is rounded down to the 0x200 file alignment. For 256 MiB, raw is 0xFFFFC00 and
  // both sections get 0x7FFFE00 bytes, so they end exactly at the end of the file and nothing
  // trails.
  const uint32_t raw = uint32_t(size - 0x400), half = raw / 2 & ~0x1FFu;
  Put32(image, opt + 60, 0x400);                  // SizeOfHeaders
  Put16(image, opt + 68, 10);
  Put32(image, opt + 108, 16);
  const uint32_t at[2] = {0x400, 0x400 + half}, length[2] = {half, raw - half};
  auto pageUp = [](uint32_t v) { return (v + 0xFFFu) & ~0xFFFu; };
  // Virtual addresses advance by whole pages: a first section of 0x7FFFE00 bytes rounds up to
  // 0x8000000 and puts the second at 0x8001000.
  const uint32_t va[2] = {0x1000, 0x1000 + pageUp(length[0])};
  Put32(image, opt + 24, 0x40000000);                  // ImageBase
  Put32(image, opt + 56, va[1] + pageUp(length[1]));  // SizeOfImage
  for (int s = 0; s < 2; ++s) {
    const size_t h = sections + 40 * size_t(s);
    std::memcpy(&image[h], s ? ".data\0\0\0" : ".text\0\0\0", 8);
    Put32(image, h + 8, length[s]);
    Put32(image, h + 12, va[s]);
    Put32(image, h + 16, length[s]);
    Put32(image, h + 20, at[s]);
    Put32(image, h + 36, 0x60000020);  // code, readable, executable
  }
  return image;
}

// The time includes starting a shell and the program. A failing command is only reported on
// stderr, and its time is still returned.
double CommandSeconds(const std::string& command) {
  return bench::BestSeconds([&] {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  });
}

}  // namespace

int main() {
  const size_t size = bench::Quick() ? (32u << 20) : (256u << 20);
  // The process id keeps runs at the same time from sharing a file.
  const fs::path file = fs::temp_directory_path() / ("pe-digest-bench-" + std::to_string(getpid()) + ".efi");
  const std::vector<uint8_t> bytes = MakeImage(size);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  emu::Boot(emu::MachineConfig{});
  // The emulated machine must be up before the pool copy below is made.
  UefiImageInit(nullptr, emu::SystemTable());
  gImageHashState = {};
  gImageHashState.ImageBuffer = static_cast<UINT8*>(PoolDuplicate(bytes.size(), bytes.data()));
  gImageHashState.ImageSize = bytes.size();
  // The check must run before the timing, because the digest compares the header offset recorded
  // here.
  if (gImageHashState.ImageBuffer == nullptr || ReadPeImageInfo() != EFI_SUCCESS) return 1;
  BOOLEAN ok = TRUE;
  // One failed digest makes ok FALSE, which skips the remaining rounds and ends the program with 1
  // before anything is reported.
  const double ours = bench::BestSeconds([&] { ok = ok && ComputePeImageHash(kHashSha256); });
  // The buffer goes back to the pool while the emulated machine still runs.
  PoolFree(gImageHashState.ImageBuffer);
  gImageHashState = {};
  emu::Shutdown();
  if (!ok) return 1;

  const double sha256sum = CommandSeconds("sha256sum " + file.string());
  const double pesign = CommandSeconds("pesign --hash -i " + file.string());
  fs::remove(file);
  bench::Report("pe_digest_256MiB", ours, sha256sum);
  bench::Report("pe_digest_256MiB_vs_pesign", ours, pesign);
  return 0;
}
