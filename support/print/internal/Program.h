// Print programs: the layout PrintProgramMake writes and the runner's loop, inline so that a
// front end whose every call prints a program (a listing's line) runs it without a call.
#pragma once

#include "support/print/internal/Convert.h"

#define PRINT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace print_internal {

// A program: this header, its steps, then the literal text. Each step writes its literal run,
// then its directive.
struct ProgramHeader {
  UINT64 Steps;
  UINT64 LiteralOffset;  // bytes from the program's start
  // Bytes of room past the start that hold all the line but its texts, however the numbers
  // come out, and a text's last block: with that room the listing runner (RunLine) tests the
  // room only where a text ends.
  UINT64 Reserve;
};
constexpr UINT32 kStepEnd = 0;
// A plain "%s". Reserved holds the bytes the rest of the line may take past the text, and the
// text's last block in RunLine (as ProgramHeader::Reserve does from the start).
constexpr UINT32 kStepText = 5;
// Any other directive, through the engine's converter. Reserved is kDirectiveReadsArgument
// when the directive takes an argument (all but the literal characters).
constexpr UINT32 kStepDirective = 2;
constexpr UINT32 kDirectiveReadsArgument = 1;
// d u x X with at most a width and "0": digits padded on the left. Reserved holds what the
// runner needs of the record, found once when the program is made (the kNumber bits and the
// fill character above them); D the record with the type's own flags, for a negative value.
constexpr UINT32 kStepNumber = 3;
constexpr UINT32 kNumberHex = 1;
constexpr UINT32 kNumberSigned = 2;  // a negative value takes a sign
constexpr UINT32 kNumberLong = 4;
constexpr UINT32 kNumberFillShift = 16;
// A kStepNumber step of x or X: the runner takes the two kinds apart without a test.
constexpr UINT32 kStepHex = 4;
// c with no precision and a width of at most 1: the character, a NUL printing as a space.
constexpr UINT32 kStepChar = 1;
// A kStepText step just before the end, whose run is at most 16 bytes: the listing runner ends
// the line there, after that run.
constexpr UINT32 kStepTextLast = 6;
// The two text kinds are the highest: the listing runner finds both by one test.
static_assert(kStepTextLast == kStepText + 1 && kStepText > kStepHex && kStepText > kStepChar &&
              kStepText > kStepNumber && kStepText > kStepDirective && kStepText > kStepEnd);
struct ProgramStep {
  // The run's bytes in the program, which is used where it was made (NULL while Compile works).
  const UINT8* Literal;
  UINT32 LiteralAt;     // the run's characters from the literal text's start
  UINT32 LiteralBytes;  // (characters while Compile works)
  UINT32 Kind;
  UINT32 Reserved;
  FormatDirective D;
  // Of a number: the bits of the argument that are its value, the sign bit of a type that
  // takes a sign (else 0), and the fill character four times over.
  UINT64 ValueMask;
  UINT64 SignBit;
  UINT64 Fill4;
  // Of a text: Reserved in a whole word, which the listing runner takes from its end in one step.
  UINT64 TextReserve;
  // Of a kStepTextLast step: the end's run (its first 16 bytes, then zeros) and its bytes, so
  // that the listing runner ends the line from this step alone.
  UINT8 EndRun[16];
  UINT64 EndBytes;
  // The first 16 bytes at Literal (the run, then what follows it), for the listing runner's
  // first move of the run.
  UINT8 RunStart[16];
  // Of a kStepNumber step of a width of at most four: 10, and the bytes a one-digit value takes
  // (the width, at least one character), which one store of the fill pads; else 0 and 0.
  UINT64 OneDigitBelow;
  UINT64 OneDigitBytes;
};
constexpr UINTN kProgramFlags = PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT;
// Zero bytes after the literal text, so that a run may be read in whole 16-byte moves.
constexpr UINTN kProgramSlack = 16;
constexpr UINTN kNumberWidthMax = 24;
// What a number step may write in place: its widest text and the stores of its pad past it.
constexpr UINTN kNumberReserveBytes = (kNumberWidthMax + 3) * sizeof(CHAR16);

