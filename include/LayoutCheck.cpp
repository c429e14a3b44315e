// Compiles every standards header once, so their static_asserts hold in each build.
#include "uefi/SystemTable.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"
