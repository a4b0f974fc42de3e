// The simulated Mac's global key monitors: the section with the monitors the host added,
// fed by the person's key presses (the keys other applications receive), and the
// GlobalKeyMonitor facet that adds them.
#pragma once

#include "Platform/KeyMonitor.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace vx {

class SimModel;

struct SimKeyMonitorsState {
  // Deliveries hold a handler weakly, so that one removed meanwhile is not called.
  std::map<uint64_t, std::shared_ptr<std::function<void(const KeyDownEvent&)>>> monitors;
  uint64_t nextMonitor = 1;
};

class SimKeyMonitor final : public GlobalKeyMonitor {
 public:
  explicit SimKeyMonitor(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  ObservationRef addKeyDownMonitor(std::function<void(const KeyDownEvent&)> handler) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
