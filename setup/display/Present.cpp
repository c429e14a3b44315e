// PresentForm: the browser's status, the form, its key loop and the moves; the driver's entry.
#include "setup/display/Engine.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/print/Print.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/LoadedImage.h"

FORM_PRESENTER_PROTOCOL gPresenter = {PresentForm, EndPresentation, PromptUnsavedChanges};

namespace {

// A NUMERIC's step, read inside its opcode.
UINT64 NumericStep(const UINT8* op) {
  const UINTN size = UINTN(1) << (OpField8(op, 13) & 3);
  if (14 + 3 * size > OpLength(op)) return 0;
  UINT64 s = 0;
  MemCopy(&s, op + 14 + 2 * size, size);
  return s;
}

UINTN Rows() { return gEngine.Layout.MenuBottom - gEngine.Layout.MenuTop - 2; }

BOOLEAN Locked(const ScreenItem* Item) { return Item->Grayed || Item->ReadOnly; }

CHAR16 Upper(CHAR16 c) { return c >= u'a' && c <= u'z' ? CHAR16(c - 32) : c; }

struct Countdown {
  EFI_EVENT wait;
  EFI_EVENT timer;
  UINTN remaining;
  const CHAR16* text;
};

VOID EFIAPI WaitNotify(EFI_EVENT, VOID*) {}

// Once a second: the dialog with the seconds left; at zero the timer stops and the wait ends.
// The tick closes nothing: the waiting side closes both events once.
VOID EFIAPI WarningCountdownTick(EFI_EVENT, VOID* Context) {
  Countdown* c = static_cast<Countdown*>(Context);
  if (c->remaining == 0) {
    gEngine.BootServices->SetTimer(c->timer, TimerCancel, 0);
    gEngine.BootServices->SignalEvent(c->wait);
    return;
  }
  CHAR16 seconds[8];
  FormatWide(seconds, sizeof seconds, u"%d", c->remaining);
  DrawDialog(nullptr, u"", c->text, gEngine.Strings[17], u"", seconds);
  --c->remaining;
}

// A timed warning: shown for Seconds seconds unless Enter comes first.
VOID WarningCountdown(const CHAR16* Text, UINTN Seconds) {
  EFI_BOOT_SERVICES* bs = gEngine.BootServices;
  Countdown c = {nullptr, nullptr, Seconds, Text};
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, WaitNotify, nullptr, &c.wait))) return;
  if (EFI_ERROR(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WarningCountdownTick, &c, &c.timer))) {
    bs->CloseEvent(c.wait);
    return;
  }
  bs->SignalEvent(c.timer);
  bs->SetTimer(c.timer, TimerPeriodic, 10000000);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = ConIn();
  for (;;) {
    EFI_INPUT_KEY key;
    const EFI_STATUS st = in->ReadKeyStroke(in, &key);
    if (!EFI_ERROR(st)) {
      if (key.UnicodeChar == u'\r') break;
      continue;
    }
    if (st != EFI_NOT_READY) continue;
    EFI_EVENT events[2] = {c.wait, in->WaitForKey};
    UINTN index = 0;
    if (EFI_ERROR(bs->WaitForEvent(2, events, &index)) || index == 0) break;
  }
  // No tick runs between the two closes.
  const EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  bs->CloseEvent(c.timer);
  bs->CloseEvent(c.wait);
  bs->RestoreTPL(old);
}

// A pool text moved into a held buffer (the pool copy freed), for a dialog that waits for a
// key: the session may end there, and the engine's unload frees what is held. Null on failure.
CHAR16* HoldText(CHAR16* Text) {
  if (Text == nullptr) return nullptr;
  const UINTN bytes = WideSizeBytes(Text);
  auto* held = static_cast<CHAR16*>(HeldAllocate(bytes));
  if (held != nullptr) MemCopy(held, Text, bytes);
  PoolFree(Text);
  return held;
}

