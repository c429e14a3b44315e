// A test application: digests of files on the first volume, one line each, as the enroll paths
// compute them. Load options: pairs COMMAND FILE, where COMMAND is
//   sha256 | sha384 | sha512   the file's digest
//   tbs256 | tbs384 | tbs512   the digest of the file's TBSCertificate
//   cn                         the subject's first common name (UTF-8, in hexadecimal)
//   pe                         the PE check, then the SHA-256 and SHA-384 Authenticode digests
// Each line is "COMMAND FILE RESULT"; a result that could not be had is a status name.
#include "secureboot/crypto/Certificate.h"
#include "secureboot/crypto/HashAlgorithms.h"
#include "secureboot/keyenroll/ImageHash.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/uefi/FileHandle.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

constexpr UINTN kLineSize = 1024;
constexpr CHAR16 kHexDigits[] = u"0123456789abcdef";

// One output line, gathered piece by piece. Add and AddHex stop with Length at most kLineSize - 3
// = 1021, which leaves Say the places 1021, 1022 and 1023 for CR, LF and the terminator. Longer
// text is cut without a sign.
struct Line {
  CHAR16 Text[kLineSize];
  UINTN Length = 0;
  VOID Add(const CHAR16* S) {
    while (*S && Length + 3 < kLineSize) Text[Length++] = *S++;
  }
  VOID AddHex(const UINT8* Bytes, UINTN Size) {
    // Two digits go in per byte, so the bound is one tighter than in Add: from Length 1019 the
    // last byte ends at 1021, and a cut falls between bytes, not inside one.
    for (UINTN I = 0; I < Size && Length + 4 < kLineSize; ++I) {
      Text[Length++] = kHexDigits[Bytes[I] >> 4];
      Text[Length++] = kHexDigits[Bytes[I] & 15];
    }
  }
  VOID AddStatus(EFI_STATUS Status) {
    CHAR16 Name[64];
    FormatWide(Name, sizeof Name, u"%r", Status);
    Add(Name);
  }
  VOID Say() {
    Text[Length++] = u'\r';
    Text[Length++] = u'\n';
    Text[Length] = 0;
    gImage.SystemTable->ConOut->OutputString(gImage.SystemTable->ConOut, Text);
    Length = 0;
  }
};

// Opens the volume on the first handle the firmware lists. The caller closes the root; null means
// that no handle was found or that the open failed.
EFI_FILE_PROTOCOL* OpenRoot() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr,
                                                        &Count, &Handles)))
    return nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
  EFI_FILE_PROTOCOL* Root = nullptr;
  if (Count > 0 && !EFI_ERROR(gImage.BootServices->HandleProtocol(Handles[0], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                                  reinterpret_cast<VOID**>(&Fs))))
    (void)Fs->OpenVolume(Fs, &Root);  // Root stays NULL on failure
  gImage.BootServices->FreePool(Handles);
  return Root;
}

// On success the caller owns *Data. A failed Open returns before *Data and *Size are written, so
// the caller must preset them; a later failure leaves *Data null. One byte more than the file's
// size is allocated, so an empty file still asks for one.
EFI_STATUS ReadWhole(EFI_FILE_PROTOCOL* Root, const CHAR16* Name, UINT8** Data, UINTN* Size) {
  EFI_FILE_PROTOCOL* File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;
  UINT64 FileSize = 0;
  Status = FileSizeOf(File, &FileSize);
  *Data = EFI_ERROR(Status) ? nullptr : static_cast<UINT8*>(PoolAllocate(UINTN(FileSize) + 1));
  if (!EFI_ERROR(Status) && *Data == nullptr) Status = EFI_OUT_OF_RESOURCES;
  *Size = UINTN(FileSize);
  if (!EFI_ERROR(Status)) Status = FileRead(File, Size, *Data);
  // A short read is an error, so that no digest is taken of part of a file.
  if (!EFI_ERROR(Status) && *Size != FileSize) Status = EFI_BAD_BUFFER_SIZE;
  FileClose(File);
  if (EFI_ERROR(Status)) {
    PoolFree(*Data);
    *Data = nullptr;
  }
  return Status;
}

BOOLEAN Is(const CHAR16* A, const CHAR16* B) {
  while (*A && *A == *B) ++A, ++B;
  // True only if both strings ended together: "25" against "256" stops with the terminator against
  // '6' and fails.
  return *A == *B;
}

