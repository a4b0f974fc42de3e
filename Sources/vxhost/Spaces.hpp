// The host's Mission Control desktops as viewers see and manage them: the desktops state
// sent to every session (on change at the controller's 2 s poll, and whenever forced), adding and removing
// desktops through Mission Control, switching with the system's keyboard shortcuts, sharing
// and hiding, and the layout of the desktop bar. The controller owns one and calls it on the
// main queue; what it needs of the controller comes through `SpacesHooks`. Timers and
// delayed work hold it weakly.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/KeyCodes.hpp"
#include "Platform/Services.hpp"
#include "VXShared/WireRecords.hpp"
#include "vxhost/MissionControlAX.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vx {

struct SpacesHooks {
  // Whether any session holds a desktop slot.
  std::function<bool()> hasSessions;
  // Sends the state to every session, in slot order, as the `spaces` message.
  std::function<void(const SpacesState&)> sendToEverySession;
  // Every session's injector releases the keys, modifiers and buttons it holds.
  std::function<void()> releaseAllInput;
  // The virtual display of each desktop slot that has one: (desktop index, display).
  std::function<std::vector<std::pair<int64_t, DisplayID>>()> desktopDisplays;
  // The screen lock state; absent reads as unlocked.
  std::function<bool()> isLocked;
};

// Whether the session that asked still holds its slot (the registry's `current`), asked
// again whenever delayed work acts for it.
using SpacesRequester = std::function<bool()>;

class Spaces final : public std::enable_shared_from_this<Spaces> {
 public:
  static constexpr Nanos pollPeriod = std::chrono::seconds(2);
  static constexpr Nanos stepInterval = std::chrono::milliseconds(400);
  static constexpr Nanos countAfterAdd = std::chrono::milliseconds(400);
  static constexpr Nanos countAfterRemove = std::chrono::milliseconds(500);
  static constexpr Nanos waitAfterSwitchingAway = std::chrono::seconds(1);
  static constexpr int64_t maxDesktopsToAdd = 8;  // a ninth is still added, a tenth not
  static constexpr const char* hotKeysDomain = "com.apple.symbolichotkeys";
  static constexpr std::array<uint16_t, 9> digitKeyCodes{KeyCode::digit1, KeyCode::digit2, KeyCode::digit3,
                                                         KeyCode::digit4, KeyCode::digit5, KeyCode::digit6,
                                                         KeyCode::digit7, KeyCode::digit8, KeyCode::digit9};
  static constexpr uint64_t arrowFlags = ModifierFlag::control | ModifierFlag::numericPad | ModifierFlag::function;

  // Uses the window server, user defaults, event posting, displays and accessibility of
  // `services`; delayed work goes to `main`.
  static std::shared_ptr<Spaces> make(const PlatformServices& services, QueueRef main, SpacesHooks hooks);

  // The controller's desktop operations. Its repeating `pollPeriod` timer calls
  // broadcastSpaces(false), which sends only a changed state.
  void broadcastSpaces(bool force);
  void addSpace(const std::string& label, SpacesRequester requester);
  void removeSpace(int64_t index, SpacesRequester requester);
  void shareSpace(int64_t index, bool shared);
  void switchSpace(int64_t index, SpacesRequester requester);
  std::optional<BarInfo> barInfo();

  // The window server's side.
  bool hasWindowServerFunctions();
  // The user desktops of the first display.
  std::vector<uint64_t> desktopIDs();
  std::optional<int64_t> activeIndex();
  // The desktop numbers n (1 to 9) whose shortcut for switching to desktop n is enabled.
  std::set<int64_t> enabledDesktopShortcuts();
  // Control with the digit of desktop index + 1; indices above 8 are ignored.
  void pressSwitch(int64_t toIndex);

  const std::string& lastSpaces() const { return lastSpaces_; }
  int64_t arrowSteps() const { return arrowSteps_; }
  const std::vector<std::string>& lastBarSummary() const { return lastBarSummary_; }

  Spaces(const PlatformServices& services, QueueRef main, SpacesHooks hooks);
  Spaces(const Spaces&) = delete;
  Spaces& operator=(const Spaces&) = delete;

 private:
  size_t desktopCount();
  bool locked() const;
  void releaseAllInput();
  void postKey(uint16_t keyCode, uint64_t flags);
  std::function<bool()> stillCurrent(SpacesRequester requester) const;

  const std::shared_ptr<WindowServer> windowServer_;
  const std::shared_ptr<UserDefaults> userDefaults_;
  const std::shared_ptr<EventPosting> eventPosting_;
  const std::shared_ptr<Displays> displays_;
  const MissionControlServices missionControl_;
  const QueueRef main_;
  const SpacesHooks hooks_;
  std::string lastSpaces_;
  int64_t arrowSteps_ = 0;
  std::vector<std::string> lastBarSummary_;
};

}  // namespace vx
