// The current keyboard layout and its Unicode translation of keys: what a key types under a
// modifier state, dead keys included. Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vx {

// The classic modifier word shifted right by 8, as a key translation takes it.
namespace LayoutModifier {
inline constexpr uint32_t command = 1;
inline constexpr uint32_t shift = 2;
inline constexpr uint32_t capsLock = 4;
inline constexpr uint32_t option = 8;
inline constexpr uint32_t control = 16;
}  // namespace LayoutModifier

enum class KeyAction : uint16_t { down = 0, up = 1, autoKey = 2, display = 3 };

// One layout's Unicode key layout data. Immutable; safe to keep while the current layout
// changes.
class UnicodeKeyLayout {
 public:
  virtual ~UnicodeKeyLayout() = default;
  virtual std::string name() const = 0;
  // What the key types, in at most maxLength UTF-16 units; absent on an error (an output
  // that does not fit among them). A dead key types nothing and leaves its state in
  // deadKeyState, which the next translation given the same state completes; 0 is no
  // pending dead key.
  virtual std::optional<std::u16string> translate(uint16_t keyCode, KeyAction action, uint32_t modifierState,
                                                  uint32_t keyboardType, uint32_t& deadKeyState,
                                                  size_t maxLength) const = 0;
};

class KeyboardLayout {
 public:
  virtual ~KeyboardLayout() = default;
  // The current layout's Unicode data; absent when there is no current layout or it has no
  // Unicode data.
  virtual std::shared_ptr<const UnicodeKeyLayout> current() = 0;
  // The keyboard type of the physical keyboard.
  virtual uint32_t keyboardType() = 0;
};

}  // namespace vx
