// The X server's real keyboard layout (its XKB keymap, read with libxkbcommon): what a key
// types under given modifiers, dead keys included, and which key and modifiers type a
// given character. Follows the server: a new keymap (setxkbmap) or a switch of layout group
// is read when `refresh` sees the server's notice.
//
// Owns the event stream of its connection (see X11Connection). One user at a time.
#pragma once

#include "Platform/Linux/X11/X11Connection.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace vx {

// The modifiers of a Mac key translation: option is X's third level (AltGr).
struct X11LayoutModifiers {
  bool shift = false;
  bool option = false;
  bool capsLock = false;
  bool operator==(const X11LayoutModifiers&) const = default;
};

struct X11KeyTranslation {
  // What the key types, UTF-8; empty for a dead key and for keys that type nothing.
  std::string text;
  bool deadKey = false;
  // For a dead key: its accent as a spacing character (´ for an acute), 0 when unknown.
  char32_t deadAccent = 0;
  // The X keysym the key gives.
  uint32_t keysym = 0;
  bool operator==(const X11KeyTranslation&) const = default;
};

// How to type a character: a key with the modifiers to hold.
struct X11KeyStroke {
  uint8_t keycode = 0;
  bool shift = false;
  bool level3 = false;
  // The Mac key at the same place, where there is one.
  std::optional<uint16_t> macKeyCode;
  bool operator==(const X11KeyStroke&) const = default;
};

// The server's keyboard state, in the keymap's modifier masks.
struct X11KeyboardState {
  uint32_t depressedModifiers = 0;
  uint32_t latchedModifiers = 0;
  uint32_t lockedModifiers = 0;
  uint32_t group = 0;
};

class X11KeyboardLayout final {
 public:
  // Throws X11Failure::extension without XKB, X11Failure::connection when the keymap cannot
  // be read.
  static std::shared_ptr<X11KeyboardLayout> make(std::shared_ptr<X11Connection> connection);
  ~X11KeyboardLayout();
  X11KeyboardLayout(const X11KeyboardLayout&) = delete;
  X11KeyboardLayout& operator=(const X11KeyboardLayout&) = delete;

  // Reads the events that arrived (with `roundTrip`, after a round trip, so that every
  // change made before counts) and reads the keymap again if the server replaced it. True
  // when it did.
  bool refresh(bool roundTrip = false);
  // Reads the keymap and state again. False when the server is gone (the last ones stay).
  bool reload();

  // The name of the active layout group, such as "German".
  std::string layoutName() const;
  // What the key at this Mac key's place types in the active group; absent for a Mac code
  // without a key here. The numeric keypad types digits, as a Mac's does.
  std::optional<X11KeyTranslation> translate(uint16_t macKeyCode, X11LayoutModifiers modifiers) const;
  std::optional<X11KeyTranslation> translateKeycode(uint8_t keycode, X11LayoutModifiers modifiers) const;
  // The key and modifiers (fewest first, then the lowest keycode) that type `character` in
  // the active group, with the server's locks and held modifiers as they are; absent when no
  // key of the keymap types it.
  std::optional<X11KeyStroke> strokeFor(char32_t character) const;
  std::optional<X11KeyStroke> strokeFor(char32_t character, const X11KeyboardState& state) const;
  // The key whose first level gives this keysym (Shift_L, ISO_Level3_Shift).
  std::optional<uint8_t> keycodeForKeysym(uint32_t keysym) const;
  // Keycodes the keymap leaves without any symbol.
  std::vector<uint8_t> unboundKeycodes() const;
  // The server's state as last reported.
  X11KeyboardState state() const { return state_; }

  const std::shared_ptr<X11Connection>& connection() const { return connection_; }

  // Internal: made by `make`.
  explicit X11KeyboardLayout(std::shared_ptr<X11Connection> connection);

 private:
  bool selectEvents();
  void readMasks();
  std::optional<X11KeyTranslation> translateWith(uint8_t keycode, uint32_t depressed, uint32_t locked) const;

  std::shared_ptr<X11Connection> connection_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* scratch_ = nullptr;
  X11KeyboardState state_;
  uint32_t shiftMask_ = 0;
  uint32_t capsMask_ = 0;
  uint32_t level3Mask_ = 0;
  uint32_t numLockMask_ = 0;
};

}  // namespace vx
