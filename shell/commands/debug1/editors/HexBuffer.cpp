// The hex editor's buffer and its three sources: reading and saving a file, a block range of
// a disk, and a range of memory through CPU I/O 2.
#include "shell/commands/debug1/Debug1.h"
#include "shell/commands/debug1/editors/HexEditor.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Sort.h"
#include "uefi/Protocol/BlockIo.h"

// Holds the bytes being edited as one flat pool buffer and moves them between it and a file, a
// block range or a memory range. HexBufferRead and HexBufferSave pick the routine for the source.
// A read collects its bytes aside, takes them in through Adopt together with the source's details,
// and ends in Finish, which resets the cursor and clears Modified. A save writes from the shared
// buffer and clears Modified once the write has succeeded. Lines are not stored but worked out
// from Size, so code that adds bytes calls HexBufferReserve first and then raises Size.
HexBuffer gHexBuffer;
HexFileSource gHexFile;
HexDiskSource gHexDisk;
HexMemorySource gHexMemory;

namespace {

constexpr UINT64 kRead = EFI_FILE_MODE_READ;
constexpr UINT64 kCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

HexBuffer& B() { return gHexBuffer; }

EFI_STATUS Fail(const CHAR16* Status, EFI_STATUS Result) {
  EditorSetStatus(Status);
  return Result;
}

// The buffer takes Bytes (a pool buffer of Capacity bytes, Size used).
VOID Adopt(UINT8* Bytes, UINTN Size, UINTN Capacity) {
  // The old buffer is freed here, so Bytes must not be the buffer already held. Capacity must be
  // the real pool size, because HexBufferReserve relies on it to decide whether it has to grow.
  PoolFree(B().Bytes);
  B().Bytes = Bytes;
  B().Size = Size;
  B().Capacity = Capacity;
}

EFI_STATUS Finish(EditorBufferKind Kind, BOOLEAN Recover) {
  HexBuffer& b = B();
  b.DisplayPosition = {2, 10};
  b.MousePosition = {2, 10};
  b.LowVisibleRow = 1;
  b.HighBits = TRUE;
  b.BufferPosition = {1, 1};
  b.BufferType = Kind;
  // A recovery read keeps the status text, so the message about the failed open stays visible, and
  // it keeps the selection, since the same source is back.
  if (!Recover) {
    CHAR16* text = FormatAppend(nullptr, u"%d Lines Read", HexNumLines());
    if (text == nullptr) return EFI_OUT_OF_RESOURCES;
    EditorSetStatus(text);
    PoolFree(text);
    gHexEditor.SelectStart = gHexEditor.SelectEnd = 0;
  }
  b.Modified = FALSE;
  gHexEditor.FullRedraw = TRUE;
  gHexEditor.PointerRedraw = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS FileFailure(const CHAR16* Name, EFI_STATUS Status) {
  CHAR16* text = FormatAppend(nullptr, u"Read error on file %s: %r", Name != nullptr ? Name : u"", Status);
  if (text != nullptr) {
    EditorSetStatus(text);
    PoolFree(text);
  }
  // The real status: the caller tells a failing file from a want of memory by it.
  return Status;
}

// The block device behind a mapping name, with the handle it was opened on.
EFI_STATUS FindDisk(const CHAR16* Name, EFI_BLOCK_IO_PROTOCOL** BlockIo) {
  *BlockIo = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* path = Name != nullptr ? gShellLib.Shell->GetDevicePathFromMap(Name) : nullptr;
  if (path == nullptr) return Fail(u"Cannot Find Device", EFI_INVALID_PARAMETER);
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  // LocateDevicePath moves this pointer along the path and leaves the path itself alone, so the
  // cast from const does not lead to a write. A local copy of the pointer keeps the original
  // start.
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = bs->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &handle);
  // Opened with GET_PROTOCOL, which needs no matching CloseProtocol, so the callers just drop the
  // interface when they are done.
  if (s == EFI_SUCCESS)
    s = bs->OpenProtocol(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(BlockIo), gShellLib.ImageHandle,
                         nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (s != EFI_SUCCESS) return Fail(u"Read Disk Failed", s);
  return EFI_SUCCESS;
}

// A pool buffer of Size bytes and a pointer in it aligned for the device.
struct AlignedBuffer {
  // Pool is what must be freed. Data may lie inside the allocation and is only for the transfer.
  UINT8* Pool;
  UINT8* Data;
};
// Asks for align extra bytes so that rounding the start up still leaves Size bytes. The memory is
// zeroed, which SaveDisk needs for the part its buffer does not fill.
BOOLEAN AllocateAligned(const EFI_BLOCK_IO_MEDIA* Media, UINTN Size, AlignedBuffer* Out) {
  // An IoAlign of 0 or 1 means no alignment is required; using 1 also keeps the division below
  // from dividing by zero.
  UINTN align = Media->IoAlign <= 1 ? 1 : UINTN(Media->IoAlign);
  if (Size > UINTN(-1) - align) return FALSE;
  Out->Pool = static_cast<UINT8*>(PoolAllocateZeroed(Size + align));
  if (Out->Pool == nullptr) return FALSE;
  UINTN at = reinterpret_cast<UINTN>(Out->Pool);
  // Rounds up to the next multiple: a pool address of 0x1008 with an alignment of 0x200 gives
  // 0x1207 / 0x200 * 0x200 = 0x1200.
  Out->Data = reinterpret_cast<UINT8*>((at + align - 1) / align * align);
  return TRUE;
}

// Callback that SaveFile hands to EditorReplaceFile. An empty buffer writes nothing and succeeds,
// and a short write counts as a failure even when the call itself reports success.
EFI_STATUS EFIAPI WriteBytes(SHELL_FILE_HANDLE File, VOID*) {
  UINTN size = B().Size;
  if (size == 0) return EFI_SUCCESS;
  UINTN written = size;
  EFI_STATUS s = CmdFileWrite(File, &written, B().Bytes);
  return s == EFI_SUCCESS && written == size ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

BOOLEAN SameNoCase(const CHAR16* A, const CHAR16* C) {
  // WideCompareNoCase takes pointers to string pointers, the form a sort comparator has, hence the
  // array.
  const CHAR16* names[2] = {A, C};
  return WideCompareNoCase(&names[0], &names[1]) == 0;
}

}  // namespace

// Lines are numbered from 1, and a number out of range gives 0. Every line but the last is full.
// With 16-byte lines, 20 bytes give sizes 16 and 4, and 32 bytes end in an empty third line, which
// is where appending starts.
UINTN HexLineSize(UINTN Line) {
  UINTN lines = HexNumLines();
  if (Line == 0 || Line > lines) return 0;
  return Line < lines ? kHexLineBytes : B().Size % kHexLineBytes;
}

// Makes room without changing Size. On failure the old buffer stays valid; on success Bytes may
// have moved, so pointers into it taken earlier must not be used again.
BOOLEAN HexBufferReserve(UINTN Size) {
  HexBuffer& b = B();
  if (Size <= b.Capacity && b.Bytes != nullptr) return TRUE;
  // Starts from at least 64 and doubles, so typing byte after byte rarely reallocates: a capacity
  // of 100 asked for 101 becomes 200. When doubling would overflow, the exact size is used
  // instead.
  UINTN capacity = b.Capacity > 64 ? b.Capacity : 64;
  while (capacity < Size) {
    if (capacity > UINTN(-1) / 2) {
      capacity = Size;
      break;
    }
    capacity *= 2;
  }
  UINT8* bytes = static_cast<UINT8*>(PoolAllocate(capacity));
  if (bytes == nullptr) return FALSE;
  if (b.Size != 0) MemCopy(bytes, b.Bytes, b.Size);
  PoolFree(b.Bytes);
  b.Bytes = bytes;
  b.Capacity = capacity;
  return TRUE;
}

EFI_STATUS HexBufferFromBytes(const UINT8* Bytes, UINTN Size) {
  // At least one byte is allocated, so Bytes is non-null even for an empty buffer. The copy is
  // complete before Adopt frees the old bytes, so a failed allocation changes nothing.
  UINT8* copy = static_cast<UINT8*>(PoolAllocate(Size != 0 ? Size : 1));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Size != 0) MemCopy(copy, Bytes, Size);
  Adopt(copy, Size, Size != 0 ? Size : 1);
  return EFI_SUCCESS;
}

// Bytes of Out past the end of the buffer are not touched. The saves pass zeroed memory, so a
// 512-byte block whose buffer was cut to 510 bytes is written with two zeros at its end.
VOID HexBufferToBytes(UINT8* Out, UINTN Size) {
  // Up to Size bytes, part of a last line included: a range that grew gives its first
  // Size bytes, never zeros in place of bytes that are there.
  UINTN n = B().Size < Size ? B().Size : Size;
  if (n != 0) MemCopy(Out, B().Bytes, n);
}

VOID HexBufferFreeLines() {
  PoolFree(B().Bytes);
  // All three fields are reset together; a Capacity left over from the freed buffer would make the
  // next growth start from a false size.
  B().Bytes = nullptr;
  B().Size = 0;
  B().Capacity = 0;
}

EFI_STATUS HexFileSetName(const CHAR16* Name) {
  // Given the stored pointer itself there is nothing to do. For any other name the copy is made
  // before the old one is freed, so the old name survives a failed allocation.
  if (Name == gHexFile.FileName) return EFI_SUCCESS;
  CHAR16* copy = WideDuplicate(Name);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  PoolFree(gHexFile.FileName);
  gHexFile.FileName = copy;
  return EFI_SUCCESS;
}

// Loads an existing file, or starts an empty buffer for a name that does not exist yet but can be
// created. The shared buffer is replaced only after everything that can fail before Finish has
// succeeded.
EFI_STATUS HexFileRead(const CHAR16* Name, BOOLEAN Recover) {
  if (Name == nullptr || Name[0] == 0) return FileFailure(Name, EFI_INVALID_PARAMETER);
  SHELL_FILE_HANDLE file = nullptr;
  EFI_STATUS s = OpenFileByPath(Name, &file, kRead, 0);
  UINT8* bytes = nullptr;
  UINTN size = 0;
  BOOLEAN readOnly = FALSE;
  if (s == EFI_NOT_FOUND) {
    // The probe below deletes what it opens: only for a name that surely names no file.
    if (PathExists(Name) != EFI_NOT_FOUND) return FileFailure(Name, EFI_LOAD_ERROR);
    // Creating the file and deleting it again shows now, not at the first save, whether the name
    // can be written.
    s = gShellLib.Shell->OpenFileByName(Name, &file, kCreate);
    if (s != EFI_SUCCESS) return FileFailure(Name, s);
    s = CmdFileDelete(&file);
    // This code is a warning, not an error. It is turned into a real error because the probe file
    // would otherwise be left behind unnoticed.
    if (s == EFI_WARN_DELETE_FAILURE) s = EFI_ACCESS_DENIED;
    if (s != EFI_SUCCESS) return FileFailure(Name, s);
  } else if (s != EFI_SUCCESS) {
    return FileFailure(Name, s);
  } else {
    if (file == nullptr) return FileFailure(Name, EFI_LOAD_ERROR);
    EFI_FILE_INFO* info = CmdFileInfo(file);
    if (info == nullptr) {
      CmdFileClose(&file);
      return FileFailure(Name, EFI_LOAD_ERROR);
    }
    BOOLEAN directory = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    readOnly = (info->Attribute & EFI_FILE_READ_ONLY) != 0;
    UINT64 fileSize = info->FileSize;
    PoolFree(info);
    if (directory) {
      CmdFileClose(&file);
      return FileFailure(Name, EFI_INVALID_PARAMETER);
    }
    // Checked in 64 bits before the narrowing below, so a huge file cannot wrap to a small size
    // where UINTN is 32 bits.
    if (fileSize >= UINTN(-1) / 2) {
      CmdFileClose(&file);
      return FileFailure(Name, EFI_OUT_OF_RESOURCES);
    }
    size = UINTN(fileSize);
    bytes = static_cast<UINT8*>(PoolAllocateZeroed(size != 0 ? size : 1));
    if (bytes == nullptr) {
      CmdFileClose(&file);
      return FileFailure(Name, EFI_OUT_OF_RESOURCES);
    }
    UINTN got = size;
    s = size != 0 ? CmdFileRead(file, &got, bytes) : EFI_SUCCESS;
    CmdFileClose(&file);
    // A short read is refused too; otherwise the tail would show as zeros that are not in the
    // file.
    if (s != EFI_SUCCESS || got != size) {
      PoolFree(bytes);
      return FileFailure(Name, EFI_LOAD_ERROR);
    }
  }
  // Only a new file gets here without bytes.
  if (bytes == nullptr) bytes = static_cast<UINT8*>(PoolAllocate(1));
  // The name is set last of the steps that can fail, and only when there are bytes to go with it.
  if (bytes == nullptr || HexFileSetName(Name) != EFI_SUCCESS) {
    PoolFree(bytes);
    return FileFailure(Name, EFI_OUT_OF_RESOURCES);
  }
  gHexFile.Size = size;
  gHexFile.ReadOnly = readOnly;
  Adopt(bytes, size, size != 0 ? size : 1);
  return Finish(kBufferFile, Recover);
}

EFI_STATUS HexDiskRead(const CHAR16* Name, UINT64 First, UINT64 Count, BOOLEAN Recover) {
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  EFI_STATUS s = FindDisk(Name, &blockIo);
  if (s != EFI_SUCCESS) return s;
  const EFI_BLOCK_IO_MEDIA* media = blockIo->Media;
  UINT64 last = media->LastBlock;
  // At least one block, all of them on the medium, and a size that a buffer can hold.
  if (Count == 0 || First > last || Count - 1 > last - First || media->BlockSize == 0 ||
      Count > UINT64(UINTN(-1) / 2) / media->BlockSize)
    return Fail(u"Invalid Offset + Size", EFI_LOAD_ERROR);
  UINTN size = UINTN(Count * media->BlockSize);
  AlignedBuffer buffer{};
  if (!AllocateAligned(media, size, &buffer)) return Fail(u"Read Disk Failed", EFI_OUT_OF_RESOURCES);
  s = blockIo->ReadBlocks(blockIo, media->MediaId, First, size, buffer.Data);
  if (s != EFI_SUCCESS) {
    PoolFree(buffer.Pool);
    return Fail(u"Read Disk Failed", EFI_LOAD_ERROR);
  }
  // The name is copied before the buffer is replaced, so a want of memory leaves both the old
  // buffer and the old disk record in place.
  CHAR16* name = WideDuplicate(Name);
  // The bytes are copied because buffer.Data may point into the middle of its allocation, while
  // the editor's buffer has to be a pool pointer that can be freed.
  s = name != nullptr ? HexBufferFromBytes(buffer.Data, size) : EFI_OUT_OF_RESOURCES;
  PoolFree(buffer.Pool);
  if (s != EFI_SUCCESS) {
    PoolFree(name);
    return Fail(u"Read Disk Failed", s);
  }
  PoolFree(gHexDisk.Name);
  gHexDisk.Name = name;
  gHexDisk.Offset = First;
  gHexDisk.Size = UINTN(Count);
  gHexDisk.BlockSize = media->BlockSize;
  return Finish(kBufferDisk, Recover);
}

EFI_STATUS HexMemoryRead(UINT64 Address, UINTN Size, BOOLEAN Recover) {
  UINT8* bytes = static_cast<UINT8*>(PoolAllocateZeroed(Size != 0 ? Size : 1));
  if (bytes == nullptr) return Fail(u"Read Memory Failed", EFI_OUT_OF_RESOURCES);
  EFI_CPU_IO2_PROTOCOL* io = gHexMemory.CpuIo;
  // A size of 0 skips the protocol altogether and gives an empty buffer, even when CpuIo is null.
  if (Size != 0 && (io == nullptr || io->Mem.Read(io, EfiCpuIoWidthUint8, Address, Size, bytes) != EFI_SUCCESS)) {
    PoolFree(bytes);
    return Fail(u"Memory Specified Not Accessible", EFI_LOAD_ERROR);
  }
  Adopt(bytes, Size, Size != 0 ? Size : 1);
  gHexMemory.Offset = Address;
  gHexMemory.Size = Size;
  return Finish(kBufferMemory, Recover);
}

EFI_STATUS HexBufferRead(const CHAR16* FileName, const CHAR16* DiskName, UINT64 First, UINT64 Count, UINT64 Address,
                         UINTN Size, EditorBufferKind Kind, BOOLEAN Recover) {
  // Set before the read, so Kind stays in force even if the read fails; a recovery uses this to
  // return to the previous kind.
  B().BufferType = Kind;
  switch (Kind) {
    case kBufferFile:
      return HexFileRead(FileName, Recover);
    case kBufferDisk:
      return HexDiskRead(DiskName, First, Count, Recover);
    case kBufferMemory:
      return HexMemoryRead(Address, Size, Recover);
    default:
      return EFI_NOT_FOUND;
  }
}

namespace {

EFI_STATUS SaveFile(const CHAR16* Name) {
  HexBuffer& b = B();
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  // An unmodified buffer is skipped only if its file still exists under exactly this name. A file
  // that is new or has since vanished is written even without changes.
  if (gHexFile.FileName != nullptr && WideCompare(Name, gHexFile.FileName) == 0 && PathIsFile(Name) == EFI_SUCCESS) {
    if (!b.Modified) return EFI_SUCCESS;
    if (gHexFile.ReadOnly) return Fail(u"Read Only File Can Not Be Saved", EFI_SUCCESS);
  }
  if (PathIsDirectory(Name) == EFI_SUCCESS) return Fail(u"Directory Can Not Be Saved", EFI_LOAD_ERROR);
  EFI_STATUS s = EditorReplaceFile(Name, WriteBytes, nullptr);
  // Want of memory is passed on as it is, because the callers treat it apart; any other failure
  // becomes one load error.
  if (s == EFI_OUT_OF_RESOURCES) return s;
  if (s != EFI_SUCCESS) return EFI_LOAD_ERROR;
  b.Modified = FALSE;
  CHAR16* text = FormatAppend(nullptr, u"%d Lines Wrote", HexNumLines());
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  EditorSetStatus(text);
  PoolFree(text);
  // Saving under the same name in other letter case keeps the spelling already stored.
  if (gHexFile.FileName == nullptr || !SameNoCase(Name, gHexFile.FileName)) {
    if (HexFileSetName(Name) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  }
  gHexFile.ReadOnly = FALSE;
  return EFI_SUCCESS;
}

// Writes the whole block range whatever the buffer's present size: a shorter buffer is filled up
// with zeros, and bytes beyond the range stay out.
EFI_STATUS SaveDisk(const CHAR16* Name, UINT64 First, UINT64 Count) {
  if (!B().Modified) return EFI_SUCCESS;
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  EFI_STATUS s = FindDisk(Name, &blockIo);
  if (s != EFI_SUCCESS) return s;
  const EFI_BLOCK_IO_MEDIA* media = blockIo->Media;
  UINT64 last = media->LastBlock;
  // Checked again because the medium may differ from the one that was read. Subtracting avoids an
  // overflow of First + Count: with last 99 and First 98, a Count of 2 passes (1 > 1 is false) and
  // 3 fails.
  if (Count == 0 || First > last || Count - 1 > last - First || media->BlockSize == 0 ||
      Count > UINT64(UINTN(-1) / 2) / media->BlockSize)
    return EFI_LOAD_ERROR;
  UINTN size = UINTN(Count * media->BlockSize);
  AlignedBuffer buffer{};
  if (!AllocateAligned(media, size, &buffer)) return EFI_OUT_OF_RESOURCES;
  HexBufferToBytes(buffer.Data, size);
  s = blockIo->WriteBlocks(blockIo, media->MediaId, First, size, buffer.Data);
  PoolFree(buffer.Pool);
  if (s != EFI_SUCCESS) return EFI_LOAD_ERROR;
  B().Modified = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS SaveMemory(UINT64 Address, UINTN Size) {
  if (!B().Modified) return EFI_SUCCESS;
  UINT8* bytes = static_cast<UINT8*>(PoolAllocateZeroed(Size != 0 ? Size : 1));
  if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  HexBufferToBytes(bytes, Size);
  EFI_CPU_IO2_PROTOCOL* io = gHexMemory.CpuIo;
  // An empty range succeeds without the protocol, the same as in HexMemoryRead.
  EFI_STATUS s = Size == 0 ? EFI_SUCCESS
                 : io == nullptr ? EFI_UNSUPPORTED
                                 : io->Mem.Write(io, EfiCpuIoWidthUint8, Address, Size, bytes);
  PoolFree(bytes);
  if (s != EFI_SUCCESS) return EFI_LOAD_ERROR;
  B().Modified = FALSE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS HexBufferSave(const CHAR16* FileName, const CHAR16* DiskName, UINT64 First, UINT64 Count, UINT64 Address,
                         UINTN Size, EditorBufferKind) {
  // The buffer's own BufferType, set by the last read, chooses the target; the arguments for the
  // other two sources are ignored.
  switch (B().BufferType) {
    case kBufferFile:
      return SaveFile(FileName);
    case kBufferDisk:
      return SaveDisk(DiskName, First, Count);
    case kBufferMemory:
      return SaveMemory(Address, Size);
    default:
      return EFI_NOT_FOUND;
  }
}
