// User defaults kept in memory only, starting empty: the simulated Mac's, and for tests; and
// the simulated Mac's facet over a store of user defaults, which answers the system's own
// preferences that the Mac keeps in its model.
#pragma once

#include "Platform/UserDefaults.hpp"

#include <memory>
#include <string>

namespace vx {

class SimModel;

std::shared_ptr<UserDefaults> userDefaultsInMemory(std::string standardDomain);

// "com.apple.symbolichotkeys" is the desktops section's shortcuts, read only; every other
// domain is the store beneath (none: empty, and writes refused).
class SimUserDefaults final : public UserDefaults {
 public:
  static constexpr const char* symbolicHotKeysDomain = "com.apple.symbolichotkeys";

  SimUserDefaults(std::shared_ptr<SimModel> model, std::shared_ptr<UserDefaults> store)
      : model_(std::move(model)), store_(std::move(store)) {}

  std::string standardDomain() override;
  nlohmann::json domain(const std::string& domain) override;
  bool set(const std::string& domain, const std::string& key, const nlohmann::json& value) override;
  std::optional<nlohmann::json> value(const std::string& domain, const std::string& key) override;

 private:
  const std::shared_ptr<SimModel> model_;
  const std::shared_ptr<UserDefaults> store_;
};

}  // namespace vx
