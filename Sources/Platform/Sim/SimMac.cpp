#include "Platform/Sim/SimMac.hpp"

namespace vx {

std::shared_ptr<SimMac> SimMac::make() {
  auto mac = std::make_shared<SimMac>();
  mac->hid_ = SimHID::make();
  mac->windowServer_ = SimWindowServer::make();
  mac->pasteboard_ = std::make_shared<SimPasteboard>();
  return mac;
}

PlatformServices SimMac::services(PlatformServices base) const {
  base.hid = hid_;
  base.windowServer = windowServer_;
  base.pasteboard = pasteboard_;
  return base;
}

SimMac::Installation SimMac::install() const { return installSlots(services()); }

}  // namespace vx
