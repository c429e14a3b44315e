// EFI_SERIAL_IO_PROTOCOL of the bench: a UART whose line is a pseudo-terminal. The device
// holds the master side; its attributes are applied to the terminal, so `stty -a -F` on the
// slave shows them.
#pragma once

#include <string>

#include "uefi/Protocol/SerialIo.h"

namespace emu {

// A port on a handle of its own; nullptr when no pseudo-terminal could be made.
EFI_HANDLE InstallSerialPort();
void RemoveSerialPorts();
// The slave's path ("/dev/pts/N") of a port.
std::string SerialPortPath(EFI_HANDLE port);
// The next `count` SetAttributes calls of every port return `status` untouched.
void FailSerialSetAttributes(EFI_STATUS status, unsigned count = 1);

}  // namespace emu
