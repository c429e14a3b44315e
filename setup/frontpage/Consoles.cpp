// Connecting devices and consoles.
#include "setup/frontpage/Consoles.h"

#include "support/base/Memory.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Pi/DxeServices.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Brings up devices along UEFI device paths and keeps the system table's console fields in step
// with the console variables. ConnectConsoleVariable splits a variable into instances and sends
// USB short forms to ConnectUsbShortForm and the others through ConnectInstance to
// ConnectDevicePath; an instance of the second kind that fails is cut out of the stored variable.
// BringUpConsoles connects first, then lets UpdateConsoleHandle look for handles, since a console
// protocol appears only once its driver runs. ConnectEverything wraps that around passes over the
// whole handle database. An index into this array selects the variable throughout, and positions 0
// to 2 decide the attributes used when writing back.
const CHAR16* const ConsoleVariableNames[6] = {u"ConIn", u"ConOut", u"ErrOut", u"ConInDev", u"ConOutDev", u"ErrOutDev"};

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// A missing services table and a dispatcher with nothing to start both come back as errors. The
// loops in ConnectDevicePath and ConnectEverything depend on that error to end.
EFI_STATUS DriverDispatch() {
  VOID* table = nullptr;
  if (EFI_ERROR(SystemConfigTableFind(&DXE_SERVICES_TABLE_GUID, &table))) return EFI_NOT_FOUND;
  auto* dxe = static_cast<DXE_SERVICES*>(table);
  return dxe->Dispatch != nullptr ? dxe->Dispatch() : EFI_NOT_FOUND;
}

// Boot services offer no call to read the level, so it is raised to the highest, which is legal
// from any level, and restored at once; RaiseTPL returns the old one.
EFI_TPL CurrentTpl() {
  EFI_TPL tpl = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  Bs()->RestoreTPL(tpl);
  return tpl;
}

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT8 Type, UINT8 SubType) {
  return Node != nullptr && Node->Type == Type && Node->SubType == SubType;
}

// The length is little-endian, includes the four header bytes and is put together bytewise because
// nodes are packed without alignment: 0x0C, 0x00 gives 12.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  // A length below the header size ends the walk; a length of zero would otherwise return the same
  // node forever.
  if (DevicePathIsEnd(Node) || NodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + NodeLength(Node));
}

// The node where a graphics output's path leaves its controller: an ACPI address node, or a
// controller node right before one. NULL when the path has neither.
const EFI_DEVICE_PATH_PROTOCOL* GraphicsCut(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL* n = Path; n != nullptr && !DevicePathIsEnd(n); n = NextNode(n)) {
    if (IsNode(n, ACPI_DEVICE_PATH, ACPI_ADR_DP)) return n;
    // With the controller node in front, the cut must come before both, so the lookahead catches
    // the pair before the loop reaches the address node.
    if (IsNode(n, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP) && IsNode(NextNode(n), ACPI_DEVICE_PATH, ACPI_ADR_DP))
      return n;
  }
  return nullptr;
}

