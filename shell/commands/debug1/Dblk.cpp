// dblk: up to 16 blocks of a mapped block device as a hex dump.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/BlockIo.h"

namespace {

// Turns the arguments into a device, a first block and a count, reads all the blocks with a single
// ReadBlocks call and dumps the buffer. DblkCommand owns the parsed package and settles the
// numbers; ShowBlocks goes from the mapped name to a device path, a handle and its block
// interface. Once that interface is open, each way out closes it again.
constexpr OptionTableEntry kOptions[] = {{nullptr, OptionSwitch}};
constexpr UINT64 kMostBlocks = 16;

SHELL_STATUS ShowBlocks(const CHAR16* Device, UINT64 Lba, UINT64 Count) {
  const EFI_DEVICE_PATH_PROTOCOL* path = gShellLib.Shell->GetDevicePathFromMap(Device);
  if (path == nullptr) {
    DEBUG1_PRINT(STR_GEN_PARAM_INV, u"dblk", Device);
    return SHELL_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  // LocateDevicePath moves the pointer it is given on to the unmatched rest of the path, so it
  // gets a separate variable and path keeps its start.
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = bs->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &handle);
  if (s == EFI_NOT_FOUND) {
    DEBUG1_PRINT(STR_GEN_MAP_PROTOCOL, u"dblk", Device, u"BlockIo");
    return SHELL_INVALID_PARAMETER;
  }
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  if (s != EFI_SUCCESS ||
      bs->OpenProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&blockIo), gShellLib.ImageHandle,
                       nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return SHELL_NOT_FOUND;
  // The media record belongs to the driver: an alignment of 0 means 1 here, not there.
  const EFI_BLOCK_IO_MEDIA* media = blockIo->Media;
  const UINT64 align = media->IoAlign == 0 ? 1 : media->IoAlign;
  // Widened before multiplying so the product is formed in 64 bits; 16 blocks of 512 bytes give
  // 8192.
  const UINT64 size = UINT64(media->BlockSize) * Count;
  SHELL_STATUS result = SHELL_SUCCESS;
  UINT8* block = nullptr;
  VOID* buffer = nullptr;
  // Count is at least 1 here, so a size of 0 means the media reports a block size of 0. No buffer
  // is allocated then, and the null buffer leads to the read error below whatever ReadBlocks
  // returns.
  if (size == 0) {
    PrintFormatted(-1, -1, u"  BlockSize: 0x%08x, BlockCount: 0x%08x\r\n", media->BlockSize, UINT32(Count));
  } else {
    // The extra align bytes leave room to move the start up to an aligned address and still hold
    // size bytes.
    block = static_cast<UINT8*>(PoolAllocateZeroed(UINTN(size + align)));
    if (block == nullptr) {
      bs->CloseProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, gShellLib.ImageHandle, nullptr);
      return SHELL_OUT_OF_RESOURCES;
    }
    const UINTN at = reinterpret_cast<UINTN>(block);
    // Rounds up to a multiple of align: 0x1008 with an alignment of 0x200 becomes 0x1200.
    // Division, unlike a mask, also works when align is not a power of two.
    buffer = reinterpret_cast<VOID*>((at + align - 1) / align * align);
  }
  s = blockIo->ReadBlocks(blockIo, media->MediaId, Lba, UINTN(size), buffer);
  if (s == EFI_SUCCESS && buffer != nullptr) {
    DEBUG1_PRINT(STR_DBLK_HEADER, Lba, UINT32(size), blockIo);
    PrintHexDump(2, 0, UINTN(size), buffer);
  } else {
    DEBUG1_PRINT(STR_GEN_READ_ERROR, u"dblk", u"BlockIo");
    result = SHELL_DEVICE_ERROR;
  }
  // Free block, not buffer, because buffer may point past the start of the allocation.
  PoolFree(block);
  bs->CloseProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, gShellLib.ImageHandle, nullptr);
  return result;
}

}  // namespace

SHELL_STATUS DblkCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"dblk", kOptions, FALSE, &package, &result)) return result;
  const UINTN positionals = ParamPositionalCount(package);
  // The command name counts as positional 0, so 2 to 4 positionals mean a device with an optional
  // block number and count.
  if (positionals > 4) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"dblk");
    result = SHELL_INVALID_PARAMETER;
  } else if (positionals < 2) {
    DEBUG1_PRINT(STR_GEN_TOO_FEW, u"dblk");
    result = SHELL_INVALID_PARAMETER;
  } else {
    UINT64 lba = 0, count = 1;
    BOOLEAN bad = FALSE;
    // A bad block number does not stop the count from being checked, so two bad arguments give two
    // messages.
    if (const CHAR16* t = ParamPositionalValue(package, 2); t != nullptr && !Debug1Hex(t, &lba)) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"dblk", t);
      bad = TRUE;
    }
    if (const CHAR16* t = ParamPositionalValue(package, 3); t != nullptr) {
      if (!Debug1Hex(t, &count) || count == 0) {
        DEBUG1_PRINT(STR_GEN_PARAM_INV, u"dblk", t);
        bad = TRUE;
      } else if (count > kMostBlocks) {
        // Too large a count is lowered, not refused: "20" is read as hexadecimal 32 and becomes
        // 16.
        count = kMostBlocks;
      }
    }
    result = bad ? SHELL_INVALID_PARAMETER : ShowBlocks(ParamPositionalValue(package, 1), lba, count);
  }
  ParameterPackageFree(package);
  return result;
}
