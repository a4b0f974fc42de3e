#include "Platform/Sim/SimWindowServer.hpp"

namespace vx {
namespace {

constexpr int32_t connectionNumber = 0x5a03;

unsigned bit(SimWindowServer::Function f) { return 1u << static_cast<unsigned>(f); }

nlohmann::json spaceEntry(const SimSpace& s) {
  return {{"type", s.type}, {"id64", s.id}, {"ManagedSpaceID", s.id}, {"uuid", s.uuid}};
}

}  // namespace

std::shared_ptr<SimWindowServer> SimWindowServer::make() {
  auto server = std::make_shared<SimWindowServer>();
  server->displays_ = {{"Main", {{1, "", 0}}}};
  server->active_ = 1;
  return server;
}

bool SimWindowServer::present(Function function) const { return (missing_ & bit(function)) == 0; }

std::optional<int32_t> SimWindowServer::mainConnection() {
  std::lock_guard lock(mutex_);
  if (!present(Function::mainConnection)) return std::nullopt;
  return connectionNumber;
}

std::optional<nlohmann::json> SimWindowServer::managedDisplaySpaces(int32_t connection) {
  std::lock_guard lock(mutex_);
  if (!present(Function::copySpaces)) return std::nullopt;
  if (connection != connectionNumber) return nlohmann::json();
  if (injected_) return *injected_;
  return dictionariesLocked();
}

std::optional<uint64_t> SimWindowServer::activeSpace(int32_t connection) {
  std::lock_guard lock(mutex_);
  if (!present(Function::activeSpace)) return std::nullopt;
  return connection == connectionNumber ? active_ : 0;
}

nlohmann::json SimWindowServer::dictionariesLocked() const {
  auto answer = nlohmann::json::array();
  for (const auto& display : displays_) {
    nlohmann::json entry = {{"Display Identifier", display.identifier}, {"Spaces", nlohmann::json::array()}};
    for (const auto& s : display.spaces) {
      entry["Spaces"].push_back(spaceEntry(s));
      if (s.id == active_) entry["Current Space"] = spaceEntry(s);
    }
    answer.push_back(std::move(entry));
  }
  return answer;
}

nlohmann::json SimWindowServer::modelDictionaries() const {
  std::lock_guard lock(mutex_);
  return dictionariesLocked();
}

void SimWindowServer::setDisplays(std::vector<SimDisplaySpaces> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

std::vector<SimDisplaySpaces> SimWindowServer::displays() const {
  std::lock_guard lock(mutex_);
  return displays_;
}

void SimWindowServer::setMainSpaces(std::vector<SimSpace> spaces) {
  std::lock_guard lock(mutex_);
  if (displays_.empty()) displays_.push_back({"Main", {}});
  displays_.front().spaces = std::move(spaces);
}

void SimWindowServer::setActiveSpace(uint64_t id) {
  std::lock_guard lock(mutex_);
  active_ = id;
}

uint64_t SimWindowServer::activeSpaceID() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void SimWindowServer::injectDisplaySpaces(std::optional<nlohmann::json> answer) {
  std::lock_guard lock(mutex_);
  injected_ = std::move(answer);
}

void SimWindowServer::setMissing(Function function, bool missing) {
  std::lock_guard lock(mutex_);
  if (missing) {
    missing_ |= bit(function);
  } else {
    missing_ &= ~bit(function);
  }
}

void SimWindowServer::setAllMissing(bool missing) {
  for (auto f : {Function::mainConnection, Function::copySpaces, Function::activeSpace}) setMissing(f, missing);
}

}  // namespace vx