// The browser's status as a dialog; the answer goes to the input's action.
VOID BrowserStatusShow(PresenterForm* Form, PresenterInput* Input) {
  const UINT8* op = Form->HighlightedStatement != nullptr ? Form->HighlightedStatement->OpCode : nullptr;
  const UINT32 status = Form->BrowserStatus;
  CHAR16* owned = nullptr;
  const CHAR16* text = nullptr;
  if (op != nullptr && OpField16(op, 2) != 0 &&
      (status == BROWSER_STATUS_WARNING_IF || (status == BROWSER_STATUS_NO_SUBMIT_IF && op[0] == EFI_IFR_NO_SUBMIT_IF_OP) ||
       (status == BROWSER_STATUS_INCONSISTENT_IF && op[0] == EFI_IFR_INCONSISTENT_IF_OP)))
  {
    owned = HoldText(StringFetch(Form->HiiHandle, OpField16(op, 2)));
    text = owned != nullptr ? owned : u"";
  }
  else if (Form->ErrorString != nullptr)
    text = Form->ErrorString;
  else {
    UINTN id = 3;
    switch (status) {
      case BROWSER_STATUS_SUBMIT_FAIL: id = 8; break;
      case BROWSER_STATUS_FORM_NOT_FOUND: id = 4; break;
      case BROWSER_STATUS_FORM_SUPPRESSED: id = 22; break;
      case BROWSER_STATUS_PATH_TO_TEXT: id = 23; break;
      case BROWSER_STATUS_SUBMIT_NOT_ALLOWED: id = 9; break;
      case BROWSER_STATUS_RECONNECT_REQUIRED: id = 48; break;
      case BROWSER_STATUS_RECONNECT_FAILED: id = 45; break;
      case BROWSER_STATUS_RECONNECT_SUBMIT: id = 46; break;
    }
    text = gEngine.Strings[id];
  }
  CHAR16** s = gEngine.Strings;
  const CHAR16* prompt = nullptr;
  CHAR16 first = 0, second = 0;
  if (status == BROWSER_STATUS_SUBMIT_FAIL) prompt = s[24], first = s[25][0], second = s[26][0];
  else if (status == BROWSER_STATUS_SUBMIT_NOT_ALLOWED) prompt = s[27], first = s[25][0], second = s[28][0];
  else if (status == BROWSER_STATUS_RECONNECT_SUBMIT) prompt = s[47], first = s[40][0], second = s[39][0];
  EFI_INPUT_KEY key = {};
  if (prompt != nullptr) {
    for (;;) {
      DrawDialog(&key, u"", text, prompt, u"");
      if (Upper(key.UnicodeChar) == Upper(first)) {
        Input->Action = BROWSER_ACTION_DISCARD;
        break;
      }
      if (Upper(key.UnicodeChar) == Upper(second)) {
        Input->Action = BROWSER_ACTION_GOTO;
        break;
      }
    }
  } else if (status != BROWSER_STATUS_WARNING_IF || op == nullptr || OpField8(op, 4) == 0) {
    do DrawDialog(&key, u"", text, s[17], u"");
    while (key.UnicodeChar != u'\r');
  } else {
    WarningCountdown(text, OpField8(op, 4));
  }
  HeldFree(owned);
}

struct View {
  UINTN highlight;  // place in the item array
  UINTN top;
  UINTN skip;
};

// The first item of the date/time group of place i.
UINTN GroupFirst(UINTN i) { return i >= gEngine.ItemArray[i]->Field ? i - gEngine.ItemArray[i]->Field : i; }
UINTN GroupLast(UINTN i) {
  const ScreenItem* it = gEngine.ItemArray[i];
  const UINT8 op = it->Statement->OpCode[0];
  return op == EFI_IFR_DATE_OP || op == EFI_IFR_TIME_OP ? i + (2 - it->Field) : i;
}

UINTN LinesOf(UINTN i) { return gEngine.ItemArray[i]->Lines; }

BOOLEAN Selectable(UINTN i) { return IsSelectable(gEngine.ItemArray[i]); }

// Rows from the top of the view to the end of item i.
UINTN RowsTo(const View& v, UINTN i) {
  UINTN rows = 0;
  for (UINTN j = v.top; j <= i && j < gEngine.ItemCount; ++j) rows += LinesOf(j);
  return rows - v.skip;
}

// Scrolls so that the highlighted item ends inside the view.
VOID ViewFit(View* v) {
  const UINTN r = Rows();
  if (v->highlight < v->top) {
    v->top = GroupFirst(v->highlight);
    v->skip = 0;
    return;
  }
  if (RowsTo(*v, GroupLast(v->highlight)) <= r) return;
  // The highlight goes to the bottom of the page: the top is the first item from which it fits.
  const UINTN last = GroupLast(v->highlight);
  UINTN rows = LinesOf(last), top = last;
  while (top > v->top && rows + LinesOf(top - 1) <= r) rows += LinesOf(--top);
  v->top = GroupFirst(top) > v->highlight ? v->highlight : GroupFirst(top);
  v->skip = 0;
  // Rows left above it show the end of the item before, partly.
  if (v->top > 0 && rows < r && v->top == GroupFirst(top)) {
    const UINTN before = GroupFirst(v->top - 1);
    const UINTN lines = LinesOf(GroupLast(before));
    if (lines > r - rows) {
      v->top = before;
      v->skip = lines - (r - rows);
    }
  }
}


// The first item shown on the screen row of item i of the view (the top item on the first row,
// its skipped lines not counted).
UINTN RowOf(const View& v, UINTN i) {
  UINTN row = gEngine.Layout.MenuTop + 1;
  if (i <= v.top) return row;
  row += LinesOf(v.top) - v.skip;
  for (UINTN j = v.top + 1; j < i; ++j) row += LinesOf(j);
  return row;
}
UINTN SkipOf(const View& v, UINTN i) { return i == v.top ? v.skip : 0; }

// Walks from *item in a direction adding line counts: stops on the first selectable item
// (the distance walked before it); when the next item would end beyond the limit, stops there
// (or, with stopBefore, on the one before). -1 at the end of the list, on the last item visited.
INTN NextSelectable(BOOLEAN forward, UINTN* item, UINTN limit, BOOLEAN stopBefore) {
  UINTN i = *item, d = 0, prev = i;
  BOOLEAN hasPrev = FALSE;
  for (;;) {
    if (d + LinesOf(i) > limit) {
      *item = stopBefore && hasPrev ? prev : i;
      return INTN(d);
    }
    if (Selectable(i)) {
      *item = i;
      return INTN(d);
    }
    d += LinesOf(i);
    if (forward ? i + 1 >= gEngine.ItemCount : i == 0) {
      *item = i;
      return -1;
    }
    prev = i;
    hasPrev = TRUE;
    i = forward ? i + 1 : i - 1;
  }
}

