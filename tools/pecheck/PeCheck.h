// The image checker's rules, one failure text per broken rule. pecheck (main.cpp) runs them
// on every firmware image as it links; tests run them on generated files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pecheck {

struct Options {
  int subsystem = -1;  // -1: any
};

// Rules for a PE32+ firmware image: it parses; subsystem as asked; entry point in an
// executable section; no imports (a lone zero terminator is none); every address-like value
// in a data section covered by a DIR64 relocation; no section both writable and executable
// unless SectionAlignment is below a page. Empty when the image passes.
std::vector<std::string> CheckImage(const uint8_t* file, size_t size, const Options& options);

// GNU ld map: no non-empty input section of global constructors (.ctors*, .init_array*,
// .CRT$XC*), which nothing in a firmware image would ever run.
std::vector<std::string> CheckMap(std::string_view mapText);

}  // namespace pecheck
