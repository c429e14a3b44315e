// Help pages: a command's manual page found among its command set's strings, its dynamic
// command's help, a .man file on "path", or the strings of a program image; then the sections
// asked for are cut out of it.
#include "shell/core/info/ShellInfo.h"
#include "shell/core/library/Typed.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/HiiPackageList.h"

namespace {

// This comes to 511 characters. ManualFileSections cuts each longer line of a .man file to this
// length, and since NextLine has already moved the cursor past the whole line, the rest of it is
// dropped rather than read as a new line.
constexpr UINTN kManLineCharacters = 1024 / sizeof(CHAR16) - 1;  // the line reader's buffer

BOOLEAN IsBlank(CHAR16 c) { return c == u' ' || c == u'\t'; }
CHAR16 AsciiLower(CHAR16 c) { return (c >= u'A' && c <= u'Z') ? CHAR16(c - u'A' + u'a') : c; }

// The result points into Command and lives only as long as it does. "fs0:\tools\foo" gives "foo",
// a name without separators gives itself, and a trailing separator gives an empty string.
const CHAR16* BaseNameOf(const CHAR16* Command) {
  const CHAR16* base = Command;
  for (const CHAR16* p = Command; *p != 0; ++p)
    if (*p == u'/' || *p == u':' || *p == u'\\') base = p + 1;
  return base;
}

// Text is a line inside a larger text and is not terminated at Length, so the length test must
// come first. Without it a short line could match with characters of the line after it.
BOOLEAN StartsWith(const CHAR16* Text, UINTN Length, const CHAR16* Prefix) {
  UINTN n = WideLength(Prefix);
  return n <= Length && WideCompareN(Text, Prefix, n) == 0;
}

// Whether Name (Length characters) is one of the comma-separated items of Sections. Whole items
// only: "FILENAME" does not select NAME.
BOOLEAN SectionSelected(const CHAR16* Sections, const CHAR16* Name, UINTN Length) {
  // A null list selects every section; an empty list does not, as it holds one empty item.
  if (Sections == nullptr) return TRUE;
  const CHAR16* item = Sections;
  for (;;) {
    const CHAR16* end = item;
    while (*end != 0 && *end != u',') ++end;
    // Comparing the lengths first is what makes the match a whole-item one. Nothing is trimmed: in
    // "NAME, SYNOPSIS" the second item is " SYNOPSIS" with its blank and does not match SYNOPSIS.
    // An empty name matches only an empty item.
    if (UINTN(end - item) == Length && (Length == 0 || WideCompareN(item, Name, Length) == 0)) return TRUE;
    if (*end == 0) return FALSE;
    item = end + 1;
  }
}

// Appends Length characters of Line and CR LF to *Help.
EFI_STATUS AppendLine(CHAR16** Help, UINTN* HelpSize, const CHAR16* Line, UINTN Length) {
  // *Help must be null or a terminated string; the end is found again on each call, so no separate
  // length has to be kept in step.
  UINTN used = *Help != nullptr ? WideLength(*Help) : 0;
  // The 3 covers CR, LF and the terminator. *HelpSize counts bytes, not characters.
  UINTN needed = (used + Length + 3) * sizeof(CHAR16);
  if (*HelpSize < needed) {
    // Doubling keeps the number of reallocations low. A first line of 10 characters needs 26 bytes
    // and gets 52, so a second line of up to 11 characters fits without growing.
    UINTN grown = needed * 2;
    CHAR16* bigger = static_cast<CHAR16*>(PoolResize(*HelpSize, grown, *Help));
    // *Help and *HelpSize are not changed here, so the caller still holds the lines gathered so
    // far.
    if (bigger == nullptr) return EFI_OUT_OF_RESOURCES;
    *Help = bigger;
    *HelpSize = grown;
  }
  MemCopy(*Help + used, Line, Length * sizeof(CHAR16));
  (*Help)[used + Length] = u'\r';
  (*Help)[used + Length + 1] = u'\n';
  (*Help)[used + Length + 2] = 0;
  return EFI_SUCCESS;
}

// One line of Text at *Cursor (ended by LF, a CR before it dropped); FALSE at the end.
BOOLEAN NextLine(const CHAR16** Cursor, const CHAR16** Line, UINTN* Length) {
  // The line is a slice of the text and is not terminated at its length. A last line without LF is
  // still returned, while an LF at the very end does not add an empty line after it.
  const CHAR16* p = *Cursor;
  if (*p == 0) return FALSE;
  const CHAR16* end = p;
  while (*end != 0 && *end != u'\n') ++end;
  *Line = p;
  *Length = UINTN(end - p);
  if (*Length > 0 && p[*Length - 1] == u'\r') --*Length;
  *Cursor = *end == 0 ? end : end + 1;
  return TRUE;
}

// The page text of an HII string or a dynamic command: find, then cut.
EFI_STATUS PageTextSections(const CHAR16* Text, const CHAR16* Command, const CHAR16* Sections, CHAR16** HelpText) {
  // ManualPageFind moves body forward inside Text, so Text must stay allocated until the sections
  // have been copied out of it.
  const CHAR16* body = Text;
  EFI_STATUS status = ManualPageFind(&body, Command);
  if (EFI_ERROR(status)) return status;
  // Size 0 makes the first appended line allocate the buffer, so *HelpText is expected to be null
  // on entry.
  UINTN size = 0;
  return ManualPageSections(body, Sections, HelpText, &size);
}

BOOLEAN EndsWithNoCase(const CHAR16* Text, const CHAR16* Suffix) {
  UINTN n = WideLength(Text), m = WideLength(Suffix);
  if (n < m) return FALSE;
  for (UINTN i = 0; i < m; ++i)
    if (AsciiLower(Text[n - m + i]) != AsciiLower(Suffix[i])) return FALSE;
  return TRUE;
}

// Name with its ".man" cut off (when present) and Suffix appended.
CHAR16* NameWith(const CHAR16* Name, const CHAR16* Suffix, BOOLEAN ReplaceMan) {
  UINTN n = WideLength(Name);
  // With ReplaceMan, "foo.man" and "foo" both become "foo.efi", and "foo.efi" is copied as it is.
  // Without it, "foo.man" is copied as it is and "foo" gets the suffix. In each case the result is
  // a new pool string that the caller frees.
  if (EndsWithNoCase(Name, u".man")) {
    if (!ReplaceMan) return static_cast<CHAR16*>(PoolDuplicate((n + 1) * sizeof(CHAR16), Name));
    n -= 4;
  } else if (ReplaceMan && EndsWithNoCase(Name, u".efi")) {
    return static_cast<CHAR16*>(PoolDuplicate((n + 1) * sizeof(CHAR16), Name));
  }
  UINTN m = WideLength(Suffix);
  auto* out = static_cast<CHAR16*>(PoolAllocate((n + m + 1) * sizeof(CHAR16)));
  if (out == nullptr) return nullptr;
  MemCopy(out, Name, n * sizeof(CHAR16));
  // The count of m + 1 brings the suffix's terminator along.
  MemCopy(out + n, Suffix, (m + 1) * sizeof(CHAR16));
  return out;
}

#pragma pack(push, 1)
// A device path is walked by the length in each node, so the end node has to follow the vendor
// node without padding; hence the packing. The vendor node is 20 bytes, a 4-byte header and a
// 16-byte GUID.
struct ManVendorPath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Registers a program image's own strings for a moment and looks for the page among them.
EFI_STATUS ProgramImagePage(const CHAR16* ManFileName, const CHAR16* Command, const CHAR16* Sections,
                            CHAR16** HelpText) {
  ShellInfoState* state = ShellInfoStateGet();
  if (state->Hooks.ProgramPathFind == nullptr) return EFI_NOT_FOUND;
  CHAR16* name = NameWith(ManFileName, u".efi", TRUE);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_DEVICE_PATH_PROTOCOL* path = state->Hooks.ProgramPathFind(name);
  PoolFree(name);
  if (path == nullptr) return EFI_NOT_FOUND;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_HANDLE image = nullptr;
  // The image is loaded but never started: only the HII package list that comes with it is wanted,
  // and none of its code runs.
  EFI_STATUS status = bs->LoadImage(FALSE, gImage.ImageHandle, path, nullptr, 0, &image);
  PoolFree(path);
  if (EFI_ERROR(status)) {
    // LoadImage can report a security violation and still hand back a valid handle, which must be
    // unloaded as well.
    if (image != nullptr) bs->UnloadImage(image);
    *HelpText = nullptr;
    return status;
  }
  auto* db = ProtocolFind<EFI_HII_DATABASE_PROTOCOL>();
  EFI_HII_PACKAGE_LIST_HEADER* list = nullptr;
  EFI_HANDLE temporary = nullptr;
  EFI_HII_HANDLE hii = nullptr;
  // This lives on the stack, so the protocol interface that points to it has to be uninstalled
  // before the function returns.
  ManVendorPath vendor = {{{1, 4, {20, 0}}, SHELL_MAN_VENDOR_GUID}, {0x7F, 0xFF, {4, 0}}};
  status = ShellOpenProtocolGet(image, gImage.ImageHandle, &list);
  // A null handle makes InstallProtocolInterface create a new one. It serves only as the driver
  // handle under which the package list is registered. Each step here runs only if the one before
  // it succeeded.
  if (!EFI_ERROR(status) && db != nullptr)
    status = bs->InstallProtocolInterface(&temporary, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &vendor);
  if (!EFI_ERROR(status) && db != nullptr) status = db->NewPackageList(db, list, temporary, &hii);
  if (!EFI_ERROR(status) && hii != nullptr) {
    status = EFI_NOT_FOUND;
    // The strings are tried in id order from 1 until one holds the page and a selected section. If
    // none does, the status returned is that of the last string tried, or EFI_NOT_FOUND when there
    // was no string at all.
    for (UINT32 id = 1; id <= 0xFFFE; ++id) {
      CHAR16* text = HiiStringBestLanguage(hii, EFI_STRING_ID(id), nullptr);
      if (text == nullptr) break;  // the first missing id ends the search
      status = PageTextSections(text, Command, Sections, HelpText);
      PoolFree(text);
      if (!EFI_ERROR(status)) break;
    }
  } else {
    status = EFI_NOT_FOUND;
  }
  // The cleanup runs backwards through the setup: first the package list, then the handle it was
  // registered under, and last the image that supplied it. hii is set only through db, so db is
  // not null here.
  if (hii != nullptr) db->RemovePackageList(db, hii);
  if (temporary != nullptr) bs->UninstallProtocolInterface(temporary, &EFI_DEVICE_PATH_PROTOCOL_GUID, &vendor);
  bs->UnloadImage(image);
  return status;
}

}  // namespace

