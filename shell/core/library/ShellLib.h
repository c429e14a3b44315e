// The shell library every command links: binding to the running shell, output with colour
// markers and HII strings, argument parsing, and path and file helpers over EFI_SHELL_PROTOCOL.
#pragma once

#include "support/base/List.h"
#include "support/print/Print.h"
#include "uefi/Hii.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/UnicodeCollation.h"
#include "uefi/SystemTable.h"

// ---- Set-up ----

// What the library is bound to in this image.
struct ShellLibState {
  EFI_HANDLE ImageHandle;
  EFI_SHELL_PROTOCOL* Shell;
  EFI_SHELL_PARAMETERS_PROTOCOL* Parameters;
  EFI_UNICODE_COLLATION_PROTOCOL* Collation;  // located on first use
  // Kept between prints: a listing prints two formats per entry. A print nested in another
  // (PrintDepth above 0) takes buffers of its own.
  CHAR16* PrintBuffers[2];
  CHAR16* PendingText;  // a colourless print's pieces, gathered into one write
  // Where this shell's own output shows: the console, or what its parent gave it. Output that
  // goes elsewhere (a file, NUL, a pipe) gets no colours: they would only be set on a screen that
  // shows none of the text. NULL (an image outside the shell) keeps the colours always. Set
  // through ShellLibScreenOutSet.
  SHELL_FILE_HANDLE ScreenOut;
  // Where a listing's line goes: &Parameters->StdOut while the library is bound to a shell and
  // parameters and knows its screen, else NULL. Made again wherever one of the three is set,
  // so that a line tests one value for all of them.
  SHELL_FILE_HANDLE* ListingOut;
  UINTN PrintDepth;
  struct CachedText {
    EFI_HII_HANDLE Hii;
    EFI_STRING_ID Id;
    CHAR16* Text;
    // The text's pieces between markers joined, for output without colours, made when first
    // printed so; JoinedNone when one pass over them would print another text.
    CHAR16* Joined;
    // Joined parsed once for printing (PrintProgramRun); NULL when it has none.
    VOID* Program;
    UINT8 JoinedState;
  };
  CachedText Strings[16];
  UINTN NextString;
  // Where the text of an id was last found, by the id's low bits, as the entry's offset in
  // bytes in Strings: a listing finds its line's format in one look.
  UINT16 StringHint[16];
  // Set when the argument parser or a print ran out of memory; the dispatcher clears it before
  // a command and reads it after, so a command that then ends quietly, or whose output was
  // lost, is not taken for a success.
  BOOLEAN OutOfMemory;
};
extern ShellLibState gShellLib;

// Binds the shell protocol (on the image handle, else any instance) and the parameters on the
// image handle. EFI_NOT_FOUND when either is missing.
EFI_STATUS ShellLibraryInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Drops the binding, and frees the print buffers and the string ring.
EFI_STATUS ShellLibraryRelease(EFI_HANDLE ImageHandle);
// The binding dropped, then init for the bound image; the first call of every command. The
// print buffers and strings kept from earlier commands stay.
EFI_STATUS ShellLibraryReinit();
// Where this shell's own output shows (ShellLibState::ScreenOut).
VOID ShellLibScreenOutSet(SHELL_FILE_HANDLE Screen);
// For the shell core itself, which serves the protocols it binds to.
VOID ShellLibraryBindDirect(EFI_HANDLE ImageHandle, EFI_SHELL_PROTOCOL* Shell, EFI_SHELL_PARAMETERS_PROTOCOL* Parameters);

// Case-insensitive equality and order through the collation protocol; ASCII folding without it.
INTN ShellLibCompareNoCase(const CHAR16* A, const CHAR16* B);
// ShellLibCompareNoCase(A, B) == 0, without the protocol for ASCII texts.
BOOLEAN ShellLibEqualNoCase(const CHAR16* A, const CHAR16* B);
BOOLEAN ShellLibMetaMatch(const CHAR16* Name, const CHAR16* Pattern);

// ---- File front ends ----
EFI_FILE_INFO* CmdFileInfo(SHELL_FILE_HANDLE File);
EFI_STATUS CmdFileRead(SHELL_FILE_HANDLE File, UINTN* Size, VOID* Buffer);
EFI_STATUS CmdFileWrite(SHELL_FILE_HANDLE File, UINTN* Size, VOID* Buffer);
EFI_STATUS CmdFileClose(SHELL_FILE_HANDLE* File);
EFI_STATUS CmdFileDelete(SHELL_FILE_HANDLE* File);
EFI_STATUS CmdFileSize(SHELL_FILE_HANDLE File, UINT64* Size);
// Renames an open file within its directory.
EFI_STATUS CmdFileRename(SHELL_FILE_HANDLE File, const CHAR16* NewName);

