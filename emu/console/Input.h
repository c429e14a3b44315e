// Console input: EFI_SIMPLE_TEXT_INPUT_PROTOCOL and EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL over one
// key queue, fed from a key script or the real terminal through the machine's idle hook.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "emu/console/KeyScript.h"
#include "emu/console/TerminalKeys.h"
#include "emu/core/Machine.h"
#include "uefi/Protocol/SimplePointer.h"

namespace emu {

class ConsoleInput;

struct TextInRecord {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
  ConsoleInput* owner;
};
struct TextInExRecord {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL protocol;
  ConsoleInput* owner;
};
struct PointerRecord {
  EFI_SIMPLE_POINTER_PROTOCOL protocol;
  ConsoleInput* owner;
};

// Whether a registered notification key matches a key that arrived: same scan code and
// character, and the same shift (toggle) state when the registration marks it valid.
bool KeyMatches(const EFI_KEY_DATA& registered, const EFI_KEY_DATA& arrived);

class ConsoleInput {
 public:
  // How long an image may wait for a key after the script is used up before the machine is
  // switched off.
  static constexpr uint64_t kIdlePowerOffNs = 2'000'000'000ULL;

  // Creates the WaitForKey events (the machine must be booted) and the idle hook.
  EFI_STATUS Start(bool virtualTime);
  void Stop();

  // Sources. Without either, input behaves as an empty script.
  void SetScript(std::vector<KeyStep> steps);
  void SetTerminal(TerminalInput* terminal) {
    terminal_ = terminal;
    Wake();
  }

  // A key arriving now: queued, and matching notifications called.
  void Push(const EFI_KEY_DATA& key);
  size_t Queued() const { return queue_.size(); }

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* TextIn() { return &in_.protocol; }
  // The pointer fed by the script's pointer events. Resolutions are counts per millimetre; 0
  // says the device does not report that axis.
  EFI_SIMPLE_POINTER_PROTOCOL* Pointer() { return &pointer_.protocol; }
  void SetPointerResolution(uint64_t x, uint64_t y) {
    pointerMode_.ResolutionX = x;
    pointerMode_.ResolutionY = y;
  }
  // A pointer event arriving now: movement adds up until GetState takes it.
  void PushPointer(const PointerStep& step);
  EFI_STATUS GetPointerState(EFI_SIMPLE_POINTER_STATE* state);
  void PointerWaitNotify(EFI_EVENT event);
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* TextInEx() { return &inEx_.protocol; }

  // Protocol bodies.
  EFI_STATUS Read(EFI_KEY_DATA* key);
  void Reset();
  EFI_STATUS SetState(EFI_KEY_TOGGLE_STATE* state);
  EFI_STATUS Register(const EFI_KEY_DATA* key, EFI_KEY_NOTIFY_FUNCTION fn, VOID** handle);
  EFI_STATUS Unregister(VOID* handle);
  void WaitNotify(EFI_EVENT event);

 private:
  struct Notify {
    EFI_KEY_DATA key;
    EFI_KEY_NOTIFY_FUNCTION fn;
  };

  static void OnIdle(void* context);
  void Idle();
  void NoteDemand();
  void Wake();  // the idle hook has something to look at again
  [[noreturn]] void SwitchOff(const char* why);

  TextInRecord in_{};
  TextInExRecord inEx_{};
  PointerRecord pointer_{};
  EFI_SIMPLE_POINTER_MODE pointerMode_{8, 8, 0, TRUE, TRUE};
  int64_t pointerX_ = 0, pointerY_ = 0;
  bool pointerLeft_ = false, pointerRight_ = false;
  bool pointerChanged_ = false;  // something GetState has not reported yet
  bool pointerReader_ = false;   // the image reads the pointer: its events wait to be taken
  std::deque<EFI_KEY_DATA> queue_;
  std::vector<std::unique_ptr<Notify>> notifies_;
  EFI_KEY_TOGGLE_STATE toggles_ = 0;
  int idleHook_ = -1;
  bool virtual_ = true;

  std::vector<KeyStep> script_;
  size_t next_ = 0;
  uint64_t lastDeliveryNs_ = 0;
  TerminalInput* terminal_ = nullptr;
  std::vector<EFI_KEY_DATA> terminalKeys_;
  PowerOffRecord powerOff_;

  bool waiting_ = false;  // an image asked for a key and found none
  uint64_t waitingSinceNs_ = 0;
  uint64_t lastDemandNs_ = 0;
};

}  // namespace emu
