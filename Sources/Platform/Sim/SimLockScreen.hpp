// The simulated Mac's lock screen: locked or not, its password field, the user's password
// and every attempt made at it; and the SessionLock facet the host reads and locks it
// through. The field takes what keys type while the screen is locked (SimState::post).
#pragma once

#include "Platform/SessionLock.hpp"
#include "Platform/Sim/SimLog.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

class SimModel;

struct SimUnlockAttempt {
  std::string text;  // what the field held when Return was pressed
  bool accepted = false;
  bool operator==(const SimUnlockAttempt&) const = default;
};

struct SimLockScreenState {
  bool locked = false;
  std::string password = "hunter2";  // the user's
  std::string field;                 // the password field, UTF-8
  bool allSelected = false;          // the next character replaces the whole field
  std::vector<SimUnlockAttempt> attempts;

  // For making the window server answer otherwise: no dictionary at all, or the lock key
  // with this value whatever the state (null leaves the key out).
  bool answersDictionary = true;
  std::optional<nlohmann::json> lockKeyOverride;
  // The private call for locking at once is missing on this system.
  bool immediateLockAvailable = true;

  // The dictionary the window server gives for the current session.
  std::optional<nlohmann::json> sessionDictionary() const;
};

class SimSessionLock final : public SessionLock {
 public:
  explicit SimSessionLock(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  std::optional<nlohmann::json> currentSessionDictionary() override;
  std::optional<int32_t> lockScreenImmediate() override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
