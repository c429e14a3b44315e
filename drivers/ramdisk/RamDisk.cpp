// Disks over memory: EFI_RAM_DISK_PROTOCOL's Register and Unregister, and the Block I/O and
// Block I/O 2 instances of each disk.
#include <stddef.h>

#include "drivers/ramdisk/MemDisk.h"
#include "support/base/BaseLib.h"
#include "support/base/List.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/DevicePath.h"

// Keeps a shared list of memory ranges offered as block devices, and the protocol table through
// which callers add and remove them. Registration fills one record with the media data, both block
// interfaces and the device path, installs these on a handle and appends the record to the list. A
// transfer goes from the interface pointer back to its record, through common checks, to a direct
// memory copy; the Ex forms run the plain ones and then signal the token. Removal finds the record
// by address range and type, withdraws it from the NFIT if published, uninstalls the protocols and
// then frees it.
ListLink gRegisteredDiskList = {&gRegisteredDiskList, &gRegisteredDiskList};
EFI_RAM_DISK_PROTOCOL gRamDiskProtocol = {RamDiskRegister, RamDiskUnregister};

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// BlockIo is embedded in the record, so This must be the very pointer RamDiskRegister installed; a
// caller's copy of the structure would lead to a wrong address.
RamDiskRecord* FromBlockIo(EFI_BLOCK_IO_PROTOCOL* This) {
  return reinterpret_cast<RamDiskRecord*>(reinterpret_cast<UINT8*>(This) - offsetof(RamDiskRecord, BlockIo));
}
RamDiskRecord* FromBlockIo2(EFI_BLOCK_IO2_PROTOCOL* This) {
  return reinterpret_cast<RamDiskRecord*>(reinterpret_cast<UINT8*>(This) - offsetof(RamDiskRecord, BlockIo2));
}

// The checks of ReadBlocks and WriteBlocks, in the standard's order.
EFI_STATUS CheckTransfer(const RamDiskRecord* R, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, const VOID* Buffer,
                         BOOLEAN Write) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A zero length succeeds whatever MediaId and Lba are, but a null buffer has already been
  // refused.
  if (BufferSize == 0) return EFI_SUCCESS;
  if (MediaId != R->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Write && R->Media.ReadOnly) return EFI_WRITE_PROTECTED;
  if (BufferSize % R->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  const UINT64 Blocks = BufferSize / R->Media.BlockSize;
  // Lba is tested first so that LastBlock - Lba cannot wrap, and Blocks is at least 1 here. With
  // LastBlock 7 and Lba 6, two blocks pass (1 > 1 is false) and three fail (2 > 1).
  if (Lba > R->Media.LastBlock || Blocks - 1 > R->Media.LastBlock - Lba) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// The part of [Offset, Offset + Length) inside the disk's memory: a last block of a disk whose
// size is not a multiple of the block size reaches past it.
UINT64 InsideDisk(const RamDiskRecord* R, UINT64 Offset, UINT64 Length) {
  // The early return keeps Size - Offset from wrapping. Size 1000, Offset 512 and Length 512 give
  // 488.
  if (Offset >= R->Size) return 0;
  return Length < R->Size - Offset ? Length : R->Size - Offset;
}

// Writes go straight to memory and nothing is queued, so resets and flushes have nothing to do.
EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Reset2(EFI_BLOCK_IO2_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer) {
  RamDiskRecord* R = FromBlockIo(This);
  EFI_STATUS S = CheckTransfer(R, MediaId, Lba, BufferSize, Buffer, FALSE);
  // CheckTransfer also returns success for an empty transfer, so BufferSize needs its own test.
  if (EFI_ERROR(S) || BufferSize == 0) return S;
  const UINT64 Offset = Lba * R->Media.BlockSize;
  const UINT64 Inside = InsideDisk(R, Offset, BufferSize);
  MemCopy(Buffer, reinterpret_cast<const VOID*>(R->Base + Offset), Inside);
  // Bytes past the disk's end read as zero: with 488 of 512 inside, the last 24 are cleared
  // instead of keeping the caller's old contents.
  MemZero(static_cast<UINT8*>(Buffer) + Inside, BufferSize - Inside);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              const VOID* Buffer) {
  RamDiskRecord* R = FromBlockIo(This);
  EFI_STATUS S = CheckTransfer(R, MediaId, Lba, BufferSize, Buffer, TRUE);
  if (EFI_ERROR(S) || BufferSize == 0) return S;
  const UINT64 Offset = Lba * R->Media.BlockSize;
  // Bytes past the disk's end are dropped and the write still succeeds.
  MemCopy(reinterpret_cast<VOID*>(R->Base + Offset), Buffer, InsideDisk(R, Offset, BufferSize));
  return EFI_SUCCESS;
}

// The transfer is complete on return; a token with an event hears so at once.
EFI_STATUS Complete(EFI_STATUS Status, EFI_BLOCK_IO2_TOKEN* Token) {
  // A refused transfer is reported by the return value alone: the token's status is untouched and
  // its event is not signalled.
  if (EFI_ERROR(Status)) return Status;
  if (Token != nullptr && Token->Event != nullptr) {
    // The status is stored before the signal, because a waiting notification may run inside
    // SignalEvent and read it.
    Token->TransactionStatus = EFI_SUCCESS;
    (void)Bs()->SignalEvent(Token->Event);  // an event is a caller's; its signal cannot fail here
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, EFI_BLOCK_IO2_TOKEN* Token,
                               UINTN BufferSize, VOID* Buffer) {
  return Complete(ReadBlocks(&FromBlockIo2(This)->BlockIo, MediaId, Lba, BufferSize, Buffer), Token);
}
EFI_STATUS EFIAPI WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, EFI_BLOCK_IO2_TOKEN* Token,
                                UINTN BufferSize, const VOID* Buffer) {
  return Complete(WriteBlocks(&FromBlockIo2(This)->BlockIo, MediaId, Lba, BufferSize, Buffer), Token);
}
EFI_STATUS EFIAPI FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN* Token) {
  if (This->Media->ReadOnly) return EFI_WRITE_PROTECTED;
  return Complete(EFI_SUCCESS, Token);
}

