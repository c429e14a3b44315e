// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_FILE_PROTOCOL and the information records they carry
// (UEFI specification, section 13.4 and 13.5).
#pragma once

#include "uefi/Base.h"

// Describes file access on a volume. OpenVolume yields the root directory as a file handle, and
// further handles come from calling Open on an existing one, so paths resolve relative to that
// handle. Metadata travels through GetInfo and SetInfo, where a GUID selects which variable-length
// record the buffer holds. The SIZE_OF constants give the fixed part of those records, to which
// the name's bytes are added.
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_ID = {0x09576e93, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID EFI_FILE_SYSTEM_VOLUME_LABEL_ID = {0xdb47d7d3, 0xfe81, 0x11d3, {0x9a, 0x35, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_LATEST_REVISION = EFI_FILE_PROTOCOL_REVISION2;

// Open modes: only READ, READ|WRITE and READ|WRITE|CREATE are valid.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
// Occupies bit 63, so modes must stay 64-bit: the full create mode is 0x8000000000000003, and
// truncation would turn it into plain read and write.
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;

// File attributes.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x0000000000000004ULL;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x0000000000000008ULL;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010ULL;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x0000000000000020ULL;
// The sum 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37, which leaves out the reserved bit 0x08.
inline constexpr UINT64 EFI_FILE_VALID_ATTR = 0x0000000000000037ULL;

struct EFI_FILE_PROTOCOL;
using EFI_FILE_HANDLE = EFI_FILE_PROTOCOL*;

// With a non-null Event the operation may finish later, so token and Buffer must stay valid until
// it is signalled; Status and BufferSize are final then.
struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID* Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
  // Closes the handle even when the file could not be deleted, so it must not be used or closed
  // afterwards.
  EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* This);
  // On a directory this returns one EFI_FILE_INFO per call, and a BufferSize of zero marks the
  // end.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* This, UINT64* Position);
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* This, UINT64 Position);
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType, UINTN* BufferSize,
                              VOID* Buffer);
  EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType, UINTN BufferSize,
                              const VOID* Buffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* This);
  // Revision 2.
  EFI_STATUS(EFIAPI* OpenEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN* Token);
  // The Ex calls need Revision to be at least EFI_FILE_PROTOCOL_REVISION2; a first-revision table
  // ends after Flush, at byte 88.
  EFI_STATUS(EFIAPI* ReadEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
  EFI_STATUS(EFIAPI* WriteEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
  EFI_STATUS(EFIAPI* FlushEx)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
EFI_GUID_OF(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);

// Variable-length records: the name follows the fixed part, NUL-terminated UTF-16, and Size
// covers the whole record.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
// Use this rather than sizeof, which counts one character and tail padding (88). For "a.txt" the
// record takes 80 + 6 * 2 = 92 bytes, including the NUL.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = offsetof(EFI_FILE_INFO, FileName);
static_assert(SIZE_OF_EFI_FILE_INFO == 80);

struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
inline constexpr UINTN SIZE_OF_EFI_FILE_SYSTEM_INFO = offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel);
// ReadOnly is padded to 8 bytes, so the label starts at 8 + 8 + 8 + 8 + 4 = 36.
static_assert(SIZE_OF_EFI_FILE_SYSTEM_INFO == 36);

struct EFI_FILE_SYSTEM_VOLUME_LABEL {
  CHAR16 VolumeLabel[1];
};
// Zero because the record is just the label: "BOOT" takes 0 + 5 * 2 = 10 bytes.
inline constexpr UINTN SIZE_OF_EFI_FILE_SYSTEM_VOLUME_LABEL = 0;
