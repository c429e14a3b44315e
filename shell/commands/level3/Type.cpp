// type: files to standard output as ASCII or UCS-2 text, one write per block read.
#include "Level3Strings.h"
#include "shell/commands/level3/Level3.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Writes files to standard output as text, block by block. TypeCommand opens each argument as a
// list of files, turns away directories and entries without a handle, and passes the rest to
// TypeOneFile, which reads, decodes and writes. Emit converts single characters into the output
// buffer. Both buffers are allocated once by TypeCommand and reused for each file and block.
constexpr OptionTableEntry kTypeOptions[] = {{u"-a", OptionSwitch}, {u"-u", OptionSwitch}, {nullptr, OptionSwitch}};
constexpr UINTN kBlock = 4096;
constexpr CHAR16 kByteOrderMark = 0xFEFF;

enum class TypeMode { Detect, Ascii, Ucs2 };

// What one file needs across its blocks: the line-end rule looks one character back.
struct TypeState {
  // The last input character, kept across blocks: a CR that ends one block and an LF that starts
  // the next still count as one pair.
  CHAR16 Previous;
  CHAR16* Out;  // room for every character doubled, plus the terminator
  UINTN Used;
};

VOID Emit(TypeState* State, CHAR16 C, BOOLEAN Printable) {
  // A lone LF grows to CR LF, while an LF behind a CR passes as it is: "a\nb" becomes "a\r\nb",
  // and "a\r\nb" stays unchanged.
  if (C == u'\n' && State->Previous != u'\r') {
    State->Out[State->Used++] = u'\r';
    State->Out[State->Used++] = u'\n';
  } else if (C == u'\r' || C == u'\n') {
    State->Out[State->Used++] = C;
  } else {
    State->Out[State->Used++] = Printable ? C : u'.';
  }
  State->Previous = C;
}

EFI_STATUS TypeOneFile(SHELL_FILE_HANDLE File, TypeMode Mode, UINT8* Block, CHAR16* Out, BOOLEAN* Broken) {
  EFI_STATUS s = gShellLib.Shell->SetFilePosition(File, 0);
  if (s != EFI_SUCCESS) return s;
  TypeState state = {0, Out, 0};
  for (UINT64 position = 0;; position += kBlock) {
    MemZero(Block, kBlock);
    UINTN size = kBlock;
    s = gShellLib.Shell->ReadFile(File, &size, Block);
    if (s != EFI_SUCCESS) return s;
    const auto* wide = reinterpret_cast<const CHAR16*>(Block);
    // Decided on the first block only, since Mode then no longer is Detect. Mode is a by-value
    // copy, so the next file is detected afresh.
    if (Mode == TypeMode::Detect) Mode = size >= 2 && wide[0] == kByteOrderMark ? TypeMode::Ucs2 : TypeMode::Ascii;
    state.Used = 0;
    if (Mode == TypeMode::Ascii) {
      // Control characters other than CR and LF come out as dots, the tab (0x09) included.
      for (UINTN i = 0; i < size; ++i) Emit(&state, Block[i], Block[i] >= 0x20 && Block[i] < 0x7F);
    } else {
      // The mark is the file's, not every block's: a U+FEFF further on is text.
      for (UINTN i = position == 0 && size >= 2 && wide[0] == kByteOrderMark ? 1 : 0; i < size / 2; ++i)
        Emit(&state, wide[i], wide[i] > 0x1F);
    }
    state.Out[state.Used] = 0;
    StdOutWrite(state.Out);
    // A short read marks the end. A file of exactly 4096 bytes takes a second read, which yields
    // size 0 and writes an empty string.
    if (size != kBlock) break;
    if (ExecutionBreakPending()) {
      *Broken = TRUE;
      break;
    }
  }
  PrintFormatted(-1, -1, u"\r\n");
  return EFI_SUCCESS;
}

}  // namespace

SHELL_STATUS TypeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"type", kTypeOptions, FALSE, &package, &result)) return result;
  BOOLEAN ascii = ParamOptionPresent(package, u"-a");
  BOOLEAN unicode = ParamOptionPresent(package, u"-u");
  UINTN count = ParamPositionalCount(package);
  TypeMode mode = ascii ? TypeMode::Ascii : unicode ? TypeMode::Ucs2 : TypeMode::Detect;
  // Set up before the first goto, because C++ does not allow a jump to Exit past their
  // initialisation.
  UINT8* block = nullptr;
  CHAR16* out = nullptr;
  BOOLEAN broken = FALSE;
  if (ascii && unicode) {
    LEVEL3_PRINT(STR_GEN_PARAM_INV, u"type", u"-a & -u");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  if (count < 2) {
    LEVEL3_PRINT(STR_GEN_TOO_FEW, u"type");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  block = static_cast<UINT8*>(PoolAllocateZeroed(kBlock));
  // Worst case is a block of 4096 lone LFs in ASCII mode: 8192 characters out, plus the
  // terminator.
  out = static_cast<CHAR16*>(PoolAllocateZeroed((2 * kBlock + 1) * sizeof(CHAR16)));
  for (UINTN i = 1; i < count && !broken; ++i) {
    const CHAR16* arg = ParamPositionalValue(package, i);
    EFI_SHELL_FILE_INFO* list = nullptr;
    EFI_STATUS s = FileListOpen(arg, EFI_FILE_MODE_READ, &list);
    if (list == nullptr) {
      if (s == EFI_NOT_FOUND) {
        LEVEL3_PRINT(STR_GEN_FILE_NF, u"type", arg);
        continue;
      }
      LEVEL3_PRINT(STR_GEN_FILE_OPEN_FAIL, u"type", arg);
      result = SHELL_NOT_FOUND;
      break;
    }
    for (ListLink* l = list->Link.ForwardLink; l != &list->Link && !broken; l = l->ForwardLink) {
      if (ExecutionBreakPending()) {
        broken = TRUE;
        break;
      }
      auto* e = ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link));
      if (e->Handle == nullptr) {
        LEVEL3_PRINT(STR_GEN_FILE_OPEN_FAIL, u"type", e->FullName);
        result = SHELL_NOT_FOUND;
      } else if (e->Info != nullptr && (e->Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
        LEVEL3_PRINT(STR_GEN_DIR, u"type", e->FullName);
        // A failed buffer allocation shows up here, as an error for each file, and keeps
        // TypeOneFile from being called.
        result = SHELL_NOT_FOUND;
      } else if (block == nullptr || out == nullptr ||
                 TypeOneFile(e->Handle, mode, block, out, &broken) != EFI_SUCCESS) {
        LEVEL3_PRINT(STR_GEN_ERR_FILE, u"type", e->FullName);
        result = SHELL_INVALID_PARAMETER;
      }
    }
    FileListFree(&list);
  }
  // An interruption outranks an error recorded for an earlier file.
  if (broken) result = SHELL_ABORTED;
Exit:
  PoolFree(out);
  PoolFree(block);
  ParameterPackageFree(package);
  return result;
}
