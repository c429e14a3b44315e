// The text editor's reading of file bytes over arbitrary input: the characters split into
// lines must stay inside the text, and the lines with their own endings must give back the
// file's bytes exactly (what a save of an unchanged file writes).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shell/commands/debug1/editors/TextEditor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EditorBufferKind kind = kBufferNone;
  UINTN length = 0;
  if (TextDecode(data, size, &kind, &length) != EFI_SUCCESS) {
    if (!(size % 2 == 1 && size >= 3 && data[0] == 0xFF && data[1] == 0xFE)) __builtin_trap();
    return 0;
  }
  if (length > size) __builtin_trap();
  std::vector<CHAR16> text(length + 1);
  TextDecodeCopy(data, kind, length, text.data());
  std::vector<uint8_t> out;
  const bool wide = kind == kBufferUnicode;
  if (wide) out = {0xFF, 0xFE};
  auto put = [&](CHAR16 c) {
    out.push_back(uint8_t(c));
    if (wide) out.push_back(uint8_t(c >> 8));
  };
  TextSplit split{0, FALSE};
  UINTN start = 0, n = 0;
  TextLineEnd end = kLineEndNone;
  size_t lines = 0;
  while (TextSplitNext(text.data(), length, &split, &start, &n, &end)) {
    if (start > length || n > length - start || ++lines > length + 1) __builtin_trap();
    for (UINTN i = 0; i < n; ++i) put(text[start + i]);
    if (end == kLineEndLf) put(0x0A);
    if (end == kLineEndCr) put(0x0D);
    if (end == kLineEndCrLf) put(0x0D), put(0x0A);
    if (end == kLineEndLfCr) put(0x0A), put(0x0D);
    if (end != kLineEndNone && split.Done) __builtin_trap();  // the last line has no ending
  }
  if (lines == 0) __builtin_trap();
  if (out.size() != size || (size != 0 && std::vector<uint8_t>(data, data + size) != out)) __builtin_trap();
  return 0;
}