// On success *Text points to the first text after the title line, still inside the caller's
// string; on failure it is left alone. For "dir\cmd" the string searched for is ".TH cmd 0 ".
EFI_STATUS ManualPageFind(const CHAR16** Text, const CHAR16* Command) {
  if (Text == nullptr || *Text == nullptr || Command == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16* base = BaseNameOf(Command);
  CHAR16* title = NameWith(u".TH ", base, FALSE);
  if (title == nullptr) return EFI_OUT_OF_RESOURCES;
  // The " 0 " after the name closes the word, so a search for "ls" does not stop at a page titled
  // "lsx".
  CHAR16* search = NameWith(title, u" 0 ", FALSE);
  PoolFree(title);
  if (search == nullptr) return EFI_OUT_OF_RESOURCES;
  const CHAR16* at = WideFind(*Text, search);
  UINTN searchLength = WideLength(search);
  PoolFree(search);
  if (at == nullptr) return EFI_NOT_FOUND;
  // Stepping over the opening quote first makes the next quote found the closing one. Leading
  // blanks and the digits 0 and 1 go with it, which costs nothing because the summary is not kept.
  const CHAR16* p = at + searchLength;
  while (*p == u'0' || *p == u'1' || *p == u' ' || *p == u'"') ++p;
  while (*p != 0 && *p != u'"') ++p;  // the end of the summary
  if (*p == 0) return EFI_DEVICE_ERROR;
  while (*p != 0 && *p != u'\r' && *p != u'\n') ++p;
  while (*p == u'\r' || *p == u'\n' || *p == u' ') ++p;
  *Text = p;
  return EFI_SUCCESS;
}

// Lines are appended to whatever *HelpText already holds, and *HelpSize is that buffer's size in
// bytes. When memory runs out, the lines gathered so far stay in *HelpText for the caller to free.
EFI_STATUS ManualPageSections(const CHAR16* Text, const CHAR16* Sections, CHAR16** HelpText, UINTN* HelpSize) {
  if (Text == nullptr || HelpText == nullptr || HelpSize == nullptr) return EFI_INVALID_PARAMETER;
  // Nothing is selected before the first .SH line, so text ahead of it is dropped even when
  // Sections is null.
  BOOLEAN selected = FALSE, appended = FALSE;
  const CHAR16* cursor = Text;
  while (*cursor == u'\r' || *cursor == u'\n') ++cursor;
  const CHAR16* line;
  UINTN length;
  while (NextLine(&cursor, &line, &length)) {
    if (length > 0 && line[0] == u'#') continue;
    // The next title belongs to another page, so its sections must not be mixed into this one.
    if (StartsWith(line, length, u".TH")) break;
    if (StartsWith(line, length, u".SH ")) {
      // The prefix test guarantees at least 4 characters, so length - 4 cannot wrap. The name
      // stops at the first blank: ".SH RETURN VALUES" is selected by "RETURN".
      const CHAR16* name = line + 4;
      UINTN n = 0;
      while (n < length - 4 && !IsBlank(name[n])) ++n;
      selected = SectionSelected(Sections, name, n);
      continue;
    }
    if (!selected) continue;
    if (EFI_ERROR(AppendLine(HelpText, HelpSize, line, length))) return EFI_OUT_OF_RESOURCES;
    appended = TRUE;
  }
  // A selected section without any lines counts as not found, just like a missing one.
  return appended ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Unlike the HII page reader, this one ignores case in the title, accepts several blanks after
// .TH, and takes the whole rest of a .SH line as the section name.
EFI_STATUS ManualFileSections(const CHAR16* FileText, const CHAR16* Command, const CHAR16* Sections,
                              CHAR16** HelpText, UINTN* HelpSize) {
  if (FileText == nullptr || Command == nullptr || HelpText == nullptr || HelpSize == nullptr)
    return EFI_INVALID_PARAMETER;
  const CHAR16* base = BaseNameOf(Command);
  const CHAR16* cursor = FileText;
  const CHAR16* line;
  UINTN length;
  // The first title line decides: a page for another command ends the search.
  BOOLEAN found = FALSE;
  while (!found && NextLine(&cursor, &line, &length)) {
    if (length > kManLineCharacters) length = kManLineCharacters;
    // The length test comes first because line[3] could otherwise belong to the next line. Lines
    // ahead of the title are skipped.
    if (length < 4 || WideCompareN(line, u".TH", 3) != 0 || !IsBlank(line[3])) continue;
    UINTN i = 3;
    while (i < length && IsBlank(line[i])) ++i;
    UINTN j = 0;
    while (i + j < length && base[j] != 0 && AsciiLower(line[i + j]) == AsciiLower(base[j])) ++j;
    // The whole name must have matched and a blank must follow it within the line. For "barn", the
    // title "barnacle" matches 4 characters, then meets "a" and is refused.
    if (base[j] != 0 || i + j >= length || !IsBlank(line[i + j])) return EFI_NOT_FOUND;
    found = TRUE;
  }
  if (!found) return EFI_NOT_FOUND;
  BOOLEAN selected = FALSE, appended = FALSE;
  while (NextLine(&cursor, &line, &length)) {
    if (length > kManLineCharacters) length = kManLineCharacters;
    if (StartsWith(line, length, u".TH")) break;
    if (length > 0 && line[0] == u'#') continue;
    if (StartsWith(line, length, u".SH")) {
      UINTN i = 3;
      while (i < length && IsBlank(line[i])) ++i;
      // Trailing blanks are part of the name here, so "NAME " is not selected by "NAME".
      selected = SectionSelected(Sections, line + i, length - i);
      continue;
    }
    if (!selected) continue;
    if (EFI_ERROR(AppendLine(HelpText, HelpSize, line, length))) return EFI_OUT_OF_RESOURCES;
    appended = TRUE;
  }
  return appended ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The sources are tried in a fixed order, and the first one that delivers text decides. If that
// text lacks the command or the section, its error is returned and the later sources are not
// asked.
EFI_STATUS ManualPageLookup(const CHAR16* ManFileName, const CHAR16* Command, const CHAR16* Sections,
                            CHAR16** HelpText) {
  if (ManFileName == nullptr || Command == nullptr || HelpText == nullptr) return EFI_INVALID_PARAMETER;
  ShellInfoState* state = ShellInfoStateGet();
  const ShellInfoHooks& hooks = state->Hooks;

  const CHAR16* manual = nullptr;
  EFI_HII_HANDLE package = nullptr;
  EFI_STRING_ID helpId = 0;
  if (hooks.InternalCommandHelp != nullptr && hooks.InternalCommandHelp(Command, &manual, &package, &helpId)) {
    CHAR16* text = HiiStringBestLanguage(package, helpId, nullptr);
    if (text != nullptr) {
      EFI_STATUS status = PageTextSections(text, Command, Sections, HelpText);
      PoolFree(text);
      return status;
    }
  }
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL* dynamic = hooks.DynamicCommand != nullptr ? hooks.DynamicCommand(Command) : nullptr;
  if (dynamic != nullptr) {
    CHAR16* text = dynamic->GetHelp(dynamic, "en");
    if (text != nullptr) {
      EFI_STATUS status = PageTextSections(text, Command, Sections, HelpText);
      PoolFree(text);
      return status;
    }
  }

  CHAR16* fileName = NameWith(ManFileName, u".man", FALSE);
  if (fileName == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16* fileText = nullptr;
  // Without a file hook, or when the file cannot be read, the search moves on to the program
  // image.
  EFI_STATUS status = hooks.ManualFileRead != nullptr ? hooks.ManualFileRead(fileName, &fileText) : EFI_NOT_FOUND;
  PoolFree(fileName);
  if (!EFI_ERROR(status) && fileText != nullptr) {
    UINTN size = 0;
    status = ManualFileSections(fileText, Command, Sections, HelpText, &size);
    PoolFree(fileText);
    return status;
  }
  return ProgramImagePage(ManFileName, Command, Sections, HelpText);
}

// On success *HelpText is a pool string for the caller to free. For "fs0:\tools\foo.efi" the name
// passed on is "fs0:\tools\foo", which leads to "fs0:\tools\foo.man" and a page titled "foo".
EFI_STATUS EFIAPI ShellGetHelpText(const CHAR16* Command, const CHAR16* Sections, CHAR16** HelpText) {
  if (Command == nullptr || HelpText == nullptr) return EFI_INVALID_PARAMETER;
  const ShellInfoHooks& hooks = ShellInfoStateGet()->Hooks;
  const CHAR16* manual = nullptr;
  EFI_HII_HANDLE package = nullptr;
  EFI_STRING_ID helpId = 0;
  // The hook is asked here only for the manual's name; ManualPageLookup asks it again for the
  // string itself.
  if (hooks.InternalCommandHelp != nullptr && hooks.InternalCommandHelp(Command, &manual, &package, &helpId) &&
      manual != nullptr)
    return ManualPageLookup(manual, Command, Sections, HelpText);
  UINTN length = WideLength(Command);
  // The length test keeps a bare ".efi" from turning into an empty name.
  if (length > 4 && EndsWithNoCase(Command, u".efi")) {
    CHAR16* name = static_cast<CHAR16*>(PoolDuplicate((length + 1) * sizeof(CHAR16), Command));
    if (name == nullptr) return EFI_OUT_OF_RESOURCES;
    name[length - 4] = 0;
    EFI_STATUS status = ManualPageLookup(name, name, Sections, HelpText);
    PoolFree(name);
    return status;
  }
  return ManualPageLookup(Command, Command, Sections, HelpText);
}
