// Driver-health repair before boot.
#include "setup/frontpage/DriverHealth.h"

#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/hii/HiiLib.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/FormBrowser2.h"

namespace {

// Asks the drivers that publish the health protocol how they and their controllers are, and acts
// on the answers before boot goes on. RepairDriverHealth drives the work: RepairPass collects
// entries, calls repairs or shows the configuration forms, and is repeated within a limit; a fresh
// collection then finds what wants a reconnect or a reboot. Entries are snapshots in a pool array,
// so each stage collects anew and hands the array to FreeDriverHealthEntries, which frees the
// message lists too. A reconnect starts the sequence again, while a reboot is only noted and done
// at the end.
EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// The handles that Controller's drivers made as its children (opened BY_CHILD_CONTROLLER on
// it), as a pool array; NULL when there are none.
EFI_HANDLE* ChildrenOf(EFI_HANDLE Controller, UINTN* Count) {
  *Count = 0;
  EFI_GUID** protocols = nullptr;
  UINTN protocolCount = 0;
  if (EFI_ERROR(Bs()->ProtocolsPerHandle(Controller, &protocols, &protocolCount))) return nullptr;
  EFI_HANDLE* children = nullptr;
  UINTN capacity = 0;
  for (UINTN p = 0; p < protocolCount; ++p) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
    UINTN infoCount = 0;
    if (EFI_ERROR(Bs()->OpenProtocolInformation(Controller, protocols[p], &info, &infoCount))) continue;
    for (UINTN i = 0; i < infoCount; ++i) {
      // Open records also name the drivers that manage the controller; only those with this
      // attribute carry a child in ControllerHandle.
      if (!(info[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) continue;
      BOOLEAN seen = FALSE;
      // One child can hold several of the controller's protocols open, so it is kept at its first
      // sighting; a second copy would have the driver asked, and perhaps repaired, twice for it.
      for (UINTN k = 0; k < *Count && !seen; ++k) seen = children[k] == info[i].ControllerHandle;
      if (seen) continue;
      if (*Count == capacity) {
        UINTN larger = capacity == 0 ? 4 : capacity * 2;
        auto* grown = static_cast<EFI_HANDLE*>(PoolResize(capacity * sizeof(EFI_HANDLE), larger * sizeof(EFI_HANDLE), children));
        // Without memory this child is left out, and the handles gathered so far are still
        // returned.
        if (grown == nullptr) continue;
        children = grown;
        capacity = larger;
      }
      children[(*Count)++] = info[i].ControllerHandle;
    }
    Bs()->FreePool(info);
  }
  Bs()->FreePool(protocols);
  return children;
}

VOID ShowHealthForms() {
  auto* browser = ProtocolFind<EFI_FORM_BROWSER2_PROTOCOL>();
  if (browser == nullptr) return;
  EFI_HII_HANDLE* handles = HiiHandlesAll();
  if (handles == nullptr) return;
  EFI_GUID formSet = HEALTH_CONFIG_FORMSET_GUID;
  for (UINTN i = 0; handles[i] != nullptr; ++i) {
    EFI_HII_HANDLE h = handles[i];
    // Each list is offered alone, and the first one accepted ends the search, so a pass shows the
    // form set at most once.
    if (!EFI_ERROR(browser->SendForm(browser, &h, 1, &formSet, 0, nullptr, nullptr))) break;
  }
  PoolFree(handles);
}

// One pass of repairs; TRUE when another is wanted.
BOOLEAN RepairPass() {
  UINTN count = 0;
  DriverHealthEntry* entries = CollectDriverHealth(&count);
  BOOLEAN configurationNeeded = FALSE;
  BOOLEAN repaired = FALSE;
  for (UINTN i = 0; i < count; ++i) {
    DriverHealthEntry& e = entries[i];
    // Only noted here: one showing of the forms after the loop serves every entry that wants
    // configuration.
    if (e.HealthStatus == EfiDriverHealthStatusConfigurationRequired) {
      configurationNeeded = TRUE;
    } else if (e.HealthStatus == EfiDriverHealthStatusRepairRequired) {
      PrintHealthMessages(&e);
      EFI_STATUS status = e.DriverHealth->Repair(e.DriverHealth, e.ControllerHandle, e.ChildHandle, RepairProgressPrint);
      // A repair can end in a state that needs the user, so the status is asked again at once; if
      // a form is due anyway, the question is skipped.
      if (!EFI_ERROR(status) && !configurationNeeded) {
        EFI_DRIVER_HEALTH_STATUS now = EfiDriverHealthStatusHealthy;
        if (!EFI_ERROR(e.DriverHealth->GetHealthStatus(e.DriverHealth, e.ControllerHandle, e.ChildHandle, &now, nullptr,
                                                       nullptr)) &&
            now == EfiDriverHealthStatusConfigurationRequired)
          configurationNeeded = TRUE;
      }
      // Set even when Repair failed, so that another pass looks at the outcome; the caller's
      // DriverHealthMaxPasses ends a run of failures.
      repaired = TRUE;
    }
  }
  if (configurationNeeded) ShowHealthForms();
  FreeDriverHealthEntries(entries, count);
  return configurationNeeded || repaired;
}

}  // namespace

EFI_STATUS EFIAPI RepairProgressPrint(UINTN Value, UINTN Limit) {
  ConsolePrint(u"[BDS]RepairNotify: %d/%d\n", Value, Limit);
  return EFI_SUCCESS;
}

// A NULL Controller asks about the driver as a whole, otherwise about one controller, or one child
// of it. The array grows by one entry per success, and *Entries and *Count change only once the
// larger block is there.
EFI_STATUS AppendDriverHealthEntry(DriverHealthEntry** Entries, UINTN* Count, EFI_HANDLE Controller,
                                   EFI_HANDLE DriverHandle, EFI_HANDLE Child) {
  EFI_DRIVER_HEALTH_PROTOCOL* health = nullptr;
  EFI_STATUS status = HandleProtocol(DriverHandle, &health);
  if (EFI_ERROR(status)) return status;
  EFI_DRIVER_HEALTH_STATUS state = EfiDriverHealthStatusHealthy;
  EFI_DRIVER_HEALTH_HII_MESSAGE* messages = nullptr;
  EFI_HII_HANDLE form = nullptr;
  if (Controller == nullptr) {
    status = health->GetHealthStatus(health, nullptr, nullptr, &state, nullptr, nullptr);
    if (EFI_ERROR(status)) return status;
    // Not healthy as a whole: no entry is made, and success tells CollectDriverHealth to go on
    // controller by controller.
    if (state != EfiDriverHealthStatusHealthy) return EFI_SUCCESS;
  } else {
    status = health->GetHealthStatus(health, Controller, Child, &state, &messages, &form);
    if (EFI_ERROR(status)) return status;
  }
  auto* grown = static_cast<DriverHealthEntry*>(
      PoolResize(*Count * sizeof(DriverHealthEntry), (*Count + 1) * sizeof(DriverHealthEntry), *Entries));
  if (grown == nullptr) {
    // No entry will own the driver's message list now, so it is freed here.
    if (messages != nullptr) Bs()->FreePool(messages);
    return EFI_OUT_OF_RESOURCES;
  }
  *Entries = grown;
  grown[*Count] = {health, DriverHandle, Controller, Child, messages, form, state};
  ++*Count;
  return Controller == nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

DriverHealthEntry* CollectDriverHealth(UINTN* Count) {
  *Count = 0;
  EFI_HANDLE* drivers = nullptr;
  UINTN driverCount = 0;
  if (EFI_ERROR(Bs()->LocateHandleBuffer(ByProtocol, &EFI_DRIVER_HEALTH_PROTOCOL_GUID, nullptr, &driverCount, &drivers)))
    return nullptr;
  DriverHealthEntry* entries = nullptr;
  EFI_HANDLE* all = nullptr;
  UINTN allCount = 0;
  for (UINTN d = 0; d < driverCount; ++d) {
    if (AppendDriverHealthEntry(&entries, Count, nullptr, drivers[d], nullptr) != EFI_SUCCESS) continue;
    // The handle list is fetched when the first driver needs it and reused for the later ones;
    // with healthy drivers alone it is never fetched.
    if (all == nullptr && EFI_ERROR(Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &allCount, &all))) continue;
    for (UINTN h = 0; h < allCount; ++h) {
      // A handle the driver gives no status for is passed over together with its children, which
      // also saves reading its open records.
      if (AppendDriverHealthEntry(&entries, Count, all[h], drivers[d], nullptr) != EFI_SUCCESS) continue;
      // Only the controller's own children can be its children's pairs.
      UINTN childCount = 0;
      EFI_HANDLE* children = ChildrenOf(all[h], &childCount);
      for (UINTN k = 0; k < childCount; ++k) AppendDriverHealthEntry(&entries, Count, all[h], drivers[d], children[k]);
      PoolFree(children);
    }
  }
  if (all != nullptr) Bs()->FreePool(all);
  Bs()->FreePool(drivers);
  return entries;
}

VOID FreeDriverHealthEntries(DriverHealthEntry* Entries, UINTN Count) {
  if (Entries == nullptr) return;
  for (UINTN i = 0; i < Count; ++i)
    if (Entries[i].MessageList != nullptr) Bs()->FreePool(Entries[i].MessageList);
  PoolFree(Entries);
}

// Tries the newer component name protocol, then the older one, then the device path as text. The
// result is a pool string the caller frees, or NULL when none of the three gives a name.
CHAR16* ControllerNameOf(EFI_HANDLE DriverHandle, EFI_HANDLE Controller, EFI_HANDLE Child) {
  CHAR16* name = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL* name2 = nullptr;
  EFI_COMPONENT_NAME_PROTOCOL* name1 = nullptr;
  if (!EFI_ERROR(HandleProtocol(DriverHandle, &name2)) ||
      !EFI_ERROR(HandleProtocol(DriverHandle, &name1))) {
    // The older protocol is reached only when the newer is absent, and it uses the other language
    // code form: "eng" with Lang in place of "en-US" with PlatformLang.
    BOOLEAN iso = name2 == nullptr;
    VOID* platform = nullptr;
    GlobalVariableReadPool(iso ? u"Lang" : u"PlatformLang", &platform, nullptr);
    const CHAR8* supported = iso ? name1->SupportedLanguages : name2->SupportedLanguages;
    CHAR8* language = MatchBestLanguage(supported, iso, platform != nullptr ? static_cast<const CHAR8*>(platform) : "",
                                        iso ? "eng" : "en-US", nullptr);
    PoolFree(platform);
    CHAR16* found = nullptr;
    if (language != nullptr) {
      EFI_STATUS status = iso ? name1->GetControllerName(name1, Controller, Child, language, &found)
                              : name2->GetControllerName(name2, Controller, Child, language, &found);
      // The driver keeps ownership of the string it returns, so a copy is made that the caller can
      // free like the device path text.
      if (!EFI_ERROR(status) && found != nullptr) name = static_cast<CHAR16*>(PoolDuplicate(WideSizeBytes(found), found));
      PoolFree(language);
    }
  }
  if (name == nullptr) {
    EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Child != nullptr ? Child : Controller);
    if (path != nullptr) name = DevicePathToTextString(path, FALSE, FALSE);
  }
  return name;
}

