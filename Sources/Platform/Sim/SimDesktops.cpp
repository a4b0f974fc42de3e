/*
 * Keeps an ordered list of spaces for each display and moves the current and active marks as
 * spaces come, go and are activated. Lookups go by display through of() or by space through
 * holding(), and every change starts from one of them. Zero stands for no space and no display,
 * which is why identifiers are handed out from 1. The shortcut methods work on a separate JSON
 * dictionary and do not touch the spaces.
 */
#include "Platform/Sim/SimDesktops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace vx {

const SimDisplayDesktops* SimDesktopsState::of(DisplayID display) const {
  auto it = std::find_if(displays.begin(), displays.end(),
                         [&](const SimDisplayDesktops& d) { return d.display == display; });
  return it == displays.end() ? nullptr : &*it;
}

SimDisplayDesktops* SimDesktopsState::of(DisplayID display) {
  // Casting const away is allowed here because this overload runs only on a non-const state.
  return const_cast<SimDisplayDesktops*>(std::as_const(*this).of(display));
}

SimDisplayDesktops* SimDesktopsState::holding(uint64_t spaceID) {
  for (auto& d : displays)
    if (std::any_of(d.spaces.begin(), d.spaces.end(), [&](const SimSpace& s) { return s.id == spaceID; })) return &d;
  return nullptr;
}

uint64_t SimDesktopsState::active() const {
  const auto* d = of(activeDisplay);
  return d ? d->current : 0;
}

bool SimDesktopsState::activate(uint64_t spaceID) {
  auto* d = holding(spaceID);
  if (!d) return false;
  d->current = spaceID;
  activeDisplay = d->display;
  return true;
}

const SimSpace& SimDesktopsState::add(DisplayID display) {
  auto* d = of(display);
  // Appending can move the whole list, so pointers got earlier from of() or holding() must not be
  // used after this.
  if (!d) d = &displays.emplace_back(SimDisplayDesktops{display, {}, 0});
  SimSpace space{nextID++, "", 0};
  // Identifier 1 keeps an empty uuid; later ones carry theirs as twelve hex digits, so 26 ends in
  // 00000000001A.
  if (space.id != 1) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "5BACE000-0000-4000-8000-%012llX", static_cast<unsigned long long>(space.id));
    space.uuid = uuid;
  }
  d->spaces.push_back(std::move(space));
  if (d->current == 0) d->current = d->spaces.back().id;
  if (activeDisplay == 0) activeDisplay = display;
  return d->spaces.back();
}

nlohmann::json SimDesktopsState::defaultSymbolicHotKeys() {
  auto keys = nlohmann::json::object();
  auto entry = [](bool enabled, int key) {
    return nlohmann::json{{"enabled", enabled},
                          {"value", {{"parameters", {65535, key, 0x40000}}, {"type", "standard"}}}};
  };
  keys[std::to_string(moveLeftShortcut)] = entry(true, 123);
  keys[std::to_string(moveRightShortcut)] = entry(true, 124);
  const int digitCodes[9] = {18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (int n = 0; n < 9; ++n) keys[std::to_string(firstDesktopShortcut + n)] = entry(false, digitCodes[n]);
  return keys;
}

// Anything malformed counts as disabled: no dictionary, no entry, or an "enabled" that is text,
// even "1".
bool SimDesktopsState::shortcutEnabled(int number) const {
  if (!symbolicHotKeys.is_object()) return false;
  auto it = symbolicHotKeys.find(std::to_string(number));
  if (it == symbolicHotKeys.end() || !it->is_object()) return false;
  auto enabled = it->find("enabled");
  if (enabled == it->end()) return false;
  if (enabled->is_boolean()) return enabled->get<bool>();
  if (enabled->is_number()) return enabled->get<double>() != 0;
  return false;
}

void SimDesktopsState::setShortcut(int number, bool enabled) {
  if (!symbolicHotKeys.is_object()) symbolicHotKeys = nlohmann::json::object();
  // A number without an entry gets one holding just "enabled"; an existing dictionary keeps its
  // "value".
  symbolicHotKeys[std::to_string(number)]["enabled"] = enabled;
}

bool SimDesktopsState::remove(uint64_t spaceID) {
  auto* d = holding(spaceID);
  if (!d || d->spaces.size() < 2) return false;
  auto it = std::find_if(d->spaces.begin(), d->spaces.end(), [&](const SimSpace& s) { return s.id == spaceID; });
  const size_t at = static_cast<size_t>(it - d->spaces.begin());
  d->spaces.erase(it);
  // The position was taken before the erase. With spaces 4, 7, 9, removing a shown 7 (at 1) shows
  // 4; removing a shown 4 (at 0) shows 7, which has slid into its place.
  if (d->current == spaceID) d->current = d->spaces[at == 0 ? 0 : at - 1].id;
  return true;
}

// The active display is left as it was, even when this display is new.
void SimDesktopsState::set(DisplayID display, std::vector<SimSpace> spaces) {
  auto* d = of(display);
  if (!d) d = &displays.emplace_back(SimDisplayDesktops{display, {}, 0});
  d->spaces = std::move(spaces);
  d->current = d->spaces.empty() ? 0 : d->spaces.front().id;
  // Keeps later identifiers from add() clear of the given ones: 5 and 9 make the next one at least
  // 10. The largest value is passed over because adding 1 to it would wrap to 0.
  for (const auto& s : d->spaces)
    if (s.id >= nextID && s.id != UINT64_MAX) nextID = s.id + 1;
}

}  // namespace vx
