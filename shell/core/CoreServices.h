// What the shell core offers a command set beyond the shell protocols: the running script, the
// exit request, echo, the command names, handle numbers and the mappings. Functions only: the
// core's state stays behind them, so a command set needs no other core header than this one,
// CommandSet.h and the shell library's.
#pragma once

#include "shell/core/CommandSet.h"

inline constexpr UINT32 SupportLevel = 3;

// Equal without regard to case: ASCII by folding, the rest through the collation.
BOOLEAN TextEqualNoCase(const CHAR16* A, const CHAR16* B);

// ---- The running script ----
// Both records belong to the core; a command moves the current line and keeps its own record
// on a line (freed with the line) through these calls.
struct ScriptContext;
struct ScriptLine;
// The innermost running script, or NULL.
ScriptContext* ActiveScript();
// The line being run (NULL: past the last line) and the line run next.
ScriptLine* ScriptCurrentLine(const ScriptContext* Script);
VOID ScriptSetCurrentLine(ScriptContext* Script, ScriptLine* Line);
// The neighbours of Line; from NULL, the first (last) line; NULL past either end.
ScriptLine* ScriptLineNext(ScriptContext* Script, ScriptLine* Line);
ScriptLine* ScriptLinePrevious(ScriptContext* Script, ScriptLine* Line);
const CHAR16* ScriptLineText(const ScriptLine* Line);
// The flow words a script's lines are searched for. A line's first word is the text after its
// leading blanks and tabs up to the next blank, compared without regard to case.
enum ScriptWord : UINT8 { ScriptWordOther, ScriptWordFor, ScriptWordEndFor, ScriptWordIf, ScriptWordElse, ScriptWordEndIf, ScriptWordGoto };
// What the Length characters at Word are; ScriptWordOther for any other word.
ScriptWord ScriptWordOf(const CHAR16* Word, UINTN Length);
// The line's first word, as read once when the script was loaded.
ScriptWord ScriptLineFirstWord(const ScriptLine* Line);
UINTN ScriptLineNumber(const ScriptLine* Line);  // 1-based, counting every line of the file
// A flow command's pool record on its line; the core frees it with the line.
VOID* ScriptLineData(const ScriptLine* Line);
VOID ScriptLineSetData(ScriptLine* Line, VOID* Data);
// TRUE when the line was reached by running on from the line above (not by a jump back).
BOOLEAN ScriptLineEnteredFromAbove(const ScriptLine* Line);
VOID ScriptLineSetEnteredFromAbove(ScriptLine* Line, BOOLEAN Value);
// Drops the first of the script's positional arguments; FALSE when there is none to drop.
BOOLEAN ScriptShiftArguments(ScriptContext* Script);
// Script variables ("%a", with the percent sign).
EFI_STATUS ScriptVariableSet(ScriptContext* Script, const CHAR16* Name, const CHAR16* Value);
BOOLEAN ScriptVariableRemove(ScriptContext* Script, const CHAR16* Name);
BOOLEAN ScriptVariableExists(ScriptContext* Script, const CHAR16* Name);

// ---- Exit and echo ----
// Sets the exit request; a code already stored by an earlier request is kept.
VOID SetExitRequest(BOOLEAN ScriptOnly, UINT64 ExitCode);
BOOLEAN ShellEchoEnabled();
VOID ShellEchoSet(BOOLEAN Enabled);

// ---- Commands and aliases ----
BOOLEAN IsKnownAlias(const CHAR16* Text);
// Visits each internal command's name, then each dynamic command's, until Visit returns FALSE;
// FALSE when a visit stopped the walk.
using CommandNameVisitor = BOOLEAN (*)(const CHAR16* Name, VOID* Context);
BOOLEAN ForEachCommandName(CommandNameVisitor Visit, VOID* Context);

// ---- Handle numbers and mappings ----
EFI_HANDLE NumberToHandle(UINT64 Number);  // NULL for a number with no live handle
UINT64 HandleToNumber(EFI_HANDLE Handle);  // 0 for a handle that is gone
// The handles carrying the protocol (all handles for NULL), NULL-terminated, in a pool buffer.
EFI_HANDLE* HandlesWithProtocol(const EFI_GUID* Guid);
// Drops every mapping and maps the volumes anew; then mapping names for volumes without one.
EFI_STATUS RebuildMappings();
EFI_STATUS MapUnmappedVolumes();
