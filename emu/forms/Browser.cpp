// EFI_FORM_BROWSER2_PROTOCOL on the bench. One Session per SendForm (nested calls stack up,
// internal/Session.h); a scripted face or the presenter face drives it.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "emu/core/Machine.h"
#include "emu/forms/Forms.h"
#include "emu/forms/internal/ConfigText.h"
#include "emu/forms/PresenterFace.h"
#include "emu/forms/internal/Session.h"
#include "emu/forms/internal/Routing.h"
#include "emu/hii/Hii.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathFromText.h"

namespace emu::forms {

namespace {

std::vector<Session*> gSessions;
ScriptedFace gFace;

std::vector<std::unique_ptr<Session>> gOwned;

}  // namespace

EFI_STATUS EFIAPI BrowserSendForm(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE* handles, UINTN count,
                                  EFI_GUID* formSetGuid, EFI_FORM_ID formId, const EFI_SCREEN_DESCRIPTOR* screen,
                                  EFI_BROWSER_ACTION_REQUEST* actionRequest) {
  EnterService("FormBrowser2.SendForm", TPL_HIGH_LEVEL);
  if (!handles || !count) return EFI_INVALID_PARAMETER;
  if (actionRequest) *actionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Owned here rather than on the stack: a run switched off while a face waits for a key
  // abandons this frame.
  gOwned.push_back(std::make_unique<Session>(int(gSessions.size() + 1)));
  Session* session = gOwned.back().get();
  gSessions.push_back(session);
  EFI_STATUS s = session->Open(handles, count, formSetGuid, formId);
  if (!EFI_ERROR(s)) {
    // A copy: the face may replace itself while it runs.
    ScriptedFace face = gFace;
    if (face && !session->Done()) face(*session);
    else if (!face && !session->Done()) RunPresenterFace(*session, screen);
    session->Finish();
    if (actionRequest) *actionRequest = session->FinalRequest();
  }
  gSessions.pop_back();
  gOwned.pop_back();
  return s;
}

namespace {

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* size, EFI_STRING data, BOOLEAN retrieve,
                                  const EFI_GUID* guid, const CHAR16* name) {
  EnterService("FormBrowser2.BrowserCallback", TPL_HIGH_LEVEL);
  if (!size) return EFI_INVALID_PARAMETER;
  // The innermost form set that has the store: a nested SendForm may show another set.
  Store* st = nullptr;
  for (size_t i = gSessions.size(); i-- > 0 && !st;) st = gSessions[i]->FindStore(guid, name);
  if (!st) return EFI_NOT_FOUND;
  if (retrieve) {
    const std::u16string body = BlockBody(st->edit.data(), st->edit.size());
    const UINTN needed = (body.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!data) return EFI_INVALID_PARAMETER;
    std::memcpy(data, body.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  // A size of 0 means up to the terminator; otherwise no further than size bytes.
  size_t n = 0;
  const size_t max = *size ? *size / sizeof(CHAR16) : SIZE_MAX;
  while (n < max && data[n]) ++n;
  const std::u16string resp = st->hdr + u"&" + std::u16string(data, n);
  std::vector<uint8_t> copy = st->edit;
  size_t blockSize = copy.size(), at = 0;
  if (EFI_ERROR(ConfigToBlockText(resp, copy.data(), &blockSize, &at))) return EFI_INVALID_PARAMETER;
  st->edit = std::move(copy);
  return EFI_SUCCESS;
}

EFI_FORM_BROWSER2_PROTOCOL gBrowser = {BrowserSendForm, BrowserCallback};

}  // namespace

void SetScriptedFace(ScriptedFace face) { gFace = std::move(face); }

}  // namespace emu::forms

namespace emu {

EFI_FORM_BROWSER2_PROTOCOL* FormBrowserProtocol() { return &forms::gBrowser; }

void InstallFormsServices(bool browserExtras) {
  forms::gSessions.clear();
  forms::gOwned.clear();
  forms::ResetPresenterFace(browserExtras);
  EFI_BOOT_SERVICES* bs = BootServices();
  EFI_HANDLE routing = nullptr, browser = nullptr;
  bs->InstallProtocolInterface(&routing, &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               ConfigRoutingProtocol());
  bs->InstallProtocolInterface(&browser, &EFI_FORM_BROWSER2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, FormBrowserProtocol());
}

}  // namespace emu
