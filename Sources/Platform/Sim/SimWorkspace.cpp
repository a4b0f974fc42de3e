/*
 * Answers workspace queries and application calls from the shared model's state, which is read and
 * changed only inside with(). Registering a desktop observer files its handler in the model under
 * a fresh number and returns an observation holding that number and a weak pointer to the model.
 * Removing or destroying the observation takes the handler out again.
 */
#include "Platform/Sim/SimWorkspace.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Sim/SimModel.hpp"

namespace vx {
namespace {

class SimDesktopObservation final : public Observation {
 public:
  SimDesktopObservation(std::weak_ptr<SimModel> model, uint64_t id) : model_(std::move(model)), id_(id) {}
  ~SimDesktopObservation() override { remove(); }
  void remove() override {
    auto model = model_.lock();
    // Clearing the pointer makes removal happen once: a later call, the destructor's included,
    // finds no model and returns.
    model_.reset();
    if (!model) return;
    // The handler may hold what holds this observation: it goes once the lock is released.
    model->with([&](SimState& s) {
      auto it = s.workspace.desktopObservers.find(id_);
      if (it == s.workspace.desktopObservers.end()) return;
      // The handler moves into the closure before the erase, so erasing destroys only an empty
      // pointer while the lock is held.
      s.afterUnlock([dropped = std::move(it->second)] {});
      s.workspace.desktopObservers.erase(it);
    });
  }

 private:
  std::weak_ptr<SimModel> model_;
  const uint64_t id_;
};

}  // namespace

std::optional<std::string> SimWorkspace::localizedComputerName() {
  return model_->with([](SimState& s) { return s.workspace.computerName; });
}

bool SimWorkspace::reduceMotion() {
  return model_->with([](SimState& s) { return s.workspace.reduceMotion; });
}

std::string SimWorkspace::operatingSystemVersionString() {
  return model_->with([](SimState& s) { return s.workspace.versionString; });
}

ObservationRef SimWorkspace::observeActiveDesktopChanges(std::function<void()> handler) {
  const uint64_t id = model_->with([&](SimState& s) {
    const uint64_t id = s.workspace.nextObserver++;
    s.workspace.desktopObservers.emplace(id, std::make_shared<std::function<void()>>(std::move(handler)));
    return id;
  });
  return std::make_shared<SimDesktopObservation>(model_, id);
}

void SimApplicationObject::setAccessoryPolicy() {
  model_->with([](SimState& s) {
    s.workspace.accessoryPolicy = true;
    s.log.add(SimActor::host, SimLogKind::accessoryPolicySet, "runs as an accessory application");
  });
}

void SimApplicationObject::run(std::function<void()> didFinishLaunching) {
  // Queued, not called directly, so that it runs on the main queue once the loop below serves it.
  DispatchQueue::main()->async(std::move(didFinishLaunching));
  Dispatch::runMain();
}

}  // namespace vx
