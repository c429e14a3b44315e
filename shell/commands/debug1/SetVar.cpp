// setvar: one UEFI variable shown as hex bytes, or set from data items (a size pass, then a
// fill pass into one buffer); a lone "=" deletes it.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/base/Guid.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/Pool.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DevicePathFromText.h"

namespace {

// Shows, sets or deletes one UEFI variable. SetvarCommand parses, Setvar settles the GUID and
// name, and a name alone goes to Show, while further items go to Store. Store runs
// SetvarDataItemToBytes over the items twice: without a buffer to add up sizes, then into one
// buffer of that total. The converters therefore share a contract: Size goes in as capacity and
// comes out as the bytes needed, and EFI_BUFFER_TOO_SMALL answers a size question.
constexpr OptionTableEntry kOptions[] = {
    {u"-guid", OptionWithValue}, {u"-bs", OptionSwitch}, {u"-rt", OptionSwitch}, {u"-nv", OptionSwitch},
    {nullptr, OptionSwitch},
};

// Located on first use and kept between commands.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* gFromText = nullptr;

// A Count of 0 gives TRUE, which lets an empty item pass as zero hex pairs.
BOOLEAN AllHexDigitsN(const CHAR16* Text, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i)
    if (!IsHexDigitChar(Text[i])) return FALSE;
  return TRUE;
}

// Count bytes (or Count * 2 for UTF-16) delivered into Buffer when it holds them.
EFI_STATUS Deliver(const VOID* Bytes, UINTN Count, VOID* Buffer, UINTN* Size) {
  const UINTN given = *Size;
  *Size = Count;
  // A null Buffer is too small even for 0 bytes; the size pass in Store counts on this status for
  // empty items.
  if (Buffer == nullptr || given < Count) return EFI_BUFFER_TOO_SMALL;
  MemCopy(Buffer, Bytes, Count);
  return EFI_SUCCESS;
}

// Bytes come out in the order typed, so 0A1B gives 0A 1B. An odd number of digits is refused, as
// the last would have no partner.
EFI_STATUS HexPairs(const CHAR16* Digits, VOID* Buffer, UINTN* Size) {
  const UINTN n = WideLength(Digits);
  if (n % 2 != 0 || !AllHexDigitsN(Digits, n)) return EFI_INVALID_PARAMETER;
  const UINTN given = *Size;
  *Size = n / 2;
  if (Buffer == nullptr || given < n / 2) return EFI_BUFFER_TOO_SMALL;
  auto* out = static_cast<UINT8*>(Buffer);
  for (UINTN i = 0; i < n / 2; ++i) out[i] = UINT8(HexDigitValue(Digits[2 * i]) << 4 | HexDigitValue(Digits[2 * i + 1]));
  return EFI_SUCCESS;
}

// Keeps the low byte of each character, so U+0141 becomes 41, and adds no terminator. The extra
// byte in the allocation keeps it above zero for empty text.
EFI_STATUS Narrow(const CHAR16* Text, VOID* Buffer, UINTN* Size) {
  const UINTN n = WideLength(Text);
  auto* narrow = static_cast<UINT8*>(PoolAllocate(n + 1));
  if (narrow == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < n; ++i) narrow[i] = UINT8(Text[i]);
  EFI_STATUS s = Deliver(narrow, n, Buffer, Size);
  PoolFree(narrow);
  return s;
}

EFI_STATUS Number(const CHAR16* Digits, VOID* Buffer, UINTN* Size) {
  const UINTN n = WideLength(Digits);
  // 16 digits fill the 64-bit value; a longer number would lose its top digits in the shift below.
  if (n > 16 || !AllHexDigitsN(Digits, n)) return EFI_INVALID_PARAMETER;
  UINT64 value = 0;
  for (UINTN i = 0; i < n; ++i) value = value << 4 | HexDigitValue(Digits[i]);
  // The width follows the digits typed, not the value: 0x1 is one byte, but 0x0001 is two, 01 00.
  // 0x123 also takes two, stored low byte first as 23 01.
  const UINTN width = n == 0 ? 0 : n <= 2 ? 1 : n <= 4 ? 2 : n <= 8 ? 4 : 8;
  UINT8 bytes[8];
  for (UINTN i = 0; i < 8; ++i) bytes[i] = UINT8(value >> (8 * i));
  return Deliver(bytes, width, Buffer, Size);
}

