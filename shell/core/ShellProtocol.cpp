// The EFI_SHELL_PROTOCOL instance one running shell serves: its members placed in their slots.
#include "shell/core/internal/ShellCore.h"

#include "support/uefi/UefiLib.h"

namespace {

// The members over an open handle are the file-handle helpers in protocol form.
EFI_FILE_INFO* EFIAPI GetFileInfoMember(SHELL_FILE_HANDLE File) { return FileInfoOf(File); }
EFI_STATUS EFIAPI SetFileInfoMember(SHELL_FILE_HANDLE File, const EFI_FILE_INFO* Info) { return FileInfoSet(File, Info); }
EFI_STATUS EFIAPI ReadFileMember(SHELL_FILE_HANDLE File, UINTN* Size, VOID* Buffer) { return FileRead(File, Size, Buffer); }
// Unlike its neighbours, this calls the handle's own Write, so it must do the null check itself.
// Size goes through by pointer and the handle may rewrite it: the console streams store the bytes
// written, or 0 when output fails, while NUL leaves it as it was.
EFI_STATUS EFIAPI WriteFileMember(SHELL_FILE_HANDLE File, UINTN* Size, VOID* Buffer) { return File != nullptr ? File->Write(File, Size, Buffer) : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI DeleteFileMember(SHELL_FILE_HANDLE File) { return FileDelete(File); }
EFI_STATUS EFIAPI GetFilePositionMember(SHELL_FILE_HANDLE File, UINT64* Position) { return FilePositionGet(File, Position); }
EFI_STATUS EFIAPI SetFilePositionMember(SHELL_FILE_HANDLE File, UINT64 Position) { return FilePositionSet(File, Position); }
EFI_STATUS EFIAPI FlushFileMember(SHELL_FILE_HANDLE File) { return FileFlush(File); }
EFI_STATUS EFIAPI GetFileSizeMember(SHELL_FILE_HANDLE File, UINT64* Size) { return FileSizeOf(File, Size); }

}  // namespace

// Every slot is assigned by name, so the order of the lines has no effect. p is written without a
// check and must not be null. ExecutionBreak, the protocol's one event member, is not assigned
// here: it keeps whatever the caller's storage holds.
VOID ShellFileMembersFill(EFI_SHELL_PROTOCOL* p) {
  p->Execute = ShellExecute;
  p->GetEnv = ShellGetEnv;
  p->SetEnv = ShellSetEnv;
  p->GetAlias = ShellGetAlias;
  p->SetAlias = ShellSetAlias;
  p->GetHelpText = ShellGetHelpText;
  p->GetDevicePathFromMap = ShellGetDevicePathFromMap;
  p->GetMapFromDevicePath = ShellGetMapFromDevicePath;
  p->GetDevicePathFromFilePath = ShellGetDevicePathFromFilePath;
  p->GetFilePathFromDevicePath = ShellGetFilePathFromDevicePath;
  p->SetMap = ShellSetMap;
  p->GetCurDir = ShellGetCurDir;
  p->SetCurDir = ShellSetCurDir;
  p->OpenFileList = ShellOpenFileList;
  p->FreeFileList = ShellFreeFileList;
  p->RemoveDupInFileList = ShellRemoveDupInFileList;
  p->BatchIsActive = ShellBatchIsActive;
  p->IsRootShell = ShellIsRootShell;
  p->EnablePageBreak = ShellEnablePageBreak;
  p->DisablePageBreak = ShellDisablePageBreak;
  p->GetPageBreak = ShellGetPageBreak;
  p->GetDeviceName = ShellGetDeviceName;
  // Members that take an open handle point at the EFIAPI wrappers above; those that work on names,
  // paths or shell state point straight at the Shell functions.
  p->GetFileInfo = GetFileInfoMember;
  p->SetFileInfo = SetFileInfoMember;
  p->OpenFileByName = ShellOpenFileByName;
  p->CloseFile = ShellCloseFile;
  p->CreateFile = ShellCreateFile;
  p->ReadFile = ReadFileMember;
  p->WriteFile = WriteFileMember;
  p->DeleteFile = DeleteFileMember;
  p->DeleteFileByName = ShellDeleteFileByName;
  p->GetFilePosition = GetFilePositionMember;
  p->SetFilePosition = SetFilePositionMember;
  p->FlushFile = FlushFileMember;
  p->FindFiles = ShellFindFiles;
  p->FindFilesInDir = ShellFindFilesInDir;
  p->GetFileSize = GetFileSizeMember;
  p->OpenRoot = ShellOpenRoot;
  p->OpenRootByHandle = ShellOpenRootByHandle;
  // Programs read these two numbers to learn which members they may call. The GUID name members
  // and GetEnvEx below entered the protocol with 2.1, so announcing 2.2 obliges all four to be
  // filled.
  p->MajorVersion = 2;
  p->MinorVersion = 2;
  p->RegisterGuidName = ShellRegisterGuidName;
  p->GetGuidName = ShellGetGuidName;
  p->GetGuidFromName = ShellGetGuidFromName;
  p->GetEnvEx = ShellGetEnvEx;
}
