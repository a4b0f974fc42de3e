// The whole state of one simulated Mac: one section per part of the Mac, and the log. A
// section is a plain struct that changes only itself; what reaches across sections (a
// display comes with a desktop, a key going down reaches whatever has the keyboard) is a
// member of SimState, so that there is one path for each coupled effect whoever causes it.
// Only ever touched under the model's lock (SimModel::with).
#pragma once

#include "Platform/Sim/SimDesktops.hpp"
#include "Platform/Sim/SimDisplays.hpp"
#include "Platform/Sim/SimHID.hpp"
#include "Platform/Sim/SimLog.hpp"
#include "Platform/Sim/SimPasteboard.hpp"
#include "Platform/Sim/SimWindowServer.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace vx {

struct SimState {
  SimLog log;
  SimDisplaysState displays;
  SimDesktopsState desktops;
  SimKeyboardState keyboard;
  SimPasteboardState pasteboard;
  SimWindowServerState windowServer;

  // A display comes online with a desktop of its own.
  DisplayID connectDisplay(SimActor by, const SimMonitor& monitor);
  // A key goes down or up at the keyboard state, whether a person pressed it or the host
  // posted it. Nothing happens, and nothing is logged, for a key already in that state.
  void keyDown(SimActor by, uint16_t keyCode);
  void keyUp(SimActor by, uint16_t keyCode);

  // Runs `work` on the calling thread once the lock is released, before the call that
  // asked for it returns: for whatever calls back into the Mac or into the host.
  void afterUnlock(std::function<void()> work) { deferred.push_back(std::move(work)); }
  std::vector<std::function<void()>> deferred;
};

}  // namespace vx
