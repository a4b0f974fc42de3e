// The Linux network-configuration source, with the places it reads from, so that tests can
// point it at a tree of their own. The interface address list always comes from getifaddrs.
#pragma once

#include "Platform/NetworkConfiguration.hpp"

#include <filesystem>
#include <memory>

namespace vx {

struct LinuxNetworkPaths {
  std::filesystem::path interfaces = "/sys/class/net";
  std::filesystem::path routes = "/proc/net/route";
  std::filesystem::path supplicants = "/run/wpa_supplicant";  // control sockets, one per interface
};

std::shared_ptr<NetworkConfiguration> makeLinuxNetworkConfiguration(LinuxNetworkPaths paths = {});

}  // namespace vx
