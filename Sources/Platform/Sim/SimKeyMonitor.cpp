#include "Platform/Sim/SimKeyMonitor.hpp"

#include "Platform/Sim/SimModel.hpp"

namespace vx {
namespace {

class SimMonitorObservation final : public Observation {
 public:
  SimMonitorObservation(std::weak_ptr<SimModel> model, uint64_t id) : model_(std::move(model)), id_(id) {}
  ~SimMonitorObservation() override { remove(); }
  void remove() override {
    auto model = model_.lock();
    model_.reset();
    if (!model) return;
    model->with([&](SimState& s) {
      auto it = s.keyMonitors.monitors.find(id_);
      if (it == s.keyMonitors.monitors.end()) return;
      s.afterUnlock([dropped = std::move(it->second)] {});
      s.keyMonitors.monitors.erase(it);
      s.log.add(SimActor::host, SimLogKind::keyMonitorRemoved, "key monitor " + std::to_string(id_) + " removed");
    });
  }

 private:
  std::weak_ptr<SimModel> model_;
  const uint64_t id_;
};

}  // namespace

ObservationRef SimKeyMonitor::addKeyDownMonitor(std::function<void(const KeyDownEvent&)> handler) {
  const uint64_t id = model_->with([&](SimState& s) {
    const uint64_t id = s.keyMonitors.nextMonitor++;
    s.keyMonitors.monitors.emplace(id, std::make_shared<std::function<void(const KeyDownEvent&)>>(std::move(handler)));
    s.log.add(SimActor::host, SimLogKind::keyMonitorAdded, "key monitor " + std::to_string(id) + " added");
    return id;
  });
  return std::make_shared<SimMonitorObservation>(model_, id);
}

}  // namespace vx
