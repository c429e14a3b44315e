// hiipack --name NAME --out DIR [--guid GUID] [--carry] [--list PATH] FILE
// Writes DIR/NAME.h (string ids and declarations) and DIR/NAME.cpp (the package bytes); with
// --list also the bare package list, as ExportPackageLists would give it, to PATH.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/hiipack/HiiPack.h"

namespace {

// Exit status 2 marks a bad command line; failures in reading, parsing or writing return 1.
int Usage() {
  std::fprintf(stderr, "usage: hiipack --name NAME --out DIR [--guid GUID] [--carry] [--list PATH] FILE\n");
  return 2;
}

// Binary mode keeps line ends and package bytes as given. A path that cannot be opened leaves the
// stream failed, which gives false.
bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, outDir, guid, file, listPath;
  bool carry = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last fails the i + 1 test, matches no later branch
    // because of its dash, and ends in Usage. So does a second file name.
    if ((a == "--name" || a == "--out" || a == "--guid" || a == "--list") && i + 1 < argc) {
      (a == "--name" ? name : a == "--out" ? outDir : a == "--guid" ? guid : listPath) = argv[++i];
    } else if (a == "--carry") {
      carry = true;
    } else if (!a.empty() && a[0] != '-' && file.empty()) {
      file = a;
    } else {
      return Usage();
    }
  }
  if (name.empty() || outDir.empty() || file.empty()) return Usage();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "hiipack: cannot read %s\n", file.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  hiipack::StringsFile parsed;
  std::string error, header, source;
  // Parsing and generating both finish before anything is written, so a bad strings file leaves
  // existing output alone.
  if (!hiipack::Parse(text.str(), &parsed, &error) ||
      !hiipack::Generate(parsed, name, guid, carry, &header, &source, &error)) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  if (!listPath.empty()) {
    std::vector<uint8_t> list;
    // A GUID from the command line wins over the file's own. With neither, the list is refused
    // before the header and source are written.
    if (!hiipack::PackageList(parsed, guid.empty() ? parsed.guid : guid, &list, &error)) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
      return 1;
    }
    // The string serves only as a byte container; building it from iterators keeps zero bytes.
    if (!Write(listPath, std::string(list.begin(), list.end()))) {
      std::fprintf(stderr, "hiipack: cannot write %s\n", listPath.c_str());
      return 1;
    }
  }
  if (!Write(outDir + "/" + name + ".h", header) || !Write(outDir + "/" + name + ".cpp", source)) {
    std::fprintf(stderr, "hiipack: cannot write into %s\n", outDir.c_str());
    return 1;
  }
  return 0;
}
