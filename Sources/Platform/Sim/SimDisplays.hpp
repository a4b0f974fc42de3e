// The simulated Mac's displays: the section of the model that says which displays are
// online, where each lies in global points and which is the main one. Other sections hang
// their per-display state on the identifiers given here (desktops, pictures, windows).
#pragma once

#include "Foundation/Geometry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vx {

struct SimDisplay {
  DisplayID id = 0;
  Rect bounds;       // in global points; the main display's origin is (0, 0)
  std::string uuid;  // also its "Display Identifier" in the window server's dictionaries
  std::string name;
  bool operator==(const SimDisplay&) const = default;
};

// A monitor a person plugs in. Without an origin it goes to the right of every display,
// top edges aligned.
struct SimMonitor {
  Size size{1920, 1080};
  std::string name = "External Display";
  std::optional<Point> origin;
};

struct SimDisplaysState {
  std::vector<SimDisplay> online;  // in the order they came online
  DisplayID main = 0;
  DisplayID nextID = 1;

  const SimDisplay* find(DisplayID id) const;
  SimDisplay* find(DisplayID id);
  // The main display first, then the others as they came online: the order the window
  // server lists them in.
  std::vector<DisplayID> ordered() const;
  // Brings a display online with the next identifier and a UUID of its own; the first
  // one becomes the main display. Only SimState::connectDisplay calls it, which adds what
  // comes with a display.
  const SimDisplay& add(const SimMonitor& monitor);
};

}  // namespace vx
