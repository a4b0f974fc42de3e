#include "Platform/Sim/SimState.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"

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
  if (by == SimActor::person) typedKeyDown(keyCode, false);
}

void SimState::keyUp(SimActor by, uint16_t keyCode) {
  if (!keyboard.keyUp(keyCode)) return;
  log.add(by, SimLogKind::keyUp, "key " + std::to_string(keyCode) + " up");
}

}  // namespace vx

namespace vx {

void SimState::typedKeyDown(uint16_t keyCode, bool isRepeat) {
  const KeyDownEvent event{keyCode, keyboard.flags(), isRepeat};
  for (const auto& [id, handler] : keyMonitors.monitors) {
    afterUnlock([weak = std::weak_ptr(handler), event] {
      DispatchQueue::main()->async([weak, event] {
        if (auto h = weak.lock()) (*h)(event);
      });
    });
  }
}

bool SimState::activateDesktop(SimActor by, uint64_t spaceID) {
  if (!desktops.activate(spaceID)) return false;
  log.add(by, SimLogKind::desktopActivated, "desktop " + std::to_string(spaceID) + " active");
  for (const auto& [id, handler] : workspace.desktopObservers) {
    afterUnlock([weak = std::weak_ptr(handler)] {
      DispatchQueue::main()->async([weak] {
        if (auto h = weak.lock()) (*h)();
      });
    });
  }
  return true;
}

}  // namespace vx
