// The shell core's own view: the state of one running shell and the routines the core's
// files share. Every piece of state hangs off gShell, which the image entry sets up, so a
// shell started inside a shell (its own image copy) never touches its parent's state.
#pragma once

#include "shell/console/ShellConsole.h"
#include "shell/core/CoreServices.h"
#include "shell/core/info/ShellInfo.h"
#include "shell/core/library/ShellLib.h"
#include "support/base/BaseLib.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/ShellDynamicCommand.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Vendor GUID of the shell's own variables.
inline constexpr EFI_GUID ShellEnvStoreGuid = {
    0x158def5a, 0xf656, 0x419c, {0xb0, 0x27, 0x7a, 0x31, 0x92, 0xc0, 0x79, 0xd2}};

struct CommandRegistryEntry {
  ListLink Link;
  CHAR16* Name;
  ManualNameCallback ManFile;
  CommandRoutine Handler;
  BOOLEAN CanAffectLastError;
  BOOLEAN FlowWord;  // the name is for, endfor, if, else, endif or goto
  EFI_HII_HANDLE StringPackage;
  EFI_STRING_ID HelpId;
};

struct AliasRegistryEntry {
  ListLink Link;
  CHAR16* Command;
  CHAR16* Alias;
};

struct MappingEntry {
  ListLink Link;
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;
  CHAR16* Name;              // ends with ':'
  CHAR16* CurrentDirectory;  // "\efi\boot", no mapping name, no trailing '\'; NULL until set
  CHAR16* DevicePathText;    // kept so lookups by path compare texts without converting again
  UINT64 Flags;
};

struct ShellVariable {
  ListLink Link;
  CHAR16* Name;
  CHAR16* Value;  // terminated
  UINT32 Attributes;
  UINTN ValueRoom;  // bytes of Value's buffer when the cache made it (a new value may reuse it), else 0
};

// Handle numbers: a list in number order plus a hash from handle to entry, so a lookup in
// either direction costs O(1) instead of a walk over every handle.
struct HandleNumberEntry {
  EFI_HANDLE Handle;  // NULL once the handle is gone
  UINT64 Number;
};
struct HandleNumberTable {
  HandleNumberEntry* Entries;  // index = Number - 1
  UINTN Capacity;
  UINT64 NextNumber;  // 0: not built yet
  UINT32* Slots;      // open addressing: entry index + 1, 0 empty
  UINTN SlotCount;
};

// Start-up option bits (first byte, then second byte shifted by 8).
inline constexpr UINT32 StartupRunScript = 1u << 0;
inline constexpr UINT32 StartupNoStartup = 1u << 1;
inline constexpr UINT32 StartupNoConsoleOut = 1u << 2;
inline constexpr UINT32 StartupNoConsoleIn = 1u << 3;
inline constexpr UINT32 StartupNoInterrupt = 1u << 4;
inline constexpr UINT32 StartupNoMap = 1u << 5;
inline constexpr UINT32 StartupNoVersion = 1u << 6;
inline constexpr UINT32 StartupDelay = 1u << 7;
inline constexpr UINT32 StartupExit = 1u << 8;
inline constexpr UINT32 StartupNoNest = 1u << 9;
inline constexpr UINTN BreakKeyCount = 8;  // Ctrl-C and Ctrl-S, as character and control code, left and right Ctrl

