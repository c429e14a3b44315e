// configdb-gen LIST PREMEM_OUT DXE_OUT: writes both configuration-database images from a
// token list. The driver-stage image's map holds system numbers, so it follows the other.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/configdb/ImageWriter.h"

// Exit status 2 means wrong usage; 1 means the list, an image or an output file failed.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: configdb-gen TOKEN_LIST PREMEM_IMAGE DXE_IMAGE\n");
    return 2;
  }
  std::ifstream In(argv[1]);
  if (!In) {
    std::fprintf(stderr, "configdb-gen: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream Text;
  Text << In.rdbuf();
  cfgdb::ImageDef PreMem, Dxe;
  std::string Error;
  if (!cfgdb::ParseTokenList(Text.str(), &PreMem, &Dxe, &Error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], Error.c_str());
    return 1;
  }
  // An empty vector is BuildImage's failure signal, with the reason in Error. Token 0 of this
  // image has system number 0.
  const auto P = cfgdb::BuildImage(PreMem, 0, &Error);
  if (P.empty()) {
    std::fprintf(stderr, "%s: pre-memory image: %s\n", argv[1], Error.c_str());
    return 1;
  }
  // The driver-stage numbers continue after the pre-memory tokens: with 3 of those, its token 0
  // has system number 3.
  const auto D = cfgdb::BuildImage(Dxe, static_cast<unsigned>(PreMem.Tokens.size()), &Error);
  if (D.empty()) {
    std::fprintf(stderr, "%s: driver-stage image: %s\n", argv[1], Error.c_str());
    return 1;
  }
  // Output starts only after both builds succeed, so a bad definition in either image leaves both
  // existing files untouched.
  for (auto [Path, Bytes] : {std::pair{argv[2], &P}, std::pair{argv[3], &D}}) {
    std::ofstream Out(Path, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(Bytes->data()), static_cast<std::streamsize>(Bytes->size()));
    if (!Out) {
      std::fprintf(stderr, "configdb-gen: cannot write %s\n", Path);
      return 1;
    }
  }
  return 0;
}
