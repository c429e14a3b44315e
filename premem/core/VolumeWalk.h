// What the volume files share (the walks, the section search, the volume PPIs and the volume
// table): the checked views of volumes and files, the file walk of one volume and the section
// search. Volumes can be announced from any memory, so every size is
// checked against what encloses it before it is used: a walk that meets a size below its header
// or beyond its end stops with EFI_NOT_FOUND.
#pragma once

#include "premem/core/Core.h"
#include "support/formats/Volume.h"
#include "uefi/Ppi/FirmwareVolume.h"

namespace core {

// Volume and file headers are read through the shared views: a volume checked once (everything
// a walk needs inside FvLength), a file checked against its volume (header size and whole size).
using VolumeView = formats::FvVolumeView;
using FileView = formats::FvFileView;

// The core's state, found through the services table (NULL before the core publishes it).
CoreStateBlock* CurrentState();

// The next file of Volume after *File (the first when it is NULL) that is named Name, or
// when Name is NULL that matches SearchType.
EFI_STATUS FindFileInVolume(const VOID* Volume, const EFI_GUID* Name, EFI_FV_FILETYPE SearchType,
                            EFI_PEI_FILE_HANDLE* File);
BOOLEAN ViewFile(CoreStateBlock* State, EFI_PEI_FILE_HANDLE File, FvRecord** Record, VolumeView* V, FileView* F);
const EFI_PEI_FIRMWARE_VOLUME_PPI* PpiOfRecord(const FvRecord* R);
// The PPI has the members of the current revision (FindSectionByType2, GetFileInfo2).
BOOLEAN PpiIsCurrent(const EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi);

struct SectionSearch {
  CoreStateBlock* State;
  EFI_SECTION_TYPE Type;
  UINTN Counter;  // shared by every level: the instance wanted, counted down
  BOOLEAN Ffs3;
  VOID** Data;
};

// Finds the Counter-th section of Type in a section stream, opening encapsulations down to
// kMaxSectionDepth; *Auth gathers the authentication status of what was opened on the way.
EFI_STATUS SearchSectionStream(SectionSearch& S, const UINT8* Stream, UINT64 Size, UINT32* Auth, UINTN Depth);

}  // namespace core
