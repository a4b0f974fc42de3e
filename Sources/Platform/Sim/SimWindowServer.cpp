#include "Platform/Sim/SimWindowServer.hpp"

#include "Platform/Sim/SimModel.hpp"

namespace vx {
namespace {

using Function = SimWindowServerState::Function;

nlohmann::json spaceEntry(const SimSpace& s) {
  return {{"type", s.type}, {"id64", s.id}, {"ManagedSpaceID", s.id}, {"uuid", s.uuid}};
}

}  // namespace

nlohmann::json SimWindowServer::dictionaries(const SimState& mac) {
  auto answer = nlohmann::json::array();
  for (DisplayID id : mac.displays.ordered()) {
    nlohmann::json entry = {{"Display Identifier", mac.displays.find(id)->uuid}, {"Spaces", nlohmann::json::array()}};
    if (const auto* desktops = mac.desktops.of(id)) {
      for (const auto& s : desktops->spaces) {
        entry["Spaces"].push_back(spaceEntry(s));
        if (s.id == desktops->current) entry["Current Space"] = spaceEntry(s);
      }
    }
    answer.push_back(std::move(entry));
  }
  return answer;
}

std::optional<int32_t> SimWindowServer::mainConnection() {
  return model_->with([](SimState& s) -> std::optional<int32_t> {
    if (!s.windowServer.has(Function::mainConnection)) return std::nullopt;
    return SimWindowServerState::connection;
  });
}

std::optional<nlohmann::json> SimWindowServer::managedDisplaySpaces(int32_t connection) {
  return model_->with([&](SimState& s) -> std::optional<nlohmann::json> {
    if (!s.windowServer.has(Function::copySpaces)) return std::nullopt;
    if (connection != SimWindowServerState::connection) return nlohmann::json();
    if (s.windowServer.injected) return *s.windowServer.injected;
    return dictionaries(s);
  });
}

std::optional<uint64_t> SimWindowServer::activeSpace(int32_t connection) {
  return model_->with([&](SimState& s) -> std::optional<uint64_t> {
    if (!s.windowServer.has(Function::activeSpace)) return std::nullopt;
    return connection == SimWindowServerState::connection ? s.desktops.active() : 0;
  });
}

}  // namespace vx
