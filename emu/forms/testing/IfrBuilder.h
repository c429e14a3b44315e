// Form packages built opcode by opcode, for the reader's and the browser's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uefi/Hii.h"

namespace emu::forms::testing {

// Collects form opcodes in call order as raw bytes and can wrap them in a form package. Each
// statement method lays out its payload in little-endian order and passes it to Op, which appends
// header and payload to the shared buffer and returns the builder for chaining. An opcode added
// with scope set stays open until the caller adds the matching End; the builder keeps no count of
// open scopes. Package copies the buffer, so building can go on afterwards.
class IfrBuilder {
 public:
  using Bytes = std::vector<uint8_t>;

  // A raw opcode: the header is computed from the payload.
  IfrBuilder& Op(uint8_t op, bool scope, const Bytes& payload = {}) {
    b_.push_back(op);
    // The low seven bits hold the opcode's length with its two header bytes, bit 7 the scope. A
    // form set's 21-byte payload gives 23, or 0x17, and 0x97 with scope. A payload over 125 bytes
    // would run into the scope bit.
    b_.push_back(uint8_t((payload.size() + 2) | (scope ? 0x80 : 0)));
    b_.insert(b_.end(), payload.begin(), payload.end());
    return *this;
  }
  IfrBuilder& End() { return Op(EFI_IFR_END_OP, false); }

  IfrBuilder& FormSet(const EFI_GUID& guid, uint16_t title, uint16_t help = 0) {
    Bytes p = Guid(guid);
    Add16(p, title);
    Add16(p, help);
    p.push_back(0);
    return Op(EFI_IFR_FORM_SET_OP, true, p);
  }
  IfrBuilder& Form(uint16_t id, uint16_t title) { return Op(EFI_IFR_FORM_OP, true, Le(id, title)); }
  IfrBuilder& VarStore(const EFI_GUID& guid, uint16_t id, uint16_t size, const std::string& name) {
    Bytes p = Guid(guid);
    Add16(p, id);
    Add16(p, size);
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return Op(EFI_IFR_VARSTORE_OP, false, p);
  }
  IfrBuilder& DefaultStore(uint16_t name, uint16_t id) { return Op(EFI_IFR_DEFAULTSTORE_OP, false, Le(name, id)); }
  IfrBuilder& Subtitle(uint16_t prompt, bool scope = false) {
    Bytes p = Le(prompt, 0);
    p.push_back(0);
    return Op(EFI_IFR_SUBTITLE_OP, scope, p);
  }
  IfrBuilder& Text(uint16_t prompt, uint16_t two) { return Op(EFI_IFR_TEXT_OP, false, Le(prompt, 0, two)); }
  IfrBuilder& Checkbox(uint16_t qid, uint16_t prompt, uint16_t store, uint16_t offset, uint8_t flags,
                       uint8_t qflags = 0, bool scope = false) {
    Bytes p = Question(prompt, qid, store, offset, qflags);
    p.push_back(flags);
    return Op(EFI_IFR_CHECKBOX_OP, scope, p);
  }
  // Numeric and one-of questions of 1, 2, 4 or 8 bytes.
  IfrBuilder& Numeric(uint8_t op, uint16_t qid, uint16_t prompt, uint16_t store, uint16_t offset, uint8_t width,
                      uint64_t min, uint64_t max, uint64_t step, uint8_t qflags = 0, bool scope = false) {
    Bytes p = Question(prompt, qid, store, offset, qflags);
    // The low flag bits give the width of the three limits that follow; any width other than 1, 2
    // or 4 is encoded as 8 bytes.
    p.push_back(uint8_t(width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
    for (uint64_t v : {min, max, step})
      for (uint8_t i = 0; i < width; ++i) p.push_back(uint8_t(v >> (8 * i)));
    return Op(op, scope, p);
  }
  IfrBuilder& Option(uint16_t text, uint8_t flags, uint8_t value) {
    Bytes p = Le(text);
    p.insert(p.end(), {flags, EFI_IFR_TYPE_NUM_SIZE_8, value});
    return Op(EFI_IFR_ONE_OF_OPTION_OP, false, p);
  }
  IfrBuilder& String(uint16_t qid, uint16_t prompt, uint16_t store, uint16_t offset, uint8_t minSize, uint8_t maxSize) {
    Bytes p = Question(prompt, qid, store, offset, 0);
    p.insert(p.end(), {minSize, maxSize, 0});
    return Op(EFI_IFR_STRING_OP, false, p);
  }
  IfrBuilder& Default8(uint16_t id, uint8_t value) {
    Bytes p = Le(id);
    p.insert(p.end(), {EFI_IFR_TYPE_NUM_SIZE_8, value});
    return Op(EFI_IFR_DEFAULT_OP, false, p);
  }
  // Opens the scope; the expression must come next, then the statements it governs, then End.
  IfrBuilder& Condition(uint8_t op) { return Op(op, true); }
  IfrBuilder& EqIdVal(uint16_t qid, uint16_t value) { return Op(EFI_IFR_EQ_ID_VAL_OP, false, Le(qid, value)); }

  const Bytes& Opcodes() const { return b_; }
  // The opcodes behind a form package header.
  Bytes Package() const {
    Bytes p;
    // The length includes the 4-byte header itself and is stored in 24 bits: 300 opcode bytes give
    // 304, stored as 30 01 00.
    const uint32_t len = uint32_t(b_.size() + 4);
    p.insert(p.end(), {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), EFI_HII_PACKAGE_FORMS});
    p.insert(p.end(), b_.begin(), b_.end());
    return p;
  }

  static Bytes Guid(const EFI_GUID& g) {
    Bytes p(16);
    std::memcpy(p.data(), &g, 16);
    return p;
  }
  static void Add16(Bytes& p, uint16_t v) { p.insert(p.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  // The fold appends left to right, each value cut to 16 bits: Le(0x1002, 50) gives 02 10 32 00.
  template <class... T>
  static Bytes Le(T... v) {
    Bytes p;
    (Add16(p, uint16_t(v)), ...);
    return p;
  }
  // Takes the prompt before the question id, as the stream has them, while the public methods take
  // the id first. The 0 is the help string.
  static Bytes Question(uint16_t prompt, uint16_t qid, uint16_t store, uint16_t offset, uint8_t qflags) {
    Bytes p = Le(prompt, 0, qid, store, offset);
    p.push_back(qflags);
    return p;
  }

 private:
  Bytes b_;
};

}  // namespace emu::forms::testing
