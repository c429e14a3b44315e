// Runs scapy once per call over all the expressions and reads the frames back as hex lines.
#include "emu/net/Scapy.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace emu::net {

// The probe runs once per process, on the first call. Later calls get the cached answer, even when
// it is empty.
std::string ScapyPython(std::string* whyNot) {
  static std::string found = [] {
    for (const char* python : {"python3", "/usr/bin/python3"}) {
      const std::string cmd = std::string(python) + " -c 'import scapy.all' >/dev/null 2>&1";
      // Importing scapy.all makes the exit status show that scapy is usable, not just that python3
      // exists.
      if (std::system(cmd.c_str()) == 0) return std::string(python);
    }
    return std::string();
  }();
  if (found.empty() && whyNot) *whyNot = "no python3 with scapy (python3-scapy)";
  return found;
}

// The result is all or nothing: set i belongs to expression i, or the whole vector is empty.
std::vector<std::vector<Frame>> ScapyFrames(const std::vector<std::string>& expressions, const ScapyContext& c) {
  const std::string python = ScapyPython(nullptr);
  if (python.empty()) return {};
  const std::string script = "/tmp/fw-scapy-" + std::to_string(getpid()) + ".py";
  {
    // The inner scope closes the stream, so the script is completely on disk before python opens
    // it.
    std::ofstream out(script);
    // The fixed random seed keeps scapy's random fields the same from run to run. In withopts, a
    // 20-byte header with 4 option bytes gives (20 + 4) // 4 = 6, so the first byte becomes 0x46;
    // the options must therefore be padded to a multiple of 4 bytes.
    out << "import sys, random, socket\n"
           "from scapy.all import *\n"
           "conf.verb = 0\n"
           "random.seed(7)\n"
        << "US = '" << c.us << "'\nPEER = '" << c.peer << "'\n"
        << "E = Ether(dst='" << c.usMac << "', src='" << c.peerMac << "', type=0x0800)\n"
        << "def igmp(type, time, group, chksum=None):\n"
           "    b = bytes([type, time, 0, 0]) + socket.inet_aton(group)\n"
           "    ck = checksum(b) if chksum is None else chksum\n"
           "    return Raw(b[:2] + ck.to_bytes(2, 'big') + b[4:])\n"
           "def withopts(p, opts):\n"
           "    b = bytearray(bytes(p))\n"
           "    hl = (b[0] & 15) * 4\n"
           "    b = b[:hl] + bytearray(opts) + b[hl:]\n"
           "    b[0] = 0x40 | ((hl + len(opts)) // 4)\n"
           "    b[2:4] = len(b).to_bytes(2, 'big')\n"
           "    b[10:12] = b'\\0\\0'\n"
           "    b[10:12] = checksum(bytes(b[:(b[0] & 15) * 4])).to_bytes(2, 'big')\n"
           "    return Raw(bytes(b))\n"
           "def frames(v):\n"
           "    return v if isinstance(v, (list, tuple, PacketList)) else [v]\n"
           "for expr in sys.stdin.read().split('\\n\\x00\\n'):\n"
           "    if not expr.strip(): continue\n"
           "    for p in frames(eval(expr)):\n"
           "        print(bytes(p).hex())\n"
           "    print('-')\n";
  }
  const std::string input = script + ".in";
  {
    std::ofstream in(input);
    // A NUL on its own line separates expressions, so one may span several lines. The script skips
    // a blank expression without printing "-", which makes the count check at the end fail.
    for (const auto& e : expressions) in << e << "\n" << '\0' << "\n";
  }
  const std::string cmd = python + " " + script + " < " + input;
  std::vector<std::vector<Frame>> sets;
  FILE* p = popen(cmd.c_str(), "r");
  if (p) {
    std::vector<Frame> set;
    std::string line;
    for (int ch; (ch = std::fgetc(p)) != EOF;) {
      if (ch != '\n') {
        line.push_back(char(ch));
        continue;
      }
      // A "-" line closes the set of one expression. An expression that yields an empty list still
      // gets its own, empty, set.
      if (line == "-") {
        sets.push_back(std::move(set));
        set.clear();
      } else {
        Frame f;
        // Two hex digits make one byte: "0800" becomes 0x08, 0x00.
        for (size_t i = 0; i + 1 < line.size(); i += 2) f.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
        set.push_back(std::move(f));
      }
      line.clear();
    }
    // An exception in eval ends python with a nonzero status, and the sets read before it are
    // dropped too.
    if (pclose(p) != 0) sets.clear();
  }
  std::remove(script.c_str());
  std::remove(input.c_str());
  if (sets.size() != expressions.size()) sets.clear();
  return sets;
}

}  // namespace emu::net
