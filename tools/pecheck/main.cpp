// pecheck [-v] [--subsystem N] [--map FILE.map] IMAGE.efi...
// Prints one line per broken rule and exits 1; silent on success (-v: one "ok" line each).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/pecheck/PeCheck.h"

namespace {

// An empty file still counts as read: out becomes empty and the checker is handed zero bytes.
bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

// Returns 2 so that main can pass it on as the exit status, apart from the 1 for broken rules.
int Usage() {
  fprintf(stderr, "usage: pecheck [-v] [--subsystem N] [--map FILE.map] IMAGE.efi...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pecheck::Options options;
  bool verbose = false;
  std::vector<const char*> maps, images;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-v")) {
      verbose = true;
    } else if (!strcmp(argv[i], "--subsystem") && i + 1 < argc) {
      char* end;
      // Base 0 lets the prefix choose the radix: 10 and 0xA both give 10, while 010 gives 8.
      long n = strtol(argv[++i], &end, 0);
      if (*end || n < 0 || n > 0xFFFF) return Usage();
      options.subsystem = int(n);
    } else if (!strcmp(argv[i], "--map") && i + 1 < argc) {
      maps.push_back(argv[++i]);
    } else if (argv[i][0] == '-') {
      // An option that needs a value also lands here when it is the last argument, because its own
      // branch requires i + 1 < argc.
      return Usage();
    } else {
      images.push_back(argv[i]);
    }
  }
  if (images.empty()) return Usage();

  int failures = 0;
  // Unreadable files go through here too, so they count as failures while the remaining files are
  // still checked.
  auto report = [&](const char* path, const std::vector<std::string>& problems) {
    for (const std::string& p : problems) printf("%s: %s\n", path, p.c_str());
    failures += int(problems.size());
    if (verbose && problems.empty()) printf("%s: ok\n", path);
  };
  for (const char* path : maps) {
    std::string text;
    if (!ReadFile(path, &text)) {
      report(path, {"cannot read the map file"});
      continue;
    }
    report(path, pecheck::CheckMap(text));
  }
  for (const char* path : images) {
    std::string bytes;
    if (!ReadFile(path, &bytes)) {
      report(path, {"cannot read the image"});
      continue;
    }
    report(path, pecheck::CheckImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), options));
  }
  fflush(stdout);
  // Collapsed to 1 because an exit status keeps only eight bits: 256 problems would otherwise read
  // as success.
  return failures ? 1 : 0;
}
