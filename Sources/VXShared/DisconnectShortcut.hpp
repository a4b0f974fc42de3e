// The host's own keyboard shortcut that ends a remote session: Control-Option-Command with
// D, Delete or Forward Delete. `DisconnectHold` watches the hardware keyboard state (so it
// works whichever application has the focus) and fires once per press.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/HIDState.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace vx {

namespace DisconnectShortcut {
// D, Delete, Forward Delete, in the order they are asked about.
inline constexpr std::array<uint16_t, 3> keys{KeyCode::d, KeyCode::deleteKey, KeyCode::forwardDelete};
// Of Shift, Control, Option and Command, exactly the last three; other bits are ignored.
inline constexpr uint64_t modifierMask =
    ModifierFlag::shift | ModifierFlag::control | ModifierFlag::option | ModifierFlag::command;
inline constexpr uint64_t modifiersHeld = ModifierFlag::control | ModifierFlag::option | ModifierFlag::command;

bool modifiersMatch(uint64_t flags);
bool matches(uint16_t keyCode, uint64_t flags);
}  // namespace DisconnectShortcut

// Main queue only.
class DisconnectHold final : public std::enable_shared_from_this<DisconnectHold> {
 public:
  static constexpr Nanos pollPeriod = 60ms;

  // Idle: not watching, not pressed. It reads the keyboard from `hid`.
  static std::shared_ptr<DisconnectHold> make(std::shared_ptr<HIDState> hid);

  // Polls the HID keyboard state every 0.06 s on the main queue and runs the action once
  // per press. While already watching it does nothing: the first action stays.
  void start(std::function<void()> action);
  void stop();
  // One look at the keyboard: the flags and a test of whether a key code is down. True
  // exactly on the press (the shortcut held now and not at the last look).
  bool update(uint64_t flags, const std::function<bool(uint16_t)>& isDown);

  explicit DisconnectHold(std::shared_ptr<HIDState> hid) : hid_(std::move(hid)) {}
  ~DisconnectHold();
  DisconnectHold(const DisconnectHold&) = delete;
  DisconnectHold& operator=(const DisconnectHold&) = delete;

 private:
  const std::shared_ptr<HIDState> hid_;
  TimerRef timer_;
  bool pressed_ = false;
};

}  // namespace vx
