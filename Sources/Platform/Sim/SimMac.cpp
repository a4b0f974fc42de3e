#include "Platform/Sim/SimMac.hpp"

#include "Platform/Sim/SimUserDefaults.hpp"

namespace vx {

std::shared_ptr<SimMac> SimMac::make() { return std::make_shared<SimMac>(SimModel::make()); }

std::shared_ptr<SimMac> SimMac::make(const std::vector<SimMonitor>& monitors) {
  return std::make_shared<SimMac>(SimModel::make(monitors));
}

PlatformServices SimMac::services(PlatformServices base) const {
  // One line per facet.
  base.hid = std::make_shared<SimHID>(model_);
  base.pasteboard = std::make_shared<SimPasteboard>(model_);
  base.windowServer = std::make_shared<SimWindowServer>(model_);
  base.permissions = std::make_shared<SimPermissions>(model_);
  base.workspace = std::make_shared<SimWorkspace>(model_);
  base.application = std::make_shared<SimApplicationObject>(model_);
  base.keyMonitor = std::make_shared<SimKeyMonitor>(model_);
  base.displays = std::make_shared<SimDisplays>(model_);
  base.accessibility = std::make_shared<SimAccessibility>(model_);
  base.windowList = std::make_shared<SimWindowList>(model_);
  base.distributedNotifications = std::make_shared<SimDistributedNotifications>(model_);
  base.eventPosting = std::make_shared<SimEventPosting>(model_);
  base.keyboardLayout = std::make_shared<SimKeyboardLayout>(model_);
  base.sessionLock = std::make_shared<SimSessionLock>(model_);
  base.power = std::make_shared<SimPower>(model_);
  base.screenCapture = std::make_shared<SimScreenCapture>(model_);
  base.displayPictures = std::make_shared<SimDisplayPictures>(model_);
  base.systemCursor = std::make_shared<SimSystemCursor>(model_);
  base.userDefaults = std::make_shared<SimUserDefaults>(model_, base.userDefaults);
  return base;
}

SimMac::Installation SimMac::install() const { return installSlots(services()); }

SimLog SimMac::log() const {
  return model_->with([](SimState& s) { return s.log; });
}

}  // namespace vx
