// Runs a host command for a test (a peer tool, a checker) and gives back its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace testlib {

// Everything the command wrote on standard output; empty when it could not be started.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

}  // namespace testlib
