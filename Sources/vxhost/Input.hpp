// Input injection for one session's display: the viewer's input events become events
// posted at the HID tap, at points of that display. It keeps what the viewer holds (keys,
// modifiers, buttons) so that it can be let go when the viewer lets go or leaves, declares
// user activity at most about once a second, and can trace each event.
//
// No lock of its own: handle and releaseAll must not run at the same time (the session
// calls both on its work queue). The delayed pointer log runs on a background queue and
// opening Mission Control on the main queue, both with copies only.
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/EventPosting.hpp"
#include "Platform/Power.hpp"
#include "VXShared/Wire.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vx {

class InputInjector final {
 public:
  static constexpr const char* activityName = "Tidewater: remote use";
  static constexpr const char* missionControlPath = "/System/Applications/Mission Control.app";

  // Without a display nothing is ever posted. The source is made here, from the HID
  // system state.
  static std::shared_ptr<InputInjector> make(std::optional<DisplayID> displayID, std::shared_ptr<EventPosting> events,
                                            std::shared_ptr<Power> power);

  // Posts what the event stands for; drops what cannot be posted.
  void handle(const InputEvent& event);
  // Lets go of every key, modifier and button the viewer still holds.
  void releaseAll();

  // The part of the video frame that shows the display, in normalised frame coordinates.
  Rect content() const { return content_; }
  void setContent(Rect content) { content_ = content; }
  // Events handed in since creation; any thread.
  int64_t injected() const { return injected_.load(std::memory_order_relaxed); }

  // Modifier key code to its event-flag mask.
  static const std::map<uint16_t, uint64_t>& modifierBits();

  InputInjector(std::optional<DisplayID> displayID, std::shared_ptr<EventPosting> events, std::shared_ptr<Power> power);
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

 private:
  std::optional<Point> map(double x, double y, bool clamp) const;
  void trace(const InputEvent& event);
  void declareActivity();
  void releaseStaleModifiers(uint64_t flags);
  void handleKey(const InputEvent::Key& key);
  void handleModifier(const InputEvent::FlagsChanged& change);
  void handleScroll(const InputEvent::Scroll& scroll);
  void handleMouse(const InputEvent::Mouse& mouse);
  void logPointer(double x, double y, Point point);

  const std::shared_ptr<EventPosting> events_;
  const std::shared_ptr<Power> power_;
  const std::optional<EventSourceID> source_;
  const std::optional<DisplayID> displayID_;
  std::set<uint16_t> downKeys_;
  std::set<uint16_t> downModifiers_;
  std::set<uint8_t> downButtons_;
  Point lastPoint_;
  std::atomic<int64_t> injected_{0};
  int64_t loggedMouse_ = 0;
  Rect content_{{0, 0}, {1, 1}};
  uint32_t activityAssertion_ = 0;
  uint64_t lastActivityNs_ = 0;
  int64_t tracedMoves_ = 0;
};

}  // namespace vx
