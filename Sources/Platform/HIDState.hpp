// The hardware keyboard as the HID system sees it: what the person at this Mac holds down,
// whichever application has the keyboard focus. Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <cstdint>
#include <memory>

namespace vx {

// Bits of the modifier flags of keyboard state and events.
namespace ModifierFlag {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t numericPad = 0x200000;
inline constexpr uint64_t function = 0x800000;
// Set in every state read from the HID system; means nothing to the logic.
inline constexpr uint64_t nonCoalesced = 0x100;
}  // namespace ModifierFlag

// Virtual key codes of the keys the logic names.
namespace KeyCode {
inline constexpr uint16_t d = 2;
inline constexpr uint16_t q = 12;
inline constexpr uint16_t returnKey = 36;
inline constexpr uint16_t deleteKey = 51;
inline constexpr uint16_t rightCommand = 54;
inline constexpr uint16_t command = 55;
inline constexpr uint16_t shift = 56;
inline constexpr uint16_t capsLock = 57;
inline constexpr uint16_t option = 58;
inline constexpr uint16_t control = 59;
inline constexpr uint16_t rightShift = 60;
inline constexpr uint16_t rightOption = 61;
inline constexpr uint16_t rightControl = 62;
inline constexpr uint16_t function = 63;
inline constexpr uint16_t forwardDelete = 117;
}  // namespace KeyCode

class HIDState {
 public:
  virtual ~HIDState() = default;
  // The modifier flags of the combined hardware keyboard state.
  virtual uint64_t flags() = 0;
  // Whether the key with this virtual key code is down at the hardware keyboard.
  virtual bool isKeyDown(uint16_t keyCode) = 0;

};

}  // namespace vx
