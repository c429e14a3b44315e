// The configuration database's token interfaces: PCD_TOKEN_PROTOCOL for the driver stage and
// its pre-memory twin PCD_TOKEN_PPI. Both have the same 31 members in this order; the
// configuration-database service serves them, the support helpers only call slots 2, 3, 17,
// 18 and 20.
#pragma once

#include "uefi/Base.h"

using PCD_SET_CALLBACK = VOID(EFIAPI*)(const EFI_GUID* TokenSpace, UINTN TokenNumber, VOID* Data, UINTN DataSize);

// Callers reach a function by its position, so the order of members is the binary contract. Slots
// count from 0: SetSku is slot 0, at offset 0, and slot n lies at n * 8. Inserting, removing or
// moving a member would send calls to a different function with the wrong arguments.
struct PCD_TOKEN_PROTOCOL {
  VOID(EFIAPI* SetSku)(UINTN SkuId);

  // Slots 1 to 7 take a bare token number. The getters return the value itself and no status, so a
  // caller cannot tell a failure from a value.
  UINT8(EFIAPI* Get8ByNumber)(UINTN TokenNumber);
  UINT16(EFIAPI* Get16ByNumber)(UINTN TokenNumber);
  UINT32(EFIAPI* Get32ByNumber)(UINTN TokenNumber);
  UINT64(EFIAPI* Get64ByNumber)(UINTN TokenNumber);
  VOID*(EFIAPI* GetPtrByNumber)(UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBoolByNumber)(UINTN TokenNumber);
  UINTN(EFIAPI* GetSizeByNumber)(UINTN TokenNumber);

  // Slots 8 to 14 repeat the seven getters in the same order with a token space added, so each
  // lies 7 slots after its plain form.
  UINT8(EFIAPI* Get8InSpace)(const EFI_GUID* Space, UINTN TokenNumber);
  UINT16(EFIAPI* Get16InSpace)(const EFI_GUID* Space, UINTN TokenNumber);
  UINT32(EFIAPI* Get32InSpace)(const EFI_GUID* Space, UINTN TokenNumber);
  UINT64(EFIAPI* Get64InSpace)(const EFI_GUID* Space, UINTN TokenNumber);
  VOID*(EFIAPI* GetPtrInSpace)(const EFI_GUID* Space, UINTN TokenNumber);
  BOOLEAN(EFIAPI* GetBoolInSpace)(const EFI_GUID* Space, UINTN TokenNumber);
  UINTN(EFIAPI* GetSizeInSpace)(const EFI_GUID* Space, UINTN TokenNumber);

  // Slots 15 to 20: unlike the getters, the setters report a status.
  EFI_STATUS(EFIAPI* Set8ByNumber)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16ByNumber)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32ByNumber)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64ByNumber)(UINTN TokenNumber, UINT64 Value);
  // The size goes by pointer, so the service can write a size back to the caller.
  EFI_STATUS(EFIAPI* SetPtrByNumber)(UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBoolByNumber)(UINTN TokenNumber, BOOLEAN Value);

  // Slots 21 to 26 mirror slots 15 to 20, with the token space in front.
  EFI_STATUS(EFIAPI* Set8InSpace)(const EFI_GUID* Space, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI* Set16InSpace)(const EFI_GUID* Space, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI* Set32InSpace)(const EFI_GUID* Space, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI* Set64InSpace)(const EFI_GUID* Space, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI* SetPtrInSpace)(const EFI_GUID* Space, UINTN TokenNumber, UINTN* SizeOfBuffer, VOID* Buffer);
  EFI_STATUS(EFIAPI* SetBoolInSpace)(const EFI_GUID* Space, UINTN TokenNumber, BOOLEAN Value);

  // Cancelling takes the same three arguments as registering, so a caller must keep the callback
  // pointer it registered.
  EFI_STATUS(EFIAPI* CallbackOnSet)(const EFI_GUID* Space, UINTN TokenNumber, PCD_SET_CALLBACK Callback);
  EFI_STATUS(EFIAPI* CancelCallback)(const EFI_GUID* Space, UINTN TokenNumber, PCD_SET_CALLBACK Callback);
  // Both walkers take their position by pointer, so the service can replace it with the next one.
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID* Space, UINTN* TokenNumber);
  EFI_STATUS(EFIAPI* GetNextTokenSpace)(const EFI_GUID** Space);
};
// 31 members of 8 bytes make 248. The 8 is the size of a pointer, so this header compiles for
// 64-bit targets only.
static_assert(sizeof(PCD_TOKEN_PROTOCOL) == 31 * 8);
// The total size cannot reveal two swapped members, as all are equally wide; so the slots that the
// helpers call are also checked by offset.
static_assert(offsetof(PCD_TOKEN_PROTOCOL, Get16ByNumber) == 2 * 8);
static_assert(offsetof(PCD_TOKEN_PROTOCOL, Get32ByNumber) == 3 * 8);
static_assert(offsetof(PCD_TOKEN_PROTOCOL, Set32ByNumber) == 17 * 8);
static_assert(offsetof(PCD_TOKEN_PROTOCOL, Set64ByNumber) == 18 * 8);
static_assert(offsetof(PCD_TOKEN_PROTOCOL, SetBoolByNumber) == 20 * 8);
// The last slot starts at 240 and ends at 248, which ties the end of the table to the size above.
static_assert(offsetof(PCD_TOKEN_PROTOCOL, GetNextTokenSpace) == 30 * 8);

