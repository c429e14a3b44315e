// devices, drivers, devtree and openinfo: read-only views of the driver model, each answered
// from one relation index built when the command starts.
#include "Driver1Strings.h"
#include "shell/commands/driver1/Driver1.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

// Prints four read-only views of the handle database. The devices, drivers and devtree commands
// start through ListingStart, build a RelationIndex on the stack, print from it and release the
// index, language and parameters in one shared tail. The two tables go through the index's handles
// in order, while devtree recurses from a given handle or from every root; all three poll for a
// break and turn it into SHELL_ABORTED. openinfo builds no index: it asks the boot services for
// one handle's protocols and for the opens of each.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// devtree names its nodes with both flags unless -d leaves only the device path.
constexpr EFI_SHELL_DEVICE_NAME_FLAGS kBothNames = EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH;

constexpr OptionTableEntry kListOptions[] = {{u"-sfo", OptionSwitch}, {u"-l", OptionWithValue}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kDevtreeOptions[] = {{u"-d", OptionSwitch}, {u"-l", OptionWithValue}, {nullptr, OptionSwitch}};
// Just the terminator, so openinfo accepts no options of its own.
constexpr OptionTableEntry kNoOptions[] = {{nullptr, OptionSwitch}};

// Parse, "-l", and no positional arguments beyond MaxArguments; FALSE with *Result set.
BOOLEAN ListingStart(const CHAR16* Name, const OptionTableEntry* Options, UINTN MaxArguments, ParameterPackage** p,
                     CHAR8** Language, SHELL_STATUS* Result) {
  *Language = nullptr;
  // The callers return *Result at once on FALSE and free nothing, so a failing path here must not
  // leave them a package or a language to release.
  if (!Driver1Parse(Name, Options, TRUE, p, Result, SHELL_SUCCESS)) return FALSE;
  if (HandleArgumentCount(*p) > MaxArguments) {
    DRIVER1_PRINT(STR_GEN_TOO_MANY, Name);
    *Result = SHELL_INVALID_PARAMETER;
  } else if (!LanguageOption(Name, *p, Language)) {
    *Result = SHELL_INVALID_PARAMETER;
  } else {
    // From here the caller owns both the package and the language string.
    return TRUE;
  }
  ParameterPackageFree(*p);
  *p = nullptr;
  return FALSE;
}

// ---- devices ----

SHELL_STATUS DevicesRun(const RelationIndex* index, const CHAR8* language, BOOLEAN sfo) {
  if (sfo)
    DRIVER1_PRINT_IN(language, STR_GEN_SFO_HEADER, u"devices");
  else
    DRIVER1_PRINT_IN(language, STR_DEVICES_HEADER_LINES);
  // A line per device: the strings' handle is looked up once.
  EFI_HII_HANDLE hii = CommandSetHii(CommandSetDriver1);
  for (UINTN i = 0; i < index->HandleCount; ++i) {
    EFI_HANDLE h = index->Handles[i];
    RelationCounts n;
    // Only related handles are named: naming is what costs.
    if (RelationAnyOpensAt(index, i) && RelationCountsAt(index, i, h, &n) == EFI_SUCCESS &&
        n.Parents + n.Drivers + n.Children != 0) {
      const CHAR16* name = RelationNameAt(index, i, h, language);
      // A handle without a name gets no line at all. The name is not freed here, unlike the one
      // devtree gets from RelationDeviceName.
      if (name != nullptr) {
        // No parents gives R, whatever the children. With parents, no children gives D and at
        // least one gives B: 1 parent and 0 children is D, 1 parent and 2 children is B.
        CHAR16 type = n.Parents == 0 ? u'R' : (n.Children == 0 ? u'D' : u'B');
        // These flags come from DriverTraits in the counts, whereas DriversRun reads the Traits of
        // the listed handle itself.
        BOOLEAN cfg = TraitsConfigurable(n.DriverTraits), diag = TraitsDiagnosable(n.DriverTraits);
        if (sfo)
          PrintHiiString(-1, -1, language, STR_DEVICES_ITEM_LINE_SFO, hii, RelationNumberAt(index, i, h), type,
                         cfg ? u'Y' : u'N', diag ? u'Y' : u'N', n.Parents, n.Drivers, n.Children, name);
        else
          PrintHiiString(-1, -1, language, STR_DEVICES_ITEM_LINE, hii, RelationNumberAt(index, i, h), type,
                         cfg ? u'X' : u'-', diag ? u'X' : u'-', n.Parents, n.Drivers, n.Children, name);
      }
    }
    // A break is looked for every few handles, and after the last.
    if (((i & 3) == 3 || i + 1 == index->HandleCount) && ExecutionBreakPending()) return SHELL_ABORTED;
  }
  return SHELL_SUCCESS;
}

// ---- drivers ----

// The user-interface section of the firmware file an image came from, else the path's text.
CHAR16* ImageNameOf(EFI_HANDLE ImageHandle) {
  VOID* interface = nullptr;
  // DriversRun passes a null handle when it could not open the binding, and prints an empty image
  // name for the null returned.
  if (ImageHandle == nullptr ||
      Bs()->HandleProtocol(ImageHandle, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, &interface) != EFI_SUCCESS)
    return nullptr;
  auto* image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  if (image->FilePath == nullptr) return nullptr;
  // Stays null when the image's device has no firmware volume protocol; the loop is then skipped
  // and the path's text is used.
  VOID* fvInterface = nullptr;
  if (image->DeviceHandle != nullptr)
    Bs()->HandleProtocol(image->DeviceHandle, &ProtocolGuid<EFI_FIRMWARE_VOLUME2_PROTOCOL>, &fvInterface);
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(fvInterface);
  for (const EFI_DEVICE_PATH_PROTOCOL* node = image->FilePath; fv != nullptr && !DevicePathIsEnd(node);) {
    UINTN length = node->Length[0] | (static_cast<UINTN>(node->Length[1]) << 8);
    // A node shorter than its four-byte header cannot be stepped over, and a length of 0 would
    // hold the loop in place for ever. The walk ends and the text below is used.
    if (length < 4) break;
    // The node must have room for its header and the GUID after it, 4 + 16 = 20 bytes, before the
    // GUID is read.
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == 0x06 && length >= 4 + sizeof(EFI_GUID)) {
      EFI_GUID file;
      // Copied by bytes, since nodes in a device path need not be aligned for a GUID.
      MemCopy(&file, reinterpret_cast<const UINT8*>(node) + 4, sizeof(file));
      VOID* buffer = nullptr;
      UINTN size = 0;
      UINT32 authentication = 0;
      if (fv->ReadSection(fv, &file, 0x15, 0, &buffer, &size, &authentication) == EFI_SUCCESS && buffer != nullptr) {
        // The section holds a NUL-terminated UTF-16 name; keep it within what was read.
        UINTN chars = size / sizeof(CHAR16);
        // The spare zeroed character ends the name even when the section has no NUL, and an odd
        // last byte is dropped: a size of 11 gives chars 5, 12 bytes allocated and 10 copied.
        auto* name = static_cast<CHAR16*>(PoolAllocateZeroed((chars + 1) * sizeof(CHAR16)));
        if (name != nullptr) MemCopy(name, buffer, chars * sizeof(CHAR16));
        // ReadSection allocated this buffer, so it goes back to the boot services. The caller gets
        // the copy and frees it with PoolFree.
        Bs()->FreePool(buffer);
        return name;
      }
    }
    // Also reached when the section could not be read, so a later node may still supply the name.
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
  }
  return DevicePathToTextString(image->FilePath, TRUE, TRUE);
}

