// The capability walks of pci -i and the option ROM walk of loadpcirom over arbitrary bytes:
// each must end and stay inside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "shell/commands/debug1/Pci.h"
#include "shell/commands/debug1/RomWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 4 KiB (zero-filled when short) as a function's space, the bytes as a ROM file.
  std::vector<uint8_t> space(0x1000, 0);
  std::memcpy(space.data(), data, size < space.size() ? size : space.size());
  std::vector<uint8_t> base(space.begin(), space.begin() + 0x100), ext(space.begin() + 0x100, space.end());
  const UINT8 cap = PciFindExpressCapability(base.data());
  if (cap != 0 && (cap < 0x40 || base[cap] != 0x10)) __builtin_trap();
  const PciConfigView view = {base.data(), ext.data()};
  UINT8 seen[960 / 8] = {1};
  size_t headers = 0;
  for (UINTN at = 0x100; at != 0; at = PciNextExtended(view, at, seen))
    if (++headers > 960) __builtin_trap();
  UINT32 v = 0;
  for (UINTN at = 0xFF0; at <= 0x1000; ++at) PciConfigGet(view, at, 4, &v);

  std::vector<uint8_t> rom(data, data + size);
  UINTN offset = 0;
  for (size_t images = 0;; ++images) {
    if (images > size / 512 + 1) __builtin_trap();  // every image is at least a block long
    RomImageInfo info;
    if (RomImageAt(rom.data(), rom.size(), offset, &info) != RomImageOk) break;
    if (info.Efi && (info.Image < rom.data() || info.Image + info.ImageSize > rom.data() + rom.size())) __builtin_trap();
    if (info.Last) break;
    offset += info.Length;
    if (offset >= rom.size()) break;
  }
  return 0;
}
