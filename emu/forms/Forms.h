// The bench's HII configuration routing and its forms browser with a scripted face.
//
// Routing sends each <ConfigRequest>/<ConfigResp> to the EFI_HII_CONFIG_ACCESS_PROTOCOL of the
// handle whose device path is the string's PATH. The browser reads form packages from the HII
// database into checked records (internal/IfrReader.h), keeps a copy of every store, and
// calls the driver's config access the way a person at a setup screen would make it: the
// scripted face below is that person, driven by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/forms/internal/IfrReader.h"
#include "uefi/Protocol/FormBrowser2.h"
#include "uefi/Protocol/HiiConfigAccess.h"
#include "uefi/Protocol/HiiConfigRouting.h"

namespace emu {

// Installs EFI_HII_CONFIG_ROUTING_PROTOCOL and EFI_FORM_BROWSER2_PROTOCOL (one handle each).
// Call after Boot and InstallHiiServices. Strings handed to callers are machine pool.
// With browserExtras, BROWSER_EXTRAS_PROTOCOL too (the hot keys a display engine adds).
void InstallFormsServices(bool browserExtras = true);

EFI_HII_CONFIG_ROUTING_PROTOCOL* ConfigRoutingProtocol();
EFI_FORM_BROWSER2_PROTOCOL* FormBrowserProtocol();

namespace forms {

// What a person sees of one statement of the current form.
struct StatementView {
  size_t index = 0;  // into the form's statements
  UINT8 opcode = 0;
  EFI_QUESTION_ID questionId = 0;
  std::u16string prompt;
  uint64_t value = 0;     // numbers, checkboxes, one-ofs
  std::u16string text;    // strings
  std::vector<uint8_t> bytes;  // ordered lists: the value's buffer
  bool suppressed = false;
  bool grayedOut = false;
  bool readOnly = false;
};

// One open form set: what SendForm shows. Every operation returns EFI_NOT_READY once the
// form set has been left (an exit was requested or the last form closed).
class FormSession {
 public:
  virtual ~FormSession() = default;

  virtual const IfrFormSet& FormSet() const = 0;
  // The package list the record was read from (its offsets point into it).
  virtual const std::vector<uint8_t>& PackageList() const = 0;
  virtual int Depth() const = 0;  // 1 for the outermost SendForm
  virtual EFI_HII_HANDLE HiiHandle() const = 0;  // of the package list shown
  virtual bool Done() const = 0;
  // Prompts and titles are read in this language (default "en-US").
  virtual void SetLanguage(const char* language) = 0;
  virtual std::u16string Text(EFI_STRING_ID id) const = 0;

  // Forms of the set and the statements of the current one (suppressed ones included, marked).
  virtual std::vector<std::pair<EFI_FORM_ID, std::u16string>> Forms() const = 0;
  virtual EFI_FORM_ID CurrentForm() const = 0;
  virtual std::vector<StatementView> Statements() const = 0;
  virtual EFI_STATUS GoToForm(EFI_FORM_ID id) = 0;  // closes the current form, opens that one

  // Chooses a visible statement by prompt text or question id. Choosing a REF opens its form
  // (a REF to another form set, by GUID or by device path text, opens it as a nested
  // SendForm); choosing an ACTION question performs it (CHANGING, CHANGED).
  virtual EFI_STATUS Choose(std::u16string_view prompt) = 0;
  virtual EFI_STATUS ChooseId(EFI_QUESTION_ID id) = 0;
  // The same by place in Statements() (a display engine names the statement it highlighted).
  virtual EFI_STATUS ChooseIndex(size_t index) = 0;
  // Whether an option of a statement of Statements() is hidden by its suppress or disable
  // conditions.
  virtual bool OptionHidden(size_t statement, size_t option) const = 0;
  // Leaves the current form for the one it was entered from; leaving the first leaves the set.
  virtual void Back() = 0;
  // Types a value into the chosen question: "0"/"1" for a checkbox, decimal or 0x-hex for a
  // numeric, an option's text or number for a one-of, the text itself for a string,
  // "YYYY-MM-DD" for a date and "HH:MM:SS" for a time. A value
  // its INCONSISTENT_IF refuses is not kept (EFI_INVALID_PARAMETER, FailedCheck tells which).
  virtual EFI_STATUS Type(std::u16string_view value) = 0;
  // An ordered list's new buffer for the chosen question (CHANGING and CHANGED around it).
  virtual EFI_STATUS TypeBytes(const uint8_t* bytes, size_t size) = 0;
  // The driver's answer to a password typed for the statement at index of Statements(): its
  // callback gets CHANGING with the text as a new string, blanked once the callback returns
  // (null: the change was abandoned, string id 0). EFI_UNSUPPORTED without a callback.
  virtual EFI_STATUS CheckPassword(size_t index, const char16_t* text) = 0;
  // Blanks a string of the form set's package list in every language (a password once used).
  virtual void BlankString(EFI_STRING_ID id) = 0;
  // Forms entered and not yet left (1 on the first form of the set).
  virtual size_t FormDepth() const = 0;

  // The hot keys: submit the changed stores (RouteConfig; refused with EFI_INVALID_PARAMETER
  // while a NO_SUBMIT_IF holds), discard them, load a default store's values, leave the set.
  virtual EFI_STATUS Submit() = 0;
  virtual void Discard() = 0;
  virtual EFI_STATUS LoadDefaults(EFI_DEFAULT_ID id) = 0;
  virtual void Exit() = 0;

  virtual bool Changed() const = 0;
  virtual bool Value(EFI_QUESTION_ID id, uint64_t* value) const = 0;
  // The browser's working copy of a buffer store, by name.
  virtual std::vector<uint8_t> StoreBytes(std::u16string_view name) const = 0;
  // The status of the last config access call that failed (EFI_SUCCESS when none did).
  virtual EFI_STATUS LastError() const = 0;
  // The error text id of the INCONSISTENT_IF or NO_SUBMIT_IF that refused the last change or
  // submit (0 when none did).
  virtual EFI_STRING_ID FailedCheck() const = 0;
  // The error text id of a WARNING_IF that held after the last change typed (0 when none; the
  // value is kept), and the package offset of the last check that held.
  virtual EFI_STRING_ID Warning() const = 0;
  virtual size_t CheckOffset() const = 0;
};

// The face is called once per SendForm, nested calls included, with the open form set; when
// it returns, the form set is left (unsubmitted changes are discarded). Without a face,
// SendForm opens and leaves the form set at once. An empty function removes the face.
using ScriptedFace = std::function<void(FormSession&)>;
void SetScriptedFace(ScriptedFace face);

// Without a scripted face, SendForm hands every screen to FORM_PRESENTER_PROTOCOL when it is
// installed (the presenter face, PresenterFace.h) and runs until the form set is left.


}  // namespace forms
}  // namespace emu
