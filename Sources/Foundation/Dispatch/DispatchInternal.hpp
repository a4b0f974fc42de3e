// What the two clocks implement. Not for use outside Dispatch.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace vx::detail {

using Task = std::function<void()>;

struct QueueCore {
  std::string label;
  QoS qos = QoS::defaultQoS;
  bool serial = true;
  bool isMain = false;
  std::weak_ptr<Scheduler> scheduler;

  // Real time: items that are due, and whether a drain is under way or scheduled.
  std::mutex mutex;
  std::condition_variable mainWake;  // main queue only
  std::deque<Task> ready;
  bool scheduled = false;

  // Manual time: how many items of this queue are running (nested by sleepFor or sync).
  int busy = 0;
};
using CoreRef = std::shared_ptr<QueueCore>;

// The queues the calling thread is inside, innermost last. A sync hop carries its caller's
// chain, so that a hop back onto a waiting queue is caught instead of deadlocking.
std::vector<const QueueCore*>& currentChain();
struct ChainScope {
  explicit ChainScope(const QueueCore* core);
  ChainScope(const std::vector<const QueueCore*>& inherited, const QueueCore* core);
  ~ChainScope();
  std::vector<const QueueCore*> saved;
  bool replaced = false;
};
[[noreturn]] void fatal(const std::string& message);
// Runs one item of the queue: an exception that escapes it is written to the program log,
// and the process ends.
void runItem(const QueueCore& core, Task& task);

// Readiness a descriptor watch is asked for, and reports.
inline constexpr uint32_t kReadable = 1;
inline constexpr uint32_t kWritable = 2;

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  virtual ~Scheduler() = default;
  virtual bool manual() const = 0;
  virtual uint64_t nowNs() = 0;
  const CoreRef& mainQueue() const { return main_; }
  const CoreRef& globalQueue(QoS qos) const { return globals_[static_cast<int>(qos)]; }
  virtual void enqueueAt(const CoreRef& core, uint64_t deadlineNs, Task task) = 0;
  // enqueueAt for work that may be withdrawn while it waits for its deadline: withdrawing
  // frees it then, where a cancelled item would otherwise be held until it is due.
  struct Withdrawable {
    uint64_t deadlineNs = 0;
    uint64_t seq = 0;  // 0: nothing to withdraw
  };
  virtual Withdrawable enqueueWithdrawable(const CoreRef& core, uint64_t deadlineNs, Task task) {
    enqueueAt(core, deadlineNs, std::move(task));
    return {};
  }
  virtual void withdraw(const Withdrawable&) {}
  virtual void syncOn(const CoreRef& core, Task task) = 0;
  // See DispatchQueue::handOff; a plain enqueue unless the clock can do better.
  virtual void handOff(const CoreRef& core, Task task, bool /*unlessCallerBusy*/) {
    enqueueAt(core, nowNs(), std::move(task));
  }
  virtual void sleepFor(Nanos duration) = 0;
  // Manual time only: runs due work until done() holds (true) or the clock reaches the
  // deadline (false).
  virtual bool waitUntil(uint64_t deadlineNs, const std::function<bool()>& done) = 0;
  virtual void runMain(std::optional<uint64_t> deadlineNs) = 0;
  virtual void stopMain() = 0;
  // Watches fd with nothing asked yet. Each arm() asks for readability or writability once:
  // onReady is called with what became ready (a hang-up or an error counts as both), and
  // that much is then no longer asked for. After unwatch() nothing more is reported.
  virtual uint64_t watch(int fd, std::function<void(uint32_t ready)> onReady) = 0;
  virtual void arm(uint64_t token, uint32_t interests) = 0;
  // Watches fd for every change of readiness, reading and writing alike, with no asking:
  // onReady is called with what may have become ready. 0 when the clock cannot (then watch
  // and arm serve).
  virtual uint64_t watchChanges(int, std::function<void(uint32_t ready)>) { return 0; }
  virtual void unwatch(uint64_t token) = 0;
  // Real time: the most threads each band of priorities may run at once.
  virtual void setWorkerLimit(int) {}
  // Real time: the calling thread starts (true) or ends (false) waiting for other work.
  virtual void blocking(bool) {}

  CoreRef makeCore(std::string label, QoS qos, bool serial, bool isMain);
  // Makes the main queue and the global queues; call once the scheduler is owned.
  void makeStandardQueues();

 protected:
  CoreRef main_;
  std::array<CoreRef, 5> globals_;
};

std::shared_ptr<Scheduler> currentScheduler();
// Installs a scheduler and returns the one it replaces (nullptr restores real time).
std::shared_ptr<Scheduler> installScheduler(std::shared_ptr<Scheduler> scheduler);
std::shared_ptr<Scheduler> makeRealScheduler();

}  // namespace vx::detail
