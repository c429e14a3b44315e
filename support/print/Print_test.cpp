#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/print/internal/Program.h"
#include "support/print/testing/PrintTestSupport.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

using print_test::Slot;

constexpr EFI_GUID kGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_TIME kTime = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};

struct Case {
  const char* Format;
  std::vector<UINT64> Args;
  const char* Expected;
};

// Each row runs in 8-bit and UTF-16 format and output and in count-only mode, which must all
// give the same text.
TEST(PrintFormatEngine, DirectiveTable) {
  const Case cases[] = {
      // Numbers, sign, blank, zero pad, left-justify.
      {"%d", {Slot(-5)}, "-5"},
      {"%5d", {Slot(-5)}, "   -5"},
      {"%05d", {Slot(-5)}, "-0005"},
      {"%-5d|", {Slot(-5)}, "-5   |"},
      {"%+d % d %+d", {Slot(5), Slot(5), Slot(-5)}, "+5  5 -5"},
      {"%.3d %5.3d %08.3d", {Slot(7), Slot(-7), Slot(7)}, "007  -007      007"},
      {"%.0d|%.0x|%+.0d", {Slot(0), Slot(0), Slot(0)}, "||+"},
      {"%.d", {Slot(0)}, "0"},
      {"%,d %,d %,d", {Slot(1234567), Slot(-1234), Slot(123)}, "1,234,567 -1,234 123"},
      {"%,08d", {Slot(1234)}, "   1,234"},  // comma clears zero pad
      {"%,x", {Slot(0x123456)}, "123456"},
      {"%d", {0xFFFFFFFF80000000ull}, "-2147483648"},
      {"%d", {0x1234567800000005ull}, "5"},  // low half of the slot only
      {"%ld %Ld", {Slot(INT64_MIN), Slot(INT64_MAX)}, "-9223372036854775808 9223372036854775807"},
      {"%u %lu", {Slot(-1), Slot(-1)}, "4294967295 18446744073709551615"},
      // Hex: always upper case; X and p fill with zeros.
      {"%x %X", {0xab, 0xab}, "AB AB"},
      {"%8x|%8X", {0xab, 0xab}, "      AB|000000AB"},
      {"%x %lx", {Slot(-1), Slot(-1)}, "FFFFFFFF FFFFFFFFFFFFFFFF"},
      {"%+x", {0xab}, "+AB"},
      {"%p", {0x1234}, "1234"},
      {"%016p %016lx %016LX", {0xABCDEFull, 0xABCDEFull, 0xABCDEFull}, "0000000000ABCDEF 0000000000ABCDEF 0000000000ABCDEF"},
      {"%+ 8p", {0x1}, "00000001"},
      {"%-8X|", {0xab}, "AB      |"},
      // Widths and precisions from arguments.
      {"%*d|%-*d|%.*d", {4, Slot(1), 3, Slot(2), 3, Slot(3)}, "   1|2  |003"},
      // Texts: width, left-justify, precision (which pads on the left up to itself).
      {"%5s|%-5s|%.1s|%.5s|%.0s|", {Slot(u"ab"), Slot(u"ab"), Slot(u"abc"), Slot(u"ab"), Slot(u"ab")},
       "   ab|ab   |a|   ab||"},
      {"%a %S", {Slot("narrow"), Slot(u"wide")}, "narrow wide"},
      {"%s %a %g %t", {0, 0, 0, 0}, "<null string> <null string> <null guid> <null time>"},
      {"%c%c%3c", {'x', 0x10041, 'z'}, "xA  z"},
      {"%g", {Slot(&kGuid)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"%.8g", {Slot(&kGuid)}, "8BE4DF61"},
      {"%t", {Slot(&kTime)}, "03/07/2024  09:05"},
      {"[%20t]", {Slot(&kTime)}, "[   03/07/2024  09:05]"},
      // Status texts.
      {"%r", {EFI_NOT_FOUND}, "Not Found"},
      {"%r|%r|%r", {0, 5, 7}, "Success|Warning Stale Data|00000007"},
      {"%r", {EFI_COMPROMISED_DATA}, "Compromised Data"},
      {"%r", {EFI_ERROR_BIT | 34}, "00000022"},
      {"%r", {EFI_ERROR_BIT}, "00000000"},
      {"%r", {EFI_ERROR_BIT | 29}, "Reserved (29)"},
      {"%-12r|", {EFI_TIMEOUT}, "Time out    |"},
      // Literals and the end of the format.
      {"100%%", {}, "100%"},
      {"%5%|%-3q|", {}, "    %|q  |"},
      {"end%", {}, "end"},
      {"end%-08", {}, "end"},
      // Line ends outside and inside directives.
      {"a\nb", {}, "a\r\nb"},
      {"a\rb", {}, "a\rb"},
      {"a\r\nb", {}, "a\r\nb"},
      {"a\n\rb", {}, "a\r\nb"},
      {"a%\nb%\r", {}, "a\r\nb\r"},
  };
  for (const Case& c : cases) {
    bool consistent = false;
    EXPECT_EQ(print_test::RunAll(c.Format, c.Args, consistent), c.Expected) << c.Format;
    EXPECT_TRUE(consistent) << c.Format;
  }
}

TEST(PrintFormatEngine, CutsAtTheSizeAndTerminates) {
  for (UINTN size = 1; size <= 8; ++size) {
    std::vector<CHAR8> out(size + 4, '#');
    const UINT64 slots[] = {Slot(u"abcdef"), 123456};
    PrintArgs args(slots, 2);
    UINTN n = PrintFormatEngine("%s%*d", 0, args, size, out.data());
    EXPECT_EQ(n, size - 1);
    EXPECT_EQ(out[size - 1], 0);
    EXPECT_EQ(out[size], '#');
  }
  CHAR16 wide[5];
  wide[4] = u'#';
  EXPECT_EQ(FormatWide(wide, 8, u"abcdef"), 3u);  // 4 characters: three and the terminator
  EXPECT_EQ(std::u16string(wide), u"abc");
  EXPECT_EQ(wide[4], u'#');
}

// The inline runner as a variadic front end runs it, on its own argument list.
UINTN EFIAPI RunFromList(const VOID* Program, UINTN Size, CHAR16* Buffer, ...) {
  PrintVaList list;
  PRINT_VA_START(list, Buffer);
  print_internal::ProgramListArgs args = {list};
  UINTN n = print_internal::RunProgram(Program, args, Size, Buffer);
  PRINT_VA_END(list);
  return n;
}

// The runner that may write past the terminator (a buffer of which only the count is used):
// the same count and text, and nothing written past the buffer's Size characters.
::testing::AssertionResult SpareRunMatches(const VOID* Program, const std::vector<UINT64>& Slots, UINTN Size,
                                           const std::vector<CHAR16>& Want, UINTN N) {
  std::vector<CHAR16> got(Size + 1, u'#');
  PrintArgs args(Slots.data(), Slots.size());
  UINTN n = print_internal::RunProgram<true>(Program, args, Size, got.data());
  if (n != N) return ::testing::AssertionFailure() << "count " << n << " for " << N << " at size " << Size;
  if (std::u16string(got.data(), n + 1) != std::u16string(Want.data(), n + 1))
    return ::testing::AssertionFailure() << "other text at size " << Size;
  if (got[Size] != u'#') return ::testing::AssertionFailure() << "written past the buffer at size " << Size;
  return ::testing::AssertionSuccess();
}

// A program prints what the engine prints of the same format, whole and cut at every size, and
// consumes the arguments alike (the last slot is always printed last). The sizes reach past
// what a line of numbers may need, so that the runner that tests the room only where a text
// ends prints every row too.
TEST(PrintProgram, PrintsWhatTheEnginePrints) {
  const std::vector<UINT64> texts = {Slot(u"text"), 0x2A, Slot(u"second"), u'Q', 7, 1234567, Slot(u"cut me"),
                                     Slot(nullptr), Slot(u"last")};
  const std::vector<UINT64> items = {0xFEDCBA9876543210, Slot(&kGuid), Slot(&kGuid), Slot(&kTime), Slot(EFI_NOT_FOUND),
                                     Slot("narrow"), Slot(u"wide"), Slot(u"last")};
  const std::vector<UINT64> numbers = {0x2A, 77, 0xC0, UINT64(-7), 123, 0xABCDEF12345, UINT64(-1), UINT64(-1), 0, 0x80000005, 0,
                                       0xBEEF, UINT64(-12), UINT64(-1), UINT64(-1), 42, 0x100000003};
  const std::vector<UINT64> chars = {u'a', 0, 0x10041, 0x20000, u'b', u'c', u'd', u'e'};
  const std::vector<UINT64> mixed = {Slot(u"text"), 0x2A, u'Q', Slot(u"last")};
  // A listing's handle numbers: hex of one to five digits, padded and not.
  const std::vector<UINT64> hexes = {0x7, 0x1A3, 0xFA0, 0x1A3, 0x5, 0xABC, 0x12345, 0x10F, 0x2A, Slot(u"last")};
  // A listing's counts: one digit in widths of none to five, and two digits.
  const std::vector<UINT64> counts = {0, 9, 5, 7, 3, 8, 4, 10, 99, Slot(u"last")};
  const struct {
    const char16_t* Format;
    const std::vector<UINT64>& Slots;
  } formats[] = {
      {u"plain\ntext\r\nand\n\rmore\rlone\r", texts},
      {u"%s: %H%02x%N %s\r\n", texts},
      {u"%s %4x %-3s %1c %2d %,d %5.2s %s %s", texts},
      {u"%%%5%-%\r\n%\nx%\n\r%\r%\ry%lx %p %g %t %r %a %S %s", items},
      {u"%z%-8z%08d|%+d|% d|%.0d|%d", texts},
      {u"ends in a directive %-08", texts},
      {u"", texts},
      {u"%c%1c%c%1c%2c%-2c%.0c%0c|", chars},
      {u"%06x|%05u|%8X|%5d|%2d|%X|%u|%8lu|%3x|%03d|%0x|%4X|%ld|%lx|%24lu|%25d|%2u", numbers},
      // Directives that take no argument between ones that do: the next one still gets its own.
      {u"%5%%s%-3z%02x%%%c%q%s", mixed},
      {u"%24X|%1x|%2lx|%3X|%16lx|%17lX|%23lu|%24ld|%2d|%1u", numbers},
      {u"%02x|%4x|%x|%1x|%3x|%X|%5x|%2X|%02x: %s\r\n", hexes},
      {u"%2d %2d %3d %d %u %4d %5d %1d %2d %s\r\n", counts},
  };
  for (const auto& [f, slots] : formats) {
    UINTN bytes = PrintProgramSize(f);
    ASSERT_NE(bytes, 0u) << print_test::Narrow(f);
    std::vector<UINT64> program((bytes + 7) / 8);
    PrintProgramMake(f, program.data());
    for (UINTN size = 1; size <= 640; ++size) {
      std::vector<CHAR16> want(size + 1, u'#'), got(size + 1, u'#');
      PrintArgs a(slots.data(), slots.size()), b(slots.data(), slots.size());
      UINTN n = PrintWideFormatShort(f, a, size, want.data());
      ASSERT_EQ(PrintProgramRun(program.data(), b, size, got.data()), n) << print_test::Narrow(f) << " size " << size;
      ASSERT_EQ(std::u16string(got.data(), size + 1), std::u16string(want.data(), size + 1)) << print_test::Narrow(f);
      ASSERT_TRUE(SpareRunMatches(program.data(), slots, size, want, n)) << print_test::Narrow(f);
      if (n + 1 < size) {
        EXPECT_EQ(a.Next(), b.Next()) << print_test::Narrow(f);
      }
    }
  }
  // Literal runs and texts are moved by words: every length around the sizes of the moves, cut
  // at every size, and through the inline runner on an argument list and the one that may
  // write past the terminator as well. The text and the
  // program lie in allocations of their own size, so a read past either is caught. The sizes
  // go on past the line's by its reserve, so that the runner that tests the room only where a
  // text ends runs from a room just short of the reserve to one well past; the line ends in a
  // text with end runs of every length around that runner's one move of them.
  for (UINTN run = 0; run <= 34; ++run) {
    std::u16string literal;
    for (UINTN i = 0; i < run; ++i) literal.push_back(char16_t(u'A' + i % 26));
    const std::u16string format = literal + u"%s" + literal.substr(0, run % 5) + u"%02x%s" + literal.substr(0, run % 19);
    UINTN bytes = PrintProgramSize(format.c_str());
    ASSERT_NE(bytes, 0u);
    std::vector<UINT8> program(bytes);
    PrintProgramMake(format.c_str(), program.data());
    UINTN reserve = static_cast<const print_internal::ProgramHeader*>(static_cast<const VOID*>(program.data()))->Reserve;
    for (UINTN length = 0; length <= 66; length = length == 34 ? 62 : length + 1) {
      std::vector<CHAR16> text(length + 1, 0);
      for (UINTN i = 0; i < length; ++i) text[i] = char16_t(u'a' + i % 26);
      const std::vector<UINT64> slots = {Slot(text.data()), 0x2A, Slot(text.data())};
      UINTN line = run + run % 5 + 2 + 2 * length + run % 19;
      for (UINTN size = 1; size <= line + reserve / sizeof(CHAR16) + 4; ++size) {
        std::vector<CHAR16> want(size + 1, u'#'), got(size + 1, u'#'), listed(size + 1, u'#');
        PrintArgs a(slots.data(), slots.size()), b(slots.data(), slots.size());
        UINTN n = PrintWideFormatShort(format.c_str(), a, size, want.data());
        ASSERT_EQ(PrintProgramRun(program.data(), b, size, got.data()), n) << run << "/" << length << "/" << size;
        ASSERT_EQ(std::u16string(got.data(), size + 1), std::u16string(want.data(), size + 1)) << run << "/" << length;
        ASSERT_EQ(RunFromList(program.data(), size, listed.data(), text.data(), UINT64(0x2A), text.data()), n);
        ASSERT_EQ(std::u16string(listed.data(), size + 1), std::u16string(want.data(), size + 1))
            << run << "/" << length;
        ASSERT_TRUE(SpareRunMatches(program.data(), slots, size, want, n)) << run << "/" << length;
      }
    }
  }
  // "*" reads arguments while parsing: no program.
  EXPECT_EQ(PrintProgramSize(u"%*d"), 0u);
  EXPECT_EQ(PrintProgramSize(u"%.*s"), 0u);
  EXPECT_NE(PrintProgramSize(u"a*b"), 0u);
  EXPECT_EQ(PrintProgramSize(nullptr), 0u);
}

TEST(PrintFormatEngine, HugeWidthsStayBounded) {
  // A "*" width of 2^63 in count-only mode saturates instead of wrapping, and the
  // writing mode stops at the buffer's end.
  const UINT64 slots[] = {UINT64(1) << 63, 5, UINT64(1) << 63, 5};
  PrintArgs counting(slots, 4);
  EXPECT_EQ(PrintFormatEngine("%*d%*d", PRINT_COUNT_ONLY, counting, 0, nullptr), ~UINTN(0));
  std::vector<CHAR8> out(20, '#');
  PrintArgs writing(slots, 4);
  EXPECT_EQ(PrintFormatEngine("%*d", 0, writing, 16, out.data()), 15u);
  EXPECT_EQ(out[16], '#');
}

TEST(PrintFormatEngine, RefusesBadArguments) {
  CHAR8 out[4] = {'#', '#', '#', '#'};
  PrintArgs args(nullptr, 0);
  EXPECT_EQ(PrintFormatEngine("x", 0, args, 0, out), 0u);
  EXPECT_EQ(PrintFormatEngine("x", 0, args, 4, nullptr), 0u);
  EXPECT_EQ(PrintFormatEngine(nullptr, 0, args, 4, out), 0u);
  EXPECT_EQ(PrintFormatEngine(nullptr, PRINT_COUNT_ONLY, args, 0, nullptr), 0u);
  EXPECT_EQ(PrintFormatEngine("x", 0, args, StringLengthLimit + 1, out), 0u);
  EXPECT_EQ(out[0], '#');
  std::string longFormat(StringLengthLimit + 1, 'a');
  EXPECT_EQ(PrintFormatEngine(longFormat.c_str(), PRINT_COUNT_ONLY, args, 0, nullptr), 0u);
  longFormat.pop_back();
  EXPECT_EQ(PrintFormatEngine(longFormat.c_str(), PRINT_COUNT_ONLY, args, 0, nullptr), StringLengthLimit);
}

TEST(PrintFormatEngine, PrecisionNeverReadsPastIt) {
  // An unterminated array read with a precision (ASan checks the reads).
  const CHAR16 field[3] = {u'a', u'b', u'c'};
  const CHAR8 narrow[2] = {'x', 'y'};
  const UINT64 slots[] = {Slot(field), Slot(narrow)};
  EXPECT_EQ(print_test::Run("%.3s %.2a", {slots[0], slots[1]}), "abc xy");
}

TEST(FrontEnds, VariadicSlotsAndWidths) {
  // Real variadic calls: 32-bit arguments take the low half of their slots.
  CHAR8 a[64];
  EXPECT_EQ(FormatAscii(a, sizeof(a), "%d %x %ld %a %c", -3, 0xbeef, INT64(-4), "txt", 'q'), 16u);
  EXPECT_STREQ(a, "-3 BEEF -4 txt q");
  CHAR16 w[64];
  EXPECT_EQ(FormatWide(w, sizeof(w), u"%s=%04d %g", u"v", 42, &kGuid), 43u);
  EXPECT_EQ(std::u16string(w), u"v=0042 8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  EXPECT_EQ(FormatWideFromAscii(w, 10, "%a%d", "abc", 12345), 4u);  // 5 characters
  EXPECT_EQ(std::u16string(w), u"abc1");
  CHAR8 big[300];
  std::memset(big, '#', sizeof(big));
  EXPECT_EQ(FormatNarrowFromWide(big, sizeof(big), "%300d", 1), 255u);
  EXPECT_EQ(big[256], '#');
  CHAR8 small[8];
  EXPECT_EQ(FormatNarrowFromWide(small, sizeof(small), "%20d", 1), 7u);  // never above the caller's size
  CHAR8 nested[PRINT_SCRATCH_SIZE];
  EXPECT_EQ(PrintFormatNested(nested, "%08X", 0xab), 8u);
  EXPECT_STREQ(nested, "000000AB");
}

TEST(Helpers, DigitsAndRepeat) {
  CHAR8 scratch[PRINT_SCRATCH_SIZE];
  CHAR8* top = ValueToDigitsReversed(scratch, 1230, 10);
  EXPECT_EQ(top - scratch, 4);
  EXPECT_EQ(scratch[0], 0);
  EXPECT_EQ(std::string(scratch + 1, 4), "0321");
  EXPECT_EQ(ValueToDigitsReversed(scratch, 0, 16) - scratch, 1);
  EXPECT_EQ(scratch[1], '0');
  UINT8 out[6] = {};
  EXPECT_EQ(OutputRepeatChar(out, out + 5, 0x4142, 3, 2), out + 5);
  EXPECT_EQ(out[0], 0x42);
  EXPECT_EQ(out[1], 0x41);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(OutputRepeatChar(out, out + 5, 'x', -2, 1), out);
  EXPECT_EQ(StatusText(EFI_VOLUME_CORRUPTED), std::string("Volume Corrupt"));
  EXPECT_EQ(StatusText(EFI_WARN_FILE_SYSTEM), nullptr);
}

TEST(ValueToWideText, Table) {
  struct Row {
    UINTN Size, Flags;
    INT64 Value;
    UINTN Width;
    EFI_STATUS Status;
    const CHAR16* Text;
  } rows[] = {
      {64, PRINT_ZERO_PAD, -5, 4, EFI_SUCCESS, u"-005"},
      {64, 0, -5, 4, EFI_SUCCESS, u"-5"},
      {64, PRINT_COMMA, 1234567, 0, EFI_SUCCESS, u"1,234,567"},
      {64, PRINT_COMMA | PRINT_ZERO_PAD, 1234, 8, EFI_SUCCESS, u"1,234"},
      {64, PRINT_HEX | PRINT_ZERO_PAD, 0xAB, 4, EFI_SUCCESS, u"00AB"},
      {64, PRINT_HEX, -1, 0, EFI_SUCCESS, u"FFFFFFFFFFFFFFFF"},
      {64, PRINT_LEFT_JUSTIFY, 42, 0, EFI_SUCCESS, u"42"},
      {64, 0, 12345, 3, EFI_SUCCESS, u"123"},  // cut to its leading characters
      {8, 0, 123, 3, EFI_SUCCESS, u"123"},
      {4, 0, 12, 0, EFI_BUFFER_TOO_SMALL, nullptr},
      {64, PRINT_HEX | PRINT_COMMA, 1, 0, EFI_INVALID_PARAMETER, nullptr},
      {64, 0, 1, 38, EFI_INVALID_PARAMETER, nullptr},
      {64, PRINT_SIGN, 1, 0, EFI_INVALID_PARAMETER, nullptr},
      {2000002, 0, 1, 0, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const Row& r : rows) {
    CHAR16 out[32];
    std::fill(std::begin(out), std::end(out), u'#');
    EXPECT_EQ(ValueToWideText(out, r.Size, r.Flags, r.Value, r.Width), r.Status) << r.Value;
    if (r.Text != nullptr) {
      EXPECT_EQ(std::u16string(out), r.Text);
    } else {
      EXPECT_EQ(out[0], u'#');
    }
  }
  EXPECT_EQ(ValueToWideText(nullptr, 64, 0, 1, 0), EFI_INVALID_PARAMETER);
}

// A system table with a pool and a console that records what it is given.
struct FakeMachine {
  static inline std::u16string Screen;
  static inline EFI_STATUS OutputStatus = EFI_SUCCESS;
  static inline bool PoolFails = false;
  static inline int Live = 0;

  EFI_BOOT_SERVICES Boot{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out{};
  EFI_SYSTEM_TABLE System{};

  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
    if (PoolFails) return EFI_OUT_OF_RESOURCES;
    *Buffer = ::operator new(Size);
    ++Live;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(VOID* Buffer) {
    ::operator delete(Buffer);
    --Live;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* Text) {
    Screen += Text;
    return OutputStatus;
  }
  FakeMachine() {
    Boot.AllocatePool = Allocate;
    Boot.FreePool = Free;
    Out.OutputString = Output;
    System.BootServices = &Boot;
    System.ConOut = &Out;
    Screen.clear();
    OutputStatus = EFI_SUCCESS;
    PoolFails = false;
    PrintSetSystemTable(&System);
  }
  ~FakeMachine() { PrintSetSystemTable(nullptr); }
};

TEST(ConsolePrint, WritesCountsAndFails) {
  EXPECT_EQ(ConsolePrint(u"no table"), 0u);
  FakeMachine m;
  EXPECT_EQ(ConsolePrint(u"%r: %d\n", EFI_NOT_READY, 7), 14u);
  EXPECT_EQ(FakeMachine::Screen, u"Not Ready: 7\r\n");
  EXPECT_EQ(ConsolePrint(u"%9000d", 1), 8000u);  // at most 8,000 characters
  FakeMachine::OutputStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(ConsolePrint(u"x"), 0u);
  FakeMachine::OutputStatus = EFI_WARN_UNKNOWN_GLYPH;  // a warning is no failure
  EXPECT_EQ(ConsolePrint(u"x"), 1u);
  FakeMachine::PoolFails = true;
  FakeMachine::Screen.clear();
  EXPECT_EQ(ConsolePrint(u"x"), 0u);
  EXPECT_EQ(FakeMachine::Screen, u"");
  m.System.ConOut = nullptr;
  FakeMachine::PoolFails = false;
  EXPECT_EQ(ConsolePrint(u"abc"), 3u);
  EXPECT_EQ(FakeMachine::Live, 0);
}

TEST(FormatAppend, NewStringOldUntouched) {
  FakeMachine m;
  CHAR16* first = FormatAppend(nullptr, u"%d-", 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::u16string(first), u"1-");
  CHAR16* second = FormatAppend(first, u"%s%5d", u"x", 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::u16string(second), u"1-x    2");
  EXPECT_EQ(std::u16string(first), u"1-");
  // A "*" width that would make the allocation size wrap is refused.
  EXPECT_EQ(FormatAppend(first, u"%*d", UINT64(1) << 63, 1), nullptr);
  EXPECT_EQ(FormatAppend(first, u"%*d", UINT64(StringLengthLimit), 1), nullptr);
  FakeMachine::PoolFails = true;
  EXPECT_EQ(FormatAppend(first, u"x"), nullptr);
  FakeMachine::PoolFails = false;
  FakeMachine::Free(first);
  FakeMachine::Free(second);
  EXPECT_EQ(FakeMachine::Live, 0);
}

}  // namespace