// The full path of the driver's image: its device's path with the file path appended.
CHAR16* ImagePathOf(EFI_HANDLE Driver) {
  VOID* interface = nullptr;
  if (Bs()->OpenProtocol(Driver, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, &interface, gImage.ImageHandle, nullptr,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return nullptr;
  auto* image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  CHAR16* text = nullptr;
  VOID* deviceInterface = nullptr;
  // If the device has no path of its own, text stays null and DriversRun prints an empty path.
  if (image->DeviceHandle != nullptr &&
      Bs()->OpenProtocol(image->DeviceHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &deviceInterface,
                         gImage.ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    EFI_DEVICE_PATH_PROTOCOL* full =
        DevicePathAppend(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(deviceInterface), image->FilePath);
    if (full != nullptr) {
      // The shell's own file path is preferred. The device path as text stands in when there is no
      // shell protocol or it returns no path.
      if (gShellLib.Shell != nullptr) text = gShellLib.Shell->GetFilePathFromDevicePath(full);
      if (text == nullptr) text = DevicePathToTextString(full, TRUE, TRUE);
      PoolFree(full);
    }
    Bs()->CloseProtocol(image->DeviceHandle, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, gImage.ImageHandle, nullptr);
  }
  Bs()->CloseProtocol(Driver, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, gImage.ImageHandle, nullptr);
  return text;
}

// A count as the table shows it: "-" for none, else the whole number.
VOID CountText(UINTN Count, CHAR16* Text, UINTN Size) {
  // Size counts characters, which is what WideCopyBounded takes; FormatWide is given bytes, so 24
  // becomes 48.
  if (Count == 0)
    WideCopyBounded(Text, Size, u"-");
  else
    FormatWide(Text, Size * sizeof(CHAR16), u"%d", Count);
}

SHELL_STATUS DriversRun(const RelationIndex* index, const CHAR8* language, BOOLEAN sfo) {
  // One format string is fetched for the whole table, the choice between the two layouts being
  // made here. It is released after the loop, so the loop must be left by break and not by return.
  CHAR16* format = HiiStringBestLanguage(CommandSetHii(CommandSetDriver1),
                                         sfo ? STR_DRIVERS_ITEM_LINE_SFO : STR_DRIVERS_ITEM_LINE, language);
  if (sfo)
    DRIVER1_PRINT_IN(language, STR_GEN_SFO_HEADER, u"drivers");
  else
    DRIVER1_PRINT_IN(language, STR_DRIVERS_HEADER_LINES);
  SHELL_STATUS result = SHELL_SUCCESS;
  for (UINTN i = 0; format != nullptr && i < index->HandleCount; ++i) {
    EFI_HANDLE d = index->Handles[i];
    // The index holds every kind of handle; only those with a driver binding are drivers and get a
    // line.
    if (!(index->Traits[i] & TraitDriverBinding)) continue;
    HandleList controllers;
    RelationControllersAt(index, i, d, &controllers);
    // Adds up the children this driver has under each of its controllers. Two controllers with 3
    // and 0 children give 3. The lists are summed without comparing them, so a child found under
    // two controllers counts twice.
    UINTN childSum = 0;
    for (UINTN c = 0; c < controllers.Count; ++c) {
      HandleList children;
      if (RelationChildrenAt(index, controllers.Slots[c], controllers.Items[c], d, &children) != EFI_SUCCESS) break;
      childSum += children.Count;
      HandleListFree(&children);
    }
    VOID* interface = nullptr;
    EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
    if (Bs()->OpenProtocol(d, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface, gImage.ImageHandle, nullptr,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
      binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
    // A driver whose binding cannot be opened is still listed, with all bits set in place of a
    // version.
    UINT32 version = binding != nullptr ? binding->Version : 0xFFFFFFFF;
    BOOLEAN cfg = TraitsConfigurable(index->Traits[i]);
    BOOLEAN diag = TraitsDiagnosable(index->Traits[i]);
    // Any child makes it B. Without children, a managed controller makes it D, and a driver that
    // manages nothing shows a question mark.
    CHAR16 type = childSum != 0 ? u'B' : (controllers.Count != 0 ? u'D' : u'?');
    const CHAR16* name = DriverNameByComponentName(d, language);
    if (sfo) {
      CHAR16* path = ImagePathOf(d);
      PrintFormatted(-1, -1, format, HandleToNumber(d), version, type, cfg ? u'Y' : u'N', diag ? u'Y' : u'N',
                     controllers.Count, childSum, name, path != nullptr ? path : u"");
      PoolFree(path);
    } else {
      // cut holds 35 characters and the terminator, which bounds the name in the table; the -sfo
      // line carries the full name. A driver without a name is passed on as null, not as an empty
      // cut.
      CHAR16 devices[24], children[24], cut[36] = {};
      CountText(controllers.Count, devices, 24);
      CountText(childSum, children, 24);
      if (name != nullptr) WideCopyNBounded(cut, 36, name, 35);
      CHAR16* image = ImageNameOf(binding != nullptr ? binding->ImageHandle : nullptr);
      PrintFormatted(-1, -1, format, HandleToNumber(d), version, type, cfg ? u'X' : u'-', diag ? u'X' : u'-', devices,
                     children, name != nullptr ? cut : nullptr, image != nullptr ? image : u"");
      PoolFree(image);
    }
    HandleListFree(&controllers);
    // Polled once per driver, after its controller list has been freed, so that a break leaves
    // nothing behind.
    if (ExecutionBreakPending()) {
      result = SHELL_ABORTED;
      break;
    }
  }
  PoolFree(format);
  return result;
}

// ---- devtree ----

struct Devtree {
  // Borrowed from DevtreeCommand, as are Language and LineFormat; they must outlive the recursion.
  const RelationIndex* Index;
  const CHAR8* Language;
  BOOLEAN PathNames;
  const CHAR16* LineFormat;
  EFI_HANDLE Ancestors[64];  // the path from the root to the node printed
  // The number of entries in use in Ancestors, and so the level of the node being printed: 0 for a
  // root.
  UINTN Depth;
};

// Prints one node and then, by recursion, its children two columns further in. A node that is
// passed over returns SHELL_SUCCESS, so its siblings still print, but nothing below it is visited.
SHELL_STATUS DevtreePrintNode(Devtree* t, EFI_HANDLE Handle, UINTN Indent) {
  if (ExecutionBreakPending()) return SHELL_ABORTED;
  // Driver and image handles are not devices and have no place in the tree, even when one is named
  // as the start.
  if (RelationTraits(t->Index, Handle) & (TraitDriverBinding | TraitLoadedImage)) return SHELL_SUCCESS;
  // A child that names one of its own ancestors would recurse for ever: it is shown once.
  for (UINTN i = 0; i < t->Depth; ++i)
    if (t->Ancestors[i] == Handle) return SHELL_SUCCESS;
  // Ancestors is full at 64 levels; going deeper would write past its end, so the branch is cut
  // here.
  if (t->Depth == sizeof(t->Ancestors) / sizeof(t->Ancestors[0])) return SHELL_SUCCESS;
  // Indents of 0, 2 and 4 give 1, 3 and 5 leading spaces.
  UINTN width = Indent + 1;
  // The indent is built into the format string itself, so one call prints the whole line. The size
  // covers the spaces, the line's format and the terminator.
  auto* format = static_cast<CHAR16*>(PoolAllocateZeroed((width + WideLength(t->LineFormat) + 1) * sizeof(CHAR16)));
  if (format == nullptr) return SHELL_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < width; ++i) format[i] = u' ';
  WideCopyBounded(format + width, WideLength(t->LineFormat) + 1, t->LineFormat);
  CHAR16* name =
      RelationDeviceName(t->Index, Handle, t->PathNames ? EFI_DEVICE_NAME_USE_DEVICE_PATH : kBothNames, t->Language);
  PrintFormatted(-1, -1, format, HandleToNumber(Handle), name != nullptr ? name : u"Unknown");
  PoolFree(name);
  PoolFree(format);
  HandleList children = {};
  RelationChildrenOf(t->Index, Handle, nullptr, &children);
  SHELL_STATUS result = SHELL_SUCCESS;
  // Added only after the check above, or the node would find itself among its ancestors. The
  // decrement after the loop must balance this on every way out, which is why a break leaves the
  // loop and does not return.
  t->Ancestors[t->Depth++] = Handle;
  for (UINTN i = 0; i < children.Count; ++i) {
    result = DevtreePrintNode(t, children.Items[i], Indent + 2);
    if (result == SHELL_ABORTED) break;
  }
  --t->Depth;
  HandleListFree(&children);
  return result;
}

}  // namespace

SHELL_STATUS DevicesCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* p = nullptr;
  CHAR8* language = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!ListingStart(u"devices", kListOptions, 0, &p, &language, &result)) return result;
  RelationIndex index;
  // The lines show relations and traits, not protocols.
  result = RelationIndexBuild(&index, FALSE) == EFI_SUCCESS
               ? DevicesRun(&index, language, ParamOptionPresent(p, u"-sfo"))
               : SHELL_OUT_OF_RESOURCES;
  // Runs whether or not the build succeeded, so RelationIndexBuild must leave the index fit to be
  // freed even when it fails.
  RelationIndexFree(&index);
  PoolFree(language);
  ParameterPackageFree(p);
  return result;
}

SHELL_STATUS DriversCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* p = nullptr;
  CHAR8* language = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!ListingStart(u"drivers", kListOptions, 0, &p, &language, &result)) return result;
  RelationIndex index;
  result = RelationIndexBuild(&index) == EFI_SUCCESS ? DriversRun(&index, language, ParamOptionPresent(p, u"-sfo"))
                                                     : SHELL_OUT_OF_RESOURCES;
  RelationIndexFree(&index);
  PoolFree(language);
  ParameterPackageFree(p);
  return result;
}

