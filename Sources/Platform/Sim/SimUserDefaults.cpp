#include "Platform/Sim/SimUserDefaults.hpp"

#include <map>
#include <mutex>

namespace vx {

namespace {

class UserDefaultsMemory final : public UserDefaults {
 public:
  explicit UserDefaultsMemory(std::string standardDomain) : standard_(std::move(standardDomain)) {}

  std::string standardDomain() override { return standard_; }

  nlohmann::json domain(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = domains_.find(name);
    return it == domains_.end() ? nlohmann::json::object() : it->second;
  }

  bool set(const std::string& name, const std::string& key, const nlohmann::json& value) override {
    std::lock_guard lock(mutex_);
    auto& d = domains_.try_emplace(name, nlohmann::json::object()).first->second;
    if (value.is_null())
      d.erase(key);
    else
      d[key] = value;
    return true;
  }

 private:
  const std::string standard_;
  std::mutex mutex_;
  std::map<std::string, nlohmann::json> domains_;
};

}  // namespace

std::shared_ptr<UserDefaults> userDefaultsInMemory(std::string standardDomain) {
  return std::make_shared<UserDefaultsMemory>(std::move(standardDomain));
}

}  // namespace vx
