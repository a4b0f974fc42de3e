#include "Platform/Sim/SimHID.hpp"

#include "Platform/Sim/SimModel.hpp"

namespace vx {
namespace {

struct ModifierKey {
  uint16_t left;
  uint16_t right;
  uint64_t flag;
};

constexpr ModifierKey modifierKeys[] = {
    {KeyCode::shift, KeyCode::rightShift, ModifierFlag::shift},
    {KeyCode::control, KeyCode::rightControl, ModifierFlag::control},
    {KeyCode::option, KeyCode::rightOption, ModifierFlag::option},
    {KeyCode::command, KeyCode::rightCommand, ModifierFlag::command},
    {KeyCode::function, KeyCode::function, ModifierFlag::function},
};

}  // namespace

uint64_t SimKeyboardState::flags() const {
  uint64_t result = ModifierFlag::nonCoalesced;
  if (capsLock) result |= ModifierFlag::capsLock;
  for (const auto& m : modifierKeys) {
    if (down.contains(m.left) || down.contains(m.right)) result |= m.flag;
  }
  return result;
}

bool SimKeyboardState::keyDown(uint16_t keyCode) {
  if (!down.insert(keyCode).second) return false;
  if (keyCode == KeyCode::capsLock) capsLock = !capsLock;
  return true;
}

bool SimKeyboardState::keyUp(uint16_t keyCode) { return down.erase(keyCode) > 0; }

uint64_t SimHID::flags() {
  return model_->with([](SimState& s) { return s.keyboard.flags(); });
}

bool SimHID::isKeyDown(uint16_t keyCode) {
  return model_->with([&](SimState& s) { return s.keyboard.down.contains(keyCode); });
}

}  // namespace vx
