// fvtool: builds firmware volumes from a description (README.md), and compresses or
// decompresses files in the UEFI compression format.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tools/fv/Description.h"
#include "tools/fv/Guid.h"
#include "tools/fv/UefiCompress.h"

namespace {

// Returns the exit status for a bad command line, 2, so that callers can tell it from the 1 that
// Fail gives.
int Usage() {
  std::fprintf(stderr,
               "usage: fvtool [-D NAME=VALUE]... [-v] DESCRIPTION [-o OUTPUT [--fv NAME]]\n"
               "       fvtool compress INPUT OUTPUT\n"
               "       fvtool decompress INPUT OUTPUT\n");
  return 2;
}

// An empty file counts as success and gives an empty string; if the file cannot be opened, out
// keeps its old content.
bool Read(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool Write(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(f);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "fvtool: %s\n", why.c_str());
  return 1;
}

// Returns the process exit status. Only decompression can reject its input, so only that branch
// has a reason to report.
int Codec(bool compress, const std::string& in, const std::string& out) {
  std::string data;
  if (!Read(in, &data)) return Fail("cannot read " + in);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  std::vector<uint8_t> result;
  std::string why;
  if (compress) result = fv::Compress(p, data.size());
  else if (!fv::Decompress(p, data.size(), &result, 1u << 30, &why)) return Fail(in + ": " + why);
  return Write(out, result) ? 0 : Fail("cannot write " + out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Tested before the options and only with exactly three arguments, so a lone argument "compress"
  // is still taken as a description file.
  if (args.size() == 3 && (args[0] == "compress" || args[0] == "decompress"))
    return Codec(args[0] == "compress", args[1], args[2]);

  std::map<std::string, std::string> vars;
  std::string description, output, only;
  bool verbose = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that lacks its value matches none of these branches and ends in Usage, since the
    // description branch refuses a leading dash.
    if (a == "-D" && i + 1 < args.size()) {
      const std::string& d = args[++i];
      // Splits at the first equals sign, so A=b=c sets A to "b=c". A repeated name keeps its last
      // value.
      size_t eq = d.find('=');
      if (eq == std::string::npos) return Usage();
      vars[d.substr(0, eq)] = d.substr(eq + 1);
    } else if (a == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else if (a == "--fv" && i + 1 < args.size()) {
      only = args[++i];
    } else if (a == "-v") {
      verbose = true;
    } else if (description.empty() && !a.empty() && a[0] != '-') {
      description = a;
    } else {
      return Usage();
    }
  }
  if (description.empty()) return Usage();

  std::string text;
  if (!Read(description, &text)) return Fail("cannot read " + description);
  // For "dir/board.txt" the base directory is "dir"; for a bare file name it is the current
  // directory.
  size_t slash = description.rfind('/');
  std::string baseDir = slash == std::string::npos ? "." : description.substr(0, slash);
  fv::Description d;
  std::string why;
  // All volumes are built before the first is written, so an error in the description leaves no
  // output files behind.
  if (!fv::BuildDescription(text, baseDir, vars, &d, &why)) return Fail(description + ": " + why);
  if (d.volumes.empty()) return Fail(description + ": no volume defined");

  for (const fv::Description::Volume& v : d.volumes) {
    std::string path = v.out;
    // With -o, a single volume goes to that path: the one named by --fv, or else the last one
    // defined, found by comparing addresses. The rest get an empty path and are skipped. Without
    // -o each volume uses its own path, and --fv has no effect.
    if (!output.empty()) path = (only.empty() ? &v == &d.volumes.back() : v.name == only) ? output : "";
    if (path.empty()) continue;
    if (!Write(path, v.bytes)) return Fail("cannot write " + path);
    if (verbose) {
      std::printf("%s: %zu bytes -> %s\n", v.name.c_str(), v.bytes.size(), path.c_str());
      for (const fv::PlacedFile& f : v.placed)
        std::printf("  %08llx %08llx type %02x %s%s\n", static_cast<unsigned long long>(f.offset),
                    static_cast<unsigned long long>(f.size), f.type, fv::FormatGuid(f.name).c_str(), f.pad ? " (pad)" : "");
    }
  }
  return 0;
}
