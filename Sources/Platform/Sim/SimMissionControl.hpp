// The simulated Mac's Mission Control as the Dock publishes it through accessibility: the
// section with whether it is open, when its element tree appears after opening, and the
// shapes a test gives the tree; the Dock's elements and what reading and acting on them
// does. The tree is made afresh from the displays and desktops sections at every read, so
// it always shows the Mac as it stands; an element of an earlier opening is no longer valid.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/Accessibility.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vx {

struct SimState;

struct SimMissionControlState {
  static constexpr const char* applicationPath = "/System/Applications/Mission Control.app";
  static constexpr const char* dockBundleIdentifier = "com.apple.dock";
  static constexpr int32_t dockPID = 402;

  bool open = false;
  // The tree shows once the dispatch clock reaches this after opening.
  uint64_t appearsAtNs = 0;
  // Each opening makes new elements.
  uint64_t opening = 0;
  Nanos appearDelay = std::chrono::milliseconds(300);
  bool dockRunning = true;

  // Shapes of the tree for tests.
  bool neverAppears = false;
  // The add button is a child of the root (for the main display) in place of one inside
  // each display's bar.
  bool addOutsideDisplay = false;
  // Unnamed groups between a display's element and its "mc.spaces".
  int nesting = 0;
  // Window previews shown in each display's "mc.windows" group.
  int windowsShown = 0;
  // The thumbnail at this position answers no "AXSize".
  std::optional<size_t> sizelessThumbnail;
  // Every action answers this error in place of acting.
  std::optional<int32_t> actionError;

  bool treeShown() const { return open && !neverAppears && Dispatch::nowNs() >= appearsAtNs; }
};

// One element of the Dock's Mission Control tree.
class SimDockElement final : public AXElement {
 public:
  enum class Kind { dockItems, root, display, windows, window, group, spaces, list, thumbnail, add };
  SimDockElement(Kind kind, uint64_t opening, DisplayID display, size_t index)
      : kind(kind), opening(opening), display(display), index(index) {}
  const Kind kind;
  const uint64_t opening;
  const DisplayID display;  // the display whose bar holds it (the main display for the root's add button)
  const size_t index;       // a thumbnail's or window's position; a group's level
};

// Reads and actions of the Dock's application element (`element` null) or of one of its
// Mission Control elements, under the model's lock.
AXRead simDockRead(SimState& mac, const SimDockElement* element, const std::string& attribute);
int32_t simDockAction(SimState& mac, const SimDockElement* element, const std::string& action);

}  // namespace vx
