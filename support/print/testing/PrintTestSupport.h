// Test helpers: run the engine on slot arrays in every format/output combination.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "support/print/Print.h"

namespace print_test {

template <class T>
UINT64 Slot(T v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return UINT64(reinterpret_cast<UINTN>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return UINT64(INT64(v));
  } else {
    return UINT64(v);
  }
}

inline std::u16string Widen(const std::string& s) {
  std::u16string w;
  for (char c : s) w.push_back(char16_t(UINT8(c)));
  return w;
}

inline std::string Narrow(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) s.push_back(char(c & 0xFF));
  return s;
}

// Formats with an 8-bit format into an 8-bit buffer of Size characters.
inline std::string Run(const std::string& Format, const std::vector<UINT64>& Slots, UINTN Size = 512) {
  std::vector<CHAR8> out(Size + 1, '#');
  PrintArgs args(Slots.data(), Slots.size());
  UINTN n = PrintFormatEngine(Format.c_str(), 0, args, Size, out.data());
  return std::string(out.data(), n);
}

// Every combination of format and output width, plus count-only mode, must agree; returns
// the 8-bit result and reports disagreement through Consistent.
inline std::string RunAll(const std::string& Format, const std::vector<UINT64>& Slots, bool& Consistent) {
  std::string narrow = Run(Format, Slots);
  std::u16string wideFormat = Widen(Format);
  Consistent = true;
  for (UINTN flags : {PRINT_WIDE_OUTPUT, PRINT_WIDE_FORMAT, PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT}) {
    const VOID* f = (flags & PRINT_WIDE_FORMAT) != 0 ? static_cast<const VOID*>(wideFormat.c_str()) : Format.c_str();
    PrintArgs args(Slots.data(), Slots.size());
    std::string text;
    if ((flags & PRINT_WIDE_OUTPUT) != 0) {
      std::vector<CHAR16> out(513);
      UINTN n = PrintFormatEngine(f, flags, args, 512, out.data());
      text = Narrow(std::u16string(out.data(), n));
    } else {
      std::vector<CHAR8> out(513);
      UINTN n = PrintFormatEngine(f, flags, args, 512, out.data());
      text = std::string(out.data(), n);
    }
    if (text != narrow) Consistent = false;
    PrintArgs counting(Slots.data(), Slots.size());
    if (PrintFormatEngine(f, flags | PRINT_COUNT_ONLY, counting, 0, nullptr) != narrow.size()) Consistent = false;
  }
  return narrow;
}

}  // namespace print_test