// The item from which the given lines end just before item: walking back from the one before
// it; its skip is its lines beyond those needed. The first item (skip 0) when they run out.
UINTN PageTopFind(UINTN item, UINTN lines, UINTN* skip) {
  *skip = 0;
  if (lines == 0) return item;
  UINTN need = lines;
  for (UINTN i = item; i > 0;) {
    --i;
    if (LinesOf(i) >= need) {
      *skip = LinesOf(i) - need;
      return i;
    }
    need -= LinesOf(i);
  }
  return 0;
}

VOID GroupFirsts(View* v) {
  if (v->top != GroupFirst(v->top)) {
    v->top = GroupFirst(v->top);
    v->skip = 0;
  }
  v->highlight = GroupFirst(v->highlight);
}

VOID MoveUp(View* v) {
  const UINTN r = Rows();
  const UINTN h = GroupFirst(v->highlight);
  const UINTN oldRow = RowOf(*v, h);
  UINTN found = h;
  INTN d = -1;
  if (h > 0) {
    found = h - 1;
    d = NextSelectable(FALSE, &found, oldRow - (gEngine.Layout.MenuTop + 1), FALSE);
  }
  if (d < 0) {
    if (v->top == 0 && v->skip == 0) {
      // Wrap: the end of the list, the last selectable item highlighted.
      v->top = PageTopFind(gEngine.ItemCount - 1, r - 1, &v->skip);
      UINTN last = gEngine.ItemCount - 1;
      NextSelectable(FALSE, &last, r - 1, TRUE);
      v->highlight = last;
    } else {
      v->top = 0, v->skip = 0;
    }
    return;
  }
  const UINTN ud = UINTN(d);
  if (oldRow < gEngine.Layout.MenuTop + 1 + LinesOf(found) + ud) {
    v->top = found;
    v->skip = 0;
  }
  if (!Selectable(found) && Selectable(h) && ud + LinesOf(found) + 1 <= r) return;  // the highlight stays
  v->highlight = found;
}

VOID MoveDown(View* v) {
  const EngineLayout& l = gEngine.Layout;
  const UINTN r = Rows();
  for (UINTN guard = 0; guard <= gEngine.ItemCount; ++guard) {
    const UINTN g = GroupLast(v->highlight);
    const UINTN oldRow = RowOf(*v, g), oldLines = LinesOf(g), oldSkip = SkipOf(*v, g);
    UINTN found = g + 1;
    INTN d = -1;
    if (found < gEngine.ItemCount) {
      if (oldRow + oldLines - oldSkip <= l.MenuBottom - 1)
        d = NextSelectable(TRUE, &found, (l.MenuBottom - 1) - (oldRow + oldLines) + oldSkip, FALSE);
      else
        d = 0;  // the old item runs below the screen: the next one is next
    }
    if (d < 0) {
      v->top = 0, v->skip = 0;
      UINTN first = 0;
      NextSelectable(TRUE, &first, r - 1, TRUE);
      v->highlight = first;
      return;
    }
    const UINTN ud = UINTN(d);
    found = GroupLast(found);
    const UINTN lastRow = oldRow + oldLines - oldSkip + ud + LinesOf(found) - 1;
    const BOOLEAN fits = lastRow <= l.MenuBottom - 2;
    if (!fits) {
      // Scroll by the excess: the top's remaining lines first, then whole items.
      UINTN excess = lastRow - (l.MenuBottom - 2);
      while (excess > 0) {
        const UINTN remaining = LinesOf(v->top) - v->skip;
        if (remaining > excess) {
          v->skip += excess;
          excess = 0;
        } else {
          excess -= remaining;
          ++v->top;
          v->skip = 0;
        }
        if (v->top >= GroupFirst(found)) {
          v->top = GroupFirst(found);
          v->skip = 0;
          break;
        }
      }
    }
    if (!Selectable(found)) {
      if (fits) {  // a non-selectable item on screen: go on down from it
        v->highlight = found;
        continue;
      }
      if (Selectable(g) && ud + LinesOf(found) + 1 <= r) return;  // the highlight stays
    }
    v->highlight = found;
    return;
  }
}

VOID PageDown(View* v) {
  const EngineLayout& l = gEngine.Layout;
  const UINTN r = Rows();
  UINTN row = l.MenuTop + 1 - v->skip + LinesOf(v->top);
  UINTN i = v->top + 1;
  while (i < gEngine.ItemCount && row + LinesOf(i) <= l.MenuBottom - 1) row += LinesOf(i++);
  const BOOLEAN topOverflows = l.MenuTop + 1 - v->skip + LinesOf(v->top) > l.MenuBottom - 1;
  if (!topOverflows && i >= gEngine.ItemCount) {
    // The list ends on this page: the last selectable item, the view as it is.
    UINTN last = gEngine.ItemCount - 1;
    NextSelectable(FALSE, &last, row - (l.MenuTop + 1), TRUE);
    v->highlight = last;
    return;
  }
  if (topOverflows) {
    v->skip += r;
  } else {
    // The item cut by the bottom becomes the top, its visible lines scrolled off.
    v->top = i;
    v->skip = (l.MenuBottom - 1) - row;
    if (v->skip >= LinesOf(i)) v->skip = 0;
  }
  UINTN first = v->top;
  NextSelectable(TRUE, &first, r - 1, TRUE);
  v->highlight = first;
}

