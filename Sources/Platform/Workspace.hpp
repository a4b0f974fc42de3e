// What the host learns of the Mac around it: the computer's name, the person's display
// preferences, the system's version, and the notification that the active desktop changed.
// Any thread; the notification arrives on the main queue.
#pragma once

#include "Platform/Observation.hpp"
#include "Platform/Service.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vx {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The name the person gave this computer, as shown to others; absent when it has none.
  virtual std::optional<std::string> localizedComputerName() = 0;
  // The accessibility setting that asks for less motion on screen.
  virtual bool reduceMotion() = 0;
  // The system's version as the process information reads it, for logs.
  virtual std::string operatingSystemVersionString() = 0;
  // Calls `handler` on the main queue after every change of the active desktop (space).
  virtual ObservationRef observeActiveDesktopChanges(std::function<void()> handler) = 0;
};

}  // namespace vx
