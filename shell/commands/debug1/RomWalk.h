// The walk over the images of a PCI option ROM file: one checked view of each image's headers.
#pragma once

#include "uefi/Base.h"

struct RomImageInfo {
  UINTN Length;        // bytes to the next image
  BOOLEAN Last;        // the indicator's last-image bit
  BOOLEAN Efi;         // an EFI driver image this machine can load
  UINT16 Compression;  // 0 stored, 1 compressed
  const UINT8* Image;  // the EFI image inside the file, when Efi
  UINTN ImageSize;
};

enum RomStep : UINT32 {
  RomImageOk,
  RomCorrupt,    // no 0xAA55 signature: said so, and the walk ends
  RomMalformed,  // a bad PCI data structure or length: the walk ends quietly
};

// The image at Offset of a file of Size bytes; every field read lies inside the file, and a
// RomImageOk image has a length of at least one block that fits in the file.
RomStep RomImageAt(const UINT8* File, UINTN Size, UINTN Offset, RomImageInfo* Info);
