#include "Platform/Sim/SimMac.hpp"

namespace vx {

std::shared_ptr<SimMac> SimMac::make() { return std::make_shared<SimMac>(SimModel::make()); }

PlatformServices SimMac::services(PlatformServices base) const {
  // One line per facet.
  base.hid = std::make_shared<SimHID>(model_);
  base.pasteboard = std::make_shared<SimPasteboard>(model_);
  base.windowServer = std::make_shared<SimWindowServer>(model_);
  return base;
}

SimMac::Installation SimMac::install() const { return installSlots(services()); }

SimLog SimMac::log() const {
  return model_->with([](SimState& s) { return s.log; });
}

}  // namespace vx
