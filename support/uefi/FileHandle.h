// Small routines over an open EFI_FILE_PROTOCOL handle: the member calls with a NULL-handle
// check, the file information record in pool memory, the file size, the directory test and a
// walk over a directory's entries.
#pragma once

#include "uefi/Protocol/SimpleFileSystem.h"

// Each gives EFI_INVALID_PARAMETER for a NULL handle, else the member's own status.
EFI_STATUS FileFlush(EFI_FILE_PROTOCOL* File);
EFI_STATUS FilePositionGet(EFI_FILE_PROTOCOL* File, UINT64* Position);  // NULL position: invalid
EFI_STATUS FilePositionSet(EFI_FILE_PROTOCOL* File, UINT64 Position);
EFI_STATUS FileDelete(EFI_FILE_PROTOCOL* File);  // closes the handle, whatever the result
EFI_STATUS FileClose(EFI_FILE_PROTOCOL* File);
EFI_STATUS FileWrite(EFI_FILE_PROTOCOL* File, UINTN* Size, VOID* Buffer);
EFI_STATUS FileRead(EFI_FILE_PROTOCOL* File, UINTN* Size, VOID* Buffer);
// SetInfo with the record's own Size; a NULL or undersized record gives EFI_INVALID_PARAMETER.
EFI_STATUS FileInfoSet(EFI_FILE_PROTOCOL* File, const EFI_FILE_INFO* Info);

// New pool EFI_FILE_INFO of the file, or NULL.
EFI_FILE_INFO* FileInfoOf(EFI_FILE_PROTOCOL* File);
// EFI_DEVICE_ERROR when the file has no information.
EFI_STATUS FileSizeOf(EFI_FILE_PROTOCOL* File, UINT64* Size);
// EFI_SUCCESS for a directory, EFI_NOT_FOUND for another file, EFI_INVALID_PARAMETER for a
// NULL handle or one without information, EFI_OUT_OF_RESOURCES without memory to read it.
EFI_STATUS FileIsDirectory(EFI_FILE_PROTOCOL* File);

// Room for an entry whose name has up to 260 characters; longer names get a buffer of
// their own size.
inline constexpr UINTN DirectoryEntryBufferSize = SIZE_OF_EFI_FILE_INFO + 261 * sizeof(CHAR16);

// A walk: DirectoryFirstEntry, then DirectoryNextEntry until *NoMore is TRUE; the walk frees
// the buffer when it ends, the caller only when it stops early. The buffer may be replaced by a
// larger one on the way, hence the pointer to it.
//
// First: EFI_SUCCESS with the first entry in *Buffer (new pool memory); EFI_NOT_FOUND for an
// empty directory or a file that is not a directory; *Buffer is NULL on any failure.
EFI_STATUS DirectoryFirstEntry(EFI_FILE_PROTOCOL* Directory, EFI_FILE_INFO** Buffer);
// Next: EFI_SUCCESS with the next entry, or with *NoMore = TRUE and the buffer freed (NULL)
// at the end. A failed read returns its status and leaves the buffer with the caller.
EFI_STATUS DirectoryNextEntry(EFI_FILE_PROTOCOL* Directory, EFI_FILE_INFO** Buffer, BOOLEAN* NoMore);
