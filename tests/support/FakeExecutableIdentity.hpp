// Program identities for tests that play several local-channel processes in one: the
// processes of each identifier, their parents and which children run, as the test sets them.
#pragma once

#include "Platform/ExecutableIdentity.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vx::test {

class FakeExecutableIdentity final : public ExecutableIdentity {
 public:
  static constexpr const char* kTeam = "TWDEVTEAM1";

  std::optional<ProgramIdentity> own() override { return ProgramIdentity{"tidewater.tests", kTeam}; }
  std::optional<ProgramIdentity> ofExecutable(const std::string&) override { return std::nullopt; }
  std::optional<ProgramIdentity> ofProcess(int32_t) override { return std::nullopt; }

  std::vector<int32_t> processesWithIdentifier(const std::string& identifier) override {
    std::lock_guard lock(mutex);
    ++lookups;
    auto it = processes.find(identifier);
    return it == processes.end() ? std::vector<int32_t>{} : it->second;
  }
  std::optional<int32_t> parentOf(int32_t pid) override {
    std::lock_guard lock(mutex);
    auto it = parents.find(pid);
    return it == parents.end() ? std::nullopt : std::optional(it->second);
  }
  bool childRunning(int32_t pid) override {
    std::lock_guard lock(mutex);
    return running.count(pid) != 0;
  }

  // Tests change the fake while receivers read it on their queue.
  template <class F>
  void change(F&& f) {
    std::lock_guard lock(mutex);
    f(*this);
  }

  std::mutex mutex;
  std::map<std::string, std::vector<int32_t>> processes;
  std::map<int32_t, int32_t> parents;
  std::set<int32_t> running;
  int lookups = 0;
};

}  // namespace vx::test