VOID Run(const CHAR16* Command, const UINT8* Data, UINTN Size, Line& Out) {
  // Indexed by hash row, so the constants kHashSha256 to kHashSha512 must be 1 to 3 in this order.
  const CHAR16* Digests[] = {nullptr, u"256", u"384", u"512"};
  for (UINTN Row = kHashSha256; Row <= kHashSha512; ++Row) {
    UINT8 Digest[kHashMaxDigestSize];
    const CHAR16* Bits = Digests[Row];
    // The letters are tested from left to right: a command shorter than three letters fails at its
    // terminator, before Command + 3 is looked at.
    if (Command[0] == u's' && Command[1] == u'h' && Command[2] == u'a' && Is(Command + 3, Bits)) {
      if (HashAll(Row, Data, Size, Digest)) return Out.AddHex(Digest, HashAlgorithmTable[Row].DigestSize);
      return Out.Add(u"FALSE");
    }
    if (Command[0] == u't' && Command[1] == u'b' && Command[2] == u's' && Is(Command + 3, Bits)) {
      if (ComputeCertTbsHash(Data, Size, Row, Digest)) return Out.AddHex(Digest, HashAlgorithmTable[Row].DigestSize);
      return Out.Add(u"FALSE");
    }
  }
  if (Is(Command, u"cn")) {
    CHAR8* Name = nullptr;
    const EFI_STATUS Status = CertificateSubjectCommonName(Data, Size, &Name);
    if (EFI_ERROR(Status)) return Out.AddStatus(Status);
    Out.Add(u"utf8:");
    Out.AddHex(reinterpret_cast<const UINT8*>(Name), AsciiLength(Name));
    PoolFree(Name);
    return;
  }
  if (Is(Command, u"pe")) {
    // The PE functions share this one global for input and result, so the order matters: clear it,
    // set the buffer and size, ReadPeImageInfo, then ComputePeImageHash.
    gImageHashState = {};
    gImageHashState.ImageBuffer = const_cast<UINT8*>(Data);
    gImageHashState.ImageSize = Size;
    const EFI_STATUS Status = ReadPeImageInfo();
    if (EFI_ERROR(Status)) {
      Out.AddStatus(Status);
    } else {
      const UINTN Rows[] = {kHashSha256, kHashSha384};
      for (UINTN Row : Rows) {
        if (!ComputePeImageHash(Row)) {
          Out.Add(u"FALSE ");
          continue;
        }
        // Both rows leave their digest in the same field, so it is printed before the next one is
        // computed.
        Out.AddHex(gImageHashState.Digest, HashAlgorithmTable[Row].DigestSize);
        Out.Add(u" ");
      }
      // Either branch ends in a space; the last one is taken back.
      --Out.Length;
    }
    // efi_main frees Data soon after Run returns, so the global must not go on pointing to it.
    gImageHashState = {};
    return;
  }
  Out.Add(u"unknown-command");
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (EFI_ERROR(gImage.BootServices->HandleProtocol(ImageHandle, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>,
                                                    reinterpret_cast<VOID**>(&Loaded))))
    return EFI_LOAD_ERROR;
  EFI_FILE_PROTOCOL* Root = OpenRoot();
  if (Root == nullptr) return EFI_NOT_FOUND;
  // The options as words: a pool copy split in place.
  const UINTN Chars = Loaded->LoadOptions ? Loaded->LoadOptionsSize / sizeof(CHAR16) : 0;
  // The extra zeroed character ends the last word even if the options carry no terminator.
  auto* Words = static_cast<CHAR16*>(PoolAllocateZeroed((Chars + 1) * sizeof(CHAR16)));
  if (Words == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Words, Loaded->LoadOptions, Chars * sizeof(CHAR16));
  constexpr UINTN kMaxWords = 512;
  const CHAR16* Word[kMaxWords];
  UINTN Count = 0;
  // A space becomes a terminator, and a character after a terminator starts a word, so runs of
  // spaces give no empty words: "cn  a.der" gives words at 0 and 4. File names can't hold spaces,
  // and words past kMaxWords are dropped.
  for (UINTN I = 0; I < Chars && Words[I]; ++I) {
    if (Words[I] == u' ') {
      Words[I] = 0;
    } else if ((I == 0 || Words[I - 1] == 0) && Count < kMaxWords) {
      Word[Count++] = Words + I;
    }
  }
  Line Out;
  // A last word without a partner is ignored.
  for (UINTN I = 0; I + 1 < Count; I += 2) {
    Out.Add(Word[I]);
    Out.Add(u" ");
    Out.Add(Word[I + 1]);
    Out.Add(u" ");
    UINT8* Data = nullptr;
    UINTN Size = 0;
    const EFI_STATUS Status = ReadWhole(Root, Word[I + 1], &Data, &Size);
    if (EFI_ERROR(Status)) {
      Out.AddStatus(Status);
    } else {
      Run(Word[I], Data, Size, Out);
    }
    PoolFree(Data);
    Out.Say();
  }
  PoolFree(Words);
  Root->Close(Root);
  return EFI_SUCCESS;
}
