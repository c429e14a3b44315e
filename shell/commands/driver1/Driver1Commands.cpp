// The driver-model command set: its string package and commands, and what its commands share.
#include "Driver1Strings.h"
#include "shell/commands/driver1/Driver1.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DevicePathUtilities.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/PciRootBridgeIo.h"

namespace {

// Registers the driver-model shell commands as one command set and holds what they share: argument
// parsing, handle and status conversion, the language option, and connecting the consoles. The
// console path runs from ConnectAllConsoles through ConnectConsoleVariable, which reads a global
// variable, checks its multi-instance device path and splits it. Each instance then goes to the
// USB or the general connector, and one success is enough for the variable to count as connected.
// The image globals (gImage, gShellLib) must be set up before any of this runs.
constexpr CommandSetCommand kCommands[] = {
    {u"connect", ConnectCommand, 0, TRUE, STR_GET_HELP_CONNECT},
    {u"devices", DevicesCommand, 0, TRUE, STR_GET_HELP_DEVICES},
    {u"openinfo", OpeninfoCommand, 0, TRUE, STR_GET_HELP_OPENINFO},
    {u"disconnect", DisconnectCommand, 0, TRUE, STR_GET_HELP_DISCONNECT},
    {u"reconnect", ReconnectCommand, 0, TRUE, STR_GET_HELP_RECONNECT},
    {u"unload", UnloadCommand, 0, TRUE, STR_GET_HELP_UNLOAD},
    {u"drvdiag", DrvdiagCommand, 0, TRUE, STR_GET_HELP_DRVDIAG},
    {u"dh", DhCommand, 0, TRUE, STR_GET_HELP_DH},
    {u"drivers", DriversCommand, 0, TRUE, STR_GET_HELP_DRIVERS},
    {u"devtree", DevtreeCommand, 0, TRUE, STR_GET_HELP_DEVTREE},
    {u"drvcfg", DrvcfgCommand, 0, TRUE, STR_GET_HELP_DRVCFG},
};

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// ConnectAllConsoles walks these variable names in this order, so the order also decides which
// error it reports as the first.
const CHAR16* const kConsoleNames[] = {u"ConInDev", u"ConOutDev", u"ErrOutDev", u"ErrOut", u"ConIn", u"ConOut"};

// USB console paths: connect the root bridges, then every USB host controller (class 0C/03)
// with the instance as what is left to connect.
BOOLEAN ConnectUsbInstance(EFI_DEVICE_PATH_PROTOCOL* Instance, EFI_STATUS* Failure) {
  BOOLEAN connected = FALSE;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS s = Bs()->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL>, nullptr, &count,
                                          &handles);
  // Failure is set only here. ConnectConsoleVariable stops its instance loop on it, while a plain
  // FALSE lets the next instance be tried.
  if (EFI_ERROR(s)) {
    *Failure = s;
    return FALSE;
  }
  // The connects are not recursive and their status is ignored: success is judged later, by the
  // USB host controllers found.
  for (UINTN i = 0; i < count; ++i) Bs()->ConnectController(handles[i], nullptr, nullptr, FALSE);
  Bs()->FreePool(handles);
  handles = nullptr;
  count = 0;
  if (Bs()->LocateHandleBuffer(ByProtocol, &ProtocolGuid<EFI_PCI_IO_PROTOCOL>, nullptr, &count, &handles) != EFI_SUCCESS)
    return FALSE;
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    if (Bs()->HandleProtocol(handles[i], &ProtocolGuid<EFI_PCI_IO_PROTOCOL>, &interface) != EFI_SUCCESS) continue;
    auto* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
    UINT8 classCode[3] = {};
    // Reads the three class bytes at configuration offsets 9 to 11: interface, subclass, base
    // class. Hence classCode[2] is compared with 0C and classCode[1] with 03, and the interface
    // byte is not looked at, so every kind of USB host controller qualifies.
    if (pci->Pci.Read(pci, EfiPciIoWidthUint8, 9, 3, classCode) != EFI_SUCCESS) continue;
    if (classCode[2] == 0x0C && classCode[1] == 0x03 &&
        Bs()->ConnectController(handles[i], nullptr, Instance, FALSE) == EFI_SUCCESS)
      connected = TRUE;
  }
  Bs()->FreePool(handles);
  return connected;
}

