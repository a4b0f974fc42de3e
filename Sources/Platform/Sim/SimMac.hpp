// One simulated Mac: one model (Sim/SimModel.hpp) with one lock and one log, seen through
//  - facets: the platform services the host calls (Sim/SimX.*), made by services();
//  - the person at the Mac (person()): what someone sitting at it does;
//  - with(): a test's own look at the whole state, to arrange a scene, make the system fail
//    or read back structure; not logged, since nothing happened to the Mac.
// Make a fresh one per test. Any thread.
//
// A new service is a section (a struct in Sim/SimX.hpp, one member of SimState), a facet
// (a class in the same header over SimModel, Sim/SimX.cpp) and one line in services(); what
// it changes in other sections goes through a member of SimState, under the same lock, and
// each change is logged with its own SimLogKind.
#pragma once

#include "Platform/Services.hpp"
#include "Platform/Sim/SimModel.hpp"
#include "Platform/Sim/SimPerson.hpp"

#include <memory>
#include <utility>

namespace vx {

class SimMac final {
 public:
  using Installation = ServiceSlots;

  // A Mac as it comes: one display (1920x1080 points) with one desktop, nothing held,
  // an empty pasteboard and an empty log.
  static std::shared_ptr<SimMac> make();
  // A Mac with these physical monitors (at least one; the first is the main display).
  static std::shared_ptr<SimMac> make(const std::vector<SimMonitor>& monitors);

  // The environment with this Mac's facets over the services of `base`. Facets keep no
  // state of their own: every environment of one Mac sees the same Mac.
  PlatformServices services(PlatformServices base = {}) const;
  // Puts this Mac's facets into their process-wide slots, for code that reads a slot.
  [[nodiscard]] Installation install() const;

  SimPerson& person() { return person_; }

  template <class F>
  auto with(F&& fn) const {
    return model_->with(std::forward<F>(fn));
  }
  // A copy of the log as it stands.
  SimLog log() const;

  explicit SimMac(std::shared_ptr<SimModel> model) : model_(model), person_(std::move(model)) {}
  SimMac(const SimMac&) = delete;
  SimMac& operator=(const SimMac&) = delete;

 private:
  const std::shared_ptr<SimModel> model_;
  SimPerson person_;
};

}  // namespace vx
