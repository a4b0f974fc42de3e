// One simulated Mac: the Mac-only platform services as one small, deterministic model that
// tests drive through each part's control surface and read back from. Make a fresh one per
// test and install it; each service is a part of its own (Sim/SimX.*). A new part is a
// member made in make(), an accessor, and one put<Service>() in install().
#pragma once

#include "Platform/Service.hpp"
#include "Platform/Sim/SimHID.hpp"
#include "Platform/Sim/SimWindowServer.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace vx {

class SimMac final {
 public:
  // Holds this Mac's services in their platform slots; when it goes, the services that were
  // installed before come back. Move-only.
  class Installation final {
   public:
    Installation() = default;
    Installation(Installation&&) noexcept = default;
    Installation& operator=(Installation&& other) noexcept;
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    template <class S>
    void put(std::shared_ptr<S> service) {
      restore_.push_back([previous = PlatformService<S>::install(std::move(service))]() mutable {
        PlatformService<S>::install(std::move(previous));
      });
    }

   private:
    void restore();
    std::vector<std::function<void()>> restore_;
  };

  // A Mac as it comes: nothing pressed, one display with one desktop.
  static std::shared_ptr<SimMac> make();

  // Puts every service of this Mac into its platform slot.
  [[nodiscard]] Installation install() const;

  const std::shared_ptr<SimHID>& hid() const { return hid_; }
  const std::shared_ptr<SimWindowServer>& windowServer() const { return windowServer_; }

 private:
  std::shared_ptr<SimHID> hid_;
  std::shared_ptr<SimWindowServer> windowServer_;
};

}  // namespace vx
