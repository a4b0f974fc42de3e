// A simulated Mac on manual time with its services in their slots, in-memory user defaults
// and the program log caught: the ground of the host's input and lock tests.
#pragma once

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "Platform/Services.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "Platform/Sim/SimUserDefaults.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vx {

class SimHostFixture : public ::testing::Test {
 protected:
  SimHostFixture() {
    PlatformServices base;
    base.userDefaults = defaults;
    services = mac->services(base);
    slots = installSlots(services);
    VXLog::setSink([this](const std::string& line) { logged.push_back(line); });
  }
  ~SimHostFixture() override { VXLog::setSink(nullptr); }

  std::vector<SimPostedEvent> posted() const {
    return mac->with([](SimState& s) { return s.input.posted; });
  }
  std::vector<PlatformEvent> postedEvents() const {
    std::vector<PlatformEvent> out;
    for (auto& p : posted()) out.push_back(p.event);
    return out;
  }
  void forgetPosted() {
    mac->with([](SimState& s) { s.input.posted.clear(); });
  }
  std::vector<std::string> loggedStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : logged) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  ManualTime time;
  std::shared_ptr<SimMac> mac = SimMac::make();
  std::shared_ptr<UserDefaults> defaults = userDefaultsInMemory("tidewater.host");
  PlatformServices services;
  ServiceSlots slots;
  std::vector<std::string> logged;
};

}  // namespace vx
