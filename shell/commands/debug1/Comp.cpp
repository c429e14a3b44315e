// comp: two files byte by byte; each differing stretch is shown with up to -s bytes of each.
// The files are read in large blocks; agreeing stretches are skipped a block at a time, and
// the comparison goes a byte at a time from each difference.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/base/Memory.h"
#include "support/uefi/Pool.h"

namespace {

constexpr OptionTableEntry kOptions[] = {{u"-n", OptionWithValue}, {u"-s", OptionWithValue}, {nullptr, OptionSwitch}};
constexpr UINTN kBlock = 64 * 1024;

// One file read ahead in blocks; a read error ends the file as its end would.
struct CompReader {
  SHELL_FILE_HANDLE File;
  UINT8* Block;
  UINTN Held;
  UINTN Next;
  BOOLEAN Ended;
};

BOOLEAN NextByte(CompReader* R, UINT8* Byte) {
  *Byte = 0;
  if (R->Next == R->Held) {
    if (R->Ended) return FALSE;
    UINTN size = kBlock;
    if (gShellLib.Shell->ReadFile(R->File, &size, R->Block) != EFI_SUCCESS || size == 0) {
      R->Ended = TRUE;
      return FALSE;
    }
    R->Held = size;
    R->Next = 0;
  }
  *Byte = R->Block[R->Next++];
  return TRUE;
}

struct CompareDifference {
  UINT8* Bytes[2];
  UINTN Count[2];
  UINT64 Start;
  UINTN Reported;
  UINT32 State;  // 0 in step, 1 collecting a difference, 2 after a full one, waiting to agree
};

VOID CompPrintDifference(const CHAR16* Name, const CHAR16* Label, const UINT8* Bytes, UINTN Count, UINT64 Position,
                         UINTN Size) {
  PrintFormatted(-1, -1, u"%s: %s\r\n  %08x:", Label, Name, Position);
  for (UINTN i = 0; i < Count; ++i) PrintFormatted(-1, -1, u" %02x", Bytes[i]);
  if (Count < Size) DEBUG1_PRINT(STR_COMP_END_OF_FILE);
  PrintFormatted(-1, -1, u"    *");
  for (UINTN i = 0; i < Count; ++i) PrintFormatted(-1, -1, u"%c", Bytes[i] >= 0x20 && Bytes[i] <= 0x7E ? Bytes[i] : u'.');
  PrintFormatted(-1, -1, u"*\r\n");
}

VOID Drop(CompareDifference* D, UINTN Side, UINTN N, UINTN Size) {
  const UINTN n = N < D->Count[Side] ? N : D->Count[Side];
  for (UINTN k = 0; k + n < D->Count[Side]; ++k) D->Bytes[Side][k] = D->Bytes[Side][k + n];
  D->Count[Side] -= n;
  for (UINTN k = D->Count[Side]; k < Size; ++k) D->Bytes[Side][k] = 0;
}

// Bytes from both readers' blocks that agree, up to the first that differs or the end of the
// shorter block; both readers move past them.
UINTN SkipEqual(CompReader* A, CompReader* B) {
  const UINTN n = A->Held - A->Next < B->Held - B->Next ? A->Held - A->Next : B->Held - B->Next;
  const UINT8* a = A->Block + A->Next;
  const UINT8* b = B->Block + B->Next;
  UINTN k = 0;
  for (UINT64 x, y; k + 8 <= n; k += 8) {
    MemCopy(&x, a + k, 8);
    MemCopy(&y, b + k, 8);
    if (x != y) break;
  }
  while (k < n && a[k] == b[k]) ++k;
  A->Next += k;
  B->Next += k;
  return k;
}

VOID Compare(CompReader* Readers, const CHAR16* const* Names, UINT64 Limit, UINTN Size, CompareDifference* D) {
  UINT64 position = 0;
  while (D->Reported < Limit) {
    // Between differences, agreeing bytes only move the position: take them a block at a time.
    if (D->State == 0 && D->Count[0] == 0 && D->Count[1] == 0) position += SkipEqual(&Readers[0], &Readers[1]);
    UINT8 b[2];
    BOOLEAN got[2];
    for (UINTN f = 0; f < 2; ++f) got[f] = NextByte(&Readers[f], &b[f]);
    ++position;
    if (!got[0] && !got[1] && D->Count[0] == 0 && D->Count[1] == 0) return;
    // A byte against the end of the other file is a difference whatever its value.
    const BOOLEAN differ = got[0] != got[1] || b[0] != b[1];
    if (D->State == 2) {
      if (!got[0] || !got[1]) return;
      if (!differ) D->State = 0;
    } else if (D->State == 1 || differ) {
      for (UINTN f = 0; f < 2; ++f)
        if (got[f]) D->Bytes[f][D->Count[f]++] = b[f];
      if (D->State == 0) {
        D->Start = position;
        D->State = 1;
      }
    }
    if (D->Count[0] < Size && D->Count[1] < Size && (got[0] || got[1])) continue;
    ++D->Reported;
    DEBUG1_PRINT(STR_COMP_DIFFERENCE_POINT, UINT32(D->Reported));
    CompPrintDifference(Names[0], u"File1", D->Bytes[0], D->Count[0], D->Start, Size);
    CompPrintDifference(Names[1], u"File2", D->Bytes[1], D->Count[1], D->Start, Size);
    if (D->Count[0] == 0 || D->Count[1] == 0) return;
    const UINTN smaller = D->Count[0] < D->Count[1] ? D->Count[0] : D->Count[1];
    const UINTN larger = D->Count[0] < D->Count[1] ? D->Count[1] : D->Count[0];
    UINTN i = 1;
    while (i < smaller && D->Bytes[0][i] != D->Bytes[1][i]) ++i;
    if (i >= smaller && D->State != 0) {
      D->State = 2;
      i = smaller;
    } else {
      for (; i < larger && D->Bytes[0][i] == D->Bytes[1][i]; ++i) {
      }
      if (i < larger) {
        D->Start += i;
        D->State = 1;
      } else {
        D->State = 0;
      }
    }
    Drop(D, 0, i, Size);
    Drop(D, 1, i, Size);
  }
}

// -n and -s: a decimal or 0x number stopping at a blank; 0 is refused.
BOOLEAN CountOption(const CHAR16* Text, UINT64* Value) {
  return ParseNumberString(Text, Value, FALSE, TRUE) == EFI_SUCCESS && *Value != 0;
}

SHELL_STATUS CompRun(ParameterPackage* Package, CHAR16** Found, SHELL_FILE_HANDLE* Files) {
  const UINTN positionals = ParamPositionalCount(Package);
  if (positionals > 3) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"comp");
    return SHELL_INVALID_PARAMETER;
  }
  if (positionals < 3) {
    DEBUG1_PRINT(STR_GEN_TOO_FEW, u"comp");
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN missing = FALSE;
  for (UINTN f = 0; f < 2; ++f) {
    const CHAR16* name = ParamPositionalValue(Package, f + 1);
    Found[f] = FindFileOnPath(name);
    if (Found[f] == nullptr) {
      DEBUG1_PRINT(STR_GEN_FILE_NF, u"comp", name);
      missing = TRUE;
    } else if (gShellLib.Shell->OpenFileByName(Found[f], &Files[f], EFI_FILE_MODE_READ) != EFI_SUCCESS) {
      Files[f] = nullptr;
      DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"comp", name);
      missing = TRUE;
    }
  }
  if (missing) return SHELL_NOT_FOUND;
  UINT64 sizes[2] = {};
  for (UINTN f = 0; f < 2; ++f) gShellLib.Shell->GetFileSize(Files[f], &sizes[f]);
  UINT64 limit = 10, keep = 4;
  BOOLEAN bad = FALSE;
  const CHAR16* const options[] = {u"-n", u"-s"};
  for (const CHAR16* option : options) {
    if (!ParamOptionPresent(Package, option)) continue;
    const CHAR16* v = ParamOptionValue(Package, option);
    if (v == nullptr) {
      DEBUG1_PRINT(STR_GEN_NO_VALUE, u"comp", option);
      return SHELL_INVALID_PARAMETER;
    }
    UINT64* target = option[1] == u'n' ? &limit : &keep;
    if (option[1] == u'n' && ShellLibCompareNoCase(v, u"all") == 0) {
      limit = ~UINT64(0);
    } else if (!CountOption(v, target)) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV_VAL, u"comp", v, option);
      bad = TRUE;
    }
  }
  if (bad) return SHELL_INVALID_PARAMETER;
  // At least one byte is kept: two empty files must not ask for empty buffers.
  const UINT64 larger = sizes[0] > sizes[1] ? sizes[0] : sizes[1];
  if (keep > larger) keep = larger != 0 ? larger : 1;
  CompareDifference d = {};
  CompReader readers[2] = {{Files[0], nullptr, 0, 0, FALSE}, {Files[1], nullptr, 0, 0, FALSE}};
  SHELL_STATUS result = SHELL_SUCCESS;
  d.Bytes[0] = static_cast<UINT8*>(PoolAllocateZeroed(UINTN(keep)));
  d.Bytes[1] = static_cast<UINT8*>(PoolAllocateZeroed(UINTN(keep)));
  readers[0].Block = static_cast<UINT8*>(PoolAllocateZeroed(kBlock));
  readers[1].Block = static_cast<UINT8*>(PoolAllocateZeroed(kBlock));
  if (d.Bytes[0] == nullptr || d.Bytes[1] == nullptr || readers[0].Block == nullptr || readers[1].Block == nullptr) {
    result = SHELL_OUT_OF_RESOURCES;
  } else {
    const CHAR16* names[2] = {Found[0], Found[1]};
    Compare(readers, names, limit, UINTN(keep), &d);
  }
  PoolFree(d.Bytes[0]);
  PoolFree(d.Bytes[1]);
  PoolFree(readers[0].Block);
  PoolFree(readers[1].Block);
  if (result == SHELL_SUCCESS) {
    if (d.Reported != 0)
      DEBUG1_PRINT(STR_COMP_FOOTER_FAIL);
    else
      DEBUG1_PRINT(STR_COMP_FOOTER_PASS);
  }
  return result;
}

}  // namespace

SHELL_STATUS CompCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"comp", kOptions, FALSE, &package, &result)) return result;
  CHAR16* found[2] = {};
  SHELL_FILE_HANDLE files[2] = {};
  result = CompRun(package, found, files);
  for (UINTN f = 0; f < 2; ++f) {
    if (files[f] != nullptr) gShellLib.Shell->CloseFile(files[f]);
    PoolFree(found[f]);
  }
  ParameterPackageFree(package);
  return result;
}
