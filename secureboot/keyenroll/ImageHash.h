// The PE image check and the two digests of key enrollment: the Authenticode digest of an
// image (for db and dbx) and the digest of a certificate's TBSCertificate (for revocation).
#pragma once

#include "uefi/Base.h"
#include "uefi/PeImage.h"

// The image being enrolled (module state, one copy).
struct ImageHashState {
  UINT8* ImageBuffer;   // the whole file, in pool memory
  UINT64 ImageSize;
  UINT32 PeHeaderOffset;  // of "PE\0\0": e_lfanew for "MZ" files, else 0
  UINT8* NtHeaders;       // ImageBuffer + PeHeaderOffset
  // The certificate-table entry (directory 4) of the optional header Magic names; NULL when
  // the image stores four directories or fewer.
  EFI_IMAGE_DATA_DIRECTORY* SecurityDirectory;
  EFI_GUID DigestType;
  UINTN DigestSize;
  UINT8 Digest[64];
};
extern ImageHashState gImageHashState;

// The read routine over ImageBuffer; Handle is the ImageHashState. NULL arguments, or a range
// whose end does not fit in 64 bits: EFI_INVALID_PARAMETER. A range reaching past the image is
// cut at its end (an offset at or past it reads 0 bytes); *Size says how many were copied.
EFI_STATUS ReadImageBuffer(VOID* Handle, UINTN Offset, UINTN* Size, VOID* Buffer);
// The cut: how many bytes of [Offset, Offset + Size) lie inside an image of ImageSize bytes.
UINT64 ImageReadLength(UINT64 ImageSize, UINT64 Offset, UINT64 Size);

// Checks the image in gImageHashState (every read through ReadImageBuffer) and sets
// PeHeaderOffset, NtHeaders and SecurityDirectory. EFI_UNSUPPORTED for TE images, unknown
// machines and headers, sections or directories that do not hold together.
EFI_STATUS ReadPeImageInfo();

// The Authenticode digest of the checked image with HashAlgorithmTable row AlgorithmIndex, in
// place, into Digest (DigestType EFI_CERT_SHA256_GUID, DigestSize 32). FALSE on any failure.
BOOLEAN ComputePeImageHash(UINTN AlgorithmIndex);

// The digest of the TBSCertificate of a DER certificate (the SEQUENCE inside the outer one),
// DigestOut sized for the row's digest. FALSE for anything else.
BOOLEAN ComputeCertTbsHash(const UINT8* Certificate, UINTN CertificateSize, UINTN AlgorithmIndex, UINT8* DigestOut);
