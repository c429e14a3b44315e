// bcfg's edits: dump, add, rm, mv, mod and -opt over the option variables and their order.
#include "shell/commands/bcfg/BcfgShared.h"
#include "shell/core/CoreServices.h"
#include "shell/core/library/Typed.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace bcfg {
namespace {

// ---- Handles ----

// A controller has a managing driver, a parent or a child.
BOOLEAN HandleIsController(EFI_HANDLE Handle) {
  // Two passes decide this. The first reads the opens recorded on Handle itself, which show a
  // managing driver or a child. The second searches the other handles for an open made on Handle's
  // behalf, and runs only when the first found nothing. HandlePathForAdd and HandlePathForModify
  // use the answer to tell devices from driver images.
  BOOLEAN controller = FALSE;
  EFI_GUID** protocols = nullptr;
  UINTN protocolCount = 0;
  if (Bs()->ProtocolsPerHandle(Handle, &protocols, &protocolCount) == EFI_SUCCESS) {
    for (UINTN p = 0; p < protocolCount && !controller; ++p) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
      UINTN infoCount = 0;
      // A protocol whose open records cannot be read is passed over and counts neither for nor
      // against Handle.
      if (Bs()->OpenProtocolInformation(Handle, protocols[p], &info, &infoCount) != EFI_SUCCESS) continue;
      for (UINTN i = 0; i < infoCount; ++i)
        if ((info[i].Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) != 0)
          controller = TRUE;
      PoolFree(info);
    }
    // The second pass reuses protocols and protocolCount, so this list has to be released before
    // they are overwritten.
    PoolFree(protocols);
  }
  if (controller) return TRUE;
  // A child: some parent's protocol is opened on its behalf.
  EFI_HANDLE* handles = nullptr;
  UINTN handleCount = 0;
  // A failure here gives the same answer as finding no parent: not a controller.
  if (Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &handleCount, &handles) != EFI_SUCCESS) return FALSE;
  for (UINTN h = 0; h < handleCount && !controller; ++h) {
    if (Bs()->ProtocolsPerHandle(handles[h], &protocols, &protocolCount) != EFI_SUCCESS) continue;
    for (UINTN p = 0; p < protocolCount && !controller; ++p) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
      UINTN infoCount = 0;
      if (Bs()->OpenProtocolInformation(handles[h], protocols[p], &info, &infoCount) != EFI_SUCCESS) continue;
      // In a child open, ControllerHandle names the child while handles[h] is the parent, so a
      // match shows that Handle has a parent.
      for (UINTN i = 0; i < infoCount; ++i)
        if ((info[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && info[i].ControllerHandle == Handle)
          controller = TRUE;
      PoolFree(info);
    }
    PoolFree(protocols);
  }
  PoolFree(handles);
  return controller;
}

}  // namespace
}  // namespace bcfg

using namespace bcfg;

