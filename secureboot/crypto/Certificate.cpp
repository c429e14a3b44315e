/*
 * Pulls the subject's common name out of a DER certificate and returns it as a NUL-terminated
 * UTF-8 string. One reader decodes a tag and length at a time and moves a cursor past the element;
 * the certificate walk narrows the end pointer at each level, so a nested element can't reach
 * beyond its parent. Elements are views into the caller's buffer, which must outlive them, while
 * the resulting text is a separate pool allocation. The text conversion walks the string twice
 * with the same decoder, so both passes see identical code points.
 */
#include "secureboot/crypto/Certificate.h"

#include <openssl/asn1.h>

#include "support/base/Memory.h"
#include "support/uefi/Pool.h"

namespace {

// Content bytes only, without tag and length. The first two arcs share a byte: 2 * 40 + 5 = 85 =
// 0x55.
constexpr UINT8 kOidCommonName[] = {0x55, 0x04, 0x03};  // 2.5.4.3
constexpr UINT8 kDerContextSpecific = 0x80;
constexpr INT32 kAsn1Error = 0x80, kAsn1Constructed = 0x20, kAsn1Indefinite = 0x01;

// The code points of a string value, one at a time; FALSE at the end or on a malformed value.
class StringCodePoints {
 public:
  StringCodePoints(UINT32 Tag, const UINT8* Bytes, UINTN Length) : tag_(Tag), p_(Bytes), end_(Bytes + Length) {}
  // FALSE has two meanings, so a caller must ask Bad() after the loop to tell a finished string
  // from a broken one.
  BOOLEAN Next(UINT32* Value) {
    if (p_ == end_) return FALSE;
    switch (tag_) {
      case kDerUtf8String: {
        unsigned long CodePoint = 0;
        const int Used = UTF8_getc(p_, int(end_ - p_), &CodePoint);
        if (Used <= 0) return Fail();
        p_ += Used;
        *Value = UINT32(CodePoint);
        return TRUE;
      }
      case kDerBmpString:
        // A BMP string of 5 bytes yields two code points, then fails here on the odd byte instead
        // of reading past the end.
        if (end_ - p_ < 2) return Fail();
        *Value = UINT32(p_[0]) << 8 | p_[1];
        p_ += 2;
        return TRUE;
      case kDerUniversalString:
        if (end_ - p_ < 4) return Fail();
        *Value = UINT32(p_[0]) << 24 | UINT32(p_[1]) << 16 | UINT32(p_[2]) << 8 | p_[3];
        p_ += 4;
        return TRUE;
      // The byte is taken directly as the code point, so 0xE9 becomes U+00E9 and takes two bytes
      // in UTF-8.
      default:  // one byte per character
        *Value = *p_++;
        return TRUE;
    }
  }
  BOOLEAN Bad() const { return bad_; }

 private:
  BOOLEAN Fail() {
    bad_ = TRUE;
    return FALSE;
  }
  UINT32 tag_;
  const UINT8* p_;
  const UINT8* end_;
  BOOLEAN bad_ = FALSE;
};

BOOLEAN IsTextString(UINT32 Tag) {
  switch (Tag) {
    case kDerUtf8String:
    case kDerPrintableString:
    case kDerT61String:
    case kDerIa5String:
    case kDerBmpString:
    case kDerUniversalString:
      return TRUE;
    default:
      return FALSE;
  }
}

// The value as UTF-8 in pool memory: sized by a first pass, written by a second.
EFI_STATUS ValueToUtf8(const DerElement& Value, CHAR8** Text) {
  // Only a primitive string of the universal class is accepted; the tag number alone would also
  // match context-specific elements.
  if (Value.Class != 0 || Value.Constructed || !IsTextString(Value.Tag)) return EFI_UNSUPPORTED;
  UINTN Size = 0;
  UINT32 CodePoint = 0;
  StringCodePoints Count(Value.Tag, Value.Content, Value.Length);
  while (Count.Next(&CodePoint)) {
    // With a null buffer UTF8_putc only reports the width. BMP bytes 00 41 00 E9 give 1 + 2, so
    // Size is 3 and 4 bytes are allocated.
    const int Width = UTF8_putc(nullptr, 0, CodePoint);
    if (Width <= 0) return EFI_UNSUPPORTED;
    Size += UINTN(Width);
  }
  if (Count.Bad()) return EFI_UNSUPPORTED;
  auto* Out = static_cast<CHAR8*>(PoolAllocate(Size + 1));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN At = 0;
  // The first walker is exhausted, so a new one starts over. Its result needs no second check
  // because the same bytes have already decoded and measured cleanly.
  StringCodePoints Write(Value.Tag, Value.Content, Value.Length);
  while (Write.Next(&CodePoint)) At += UINTN(UTF8_putc(reinterpret_cast<UINT8*>(Out) + At, int(Size - At), CodePoint));
  // At equals Size here, the extra byte allocated. An empty value gives an empty string, not an
  // error.
  Out[At] = '\0';
  *Text = Out;
  return EFI_SUCCESS;
}

// The cursor moves past any element that decodes, even when its type is then refused, so a FALSE
// can't be followed by a retry from the same cursor.
BOOLEAN ReadConstructed(const UINT8** Cursor, const UINT8* End, UINT32 Tag, DerElement* Out) {
  return DerReadElement(Cursor, End, Out) && Out->Class == 0 && Out->Constructed && Out->Tag == Tag;
}

}  // namespace

