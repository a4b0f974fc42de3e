// The whole state of one simulated Mac: one section per part of the Mac, and the log. A
// section is a plain struct that changes only itself; what reaches across sections (a
// display comes with a desktop, a key going down reaches whatever has the keyboard) is a
// member of SimState, so that there is one path for each coupled effect whoever causes it.
// Only ever touched under the model's lock (SimModel::with).
#pragma once

#include "Platform/Sim/SimDesktops.hpp"
#include "Platform/Sim/SimDisplays.hpp"
#include "Platform/Sim/SimHID.hpp"
#include "Platform/Sim/SimInput.hpp"
#include "Platform/Sim/SimKeyboardLayout.hpp"
#include "Platform/Sim/SimLockScreen.hpp"
#include "Platform/Sim/SimLog.hpp"
#include "Platform/Sim/SimPasteboard.hpp"
#include "Platform/Sim/SimPower.hpp"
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
  SimInputState input;
  SimKeyboardLayoutState keyboardLayout;
  SimLockScreenState lockScreen;
  SimPowerState power;

  // A display comes online with a desktop of its own.
  DisplayID connectDisplay(SimActor by, const SimMonitor& monitor);
  // A key goes down or up at the keyboard state, whether a person pressed it or the host
  // posted it. Nothing happens, and nothing is logged, for a key already in that state.
  void keyDown(SimActor by, uint16_t keyCode);
  void keyUp(SimActor by, uint16_t keyCode);
  // An event at the HID tap: a mouse event moves the cursor and the buttons held, a key
  // event the keyboard state, and a key going down types into whatever has the keyboard
  // (the lock screen while it is shown, else the frontmost application). (SimInput.cpp)
  void post(SimActor by, const PlatformEvent& event);
  // Shows the lock screen with an empty field; nothing when it is shown. (SimLockScreen.cpp)
  void lockScreenNow(SimActor by);

  // Runs `work` on the calling thread once the lock is released, before the call that
  // asked for it returns: for whatever calls back into the Mac or into the host.
  void afterUnlock(std::function<void()> work) { deferred.push_back(std::move(work)); }
  std::vector<std::function<void()>> deferred;

 private:
  void typeKey(const PlatformEvent& event);
  void submitPassword();
};

}  // namespace vx
