// The simulated Mac's power management: the user-activity assertions and process
// activities that are held, and how often activity was declared.
#pragma once

#include "Platform/Power.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vx {

class SimModel;

struct SimPowerState {
  std::map<uint32_t, std::string> assertions;  // held, by ID, with their names
  std::map<ActivityToken, std::string> activities;  // held, with their reasons
  uint64_t declarations = 0;  // every declaration of user activity, new or renewed
  uint32_t nextAssertion = 1;
  ActivityToken nextActivity = 1;
};

class SimPower final : public Power {
 public:
  explicit SimPower(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  int32_t declareUserActivity(const std::string& name, UserActivityType type, uint32_t& assertionID) override;
  int32_t releaseAssertion(uint32_t assertionID) override;
  ActivityToken beginActivity(uint64_t options, const std::string& reason) override;
  void endActivity(ActivityToken token) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