VOID PageUp(View* v) {
  const UINTN r = Rows();
  if (v->skip >= r) {
    v->skip -= r;
    v->highlight = v->top;
    return;
  }
  v->top = PageTopFind(v->top, r - v->skip, &v->skip);
  UINTN first = v->top;
  NextSelectable(TRUE, &first, r - 1, FALSE);
  v->highlight = first;
}

// Draws the menu from the view's top; the rows below the last item are blanked.
EFI_STATUS MenuPaint(PresenterForm* Form, const View& v) {
  const EngineLayout& l = gEngine.Layout;
  const BOOLEAN modal = (Form->Attribute & PRESENTER_FORM_MODAL) != 0;
  const UINTN indent = modal ? l.ModalIndent : 0;
  const UINTN left = l.Area.LeftColumn + indent, width = l.Area.RightColumn - l.HelpWidth - l.Area.LeftColumn;
  const UINTN arrow = l.Area.LeftColumn + l.PromptWidth + l.OptionWidth + 1;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  ClearRows(left, left + width - indent, l.MenuTop, l.MenuTop, 0x70);
  if (v.top != 0 || v.skip != 0) {
    out->SetAttribute(out, 0x7C);
    PrintCharAt(arrow, l.MenuTop, 0x2191);
  }
  UINTN row = l.MenuTop + 1, i = v.top;
  for (; i < gEngine.ItemCount && row <= l.MenuBottom - 2; ++i) {
    ScreenItem* it = gEngine.ItemArray[i];
    it->Row = row;
    it->PromptColumn = l.Area.LeftColumn + 3 + indent + (it->Nested ? 2 : 0);
    it->OptionColumn = l.Area.LeftColumn + 3 + l.PromptWidth + indent;
    const UINTN skip = i == v.top ? v.skip : 0;
    const BOOLEAN lit = i == v.highlight && Selectable(i);
    const EFI_STATUS st = ItemDraw(it, skip, l.MenuBottom - 2, lit);
    if (EFI_ERROR(st)) return st;
    row += it->Lines > skip ? it->Lines - skip : 0;
  }
  if (row <= l.MenuBottom - 1) ClearRows(left, left + width - indent, row, l.MenuBottom - 1, 0x70);
  if (i < gEngine.ItemCount || row > l.MenuBottom - 1) {
    out->SetAttribute(out, 0x7C);
    PrintCharAt(arrow, l.MenuBottom - 1, 0x2193);
  }
  return EFI_SUCCESS;
}

using Help = HelpPages;

VOID HelpFree(Help* h) {
  for (UINTN i = 0; i < h->count; ++i) PoolFree(h->lines[i]);
  if (h->lines) PoolFree(h->lines);
  *h = {};
}

// The page's first help line: page 0 holds R - D lines, middle pages R - U - D, the last R - U,
// with U and D the real heights of the "More" texts.
UINTN HelpPageStart(const Help& h, UINTN p) {
  const UINTN r = Rows();
  if (p == 0) return 0;
  return (r - h.down) + (p - 1) * (r - h.up - h.down);
}

VOID HelpLayout(Help* h, const CHAR16* text) {
  HelpFree(h);
  const UINTN width = gEngine.Layout.HelpWidth;
  const UINTN n = WrappedLineCount(text, width);
  h->lines = static_cast<CHAR16**>(PoolAllocateZeroed((n + 1) * sizeof(CHAR16*)));
  if (h->lines == nullptr) return;
  UINTN pos = 0, glyph = 1;
  while (h->count < n && NextWrappedLine(text, width, &pos, &glyph, &h->lines[h->count]) != 0) ++h->count;
  const UINTN r = Rows();
  h->pages = 1;
  if (h->count > r) {
    h->up = WrappedLineCount(gEngine.Strings[11], width);
    h->down = WrappedLineCount(gEngine.Strings[10], width);
    if (r > h->up + h->down) {
      h->pages = 2;
      while (HelpPageStart(*h, h->pages - 1) + (r - h->up) < h->count) ++h->pages;
    }
  }
}