// A graphics instance is connected only as far as its controller, because the output's own handle
// may not exist until the driver runs. For a 12-byte root node and a 6-byte PCI node followed by
// an address node, head is 18 and the shortened copy takes 22 bytes with its end node. The result
// tells whether the controller was reached; that of the recursive connect is dropped.
EFI_STATUS ConnectInstance(const EFI_DEVICE_PATH_PROTOCOL* Instance) {
  const EFI_DEVICE_PATH_PROTOCOL* cut = GraphicsCut(Instance);
  if (cut == nullptr) return ConnectDevicePath(Instance, nullptr);
  UINTN head = static_cast<UINTN>(reinterpret_cast<const UINT8*>(cut) - reinterpret_cast<const UINT8*>(Instance));
  auto* controller = static_cast<UINT8*>(PoolAllocate(head + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (controller == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(controller, Instance, head);
  DevicePathEndSet(controller + head);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = ConnectDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(controller), &handle);
  // The controller's driver makes every output it has.
  if (!EFI_ERROR(status)) Bs()->ConnectController(handle, nullptr, nullptr, TRUE);
  PoolFree(controller);
  return status;
}

// Works from the stored value, not the caller's copy, so that several removals during one walk add
// up instead of bringing back instances removed earlier.
VOID RemoveConsoleInstance(UINTN Index, const EFI_DEVICE_PATH_PROTOCOL* Instance) {
  VOID* value = nullptr;
  if (EFI_ERROR(GlobalVariableReadPool(ConsoleVariableNames[Index], &value, nullptr))) return;
  EFI_DEVICE_PATH_PROTOCOL* kept =
      DevicePathRemoveInstance(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(value), Instance);
  // Firmware refuses to rewrite an existing variable with different attributes, so these must
  // match the ones it was created with: 7 for the first three names, 6 for the Dev ones.
  UINT32 attributes = Index < 3 ? EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS
                                : EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // Nothing left: the variable goes.
  gImage.RuntimeServices->SetVariable(ConsoleVariableNames[Index], &EFI_GLOBAL_VARIABLE, kept != nullptr ? attributes : 0,
                                      kept != nullptr ? DevicePathSize(kept) : 0, kept);
  PoolFree(kept);
  PoolFree(value);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* DevicePathRemoveInstance(const EFI_DEVICE_PATH_PROTOCOL* Multi,
                                                   const EFI_DEVICE_PATH_PROTOCOL* Single) {
  // Equal instances only: one that merely begins like Single is another device.
  UINTN singleSize = DevicePathSize(Single);
  EFI_DEVICE_PATH_PROTOCOL* result = nullptr;
  auto* cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Multi);
  while (cursor != nullptr) {
    UINTN size = 0;
    EFI_DEVICE_PATH_PROTOCOL* instance = DevicePathNextInstance(&cursor, &size);
    if (instance == nullptr) break;
    UINTN instanceSize = DevicePathSize(instance);
    if (instanceSize != singleSize || MemCompare(instance, Single, singleSize) != 0) {
      EFI_DEVICE_PATH_PROTOCOL* longer = DevicePathAppendInstance(result, instance);
      // The append builds a new path, so the shorter list from the round before is released here.
      PoolFree(result);
      result = longer;
    }
    PoolFree(instance);
  }
  return result;
}

// Each round finds the deepest existing handle on the path and connects it towards the rest, which
// may create a deeper handle for the next round. It ends when the path is used up, on an error, or
// when the same handle comes back and the dispatcher cannot help. After a successful dispatch that
// same handle is connected again, since a new driver may now bind to it.
EFI_STATUS ConnectDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, EFI_HANDLE* Handle) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL tpl = CurrentTpl();
  EFI_HANDLE previous = nullptr;
  for (;;) {
    // LocateDevicePath moves this pointer past the matched nodes, so each round must start again
    // from the full path.
    auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePath);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = Bs()->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &handle);
    if (EFI_ERROR(status)) return status;
    if (handle == previous) {
      // No deeper handle appeared: only a driver not yet started can make one.
      if (tpl != TPL_APPLICATION) return EFI_NOT_FOUND;
      status = DriverDispatch();
      if (EFI_ERROR(status)) return status;
    }
    previous = handle;
    status = Bs()->ConnectController(handle, nullptr, remaining, FALSE);
    // No driver for this handle is not a failure yet; the next round notices the lack of progress
    // and turns to the dispatcher.
    if (status == EFI_NOT_FOUND) status = EFI_SUCCESS;
    // Stored before the error check, so a caller can see how far the connection got even when it
    // fails.
    if (Handle != nullptr) *Handle = handle;
    if (EFI_ERROR(status)) return status;
    if (DevicePathIsEnd(remaining)) return EFI_SUCCESS;
  }
}

EFI_STATUS ConnectUsbShortForm(const EFI_DEVICE_PATH_PROTOCOL* ShortForm) {
  if (!IsNode(ShortForm, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) &&
      !IsNode(ShortForm, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP))
    return EFI_INVALID_PARAMETER;
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(Bs()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles)))
    return EFI_NOT_FOUND;
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    if (EFI_ERROR(HandleProtocol(handles[i], &pci))) continue;
    UINT8 classCode[3] = {};
    // Offset 9 of PCI configuration space holds interface, subclass and base class in that order;
    // an xHCI controller reads 30 03 0C. The interface byte is not compared, so USB host
    // controllers of different kinds match.
    if (EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint8, 9, 3, classCode))) continue;
    if (classCode[2] != 0x0C || classCode[1] != 0x03) continue;
    // One controller that accepts the short form is enough for success. That does not prove a
    // matching device is plugged in.
    if (!EFI_ERROR(Bs()->ConnectController(handles[i], nullptr, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(ShortForm), FALSE)))
      result = EFI_SUCCESS;
  }
  Bs()->FreePool(handles);
  return result;
}

