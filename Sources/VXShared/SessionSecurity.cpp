#include "SessionSecurity.hpp"

namespace vx {

ConnectionParameters vxTLSParameters(const KeyList& keys) {
  ConnectionParameters p;
  p.preSharedKeys = keys;
  p.cipherSuites = {0x00A8};
  p.minimumTLSVersion = 0x0303;
  p.maximumTLSVersion = 0x0303;
  p.noDelay = true;
  p.keepAlive = true;
  p.keepAliveIdleSeconds = 5;
  p.serviceClass = ServiceClass::interactiveVideo;
  return p;
}

std::optional<ConnectionParameters> vxHostTLSParameters(const KeyList& keys) {
  if (keys.empty()) return std::nullopt;
  return vxTLSParameters(keys);
}

}  // namespace vx
