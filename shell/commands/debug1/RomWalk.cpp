// The checked walk over the images of an option ROM file.
#include "shell/commands/debug1/RomWalk.h"

namespace {

// Checks one option ROM image per call: signature, PCIR structure, length, then the EFI fields.
// The caller steps by Length until Last or a status other than RomImageOk. U16 reads single bytes,
// so odd addresses work.
UINT16 U16(const UINT8* P) { return UINT16(P[0] | (P[1] << 8)); }

}  // namespace

RomStep RomImageAt(const UINT8* File, UINTN Size, UINTN Offset, RomImageInfo* Info) {
  *Info = {};
  if (Offset >= Size) return RomMalformed;
  const UINT8* h = File + Offset;
  const UINTN left = Size - Offset;
  if (left < 0x1A || U16(h) != 0xAA55) return RomCorrupt;
  const UINTN pcir = U16(h + 0x18);
  // These 24 bytes cover the reads below, which reach p + 0x15.
  if (pcir == 0 || (pcir & 3) != 0 || pcir + 24 > left) return RomMalformed;
  const UINT8* p = h + pcir;
  if (p[0] != 'P' || p[1] != 'C' || p[2] != 'I' || p[3] != 'R') return RomMalformed;
  Info->Length = UINTN(U16(p + 0x10)) * 512;
  // An image of length 0 would never move the walk on.
  if (Info->Length == 0 || Info->Length > left) return RomMalformed;
  Info->Last = (p[0x15] & 0x80) != 0;
  const UINTN initSize = UINTN(U16(h + 2)) * 512, efiOffset = U16(h + 0x16);
  const UINT16 signature = U16(h + 4), subsystem = U16(h + 8);
  Info->Compression = U16(h + 0x0C);
  Info->Efi = p[0x14] == 3 && signature == 0x0EF1 && (subsystem == 11 || subsystem == 12) &&
              initSize <= Info->Length && initSize > efiOffset && Info->Compression <= 1;
  // With 8 blocks and an offset of 0x40, ImageSize is 4096 - 64 = 4032; initSize > efiOffset keeps
  // it from wrapping.
  if (Info->Efi) {
    Info->Image = h + efiOffset;
    Info->ImageSize = initSize - efiOffset;
  }
  return RomImageOk;
}