const CHAR16* CurrentDirectoryText(const CHAR16* Mapping);
const CHAR16* QueryShellVariable(const CHAR16* Name);
// TRUE once per Ctrl-C: checking consumes the signal.
BOOLEAN ExecutionBreakPending();
// The running shell's handle numbers (as dh shows them); 0 and NULL when there is none.
UINT64 HandleToNumber(EFI_HANDLE Handle);
EFI_HANDLE NumberToHandle(UINT64 Number);

// ---- Output ----
EFI_STATUS StdOutWrite(const CHAR16* Text);
// Column and row -1 print at the cursor. Markers %N %E %H %B %V set attributes.
EFI_STATUS EFIAPI PrintFormatted(INTN Column, INTN Row, const CHAR16* Format, ...);
// Markers are read from the format alone: text that arguments put in is printed as it is.
EFI_STATUS ColorMarkupPrint(INTN Column, INTN Row, const CHAR16* Format, PrintVaList Args);
// A finished text with markers (no directives, no arguments), such as a question, at the cursor.
EFI_STATUS PrintMarkupText(const CHAR16* Text);
EFI_STATUS EFIAPI PrintHiiString(INTN Column, INTN Row, const CHAR8* Language, EFI_STRING_ID Id, EFI_HII_HANDLE Hii, ...);
// A new pool copy of the string in Language (NULL: the first language of the list), or NULL.
CHAR16* HiiStringGet(EFI_HII_HANDLE Hii, EFI_STRING_ID Id, const CHAR8* Language);
// Adds the package list GUID + the string packages of Blob (a hiipack blob) for Image.
EFI_STATUS HiiAddStringPackages(const EFI_GUID* ListGuid, const UINT8* Blob, EFI_HANDLE Image, EFI_HII_HANDLE* Hii);
VOID HiiRemovePackages(EFI_HII_HANDLE Hii);

// ---- Prompting ----
enum AskKind : UINT32 {
  AskYesNo = 0,
  AskYesNoCancel = 1,
  AskFreeText = 2,
  AskQuitContinue = 3,
  AskYesNoAllCancel = 4,
  AskEnterContinue = 5,
  AskAnyKeyContinue = 6,
};
enum AskAnswer : UINT32 {
  AskAnswerYes = 0,
  AskAnswerNo = 1,
  AskAnswerCancel = 2,
  AskAnswerQuit = 3,
  AskAnswerContinue = 4,
  AskAnswerAll = 5,
};
// *Answer (when asked) is a pool UINT32 AskAnswer, or for AskFreeText the typed pool text
// (NULL when nothing was typed). Ctrl-C gives EFI_ABORTED.
EFI_STATUS AskUser(AskKind Kind, const CHAR16* Prompt, VOID** Answer);
EFI_STATUS AskUserHii(AskKind Kind, EFI_STRING_ID Id, EFI_HII_HANDLE Hii, VOID** Answer);
// Lines of 16 bytes: the offset, the bytes in hexadecimal, the printable ones as text.
VOID PrintHexDump(UINTN Indent, UINTN Offset, UINTN Size, const VOID* Data);

// ---- Arguments ----
enum OptionKind : UINT64 {
  OptionSwitch = 0,
  OptionWithValue = 1,
  OptionPositional = 2,
  OptionPrefix = 3,
  OptionTwoValues = 4,
  OptionValueList = 5,
  OptionSignedValue = 6,
};
struct OptionTableEntry {
  const CHAR16* Name;
  OptionKind Kind;
};
struct ParamEntry {
  ListLink Link;
  CHAR16* Name;
  UINT32 Kind;
  CHAR16* Value;
  UINTN Position;
  BOOLEAN ValueInBlock;  // Value lives in the entry's block, not a pool buffer of its own
  BOOLEAN InPackage;     // the block is part of the package's own, freed with it
};
using ParameterPackage = ListLink;

// Table ends with a {NULL, ...} entry. EFI_VOLUME_CORRUPTED for an unknown option, with a copy
// of it in *ProblemParam (caller frees).
EFI_STATUS ParseCommandArguments(const OptionTableEntry* Table, ParameterPackage** Package, CHAR16** ProblemParam,
                                 BOOLEAN AutoPageBreak, BOOLEAN AlwaysAllowNumbers);
EFI_STATUS ParameterPackageBuild(const OptionTableEntry* Table, ParameterPackage** Package, CHAR16** ProblemParam,
                                 BOOLEAN AutoPageBreak, CHAR16* const* Argv, UINTN Argc, BOOLEAN AlwaysAllowNumbers);
