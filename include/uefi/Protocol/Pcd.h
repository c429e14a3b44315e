// The PI configuration-token interfaces (PI specification, volume 3): EFI_PCD_PROTOCOL and
// EFI_PEI_PCD_PPI (one member table), EFI_GET_PCD_INFO_PROTOCOL and EFI_GET_PCD_INFO_PPI.
#pragma once

#include "uefi/Base.h"

using EFI_PCD_PROTOCOL_CALLBACK = VOID(EFIAPI*)(const EFI_GUID* Guid, UINTN CallBackToken, VOID* TokenData,
                                                UINTN TokenDataSize);

// None of these calls takes a This pointer, so the table can be copied or called through without
// an instance. A token is identified by the Guid and TokenNumber pair, and the accessor must match
// the token's declared size.
struct EFI_PCD_PROTOCOL {
  VOID(EFIAPI* SetSku)(UINTN SkuId);
  UINT8(EFIAPI* Get8)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT16(EFIAPI* Get16)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT32(EFIAPI* Get32)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINT64(EFIAPI* Get64)(const EFI_GUID* Guid, UINTN TokenNumber);
  // Returns the address of the data with no length; GetSize for the same token gives the byte
  // count.
  VOID*(EFIAPI* GetPtr)(const EFI_GUID* Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBool)(const EFI_GUID* Guid, UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI* Set8)(const EFI_GUID* Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16)(const EFI_GUID* Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32)(const EFI_GUID* Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64)(const EFI_GUID* Guid, UINTN TokenNumber, UINT64 Value);
  // SizeOfValue is a pointer because it is read and written: when the size is too large, the
  // permitted maximum comes back through it.
  EFI_STATUS(EFIAPI* SetPtr)(const EFI_GUID* Guid, UINTN TokenNumber, UINTN* SizeOfValue, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBool)(const EFI_GUID* Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI* CallbackOnSet)(const EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI* CancelCallback)(const EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  // Enumeration keeps its place in the caller's TokenNumber: start with 0 and pass back the value
  // received.
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID* Guid, UINTN* TokenNumber);
  EFI_STATUS(EFIAPI* GetNextTokenSpace)(const EFI_GUID** Guid);
};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);

// Adds no members, so the layout stays that of the base, yet it is a distinct type that
// EFI_GUID_OF can pair with a different GUID.
struct EFI_PEI_PCD_PPI : EFI_PCD_PROTOCOL {};

using EFI_PCD_TYPE = UINT32;
// These are type codes, not sizes. 8 << code gives the bit width for codes 0 to 3 (code 2 gives
// 32), but not for BOOL or PTR.
inline constexpr EFI_PCD_TYPE EFI_PCD_TYPE_8 = 0;
inline constexpr EFI_PCD_TYPE EFI_PCD_TYPE_16 = 1;
inline constexpr EFI_PCD_TYPE EFI_PCD_TYPE_32 = 2;
inline constexpr EFI_PCD_TYPE EFI_PCD_TYPE_64 = 3;
inline constexpr EFI_PCD_TYPE EFI_PCD_TYPE_BOOL = 4;
inline constexpr EFI_PCD_TYPE EFI_PCD_TYPE_PTR = 5;

struct EFI_PCD_INFO {
  EFI_PCD_TYPE PcdType;
  UINTN PcdSize;
  CHAR8* PcdName;  // pool string for the caller, or NULL
};
// The 4-byte PcdType is followed by 4 padding bytes, so PcdSize starts at 8 and PcdName at 16, 24
// bytes in total.
static_assert(sizeof(EFI_PCD_INFO) == 24);

struct EFI_GET_PCD_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInfo)(const EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_INFO* PcdInfo);
  UINTN(EFIAPI* GetSku)();
};
static_assert(sizeof(EFI_GET_PCD_INFO_PROTOCOL) == 16);

struct EFI_GET_PCD_INFO_PPI : EFI_GET_PCD_INFO_PROTOCOL {};

inline constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID = {0x13a3f0f6, 0x264a, 0x3ef0, {0xf2, 0xe0, 0xde, 0xc5, 0x12, 0x34, 0x2f, 0x34}};
inline constexpr EFI_GUID EFI_PEI_PCD_PPI_GUID = {0x01f34d25, 0x4de2, 0x23ad, {0x3f, 0xf3, 0x36, 0x35, 0x3f, 0xf3, 0x23, 0xf1}};
inline constexpr EFI_GUID EFI_GET_PCD_INFO_PROTOCOL_GUID = {0xfd0f4478, 0x0efd, 0x461d, {0xba, 0x2d, 0xe5, 0x8c, 0x45, 0xfd, 0x5f, 0x5e}};
inline constexpr EFI_GUID EFI_GET_PCD_INFO_PPI_GUID = {0xa60c6b59, 0xe459, 0x425d, {0x9c, 0x69, 0x0b, 0xcc, 0x9c, 0xb2, 0x7d, 0x81}};
EFI_GUID_OF(EFI_PCD_PROTOCOL, EFI_PCD_PROTOCOL_GUID);
EFI_GUID_OF(EFI_PEI_PCD_PPI, EFI_PEI_PCD_PPI_GUID);
EFI_GUID_OF(EFI_GET_PCD_INFO_PROTOCOL, EFI_GET_PCD_INFO_PROTOCOL_GUID);
EFI_GUID_OF(EFI_GET_PCD_INFO_PPI, EFI_GET_PCD_INFO_PPI_GUID);