// The runner keeps its position and end in locals (so that a store of the text is not taken
// for a store to them) and goes through a writer only for the rarer steps. Those are EFIAPI:
// the runner is compiled into EFIAPI functions, and one call from such a function into the
// other convention makes every run save and restore the registers that convention does not
// keep. The helpers are always inlined for the same reason.

// Bytes (an even count) from S to D, which do not overlap: moves of 16, 8, 4 or 2 bytes, never a
// call. Reads and writes stay within the Bytes; where the count is no multiple of the move, the
// last move overlaps the one before it.
PRINT_ALWAYS_INLINE void CopyBytes(UINT8* D, const UINT8* S, UINTN Bytes) {
  if (Bytes >= 16) {
    UINTN last = Bytes - 16;
    for (UINTN i = 0; i < last; i += 16) __builtin_memcpy(D + i, S + i, 16);
    __builtin_memcpy(D + last, S + last, 16);
  } else if (Bytes >= 8) {
    __builtin_memcpy(D, S, 8);
    __builtin_memcpy(D + Bytes - 8, S + Bytes - 8, 8);
  } else if (Bytes >= 4) {
    __builtin_memcpy(D, S, 4);
    __builtin_memcpy(D + Bytes - 4, S + Bytes - 4, 4);
  } else if (Bytes != 0) {
    __builtin_memcpy(D, S, 2);
  }
}

// Count (below a block of the text copies) characters of Text at P; returns the position after them.
PRINT_ALWAYS_INLINE CHAR16* CopyShort(CHAR16* P, const CHAR16* Text, UINTN Count) {
  CopyBytes(static_cast<UINT8*>(static_cast<VOID*>(P)), static_cast<const UINT8*>(static_cast<const VOID*>(Text)),
            Count * sizeof(CHAR16));
  return P + Count;
}

// A UTF-16 text up to its terminator, at P as far as End; returns the new position. Each
// character is tested in turn, and only once the one before it proved not to be the
// terminator; the characters so proved are then moved sixteen at a time. Nothing past the
// text is read.
PRINT_ALWAYS_INLINE CHAR16* CopyText(CHAR16* P, CHAR16* End, const CHAR16* Text) {
  constexpr UINTN kBlock = 16;
  // Whole blocks as far as the room holds them, then one character at a time.
  CHAR16* const blocksEnd = P + (UINTN(End - P) & ~(kBlock - 1));
  for (; P != blocksEnd; P += kBlock, Text += kBlock) {
#define PRINT_TEST_ONE(K) \
  if (Text[K] == 0) return CopyShort(P, Text, K);
    PRINT_TEST_ONE(0)
    PRINT_TEST_ONE(1)
    PRINT_TEST_ONE(2)
    PRINT_TEST_ONE(3)
    PRINT_TEST_ONE(4)
    PRINT_TEST_ONE(5)
    PRINT_TEST_ONE(6)
    PRINT_TEST_ONE(7)
    PRINT_TEST_ONE(8)
    PRINT_TEST_ONE(9)
    PRINT_TEST_ONE(10)
    PRINT_TEST_ONE(11)
    PRINT_TEST_ONE(12)
    PRINT_TEST_ONE(13)
    PRINT_TEST_ONE(14)
    PRINT_TEST_ONE(15)
#undef PRINT_TEST_ONE
    __builtin_memcpy(P, Text, kBlock * sizeof(CHAR16));
  }
  for (; P != End; ++P, ++Text) {
    CHAR16 c = *Text;
    if (c == 0) break;
    *P = c;
  }
  return P;
}

