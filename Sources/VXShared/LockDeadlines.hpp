// The host's pending screen locks: at most one deadline per key (a lock owner), 1.5 s after
// a disconnect the viewer asked for or 6.5 s after a lost connection, cancellable until it
// fires. One queue only (the host controller's main queue); no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace vx {

class LockDeadlines final : public std::enable_shared_from_this<LockDeadlines> {
 public:
  using Action = std::function<void()>;
  // Runs the action once after the delay in seconds, on the queue the caller uses.
  using Scheduler = std::function<void(double seconds, Action action)>;

  static constexpr double explicitDelay = 1.5;
  static constexpr double lostDelay = 6.5;

  static std::shared_ptr<LockDeadlines> make(Scheduler after);

  // False, changing nothing, when a deadline is already pending for the key.
  bool schedule(const std::string& key, bool isExplicit, Action action);
  // True when a pending deadline was forgotten. Its timer still fires, and does nothing.
  bool cancel(const std::string& key);

  explicit LockDeadlines(Scheduler after);
  LockDeadlines(const LockDeadlines&) = delete;
  LockDeadlines& operator=(const LockDeadlines&) = delete;

 private:
  struct Pending {
    uint64_t token;
    Action action;
  };
  void fire(const std::string& key, uint64_t token);

  Scheduler after_;
  // Present exactly while the key's deadline is pending; the token tells which timer is
  // the current one.
  std::unordered_map<std::string, Pending> generations_;
  uint64_t nextToken_ = 1;
};

}  // namespace vx
