// Notifications to other applications of the same user. Posting never waits for an answer.
// Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vx {

class DistributedNotifications {
 public:
  virtual ~DistributedNotifications() = default;
  virtual void post(const std::string& name, const std::optional<std::string>& object,
                    const std::optional<nlohmann::json>& userInfo, bool deliverImmediately) = 0;
};

}  // namespace vx
