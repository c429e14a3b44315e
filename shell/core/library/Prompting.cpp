// Questions at the console and the hex dump commands print.
#include "shell/core/library/ShellLib.h"

#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextIn.h"

namespace {

CHAR16 Lower(CHAR16 C) { return (C >= u'A' && C <= u'Z') ? static_cast<CHAR16>(C + 32) : C; }

// The answer a key gives for a kind, or -1 for a key the kind ignores.
INT32 AnswerFor(AskKind Kind, CHAR16 Key) {
  struct Row {
    AskKind Kind;
    CHAR16 Key;  // 0: any key
    AskAnswer Answer;
  };
  // Rows are tried from the top, so the u'q' row must stay ahead of the any-key row of
  // AskQuitContinue: 'Q' folds to 'q' and gives AskAnswerQuit, and any other key falls through to
  // AskAnswerContinue.
  static constexpr Row kRows[] = {
      {AskYesNo, u'y', AskAnswerYes},          {AskYesNo, u'n', AskAnswerNo},
      {AskYesNoCancel, u'y', AskAnswerYes},    {AskYesNoCancel, u'n', AskAnswerNo},
      {AskYesNoCancel, u'c', AskAnswerCancel}, {AskQuitContinue, u'q', AskAnswerQuit},
      {AskQuitContinue, 0, AskAnswerContinue}, {AskYesNoAllCancel, u'y', AskAnswerYes},
      {AskYesNoAllCancel, u'n', AskAnswerNo},  {AskYesNoAllCancel, u'a', AskAnswerAll},
      {AskYesNoAllCancel, u'c', AskAnswerCancel}, {AskEnterContinue, u'\r', AskAnswerContinue},
      {AskAnyKeyContinue, 0, AskAnswerContinue},
  };
  for (const Row& r : kRows)
    if (r.Kind == Kind && (r.Key == 0 || r.Key == Lower(Key))) return static_cast<INT32>(r.Answer);
  return -1;
}

}  // namespace

// On EFI_SUCCESS the caller owns the pool buffer left in *Answer: the typed text for AskFreeText,
// which is NULL when Enter comes first, and a UINT32 answer code for the other kinds. After a
// break, a read error or a failed allocation *Answer is not written.
EFI_STATUS AskUser(AskKind Kind, const CHAR16* Prompt, VOID** Answer) {
  UINT32* code = nullptr;
  if (Kind != AskFreeText) {
    code = static_cast<UINT32*>(PoolAllocateZeroed(sizeof(UINT32)));
    if (code == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (Prompt != nullptr) PrintMarkupText(Prompt);
  // This range test relies on AskAnyKeyContinue being the highest supported value. The zeroed code
  // is still handed over with the error status, so the caller has a buffer to free here too.
  if (Kind > AskAnyKeyContinue) {
    if (Answer != nullptr)
      *Answer = code;
    else
      PoolFree(code);
    return EFI_UNSUPPORTED;
  }
  EFI_SYSTEM_TABLE* st = gImage.SystemTable;
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (BOOLEAN done = FALSE; !done;) {
    if (ExecutionBreakPending()) {
      s = EFI_ABORTED;
      break;
    }
    UINTN index = 0;
    st->BootServices->WaitForEvent(1, &st->ConIn->WaitForKey, &index);
    EFI_INPUT_KEY key = {};
    // A read error ends the question: an input over a file that has run dry signals its key
    // event at once and then never has a key.
    s = st->ConIn->ReadKeyStroke(st->ConIn, &key);
    if (s != EFI_SUCCESS) break;
    CHAR16 c = key.UnicodeChar;
    // The key is echoed before it is judged, so ignored keys show as well; AskYesNoAllCancel
    // leaves out control characters such as Enter.
    if (Kind != AskAnyKeyContinue && (Kind != AskYesNoAllCancel || (c >= 0x20 && c <= 0x7F)))
      PrintFormatted(-1, -1, u"%c", static_cast<UINTN>(c));
    if (Kind == AskFreeText) {
      if (c == u'\r') {
        done = TRUE;
      } else {
        CHAR16 one[2] = {c, 0};
        if (AppendStringGrow(&text, &capacity, one, 0) == nullptr) {
          s = EFI_OUT_OF_RESOURCES;
          break;
        }
      }
      continue;
    }
    INT32 answer = AnswerFor(Kind, c);
    // A negative answer leaves done unset, and the loop waits for another key.
    if (answer >= 0) {
      *code = static_cast<UINT32>(answer);
      done = TRUE;
    }
  }
  PrintFormatted(-1, -1, u"\r\n");
  VOID* result = Kind == AskFreeText ? static_cast<VOID*>(text) : static_cast<VOID*>(code);
  // Text typed before a break or an error is freed here, as is an answer nobody asked for.
  if (Answer != nullptr && s == EFI_SUCCESS)
    *Answer = result;
  else
    PoolFree(result);
  return s;
}

// When the string cannot be fetched the prompt is NULL, and the question is still asked, without a
// prompt.
EFI_STATUS AskUserHii(AskKind Kind, EFI_STRING_ID Id, EFI_HII_HANDLE Hii, VOID** Answer) {
  CHAR16* prompt = HiiStringGet(Hii, Id, nullptr);
  EFI_STATUS s = AskUser(Kind, prompt, Answer);
  PoolFree(prompt);
  return s;
}

// Each row holds up to 16 bytes. With Size 20 the second row has 4 bytes, its offset is 16 higher,
// and its 12 hex characters are padded to 48 so the text column stays aligned.
VOID PrintHexDump(UINTN Indent, UINTN Offset, UINTN Size, const VOID* Data) {
  static constexpr CHAR8 kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const UINT8*>(Data);
  while (Size > 0) {
    UINTN n = Size < 16 ? Size : 16;
    CHAR8 hex[16 * 3 + 1] = {};
    CHAR8 chars[16 + 1] = {};
    for (UINTN i = 0; i < n; ++i) {
      UINT8 b = bytes[i];
      hex[3 * i] = kDigits[b >> 4];
      hex[3 * i + 1] = kDigits[b & 0x0F];
      hex[3 * i + 2] = i == 7 ? '-' : ' ';
      // Control and non-ASCII bytes become dots, so the data cannot move the cursor or end the
      // string early.
      chars[i] = (b >= 0x20 && b <= 0x7E) ? static_cast<CHAR8>(b) : '.';
    }
    PrintFormatted(-1, -1, u"%*a%08X: %-48a *%a*\r\n", Indent, "", static_cast<UINT64>(Offset), hex, chars);
    bytes += n;
    Offset += n;
    Size -= n;
  }
}