// Other paths: connect down the path one handle at a time until its end is reached.
BOOLEAN ConnectPathInstance(EFI_DEVICE_PATH_PROTOCOL* Instance) {
  EFI_HANDLE previous = nullptr;
  // Each pass starts again from the whole instance, because the last connect may have produced a
  // handle that matches more of the path. Getting the same handle twice means no progress, and
  // without that test the loop would not end.
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL* remaining = Instance;
    EFI_HANDLE handle = nullptr;
    if (Bs()->LocateDevicePath(&ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &remaining, &handle) != EFI_SUCCESS ||
        handle == nullptr || handle == previous)
      return FALSE;
    previous = handle;
    if (Bs()->ConnectController(handle, nullptr, remaining, FALSE) != EFI_SUCCESS) return FALSE;
    // LocateDevicePath moved remaining past the part the handle covers. If only the end node is
    // left, the handle just connected is the device itself.
    if (DevicePathIsEnd(remaining)) return TRUE;
  }
}

// The node length is stored low byte first and read bytewise, so Node needs no alignment: bytes 0C
// 00 give 12, and 04 01 give 260.
UINTN NodeLength(const UINT8* Node) { return Node[2] | (static_cast<UINTN>(Node[3]) << 8); }

// A multi-instance path must end in an end-of-entire-path node within its size, every node at
// least a header long: the instance walk reads nothing past the variable.
BOOLEAN PathWellFormed(const UINT8* Data, UINTN Size) {
  UINTN at = 0;
  while (at + 4 <= Size) {
    UINTN length = NodeLength(Data + at);
    // A length below 4 could stall the walk or split a header. Comparing with Size - at cannot
    // wrap, since at never exceeds Size. With Size 20 and at 12, a node of 10 is refused because
    // only 8 bytes are left.
    if (length < 4 || length > Size - at) return FALSE;
    if (Data[at] == END_DEVICE_PATH_TYPE && Data[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return TRUE;
    at += length;
  }
  return FALSE;
}

}  // namespace

const CHAR16* Driver1ManualName() { return u"Driver1Commands"; }

EFI_STATUS ConnectConsoleVariable(const CHAR16* Name) {
  UINTN size = 0;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  EFI_STATUS s = rt->GetVariable(const_cast<CHAR16*>(Name), &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr);
  // The zero-size call is expected to fail with the needed size. An answer that is neither that
  // nor an error leaves nothing to read and counts as not found.
  if (s != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(s) ? s : EFI_NOT_FOUND;
  auto* buffer = static_cast<UINT8*>(PoolAllocateZeroed(size));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  s = rt->GetVariable(const_cast<CHAR16*>(Name), &EFI_GLOBAL_VARIABLE, nullptr, &size, buffer);
  if (EFI_ERROR(s)) {
    PoolFree(buffer);
    return s;
  }
  if (!PathWellFormed(buffer, size)) {
    PoolFree(buffer);
    return EFI_NOT_FOUND;
  }
  auto* utilities = ProtocolFind<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>();
  BOOLEAN connected = FALSE;
  EFI_STATUS failure = EFI_SUCCESS;
  // GetNextDevicePathInstance advances cursor and sets it to null after the last instance, so
  // buffer keeps the start of the allocation for the free below.
  auto* cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(buffer);
  BOOLEAN any = FALSE;
  while (utilities != nullptr && cursor != nullptr && failure == EFI_SUCCESS) {
    UINTN instanceSize = 0;
    EFI_DEVICE_PATH_PROTOCOL* instance = utilities->GetNextDevicePathInstance(&cursor, &instanceSize);
    if (instance == nullptr) break;
    any = TRUE;
    // The instance ends with an end-of-instance node (or the entire end): make it a whole path.
    if (instanceSize >= 4) DevicePathEndSet(reinterpret_cast<UINT8*>(instance) + instanceSize - 4);
    // These two messaging subtypes are the USB class and USB WWID short forms. They name no host
    // controller, so no handle can be located by walking them from the root.
    if (instance->Type == MESSAGING_DEVICE_PATH && (instance->SubType == 0x0F || instance->SubType == 0x10)) {
      if (ConnectUsbInstance(instance, &failure)) connected = TRUE;
    } else if (ConnectPathInstance(instance)) {
      connected = TRUE;
    }
    Bs()->FreePool(instance);
  }
  PoolFree(buffer);
  if (failure != EFI_SUCCESS) return failure;
  // No instance was seen, which is also the outcome when the device path utilities protocol is
  // absent.
  if (!any) return EFI_UNSUPPORTED;
  return connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Every variable is tried even after a failure. FirstFailure may be null; otherwise the caller
// must initialise it, since an error already in it is kept.
VOID ConnectAllConsoles(EFI_STATUS* FirstFailure) {
  for (const CHAR16* name : kConsoleNames) {
    EFI_STATUS s = ConnectConsoleVariable(name);
    if (FirstFailure != nullptr && EFI_ERROR(s) && !EFI_ERROR(*FirstFailure)) *FirstFailure = s;
  }
}

// On TRUE the caller owns *Package. On FALSE it is null and *Result holds the status to return:
// invalid parameter for a named bad argument, else OtherFailure, or the mapped parse status when
// OtherFailure is kMapParseStatus.
BOOLEAN Driver1Parse(const CHAR16* Name, const OptionTableEntry* Options, BOOLEAN Collation,
                     ParameterPackage** Package, SHELL_STATUS* Result, SHELL_STATUS OtherFailure) {
  ShellLibraryReinit();
  *Package = nullptr;
  if (Collation) EnsureUnicodeCollation();
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(Options, Package, &problem, TRUE, FALSE);
  if (s == EFI_SUCCESS) return TRUE;
  if (s == EFI_VOLUME_CORRUPTED && problem != nullptr) {
    DRIVER1_PRINT(STR_GEN_PROBLEM, Name, problem);
    *Result = SHELL_INVALID_PARAMETER;
  } else {
    *Result = OtherFailure == kMapParseStatus ? CommandStatusOf(s) : OtherFailure;
  }
  PoolFree(problem);
  ParameterPackageFree(*Package);
  *Package = nullptr;
  return FALSE;
}

// Null stands for both missing text and text that is not a number, so callers need one check only.
EFI_HANDLE HandleOfArgument(const CHAR16* Text) {
  UINT64 number = 0;
  if (Text == nullptr || ParseNumberString(Text, &number, TRUE, FALSE) != EFI_SUCCESS) return nullptr;
  return NumberToHandle(number);
}

// Only two errors keep their identity; the rest become not found, for example
// EFI_OUT_OF_RESOURCES. Warnings count as success.
SHELL_STATUS CommandStatusOf(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return SHELL_SUCCESS;
  if (Status == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  if (Status == EFI_INVALID_PARAMETER) return SHELL_INVALID_PARAMETER;
  return EFI_ERROR(Status) ? SHELL_NOT_FOUND : SHELL_SUCCESS;
}

// The test attribute only asks whether the protocol is there: no interface comes back and there is
// nothing to close.
BOOLEAN HandleHasProtocol(EFI_HANDLE Handle, const EFI_GUID* Guid) {
  return Handle != nullptr && Bs()->OpenProtocol(Handle, Guid, nullptr, gImage.ImageHandle, nullptr,
                                                 EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS;
}

// FALSE means -l came without a value, already reported under Command's name. TRUE with a null
// Language means no -l, or no memory for the copy. A non-null Language belongs to the caller.
BOOLEAN LanguageOption(const CHAR16* Command, const ParameterPackage* Package, CHAR8** Language) {
  *Language = nullptr;
  if (!ParamOptionPresent(Package, u"-l")) return TRUE;
  const CHAR16* value = ParamOptionValue(Package, u"-l");
  if (value == nullptr) {
    DRIVER1_PRINT(STR_GEN_NO_VALUE, Command, u"-l");
    return FALSE;
  }
  UINTN length = WideLength(value);
  *Language = static_cast<CHAR8*>(PoolAllocateZeroed(length + 1));
  if (*Language == nullptr) return TRUE;
  // Protocol language codes are ASCII, so anything from 0x80 up becomes '?'. The zeroed extra byte
  // ends the string: "en-US" takes 6 bytes.
  for (UINTN i = 0; i < length; ++i) (*Language)[i] = static_cast<CHAR8>(value[i] < 0x80 ? value[i] : '?');
  return TRUE;
}

CHAR16* DeviceNameOf(EFI_HANDLE Handle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, const CHAR8* Language) {
  CHAR16* name = nullptr;
  if (gShellLib.Shell == nullptr || gShellLib.Shell->GetDeviceName(Handle, Flags, const_cast<CHAR8*>(Language), &name) != EFI_SUCCESS)
    return nullptr;
  return name;
}

// The entry count is computed from kCommands, so a new row there needs no change here.
const CommandSet gDriver1CommandSet = {
    CommandSetDriver1, &Driver1Strings_GUID, Driver1Strings, Driver1ManualName, u"Driver1",
    kCommands,         sizeof(kCommands) / sizeof(kCommands[0]),                nullptr,
    0,
};