BOOLEAN DerReadElement(const UINT8** Cursor, const UINT8* End, DerElement* Out) {
  // An empty range is FALSE too, so loops compare the cursor with the end first to keep the normal
  // end apart from an error.
  if (Cursor == nullptr || *Cursor == nullptr || End == nullptr || Out == nullptr || End <= *Cursor) return FALSE;
  const UINTN Available = UINTN(End - *Cursor);
  if (Available > 0x7FFFFFFF) return FALSE;  // the reader's limit is a 32-bit long in the firmware
  const unsigned char* P = *Cursor;
  long Length = 0;
  int Tag = 0, Class = 0;
  // P is a copy that moves to the content, leaving *Cursor untouched on failure. For 30 03 plus
  // three bytes, Content is Start + 2, Length is 3 and the cursor advances by 5.
  const int Result = ASN1_get_object(&P, &Length, &Tag, &Class, long(Available));
  // DER has definite lengths only; the reader checks the content against the limit.
  if ((Result & kAsn1Error) != 0 || (Result & kAsn1Constructed && Result & kAsn1Indefinite) || Length < 0 ||
      UINTN(Length) > UINTN(End - P))
    return FALSE;
  Out->Tag = UINT32(Tag);
  Out->Class = UINT8(Class);
  Out->Constructed = (Result & kAsn1Constructed) != 0;
  Out->Start = *Cursor;
  Out->Content = P;
  Out->Length = UINTN(Length);
  *Cursor = P + Length;
  return TRUE;
}

// CommonName is cleared before parsing and set only on success, so a failure after the argument
// check leaves it null. On success the caller owns the pool memory.
EFI_STATUS CertificateSubjectCommonName(const UINT8* Certificate, UINTN Size, CHAR8** CommonName) {
  if (Certificate == nullptr || CommonName == nullptr) return EFI_INVALID_PARAMETER;
  *CommonName = nullptr;
  // Certificate ::= SEQUENCE { TBSCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
  // signature, issuer, validity, subject, ... }, ... }
  const UINT8* Cursor = Certificate;
  DerElement Outer, Tbs, Item;
  if (!ReadConstructed(&Cursor, Certificate + Size, kDerSequence, &Outer)) return EFI_UNSUPPORTED;
  Cursor = Outer.Content;
  if (!ReadConstructed(&Cursor, Outer.Content + Outer.Length, kDerSequence, &Tbs)) return EFI_UNSUPPORTED;
  const UINT8* TbsEnd = Tbs.Content + Tbs.Length;
  Cursor = Tbs.Content;
  if (!DerReadElement(&Cursor, TbsEnd, &Item)) return EFI_UNSUPPORTED;
  // When the optional version is present, Item is overwritten with the element after it, so the
  // next check sees the serial number either way.
  if (Item.Class == kDerContextSpecific && Item.Tag == 0 && !DerReadElement(&Cursor, TbsEnd, &Item))
    return EFI_UNSUPPORTED;
  if (Item.Class != 0 || Item.Tag != kDerInteger) return EFI_UNSUPPORTED;  // serialNumber
  for (UINT32 Skip = 0; Skip < 3; ++Skip)                                    // signature, issuer, validity
    if (!ReadConstructed(&Cursor, TbsEnd, kDerSequence, &Item)) return EFI_UNSUPPORTED;
  DerElement Subject;
  if (!ReadConstructed(&Cursor, TbsEnd, kDerSequence, &Subject)) return EFI_UNSUPPORTED;

  // Name ::= SEQUENCE OF SET OF SEQUENCE { type OBJECT IDENTIFIER, value ANY }
  const UINT8* NameEnd = Subject.Content + Subject.Length;
  // Each successful read consumes at least a tag and a length byte, so the loop ends. An empty
  // subject skips it and gives EFI_NOT_FOUND.
  for (const UINT8* Rdn = Subject.Content; Rdn < NameEnd;) {
    DerElement Set;
    if (!ReadConstructed(&Rdn, NameEnd, kDerSet, &Set)) return EFI_UNSUPPORTED;
    const UINT8* SetEnd = Set.Content + Set.Length;
    for (const UINT8* Attribute = Set.Content; Attribute < SetEnd;) {
      DerElement Pair, Type, Value;
      if (!ReadConstructed(&Attribute, SetEnd, kDerSequence, &Pair)) return EFI_UNSUPPORTED;
      const UINT8* PairCursor = Pair.Content;
      const UINT8* PairEnd = Pair.Content + Pair.Length;
      if (!DerReadElement(&PairCursor, PairEnd, &Type) || Type.Class != 0 || Type.Tag != kDerObject ||
          !DerReadElement(&PairCursor, PairEnd, &Value))
        return EFI_UNSUPPORTED;
      // The length is compared first, so MemCompare reads no more than the type holds. The first
      // match decides the result, even if its value can't be converted.
      if (Type.Length == sizeof kOidCommonName && MemCompare(Type.Content, kOidCommonName, sizeof kOidCommonName) == 0)
        return ValueToUtf8(Value, CommonName);
    }
  }
  return EFI_NOT_FOUND;
}
