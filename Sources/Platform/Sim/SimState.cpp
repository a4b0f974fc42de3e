#include "Platform/Sim/SimState.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace vx {

DisplayID SimState::connectDisplay(SimActor by, const SimMonitor& monitor) {
  const SimDisplay& display = displays.add(monitor);
  char at[96];
  std::snprintf(at, sizeof at, " connected at (%.0f, %.0f), %.0fx%.0f", display.bounds.origin.x,
                display.bounds.origin.y, display.bounds.size.width, display.bounds.size.height);
  std::string text = "display " + std::to_string(display.id) + " \"" + display.name + "\"" + at;
  log.add(by, SimLogKind::displayConnected, std::move(text));
  const SimSpace& space = desktops.add(display.id);
  log.add(SimActor::mac, SimLogKind::desktopAdded,
          "desktop " + std::to_string(space.id) + " added on display " + std::to_string(display.id));
  return display.id;
}

void SimState::keyDown(SimActor by, uint16_t keyCode) {
  if (!keyboard.keyDown(keyCode)) return;
  log.add(by, SimLogKind::keyDown, "key " + std::to_string(keyCode) + " down");
}

void SimState::keyUp(SimActor by, uint16_t keyCode) {
  if (!keyboard.keyUp(keyCode)) return;
  log.add(by, SimLogKind::keyUp, "key " + std::to_string(keyCode) + " up");
}

}  // namespace vx
