// loadpcirom: the UEFI driver images of PCI option ROM files loaded and started, then every
// controller connected.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "shell/commands/debug1/RomWalk.h"
#include "support/print/Print.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/Decompress.h"

namespace {

constexpr OptionTableEntry kOptions[] = {{u"-nc", OptionSwitch}, {nullptr, OptionSwitch}};

// The image's bytes, decompressed when the ROM says so; NULL (quietly) when that fails.
UINT8* Decompressed(const UINT8* Image, UINTN Size, UINT32* OutSize) {
  // The size test comes after the lookup, because the protocol describes its source with 32 bits.
  EFI_DECOMPRESS_PROTOCOL* d = nullptr;
  if (gImage.BootServices->LocateProtocol(&EFI_DECOMPRESS_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&d)) !=
          EFI_SUCCESS ||
      d == nullptr || Size > 0xFFFFFFFFu)
    return nullptr;
  UINT32 size = 0, scratchSize = 0;
  auto* source = const_cast<UINT8*>(Image);
  if (d->GetInfo(d, source, UINT32(Size), &size, &scratchSize) != EFI_SUCCESS) return nullptr;
  // One byte is the least requested, so a null pointer shows a failed allocation even when the
  // announced size is 0.
  auto* out = static_cast<UINT8*>(PoolAllocateZeroed(size ? size : 1));
  VOID* scratch = PoolAllocateZeroed(scratchSize ? scratchSize : 1);
  EFI_STATUS s = out != nullptr && scratch != nullptr
                     ? d->Decompress(d, source, UINT32(Size), out, size, scratch, scratchSize)
                     : EFI_OUT_OF_RESOURCES;
  // The scratch area serves only the call above, so it is freed at once, on success and on
  // failure.
  PoolFree(scratch);
  if (s != EFI_SUCCESS) {
    PoolFree(out);
    return nullptr;
  }
  *OutSize = size;
  // The buffer passes to the caller; LoadRomImages frees it after LoadOne returns.
  return out;
}

// Result is written only on success, so one image that starts makes the whole ROM count as loaded,
// and a later failure cannot take that back. Failures are reported by message alone.
VOID LoadOne(const UINT8* Image, UINTN Size, const CHAR16* Name, UINTN Index, EFI_STATUS* Result) {
  CHAR16 text[280];
  // The index makes a separate path text for each image of a file, such as name[0] and name[1].
  // The size is passed in bytes, 560 for the 280 characters.
  FormatWide(text, sizeof(text), u"%s[%d]", Name, Index);
  EFI_DEVICE_PATH_PROTOCOL* path = FilePathOfHandle(nullptr, text);
  EFI_HANDLE handle = nullptr;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  // The source buffer is given, so the image comes from memory and the path only tells where it is
  // said to come from.
  if (bs->LoadImage(TRUE, gShellLib.ImageHandle, path, const_cast<UINT8*>(Image), Size, &handle) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_LOADPCIROM_LOAD_FAIL, u"loadpcirom", Name, UINT32(Index));
  } else if (bs->StartImage(handle, nullptr, nullptr) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_LOADPCIROM_START_FAIL, u"loadpcirom", Name, UINT32(Index));
  } else {
    *Result = EFI_SUCCESS;
  }
  PoolFree(path);
}

}  // namespace

// Steps from image to image by the length each one announces. The result starts as not found and
// turns to success once an image has started, so a ROM with no EFI image yields not found.
EFI_STATUS LoadRomImages(const VOID* Rom, UINTN Size, const CHAR16* Name) {
  const auto* file = static_cast<const UINT8*>(Rom);
  EFI_STATUS result = EFI_NOT_FOUND;
  UINTN offset = 0;
  for (UINTN index = 0;; ++index) {
    RomImageInfo info;
    const RomStep step = RomImageAt(file, Size, offset, &info);
    if (step == RomCorrupt) DEBUG1_PRINT(STR_LOADPCIROM_CORRUPT, u"loadpcirom", Name, UINT32(index));
    // Any step other than a good image ends the walk, and images started before it keep their
    // effect on the result.
    if (step != RomImageOk) return result;
    // Only compression value 1 goes through the decompressor; an EFI image with any other value is
    // handed over as it is.
    if (info.Efi && info.Compression == 1) {
      UINT32 size = 0;
      UINT8* plain = Decompressed(info.Image, info.ImageSize, &size);
      // An image that cannot be decompressed is passed over and the walk continues with the next
      // one.
      if (plain != nullptr) {
        LoadOne(plain, size, Name, index, &result);
        PoolFree(plain);
      }
    } else if (info.Efi) {
      LoadOne(info.Image, info.ImageSize, Name, index, &result);
    }
    if (info.Last) return result;
    // With two images of 0x8000 bytes in a file of 0x10000, the offsets are 0 and 0x8000; the next
    // would be 0x10000, which equals the size and ends the walk. The index also counts images that
    // were not loaded.
    offset += info.Length;
    if (offset >= Size) return result;
  }
}

