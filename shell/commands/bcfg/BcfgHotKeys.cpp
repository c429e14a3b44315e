// bcfg's hot keys: Key#### options made from -opt text.
#include "shell/commands/bcfg/BcfgShared.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/SimpleTextIn.h"

namespace bcfg {
namespace {

// Key#### numbers in use, from one walk over the store; FALSE when the store cannot be walked.
BOOLEAN UsedKeyNumbers(UINT8* Used) {
  UINTN capacity = 128 * sizeof(CHAR16);
  auto* name = static_cast<CHAR16*>(PoolAllocateZeroed(capacity));
  if (name == nullptr) return FALSE;
  // An empty name with a zero GUID starts the walk at the first variable. After that each call
  // takes the last name and GUID as its position, so neither may change between calls.
  EFI_GUID guid = {};
  BOOLEAN walked = FALSE;
  for (;;) {
    UINTN size = capacity;
    EFI_STATUS s = Rt()->GetNextVariableName(&size, name, &guid);
    // The call has put the size it needs into size. The resize must carry the old name over, since
    // the retry goes on from it.
    if (s == EFI_BUFFER_TOO_SMALL) {
      auto* larger = static_cast<CHAR16*>(PoolResize(capacity, size, name));
      if (larger == nullptr) break;
      name = larger;
      capacity = size;
      continue;
    }
    // Only the end of the store makes the bitmap complete. After another error walked stays FALSE,
    // because a number missing from a partial bitmap may still be in use.
    if (s == EFI_NOT_FOUND) walked = TRUE;
    if (s != EFI_SUCCESS) break;
    if (MemCompare(&guid, &EFI_GLOBAL_VARIABLE, sizeof(guid)) != 0) continue;
    INT32 number = OptionNumberOfName(name, u"Key");
    if (number >= 0) BitMark(Used, static_cast<UINTN>(number));
  }
  PoolFree(name);
  return walked;
}

// Stores the lowest unused number: with Key0000 and Key0002 present that is 1. After a failed walk
// it asks VariableExists for one name after another instead of using the partial bitmap.
BOOLEAN FreeKeyNumber(UINT16* Number) {
  auto* used = static_cast<UINT8*>(PoolAllocateZeroed(kNumberSpace / 8));
  if (used == nullptr) return FALSE;
  BOOLEAN walked = UsedKeyNumbers(used);
  BOOLEAN found = FALSE;
  for (UINTN n = 0; n < kNumberSpace && !found; ++n) {
    if (walked) {
      found = !BitSet(used, n);
    } else {
      CHAR16 name[24];
      OptionName(name, u"Key", n);
      found = !VariableExists(name);
    }
    if (found) *Number = static_cast<UINT16>(n);
  }
  PoolFree(used);
  return found;
}

}  // namespace

SHELL_STATUS OptHotKey(UINT16 OptionNumber, const CHAR16* Text) {
  const CHAR16* p = Text;
  UINT64 keyData = 0;
  if (!OptNumber(&p, 0xFFFFFFFFull, FALSE, &keyData)) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, Text);
    return SHELL_INVALID_PARAMETER;
  }
  // The count sits in the top two bits: 0x80000000 >> 30 is 2. The 32-bit limit above keeps it at
  // 3 or less, and KeyOptionMaxKeys must not be smaller than that.
  UINTN keyCount = static_cast<UINTN>(keyData >> 30);
  EFI_INPUT_KEY keys[KeyOptionMaxKeys] = {};
  for (UINTN k = 0; k < keyCount; ++k) {
    p = SkipBlanks(p);
    const CHAR16* keyText = p;
    UINT64 scan = 0, character = 0;
    // Only the character may end the text; a scan code must have its partner after it. The comma
    // expression skips the blanks before the cursor's address is passed on.
    if (!OptNumber(&p, 0xFFFF, FALSE, &scan) || !OptNumber((p = SkipBlanks(p), &p), 0xFFFF, TRUE, &character)) {
      BCFG_PRINT(STR_BCFG_INVALID, kName, keyText);
      return SHELL_INVALID_PARAMETER;
    }
    keys[k].ScanCode = static_cast<UINT16>(scan);
    keys[k].UnicodeChar = static_cast<CHAR16>(character);
  }
  // Keys beyond the count KeyData gives would be dropped without a word.
  p = SkipBlanks(p);
  if (*p != 0) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, p);
    return SHELL_INVALID_PARAMETER;
  }
  CHAR16 bootName[24];
  OptionName(bootName, u"Boot", OptionNumber);
  UINT32 crc = 0;
  VOID* boot = nullptr;
  UINTN bootSize = 0;
  if (VariableReadPool(bootName, &EFI_GLOBAL_VARIABLE, &boot, &bootSize) == EFI_SUCCESS &&
      Bs()->CalculateCrc32(boot, bootSize, &crc) != EFI_SUCCESS)
    crc = 0;
  PoolFree(boot);
  UINT16 keyNumber = 0;
  if (!FreeKeyNumber(&keyNumber)) {
    BCFG_PRINT(STR_BCFG_NO_FREE_KEY, kName);
    return SHELL_INVALID_PARAMETER;
  }
  UINTN size = KeyOptionHeaderSize + keyCount * sizeof(EFI_INPUT_KEY);
  auto* record = static_cast<UINT8*>(PoolAllocateZeroed(size));
  if (record == nullptr) {
    BCFG_PRINT(STR_BCFG_NO_MEM, kName);
    return SHELL_OUT_OF_RESOURCES;
  }
  auto keyData32 = static_cast<UINT32>(keyData);
  // The record is packed, so the fields are copied to byte offsets: KeyData at 0, the CRC at 4,
  // the option number at 8, then the keys.
  MemCopy(record, &keyData32, 4);
  MemCopy(record + 4, &crc, 4);
  MemCopy(record + 8, &OptionNumber, 2);
  MemCopy(record + KeyOptionHeaderSize, keys, keyCount * sizeof(EFI_INPUT_KEY));
  CHAR16 keyName[24];
  OptionName(keyName, u"Key", keyNumber);
  EFI_STATUS s = WriteVariable(keyName, size, record);
  PoolFree(record);
  if (s != EFI_SUCCESS) {
    BCFG_PRINT(STR_BCFG_SET_FAILED, kName, keyName);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

}  // namespace bcfg
