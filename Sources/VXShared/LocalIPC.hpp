// The local channel's endpoint: one Unix-domain socket per receiving process in a folder of
// its own user, one message per connection, both ends checking the program at the other end
// by its identifier and developer team. Also the askpass password exchange, which uses the
// same sockets and checks but carries raw password bytes instead of a message.
//
// Every connection's whole exchange is bounded by one second, on both ends. A receiver
// serves its connections side by side on the queue "tidewater.ipc.receive", so that a peer
// that stalls ends only its own connection; handlers run on the main queue. A send talks to
// all its receivers at once on the queue "tidewater.ipc.send" and holds its caller for at
// most that one second in all.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/SecretBytes.hpp"
#include "Platform/Services.hpp"
#include "VXShared/LocalIPCMessage.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace vx {

// The password that the menu process holds for the one ssh child it launched, handed out
// once, and only to an askpass process whose parent is that child while it runs. Any thread.
class AskpassTicket final {
 public:
  // Starts the child and returns its process id; throws when it cannot.
  using Launch = std::function<int32_t()>;

  explicit AskpassTicket(std::shared_ptr<ExecutableIdentity> processes) : processes_(std::move(processes)) {}
  AskpassTicket(const AskpassTicket&) = delete;
  AskpassTicket& operator=(const AskpassTicket&) = delete;

  // Launches while holding the lock, so that an askpass started at once by the child waits
  // until both child and secret are in place. A throwing launch leaves the ticket as it was.
  void arm(SecretBytes secret, const Launch& launch);
  // The secret, once, when `parent` is the armed child and it still runs.
  std::optional<SecretBytes> take(int32_t parent);
  // The secret not yet handed out; empties the ticket.
  std::optional<SecretBytes> withdraw();
  void clear();

 private:
  const std::shared_ptr<ExecutableIdentity> processes_;
  std::mutex lock_;
  std::optional<int32_t> child_;
  std::optional<SecretBytes> secret_;
};

class LocalIPC final : public std::enable_shared_from_this<LocalIPC> {
 public:
  using Handler = std::function<void(const LocalMessage&)>;

  // This process's endpoint, with the role and team of its own program and the folder of its
  // effective user, over the local sockets and executable identity of `services`. A program
  // makes one at start-up and hands it to what uses it: its socket file is named after role
  // and process, so a second endpoint in one process would take the first one's place.
  static std::shared_ptr<LocalIPC> make(const PlatformServices& services);
  // An endpoint of the given role, folder and team, for tests that play several processes.
  static std::shared_ptr<LocalIPC> makeForTest(std::optional<LocalRole> role, std::string directory,
                                               std::optional<std::string> team, const PlatformServices& services);

  std::optional<LocalRole> role() const { return role_; }
  const std::string& directory() const { return directory_; }
  AskpassTicket& recoveryTicket() { return recoveryTicket_; }

  // Registers the handler of a channel that this process's role receives and opens the
  // listener on the first call that gets that far. Main queue.
  void observe(LocalChannel channel, Handler handler);
  // Delivers to every running process of the receiving role, or only to `toPID`; true when
  // at least one acknowledged. Messages that carry keys or passwords need a `toPID`. Any
  // thread but the channel's own queues; blocks for at most about one second.
  bool send(const LocalMessage& message, std::optional<int32_t> toPID = std::nullopt);
  // The askpass side: asks the menu process for the password; nothing on any refusal. Any
  // thread but the channel's own queues; blocks for at most about one second.
  std::optional<SecretBytes> requestPassword(int32_t menuPID);

  bool hasListenerForTest() const { return listener_ != nullptr; }
  // The socket file this process listens on; empty without a role.
  std::string listenerPathForTest() const;

  LocalIPC(std::optional<LocalRole> role, std::string directory, std::optional<std::string> team,
           const PlatformServices& services);
  ~LocalIPC();
  LocalIPC(const LocalIPC&) = delete;
  LocalIPC& operator=(const LocalIPC&) = delete;

 private:
  struct Verified {
    LocalRole role;
    int32_t pid;
    PeerProcess process;  // compared between two checks of one connection
  };
  struct Incoming;
  struct Outgoing;
  struct PasswordRequest;

  bool safeDirectory() const;
  std::optional<Verified> verified(LocalConnection& connection, std::span<const LocalRole> allowed) const;
  std::string socketPath(LocalRole role, int32_t pid) const;
  void removeListenerFile() const;

  // The receiving side, on `receiver_`.
  void accept(LocalConnectionRef connection);
  void advance(const std::shared_ptr<Incoming>& exchange);
  void answer(Incoming& exchange);
  void answerAskpass(Incoming& exchange);
  void finish(const std::shared_ptr<Incoming>& exchange);
  void deliver(const LocalMessage& message);

  // The sending sides, on `sender_`.
  void advance(const std::shared_ptr<Outgoing>& exchange);
  void advance(const std::shared_ptr<PasswordRequest>& exchange);

  const std::shared_ptr<LocalSockets> sockets_;
  const std::shared_ptr<ExecutableIdentity> identity_;
  const std::optional<LocalRole> role_;
  const std::string directory_;
  const int32_t pid_;
  const uint32_t uid_;
  const std::optional<std::string> team_;
  const QueueRef receiver_;
  const QueueRef sender_;
  LocalListenerRef listener_;
  std::map<LocalChannel, Handler> handlers_;
  std::set<std::shared_ptr<Incoming>> incoming_;  // on receiver_
  AskpassTicket recoveryTicket_;
};

}  // namespace vx
