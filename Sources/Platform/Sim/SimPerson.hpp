// The person at the simulated Mac: what someone sitting at it does (presses keys, copies,
// plugs in a monitor), as against what the host does through the services. Every action
// is logged as the person's. Any thread.
#pragma once

#include "Platform/Pasteboard.hpp"
#include "Platform/Sim/SimCursor.hpp"
#include "Platform/Sim/SimDisplays.hpp"
#include "Platform/Sim/SimWindows.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace vx {

class SimModel;

class SimPerson final {
 public:
  explicit SimPerson(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  // The hardware keyboard. Pressing a key that is down, or lifting one that is up, changes
  // nothing.
  void keyDown(uint16_t keyCode);
  void keyUp(uint16_t keyCode);
  // Presses the keys in the order given, or releases them in reverse, in one instant: no
  // reader sees part of the chord.
  void press(std::initializer_list<uint16_t> keyCodes);
  void release(std::initializer_list<uint16_t> keyCodes);
  // Lifts every finger, lowest key code first; Caps Lock stays as it was.
  void releaseAll();

  // Holding a key that is down long enough to repeat it: a repeated key-down for the
  // global key monitors. Nothing for a key that is up.
  void keyRepeat(uint16_t keyCode);

  // Grants or revokes a permission in the system's settings.
  enum class Permission { screenRecording, accessibility };
  void grant(Permission permission, bool granted = true);

  // Switches to another desktop (space) by its identifier; false for one no display has.
  bool switchDesktop(uint64_t spaceID);
  // Locks the screen (from the menu, or by closing the lid).
  void lockScreen();

  // Presses the Mission Control key: opens it when closed, closes it when open.
  void toggleMissionControl();

  // Copies in another application: the contents are replaced in one change.
  void copy(std::vector<PasteboardItem> items);

  // A new display, with a desktop of its own.
  DisplayID plugIn(const SimMonitor& monitor = {});
  // Pulls a monitor's cable (see SimState::disconnectDisplay).
  void unplug(DisplayID display);
  // Opens a window in another application; its number comes back. The window is held on
  // the display under most of it.
  uint32_t openWindow(SimWindow window);

  // Moves over something that shows another cursor: the Mac shows a new cursor object,
  // even for the same kind again. Nothing: the cursor is gone (no current cursor).
  void showCursor(SimCursorKind kind);
  void showCursor(std::optional<SimCursorPicture> picture);

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