// The state of one running shell, cut into records each owned by the file named beside it;
// other files reach a record through its owner's functions where they can.
struct RegistryState {  // CommandRegistry.cpp
  ListLink CommandRegistry;
  CommandRegistryEntry** CommandIndex;  // the registry by folded first character; rebuilt after a change
  UINT16 CommandIndexStart[130];        // bucket b is [Start[b], Start[b + 1]); 128: non-ASCII first
  BOOLEAN CommandIndexValid;
  // Every entry by its name folded to upper case, open addressing, in the index's block; the
  // table serves while every name is ASCII (else the groups above decide).
  CommandRegistryEntry** CommandHash;
  UINTN CommandHashMask;
  BOOLEAN CommandNamesAscii;
  // A set's commands are being registered: each one drops the index, so the groups alone are
  // built for the checks in between, and the table once lookups begin.
  BOOLEAN Registering;
  ListLink AliasRegistry;
  CHAR16* Profiles;
  UINTN ProfilesCapacity;
  EFI_HII_HANDLE SetHii[CommandSetCount];
};
struct EnvironmentState {  // Environment.cpp
  ListLink VariableCache;
  BOOLEAN PageBreak;
};
struct MappingState {  // Mappings.cpp
  ListLink MappingList;
  MappingEntry* CurrentMapping;
  UINT64 FsCounter;
  UINT64 BlkCounter;
};
struct StartupState {  // StartupOptions.cpp
  UINT32 StartupBits;
  UINT64 Delay;
  CHAR16* FileToRun;
  CHAR16* FileArguments;
};
struct ConsoleState {  // ConsoleWiring.cpp
  ScrollbackConsole* Scrollback;
  LineEditorState LineEditor;
  BOOLEAN OutputHalt;
  ShellConsoleServices ConsoleServices;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* BreakKeyInput;
  VOID* BreakKeyHandles[BreakKeyCount];
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* SavedConIn;  // the console input at start; put aside under "-noconsolein"
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* NulInput;
  BOOLEAN AsciiInput;  // " <a " on this command line: the text-input adapter reads bytes
};
struct ScriptState {  // ScriptRunner.cpp and Pipes.cpp; running scripts and pipes innermost first
  struct ScriptContext* Scripts;
  UINTN ScriptDepth;
  struct PipeStage* PipeStages;
  BOOLEAN Echo;
  BOOLEAN ExitRequested;
  BOOLEAN ExitScriptOnly;
  UINT64 ExitCode;
  BOOLEAN LastErrorFromExit;  // "lasterror" holds a code given to "exit /b", not a command's status
};

struct ShellState {  // ShellInstance.cpp
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_UNICODE_COLLATION_PROTOCOL* Collation;
  EFI_HII_HANDLE CoreHii;
  EFI_SHELL_PROTOCOL Protocol;
  BOOLEAN ProtocolInstalled;
  ListLink ReplacedShells;  // a parent shell's instances this one stands in for
  EFI_SHELL_PARAMETERS_PROTOCOL* OwnParameters;
  EFI_SHELL_PARAMETERS_PROTOCOL* ParentParameters;
  BOOLEAN RootShell;
  ListLink DeferredFreeList;  // Dispatch.cpp
  ListLink OpenFilePathList;  // FileAccess.cpp
  RegistryState Registry;
  EnvironmentState Environment;
  MappingState Mappings;
  HandleNumberTable Handles;  // HandleNumbers.cpp
  StartupState Startup;
  ConsoleState Console;
  ScriptState Script;
  ShellInfoState Info;  // protocol names and help pages (InfoHooks.cpp)
};

extern ShellState* gShell;

// ---- Registry (CommandRegistry.cpp) ----
EFI_STATUS RegisterCommand(const CHAR16* Name, CommandRoutine Handler, ManualNameCallback ManFile, UINT32 MinimumLevel,
                           const CHAR16* Profile, BOOLEAN CanAffectLastError, EFI_HII_HANDLE StringPackage,
                           EFI_STRING_ID HelpId);
EFI_STATUS RegisterAlias(const CHAR16* Command, const CHAR16* Alias);
BOOLEAN IsCommandKnown(const CHAR16* Name);
CommandRegistryEntry* FindCommand(const CHAR16* Name);
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL* LookupDynamicCommand(const CHAR16* Name);
EFI_STATUS RegisterCommandSet(const CommandSet& Set);
VOID CommandRegistryFree();

