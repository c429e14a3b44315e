// DER certificates: element headers through the crypto library's ASN.1 header reader, and
// the subject's first common name. Only the path to the subject is decoded; the key and the
// extensions are never looked at.
#pragma once

#include "uefi/Base.h"

struct DerElement {
  UINT32 Tag;
  UINT8 Class;  // 0 universal, 0x40 application, 0x80 context-specific, 0xC0 private
  BOOLEAN Constructed;
  const UINT8* Start;    // its first header byte
  const UINT8* Content;  // its first content byte
  UINTN Length;          // of the content
};

inline constexpr UINT32 kDerInteger = 0x02, kDerObject = 0x06, kDerUtf8String = 0x0C, kDerSequence = 0x10,
                        kDerSet = 0x11, kDerPrintableString = 0x13, kDerT61String = 0x14, kDerIa5String = 0x16,
                        kDerUniversalString = 0x1C, kDerBmpString = 0x1E;

// The element at *Cursor, which must end by End (definite length, content inside): fills Out
// and moves *Cursor past the element. FALSE, nothing moved, otherwise.
BOOLEAN DerReadElement(const UINT8** Cursor, const UINT8* End, DerElement* Out);

// The first commonName of the subject of the DER certificate, as new pool memory holding UTF-8
// text with a NUL after it (UTF8String, PrintableString, IA5String and T61String as Latin-1,
// BMPString and UniversalString converted). EFI_NOT_FOUND when the subject has none;
// EFI_UNSUPPORTED when the bytes are not such a certificate or the name is of another type or
// not well formed.
EFI_STATUS CertificateSubjectCommonName(const UINT8* Certificate, UINTN Size, CHAR8** CommonName);
