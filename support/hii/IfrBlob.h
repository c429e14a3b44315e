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