EFI_STATUS DevicePath(const CHAR16* Text, VOID* Buffer, UINTN* Size) {
  if (gFromText == nullptr) gFromText = ProtocolFind<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
  EFI_DEVICE_PATH_PROTOCOL* path = gFromText != nullptr ? gFromText->ConvertTextToDevicePath(Text) : nullptr;
  if (path == nullptr) {
    DEBUG1_PRINT(STR_SETVAR_ERROR_DPFT, u"setvar");
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS s = Deliver(path, DevicePathSize(path), Buffer, Size);
  // The converted path is a pool allocation owned by the caller, and Deliver has copied what was
  // wanted.
  PoolFree(path);
  return s;
}

}  // namespace

BOOLEAN AllHexDigits(const CHAR16* Text) { return AllHexDigitsN(Text, WideLength(Text)); }

// The first matching prefix decides, and the letters are case-sensitive. None of H, S, L and P is
// a hex digit, so they never hide bare hex. Without a prefix, ABCD becomes the bytes AB CD, while
// ABC, being odd, becomes the text bytes 41 42 43.
EFI_STATUS SetvarDataItemToBytes(const CHAR16* Text, VOID* Buffer, UINTN* Size) {
  if (Text == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) return Number(Text + 2, Buffer, Size);
  if (Text[0] == u'H') return HexPairs(Text + 1, Buffer, Size);
  if (Text[0] == u'S') return Narrow(Text + 1, Buffer, Size);
  // The length leaves out the NUL, so LAB is stored as 41 00 42 00.
  if (Text[0] == u'L') return Deliver(Text + 1, WideLength(Text + 1) * sizeof(CHAR16), Buffer, Size);
  if (Text[0] == u'P') return DevicePath(Text + 1, Buffer, Size);
  if (Text[0] == u'-' && Text[1] == u'-') return DevicePath(Text + 2, Buffer, Size);
  if (WideLength(Text) % 2 == 0 && AllHexDigits(Text)) return HexPairs(Text, Buffer, Size);
  return Narrow(Text, Buffer, Size);
}

namespace {

SHELL_STATUS Show(const CHAR16* Name, const EFI_GUID* Guid) {
  UINT8* data = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  EFI_STATUS s = Debug1ReadVariable(Name, Guid, &attributes, &data, &size);
  if (s != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_SETVAR_ERROR_GET, u"setvar", Guid, Name);
    return SHELL_ACCESS_DENIED;
  }
  DEBUG1_PRINT(STR_SETVAR_PRINT, Guid, Name, UINT32(size));
  for (UINTN i = 0; i < size; ++i) PrintFormatted(-1, -1, u"%02x ", data[i]);
  PrintFormatted(-1, -1, u"\r\n");
  PoolFree(data);
  return SHELL_SUCCESS;
}