// A UTF-16 text up to its terminator at P, which lies at or before Stop, in whole blocks of 32
// characters while a block starts there, so that the room past Stop takes the last block;
// NULL when the text goes on (the caller starts the line again with every room tested). Each
// character is tested as CopyText tests it, and nothing past the text is read.
PRINT_ALWAYS_INLINE CHAR16* CopyTextBefore(CHAR16* P, const CHAR16* Stop, const CHAR16* Text) {
  constexpr UINTN kBlock = 32;
  // The first block needs no test: the reserves hold it wherever the text starts.
  for (bool first = true; first || P < Stop; first = false, P += kBlock, Text += kBlock) {
// Where the text ends its characters are read again (the barrier), so that no test keeps the
// one it read for the copy: each is then one compare with memory.
#define PRINT_TEST_ONE(K)     \
  if (Text[K] == 0) {         \
    __asm__("" ::: "memory"); \
    return CopyShort(P, Text, K); \
  }
#define PRINT_TEST_EIGHT(K) \
  PRINT_TEST_ONE(K) PRINT_TEST_ONE(K + 1) PRINT_TEST_ONE(K + 2) PRINT_TEST_ONE(K + 3) \
  PRINT_TEST_ONE(K + 4) PRINT_TEST_ONE(K + 5) PRINT_TEST_ONE(K + 6) PRINT_TEST_ONE(K + 7)
    PRINT_TEST_EIGHT(0)
    PRINT_TEST_EIGHT(8)
    PRINT_TEST_EIGHT(16)
    PRINT_TEST_EIGHT(24)
#undef PRINT_TEST_EIGHT
#undef PRINT_TEST_ONE
    __builtin_memcpy(P, Text, kBlock * sizeof(CHAR16));
  }
  return nullptr;
}
// The bytes past Stop that CopyTextBefore's last block may write.
constexpr UINTN kTextBlockBytes = 32 * sizeof(CHAR16);

// The rarer steps, out of line (in the engine), through a writer.
CHAR16* EFIAPI RunNumberStep(CHAR16* P, CHAR16* End, const ProgramStep& S, UINT64 Arg);
CHAR16* EFIAPI RunNullText(CHAR16* P, CHAR16* End);
CHAR16* EFIAPI RunDirectiveStep(CHAR16* P, CHAR16* End, const ProgramStep& S, UINT64 Arg);

// Value / 10, its multiplier read where it is used: kept in a register, it would hold one
// through every line, though most lines print no decimal of two digits or more.
inline constexpr UINT64 kTenthMultiplier = 0xCCCCCCCCCCCCCCCDull;  // 2^67 / 10, rounded up
PRINT_ALWAYS_INLINE UINT64 Tenth(UINT64 Value) {
  UINT64 m = *static_cast<const volatile UINT64*>(&kTenthMultiplier);
  return UINT64((__extension__(unsigned __int128)(Value)*m) >> 64) >> 3;
}

// The digits of Value in hex (Hex) or decimal; a hex count from the top bit's place, as one
// instruction finds it.
template <bool Hex>
PRINT_ALWAYS_INLINE UINTN DigitCount(UINT64 Value) {
  if (Hex) return (UINTN(__builtin_clzll(Value | 1) ^ 63) + 4) / 4;
  UINTN n = 1;
  for (UINT64 v = Value; v >= 10; v = Tenth(v)) ++n;
  return n;
}

// A number of no sign, Value, of N digits, written in place for step S (kStepNumber or
// kStepHex: Hex) as Total characters; the room holds it. With Spare the pad goes in stores of
// four characters, up to three past it. The digits are stored from the last one back.
template <bool Spare, bool Hex>
PRINT_ALWAYS_INLINE CHAR16* NumberInPlace(CHAR16* P, const ProgramStep& S, UINT64 Value, UINTN N, UINTN Total) {
  UINTN pad = Total - N;
  if (Spare) {
    for (UINTN i = 0; i < pad; i += 4) __builtin_memcpy(P + i, &S.Fill4, sizeof(S.Fill4));
  } else {
    CHAR16 fill = CHAR16(S.Fill4);
    for (UINTN i = 0; i < pad; ++i) P[i] = fill;  // a pad is short: no loop to unroll
  }
  P += Total;
  DigitsBackward(P, Value, Hex ? 16 : 10);
  return P;
}

