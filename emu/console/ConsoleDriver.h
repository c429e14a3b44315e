// The bench console as a driver-model device: a console controller with a device path, a bench
// console driver whose Start installs the text protocols on it and whose Stop removes them, and
// the splitters the system table points at, which reach the device while it is connected and
// show nothing (and lose typed keys) while it is not.
#pragma once

#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace emu {

struct ConsoleDevice {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* inEx;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out;
};

// Installs the controller, the driver and the splitters, connects the controller, and names its
// path in ConInDev, ConOutDev and ErrOutDev (and in ConIn, ConOut and ErrOut when those are
// absent). *inHandle and *outHandle carry the splitters for the system table.
EFI_STATUS ConsoleDriverInstall(const ConsoleDevice& device, EFI_HANDLE* inHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL** conIn,
                                EFI_HANDLE* outHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL** conOut);
// Takes the controller, the driver and the splitters away again (while the machine runs) and
// forgets the device.
void ConsoleDriverRemove();

}  // namespace emu
