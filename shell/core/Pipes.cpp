// Pipes: the left side of a "|" writes into a memory file, the right side then reads it.
// A pipe on the right runs the same way inside, reading the file the stage before filled.
#include "shell/core/internal/ShellCore.h"

#include "support/uefi/UefiLib.h"

CHAR16* FindPipeBar(const CHAR16* Line) {
  BOOLEAN quoted = FALSE;
  for (const CHAR16* p = Line; *p != 0; ++p) {
    if (*p == u'^' && p[1] != 0) {
      ++p;
      continue;
    }
    if (*p == u'"') quoted = !quoted;
    if (*p == u'|' && !quoted) return const_cast<CHAR16*>(p);
  }
  return nullptr;
}

EFI_STATUS RunPipeline(const CHAR16* CommandLine, SHELL_FILE_HANDLE InputFile) {
  const CHAR16* bar = FindPipeBar(CommandLine);
  return bar != nullptr ? RunPipelineAt(CommandLine, bar, InputFile) : EFI_INVALID_PARAMETER;
}

EFI_STATUS RunPipelineAt(const CHAR16* CommandLine, const CHAR16* Bar, SHELL_FILE_HANDLE InputFile) {
  CHAR16* left = WideDuplicate(CommandLine);
  if (left == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16* bar = left + (Bar - CommandLine);
  *bar = 0;
  CHAR16* right = bar + 1;
  BOOLEAN unicode = TRUE;
  // "|a" followed by a blank or the end is an ASCII pipe; "|abc" names a command.
  if (right[0] == u'a' && (right[1] == u' ' || right[1] == 0)) {
    unicode = FALSE;
    ++right;
  }
  while (*right == u' ') ++right;
  if (*right == 0) {
    PoolFree(left);
    return EFI_INVALID_PARAMETER;
  }
  // A stage without its memory file would write to the console and read the keyboard.
  PipeStage stage = {gShell->Script.PipeStages, PipeMemoryFileCreate(unicode), InputFile};
  if (stage.OutputFile == nullptr) {
    PoolFree(left);
    return EFI_OUT_OF_RESOURCES;
  }
  gShell->Script.PipeStages = &stage;
  EFI_STATUS status = DispatchCommandLine(left, nullptr);
  stage.InputFile = stage.OutputFile;
  stage.OutputFile = nullptr;
  gShell->Protocol.SetFilePosition(stage.InputFile, 0);
  if (!EFI_ERROR(status)) status = DispatchCommandLine(right, nullptr);
  gShell->Script.PipeStages = stage.Outer;
  // The input given by an enclosing stage belongs to that stage; only the memory file is ours.
  gShell->Protocol.CloseFile(stage.InputFile);
  PoolFree(left);
  return status;
}
