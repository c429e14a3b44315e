// Text of single device-path nodes, both ways, and the bounded walk every path routine uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace emu::platform {

// Text written in place: a buffer on the stack holds the usual texts, the host heap takes longer
// ones. Writers ask for room once per piece and fill it, instead of growing a string per character.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() {
    if (data_ != local_) delete[] data_;
  }

  size_t size() const { return size_; }
  const char16_t* data() const { return data_; }
  std::u16string_view view() const { return {data_, size_}; }
  void clear() { size_ = 0; }
  void Truncate(size_t size) { size_ = size; }

  // Room for `n` more characters, which the caller writes.
  char16_t* Extend(size_t n) {
    if (cap_ - size_ < n) Grow(n);
    char16_t* at = data_ + size_;
    size_ += n;
    return at;
  }
  void push_back(char16_t c) {
    if (size_ == cap_) Grow(1);
    data_[size_++] = c;
  }
  void append(const char16_t* s, size_t n) { std::memcpy(Extend(n), s, n * sizeof(char16_t)); }

 private:
  void Grow(size_t n);

  char16_t local_[256];
  char16_t* data_ = local_;
  size_t size_ = 0;
  size_t cap_ = sizeof(local_) / sizeof(local_[0]);
};

// Size of the path at `path` including its end node, or 0 when a node is shorter than its
// header or the path runs past `limit` bytes without an end node.
size_t DevicePathSize(const uint8_t* path, size_t limit = SIZE_MAX);

// The text of one node of `length` bytes (length >= 4, the caller checked it). Text that is not
// display-only reads back to the same bytes: a node no named form can carry exactly is written
// as Path(type,subtype,hex).
std::u16string NodeToText(const uint8_t* node, size_t length, bool displayOnly, bool allowShortcuts);
// The same text, appended to `text`.
void NodeToText(const uint8_t* node, size_t length, bool displayOnly, bool allowShortcuts, TextBuffer* text);

// One node from its text; false for text that names no node or carries bad parameters.
bool TextToNode(std::u16string_view text, std::vector<uint8_t>* node);

// The text of a whole path bounded by `limit` bytes; false for a malformed path.
bool PathToText(const uint8_t* path, size_t limit, bool displayOnly, bool allowShortcuts, std::u16string* text);
// The same text in `text` (replacing what it held; on false what it holds is of no use).
bool PathToText(const uint8_t* path, size_t limit, bool displayOnly, bool allowShortcuts, TextBuffer* text);

// A whole path (end node included) from its text; false for bad text.
bool TextToPath(std::u16string_view text, std::vector<uint8_t>* path);

}  // namespace emu::platform
