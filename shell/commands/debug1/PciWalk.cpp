// The checked walks over a function's configuration space, free of output.
#include "shell/commands/debug1/Pci.h"

// Reads configuration space through bounds checks and follows its two capability chains: the
// standard one by byte pointers, the extended one by header links read through PciConfigGet. Both
// walks return 0 when a chain ends or breaks. The caller keeps Seen, one bit per dword from 0x100
// (120 bytes), across the calls of one walk.
BOOLEAN PciConfigGet(const PciConfigView& View, UINTN Offset, UINTN Width, UINT32* Value) {
  *Value = 0;
  if (Width == 0 || Width > 4 || Offset > 0x1000 || Width > 0x1000 - Offset) return FALSE;
  for (UINTN i = 0; i < Width; ++i) {
    const UINTN at = Offset + i;
    UINT8 b;
    if (at < 0x100)
      b = View.Base[at];
    else if (View.Extended != nullptr)
      b = View.Extended[at - 0x100];
    else
      return FALSE;
    *Value |= UINT32(b) << (8 * i);
  }
  return TRUE;
}

UINT8 PciFindExpressCapability(const UINT8* Config) {
  const UINT16 status = UINT16(Config[6] | (Config[7] << 8));
  if ((status & 0x10) == 0) return 0;
  const UINT8 type = Config[0x0E] & 0x7F;
  UINT8 at;
  if (type == 0 || type == 1)
    at = Config[0x34];
  else if (type == 2)
    at = Config[0x14];
  else
    return 0;
  // 48 is (0x100 - 0x40) / 4, the number of aligned slots, so a looping chain ends too.
  for (UINTN steps = 0; steps < 48; ++steps) {
    if (at < 0x40 || (at & 3) != 0) return 0;
    if (Config[at] == 0x10) return at;
    const UINT8 next = Config[at + 1];
    if (next == at) return 0;
    at = next;
  }
  return 0;
}

UINTN PciNextExtended(const PciConfigView& View, UINTN Offset, UINT8* Seen) {
  UINT32 header = 0;
  if (!PciConfigGet(View, Offset, 4, &header)) return 0;
  const UINTN next = header >> 20;
  if (next < 0x100 || (next & 3) != 0 || next > 0xFFC) return 0;
  const UINTN index = (next - 0x100) / 4;
  // A header met before means a loop; 0x104 is index 1, so byte 0, bit 1.
  if (Seen[index / 8] & (1u << (index % 8))) return 0;
  Seen[index / 8] |= UINT8(1u << (index % 8));
  return next;
}

