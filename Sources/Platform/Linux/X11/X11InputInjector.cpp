#include "Platform/Linux/X11/X11InputInjector.hpp"

#include "Platform/Linux/X11/X11Internal.hpp"
#include "Platform/Linux/X11/X11KeyTable.hpp"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

constexpr char32_t invalid = 0xFFFFFFFF;

// Code points of UTF-8 text; `invalid` for each malformed sequence.
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      out.push_back(invalid);
      ++i;
      continue;
    }
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    bool ok = true;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(invalid);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

}  // namespace

std::shared_ptr<X11InputInjector> X11InputInjector::make(std::shared_ptr<X11KeyboardLayout> layout, QueueRef queue,
                                                         X11InjectorOptions options) {
  if (!layout || !layout->connection()->isAlive()) throw X11Failure::connection;
  if (!layout->connection()->extensions().xtest.present) throw X11Failure::extension;
  auto injector = std::make_shared<X11InputInjector>(std::move(layout), std::move(queue), options);
  injector->self_ = injector;
  return injector;
}

X11InputInjector::X11InputInjector(std::shared_ptr<X11KeyboardLayout> layout, QueueRef queue,
                                   X11InjectorOptions options)
    : layout_(std::move(layout)), connection_(layout_->connection()), queue_(std::move(queue)), options_(options) {}

X11InputInjector::~X11InputInjector() {
  if (restore_) restore_->cancel();
  if (!connection_->isAlive()) return;
  releaseHeld();
  putKeymapBack();
}

bool X11InputInjector::fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  x11::SigpipeGuard guard;
  xcb_test_fake_input(connection_->raw(), type, detail, XCB_CURRENT_TIME,
                      type == XCB_MOTION_NOTIFY ? connection_->root() : XCB_NONE, x, y, 0);
  return connection_->isAlive();
}

// Sends what was queued, and reads what came in meanwhile (the layout's notices, which the
// key presses themselves cause), so that nothing piles up unread.
bool X11InputInjector::finish() {
  bool ok = connection_->flush();
  layout_->refresh();
  return ok;
}

bool X11InputInjector::moveTo(int32_t x, int32_t y) {
  queue_->assertCurrent();
  const xcb_screen_t& screen = connection_->screen();
  x = std::clamp<int32_t>(x, 0, std::max(0, screen.width_in_pixels - 1));
  y = std::clamp<int32_t>(y, 0, std::max(0, screen.height_in_pixels - 1));
  return fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(x), static_cast<int16_t>(y)) && finish();
}

bool X11InputInjector::button(uint8_t button, bool down) {
  queue_->assertCurrent();
  if (button < 1 || button > 3) return false;
  if (down) buttonsDown_.insert(button);
  else buttonsDown_.erase(button);
  return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button) && finish();
}

bool X11InputInjector::clicks(uint8_t button, int32_t count) {
  bool ok = true;
  for (int32_t i = 0; i < count && ok; ++i)
    ok = fake(XCB_BUTTON_PRESS, button) && fake(XCB_BUTTON_RELEASE, button);
  return ok;
}

bool X11InputInjector::scrollClicks(int32_t dx, int32_t dy) {
  queue_->assertCurrent();
  bool ok = clicks(dy > 0 ? 4 : 5, std::abs(dy)) && clicks(dx > 0 ? 7 : 6, std::abs(dx));
  return finish() && ok;
}

bool X11InputInjector::scrollPixels(double dx, double dy) {
  queue_->assertCurrent();
  if (!std::isfinite(dx) || !std::isfinite(dy) || options_.pixelsPerWheelClick <= 0) return false;
  scrollRemainderX_ += dx / options_.pixelsPerWheelClick;
  scrollRemainderY_ += dy / options_.pixelsPerWheelClick;
  // Whole clicks go out; the fraction waits for more scrolling in the same direction.
  const double wholeX = std::trunc(scrollRemainderX_), wholeY = std::trunc(scrollRemainderY_);
  scrollRemainderX_ -= wholeX;
  scrollRemainderY_ -= wholeY;
  const auto limit = [](double v) { return static_cast<int32_t>(std::clamp(v, -1000.0, 1000.0)); };
  return scrollClicks(limit(wholeX), limit(wholeY));
}

bool X11InputInjector::key(uint16_t macKeyCode, bool down) {
  queue_->assertCurrent();
  auto code = x11KeycodeForMacKey(macKeyCode);
  if (!code) return false;
  return keycode(*code, down);
}

bool X11InputInjector::keycode(uint8_t keycode, bool down) {
  queue_->assertCurrent();
  if (keycode < 8) return false;
  if (down) keysDown_.insert(keycode);
  else keysDown_.erase(keycode);
  return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode) && finish();
}

bool X11InputInjector::releaseAll() {
  queue_->assertCurrent();
  return releaseHeld();
}

