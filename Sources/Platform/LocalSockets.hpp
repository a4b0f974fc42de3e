// Local stream sockets between the processes of one user, as the local channel relies on
// them: a private folder, listening sockets named by path, connections that never block
// their caller and tell their owner on a queue when they may move more bytes, the kernel's
// view of the process at the other end, and whether a process still exists.
//
// A connection trusts bytes only from the process that made it: a read fails when the
// bytes were written by any other process (one that inherited or was handed the socket),
// so that the process a peer check names is the one that speaks.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/ExecutableIdentity.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vx {

// The process at the other end of a connected local socket, as the kernel names it.
// `instance` tells this process apart from any later one with the same pid, so that two
// looks at one connection can be shown to name the same process.
struct PeerProcess {
  uint32_t uid = 0;
  int32_t pid = 0;
  uint64_t instance = 0;
  // Absent when the executable carries no identity, or when the process runs code that is
  // neither its own executable's nor the system's (an injected or loaded library, code
  // written into memory): such a process is not the program it was built as.
  std::optional<ProgramIdentity> identity;
  bool operator==(const PeerProcess&) const = default;
};

// What one read or write did: moved `count` bytes (at least one), found nothing to move
// now, found the end of the peer's writing (reads only), or failed for good.
enum class LocalIOStatus { moved, waiting, ended, failed };
struct LocalIO {
  LocalIOStatus status = LocalIOStatus::failed;
  size_t count = 0;
};

// One connected socket. Calls never wait. Owned by one queue at a time: the one given to
// start(), or the caller's before it.
class LocalConnection {
 public:
  virtual ~LocalConnection() = default;  // closes
  // `onEvent` runs on `queue` once soon after, and again whenever the connection may read
  // or write more than before, or has failed. It may come when nothing changed.
  virtual void start(QueueRef queue, std::function<void()> onEvent) = 0;
  virtual LocalIO read(std::span<uint8_t> into) = 0;
  virtual LocalIO write(ByteSpan bytes) = 0;
  // Ends this side's writing; the peer reads the end once it has read the rest.
  virtual void shutdownWrite() = 0;
  // Looked up anew on every call; absent when the kernel cannot name the peer or it has
  // gone while being looked at.
  virtual std::optional<PeerProcess> peer() = 0;
  // Closes at once; no event runs afterwards. Later calls fail.
  virtual void close() = 0;
};
using LocalConnectionRef = std::shared_ptr<LocalConnection>;

class LocalListener {
 public:
  virtual ~LocalListener() = default;  // cancels
  // Calls `onConnection` on `queue` with each connection accepted from now on.
  virtual void start(QueueRef queue, std::function<void(LocalConnectionRef)> onConnection) = 0;
  // Stops accepting and closes the socket. The socket file stays where it is.
  virtual void cancel() = 0;
};
using LocalListenerRef = std::shared_ptr<LocalListener>;

struct LocalConnectOutcome {
  LocalConnectionRef connection;  // absent when not connected
  bool refused = false;           // a socket file with nobody listening behind it
};

class LocalSockets {
 public:
  // Longest path a socket file may have: the address holds 104 bytes with the NUL.
  static constexpr size_t kMaxPath = 103;

  virtual ~LocalSockets() = default;
  virtual uint32_t effectiveUser() = 0;
  virtual int32_t ownProcess() = 0;
  // Creates the folder with mode 0700 when nothing is there. True only when the path is then
  // a folder itself (not a link to one), owned by this effective user, with no permission
  // for group or others. Never changes what was there.
  virtual bool privateFolder(const std::string& path) = 0;
  // A socket bound at `path` and listening; absent when the path is longer than kMaxPath,
  // something is in the way, or the kernel refuses.
  virtual LocalListenerRef listen(const std::string& path, int backlog) = 0;
  // Connects without waiting: a listener whose backlog is full counts as unavailable.
  virtual LocalConnectOutcome connect(const std::string& path) = 0;
  virtual void removeFile(const std::string& path) = 0;
  // True only when the kernel says no process has this id.
  virtual bool processGone(int32_t pid) = 0;
};

}  // namespace vx
