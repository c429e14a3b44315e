// The browser's presenter face: every screen of a form session becomes one PresenterForm
// record (and its statements, options and hot keys) handed to FORM_PRESENTER_PROTOCOL, and the
// engine's answer in PresenterInput is acted on as a person's choice.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/forms/Forms.h"
#include "setup/display/FormPresenterProtocol.h"

namespace emu::forms {

// One screen's records. They point into the screen's own copy of the package list, so they
// stay valid while the session re-reads its form set.
class PresenterScreen {
 public:
  PresenterScreen() = default;
  PresenterScreen(const PresenterScreen&) = delete;
  PresenterScreen& operator=(const PresenterScreen&) = delete;

  // Fills the records from the session's current form: visible statements in order (those of
  // a subtitle's scope nested below it), their visible options, the form set's own FORM_SET and
  // GUID opcodes, the screen area, locked and modal bits, the changed flag, the highlight (a
  // place in Statements(), or none), the refresh event, the hot keys and the status.
  // With a check offset (of the form package), the check's opcode is the highlighted statement.
  void Fill(FormSession& session, const EFI_SCREEN_DESCRIPTOR* screen, size_t highlight, UINT32 status,
            const std::u16string& errorText, EFI_EVENT refresh, size_t checkOffset = SIZE_MAX);

  PresenterForm* Form() { return &form_; }
  PresenterInput* Input() { return &input_; }
  // The place in Statements() of a statement record of this screen, or SIZE_MAX.
  size_t IndexOf(const PresenterStatement* statement) const;
  // Whether any visible statement of the form asks to be refreshed.
  bool Refreshing() const { return refreshing_; }
  // The last highlight of each form of the set (a place in Statements()).
  std::map<EFI_FORM_ID, size_t>& Highlights() { return highlights_; }

  // What the next screen reports (held here, not on the face's stack: a run may be switched
  // off while the engine waits for a key).
  UINT32 pendingStatus = 0;
  std::u16string pendingError;
  size_t pendingCheck = SIZE_MAX;

 private:
  struct Record {
    PresenterStatement statement{};
    std::vector<PresenterOption> options;
    size_t index = 0;
    std::u16string text;  // string and password values, as long as their maximum
    std::vector<uint8_t> bytes;  // an ordered list's value
  };
  PresenterForm form_{};
  PresenterInput input_{};
  EFI_SCREEN_DESCRIPTOR screen_{};
  std::vector<uint8_t> bytes_;
  std::vector<std::unique_ptr<Record>> records_;
  std::vector<PresenterStatement> formSetOpcodes_;
  std::vector<PresenterStatement> formGuids_;
  PresenterStatement check_{};  // GUID opcodes of the form, in the statement list
  std::u16string error_;
  bool refreshing_ = false;
  std::map<EFI_FORM_ID, size_t> highlights_;
};

// The hot keys added through BROWSER_EXTRAS_PROTOCOL, in order (they go to every screen).
struct PresenterHotKeyEntry {
  EFI_INPUT_KEY key;
  UINT32 action;
  UINT16 defaultId;
  std::u16string help;
};
const std::vector<PresenterHotKeyEntry>& PresenterHotKeys();

// Called by SendForm without a scripted face; does nothing without FORM_PRESENTER_PROTOCOL.
void RunPresenterFace(FormSession& session, const EFI_SCREEN_DESCRIPTOR* screen);
// Forgets the hot keys; installs BROWSER_EXTRAS_PROTOCOL when asked (InstallFormsServices).
void ResetPresenterFace(bool browserExtras);

}  // namespace emu::forms
