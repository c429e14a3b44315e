// The dumpers the protocol-name table names (ProtocolDumpers.cpp).
#pragma once

#include "shell/core/info/ShellInfo.h"

// Declares the functions that the name table's rows can hold in their Dumper field, so each
// signature must stay convertible to ProtocolDumper. A lookup by GUID leads to the row, and its
// pointer is called with the handle and the verbose flag. The text returned is pool memory the
// caller frees, or NULL when there is nothing to show.
CHAR16* DumpLoadedImage(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpDevicePath(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpImageDevicePath(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpBusSpecificDriverOverride(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpSupportedSpecVersion(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpSimpleTextOut(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpGraphicsOutput(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpEdidDiscovered(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpEdidActive(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpBlockIo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpPciRootBridgeIo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpPciIo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpUsbIo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpDebugSupport(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpFirmwareManagement(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpAdapterInfo(EFI_HANDLE Handle, BOOLEAN Verbose);
CHAR16* DumpPartitionInfo(EFI_HANDLE Handle, BOOLEAN Verbose);
