// The level-1 command set: script flow. The commands steer the running script by moving its
// current line; ScriptTagSeek is the search they share.
#pragma once

#include "shell/core/CoreServices.h"
#include "shell/core/library/ShellLib.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

SHELL_STATUS ForCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS EndForCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS GotoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS ShiftCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS ExitCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS StallCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS IfCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS ElseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS EndIfCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

#define LEVEL1_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel1) __VA_OPT__(, ) __VA_ARGS__)

// Walks from the line after Current (forward or backward) to the line whose first word closes
// the current pair (no Target) or equals Target at the current nesting level. Unless CheckOnly
// the current line moves there, or past it with MovePast. Wrap goes on from the first line.
BOOLEAN ScriptTagSeek(BOOLEAN Forward, ScriptWord OpenTag, ScriptWord CloseTag, const CHAR16* TargetTag,
                      ScriptContext* Script, BOOLEAN MovePast, BOOLEAN CheckOnly, BOOLEAN Wrap);
// TRUE when the line's first word is Word, without regard to case.
BOOLEAN FirstWordIs(const ScriptLine* Line, const CHAR16* Word);
// Decimal, or hexadecimal after "0x": nothing else reads as a number.
BOOLEAN ReadStrictNumber(const CHAR16* Text, UINT64* Value);
// The command's arguments, after rebinding the library.
EFI_SHELL_PARAMETERS_PROTOCOL* Level1Arguments();
// The running script, or NULL after printing the outside-a-script refusal with Name.
ScriptContext* RequireScript(const CHAR16* Name);
UINT64 CurrentLineNumber(const ScriptContext* Script);
