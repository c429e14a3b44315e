// sermode: the attributes of the serial ports, shown or changed.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/SerialIo.h"

namespace {

// Lists serial ports or changes the settings of one. SermodeCommand parses the arguments and hands
// the package to SermodeRun, which chooses by the number of positionals: SermodeShowPorts for all
// ports or one, SetPort for a full set of values. Both fetch the serial handles afresh and compare
// them with the handle behind the typed number. The package is freed only after SermodeRun has
// finished with the texts it holds.
constexpr OptionTableEntry kOptions[] = {{nullptr, OptionSwitch}};

const CHAR16* StopBitsText(UINT32 Code) {
  switch (Code) {
    case DefaultStopBits: return u"Default";
    case OneStopBit: return u"1";
    case OneFiveStopBits: return u"1.5";
    case TwoStopBits: return u"2";
    default: return u"Unknown";
  }
}

}  // namespace

// HandleNumber counts only when OneHandle is TRUE. A failed search for handles gives
// SHELL_INVALID_PARAMETER; a port that is absent or does not yield its interface gives
// SHELL_NOT_FOUND.
SHELL_STATUS SermodeShowPorts(BOOLEAN OneHandle, UINT64 HandleNumber) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_SERIAL_IO_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_SERMODE_NO_FOUND, u"sermode");
    return SHELL_INVALID_PARAMETER;
  }
  const EFI_HANDLE wanted = OneHandle ? NumberToHandle(HandleNumber) : nullptr;
  BOOLEAN printed = FALSE;
  SHELL_STATUS result = SHELL_SUCCESS;
  for (UINTN i = 0; i < count; ++i) {
    if (OneHandle && handles[i] != wanted) continue;
    EFI_SERIAL_IO_PROTOCOL* io = nullptr;
    // One port that fails here ends the whole listing; rows already printed stay, and the break
    // still reaches the PoolFree below.
    if (bs->HandleProtocol(handles[i], &EFI_SERIAL_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&io)) != EFI_SUCCESS) {
      DEBUG1_PRINT(STR_SERMODE_NO_FOUND, u"sermode");
      result = SHELL_NOT_FOUND;
      break;
    }
    const SERIAL_IO_MODE* m = io->Mode;
    // The parity enum runs from DefaultParity, 0, to SpaceParity, 5, and so indexes the letters
    // directly: EvenParity, 2, shows E. The range check keeps a larger value from reading past the
    // string.
    const CHAR16 parity = m->Parity <= SpaceParity ? u"DNEOMS"[m->Parity] : u'U';
    DEBUG1_PRINT(STR_SERMODE_DISPLAY, HandleToNumber(handles[i]), UINT32(reinterpret_cast<UINTN>(handles[i])),
                 m->BaudRate, parity, m->DataBits, StopBitsText(m->StopBits));
    printed = TRUE;
    if (OneHandle) break;
  }
  PoolFree(handles);
  // A failure inside the loop has already printed its message, so this one is left for a wanted
  // handle that is not among the serial ports, or an empty list.
  if (result == SHELL_SUCCESS && (!printed && (OneHandle || count == 0))) {
    DEBUG1_PRINT(STR_SERMODE_NOT_FOUND, u"sermode");
    result = SHELL_NOT_FOUND;
  }
  return result;
}

namespace {

// Searches only handles that carry serial I/O, so a number belonging to another kind of handle
// ends as a bad handle with the initial result, SHELL_INVALID_PARAMETER.
SHELL_STATUS SetPort(UINT64 Number, UINT64 Baud, EFI_PARITY_TYPE Parity, UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_SERIAL_IO_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_SERMODE_NO_FOUND, u"sermode");
    return SHELL_INVALID_PARAMETER;
  }
  const EFI_HANDLE wanted = NumberToHandle(Number);
  SHELL_STATUS result = SHELL_INVALID_PARAMETER;
  BOOLEAN found = FALSE;
  for (UINTN i = 0; i < count && !found; ++i) {
    EFI_SERIAL_IO_PROTOCOL* io = nullptr;
    if (handles[i] != wanted ||
        bs->HandleProtocol(handles[i], &EFI_SERIAL_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&io)) != EFI_SUCCESS)
      continue;
    // Set before the change is tried, so a refused change prints its own error without the
    // bad-handle message; it also ends the loop.
    found = TRUE;
    // SetAttributes takes all settings at once, so the FIFO depth and timeout, which the command
    // does not offer, are passed back from the current mode.
    const EFI_STATUS s =
        io->SetAttributes(io, Baud, io->Mode->ReceiveFifoDepth, io->Mode->Timeout, Parity, DataBits, StopBits);
    if (s == EFI_SUCCESS) {
      DEBUG1_PRINT(STR_SERMODE_SET_HANDLE, HandleToNumber(handles[i]));
      result = SHELL_SUCCESS;
    } else if (s == EFI_INVALID_PARAMETER) {
      DEBUG1_PRINT(STR_SERMODE_SET_UNSUPPORTED, u"sermode", Number);
      result = SHELL_UNSUPPORTED;
    } else if (s == EFI_DEVICE_ERROR) {
      DEBUG1_PRINT(STR_SERMODE_SET_DEV_ERROR, u"sermode", Number);
      result = SHELL_ACCESS_DENIED;
    } else {
      DEBUG1_PRINT(STR_SERMODE_SET_FAIL, u"sermode", Number);
      result = SHELL_ACCESS_DENIED;
    }
  }
  PoolFree(handles);
  if (!found) DEBUG1_PRINT(STR_SERMODE_BAD_HANDLE, u"sermode", Number);
  return result;
}

