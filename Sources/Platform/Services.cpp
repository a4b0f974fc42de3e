/*
 * Fills the process-wide slots from one environment and undoes that when the holder goes. Each
 * filled slot leaves behind a closure with the service it replaced, and those closures are the
 * holder's only state.
 */
#include "Platform/Services.hpp"

namespace vx {

ServiceSlots& ServiceSlots::operator=(ServiceSlots&& other) noexcept {
  if (this != &other) {
    // Puts back what this object replaced before its closures are overwritten and lost.
    restore();
    restore_ = std::move(other.restore_);
    other.restore_.clear();
  }
  return *this;
}

ServiceSlots::~ServiceSlots() { restore(); }

void ServiceSlots::restore() {
  // Newest first: a slot filled twice thereby ends with the service it held before the first.
  for (auto fn = restore_.rbegin(); fn != restore_.rend(); ++fn) (*fn)();
  restore_.clear();
}

ServiceSlots installSlots(const PlatformServices& s) {
  ServiceSlots slots;
  slots.put(s.crypto);
  slots.put(s.executableIdentity);
  slots.put(s.folderWatch);
  slots.put(s.imageCoding);
  slots.put(s.net);
  slots.put(s.networkConfiguration);
  slots.put(s.processLauncher);
  slots.put(s.systemInfo);
  slots.put(s.userDefaults);
  slots.put(s.hid);
  slots.put(s.pasteboard);
  slots.put(s.windowServer);
  slots.put(s.permissions);
  slots.put(s.workspace);
  slots.put(s.application);
  slots.put(s.keyMonitor);
  slots.put(s.displays);
  slots.put(s.accessibility);
  slots.put(s.windowList);
  slots.put(s.distributedNotifications);
  slots.put(s.eventPosting);
  slots.put(s.keyboardLayout);
  slots.put(s.sessionLock);
  slots.put(s.power);
  slots.put(s.systemCursor);
  return slots;
}

}  // namespace vx
