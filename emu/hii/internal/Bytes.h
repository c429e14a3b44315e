// Little-endian reads through a bounds-checked cursor, and writes into growing buffers. Every
// length that comes from a package is checked here before anything indexes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu::hii {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool U8(uint8_t* v) { return Read(v, 1); }
  bool U16(uint16_t* v) { return Read(v, 2); }
  bool U32(uint32_t* v) { return Read(v, 4); }
  bool Skip(size_t n) {
    if (!Has(pos_, n)) return false;
    pos_ += n;
    return true;
  }

  size_t Pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos; }  // past the end is allowed: the next read fails
  size_t Size() const { return size_; }
  const uint8_t* Data() const { return data_; }
  bool Has(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }
  Reader Sub(size_t offset, size_t length) const { return Reader(data_ + offset, length); }  // after Has

 private:
  template <class T>
  bool Read(T* v, size_t n) {
    if (!Has(pos_, n)) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x |= uint64_t(data_[pos_ + i]) << (8 * i);
    *v = T(x);
    pos_ += n;
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

inline uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}
inline void Patch16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Patch32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Patch16(b, at, uint16_t(v));
  Patch16(b, at + 2, uint16_t(v >> 16));
}

}  // namespace emu::hii