// Two hex digits of each byte value as the two characters they print, the first in the low half.
struct HexPairTable {
  UINT32 Pair[256];
};
inline constexpr HexPairTable kHexPairs = [] {
  HexPairTable t{};
  for (UINT32 i = 0; i < 256; ++i)
    t.Pair[i] = UINT32(UINT8(kHexDigits[i >> 4])) | (UINT32(UINT8(kHexDigits[i & 15])) << 16);
  return t;
}();

// NumberInPlace for the listing runner, whose reserve holds kNumberReserveBytes past P: the pad
// goes in whole stores of four characters, hex digits two at a time.
template <bool Hex>
PRINT_ALWAYS_INLINE CHAR16* NumberInReserve(CHAR16* P, const ProgramStep& S, UINT64 Value) {
  UINTN n = DigitCount<Hex>(Value);
  UINTN width = S.D.Width;  // 0 without a width
  UINTN total = width > n ? width : n;
  UINTN pad = total - n;
  // The digits go over what the first store puts past the pad.
  __builtin_memcpy(P, &S.Fill4, sizeof(S.Fill4));
  // A wide pad is rare: a plain loop (the barrier keeps it one), which needs few registers.
  for (UINTN i = 4; i < pad; i += 4) {
    __asm__("" : "+r"(i));
    __builtin_memcpy(P + i, &S.Fill4, sizeof(S.Fill4));
  }
  P += total;
  // A listing's handle numbers are two or three digits.
  if (Hex && n == 2) {
    __builtin_memcpy(P - 2, &kHexPairs.Pair[Value], sizeof(UINT32));
  } else if (Hex && n == 3) {
    __builtin_memcpy(P - 2, &kHexPairs.Pair[Value & 0xFF], sizeof(UINT32));
    P[-3] = CHAR16(kHexDigits[Value >> 8]);
  } else if (Hex) {
    CHAR16* q = P;
    for (; n >= 2; n -= 2, Value >>= 8) {
      q -= 2;
      __builtin_memcpy(q, &kHexPairs.Pair[Value & 0xFF], sizeof(UINT32));
    }
    if (n != 0) q[-1] = CHAR16(kHexDigits[Value]);
  } else if (n == 1) {
    P[-1] = CHAR16(u'0' + Value);  // a listing's counts are mostly one digit: no division
  } else {
    CHAR16* q = P;
    do {
      UINT64 rest = Tenth(Value);
      *--q = CHAR16(u'0' + (Value - rest * 10));
      Value = rest;
    } while (Value != 0);
  }
  return P;
}

// A kStepNumber or kStepHex step (Hex) written in place when it has no sign and fits the
// room, else through the writer. With Spare, the characters past the number as far as End may
// be written as well.
template <bool Spare, bool Hex>
PRINT_ALWAYS_INLINE CHAR16* RunNumber(CHAR16* P, CHAR16* End, const ProgramStep& S, UINT64 Arg) {
  UINT64 value = Arg & S.ValueMask;
  if ((value & S.SignBit) != 0) return RunNumberStep(P, End, S, Arg);
  UINTN n = DigitCount<Hex>(value);
  UINTN width = S.D.Width;  // 0 without a width
  UINTN total = width > n ? width : n;
  if (total + (Spare ? 3 : 0) > UINTN(End - P)) return RunNumberStep(P, End, S, Arg);
  return NumberInPlace<Spare, Hex>(P, S, value, n, total);
}

// The arguments of a variadic front end, read straight from its list: unlike PrintArgs, a
// source that never leaves the runner, so its position can stay in a register.
struct ProgramListArgs {
  PrintVaList List;
  UINT64 Next() { return __builtin_va_arg(List, UINT64); }
};

