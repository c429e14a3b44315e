/*
 * Checks the text routines, largely through tables of calls with expected status and result. The
 * rows of a table run through a single loop, which sets the outputs to a marker first so that an
 * unwanted or missing store is noticed. Several inputs are unterminated or exactly sized arrays,
 * where a read too far leaves the array. The refusals just above 1000000 characters follow from
 * the wide limit and from the 8-bit setting in force.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/base/String.h"

namespace {

using W = std::u16string;

TEST(Lengths, BoundedNeverPassesTheLimit) {
  // An unterminated array: the bounded forms stop at their limit (ASan checks the reads).
  const CHAR16 wide[3] = {u'a', u'b', u'c'};
  const CHAR8 narrow[3] = {'a', 'b', 'c'};
  EXPECT_EQ(WideLengthBounded(wide, 3), 3u);
  EXPECT_EQ(AsciiLengthBounded(narrow, 3), 3u);
  EXPECT_EQ(AsciiLengthBoundedRaw(narrow, 2), 2u);
  EXPECT_EQ(WideLengthBounded(nullptr, 5), 0u);
  EXPECT_EQ(WideLengthBounded(u"ab", 0), 0u);
  EXPECT_EQ(WideLength(u"hello"), 5u);
  EXPECT_EQ(WideSizeBytes(u"hello"), 12u);
  EXPECT_EQ(AsciiLength("hey"), 3u);
  EXPECT_EQ(AsciiSizeBytes("hey"), 4u);
  // Every text length against every limit around the four-at-a-time steps, each text in an
  // array just long enough to hold it unterminated when the limit stops first.
  for (UINTN length = 0; length < 10; ++length)
    for (UINTN limit = 0; limit < 10; ++limit) {
      std::vector<CHAR16> text(length < limit ? length + 1 : limit, u'x');
      if (length < limit) text[length] = 0;
      EXPECT_EQ(WideLengthBounded(text.data(), limit), length < limit ? length : limit) << length << " " << limit;
    }
}

TEST(Compare, DifferencesAndCounts) {
  EXPECT_EQ(WideCompare(u"abc", u"abc"), 0);
  EXPECT_EQ(WideCompare(u"abd", u"abc"), 1);
  EXPECT_GT(WideCompare(u"\xFFFF", u"a"), 0);  // unsigned 16-bit
  EXPECT_EQ(WideCompareN(u"abcx", u"abcy", 3), 0);
  EXPECT_NE(WideCompareN(u"abcx", u"abcy", 4), 0);
  EXPECT_EQ(WideCompareN(u"a", u"b", 0), 0);
  // Count 5 passes the end of both texts; the shared terminator ends the comparison.
  EXPECT_EQ(WideCompareNRaw(u"ab", u"ab", 5), 0);
  EXPECT_LT(AsciiCompare("\x80", "a"), 0);  // signed 8-bit
  EXPECT_EQ(AsciiCompare("ab", "ab"), 0);
  EXPECT_EQ(AsciiCompareN("abX", "abY", 2), 0);
  EXPECT_EQ(AsciiCompareN("a", "b", 0), 0);
  const CHAR16* text = u"one two two";
  EXPECT_EQ(WideFind(text, u"two"), text + 4);
  EXPECT_EQ(WideFind(text, u""), text);
  EXPECT_EQ(WideFind(text, u"three"), nullptr);
  // The first "two" is followed by a blank, the second by the terminator, so both partial matches
  // fail.
  EXPECT_EQ(WideFind(text, u"twoo"), nullptr);
  EXPECT_TRUE(IsHexDigitChar(u'f') && IsHexDigitChar(u'F') && IsHexDigitChar(u'9'));
  EXPECT_FALSE(IsHexDigitChar(u'g') || IsHexDigitChar(u'x') || IsHexDigitChar(u'/'));
  EXPECT_EQ(HexDigitValue(u'b'), 11u);
  EXPECT_EQ(HexDigitValue(u'B'), 11u);
}

// One row per call: the destination starts as Initial followed by '#' fill, so "unchanged on
// failure" is checked on every row by comparing the whole array.
enum class Op { Copy, CopyN, Append, AppendN };
// Size and Count go straight to the call; Count is read by the N forms alone and is 0 in the other
// rows. Result is compared after success, while failing rows are checked against the saved array.
struct BoundedCase {
  Op Operation;
  UINTN Size;
  W Initial;
  W Source;
  UINTN Count;
  EFI_STATUS Status;
  W Result;
};

// Several rows sit on either side of the point where the terminator no longer fits: "hello" needs
// size 6 and fails with 5, and "ab" plus "cde" likewise. The counted forms need room for the
// characters taken, not the whole source, so 3 of "hello" fit size 4.
TEST(WideBounded, CopyAndAppendTable) {
  const BoundedCase cases[] = {
      {Op::Copy, 6, u"", u"hello", 0, EFI_SUCCESS, u"hello"},
      {Op::Copy, 5, u"", u"hello", 0, EFI_BUFFER_TOO_SMALL, u""},
      {Op::Copy, 0, u"", u"a", 0, EFI_INVALID_PARAMETER, u""},
      {Op::Copy, 1000001, u"", u"a", 0, EFI_INVALID_PARAMETER, u""},
      {Op::CopyN, 6, u"", u"hello world", 3, EFI_SUCCESS, u"hel"},
      {Op::CopyN, 4, u"", u"hello", 3, EFI_SUCCESS, u"hel"},
      {Op::CopyN, 4, u"", u"hello", 4, EFI_BUFFER_TOO_SMALL, u""},
      {Op::CopyN, 8, u"", u"hi", 1000001, EFI_INVALID_PARAMETER, u""},
      {Op::Append, 8, u"ab", u"cde", 0, EFI_SUCCESS, u"abcde"},
      {Op::Append, 6, u"ab", u"cde", 0, EFI_SUCCESS, u"abcde"},
      {Op::Append, 5, u"ab", u"cde", 0, EFI_BUFFER_TOO_SMALL, u"ab"},
      {Op::AppendN, 5, u"ab", u"cdefg", 2, EFI_SUCCESS, u"abcd"},
      {Op::AppendN, 5, u"ab", u"cdefg", 3, EFI_BUFFER_TOO_SMALL, u"ab"},
      {Op::AppendN, 5, u"ab", u"c", 1000001, EFI_INVALID_PARAMETER, u"ab"},
  };
  for (const BoundedCase& c : cases) {
    // Sixteen places hold the longest result and leave fill after it, so a failing call that
    // altered any place in the array would make it differ from the copy in before.
    std::vector<CHAR16> dst(16, u'#');
    std::copy(c.Initial.begin(), c.Initial.end(), dst.begin());
    dst[c.Initial.size()] = 0;
    std::vector<CHAR16> before = dst;
    // The large sizes are refused before the destination is touched, so 16 places suffice.
    EFI_STATUS s = 0;
    switch (c.Operation) {
      case Op::Copy: s = WideCopyBounded(dst.data(), c.Size, c.Source.c_str()); break;
      case Op::CopyN: s = WideCopyNBounded(dst.data(), c.Size, c.Source.c_str(), c.Count); break;
      case Op::Append: s = WideAppendBounded(dst.data(), c.Size, c.Source.c_str()); break;
      case Op::AppendN: s = WideAppendNBounded(dst.data(), c.Size, c.Source.c_str(), c.Count); break;
    }
    EXPECT_EQ(s, c.Status) << std::string(c.Source.begin(), c.Source.end()) << " size " << c.Size;
    if (s == EFI_SUCCESS) {
      EXPECT_EQ(W(dst.data()), c.Result);
    } else {
      EXPECT_EQ(dst, before);
    }
  }
}

TEST(WideBounded, MisuseReported) {
  CHAR16 buf[8] = {u'a', u'b', 0};
  EXPECT_EQ(WideCopyBounded(nullptr, 8, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideCopyBounded(buf, 8, nullptr), EFI_INVALID_PARAMETER);
  // The source is measured as 2 characters and would fit, so the overlap is what refuses it.
  EXPECT_EQ(WideAppendBounded(buf, 8, buf), EFI_ACCESS_DENIED);  // onto itself
  // The source covers buf[0] to buf[2] with its terminator, the destination buf[1] to buf[4].
  EXPECT_EQ(WideCopyBounded(buf + 1, 4, buf), EFI_ACCESS_DENIED);
  CHAR16 full[3] = {u'a', u'b', u'c'};  // not terminated within its size
  EXPECT_EQ(WideAppendBounded(full, 3, u"d"), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(W(buf), u"ab");
}

TEST(AsciiBounded, CopyAppendWiden) {
  CHAR8 a[6];
  EXPECT_EQ(AsciiCopyBounded(a, 6, "hello"), EFI_SUCCESS);
  EXPECT_STREQ(a, "hello");
  EXPECT_EQ(AsciiCopyBounded(a, 5, "hello"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiCopyBounded(a, 1000001, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiCopyBounded(a, 6, a), EFI_ACCESS_DENIED);
  EXPECT_EQ(AsciiCopyBounded(a, 3, "ab"), EFI_SUCCESS);
  EXPECT_EQ(AsciiAppendBounded(a, 6, "cd"), EFI_SUCCESS);
  EXPECT_STREQ(a, "abcd");
  // Four characters in use leave room 2, which "ef" would fill without its terminator.
  EXPECT_EQ(AsciiAppendBounded(a, 6, "ef"), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(a, "abcd");
  CHAR16 w[4];
  EXPECT_EQ(AsciiToWideBounded("ab\xE9", w, 4), EFI_SUCCESS);
  EXPECT_EQ(W(w), u"ab\u00E9");
  EXPECT_EQ(AsciiToWideBounded("abcd", w, 4), EFI_BUFFER_TOO_SMALL);
  // The source's bytes inside the destination's range.
  alignas(2) CHAR8 shared[16] = "xy";
  EXPECT_EQ(AsciiToWideBounded(shared, reinterpret_cast<CHAR16*>(shared), 8), EFI_ACCESS_DENIED);
}

// Touching ranges do not overlap: 4 bytes at b end where b + 4 starts, and a fifth byte makes them
// meet. Both argument orders are tried, as the routine measures from whichever starts lower.
TEST(Overlap, Ranges) {
  UINT8 b[16] = {};
  EXPECT_TRUE(ByteRangesOverlap(b, 4, b + 3, 4));
  EXPECT_FALSE(ByteRangesOverlap(b, 4, b + 4, 4));
  EXPECT_FALSE(ByteRangesOverlap(b + 4, 4, b, 4));
  EXPECT_TRUE(ByteRangesOverlap(b + 4, 4, b, 5));
  EXPECT_FALSE(ByteRangesOverlap(b, 0, b, 4));
  CHAR16 w[8] = {};
  EXPECT_TRUE(WideRangesDisjoint(w, 2, w + 2, 2));
  EXPECT_FALSE(WideRangesDisjoint(w, 3, w + 2, 2));
}

TEST(Unbounded, CopiesReturnTerminator) {
  CHAR8 a[8];
  EXPECT_EQ(WideToAsciiCopy(u"ab\u0141", a), a + 3);
  EXPECT_EQ(std::string(a), std::string("ab\x41"));
  CHAR16 w[8];
  EXPECT_EQ(AsciiToWideCopy("xyz", w), w + 3);
  EXPECT_EQ(W(w), u"xyz");
}

struct NumberCase {
  W Text;
  EFI_STATUS Status;
  UINT64 Value;
  // On overflow the digit that did not fit is not counted: 19 for the twenty digits of 2^64.
  UINTN End;  // characters scanned
};

// The first two rows are the largest 64-bit value and one more, differing in the last digit.
// Blanks and zeros are skipped but still count toward End, so the third row stops at 6; text
// without a digit is a success with value 0.
TEST(WideDecimalToUint64, Table) {
  const NumberCase cases[] = {
      {u"18446744073709551615", EFI_SUCCESS, ~UINT64(0), 20},
      {u"18446744073709551616", EFI_UNSUPPORTED, ~UINT64(0), 19},
      {u" \t0042x", EFI_SUCCESS, 42, 6},
      {u"abc", EFI_SUCCESS, 0, 0},
      {u"", EFI_SUCCESS, 0, 0},
  };
  for (const NumberCase& c : cases) {
    // A value no row expects, so a missing store cannot pass.
    UINT64 v = 7;
    const CHAR16* end = nullptr;
    EXPECT_EQ(WideDecimalToUint64(c.Text.c_str(), &end, &v), c.Status);
    EXPECT_EQ(v, c.Value);
    EXPECT_EQ(UINTN(end - c.Text.c_str()), c.End);
  }
  UINT64 v;
  EXPECT_EQ(WideDecimalToUint64(nullptr, nullptr, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideDecimalToUint64(u"1", nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(HexToUint64, WideAndAsciiAgree) {
  // Two zeros before the x still form a prefix, and a bare 0x gives 0 with the scan stopped after
  // the x.
  const NumberCase cases[] = {
      {u"  00x1F", EFI_SUCCESS, 0x1F, 7},
      {u"0XfFfF", EFI_SUCCESS, 0xFFFF, 6},
      {u"FFFFFFFFFFFFFFFF", EFI_SUCCESS, ~UINT64(0), 16},
      {u"10000000000000000", EFI_UNSUPPORTED, ~UINT64(0), 16},  // seventeen digits
      {u"x12", EFI_SUCCESS, 0, 0},     // nothing before the "x": no prefix
      {u" x12", EFI_SUCCESS, 0, 1},    // a blank before it is no "0" either
      {u"0x", EFI_SUCCESS, 0, 2},
      {u"12g", EFI_SUCCESS, 0x12, 2},
  };
  for (const NumberCase& c : cases) {
    UINT64 v = 7;
    const CHAR16* wend = nullptr;
    EXPECT_EQ(WideHexToUint64(c.Text.c_str(), &wend, &v), c.Status);
    EXPECT_EQ(v, c.Value);
    EXPECT_EQ(UINTN(wend - c.Text.c_str()), c.End);
    // The rows are plain ASCII, so each character narrows without loss and both parsers see the
    // same text.
    std::string narrow(c.Text.begin(), c.Text.end());
    const CHAR8* aend = nullptr;
    v = 7;
    EXPECT_EQ(AsciiHexToUint64(narrow.c_str(), &aend, &v), c.Status);
    EXPECT_EQ(v, c.Value);
    EXPECT_EQ(UINTN(aend - narrow.c_str()), c.End);
  }
  // Starting at "x", the parser must not look at the byte before the text (ASan checks).
  std::vector<CHAR16> exact = {u'x', u'5', 0};
  UINT64 v;
  EXPECT_EQ(WideHexToUint64(exact.data(), nullptr, &v), EFI_SUCCESS);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(AsciiHexToUint64(nullptr, nullptr, &v), EFI_INVALID_PARAMETER);
}

TEST(LimitChecks, TextsAboveTheLimitRefused) {
  // One character above the limit; the texts hold valid digits throughout, so length alone
  // explains the refusal.
  W wide(StringLengthLimit + 1, u'1');
  std::string narrow(StringLengthLimit + 1, '1');
  UINT64 v;
  EXPECT_EQ(WideDecimalToUint64(wide.c_str(), nullptr, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideHexToUint64(wide.c_str(), nullptr, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiHexToUint64(narrow.c_str(), nullptr, &v), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiDecimalToUintn(narrow.c_str()), 0u);
  // Exactly at the limit the text is taken in, and parsing gets as far as the seventeenth digit,
  // which overflows.
  wide.pop_back();
  EXPECT_EQ(WideHexToUint64(wide.c_str(), nullptr, &v), EFI_UNSUPPORTED);  // accepted, overflows
}

// The status is folded into the value: overflow shows as all ones, and NULL and empty text both
// read as 0.
TEST(AsciiDecimalToUintn, ValuesOverflowAndNull) {
  EXPECT_EQ(AsciiDecimalToUintn("  007z"), 7u);
  EXPECT_EQ(AsciiDecimalToUintn("18446744073709551616"), ~UINTN(0));
  EXPECT_EQ(AsciiDecimalToUintn(""), 0u);
  EXPECT_EQ(AsciiDecimalToUintn(nullptr), 0u);
}

TEST(WideHexToBytes, Table) {
  struct Case {
    const CHAR16* Text;
    UINTN Count, Size;
    EFI_STATUS Status;
  } cases[] = {
      {u"0aFf", 4, 2, EFI_SUCCESS},
      {u"abc", 3, 2, EFI_INVALID_PARAMETER},  // odd count
      {u"abcd", 4, 1, EFI_BUFFER_TOO_SMALL},
      {u"ag", 2, 1, EFI_UNSUPPORTED},
      {u"a", 2, 1, EFI_UNSUPPORTED},  // stops at the terminator
      {u"ab", 1000002, 600000, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // The marker 0x55 shows whether a refused call stored anything in the first byte.
    UINT8 out[2] = {0x55, 0x55};
    // The count 1000002 is even, so the limit and not the odd-count check refuses that row, before
    // the two-byte out could be overrun on the strength of the claimed size.
    EXPECT_EQ(WideHexToBytes(c.Text, c.Count, out, c.Size), c.Status);
    if (c.Status == EFI_SUCCESS) {
      EXPECT_EQ(out[0], 0x0A);
      EXPECT_EQ(out[1], 0xFF);
    } else {
      EXPECT_EQ(out[0], 0x55);
    }
  }
  UINT8 out[1];
  EXPECT_EQ(WideHexToBytes(nullptr, 2, out, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideHexToBytes(u"12", 2, nullptr, 1), EFI_INVALID_PARAMETER);
}

}  // namespace
