// The simulated Mac's input: every event posted at the HID tap, in order, with the time it
// came; the cursor; the mouse buttons held; the frontmost application with its text field;
// and the EventPosting facet the host posts through. What a posted event does to the rest
// of the Mac (the keyboard state, the lock screen) is SimState::post.
#pragma once

#include "Platform/EventPosting.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vx {

class SimModel;

struct SimPostedEvent {
  uint64_t atNs = 0;  // the dispatch clock's, so manual time stamps it exactly
  PlatformEvent event;
  bool operator==(const SimPostedEvent&) const = default;
};

struct SimApplication {
  std::string name;
  std::string textField;  // what was typed into its focused field, UTF-8
  bool operator==(const SimApplication&) const = default;
};

struct SimInputState {
  std::vector<SimPostedEvent> posted;
  Point cursor{960, 540};
  bool cursorReadable = true;
  std::set<uint32_t> buttonsDown;  // by button number
  std::optional<SimApplication> frontmost = SimApplication{"Finder", ""};
  std::vector<std::string> opened;  // paths of the applications opened, in order
  // What typed keys wait on: the accent of a dead key pressed last.
  uint32_t deadKeyState = 0;

  // For making the system refuse: no event source, no event.
  bool sourceAvailable = true;
  bool eventsCreatable = true;
  EventSourceID nextSource = 1;

  // The posted events of one type, or the keyboard ones, in order.
  std::vector<PlatformEvent> ofType(EventType type) const;
  std::vector<PlatformEvent> keyboard() const;
};

class SimEventPosting final : public EventPosting {
 public:
  explicit SimEventPosting(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  std::optional<EventSourceID> makeSource() override;
  std::optional<PlatformEvent> keyboardEvent(std::optional<EventSourceID> source, uint16_t keyCode, bool down) override;
  std::optional<PlatformEvent> mouseEvent(std::optional<EventSourceID> source, EventType type, Point at,
                                          uint32_t button) override;
  std::optional<PlatformEvent> scrollWheelEvent(std::optional<EventSourceID> source, ScrollUnit unit, int32_t wheel1,
                                                int32_t wheel2) override;
  void post(const PlatformEvent& event) override;

  std::optional<Point> cursorPosition() override;
  Rect displayBounds(DisplayID display) override;
  uint64_t combinedFlags() override;
  bool isButtonDown(uint32_t button) override;
  std::optional<std::string> frontmostApplicationName() override;
  bool openApplication(const std::string& path) override;

 private:
  bool creatable();
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
