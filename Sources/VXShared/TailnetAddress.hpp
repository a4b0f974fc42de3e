// This Mac's address on a tailnet, for the apps that show it or hand it to a peer.
#pragma once

#include "Platform/NetworkConfiguration.hpp"

#include <optional>
#include <string>

namespace vx {

// The first IPv4 address in 100.64.0.0/10 on a tunnel interface, in the system's order of
// the address list; absent when there is none or the list cannot be read. Any thread.
std::optional<std::string> vxTailnetAddress(NetworkConfiguration& net);
// The same over the installed network configuration.
std::optional<std::string> vxTailnetAddress();

}  // namespace vx
