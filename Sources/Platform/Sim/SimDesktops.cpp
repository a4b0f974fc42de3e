#include "Platform/Sim/SimDesktops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace vx {

const SimDisplayDesktops* SimDesktopsState::of(DisplayID display) const {
  auto it = std::find_if(displays.begin(), displays.end(),
                         [&](const SimDisplayDesktops& d) { return d.display == display; });
  return it == displays.end() ? nullptr : &*it;
}

SimDisplayDesktops* SimDesktopsState::of(DisplayID display) {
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
  if (!d) d = &displays.emplace_back(SimDisplayDesktops{display, {}, 0});
  SimSpace space{nextID++, "", 0};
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

void SimDesktopsState::set(DisplayID display, std::vector<SimSpace> spaces) {
  auto* d = of(display);
  if (!d) d = &displays.emplace_back(SimDisplayDesktops{display, {}, 0});
  d->spaces = std::move(spaces);
  d->current = d->spaces.empty() ? 0 : d->spaces.front().id;
  for (const auto& s : d->spaces)
    if (s.id >= nextID && s.id != UINT64_MAX) nextID = s.id + 1;
}

}  // namespace vx
