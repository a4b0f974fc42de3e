#include "Platform/Sim/SimDisplays.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vx {

const SimDisplay* SimDisplaysState::find(DisplayID id) const {
  auto it = std::find_if(online.begin(), online.end(), [&](const SimDisplay& d) { return d.id == id; });
  return it == online.end() ? nullptr : &*it;
}

SimDisplay* SimDisplaysState::find(DisplayID id) {
  return const_cast<SimDisplay*>(std::as_const(*this).find(id));
}

std::vector<DisplayID> SimDisplaysState::ordered() const {
  std::vector<DisplayID> out;
  if (find(main)) out.push_back(main);
  for (const auto& d : online)
    if (d.id != main) out.push_back(d.id);
  return out;
}

const SimDisplay& SimDisplaysState::add(const SimMonitor& monitor) {
  Point origin{0, 0};
  if (monitor.origin) {
    origin = *monitor.origin;
  } else if (!online.empty()) {
    double right = online.front().bounds.maxX();
    for (const auto& d : online) right = std::max(right, d.bounds.maxX());
    origin = {right, 0};
  }
  SimDisplay display;
  display.id = nextID++;
  display.bounds = {origin, monitor.size};
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "5D15D000-0000-4000-8000-%012X", display.id);
  display.uuid = uuid;
  display.name = monitor.name;
  if (online.empty()) main = display.id;
  online.push_back(std::move(display));
  return online.back();
}

}  // namespace vx