// The image's device followed by its file path: where a driver option loads the image from.
EFI_STATUS DriverImageDevicePath(EFI_HANDLE Image, EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
  *DevicePath = nullptr;
  // Two protocols supply the parts: the loaded image gives the file path and the handle of its
  // device, and that handle gives the device path to put in front. If either open fails, its
  // status is returned and *DevicePath stays null.
  ShellOpenedProtocol<EFI_LOADED_IMAGE_PROTOCOL> loaded(Image, gImage.ImageHandle);
  if (loaded.Status() != EFI_SUCCESS) return loaded.Status();
  ShellOpenedProtocol<EFI_DEVICE_PATH_PROTOCOL> device(loaded->DeviceHandle, gImage.ImageHandle);
  if (device.Status() != EFI_SUCCESS) return device.Status();
  *DevicePath = DevicePathAppend(device.Get(), loaded->FilePath);
  return *DevicePath != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
namespace bcfg {
namespace {

// ---- Device paths from files ----

// The device path of the one file FileName names; SHELL_SUCCESS with a new pool path.
SHELL_STATUS FileDevicePath(const CHAR16* FileName, BOOLEAN FromPartition, EFI_DEVICE_PATH_PROTOCOL** Path) {
  *Path = nullptr;
  // FileName may match several files, so the lookup yields a list, which is freed on the failure
  // path as well as at the end.
  EFI_SHELL_FILE_INFO* list = nullptr;
  if (FileListOpen(FileName, EFI_FILE_MODE_READ, &list) != EFI_SUCCESS || list == nullptr ||
      ListIsEmpty(&list->Link)) {
    BCFG_PRINT(STR_BCFG_CANNOT_OPEN, kName, FileName);
    FileListFree(&list);
    return SHELL_INVALID_PARAMETER;
  }
  // list is the head of a ring and the first match is the entry after it. ListRecord gets from the
  // embedded Link field back to the record that holds it.
  auto* first = ListRecord<EFI_SHELL_FILE_INFO>(list->Link.ForwardLink, offsetof(EFI_SHELL_FILE_INFO, Link));
  SHELL_STATUS result = SHELL_SUCCESS;
  // With exactly one match, the entry after the first is the head again. Two or more matches are
  // refused, because the option is built from a single path.
  if (first->Link.ForwardLink != &list->Link) {
    BCFG_PRINT(STR_BCFG_MULTIPLE_FILES, kName, FileName);
    result = SHELL_INVALID_PARAMETER;
  } else if (EFI_ERROR(first->Status)) {
    BCFG_PRINT(STR_BCFG_FILE_OPEN_FAILED, kName, FileName);
    result = SHELL_INVALID_PARAMETER;
  } else {
    // Without FromPartition, full itself goes to the caller, who frees it. With FromPartition the
    // caller gets a copy of the tail and full is freed here, since a pointer into the middle of a
    // pool buffer could not be freed later.
    EFI_DEVICE_PATH_PROTOCOL* full = gShellLib.Shell->GetDevicePathFromFilePath(first->FullName);
    if (full == nullptr) {
      BCFG_PRINT(STR_BCFG_NO_DEVPATH_FOR_FILE, kName, first->FullName);
      result = SHELL_UNSUPPORTED;
    } else if (!FromPartition) {
      *Path = full;
    } else {
      const EFI_DEVICE_PATH_PROTOCOL* node = full;
      // The walk moves by each node's two length bytes, low byte first: 0x04 and 0x01 give 0x104,
      // or 260 bytes. The end node is tested before the type, so the walk stops there when no node
      // of type 4, subtype 1 turns up.
      while (!DevicePathIsEnd(node) && !(node->Type == 4 && node->SubType == 1))
        node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) +
                                                                 (node->Length[0] | (node->Length[1] << 8)));
      if (!DevicePathIsEnd(node)) *Path = DevicePathDuplicate(node);
      // A path without the wanted node and a failed copy both leave *Path null and give the same
      // result.
      if (*Path == nullptr) result = SHELL_INVALID_PARAMETER;
      PoolFree(full);
    }
  }
  FileListFree(&list);
  return result;
}

// ---- Variables ----

// The whole of a file in a new pool buffer (an empty file gives one zero byte, *Size 0).
EFI_STATUS ReadWholeFile(const CHAR16* Name, VOID** Data, UINTN* Size) {
  *Data = nullptr;
  *Size = 0;
  SHELL_FILE_HANDLE file = nullptr;
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Name, &file, EFI_FILE_MODE_READ);
  if (s != EFI_SUCCESS) return s;
  UINT64 size = 0;
  // From here on s carries the first failure. Each later step runs only while s is EFI_SUCCESS, so
  // one place at the end can release the buffer and close the file.
  s = CmdFileSize(file, &size);
  if (s == EFI_SUCCESS && size > 0xFFFFFFFFull) s = EFI_BAD_BUFFER_SIZE;
  if (s == EFI_SUCCESS) {
    *Data = PoolAllocateZeroed(static_cast<UINTN>(size) + 1);
    if (*Data == nullptr) s = EFI_OUT_OF_RESOURCES;
  }
  UINTN read = static_cast<UINTN>(size);
  if (s == EFI_SUCCESS && read != 0) s = CmdFileRead(file, &read, *Data);
  // A short read becomes an error, so that OptFile does not store part of a file as option data.
  if (s == EFI_SUCCESS && read != size) s = EFI_DEVICE_ERROR;
  if (s == EFI_SUCCESS) {
    *Size = read;
  } else {
    PoolFree(*Data);
    *Data = nullptr;
  }
  CmdFileClose(&file);
  return s;
}
}  // namespace

