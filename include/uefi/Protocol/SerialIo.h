// EFI_SERIAL_IO_PROTOCOL (UEFI, section 12.8).
#pragma once

#include "uefi/SystemTable.h"

// Describes a serial port as a function table plus a Mode record of its current settings. Callers
// change settings through SetAttributes and read them from Mode.
inline constexpr EFI_GUID EFI_SERIAL_IO_PROTOCOL_GUID = {0xbb25cf6f, 0xf1d4, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0xfd}};
inline constexpr UINT32 EFI_SERIAL_IO_PROTOCOL_REVISION = 0x00010000;

enum EFI_PARITY_TYPE : UINT32 { DefaultParity, NoParity, EvenParity, OddParity, MarkParity, SpaceParity };
// Values are codes, not counts: TwoStopBits is 3, because one and a half takes 2.
enum EFI_STOP_BITS_TYPE : UINT32 { DefaultStopBits, OneStopBit, OneFiveStopBits, TwoStopBits };

struct SERIAL_IO_MODE {
  UINT32 ControlMask;
  UINT32 Timeout;
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 DataBits;
  UINT32 Parity;
  UINT32 StopBits;
};
static_assert(offsetof(SERIAL_IO_MODE, BaudRate) == 8);
static_assert(sizeof(SERIAL_IO_MODE) == 32);

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_STATUS(EFIAPI* Reset)(EFI_SERIAL_IO_PROTOCOL* This);
  // ReceiveFifoDepth precedes Timeout here, the reverse of SERIAL_IO_MODE, and both are UINT32, so
  // swapped arguments compile silently.
  EFI_STATUS(EFIAPI* SetAttributes)(EFI_SERIAL_IO_PROTOCOL* This, UINT64 BaudRate, UINT32 ReceiveFifoDepth,
                                    UINT32 Timeout, EFI_PARITY_TYPE Parity, UINT8 DataBits,
                                    EFI_STOP_BITS_TYPE StopBits);
  EFI_STATUS(EFIAPI* SetControl)(EFI_SERIAL_IO_PROTOCOL* This, UINT32 Control);
  EFI_STATUS(EFIAPI* GetControl)(EFI_SERIAL_IO_PROTOCOL* This, UINT32* Control);
  // BufferSize carries the requested bytes in and the transferred bytes out, which matters after a
  // timeout.
  EFI_STATUS(EFIAPI* Write)(EFI_SERIAL_IO_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* Read)(EFI_SERIAL_IO_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  SERIAL_IO_MODE* Mode;
};
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Reset) == 8);
static_assert(offsetof(EFI_SERIAL_IO_PROTOCOL, Mode) == 56);
EFI_GUID_OF(EFI_SERIAL_IO_PROTOCOL, EFI_SERIAL_IO_PROTOCOL_GUID);
