// EFI_SHELL_PROTOCOL (UEFI Shell specification 2.2, section 2.2), the file-list record it
// hands out and the shell command status.
#pragma once

#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/ShellParameters.h"

// Describes the services a UEFI shell offers to the programs it runs: running commands,
// environment and aliases, drive mappings, and file access by path or handle. Lookups and searches
// lead to handles or file lists, which the caller later gives back through CloseFile or
// FreeFileList. Functions take no This pointer, as they act on the shell's own state. Later
// additions sit at the end of the table, so their use depends on the version fields.
inline constexpr EFI_GUID EFI_SHELL_PROTOCOL_GUID = {0x6302d008, 0x7f9b, 0x4f30, {0x87, 0xac, 0x60, 0xc9, 0xfe, 0xf5, 0xda, 0x4e}};

using SHELL_STATUS = UINT32;
// Codes 1 to 26 equal the low part of the matching EFI_STATUS errors, hence the gaps at 16-17 and
// 22-24. The error bit at the top of EFI_STATUS does not fit in this 32-bit type. NOT_EQUAL
// departs from the pattern, since 27 means a CRC error in EFI_STATUS.
inline constexpr SHELL_STATUS SHELL_SUCCESS = 0;
inline constexpr SHELL_STATUS SHELL_LOAD_ERROR = 1;
inline constexpr SHELL_STATUS SHELL_INVALID_PARAMETER = 2;
inline constexpr SHELL_STATUS SHELL_UNSUPPORTED = 3;
inline constexpr SHELL_STATUS SHELL_BAD_BUFFER_SIZE = 4;
inline constexpr SHELL_STATUS SHELL_BUFFER_TOO_SMALL = 5;
inline constexpr SHELL_STATUS SHELL_NOT_READY = 6;
inline constexpr SHELL_STATUS SHELL_DEVICE_ERROR = 7;
inline constexpr SHELL_STATUS SHELL_WRITE_PROTECTED = 8;
inline constexpr SHELL_STATUS SHELL_OUT_OF_RESOURCES = 9;
inline constexpr SHELL_STATUS SHELL_VOLUME_CORRUPTED = 10;
inline constexpr SHELL_STATUS SHELL_VOLUME_FULL = 11;
inline constexpr SHELL_STATUS SHELL_NO_MEDIA = 12;
inline constexpr SHELL_STATUS SHELL_MEDIA_CHANGED = 13;
inline constexpr SHELL_STATUS SHELL_NOT_FOUND = 14;
inline constexpr SHELL_STATUS SHELL_ACCESS_DENIED = 15;
inline constexpr SHELL_STATUS SHELL_TIMEOUT = 18;
inline constexpr SHELL_STATUS SHELL_NOT_STARTED = 19;
inline constexpr SHELL_STATUS SHELL_ALREADY_STARTED = 20;
inline constexpr SHELL_STATUS SHELL_ABORTED = 21;
inline constexpr SHELL_STATUS SHELL_INCOMPATIBLE_VERSION = 25;
inline constexpr SHELL_STATUS SHELL_SECURITY_VIOLATION = 26;
inline constexpr SHELL_STATUS SHELL_NOT_EQUAL = 27;

// One file of a list: the list is headed by a zero-filled record whose Link is the head.
struct EFI_SHELL_FILE_INFO {
  // Being first, the link shares its address with the record, so a link pointer converts directly
  // to a record pointer. A walk starts after the head and stops on returning to it.
  ListLink Link;
  EFI_STATUS Status;
  const CHAR16* FullName;
  const CHAR16* FileName;
  // May be null, for instance in results of a search that opens nothing, so test it before use.
  SHELL_FILE_HANDLE Handle;
  EFI_FILE_INFO* Info;
};
static_assert(sizeof(EFI_SHELL_FILE_INFO) == 56);

using EFI_SHELL_DEVICE_NAME_FLAGS = UINT32;
inline constexpr EFI_SHELL_DEVICE_NAME_FLAGS EFI_DEVICE_NAME_USE_COMPONENT_NAME = 0x00000001;
// Flags combine: 0x3 permits both sources, with the component name tried first.
inline constexpr EFI_SHELL_DEVICE_NAME_FLAGS EFI_DEVICE_NAME_USE_DEVICE_PATH = 0x00000002;

