// Input for an X display through XTest: pointer motion, buttons, the wheel, keys at their
// Mac virtual key codes, and text.
//
// Text goes through the keys of the server's layout where one types the character; a
// character without a key (a password in another script) is typed through a keycode the
// keymap leaves empty, bound for the moment to the character's keysym. The bindings stay
// until no text came for `spareRestoreDelay`, then the keymap is put back: clients read a
// changed keymap after the notice, and a binding taken back at once could be gone before
// they look.
//
// Queue-bound: every method runs on the queue given to `make`. Each answers false (or
// absent) once the server is gone.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Linux/X11/X11KeyboardLayout.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace vx {

struct X11InjectorOptions {
  // How long spare keycodes keep their characters after the last text.
  Nanos spareRestoreDelay = 2s;
  // Pixels of smooth scrolling that make one wheel click. XTest has no device with scroll
  // valuators, so smooth scrolling is rounded to clicks with the remainder kept.
  double pixelsPerWheelClick = 40;
};

// How a text was typed, character by character.
struct X11TypedText {
  size_t onKeys = 0;       // through keys of the layout
  size_t onSpareKeys = 0;  // through a keycode bound for the moment
  size_t untypable = 0;    // no keysym, no spare keycode, or not UTF-8
  bool operator==(const X11TypedText&) const = default;
};

class X11InputInjector final {
 public:
  // Injects on the layout's connection, whose events the layout reads. Throws
  // X11Failure::extension without XTest.
  static std::shared_ptr<X11InputInjector> make(std::shared_ptr<X11KeyboardLayout> layout, QueueRef queue,
                                                X11InjectorOptions options = {});
  // Releases what it holds down and puts the keymap back, while the server is there.
  ~X11InputInjector();
  X11InputInjector(const X11InputInjector&) = delete;
  X11InputInjector& operator=(const X11InputInjector&) = delete;

  // Moves the pointer to this pixel of the root window, clamped to the screen.
  bool moveTo(int32_t x, int32_t y);
  // Buttons 1 (left), 2 (middle) and 3 (right).
  bool button(uint8_t button, bool down);
  // Wheel clicks: positive `dy` scrolls up (button 4), negative down (5); positive `dx` to
  // the right (7), negative to the left (6).
  bool scrollClicks(int32_t dx, int32_t dy);
  // Smooth scrolling in pixels, same signs, as whole clicks.
  bool scrollPixels(double dx, double dy);
  // The key at this Mac key's place; false for a code without a key here.
  bool key(uint16_t macKeyCode, bool down);
  bool keycode(uint8_t keycode, bool down);
  // Types UTF-8 text. Absent when the server is gone.
  std::optional<X11TypedText> typeText(std::string_view utf8);
  // Releases every key and button pressed through this injector.
  bool releaseAll();
  // Takes the spare keycodes' characters back now.
  void restoreKeymap();

  // Internal: made by `make`.
  X11InputInjector(std::shared_ptr<X11KeyboardLayout> layout, QueueRef queue, X11InjectorOptions options);

 private:
  bool fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  bool finish();
  bool clicks(uint8_t button, int32_t count);
  bool releaseHeld();
  void putKeymapBack();
  std::optional<uint8_t> spareFor(uint32_t keysym);
  bool bind(uint8_t keycode, uint32_t keysym);
  void scheduleRestore();

  std::weak_ptr<X11InputInjector> self_;
  std::shared_ptr<X11KeyboardLayout> layout_;
  std::shared_ptr<X11Connection> connection_;
  QueueRef queue_;
  X11InjectorOptions options_;
  std::set<uint8_t> keysDown_;
  std::set<uint8_t> buttonsDown_;
  double scrollRemainderX_ = 0;
  double scrollRemainderY_ = 0;
  // Keycodes the keymap left empty, as found while none of them was bound; those bound now
  // with their keysyms, and in the order they were bound.
  std::optional<std::vector<uint8_t>> spares_;
  std::map<uint8_t, uint32_t> bound_;
  std::vector<uint8_t> bindOrder_;
  uint8_t keysymsPerKeycode_ = 0;
  WorkItemRef restore_;
};

}  // namespace vx