SHELL_STATUS DevtreeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* p = nullptr;
  CHAR8* language = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  // One positional argument is allowed, the handle to start from.
  if (!ListingStart(u"devtree", kDevtreeOptions, 1, &p, &language, &result)) return result;
  CHAR16* line = HiiStringBestLanguage(CommandSetHii(CommandSetDriver1), STR_DEVTREE_ITEM, language);
  // Zeroed because the shared tail frees it even when a bad handle or a missing format string
  // means it was never built.
  RelationIndex index = {};
  const CHAR16* text = ParamPositionalValue(p, 1);
  EFI_HANDLE start = text != nullptr ? HandleOfArgument(text) : nullptr;
  if (text != nullptr && start == nullptr) {
    DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"devtree", text);
    result = SHELL_INVALID_PARAMETER;
  } else if (line == nullptr || RelationIndexBuild(&index) != EFI_SUCCESS) {
    result = SHELL_OUT_OF_RESOURCES;
  } else {
    Devtree t = {&index, language, ParamOptionPresent(p, u"-d"), line, {}, 0};
    // A named start is printed at the left edge even if it has parents; the search for roots is
    // only for the whole forest.
    if (start != nullptr) {
      result = DevtreePrintNode(&t, start, 0);
    } else {
      // Roots come from every handle: a number freed by a vanished handle ends nothing.
      for (UINTN i = 0; i < index.HandleCount && result != SHELL_ABORTED; ++i) {
        EFI_HANDLE h = index.Handles[i];
        // Handles without a device path are not taken as roots, though they can still appear below
        // one as children.
        if (!(index.Traits[i] & TraitDevicePath)) continue;
        HandleList parents = {};
        RelationParentsOf(&index, h, &parents);
        // The count is taken out before the list is freed; only a handle with no parents starts a
        // tree, as the others are reached from above.
        UINTN count = parents.Count;
        HandleListFree(&parents);
        if (count == 0) result = DevtreePrintNode(&t, h, 0);
      }
    }
  }
  RelationIndexFree(&index);
  PoolFree(line);
  PoolFree(language);
  ParameterPackageFree(p);
  return result;
}

