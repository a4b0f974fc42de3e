// Posting input events at the HID event tap, and what input needs to know around it: the
// cursor, display bounds, the combined session state, the frontmost application and
// opening applications. An event is a plain record: it is made (which the system may
// refuse), set up field by field, then posted. Any thread.
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/KeyCodes.hpp"
#include "Platform/Service.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vx {

// Event types, by the window server's numbers.
enum class EventType : uint32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  scrollWheel = 22,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
};

// Fields of an event, by the window server's numbers.
namespace EventField {
inline constexpr uint32_t mouseClickState = 1;
inline constexpr uint32_t mouseButtonNumber = 3;
inline constexpr uint32_t mouseDeltaX = 4;
inline constexpr uint32_t mouseDeltaY = 5;
inline constexpr uint32_t keyboardAutorepeat = 8;
inline constexpr uint32_t keyboardKeycode = 9;
inline constexpr uint32_t scrollWheelIsContinuous = 88;
inline constexpr uint32_t scrollPointDeltaAxis1 = 96;
inline constexpr uint32_t scrollPointDeltaAxis2 = 97;
inline constexpr uint32_t scrollPhase = 99;
inline constexpr uint32_t scrollMomentumPhase = 123;
}  // namespace EventField

// Mouse-button numbers given to event creation.
namespace MouseButton {
inline constexpr uint32_t left = 0;
inline constexpr uint32_t right = 1;
inline constexpr uint32_t center = 2;
}  // namespace MouseButton

enum class ScrollUnit : uint32_t { pixel = 0, line = 1 };

// An event source made from the HID system state.
using EventSourceID = uint32_t;

struct PlatformEvent {
  EventType type = EventType::mouseMoved;
  std::optional<EventSourceID> source;
  Point location;
  uint64_t flags = 0;
  // Keyboard events: the key and its down flag; mouse events: the button given at creation.
  uint16_t keyCode = 0;
  bool down = false;
  uint32_t mouseButton = 0;
  // Scroll-wheel events.
  ScrollUnit scrollUnit = ScrollUnit::line;
  int32_t wheel1 = 0;
  int32_t wheel2 = 0;
  std::map<uint32_t, int64_t> integerFields;
  std::map<uint32_t, double> doubleFields;
  // The text a keyboard event types, in place of the key's own; empty when not set.
  std::u16string unicodeString;

  // The events as an implementation creates them, before any field is set.
  static PlatformEvent keyboard(std::optional<EventSourceID> source, uint16_t keyCode, bool down) {
    PlatformEvent e;
    e.type = down ? EventType::keyDown : EventType::keyUp;
    e.source = source;
    e.keyCode = keyCode;
    e.down = down;
    e.integerFields[EventField::keyboardKeycode] = keyCode;
    return e;
  }
  static PlatformEvent mouse(std::optional<EventSourceID> source, EventType type, Point at, uint32_t button) {
    PlatformEvent e;
    e.type = type;
    e.source = source;
    e.location = at;
    e.mouseButton = button;
    return e;
  }
  static PlatformEvent scrollWheel(std::optional<EventSourceID> source, ScrollUnit unit, int32_t wheel1, int32_t wheel2,
                                   Point at) {
    PlatformEvent e;
    e.type = EventType::scrollWheel;
    e.source = source;
    e.scrollUnit = unit;
    e.wheel1 = wheel1;
    e.wheel2 = wheel2;
    e.location = at;
    return e;
  }

  bool isKeyboard() const {
    return type == EventType::keyDown || type == EventType::keyUp || type == EventType::flagsChanged;
  }
  // Pointer moves and buttons; scroll-wheel events are not among them.
  bool isMouse() const {
    switch (type) {
      case EventType::leftMouseDown:
      case EventType::leftMouseUp:
      case EventType::rightMouseDown:
      case EventType::rightMouseUp:
      case EventType::mouseMoved:
      case EventType::leftMouseDragged:
      case EventType::rightMouseDragged:
      case EventType::otherMouseDown:
      case EventType::otherMouseUp:
      case EventType::otherMouseDragged:
        return true;
      default:
        return false;
    }
  }
  int64_t integerField(uint32_t field) const {
    auto it = integerFields.find(field);
    return it == integerFields.end() ? 0 : it->second;
  }
  bool operator==(const PlatformEvent&) const = default;
};

class EventPosting {
 public:
  virtual ~EventPosting() = default;

  // A source that carries the HID system state; absent when none can be made.
  virtual std::optional<EventSourceID> makeSource() = 0;
  // Absent when the event cannot be created. A keyboard event is a key down or up by its
  // flag; a mouse event's type decides its kind; a scroll-wheel event has two wheels.
  virtual std::optional<PlatformEvent> keyboardEvent(std::optional<EventSourceID> source, uint16_t keyCode,
                                                     bool down) = 0;
  virtual std::optional<PlatformEvent> mouseEvent(std::optional<EventSourceID> source, EventType type, Point at,
                                                  uint32_t button) = 0;
  virtual std::optional<PlatformEvent> scrollWheelEvent(std::optional<EventSourceID> source, ScrollUnit unit,
                                                        int32_t wheel1, int32_t wheel2) = 0;
  // Posts at the HID event tap.
  virtual void post(const PlatformEvent& event) = 0;

  // The cursor in global points; absent when it cannot be read.
  virtual std::optional<Point> cursorPosition() = 0;
  // A display's bounds in global points; empty (zero) for a display that is not online.
  virtual Rect displayBounds(DisplayID display) = 0;
  // The combined session state: the hardware's and the posted events' together.
  virtual uint64_t combinedFlags() = 0;
  virtual bool isButtonDown(uint32_t button) = 0;

  // The localised name of the frontmost application; absent when there is none.
  virtual std::optional<std::string> frontmostApplicationName() = 0;
  // Opens the application at this path; false when it cannot be opened.
  virtual bool openApplication(const std::string& path) = 0;
};

}  // namespace vx
