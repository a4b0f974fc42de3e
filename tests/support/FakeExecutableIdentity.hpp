// Program identities for tests that play several local-channel processes in one. A socket
// whose peer is bound to a file "<role>.<pid>" is that role's process; the peer of an
// accepted socket is whatever `connecting` says.
#pragma once

#include "Platform/ExecutableIdentity.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

  std::optional<PeerProcess> peer(int socket) override {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    std::lock_guard lock(mutex);
    ++peerLookups;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        length > sizeof(sa_family_t) && address.sun_path[0] != '\0') {
      std::string name(address.sun_path);
      name = name.substr(name.rfind('/') + 1);
      const size_t dot = name.find('.');
      return PeerProcess{static_cast<uint32_t>(geteuid()), std::stoi(name.substr(dot + 1)), 1,
                         ProgramIdentity{"tidewater." + name.substr(0, dot), kTeam}};
    }
    PeerProcess result = connecting;
    if (changesBetweenLooks) result.instance += peerLookups;
    return result;
  }

  std::mutex mutex;
  std::map<std::string, std::vector<int32_t>> processes;
  std::map<int32_t, int32_t> parents;
  std::set<int32_t> running;
  PeerProcess connecting;
  bool changesBetweenLooks = false;
  int peerLookups = 0;
};

}  // namespace vx::test
