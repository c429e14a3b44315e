// The file explorer: a form set of its own in which the user walks the volumes and directories
// of the machine, picks a file (optionally only of given extensions) or creates a new file or
// folder. The choice comes back as a device path: the volume's path and one file-path node.
//
// An image that links this library calls FileExplorerSetup once at its entry (after
// UefiImageInit and HiiLibInit) and FileExplorerTeardown when it unloads. BrowseForFile runs
// between them, one call at a time.
#pragma once

#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/HiiConfigAccess.h"
#include "uefi/Protocol/SimpleFileSystem.h"

// The explorer's form set and package list.
inline constexpr EFI_GUID FILE_EXPLORER_FORMSET_GUID = {0xfe561596, 0xe6bf, 0x41a6, {0x83, 0x76, 0xc7, 0x2b, 0x71, 0x98, 0x74, 0xd0}};

// Called with the path of a file the user picked (the explorer's own memory, valid during the
// call). TRUE closes the explorer, FALSE keeps it open on the listing.
using FilePickedHandler = BOOLEAN (*)(EFI_DEVICE_PATH_PROTOCOL* ChosenPath);

// Installs a vendor device path carrying CallerGuid and the explorer's config access on a new
// handle, registers the explorer's forms and strings for it and finds the forms browser.
// Callers may ignore the status: a failed set-up leaves BrowseForFile answering EFI_NOT_READY.
// EFI_ALREADY_STARTED when set up already; nothing is left behind on failure.
EFI_STATUS FileExplorerSetup(const EFI_GUID* CallerGuid);
// Undoes FileExplorerSetup; does nothing when the explorer is not set up.
VOID FileExplorerTeardown();

// Lists every volume and shows the explorer until the user picks a file that Handler accepts
// (or any file without a handler), creates a file or folder, or leaves. RootDirectory is not
// consulted: the walk always starts at the volumes. FileType is an extension with its dot
// (".efi"), or several separated by ";"; files without an extension are always listed; NULL
// lists every file. On return *ChosenPath (when given) is the last path the explorer
// remembered, new pool memory, or NULL when nothing was chosen.
// EFI_INVALID_PARAMETER when Handler and ChosenPath are both NULL, EFI_NOT_READY without a
// set-up, EFI_OUT_OF_RESOURCES, or the browser's status.
EFI_STATUS BrowseForFile(EFI_FILE_PROTOCOL* RootDirectory, const CHAR16* FileType, FilePickedHandler Handler,
                         EFI_DEVICE_PATH_PROTOCOL** ChosenPath);

// The members of the explorer's config access. It has no variable store: ExtractConfig and
// RouteConfig point Progress at the input and answer EFI_NOT_FOUND (EFI_INVALID_PARAMETER for
// NULL output pointers).
EFI_STATUS EFIAPI ExtractConfigNotFound(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                        EFI_STRING* Progress, EFI_STRING* Results);
EFI_STATUS EFIAPI RouteConfigNotFound(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                      EFI_STRING* Progress);
EFI_STATUS EFIAPI FileExplorerCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                       EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                       EFI_BROWSER_ACTION_REQUEST* ActionRequest);
