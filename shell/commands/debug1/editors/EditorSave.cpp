// Saving a file for both editors: the new content goes to a file of its own beside the old
// one, which is replaced only once that file is complete, so a full volume or a failing
// device leaves the old file as it was.
#include "shell/commands/debug1/Debug1.h"
#include "shell/commands/debug1/editors/EditorFrame.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/Pool.h"

namespace {

constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 kCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

EFI_STATUS Fail(const CHAR16* Status, EFI_STATUS Result) {
  EditorSetStatus(Status);
  return Result;
}

// A name for the new content beside Name (same directory) that names no file yet.
CHAR16* TemporaryName(const CHAR16* Name) {
  UINTN directory = 0;
  for (UINTN i = 0; Name[i] != 0; ++i)
    if (Name[i] == u'\\' || Name[i] == u':') directory = i + 1;
  CHAR16* prefix = static_cast<CHAR16*>(PoolAllocate((directory + 1) * sizeof(CHAR16)));
  if (prefix == nullptr) return nullptr;
  MemCopy(prefix, Name, directory * sizeof(CHAR16));
  prefix[directory] = 0;
  CHAR16* found = nullptr;
  for (UINTN n = 0; n < 0x10000 && found == nullptr; ++n) {
    CHAR16* name = FormatAppend(prefix, u"edit%04x.tmp", n);
    if (name == nullptr) break;
    if (PathExists(name) == EFI_NOT_FOUND)
      found = name;
    else
      PoolFree(name);
  }
  PoolFree(prefix);
  return found;
}

VOID DeleteByName(const CHAR16* Name) {
  SHELL_FILE_HANDLE f = nullptr;
  if (gShellLib.Shell->OpenFileByName(Name, &f, kReadWrite) == EFI_SUCCESS) CmdFileDelete(&f);
}

// The record that renames an open file to the last part of Name; NULL when memory fails.
EFI_FILE_INFO* RenamedInfo(SHELL_FILE_HANDLE File, const CHAR16* Name) {
  const CHAR16* part = Name;
  for (const CHAR16* p = Name; *p != 0; ++p)
    if (*p == u'\\' || *p == u':') part = p + 1;
  EFI_FILE_INFO* info = CmdFileInfo(File);
  if (info == nullptr) return nullptr;
  UINTN partBytes = (WideLength(part) + 1) * sizeof(CHAR16);
  UINTN size = SIZE_OF_EFI_FILE_INFO + partBytes;
  EFI_FILE_INFO* renamed = static_cast<EFI_FILE_INFO*>(PoolAllocateZeroed(size));
  if (renamed != nullptr) {
    MemCopy(renamed, info, SIZE_OF_EFI_FILE_INFO);
    renamed->Size = size;
    MemCopy(renamed->FileName, part, partBytes);
  }
  PoolFree(info);
  return renamed;
}

}  // namespace

EFI_STATUS EditorReplaceFile(const CHAR16* Name, EditorFileWriter Write, VOID* Context) {
  // A file that is replaced keeps its attributes, less read-only; a new one gets none.
  UINT64 attributes = 0;
  BOOLEAN exists = FALSE;
  SHELL_FILE_HANDLE file = nullptr;
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Name, &file, kReadWrite);
  if (s == EFI_SUCCESS) {
    exists = TRUE;
    EFI_FILE_INFO* info = CmdFileInfo(file);
    if (info != nullptr) {
      if (info->Attribute & EFI_FILE_DIRECTORY) {
        PoolFree(info);
        CmdFileClose(&file);
        return Fail(u"Directory Can Not Be Saved", EFI_LOAD_ERROR);
      }
      attributes = info->Attribute & ~UINT64(EFI_FILE_READ_ONLY) & EFI_FILE_VALID_ATTR;
      PoolFree(info);
    }
    CmdFileClose(&file);
  } else if (PathExists(Name) == EFI_SUCCESS) {
    if (PathIsDirectory(Name)) return Fail(u"Directory Can Not Be Saved", EFI_LOAD_ERROR);
    return Fail(u"Create File Failed", EFI_LOAD_ERROR);
  }
  CHAR16* temporary = TemporaryName(Name);
  if (temporary == nullptr) return EFI_OUT_OF_RESOURCES;
  s = gShellLib.Shell->OpenFileByName(temporary, &file, kCreate);
  if (s != EFI_SUCCESS) {
    PoolFree(temporary);
    return Fail(u"Create File Failed", EFI_LOAD_ERROR);
  }
  s = Write(file, Context);
  if (s != EFI_SUCCESS) {
    CmdFileDelete(&file);
    PoolFree(temporary);
    return s;
  }
  if (CmdFileClose(&file) != EFI_SUCCESS) {
    DeleteByName(temporary);
    PoolFree(temporary);
    return EFI_LOAD_ERROR;
  }
  // Everything the rename needs is made before the old file goes, so that only the rename
  // itself can fail after that.
  SHELL_FILE_HANDLE written = nullptr;
  EFI_FILE_INFO* renamed = nullptr;
  if (gShellLib.Shell->OpenFileByName(temporary, &written, kReadWrite) == EFI_SUCCESS)
    renamed = RenamedInfo(written, Name);
  if (renamed != nullptr) renamed->Attribute = attributes;
  if (renamed == nullptr) {
    if (written != nullptr)
      CmdFileDelete(&written);
    else
      DeleteByName(temporary);
    PoolFree(temporary);
    return EFI_OUT_OF_RESOURCES;
  }
  if (exists) {
    s = gShellLib.Shell->OpenFileByName(Name, &file, kReadWrite);
    if (s == EFI_SUCCESS) s = CmdFileDelete(&file);
    if (s != EFI_SUCCESS) {
      CmdFileDelete(&written);
      PoolFree(renamed);
      PoolFree(temporary);
      return Fail(u"Write File Failed", EFI_LOAD_ERROR);
    }
  }
  s = gShellLib.Shell->SetFileInfo(written, renamed);
  EFI_STATUS closed = CmdFileClose(&written);
  PoolFree(renamed);
  PoolFree(temporary);
  // Should the rename fail, the new content stays complete under the temporary name.
  if (s != EFI_SUCCESS || closed != EFI_SUCCESS) return Fail(u"Write File Failed", EFI_LOAD_ERROR);
  return EFI_SUCCESS;
}
