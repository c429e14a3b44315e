// mode: the text modes of the console output, or a switch to the one of a size.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/uefi/ImageContext.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Goes through the console's text modes by number, either to list their sizes or to find and set
// the one that has the requested size. ModeCommand chooses by the positional count, which includes
// the command name: 1 lists and 3 sets.
constexpr OptionTableEntry kOptions[] = {{nullptr, OptionSwitch}};

SHELL_STATUS ListModes(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out) {
  DEBUG1_PRINT(STR_MODE_LIST_HEAD);
  for (INT32 mode = 0; mode < Out->Mode->MaxMode; ++mode) {
    UINTN columns = 0, rows = 0;
    // Numbers below MaxMode can still be unsupported; a mode whose query fails is left out of the
    // list.
    if (Out->QueryMode(Out, UINTN(mode), &columns, &rows) != EFI_SUCCESS) continue;
    DEBUG1_PRINT(STR_MODE_LIST_ITEM, columns, rows, mode == Out->Mode->Mode ? u'*' : u' ');
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS SetModeOfSize(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out, const CHAR16* ColumnsText, const CHAR16* RowsText) {
  BOOLEAN bad = FALSE;
  const CHAR16* const texts[] = {ColumnsText, RowsText};
  // Both texts are checked before either is converted, so two bad arguments give two messages.
  for (const CHAR16* t : texts) {
    if (!IsNumericArgument(t, FALSE)) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"mode", t);
      bad = TRUE;
    }
  }
  if (!bad) {
    const UINTN columns = TextToUintn(ColumnsText), rows = TextToUintn(RowsText);
    for (INT32 mode = 0; mode < Out->Mode->MaxMode; ++mode) {
      UINTN c = 0, r = 0;
      // Both dimensions must be equal: a request for 80 by 25 does not settle for a mode of 80 by
      // 50.
      if (Out->QueryMode(Out, UINTN(mode), &c, &r) != EFI_SUCCESS || c != columns || r != rows) continue;
      if (Out->SetMode(Out, UINTN(mode)) == EFI_SUCCESS) return SHELL_SUCCESS;
      DEBUG1_PRINT(STR_MODE_SET_FAIL, u"mode");
      break;
    }
  }
  DEBUG1_PRINT(STR_MODE_NO_MATCH, u"mode");
  return SHELL_INVALID_PARAMETER;
}

}  // namespace

SHELL_STATUS ModeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"mode", kOptions, FALSE, &package, &result)) return result;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gImage.SystemTable->ConOut;
  switch (ParamPositionalCount(package)) {
    case 0:
    case 1: result = ListModes(out); break;
    // Columns without rows do not name a size.
    case 2:
      DEBUG1_PRINT(STR_GEN_TOO_FEW, u"mode");
      result = SHELL_INVALID_PARAMETER;
      break;
    case 3: result = SetModeOfSize(out, ParamPositionalValue(package, 1), ParamPositionalValue(package, 2)); break;
    default:
      DEBUG1_PRINT(STR_GEN_TOO_MANY, u"mode");
      result = SHELL_INVALID_PARAMETER;
      break;
  }
  ParameterPackageFree(package);
  return result;
}
