// Driver-health doubles: a driver managing controllers whose health follows a script. A
// controller's state moves to the next in its script when the driver repairs it, when the
// driver is stopped on it (a reconnect), or when the health form is shown while it needs
// configuration; the last state stays. Each started controller gets two children, and the
// driver answers for its own controller and child pairs only.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/Hii.h"

namespace emu {

struct HealthDriverSpec {
  bool healthyAsWhole = false;
  std::vector<std::vector<uint32_t>> controllers;  // one script of health states each
  bool stuck = false;                              // states never move on
  // While a controller is not healthy its status carries one message: this string of this list.
  EFI_HII_HANDLE messageList = nullptr;
  EFI_STRING_ID messageString = 0;
};

struct HealthDriverCounts {
  unsigned getHealthStatus = 0;
  unsigned getHealthStatusOfControllers = 0;  // calls naming a controller
  unsigned repairs = 0;
  unsigned starts = 0;
  unsigned stops = 0;
};

// Installs the driver (binding and health protocol) and its controllers; call after Boot.
// The driver is not connected to them yet.
EFI_HANDLE AddHealthDriver(const HealthDriverSpec& spec);
const std::vector<EFI_HANDLE>& HealthControllers(EFI_HANDLE driver);
const HealthDriverCounts& HealthCounts(EFI_HANDLE driver);

// A forms browser whose SendForm shows the health form set (HealthSetup's, under
// HEALTH_CONFIG_FORMSET_GUID) when the package list it is given holds that form set in a forms
// package, as the HII database exports it; EFI_NOT_FOUND for any other list or form set. It
// counts how often it showed it.
void InstallHealthBrowser();
unsigned HealthFormsShown();
unsigned SendFormCalls();

}  // namespace emu
