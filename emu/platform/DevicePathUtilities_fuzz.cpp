// Arbitrary device-path nodes (each kept inside the input, lengths as they come, even shorter
// than a header) behind the utilities protocol: sizes agree with a walk of our own, copies are
// exact, appends add up, and instance walks end, within the path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/platform/Platform.h"
#include "emu/platform/internal/Pool.h"

using Path = EFI_DEVICE_PATH_PROTOCOL;
using emu::platform::PoolFree;

namespace {

// The input cut to whole nodes, then an end node; the size of the valid path (0: malformed).
std::vector<uint8_t> Bounded(const uint8_t* data, size_t size, size_t* valid, size_t* endLength) {
  std::vector<uint8_t> out;
  size_t at = 0;
  *valid = 0;
  *endLength = 4;
  bool malformed = false;
  while (at + 4 <= size) {
    const size_t n = size_t(data[at + 2] | data[at + 3] << 8);
    if (n > size - at) break;
    if (n < 4) {
      malformed = true;
      out.insert(out.end(), data + at, data + at + 4);
      break;
    }
    out.insert(out.end(), data + at, data + at + n);
    if (data[at] == END_DEVICE_PATH_TYPE && data[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      *valid = out.size();
      *endLength = n;
      return out;
    }
    at += n;
  }
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  out.insert(out.end(), end, end + 4);
  if (!malformed) *valid = out.size();
  return out;
}

bool Equal(const Path* p, const std::vector<uint8_t>& bytes, size_t size) {
  return p != nullptr && std::memcmp(p, bytes.data(), size) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* u = emu::DevicePathUtilitiesProtocol();
  size_t valid = 0, endLength = 4;
  std::vector<uint8_t> bytes = Bounded(data, size, &valid, &endLength);
  // Heap copies so the sanitizer sees every read past the bytes.
  auto* path = static_cast<Path*>(std::malloc(bytes.size()));
  std::memcpy(path, bytes.data(), bytes.size());

  const UINTN n = u->GetDevicePathSize(path);
  if (n != valid) std::abort();
  Path* dup = u->DuplicateDevicePath(path);
  if (valid ? !Equal(dup, bytes, valid) : dup != nullptr) std::abort();
  Path* twice = u->AppendDevicePath(path, path);
  if (valid && (twice == nullptr || u->GetDevicePathSize(twice) != 2 * valid - endLength)) std::abort();
  if (size >= 4 && data[2] >= 4 && data[3] == 0 && size_t(data[2]) <= size) {
    Path* node = u->AppendDeviceNode(path, reinterpret_cast<const Path*>(data));
    PoolFree(node);
  }
  Path* multi = u->AppendDevicePathInstance(path, path);
  if (valid && (multi == nullptr || u->GetDevicePathSize(multi) != 2 * valid - endLength + 4)) std::abort();
  if (valid) {
    UINTN total = 0, count = 0, instanceSize = 0;
    Path* cursor = multi;
    while (cursor != nullptr && count < 2 * valid) {
      Path* instance = u->GetNextDevicePathInstance(&cursor, &instanceSize);
      if (instance == nullptr) break;
      total += instanceSize;
      ++count;
      PoolFree(instance);
    }
    // Each copy ends in a 4-byte end node, so an end node that says it is longer shrinks.
    if (multi == nullptr || cursor != nullptr || count < 2 || total > u->GetDevicePathSize(multi)) std::abort();
    if (!u->IsDevicePathMultiInstance(multi)) std::abort();
  }
  u->IsDevicePathMultiInstance(path);
  PoolFree(multi);
  PoolFree(twice);
  PoolFree(dup);
  std::free(path);
  return 0;
}
