// Queues, timers and event sources: the one place where the system waits.
//
// Two clocks stand behind the same interface. Real time runs serial queues on an elastic
// pool of threads, the main queue on whichever thread runs the main loop, and timers and
// descriptors on one epoll reactor over CLOCK_MONOTONIC (which stops while the machine
// sleeps). Manual time (ManualTime.hpp) runs every queue on the test's thread and moves
// only when the test advances it; due work runs in deadline order, then in posting order.
//
// Callbacks never hold their owner strongly unless the caller made them do so: use
// `weakly` to bind a callback to an object that may go away.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vx {

using Nanos = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Quality of service, lowest first. On real time, work of a higher class is taken first, and
// utility and background work run on threads of lower scheduling priority.
enum class QoS { background, utility, defaultQoS, userInitiated, userInteractive };

namespace detail {
struct QueueCore;
class Scheduler;
struct WorkItemState;
}

// A unit of delayed work that can be cancelled before it runs. Cancelling drops the
// callback at once, so whatever it captured is released.
class WorkItem final {
 public:
  explicit WorkItem(std::function<void()> fn);
  void cancel();
  bool isCancelled() const;
  // Runs the callback unless cancelled; runs at most once.
  void perform();

 private:
  friend class DispatchQueue;  // to withdraw a wait for a deadline on cancel
  std::shared_ptr<detail::WorkItemState> state_;
};
using WorkItemRef = std::shared_ptr<WorkItem>;

class DispatchQueue;
using QueueRef = std::shared_ptr<DispatchQueue>;

class DispatchQueue final : public std::enable_shared_from_this<DispatchQueue> {
 public:
  // The main queue of the current clock: drained only by runMain / runMainUntil (real time)
  // or by advancing manual time.
  static QueueRef main();
  // A concurrent queue of the given priority: its items may run at the same time.
  static QueueRef global(QoS qos);
  // A new serial queue: items run one at a time, in the order they became due.
  static QueueRef makeSerial(std::string label, QoS qos = QoS::defaultQoS);

  const std::string& label() const;
  QoS qos() const;
  bool isSerial() const;

  void async(std::function<void()> fn);
  void asyncAfter(Nanos delay, std::function<void()> fn);
  void async(const WorkItemRef& item);
  void asyncAfter(Nanos delay, const WorkItemRef& item);
  // Convenience: a cancellable delayed call.
  WorkItemRef asyncAfterCancellable(Nanos delay, std::function<void()> fn);
  // Like async, as the caller's last act: when the caller runs as an item of a serial queue
  // on the pool and this serial queue is idle, the caller's thread runs fn once that item
  // returns, instead of waking another thread for it. Whatever the caller does after this
  // call delays fn, so it suits the end of a piece of work only.
  void handOff(std::function<void()> fn);
  // Like handOff, but only while the caller's queue has nothing else waiting: a queue with
  // work of its own goes on with it, and fn is posted as async would.
  void handOffUnlessBusy(std::function<void()> fn);

