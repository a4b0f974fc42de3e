// The simulated Mac's window server: the desktops of each display and the active one, and
// the display dictionaries they are read through. A test may replace the dictionaries with
// any answer, however odd, and make the private functions missing. Any thread.
#pragma once

#include "Platform/WindowServer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx {

struct SimSpace {
  uint64_t id = 0;
  std::string uuid;  // empty: the entry carries an empty "uuid", as the first desktop does
  int64_t type = 0;  // 0 a user desktop; others are full-screen and system spaces
  bool operator==(const SimSpace&) const = default;
};

struct SimDisplaySpaces {
  std::string identifier;
  std::vector<SimSpace> spaces;
  bool operator==(const SimDisplaySpaces&) const = default;
};

class SimWindowServer final : public WindowServer {
 public:
  enum class Function { mainConnection, copySpaces, activeSpace };

  // One display, "Main", with one desktop (identifier 1, empty uuid) that is active.
  static std::shared_ptr<SimWindowServer> make();

  std::optional<int32_t> mainConnection() override;
  // A connection other than this process's main one gets null.
  std::optional<nlohmann::json> managedDisplaySpaces(int32_t connection) override;
  std::optional<uint64_t> activeSpace(int32_t connection) override;

  // The model. The first display is the main one.
  void setDisplays(std::vector<SimDisplaySpaces> displays);
  std::vector<SimDisplaySpaces> displays() const;
  // Shorthand: the main display's desktops, the other displays untouched.
  void setMainSpaces(std::vector<SimSpace> spaces);
  void setActiveSpace(uint64_t id);
  uint64_t activeSpaceID() const;

  // From now on managedDisplaySpaces answers exactly this (json null: no answer) in place of
  // what the model gives; nullopt brings the model back.
  void injectDisplaySpaces(std::optional<nlohmann::json> answer);
  void setMissing(Function function, bool missing = true);
  void setAllMissing(bool missing = true);

  // The dictionaries the model gives, as managedDisplaySpaces answers without an injection.
  nlohmann::json modelDictionaries() const;

 private:
  bool present(Function function) const;
  nlohmann::json dictionariesLocked() const;

  mutable std::mutex mutex_;
  std::vector<SimDisplaySpaces> displays_;
  uint64_t active_ = 0;
  std::optional<nlohmann::json> injected_;
  unsigned missing_ = 0;  // bit per Function
};

}  // namespace vx
