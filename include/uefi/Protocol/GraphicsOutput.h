// EFI_GRAPHICS_OUTPUT_PROTOCOL (UEFI specification, section 12.9).
#pragma once

#include "uefi/Base.h"

// Describes display modes and the linear frame buffer. A caller tries mode numbers from 0 to
// MaxMode - 1 with QueryMode, picks one with SetMode, then reads Mode again, because the
// resolution, format and frame buffer may have changed.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  PixelBltOnly,
  PixelFormatMax
};

struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  // Holds meaning only when PixelFormat is PixelBitMask.
  EFI_PIXEL_BITMASK PixelInformation;
  // Can exceed HorizontalResolution, so rows are addressed with this value. With 4-byte pixels,
  // 1366 visible and 1376 per line, row 1 starts at 1376 * 4 = 5504.
  UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  // Not usable for direct drawing when the format is PixelBltOnly.
  UINT64 FrameBufferBase;  // EFI_PHYSICAL_ADDRESS
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // *Info is pool memory the caller frees.
  EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
  EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
  VOID* Blt;  // not called by this system
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
EFI_GUID_OF(EFI_GRAPHICS_OUTPUT_PROTOCOL, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
