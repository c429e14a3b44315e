// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL and EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL over the node text
// forms: results are copied into pool memory the caller frees.
#include <cstring>
#include "emu/core/Machine.h"

#include "emu/platform/Platform.h"
#include "emu/platform/internal/NodeText.h"
#include "emu/platform/internal/Pool.h"

namespace emu {
namespace {

using Path = EFI_DEVICE_PATH_PROTOCOL;

// Copies the text into pool memory and adds the terminator, which the view's length does not
// count. Returns null when no memory can be had.
CHAR16* PoolText(std::u16string_view text) {
  const size_t size = (text.size() + 1) * sizeof(CHAR16);
  // A service runs inside the machine: its AllocatePool's body, no call through the table.
  void* buffer = nullptr;
  const EFI_STATUS s = ServicePoolAllocate(size, &buffer);
  // EFI_NOT_STARTED selects the platform's own pool instead; other errors end the conversion with
  // null.
  if (s == EFI_NOT_STARTED)
    buffer = platform::PoolAllocate(size);
  else if (EFI_ERROR(s))
    return nullptr;
  auto* out = static_cast<CHAR16*>(buffer);
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size() * sizeof(CHAR16));
  out[text.size()] = 0;
  return out;
}

// Copies the bytes as they are and adds no end node, so a whole path must already carry its own.
Path* PoolPath(const std::vector<uint8_t>& bytes) {
  void* out = platform::PoolAllocate(bytes.size());
  if (out) std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<Path*>(out);
}

// The text must be non-null and NUL-terminated; callers test for null first, in the same
// condition.
std::u16string_view TextOf(const CHAR16* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return {text, n};
}

CHAR16* EFIAPI ConvertDeviceNodeToText(const Path* node, BOOLEAN displayOnly, BOOLEAN allowShortcuts) {
  // The memory is the caller's.
  const RunningAs account(
      EnterServiceFor("DevicePathToText.ConvertDeviceNodeToText", TPL_HIGH_LEVEL, __builtin_return_address(0)));
  // Four bytes are the node header (type, subtype, 16-bit length), so a smaller length cannot
  // describe a node.
  if (!node || DevicePathNodeLength(node) < 4) return nullptr;
  platform::TextBuffer text;
  platform::NodeToText(reinterpret_cast<const uint8_t*>(node), DevicePathNodeLength(node), displayOnly, allowShortcuts,
                       &text);
  return PoolText(text.view());
}

CHAR16* EFIAPI ConvertDevicePathToText(const Path* path, BOOLEAN displayOnly, BOOLEAN allowShortcuts) {
  // The memory is the caller's.
  const RunningAs account(
      EnterServiceFor("DevicePathToText.ConvertDevicePathToText", TPL_HIGH_LEVEL, __builtin_return_address(0)));
  platform::TextBuffer text;
  // A path pointer carries no size, so the bound is SIZE_MAX and the walk relies on the path's end
  // node and node lengths.
  if (!path || !platform::PathToText(reinterpret_cast<const uint8_t*>(path), SIZE_MAX, displayOnly, allowShortcuts, &text))
    return nullptr;
  return PoolText(text.view());
}

Path* EFIAPI ConvertTextToDeviceNode(const CHAR16* text) {
  EnterService("DevicePathFromText.ConvertTextToDeviceNode", TPL_HIGH_LEVEL);
  const RunningAs account(ImageOfCode(__builtin_return_address(0)));  // the memory is the caller's
  std::vector<uint8_t> node;
  // Null text and text that does not parse both give null, so a caller cannot tell them apart from
  // a failed allocation.
  if (!text || !platform::TextToNode(TextOf(text), &node)) return nullptr;
  return PoolPath(node);
}

Path* EFIAPI ConvertTextToDevicePath(const CHAR16* text) {
  EnterService("DevicePathFromText.ConvertTextToDevicePath", TPL_HIGH_LEVEL);
  const RunningAs account(ImageOfCode(__builtin_return_address(0)));  // the memory is the caller's
  std::vector<uint8_t> path;
  if (!text || !platform::TextToPath(TextOf(text), &path)) return nullptr;
  return PoolPath(path);
}

// The initialisers are positional: the node converter comes first, then the path converter, in
// both tables.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gToText = {ConvertDeviceNodeToText, ConvertDevicePathToText};
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};

}  // namespace

// Both accessors return the address of a static table, which the caller must not free.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* DevicePathToTextProtocol() { return &gToText; }
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* DevicePathFromTextProtocol() { return &gFromText; }

}  // namespace emu
