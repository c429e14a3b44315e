// A checked view of bytes: every read is bounded by the view, and a read outside it gives zero
// (callers check Has first where zero is a valid value). Little-endian reads for the firmware
// formats, big-endian reads for network byte order. No alignment is assumed.
#pragma once

#include "uefi/Base.h"

namespace formats {

class ByteView {
 public:
  constexpr ByteView() = default;
  ByteView(const VOID* Data, UINT64 Size) : data_(static_cast<const UINT8*>(Data)), size_(Data ? Size : 0) {}

  const UINT8* Data() const { return data_; }
  UINT64 Size() const { return size_; }
  BOOLEAN Has(UINT64 Offset, UINT64 Length) const { return Offset <= size_ && Length <= size_ - Offset; }

  // The bytes [Offset, Offset + Length), or an empty view when they are not all inside.
  ByteView Sub(UINT64 Offset, UINT64 Length) const {
    return Has(Offset, Length) ? ByteView(data_ + Offset, Length) : ByteView();
  }
  ByteView From(UINT64 Offset) const { return Offset <= size_ ? ByteView(data_ + Offset, size_ - Offset) : ByteView(); }
  const UINT8* At(UINT64 Offset) const { return Offset < size_ ? data_ + Offset : nullptr; }

  UINT8 U8(UINT64 Offset) const { return Offset < size_ ? data_[Offset] : 0; }
  UINT16 U16(UINT64 Offset) const { return Has(Offset, 2) ? UINT16(data_[Offset] | data_[Offset + 1] << 8) : 0; }
  UINT32 U24(UINT64 Offset) const {
    return Has(Offset, 3) ? UINT32(data_[Offset]) | UINT32(data_[Offset + 1]) << 8 | UINT32(data_[Offset + 2]) << 16 : 0;
  }
  UINT32 U32(UINT64 Offset) const { return Has(Offset, 4) ? UINT32(U16(Offset)) | UINT32(U16(Offset + 2)) << 16 : 0; }
  UINT64 U64(UINT64 Offset) const { return Has(Offset, 8) ? UINT64(U32(Offset)) | UINT64(U32(Offset + 4)) << 32 : 0; }
  UINT16 Be16(UINT64 Offset) const { return Has(Offset, 2) ? UINT16(data_[Offset] << 8 | data_[Offset + 1]) : 0; }
  UINT32 Be32(UINT64 Offset) const { return Has(Offset, 4) ? UINT32(Be16(Offset)) << 16 | Be16(Offset + 2) : 0; }

  // Copies Length bytes out; FALSE (nothing copied) when they are not all inside.
  BOOLEAN Copy(UINT64 Offset, VOID* Out, UINT64 Length) const {
    if (!Has(Offset, Length)) return FALSE;
    auto* out = static_cast<UINT8*>(Out);
    for (UINT64 i = 0; i < Length; ++i) out[i] = data_[Offset + i];
    return TRUE;
  }
  template <class T>
  BOOLEAN Read(UINT64 Offset, T* Out) const {
    return Copy(Offset, Out, sizeof(T));
  }
  BOOLEAN Equals(UINT64 Offset, const VOID* Bytes, UINT64 Length) const {
    if (!Has(Offset, Length)) return FALSE;
    auto* b = static_cast<const UINT8*>(Bytes);
    for (UINT64 i = 0; i < Length; ++i)
      if (data_[Offset + i] != b[i]) return FALSE;
    return TRUE;
  }

 private:
  const UINT8* data_ = nullptr;
  UINT64 size_ = 0;
};

// Stores of the same widths, for the few writers (relocation, checksums, headers built in place).
inline VOID Put16(UINT8* P, UINT16 V) {
  P[0] = UINT8(V);
  P[1] = UINT8(V >> 8);
}
inline VOID Put32(UINT8* P, UINT32 V) {
  Put16(P, UINT16(V));
  Put16(P + 2, UINT16(V >> 16));
}
inline VOID Put64(UINT8* P, UINT64 V) {
  Put32(P, UINT32(V));
  Put32(P + 4, UINT32(V >> 32));
}
inline UINT16 Get16(const UINT8* P) { return UINT16(P[0] | P[1] << 8); }
inline UINT32 Get32(const UINT8* P) { return UINT32(Get16(P)) | UINT32(Get16(P + 2)) << 16; }
inline UINT64 Get64(const UINT8* P) { return UINT64(Get32(P)) | UINT64(Get32(P + 4)) << 32; }
inline VOID PutBe16(UINT8* P, UINT16 V) {
  P[0] = UINT8(V >> 8);
  P[1] = UINT8(V);
}
inline UINT16 GetBe16(const UINT8* P) { return UINT16(P[0] << 8 | P[1]); }
inline VOID PutBe32(UINT8* P, UINT32 V) {
  PutBe16(P, UINT16(V >> 16));
  PutBe16(P + 2, UINT16(V));
}
inline UINT32 GetBe32(const UINT8* P) { return UINT32(GetBe16(P)) << 16 | GetBe16(P + 2); }

}  // namespace formats
