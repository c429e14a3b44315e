// The demonstration image: greets through the console, echoes its load options, then waits
// for a key ("key"), returns a chosen status ("exit N"), resets the machine ("reset") or
// returns success.
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/SystemTable.h"

// A table of pointers in writable data: its entries are absolute addresses, so the image
// shows the greeting only when its loader applied the base relocations.
const CHAR16* gDemoGreeting[] = {
    u"Hello from the demonstration image.\r\n",
    u"It writes through the system table's console.\r\n",
    nullptr,
};

namespace {

constexpr UINTN kMaxOptionChars = 255;

EFI_SYSTEM_TABLE* gSystem = nullptr;

void Print(const CHAR16* text) { gSystem->ConOut->OutputString(gSystem->ConOut, text); }

void PrintHex(UINTN value, int digits) {
  CHAR16 text[19] = {u'0', u'x'};
  for (int i = 0; i < digits; ++i) {
    UINTN nibble = (value >> (4 * (digits - 1 - i))) & 0xF;
    text[2 + i] = CHAR16(nibble < 10 ? u'0' + nibble : u'A' + nibble - 10);
  }
  text[2 + digits] = 0;
  Print(text);
}

bool IsSpace(CHAR16 c) { return c == u' ' || c == u'\t'; }

// Compares the word at text with word; true when it matches up to a space or the end.
bool WordIs(const CHAR16* text, const CHAR16* word) {
  while (*word)
    if (*text++ != *word++) return false;
  return *text == 0 || IsSpace(*text);
}

const CHAR16* NextWord(const CHAR16* text) {
  while (*text && !IsSpace(*text)) ++text;
  while (IsSpace(*text)) ++text;
  return text;
}

// A decimal or 0x-prefixed number; false when the word is not one.
bool ParseNumber(const CHAR16* text, UINTN* value) {
  UINTN base = 10;
  if (text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    base = 16;
    text += 2;
  }
  UINTN v = 0;
  int digits = 0;
  for (; *text && !IsSpace(*text); ++text, ++digits) {
    CHAR16 c = *text;
    UINTN d;
    if (c >= u'0' && c <= u'9') d = UINTN(c - u'0');
    else if (base == 16 && c >= u'a' && c <= u'f') d = UINTN(c - u'a' + 10);
    else if (base == 16 && c >= u'A' && c <= u'F') d = UINTN(c - u'A' + 10);
    else return false;
    if (v > (~UINTN(0) - d) / base) return false;
    v = v * base + d;
  }
  *value = v;
  return digits > 0;
}

EFI_STATUS WaitAndShowKey() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = gSystem->ConIn;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gSystem->ConOut;
  Print(u"Press a key.\r\n");
  EFI_INPUT_KEY key;
  for (;;) {
    UINTN index = 0;
    EFI_STATUS status = gSystem->BootServices->WaitForEvent(1, &in->WaitForKey, &index);
    if (EFI_ERROR(status)) return status;
    status = in->ReadKeyStroke(in, &key);
    if (status == EFI_SUCCESS) break;
    if (status != EFI_NOT_READY) return status;
  }
  INT32 saved = out->Mode->Attribute;
  out->SetAttribute(out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  Print(u"You pressed: ");
  if (key.ScanCode != SCAN_NULL) {
    Print(u"scan code ");
    PrintHex(key.ScanCode, 2);
  } else if (key.UnicodeChar >= 0x20) {
    CHAR16 text[2] = {key.UnicodeChar, 0};
    Print(text);
  } else {
    Print(u"character ");
    PrintHex(key.UnicodeChar, 4);
  }
  out->SetAttribute(out, UINTN(saved));
  Print(u"\r\n");
  return EFI_SUCCESS;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gSystem = SystemTable;
  if (!SystemTable || !SystemTable->ConOut) return EFI_INVALID_PARAMETER;
  for (const CHAR16** line = gDemoGreeting; *line; ++line) Print(*line);

  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_STATUS status = SystemTable->BootServices->HandleProtocol(ImageHandle, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>,
                                                                reinterpret_cast<VOID**>(&loaded));
  if (EFI_ERROR(status)) return status;

  // The options are LoadOptionsSize bytes of UTF-16, with or without a terminator.
  CHAR16 options[kMaxOptionChars + 1];
  UINTN count = 0;
  const CHAR16* given = static_cast<const CHAR16*>(loaded->LoadOptions);
  UINTN givenChars = given ? loaded->LoadOptionsSize / sizeof(CHAR16) : 0;
  while (count < givenChars && count < kMaxOptionChars && given[count]) {
    options[count] = given[count];
    ++count;
  }
  options[count] = 0;
  Print(u"Load options: \"");
  Print(options);
  Print(u"\"\r\n");

  // The first word may be the image's own name, as a shell passes it; look for a command.
  for (const CHAR16* word = options; *word; word = NextWord(word)) {
    while (IsSpace(*word)) ++word;
    if (WordIs(word, u"key")) return WaitAndShowKey();
    if (WordIs(word, u"reset")) {
      static const CHAR16 kWhy[] = u"demo reset";
      SystemTable->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, sizeof kWhy, kWhy);
      return EFI_DEVICE_ERROR;  // ResetSystem does not come back
    }
    if (WordIs(word, u"exit")) {
      UINTN n = 0;
      if (!ParseNumber(NextWord(word), &n)) {
        Print(u"exit needs a number\r\n");
        return EFI_INVALID_PARAMETER;
      }
      return n == 0 ? EFI_SUCCESS : EncodeError(n & ~EFI_ERROR_BIT);
    }
  }
  return EFI_SUCCESS;
}
