// Moves the windows of other applications that nobody can reach (mostly off every screen
// that draws, or with too little of the title bar on one to grab) onto the main display in a
// small cascade, shrinking those that would not fit. Runs on the rescue queue
// ("vx.host.rescue"), reading the displays and windows straight from the system and touching
// no controller state.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/Accessibility.hpp"
#include "Platform/Displays.hpp"
#include "Platform/WindowList.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx {

struct WindowRescueServices {
  std::shared_ptr<Displays> displays;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<WindowList> windowList;
  std::function<bool()> isLocked;  // the screen lock state; absent reads as unlocked
  int32_t ownPid = 0;              // this process's windows are never moved
};

namespace WindowRescue {

inline constexpr const char* queueLabel = "vx.host.rescue";
QueueRef makeQueue();

// Against the rectangles of the displays that draw: less than a quarter of the window
// visible, or less than 80 points of its title strip on displays (counting only overlaps at
// least 10 points high).
bool isUnreachable(const Rect& window, const std::vector<Rect>& reachable);

// One run; the number of windows moved. Nothing while untrusted or locked.
int64_t run(const WindowRescueServices& services, const std::string& reason);

}  // namespace WindowRescue

}  // namespace vx
