// The host's command-line options, read once by the controller when it is made.
#pragma once

#include "VXShared/Wire.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vx {

struct HostOptions {
  uint16_t port = vxDefaultPort;  // the TLS listener's
  std::string source = "screen";  // what is streamed; no switch changes it
  int64_t mbps = 30;              // ceiling of the video bit rate, always 2 to 500
  bool takeover = true;           // the physical monitors are arranged around the virtual displays
  bool operator==(const HostOptions&) const = default;
};

// From the whole command line, program name first. A switch that takes a value swallows
// the next argument whatever it is; a bad value keeps the earlier one.
HostOptions parseOptions(const std::vector<std::string>& arguments);

// The entry's own switches, anywhere on the command line (the program name included).
bool wantsAccessCheck(const std::vector<std::string>& arguments);
bool wantsPrompt(const std::vector<std::string>& arguments);

}  // namespace vx
