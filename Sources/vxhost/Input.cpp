/*
 * Turns a viewer's input events into system events and posts them through `EventPosting`. `handle`
 * is the way in: it may trace the event, declares user activity, then passes the event to the
 * handler for its kind. The handlers record which keys, modifiers and buttons they have pressed,
 * so that `releaseStaleModifiers` can lift modifiers the viewer has let go and `releaseAll` can
 * lift everything left. Those records have no lock here, so `handle` and `releaseAll` must not run
 * at the same time.
 */
#include "vxhost/Input.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/VXLog.hpp"
#include "VXShared/TraceInput.hpp"
#include "vxhost/ScreenLock.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vx {
namespace {

constexpr uint64_t activityIntervalNs = 1'000'000'001;

// Text beyond 511 bytes is cut off, as the buffer's last byte holds the terminator. Arguments pass
// through C varargs, so strings must be given as `c_str()`.
std::string formatted(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Shortest decimal form with at least one decimal: 1512.0, 1814.4.
std::string shortest(double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  std::string s(text, ec == std::errc() ? end : text);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <class Set>
std::string listText(const Set& values) {
  std::string text = "[";
  bool first = true;
  for (auto v : values) {
    if (!first) text += ", ";
    // `to_string` widens a `uint8_t` to an integer, so button 1 prints as a digit and not as a
    // control character.
    text += std::to_string(v);
    first = false;
  }
  return text + "]";
}

// A rounded value that fits the integer field it goes to.
template <class Int>
std::optional<Int> rounded(double value) {
  const double r = std::round(value);
  // The upper bound is the negated minimum, a power of two that a double holds exactly, which the
  // 64-bit maximum is not. For 32 bits, 2147483647.4 rounds to the maximum and passes, while
  // 2147483647.5 rounds to 2147483648 and is refused. Written as a negated test so that NaN is
  // refused too.
  if (!(r >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        r < -static_cast<double>(std::numeric_limits<Int>::min()))) {
    return std::nullopt;
  }
  return static_cast<Int>(r);
}

EventType mouseType(MouseKind kind, uint8_t button) {
  // Buttons from 2 up share the "other" event types; which of them it was travels in the event's
  // button fields.
  const int side = button == 0 ? 0 : button == 1 ? 1 : 2;
  switch (kind) {
    case MouseKind::move:
      return EventType::mouseMoved;
    case MouseKind::down:
      return side == 0 ? EventType::leftMouseDown : side == 1 ? EventType::rightMouseDown : EventType::otherMouseDown;
    case MouseKind::up:
      return side == 0 ? EventType::leftMouseUp : side == 1 ? EventType::rightMouseUp : EventType::otherMouseUp;
    case MouseKind::drag:
      return side == 0 ? EventType::leftMouseDragged
                       : side == 1 ? EventType::rightMouseDragged : EventType::otherMouseDragged;
  }
  return EventType::mouseMoved;
}

}  // namespace

// The left and right keys of a pair share one flag bit, so a set bit tells that one of them is
// held, but not which.
const std::map<uint16_t, uint64_t>& InputInjector::modifierBits() {
  static const std::map<uint16_t, uint64_t> bits = {
      {KeyCode::command, ModifierFlag::command},   {KeyCode::rightCommand, ModifierFlag::command},
      {KeyCode::shift, ModifierFlag::shift},       {KeyCode::rightShift, ModifierFlag::shift},
      {KeyCode::option, ModifierFlag::option},     {KeyCode::rightOption, ModifierFlag::option},
      {KeyCode::control, ModifierFlag::control},   {KeyCode::rightControl, ModifierFlag::control},
      {KeyCode::capsLock, ModifierFlag::capsLock}, {KeyCode::function, ModifierFlag::function},
  };
  return bits;
}

std::shared_ptr<InputInjector> InputInjector::make(std::optional<DisplayID> displayID,
                                                   std::shared_ptr<EventPosting> events, std::shared_ptr<Power> power) {
  return std::make_shared<InputInjector>(displayID, std::move(events), std::move(power));
}

// The source is made from the member `events_`, since the parameter has been moved from by then.
// This needs `events_` to be declared before `source_` in the class, as members are initialised in
// that order.
InputInjector::InputInjector(std::optional<DisplayID> displayID, std::shared_ptr<EventPosting> events,
                             std::shared_ptr<Power> power)
    : events_(std::move(events)), power_(std::move(power)), source_(events_->makeSource()), displayID_(displayID) {}

// First rescales the position from the content area to fractions of the display, then to global
// points. With content starting at 0.1 and 0.8 wide, 0.5 stays 0.5 and 0.9 becomes 1. An empty
// content size leaves the coordinate as it came; a missing display or one without width gives no
// point.
std::optional<Point> InputInjector::map(double x, double y, bool clamp) const {
  if (content_.size.width > 0) x = (x - content_.minX()) / content_.size.width;
  if (content_.size.height > 0) y = (y - content_.minY()) / content_.size.height;
  if (!displayID_) return std::nullopt;
  const Rect bounds = events_->displayBounds(*displayID_);
  if (!(bounds.size.width > 0)) return std::nullopt;
  if (clamp) {
    x = x <= 0 ? 0 : x > 1 ? 1 : x;
    y = y <= 0 ? 0 : y > 1 ? 1 : y;
    // Held to the last point inside: on a display 1512 wide at origin 0, a fraction of 1 gives
    // 1511. The unclamped branch below gives 1512, which is already outside.
    return Point{bounds.minX() + x * (bounds.size.width - 1), bounds.minY() + y * (bounds.size.height - 1)};
  }
  return Point{bounds.minX() + x * bounds.size.width, bounds.minY() + y * bounds.size.height};
}

void InputInjector::handle(const InputEvent& event) {
  // Never while locked: what is typed then is a password.
  if (vxTraceInput() && !ScreenLock::isLocked()) trace(event);
  // Relaxed is enough for a plain count: no other data is published through it.
  injected_.fetch_add(1, std::memory_order_relaxed);
  declareActivity();
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::Key>) handleKey(e);
        if constexpr (std::is_same_v<E, InputEvent::FlagsChanged>) handleModifier(e);
        if constexpr (std::is_same_v<E, InputEvent::Scroll>) handleScroll(e);
        if constexpr (std::is_same_v<E, InputEvent::Mouse>) handleMouse(e);
      },
      event.event);
}