bool X11InputInjector::releaseHeld() {
  bool ok = true;
  for (uint8_t k : keysDown_) ok = fake(XCB_KEY_RELEASE, k) && ok;
  for (uint8_t b : buttonsDown_) ok = fake(XCB_BUTTON_RELEASE, b) && ok;
  keysDown_.clear();
  buttonsDown_.clear();
  return connection_->flush() && ok;
}

std::optional<X11TypedText> X11InputInjector::typeText(std::string_view utf8) {
  queue_->assertCurrent();
  if (!connection_->isAlive()) return std::nullopt;
  // The keymap and state as they are now, our own earlier bindings included.
  layout_->refresh(true);
  X11TypedText typed;
  const auto shiftKey = layout_->keycodeForKeysym(XKB_KEY_Shift_L);
  const auto level3Key = layout_->keycodeForKeysym(XKB_KEY_ISO_Level3_Shift);
  for (char32_t cp : codePoints(utf8)) {
    if (cp == invalid) {
      ++typed.untypable;
      continue;
    }
    // A line feed is typed as Return, whose character is the carriage return.
    const char32_t lookup = cp == U'\n' ? U'\r' : cp;
    auto stroke = layout_->strokeFor(lookup, layout_->state());
    if (stroke && (!stroke->shift || shiftKey) && (!stroke->level3 || level3Key)) {
      std::vector<uint8_t> modifiers;
      // A modifier key already held through this injector stays as it is.
      if (stroke->shift && !keysDown_.count(*shiftKey)) modifiers.push_back(*shiftKey);
      if (stroke->level3 && !keysDown_.count(*level3Key)) modifiers.push_back(*level3Key);
      for (uint8_t m : modifiers) fake(XCB_KEY_PRESS, m);
      fake(XCB_KEY_PRESS, stroke->keycode);
      fake(XCB_KEY_RELEASE, stroke->keycode);
      for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) fake(XCB_KEY_RELEASE, *m);
      ++typed.onKeys;
      continue;
    }
    const uint32_t keysym = xkb_utf32_to_keysym(lookup);
    auto spare = keysym ? spareFor(keysym) : std::nullopt;
    if (!spare) {
      ++typed.untypable;
      continue;
    }
    fake(XCB_KEY_PRESS, *spare);
    fake(XCB_KEY_RELEASE, *spare);
    ++typed.onSpareKeys;
  }
  if (!bound_.empty()) scheduleRestore();
  if (!connection_->flush()) return std::nullopt;
  layout_->refresh();
  return typed;
}

// A spare keycode holding `keysym`: one bound to it already, else a free one, else the one
// bound longest ago.
std::optional<uint8_t> X11InputInjector::spareFor(uint32_t keysym) {
  // Found again whenever none is bound, so that a keymap replaced since counts.
  if (!spares_ || bound_.empty()) {
    spares_ = layout_->unboundKeycodes();
    x11::SigpipeGuard guard;
    xcb_connection_t* c = connection_->raw();
    const xcb_setup_t* setup = xcb_get_setup(c);
    x11::Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, 1), nullptr));
    keysymsPerKeycode_ = mapping ? mapping->keysyms_per_keycode : 0;
  }
  if (spares_->empty() || keysymsPerKeycode_ < 2) return std::nullopt;
  for (auto [keycode, sym] : bound_)
    if (sym == keysym) return keycode;
  std::optional<uint8_t> chosen;
  for (uint8_t k : *spares_)
    if (!bound_.count(k)) {
      chosen = k;
      break;
    }
  if (!chosen) {
    chosen = bindOrder_.front();
    bindOrder_.erase(bindOrder_.begin());
  }
  if (!bind(*chosen, keysym)) return std::nullopt;
  bound_[*chosen] = keysym;
  bindOrder_.push_back(*chosen);
  return chosen;
}

// Both levels carry the keysym, so that neither shift nor caps lock changes what it types.
// 0 everywhere (NoSymbol) empties the key again.
bool X11InputInjector::bind(uint8_t keycode, uint32_t keysym) {
  std::vector<xcb_keysym_t> syms(keysymsPerKeycode_, 0);
  syms[0] = keysym;
  syms[1] = keysym;
  x11::SigpipeGuard guard;
  xcb_change_keyboard_mapping(connection_->raw(), 1, keycode, keysymsPerKeycode_, syms.data());
  return connection_->isAlive();
}

void X11InputInjector::scheduleRestore() {
  if (restore_) restore_->cancel();
  restore_ = queue_->asyncAfterCancellable(options_.spareRestoreDelay,
                                           weakly(self_.lock(), [](X11InputInjector& i) { i.putKeymapBack(); }));
}

void X11InputInjector::restoreKeymap() {
  queue_->assertCurrent();
  putKeymapBack();
}

void X11InputInjector::putKeymapBack() {
  if (restore_) {
    restore_->cancel();
    restore_ = nullptr;
  }
  if (bound_.empty()) return;
  for (auto [keycode, sym] : bound_) bind(keycode, 0);
  bound_.clear();
  bindOrder_.clear();
  connection_->flush();
}

}  // namespace vx
