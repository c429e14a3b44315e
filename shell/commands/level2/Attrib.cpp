// attrib: shows or changes the archive, system, hidden and read-only attributes.
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Turns the + and - switches into two bit masks, one to add and one to remove, and applies them to
// the files that the patterns match. With both masks empty the command prints attributes instead
// of changing them. Each pattern is opened as its own file list, which is freed before the next
// pattern is handled. A failing pattern does not stop the later ones, but its status is what the
// command returns unless another failure replaces it.
struct AttributeFlag {
  const CHAR16* Add;
  const CHAR16* Remove;
  UINT64 Bit;
};
// The directory bit is not in this table: it is shown as D but no switch can change it. A switch
// added here also needs its two names in kAttribOptions, or the parser will not know them.
constexpr AttributeFlag kFlags[] = {{u"+a", u"-a", EFI_FILE_ARCHIVE},
                                    {u"+s", u"-s", EFI_FILE_SYSTEM},
                                    {u"+h", u"-h", EFI_FILE_HIDDEN},
                                    {u"+r", u"-r", EFI_FILE_READ_ONLY}};
constexpr OptionTableEntry kAttribOptions[] = {{u"-a", OptionSwitch}, {u"+a", OptionSwitch}, {u"-s", OptionSwitch},
                                               {u"+s", OptionSwitch}, {u"-h", OptionSwitch}, {u"+h", OptionSwitch},
                                               {u"-r", OptionSwitch}, {u"+r", OptionSwitch}, {nullptr, OptionSwitch}};

// A clear bit gives a space, so the letters keep their columns.
UINT64 Letter(UINT64 Attribute, UINT64 Bit, CHAR16 Shown) { return (Attribute & Bit) ? Shown : u' '; }

SHELL_STATUS ShowAttributes(const CHAR16* Pattern) {
  EFI_SHELL_FILE_INFO* list = nullptr;
  if (FileListOpen(Pattern, EFI_FILE_MODE_READ, &list) != EFI_SUCCESS || list == nullptr) {
    L2_PRINT(STR_FT_CANNOT_OPEN, u"attrib", Pattern);
    return SHELL_NOT_FOUND;
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  // The list is a ring whose head is not a file entry, so the walk starts after the head and ends
  // on coming back to it.
  for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink) {
    if (ExecutionBreakPending()) {
      // Leaves the loop rather than the function, so the list is still freed.
      result = SHELL_ABORTED;
      break;
    }
    EFI_SHELL_FILE_INFO* e = FileEntryOf(l);
    UINT64 a = e->Info != nullptr ? e->Info->Attribute : 0;
    L2_PRINT(STR_ATTRIB_LINE, Letter(a, EFI_FILE_DIRECTORY, u'D'), Letter(a, EFI_FILE_ARCHIVE, u'A'),
             Letter(a, EFI_FILE_SYSTEM, u'S'), Letter(a, EFI_FILE_HIDDEN, u'H'), Letter(a, EFI_FILE_READ_ONLY, u'R'),
             e->FileName);
  }
  if (FileListFree(&list) != EFI_SUCCESS) {
    L2_PRINT(STR_ATTRIB_CLOSE, u"attrib", Pattern);
    result = SHELL_NOT_FOUND;
  }
  return result;
}

// Also updates the caller's record, so a second store on the same record starts from the value set
// by the first.
EFI_STATUS StoreAttribute(SHELL_FILE_HANDLE File, EFI_FILE_INFO* Info, UINT64 Attribute) {
  Info->Attribute = Attribute;
  return gShellLib.Shell->SetFileInfo(File, Info);
}

SHELL_STATUS ChangeAttributes(const CHAR16* Pattern, UINT64 Add, UINT64 Remove) {
  EFI_SHELL_FILE_INFO* list = nullptr;
  if (FileListOpen(Pattern, EFI_FILE_MODE_READ, &list) != EFI_SUCCESS || list == nullptr) {
    L2_PRINT(STR_FT_CANNOT_OPEN, u"attrib", Pattern);
    return SHELL_NOT_FOUND;
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink) {
    EFI_SHELL_FILE_INFO* e = FileEntryOf(l);
    // Skipping dot entries keeps a wildcard from changing the listed directory itself or its
    // parent.
    if (IsDotEntry(e->FileName) || e->Handle == nullptr) continue;
    // Reads the attributes anew through the open handle; the record belongs to this loop and is
    // freed at the end of the pass.
    EFI_FILE_INFO* info = gShellLib.Shell->GetFileInfo(e->Handle);
    EFI_STATUS s = info == nullptr ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    // A read-only file takes no other change until read-only is gone.
    if (s == EFI_SUCCESS && (Remove & EFI_FILE_READ_ONLY) != 0)
      s = StoreAttribute(e->Handle, info, info->Attribute & ~EFI_FILE_READ_ONLY);
    // Bits in neither mask stay as they were. With -r +h on a file at 0x21 (archive, read-only),
    // the store above leaves 0x20 and this one writes 0x22 (archive, hidden).
    if (s == EFI_SUCCESS) s = StoreAttribute(e->Handle, info, (info->Attribute & ~Remove) | Add);
    // Reached for a failed read or either failed store. The loop goes on with the next entry, and
    // the denied status stays even if later entries succeed.
    if (s != EFI_SUCCESS) {
      L2_PRINT(STR_FT_ACCESS_ERR, u"attrib", Pattern);
      result = SHELL_ACCESS_DENIED;
    }
    PoolFree(info);
  }
  FileListFree(&list);
  return result;
}

}  // namespace

SHELL_STATUS AttribCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kAttribOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    L2_PRINT(STR_GEN_PROBLEM, u"attrib", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  UINT64 add = 0, remove = 0;
  for (const AttributeFlag& f : kFlags) {
    if (ParamOptionPresent(package, f.Add)) add |= f.Bit;
    if (ParamOptionPresent(package, f.Remove)) remove |= f.Bit;
  }
  // Positional value 0 is the command's own name, so real arguments start at 1.
  UINTN arguments = ParamPositionalCount(package) - 1;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (add == 0 && remove == 0) {
    if (arguments == 0) result = ShowAttributes(u"*");
    for (UINTN i = 1; i <= arguments; ++i) {
      SHELL_STATUS one = ShowAttributes(ParamPositionalValue(package, i));
      if (one != SHELL_SUCCESS) result = one;
    }
  } else if ((add & remove) != 0) {
    // The same letter was given with both signs, as in "+r -r". This is refused before a file is
    // touched; "+r -h" has no common bit and passes.
    L2_PRINT(STR_FT_CONFLICT, u"attrib");
    result = SHELL_INVALID_PARAMETER;
  } else if (arguments == 0) {
    // A change needs a pattern by name; only showing falls back to "*".
    L2_PRINT(STR_GEN_TOO_FEW, u"attrib");
    result = SHELL_INVALID_PARAMETER;
  } else {
    for (UINTN i = 1; i <= arguments; ++i) {
      SHELL_STATUS one = ChangeAttributes(ParamPositionalValue(package, i), add, remove);
      if (one != SHELL_SUCCESS) result = one;
    }
  }
  ParameterPackageFree(package);
  return result;
}