void InputInjector::trace(const InputEvent& event) {
  if (event.isMove()) {
    ++tracedMoves_;
    // Moves arrive in streams, so only those whose count leaves 1 when divided by 15 are logged:
    // 1, 16, 31 and so on.
    if (tracedMoves_ % 15 != 1) return;
  }
  const Point cursor = events_->cursorPosition().value_or(Point{});
  const std::string front = events_->frontmostApplicationName().value_or("?");
  const char* left = events_->isButtonDown(MouseButton::left) ? "pressed" : "-";
  const char* right = events_->isButtonDown(MouseButton::right) ? "pressed" : "-";
  vxLog(formatted("Trace: received %s \u00B7 system modifiers %s, left %s right %s, cursor (%.0f, %.0f), front %s "
                  "\u00B7 held keys %s, modifiers %s, buttons %s",
                  event.traceText().c_str(), vxFlagsText(events_->combinedFlags()).c_str(), left, right, cursor.x,
                  cursor.y, front.c_str(), listText(downKeys_).c_str(), listText(downModifiers_).c_str(),
                  listText(downButtons_).c_str()));
}

// Limits declarations to about one a second. The time moves only when one is made, so a steady
// stream still renews it: after one at 10.0 s, an event at 10.5 s is skipped and one at 11.2 s
// declares again.
void InputInjector::declareActivity() {
  const uint64_t now = vxNowNs();
  if (!displayID_) return;
  // 0 is "never": the first event declares, whatever the clock reads.
  if (lastActivityNs_ != 0 && now - lastActivityNs_ < activityIntervalNs) return;
  lastActivityNs_ = now;
  power_->declareUserActivity(activityName, UserActivityType::localUser, activityAssertion_);
}

