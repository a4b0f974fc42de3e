#include "Platform/Sim/SimInput.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/UTF16.hpp"
#include "Platform/Sim/SimKeyboardLayout.hpp"
#include "Platform/Sim/SimModel.hpp"

#include <algorithm>
#include <cstdio>

namespace vx {
namespace {

bool isButtonDown(EventType t) {
  return t == EventType::leftMouseDown || t == EventType::rightMouseDown || t == EventType::otherMouseDown;
}
bool isButtonUp(EventType t) {
  return t == EventType::leftMouseUp || t == EventType::rightMouseUp || t == EventType::otherMouseUp;
}

uint32_t layoutModifiers(uint64_t flags) {
  uint32_t m = 0;
  if (flags & ModifierFlag::command) m |= LayoutModifier::command;
  if (flags & ModifierFlag::shift) m |= LayoutModifier::shift;
  if (flags & ModifierFlag::capsLock) m |= LayoutModifier::capsLock;
  if (flags & ModifierFlag::option) m |= LayoutModifier::option;
  if (flags & ModifierFlag::control) m |= LayoutModifier::control;
  return m;
}

// What of typed text a text field keeps: no control characters.
std::string printable(const std::u16string& text) {
  std::u16string kept;
  for (char16_t u : text) {
    if (u >= 0x20 && u != 0x7F) kept.push_back(u);
  }
  return utf8FromUTF16(kept);
}

void dropLastCharacter(std::string& text) {
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((b & 0xC0) != 0x80) break;
  }
}

std::string describe(const PlatformEvent& e) {
  char text[160];
  if (e.isKeyboard()) {
    const char* what = e.type == EventType::flagsChanged ? "flags changed" : e.down ? "key down" : "key up";
    std::snprintf(text, sizeof text, "posted %s %u flags 0x%llx", what, unsigned{e.keyCode},
                  static_cast<unsigned long long>(e.flags));
    std::string line = text;
    // The text a key event carries may be a password: only its length is written.
    if (!e.unicodeString.empty()) line += " with " + std::to_string(e.unicodeString.size()) + " units of text";
    return line;
  }
  if (e.type == EventType::scrollWheel) {
    std::snprintf(text, sizeof text, "posted scroll %d, %d at (%.1f, %.1f)", e.wheel1, e.wheel2, e.location.x,
                  e.location.y);
    return text;
  }
  std::snprintf(text, sizeof text, "posted mouse event %u button %u at (%.1f, %.1f)", static_cast<unsigned>(e.type),
                e.mouseButton, e.location.x, e.location.y);
  return text;
}

}  // namespace

std::vector<PlatformEvent> SimInputState::ofType(EventType type) const {
  std::vector<PlatformEvent> out;
  for (const auto& p : posted) {
    if (p.event.type == type) out.push_back(p.event);
  }
  return out;
}

std::vector<PlatformEvent> SimInputState::keyboard() const {
  std::vector<PlatformEvent> out;
  for (const auto& p : posted) {
    if (p.event.isKeyboard()) out.push_back(p.event);
  }
  return out;
}

void SimState::post(SimActor by, const PlatformEvent& e) {
  input.posted.push_back({Dispatch::nowNs(), e});
  log.add(by, SimLogKind::eventPosted, describe(e));
  if (e.isMouse()) {
    // The cursor stays within the displays.
    Rect all;
    for (size_t i = 0; i < displays.online.size(); ++i) {
      const Rect& b = displays.online[i].bounds;
      if (i == 0) {
        all = b;
        continue;
      }
      const double x0 = std::min(all.minX(), b.minX()), y0 = std::min(all.minY(), b.minY());
      all = {{x0, y0}, {std::max(all.maxX(), b.maxX()) - x0, std::max(all.maxY(), b.maxY()) - y0}};
    }
    Point at = e.location;
    if (!all.isEmpty()) {
      at.x = std::clamp(at.x, all.minX(), all.maxX() - 1);
      at.y = std::clamp(at.y, all.minY(), all.maxY() - 1);
    }
    input.cursor = at;
    const auto number = e.integerFields.contains(EventField::mouseButtonNumber)
                            ? static_cast<uint32_t>(e.integerField(EventField::mouseButtonNumber))
                            : e.mouseButton;
    if (isButtonDown(e.type)) input.buttonsDown.insert(number);
    if (isButtonUp(e.type)) input.buttonsDown.erase(number);
    return;
  }
  if (!e.isKeyboard()) return;
  if (e.type == EventType::flagsChanged) {
    e.down ? keyDown(by, e.keyCode) : keyUp(by, e.keyCode);
    return;
  }
  if (!e.down) {
    keyUp(by, e.keyCode);
    return;
  }
  keyDown(by, e.keyCode);
  if (switchByShortcut(by, e)) return;
  typeKey(e);
}

