// The engine against the host C library's snprintf over every directive both understand.
// Known deliberate differences are left out of the generated table: hex digits are always
// upper case (x is compared with printf's X), "+" and " " also mark unsigned and hex numbers,
// a lone "." keeps precision 1, and a text precision above the text's length pads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/print/testing/PrintTestSupport.h"

// The peer is the C library's printf, driven by tables of format strings.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

const std::vector<UINT64> kValues = {
    0, 1, UINT64(-1), UINT64(INT64(INT32_MIN)), UINT64(INT32_MAX), UINT64(INT64_MIN), UINT64(INT64_MAX), UINT64_MAX,
    42, 1234567, UINT64(-98765), 0x80000000u, 0xDEADBEEFu, UINT64(1) << 40, 999, 1000,
};

std::string Peer(const std::string& Format, char Type, bool Long, UINT64 Value) {
  char out[128];
  if (Long) {
    if (Type == 'd')
      std::snprintf(out, sizeof(out), Format.c_str(), static_cast<long long>(Value));
    else
      std::snprintf(out, sizeof(out), Format.c_str(), static_cast<unsigned long long>(Value));
  } else {
    if (Type == 'd')
      std::snprintf(out, sizeof(out), Format.c_str(), static_cast<int>(static_cast<UINT32>(Value)));
    else
      std::snprintf(out, sizeof(out), Format.c_str(), static_cast<unsigned>(Value));
  }
  return out;
}

TEST(PrintDifferential, NumbersAgainstSnprintf) {
  const char* widths[] = {"", "1", "5", "12", "25"};
  const char* precisions[] = {"", ".0", ".1", ".3", ".20"};
  const char flagChars[] = {'-', '+', ' ', '0'};
  UINTN compared = 0;
  for (char type : {'d', 'u', 'x'}) {
    for (bool isLong : {false, true}) {
      for (int mask = 0; mask < 16; ++mask) {
        std::string flags;
        for (int b = 0; b < 4; ++b)
          if ((mask & (1 << b)) != 0) flags += flagChars[b];
        if (type != 'd' && (mask & 6) != 0) continue;  // "+"/" " differ for unsigned types
        for (const char* w : widths) {
          for (const char* p : precisions) {
            std::string spec = "%" + flags + w + p;
            std::string ours = spec + (isLong ? "l" : "") + type;
            std::string peer = spec + (isLong ? "ll" : "") + (type == 'x' ? 'X' : type);
            for (UINT64 v : kValues) {
              std::string got = print_test::Run("<" + ours + ">", {v});
              std::string want = "<" + Peer(peer, type, isLong, v) + ">";
              ASSERT_EQ(got, want) << ours << " of " << v;
              ++compared;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 10000u);
}

TEST(PrintDifferential, TextsAndCharactersAgainstSnprintf) {
  const char* texts[] = {"", "a", "abc", "hello world"};
  const char* specs[] = {"%s", "%1s", "%8s", "%-8s", "%.0s", "%.2s", "%5.2s", "%-5.1s", "%20.3s"};
  for (const char* text : texts) {
    for (std::string spec : specs) {
      // Precisions above the length pad here and not in printf; those rows are left out.
      size_t dot = spec.find('.');
      if (dot != std::string::npos && size_t(std::stoi(spec.substr(dot + 1))) > std::string(text).size()) continue;
      char want[64];
      std::snprintf(want, sizeof(want), spec.c_str(), text);
      std::string ours = spec;
      ours.back() = 'a';
      EXPECT_EQ(print_test::Run(ours, {print_test::Slot(text)}), want) << spec << " of " << text;
      std::u16string wide = print_test::Widen(text);
      EXPECT_EQ(print_test::Run(spec, {print_test::Slot(wide.c_str())}), want) << spec << " of u" << text;
    }
  }
  for (const char* spec : {"%c", "%3c", "%-3c"}) {
    char want[16];
    std::snprintf(want, sizeof(want), spec, 'Q');
    EXPECT_EQ(print_test::Run(spec, {'Q'}), want) << spec;
  }
}

}  // namespace
