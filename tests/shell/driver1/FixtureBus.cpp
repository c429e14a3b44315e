// Test drivers for the shell's driver-model commands, loaded with `load` from a volume: a bus
// driver that makes two children on a root controller of its own, and a device driver that
// binds to the first child. Both name themselves and their controllers in English and French
// through both component-name protocols, can be configured and diagnosed (version 2 on the
// bus driver, version 1 on the device driver) and the root controller has an HII form set (one
// form, strings in both languages). The image can be unloaded: it stops everything it started
// and removes what it installed.
#include "FixtureBusStrings.h"
#include "uefi/Hii.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/DriverModelExtras.h"
#include "uefi/Protocol/HiiConfigAccess.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

// The drivers work through three private protocols: one GUID marks the root controller, one marks
// each child, and one marks a child that the device driver has started. efi_main publishes the
// root and both driver bindings but connects nothing itself. When firmware connects the root,
// BusStart creates the child handles, and the device driver then probes them through
// DeviceSupported. The name, configuration and diagnostics protocols are thin wrappers over shared
// helpers that recognise controllers by comparing handles with gRoot and gChildren. Because that
// state is global, there is exactly one root and one pair of children per loaded image.
constexpr EFI_GUID kRootGuid = {0x5b1e7d30, 0x2c4f, 0x4d8a, {0x9e, 0x61, 0x3a, 0x0c, 0x55, 0x12, 0x7f, 0x01}};
constexpr EFI_GUID kChildGuid = {0x5b1e7d30, 0x2c4f, 0x4d8a, {0x9e, 0x61, 0x3a, 0x0c, 0x55, 0x12, 0x7f, 0x02}};
constexpr EFI_GUID kDeviceGuid = {0x5b1e7d30, 0x2c4f, 0x4d8a, {0x9e, 0x61, 0x3a, 0x0c, 0x55, 0x12, 0x7f, 0x03}};

// Interface behind all three private GUIDs. Index is read only for children: DeviceSupported uses
// it to choose the child, and BusStop uses it to find the matching device path.
struct FixtureNode {
  UINT32 Index;
};

