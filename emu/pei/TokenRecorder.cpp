/*
 * Answers a PCD_TOKEN_PPI from a map of tokens and logs what the setters were asked to do. The
 * table's functions take a token number but no context pointer, so they find their object through
 * one file-wide pointer that the constructor sets and the destructor clears. Sized getters mask
 * the stored value in Get; setters go through Set, which either stores and logs a write or logs a
 * refusal. The recorder must outlive any call made through the installed table.
 */
#include "emu/pei/TokenRecorder.h"

#include <cassert>

namespace emu {

namespace {
TokenRecorder* gRecorder = nullptr;
}  // namespace

struct TokenRecorder::Members {
  static TokenRecorder& R() { return *gRecorder; }

  static UINT64 Get(UINTN Number, UINT32 Width) {
    auto it = R().tokens_.find(Number);
    if (it == R().tokens_.end()) return 0;
    // The narrower width wins: a 2-byte token holding 0xBEEF, read by Get32, gives 2 bytes and the
    // mask 0xFFFF.
    const UINT32 bytes = it->second.Width < Width ? it->second.Width : Width;
    // Eight bytes skip the mask, because shifting a 64-bit one by 64 is undefined.
    return bytes >= 8 ? it->second.Value : it->second.Value & ((UINT64(1) << (8 * bytes)) - 1);
  }
  static EFI_STATUS Set(UINTN Number, UINT32 Width, UINT64 Value) {
    auto it = R().tokens_.find(Number);
    if (it == R().tokens_.end()) {
      R().refused_.push_back({Number, Width, Value});
      return EFI_NOT_FOUND;
    }
    // The log entry keeps the caller's width, not the token's, so it shows what the module asked
    // for.
    if (it->second.Width != Width) {
      R().refused_.push_back({Number, Width, Value});
      return EFI_INVALID_PARAMETER;
    }
    it->second.Value = Value;
    R().writes_.push_back({Number, Width, Value});
    return EFI_SUCCESS;
  }

  static UINT8 EFIAPI Get8(UINTN N) { return UINT8(Get(N, 1)); }
  static UINT16 EFIAPI Get16(UINTN N) { return UINT16(Get(N, 2)); }
  static UINT32 EFIAPI Get32(UINTN N) { return UINT32(Get(N, 4)); }
  static UINT64 EFIAPI Get64(UINTN N) { return Get(N, 8); }
  static BOOLEAN EFIAPI GetBool(UINTN N) { return Get(N, 1) != 0 ? TRUE : FALSE; }
  static UINTN EFIAPI GetSize(UINTN N) {
    auto it = R().tokens_.find(N);
    return it == R().tokens_.end() ? 0 : it->second.Width;
  }
  static EFI_STATUS EFIAPI Set8(UINTN N, UINT8 V) { return Set(N, 1, V); }
  static EFI_STATUS EFIAPI Set16(UINTN N, UINT16 V) { return Set(N, 2, V); }
  static EFI_STATUS EFIAPI Set32(UINTN N, UINT32 V) { return Set(N, 4, V); }
  static EFI_STATUS EFIAPI Set64(UINTN N, UINT64 V) { return Set(N, 8, V); }
  static EFI_STATUS EFIAPI SetBool(UINTN N, BOOLEAN V) { return Set(N, 1, V != FALSE ? 1 : 0); }
};

TokenRecorder::TokenRecorder(std::map<UINTN, Token> Tokens) : tokens_(std::move(Tokens)) {
  assert(gRecorder == nullptr && "one TokenRecorder at a time");
  gRecorder = this;
  ppi_.Get8ByNumber = Members::Get8;
  ppi_.Get16ByNumber = Members::Get16;
  ppi_.Get32ByNumber = Members::Get32;
  ppi_.Get64ByNumber = Members::Get64;
  ppi_.GetBoolByNumber = Members::GetBool;
  ppi_.GetSizeByNumber = Members::GetSize;
  ppi_.Set8ByNumber = Members::Set8;
  ppi_.Set16ByNumber = Members::Set16;
  ppi_.Set32ByNumber = Members::Set32;
  ppi_.Set64ByNumber = Members::Set64;
  ppi_.SetBoolByNumber = Members::SetBool;
  // The descriptor and ppi_ are both members, so the pointers given to InstallPpi die with this
  // object.
  descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                 const_cast<EFI_GUID*>(&PCD_TOKEN_PPI_GUID), &ppi_};
}

TokenRecorder::~TokenRecorder() { gRecorder = nullptr; }

EFI_STATUS TokenRecorder::Install(PeiBench& Bench) {
  return Bench.Table()->InstallPpi(Bench.Services(), &descriptor_);
}

// Gives the whole stored value with no width mask; 0 can mean an unknown token as well as a zero
// one.
UINT64 TokenRecorder::Value(UINTN Number) const {
  auto it = tokens_.find(Number);
  return it == tokens_.end() ? 0 : it->second.Value;
}

}  // namespace emu
