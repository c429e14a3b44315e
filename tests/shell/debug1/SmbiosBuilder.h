// Builds SMBIOS tables for the tests: structures of any type, Length and string area, and a
// 2.x or 3.x entry point before them, in dmidecode's dump layout (the entry point at 0, the
// table at 0x20) that `dmidecode --from-dump` and the bench's publisher read.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace smbiostest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v));
  Put16(b, at + 2, uint16_t(v >> 16));
}

struct Builder {
  Bytes table;
  uint16_t count = 0;
  uint16_t largest = 0;

  // Fields are the bytes after the 4-byte header; Length is 4 + their size unless given.
  Builder& Add(uint8_t type, uint16_t handle, const Bytes& fields, const std::vector<std::string>& strings = {},
               int length = -1) {
    const size_t start = table.size();
    table.push_back(type);
    table.push_back(uint8_t(length >= 0 ? length : int(4 + fields.size())));
    table.push_back(uint8_t(handle));
    table.push_back(uint8_t(handle >> 8));
    table.insert(table.end(), fields.begin(), fields.end());
    for (const std::string& s : strings) {
      table.insert(table.end(), s.begin(), s.end());
      table.push_back(0);
    }
    if (strings.empty()) table.push_back(0);
    table.push_back(0);
    ++count;
    if (table.size() - start > largest) largest = uint16_t(table.size() - start);
    return *this;
  }
  Builder& End(uint16_t handle = 0xFEFF) { return Add(127, handle, {}); }
  // Raw bytes at the end of the table (a structure cut short, garbage).
  Builder& Raw(const Bytes& bytes) {
    table.insert(table.end(), bytes.begin(), bytes.end());
    return *this;
  }

  // A 2.x entry point (count: the announced number of structures, -1 for the real one).
  Bytes Dump2(uint8_t major = 2, uint8_t minor = 8, int announced = -1) const {
    Bytes b(0x20, 0);
    const char anchor[] = "_SM_";
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(anchor[i]);
    b[5] = 0x1F;
    b[6] = major;
    b[7] = minor;
    Put16(b, 8, largest);
    const char inter[] = "_DMI_";
    for (int i = 0; i < 5; ++i) b[0x10 + i] = uint8_t(inter[i]);
    Put16(b, 0x16, uint16_t(table.size()));
    Put32(b, 0x18, 0x20);
    Put16(b, 0x1C, uint16_t(announced >= 0 ? announced : count));
    b[0x1E] = uint8_t((major << 4) | (minor & 0xF));
    uint8_t sum = 0;
    for (int i = 0x10; i < 0x1F; ++i) sum = uint8_t(sum + b[i]);
    b[0x15] = uint8_t(-sum);
    sum = 0;
    for (int i = 0; i < 0x1F; ++i) sum = uint8_t(sum + b[i]);
    b[4] = uint8_t(-sum);
    b.insert(b.end(), table.begin(), table.end());
    return b;
  }
  // A 3.0 entry point (maxSize: the announced maximum, -1 for the table's size).
  Bytes Dump3(uint8_t major = 3, uint8_t minor = 0, int64_t maxSize = -1) const {
    Bytes b(0x20, 0);
    const char anchor[] = "_SM3_";
    for (int i = 0; i < 5; ++i) b[i] = uint8_t(anchor[i]);
    b[6] = 0x18;
    b[7] = major;
    b[8] = minor;
    b[0x0A] = 1;
    Put32(b, 0x0C, uint32_t(maxSize >= 0 ? maxSize : int64_t(table.size())));
    Put32(b, 0x10, 0x20);
    uint8_t sum = 0;
    for (int i = 0; i < 0x18; ++i) sum = uint8_t(sum + b[i]);
    b[5] = uint8_t(-sum);
    b.insert(b.end(), table.begin(), table.end());
    return b;
  }
};

inline void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace smbiostest
