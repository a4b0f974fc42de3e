// Facts about this machine and its user that recovery access reports. Calls may block
// briefly; any thread.
#pragma once

#include "Platform/Service.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vx {

struct OSVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  bool operator==(const OSVersion&) const = default;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual OSVersion osVersion() = 0;
  // The short login name of the user running this process; empty when unknown.
  virtual std::string loginName() = 0;
  // A 32-bit system control value read by name; absent when the system has no such value.
  virtual std::optional<int32_t> systemControlInt32(const std::string& name) = 0;

};

}  // namespace vx