// The call offers a buffer of size zero, so a variable that exists normally answers
// EFI_BUFFER_TOO_SMALL. Any status but EFI_NOT_FOUND counts as existing, which makes
// FreeOptionNumber skip a number in doubt rather than hand it out for overwriting.
BOOLEAN VariableExists(const CHAR16* Name) {
  UINTN size = 0;
  return Rt()->GetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr) != EFI_NOT_FOUND;
}

// ---- dump ----

SHELL_STATUS Dump(const BcfgOperation& Op, UINTN Count, BOOLEAN Verbose) {
  if (Count == 0) {
    BCFG_PRINT(STR_BCFG_NO_OPTIONS);
    return SHELL_SUCCESS;
  }
  // One bad option does not end the listing. It is named and noted here, the loop goes on, and the
  // command then returns SHELL_INVALID_PARAMETER although the other options were printed.
  BOOLEAN failed = FALSE;
  for (UINTN i = 0; i < Count; ++i) {
    CHAR16 name[24];
    OptionName(name, Prefix(Op), Op.Order[i]);
    VOID* data = nullptr;
    UINTN size = 0;
    if (VariableReadPool(name, &EFI_GLOBAL_VARIABLE, &data, &size) != EFI_SUCCESS) {
      BCFG_PRINT(STR_BCFG_READ_FAILED, kName, name);
      failed = TRUE;
      continue;
    }
    LoadOptionView view = {};
    if (!LoadOptionParse(data, size, &view)) {
      // A record another writer left broken: named, never read past its end.
      BCFG_PRINT(STR_BCFG_CORRUPT, kName, name);
      failed = TRUE;
      PoolFree(data);
      continue;
    }
    CHAR16* pathText = view.FilePathList == nullptr ? nullptr : DevicePathToTextString(view.FilePathList, TRUE, FALSE);
    BCFG_PRINT(STR_BCFG_OPTION, static_cast<UINT32>(i), name, view.Description, pathText,
               static_cast<UINT32>(view.OptionalDataSize != 0 ? u'Y' : u'N'));
    // The hex dump needs both -v and optional data; without -v the Y or N in the line above is the
    // only sign of that data.
    if (Verbose && view.OptionalDataSize != 0) PrintHexDump(2, 0, view.OptionalDataSize, view.OptionalData);
    PoolFree(pathText);
    PoolFree(data);
  }
  return failed ? SHELL_INVALID_PARAMETER : SHELL_SUCCESS;
}

// ---- add, addp, addh ----

SHELL_STATUS HandlePathForAdd(const BcfgOperation& Op, EFI_DEVICE_PATH_PROTOCOL** Path) {
  // A boot option needs a controller that has a device path. A driver option needs the reverse, a
  // handle that is no controller and has no device path of its own, which is then read as a loaded
  // image. On success *Path is new pool memory that Add frees.
  EFI_HANDLE handle = NumberToHandle(Op.HandleIndex);
  if (handle == nullptr) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, u"Handle Number");
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN controller = HandleIsController(handle);
  EFI_DEVICE_PATH_PROTOCOL* own = HandleDevicePath(handle);
  if (Op.Target == TargetBoot) {
    if (!controller || own == nullptr) {
      BCFG_PRINT(STR_BCFG_NO_DEVICE_PATH, kName, static_cast<UINT32>(Op.HandleIndex));
      return SHELL_INVALID_PARAMETER;
    }
    *Path = DevicePathDuplicate(own);
    return *Path == nullptr ? SHELL_OUT_OF_RESOURCES : SHELL_SUCCESS;
  }
  if (controller || own != nullptr) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, u"Handle Number");
    return SHELL_INVALID_PARAMETER;
  }
  return DriverImageDevicePath(handle, Path) == EFI_SUCCESS ? SHELL_SUCCESS : SHELL_NOT_FOUND;
}

