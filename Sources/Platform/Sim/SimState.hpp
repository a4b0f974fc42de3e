// The whole state of one simulated Mac: one section per part of the Mac, and the log. A
// section is a plain struct that changes only itself; what reaches across sections (a
// display comes with a desktop, a key going down reaches whatever has the keyboard) is a
// member of SimState, so that there is one path for each coupled effect whoever causes it.
// Only ever touched under the model's lock (SimModel::with).
#pragma once

#include "Platform/Sim/SimCapture.hpp"
#include "Platform/Sim/SimCursor.hpp"
#include "Platform/Sim/SimDesktops.hpp"
#include "Platform/Sim/SimDisplays.hpp"
#include "Platform/Sim/SimHID.hpp"
#include "Platform/Sim/SimKeyMonitor.hpp"
#include "Platform/Sim/SimInput.hpp"
#include "Platform/Sim/SimKeyboardLayout.hpp"
#include "Platform/Sim/SimLockScreen.hpp"
#include "Platform/Sim/SimLog.hpp"
#include "Platform/Sim/SimMissionControl.hpp"
#include "Platform/Sim/SimPasteboard.hpp"
#include "Platform/Sim/SimPermissions.hpp"
#include "Platform/Sim/SimWindowServer.hpp"
#include "Platform/Sim/SimWorkspace.hpp"
#include "Platform/Sim/SimPower.hpp"
#include "Platform/Sim/SimWindowServer.hpp"
#include "Platform/Sim/SimWindows.hpp"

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
  SimPermissionsState permissions;
  SimWorkspaceState workspace;
  SimKeyMonitorsState keyMonitors;
  SimWindowsState windows;
  SimInputState input;
  SimKeyboardLayoutState keyboardLayout;
  SimLockScreenState lockScreen;
  SimPowerState power;
  SimCaptureState capture;
  SimCursorState cursor;
  SimMissionControlState missionControl;

  // A display comes online with a desktop of its own.
  DisplayID connectDisplay(SimActor by, const SimMonitor& monitor);
  // A display goes offline: its desktops with it; displays mirroring it draw again; its
  // windows stay where they are, on no display. When it was the main display, the first
  // display left that draws becomes main, and the arrangement moves to put it at (0, 0).
  void disconnectDisplay(SimActor by, DisplayID id);
  // The host's virtual displays come online as displays of their own, with a desktop.
  DisplayID addVirtualDisplay(const VirtualDisplayDescriptor& descriptor);
  // The last reference went: offline now, or after its lingering reads.
  void dropVirtualDisplay(DisplayID id);
  // The Mac ends a virtual display on its own: it goes offline and its descriptor's
  // termination handler runs on its queue. The host's object stays.
  void terminateVirtualDisplay(DisplayID id);
  // Applies a transaction's steps together, as the Mac does: mirroring first, then the
  // origins; the display that draws at (0, 0) becomes main (else the arrangement moves
  // to put the main display there); a mirroring display takes its master's origin and
  // leaves the active list; windows move with the display that holds them.
  void applyConfiguration(const std::vector<SimConfigStep>& steps);
  // Moves every display (and the windows held on displays that draw) by (dx, dy).
  void shiftArrangement(double dx, double dy);
  // The drawing display that holds the most of the rectangle; 0 for none.
  DisplayID displayUnder(const Rect& frame) const;
  uint32_t addWindow(SimActor by, SimWindow window);
  // A key goes down or up at the keyboard state, whether a person pressed it or the host
  // posted it. Nothing happens, and nothing is logged, for a key already in that state.
  void keyDown(SimActor by, uint16_t keyCode);
  void keyUp(SimActor by, uint16_t keyCode);
  // A key-down the person types reaches the global key monitors, with the flags of the
  // keyboard as it then stands; a repeat is sent while the key is held.
  void typedKeyDown(uint16_t keyCode, bool isRepeat);
  // The active desktop moves; the workspace's observers hear of it on the main queue.
  bool activateDesktop(SimActor by, uint64_t spaceID);
  // An event at the HID tap: a mouse event moves the cursor and the buttons held, a key
  // event the keyboard state, and a key going down types into whatever has the keyboard
  // (the lock screen while it is shown, else the frontmost application). (SimInput.cpp)
  void post(SimActor by, const PlatformEvent& event);
  // Shows the lock screen with an empty field; nothing when it is shown. (SimLockScreen.cpp)
  void lockScreenNow(SimActor by);

  // Opening the Mission Control application opens Mission Control when it is closed (its
  // tree shows after the section's delay) and closes it when it is open. (SimMissionControl.cpp)
  void toggleMissionControl(SimActor by);
  // A key going down with Control alone: Control with a digit n switches to desktop n and
  // Control with an arrow moves one desktop, on the active display, when the person's
  // shortcut for it is enabled and the screen is not locked. True when it switched (the
  // key then goes no further). (SimMissionControl.cpp)
  bool switchByShortcut(SimActor by, const PlatformEvent& event);

  // Runs `work` on the calling thread once the lock is released, before the call that
  // asked for it returns: for whatever calls back into the Mac or into the host.
  void afterUnlock(std::function<void()> work) { deferred.push_back(std::move(work)); }
  std::vector<std::function<void()>> deferred;

 private:
  void typeKey(const PlatformEvent& event);
  void submitPassword();
};

}  // namespace vx