// The node's addresses sit wherever the parent's path ends them: read unaligned.
UINT64 ReadU64(const VOID* Words) {
  UINT64 Value = 0;
  MemCopy(&Value, Words, sizeof(Value));
  return Value;
}

// The first RAM-disk node of Path; NULL (with *Status) when an end node or a damaged node
// comes first.
const RamDiskDevicePathNode* FindRamDiskNode(const EFI_DEVICE_PATH_PROTOCOL* Path, EFI_STATUS* Status) {
  // A length below the four-byte header breaks out, so each step moves forward and a zero length
  // cannot loop for ever.
  for (const EFI_DEVICE_PATH_PROTOCOL* N = Path;;) {
    const UINTN Length = N->Length[0] | (N->Length[1] << 8);
    if (N->Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    if (N->Type == MEDIA_DEVICE_PATH && N->SubType == MEDIA_RAM_DISK_DP) {
      // A RAM-disk node too short for its addresses and type counts as damaged, which lets the
      // caller read the whole structure.
      if (Length < sizeof(RamDiskDevicePathNode)) break;
      return reinterpret_cast<const RamDiskDevicePathNode*>(N);
    }
    N = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(N) + Length);
  }
  *Status = EFI_UNSUPPORTED;
  return nullptr;
}

EFI_STATUS UninstallDiskProtocols(RamDiskRecord* R) {
  // The interface pointers must be the ones installed. By the UEFI standard, a failure here puts
  // back what was already removed, so the disk keeps working.
  return Bs()->UninstallMultipleProtocolInterfaces(R->Handle, &ProtocolGuid<EFI_BLOCK_IO_PROTOCOL>, &R->BlockIo,
                                                   &ProtocolGuid<EFI_BLOCK_IO2_PROTOCOL>, &R->BlockIo2,
                                                   &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, R->DevicePath, nullptr);
}

}  // namespace

RamDiskRecord* RamDiskFromLink(ListLink* Link) {
  return reinterpret_cast<RamDiskRecord*>(reinterpret_cast<UINT8*>(Link) - offsetof(RamDiskRecord, Link));
}