// ---- Dispatch (Dispatch.cpp) ----
enum CommandWordKind : UINT32 { WordCommand, WordScript, WordProgram, WordDriveChange, WordNotRunnable };
EFI_STATUS DispatchCommandLine(const CHAR16* CommandLine, EFI_STATUS* ReportedStatus);
// The same for a line known to hold no "#" (a script line without a comment).
EFI_STATUS DispatchUncommentedLine(const CHAR16* CommandLine, EFI_STATUS* ReportedStatus);
// Aliases, variables and the help request; Line comes trimmed and leaves trimmed.
EFI_STATUS ExpandCommandLine(CHAR16** Line);
CommandWordKind ClassifyCommandWord(const CHAR16* FirstWord);
// A command line parsed once on its way to a handler: redirection, pipes and the call trust
// what it holds and scan nothing again.
struct ParsedLine {
  // Expanded and trimmed; redirection cuts it at its first operator and trims it. Pool memory,
  // unless it is still the caller's buffer Inline.
  CHAR16* Text;
  CHAR16* Inline;
  CHAR16* Bar;  // the first unquoted "|" in Text, or NULL
  BOOLEAN OpenQuote;
  BOOLEAN Caret;  // Text holds a "^"
  // The internal command the expansion found for a first word that it left as it was; the
  // classification then needs no second look.
  CommandRegistryEntry* FirstCommand;
  // Filled by CommandLineClassify (a line without a pipe):
  CHAR16* Word;  // the first word, quotes removed: WordBuffer or pool; empty when the scan failed
  CommandWordKind Kind;
  CommandRegistryEntry* Command;                // WordCommand: the internal command, else NULL
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL* Dynamic;  // WordCommand without an internal one
  BOOLEAN FlowWord;                             // for, endfor, if, else, endif or goto
  CHAR16 WordBuffer[64];
};
// Takes Text (pool) into Line: trims it and, unless that leaves nothing, expands it and finds
// its pipe bar and an open quote. Free with ParsedLineFree whatever it returns.
EFI_STATUS CommandLineExpand(CHAR16* Text, ParsedLine* Line);
// The first word and what it names.
EFI_STATUS CommandLineClassify(ParsedLine* Line);
VOID ParsedLineFree(ParsedLine* Line);
EFI_STATUS ScanNextParameter(const CHAR16** Walker, CHAR16* Temp, UINTN Size, BOOLEAN StripQuotes);
EFI_STATUS SplitCommandLine(const CHAR16* CommandLine, BOOLEAN StripQuotes, CHAR16*** Argv, UINTN* Argc);
VOID FreeArgv(CHAR16** Argv, UINTN Argc);
// Commands and programs give 32-bit values; "exit /b" keeps all 64 bits of its code.
VOID RecordLastError(UINT64 Status);
BOOLEAN IsScriptFlowWord(const CHAR16* Word);
VOID* DeferredFreeAdd(VOID* Buffer);
VOID DeferredFreeDrain(ListLink* Head);
VOID TrimBlanks(CHAR16* Text);
// A working copy of a text: on the stack when it fits, else in pool; Text is NULL when the
// pool has no room.
struct TextCopy {
  explicit TextCopy(const CHAR16* Source) {
    UINTN size = WideSizeBytes(Source);
    Text = size <= sizeof(Buffer) ? Buffer : WideDuplicate(Source);
    if (Text == Buffer) MemCopy(Buffer, Source, size);
  }
  ~TextCopy() {
    if (Text != Buffer) PoolFree(Text);
  }
  TextCopy(const TextCopy&) = delete;
  TextCopy& operator=(const TextCopy&) = delete;
  CHAR16 Buffer[128];
  CHAR16* Text;
};
BOOLEAN HasUnquotedPipe(const CHAR16* Line);
// The id is a UINTN: a parameter that undergoes promotion cannot come before "...".
EFI_STATUS EFIAPI PrintCoreString(UINTN Id, ...);

// ---- Environment (Environment.cpp) ----
EFI_STATUS ShellVariableCacheSet(const CHAR16* Name, const CHAR16* Value, UINTN ValueSize, UINT32 Attributes);
EFI_STATUS ShellVariableCacheRemove(const CHAR16* Name);
EFI_STATUS ShellVariableCacheLoad(ListLink* List);
VOID ShellVariableCacheFree(ListLink* List);
EFI_STATUS ShellVariableIsVolatile(const CHAR16* Name, BOOLEAN* IsVolatile);
// A shell variable from the store, in pool memory two bytes longer than its data (zeroed).
EFI_STATUS ShellVariableRead(const CHAR16* Name, CHAR16** Value, UINTN* Size, UINT32* Attributes);
EFI_STATUS StoreShellVariable(const CHAR16* Name, const CHAR16* Value, BOOLEAN Volatile);
// NAME=VALUE strings as the volatile variables: the others go, non-volatile ones stay. An entry
// without "=" is refused before anything changes.
EFI_STATUS ShellVariablesFromEnvironment(CHAR16* const* Environment);
// Makes the shell variables exactly List (as ShellVariableCacheLoad saved them).
EFI_STATUS ShellVariablesReplaceAll(ListLink* List);
EFI_STATUS AliasVariableSet(const CHAR16* Command, const CHAR16* Alias, BOOLEAN Volatile);
const CHAR16* EFIAPI ShellGetEnv(const CHAR16* Name);
const CHAR16* EFIAPI ShellGetEnvEx(const CHAR16* Name, UINT32* Attributes);
EFI_STATUS EFIAPI ShellSetEnv(const CHAR16* Name, const CHAR16* Value, BOOLEAN Volatile);
const CHAR16* EFIAPI ShellGetAlias(const CHAR16* Alias, BOOLEAN* Volatile);
EFI_STATUS EFIAPI ShellSetAlias(const CHAR16* Command, const CHAR16* Alias, BOOLEAN Replace, BOOLEAN Volatile);
const CHAR16* EFIAPI ShellGetCurDir(const CHAR16* FileSystemMapping);
EFI_STATUS EFIAPI ShellSetCurDir(const CHAR16* FileSystem, const CHAR16* Dir);
VOID EFIAPI ShellEnablePageBreak();
VOID EFIAPI ShellDisablePageBreak();
BOOLEAN EFIAPI ShellGetPageBreak();
BOOLEAN EFIAPI ShellBatchIsActive();
BOOLEAN EFIAPI ShellIsRootShell();

