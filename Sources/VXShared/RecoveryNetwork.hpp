// The LAN interfaces and addresses at which recovery access may reach a Mac. Synchronous,
// free of shared state; any thread.
#pragma once

#include <string>
#include <vector>

namespace vx {

struct RecoveryInterface {
  std::string name;  // the interface's BSD name
  bool wifi = false;
  std::vector<std::string> addresses;  // valid LAN addresses, sorted as text; may be empty
  bool operator==(const RecoveryInterface&) const = default;
};

}  // namespace vx