VOID HelpDraw(const Help& h) {
  const EngineLayout& l = gEngine.Layout;
  const UINTN r = Rows(), column = l.Area.RightColumn - l.HelpWidth;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  UINTN row = l.MenuTop + 1;
  const BOOLEAN last = h.page + 1 >= h.pages;
  auto more = [&](const CHAR16* text, UINTN count) {
    UINTN pos = 0, glyph = 1;
    CHAR16* line = nullptr;
    for (UINTN i = 0; i < count && NextWrappedLine(text, l.HelpWidth, &pos, &glyph, &line) != 0; ++i) {
      out->SetAttribute(out, 0x71);
      PrintPaddedAt(column, row, u"", l.HelpWidth);
      out->SetAttribute(out, 0x7E);
      const UINTN cols = TextDisplaySize(line) / 2 - 1;
      PrintStringAt(l.Area.RightColumn - 2 - cols, row++, line);
      PoolFree(line);
    }
  };
  if (h.pages > 1 && h.page > 0) more(gEngine.Strings[11], h.up);
  UINTN first = h.pages > 1 ? HelpPageStart(h, h.page) : 0;
  const UINTN end = l.MenuTop + 1 + r - (h.pages > 1 && !last ? h.down : 0);
  out->SetAttribute(out, 0x71);
  for (UINTN i = first; row < end; ++row, ++i) PrintPaddedAt(column, row, i < h.count ? h.lines[i] : u"", l.HelpWidth);
  if (h.pages > 1 && !last) more(gEngine.Strings[10], h.down);
  out->SetCursorPosition(out, l.Area.RightColumn - 1, l.MenuBottom - 2);
}

CHAR16* HelpText(PresenterForm* Form, const View& v) {
  if (gEngine.ItemCount == 0) return static_cast<CHAR16*>(PoolDuplicate(sizeof(u""), u""));
  ScreenItem* it = gEngine.ItemArray[v.highlight];
  const UINT8* op = it->Statement->OpCode;
  const UINT16 help = OpField16(op, 4);
  const BOOLEAN failed = (op[0] == EFI_IFR_DATE_OP && it->Statement->Value.Value.date.Month == 0xFF) ||
                         (op[0] == EFI_IFR_TIME_OP && it->Statement->Value.Value.time.Hour == 0xFF);
  CHAR16* text = help != 0 && IsSelectable(it) ? StringFetch(Form->HiiHandle, help)
                                               : static_cast<CHAR16*>(PoolDuplicate(sizeof(u""), u""));
  if (failed && text != nullptr) {
    CHAR16* both = FormatAppend(text, u"%s", gEngine.Strings[49]);
    PoolFree(text);
    text = both;
  }
  return text;
}

// The hot key's question; TRUE when confirmed.
BOOLEAN HotKeyConfirm(UINT32 bits) {
  CHAR16** s = gEngine.Strings;
  const UINTN upper[5] = {29, 30, 32, 34, 36}, lower[5] = {29, 31, 33, 35, 37};
  CHAR16* q = static_cast<CHAR16*>(PoolDuplicate(sizeof(u""), u""));
  BOOLEAN firstDone = FALSE;
  for (UINTN i = 0; i < 5 && q != nullptr; ++i) {
    if ((bits & (1u << i)) == 0) continue;
    CHAR16* n = firstDone ? FormatAppend(q, u"%s%s", s[43], s[lower[i]]) : FormatAppend(q, u"%s", s[upper[i]]);
    PoolFree(q);
    q = n;
    firstDone = TRUE;
  }
  if (q == nullptr) return FALSE;
  CHAR16* n = FormatAppend(q, u"%s", s[44]);
  PoolFree(q);
  q = HoldText(n);
  EFI_INPUT_KEY key;
  BOOLEAN yes = FALSE;
  for (;;) {
    DrawDialog(&key, u"", q != nullptr ? q : u"?", s[38], u"");
    if (Upper(key.UnicodeChar) == Upper(s[39][0])) {
      yes = TRUE;
      break;
    }
    if (Upper(key.UnicodeChar) == Upper(s[40][0]) || key.ScanCode == SCAN_ESC) break;
  }
  HeldFree(q);
  return yes;
}

UINT16 QuestionIdOf(const UINT8* op) { return OpLength(op) > 12 ? OpField16(op, 6) : 0; }

BOOLEAN SameBytes(const UINT8* a, const UINT8* b) { return OpLength(a) == OpLength(b) && MemCompare(a, b, OpLength(a)) == 0; }

VOID MarkClear(StatementMark* m) {
  if (m->OpCopy) PoolFree(m->OpCopy);
  *m = {};
}

// Counted once per call, when the form is left.
VOID MarkSet(StatementMark* m, UINTN place) {
  MarkClear(m);
  const UINT8* op = gEngine.ItemArray[place]->Statement->OpCode;
  m->QuestionId = QuestionIdOf(op);
  if (m->QuestionId != 0) return;
  m->OpCopy = static_cast<UINT8*>(PoolDuplicate(OpLength(op), op));
  for (UINTN i = 0; i < place; ++i)
    if (gEngine.ItemArray[i]->Field == 0 && SameBytes(gEngine.ItemArray[i]->Statement->OpCode, op)) ++m->Occurrence;
}

// The first item matching the mark, or ItemCount.
UINTN MarkFind(const StatementMark& m) {
  UINTN seen = 0;
  for (UINTN i = 0; i < gEngine.ItemCount; ++i) {
    const ScreenItem* it = gEngine.ItemArray[i];
    if (it->Field != 0) continue;
    const UINT8* op = it->Statement->OpCode;
    if (m.QuestionId != 0) {
      if (QuestionIdOf(op) == m.QuestionId) return i;
    } else if (m.OpCopy != nullptr && SameBytes(op, m.OpCopy) && seen++ == m.Occurrence) {
      return i;
    }
  }
  return gEngine.ItemCount;
}