// Lists who has opened each protocol on one handle. Exactly one argument is needed, and each way
// of missing that has its own message.
SHELL_STATUS OpeninfoCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* p = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Driver1Parse(u"openinfo", kNoOptions, TRUE, &p, &result, SHELL_SUCCESS)) return result;
  UINTN count = HandleArgumentCount(p);
  const CHAR16* text = ParamPositionalValue(p, 1);
  // Looked up only when there is exactly one argument, so text is not null here.
  EFI_HANDLE handle = count == 1 ? HandleOfArgument(text) : nullptr;
  if (count != 1 || handle == nullptr) {
    if (count > 1)
      DRIVER1_PRINT(STR_GEN_TOO_MANY, u"openinfo");
    else if (count == 0)
      DRIVER1_PRINT(STR_GEN_TOO_FEW, u"openinfo");
    else
      DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"openinfo", text);
    ParameterPackageFree(p);
    return SHELL_INVALID_PARAMETER;
  }
  DRIVER1_PRINT(STR_OPENINFO_HEADER_LINE, HandleToNumber(handle), handle);
  EFI_GUID** guids = nullptr;
  UINTN guidCount = 0;
  if (Bs()->ProtocolsPerHandle(handle, &guids, &guidCount) != EFI_SUCCESS) {
    DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"openinfo", text);
    ParameterPackageFree(p);
    return SHELL_NOT_FOUND;
  }
  EFI_STATUS last = EFI_SUCCESS;
  for (UINTN g = 0; g < guidCount; ++g) {
    CHAR16* name = ProtocolNameByGuid(guids[g], nullptr);
    // A protocol without a known name is left out together with its opens.
    if (name == nullptr) continue;
    DRIVER1_PRINT(STR_OPENINFO_PROTOCOL, name);
    PoolFree(name);
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* opens = nullptr;
    UINTN openCount = 0;
    last = Bs()->OpenProtocolInformation(handle, guids[g], &opens, &openCount);
    if (last != EFI_SUCCESS) continue;
    for (UINTN e = 0; e < openCount; ++e) {
      const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY& o = opens[e];
      // Each word is padded to nine characters, which keeps the columns after it in line.
      const CHAR16* word = u"Unknown  ";
      // The whole attribute value is compared, not single bits. Driver with exclusive therefore
      // needs its own case, and any other combination stays Unknown.
      switch (o.Attributes) {
        case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL: word = u"HandProt "; break;
        case EFI_OPEN_PROTOCOL_GET_PROTOCOL: word = u"GetProt  "; break;
        case EFI_OPEN_PROTOCOL_TEST_PROTOCOL: word = u"TestProt "; break;
        case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER: word = u"Child    "; break;
        case EFI_OPEN_PROTOCOL_BY_DRIVER: word = u"Driver   "; break;
        case EFI_OPEN_PROTOCOL_EXCLUSIVE: word = u"Exclusive"; break;
        case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE: word = u"DriverEx "; break;
        default: break;
      }
      const CHAR16* driverName = DriverNameByComponentName(o.AgentHandle, nullptr);
      UINT64 controller = HandleToNumber(o.ControllerHandle);
      // Number 0 means there is no controller to show, as with opens made without one, so the
      // shorter line leaves that column out.
      if (controller != 0)
        DRIVER1_PRINT(STR_OPENINFO_LINE, HandleToNumber(o.AgentHandle), controller, static_cast<UINTN>(o.OpenCount),
                      word, driverName);
      else
        DRIVER1_PRINT(STR_OPENINFO_MIN_LINE, HandleToNumber(o.AgentHandle), static_cast<UINTN>(o.OpenCount), word,
                      driverName);
    }
    // OpenProtocolInformation allocates the entries for the caller, so each protocol's array is
    // released before the next query.
    Bs()->FreePool(opens);
  }
  // Only the array of pointers belongs to the caller; the GUIDs they point to stay with the
  // firmware.
  Bs()->FreePool(guids);
  if (last != EFI_SUCCESS) {
    DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"openinfo", text);
    result = SHELL_NOT_FOUND;
  }
  ParameterPackageFree(p);
  return result;
}