EFI_STATUS EFIAPI RamDiskRegister(UINT64 RamDiskBase, UINT64 RamDiskSize, const EFI_GUID* RamDiskType,
                                  const EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath,
                                  EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  if (RamDiskSize == 0 || RamDiskType == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  // Testing by subtraction avoids a sum that could wrap, and also makes the end address computed
  // below sound.
  if (RamDiskBase > kRamDiskLimit || RamDiskSize > kRamDiskLimit - RamDiskBase) return EFI_INVALID_PARAMETER;
  *DevicePath = nullptr;

  // Zeroing matters: the null Handle asks for a new one, ReadOnly stays false, and CreatedByForm
  // and PublishedInNfit start clear.
  auto* R = static_cast<RamDiskRecord*>(PoolAllocateZeroed(sizeof(RamDiskRecord)));
  if (R == nullptr) return EFI_OUT_OF_RESOURCES;
  R->Signature = kRamDiskSignature;
  R->Base = RamDiskBase;
  R->Size = RamDiskSize;
  R->TypeGuid = *RamDiskType;

  RamDiskDevicePathNode Node{};
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_RAM_DISK_DP;
  Node.Header.Length[0] = sizeof(Node);
  // The end address is inclusive: base 0x100000 with size 0x1000 ends at 0x100FFF. The low word is
  // stored first, which RamDiskUnregister relies on when it reads both words as one value.
  const UINT64 End = RamDiskBase + RamDiskSize - 1;
  Node.StartingAddr[0] = static_cast<UINT32>(RamDiskBase);
  Node.StartingAddr[1] = static_cast<UINT32>(RamDiskBase >> 32);
  Node.EndingAddr[0] = static_cast<UINT32>(End);
  Node.EndingAddr[1] = static_cast<UINT32>(End >> 32);
  Node.TypeGuid = *RamDiskType;

  // With no parent, the new node is appended to an empty path and stands alone before the end
  // node.
  EFI_DEVICE_PATH_END_NODE Empty{};
  DevicePathEndSet(&Empty);
  const EFI_DEVICE_PATH_PROTOCOL* Parent =
      ParentDevicePath != nullptr ? ParentDevicePath : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(&Empty);
  R->DevicePath = DevicePathAppendNode(Parent, &Node.Header);
  if (R->DevicePath == nullptr) {
    PoolFree(R);
    return EFI_OUT_OF_RESOURCES;
  }

  const UINTN PathSize = DevicePathSize(R->DevicePath);
  for (ListLink* L = gRegisteredDiskList.ForwardLink; L != &gRegisteredDiskList; L = L->ForwardLink) {
    const RamDiskRecord* Other = RamDiskFromLink(L);
    // Whole paths are compared, so the same range and type under a different parent is not a
    // duplicate.
    if (DevicePathSize(Other->DevicePath) == PathSize && MemCompare(Other->DevicePath, R->DevicePath, PathSize) == 0) {
      PoolFree(R->DevicePath);
      PoolFree(R);
      return EFI_ALREADY_STARTED;
    }
  }

  R->Media.MediaId = 0;
  R->Media.MediaPresent = TRUE;
  R->Media.BlockSize = kRamDiskBlockSize;
  // Rounds up, so a partial last block counts. With 512-byte blocks, 1000 bytes give (1000 + 511)
  // / 512 - 1 = 1, that is blocks 0 and 1.
  R->Media.LastBlock = (RamDiskSize + kRamDiskBlockSize - 1) / kRamDiskBlockSize - 1;
  R->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION, &R->Media, Reset, ReadBlocks, WriteBlocks, Flush};
  R->BlockIo2 = {&R->Media, Reset2, ReadBlocksEx, WriteBlocksEx, FlushBlocksEx};
  EFI_STATUS S = Bs()->InstallMultipleProtocolInterfaces(&R->Handle, &ProtocolGuid<EFI_BLOCK_IO_PROTOCOL>, &R->BlockIo,
                                                         &ProtocolGuid<EFI_BLOCK_IO2_PROTOCOL>, &R->BlockIo2,
                                                         &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, R->DevicePath, nullptr);
  // The record is not in the list yet, so freeing the path and the record undoes everything.
  if (EFI_ERROR(S)) {
    PoolFree(R->DevicePath);
    PoolFree(R);
    return S;
  }

  // The tail position matters: CreateRamDiskFromForm takes the last record as the new one. The
  // path handed back is the record's own, not a copy, and is gone once RamDiskRemove runs.
  ListInsertTail(&gRegisteredDiskList, &R->Link);
  *DevicePath = R->DevicePath;
  // Binding partition and file-system drivers is a service to the caller; the disk stands
  // whether or not any driver takes it.
  (void)Bs()->ConnectController(R->Handle, nullptr, nullptr, TRUE);
  // A disk in memory other than reserved is simply not published; the disk is still made.
  if (NfitPublishing()) (void)PublishDiskInNfit(R);
  return EFI_SUCCESS;
}

EFI_STATUS RamDiskRemove(RamDiskRecord* R) {
  // Uninstalling comes first: if it fails, the record stays linked and nothing has been freed
  // under its users.
  EFI_STATUS S = UninstallDiskProtocols(R);
  if (EFI_ERROR(S)) return S;
  ListUnlink(&R->Link);
  // Memory registered through the protocol stays the caller's; a disk made by the form owns its
  // buffer.
  if (R->CreatedByForm == 1) PoolFree(reinterpret_cast<VOID*>(R->Base));
  PoolFree(R->DevicePath);
  PoolFree(R);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RamDiskUnregister(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS S = EFI_SUCCESS;
  const RamDiskDevicePathNode* Node = FindRamDiskNode(DevicePath, &S);
  if (Node == nullptr) return S;
  // DevicePath may be the record's own path, as when the form calls, so nothing may be read from
  // it after RamDiskRemove.
  const UINT64 Start = ReadU64(Node->StartingAddr), End = ReadU64(Node->EndingAddr);
  for (ListLink* L = gRegisteredDiskList.ForwardLink; L != &gRegisteredDiskList; L = L->ForwardLink) {
    RamDiskRecord* R = RamDiskFromLink(L);
    // The instance number is not compared: every disk has instance 0.
    if (R->Base != Start || R->Base + R->Size - 1 != End || !GuidEqual(&R->TypeGuid, &Node->TypeGuid)) continue;
    // RamDiskRemove does not touch the NFIT, so the entry must go first; if that fails, the disk
    // stays registered.
    if (R->PublishedInNfit) {
      S = RemoveDiskFromNfit(R);
      if (EFI_ERROR(S)) return S;
    }
    return RamDiskRemove(R);
  }
  return EFI_NOT_FOUND;
}