// The pre-memory PPI has the same member table; a type of its own keeps its GUID apart.
struct PCD_TOKEN_PPI : PCD_TOKEN_PROTOCOL {};
// The derived type must add no data and no virtual function, or its slots would no longer line up
// with the base.
static_assert(sizeof(PCD_TOKEN_PPI) == sizeof(PCD_TOKEN_PROTOCOL));

// A GUID is compared as a whole value, so a single changed digit makes the lookup miss the
// service.
inline constexpr EFI_GUID PCD_TOKEN_PROTOCOL_GUID = {0x11b34006, 0xd85b, 0x4d0a, {0xa2, 0x90, 0xd5, 0xa5, 0x71, 0x31, 0x0e, 0xf7}};
inline constexpr EFI_GUID PCD_TOKEN_PPI_GUID = {0x06e81c58, 0x4ad7, 0x44bc, {0x83, 0x90, 0xf1, 0x02, 0x65, 0xf7, 0x24, 0x80}};
EFI_GUID_OF(PCD_TOKEN_PROTOCOL, PCD_TOKEN_PROTOCOL_GUID);
EFI_GUID_OF(PCD_TOKEN_PPI, PCD_TOKEN_PPI_GUID);

// The info twins: type, size and name of a token, and the current SKU.
struct EFI_PCD_INFO;
// EFI_PCD_INFO is merely declared here: pointers to it can be passed on, but its fields cannot be
// read without its definition.
struct PCD_TOKEN_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInfoByNumber)(UINTN TokenNumber, EFI_PCD_INFO* Info);
  EFI_STATUS(EFIAPI* GetInfoInSpace)(const EFI_GUID* Space, UINTN TokenNumber, EFI_PCD_INFO* Info);
  UINTN(EFIAPI* GetSku)();
};
// Three pointers, 24 bytes; this too holds on 64-bit targets only.
static_assert(sizeof(PCD_TOKEN_INFO_PROTOCOL) == 3 * 8);
struct PCD_TOKEN_INFO_PPI : PCD_TOKEN_INFO_PROTOCOL {};

inline constexpr EFI_GUID PCD_TOKEN_INFO_PROTOCOL_GUID = {0x5be40f57, 0xfa68, 0x4610, {0xbb, 0xbf, 0xe9, 0xc5, 0xfc, 0xda, 0xd3, 0x65}};
inline constexpr EFI_GUID PCD_TOKEN_INFO_PPI_GUID = {0x4d8b155b, 0xc059, 0x4c8f, {0x89, 0x26, 0x06, 0xfd, 0x43, 0x31, 0xdb, 0x8a}};
EFI_GUID_OF(PCD_TOKEN_INFO_PROTOCOL, PCD_TOKEN_INFO_PROTOCOL_GUID);
EFI_GUID_OF(PCD_TOKEN_INFO_PPI, PCD_TOKEN_INFO_PPI_GUID);
