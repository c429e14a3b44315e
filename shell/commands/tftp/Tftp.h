// The tftp command set: one command downloading a file through the platform's MTFTP4.
#pragma once

#include "shell/core/CommandSet.h"
#include "shell/core/library/ShellLib.h"
#include "uefi/Protocol/Mtftp4.h"
#include "uefi/SystemTable.h"

extern const CommandSet gTftpCommandSet;

SHELL_STATUS TftpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
const CHAR16* TftpManualName();

// What the progress bar keeps between packets.
struct DownloadContext {
  UINT64 FileSize;
  UINT64 DownloadedBytes;
  UINT64 LastReportedBytes;
};

// The check-packet callback: draws the bar for DATA packets; always EFI_SUCCESS.
EFI_STATUS EFIAPI TransferProgressBar(EFI_MTFTP4_PROTOCOL* This, EFI_MTFTP4_TOKEN* Token, UINT16 PacketLength,
                                      EFI_MTFTP4_PACKET* Packet);
// The bar for Downloaded of FileSize bytes into Text (at least 54 characters): 40 cells, the
// current one '>' (clamped to the last), and the kilobyte counter; with FileSize 0 the counter
// alone follows an empty bar.
VOID TftpProgressText(UINT64 Downloaded, UINT64 FileSize, CHAR16* Text, UINTN TextSize);

#define TFTP_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetTftp) __VA_OPT__(, ) __VA_ARGS__)