  // Runs fn on this queue and waits for it. Calling it from this queue's own work is a
  // programming error and aborts the process (it could only deadlock).
  void syncVoid(std::function<void()> fn);
  template <class F>
  auto sync(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      syncVoid(std::function<void()>(std::forward<F>(fn)));
    } else {
      std::optional<R> result;
      syncVoid([&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  // True while the calling code runs as an item of this queue.
  bool isCurrent() const;
  // Aborts with the label when not on this queue: the sequence check of queue-bound methods.
  void assertCurrent() const;

  // Internal: the scheduler's view of this queue.
  const std::shared_ptr<detail::QueueCore>& core() const { return core_; }
  explicit DispatchQueue(std::shared_ptr<detail::QueueCore> core);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

// A one-shot (period zero) or repeating timer that fires on a queue. Firings of a repeating
// timer fall at start + k * period; firings missed while the queue was busy are coalesced.
// Leeway is kept for the record; firings are never early and never deliberately late.
// The timer stops when cancelled or when its last reference goes away.
class DispatchTimer final {
 public:
  static std::shared_ptr<DispatchTimer> make(QueueRef queue, Nanos firstAfter, Nanos period,
                                             Nanos leeway, std::function<void()> handler);
  void cancel();
  bool isCancelled() const;
  Nanos period() const;
  Nanos leeway() const;

  struct State;
  explicit DispatchTimer(std::shared_ptr<State> state);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

 private:
  std::shared_ptr<State> state_;
};
using TimerRef = std::shared_ptr<DispatchTimer>;

// Calls its handler on a queue whenever a descriptor is readable (or has hung up). The
// handler is not called again until it has returned; it must read, or the source fires
// again at once. The cancel handler runs once on the queue after cancel(): the place to
// close the descriptor. The source is cancelled when its last reference goes away.
class ReadSource final {
 public:
  static std::shared_ptr<ReadSource> make(int fd, QueueRef queue, std::function<void()> handler,
                                          std::function<void()> cancelHandler = {});
  void cancel();
  bool isCancelled() const;
  int fd() const;

  struct State;
  explicit ReadSource(std::shared_ptr<State> state);
  ~ReadSource();
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

 private:
  std::shared_ptr<State> state_;
};
using ReadSourceRef = std::shared_ptr<ReadSource>;

// Calls its handler on a queue when a descriptor may have become ready for what was asked:
// arm() asks for readability, writability or both, and the handler gets what became ready (a
// hang-up or an error counts as both). A user that asks each time an attempt would block
// hears of every change that matters to it. Manual time answers each asking once; real time
// reports every change of the descriptor's readability, and of its writability once asked
// for the first time, asked or not, one call for those that come together, so that nothing
// in its event set changes per event. The cancel handler runs once on the queue after
// cancel(): the place to close the descriptor. The source is cancelled when its last
// reference goes away.
class IOSource final {
 public:
  static constexpr uint32_t readable = 1;
  static constexpr uint32_t writable = 2;

  // `heard`, when given, is called on the thread that hears of each change, before the
  // handler is queued: for a flag that work under way on the queue can look at.
  static std::shared_ptr<IOSource> make(int fd, QueueRef queue, std::function<void(uint32_t ready)> handler,
                                        std::function<void()> cancelHandler = {},
                                        std::function<void(uint32_t ready)> heard = {});
  // Any thread.
  void arm(uint32_t interests);
  void cancel();
  bool isCancelled() const;

  struct State;
  explicit IOSource(std::shared_ptr<State> state);
  ~IOSource();
  IOSource(const IOSource&) = delete;
  IOSource& operator=(const IOSource&) = delete;

 private:
  std::shared_ptr<State> state_;
};
using IOSourceRef = std::shared_ptr<IOSource>;

// Delivers a signal to a queue in place of its default action. While any source for the
// signal lives, the process's disposition for it is ours; the earlier one comes back when
// the last source is cancelled. Signals that arrive together may be delivered as one call.
class SignalSource final {
 public:
  static std::shared_ptr<SignalSource> make(int signo, QueueRef queue, std::function<void()> handler);
  void cancel();
  int signalNumber() const;

  struct State;
  explicit SignalSource(std::shared_ptr<State> state);
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

 private:
  std::shared_ptr<State> state_;
};
using SignalSourceRef = std::shared_ptr<SignalSource>;

// A counting semaphore for the blocking waits the system specifies (a caller waiting for a
// connection's outcome). On manual time the waiting thread runs due work meanwhile, and the
// clock moves to the deadline only when it passes without a signal.
class DispatchSemaphore final {
 public:
  explicit DispatchSemaphore(long value = 0) : value_(value) {}
  void signal();
  // True when a signal was taken before the timeout.
  bool wait(Nanos timeout);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  long value_;
};

namespace Dispatch {
// Nanoseconds of the current clock (monotonic uptime on real time).
uint64_t nowNs();
// Blocks the calling queue for the duration. On manual time other due work runs meanwhile,
// and the clock moves by exactly the duration.
void sleepFor(Nanos duration);
// Runs the main queue on the calling thread until stopMain() is called.
void runMain();
// Runs the main queue on the calling thread until the clock reaches the deadline, or
// stopMain() is called.
void runMainUntil(uint64_t deadlineNs);
// Makes the innermost runMain / runMainUntil return once the current item has finished.
void stopMain();
// True on manual time.
bool isManual();
// Real time: the most threads of the pool that each band of priorities (user-interactive to
// default, utility, background) may run at once. A thread waiting in a sync hop or on a
// semaphore does not count, so waiting for other work cannot exhaust the pool. 0 or less:
// the default, one per processor the process may run on (at least 4).
void setWorkerLimitForTest(int threads);
}  // namespace Dispatch

// Binds a callback to an object held weakly: when the object is gone, nothing runs.
template <class T, class F>
auto weakly(const std::shared_ptr<T>& owner, F fn) {
  return [weak = std::weak_ptr<T>(owner), fn = std::move(fn)](auto&&... args) mutable {
    if (auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace vx