SHELL_STATUS Store(ParameterPackage* Package, const CHAR16* Name, const EFI_GUID* Guid) {
  UINT32 attributes = 0;
  UINT8* existing = nullptr;
  UINTN existingSize = 0;
  // Read for the attributes alone: UEFI refuses to rewrite a variable under different ones, so an
  // existing variable keeps its own and the switches are not consulted.
  EFI_STATUS s = Debug1ReadVariable(Name, Guid, &attributes, &existing, &existingSize);
  PoolFree(existing);
  if (s != EFI_SUCCESS) {
    // A new variable: the switches say how it may be reached.
    attributes = 0;
    if (ParamOptionPresent(Package, u"-bs")) attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    // UEFI requires boot service access wherever runtime access is set, so -rt brings both.
    if (ParamOptionPresent(Package, u"-rt")) attributes |= EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    if (ParamOptionPresent(Package, u"-nv")) attributes |= EFI_VARIABLE_NON_VOLATILE;
  }
  UINTN total = 0;
  // Index 1 is the name, so data starts at 2. This pass checks each item before SetVariable is
  // called, so a bad item leaves the variable as it was.
  for (UINTN i = 2; const CHAR16* item = ParamPositionalValue(Package, i); ++i) {
    if (item[0] != u'=') {
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"setvar", item);
      DEBUG1_PRINT(STR_SETVAR_ERROR_SET, u"setvar", Guid, Name);
      return SHELL_ACCESS_DENIED;
    }
    UINTN size = 0;
    s = SetvarDataItemToBytes(item + 1, nullptr, &size);
    if (s == EFI_BUFFER_TOO_SMALL) {  // the size question: no buffer given
      total += size;
      continue;
    }
    if (s == EFI_INVALID_PARAMETER) DEBUG1_PRINT(STR_GEN_PARAM_INV, u"setvar", item + 1);
    DEBUG1_PRINT(STR_SETVAR_ERROR_SET, u"setvar", Guid, Name);
    return SHELL_ACCESS_DENIED;
  }
  UINT8* buffer = nullptr;
  // A lone "=" converts to 0 bytes, so total stays 0 and buffer null; SetVariable with size 0 then
  // deletes the variable.
  if (total != 0) {
    buffer = static_cast<UINT8*>(PoolAllocateZeroed(total));
    if (buffer == nullptr) {
      // Without memory there is no data to give; calling SetVariable would hand it none.
      DEBUG1_PRINT(STR_GEN_OUT_MEM, u"setvar");
      return SHELL_OUT_OF_RESOURCES;
    }
    UINTN used = 0;
    for (UINTN i = 2; const CHAR16* item = ParamPositionalValue(Package, i); ++i) {
      // Offers the room that is left and gets back the bytes written: for =0x1234 =SAB the total
      // is 4, the first item takes 2 and the second is offered 2, giving 34 12 41 42.
      UINTN size = total - used;
      s = SetvarDataItemToBytes(item + 1, buffer + used, &size);
      // Items are converted anew in this pass, device paths included, so a result that no longer
      // fits its measured room stops the command before SetVariable.
      if (s != EFI_SUCCESS || size > total - used) {
        PoolFree(buffer);
        DEBUG1_PRINT(STR_SETVAR_ERROR_SET, u"setvar", Guid, Name);
        return SHELL_ACCESS_DENIED;
      }
      used += size;
    }
  }
  s = gImage.RuntimeServices->SetVariable(Name, Guid, attributes, total, buffer);
  PoolFree(buffer);
  if (s != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_SETVAR_ERROR_SET, u"setvar", Guid, Name);
    return SHELL_ACCESS_DENIED;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS Setvar(ParameterPackage* Package) {
  if (const CHAR16* repeated = Debug1RepeatedOption(Package)) {
    DEBUG1_PRINT(STR_VAR_DUP_FLAG, u"setvar", repeated);
    return SHELL_INVALID_PARAMETER;
  }
  const UINTN count = ParamPositionalCount(Package);
  if (count < 2) {
    DEBUG1_PRINT(STR_GEN_TOO_FEW, u"setvar");
    return SHELL_INVALID_PARAMETER;
  }
  EFI_GUID guid;
  if (!Debug1VariableGuid(u"setvar", Package, &guid)) return SHELL_INVALID_PARAMETER;
  const CHAR16* name = ParamPositionalValue(Package, 1);
  return count == 2 ? Show(name, &guid) : Store(Package, name, &guid);
}

}  // namespace

SHELL_STATUS SetvarCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  // On FALSE, the status that Debug1Parse left in result is returned as it is.
  if (!Debug1Parse(u"setvar", kOptions, FALSE, &package, &result)) return result;
  result = Setvar(package);
  ParameterPackageFree(package);
  return result;
}