// The steps of Program from the first, every room tested; RunProgram says the rest.
template <bool Spare, class Source>
PRINT_ALWAYS_INLINE UINTN RunSteps(const VOID* Program, Source& Args, UINTN BufferSize, CHAR16* Buffer) {
  const auto* base = static_cast<const UINT8*>(Program);
  const auto* step = static_cast<const ProgramStep*>(static_cast<const VOID*>(base + sizeof(ProgramHeader)));
  // The position in bytes, so that the room and the literal runs need no scaling.
  auto* p = static_cast<UINT8*>(static_cast<VOID*>(Buffer));
  UINT8* const end = p + (BufferSize - 1) * sizeof(CHAR16);  // the terminator's place
  auto wide = [](UINT8* At) { return static_cast<CHAR16*>(static_cast<VOID*>(At)); };
  auto bytes = [](CHAR16* At) { return static_cast<UINT8*>(static_cast<VOID*>(At)); };
  // A full buffer needs no test of its own: every step but a character writes only as far as
  // the room goes.
  for (;; ++step) {
    UINTN n = step->LiteralBytes;
    const UINT8* from = step->Literal;
    UINTN room = UINTN(end - p);
    if (Spare && n + 16 <= room) {
      // Every run is followed by 16 readable bytes of the program (the slack included). Most
      // runs are short: the first two moves need no loop.
      __builtin_memcpy(p, from, 16);
      if (n > 16) {
        __builtin_memcpy(p + 16, from + 16, 16);
        for (UINTN i = 32; i < n; i += 16) __builtin_memcpy(p + i, from + i, 16);
      }
    } else {
      if (n > room) n = room;
      CopyBytes(p, from, n);
    }
    p += n;
    // By how often a listing has them; a jump table costs more than these tests.
    UINT32 kind = step->Kind;
    if (kind == kStepText || kind == kStepTextLast) {
      const auto* text = reinterpret_cast<const CHAR16*>(UINTN(Args.Next()));
      p = bytes(text != nullptr ? CopyText(wide(p), wide(end), text) : RunNullText(wide(p), wide(end)));
    } else if (kind == kStepEnd) {
      break;
    } else if (kind == kStepHex) {
      p = bytes(RunNumber<Spare, true>(wide(p), wide(end), *step, Args.Next()));
    } else if (kind == kStepNumber) {
      p = bytes(RunNumber<Spare, false>(wide(p), wide(end), *step, Args.Next()));
    } else if (kind == kStepChar) {
      CHAR16 c = CHAR16(Args.Next() & 0xFFFF);
      if (p != end) {
        *wide(p) = c != 0 ? c : u' ';
        p += sizeof(CHAR16);
      }
    } else {
      UINT64 arg = (step->Reserved & kDirectiveReadsArgument) != 0 ? Args.Next() : 0;
      p = bytes(RunDirectiveStep(wide(p), wide(end), *step, arg));
    }
  }
  *wide(p) = 0;
  return UINTN(wide(p) - Buffer);
}

// RunSteps out of line, for the listing runner's rare lines.
template <class Source>
__attribute__((noinline)) UINTN EFIAPI RunStepsCareful(const VOID* Program, Source& Args, UINTN BufferSize,
                                                        CHAR16* Buffer) {
  return RunSteps<true>(Program, Args, BufferSize, Buffer);
}