#pragma pack(push, 1)
// Device path nodes are walked by their length fields, so the nodes must lie back to back; this is
// why the structs are packed. Here that gives 20 bytes for the vendor node plus 4 for the end
// node.
struct RootPath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// A child's path is its parent's path with one more node before the end: 20 + 8 + 4 = 32 bytes.
// The vendor node must stay identical to the one in RootPath, or the child no longer appears
// beneath the root.
struct ChildPath {
  VENDOR_DEVICE_PATH Vendor;
  CONTROLLER_DEVICE_PATH Controller;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// A node's length is stored as two bytes, low byte first, and counts the 4-byte node header, so
// {4, 0} is a node with no data.
constexpr EFI_DEVICE_PATH_PROTOCOL kEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
constexpr UINT8 kHwVendor = 0x04;
constexpr UINT8 kHwController = 0x05;

// Set first thing in efi_main; the helpers and protocol functions reach boot services through it.
EFI_BOOT_SERVICES* gBs;
EFI_HANDLE gImageHandle;
// Starts null so that installing the device driver's protocols creates a new handle. The bus
// binding already occupies the image handle, and a handle can carry a given protocol GUID only
// once.
EFI_HANDLE gDeviceDriverHandle;
EFI_HANDLE gRoot;
// Filled by BusStart and null before its first run, so comparisons with these entries have to deal
// with a null child handle separately.
EFI_HANDLE gChildren[2];
FixtureNode gRootNode = {0};
FixtureNode gChildNodes[2] = {{0}, {1}};
FixtureNode gDeviceNode = {0};
RootPath gRootPath = {{{HARDWARE_DEVICE_PATH, kHwVendor, {20, 0}}, kRootGuid}, kEnd};
// Entry i ends in controller number i, matching gChildNodes[i].Index. BusStop relies on the two
// arrays staying in step.
ChildPath gChildPaths[2] = {
    {{{HARDWARE_DEVICE_PATH, kHwVendor, {20, 0}}, kRootGuid}, {{HARDWARE_DEVICE_PATH, kHwController, {8, 0}}, 0}, kEnd},
    {{{HARDWARE_DEVICE_PATH, kHwVendor, {20, 0}}, kRootGuid}, {{HARDWARE_DEVICE_PATH, kHwController, {8, 0}}, 1}, kEnd},
};

// Stops at the first difference or at the end of a, then compares the characters reached, so a
// prefix does not match: "en" against "en-US" ends on the terminator and '-', giving false.
// Neither pointer may be null.
BOOLEAN AsciiEqual(const CHAR8* a, const CHAR8* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// ---- Bus driver ----

EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* node = nullptr;
  // Opening BY_DRIVER tests two things at once: that the handle carries the root protocol and that
  // no driver already holds it.
  EFI_STATUS s = gBs->OpenProtocol(Controller, &kRootGuid, &node, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  // This must return before the close below. If this driver already manages the controller, the
  // open fails with EFI_ALREADY_STARTED, and closing would drop the opening that BusStart made.
  if (EFI_ERROR(s)) return s;
  gBs->CloseProtocol(Controller, &kRootGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Ignores the remaining device path and creates both children on each start. The BY_DRIVER
// openings are kept on success; they are what records this driver as managing the controller until
// BusStop closes them.
EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* node = nullptr;
  EFI_STATUS s = gBs->OpenProtocol(Controller, &kRootGuid, &node, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // The path too, as real bus drivers hold it: the shell's open listing names it.
  VOID* path = nullptr;
  s = gBs->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path, This->DriverBindingHandle, Controller,
                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  for (UINTN i = 0; i < 2; ++i) {
    // A null handle makes the install create a new one. After a stop and a restart the entry would
    // otherwise still hold the handle of the earlier child.
    gChildren[i] = nullptr;
    s = gBs->InstallMultipleProtocolInterfaces(&gChildren[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &gChildPaths[i],
                                               &kChildGuid, &gChildNodes[i], nullptr);
    if (EFI_ERROR(s)) return s;
    // The child handle is passed as the controller here, which records the parent-child link.
    // DisconnectController finds the children to hand to BusStop through these openings.
    s = gBs->OpenProtocol(Controller, &kRootGuid, &node, This->DriverBindingHandle, gChildren[i],
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(s)) return s;
    s = gBs->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path, This->DriverBindingHandle, gChildren[i],
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(s)) return s;
  }
  return EFI_SUCCESS;
}

// Firmware stops a bus driver in two steps: first with the list of children to destroy, then with
// Count 0 to release the controller itself. The two branches serve those two calls.
EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE* Children) {
  if (Count == 0) {
    gBs->CloseProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, This->DriverBindingHandle, Controller);
    return gBs->CloseProtocol(Controller, &kRootGuid, This->DriverBindingHandle, Controller);
  }
  for (UINTN i = 0; i < Count; ++i) {
    gBs->CloseProtocol(Controller, &kRootGuid, This->DriverBindingHandle, Children[i]);
    gBs->CloseProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, This->DriverBindingHandle, Children[i]);
    VOID* node = nullptr;
    // The order of the handles passed in is not assumed to match gChildren. The node found on the
    // handle tells which path was installed: a node with Index 1 leads to gChildPaths[1].
    // Uninstalling needs the same interface pointers that were installed.
    gBs->HandleProtocol(Children[i], &kChildGuid, &node);
    // Uninstalling first makes firmware disconnect drivers that hold the interface BY_DRIVER, so
    // the device driver's DeviceStop runs from here if it is still bound. Once both protocols are
    // gone the handle itself ceases to exist.
    EFI_STATUS s = gBs->UninstallMultipleProtocolInterfaces(
        Children[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &gChildPaths[static_cast<FixtureNode*>(node)->Index], &kChildGuid,
        node, nullptr);
    if (EFI_ERROR(s)) return s;
  }
  return EFI_SUCCESS;
}

// ---- Device driver (the first child only) ----

EFI_STATUS EFIAPI DeviceSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  // Both children carry kChildGuid, so the protocol alone cannot tell them apart and the index has
  // to be read as well.
  VOID* node = nullptr;
  EFI_STATUS s = gBs->OpenProtocol(Controller, &kChildGuid, &node, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  UINT32 index = static_cast<FixtureNode*>(node)->Index;
  // Closed before the index is judged, so neither answer leaves the child held by a mere probe.
  gBs->CloseProtocol(Controller, &kChildGuid, This->DriverBindingHandle, Controller);
  return index == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DeviceStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* node = nullptr;
  EFI_STATUS s = gBs->OpenProtocol(Controller, &kChildGuid, &node, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  EFI_HANDLE handle = Controller;
  // The handle passed in is not null, so the protocol is added to the existing child rather than
  // to a new handle. Its presence is what ControllerName takes as proof that this driver is
  // running.
  s = gBs->InstallProtocolInterface(&handle, &kDeviceGuid, EFI_NATIVE_INTERFACE, &gDeviceNode);
  // Gives the child back if the install fails; otherwise it would stay marked as managed by a
  // driver that never started.
  if (EFI_ERROR(s)) gBs->CloseProtocol(Controller, &kChildGuid, This->DriverBindingHandle, Controller);
  return s;
}

EFI_STATUS EFIAPI DeviceStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  // Undoes DeviceStart in reverse order. If the uninstall is refused, the child stays open
  // BY_DRIVER, so the driver still counts as bound.
  EFI_STATUS s = gBs->UninstallProtocolInterface(Controller, &kDeviceGuid, &gDeviceNode);
  if (EFI_ERROR(s)) return s;
  return gBs->CloseProtocol(Controller, &kChildGuid, This->DriverBindingHandle, Controller);
}

// The two null fields are the image handle and the driver binding handle, which efi_main fills in.
// The open and close calls pass the latter as their agent, so it must be set before the driver is
// connected.
EFI_DRIVER_BINDING_PROTOCOL gBusBinding = {BusSupported, BusStart, BusStop, 0x21, nullptr, nullptr};
EFI_DRIVER_BINDING_PROTOCOL gDeviceBinding = {DeviceSupported, DeviceStart, DeviceStop, 0x10, nullptr, nullptr};

// ---- Names: English and French, RFC 4646 and ISO 639-2 ----

// Language 0 is English, 1 French; -1 when the language is not served.
int LanguageIndex(const CHAR8* Language, BOOLEAN Iso) {
  // Matching is exact and case-sensitive. Iso selects the three-letter codes of the older
  // protocols, so "eng" is served with Iso set and "en-US" without it, but not the other way
  // round.
  if (Language == nullptr) return -1;
  if (AsciiEqual(Language, Iso ? "eng" : "en-US")) return 0;
  if (AsciiEqual(Language, Iso ? "fra" : "fr-FR")) return 1;
  return -1;
}

const CHAR16* const kBusNames[2] = {u"Fixture Bus Driver", u"Pilote de bus d'essai"};
const CHAR16* const kDeviceNames[2] = {u"Fixture Device Driver", u"Pilote de peripherique d'essai"};
const CHAR16* const kRootNames[2] = {u"Fixture Bus Controller", u"Controleur de bus d'essai"};
// Indexed by language first and child second: kChildNames[1][0] is the French name of child 0.
const CHAR16* const kChildNames[2][2] = {{u"Fixture Child 0", u"Fixture Child 1"}, {u"Enfant d'essai 0", u"Enfant d'essai 1"}};
const CHAR16* const kDeviceControllerNames[2] = {u"Fixture Device 0", u"Peripherique d'essai 0"};

// A null Name wins over an unknown language, giving EFI_INVALID_PARAMETER even when both are
// wrong. The caller receives a pointer to a static string and must not free or change it; the cast
// only fits the protocol's signature.
EFI_STATUS DriverName(BOOLEAN Bus, const CHAR8* Language, BOOLEAN Iso, CHAR16** Name) {
  int l = LanguageIndex(Language, Iso);
  if (Name == nullptr || l < 0) return Name == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16*>(Bus ? kBusNames[l] : kDeviceNames[l]);
  return EFI_SUCCESS;
}

// A null Child asks for the controller's own name, any other value for that child's name. The bus
// driver answers for gRoot and its two children; the device driver answers only for the first
// child.
EFI_STATUS ControllerName(BOOLEAN Bus, EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8* Language, BOOLEAN Iso,
                          CHAR16** Name) {
  int l = LanguageIndex(Language, Iso);
  if (Name == nullptr || l < 0) return Name == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  if (Bus) {
    // The null test covers the time when no root exists, when a null Controller would compare
    // equal to gRoot.
    if (Controller != gRoot || gRoot == nullptr) return EFI_UNSUPPORTED;
    if (Child == nullptr) {
      *Name = const_cast<CHAR16*>(kRootNames[l]);
      return EFI_SUCCESS;
    }
    for (UINTN i = 0; i < 2; ++i)
      if (Child == gChildren[i]) {
        *Name = const_cast<CHAR16*>(kChildNames[l][i]);
        return EFI_SUCCESS;
      }
    return EFI_UNSUPPORTED;
  }
  // The device driver creates no children, so a request that names one is refused.
  if (Controller == nullptr || Controller != gChildren[0] || Child != nullptr) return EFI_UNSUPPORTED;
  VOID* device = nullptr;
  // kDeviceGuid is on the child only between DeviceStart and DeviceStop, so the name is withheld
  // while the driver is not running.
  if (gBs->HandleProtocol(Controller, &kDeviceGuid, &device) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16*>(kDeviceControllerNames[l]);
  return EFI_SUCCESS;
}

// In these wrappers the final digit is the protocol version: 2 passes Iso as FALSE for RFC 4646
// tags, 1 passes TRUE for ISO 639-2 codes.
EFI_STATUS EFIAPI BusName2(EFI_COMPONENT_NAME2_PROTOCOL*, const CHAR8* L, CHAR16** N) { return DriverName(TRUE, L, FALSE, N); }
EFI_STATUS EFIAPI BusName1(EFI_COMPONENT_NAME_PROTOCOL*, const CHAR8* L, CHAR16** N) { return DriverName(TRUE, L, TRUE, N); }
EFI_STATUS EFIAPI DevName2(EFI_COMPONENT_NAME2_PROTOCOL*, const CHAR8* L, CHAR16** N) { return DriverName(FALSE, L, FALSE, N); }
EFI_STATUS EFIAPI DevName1(EFI_COMPONENT_NAME_PROTOCOL*, const CHAR8* L, CHAR16** N) { return DriverName(FALSE, L, TRUE, N); }
EFI_STATUS EFIAPI BusCtrl2(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE C, EFI_HANDLE H, const CHAR8* L, CHAR16** N) {
  return ControllerName(TRUE, C, H, L, FALSE, N);
}
EFI_STATUS EFIAPI BusCtrl1(EFI_COMPONENT_NAME_PROTOCOL*, EFI_HANDLE C, EFI_HANDLE H, const CHAR8* L, CHAR16** N) {
  return ControllerName(TRUE, C, H, L, TRUE, N);
}
EFI_STATUS EFIAPI DevCtrl2(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE C, EFI_HANDLE H, const CHAR8* L, CHAR16** N) {
  return ControllerName(FALSE, C, H, L, FALSE, N);
}
EFI_STATUS EFIAPI DevCtrl1(EFI_COMPONENT_NAME_PROTOCOL*, EFI_HANDLE C, EFI_HANDLE H, const CHAR8* L, CHAR16** N) {
  return ControllerName(FALSE, C, H, L, TRUE, N);
}

// The version 2 list separates its tags with semicolons, while the version 1 list runs
// three-letter codes together. Keep both in line with what LanguageIndex accepts.
EFI_COMPONENT_NAME2_PROTOCOL gBusNames2 = {BusName2, BusCtrl2, "en-US;fr-FR"};
EFI_COMPONENT_NAME_PROTOCOL gBusNames1 = {BusName1, BusCtrl1, "engfra"};
EFI_COMPONENT_NAME2_PROTOCOL gDevNames2 = {DevName2, DevCtrl2, "en-US;fr-FR"};
EFI_COMPONENT_NAME_PROTOCOL gDevNames1 = {DevName1, DevCtrl1, "engfra"};


// ---- Configuration: version 2 on the bus driver, version 1 on the device driver ----
// Setting options asks for a different action per handle (none for the root, a stop for the
// first child, a restart for the second); forcing defaults asks for the action numbered by the
// default type, so every action can be reached; the second child's options are not valid.

EFI_STATUS ActionFor(EFI_HANDLE Child, EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED* Action) {
  if (Action == nullptr) return EFI_INVALID_PARAMETER;
  *Action = Child == nullptr ? EfiDriverConfigurationActionNone
            : Child == gChildren[0] ? EfiDriverConfigurationActionStopController
                                    : EfiDriverConfigurationActionRestartController;
  return EFI_SUCCESS;
}

// V is the protocol version, and one body serves both: it sets the type of the first parameter
// and, through V == 1, which kind of language code is expected. No option is stored; the call only
// reports an action.
template <int V>
EFI_STATUS EFIAPI SetOptions(EFI_DRIVER_CONFIGURATION_PROTOCOL_T<V>*, EFI_HANDLE, EFI_HANDLE Child, const CHAR8* Language,
                             EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED* Action) {
  if (LanguageIndex(Language, V == 1) < 0) return EFI_UNSUPPORTED;
  return ActionFor(Child, Action);
}
template <int V>
EFI_STATUS EFIAPI OptionsValid(EFI_DRIVER_CONFIGURATION_PROTOCOL_T<V>*, EFI_HANDLE, EFI_HANDLE Child) {
  // Without the null test, a question about the root itself, where Child is null, would match
  // gChildren[1] before the bus driver has first started and report an error.
  return Child != nullptr && Child == gChildren[1] ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
template <int V>
EFI_STATUS EFIAPI ForceDefaults(EFI_DRIVER_CONFIGURATION_PROTOCOL_T<V>*, EFI_HANDLE, EFI_HANDLE, UINT32 DefaultType,
                                EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED* Action) {
  // The default type is passed on unchanged as the action, so this bound keeps the result within
  // the defined actions: 0 gives none, 3 gives a platform restart, and 4 is refused.
  if (Action == nullptr || DefaultType > EfiDriverConfigurationActionRestartPlatform) return EFI_UNSUPPORTED;
  *Action = DefaultType;
  return EFI_SUCCESS;
}

EFI_DRIVER_CONFIGURATION2_PROTOCOL gBusConfig = {SetOptions<2>, OptionsValid<2>, ForceDefaults<2>, "en-US;fr-FR"};
EFI_DRIVER_CONFIGURATION_PROTOCOL gDevConfig = {SetOptions<1>, OptionsValid<1>, ForceDefaults<1>, "engfra"};

// ---- Diagnostics: version 2 on the bus driver, version 1 only on the device driver ----
// Standard runs pass; extended ones fail; each run hands back a result text the caller frees.
template <int V>
EFI_STATUS EFIAPI RunDiagnostics(EFI_DRIVER_DIAGNOSTICS_PROTOCOL_T<V>*, EFI_HANDLE Controller, EFI_HANDLE,
                                 EFI_DRIVER_DIAGNOSTIC_TYPE Type, const CHAR8* Language, EFI_GUID** ErrorType,
                                 UINTN* BufferSize, CHAR16** Buffer) {
  // Language is tested here too, because LanguageIndex would turn a null into "not served" and the
  // caller would see EFI_UNSUPPORTED instead.
  if (Controller == nullptr || ErrorType == nullptr || BufferSize == nullptr || Buffer == nullptr || Language == nullptr)
    return EFI_INVALID_PARAMETER;
  if (LanguageIndex(Language, V == 1) < 0) return EFI_UNSUPPORTED;
  *ErrorType = nullptr;
  // The size handed back is in bytes and includes the terminator: 19 characters plus one make 20
  // CHAR16, or 40 bytes.
  static const CHAR16 kText[] = u"fixture diagnostics";
  *BufferSize = sizeof(kText);
  if (gBs->AllocatePool(EfiBootServicesData, sizeof(kText), reinterpret_cast<VOID**>(Buffer)) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < sizeof(kText) / sizeof(CHAR16); ++i) (*Buffer)[i] = kText[i];
  // The text has been allocated by now in either case, so the caller has a buffer to free even
  // when the status is EFI_DEVICE_ERROR.
  return Type == EfiDriverDiagnosticTypeStandard ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_DRIVER_DIAGNOSTICS2_PROTOCOL gBusDiag = {RunDiagnostics<2>, "en-US;fr-FR"};
EFI_DRIVER_DIAGNOSTICS_PROTOCOL gDevDiag = {RunDiagnostics<1>, "eng"};

// ---- HII: a configuration form on the root controller ----
EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16*, EFI_STRING*, EFI_STRING*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16*, EFI_STRING*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                           EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST*) {
  return EFI_UNSUPPORTED;
}
EFI_HII_CONFIG_ACCESS_PROTOCOL gConfigAccess = {Extract, Route, Callback};

// The package list: a GUID package, the form set, its strings and the end package; the
// database adds the root's path.
#define U16(v) UINT8((v) & 0xff), UINT8(((v) >> 8) & 0xff)
// The first three bytes are the package length, header included, and must equal the size of the
// array; change the 24 if bytes are added or removed.
const UINT8 kGuidPackage[] = {24,   0,    0,    0xE0, 0x30, 0x7d, 0x1e, 0x5b, 0x4f, 0x2c, 0x8a, 0x4d,
                              0x9e, 0x61, 0x3a, 0x0c, 0x55, 0x12, 0x7f, 0x04, 'f',  'x',  '0',  '1'};
// Form set 5b1e7d30-2c4f-4d8a-9e61-3a0c55127f05: one form with a subtitle and a text.
const UINT8 kIfr[] = {
    EFI_IFR_FORM_SET_OP, 0x80 | 23, 0x30, 0x7d, 0x1e, 0x5b, 0x4f, 0x2c, 0x8a, 0x4d, 0x9e, 0x61, 0x3a, 0x0c, 0x55,
    0x12, 0x7f, 0x05, U16(STR_FORM_SET_TITLE), U16(STR_FORM_SET_HELP), 0,
    EFI_IFR_FORM_OP, 0x80 | 6, U16(1), U16(STR_FORM_TITLE),
    EFI_IFR_SUBTITLE_OP, 7, U16(STR_SUBTITLE), U16(0), 0,
    EFI_IFR_TEXT_OP, 8, U16(STR_CHILDREN), U16(0), U16(0),
    EFI_IFR_END_OP, 2,
    EFI_IFR_END_OP, 2,
};
// Stays null when there is no HII database or the list was not registered; FixtureUnload then
// skips the removal.
EFI_HII_HANDLE gHii;

// Works byte by byte, so the destination needs no alignment; packages may start at any offset in
// the list.
VOID Copy(UINT8* To, const UINT8* From, UINTN Bytes) {
  for (UINTN i = 0; i < Bytes; ++i) To[i] = From[i];
}

// The root's package list in new pool memory (the database keeps a copy of its own).
EFI_HII_PACKAGE_LIST_HEADER* PackageListBuild() {
  // The string packages follow their 32-bit length, which counts itself.
  const UINT8* n = FixtureBusStrings;
  // The length is read low byte first. With bytes 0x34, 0x02, 0, 0 it is 564, which leaves 560
  // bytes of string packages after the length field.
  const UINTN stringBytes = (UINTN(n[0]) | UINTN(n[1]) << 8 | UINTN(n[2]) << 16 | UINTN(n[3]) << 24) - 4;
  // The first 4 is the header of the form package and the last 4 is the end package. Every part
  // copied below must be counted here, since the copies are not checked against the size of the
  // buffer.
  const UINTN total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof kGuidPackage + 4 + sizeof kIfr + stringBytes + 4;
  UINT8* list = nullptr;
  if (EFI_ERROR(gBs->AllocatePool(EfiBootServicesData, total, reinterpret_cast<VOID**>(&list)))) return nullptr;
  auto* header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list);
  header->PackageListGuid = kRootGuid;
  header->PackageLength = UINT32(total);
  UINT8* at = list + sizeof *header;
  Copy(at, kGuidPackage, sizeof kGuidPackage);
  at += sizeof kGuidPackage;
  // A package header packs a 24-bit length, which includes the header, and an 8-bit type into four
  // bytes. The 48 bytes of kIfr give a length of 52, stored as 52, 0, 0.
  const UINT32 formLength = UINT32(4 + sizeof kIfr);
  const UINT8 formHeader[4] = {UINT8(formLength), UINT8(formLength >> 8), UINT8(formLength >> 16), EFI_HII_PACKAGE_FORMS};
  Copy(at, formHeader, 4);
  Copy(at + 4, kIfr, sizeof kIfr);
  at += 4 + sizeof kIfr;
  // Skips only the leading length. The string packages bring their own headers, so none is added
  // as it was for the form.
  Copy(at, n + 4, stringBytes);
  at += stringBytes;
  const UINT8 end[4] = {4, 0, 0, EFI_HII_PACKAGE_END};
  Copy(at, end, 4);
  return header;
}

// Takes things down in dependency order: running drivers first, then the HII list, the two sets of
// driver protocols, and the root last. An error status makes firmware keep the image loaded, which
// matters while handles still point at its functions and data.
EFI_STATUS EFIAPI FixtureUnload(EFI_HANDLE) {
  // Must come while the bindings are still installed, since firmware stops the drivers by calling
  // their Stop functions.
  EFI_STATUS s = gBs->DisconnectController(gRoot, nullptr, nullptr);
  if (EFI_ERROR(s)) return s;
  gBs->DisconnectController(gChildren[0], nullptr, nullptr);
  VOID* db = nullptr;
  if (gHii != nullptr && gBs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &db) == EFI_SUCCESS)
    static_cast<EFI_HII_DATABASE_PROTOCOL*>(db)->RemovePackageList(static_cast<EFI_HII_DATABASE_PROTOCOL*>(db), gHii);
  // Cleared so that another unload, after a failure further down, does not remove the same list
  // again.
  gHii = nullptr;
  // The GUID and interface pairs must match those installed in efi_main. The call is all or
  // nothing: if one cannot be removed, those already removed are put back.
  s = gBs->UninstallMultipleProtocolInterfaces(gDeviceDriverHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                               &gDeviceBinding, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &gDevNames2,
                                               &EFI_COMPONENT_NAME_PROTOCOL_GUID, &gDevNames1,
                                               &EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID, &gDevConfig,
                                               &EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID, &gDevDiag, nullptr);
  if (EFI_ERROR(s)) return s;
  s = gBs->UninstallMultipleProtocolInterfaces(gImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gBusBinding,
                                               &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &gBusNames2,
                                               &EFI_COMPONENT_NAME_PROTOCOL_GUID, &gBusNames1,
                                               &EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID, &gBusConfig,
                                               &EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID, &gBusDiag, nullptr);
  if (EFI_ERROR(s)) return s;
  return gBs->UninstallMultipleProtocolInterfaces(gRoot, &EFI_DEVICE_PATH_PROTOCOL_GUID, &gRootPath, &kRootGuid,
                                                  &gRootNode, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &gConfigAccess,
                                                  nullptr);
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gBs = st->BootServices;
  gImageHandle = image;
  // Built before anything is installed, so running out of memory here leaves nothing to undo.
  EFI_HII_PACKAGE_LIST_HEADER* packages = PackageListBuild();
  if (packages == nullptr) return EFI_OUT_OF_RESOURCES;
  // gRoot is null at this point, so this creates the root controller's handle. The HII
  // registration below needs that handle.
  EFI_STATUS s = gBs->InstallMultipleProtocolInterfaces(&gRoot, &EFI_DEVICE_PATH_PROTOCOL_GUID, &gRootPath, &kRootGuid,
                                                        &gRootNode, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
                                                        &gConfigAccess, nullptr);
  if (EFI_ERROR(s)) {
    gBs->FreePool(packages);
    return s;
  }
  VOID* db = nullptr;
  // The database is optional: without it the drivers still load and only the form is absent.
  if (gBs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &db) == EFI_SUCCESS)
    static_cast<EFI_HII_DATABASE_PROTOCOL*>(db)->NewPackageList(static_cast<EFI_HII_DATABASE_PROTOCOL*>(db), packages,
                                                                gRoot, &gHii);
  gBs->FreePool(packages);
  // The bus binding lives on the image handle, which is already known, so both fields can be set
  // before the protocol becomes visible.
  gBusBinding.ImageHandle = image;
  gBusBinding.DriverBindingHandle = image;
  s = gBs->InstallMultipleProtocolInterfaces(&gImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gBusBinding,
                                             &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &gBusNames2,
                                             &EFI_COMPONENT_NAME_PROTOCOL_GUID, &gBusNames1,
                                             &EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID, &gBusConfig,
                                             &EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID, &gBusDiag, nullptr);
  if (EFI_ERROR(s)) return s;
  gDeviceBinding.ImageHandle = image;
  s = gBs->InstallMultipleProtocolInterfaces(&gDeviceDriverHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gDeviceBinding,
                                             &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &gDevNames2,
                                             &EFI_COMPONENT_NAME_PROTOCOL_GUID, &gDevNames1,
                                             &EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID, &gDevConfig,
                                             &EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID, &gDevDiag, nullptr);
  if (EFI_ERROR(s)) return s;
  // This handle exists only once the install above has created it, so unlike the bus binding this
  // field has to be filled in afterwards.
  gDeviceBinding.DriverBindingHandle = gDeviceDriverHandle;
  VOID* loaded = nullptr;
  // A started image can be unloaded only if it has registered an Unload function, so without this
  // step an unload request would be refused.
  if (gBs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded) == EFI_SUCCESS)
    static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded)->Unload = FixtureUnload;
  return EFI_SUCCESS;
}