// The smallest number neither listed in the order nor held by an option variable: an option
// that the order leaves out still belongs to someone.
BOOLEAN FreeOptionNumber(const BcfgOperation& Op, UINTN Count, UINT16* Number) {
  // One bit stands for each number, and the order is marked first, so listed numbers need no
  // variable lookup. With an order of 0, 1, 3 and an unlisted option 2 in the store, the bits rule
  // out 0, 1 and 3, VariableExists rules out 2, and the result is 4.
  auto* used = static_cast<UINT8*>(PoolAllocateZeroed(kNumberSpace / 8));
  if (used == nullptr) return FALSE;
  for (UINTN i = 0; i < Count; ++i) BitMark(used, Op.Order[i]);
  BOOLEAN found = FALSE;
  // The bound leaves 0xFFFF out, so the highest number handed out is 0xFFFE.
  for (UINTN n = 0; n < 0xFFFF && !found; ++n) {
    if (BitSet(used, n)) continue;
    CHAR16 name[24];
    OptionName(name, Prefix(Op), n);
    if (VariableExists(name)) continue;
    *Number = static_cast<UINT16>(n);
    found = TRUE;
  }
  PoolFree(used);
  return found;
}

// Two numbers are at work: Op.Number1 is the place in the order, while number is the new option's
// own and decides its variable name. The option is stored before the order that names it, so a
// failed option write leaves the order untouched.
SHELL_STATUS Add(BcfgOperation& Op, UINTN Count) {
  // The copy belongs to Op, like a description read from the command line, and BcfgCommand frees
  // it.
  if (Op.Description == nullptr) Op.Description = WideDuplicate(u"");
  if (Op.Description == nullptr) return SHELL_OUT_OF_RESOURCES;
  if ((Op.Type != TypeAddh && Op.FileName == nullptr) || (Op.Type == TypeAddh && Op.HandleIndex == 0))
    return SHELL_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  SHELL_STATUS result = Op.Type == TypeAddh ? HandlePathForAdd(Op, &path)
                                            : FileDevicePath(Op.FileName, Op.Type == TypeAddp, &path);
  if (result != SHELL_SUCCESS) return result;
  UINT16 number = 0;
  if (!FreeOptionNumber(Op, Count, &number)) {
    BCFG_PRINT(STR_BCFG_NO_FREE_INDEX, kName);
    PoolFree(path);
    return SHELL_INVALID_PARAMETER;
  }
  BCFG_PRINT(STR_BCFG_TARGET, static_cast<UINT32>(number));
  CHAR16 name[24];
  OptionName(name, Prefix(Op), number);
  UINTN recordSize = 0;
  // The new option is marked active and starts without optional data, which -opt can add later.
  // The record is built from path, so path is released only after this call.
  VOID* record = LoadOptionBuild(LoadOptionActive, Op.Description, path, DevicePathSize(path), nullptr, 0, &recordSize);
  PoolFree(path);
  if (record == nullptr) return SHELL_OUT_OF_RESOURCES;
  EFI_STATUS s = WriteVariable(name, recordSize, record);
  PoolFree(record);
  if (s != EFI_SUCCESS) {
    BCFG_PRINT(STR_BCFG_SET_FAILED, kName, name);
    return SHELL_INVALID_PARAMETER;
  }
  // Keeping position at or below Count stops Count - position from wrapping in the second copy
  // below.
  UINTN position = Op.Number1 > Count ? Count : Op.Number1;
  auto* order = static_cast<UINT16*>(PoolAllocateZeroed((Count + 1) * sizeof(UINT16)));
  if (order == nullptr) return SHELL_OUT_OF_RESOURCES;
  // The old order is copied in two parts around the new entry. With an order of 4, 7, 9, position
  // 1 and number 2, the first copy takes 4, then 2 is set, then 7 and 9 follow, giving 4, 2, 7, 9
  // in 8 bytes.
  MemCopy(order, Op.Order, position * sizeof(UINT16));
  order[position] = number;
  MemCopy(order + position + 1, Op.Order + position, (Count - position) * sizeof(UINT16));
  s = WriteVariable(OrderName(Op), (Count + 1) * sizeof(UINT16), order);
  PoolFree(order);
  if (s != EFI_SUCCESS) {
    BCFG_PRINT(STR_BCFG_WRITE_FAILED, kName, OrderName(Op));
    return SHELL_INVALID_PARAMETER;
  }
  CHAR16 line[64];
  // The position is printed in hexadecimal, the base in which the grammar reads indexes, so it can
  // be typed back to rm, mv or mod.
  FormatWide(line, sizeof(line), u"bcfg: Add %s as %x\n", name, position);
  gImage.SystemTable->ConOut->OutputString(gImage.SystemTable->ConOut, line);
  return SHELL_SUCCESS;
}