// ---- Mappings (Mappings.cpp) ----
EFI_STATUS AddMapAndSearchPath(const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT64 Flags,
                               BOOLEAN AddToPath);
MappingEntry* FindMapping(const CHAR16* Name);
VOID MappingListFree();
EFI_DEVICE_PATH_PROTOCOL* SignificantNodesOf(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// Value writers of the consistent-name context (exposed for tests).
struct ConsistentNameContext {
  UINT64 Index;
  UINT32 MediaKind;
  CHAR16* Text;
  UINTN Capacity;
  BOOLEAN Digits;
};
VOID ConsistentWriteNumber(ConsistentNameContext* Context, UINT64 Value);
VOID ConsistentWriteHex(ConsistentNameContext* Context, const CHAR16* Hex);
EFI_STATUS EFIAPI ShellSetMap(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const CHAR16* Mapping);
const EFI_DEVICE_PATH_PROTOCOL* EFIAPI ShellGetDevicePathFromMap(const CHAR16* Mapping);
const CHAR16* EFIAPI ShellGetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL** DevicePath);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI ShellGetDevicePathFromFilePath(const CHAR16* Path);
CHAR16* EFIAPI ShellGetFilePathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path);

// ---- Handles (HandleNumbers.cpp) ----
EFI_STATUS HandleNumberListBuild();
VOID HandleNumberListFree();
EFI_HANDLE* HandlesWithAnyProtocol(const EFI_GUID* const* Guids);
// ---- Handle relations (HandleRelations.cpp) ----
// What a handle is for one driver/controller pair, as the relation scan finds it.
inline constexpr UINT64 RelationImage = 0x002;
inline constexpr UINT64 RelationDriverBinding = 0x004;
inline constexpr UINT64 RelationDeviceDriver = 0x008;  // has the controller open by driver
inline constexpr UINT64 RelationBusDriver = 0x010;     // has it open for a child as well
inline constexpr UINT64 RelationDriverConfiguration = 0x020;
inline constexpr UINT64 RelationDriverDiagnostics = 0x040;
inline constexpr UINT64 RelationComponentName = 0x080;
inline constexpr UINT64 RelationDevice = 0x100;
inline constexpr UINT64 RelationParent = 0x200;
inline constexpr UINT64 RelationController = 0x400;
inline constexpr UINT64 RelationChild = 0x800;
// All handles and a parallel array of relation bits; either handle may be NULL. The caller
// frees both arrays (the handles with FreePool of boot services, the bits with PoolFree).
EFI_STATUS ProtocolRelationScan(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, UINTN* HandleCount,
                                EFI_HANDLE** HandleBuffer, UINT64** HandleBits);
// The handles whose bits hold all of Mask, in handle order, NULL-terminated; EFI_NOT_FOUND for none.
EFI_STATUS RelatedHandlesCollect(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, UINT64 Mask, UINTN* Count,
                                 EFI_HANDLE** Buffer);
// The same after checking Mask: only relation bits, and children only of a given driver.
EFI_STATUS RelatedHandlesFind(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, UINT64 Mask, UINTN* Count,
                              EFI_HANDLE** Buffer);
// The children every driver of the controller made, each once; *Buffer is not terminated.
EFI_STATUS ControllerChildHandles(EFI_HANDLE ControllerHandle, UINTN* Count, EFI_HANDLE** Buffer);
// The driver's own name string (not a copy), or NULL.
CHAR16* DriverNameByComponentName(EFI_HANDLE DriverHandle, const CHAR8* Language);
EFI_STATUS EFIAPI ShellGetDeviceName(EFI_HANDLE DeviceHandle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, CHAR8* Language,
                                     CHAR16** BestDeviceName);

