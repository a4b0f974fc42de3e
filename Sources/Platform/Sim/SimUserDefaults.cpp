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

#include "Platform/Sim/SimModel.hpp"

namespace vx {

std::string SimUserDefaults::standardDomain() { return store_ ? store_->standardDomain() : std::string(); }

nlohmann::json SimUserDefaults::domain(const std::string& name) {
  if (name == symbolicHotKeysDomain) {
    return model_->with([](SimState& s) {
      auto d = nlohmann::json::object();
      if (!s.desktops.symbolicHotKeys.is_null()) d["AppleSymbolicHotKeys"] = s.desktops.symbolicHotKeys;
      return d;
    });
  }
  return store_ ? store_->domain(name) : nlohmann::json::object();
}

bool SimUserDefaults::set(const std::string& name, const std::string& key, const nlohmann::json& value) {
  if (name == symbolicHotKeysDomain || !store_) return false;
  return store_->set(name, key, value);
}

std::optional<nlohmann::json> SimUserDefaults::value(const std::string& name, const std::string& key) {
  if (name == symbolicHotKeysDomain || !store_) return UserDefaults::value(name, key);
  return store_->value(name, key);
}

}  // namespace vx
