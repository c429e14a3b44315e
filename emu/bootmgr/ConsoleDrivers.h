// Console drivers for boot-manager tests: controllers that produce consoles only once a driver
// is connected to them. A graphics controller's driver makes one child at the controller's path
// plus an ACPI address node, with text output; a serial port's driver makes one child at the
// port's path plus a UART and a VT100 node, with text input and output. The consoles draw
// nothing; their text output starts with no mode set (-1).
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/Base.h"

namespace emu {

enum class ConsoleKind { Graphics, Serial };

// Installs both drivers' bindings (call after each Boot).
void InstallConsoleDrivers();
// A controller handle at path (end node included) that the kind's driver binds to.
EFI_HANDLE AddConsoleController(ConsoleKind kind, const std::vector<uint8_t>& path);
// The child console a driver made on controller, nullptr while none; and how often each
// driver's Start ran.
EFI_HANDLE ConsoleChild(EFI_HANDLE controller);
unsigned ConsoleStarts(ConsoleKind kind);
// The whole path a child gets: the controller's path with the kind's nodes appended.
std::vector<uint8_t> ConsoleChildPath(ConsoleKind kind, const std::vector<uint8_t>& controllerPath);

}  // namespace emu
