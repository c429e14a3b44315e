#include "support/uefi/FileHandle.h"

#include "support/uefi/UefiLib.h"

EFI_STATUS FileFlush(EFI_FILE_PROTOCOL* File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return File->Flush(File);
}

EFI_STATUS FilePositionGet(EFI_FILE_PROTOCOL* File, UINT64* Position) {
  if (File == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  return File->GetPosition(File, Position);
}

EFI_STATUS FilePositionSet(EFI_FILE_PROTOCOL* File, UINT64 Position) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return File->SetPosition(File, Position);
}

EFI_STATUS FileDelete(EFI_FILE_PROTOCOL* File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return File->Delete(File);
}

EFI_STATUS FileClose(EFI_FILE_PROTOCOL* File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return File->Close(File);
}

EFI_STATUS FileWrite(EFI_FILE_PROTOCOL* File, UINTN* Size, VOID* Buffer) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return File->Write(File, Size, Buffer);
}

EFI_STATUS FileRead(EFI_FILE_PROTOCOL* File, UINTN* Size, VOID* Buffer) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  return File->Read(File, Size, Buffer);
}

EFI_STATUS FileInfoSet(EFI_FILE_PROTOCOL* File, const EFI_FILE_INFO* Info) {
  if (File == nullptr || Info == nullptr || Info->Size < SIZE_OF_EFI_FILE_INFO) return EFI_INVALID_PARAMETER;
  return File->SetInfo(File, &EFI_FILE_INFO_ID, Info->Size, const_cast<EFI_FILE_INFO*>(Info));
}

namespace {

// The file's information in new pool memory; EFI_OUT_OF_RESOURCES when there is no memory for
// it, another error when the file gives none.
EFI_STATUS InfoRead(EFI_FILE_PROTOCOL* File, EFI_FILE_INFO** Info) {
  *Info = nullptr;
  // Most names fit the usual room, so one call mostly does; a longer one is asked again with
  // the size the file system gave.
  UINTN size = DirectoryEntryBufferSize;
  auto* info = static_cast<EFI_FILE_INFO*>(PoolAllocateZeroed(size));
  if (info == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = File->GetInfo(File, &EFI_FILE_INFO_ID, &size, info);
  if (s == EFI_BUFFER_TOO_SMALL) {
    PoolFree(info);
    if (size < SIZE_OF_EFI_FILE_INFO) return EFI_DEVICE_ERROR;
    info = static_cast<EFI_FILE_INFO*>(PoolAllocateZeroed(size));
    if (info == nullptr) return EFI_OUT_OF_RESOURCES;
    s = File->GetInfo(File, &EFI_FILE_INFO_ID, &size, info);
  }
  if (EFI_ERROR(s) || size < SIZE_OF_EFI_FILE_INFO) {
    PoolFree(info);
    return EFI_ERROR(s) ? s : EFI_DEVICE_ERROR;
  }
  *Info = info;
  return EFI_SUCCESS;
}

}  // namespace

EFI_FILE_INFO* FileInfoOf(EFI_FILE_PROTOCOL* File) {
  if (File == nullptr) return nullptr;
  EFI_FILE_INFO* info = nullptr;
  InfoRead(File, &info);
  return info;
}

EFI_STATUS FileSizeOf(EFI_FILE_PROTOCOL* File, UINT64* Size) {
  if (File == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO* info = FileInfoOf(File);
  if (info == nullptr) return EFI_DEVICE_ERROR;
  *Size = info->FileSize;
  PoolFree(info);
  return EFI_SUCCESS;
}

EFI_STATUS FileIsDirectory(EFI_FILE_PROTOCOL* File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO* info = nullptr;
  // Running out of memory says nothing about the file, and is told as such.
  EFI_STATUS s = InfoRead(File, &info);
  if (s == EFI_OUT_OF_RESOURCES) return s;
  if (info == nullptr) return EFI_INVALID_PARAMETER;
  bool directory = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolFree(info);
  return directory ? EFI_SUCCESS : EFI_NOT_FOUND;
}

namespace {

// Reads the next entry into *Buffer (DirectoryEntryBufferSize bytes at least). An entry too
// large for it is read into a buffer of the size the file system asks for, which then
// replaces *Buffer; so one long name never ends a walk. *Read gets the entry's size.
EFI_STATUS ReadEntry(EFI_FILE_PROTOCOL* Directory, EFI_FILE_INFO** Buffer, UINTN* Read) {
  UINTN size = DirectoryEntryBufferSize;
  EFI_STATUS status = Directory->Read(Directory, &size, *Buffer);
  if (status == EFI_BUFFER_TOO_SMALL && size > DirectoryEntryBufferSize) {
    auto* larger = static_cast<EFI_FILE_INFO*>(PoolAllocateZeroed(size));
    if (larger == nullptr) return EFI_OUT_OF_RESOURCES;
    status = Directory->Read(Directory, &size, larger);
    if (EFI_ERROR(status)) {
      PoolFree(larger);
      return status;
    }
    PoolFree(*Buffer);
    *Buffer = larger;
  }
  *Read = size;
  return status;
}

}  // namespace

EFI_STATUS DirectoryFirstEntry(EFI_FILE_PROTOCOL* Directory, EFI_FILE_INFO** Buffer) {
  if (Directory == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  EFI_STATUS status = FileIsDirectory(Directory);
  if (EFI_ERROR(status)) return status;

  auto* buffer = static_cast<EFI_FILE_INFO*>(PoolAllocateZeroed(DirectoryEntryBufferSize));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  status = Directory->SetPosition(Directory, 0);
  UINTN read = 0;
  if (!EFI_ERROR(status)) status = ReadEntry(Directory, &buffer, &read);
  if (!EFI_ERROR(status) && read > 0) {
    *Buffer = buffer;
    return EFI_SUCCESS;
  }
  PoolFree(buffer);
  return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
}

EFI_STATUS DirectoryNextEntry(EFI_FILE_PROTOCOL* Directory, EFI_FILE_INFO** Buffer, BOOLEAN* NoMore) {
  if (Directory == nullptr || Buffer == nullptr || *Buffer == nullptr || NoMore == nullptr)
    return EFI_INVALID_PARAMETER;
  UINTN read = 0;
  EFI_STATUS status = ReadEntry(Directory, Buffer, &read);
  if (EFI_ERROR(status)) return status;
  if (read == 0) {
    PoolFree(*Buffer);
    *Buffer = nullptr;
    *NoMore = TRUE;
    return EFI_SUCCESS;
  }
  *NoMore = FALSE;
  return EFI_SUCCESS;
}
