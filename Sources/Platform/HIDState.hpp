// The hardware keyboard as the HID system sees it: what the person at this Mac holds down,
// whichever application has the keyboard focus. Any thread.
#pragma once

#include "Platform/KeyCodes.hpp"
#include "Platform/Service.hpp"

#include <cstdint>
#include <memory>

namespace vx {

class HIDState {
 public:
  virtual ~HIDState() = default;
  // The modifier flags of the combined hardware keyboard state.
  virtual uint64_t flags() = 0;
  // Whether the key with this virtual key code is down at the hardware keyboard.
  virtual bool isKeyDown(uint16_t keyCode) = 0;
};

}  // namespace vx
