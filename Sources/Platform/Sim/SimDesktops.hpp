// The simulated Mac's desktops (Mission Control's spaces): the section of the model with
// the spaces of each display in order, the current one of each, and the display whose
// current space is the active one.
#pragma once

#include "Foundation/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx {

struct SimSpace {
  uint64_t id = 0;
  std::string uuid;  // empty: the entry carries an empty "uuid", as the Mac's first desktop does
  int64_t type = 0;  // 0 a user desktop; others are full-screen and system spaces
  bool operator==(const SimSpace&) const = default;
};

struct SimDisplayDesktops {
  DisplayID display = 0;
  std::vector<SimSpace> spaces;
  uint64_t current = 0;  // the space this display shows
  bool operator==(const SimDisplayDesktops&) const = default;
};

struct SimDesktopsState {
  std::vector<SimDisplayDesktops> displays;
  DisplayID activeDisplay = 0;
  uint64_t nextID = 1;

  SimDisplayDesktops* of(DisplayID display);
  const SimDisplayDesktops* of(DisplayID display) const;
  // The display that has a space with this identifier.
  SimDisplayDesktops* holding(uint64_t spaceID);
  // The current space of the active display; 0 when there is none.
  uint64_t active() const;
  // Shows the space on its display and makes that display the active one; false for an
  // identifier no display has.
  bool activate(uint64_t spaceID);
  // A new user desktop at the end of the display's list (the display gets a list when it
  // had none), with the next identifier; the Mac's very first desktop has no uuid. The
  // first desktop of a display becomes its current one, and the first display with a
  // desktop the active one.
  const SimSpace& add(DisplayID display);
  // Replaces a display's spaces, as a test sets a scene; the first becomes current.
  void set(DisplayID display, std::vector<SimSpace> spaces);
};

}  // namespace vx