VOID PrintHealthMessages(const DriverHealthEntry* Entry) {
  // A NULL HiiHandle ends the list; if it comes first there is nothing to say, and the controller
  // line is left out too.
  if (Entry == nullptr || Entry->MessageList == nullptr || Entry->MessageList[0].HiiHandle == nullptr) return;
  CHAR16* name = ControllerNameOf(Entry->DriverHandle, Entry->ControllerHandle, Entry->ChildHandle);
  ConsolePrint(u"Controller: %s\n", name != nullptr ? name : u"");
  PoolFree(name);
  for (const EFI_DRIVER_HEALTH_HII_MESSAGE* m = Entry->MessageList; m->HiiHandle != nullptr; ++m) {
    CHAR16* text = HiiStringBestLanguage(m->HiiHandle, m->StringId, nullptr);
    if (text != nullptr) ConsolePrint(u"  %s\n", text);
    PoolFree(text);
  }
}

VOID RepairDriverHealth() {
  BOOLEAN rebootNeeded = FALSE;
  // A rerun after a reconnect is a turn of this loop, not a nested call: bounded like the passes.
  for (UINTN run = 0; run < DriverHealthMaxPasses; ++run) {
    // Stops at the first pass that neither repaired nor needed configuration, or after
    // DriverHealthMaxPasses.
    for (UINTN pass = 0; pass < DriverHealthMaxPasses && RepairPass(); ++pass) {
    }
    UINTN count = 0;
    DriverHealthEntry* entries = CollectDriverHealth(&count);
    BOOLEAN reconnected = FALSE;
    for (UINTN i = 0; i < count; ++i) {
      DriverHealthEntry& e = entries[i];
      PrintHealthMessages(&e);
      // An entry for the driver as a whole has no controller to disconnect, hence the NULL test.
      if (e.HealthStatus == EfiDriverHealthStatusReconnectRequired && e.ControllerHandle != nullptr) {
        if (!EFI_ERROR(Bs()->DisconnectController(e.ControllerHandle, nullptr, nullptr))) {
          // Connects recursively, so that the children removed by the disconnect are made again.
          Bs()->ConnectController(e.ControllerHandle, nullptr, nullptr, TRUE);
          reconnected = TRUE;
        } else {
          // The controller could not be taken from its drivers, so a reboot takes the place of the
          // reconnect.
          rebootNeeded = TRUE;
        }
      } else if (e.HealthStatus == EfiDriverHealthStatusRebootRequired) {
        rebootNeeded = TRUE;
      }
    }
    FreeDriverHealthEntries(entries, count);
    // Only a reconnect can have changed states since the passes ended, so without one another run
    // would find nothing new.
    if (!reconnected) break;
  }
  // Left until the runs are over, so the other controllers get their repairs and reconnects first.
  if (rebootNeeded) gImage.RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
}
