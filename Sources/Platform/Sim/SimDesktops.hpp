// The simulated Mac's desktops (Mission Control's spaces): the section of the model with
// the spaces of each display in order, the current one of each, and the display whose
// current space is the active one.
#pragma once

#include "Foundation/Geometry.hpp"

#include <nlohmann/json.hpp>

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
  // The person's keyboard shortcuts as the preferences "com.apple.symbolichotkeys" keep them
  // under "AppleSymbolicHotKeys", by number: 79 and 81 move one desktop left and right,
  // 118 to 126 switch to desktops 1 to 9. As a Mac comes, only the moves are enabled.
  // Null: the preferences have no such dictionary.
  nlohmann::json symbolicHotKeys = defaultSymbolicHotKeys();

  static nlohmann::json defaultSymbolicHotKeys();
  static constexpr int moveLeftShortcut = 79;
  static constexpr int moveRightShortcut = 81;
  static constexpr int firstDesktopShortcut = 118;
  // Whether the shortcut's entry is a dictionary whose "enabled" is true or a nonzero number.
  bool shortcutEnabled(int number) const;
  void setShortcut(int number, bool enabled);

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
  // Takes the space off its display; when the display showed it, the display shows its
  // neighbour on the left (on the right for the first). False for an identifier no display
  // has, or for a display's only space.
  bool remove(uint64_t spaceID);
  // Replaces a display's spaces, as a test sets a scene; the first becomes current.
  void set(DisplayID display, std::vector<SimSpace> spaces);
};

}  // namespace vx
