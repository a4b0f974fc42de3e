#include "Platform/Sim/SimMac.hpp"


namespace vx {

SimMac::Installation& SimMac::Installation::operator=(Installation&& other) noexcept {
  if (this != &other) {
    restore();
    restore_ = std::move(other.restore_);
    other.restore_.clear();
  }
  return *this;
}

SimMac::Installation::~Installation() { restore(); }

void SimMac::Installation::restore() {
  for (auto fn = restore_.rbegin(); fn != restore_.rend(); ++fn) (*fn)();
  restore_.clear();
}

std::shared_ptr<SimMac> SimMac::make() {
  auto mac = std::make_shared<SimMac>();
  mac->hid_ = SimHID::make();
  mac->windowServer_ = SimWindowServer::make();
  return mac;
}

SimMac::Installation SimMac::install() const {
  Installation installation;
  installation.put<HIDState>(hid_);
  installation.put<WindowServer>(windowServer_);
  return installation;
}

}  // namespace vx
