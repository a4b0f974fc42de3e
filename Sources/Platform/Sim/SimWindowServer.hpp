// The simulated Mac's window server as the host reads its desktops: the WindowServer facet
// over the displays and desktops sections, and a section of its own with what a test makes
// it do wrong (missing private functions, an answer of any shape).
#pragma once

#include "Platform/WindowServer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace vx {

class SimModel;
struct SimState;

struct SimWindowServerState {
  enum class Function { mainConnection, copySpaces, activeSpace };

  static constexpr int32_t connection = 0x5a03;  // this process's main connection
  std::set<Function> missing;
  // While set, managedDisplaySpaces answers exactly this (json null: no answer) in place of
  // what the model gives.
  std::optional<nlohmann::json> injected;

  bool has(Function f) const { return !missing.contains(f); }
};

class SimWindowServer final : public WindowServer {
 public:
  explicit SimWindowServer(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  std::optional<int32_t> mainConnection() override;
  // A connection other than this process's main one gets null.
  std::optional<nlohmann::json> managedDisplaySpaces(int32_t connection) override;
  std::optional<uint64_t> activeSpace(int32_t connection) override;

  // The display dictionaries the model gives, main display first, with the "Current Space"
  // of each.
  static nlohmann::json dictionaries(const SimState& mac);

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
