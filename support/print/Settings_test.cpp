// A deliverable's own settings replace the defaults at link time. This executable is built
// twice: with a small 8-bit limit and FormatAscii cap, and with no 8-bit limit at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base/BaseLib.h"
#include "support/print/Print.h"

#ifdef SETTINGS_NO_LIMIT
FW_SUPPORT_SETTINGS(.AsciiLengthLimit = 0, .FormatAsciiSizeLimit = 256);
#else
FW_SUPPORT_SETTINGS(.AsciiLengthLimit = 16, .FormatAsciiSizeLimit = 8);
#endif

namespace {

#ifdef SETTINGS_NO_LIMIT
TEST(Settings, ZeroMeansNoAsciiLimit) {
  std::string big(StringLengthLimit + 5, 'a');
  std::vector<CHAR8> dst(big.size() + 1);
  EXPECT_EQ(AsciiCopyBounded(dst.data(), dst.size(), big.c_str()), EFI_SUCCESS);
  UINT64 v;
  EXPECT_EQ(AsciiHexToUint64(big.c_str(), nullptr, &v), EFI_UNSUPPORTED);  // read, then overflows
  // The wide routines keep the fixed limit.
  std::vector<CHAR16> wide(StringLengthLimit + 1);
  EXPECT_EQ(WideCopyBounded(wide.data(), wide.size(), u"x"), EFI_INVALID_PARAMETER);
  std::vector<CHAR8> out(300, '#');
  EXPECT_EQ(FormatAscii(out.data(), out.size(), "%280d", 1), 255u);
  EXPECT_EQ(out[256], '#');
}
#else
TEST(Settings, SmallLimitAndCapHonoured) {
  CHAR8 dst[32];
  EXPECT_EQ(AsciiCopyBounded(dst, 16, "abc"), EFI_SUCCESS);
  EXPECT_EQ(AsciiCopyBounded(dst, 17, "abc"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiDecimalToUintn("00000000000000000001"), 0u);  // longer than 16
  CHAR8 out[32];
  std::fill(std::begin(out), std::end(out), '#');
  EXPECT_EQ(FormatAscii(out, sizeof(out), "%s", u"abcdefghij"), 7u);  // capped at 8 bytes
  EXPECT_EQ(out[8], '#');
  EXPECT_EQ(FormatAscii(out, 4, "abcdef"), 3u);  // the cap never raises a smaller size
  // The 8-bit output limit of the engine follows the setting too.
  PrintArgs args(nullptr, 0);
  EXPECT_EQ(PrintFormatEngine("x", 0, args, 17, out), 0u);
  EXPECT_EQ(PrintFormatEngine("x", 0, args, 16, out), 1u);
}
#endif

}  // namespace
