// One simulated Mac: the Mac-only platform services as one small, deterministic model that
// tests drive through each part's control surface and read back from. Make a fresh one per
// test and install it; each service is a part of its own (Sim/SimX.*). A new part is a
// member made in make(), an accessor, and one put<Service>() in install().
#pragma once

#include "Platform/Services.hpp"
#include "Platform/Sim/SimHID.hpp"
#include "Platform/Sim/SimPasteboard.hpp"
#include "Platform/Sim/SimWindowServer.hpp"

#include <memory>

namespace vx {

class SimMac final {
 public:
  using Installation = ServiceSlots;

  // A Mac as it comes: nothing pressed, one display with one desktop.
  static std::shared_ptr<SimMac> make();

  // The environment with this Mac's services over those of `base`.
  PlatformServices services(PlatformServices base = {}) const;
  // Puts every service of this Mac into its platform slot.
  [[nodiscard]] Installation install() const;

  const std::shared_ptr<SimHID>& hid() const { return hid_; }
  const std::shared_ptr<SimWindowServer>& windowServer() const { return windowServer_; }
  const std::shared_ptr<SimPasteboard>& pasteboard() const { return pasteboard_; }

 private:
  std::shared_ptr<SimHID> hid_;
  std::shared_ptr<SimWindowServer> windowServer_;
  std::shared_ptr<SimPasteboard> pasteboard_;
};

}  // namespace vx