void SimState::typeKey(const PlatformEvent& e) {
  std::u16string typed = e.unicodeString;
  if (!typed.empty()) {
    input.deadKeyState = 0;
  } else if (keyboardLayout.current) {
    if (auto layout = simKeyLayout(*keyboardLayout.current)) {
      typed = layout
                  ->translate(e.keyCode, KeyAction::down, layoutModifiers(e.flags), keyboardLayout.keyboardType,
                              input.deadKeyState, 4)
                  .value_or(u"");
    }
  }
  const bool command = e.flags & ModifierFlag::command;
  if (lockScreen.locked) {
    auto& lock = lockScreen;
    if (command) {
      if (e.keyCode == KeyCode::a) lock.allSelected = true;
      return;
    }
    if (e.keyCode == KeyCode::returnKey) {
      submitPassword();
      return;
    }
    if (e.keyCode == KeyCode::deleteKey) {
      lock.allSelected ? lock.field.clear() : dropLastCharacter(lock.field);
      lock.allSelected = false;
      return;
    }
    const std::string text = printable(typed);
    if (text.empty()) return;
    if (lock.allSelected) lock.field.clear();
    lock.allSelected = false;
    lock.field += text;
    return;
  }
  if (!input.frontmost || command) return;
  if (e.keyCode == KeyCode::deleteKey) {
    dropLastCharacter(input.frontmost->textField);
    return;
  }
  input.frontmost->textField += printable(typed);
}

bool SimEventPosting::creatable() {
  return model_->with([](SimState& s) { return s.input.eventsCreatable; });
}

std::optional<EventSourceID> SimEventPosting::makeSource() {
  return model_->with([](SimState& s) -> std::optional<EventSourceID> {
    if (!s.input.sourceAvailable) return std::nullopt;
    return s.input.nextSource++;
  });
}

std::optional<PlatformEvent> SimEventPosting::keyboardEvent(std::optional<EventSourceID> source, uint16_t keyCode,
                                                            bool down) {
  if (!creatable()) return std::nullopt;
  return PlatformEvent::keyboard(source, keyCode, down);
}

std::optional<PlatformEvent> SimEventPosting::mouseEvent(std::optional<EventSourceID> source, EventType type, Point at,
                                                         uint32_t button) {
  if (!creatable()) return std::nullopt;
  return PlatformEvent::mouse(source, type, at, button);
}

std::optional<PlatformEvent> SimEventPosting::scrollWheelEvent(std::optional<EventSourceID> source, ScrollUnit unit,
                                                               int32_t wheel1, int32_t wheel2) {
  if (!creatable()) return std::nullopt;
  return PlatformEvent::scrollWheel(source, unit, wheel1, wheel2, cursorPosition().value_or(Point{}));
}

void SimEventPosting::post(const PlatformEvent& event) {
  model_->with([&](SimState& s) { s.post(SimActor::host, event); });
}

std::optional<Point> SimEventPosting::cursorPosition() {
  return model_->with([](SimState& s) -> std::optional<Point> {
    if (!s.input.cursorReadable) return std::nullopt;
    return s.input.cursor;
  });
}

Rect SimEventPosting::displayBounds(DisplayID display) {
  return model_->with([&](SimState& s) {
    const SimDisplay* d = s.displays.find(display);
    return d ? d->bounds : Rect{};
  });
}

uint64_t SimEventPosting::combinedFlags() {
  return model_->with([](SimState& s) { return s.keyboard.flags(); });
}

bool SimEventPosting::isButtonDown(uint32_t button) {
  return model_->with([&](SimState& s) { return s.input.buttonsDown.contains(button); });
}

std::optional<std::string> SimEventPosting::frontmostApplicationName() {
  return model_->with([](SimState& s) -> std::optional<std::string> {
    if (!s.input.frontmost) return std::nullopt;
    return s.input.frontmost->name;
  });
}

bool SimEventPosting::openApplication(const std::string& path) {
  model_->with([&](SimState& s) {
    s.input.opened.push_back(path);
    s.log.add(SimActor::host, SimLogKind::applicationOpened, "opened " + path);
    if (path == SimMissionControlState::applicationPath) s.toggleMissionControl(SimActor::mac);
  });
  return true;
}

}  // namespace vx
