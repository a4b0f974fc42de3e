/*
 * Recognises the disconnect shortcut and turns holding it into one action per press. A repeating
 * timer hands the current keyboard state to update, which compares it with the last look. The
 * timer's presence marks the watch as running, so stopping must drop it before a new start takes
 * effect.
 */
#include "VXShared/DisconnectShortcut.hpp"

#include <algorithm>

namespace vx {

bool DisconnectShortcut::modifiersMatch(uint64_t flags) { return (flags & modifierMask) == modifiersHeld; }

bool DisconnectShortcut::matches(uint16_t keyCode, uint64_t flags) {
  return modifiersMatch(flags) && std::find(keys.begin(), keys.end(), keyCode) != keys.end();
}

std::shared_ptr<DisconnectHold> DisconnectHold::make(std::shared_ptr<HIDState> hid) {
  return std::make_shared<DisconnectHold>(std::move(hid));
}

DisconnectHold::~DisconnectHold() {
  if (timer_) timer_->cancel();
}

void DisconnectHold::start(std::function<void()> action) {
  if (timer_) return;
  timer_ = DispatchTimer::make(DispatchQueue::main(), pollPeriod, pollPeriod, Nanos(0),
                               [weak = weak_from_this(), action = std::move(action)] {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 // Read the state on each look: it belongs to the whole
                                 // machine, not to whoever has the focus.
                                 const auto& hid = self->hid_;
                                 if (self->update(hid->flags(), [&](uint16_t k) { return hid->isKeyDown(k); })) {
                                   action();
                                 }
                               });
}

void DisconnectHold::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
  // Forgetting the press means that a shortcut still held at the next start counts as new and
  // fires again.
  pressed_ = false;
}

bool DisconnectHold::update(uint64_t flags, const std::function<bool(uint16_t)>& isDown) {
  bool held = DisconnectShortcut::modifiersMatch(flags) && std::any_of(DisconnectShortcut::keys.begin(), DisconnectShortcut::keys.end(), isDown);
  if (!held) {
    pressed_ = false;
    return false;
  }
  if (pressed_) return false;
  pressed_ = true;
  return true;
}

}  // namespace vx
