// The description language of fvtool (see README.md), parsed into volume records.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/fv/FvBuilder.h"
#include "tools/fv/Guid.h"

namespace fv {

struct Description {
  struct Volume {
    std::string name;
    std::string out;  // output path, "" when the volume is only nested
    std::vector<uint8_t> bytes;
    std::vector<PlacedFile> placed;
  };
  std::vector<Volume> volumes;  // in definition order, each already built
  GuidNames guids;
};

// Parses and builds. Relative paths are taken from baseDir; ${NAME} is replaced from
// variables. Errors name the line.
bool BuildDescription(const std::string& text, const std::string& baseDir,
                      const std::map<std::string, std::string>& variables, Description* out, std::string* error);

}  // namespace fv
