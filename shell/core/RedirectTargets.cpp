// What redirection and pipes put in place of the console: a shell variable as a file, a
// wrapper that narrows a Unicode stream to ASCII and back, the in-memory file of a pipe stage,
// and the adapters that make a file look like a console.
#include "shell/core/internal/ShellCore.h"

#include "shell/core/internal/FileMembers.h"
#include "shell/core/library/Typed.h"
#include "support/uefi/UefiLib.h"

using namespace filemembers;

namespace {

// The service table is looked up through gImage on each call, so nothing here keeps a pointer to
// it. The stores in this file go through its SetVariable.
EFI_RUNTIME_SERVICES* Rt() { return gImage.RuntimeServices; }

// Neither set includes runtime access, so the variables can be reached only while boot services
// are running. The non-volatile set also keeps the value across a reset.
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNonVolatile = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// ---- Variable files ----

// The name follows the table in the same allocation. Read, the file is a Unicode text: the
// byte-order mark, then the value; reads go from Position to its end, so a reader sees the text
// once and then the end. The text is taken once and kept until a write, so reading a character
// at a time stays linear.
struct VariableFile {
  // Must stay the first member: callers hold &v->File, and VariableClose and VariableDelete pass
  // that same pointer to PoolFree as the start of the allocation.
  EFI_FILE_PROTOCOL File;
  UINT32 Signature;
  static constexpr UINT32 kSignature = Signature32('s', 'v', 'a', 'r');
  // Set to the end of the text by a successful write, and moved by reads and VariableSetPosition.
  // It can lie beyond the text if the variable shrinks behind the file's back, so VariableRead
  // compares before subtracting.
  UINT64 Position;  // bytes, the mark included
  BOOLEAN Written;  // only a written value loses its last line end at Close
  CHAR16* Text;     // mark and value as read; NULL until a read needs it
  UINTN TextSize;   // bytes
  // Kept apart from Text because NULL is also a valid answer: a missing or empty variable sets
  // this flag and leaves Text NULL, which saves looking it up again for each read.
  BOOLEAN TextTaken;
  // Storage runs on past the struct. VariableRedirectFileCreate allocates the name's bytes on top
  // of sizeof(VariableFile), so the record must not be copied by value.
  CHAR16 Name[1];
};

// NULL for a file that is not a variable file of ours; every member refuses it.
VariableFile* VarOf(EFI_FILE_PROTOCOL* This) {
  return ShellInterfaceRecord<VariableFile, offsetof(VariableFile, File)>(This);
}
// Does not test for NULL, so an entry point has to check VarOf(This) before anything below it uses
// the name.
CHAR16* NameOf(EFI_FILE_PROTOCOL* This) { return VarOf(This)->Name; }

// The text as read: mark and value (NULL and 0 for a variable that does not exist or is empty).
// Owned by the file.
EFI_STATUS VariableText(EFI_FILE_PROTOCOL* This, const CHAR16** Text, UINTN* Size) {
  // Fills the cache on the first call and afterwards hands out the same pointer. That pointer is
  // good only until VariableTextDrop, which a write, Close and Delete all reach. For the value
  // "ab" (4 bytes) the text is 6 bytes: the mark, then two characters.
  VariableFile* v = VarOf(This);
  if (!v->TextTaken) {
    CHAR16* value = nullptr;
    UINTN size = 0;
    EFI_STATUS s = ShellVariableRead(NameOf(This), &value, &size, nullptr);
    // A missing variable is not an error here; it reads as an empty file. Another failure returns
    // before TextTaken is set, so the next call tries the lookup again.
    if (s != EFI_SUCCESS && s != EFI_NOT_FOUND) return s;
    if (s == EFI_SUCCESS && size != 0) {
      v->Text = static_cast<CHAR16*>(PoolAllocate(size + sizeof(CHAR16)));
      if (v->Text == nullptr) {
        PoolFree(value);
        return EFI_OUT_OF_RESOURCES;
      }
      v->Text[0] = 0xFEFF;
      MemCopy(v->Text + 1, value, size);
      v->TextSize = size + sizeof(CHAR16);
    }
    PoolFree(value);
    v->TextTaken = TRUE;
  }
  *Text = v->Text;
  *Size = v->TextSize;
  return EFI_SUCCESS;
}

// Clearing TextTaken along with the pointer is what makes the next read fetch the variable again.
// Position is left alone, because VariableAppend has already set it by then.
VOID VariableTextDrop(EFI_FILE_PROTOCOL* This) {
  VariableFile* v = VarOf(This);
  PoolFree(v->Text);
  v->Text = nullptr;
  v->TextSize = 0;
  v->TextTaken = FALSE;
}

EFI_STATUS VariableSize(EFI_FILE_PROTOCOL* This, UINTN* Size) {
  const CHAR16* text = nullptr;
  return VariableText(This, &text, Size);
}

// Reads bytes, not whole characters, and signals the end as success with a size of 0. With "ab"
// stored (6 bytes with the mark), reads of 4 return 4 bytes, then 2, then 0.
EFI_STATUS EFIAPI VariableRead(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  if (VarOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  const CHAR16* text = nullptr;
  UINTN size = 0;
  EFI_STATUS s = VariableText(This, &text, &size);
  if (s != EFI_SUCCESS) return s;
  VariableFile* v = VarOf(This);
  // The comparison comes first because the subtraction is unsigned: a position past the end would
  // otherwise give a huge remainder.
  UINTN left = v->Position < size ? size - static_cast<UINTN>(v->Position) : 0;
  UINTN n = *BufferSize < left ? *BufferSize : left;
  if (n != 0) MemCopy(Buffer, reinterpret_cast<const UINT8*>(text) + v->Position, n);
  v->Position += n;
  *BufferSize = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableGetPosition(EFI_FILE_PROTOCOL* This, UINT64* Position) {
  if (VarOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = VarOf(This)->Position;
  return EFI_SUCCESS;
}

// All ones is the end of the value; a position beyond the end is refused.
EFI_STATUS EFIAPI VariableSetPosition(EFI_FILE_PROTOCOL* This, UINT64 Position) {
  if (VarOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  // The size includes the mark, so for "ab" positions 0 to 6 are accepted and 7 is refused.
  // Position 0 puts the mark back in front of the reader.
  UINTN size = 0;
  EFI_STATUS s = VariableSize(This, &size);
  if (s != EFI_SUCCESS) return s;
  if (Position == ~UINT64(0)) Position = size;
  if (Position > size) return EFI_INVALID_PARAMETER;
  VarOf(This)->Position = Position;
  return EFI_SUCCESS;
}

// EFI_FILE_INFO only: the value's size is the file's size, so readers know where it ends.
EFI_STATUS EFIAPI VariableGetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN* BufferSize, VOID* Buffer) {
  if (VarOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!(*Type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  // The record has a variable length, so a caller may ask first with a small or NULL buffer, take
  // the needed size from BufferSize and call again. The variable is not read until the buffer is
  // large enough.
  UINTN need = SIZE_OF_EFI_FILE_INFO + WideSizeBytes(NameOf(This));
  if (*BufferSize < need || Buffer == nullptr) {
    *BufferSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN size = 0;
  EFI_STATUS s = VariableSize(This, &size);
  if (s != EFI_SUCCESS) return s;
  auto* info = static_cast<EFI_FILE_INFO*>(Buffer);
  // Fields not set below, such as the times and the attribute bits, are reported as zero.
  MemZero(info, need);
  info->Size = need;
  // Counts the mark, in the same units as Position, so size minus position is what remains to be
  // read.
  info->FileSize = size;
  info->PhysicalSize = size;
  MemCopy(info->FileName, NameOf(This), WideSizeBytes(NameOf(This)));
  *BufferSize = need;
  return EFI_SUCCESS;
}

// Each write appends to what the variable holds; the cache follows only a store that worked.
EFI_STATUS VariableAppend(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer, UINT32 Attributes) {
  // Reads the old value, joins the new bytes to it and stores the whole again, so each write costs
  // as much as the variable is long. BufferSize is only read: on success the full amount was
  // taken. Position plays no part in where the data goes.
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  CHAR16* old = nullptr;
  UINTN oldSize = 0;
  EFI_STATUS s = ShellVariableRead(NameOf(This), &old, &oldSize, nullptr);
  if (s == EFI_NOT_FOUND) {
    oldSize = 0;
  } else if (s != EFI_SUCCESS) {
    return s;
  }
  UINTN size = oldSize + *BufferSize;
  if (size % sizeof(CHAR16) != 0) {
    PoolFree(old);
    return EFI_INVALID_PARAMETER;  // the variable would not hold whole text
  }
  // The extra zeroed character leaves a terminator behind the value in memory. It is not counted
  // in size, so it is not stored.
  auto* joined = static_cast<UINT8*>(PoolAllocateZeroed(size + sizeof(CHAR16)));
  if (joined == nullptr) {
    PoolFree(old);
    return EFI_OUT_OF_RESOURCES;
  }
  if (old != nullptr) MemCopy(joined, old, oldSize);
  if (*BufferSize != 0) MemCopy(joined + oldSize, Buffer, *BufferSize);
  PoolFree(old);
  // SetVariable with a size of 0 deletes a variable, so an empty write to an empty or missing
  // variable skips the call and counts as success.
  s = size == 0 ? EFI_SUCCESS : Rt()->SetVariable(NameOf(This), &ShellEnvStoreGuid, Attributes, size, joined);
  if (s == EFI_SUCCESS && size != 0 && ShellVariableCacheSet(NameOf(This), reinterpret_cast<CHAR16*>(joined), size, Attributes) != EFI_SUCCESS)
    ShellVariableCacheRemove(NameOf(This));  // never a stale answer
  // The end of the text as a reader would see it, mark included: 4 stored bytes give position 6.
  // An empty variable has no mark, hence 0.
  if (s == EFI_SUCCESS) VarOf(This)->Position = size == 0 ? 0 : size + sizeof(CHAR16);
  VarOf(This)->Written = TRUE;
  // The cached text is from before this write. Dropping it even after a failed store costs only
  // one more lookup.
  VariableTextDrop(This);
  PoolFree(joined);
  return s;
}

EFI_STATUS EFIAPI VariableWriteVolatile(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer) {
  if (VarOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  return VariableAppend(This, BufferSize, Buffer, kVolatile);
}
EFI_STATUS EFIAPI VariableWriteNonVolatile(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer) {
  if (VarOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  return VariableAppend(This, BufferSize, Buffer, kNonVolatile);
}

// A redirected line ends in CR LF; the variable keeps the text without it.
EFI_STATUS EFIAPI VariableClose(EFI_FILE_PROTOCOL* This) {
  if (VarOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16* value = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS s = VarOf(This)->Written ? ShellVariableRead(NameOf(This), &value, &size, &attributes) : EFI_SUCCESS;
  // More than 3 bytes means at least two characters, so the index two from the end is valid. "hi"
  // CR LF is 8 bytes, or 4 characters; characters 2 and 3 match and 4 bytes remain. One line end
  // is removed, so earlier ones stay in the value.
  if (s == EFI_SUCCESS && size > 3 && value[size / sizeof(CHAR16) - 2] == u'\r' && value[size / sizeof(CHAR16) - 1] == u'\n') {
    size -= 2 * sizeof(CHAR16);
    // Stored again with the attributes just read back, since a variable cannot be rewritten under
    // different ones. If the value was only CR LF, size is now 0 and this call deletes the
    // variable, which is why the cache entry is removed below.
    s = Rt()->SetVariable(NameOf(This), &ShellEnvStoreGuid, attributes, size, value);
    if (s == EFI_SUCCESS && size == 0) {
      ShellVariableCacheRemove(NameOf(This));
    } else if (s == EFI_SUCCESS && ShellVariableCacheSet(NameOf(This), value, size, attributes) != EFI_SUCCESS) {
      ShellVariableCacheRemove(NameOf(This));
    }
  }
  PoolFree(value);
  VariableTextDrop(This);
  // The record is released whatever the status, so the handle must not be used again, even when
  // Close reports a failure.
  PoolFree(This);
  return s;
}

EFI_STATUS EFIAPI VariableDelete(EFI_FILE_PROTOCOL* This) {
  if (VarOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  // Size 0 with no attributes is the firmware's way of deleting a variable. A failure, a variable
  // that does not exist included, becomes the warning that EFI_FILE_PROTOCOL defines for Delete,
  // and the handle is closed in either case.
  EFI_STATUS s = Rt()->SetVariable(NameOf(This), &ShellEnvStoreGuid, 0, 0, nullptr);
  if (s == EFI_SUCCESS) ShellVariableCacheRemove(NameOf(This));
  VariableTextDrop(This);
  PoolFree(This);
  return s == EFI_SUCCESS ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

// ---- Encoding wrapper ----

struct EncodingWrapper {
  // Must stay first, because WrapperClose and WrapperDelete free the record through the pointer to
  // this member.
  EFI_FILE_PROTOCOL File;
  UINT32 Signature;
  static constexpr UINT32 kSignature = Signature32('s', 'e', 'n', 'c');
  // TRUE would pass reads and writes straight through. EncodingFileWrapperCreate sets FALSE, which
  // selects the conversion in WrapperRead and WrapperWrite.
  BOOLEAN Unicode;
  // Owned by the wrapper once it is created: closing or deleting the wrapper does the same to this
  // handle.
  SHELL_FILE_HANDLE Inner;
};

EncodingWrapper* WrapperOf(EFI_FILE_PROTOCOL* This) {
  return ShellInterfaceRecord<EncodingWrapper, offsetof(EncodingWrapper, File)>(This);
}
SHELL_FILE_HANDLE InnerOf(EFI_FILE_PROTOCOL* This) { return WrapperOf(This)->Inner; }

// Characters of a sized UTF-16 buffer up to its first NUL, narrowed to their low byte. The
// buffer carries no terminator of its own, so the size bounds the walk.
UINTN NarrowInto(UINT8* Out, const VOID* Text, UINTN Bytes) {
  const auto* in = static_cast<const UINT8*>(Text);
  UINTN n = 0;
  for (; n < Bytes / sizeof(CHAR16); ++n) {
    CHAR16 c = static_cast<CHAR16>(in[2 * n] | (in[2 * n + 1] << 8));
    if (c == 0) break;
    Out[n] = static_cast<UINT8>(c);
  }
  return n;
}

// The new file comes from the inner handle and is returned unwrapped, so reads and writes on it
// are not converted.
EFI_STATUS EFIAPI WrapperOpen(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** New, const CHAR16* Name, UINT64 Mode, UINT64 Attributes) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  return InnerOf(This)->Open(InnerOf(This), New, Name, Mode, Attributes);
}
EFI_STATUS EFIAPI WrapperClose(EFI_FILE_PROTOCOL* This) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = InnerOf(This)->Close(InnerOf(This));
  PoolFree(This);
  return s;
}
EFI_STATUS EFIAPI WrapperDelete(EFI_FILE_PROTOCOL* This) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = InnerOf(This)->Delete(InnerOf(This));
  PoolFree(This);
  return s;
}
// Positions are those of the inner, one-byte file, while WrapperRead and WrapperWrite count UTF-16
// bytes. Writing 10 characters reports 20 bytes but moves the position by 10.
EFI_STATUS EFIAPI WrapperGetPosition(EFI_FILE_PROTOCOL* This, UINT64* Position) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  return InnerOf(This)->GetPosition(InnerOf(This), Position);
}
EFI_STATUS EFIAPI WrapperSetPosition(EFI_FILE_PROTOCOL* This, UINT64 Position) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  return InnerOf(This)->SetPosition(InnerOf(This), Position);
}
EFI_STATUS EFIAPI WrapperGetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN* Size, VOID* Buffer) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  return InnerOf(This)->GetInfo(InnerOf(This), Type, Size, Buffer);
}
EFI_STATUS EFIAPI WrapperSetInfo(EFI_FILE_PROTOCOL* This, const EFI_GUID* Type, UINTN Size, const VOID* Buffer) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  return InnerOf(This)->SetInfo(InnerOf(This), Type, Size, Buffer);
}
EFI_STATUS EFIAPI WrapperFlush(EFI_FILE_PROTOCOL* This) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  return InnerOf(This)->Flush(InnerOf(This));
}

EFI_STATUS EFIAPI WrapperWrite(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (WrapperOf(This)->Unicode) return InnerOf(This)->Write(InnerOf(This), BufferSize, Buffer);
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  // Narrowed a piece at a time on the stack: output is never lost for want of memory.
  UINT8 narrow[256];
  const auto* in = static_cast<const UINT8*>(Buffer);
  UINTN chars = *BufferSize / sizeof(CHAR16), done = 0;
  EFI_STATUS s = EFI_SUCCESS;
  while (done < chars) {
    // The stack buffer holds 256 characters. A write of 600 bytes is 300 characters and goes out
    // as 256 and then 44.
    UINTN piece = chars - done < sizeof(narrow) ? chars - done : sizeof(narrow);
    UINTN n = NarrowInto(narrow, in + done * sizeof(CHAR16), piece * sizeof(CHAR16));
    UINTN written = n;
    s = InnerOf(This)->Write(InnerOf(This), &written, narrow);
    // Counts what the inner file accepted, so after a short or failed write BufferSize tells the
    // caller how much of the UTF-16 input got through.
    done += written;
    if (s != EFI_SUCCESS || written < n || n < piece) break;  // a NUL ends the text
  }
  *BufferSize = done * sizeof(CHAR16);
  return s;
}

EFI_STATUS EFIAPI WrapperRead(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  if (WrapperOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (WrapperOf(This)->Unicode) return InnerOf(This)->Read(InnerOf(This), BufferSize, Buffer);
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  // Each inner byte becomes two in Buffer, so half the caller's size is requested: a 10-byte
  // buffer takes up to 5 bytes from the file. An odd last byte of the buffer is not used.
  UINTN bytes = *BufferSize / sizeof(CHAR16);
  // The extra byte keeps the allocation above zero when the caller has room for less than one
  // character.
  auto* narrow = static_cast<UINT8*>(PoolAllocate(bytes + 1));
  if (narrow == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = InnerOf(This)->Read(InnerOf(This), &bytes, narrow);
  if (s == EFI_SUCCESS) {
    auto* out = static_cast<UINT8*>(Buffer);
    // Each byte becomes the character with the same number, so 0xE9 reads as U+00E9. A zero byte
    // ends the loop with an error, although the inner position has already moved past everything
    // read.
    for (UINTN i = 0; i < bytes && s == EFI_SUCCESS; ++i) {
      if (narrow[i] == 0) s = EFI_UNSUPPORTED;  // not text
      out[2 * i] = narrow[i];
      out[2 * i + 1] = 0;
    }
    *BufferSize = bytes * sizeof(CHAR16);
  }
  PoolFree(narrow);
  return s;
}

// ---- Pipe memory file ----

struct PipeFile {
  // Must stay first, because PipeClose frees the record through the pointer to this member.
  EFI_FILE_PROTOCOL File;
  UINT32 Signature;
  static constexpr UINT32 kSignature = Signature32('s', 'p', 'i', 'p');
  UINT8* Buffer;
  // Position never exceeds End, and End never exceeds Capacity. PipeSetPosition and PipeStore keep
  // this, and PipeRead relies on it when it subtracts.
  UINT64 Position;
  UINT64 Capacity;
  BOOLEAN Unicode;
  // The end of the data written, as opposed to Capacity, which includes spare room that readers
  // must not see.
  UINT64 End;
};

PipeFile* PipeOf(EFI_FILE_PROTOCOL* This) { return ShellInterfaceRecord<PipeFile, offsetof(PipeFile, File)>(This); }

EFI_STATUS EFIAPI PipeRead(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
  if (PipeOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  PipeFile* p = PipeOf(This);
  UINT64 left = p->End - p->Position;
  UINTN n = *BufferSize < left ? *BufferSize : static_cast<UINTN>(left);
  if (n != 0) MemCopy(Buffer, p->Buffer + p->Position, n);
  p->Position += n;
  *BufferSize = n;
  return EFI_SUCCESS;
}

// Writes at Position and makes that the new end, so a write after seeking back drops whatever
// followed it.
EFI_STATUS PipeStore(PipeFile* p, const VOID* Data, UINTN Size) {
  if (p->Position + Size > p->Capacity) {
    // The spare 1024 bytes let many small writes share one resize. A Unicode file holding only its
    // mark has capacity 2; a 10-byte write grows it to 1036, and the next resize comes when the
    // data would pass that.
    UINT64 grown = p->Capacity + Size + 1024;
    auto* bigger = static_cast<UINT8*>(PoolResize(static_cast<UINTN>(p->Capacity), static_cast<UINTN>(grown), p->Buffer));
    if (bigger == nullptr) return EFI_OUT_OF_RESOURCES;
    p->Buffer = bigger;
    p->Capacity = grown;
  }
  if (Size != 0) MemCopy(p->Buffer + p->Position, Data, Size);
  p->Position += Size;
  p->End = p->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PipeWrite(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const VOID* Buffer) {
  if (PipeOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  PipeFile* p = PipeOf(This);
  // Stored byte for byte, with no stop at a NUL. Only the ASCII form below is cut there.
  if (p->Unicode) return PipeStore(p, Buffer, *BufferSize);
  UINT8 narrow[256];
  const auto* in = static_cast<const UINT8*>(Buffer);
  UINTN chars = *BufferSize / sizeof(CHAR16);
  EFI_STATUS s = EFI_SUCCESS;
  for (UINTN done = 0; done < chars && s == EFI_SUCCESS;) {
    // Same piecewise narrowing as WrapperWrite, but BufferSize is not updated: text after a NUL is
    // dropped while the caller still sees its full size as written.
    UINTN piece = chars - done < sizeof(narrow) ? chars - done : sizeof(narrow);
    UINTN n = NarrowInto(narrow, in + done * sizeof(CHAR16), piece * sizeof(CHAR16));
    s = PipeStore(p, narrow, n);
    done += piece;
    if (n < piece) break;  // a NUL ends the text
  }
  return s;
}

EFI_STATUS EFIAPI PipeGetPosition(EFI_FILE_PROTOCOL* This, UINT64* Position) {
  if (PipeOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = PipeOf(This)->Position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PipeSetPosition(EFI_FILE_PROTOCOL* This, UINT64 Position) {
  if (PipeOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  // The end itself is allowed. Unlike in a variable file, all ones is not a way to ask for the
  // end; it is refused as being beyond it.
  if (Position > PipeOf(This)->End) return EFI_INVALID_PARAMETER;
  PipeOf(This)->Position = Position;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PipeClose(EFI_FILE_PROTOCOL* This) {
  if (PipeOf(This) == nullptr) return EFI_INVALID_PARAMETER;
  PoolFree(PipeOf(This)->Buffer);
  PoolFree(This);
  return EFI_SUCCESS;
}

// ---- Console adapters ----

struct TextOutAdapter {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out;
  UINT32 Signature;
  static constexpr UINT32 kSignature = Signature32('s', 't', 'o', 'a');
  SHELL_FILE_HANDLE File;
  EFI_HANDLE Handle;
  // The console that OutQueryMode asks, so an image writing to a file still learns real screen
  // dimensions.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Original;
};

TextOutAdapter* OutAdapterOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  return ShellInterfaceRecord<TextOutAdapter, offsetof(TextOutAdapter, Out)>(This);
}

// The members with no meaning for a file report success and do nothing, so an image that clears
// the screen, sets colours or moves the cursor carries on and the file receives only its strings.
EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  TextOutAdapter* a = OutAdapterOf(This);
  if (a == nullptr) return EFI_INVALID_PARAMETER;
  // WriteFile takes bytes, so the character count is doubled: 5 characters are written as 10
  // bytes. If the file narrows, that happens behind WriteFile.
  UINTN size = WideLength(String) * sizeof(CHAR16);
  return gShell->Protocol.WriteFile(a->File, &size, const_cast<CHAR16*>(String));
}
EFI_STATUS EFIAPI OutTest(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Mode, UINTN* Columns, UINTN* Rows) {
  TextOutAdapter* a = OutAdapterOf(This);
  if (a == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* under = a->Original;
  return under->QueryMode(under, Mode, Columns, Rows);
}
// Refused instead of ignored, since a mode change reported as successful would not match the
// dimensions OutQueryMode gives.
EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

struct TextInAdapter {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
  UINT32 Signature;
  static constexpr UINT32 kSignature = Signature32('s', 't', 'i', 'a');
  SHELL_FILE_HANDLE File;
  EFI_HANDLE Handle;
  // Measured once, when the adapter is created, and then counted down by InReadKey. It is in bytes
  // of the underlying file, not of the UTF-16 characters handed out.
  UINT64 Remaining;  // bytes
};

// Does not rewind the file or restore Remaining, so input already consumed does not come back.
EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI InReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  if (This == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  auto* a = ShellInterfaceRecord<TextInAdapter, offsetof(TextInAdapter, In)>(This);
  if (a == nullptr) return EFI_INVALID_PARAMETER;
  // The key event is always signalled, so "no key yet" at the end of the file would keep a
  // waiting image going round for ever: the end is reported as the input being gone.
  if (a->Remaining == 0) return EFI_DEVICE_ERROR;
  // One key uses up one byte of an ASCII source or two of a Unicode one: 8 bytes remaining give 8
  // keys or 4.
  UINT64 width = gShell->Console.AsciiInput ? 1 : 2;
  // Lowered before the read, so even a source whose reads fail reaches the end after a bounded
  // number of calls. An odd last byte goes to 0 instead of wrapping around.
  a->Remaining = a->Remaining > width ? a->Remaining - width : 0;
  Key->ScanCode = 0;
  Key->UnicodeChar = 0;
  UINTN size = sizeof(CHAR16);
  return gShell->Protocol.ReadFile(a->File, &size, &Key->UnicodeChar);
}
// Waiting on the adapter never blocks: the file has its characters at once.
VOID EFIAPI InWaitNotify(EFI_EVENT Event, VOID*) { gImage.BootServices->SignalEvent(Event); }

}  // namespace

SHELL_FILE_HANDLE VariableRedirectFileCreate(const CHAR16* Name) {
  if (Name == nullptr) return nullptr;
  // Decided once, here, and fixed in the choice of write function below. SetVariable refuses to
  // change the attributes of an existing variable, so writes have to use the kind it already has.
  BOOLEAN isVolatile = TRUE;
  if (ShellVariableIsVolatile(Name, &isVolatile) != EFI_SUCCESS) return nullptr;
  UINTN nameBytes = WideSizeBytes(Name);
  // Zeroed memory gives the starting state: position 0, nothing written and no text taken. The
  // variable itself is not changed until the first write.
  auto* v = static_cast<VariableFile*>(PoolAllocateZeroed(sizeof(VariableFile) + nameBytes));
  if (v == nullptr) return nullptr;
  v->Signature = VariableFile::kSignature;
  v->File = {EFI_FILE_PROTOCOL_REVISION, NoOpen, VariableClose, VariableDelete, VariableRead,
             isVolatile ? VariableWriteVolatile : VariableWriteNonVolatile, VariableGetPosition,
             VariableSetPosition, VariableGetInfo, NoSetInfo, Quiet, NoOpenEx, NoTokenOp, NoTokenOp, NoTokenOp};
  MemCopy(v->Name, Name, nameBytes);
  return &v->File;
}

// On success the wrapper takes over Handle, and closing the wrapper closes both. On NULL nothing
// was taken over and the caller still has to close Handle.
SHELL_FILE_HANDLE EncodingFileWrapperCreate(SHELL_FILE_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  auto* w = static_cast<EncodingWrapper*>(PoolAllocateZeroed(sizeof(EncodingWrapper)));
  if (w == nullptr) return nullptr;
  w->Signature = EncodingWrapper::kSignature;
  w->File = {Handle->Revision, WrapperOpen, WrapperClose, WrapperDelete, WrapperRead, WrapperWrite,
             WrapperGetPosition, WrapperSetPosition, WrapperGetInfo, WrapperSetInfo, WrapperFlush,
             NoOpenEx, NoTokenOp, NoTokenOp, NoTokenOp};
  w->Unicode = FALSE;
  w->Inner = Handle;
  return &w->File;
}

// An ASCII file starts with no buffer and capacity 0, and PipeStore allocates on the first write.
// A Unicode file starts with the mark already in place.
SHELL_FILE_HANDLE PipeMemoryFileCreate(BOOLEAN Unicode) {
  auto* p = static_cast<PipeFile*>(PoolAllocateZeroed(sizeof(PipeFile)));
  if (p == nullptr) return nullptr;
  p->Signature = PipeFile::kSignature;
  p->File = {EFI_FILE_PROTOCOL_REVISION, NoOpen, PipeClose, Quiet, PipeRead, PipeWrite, PipeGetPosition,
             PipeSetPosition, NoGetInfo, NoSetInfo, Quiet, NoOpenEx, NoTokenOp, NoTokenOp, NoTokenOp};
  p->Unicode = Unicode;
  if (Unicode) {
    p->Buffer = static_cast<UINT8*>(PoolAllocateZeroed(sizeof(CHAR16)));
    if (p->Buffer == nullptr) {
      PoolFree(p);
      return nullptr;
    }
    p->Buffer[0] = 0xFF;  // U+FEFF, little-endian
    p->Buffer[1] = 0xFE;
    // The first write lands behind the mark. A reader has to go back to position 0 first, as
    // RunPipelineAt does between the two stages, and then meets the mark before the text.
    p->Position = p->Capacity = p->End = sizeof(CHAR16);
  }
  return &p->File;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* FileTextOutAdapterCreate(SHELL_FILE_HANDLE Handle, EFI_HANDLE* NewHandle,
                                                          EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Underlying) {
  if (Handle == nullptr || NewHandle == nullptr || Underlying == nullptr) return nullptr;
  auto* a = static_cast<TextOutAdapter*>(PoolAllocateZeroed(sizeof(TextOutAdapter)));
  auto* mode = static_cast<SIMPLE_TEXT_OUTPUT_MODE*>(PoolAllocateZeroed(sizeof(SIMPLE_TEXT_OUTPUT_MODE)));
  // Both allocations are tested together, so if only one succeeded it is released here too.
  if (a == nullptr || mode == nullptr) {
    PoolFree(a);
    PoolFree(mode);
    return nullptr;
  }
  // A snapshot of the console's mode. Later changes on the real console do not show in it, and the
  // adapter can free it without touching Underlying.
  if (Underlying->Mode != nullptr) *mode = *Underlying->Mode;
  a->Out = {OutReset, OutString, OutTest, OutQueryMode, OutSetMode, OutSetAttribute, OutClear, OutSetCursor,
            OutEnableCursor, mode};
  a->Signature = TextOutAdapter::kSignature;
  a->File = Handle;
  a->Original = Underlying;
  // Installing on a NULL handle makes the firmware create a new one, which keeps the adapter apart
  // from the real console's handle.
  EFI_HANDLE h = nullptr;
  if (ShellInstallProtocol<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(&h, &a->Out) != EFI_SUCCESS) {
    PoolFree(mode);
    PoolFree(a);
    return nullptr;
  }
  a->Handle = h;
  *NewHandle = h;
  return &a->Out;
}

// Takes the protocol off its handle before freeing the memory it points to. The file behind the
// adapter stays open and remains the caller's to close.
EFI_STATUS FileTextOutAdapterDestroy(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Adapter) {
  if (Adapter == nullptr) return EFI_INVALID_PARAMETER;
  TextOutAdapter* a = OutAdapterOf(Adapter);
  if (a == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = ShellUninstallProtocol<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(a->Handle, &a->Out);
  PoolFree(a->Out.Mode);
  PoolFree(a);
  return s;
}

EFI_SIMPLE_TEXT_INPUT_PROTOCOL* FileTextInAdapterCreate(SHELL_FILE_HANDLE Handle, EFI_HANDLE* NewHandle) {
  if (Handle == nullptr || NewHandle == nullptr) return nullptr;
  UINT64 size = 0, position = 0;
  // A source that cannot tell its size or position (a console object) has nothing to give.
  if (gShell->Protocol.GetFileSize(Handle, &size) != EFI_SUCCESS) size = 0;
  if (gShell->Protocol.GetFilePosition(Handle, &position) != EFI_SUCCESS) position = 0;
  auto* a = static_cast<TextInAdapter*>(PoolAllocateZeroed(sizeof(TextInAdapter)));
  if (a == nullptr) return nullptr;
  a->Signature = TextInAdapter::kSignature;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  // A wait-type event runs its notify function when someone waits on it or checks it while it is
  // not signalled. InWaitNotify then signals it, so each new wait succeeds as well.
  if (bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, InWaitNotify, nullptr, &a->In.WaitForKey) != EFI_SUCCESS) {
    PoolFree(a);
    return nullptr;
  }
  a->In.Reset = InReset;
  a->In.ReadKeyStroke = InReadKey;
  a->File = Handle;
  // Starts from the current position, so input already read is not counted: size 10 at position 2
  // leaves 8. A position at or past the end gives 0, and the first key read reports the end.
  a->Remaining = size > position ? size - position : 0;
  EFI_HANDLE h = nullptr;
  if (ShellInstallProtocol<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(&h, &a->In) != EFI_SUCCESS) {
    // The event is the only thing besides the record that exists by now, and it must be closed
    // before the record holding its handle is freed.
    bs->CloseEvent(a->In.WaitForKey);
    PoolFree(a);
    return nullptr;
  }
  a->Handle = h;
  *NewHandle = h;
  return &a->In;
}

EFI_STATUS FileTextInAdapterDestroy(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* Adapter) {
  if (Adapter == nullptr) return EFI_INVALID_PARAMETER;
  auto* a = ShellInterfaceRecord<TextInAdapter, offsetof(TextInAdapter, In)>(Adapter);
  if (a == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_STATUS closed = bs->CloseEvent(a->In.WaitForKey);
  EFI_STATUS s = ShellUninstallProtocol<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(a->Handle, &a->In);
  PoolFree(a);
  // Both steps are carried out and the record is freed whatever they return. If both fail, the
  // status of closing the event is the one reported. The file itself is not closed.
  return closed != EFI_SUCCESS ? closed : s;
}
