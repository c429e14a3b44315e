/*
 * Checks a PE image held in memory and computes two digests, one over the image and one over a
 * certificate's inner SEQUENCE. gImageHashState links the image steps: the caller puts the buffer
 * and its length there, ReadPeImageInfo validates the layout and records where the PE header lies,
 * and ComputePeImageHash parses the same buffer again and refuses it if that offset differs. The
 * check reads through ReadImageBuffer, so a range past the end comes back short and becomes an
 * error; the digest works on the buffer directly, behind its own range tests. ComputeCertTbsHash
 * uses none of this state.
 */
#include "secureboot/keyenroll/ImageHash.h"

#include <openssl/asn1.h>

#include "secureboot/crypto/CrtRuntime.h"
#include "secureboot/crypto/HashAlgorithms.h"
#include "support/base/Memory.h"
#include "support/formats/PeImage.h"
#include "support/uefi/Pool.h"
#include "uefi/Guid/ImageAuthentication.h"

ImageHashState gImageHashState;

namespace {

using formats::PeView;

// The sum is 4 + 20 + 112 + 16 * 8 = 264.
constexpr UINT32 kHeaderReadSize = 264;  // "PE\0\0", COFF header, the PE32+ optional header with 16 directories
constexpr UINT32 kOptionalFixed32 = 96, kOptionalFixed32Plus = 112;
constexpr UINT32 kCheckSumAt = 88;  // from "PE\0\0", both layouts
// Directory entries are 8 bytes and this one has index 4, so it lies at 24 + 96 + 32 = 152 or 24 +
// 112 + 32 = 168 from the signature.
constexpr UINT32 kSecurityEntryAt32 = 152, kSecurityEntryAt32Plus = 168;
// Compared with the Machine field alone; the header layout comes from Magic, so a listed machine
// passes with either layout.
constexpr UINT16 kAcceptedMachines[] = {0x014C, 0x8664, 0x0EBC, 0xAA64};

// Exactly Size bytes at Offset through ReadImageBuffer: a short read is EFI_UNSUPPORTED.
EFI_STATUS ReadExact(UINT64 Offset, UINTN Size, VOID* Out) {
  // ReadImageBuffer overwrites the count with what it copied, so the request goes in through a
  // copy and is compared afterwards.
  UINTN Got = Size;
  const EFI_STATUS Status = ReadImageBuffer(&gImageHashState, Offset, &Got, Out);
  if (EFI_ERROR(Status)) return Status;
  return Got == Size ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Probes a single byte. Callers pass the last byte of a range, which proves that the whole range
// lies inside the file without copying it.
EFI_STATUS Readable(UINT64 Offset) {
  UINT8 Byte;
  return ReadExact(Offset, 1, &Byte);
}

// Evaluates the expression once; the do/while wrapper makes the macro one statement, so it can
// stand in an unbraced if.
#define RETURN_IF_ERROR(Expression)              \
  do {                                           \
    const EFI_STATUS Status_ = (Expression);     \
    if (EFI_ERROR(Status_)) return Status_;      \
  } while (0)

// TE images are checked by their own rules and refused whatever the outcome: their digest is
// not the one a signer took over the original PE image.
EFI_STATUS RefuseTe(const PeView& Te, UINT64 HeaderOffset) {
  EFI_TE_IMAGE_HEADER Header;
  if (!EFI_ERROR(ReadExact(HeaderOffset, sizeof Header, &Header)) && Header.StrippedSize > sizeof Header &&
      Header.StrippedSize < Header.BaseOfCode)
    (void)Readable(HeaderOffset + Te.SizeOfHeaders - 1);
  return EFI_UNSUPPORTED;
}

// The header rules of both optional-header layouts.
EFI_STATUS CheckHeaders(const PeView& Pe, UINT64 HeaderOffset) {
  const UINT32 Fixed = Pe.Kind == formats::PeKind::Pe32Plus ? kOptionalFixed32Plus : kOptionalFixed32;
  const UINT32 Count = Pe.DirectoryCount;
  // The directories must fill the optional header exactly: 16 of them in PE32+ need 112 + 128 =
  // 240 bytes. Testing OptionalSize against Fixed first keeps the subtraction from wrapping.
  if (Count > 16 || Pe.OptionalSize < Fixed || UINT32(Pe.OptionalSize - Fixed) != 8 * Count) return EFI_UNSUPPORTED;
  // 24 is the 4-byte signature plus the 20-byte COFF header; the section table follows the
  // optional header.
  const UINT64 SectionsAt = HeaderOffset + 24 + Pe.OptionalSize;
  if (SectionsAt >= Pe.SizeOfImage || (Pe.SizeOfImage - SectionsAt) / 40 <= Pe.NumberOfSections) return EFI_UNSUPPORTED;
  // The headers must reach past the whole section table. With the table at 0x188 and two sections,
  // SizeOfHeaders must be at least 0x188 + 80 = 0x1D8. The first comparison also keeps the later
  // subtraction and the probe at SizeOfHeaders - 1 from wrapping.
  if (Pe.SizeOfHeaders <= SectionsAt || Pe.SizeOfHeaders >= Pe.SizeOfImage ||
      (Pe.SizeOfHeaders - SectionsAt) / 40 < Pe.NumberOfSections)
    return EFI_UNSUPPORTED;
  RETURN_IF_ERROR(Readable(Pe.SizeOfHeaders - 1));
  // The certificate table's address is a file offset.
  const formats::PeDirectory Security = Pe.Directory(formats::kPeDirSecurity);
  if (Count > formats::kPeDirSecurity && Security.Size != 0) {
    // Added in 64 bits, so an address and size whose sum passes 4 GiB are refused instead of
    // wrapping to a small offset.
    const UINT64 End = UINT64(Security.VirtualAddress) + Security.Size;
    if (End > 0xFFFFFFFFull) return EFI_UNSUPPORTED;
    RETURN_IF_ERROR(Readable(End - 1));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadSection(UINT64 SectionsAt, UINT32 Index, IMAGE_SECTION_HEADER* Section) {
  return ReadExact(SectionsAt + UINT64(Index) * sizeof *Section, sizeof *Section, Section);
}

EFI_STATUS CheckSections(const PeView& Pe, UINT64 SectionsAt) {
  for (UINT32 I = 0; I < Pe.NumberOfSections; ++I) {
    IMAGE_SECTION_HEADER Section;
    RETURN_IF_ERROR(ReadSection(SectionsAt, I, &Section));
    // A section without file data has no range to check, and its raw pointer may well be 0, which
    // the next test would refuse.
    if (Section.SizeOfRawData == 0) continue;
    const UINT64 End = UINT64(Section.PointerToRawData) + Section.SizeOfRawData;
    if (Section.VirtualAddress < Pe.SizeOfHeaders || Section.PointerToRawData < Pe.SizeOfHeaders || End > 0xFFFFFFFFull)
      return EFI_UNSUPPORTED;
    RETURN_IF_ERROR(Readable(End - 1));
  }
  return EFI_SUCCESS;
}

// The debug directory's entries, where a section holds them, up to the first CodeView entry.
EFI_STATUS CheckDebugDirectory(const PeView& Pe, UINT64 SectionsAt) {
  if (Pe.DirectoryCount <= formats::kPeDirDebug) return EFI_SUCCESS;
  const formats::PeDirectory Debug = Pe.Directory(formats::kPeDirDebug);
  for (UINT32 I = 0; I < Pe.NumberOfSections; ++I) {
    IMAGE_SECTION_HEADER Section;
    RETURN_IF_ERROR(ReadSection(SectionsAt, I, &Section));
    // A directory that no section covers is not an error: the loop runs out and the check
    // succeeds.
    if (Debug.VirtualAddress < Section.VirtualAddress ||
        Debug.VirtualAddress > UINT64(Section.VirtualAddress) + Section.VirtualSize)
      continue;
    // Turns the directory's virtual address into a file offset: its distance into the section plus
    // where the section's data starts in the file.
    const UINT64 At = UINT64(Debug.VirtualAddress) - Section.VirtualAddress + Section.PointerToRawData;
    if (At == 0) return EFI_SUCCESS;
    // Only whole records are read. With 28-byte records and a Size of 60, those at 0 and 28 are
    // read and the last 4 bytes are ignored.
    for (UINT64 Entry = 0; Entry + sizeof(IMAGE_DEBUG_DIRECTORY) <= Debug.Size; Entry += sizeof(IMAGE_DEBUG_DIRECTORY)) {
      IMAGE_DEBUG_DIRECTORY Record;
      RETURN_IF_ERROR(ReadExact(At + Entry, sizeof Record, &Record));
      if (Record.Type == formats::kPeDebugTypeCodeView) break;
    }
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

// Section headers in file order; equal offsets keep their order.
VOID SortByRawData(IMAGE_SECTION_HEADER* Sections, UINT32 Count) {
  for (UINT32 I = 1; I < Count; ++I) {
    const IMAGE_SECTION_HEADER Moving = Sections[I];
    UINT32 J = I;
    for (; J > 0 && Moving.PointerToRawData < Sections[J - 1].PointerToRawData; --J) Sections[J] = Sections[J - 1];
    Sections[J] = Moving;
  }
}

}  // namespace

UINT64 ImageReadLength(UINT64 ImageSize, UINT64 Offset, UINT64 Size) {
  // Comparing with the remaining length avoids computing Offset + Size, which could wrap. For an
  // 8-byte image, offset 6 and size 8 give 2.
  if (Offset >= ImageSize) return 0;
  return Size > ImageSize - Offset ? ImageSize - Offset : Size;
}

EFI_STATUS ReadImageBuffer(VOID* Handle, UINTN Offset, UINTN* Size, VOID* Buffer) {
  // The null tests come first because the last operand dereferences Size.
  if (Handle == nullptr || Size == nullptr || Buffer == nullptr || *Size > ~UINTN(0) - Offset)
    return EFI_INVALID_PARAMETER;
  const auto* State = static_cast<const ImageHashState*>(Handle);
  *Size = State->ImageBuffer == nullptr ? 0 : UINTN(ImageReadLength(State->ImageSize, Offset, *Size));
  // With no image held, the count is already 0, so the call succeeds without touching the null
  // buffer.
  if (*Size != 0) MemCopy(Buffer, State->ImageBuffer + Offset, *Size);
  return EFI_SUCCESS;
}

EFI_STATUS ReadPeImageInfo() {
  ImageHashState& State = gImageHashState;
  // Results of an earlier image are cleared first and set again only after every check has passed,
  // so a refused image leaves none behind.
  State.PeHeaderOffset = 0;
  State.NtHeaders = nullptr;
  State.SecurityDirectory = nullptr;

  IMAGE_DOS_HEADER Dos;
  RETURN_IF_ERROR(ReadExact(0, sizeof Dos, &Dos));
  // A file without the DOS signature is taken to start directly with its PE or TE header.
  const UINT32 HeaderOffset = Dos.e_magic == formats::kPeDosSignature ? Dos.e_lfanew : 0;
  UINT8 Header[kHeaderReadSize];
  // A fixed amount is read whatever the optional header's real size, so a file with fewer than 264
  // bytes from this offset is refused.
  RETURN_IF_ERROR(ReadExact(HeaderOffset, sizeof Header, Header));
  // The copy starts at the PE or TE header, so the view looks for it at its offset 0.
  PeView Pe;
  const formats::PeOpen Opened = Pe.Open(formats::ByteView(Header, sizeof Header));
  if (Opened == formats::PeOpen::Ok && Pe.IsTe()) return RefuseTe(Pe, HeaderOffset);
  if (Opened != formats::PeOpen::Ok) return EFI_UNSUPPORTED;

  RETURN_IF_ERROR(CheckHeaders(Pe, HeaderOffset));
  BOOLEAN Accepted = FALSE;
  for (UINT16 Machine : kAcceptedMachines) Accepted = Accepted || Pe.Machine == Machine;
  if (!Accepted) return EFI_UNSUPPORTED;
  const UINT64 SectionsAt = UINT64(HeaderOffset) + 24 + Pe.OptionalSize;
  RETURN_IF_ERROR(CheckSections(Pe, SectionsAt));
  RETURN_IF_ERROR(CheckDebugDirectory(Pe, SectionsAt));

  UINT32 Signature = 0;
  RETURN_IF_ERROR(ReadExact(HeaderOffset, sizeof Signature, &Signature));
  if (Signature != formats::kPeSignature) return EFI_UNSUPPORTED;
  State.PeHeaderOffset = HeaderOffset;
  State.NtHeaders = State.ImageBuffer + HeaderOffset;
  // The entry the digest leaves out: its place follows Magic, as the digest does, whatever
  // the Machine field says.
  if (Pe.DirectoryCount > formats::kPeDirSecurity)
    State.SecurityDirectory = reinterpret_cast<EFI_IMAGE_DATA_DIRECTORY*>(
        State.NtHeaders + (Pe.Kind == formats::PeKind::Pe32Plus ? kSecurityEntryAt32Plus : kSecurityEntryAt32));
  return EFI_SUCCESS;
}

BOOLEAN ComputePeImageHash(UINTN AlgorithmIndex) {
  ImageHashState& State = gImageHashState;
  // Cleared before the first exit, so an early refusal does not leave the previous image's digest
  // in place.
  MemZero(State.Digest, sizeof State.Digest);
  State.DigestType = EFI_CERT_SHA256_GUID;
  State.DigestSize = 32;
  if (AlgorithmIndex == kHashSha224 || AlgorithmIndex >= kHashAlgorithmCount || State.ImageBuffer == nullptr) return FALSE;
  const HashAlgorithmEntry& Row = HashAlgorithmTable[AlgorithmIndex];

  const formats::ByteView Image(State.ImageBuffer, State.ImageSize);
  PeView Pe;
  // Ties this parse to the one ReadPeImageInfo accepted. After a refused check the recorded offset
  // is 0, which does not match a header found anywhere else.
  if (Pe.Open(Image) != formats::PeOpen::Ok || Pe.IsTe() || Pe.HeaderOffset != State.PeHeaderOffset) return FALSE;
  const UINT64 Nt = Pe.HeaderOffset;
  const BOOLEAN HasSecurityEntry = Pe.DirectoryCount > formats::kPeDirSecurity;
  const UINT64 SecurityEntry = Nt + (Pe.Kind == formats::PeKind::Pe32Plus ? kSecurityEntryAt32Plus : kSecurityEntryAt32);
  const UINT64 CertificateSize = HasSecurityEntry ? Pe.Directory(formats::kPeDirSecurity).Size : 0;
  const UINT32 SectionCount = Pe.NumberOfSections;
  // These limits keep the length subtractions below from wrapping, and keep the section table copy
  // inside the buffer.
  if (!Image.Has(0, Pe.SizeOfHeaders) || !Image.Has(Pe.SectionTable, UINT64(SectionCount) * sizeof(IMAGE_SECTION_HEADER)) ||
      Nt + kCheckSumAt + 4 > Pe.SizeOfHeaders || (HasSecurityEntry && SecurityEntry + 8 > Pe.SizeOfHeaders))
    return FALSE;

  VOID* Context = CrtMalloc(Row.ContextSize());
  // The extra element keeps the requested size above zero for an image without sections, so a null
  // result means that the allocation failed.
  auto* Sections = static_cast<IMAGE_SECTION_HEADER*>(PoolAllocateZeroed((SectionCount + 1) * sizeof(IMAGE_SECTION_HEADER)));
  BOOLEAN Ok = Context != nullptr && Sections != nullptr && Row.Init(Context);
  const UINT8* Bytes = State.ImageBuffer;
  // Ok is sticky: after one range outside the image or one failed update, later calls do nothing
  // and the final result is FALSE.
  auto Digest = [&](UINT64 From, UINT64 Length) {
    Ok = Ok && Image.Has(From, Length) && Row.Update(Context, Bytes + From, UINTN(Length));
  };
  // The headers without CheckSum and without the certificate-table entry; an image that stores
  // no such entry has section headers in its place, and they are digested.
  Digest(0, Nt + kCheckSumAt);
  // For a PE32+ header at 0x80, CheckSum is at 0xD8 and the entry at 0x128, so the ranges are 0 to
  // 0xD8, 0xDC to 0x128, and 0x130 to SizeOfHeaders.
  if (HasSecurityEntry) {
    Digest(Nt + kCheckSumAt + 4, SecurityEntry - (Nt + kCheckSumAt + 4));
    Digest(SecurityEntry + 8, Pe.SizeOfHeaders - (SecurityEntry + 8));
  } else {
    Digest(Nt + kCheckSumAt + 4, Pe.SizeOfHeaders - (Nt + kCheckSumAt + 4));
  }
  // A running sum of digested sizes, not a file position; the trailing data is taken to start at
  // this sum.
  UINT64 Digested = Pe.SizeOfHeaders;
  if (Ok) {
    MemCopy(Sections, Bytes + Pe.SectionTable, SectionCount * sizeof(IMAGE_SECTION_HEADER));
    SortByRawData(Sections, SectionCount);
    for (UINT32 I = 0; I < SectionCount && Ok; ++I) {
      if (Sections[I].SizeOfRawData == 0) continue;
      Digest(Sections[I].PointerToRawData, Sections[I].SizeOfRawData);
      Digested += Sections[I].SizeOfRawData;
    }
  }
  // Trailing data, less the certificate table; a table larger than what trails is all there is.
  if (Ok && State.ImageSize > Digested) {
    const UINT64 Trailing = State.ImageSize - Digested;
    // With an image of 0x1000 bytes, 0xC00 digested and a 0x300-byte table, 0x400 bytes trail and
    // the first 0x100 of them are digested.
    if (Trailing > CertificateSize) Digest(Digested, Trailing - CertificateSize);
  }
  Ok = Ok && Row.Final(Context, State.Digest);
  CrtFree(Context);
  PoolFree(Sections);
  return Ok;
}

BOOLEAN ComputeCertTbsHash(const UINT8* Certificate, UINTN CertificateSize, UINTN AlgorithmIndex, UINT8* DigestOut) {
  // The size limit is the largest value a 32-bit long holds, since the length is passed to OpenSSL
  // as a long.
  if (Certificate == nullptr || CertificateSize > 0x7FFFFFFF || DigestOut == nullptr || AlgorithmIndex == kHashSha224 ||
      AlgorithmIndex >= kHashAlgorithmCount)
    return FALSE;
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE {...}, ... }: the header reader limits
  // each length to what its container holds.
  const unsigned char* Outer = Certificate;
  long OuterLength = 0, TbsLength = 0;
  int Tag = 0, Class = 0;
  int Result = ASN1_get_object(&Outer, &OuterLength, &Tag, &Class, long(CertificateSize));
  // ASN1_get_object sets 0x80 on error and 0x01 for an indefinite length; tag number 0x10 is
  // SEQUENCE. On success it moves the pointer past the header to the content.
  if ((Result & 0x80) != 0 || (Result & 0x01) != 0 || Tag != 0x10) return FALSE;
  const unsigned char* Inner = Outer;
  Result = ASN1_get_object(&Inner, &TbsLength, &Tag, &Class, OuterLength);
  if ((Result & 0x80) != 0 || (Result & 0x01) != 0 || Tag != 0x10) return FALSE;
  // The digest covers the inner header as well as its content: for 30 08 30 03 02 01 01 ... that
  // is 2 + 3 = 5 bytes from offset 2.
  const UINTN TbsSize = UINTN(Inner - Outer) + UINTN(TbsLength);

  const HashAlgorithmEntry& Row = HashAlgorithmTable[AlgorithmIndex];
  VOID* Context = CrtMalloc(Row.ContextSize());
  if (Context == nullptr) return FALSE;
  BOOLEAN Ok = Row.Init(Context) && Row.Update(Context, Outer, TbsSize);
  // From here on a failed Init or Update leaves zeros in DigestOut; the refusals above leave it
  // untouched.
  MemZero(DigestOut, Row.DigestSize);
  Ok = Ok && Row.Final(Context, DigestOut);
  CrtFree(Context);
  return Ok;
}
