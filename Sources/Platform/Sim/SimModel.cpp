#include "Platform/Sim/SimModel.hpp"

#include <cstdio>
#include <cstdlib>

namespace vx {

std::shared_ptr<SimModel> SimModel::make() { return make({SimMonitor{{1920, 1080}, "Built-in Display", std::nullopt}}); }

std::shared_ptr<SimModel> SimModel::make(const std::vector<SimMonitor>& monitors) {
  auto model = std::make_shared<SimModel>();
  // Set up as it comes, not as something that happened to it: the log starts empty.
  SimState& s = model->state_;
  for (const auto& monitor : monitors) {
    const SimDisplay& display = s.displays.add(monitor);
    s.desktops.add(display.id);
  }
  return model;
}

SimModel::Hold::Hold(SimModel& model, std::vector<std::function<void()>>& later) : model_(model), later_(later) {
  if (model_.holder_.load() == std::this_thread::get_id()) {
    std::fprintf(stderr, "the simulated Mac was entered again under its own lock\n");
    std::abort();
  }
  model_.mutex_.lock();
  model_.holder_.store(std::this_thread::get_id());
}

SimModel::Hold::~Hold() {
  later_.swap(model_.state_.deferred);
  model_.holder_.store(std::thread::id());
  model_.mutex_.unlock();
}

void SimModel::runLater(std::vector<std::function<void()>>& later) {
  for (auto& work : later) work();
}

}  // namespace vx
