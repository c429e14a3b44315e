// A reader of the iSCSI Boot Firmware Table written from the published layout (version 1 of
// the table and its structures), independent of the code that builds it: every check a
// consumer may rely on, and the fields in a plain form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace iscsi_testing {

struct IbftNicFields {
  // Decoded indexes come from a single byte, so -1 can only mean that nothing was read.
  int index = -1;
  std::string ip, gateway, dns1, dns2, dhcp;
  int prefix = 0, origin = 0, vlan = 0;
  std::string mac;
  unsigned pci = 0;
};
struct IbftTargetFields {
  int index = -1;
  std::string ip, name, chapName, chapSecret, reverseName, reverseSecret;
  int port = 0, chapType = 0, nic = -1;
  uint8_t lun[8] = {};
};
struct IbftFields {
  std::string error;  // empty when the table is sound
  std::string oemId, oemTableId, initiatorName;
  unsigned controlLength = 0, initiatorOffset = 0;
  std::vector<std::pair<unsigned, unsigned>> offsets;  // NIC and target offsets from the control structure
  std::vector<IbftNicFields> nics;
  std::vector<IbftTargetFields> targets;
};

// Header faults and a bad control structure end the decoding at once. Later faults are only
// recorded and the walk goes on, so a result with an error set may still carry fields; check error
// before using them.
inline IbftFields DecodeIbft(const std::vector<uint8_t>& t) {
  IbftFields f;
  auto u16 = [&](size_t at) { return unsigned(t[at] | t[at + 1] << 8); };
  // Keeps the first fault and ignores later ones. It returns a copy of f, which lets the early
  // exits return it directly while the helpers below drop it.
  auto fail = [&](const std::string& why) {
    if (f.error.empty()) f.error = why;
    return f;
  };
  if (t.size() < 48 || std::memcmp(t.data(), "iBFT", 4) != 0) return fail("no iBFT signature");
  const uint32_t length = uint32_t(t[4] | t[5] << 8 | t[6] << 16 | uint32_t(t[7]) << 24);
  // From here length equals t.size(), so the bounds checks below that compare with length also
  // keep reads inside the vector.
  if (length != t.size()) return fail("length " + std::to_string(length) + " is not the table's size");
  if (t[8] != 1) return fail("revision not 1");
  uint8_t sum = 0;
  for (uint8_t b : t) sum = uint8_t(sum + b);
  if (sum != 0) return fail("byte sum " + std::to_string(sum));
  f.oemId.assign(reinterpret_cast<const char*>(&t[10]), 6);
  f.oemTableId.assign(reinterpret_cast<const char*>(&t[16]), 8);

  std::vector<std::pair<unsigned, unsigned>> used = {{0, 48}};  // [start, end) of the header and structures
  // Checks a structure's header and claims its range; callers read its fields only after true. The
  // first six bytes must fit before the length at offset 2 is read. Ranges are half-open, so a
  // structure may start exactly where another ends.
  auto structure = [&](unsigned at, int id, unsigned minLength, const char* what) -> bool {
    if (at == 0 || at % 8 != 0 || at + 6 > length) {
      fail(std::string(what) + " at " + std::to_string(at) + " outside the table or unaligned");
      return false;
    }
    const unsigned len = u16(at + 2);
    if (t[at] != id || t[at + 1] != 1 || len < minLength || at + len > length) {
      fail(std::string(what) + " at " + std::to_string(at) + ": id " + std::to_string(t[at]) + " version " +
           std::to_string(t[at + 1]) + " length " + std::to_string(len));
      return false;
    }
    for (auto [s, e] : used)
      if (at < e && s < at + len) {
        fail(std::string(what) + " overlaps another structure");
        return false;
      }
    used.push_back({at, at + len});
    return true;
  };
  std::vector<std::pair<unsigned, unsigned>> strings;
  // The field holds a length, then an offset. Both zero means no string and leaves out untouched.
  // The length excludes the terminator: 3 bytes at 200 need a zero at 203 and a table of at least
  // 204 bytes.
  auto text = [&](size_t field, std::string* out) {
    const unsigned len = u16(field), off = u16(field + 2);
    if (len == 0 && off == 0) return;
    if (off + len + 1 > length || t[off + len] != 0) {
      fail("string at " + std::to_string(off) + " of " + std::to_string(len) + " bytes outside the table or unterminated");
      return;
    }
    strings.push_back({off, off + len + 1});
    out->assign(reinterpret_cast<const char*>(&t[off]), len);
  };
  // An all-zero address lacks the FF FF prefix, so it too comes back as the placeholder text and
  // sets no error.
  auto ip = [&](size_t at) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(&t[at], kMapped, 12) != 0) return std::string("(not IPv4-mapped)");
    return std::to_string(t[at + 12]) + "." + std::to_string(t[at + 13]) + "." + std::to_string(t[at + 14]) + "." +
           std::to_string(t[at + 15]);
  };

  if (!structure(48, 1, 18, "control")) return f;
  f.controlLength = u16(50);
  f.initiatorOffset = u16(56);
  // The minimum length of 18 keeps this from wrapping and gives (18 - 10) / 4 = 2 pairs. They
  // start at 58, ten bytes into the control structure.
  const unsigned pairs = (f.controlLength - 10) / 4;
  if (f.initiatorOffset != 0 && structure(f.initiatorOffset, 2, 74, "initiator"))
    text(f.initiatorOffset + 70, &f.initiatorName);
  for (unsigned i = 0; i < pairs; ++i) {
    const unsigned nicAt = u16(58 + 4 * i), targetAt = u16(60 + 4 * i);
    // Zero offsets are kept as well, so a position here is the pair's number, while nics and
    // targets hold only structures that passed.
    f.offsets.push_back({nicAt, targetAt});
    if (nicAt != 0 && structure(nicAt, 3, 102, "NIC")) {
      IbftNicFields n;
      n.index = t[nicAt + 4];
      n.ip = ip(nicAt + 6);
      n.prefix = t[nicAt + 22];
      n.origin = t[nicAt + 23];
      n.gateway = ip(nicAt + 24);
      n.dns1 = ip(nicAt + 40);
      n.dns2 = ip(nicAt + 56);
      n.dhcp = ip(nicAt + 72);
      n.vlan = int(u16(nicAt + 88));
      // Six two-digit bytes and five colons make 17 characters, plus the terminator.
      char mac[18];
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", t[nicAt + 90], t[nicAt + 91], t[nicAt + 92],
                    t[nicAt + 93], t[nicAt + 94], t[nicAt + 95]);
      n.mac = mac;
      n.pci = u16(nicAt + 96);
      // The value is dropped, but reading it checks its bounds and terminator and enters its range
      // for the overlap test.
      std::string host;
      text(nicAt + 98, &host);
      f.nics.push_back(n);
    }
    if (targetAt != 0 && structure(targetAt, 4, 54, "target")) {
      IbftTargetFields g;
      g.index = t[targetAt + 4];
      g.ip = ip(targetAt + 6);
      g.port = int(u16(targetAt + 22));
      std::memcpy(g.lun, &t[targetAt + 24], 8);
      g.chapType = t[targetAt + 32];
      g.nic = t[targetAt + 33];
      text(targetAt + 34, &g.name);
      text(targetAt + 38, &g.chapName);
      text(targetAt + 42, &g.chapSecret);
      text(targetAt + 46, &g.reverseName);
      text(targetAt + 50, &g.reverseSecret);
      f.targets.push_back(g);
    }
  }
  // Waits until every structure has been claimed, since a string may lie over one that is visited
  // after it. The header's range is in used too, so a string inside the first 48 bytes also fails.
  for (auto [s, e] : strings)
    for (auto [us, ue] : used)
      if (s < ue && us < e) return fail("a string at " + std::to_string(s) + " lies over a structure");
  return f;
}

}  // namespace iscsi_testing