// ---- Protocol names and help pages (InfoHooks.cpp) ----
// Hands the info routines the collation and the core's hooks.
VOID ShellInfoAttach(ShellState* State);

// ---- Files (FileAccess.cpp) ----
VOID OpenFilePathListFree();
EFI_STATUS EFIAPI ShellOpenFileByName(const CHAR16* FileName, SHELL_FILE_HANDLE* FileHandle, UINT64 OpenMode);
EFI_STATUS EFIAPI ShellCreateFile(const CHAR16* FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI ShellDeleteFileByName(const CHAR16* FileName);
EFI_STATUS EFIAPI ShellCloseFile(SHELL_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI ShellOpenRoot(EFI_DEVICE_PATH_PROTOCOL* DevicePath, SHELL_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI ShellOpenRootByHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI ShellFindFiles(const CHAR16* FilePattern, EFI_SHELL_FILE_INFO** FileList);
EFI_STATUS EFIAPI ShellFindFilesInDir(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO** FileList);
EFI_STATUS EFIAPI ShellOpenFileList(CHAR16* Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO** FileList);
EFI_STATUS EFIAPI ShellFreeFileList(EFI_SHELL_FILE_INFO** FileList);
EFI_STATUS EFIAPI ShellRemoveDupInFileList(EFI_SHELL_FILE_INFO** FileList);
VOID ShellFileMembersFill(EFI_SHELL_PROTOCOL* Protocol);

// ---- Streams (Streams.cpp) ----
SHELL_FILE_HANDLE ConsoleStdIn();
SHELL_FILE_HANDLE ConsoleStdOut();
SHELL_FILE_HANDLE ConsoleStdErr();
SHELL_FILE_HANDLE ConsoleNul();

// ---- Redirection targets (RedirectTargets.cpp) ----
// Each returns NULL when out of memory (or, for a variable, when its volatility cannot be
// read). The file objects free themselves in Close; the adapters live until ...Destroy.
SHELL_FILE_HANDLE VariableRedirectFileCreate(const CHAR16* Name);
SHELL_FILE_HANDLE EncodingFileWrapperCreate(SHELL_FILE_HANDLE Handle);
// A Unicode pipe file starts with the byte-order mark.
SHELL_FILE_HANDLE PipeMemoryFileCreate(BOOLEAN Unicode);
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* FileTextOutAdapterCreate(SHELL_FILE_HANDLE Handle, EFI_HANDLE* NewHandle,
                                                          EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Underlying);
EFI_STATUS FileTextOutAdapterDestroy(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Adapter);
EFI_SIMPLE_TEXT_INPUT_PROTOCOL* FileTextInAdapterCreate(SHELL_FILE_HANDLE Handle, EFI_HANDLE* NewHandle);
EFI_STATUS FileTextInAdapterDestroy(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* Adapter);

// ---- Instance (ShellInstance.cpp) ----
// Sets gShell up, registers the sets and runs the start-up; call ShellInstanceStop whatever it
// returns. Stop gives back everything the instance holds and returns Status, or the exit code
// an exit request carries.
EFI_STATUS ShellInstanceStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, const CommandSet* const* Sets,
                              UINTN SetCount);
EFI_STATUS ShellInstanceStop(EFI_STATUS Status);
// Withdraws a script-only request once its script has ended ("exit /b").
VOID ClearExitRequest();

// ---- Start-up options (StartupOptions.cpp) ----
// The start-up words: the load options' first word (the image's name), then the words of
// "ShellOpt", then the load options' other words. Either text may lack its terminator.
EFI_STATUS BuildStartupArgv(const VOID* ShellOpt, UINTN ShellOptSize, const VOID* LoadOptions, UINTN LoadOptionsSize,
                            CHAR16*** Argv, UINTN* Argc);
// Fills StartupBits, Delay, FileToRun and FileArguments from Argv. An unknown option gives
// EFI_INVALID_PARAMETER with *BadIndex its index.
EFI_STATUS ParseStartupOptions(ShellState* State, CHAR16* const* Argv, UINTN Argc, UINTN* BadIndex);

// ---- Interactive console (ConsoleWiring.cpp) ----
// The scroll-back console in front of the system table's console output, and the line editor.
EFI_STATUS ShellConsoleAttach(ShellState* State);
// The Ctrl-C and Ctrl-S notification: breaks or halts output, ignores every other key.
EFI_STATUS EFIAPI BreakKeyNotify(EFI_KEY_DATA* Key);
VOID ShellConsoleDetach(ShellState* State);
// Ctrl-C (unless "-nointerrupt") and Ctrl-S (unless "-noconsolein") notifications.
EFI_STATUS BreakKeysRegister(ShellState* State);
VOID BreakKeysUnregister(ShellState* State);
// "-noconsolein": the console input becomes an empty input until restored.
EFI_STATUS ConsoleInputReplace(ShellState* State);
VOID ConsoleInputRestore(ShellState* State);
// One command line from the own StdIn into a new pool buffer of columns × rows characters of
// the current mode. The reader is offered two bytes less, so the terminator always fits even
// when StdIn is a file that fills what it is given.
EFI_STATUS ReadCommandLine(ShellState* State, CHAR16** Line);

// ---- Redirection (Redirection.cpp) ----
// What a command line's redirection replaces, so that the undo puts it back.
struct StreamSave {
  SHELL_FILE_HANDLE StdIn, StdOut, StdErr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConInHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE ConOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ErrOut;
  EFI_HANDLE ErrOutHandle;
};
VOID StreamsSave(StreamSave* Save);
// Cuts Line's text at its first operator, trims what is left and opens the targets; prints
// the failure it returns. Call
// RedirectionUndo whatever it returns.
EFI_STATUS RedirectionSetUp(ParsedLine* Line);
VOID RedirectionUndo(const StreamSave* Save);

// ---- Pipes (Pipes.cpp) ----
struct PipeStage {
  PipeStage* Outer;
  SHELL_FILE_HANDLE OutputFile;  // what the left side writes, or NULL
  SHELL_FILE_HANDLE InputFile;   // what the side being run reads, or NULL
};
// The first "|" that is neither "^"-escaped nor inside double quotes; NULL when none.
CHAR16* FindPipeBar(const CHAR16* Line);
EFI_STATUS RunPipeline(const CHAR16* CommandLine, SHELL_FILE_HANDLE InputFile);
// The same for a line whose first bar is already known (Bar points into CommandLine).
EFI_STATUS RunPipelineAt(const CHAR16* CommandLine, const CHAR16* Bar, SHELL_FILE_HANDLE InputFile);

// ---- Scripts (ScriptRunner.cpp) ----
struct ScriptLine {
  ListLink Link;
  UINTN LineNumber;  // 1-based, counting every line of the file
  CHAR16* Text;
  VOID* Data;  // a flow command's pool record, freed with the line
  BOOLEAN EnteredFromAbove;
  ScriptWord FirstWord;
  // Neither a comment, an escape nor an argument to take out: the text is run as it is.
  BOOLEAN Plain;
};
struct ScriptVariable {
  ListLink Link;
  CHAR16* Value;
  CHAR16* Name;  // with its percent sign: "%a"
};
struct ScriptContext {
  CHAR16* Path;
  CHAR16** Argv;  // every argument, element 0 the script's name as given
  UINTN Argc;
  ListLink Lines;
  ScriptLine* Current;  // NULL: past the last line
  ListLink Variables;
  ScriptContext* Outer;
};
inline constexpr UINTN ScriptNestingLimit = 32;
EFI_STATUS ScriptFileRunner(const CHAR16* Path, const CHAR16* CommandLine, EFI_SHELL_PARAMETERS_PROTOCOL* Parameters);
ScriptContext* ScriptStackPushPop(ScriptContext* Context);
VOID ScriptContextFree(ScriptContext* Context);
ScriptVariable* ScriptVariableFind(ScriptContext* Script, const CHAR16* Name);

// ---- Programs and Execute (Execute.cpp) ----
EFI_STATUS StartImageWithParameters(EFI_HANDLE* ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                    const CHAR16* CommandLine, CHAR16** Environment, EFI_STATUS* StatusCode);
EFI_STATUS EFIAPI ShellExecute(EFI_HANDLE* ParentImageHandle, CHAR16* CommandLine, CHAR16** Environment,
                               EFI_STATUS* StatusCode);
// The environment of an Execute: the whole variable set saved, replaced, and put back.
EFI_STATUS EnvironmentReplace(CHAR16* const* Environment, ListLink* Saved);
VOID EnvironmentRestore(ListLink* Saved);

// Any change to the system table's console fields must be followed by a new header CRC.
VOID RefreshSystemTableCrc(EFI_SYSTEM_TABLE* Table);
