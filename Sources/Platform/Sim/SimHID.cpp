#include "Platform/Sim/SimHID.hpp"

#include <iterator>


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

std::shared_ptr<SimHID> SimHID::make() { return std::make_shared<SimHID>(); }

uint64_t SimHID::flags() {
  std::lock_guard lock(mutex_);
  uint64_t result = ModifierFlag::nonCoalesced;
  if (capsLock_) result |= ModifierFlag::capsLock;
  for (const auto& m : modifierKeys) {
    if (down_.contains(m.left) || down_.contains(m.right)) result |= m.flag;
  }
  return result;
}

bool SimHID::isKeyDown(uint16_t keyCode) {
  std::lock_guard lock(mutex_);
  return down_.contains(keyCode);
}

void SimHID::keyDown(uint16_t keyCode) {
  std::lock_guard lock(mutex_);
  if (down_.insert(keyCode).second && keyCode == KeyCode::capsLock) capsLock_ = !capsLock_;
}

void SimHID::keyUp(uint16_t keyCode) {
  std::lock_guard lock(mutex_);
  down_.erase(keyCode);
}

void SimHID::press(std::initializer_list<uint16_t> keyCodes) {
  for (uint16_t k : keyCodes) keyDown(k);
}

void SimHID::release(std::initializer_list<uint16_t> keyCodes) {
  for (auto k = std::rbegin(keyCodes); k != std::rend(keyCodes); ++k) keyUp(*k);
}

void SimHID::releaseAll() {
  std::lock_guard lock(mutex_);
  down_.clear();
}

}  // namespace vx
