// A form package's opcodes written at compile time, byte by byte in the order the IFR lays them
// out; a driver's form builder adds its own statements on top.
#pragma once

#include "support/hii/HiiLib.h"

template <UINTN Capacity>
struct IfrBlob {
  UINT8 Data[Capacity];
  UINTN Size;

  constexpr void U8(UINT8 v) { Data[Size++] = v; }
  constexpr void U16(UINT16 v) {
    U8(UINT8(v));
    U8(UINT8(v >> 8));
  }
  constexpr void U32(UINT32 v) {
    U16(UINT16(v));
    U16(UINT16(v >> 16));
  }
  constexpr void U64(UINT64 v) {
    U32(UINT32(v));
    U32(UINT32(v >> 32));
  }
  constexpr void Guid(const EFI_GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    for (UINT8 b : g.Data4) U8(b);
  }
  constexpr void Op(UINT8 OpCode, UINT8 Length, bool Scope) {
    U8(OpCode);
    U8(UINT8(Length | (Scope ? 0x80 : 0)));
  }
  constexpr void End() { Op(EFI_IFR_END_OP, 2, false); }

  // The blob starts with its own length and the package header: Begin leaves room for them,
  // Finish fills them in once every opcode is written.
  constexpr void Begin() { Size = 8; }
  constexpr void Finish() {
    const UINTN Whole = Size;
    Size = 0;
    U32(UINT32(Whole));
    U16(UINT16(Whole - 4));  // package length: 24 bits, then the type
    U8(0);
    U8(EFI_HII_PACKAGE_FORMS);
    Size = Whole;
  }
  // FORM_SET, opening its scope, without a class GUID or with the one given.
  constexpr void FormSet(const EFI_GUID& Id, EFI_STRING_ID Title, EFI_STRING_ID Help) {
    Op(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET), true);
    FormSetBody(Id, Title, Help, 0);
  }
  constexpr void FormSet(const EFI_GUID& Id, EFI_STRING_ID Title, EFI_STRING_ID Help, const EFI_GUID& Class) {
    Op(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID), true);
    FormSetBody(Id, Title, Help, 1);
    Guid(Class);
  }
  constexpr void FormSetBody(const EFI_GUID& Id, EFI_STRING_ID Title, EFI_STRING_ID Help, UINT8 Classes) {
    Guid(Id);
    U16(Title);
    U16(Help);
    U8(Classes);
  }
  constexpr void DefaultStore(EFI_STRING_ID Name, UINT16 Id) {
    Op(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), false);
    U16(Name);
    U16(Id);
  }
  // VARSTORE: GUID, id, size, the ASCII name with its terminator.
  template <UINTN N>
  constexpr void VarStore(const EFI_GUID& Store, UINT16 Id, UINT16 Bytes, const char (&Name)[N]) {
    Op(EFI_IFR_VARSTORE_OP, UINT8(2 + 16 + 2 + 2 + N), false);
    Guid(Store);
    U16(Id);
    U16(Bytes);
    for (char C : Name) U8(UINT8(C));
  }
  constexpr void Label(UINT16 Number) {
    Op(EFI_IFR_GUID_OP, sizeof(GuidLabelOpcode), false);
    Guid(IFR_EXTENSION_GUID);
    U8(kIfrExtendLabel);
    U16(Number);
  }
  // A question header without a variable store: the callback answers and acts on it.
  constexpr void Question(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID Id, UINT8 Flags) {
    U16(Prompt);
    U16(Help);
    U16(Id);
    U16(0);
    U16(0);
    U8(Flags);
  }
};
