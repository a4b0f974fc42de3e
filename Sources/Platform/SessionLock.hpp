// The login session's lock state as the window server tells it, and locking the screen at
// once. Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace vx {

class SessionLock {
 public:
  virtual ~SessionLock() = default;
  // The current session's dictionary exactly as the window server answers (the lock state
  // under "CGSSessionScreenIsLocked", of whatever type it is given); absent when it answers
  // none.
  virtual std::optional<nlohmann::json> currentSessionDictionary() = 0;
  // Locks the screen now through the private call; its result code (0 on success), or
  // absent when the running system has no such call.
  virtual std::optional<int32_t> lockScreenImmediate() = 0;
};

}  // namespace vx
