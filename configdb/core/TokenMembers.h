// The get and set members of the token PPIs and protocols: the same in both stages, built over
// the stage's own primitives. Stage provides, as static members:
//   UINT64 GetValue(UINTN Token, UINTN Width);   VOID* GetPointer(UINTN Token);
//   UINTN GetSize(UINTN Token);                   UINTN MapSpaceToken(const EFI_GUID*, UINTN);
//   EFI_STATUS SetValue(UINTN Token, VOID* Data, UINTN* Size, BOOLEAN IsPtr);
//   EFI_STATUS SetInSpace(const EFI_GUID* Space, UINTN Number, VOID* Data, UINTN* Size, BOOLEAN IsPtr);
#pragma once

#include "uefi/Base.h"

template <class Stage>
struct TokenMembers {
  static UINT8 EFIAPI Get8(UINTN T) { return static_cast<UINT8>(Stage::GetValue(T, 1)); }
  static UINT16 EFIAPI Get16(UINTN T) { return static_cast<UINT16>(Stage::GetValue(T, 2)); }
  static UINT32 EFIAPI Get32(UINTN T) { return static_cast<UINT32>(Stage::GetValue(T, 4)); }
  static UINT64 EFIAPI Get64(UINTN T) { return Stage::GetValue(T, 8); }
  static VOID* EFIAPI GetPtr(UINTN T) { return Stage::GetPointer(T); }
  static BOOLEAN EFIAPI GetBool(UINTN T) { return Stage::GetValue(T, 1) != 0; }
  static UINTN EFIAPI GetSize(UINTN T) { return Stage::GetSize(T); }

  static UINT8 EFIAPI Get8S(const EFI_GUID* G, UINTN N) { return Get8(Stage::MapSpaceToken(G, N)); }
  static UINT16 EFIAPI Get16S(const EFI_GUID* G, UINTN N) { return Get16(Stage::MapSpaceToken(G, N)); }
  static UINT32 EFIAPI Get32S(const EFI_GUID* G, UINTN N) { return Get32(Stage::MapSpaceToken(G, N)); }
  static UINT64 EFIAPI Get64S(const EFI_GUID* G, UINTN N) { return Get64(Stage::MapSpaceToken(G, N)); }
  static VOID* EFIAPI GetPtrS(const EFI_GUID* G, UINTN N) { return GetPtr(Stage::MapSpaceToken(G, N)); }
  static BOOLEAN EFIAPI GetBoolS(const EFI_GUID* G, UINTN N) { return GetBool(Stage::MapSpaceToken(G, N)); }
  static UINTN EFIAPI GetSizeS(const EFI_GUID* G, UINTN N) { return GetSize(Stage::MapSpaceToken(G, N)); }

  static EFI_STATUS EFIAPI Set8(UINTN T, UINT8 V) { return SetFixed(T, V); }
  static EFI_STATUS EFIAPI Set16(UINTN T, UINT16 V) { return SetFixed(T, V); }
  static EFI_STATUS EFIAPI Set32(UINTN T, UINT32 V) { return SetFixed(T, V); }
  static EFI_STATUS EFIAPI Set64(UINTN T, UINT64 V) { return SetFixed(T, V); }
  static EFI_STATUS EFIAPI SetPtr(UINTN T, UINTN* Size, VOID* Buffer) { return Stage::SetValue(T, Buffer, Size, TRUE); }
  static EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN V) { return SetFixed<UINT8>(T, V ? 1 : 0); }

  static EFI_STATUS EFIAPI Set8S(const EFI_GUID* G, UINTN N, UINT8 V) { return SetFixedInSpace(G, N, V); }
  static EFI_STATUS EFIAPI Set16S(const EFI_GUID* G, UINTN N, UINT16 V) { return SetFixedInSpace(G, N, V); }
  static EFI_STATUS EFIAPI Set32S(const EFI_GUID* G, UINTN N, UINT32 V) { return SetFixedInSpace(G, N, V); }
  static EFI_STATUS EFIAPI Set64S(const EFI_GUID* G, UINTN N, UINT64 V) { return SetFixedInSpace(G, N, V); }
  static EFI_STATUS EFIAPI SetPtrS(const EFI_GUID* G, UINTN N, UINTN* Size, VOID* Buffer) {
    return Stage::SetInSpace(G, N, Buffer, Size, TRUE);
  }
  static EFI_STATUS EFIAPI SetBoolS(const EFI_GUID* G, UINTN N, BOOLEAN V) { return SetFixedInSpace<UINT8>(G, N, V ? 1 : 0); }

 private:
  template <class T>
  static EFI_STATUS SetFixed(UINTN Token, T Value) {
    UINTN Size = sizeof(T);
    return Stage::SetValue(Token, &Value, &Size, FALSE);
  }
  template <class T>
  static EFI_STATUS SetFixedInSpace(const EFI_GUID* Space, UINTN Number, T Value) {
    UINTN Size = sizeof(T);
    return Stage::SetInSpace(Space, Number, &Value, &Size, FALSE);
  }
};
