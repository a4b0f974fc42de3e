// Local sockets of several processes of one user, in memory, for tests that play those
// processes in one (on manual time or real). Each process has a view of its own,
// process(pid), which connects and listens as that process.
//
// Connections keep the kernel's rules that the local channel relies on: bytes in order,
// within a capacity per direction; the end after the writer's half-close or close; failure
// for a writer whose reader has gone; the peer named anew on every look; and a read that
// fails on bytes another process wrote. Events reach each end on its queue, as the real
// ones do. Any thread; no callback runs under the fake's lock.
#pragma once

#include "Platform/LocalSockets.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vx::test {

class FakeLocalSockets final : public std::enable_shared_from_this<FakeLocalSockets> {
 public:
  static constexpr uint32_t kUser = 501;
  static constexpr size_t kDefaultCapacity = 256 * 1024;

  struct Folder {
    uint32_t owner = kUser;
    uint32_t mode = 0700;
    bool link = false;  // a symbolic link to a folder
  };

  static std::shared_ptr<FakeLocalSockets> make();

  // The service as process `pid` sees it.
  std::shared_ptr<LocalSockets> process(int32_t pid);

  // What peers see of a process; until set, user kUser, instance 1 and no identity.
  void setProcess(int32_t pid, PeerProcess seen);
  // Every look at the process names another instance, as if it were replaced meanwhile.
  void setChangesBetweenLooks(int32_t pid, bool changes);
  // The process has ended: no peer look names it and processGone says so.
  void endProcess(int32_t pid);

  void setFolder(const std::string& path, Folder folder);
  bool folderExists(const std::string& path) const;
  bool fileExists(const std::string& path) const;
  // A socket file that nobody listens behind, as a killed process leaves it.
  void leaveSocketFile(const std::string& path);
  // A second name for the file at `existing`, as a hard link gives it.
  void linkFile(const std::string& existing, const std::string& path);
  // Bytes per direction that a connection made from now on holds unread.
  void setCapacity(size_t bytes);

  // From now on the bytes written on this end count as another process's (one that
  // inherited the socket or was handed it).
  static void writeAs(const LocalConnectionRef& end, int32_t pid);
  // Bytes written on this end and not yet read by the other.
  static size_t unreadFrom(const LocalConnectionRef& end);

  int connects() const;
  int peerLooks() const;

  struct State;
  explicit FakeLocalSockets(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vx::test