// Catches a modifier whose release never arrived: if Command was pressed here and a later event
// comes without the Command flag, the key is lifted before that event is posted.
void InputInjector::releaseStaleModifiers(uint64_t flags) {
  // A copy, because the loop erases from the set it would otherwise be walking.
  const std::vector<uint16_t> held(downModifiers_.begin(), downModifiers_.end());
  for (uint16_t code : held) {
    auto bit = modifierBits().find(code);
    // Caps Lock is passed over because its flag shows whether the lock is on, not whether the key
    // is held.
    if (bit == modifierBits().end() || (flags & bit->second) || code == KeyCode::capsLock) continue;
    if (auto e = events_->keyboardEvent(source_, code, false)) {
      e->type = EventType::flagsChanged;
      e->flags = flags;
      events_->post(*e);
    }
    downModifiers_.erase(code);
    vxLog("Input: releasing modifier " + std::to_string(code) + ", which the client no longer holds");
  }
}

void InputInjector::handleKey(const InputEvent::Key& key) {
  releaseStaleModifiers(key.flags);
  // This key opens Mission Control as an application instead of being posted. Only the first press
  // acts; repeats and the release are swallowed.
  if (key.keyCode == KeyCode::missionControl) {
    if (key.down && !key.isRepeat && displayID_) {
      DispatchQueue::main()->async([events = events_] { events->openApplication(missionControlPath); });
    }
    return;
  }
  if (!displayID_) return;
  auto e = events_->keyboardEvent(source_, key.keyCode, key.down);
  if (!e) return;
  e->flags = key.flags;
  if (key.isRepeat) e->integerFields[EventField::keyboardAutorepeat] = 1;
  // Recorded only once the event exists, so `releaseAll` lifts just the keys that were really
  // pressed here. A repeat inserts the same code again, which changes nothing in a set.
  key.down ? (void)downKeys_.insert(key.keyCode) : (void)downKeys_.erase(key.keyCode);
  events_->post(*e);
}

void InputInjector::handleModifier(const InputEvent::FlagsChanged& change) {
  auto bit = modifierBits().find(change.keyCode);
  if (!displayID_ || bit == modifierBits().end()) return;
  const bool held = change.flags & bit->second;
  auto e = events_->keyboardEvent(source_, change.keyCode, held);
  if (!e) return;
  // macOS reports modifiers as flag changes, not as key presses, so the type of the keyboard event
  // is replaced.
  e->type = EventType::flagsChanged;
  e->flags = change.flags;
  held ? (void)downModifiers_.insert(change.keyCode) : (void)downModifiers_.erase(change.keyCode);
  events_->post(*e);
}

void InputInjector::handleScroll(const InputEvent::Scroll& scroll) {
  releaseStaleModifiers(scroll.flags);
  auto point = map(scroll.x, scroll.y, true);
  if (!point) return;
  auto wheel1 = rounded<int32_t>(scroll.dy), wheel2 = rounded<int32_t>(scroll.dx);
  // If either axis does not fit, the whole scroll is dropped rather than sent with one direction
  // missing.
  if (!wheel1 || !wheel2) return;
  auto e = events_->scrollWheelEvent(source_, scroll.precise ? ScrollUnit::pixel : ScrollUnit::line, *wheel1, *wheel2);
  if (!e) return;
  e->location = *point;
  e->flags = scroll.flags;
  // The wheel values above are rounded, so a precise delta of 0.4 becomes 0 there; the exact
  // amounts travel in these fields, with the gesture and momentum phases.
  if (scroll.precise) {
    e->integerFields[EventField::scrollWheelIsContinuous] = 1;
    e->doubleFields[EventField::scrollPointDeltaAxis1] = scroll.dy;
    e->doubleFields[EventField::scrollPointDeltaAxis2] = scroll.dx;
    e->integerFields[EventField::scrollPhase] = scroll.phase;
    e->integerFields[EventField::scrollMomentumPhase] = scroll.momentum;
  }
  events_->post(*e);
}