UINTN ParamPositionalCount(const ParameterPackage* Package);
const CHAR16* ParamPositionalValue(const ParameterPackage* Package, UINTN Position);
BOOLEAN ParamOptionPresent(const ParameterPackage* Package, const CHAR16* Name);
const CHAR16* ParamOptionValue(const ParameterPackage* Package, const CHAR16* Name);
VOID ParameterPackageFree(ParameterPackage* Package);
BOOLEAN LooksLikeOption(const CHAR16* Argument, BOOLEAN AlwaysAllowNumbers, BOOLEAN SignedAllowed);
BOOLEAN IsNumberText(const CHAR16* Text, BOOLEAN ForceHex, BOOLEAN StopAtSpace, BOOLEAN AllowColon);
// Unsigned numbers only: a leading sign is refused (EFI_INVALID_PARAMETER).
EFI_STATUS ParseNumberString(const CHAR16* Text, UINT64* Value, BOOLEAN ForceHex, BOOLEAN StopAtSpace);
BOOLEAN IsNumericArgument(const CHAR16* Text, BOOLEAN ForceHex);
UINTN TextToUintn(const CHAR16* Text);

// ---- Paths and files ----
CHAR16* NormalizePath(CHAR16* Path);
// The whole path as a pool text: a text without a mapping name is joined to CurrentDirectory
// (a leading "\\" to its mapping's root) before "." and ".." are folded. NULL on no memory, or
// for a relative text without a current directory.
CHAR16* JoinShellPath(const CHAR16* CurrentDirectory, const CHAR16* Path);
BOOLEAN DropLastPathItem(CHAR16* Path);
EFI_STATUS OpenFileByPath(const CHAR16* Path, SHELL_FILE_HANDLE* File, UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS MakeDirectory(const CHAR16* Path, SHELL_FILE_HANDLE* File);
EFI_STATUS PathIsFile(const CHAR16* Path);
EFI_STATUS PathIsDirectory(const CHAR16* Path);
EFI_STATUS PathExists(const CHAR16* Path);
VOID DeleteIfExists(const CHAR16* Path);
CHAR16* FindFileOnPath(const CHAR16* Name);
CHAR16* FindFileWithExtensions(const CHAR16* Name);
EFI_STATUS FileListOpen(const CHAR16* Pattern, UINT64 OpenMode, EFI_SHELL_FILE_INFO** List);
EFI_STATUS FileListFree(EFI_SHELL_FILE_INFO** List);
// The same list for a fully qualified pattern without opening the entries (Handle NULL), for
// callers that only read the entries' information: a listing of thousands of files then costs
// no open per file.
EFI_STATUS FileListFind(const CHAR16* Pattern, EFI_SHELL_FILE_INFO** List);
// One line without its line feed and trailing carriage returns. *Ascii is found at position 0
// (a byte-order mark means UTF-16). EFI_END_OF_FILE for a last line without a line feed;
// EFI_BUFFER_TOO_SMALL with the needed *Size (the position kept unless Truncate).
EFI_STATUS ReadLineInto(SHELL_FILE_HANDLE File, CHAR16* Buffer, UINTN* Size, BOOLEAN Truncate, BOOLEAN* Ascii);
// A pool line; an empty line gives an empty text, the end of the file or an error NULL.
CHAR16* ReadLineAlloc(SHELL_FILE_HANDLE File, BOOLEAN* Ascii);
BOOLEAN FileAtEnd(SHELL_FILE_HANDLE File);
CHAR16* PrependStringGrow(CHAR16** Text, UINTN* Capacity, const CHAR16* Source);
EFI_STATUS CopyWithoutQuotes(const CHAR16* Text, CHAR16** Copy);
// Grows geometrically; without a capacity pointer the text is reallocated to fit old + new.
CHAR16* AppendStringGrow(CHAR16** Text, UINTN* Capacity, const CHAR16* Source, UINTN Count);
// A + B + C in new pool memory; NULL when it cannot allocate.
CHAR16* ConcatStrings(const CHAR16* A, const CHAR16* B, const CHAR16* C = u"");
EFI_STATUS ReplaceInString(const CHAR16* Source, CHAR16* Destination, UINTN DestinationSize, const CHAR16* Pattern,
                           const CHAR16* Replacement, BOOLEAN SkipEscaped);
// A new pool string with every unescaped Pattern replaced (no size limit).
CHAR16* ReplaceInStringAlloc(const CHAR16* Source, const CHAR16* Pattern, const CHAR16* Replacement, BOOLEAN SkipEscaped);
// A new pool copy of Text; NULL for NULL or out of memory.
CHAR16* WideDuplicate(const CHAR16* Text);