BOOLEAN MarkMatches(const StatementMark& m, const PresenterStatement* s) {
  if (m.QuestionId != 0) return QuestionIdOf(s->OpCode) == m.QuestionId;
  return m.OpCopy != nullptr && SameBytes(s->OpCode, m.OpCopy);
}

VOID HighlightRemember(PresenterForm* Form, const View& v) {
  HighlightMemory& m = gEngine.Memory;
  m.Handle = Form->HiiHandle;
  m.FormId = Form->FormId;
  if (gEngine.ItemCount == 0) {
    MarkClear(&m.Highlight);
    MarkClear(&m.Top);
    m.Field = m.Skip = 0;
    return;
  }
  MarkSet(&m.Highlight, GroupFirst(v.highlight));
  m.Field = gEngine.ItemArray[v.highlight]->Field;
  MarkSet(&m.Top, GroupFirst(v.top));
  m.Skip = v.skip;
}

VOID Leave(PresenterForm* Form, Help* help, const View& v) {
  HighlightRemember(Form, v);
  ConOut()->SetAttribute(ConOut(), 0x07);
  HelpFree(help);
  gEngine.LastHandle = Form->HiiHandle;
  gEngine.LastGuid = Form->FormSetGuid;
  gEngine.LastFormId = Form->FormId;
  ScreenItemsFree();
}

}  // namespace

VOID HelpPagesFree() { HelpFree(&gEngine.Help); }

