#include "VXShared/TailnetAddress.hpp"

#include "VXShared/Validation.hpp"

#include <arpa/inet.h>

namespace vx {

std::optional<std::string> vxTailnetAddress(NetworkConfiguration& net) {
  auto list = net.interfaceAddresses();
  if (!list) return std::nullopt;
  // The range alone would also take a carrier's shared address space on an ordinary link;
  // only a tunnel's address is a tailnet's.
  for (const auto& entry : *list) {
    if (entry.family != AddressFamily::ipv4 || !entry.tunnel || !inTailnetRange(entry.address)) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, entry.address.data(), text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> vxTailnetAddress() { return vxTailnetAddress(*PlatformService<NetworkConfiguration>::get()); }

}  // namespace vx
