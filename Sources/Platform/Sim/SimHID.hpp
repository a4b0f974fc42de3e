// The simulated Mac's hardware keyboard: tests press and release keys as a person at the
// keyboard would, and the HID state follows. Any thread.
#pragma once

#include "Platform/HIDState.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace vx {

class SimHID final : public HIDState {
 public:
  // Nothing held, Caps Lock off.
  static std::shared_ptr<SimHID> make();

  uint64_t flags() override;
  bool isKeyDown(uint16_t keyCode) override;

  // A modifier key sets its flag while it, or its twin on the other side, is down; each
  // press of Caps Lock toggles its flag. Pressing a key that is down changes nothing.
  void keyDown(uint16_t keyCode);
  void keyUp(uint16_t keyCode);
  // Presses the keys in the order given, or releases them in reverse.
  void press(std::initializer_list<uint16_t> keyCodes);
  void release(std::initializer_list<uint16_t> keyCodes);
  // Lifts every finger; Caps Lock stays as it was.
  void releaseAll();

 private:
  std::mutex mutex_;
  std::set<uint16_t> down_;
  bool capsLock_ = false;
};

}  // namespace vx