struct EFI_SHELL_PROTOCOL {
  // Two results exist: the return value tells whether the command could be launched, and
  // StatusCode receives what the command itself returned.
  EFI_STATUS(EFIAPI* Execute)(EFI_HANDLE* ParentImageHandle, CHAR16* CommandLine, CHAR16** Environment,
                              EFI_STATUS* StatusCode);
  // The const result belongs to the shell and must not be freed. A null Name returns the list of
  // variable names instead of one value.
  const CHAR16*(EFIAPI* GetEnv)(const CHAR16* Name);
  EFI_STATUS(EFIAPI* SetEnv)(const CHAR16* Name, const CHAR16* Value, BOOLEAN Volatile);
  const CHAR16*(EFIAPI* GetAlias)(const CHAR16* Alias, BOOLEAN* Volatile);
  EFI_STATUS(EFIAPI* SetAlias)(const CHAR16* Command, const CHAR16* Alias, BOOLEAN Replace, BOOLEAN Volatile);
  EFI_STATUS(EFIAPI* GetHelpText)(const CHAR16* Command, const CHAR16* Sections, CHAR16** HelpText);
  const EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* GetDevicePathFromMap)(const CHAR16* Mapping);
  // DevicePath is read and written: it is moved past the part that the mapping covers, so pass a
  // copy of the pointer if the start is still needed.
  const CHAR16*(EFIAPI* GetMapFromDevicePath)(EFI_DEVICE_PATH_PROTOCOL** DevicePath);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* GetDevicePathFromFilePath)(const CHAR16* Path);
  // Unlike the const results of the mapping lookups, this string is allocated for the caller, who
  // frees it.
  CHAR16*(EFIAPI* GetFilePathFromDevicePath)(const EFI_DEVICE_PATH_PROTOCOL* Path);
  EFI_STATUS(EFIAPI* SetMap)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const CHAR16* Mapping);
  const CHAR16*(EFIAPI* GetCurDir)(const CHAR16* FileSystemMapping);
  EFI_STATUS(EFIAPI* SetCurDir)(const CHAR16* FileSystem, const CHAR16* Dir);
  EFI_STATUS(EFIAPI* OpenFileList)(CHAR16* Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO** FileList);
  // Takes the address of the head pointer, because head and entries are released together.
  EFI_STATUS(EFIAPI* FreeFileList)(EFI_SHELL_FILE_INFO** FileList);
  EFI_STATUS(EFIAPI* RemoveDupInFileList)(EFI_SHELL_FILE_INFO** FileList);
  BOOLEAN(EFIAPI* BatchIsActive)();
  BOOLEAN(EFIAPI* IsRootShell)();
  VOID(EFIAPI* EnablePageBreak)();
  VOID(EFIAPI* DisablePageBreak)();
  BOOLEAN(EFIAPI* GetPageBreak)();
  EFI_STATUS(EFIAPI* GetDeviceName)(EFI_HANDLE DeviceHandle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, CHAR8* Language,
                                    CHAR16** BestDeviceName);
  EFI_FILE_INFO*(EFIAPI* GetFileInfo)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI* SetFileInfo)(SHELL_FILE_HANDLE FileHandle, const EFI_FILE_INFO* FileInfo);
  EFI_STATUS(EFIAPI* OpenFileByName)(const CHAR16* FileName, SHELL_FILE_HANDLE* FileHandle, UINT64 OpenMode);
  EFI_STATUS(EFIAPI* CloseFile)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI* CreateFile)(const CHAR16* FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE* FileHandle);
  // ReadSize holds the buffer size in bytes on entry and the bytes read on return; zero on success
  // means end of file.
  EFI_STATUS(EFIAPI* ReadFile)(SHELL_FILE_HANDLE FileHandle, UINTN* ReadSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* WriteFile)(SHELL_FILE_HANDLE FileHandle, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* DeleteFile)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI* DeleteFileByName)(const CHAR16* FileName);
  EFI_STATUS(EFIAPI* GetFilePosition)(SHELL_FILE_HANDLE FileHandle, UINT64* Position);
  EFI_STATUS(EFIAPI* SetFilePosition)(SHELL_FILE_HANDLE FileHandle, UINT64 Position);
  EFI_STATUS(EFIAPI* FlushFile)(SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI* FindFiles)(const CHAR16* FilePattern, EFI_SHELL_FILE_INFO** FileList);
  EFI_STATUS(EFIAPI* FindFilesInDir)(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO** FileList);
  EFI_STATUS(EFIAPI* GetFileSize)(SHELL_FILE_HANDLE FileHandle, UINT64* Size);
  EFI_STATUS(EFIAPI* OpenRoot)(EFI_DEVICE_PATH_PROTOCOL* DevicePath, SHELL_FILE_HANDLE* FileHandle);
  EFI_STATUS(EFIAPI* OpenRootByHandle)(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE* FileHandle);
  // Signalled when the user asks to stop, so a long-running command should check it between steps.
  EFI_EVENT ExecutionBreak;
  // Check these before using the four members after MinorVersion: in an older, shorter table those
  // slots lie past its end.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  // Version 2.1 and later.
  EFI_STATUS(EFIAPI* RegisterGuidName)(const EFI_GUID* Guid, const CHAR16* GuidName);
  EFI_STATUS(EFIAPI* GetGuidName)(const EFI_GUID* Guid, const CHAR16** GuidName);
  EFI_STATUS(EFIAPI* GetGuidFromName)(const CHAR16* GuidName, EFI_GUID* Guid);
  const CHAR16*(EFIAPI* GetEnvEx)(const CHAR16* Name, UINT32* Attributes);
};
// 45 slots of 8 bytes, with the two version numbers sharing one.
static_assert(sizeof(EFI_SHELL_PROTOCOL) == 360);
EFI_GUID_OF(EFI_SHELL_PROTOCOL, EFI_SHELL_PROTOCOL_GUID);
