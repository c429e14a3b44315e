// EFI_DEVICE_PATH_UTILITIES_PROTOCOL. Every walk goes through DevicePathSize, which stops at a
// node shorter than its header, so a malformed path gives NULL or 0, never a runaway loop.
#include <cstring>
#include "emu/core/Machine.h"

#include "emu/platform/Platform.h"
#include "emu/platform/internal/NodeText.h"
#include "emu/platform/internal/Pool.h"

namespace emu {
namespace {

using Path = EFI_DEVICE_PATH_PROTOCOL;
using platform::DevicePathSize;

constexpr uint8_t kEnd[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

const uint8_t* Bytes(const Path* p) { return reinterpret_cast<const uint8_t*>(p); }

// A new path of the given pieces, in order.
struct Piece {
  const void* data;
  size_t size;
};
Path* Concat(std::initializer_list<Piece> pieces) {
  size_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  auto* out = static_cast<uint8_t*>(platform::PoolAllocate(total));
  if (!out) return nullptr;
  size_t at = 0;
  for (const Piece& p : pieces) {
    std::memcpy(out + at, p.data, p.size);
    at += p.size;
  }
  return reinterpret_cast<Path*>(out);
}

UINTN EFIAPI GetDevicePathSize(const Path* path) {
  EnterService("DevicePathUtilities.GetDevicePathSize", TPL_HIGH_LEVEL);
  return DevicePathSize(Bytes(path));
}

// The bytes before the closing end node of a path of `size` bytes (DevicePathSize's answer):
// the end node is as long as it says, not always 4 bytes.
size_t BodySize(const Path* path, size_t size) {
  const uint8_t* p = Bytes(path);
  size_t at = 0;
  for (;;) {
    const size_t n = DevicePathNodeLength(reinterpret_cast<const Path*>(p + at));
    if (at + n >= size) return at;
    at += n;
  }
}

Path* EFIAPI DuplicateDevicePath(const Path* path) {
  EnterService("DevicePathUtilities.DuplicateDevicePath", TPL_HIGH_LEVEL);
  const RunningAs account(ImageOfCode(__builtin_return_address(0)));  // the memory is the caller's
  size_t size = DevicePathSize(Bytes(path));
  return size ? Concat({{path, size}}) : nullptr;
}

Path* EFIAPI AppendDevicePath(const Path* first, const Path* second) {
  EnterService("DevicePathUtilities.AppendDevicePath", TPL_HIGH_LEVEL);
  const RunningAs account(ImageOfCode(__builtin_return_address(0)));  // the memory is the caller's
  if (!first && !second) return Concat({{kEnd, 4}});
  if (!first) return DuplicateDevicePath(second);
  if (!second) return DuplicateDevicePath(first);
  size_t a = DevicePathSize(Bytes(first)), b = DevicePathSize(Bytes(second));
  if (!a || !b) return nullptr;
  return Concat({{first, BodySize(first, a)}, {second, b}});
}

Path* EFIAPI AppendDeviceNode(const Path* path, const Path* node) {
  EnterService("DevicePathUtilities.AppendDeviceNode", TPL_HIGH_LEVEL);
  const RunningAs account(ImageOfCode(__builtin_return_address(0)));  // the memory is the caller's
  if (!node) return path ? DuplicateDevicePath(path) : Concat({{kEnd, 4}});
  size_t n = DevicePathNodeLength(node);
  if (n < 4) return nullptr;
  if (!path) return Concat({{node, n}, {kEnd, 4}});
  size_t a = DevicePathSize(Bytes(path));
  if (!a) return nullptr;
  return Concat({{path, BodySize(path, a)}, {node, n}, {kEnd, 4}});
}

Path* EFIAPI AppendDevicePathInstance(const Path* path, const Path* instance) {
  EnterService("DevicePathUtilities.AppendDevicePathInstance", TPL_HIGH_LEVEL);
  const RunningAs account(ImageOfCode(__builtin_return_address(0)));  // the memory is the caller's
  if (!instance) return nullptr;
  if (!path) return DuplicateDevicePath(instance);
  size_t a = DevicePathSize(Bytes(path)), b = DevicePathSize(Bytes(instance));
  if (!a || !b) return nullptr;
  constexpr uint8_t kEndInstance[4] = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
  return Concat({{path, BodySize(path, a)}, {kEndInstance, 4}, {instance, b}});
}

// Copies the first instance (closed by an end-of-path node) and moves *instance to the next,
// or to NULL after the last. The size is optional: a NULL `size` only skips reporting it.
Path* EFIAPI GetNextDevicePathInstance(Path** instance, UINTN* size) {
  EnterService("DevicePathUtilities.GetNextDevicePathInstance", TPL_HIGH_LEVEL);
  const RunningAs account(ImageOfCode(__builtin_return_address(0)));  // the memory is the caller's
  UINTN unused;
  if (!size) size = &unused;
  *size = 0;
  if (!instance || !*instance) return nullptr;
  const uint8_t* p = Bytes(*instance);
  size_t total = DevicePathSize(p);
  if (!total) return nullptr;
  size_t at = 0;
  while (p[at] != END_DEVICE_PATH_TYPE) at += DevicePathNodeLength(reinterpret_cast<const Path*>(p + at));
  Path* copy = Concat({{p, at}, {kEnd, 4}});
  if (!copy) return nullptr;
  *size = at + 4;
  bool last = p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
  // The next instance starts after the end node as long as it says it is, not after 4 bytes.
  const size_t endLength = DevicePathNodeLength(reinterpret_cast<const Path*>(p + at));
  *instance = last ? nullptr : reinterpret_cast<Path*>(const_cast<uint8_t*>(p + at + endLength));
  return copy;
}

BOOLEAN EFIAPI IsDevicePathMultiInstance(const Path* path) {
  EnterService("DevicePathUtilities.IsDevicePathMultiInstance", TPL_HIGH_LEVEL);
  const uint8_t* p = Bytes(path);
  size_t total = DevicePathSize(p);
  for (size_t at = 0; at < total; at += DevicePathNodeLength(reinterpret_cast<const Path*>(p + at)))
    if (p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_INSTANCE_DEVICE_PATH_SUBTYPE) return TRUE;
  return FALSE;
}

Path* EFIAPI CreateDeviceNode(UINT8 type, UINT8 subtype, UINT16 length) {
  EnterService("DevicePathUtilities.CreateDeviceNode", TPL_HIGH_LEVEL);
  const RunningAs account(ImageOfCode(__builtin_return_address(0)));  // the memory is the caller's
  if (length < 4) return nullptr;
  auto* node = static_cast<uint8_t*>(platform::PoolAllocate(length));
  if (!node) return nullptr;
  std::memset(node, 0, length);
  node[0] = type;
  node[1] = subtype;
  node[2] = uint8_t(length);
  node[3] = uint8_t(length >> 8);
  return reinterpret_cast<Path*>(node);
}

EFI_DEVICE_PATH_UTILITIES_PROTOCOL gUtilities = {
    GetDevicePathSize, DuplicateDevicePath, AppendDevicePath, AppendDeviceNode, AppendDevicePathInstance,
    GetNextDevicePathInstance, IsDevicePathMultiInstance, CreateDeviceNode,
};

}  // namespace

EFI_DEVICE_PATH_UTILITIES_PROTOCOL* DevicePathUtilitiesProtocol() { return &gUtilities; }

}  // namespace emu
