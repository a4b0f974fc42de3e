// The Mac's virtual key codes and the bits of its modifier flags, as the HID system, events
// and the wire carry them. The one place these numbers are written.
#pragma once

#include <cstdint>

namespace vx {

// Bits of the modifier flags of keyboard state and events.
namespace ModifierFlag {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t numericPad = 0x200000;
inline constexpr uint64_t help = 0x400000;
inline constexpr uint64_t function = 0x800000;
// The byte of the bits above, the same on every keyboard.
inline constexpr uint64_t deviceIndependent = 0x00FF0000;
// Set in every state read from the HID system; means nothing to the logic.
inline constexpr uint64_t nonCoalesced = 0x100;
}  // namespace ModifierFlag

// Virtual key codes. The letter, digit and punctuation codes name positions on the ANSI
// keyboard, not characters: the keyboard layout decides what each types.
namespace KeyCode {
inline constexpr uint16_t a = 0;
inline constexpr uint16_t s = 1;
inline constexpr uint16_t d = 2;
inline constexpr uint16_t f = 3;
inline constexpr uint16_t h = 4;
inline constexpr uint16_t g = 5;
inline constexpr uint16_t z = 6;
inline constexpr uint16_t x = 7;
inline constexpr uint16_t c = 8;
inline constexpr uint16_t v = 9;
inline constexpr uint16_t b = 11;
inline constexpr uint16_t q = 12;
inline constexpr uint16_t w = 13;
inline constexpr uint16_t e = 14;
inline constexpr uint16_t r = 15;
inline constexpr uint16_t y = 16;
inline constexpr uint16_t t = 17;
inline constexpr uint16_t digit1 = 18;
inline constexpr uint16_t digit2 = 19;
inline constexpr uint16_t digit3 = 20;
inline constexpr uint16_t digit4 = 21;
inline constexpr uint16_t digit6 = 22;
inline constexpr uint16_t digit5 = 23;
inline constexpr uint16_t equal = 24;
inline constexpr uint16_t digit9 = 25;
inline constexpr uint16_t digit7 = 26;
inline constexpr uint16_t minus = 27;
inline constexpr uint16_t digit8 = 28;
inline constexpr uint16_t digit0 = 29;
inline constexpr uint16_t rightBracket = 30;
inline constexpr uint16_t o = 31;
inline constexpr uint16_t u = 32;
inline constexpr uint16_t leftBracket = 33;
inline constexpr uint16_t i = 34;
inline constexpr uint16_t p = 35;
inline constexpr uint16_t l = 37;
inline constexpr uint16_t j = 38;
inline constexpr uint16_t quote = 39;
inline constexpr uint16_t k = 40;
inline constexpr uint16_t semicolon = 41;
inline constexpr uint16_t backslash = 42;
inline constexpr uint16_t comma = 43;
inline constexpr uint16_t slash = 44;
inline constexpr uint16_t n = 45;
inline constexpr uint16_t m = 46;
inline constexpr uint16_t period = 47;
inline constexpr uint16_t grave = 50;
// The key left of 1 on ISO keyboards (where the ANSI grave key sits next to left Shift).
inline constexpr uint16_t isoSection = 10;

// The numeric keypad.
inline constexpr uint16_t keypadDecimal = 65;
inline constexpr uint16_t keypadMultiply = 67;
inline constexpr uint16_t keypadPlus = 69;
inline constexpr uint16_t keypadDivide = 75;
inline constexpr uint16_t keypadMinus = 78;
inline constexpr uint16_t keypadEquals = 81;
inline constexpr uint16_t keypad0 = 82;  // 82 to 89 are 0 to 7
inline constexpr uint16_t keypad8 = 91;
inline constexpr uint16_t keypad9 = 92;

// Keys that type the same on every layout.
inline constexpr uint16_t returnKey = 36;
inline constexpr uint16_t tab = 48;
inline constexpr uint16_t space = 49;
inline constexpr uint16_t deleteKey = 51;
inline constexpr uint16_t escape = 53;
inline constexpr uint16_t forwardDelete = 117;
inline constexpr uint16_t leftArrow = 123;
inline constexpr uint16_t rightArrow = 124;
inline constexpr uint16_t downArrow = 125;
inline constexpr uint16_t upArrow = 126;
// The Mission Control key of Apple keyboards, outside the range of the others.
inline constexpr uint16_t missionControl = 160;

// Modifier keys: the left-hand key of a pair carries the plain name.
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
}  // namespace KeyCode

}  // namespace vx