// ---- rm, mv ----

// The new order is built and stored before the option goes, so a failure at any step leaves
// an order that names only options that exist.
SHELL_STATUS Remove(const BcfgOperation& Op, UINTN Count) {
  CHAR16 name[24];
  // IndexWord has checked that Op.Number1 is below Count. Count is therefore at least 1, and
  // neither Count - 1 nor Count - Op.Number1 - 1 can wrap.
  OptionName(name, Prefix(Op), Op.Order[Op.Number1]);
  auto* order = static_cast<UINT16*>(PoolAllocateZeroed(Count * sizeof(UINT16)));
  if (order == nullptr) {
    BCFG_PRINT(STR_BCFG_ALLOC_FAILED, kName);
    return SHELL_OUT_OF_RESOURCES;
  }
  // The entry is dropped by copying what lies before and after it: 4, 7, 9 with index 1 takes one
  // entry, then one more, and leaves 4, 9 in 4 bytes.
  MemCopy(order, Op.Order, Op.Number1 * sizeof(UINT16));
  MemCopy(order + Op.Number1, Op.Order + Op.Number1 + 1, (Count - Op.Number1 - 1) * sizeof(UINT16));
  EFI_STATUS s = WriteVariable(OrderName(Op), (Count - 1) * sizeof(UINT16), order);
  PoolFree(order);
  if (s != EFI_SUCCESS) {
    BCFG_PRINT(STR_BCFG_WRITE_FAILED, kName, OrderName(Op));
    return SHELL_INVALID_PARAMETER;
  }
  // Writing a variable with size 0 deletes it.
  s = WriteVariable(name, 0, nullptr);
  // Already gone: dropping the order entry was all there was to do.
  if (s != EFI_SUCCESS && s != EFI_NOT_FOUND) {
    // The option stays, so it goes back into the order where it was.
    WriteVariable(OrderName(Op), Count * sizeof(UINT16), Op.Order);
    BCFG_PRINT(STR_BCFG_WRITE_FAILED, kName, name);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

// The rotation works on a copy, so Op.Order keeps the stored order. The options themselves are not
// touched, only their sequence.
SHELL_STATUS Move(const BcfgOperation& Op, UINTN Count) {
  auto* order = static_cast<UINT16*>(PoolDuplicate(Count * sizeof(UINT16), Op.Order));
  if (order == nullptr) return SHELL_OUT_OF_RESOURCES;
  UINT16 moving = order[Op.Number1];
  // The entries between the two places shift by one towards the gap, and the moved entry fills the
  // place left over. From 5, 6, 7, 8, moving 0 to 2 gives 6, 7, 5, 8, and moving 3 to 1 gives 5,
  // 8, 6, 7. Each direction starts at the gap so that no entry is overwritten before it is copied.
  if (Op.Number1 < Op.Number2) {
    for (UINTN i = Op.Number1; i < Op.Number2; ++i) order[i] = order[i + 1];
  } else {
    for (UINTN i = Op.Number1; i > Op.Number2; --i) order[i] = order[i - 1];
  }
  order[Op.Number2] = moving;
  EFI_STATUS s = WriteVariable(OrderName(Op), Count * sizeof(UINT16), order);
  PoolFree(order);
  if (s != EFI_SUCCESS) {
    BCFG_PRINT(STR_BCFG_WRITE_FAILED, kName, OrderName(Op));
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

// ---- mod, modf, modp, modh ----

SHELL_STATUS HandlePathForModify(const BcfgOperation& Op, EFI_DEVICE_PATH_PROTOCOL** Path) {
  EFI_HANDLE handle = NumberToHandle(Op.HandleIndex);
  if (handle == nullptr) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, u"Handle Number");
    return SHELL_INVALID_PARAMETER;
  }
  // The controller test matters only for a driver target; for a boot target the device path alone
  // decides.
  BOOLEAN controller = HandleIsController(handle);
  EFI_DEVICE_PATH_PROTOCOL* own = HandleDevicePath(handle);
  if (Op.Target == TargetBoot) {
    // The new option needs a path to boot from: a controller without one is refused too.
    if (own == nullptr) {
      BCFG_PRINT(STR_BCFG_INVALID, kName, u"Handle should point to controller.");
      return SHELL_INVALID_PARAMETER;
    }
    *Path = DevicePathDuplicate(own);
    return *Path == nullptr ? SHELL_OUT_OF_RESOURCES : SHELL_SUCCESS;
  }
  if (controller || own != nullptr) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, u"Handle should point to driver image.");
    return SHELL_INVALID_PARAMETER;
  }
  return DriverImageDevicePath(handle, Path) == EFI_SUCCESS ? SHELL_SUCCESS : SHELL_NOT_FOUND;
}