namespace {

// First all names are gathered into one list, then the files are loaded one after another, and
// last the controllers are connected so that the new drivers can bind.
SHELL_STATUS LoadFiles(ParameterPackage* Package) {
  if (ParamPositionalCount(Package) < 2) {
    DEBUG1_PRINT(STR_GEN_TOO_FEW, u"loadpcirom");
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  EFI_SHELL_FILE_INFO* list = nullptr;
  BOOLEAN opened = TRUE;
  for (UINTN i = 1; const CHAR16* name = ParamPositionalValue(Package, i); ++i) {
    // Read only: nothing is written, and a ROM on read-only media loads too.
    if (FileListOpen(name, EFI_FILE_MODE_READ, &list) != EFI_SUCCESS) {
      DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"loadpcirom", name);
      result = SHELL_ACCESS_DENIED;
      // One name that cannot be opened keeps every file from being loaded, including those already
      // on the list.
      opened = FALSE;
      break;
    }
  }
  if (opened && (list == nullptr || ListIsEmpty(&list->Link))) {
    DEBUG1_PRINT(STR_GEN_NO_FILE, u"loadpcirom");
    result = SHELL_NOT_FOUND;
  } else if (opened) {
    // A break stops before the next file and leaves the result as it stands.
    for (ListLink* l = list->Link.ForwardLink; l != &list->Link && !ExecutionBreakPending(); l = l->ForwardLink) {
      auto* e = ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link));
      if (e->Status != EFI_SUCCESS || e->Handle == nullptr) {
        DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"loadpcirom", e->FullName);
        // A file that fails is skipped and the others still load. The result keeps the latest such
        // failure, since a later success does not reset it.
        result = SHELL_INVALID_PARAMETER;
        continue;
      }
      if (e->Info != nullptr && (e->Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
        DEBUG1_PRINT(STR_GEN_NO_DIR, u"loadpcirom", e->FullName);
        result = SHELL_INVALID_PARAMETER;
        continue;
      }
      UINT64 size64 = 0;
      gShellLib.Shell->GetFileSize(e->Handle, &size64);
      UINTN size = UINTN(size64);
      auto* buffer = static_cast<UINT8*>(PoolAllocateZeroed(size ? size : 1));
      if (buffer == nullptr) {
        DEBUG1_PRINT(STR_GEN_OUT_MEM, u"loadpcirom");
        result = SHELL_OUT_OF_RESOURCES;
        continue;
      }
      // The comparison with the 64-bit size catches a short read, and also a file whose size does
      // not fit UINTN.
      if (gShellLib.Shell->ReadFile(e->Handle, &size, buffer) != EFI_SUCCESS || size != size64) {
        DEBUG1_PRINT(STR_GEN_READ_ERROR, u"loadpcirom", e->FullName);
        result = SHELL_INVALID_PARAMETER;
      } else {
        // The loading happens while the arguments are evaluated, so messages about single images
        // come before this line. The status is shown but does not change the command's result.
        DEBUG1_PRINT(STR_LOAD_PCI_ROM_RES, e->FileName, LoadRomImages(buffer, size, e->FileName));
      }
      PoolFree(buffer);
    }
  }
  if (list != nullptr) FileListFree(&list);
  // This runs after failed files as well, because others may have brought in drivers. -nc leaves
  // the connecting to the user.
  if (!ParamOptionPresent(Package, u"-nc")) {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EFI_BOOT_SERVICES* bs = gImage.BootServices;
    if (bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles) == EFI_SUCCESS) {
      // The call is recursive, so child devices are connected too. Its status is not looked at:
      // the list holds all handles, and many of them are not controllers.
      for (UINTN i = 0; i < count && !ExecutionBreakPending(); ++i) bs->ConnectController(handles[i], nullptr, nullptr, TRUE);
      PoolFree(handles);
    }
  }
  return result;
}

}  // namespace

// The package must live until LoadFiles is done, because the file names and the -nc test are taken
// from it.
SHELL_STATUS LoadpciromCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"loadpcirom", kOptions, TRUE, &package, &result)) return result;
  result = LoadFiles(package);
  ParameterPackageFree(package);
  return result;
}
