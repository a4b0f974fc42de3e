// Power management: user-activity assertions that keep the Mac from idling, and process
// activities that keep the process from being napped. Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <cstdint>
#include <string>

namespace vx {

enum class UserActivityType : uint32_t { localUser = 0 };

// Options of a process activity, by the system's bits.
namespace ActivityOption {
inline constexpr uint64_t idleDisplaySleepDisabled = 1ull << 40;
inline constexpr uint64_t idleSystemSleepDisabled = 1ull << 20;
inline constexpr uint64_t suddenTerminationDisabled = 1ull << 14;
inline constexpr uint64_t automaticTerminationDisabled = 1ull << 15;
inline constexpr uint64_t userInitiated = 0x00FFFFFFull | idleSystemSleepDisabled;
inline constexpr uint64_t latencyCritical = 0xFF00000000ull;
}  // namespace ActivityOption

using ActivityToken = uint64_t;

class Power {
 public:
  virtual ~Power() = default;
  // Declares user activity under `name`. With `assertionID` 0 it makes a new assertion and
  // writes its ID there; with an ID it holds, it renews that one. 0 on success.
  virtual int32_t declareUserActivity(const std::string& name, UserActivityType type, uint32_t& assertionID) = 0;
  // 0 on success; an error for an ID not held.
  virtual int32_t releaseAssertion(uint32_t assertionID) = 0;
  // Begins an activity; never 0.
  virtual ActivityToken beginActivity(uint64_t options, const std::string& reason) = 0;
  virtual void endActivity(ActivityToken token) = 0;
};

}  // namespace vx
