#include "Platform/Sim/SimPower.hpp"

#include "Platform/Sim/SimModel.hpp"

namespace vx {
namespace {
// The power manager's answer for an assertion it does not hold.
constexpr int32_t notFound = static_cast<int32_t>(0xE00002F0);
}  // namespace

int32_t SimPower::declareUserActivity(const std::string& name, UserActivityType, uint32_t& assertionID) {
  return model_->with([&](SimState& s) {
    auto& power = s.power;
    ++power.declarations;
    if (assertionID != 0 && power.assertions.contains(assertionID)) {
      s.log.add(SimActor::host, SimLogKind::userActivityDeclared,
                "user activity \"" + name + "\" renewed on assertion " + std::to_string(assertionID));
      return 0;
    }
    assertionID = power.nextAssertion++;
    power.assertions[assertionID] = name;
    s.log.add(SimActor::host, SimLogKind::userActivityDeclared,
              "user activity \"" + name + "\" declared as assertion " + std::to_string(assertionID));
    return 0;
  });
}

int32_t SimPower::releaseAssertion(uint32_t assertionID) {
  return model_->with([&](SimState& s) {
    if (s.power.assertions.erase(assertionID) == 0) return notFound;
    s.log.add(SimActor::host, SimLogKind::assertionReleased, "assertion " + std::to_string(assertionID) + " released");
    return 0;
  });
}

ActivityToken SimPower::beginActivity(uint64_t, const std::string& reason) {
  return model_->with([&](SimState& s) {
    ActivityToken token = s.power.nextActivity++;
    s.power.activities[token] = reason;
    s.log.add(SimActor::host, SimLogKind::activityBegun, "activity " + std::to_string(token) + " \"" + reason + "\" begun");
    return token;
  });
}

void SimPower::endActivity(ActivityToken token) {
  model_->with([&](SimState& s) {
    if (s.power.activities.erase(token) == 0) return;
    s.log.add(SimActor::host, SimLogKind::activityEnded, "activity " + std::to_string(token) + " ended");
  });
}

}  // namespace vx
