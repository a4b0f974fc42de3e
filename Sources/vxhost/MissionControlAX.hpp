// Adding and removing desktops and reading the desktop bar by working Mission Control's
// accessibility tree, which the Dock publishes while Mission Control is open: there is no
// other way to do either. Every step leans on the Dock's element identifiers ("mc",
// "mc.display", "mc.spaces", "mc.spaces.add", "mc.spaces.list"), so the search tolerates
// depth, and a failed one logs the tree found instead. No state: each request owns its
// poll until it calls done. Main queue only; the waits are timers and delayed work there.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/Accessibility.hpp"
#include "Platform/Displays.hpp"
#include "Platform/EventPosting.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx {

// Accessibility reads and acts on the tree, event posting opens the Mission Control
// application, displays name the main display.
struct MissionControlServices {
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<EventPosting> eventPosting;
  std::shared_ptr<Displays> displays;
  std::function<bool()> isLocked;  // the screen lock state; absent reads as unlocked
};

namespace MissionControlAX {

inline constexpr const char* dockBundleIdentifier = "com.apple.dock";
inline constexpr const char* applicationPath = "/System/Applications/Mission Control.app";
inline constexpr double dockMessagingTimeout = 1.0;
inline constexpr Nanos pollInterval = std::chrono::milliseconds(100);
// The tick that finds no tree for the 25th time (about 2.5 s) gives up.
inline constexpr int pollTicks = 25;
inline constexpr Nanos pauseBeforeAction = std::chrono::milliseconds(350);
inline constexpr Nanos pauseBeforeClosing = std::chrono::milliseconds(450);
inline constexpr int searchDepth = 5;
inline constexpr int dumpDepth = 4;
inline constexpr size_t dumpLines = 60;

// The desktop thumbnails of one display's bar, in global coordinates.
struct Bar {
  DisplayID display = 0;
  std::vector<Rect> thumbnails;
  bool operator==(const Bar&) const = default;
};

// `authorized` is asked just before pressing; `done`
// is called exactly once, with whether the press succeeded. Mission Control is opened only
// when it was closed, and then closed again after acting.
void addDesktop(const MissionControlServices& services, std::function<bool()> authorized, std::function<void(bool)> done);
// The same for the remove action of thumbnail `index` of the main display's bar.
void removeDesktop(const MissionControlServices& services, int64_t index, std::function<bool()> authorized,
                   std::function<void(bool)> done);
// The bars of the displays shown while Mission Control is open; empty when it is closed or
// accessibility is not granted. Never opens it.
std::vector<Bar> barInfo(const MissionControlServices& services);

// The lines of the tree dump below `element`: at most `dumpLines`, at most `dumpDepth`
// levels below it.
std::vector<std::string> describe(Accessibility& ax, const AXElementRef& element);

}  // namespace MissionControlAX

}  // namespace vx
