// eficompress and efidecompress: a whole file through the shell's encoder, or through the
// platform's EFI_DECOMPRESS_PROTOCOL (the shell has no decoder of its own). The output is cut
// to the new bytes only once they are ready, so a failed run leaves an existing output as it
// was and a shorter result never keeps an old tail.
#include "Debug1Strings.h"
#include "shell/commands/debug1/CompressBuffer.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/uefi/Pool.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/Decompress.h"

namespace {

constexpr OptionTableEntry kOptions[] = {{nullptr, OptionSwitch}};
// The create flag opens an existing file without emptying it, so the old content remains until
// WriteOutput cuts it.
constexpr UINT64 kOutputMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

// What one run holds; released in one place whatever path it ends on.
struct CompressRun {
  const CHAR16* Command;
  ParameterPackage* Package;
  CHAR16* Found;  // the input as found on the path
  SHELL_FILE_HANDLE Input;
  SHELL_FILE_HANDLE Output;
  UINT8* Source;
  UINTN SourceSize;
  UINT8* Result;
  VOID* Scratch;
};

// The run starts zeroed, so a field that was never reached is still null. Whoever adds a resource
// to CompressRun has to release it here, because the command bodies return early without cleaning
// up.
VOID Release(CompressRun* R) {
  ParameterPackageFree(R->Package);
  if (R->Input != nullptr) gShellLib.Shell->CloseFile(R->Input);
  if (R->Output != nullptr) gShellLib.Shell->CloseFile(R->Output);
  PoolFree(R->Found);
  PoolFree(R->Source);
  PoolFree(R->Result);
  PoolFree(R->Scratch);
}

// Only running out of memory keeps its own status; every other failure becomes a device error.
SHELL_STATUS StatusOf(EFI_STATUS S) { return S == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_DEVICE_ERROR; }

// Arguments, the input found on the path, neither side a directory.
SHELL_STATUS CheckArguments(CompressRun* R) {
  const UINTN count = ParamPositionalCount(R->Package);
  // The command name takes position 0, so exactly three are needed: name, input and output.
  if (count > 3 || count < 3) {
    DEBUG1_PRINT(count > 3 ? STR_GEN_TOO_MANY : STR_GEN_TOO_FEW, R->Command);
    return SHELL_INVALID_PARAMETER;
  }
  const CHAR16* in = ParamPositionalValue(R->Package, 1);
  const CHAR16* out = ParamPositionalValue(R->Package, 2);
  // Opening uses this resolved path, while most messages show the text as typed.
  R->Found = FindFileOnPath(in);
  if (R->Found == nullptr) {
    DEBUG1_PRINT(STR_GEN_FILE_NF, R->Command, in);
    return SHELL_NOT_FOUND;
  }
  // Both sides are checked before returning, so a run with two directories reports both.
  SHELL_STATUS result = SHELL_SUCCESS;
  if (PathIsDirectory(R->Found) == EFI_SUCCESS) {
    DEBUG1_PRINT(STR_GEN_NO_DIR, R->Command, in);
    result = SHELL_INVALID_PARAMETER;
  }
  if (PathIsDirectory(out) == EFI_SUCCESS) {
    DEBUG1_PRINT(STR_GEN_NO_DIR, R->Command, out);
    result = SHELL_INVALID_PARAMETER;
  }
  return result;
}

// The whole input; a failed or short read is an error, never a shorter input.
SHELL_STATUS ReadInput(CompressRun* R, EFI_STATUS* Status) {
  *Status = EFI_SUCCESS;
  UINT64 size = 0;
  // The limit keeps the size plus one from wrapping to 0 in the allocation below.
  if (gShellLib.Shell->GetFileSize(R->Input, &size) != EFI_SUCCESS || size > UINTN(-2)) {
    DEBUG1_PRINT(STR_GEN_READ_ERROR, R->Command, ParamPositionalValue(R->Package, 1));
    return SHELL_DEVICE_ERROR;
  }
  R->SourceSize = UINTN(size);
  // The extra byte gives an empty file a real buffer, so null can only mean that memory ran out.
  R->Source = static_cast<UINT8*>(PoolAllocateZeroed(R->SourceSize + 1));
  // This failure travels in Status while the function returns success, so that the caller prints
  // its own failure line with the status. A caller must therefore look at both.
  if (R->Source == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return SHELL_SUCCESS;
  }
  UINTN read = R->SourceSize;
  if (gShellLib.Shell->ReadFile(R->Input, &read, R->Source) != EFI_SUCCESS || read != R->SourceSize) {
    DEBUG1_PRINT(STR_GEN_READ_ERROR, R->Command, ParamPositionalValue(R->Package, 1));
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

// Cuts the output to nothing and writes Size bytes.
SHELL_STATUS WriteOutput(CompressRun* R, UINTN Size) {
  // The file information is read and handed back with only the size changed, since SetFileInfo
  // takes the whole record.
  EFI_FILE_INFO* info = CmdFileInfo(R->Output);
  EFI_STATUS s = EFI_DEVICE_ERROR;
  if (info != nullptr) {
    s = EFI_SUCCESS;
    if (info->FileSize != 0) {
      info->FileSize = 0;
      s = gShellLib.Shell->SetFileInfo(R->Output, info);
    }
    PoolFree(info);
  }
  UINTN written = Size;
  // The position is set to the start explicitly, so the new bytes begin there wherever the handle
  // stood.
  if (s == EFI_SUCCESS) s = gShellLib.Shell->SetFilePosition(R->Output, 0);
  // With nothing to write the call is skipped; written still equals Size, so the check below
  // passes and the output stays empty.
  if (s == EFI_SUCCESS && Size != 0) s = gShellLib.Shell->WriteFile(R->Output, &written, R->Result);
  if (s != EFI_SUCCESS || written != Size) {
    DEBUG1_PRINT(STR_COMPRESS_WRITE_FAIL, R->Command, ParamPositionalValue(R->Package, 2));
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

// Everything is read and compressed in memory before WriteOutput touches the output's content.
SHELL_STATUS Compress(CompressRun* R) {
  SHELL_STATUS result = CheckArguments(R);
  if (result != SHELL_SUCCESS) return result;
  if (gShellLib.Shell->OpenFileByName(R->Found, &R->Input, EFI_FILE_MODE_READ) != EFI_SUCCESS) {
    R->Input = nullptr;
    DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, R->Command, ParamPositionalValue(R->Package, 1));
    // The failure is noted rather than returned, so a run in which both files fail to open reports
    // both.
    result = SHELL_NOT_FOUND;
  }
  // The output is opened (and so created) even when the input could not be.
  if (gShellLib.Shell->OpenFileByName(ParamPositionalValue(R->Package, 2), &R->Output, kOutputMode) != EFI_SUCCESS) {
    R->Output = nullptr;
    DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, R->Command, ParamPositionalValue(R->Package, 2));
    result = SHELL_NOT_FOUND;
  }
  if (result != SHELL_SUCCESS) return result;
  EFI_STATUS s = EFI_SUCCESS;
  result = ReadInput(R, &s);
  if (result != SHELL_SUCCESS) return result;
  UINTN size = 0;
  // The first call has no buffer and a size of 0, so it only finds out how much room the result
  // needs. Too small is the expected answer, and the second call then does the work.
  if (s == EFI_SUCCESS) s = CompressBuffer(R->Source, R->SourceSize, nullptr, &size);
  if (s == EFI_BUFFER_TOO_SMALL) {
    R->Result = static_cast<UINT8*>(PoolAllocateZeroed(size));
    s = R->Result != nullptr ? CompressBuffer(R->Source, R->SourceSize, R->Result, &size) : EFI_OUT_OF_RESOURCES;
  }
  if (s != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_COMPRESS_FAIL, s);
    return StatusOf(s);
  }
  return WriteOutput(R, size);
}

// Unlike Compress, this opens the output only after the protocol has accepted the input, so
// unusable input does not create an output file.
SHELL_STATUS Decompress(CompressRun* R) {
  SHELL_STATUS result = CheckArguments(R);
  if (result != SHELL_SUCCESS) return result;
  if (gShellLib.Shell->OpenFileByName(R->Found, &R->Input, EFI_FILE_MODE_READ) != EFI_SUCCESS) {
    R->Input = nullptr;
    DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, R->Command, ParamPositionalValue(R->Package, 1));
    return SHELL_NOT_FOUND;
  }
  EFI_STATUS s = EFI_SUCCESS;
  result = ReadInput(R, &s);
  if (result != SHELL_SUCCESS) return result;
  auto* decompress = ProtocolFind<EFI_DECOMPRESS_PROTOCOL>();
  if (decompress == nullptr) {
    DEBUG1_PRINT(STR_DECOMPRESS_NO_PROTOCOL, R->Command);
    return SHELL_UNSUPPORTED;
  }
  UINT32 size = 0, scratchSize = 0;
  // The protocol takes 32-bit sizes, so a larger source is refused before its size would be cut.
  // An earlier allocation failure skips the call and is reported below.
  if (s == EFI_SUCCESS)
    s = R->SourceSize > 0xFFFFFFFFu
            ? EFI_INVALID_PARAMETER
            : decompress->GetInfo(decompress, R->Source, UINT32(R->SourceSize), &size, &scratchSize);
  // A result size of 0 counts as no usable input: it gets the first message only and ends as not
  // found, while a real error also shows its status.
  if (s != EFI_SUCCESS || size == 0) {
    DEBUG1_PRINT(STR_DECOMPRESS_NOINPUT, R->Found);
    if (s == EFI_SUCCESS) return SHELL_NOT_FOUND;
    DEBUG1_PRINT(STR_DECOMPRESS_FAIL, s);
    return StatusOf(s);
  }
  s = gShellLib.Shell->OpenFileByName(ParamPositionalValue(R->Package, 2), &R->Output, kOutputMode);
  if (s != EFI_SUCCESS) {
    R->Output = nullptr;
    DEBUG1_PRINT(STR_COMPRESS_OPEN_FAIL, ParamPositionalValue(R->Package, 2), s);
    DEBUG1_PRINT(STR_DECOMPRESS_FAIL, s);
    return StatusOf(s);
  }
  R->Result = static_cast<UINT8*>(PoolAllocateZeroed(size));
  // At least one byte is requested so that null means a failed allocation; the protocol is still
  // told the size it asked for.
  R->Scratch = PoolAllocateZeroed(scratchSize != 0 ? scratchSize : 1);
  s = R->Result != nullptr && R->Scratch != nullptr
          ? decompress->Decompress(decompress, R->Source, UINT32(R->SourceSize), R->Result, size, R->Scratch,
                                   scratchSize)
          : EFI_OUT_OF_RESOURCES;
  if (s != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_DECOMPRESS_FAIL, s);
    return StatusOf(s);
  }
  return WriteOutput(R, size);
}

// The frame shared by both commands: parse, run the body, release. When parsing fails no body has
// run, so no file or buffer is held.
SHELL_STATUS RunCompression(const CHAR16* Command, SHELL_STATUS (*Body)(CompressRun*)) {
  CompressRun run = {};
  run.Command = Command;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(Command, kOptions, FALSE, &run.Package, &result)) return result;
  result = Body(&run);
  Release(&run);
  return result;
}

}  // namespace

SHELL_STATUS EficompressCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return RunCompression(u"eficompress", Compress); }

SHELL_STATUS EfidecompressCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  return RunCompression(u"efidecompress", Decompress);
}