// The first try of the runner that may write past the terminator (RunProgram<true>): where
// the room holds the line's reserve, the room is tested only where a text ends. Returns the
// terminator's place, with no terminator written; NULL when the line must run again from its
// start with every room tested (a room short of the reserve, a text that reaches what the rest
// of the line needs, a sign, a NULL text or a rarer directive), Args then partly read.
template <class Source>
PRINT_ALWAYS_INLINE CHAR16* RunLine(const VOID* Program, Source& Args, UINTN BufferSize, CHAR16* Buffer) {
  const auto* base = static_cast<const UINT8*>(Program);
  const auto* step = static_cast<const ProgramStep*>(static_cast<const VOID*>(base + sizeof(ProgramHeader)));
  auto* p = static_cast<UINT8*>(static_cast<VOID*>(Buffer));
  UINT8* const end = p + (BufferSize - 1) * sizeof(CHAR16);
  auto wide = [](UINT8* At) { return static_cast<CHAR16*>(static_cast<VOID*>(At)); };
  auto bytes = [](CHAR16* At) { return static_cast<UINT8*>(static_cast<VOID*>(At)); };
  if (static_cast<const ProgramHeader*>(Program)->Reserve > UINTN(end - p)) return nullptr;
  for (;; ++step) {
    // Every run is followed by 16 readable bytes of the program (the slack included), and the
    // reserve holds its moves past it. The first move is from the step's own copy.
    UINTN n = step->LiteralBytes;
    __builtin_memcpy(p, step->RunStart, 16);
    if (n > 16) {
      // A line's runs are often labels, of two to four moves.
      const UINT8* from = step->Literal;
      __builtin_memcpy(p + 16, from + 16, 16);
      if (n > 32) {
        __builtin_memcpy(p + 32, from + 32, 16);
        if (n > 48) {
          __builtin_memcpy(p + 48, from + 48, 16);
          for (UINTN i = 64; i < n; i += 16) __builtin_memcpy(p + i, from + i, 16);
        }
      }
    }
    p += n;
    // By how often a listing has them: most lines end in a text.
    UINT32 kind = step->Kind;
    if (kind >= kStepText) {
      const auto* text = reinterpret_cast<const CHAR16*>(UINTN(Args.Next()));
      // What the rest of the line may need, and the text's last block, stay free.
      const UINT8* const stop = end - step->TextReserve;
      if (text == nullptr) return nullptr;
      CHAR16* after = CopyTextBefore(wide(p), static_cast<const CHAR16*>(static_cast<const VOID*>(stop)), text);
      if (after == nullptr) return nullptr;
      p = bytes(after);
      if (kind == kStepTextLast) {
        // The end's run, and the line is whole.
        __builtin_memcpy(p, step->EndRun, 16);
        return wide(p + step->EndBytes);
      }
    } else if (kind == kStepHex) {
      p = bytes(NumberInReserve<true>(wide(p), *step, Args.Next() & step->ValueMask));
    } else if (kind == kStepNumber) {
      UINT64 value = Args.Next() & step->ValueMask;
      if (value < step->OneDigitBelow) {
        // A listing's counts: one digit, no sign, and a pad that one store of the fill makes.
        __builtin_memcpy(p, &step->Fill4, sizeof(step->Fill4));
        p += step->OneDigitBytes;
        wide(p)[-1] = CHAR16(u'0' + value);
      } else {
        if ((value & step->SignBit) != 0) return nullptr;
        p = bytes(NumberInReserve<false>(wide(p), *step, value));
      }
    } else if (kind == kStepChar) {
      // A NUL as a space ((0 == 0) << 5 is ' '), with no constant to keep in a register.
      UINT32 c = UINT32(Args.Next() & 0xFFFF);
      *wide(p) = CHAR16(c | (UINT32(c == 0) << 5));
      p += sizeof(CHAR16);
    } else if (kind == kStepEnd) {  // a line that ends in no text, or in a long run
      return wide(p);
    } else {
      return nullptr;
    }
  }
}

// PrintProgramRun without the tests of its arguments: Program made by PrintProgramMake, and
// Buffer of BufferSize characters, 1 to StringLengthLimit. Args has Next() as PrintArgs has.
// With Spare, the characters past the terminator are the runner's to write over (a buffer
// that only the returned count of is used): literal runs go in whole 16-byte moves while the
// room allows, the last one writing past the run, and RunLine is tried first.
template <bool Spare = false, class Source>
PRINT_ALWAYS_INLINE UINTN RunProgram(const VOID* Program, Source& Args, UINTN BufferSize, CHAR16* Buffer) {
  if (!Spare) return RunSteps<false>(Program, Args, BufferSize, Buffer);
  Source again = Args;
  if (CHAR16* at = RunLine(Program, Args, BufferSize, Buffer)) {
    *at = 0;
    return UINTN(at - Buffer);
  }
  UINTN n = RunStepsCareful(Program, again, BufferSize, Buffer);
  Args = again;
  return n;
}

}  // namespace print_internal
