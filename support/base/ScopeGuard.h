// Runs a routine when the scope ends, unless dismissed first: the undo of a step that a later
// failure must take back.
//
//   ScopeGuard undo([&] { (void)Bs->UninstallProtocolInterface(h, &guid, iface); });
//   ... if (EFI_ERROR(status)) return status;  // undone here
//   undo.Dismiss();                             // kept from here on
#pragma once

template <class Routine>
class ScopeGuard {
 public:
  explicit ScopeGuard(Routine R) : Run(R) {}
  ~ScopeGuard() {
    if (Armed) Run();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void Dismiss() { Armed = false; }

 private:
  Routine Run;
  bool Armed = true;
};