SHELL_STATUS SermodeRun(ParameterPackage* Package) {
  const UINTN positionals = ParamPositionalCount(Package);
  // Arguments start at index 1, so a count of 2 is a handle alone and 6 is a handle with baud
  // rate, parity, data bits and stop bits. Nothing between is accepted.
  if (positionals >= 3 && positionals <= 5) {
    DEBUG1_PRINT(STR_GEN_TOO_FEW, u"sermode");
    return SHELL_INVALID_PARAMETER;
  }
  if (positionals > 6) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"sermode");
    return SHELL_INVALID_PARAMETER;
  }
  if (positionals <= 1) return SermodeShowPorts(FALSE, 0);
  const CHAR16* handleText = ParamPositionalValue(Package, 1);
  UINT64 number = 0;
  if (ParseNumberString(handleText, &number, TRUE, FALSE) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_GEN_PARAM_INV, u"sermode", handleText);
    return SHELL_INVALID_PARAMETER;
  }
  if (positionals == 2) return SermodeShowPorts(TRUE, number);
  // The count is exactly 6 from here on, so indexes 2 to 5 all exist.
  const UINT64 baud = TextToUintn(ParamPositionalValue(Package, 2));
  const CHAR16* parityText = ParamPositionalValue(Package, 3);
  const CHAR16* dataText = ParamPositionalValue(Package, 4);
  const CHAR16* stopText = ParamPositionalValue(Package, 5);
  BOOLEAN bad = FALSE;
  EFI_PARITY_TYPE parity = DefaultParity;
  // A parity text that is not one character long is only noted, so the data and stop bits are
  // still checked before the command gives up.
  if (parityText[0] == 0 || parityText[1] != 0) {
    DEBUG1_PRINT(STR_GEN_PARAM_INV, u"sermode", parityText);
    bad = TRUE;
  } else {
    static constexpr CHAR16 kLetters[] = u"DNEOMS";
    UINTN i = 0;
    // Lower case is folded by subtracting 0x20. The position in kLetters then is the enum value: e
    // becomes E, index 2, EvenParity.
    const CHAR16 c = parityText[0] >= u'a' && parityText[0] <= u'z' ? CHAR16(parityText[0] - 0x20) : parityText[0];
    while (kLetters[i] != 0 && kLetters[i] != c) ++i;
    if (kLetters[i] == 0) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"sermode", parityText);
      return SHELL_INVALID_PARAMETER;
    }
    parity = static_cast<EFI_PARITY_TYPE>(i);
  }
  const UINTN data = TextToUintn(dataText);
  if (data != 4 && data != 7 && data != 8) {
    DEBUG1_PRINT(STR_GEN_PARAM_INV, u"sermode", dataText);
    return SHELL_INVALID_PARAMETER;
  }
  const UINTN stop = TextToUintn(stopText);
  EFI_STOP_BITS_TYPE stopBits;
  switch (stop) {
    case 0: stopBits = DefaultStopBits; break;
    case 1: stopBits = OneStopBit; break;
    case 2: stopBits = TwoStopBits; break;
    // One and a half stop bits are typed as 15, without the point.
    case 15: stopBits = OneFiveStopBits; break;
    default:
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"sermode", stopText);
      return SHELL_INVALID_PARAMETER;
  }
  if (bad) return SHELL_INVALID_PARAMETER;
  return SetPort(number, baud, parity, UINT8(data), stopBits);
}

}  // namespace

SHELL_STATUS SermodeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kOptions, &package, &problem, TRUE, FALSE);
  if (s != EFI_SUCCESS) {
    if (s == EFI_VOLUME_CORRUPTED && problem != nullptr)
      DEBUG1_PRINT(STR_GEN_PROBLEM, u"sermode", problem);
    else
      DEBUG1_PRINT(STR_SERMODE_BAD_HANDLE, u"sermode", UINT64(0));
    PoolFree(problem);
    ParameterPackageFree(package);
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS result = SermodeRun(package);
  ParameterPackageFree(package);
  return result;
}
