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

#include "Platform/NetworkConfiguration.hpp"

#include <arpa/inet.h>

namespace vx {

std::optional<std::string> vxTailnetAddress() {
  auto list = PlatformService<NetworkConfiguration>::get()->interfaceAddresses();
  if (!list) return std::nullopt;
  for (const auto& entry : *list) {
    if (entry.family != AddressFamily::ipv4 || entry.address.size() != 4 || !entry.name.starts_with("utun")) continue;
    if (entry.address[0] != 100 || entry.address[1] < 64 || entry.address[1] > 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, entry.address.data(), text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace vx