void InputInjector::handleMouse(const InputEvent::Mouse& mouse) {
  releaseStaleModifiers(mouse.flags);
  // Releases and drags are not held to the display, so that a drag can leave it.
  const bool clamp = mouse.kind == MouseKind::move || mouse.kind == MouseKind::down;
  auto point = map(mouse.x, mouse.y, clamp);
  if (!point) return;
  // Kept for `releaseAll`, which has no position of its own and lifts buttons where the pointer
  // last was.
  lastPoint_ = *point;
  if (loggedMouse_ <= 2 && displayID_) {
    ++loggedMouse_;
    logPointer(mouse.x, mouse.y, *point);
  }
  const uint32_t buttonArgument = mouse.button <= 1 ? mouse.button : MouseButton::center;
  auto e = events_->mouseEvent(source_, mouseType(mouse.kind, mouse.button), *point, buttonArgument);
  if (!e) return;
  e->flags = mouse.flags;
  auto dx = rounded<int64_t>(mouse.dx), dy = rounded<int64_t>(mouse.dy);
  // Leaving before the button set is touched keeps it true to what was posted: a release dropped
  // here still counts as held and is lifted by `releaseAll`.
  if (!dx || !dy) return;
  e->integerFields[EventField::mouseDeltaX] = *dx;
  e->integerFields[EventField::mouseDeltaY] = *dy;
  if (mouse.kind == MouseKind::down || mouse.kind == MouseKind::up) {
    // A press or release counts as at least one click: 0 is sent as 1, a double click as 2.
    e->integerFields[EventField::mouseClickState] = mouse.clicks >= 2 ? mouse.clicks : 1;
  }
  if (mouse.button >= 3) e->integerFields[EventField::mouseButtonNumber] = mouse.button;
  if (mouse.kind == MouseKind::up) downButtons_.erase(mouse.button);
  if (mouse.kind == MouseKind::down) downButtons_.insert(mouse.button);
  events_->post(*e);
}

// Dereferences the display ID unchecked, so the caller must have made sure there is one.
void InputInjector::logPointer(double x, double y, Point point) {
  const Rect bounds = events_->displayBounds(*displayID_);
  const std::string boundsText = "(" + shortest(bounds.minX()) + ", " + shortest(bounds.minY()) + ", " +
                                 shortest(bounds.size.width) + ", " + shortest(bounds.size.height) + ")";
  // Waits for the posted event to take effect before reading the cursor back. The block holds
  // copies and not `this`, so it does not depend on the injector still being alive.
  DispatchQueue::global(QoS::defaultQoS)->asyncAfter(150ms, [events = events_, x, y, point, boundsText] {
    const Point cursor = events->cursorPosition().value_or(Point{});
    vxLog(formatted("Input: requested pointer (%.3f, %.3f) \u2192 point (%.0f, %.0f) on display %s, actual cursor "
                    "(%.0f, %.0f)",
                    x, y, point.x, point.y, boundsText.c_str(), cursor.x, cursor.y));
  });
}

// Posts a release for whatever is still recorded as down: keys first, then modifiers, then
// buttons. A second call finds the sets empty and posts nothing.
void InputInjector::releaseAll() {
  if (!displayID_) return;
  for (uint16_t code : downKeys_) {
    if (auto e = events_->keyboardEvent(source_, code, false)) events_->post(*e);
  }
  for (uint16_t code : downModifiers_) {
    if (auto e = events_->keyboardEvent(source_, code, false)) {
      e->type = EventType::flagsChanged;
      e->flags = 0;
      events_->post(*e);
    }
  }
  for (uint8_t button : downButtons_) {
    const EventType type = button == 0   ? EventType::leftMouseUp
                           : button == 1 ? EventType::rightMouseUp
                                         : EventType::otherMouseUp;
    const uint32_t argument = button <= 1 ? button : MouseButton::center;
    if (auto e = events_->mouseEvent(source_, type, lastPoint_, argument)) {
      // The button's own number too, or a fourth or fifth button would stay down.
      if (button >= 3) e->integerFields[EventField::mouseButtonNumber] = button;
      events_->post(*e);
    }
  }
  // Cleared only after the loops that walk the sets, and also for entries whose event could not be
  // made.
  downKeys_.clear();
  downModifiers_.clear();
  downButtons_.clear();
}

}  // namespace vx
