/*
 * Serves the UEFI text output protocol by turning its calls into operations on a Screen.
 * InitTextOut builds the function table and must run before a client gets the protocol, since the
 * functions use the device's screen unchecked. A call reports its entry, checks its arguments,
 * finds its device through This, changes the screen and then notifies the sink. TestString and
 * QueryMode only answer questions, so they touch neither screen nor sink.
 */
#include "emu/console/TextOut.h"

#include "emu/core/Machine.h"

namespace emu {
// Weak: the model is also used without a machine (its own tests).
void EnterService(const char* service, EFI_TPL ceiling, ServiceKind kind) __attribute__((weak));

namespace {

void Enter(const char* service) {
  // A weak function with no definition linked in has a null address, so this test is what lets the
  // model run without a machine.
  if (EnterService) EnterService(service, TPL_NOTIFY, ServiceKind::Protocol);
}

// Valid only for a This that points into a TextOutDevice; a client's copy of the protocol struct
// would not lead back to the screen.
TextOutDevice* DeviceOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) { return reinterpret_cast<TextOutDevice*>(This); }

void NoteChange(TextOutDevice* d) {
  if (d->sink) d->sink->Changed();
}

// The view borrows the caller's memory and leaves out the terminator. The pointer must not be
// null, so callers check first.
std::u16string_view Terminated(const CHAR16* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return {s, n};
}

EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
  Enter("SimpleTextOut.Reset");
  if (!This) return EFI_INVALID_PARAMETER;
  TextOutDevice* d = DeviceOf(This);
  // The attribute goes first because Clear fills the cells with the current one. The text mode
  // stays as it was.
  d->screen->SetAttribute(kDefaultAttribute);
  d->screen->Clear();
  d->screen->ShowCursor(true);
  NoteChange(d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  Enter("SimpleTextOut.OutputString");
  if (!This || !String) return EFI_INVALID_PARAMETER;
  TextOutDevice* d = DeviceOf(This);
  std::u16string_view text = Terminated(String);
  bool allShown = d->screen->Write(text);
  // The sink gets the whole string, including characters the screen had no glyph for.
  if (d->sink) {
    d->sink->Written(text);
    d->sink->Changed();
  }
  // A warning, not an error: the remaining characters have been written.
  return allShown ? EFI_SUCCESS : EFI_WARN_UNKNOWN_GLYPH;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  Enter("SimpleTextOut.TestString");
  if (!This || !String) return EFI_INVALID_PARAMETER;
  for (const CHAR16* p = String; *p; ++p) {
    CHAR16 c = *p;
    // These act on the cursor or glyph width and need no glyph. Other characters, tab included,
    // must pass HasGlyph.
    bool control = c == u'\r' || c == u'\n' || c == u'\b' || c == WIDE_CHAR || c == NARROW_CHAR;
    if (!control && !HasGlyph(c)) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns, UINTN* Rows) {
  Enter("SimpleTextOut.QueryMode");
  if (!This || !Columns || !Rows) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= kTextModeCount) return EFI_UNSUPPORTED;
  *Columns = kTextModes[ModeNumber].columns;
  *Rows = kTextModes[ModeNumber].rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
  Enter("SimpleTextOut.SetMode");
  if (!This) return EFI_INVALID_PARAMETER;
  TextOutDevice* d = DeviceOf(This);
  // The range check comes before the cast: 0x100000000 would otherwise narrow to 0 and select mode
  // 0.
  if (ModeNumber >= kTextModeCount || !d->screen->SetMode(uint32_t(ModeNumber))) return EFI_UNSUPPORTED;
  NoteChange(d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  Enter("SimpleTextOut.SetAttribute");
  if (!This) return EFI_INVALID_PARAMETER;
  if (Attribute > 0xFF) return EFI_UNSUPPORTED;  // colours and the wide-glyph bit only
  TextOutDevice* d = DeviceOf(This);
  d->screen->SetAttribute(uint8_t(Attribute));
  NoteChange(d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  Enter("SimpleTextOut.ClearScreen");
  if (!This) return EFI_INVALID_PARAMETER;
  TextOutDevice* d = DeviceOf(This);
  d->screen->Clear();
  NoteChange(d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  Enter("SimpleTextOut.SetCursorPosition");
  if (!This) return EFI_INVALID_PARAMETER;
  TextOutDevice* d = DeviceOf(This);
  // Positions count from zero within the current mode, so 80 by 25 ends at column 79, row 24. A
  // refused call leaves the cursor alone.
  if (Column >= d->screen->Columns() || Row >= d->screen->Rows()) return EFI_UNSUPPORTED;
  d->screen->SetCursor(uint32_t(Column), uint32_t(Row));
  NoteChange(d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  Enter("SimpleTextOut.EnableCursor");
  if (!This) return EFI_INVALID_PARAMETER;
  TextOutDevice* d = DeviceOf(This);
  d->screen->ShowCursor(Visible != 0);
  NoteChange(d);
  return EFI_SUCCESS;
}

}  // namespace

void InitTextOut(TextOutDevice* device, Screen* screen, ConsoleSink* sink) {
  // The initializers follow the protocol's member order. Mode points into the screen's own record,
  // so clients see changes without copying, and the screen must outlive the device.
  device->protocol = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{Reset, OutputString, TestString, QueryMode, SetMode,
                                                     SetAttribute, ClearScreen, SetCursorPosition, EnableCursor,
                                                     screen->ModeRecord()};
  device->screen = screen;
  device->sink = sink;
}

}  // namespace emu
