// Mac virtual key codes (the ANSI keyboard's) and the X keycodes of the same physical keys.
// X servers with evdev keycodes number a key as its Linux input code plus 8.
#pragma once

#include <cstdint>
#include <optional>

namespace vx {

// The X keycode of the key at this Mac key's place; absent for codes without a key here
// (the fn key's Linux code is above what X keycodes reach).
std::optional<uint8_t> x11KeycodeForMacKey(uint16_t macKeyCode);
// The Mac virtual key code of the key with this X keycode.
std::optional<uint16_t> macKeyForX11Keycode(uint8_t keycode);

}  // namespace vx