EFI_STATUS EFIAPI PresentForm(PresenterForm* Form, PresenterInput* Input) {
  // The engine writes its answer into Input: a call without one cannot be answered.
  if (Form == nullptr || Input == nullptr) return EFI_INVALID_PARAMETER;
  gEngine.Form = Form;
  gEngine.Input = Input;
  if (Form->BrowserStatus != 0) {
    BrowserStatusShow(Form, Input);
    return EFI_SUCCESS;
  }
  EFI_STATUS st = ScreenLayoutSet(Form);
  if (EFI_ERROR(st)) return st;
  ScreenFrameDraw(Form);
  UINT16 entry = 0;
  ListInitHead(&gEngine.Items);
  for (ListLink* s = Form->StatementList.ForwardLink; s != &Form->StatementList; s = s->ForwardLink) {
    PresenterStatement* st2 = ListRecord<PresenterStatement>(s, offsetof(PresenterStatement, Link));
    if (st2->OpCode == nullptr || st2->OpCode[0] == EFI_IFR_GUID_OP) continue;
    ScreenItemsBuild(st2, &entry, FALSE);
    for (ListLink* n = st2->NestedList.ForwardLink; n != &st2->NestedList; n = n->ForwardLink)
      ScreenItemsBuild(ListRecord<PresenterStatement>(n, offsetof(PresenterStatement, Link)), &entry, TRUE);
  }
  if (gEngine.ItemCount != 0) {
    gEngine.ItemArray = static_cast<ScreenItem**>(PoolAllocate(gEngine.ItemCount * sizeof(ScreenItem*)));
    if (gEngine.ItemArray == nullptr) {
      ScreenItemsFree();
      return EFI_OUT_OF_RESOURCES;
    }
    UINTN i = 0;
    for (ListLink* l = gEngine.Items.ForwardLink; l != &gEngine.Items; l = l->ForwardLink)
      gEngine.ItemArray[i++] = ListRecord<ScreenItem>(l, offsetof(ScreenItem, Link));
  }

  // The first view: the remembered one for the same form, else the browser's statement, else
  // the first selectable item.
  const BOOLEAN same = gEngine.LastHandle == Form->HiiHandle &&
                       MemCompare(&gEngine.LastGuid, &Form->FormSetGuid, sizeof(EFI_GUID)) == 0;
  View v = {0, 0, 0};
  BOOLEAN placed = FALSE;
  for (UINTN i = 0; i < gEngine.ItemCount; ++i) ItemLineCountRefresh(gEngine.ItemArray[i]);
  // The highlight at the bottom of the page (or the top of a page it does not fit).
  auto placeAtBottom = [&](UINTN i) {
    const UINTN first = GroupFirst(i);
    v.highlight = first;
    v.skip = 0;
    v.top = LinesOf(GroupLast(i)) < Rows() ? PageTopFind(first, Rows() - LinesOf(GroupLast(i)), &v.skip) : first;
    if (v.top != GroupFirst(v.top)) v.top = GroupFirst(v.top), v.skip = 0;
  };
  const HighlightMemory& mem = gEngine.Memory;
  const BOOLEAN remembered = gEngine.ItemCount != 0 && mem.Handle == Form->HiiHandle && mem.FormId == Form->FormId;
  if (remembered && (gEngine.RefreshFired || (Form->HighlightedStatement != nullptr &&
                                              MarkMatches(mem.Highlight, Form->HighlightedStatement)))) {
    const UINTN h = MarkFind(mem.Highlight);
    if (h < gEngine.ItemCount) {
      v.highlight = h + (mem.Field <= 2 && h + mem.Field < gEngine.ItemCount &&
                         gEngine.ItemArray[h + mem.Field]->Statement == gEngine.ItemArray[h]->Statement ? mem.Field : 0);
      // The remembered top, while the highlight is still within R - 1 rows below it.
      const UINTN top = MarkFind(mem.Top);
      UINTN rows = 0;
      for (UINTN j = top; j < h && top < gEngine.ItemCount; ++j) rows += LinesOf(j);
      const UINTN skip = top < gEngine.ItemCount && mem.Skip < LinesOf(top) ? mem.Skip : 0;
      if (top <= h && rows - (rows >= skip ? skip : rows) <= Rows() - 1) {
        v.top = top;
        v.skip = skip;
      } else {
        const UINTN field = v.highlight;
        placeAtBottom(h);
        v.highlight = field;
      }
      placed = TRUE;
    }
  }
  for (UINTN i = 0; !placed && Form->HighlightedStatement != nullptr && i < gEngine.ItemCount; ++i)
    if (gEngine.ItemArray[i]->Statement == Form->HighlightedStatement) {
      placeAtBottom(i);
      placed = TRUE;
    }
  if (!placed && gEngine.ItemCount != 0) {
    UINTN first = 0;
    NextSelectable(TRUE, &first, Rows(), TRUE);
    v.highlight = first;
  }
  if (gEngine.ItemCount != 0) ViewFit(&v);
  gEngine.RefreshFired = FALSE;
  Input->SelectedStatement = gEngine.ItemCount != 0 ? gEngine.ItemArray[v.highlight]->Statement : nullptr;
  ConOut()->EnableCursor(ConOut(), FALSE);

  const EngineLayout& l = gEngine.Layout;
  const BOOLEAN modal = (Form->Attribute & PRESENTER_FORM_MODAL) != 0;
  if (!same) ClearRows(l.Area.LeftColumn, l.Area.RightColumn, l.MenuTop, l.MenuBottom - 1, 0x70);
  Help& help = gEngine.Help;
  HelpFree(&help);
  BOOLEAN repaintHelp = TRUE;
  for (;;) {
    st = MenuPaint(Form, v);
    if (EFI_ERROR(st)) {
      const BOOLEAN refreshed = gEngine.RefreshFired;
      Leave(Form, &help, v);
      return refreshed ? EFI_SUCCESS : st;
    }
    Input->SelectedStatement = gEngine.ItemCount != 0 ? gEngine.ItemArray[v.highlight]->Statement : nullptr;
    KeyHelpFooter(Form, Input->SelectedStatement, FALSE);
    if (!modal && repaintHelp) {
      CHAR16* text = HelpText(Form, v);
      HelpLayout(&help, text);
      if (text) PoolFree(text);
    }
    if (!modal) HelpDraw(help);
    repaintHelp = FALSE;
    // Read a key, or the refresh event.
    EFI_INPUT_KEY key = {};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = ConIn();
    for (;;) {
      st = in->ReadKeyStroke(in, &key);
      if (!EFI_ERROR(st)) break;
      if (st != EFI_NOT_READY) continue;
      // The refresh event first: when both are signalled the key stays queued for the next call.
      EFI_EVENT events[2] = {Form->FormRefreshEvent, in->WaitForKey};
      const BOOLEAN refreshing = Form->FormRefreshEvent != nullptr;
      UINTN index = 0;
      st = gEngine.BootServices->WaitForEvent(refreshing ? 2 : 1, refreshing ? events : events + 1, &index);
      if (EFI_ERROR(st)) {
        Input->Action = BROWSER_ACTION_FORM_EXIT;
        Leave(Form, &help, v);
        return EFI_SUCCESS;
      }
      if (refreshing && index == 0) {
        gEngine.RefreshFired = TRUE;
        Input->Action = BROWSER_ACTION_NONE;
        Leave(Form, &help, v);
        return EFI_SUCCESS;
      }
    }
    ScreenItem* it = gEngine.ItemCount != 0 ? gEngine.ItemArray[v.highlight] : nullptr;
    if ((key.UnicodeChar == u'D' || key.UnicodeChar == u'd') && help.pages > 1) {
      if (help.page + 1 < help.pages) ++help.page;
      continue;
    }
    if ((key.UnicodeChar == u'U' || key.UnicodeChar == u'u') && help.pages > 1) {
      if (help.page > 0) --help.page;
      continue;
    }
    UINT16 scan = key.ScanCode;
    if (key.UnicodeChar == u'^') scan = SCAN_UP;
    if (key.UnicodeChar == u'V' || key.UnicodeChar == u'v') scan = SCAN_DOWN;
    if (scan == SCAN_ESC) {
      if (modal) continue;
      if (l.Kind == 2) continue;
      Input->Action = BROWSER_ACTION_FORM_EXIT;
      Leave(Form, &help, v);
      return EFI_SUCCESS;
    }
    if (scan == SCAN_UP || scan == SCAN_DOWN || scan == SCAN_PAGE_UP || scan == SCAN_PAGE_DOWN) {
      if (gEngine.ItemCount == 0) continue;
      if (scan == SCAN_UP) MoveUp(&v);
      else if (scan == SCAN_DOWN) MoveDown(&v);
      else if (scan == SCAN_PAGE_UP) PageUp(&v);
      else PageDown(&v);
      GroupFirsts(&v);
      StatusMarkerShow(1, FALSE);
      repaintHelp = TRUE;
      continue;
    }
    if (scan == SCAN_LEFT || scan == SCAN_RIGHT) {
      // Only inside a date or time: the field moves, the month and year fields are its ends.
      if (it != nullptr && (it->Statement->OpCode[0] == EFI_IFR_DATE_OP || it->Statement->OpCode[0] == EFI_IFR_TIME_OP)) {
        if (scan == SCAN_LEFT && it->Field > 0) --v.highlight;
        if (scan == SCAN_RIGHT && it->Field < 2) ++v.highlight;
      }
      continue;
    }
    if (scan != SCAN_NULL && !modal) {
      PresenterHotKey* hot = nullptr;
      for (ListLink* k = Form->HotKeyList.ForwardLink; k != &Form->HotKeyList && hot == nullptr; k = k->ForwardLink) {
        PresenterHotKey* h = ListRecord<PresenterHotKey>(k, offsetof(PresenterHotKey, Link));
        if (h->Key != nullptr && h->Key->ScanCode == scan) hot = h;
      }
      if (hot == nullptr) continue;
      if ((hot->Action & 0x1F) != 0 && !HotKeyConfirm(hot->Action)) {
        ScreenFrameDraw(Form);
        ClearRows(l.Area.LeftColumn, l.Area.RightColumn, l.MenuTop, l.MenuBottom - 1, 0x70);
        repaintHelp = TRUE;
        continue;
      }
      Input->Action = hot->Action;
      if ((hot->Action & BROWSER_ACTION_DEFAULT) != 0) Input->DefaultId = UINT16(hot->DefaultId);
      Leave(Form, &help, v);
      return EFI_SUCCESS;
    }
    // '+'/'-' step a date, a time or a stepped number.
    if ((key.UnicodeChar == u'+' || key.UnicodeChar == u'-') && it != nullptr && !Locked(it)) {
      const UINT8 op = it->Statement->OpCode[0];
      const BOOLEAN stepped = op == EFI_IFR_NUMERIC_OP && NumericStep(it->Statement->OpCode) != 0;
      if (op != EFI_IFR_DATE_OP && op != EFI_IFR_TIME_OP && !stepped) continue;
      gEngine.EntryMode = key.UnicodeChar == u'+' ? 3 : 4;
      if (!EFI_ERROR(OptionText(it, TRUE, nullptr, FALSE))) {
        Leave(Form, &help, v);
        return EFI_SUCCESS;
      }
      repaintHelp = TRUE;
      continue;
    }
    // Enter (or space on a checkbox) on an item that may be changed.
    const BOOLEAN enter = key.UnicodeChar == u'\r';
    const BOOLEAN space = key.UnicodeChar == u' ' && it != nullptr && it->Statement->OpCode[0] == EFI_IFR_CHECKBOX_OP;
    if ((enter || space) && it != nullptr && !it->Grayed) {
      const UINT8 op = it->Statement->OpCode[0];
      if (op == EFI_IFR_TEXT_OP) continue;
      if (op == EFI_IFR_ACTION_OP || op == EFI_IFR_RESET_BUTTON_OP || op == EFI_IFR_REF_OP) {
        Leave(Form, &help, v);
        return EFI_SUCCESS;
      }
      // Read-only questions are shown, never edited.
      if (Locked(it)) continue;
      if (space && op != EFI_IFR_CHECKBOX_OP) continue;
      gEngine.EntryMode = 0;
      KeyHelpFooter(Form, it->Statement, TRUE);
      if (!EFI_ERROR(OptionText(it, TRUE, nullptr, FALSE))) {
        Leave(Form, &help, v);
        return EFI_SUCCESS;
      }
      // Cancelled or refused: the form stays, repainted.
      KeyHelpFooter(Form, it->Statement, FALSE);
      ScreenFrameDraw(Form);
      ClearRows(l.Area.LeftColumn, l.Area.RightColumn, l.MenuTop, l.MenuBottom - 1, 0x70);
      repaintHelp = TRUE;
    }
  }
}

VOID EFIAPI EndPresentation() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  out->SetAttribute(out, 0x07);
  out->ClearScreen(out);
  gEngine.FullRepaint = TRUE;
}

UINT32 EFIAPI PromptUnsavedChanges() {
  EFI_INPUT_KEY key;
  ConIn()->ReadKeyStroke(ConIn(), &key);
  CHAR16** k = gEngine.KeyHelp;
  for (;;) {
    DrawDialog(&key, k[15], k[18], k[19], k[15]);
    if (key.ScanCode == SCAN_ESC) return BROWSER_ACTION_NONE;
    if (Upper(key.UnicodeChar) == Upper(k[16][0])) return BROWSER_ACTION_SUBMIT;
    if (Upper(key.UnicodeChar) == Upper(k[17][0])) return BROWSER_ACTION_DISCARD;
  }
}

