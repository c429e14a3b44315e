// Binding to the running shell, file front ends and output with colour markers.
#include "shell/core/library/ShellLib.h"

#include "support/base/BaseLib.h"
#include "support/print/internal/Program.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/HiiString.h"
#include "uefi/Protocol/SimpleTextOut.h"

ShellLibState gShellLib = {};

namespace {

constexpr UINTN kPrintBufferBytes = 16000;

EFI_STATUS OpenOnImage(EFI_HANDLE Image, const EFI_GUID* Guid, VOID** Interface) {
  return gImage.BootServices->OpenProtocol(Image, Guid, Interface, Image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

EFI_UNICODE_COLLATION_PROTOCOL* Collation() {
  if (gShellLib.Collation == nullptr && gImage.BootServices != nullptr)
    gShellLib.Collation = ProtocolFind<EFI_UNICODE_COLLATION_PROTOCOL>();
  return gShellLib.Collation;
}

CHAR16 FoldAscii(CHAR16 C) { return (C >= u'a' && C <= u'z') ? static_cast<CHAR16>(C - 32) : C; }

// Shell, Parameters and ScreenOut are set only where this is called after them.
void ListingOutUpdate() {
  gShellLib.ListingOut = gShellLib.Shell != nullptr && gShellLib.Parameters != nullptr && gShellLib.ScreenOut != nullptr
                             ? &gShellLib.Parameters->StdOut
                             : nullptr;
}

}  // namespace

VOID ShellLibScreenOutSet(SHELL_FILE_HANDLE Screen) {
  gShellLib.ScreenOut = Screen;
  ListingOutUpdate();
}

EFI_STATUS ShellLibraryInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  gShellLib.ImageHandle = ImageHandle;
  VOID* shell = nullptr;
  if (OpenOnImage(ImageHandle, &ProtocolGuid<EFI_SHELL_PROTOCOL>, &shell) != EFI_SUCCESS) shell = ProtocolFind<EFI_SHELL_PROTOCOL>();
  VOID* params = nullptr;
  if (OpenOnImage(ImageHandle, &ProtocolGuid<EFI_SHELL_PARAMETERS_PROTOCOL>, &params) != EFI_SUCCESS) params = nullptr;
  gShellLib.Shell = static_cast<EFI_SHELL_PROTOCOL*>(shell);
  gShellLib.Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(params);
  ListingOutUpdate();
  // The EFI 1.1 pair is not served in this system; without both standard protocols the
  // library stays unbound.
  return (shell != nullptr && params != nullptr) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ShellLibraryRelease(EFI_HANDLE) {
  for (CHAR16*& b : gShellLib.PrintBuffers) {
    PoolFree(b);
    b = nullptr;
  }
  PoolFree(gShellLib.PendingText);
  gShellLib.PendingText = nullptr;
  for (auto& e : gShellLib.Strings) {
    PoolFree(e.Text);
    PoolFree(e.Joined);
    PoolFree(e.Program);
    e = {};
  }
  gShellLib.Shell = nullptr;
  gShellLib.Parameters = nullptr;
  ListingOutUpdate();
  return EFI_SUCCESS;
}

EFI_STATUS ShellLibraryReinit() {
  EFI_HANDLE image = gShellLib.ImageHandle != nullptr ? gShellLib.ImageHandle : gImage.ImageHandle;
  // The binding is dropped and found again; the print buffers and the string ring are the
  // image's own and stay for the next command (a string leaves the ring with its package).
  gShellLib.Shell = nullptr;
  gShellLib.Parameters = nullptr;
  ListingOutUpdate();
  return ShellLibraryInit(image, gImage.SystemTable);
}

VOID ShellLibraryBindDirect(EFI_HANDLE ImageHandle, EFI_SHELL_PROTOCOL* Shell, EFI_SHELL_PARAMETERS_PROTOCOL* Parameters) {
  gShellLib.ImageHandle = ImageHandle;
  gShellLib.Shell = Shell;
  gShellLib.Parameters = Parameters;
  ListingOutUpdate();
}

INTN ShellLibCompareNoCase(const CHAR16* A, const CHAR16* B) {
  if (A == nullptr || B == nullptr) return A == B ? 0 : (A == nullptr ? -1 : 1);
  if (EFI_UNICODE_COLLATION_PROTOCOL* c = Collation())
    return c->StriColl(c, const_cast<CHAR16*>(A), const_cast<CHAR16*>(B));
  for (;; ++A, ++B) {
    CHAR16 a = FoldAscii(*A), b = FoldAscii(*B);
    if (a != b || a == 0) return static_cast<INTN>(a) - static_cast<INTN>(b);
  }
}

BOOLEAN ShellLibEqualNoCase(const CHAR16* A, const CHAR16* B) {
  // Two ASCII texts are equal without case whatever the collation: only a text that reaches
  // beyond ASCII needs the protocol (option names and most arguments never do).
  if (A != nullptr && B != nullptr) {
    for (UINTN i = 0; A[i] < 0x80 && B[i] < 0x80; ++i) {
      if (FoldAscii(A[i]) != FoldAscii(B[i])) return FALSE;
      if (A[i] == 0) return TRUE;
    }
  }
  return ShellLibCompareNoCase(A, B) == 0;
}

BOOLEAN ShellLibMetaMatch(const CHAR16* Name, const CHAR16* Pattern) {
  if (EFI_UNICODE_COLLATION_PROTOCOL* c = Collation())
    return c->MetaiMatch(c, const_cast<CHAR16*>(Name), const_cast<CHAR16*>(Pattern));
  // Without the protocol: "*" and "?" with ASCII folding.
  if (*Pattern == 0) return *Name == 0;
  if (*Pattern == u'*') {
    for (const CHAR16* n = Name;; ++n) {
      if (ShellLibMetaMatch(n, Pattern + 1)) return TRUE;
      if (*n == 0) return FALSE;
    }
  }
  if (*Name == 0) return FALSE;
  if (*Pattern != u'?' && FoldAscii(*Pattern) != FoldAscii(*Name)) return FALSE;
  return ShellLibMetaMatch(Name + 1, Pattern + 1);
}

// ---- File front ends ----

EFI_FILE_INFO* CmdFileInfo(SHELL_FILE_HANDLE File) {
  return gShellLib.Shell != nullptr ? gShellLib.Shell->GetFileInfo(File) : FileInfoOf(File);
}
EFI_STATUS CmdFileRead(SHELL_FILE_HANDLE File, UINTN* Size, VOID* Buffer) {
  return gShellLib.Shell != nullptr ? gShellLib.Shell->ReadFile(File, Size, Buffer) : FileRead(File, Size, Buffer);
}
EFI_STATUS CmdFileWrite(SHELL_FILE_HANDLE File, UINTN* Size, VOID* Buffer) {
  return gShellLib.Shell != nullptr ? gShellLib.Shell->WriteFile(File, Size, Buffer) : FileWrite(File, Size, Buffer);
}
EFI_STATUS CmdFileClose(SHELL_FILE_HANDLE* File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = gShellLib.Shell != nullptr ? gShellLib.Shell->CloseFile(*File) : FileClose(*File);
  *File = nullptr;
  return s;
}
EFI_STATUS CmdFileDelete(SHELL_FILE_HANDLE* File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = gShellLib.Shell != nullptr ? gShellLib.Shell->DeleteFile(*File) : FileDelete(*File);
  *File = nullptr;
  return s;
}
EFI_STATUS CmdFileSize(SHELL_FILE_HANDLE File, UINT64* Size) {
  return gShellLib.Shell != nullptr ? gShellLib.Shell->GetFileSize(File, Size) : FileSizeOf(File, Size);
}
EFI_STATUS CmdFileRename(SHELL_FILE_HANDLE File, const CHAR16* NewName) {
  if (gShellLib.Shell == nullptr) return EFI_NOT_READY;
  EFI_FILE_INFO* info = CmdFileInfo(File);
  if (info == nullptr) return EFI_DEVICE_ERROR;
  UINTN size = SIZE_OF_EFI_FILE_INFO + WideSizeBytes(NewName);
  auto* renamed = static_cast<EFI_FILE_INFO*>(PoolAllocateZeroed(size));
  EFI_STATUS s = EFI_OUT_OF_RESOURCES;
  if (renamed != nullptr) {
    MemCopy(renamed, info, SIZE_OF_EFI_FILE_INFO);
    renamed->Size = size;
    MemCopy(renamed->FileName, NewName, WideSizeBytes(NewName));
    s = gShellLib.Shell->SetFileInfo(File, renamed);
  }
  PoolFree(renamed);
  PoolFree(info);
  return s;
}

const CHAR16* CurrentDirectoryText(const CHAR16* Mapping) {
  return gShellLib.Shell != nullptr ? gShellLib.Shell->GetCurDir(Mapping) : nullptr;
}
const CHAR16* QueryShellVariable(const CHAR16* Name) {
  return gShellLib.Shell != nullptr ? gShellLib.Shell->GetEnv(Name) : nullptr;
}
BOOLEAN ExecutionBreakPending() {
  if (gShellLib.Shell == nullptr || gShellLib.Shell->ExecutionBreak == nullptr) return FALSE;
  return gImage.BootServices->CheckEvent(gShellLib.Shell->ExecutionBreak) == EFI_SUCCESS;
}

// ---- Output ----

namespace {

// Length characters of Text (a print knows how long its text is).
inline EFI_STATUS StdOutWriteChars(const CHAR16* Text, UINTN Length) {
  UINTN size = Length * sizeof(CHAR16);
  if (size == 0) return EFI_SUCCESS;
  if (gShellLib.Parameters == nullptr || gShellLib.Shell == nullptr) return EFI_UNSUPPORTED;
  return gShellLib.Shell->WriteFile(gShellLib.Parameters->StdOut, &size, const_cast<CHAR16*>(Text));
}

}  // namespace

EFI_STATUS StdOutWrite(const CHAR16* Text) { return StdOutWriteChars(Text, WideLength(Text)); }

namespace {

struct MarkerAttribute {
  CHAR16 Letter;
  UINTN Foreground;  // 0 keeps the attribute in force at the start
};
constexpr MarkerAttribute kMarkers[] = {{u'N', 0}, {u'E', 0x0E}, {u'H', 0x0F}, {u'B', 0x09}, {u'V', 0x0A}};

const MarkerAttribute* MarkerFor(CHAR16 Letter) {
  for (const MarkerAttribute& m : kMarkers)
    if (m.Letter == Letter) return &m;
  return nullptr;
}

BOOLEAN LineEndPair(CHAR16 A, CHAR16 B) { return (A == u'\r' && B == u'\n') || (A == u'\n' && B == u'\r'); }

// The format without its markers and with "^%" as "%%", in Out (Limit characters and the
// terminator): the pieces the markers cut, joined. FALSE when one pass over it could print
// other text than the pieces one by one: a marker inside a directive, or between the two
// characters of a line end, or a format as long as the buffer.
BOOLEAN JoinedPieces(const CHAR16* Format, CHAR16* Out, UINTN Limit) {
  UINTN n = 0;
  BOOLEAN inDirective = FALSE, cut = FALSE;
  auto put = [&](CHAR16 c) {
    Out[n++] = c;
    // The engine reads a directive as '%', then flags, widths and precisions, then its type.
    if (!inDirective)
      inDirective = c == u'%';
    else if (!((c >= u'0' && c <= u'9') || c == u'-' || c == u'+' || c == u' ' || c == u',' || c == u'l' ||
               c == u'L' || c == u'.' || c == u'*'))
      inDirective = FALSE;
  };
  for (const CHAR16* p = Format; *p != 0; ++p) {
    if (p[0] == u'%' && MarkerFor(p[1]) != nullptr) {
      if (inDirective) return FALSE;
      cut = TRUE;
      ++p;
      continue;
    }
    BOOLEAN escaped = p[0] == u'^' && p[1] == u'%';
    if (cut && n != 0 && LineEndPair(Out[n - 1], escaped ? u'%' : *p)) return FALSE;
    cut = FALSE;
    if (n + 2 >= Limit) return FALSE;
    if (escaped) {
      put(u'%');
      put(u'%');
      ++p;
    } else {
      put(*p);
    }
  }
  Out[n] = 0;
  return TRUE;
}

// Output that goes elsewhere than the shell's screen gets no colours.
inline BOOLEAN OutputHasColours() {
  return gShellLib.ScreenOut == nullptr || gShellLib.Parameters == nullptr ||
         gShellLib.Parameters->StdOut == gShellLib.ScreenOut;
}

constexpr UINT8 kJoinedUnknown = 0;
constexpr UINT8 kJoinedMade = 1;
constexpr UINT8 kJoinedNone = 2;

// ColorMarkupPrint with Format's pieces joined already (Joined; NULL: join them here if needed),
// and Joined parsed (Program, or NULL).
EFI_STATUS MarkupPrint(INTN Column, INTN Row, const CHAR16* Format, const CHAR16* Joined, const VOID* Program,
                       PrintVaList Args) {
  UINTN limit = kPrintBufferBytes / sizeof(CHAR16) - 1;
  // A listing's line: a known format, joined already, to output without colours and at the
  // cursor, formatted straight into the write.
  if (Joined != nullptr && gShellLib.PrintDepth == 0 && gShellLib.PendingText != nullptr && !OutputHasColours() &&
      (Column == -1 || Row == -1)) {
    PrintArgs again(Args);
    ++gShellLib.PrintDepth;
    // Joined is within the limit.
    UINTN n = Program != nullptr ? PrintProgramRun(Program, again, limit + 1, gShellLib.PendingText)
                                 : PrintWideFormatShort(Joined, again, limit + 1, gShellLib.PendingText);
    EFI_STATUS status = n < limit ? StdOutWriteChars(gShellLib.PendingText, n) : EFI_SUCCESS;
    --gShellLib.PrintDepth;
    if (n < limit) return status;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gImage.SystemTable->ConOut;
  // A print started while another is writing (the page-break question) works in buffers of its
  // own: the outer one's text is still being written.
  BOOLEAN nested = gShellLib.PrintDepth > 0;
  CHAR16* own[2] = {};
  if (!nested)
    for (CHAR16*& b : gShellLib.PrintBuffers)
      if (b == nullptr) b = static_cast<CHAR16*>(PoolAllocate(kPrintBufferBytes));
  for (CHAR16*& b : own)
    if (nested) b = static_cast<CHAR16*>(PoolAllocate(kPrintBufferBytes));
  CHAR16* segment = nested ? own[0] : gShellLib.PrintBuffers[0];
  CHAR16* text = nested ? own[1] : gShellLib.PrintBuffers[1];
  EFI_STATUS status = EFI_SUCCESS;
  UINTN original = out->Mode != nullptr ? static_cast<UINTN>(out->Mode->Attribute) : 0x07;
  if (segment == nullptr || text == nullptr) {
    PoolFree(own[0]);
    PoolFree(own[1]);
    return EFI_OUT_OF_RESOURCES;
  }
  // Without colours the pieces are formatted one by one as always, and written together.
  BOOLEAN colors = OutputHasColours();
  if (!colors && !nested && gShellLib.PendingText == nullptr)
    gShellLib.PendingText = static_cast<CHAR16*>(PoolAllocate(kPrintBufferBytes));
  CHAR16* pending = !colors && !nested ? gShellLib.PendingText : nullptr;
  UINTN pendingLength = 0;
  ++gShellLib.PrintDepth;
  if (Column != -1 && Row != -1) out->SetCursorPosition(out, static_cast<UINTN>(Column), static_cast<UINTN>(Row));
  // Markers are read from the format only, a piece at a time: what the arguments put in (a
  // user's word, a file name) is printed as it is, whatever '%' or '^' it holds.
  PrintArgs args(Args);
  BOOLEAN recolored = FALSE;
  // Without colours the markers only cut the format: when the joined pieces print the same
  // text, one pass formats them straight into the write.
  if (pending != nullptr && (Joined != nullptr || JoinedPieces(Format, segment, limit))) {
    PrintArgs again = args;
    UINTN n = PrintWideFormatShort(Joined != nullptr ? Joined : segment, again, limit + 1, pending);
    // A text that fills the buffer may have been cut: the pieces below cut it as they always have.
    if (n < limit) {
      status = StdOutWriteChars(pending, n);
      --gShellLib.PrintDepth;
      return status;
    }
  }
  for (const CHAR16* p = Format;;) {
    UINTN n = 0;
    const MarkerAttribute* marker = nullptr;
    for (; *p != 0; ++p) {
      if (p[0] == u'%' && (marker = MarkerFor(p[1])) != nullptr) break;
      if (p[0] == u'^' && p[1] == u'%') {  // "^%" in the format is a plain '%'
        if (n + 2 < limit) {
          segment[n++] = u'%';
          segment[n++] = u'%';
        }
        ++p;
        continue;
      }
      if (n + 1 < limit) segment[n++] = *p;
    }
    segment[n] = 0;
    if (n != 0) {
      // The engine's count is the piece's length: it is not measured again.
      UINTN add = PrintFormatEngine(segment, PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT, args,
                                    kPrintBufferBytes / sizeof(CHAR16), text);
      if (pending == nullptr) {
        status = StdOutWriteChars(text, add);
      } else {
        if (pendingLength + add > limit) {
          status = StdOutWriteChars(pending, pendingLength);
          pendingLength = 0;
        }
        if (add > limit) {
          if (status == EFI_SUCCESS) status = StdOutWriteChars(text, add);
        } else {
          MemCopy(pending + pendingLength, text, (add + 1) * sizeof(CHAR16));
          pendingLength += add;
        }
      }
      if (status != EFI_SUCCESS) break;
    }
    if (marker == nullptr) break;
    if (colors) {
      out->SetAttribute(out, marker->Foreground == 0 ? original : ((original & 0xF0) | marker->Foreground));
      recolored = TRUE;
    }
    p += 2;
  }
  if (pendingLength != 0 && status == EFI_SUCCESS) status = StdOutWriteChars(pending, pendingLength);
  // Most texts carry no marker: the attribute was never touched.
  if (recolored) out->SetAttribute(out, original);
  --gShellLib.PrintDepth;
  PoolFree(own[0]);
  PoolFree(own[1]);
  return status;
}

}  // namespace

EFI_STATUS ColorMarkupPrint(INTN Column, INTN Row, const CHAR16* Format, PrintVaList Args) {
  return MarkupPrint(Column, Row, Format, nullptr, nullptr, Args);
}

EFI_STATUS PrintMarkupText(const CHAR16* Text) {
  UINTN n = 0;
  for (const CHAR16* p = Text; *p != 0; ++p) n += *p == u'%' ? 2 : 1;
  auto* format = static_cast<CHAR16*>(PoolAllocate((n + 1) * sizeof(CHAR16)));
  if (format == nullptr) return EFI_OUT_OF_RESOURCES;
  // Markers stay markers, "^%" stays a plain '%', and any other '%' is no directive.
  n = 0;
  for (const CHAR16* p = Text; *p != 0; ++p) {
    if (p[0] == u'^' && p[1] == u'%') {
      format[n++] = u'%';
      format[n++] = u'%';
      ++p;
      continue;
    }
    if (p[0] == u'%' && MarkerFor(p[1]) == nullptr) format[n++] = u'%';
    format[n++] = *p;
  }
  format[n] = 0;
  EFI_STATUS s = PrintFormatted(-1, -1, format);
  PoolFree(format);
  return s;
}

EFI_STATUS EFIAPI PrintFormatted(INTN Column, INTN Row, const CHAR16* Format, ...) {
  if (Format == nullptr) return EFI_INVALID_PARAMETER;
  PrintVaList args;
  PRINT_VA_START(args, Format);
  EFI_STATUS s = ColorMarkupPrint(Column, Row, Format, args);
  PRINT_VA_END(args);
  if (s == EFI_OUT_OF_RESOURCES) gShellLib.OutOfMemory = TRUE;  // the text is lost
  return s;
}

CHAR16* HiiStringGet(EFI_HII_HANDLE Hii, EFI_STRING_ID Id, const CHAR8* Language) {
  EFI_HII_STRING_PROTOCOL* strings = ProtocolFind<EFI_HII_STRING_PROTOCOL>();
  if (strings == nullptr || Hii == nullptr || Id == 0) return nullptr;
  const CHAR8* lang = Language != nullptr ? Language : "en-US";
  UINTN size = 0;
  CHAR16 probe = 0;
  EFI_STATUS s = strings->GetString(strings, lang, Hii, Id, &probe, &size, nullptr);
  if (s == EFI_OUT_OF_RESOURCES) gShellLib.OutOfMemory = TRUE;
  if (s != EFI_BUFFER_TOO_SMALL) return nullptr;
  CHAR16* text = static_cast<CHAR16*>(PoolAllocateZeroed(size + sizeof(CHAR16)));
  if (text == nullptr) {
    gShellLib.OutOfMemory = TRUE;
    return nullptr;
  }
  if ((s = strings->GetString(strings, lang, Hii, Id, text, &size, nullptr)) != EFI_SUCCESS) {
    if (s == EFI_OUT_OF_RESOURCES) gShellLib.OutOfMemory = TRUE;
    PoolFree(text);
    return nullptr;
  }
  return text;
}

namespace {
constexpr UINTN kRingSize = sizeof(gShellLib.Strings) / sizeof(gShellLib.Strings[0]);
static_assert(sizeof(gShellLib.StringHint) / sizeof(gShellLib.StringHint[0]) == kRingSize &&
              sizeof(gShellLib.Strings) <= 0x10000);

// The entry a hint names, and the hint of the entry at Slot.
inline ShellLibState::CachedText& HintedEntry(UINT16 Hint) {
  return *reinterpret_cast<ShellLibState::CachedText*>(reinterpret_cast<UINT8*>(gShellLib.Strings) + Hint);
}
constexpr UINT16 HintOf(UINTN Slot) { return UINT16(Slot * sizeof(ShellLibState::CachedText)); }

// The ring's entry of (Hii, Id), or NULL: the hint first, then the whole ring.
inline ShellLibState::CachedText* CachedEntry(EFI_HII_HANDLE Hii, EFI_STRING_ID Id) {
  UINT16& hint = gShellLib.StringHint[Id % kRingSize];
  ShellLibState::CachedText* e = &HintedEntry(hint);
  if (e->Id == Id && e->Hii == Hii && e->Text != nullptr) return e;
  for (UINTN i = 0; i < kRingSize; ++i) {
    e = &gShellLib.Strings[i];
    if (e->Id == Id && e->Hii == Hii && e->Text != nullptr) {  // the id differs first
      hint = HintOf(i);
      return e;
    }
  }
  return nullptr;
}

// The default-language text of (Hii, Id), kept in a small ring; owned by the ring. Without
// Insert a text not in the ring is not added (NULL): nothing in the ring is freed. *Joined
// gets its pieces joined when the output has no colours and they print the same (else NULL),
// *Program their parsed form (NULL when there is none).
const CHAR16* CachedString(EFI_HII_HANDLE Hii, EFI_STRING_ID Id, BOOLEAN Insert, const CHAR16** Joined,
                           const VOID** Program) {
  *Joined = nullptr;
  *Program = nullptr;
  ShellLibState::CachedText* found = CachedEntry(Hii, Id);
  if (found == nullptr) {
    if (!Insert) return nullptr;
    CHAR16* text = HiiStringGet(Hii, Id, nullptr);
    if (text == nullptr) return nullptr;
    UINTN slot = gShellLib.NextString++ % kRingSize;
    found = &gShellLib.Strings[slot];
    PoolFree(found->Text);
    PoolFree(found->Joined);
    PoolFree(found->Program);
    *found = {Hii, Id, text, nullptr, nullptr, kJoinedUnknown};
    gShellLib.StringHint[Id % kRingSize] = HintOf(slot);
  }
  // A listing prints one format thousands of times: its markers are taken out once.
  if (Insert && !OutputHasColours() && found->JoinedState == kJoinedUnknown) {
    found->JoinedState = kJoinedNone;
    UINTN limit = kPrintBufferBytes / sizeof(CHAR16) - 1;
    // The joined pieces are never longer than the text: they are made in a buffer of its size
    // and kept in it.
    UINTN length = WideLengthBounded(found->Text, limit);
    auto* joined = static_cast<CHAR16*>(PoolAllocate((length + 1) * sizeof(CHAR16)));
    if (joined != nullptr && JoinedPieces(found->Text, joined, limit)) {
      found->Joined = joined;
      found->JoinedState = kJoinedMade;
    } else {
      PoolFree(joined);
    }
    // A program is made only once the pending text it prints into is there, and that text is
    // freed only with the ring: a listing's line need not test for it.
    if (gShellLib.PendingText == nullptr) gShellLib.PendingText = static_cast<CHAR16*>(PoolAllocate(kPrintBufferBytes));
    UINTN size = found->JoinedState == kJoinedMade && gShellLib.PendingText != nullptr ? PrintProgramSize(found->Joined) : 0;
    if (size != 0 && (found->Program = PoolAllocate(size)) != nullptr) PrintProgramMake(found->Joined, found->Program);
  }
  if (found->JoinedState == kJoinedMade) {
    *Joined = found->Joined;
    *Program = found->Program;
  }
  return found->Text;
}
}  // namespace

namespace {

// A listing line's write that failed: the status, noted when the text was lost for memory.
__attribute__((noinline)) EFI_STATUS EFIAPI ListingWriteFailed(EFI_STATUS Status) {
  if (Status == EFI_OUT_OF_RESOURCES) gShellLib.OutOfMemory = TRUE;
  return Status;
}

// The first Size bytes of the pending text to Out, the standard output, for a listing's line
// at the top (no print is running). Inline in the front end's short path, which calls EFIAPI
// code only.
inline __attribute__((always_inline)) EFI_STATUS EFIAPI WriteListingLine(SHELL_FILE_HANDLE Out, UINTN Size) {
  if (Size == 0) return EFI_SUCCESS;
  UINTN size = Size;
  ++gShellLib.PrintDepth;  // the write may ask the page-break question
  EFI_STATUS s = gShellLib.Shell->WriteFile(Out, &size, gShellLib.PendingText);
  --gShellLib.PrintDepth;
  return s == EFI_SUCCESS ? s : ListingWriteFailed(s);
}

// PrintHiiString on its argument list, every way. Kept out of line: its calls into the other
// convention must not cost the front end's short path.
__attribute__((noinline)) EFI_STATUS EFIAPI PrintHiiStringArgs(INTN Column, INTN Row, const CHAR8* Language,
                                                                EFI_STRING_ID Id, EFI_HII_HANDLE Hii,
                                                                PrintVaList Args) {
  // A print at the top uses the ring's text in place: only a print nested in it (the page-break
  // question) could change the ring, and a nested one neither adds to it nor uses it in place.
  BOOLEAN nested = gShellLib.PrintDepth > 0;
  const CHAR16* joined = nullptr;
  const VOID* program = nullptr;
  const CHAR16* cached = Language != nullptr ? nullptr : CachedString(Hii, Id, !nested, &joined, &program);
  CHAR16* own = nullptr;
  if (Language != nullptr)
    own = HiiStringGet(Hii, Id, Language);
  else if (nested)
    own = cached != nullptr ? WideDuplicate(cached) : HiiStringGet(Hii, Id, nullptr);
  const CHAR16* format = own != nullptr ? own : (Language == nullptr && !nested ? cached : nullptr);
  if (format == nullptr && cached != nullptr) gShellLib.OutOfMemory = TRUE;
  if (format == nullptr) return EFI_DEVICE_ERROR;
  EFI_STATUS s = MarkupPrint(Column, Row, format, format == cached ? joined : nullptr, format == cached ? program : nullptr, Args);
  if (own != nullptr) PoolFree(own);
  if (s == EFI_OUT_OF_RESOURCES) gShellLib.OutOfMemory = TRUE;
  return s;
}

}  // namespace

EFI_STATUS EFIAPI PrintHiiString(INTN Column, INTN Row, const CHAR8* Language, EFI_STRING_ID Id, EFI_HII_HANDLE Hii, ...) {
  PrintVaList args;
  PRINT_VA_START(args, Hii);
  // A listing's line: a format the ring holds parsed, found through the hint alone, printed at
  // the cursor to output without colours, formatted straight into the write. This path calls
  // EFIAPI code only, so the front end keeps no registers for another convention; anything
  // else, a hint that misses included, takes the whole way.
  const ShellLibState::CachedText& e = HintedEntry(gShellLib.StringHint[Id % kRingSize]);
  // The binding in one value: output without colours is output elsewhere than the screen.
  SHELL_FILE_HANDLE* const listingOut = gShellLib.ListingOut;
  if (e.Id == Id && e.Hii == Hii && e.Program != nullptr && Language == nullptr && gShellLib.PrintDepth == 0 &&
      listingOut != nullptr && *listingOut != gShellLib.ScreenOut && (__builtin_expect(Column == -1, 1) || Row == -1)) {
    // The runner changes none of the library's state: the output stays where it is now. What
    // only the write or a second try reads waits on the stack (volatile), so that the runner's
    // state takes the registers and the entry saves fewer.
    SHELL_FILE_HANDLE volatile out = *listingOut;
    const ShellLibState::CachedText* volatile entry = &e;
    constexpr UINTN limit = kPrintBufferBytes / sizeof(CHAR16) - 1;
    print_internal::ProgramListArgs again = {args};
    // The pending text is only ever written as far as the count: the runner may write past it.
    CHAR16* const text = gShellLib.PendingText;
    EFI_STATUS s;
    if (const CHAR16* at = print_internal::RunLine(e.Program, again, limit + 1, text)) {
      // The line fits with room to spare: it is whole.
      s = WriteListingLine(out, UINTN(reinterpret_cast<const UINT8*>(at) - reinterpret_cast<const UINT8*>(text)));
    } else {
      const ShellLibState::CachedText& kept = *entry;
      print_internal::ProgramListArgs fresh = {args};  // not the first try's: that one stays in a register
      UINTN n = print_internal::RunStepsCareful(kept.Program, fresh, limit + 1, text);
      // A text that fills the buffer may have been cut: the pieces cut it as they always have.
      // The run changed nothing of the library's state: it is read again rather than kept.
      s = n < limit ? WriteListingLine(out, n * sizeof(CHAR16)) : PrintHiiStringArgs(-1, -1, nullptr, kept.Id, kept.Hii, args);
    }
    PRINT_VA_END(args);
    return s;
  }
  EFI_STATUS s = PrintHiiStringArgs(Column, Row, Language, Id, Hii, args);
  PRINT_VA_END(args);
  return s;
}

EFI_STATUS HiiAddStringPackages(const EFI_GUID* ListGuid, const UINT8* Blob, EFI_HANDLE Image, EFI_HII_HANDLE* Hii) {
  *Hii = nullptr;
  EFI_HII_DATABASE_PROTOCOL* db = ProtocolFind<EFI_HII_DATABASE_PROTOCOL>();
  if (db == nullptr) return EFI_NOT_FOUND;
  UINT32 blobLength = 0;
  MemCopy(&blobLength, Blob, sizeof(blobLength));
  if (blobLength < sizeof(UINT32)) return EFI_INVALID_PARAMETER;
  UINTN packages = blobLength - sizeof(UINT32);
  UINTN total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + packages + sizeof(EFI_HII_PACKAGE_HEADER);
  UINT8* list = static_cast<UINT8*>(PoolAllocateZeroed(total));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list);
  header->PackageListGuid = *ListGuid;
  header->PackageLength = static_cast<UINT32>(total);
  MemCopy(list + sizeof(*header), Blob + sizeof(UINT32), packages);
  // The end package: length 4, type END.
  UINT8* end = list + sizeof(*header) + packages;
  end[0] = 4;
  end[3] = EFI_HII_PACKAGE_END;
  EFI_STATUS s = db->NewPackageList(db, header, Image, Hii);
  PoolFree(list);
  return s;
}

VOID HiiRemovePackages(EFI_HII_HANDLE Hii) {
  EFI_HII_DATABASE_PROTOCOL* db = ProtocolFind<EFI_HII_DATABASE_PROTOCOL>();
  if (db != nullptr && Hii != nullptr) db->RemovePackageList(db, Hii);
  // A later list may be given the same handle: its strings must not be the old ones.
  for (auto& e : gShellLib.Strings)
    if (e.Hii == Hii && Hii != nullptr) {
      PoolFree(e.Text);
      PoolFree(e.Joined);
      PoolFree(e.Program);
      e = {};
    }
}

CHAR16* WideDuplicate(const CHAR16* Text) {
  if (Text == nullptr) return nullptr;
  return static_cast<CHAR16*>(PoolDuplicate(WideSizeBytes(Text), Text));
}
