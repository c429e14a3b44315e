// The last stage of the engine: the writer owns the destination, its end and the count.
// In count-only mode it writes nothing and counts, saturating instead of wrapping.
#pragma once

#include "support/print/internal/Directive.h"

namespace print_internal {

template <class Out>
class OutputWriter {
 public:
  // Size is in characters and at least 1 when writing; the last place is kept for the terminator.
  OutputWriter(Out* Buffer, UINTN Size, bool Counting)
      : Begin_(Buffer), Pos_(Buffer), End_(Counting ? nullptr : Buffer + (Size - 1)), Counting_(Counting) {}
  // Writing on from Position, with End the terminator's place, for a caller that kept the
  // position itself; Finish is not for this writer.
  OutputWriter(Out* Position, Out* End) : Begin_(Position), Pos_(Position), End_(End), Counting_(false) {}

  Out* Position() const { return Pos_; }

  bool Full() const { return !Counting_ && Pos_ == End_; }

  template <class In>
  void Put(const In* Text, UINTN Count) {
    if (Counting_) {
      Count_ = SaturatingAdd(Count_, Count);
      return;
    }
    UINTN room = UINTN(End_ - Pos_);
    if (Count > room) Count = room;
    Out* p = Pos_;
    for (UINTN i = 0; i < Count; ++i) p[i] = Narrow(Text[i]);
    Pos_ = p + Count;
  }

  // Text up to the first character Stop accepts (not written), as far as the room goes; returns
  // where Text stopped. One pass serves a literal run or a whole text without measuring it first.
  template <class In, class Stop>
  const In* PutUntil(const In* Text, Stop StopAt) {
    if (Counting_) {
      const In* t = Text;
      while (!StopAt(*t)) ++t;
      Count_ = SaturatingAdd(Count_, UINTN(t - Text));
      return t;
    }
    Out* p = Pos_;
    // The end in a local: a store of the text could otherwise be taken for a store to it.
    Out* const end = End_;
    // Four characters to one test of the room.
    for (; end - p >= 4; p += 4, Text += 4) {
      if (StopAt(Text[0])) break;
      p[0] = Narrow(Text[0]);
      if (StopAt(Text[1])) {
        p += 1, Text += 1;
        break;
      }
      p[1] = Narrow(Text[1]);
      if (StopAt(Text[2])) {
        p += 2, Text += 2;
        break;
      }
      p[2] = Narrow(Text[2]);
      if (StopAt(Text[3])) {
        p += 3, Text += 3;
        break;
      }
      p[3] = Narrow(Text[3]);
    }
    while (p != end && !StopAt(*Text)) *p++ = Narrow(*Text++);
    Pos_ = p;
    return Text;
  }

  void PutChar(UINTN Char) {
    if (Counting_) {
      Count_ = SaturatingAdd(Count_, 1);
    } else if (Pos_ != End_) {
      *Pos_++ = Out(Char);
    }
  }

  // Count may come from a "*" argument: counted arithmetically, written only up to the end.
  void Repeat(UINTN Char, UINTN Count) {
    if (Counting_) {
      Count_ = SaturatingAdd(Count_, Count);
      return;
    }
    UINTN room = UINTN(End_ - Pos_);
    if (Count > room) Count = room;
    Out c = Out(Char);
    for (UINTN i = 0; i < Count; ++i) Pos_[i] = c;
    Pos_ += Count;
  }

  // Terminates the text and returns its length, or the count in count-only mode.
  UINTN Finish() {
    if (Counting_) return Count_;
    *Pos_ = 0;
    return UINTN(Pos_ - Begin_);
  }

 private:
  // 8-bit text widens zero-extended; UTF-16 text stored as 8-bit keeps its low byte.
  static Out Narrow(CHAR8 c) { return Out(UINT8(c)); }
  static Out Narrow(CHAR16 c) { return Out(c); }

  Out* Begin_;
  Out* Pos_;
  Out* End_;
  UINTN Count_ = 0;
  bool Counting_;
};

}  // namespace print_internal
