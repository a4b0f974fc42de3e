// The local channel's endpoint: one Unix-domain socket per receiving process in a folder of
// its own user, one message per connection, both ends checking the program at the other end
// by its identifier and developer team. Also the askpass password exchange, which uses the
// same sockets and checks but carries raw password bytes instead of a message.
//
// `send` and `requestPassword` block their caller (each step is bounded by 1-second socket
// time-outs). Incoming connections are served one at a time on the queue
// "tidewater.ipc.receive"; handlers run on the main queue, and `observe` is called there.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/ExecutableIdentity.hpp"
#include "Foundation/Bytes.hpp"
#include "VXShared/LocalIPCMessage.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx {

// The password that the menu process holds for the one ssh child it launched, handed out
// once, and only to an askpass process whose parent is that child while it runs. Any thread.
class AskpassTicket final {
 public:
  // Starts the child and returns its process id; throws when it cannot.
  using Launch = std::function<int32_t()>;

  AskpassTicket() = default;
  ~AskpassTicket();
  AskpassTicket(const AskpassTicket&) = delete;
  AskpassTicket& operator=(const AskpassTicket&) = delete;

  // Launches while holding the lock, so that an askpass started at once by the child waits
  // until both child and secret are in place. A throwing launch leaves the ticket as it was.
  void arm(Bytes secret, const Launch& launch);
  // The secret, once, when `parent` is the armed child and it still runs.
  std::optional<Bytes> take(int32_t parent);
  // The secret not yet handed out; empties the ticket.
  std::optional<Bytes> withdraw();
  void clear();

 private:
  void dropSecret();

  std::mutex lock_;
  std::optional<int32_t> child_;
  std::optional<Bytes> secret_;
};

class LocalIPC final : public std::enable_shared_from_this<LocalIPC> {
 public:
  using Handler = std::function<void(const LocalMessage&)>;

  // This process's endpoint, made on first use with the role and team of its own program.
  static const std::shared_ptr<LocalIPC>& shared();
  // An endpoint that acts as the given process in the given folder, for tests that play
  // both ends in one process.
  static std::shared_ptr<LocalIPC> makeForTest(std::optional<LocalRole> role, std::string directory, int32_t pid,
                                               std::optional<std::string> team);

  std::optional<LocalRole> role() const { return role_; }
  const std::string& directory() const { return directory_; }
  AskpassTicket& recoveryTicket() { return recoveryTicket_; }

  // Registers the handler of a channel that this process's role receives and opens the
  // listener on the first call that gets that far. Main queue.
  void observe(LocalChannel channel, Handler handler);
  // Delivers to every running process of the receiving role, or only to `toPID`; true when
  // at least one acknowledged. Messages that carry keys or passwords need a `toPID`.
  bool send(const LocalMessage& message, std::optional<int32_t> toPID = std::nullopt);
  // The askpass side: asks the menu process for the password; nothing on any refusal.
  std::optional<Bytes> requestPassword(int32_t menuPID);

  bool hasListenerForTest() const { return listener_ != nullptr; }
  // The socket file this process listens on; empty without a role.
  std::string listenerPathForTest() const;

  explicit LocalIPC(std::optional<LocalRole> role, std::string directory, int32_t pid, std::optional<std::string> team);
  ~LocalIPC();
  LocalIPC(const LocalIPC&) = delete;
  LocalIPC& operator=(const LocalIPC&) = delete;

 private:
  struct Verified {
    LocalRole role;
    int32_t pid;
    PeerProcess process;  // compared between two checks of one connection
  };

  bool safeDirectory() const;
  void receive(int socket, LocalRole role);
  void answerAskpass(int socket, const Bytes& input, const Bytes& nonce, const Verified& first);
  std::optional<Verified> verified(int socket, const std::vector<LocalRole>& allowed) const;
  static bool writeAll(ByteSpan bytes, int socket);
  void removeListenerFile() const;
  std::string socketPath(LocalRole role, int32_t pid) const;
  void acceptOne(int listening);

  const std::optional<LocalRole> role_;
  const std::string directory_;
  const int32_t pid_;
  const std::optional<std::string> team_;
  const QueueRef receiver_;
  ReadSourceRef listener_;
  std::map<LocalChannel, Handler> handlers_;
  AskpassTicket recoveryTicket_;
};

}  // namespace vx