// One part of the option is replaced, the description for mod and the path for the other three,
// while attributes and optional data are carried over from the old record. The option keeps its
// number and its place, so the order is not written.
SHELL_STATUS BcfgModify(const BcfgOperation& Op, UINTN Count) {
  if ((Op.Type == TypeMod && Op.Description == nullptr) ||
      ((Op.Type == TypeModf || Op.Type == TypeModp) && Op.FileName == nullptr) ||
      (Op.Type == TypeModh && Op.HandleIndex == 0) || Op.Number1 >= Count)
    return SHELL_INVALID_PARAMETER;
  // The new path is found before the option is read, so a bad file or handle ends the command
  // early. For TypeMod it stays null and the old path list is used.
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (Op.Type == TypeModh)
    result = HandlePathForModify(Op, &path);
  else if (Op.Type != TypeMod)
    result = FileDevicePath(Op.FileName, Op.Type == TypeModp, &path);
  if (result != SHELL_SUCCESS) return result;
  CHAR16 name[24];
  OptionName(name, Prefix(Op), Op.Order[Op.Number1]);
  VOID* data = nullptr;
  UINTN size = 0;
  LoadOptionView view = {};
  if (!LoadOptionNameValid(name) || VariableReadPool(name, &EFI_GLOBAL_VARIABLE, &data, &size) != EFI_SUCCESS ||
      !LoadOptionParse(data, size, &view)) {
    BCFG_PRINT(STR_BCFG_NO_OPTIONS);
    PoolFree(data);
    PoolFree(path);
    return SHELL_NOT_FOUND;
  }
  UINTN recordSize = 0;
  // The old record in data has to last until the new one is built, because the parts kept come
  // from its parsed view.
  VOID* record = Op.Type == TypeMod
                     ? LoadOptionBuild(view.Attributes, Op.Description, view.FilePathList, view.FilePathListLength,
                                       view.OptionalData, view.OptionalDataSize, &recordSize)
                     : LoadOptionBuild(view.Attributes, view.Description, path, DevicePathSize(path), view.OptionalData,
                                       view.OptionalDataSize, &recordSize);
  PoolFree(path);
  PoolFree(data);
  if (record == nullptr) return SHELL_OUT_OF_RESOURCES;
  EFI_STATUS s = WriteVariable(name, recordSize, record);
  PoolFree(record);
  if (s != EFI_SUCCESS) {
    BCFG_PRINT(STR_BCFG_SET_FAILED, kName, name);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

// ---- -opt ----

BOOLEAN IsBlank(CHAR16 c) { return c == u' ' || c == u'\t'; }
// The terminator is not a blank, so the loop stops at the end of the text.
const CHAR16* SkipBlanks(const CHAR16* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// A decimal number, or hexadecimal after "0x", ending at a blank (or, when EndAllowed, at the end).
BOOLEAN OptNumber(const CHAR16** Cursor, UINT64 Limit, BOOLEAN EndAllowed, UINT64* Value) {
  // Parsing runs on a local pointer; *Cursor and *Value change only on success.
  const CHAR16* p = *Cursor;
  UINT64 radix = 10;
  if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
    radix = 16;
    p += 2;
  }
  UINT64 v = 0;
  const CHAR16* digits = p;
  for (; *p != 0 && !IsBlank(*p); ++p) {
    UINT64 d = 0;
    if (*p >= u'0' && *p <= u'9')
      d = static_cast<UINT64>(*p - u'0');
    else if (radix == 16 && IsHexDigitChar(*p))
      d = HexDigitValue(*p);
    else
      return FALSE;
    // For "0x1F" v goes from 1 to 1 * 16 + 15 = 31. Testing the limit after each digit keeps v
    // small before the next multiplication; with Opt's limit of 0xFFFF it cannot overflow.
    v = v * radix + d;
    if (v > Limit) return FALSE;
  }
  // The first test refuses text without digits, such as a bare "0x". The second refuses a number
  // with nothing behind it when the caller expects more words.
  if (p == digits || (*p == 0 && !EndAllowed)) return FALSE;
  *Value = v;
  *Cursor = p;
  return TRUE;
}

// OptionNumber is the option's own number, already looked up in the order. The new record is the
// old one up to the end of its fixed part, followed by Data, so earlier optional data is replaced
// and not extended. A DataSize of 0 removes it.
SHELL_STATUS OptData(const BcfgOperation& Op, UINT16 OptionNumber, const VOID* Data, UINTN DataSize) {
  CHAR16 name[24];
  OptionName(name, Prefix(Op), OptionNumber);
  VOID* option = nullptr;
  UINTN size = 0;
  LoadOptionView view = {};
  SHELL_STATUS result = SHELL_INVALID_PARAMETER;
  // The old record's fixed part is kept only once it is known to be whole.
  if (VariableReadPool(name, &EFI_GLOBAL_VARIABLE, &option, &size) == EFI_SUCCESS &&
      LoadOptionParse(option, size, &view)) {
    // With a fixed part of 60 bytes and 10 bytes of data the record takes 70, whatever the old
    // optional data measured.
    UINTN newSize = view.FixedSize + DataSize;
    auto* record = static_cast<UINT8*>(PoolAllocate(newSize));
    if (record == nullptr) {
      BCFG_PRINT(STR_BCFG_NO_MEM, kName);
      PoolFree(option);
      return SHELL_OUT_OF_RESOURCES;
    }
    MemCopy(record, option, view.FixedSize);
    if (DataSize != 0) MemCopy(record + view.FixedSize, Data, DataSize);
    if (WriteVariable(name, newSize, record) == EFI_SUCCESS) result = SHELL_SUCCESS;
    PoolFree(record);
  }
  PoolFree(option);
  if (result != SHELL_SUCCESS) BCFG_PRINT(STR_BCFG_SET_FAILED, kName, name);
  return result;
}

// The file's bytes become the optional data unchanged. An empty file arrives with size 0, so
// OptData then clears the optional data.
SHELL_STATUS OptFile(const BcfgOperation& Op, UINT16 OptionNumber, const CHAR16* FileName) {
  VOID* data = nullptr;
  UINTN size = 0;
  EFI_STATUS s = ReadWholeFile(FileName, &data, &size);
  if (s == EFI_OUT_OF_RESOURCES) {
    BCFG_PRINT(STR_BCFG_NO_MEM, kName);
    return SHELL_OUT_OF_RESOURCES;
  }
  if (s != EFI_SUCCESS) {
    CHAR16 name[24];
    OptionName(name, Prefix(Op), OptionNumber);
    BCFG_PRINT(STR_BCFG_SET_FAILED, kName, name);
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS result = OptData(Op, OptionNumber, data, size);
  PoolFree(data);
  return result;
}

// The text after -opt is an index followed by one of three things: a quoted string, a single file
// name, or several words describing a hot key. Op.OptData is not null or empty here, as Run has
// checked.
SHELL_STATUS Opt(const BcfgOperation& Op, UINTN Count) {
  const CHAR16* p = SkipBlanks(Op.OptData);
  UINT64 index = 0;
  // This index is decimal unless it starts with "0x", unlike the hexadecimal index of rm, mv and
  // mod: "10" means entry 10 here and entry 16 there.
  if (!OptNumber(&p, 0xFFFF, FALSE, &index) || index >= Count) {
    BCFG_PRINT(STR_BCFG_INVALID, kName, u"Option Index");
    return SHELL_INVALID_PARAMETER;
  }
  // The index is a place in the order; what the helpers need is the option number stored at that
  // place.
  UINT16 number = Op.Order[index];
  p = SkipBlanks(p);
  if (*p == u'"') {
    const CHAR16* open = p + 1;
    const CHAR16* close = open;
    while (*close != 0 && *close != u'"') ++close;
    // The closing quote must be the last character, so blanks or words after it are refused.
    if (*close != u'"' || close[1] != 0) {
      BCFG_PRINT(STR_BCFG_INVALID, kName, p);
      return SHELL_INVALID_PARAMETER;
    }
    UINTN length = static_cast<UINTN>(close - open);
    auto* text = static_cast<CHAR16*>(PoolAllocateZeroed((length + 1) * sizeof(CHAR16)));
    if (text == nullptr) {
      BCFG_PRINT(STR_BCFG_NO_MEM, kName);
      return SHELL_OUT_OF_RESOURCES;
    }
    MemCopy(text, open, length * sizeof(CHAR16));
    // Quoted text that names a file stands for the file's content; otherwise the text itself is
    // stored with its terminator. "abc" has length 3 and is stored as 4 characters, or 8 bytes.
    SHELL_STATUS result = length != 0 && PathIsFile(text) == EFI_SUCCESS
                              ? OptFile(Op, number, text)
                              : OptData(Op, number, text, (length + 1) * sizeof(CHAR16));
    PoolFree(text);
    return result;
  }
  const CHAR16* q = p;
  while (*q != 0 && !IsBlank(*q)) ++q;
  // Nothing but blanks after the first word means a file name; a second word means a hot key.
  if (*SkipBlanks(q) == 0) {
    if (*p == 0 || PathIsFile(p) != EFI_SUCCESS) {
      BCFG_PRINT(STR_BCFG_FILE_NOT_FOUND, kName, p);
      return SHELL_INVALID_PARAMETER;
    }
    return OptFile(Op, number, p);
  }
  // Hot keys are accepted for boot options only, so this test comes after the two forms that both
  // targets share.
  if (Op.Target != TargetBoot) {
    BCFG_PRINT(STR_BCFG_BOOT_ONLY, kName);
    return SHELL_INVALID_PARAMETER;
  }
  return OptHotKey(number, p);
}

}  // namespace bcfg