// A missing variable gives EFI_UNSUPPORTED, which differs from EFI_NOT_FOUND for one whose
// instances all failed. The walk uses a private copy of the value, so RemoveConsoleInstance may
// rewrite the variable meanwhile.
EFI_STATUS ConnectConsoleVariable(UINTN Index) {
  if (Index >= 6) return EFI_INVALID_PARAMETER;
  VOID* value = nullptr;
  if (EFI_ERROR(GlobalVariableReadPool(ConsoleVariableNames[Index], &value, nullptr))) return EFI_UNSUPPORTED;
  BOOLEAN connected = FALSE;
  auto* cursor = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(value);
  while (cursor != nullptr) {
    UINTN size = 0;
    EFI_DEVICE_PATH_PROTOCOL* instance = DevicePathNextInstance(&cursor, &size);
    if (instance == nullptr) break;
    if (IsNode(instance, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
        IsNode(instance, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) {
      // A short form describes a device without its location, so a failure now does not remove it
      // from the variable.
      if (!EFI_ERROR(ConnectUsbShortForm(instance))) connected = TRUE;
    } else if (!EFI_ERROR(ConnectInstance(instance))) {
      connected = TRUE;
    } else {
      RemoveConsoleInstance(Index, instance);
    }
    PoolFree(instance);
  }
  PoolFree(value);
  return connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Leaves the fields alone while the current handle still carries the same interface. Otherwise the
// first instance, in variable order, that leads to a handle with the protocol wins. TRUE means the
// system table was modified and its CRC is stale.
BOOLEAN UpdateConsoleHandle(EFI_HANDLE* HandleField, VOID** InterfaceField, const CHAR16* VariableName,
                            const EFI_GUID* ProtocolGuid) {
  if (*HandleField != nullptr) {
    VOID* current = nullptr;
    if (!EFI_ERROR(Bs()->HandleProtocol(*HandleField, ProtocolGuid, &current)) && current == *InterfaceField)
      return FALSE;
  }
  VOID* value = nullptr;
  if (EFI_ERROR(GlobalVariableReadPool(VariableName, &value, nullptr))) return FALSE;
  BOOLEAN changed = FALSE;
  auto* cursor = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(value);
  while (cursor != nullptr && !changed) {
    UINTN size = 0;
    EFI_DEVICE_PATH_PROTOCOL* instance = DevicePathNextInstance(&cursor, &size);
    if (instance == nullptr) break;
    EFI_DEVICE_PATH_PROTOCOL* remaining = instance;
    EFI_HANDLE handle = nullptr;
    VOID* iface = nullptr;
    if (!EFI_ERROR(Bs()->LocateDevicePath(ProtocolGuid, &remaining, &handle)) &&
        !EFI_ERROR(Bs()->HandleProtocol(handle, ProtocolGuid, &iface))) {
      *HandleField = handle;
      *InterfaceField = iface;
      if (MemCompare(ProtocolGuid, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
        auto* out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(iface);
        // Mode -1 means that no text mode has been set yet; mode 0 is the one every text output
        // must support.
        if (out->Mode != nullptr && out->Mode->Mode == -1) out->SetMode(out, 0);
      }
      changed = TRUE;
    }
    PoolFree(instance);
  }
  PoolFree(value);
  return changed;
}

EFI_STATUS BringUpConsoles() {
  EFI_STATUS out = ConnectConsoleVariable(1);
  EFI_STATUS in = ConnectConsoleVariable(0);
  EFI_STATUS err = ConnectConsoleVariable(2);
  EFI_SYSTEM_TABLE* st = gImage.SystemTable;
  BOOLEAN changed = FALSE;
  // The |= operator does not short-circuit, so all three consoles are updated even after the first
  // one changed.
  changed |= UpdateConsoleHandle(&st->ConsoleInHandle, reinterpret_cast<VOID**>(&st->ConIn), u"ConIn",
                                 &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID);
  changed |= UpdateConsoleHandle(&st->ConsoleOutHandle, reinterpret_cast<VOID**>(&st->ConOut), u"ConOut",
                                 &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID);
  changed |= UpdateConsoleHandle(&st->StandardErrorHandle, reinterpret_cast<VOID**>(&st->StdErr), u"ErrOut",
                                 &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID);
  if (changed) {
    UINT32 crc = 0;
    // The checksum is defined over the table with its own CRC field set to zero.
    st->Hdr.CRC32 = 0;
    Bs()->CalculateCrc32(st, st->Hdr.HeaderSize, &crc);
    st->Hdr.CRC32 = crc;
  }
  // One connected variable suffices: with ConOut up and ErrOut absent the result is still success.
  return EFI_ERROR(out) && EFI_ERROR(in) && EFI_ERROR(err) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

VOID ConnectEverything() {
  BringUpConsoles();
  // Each pass may start drivers that make new handles; the dispatcher ends it.
  for (;;) {
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    if (!EFI_ERROR(Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) {
      // Results are ignored because many handles have no driver to bind. The handle list is a
      // snapshot, so handles added by the dispatcher wait for the next pass.
      for (UINTN i = 0; i < count; ++i) Bs()->ConnectController(handles[i], nullptr, nullptr, TRUE);
      Bs()->FreePool(handles);
    }
    if (EFI_ERROR(DriverDispatch())) break;
  }
  // Consoles whose drivers arrived during the passes can only be entered in the system table now.
  BringUpConsoles();
}
