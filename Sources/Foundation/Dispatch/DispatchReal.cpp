// Real time: serial queues drained by an elastic thread pool, the main queue by the thread in
// runMain, and deadlines and descriptors watched by one epoll reactor thread.
#include "Foundation/Dispatch/DispatchInternal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace vx::detail {
namespace {

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void nameThread(const std::string& label) {
  thread_local const std::string* named = nullptr;
  if (named == &label) return;
  named = &label;
  std::string shortName = label.substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
}

// Threads are made as work arrives and none is idle, so that an item that blocks (a sync
// hop, sleepFor) never starves another queue; idle threads leave after a while.
class ThreadPool {
 public:
  void submit(Task job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // An idle thread that was woken but has not yet taken its job still counts as idle, so
    // only as many jobs as there are idle threads may wait for one.
    if (jobs_.size() <= static_cast<size_t>(idle_)) {
      wake_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woke = wake_.wait_for(lock, std::chrono::seconds(20), [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      Task job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> jobs_;
  int idle_ = 0;
  int threads_ = 0;
};

class RealScheduler final : public Scheduler {
 public:
  RealScheduler() = default;

  bool manual() const override { return false; }
  uint64_t nowNs() override { return monotonicNs(); }

  void enqueueAt(const CoreRef& core, uint64_t deadline, Task task) override {
    if (deadline > monotonicNs()) {
      startReactor();
      std::lock_guard lock(timersMutex_);
      bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
      timers_.emplace(std::make_pair(deadline, timerSeq_++), TimerEntry{core, std::move(task)});
      if (earliest) armTimerFd(deadline);
      return;
    }
    enqueueNow(core, std::move(task));
  }

  void syncOn(const CoreRef& core, Task task) override {
    std::promise<void> done;
    auto chain = currentChain();
    enqueueNow(core, [&, chain] {
      {
        ChainScope scope(chain, core.get());
        task();
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  void sleepFor(Nanos duration) override {
    if (duration.count() <= 0) return;
    timespec ts{};
    uint64_t until = monotonicNs() + static_cast<uint64_t>(duration.count());
    ts.tv_sec = static_cast<time_t>(until / 1'000'000'000ull);
    ts.tv_nsec = static_cast<long>(until % 1'000'000'000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  // Real-time waits block on their own condition (see DispatchSemaphore).
  bool waitUntil(uint64_t, const std::function<bool()>& done) override { return done(); }

  void runMain(std::optional<uint64_t> deadline) override {
    QueueCore& core = *main_;
    std::unique_lock lock(core.mutex);
    ++mainDepth_;
    int depth = mainDepth_;
    for (;;) {
      if (stopRequested_ >= depth) break;
      if (deadline && monotonicNs() >= *deadline) break;
      if (core.ready.empty()) {
        if (deadline) {
          uint64_t now = monotonicNs();
          if (now >= *deadline) break;
          core.mainWake.wait_for(lock, std::chrono::nanoseconds(*deadline - now));
        } else {
          core.mainWake.wait(lock);
        }
        continue;
      }
      Task task = std::move(core.ready.front());
      core.ready.pop_front();
      lock.unlock();
      {
        ChainScope scope(&core);
        task();
      }
      task = nullptr;
      lock.lock();
    }
    if (stopRequested_ >= depth) stopRequested_ = depth - 1;
    --mainDepth_;
  }

  void stopMain() override {
    std::lock_guard lock(main_->mutex);
    stopRequested_ = std::max(stopRequested_, mainDepth_);
    main_->mainWake.notify_all();
  }

  uint64_t watch(int fd, std::function<void()> onReadable) override {
    startReactor();
    std::lock_guard lock(watchMutex_);
    uint64_t token = nextToken_++;
    watches_[token] = Watch{fd, std::move(onReadable)};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = token;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      // A descriptor epoll cannot watch (a regular file) is always readable.
      pendingAlways_.push_back(token);
      wakeReactor();
    }
    return token;
  }

  void rearm(uint64_t token) override {
    std::lock_guard lock(watchMutex_);
    auto it = watches_.find(token);
    if (it == watches_.end()) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = token;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, it->second.fd, &ev) != 0) {
      pendingAlways_.push_back(token);
      wakeReactor();
    }
  }

  void unwatch(uint64_t token) override {
    std::lock_guard lock(watchMutex_);
    auto it = watches_.find(token);
    if (it == watches_.end()) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
  }

 private:
  struct TimerEntry {
    CoreRef core;
    Task task;
  };
  struct Watch {
    int fd;
    std::function<void()> onReadable;
  };

  void enqueueNow(const CoreRef& core, Task task) {
    if (!core->serial) {
      pool_.submit([core, task = std::move(task)] {
        nameThread(core->label);
        ChainScope scope(core.get());
        task();
      });
      return;
    }
    std::unique_lock lock(core->mutex);
    core->ready.push_back(std::move(task));
    if (core->isMain) {
      core->mainWake.notify_all();
      return;
    }
    if (core->scheduled) return;
    core->scheduled = true;
    lock.unlock();
    pool_.submit([this, core] { drain(core); });
  }

  void drain(const CoreRef& core) {
    nameThread(core->label);
    for (int n = 0; n < 64; ++n) {
      Task task;
      {
        std::lock_guard lock(core->mutex);
        if (core->ready.empty()) {
          core->scheduled = false;
          return;
        }
        task = std::move(core->ready.front());
        core->ready.pop_front();
      }
      ChainScope scope(core.get());
      task();
    }
    // Give other queues a turn; the queue stays scheduled.
    pool_.submit([this, core] { drain(core); });
  }

  void startReactor() {
    std::call_once(reactorOnce_, [this] {
      epoll_ = epoll_create1(EPOLL_CLOEXEC);
      timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kTimerToken;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, timerFd_, &ev);
      wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      ev.data.u64 = kWakeToken;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
      std::thread([this] { react(); }).detach();
    });
  }

  void armTimerFd(uint64_t deadline) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000ull);
    spec.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000ull);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void wakeReactor() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
  }

  void react() {
    pthread_setname_np(pthread_self(), "vx.reactor");
    std::array<epoll_event, 64> events;
    for (;;) {
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        fatal(std::string("epoll_wait: ") + std::strerror(errno));
      }
      std::vector<uint64_t> readable;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kTimerToken) {
          uint64_t expirations;
          [[maybe_unused]] ssize_t r = ::read(timerFd_, &expirations, sizeof expirations);
          fireTimers();
        } else if (events[i].data.u64 == kWakeToken) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
          std::lock_guard lock(watchMutex_);
          readable.insert(readable.end(), pendingAlways_.begin(), pendingAlways_.end());
          pendingAlways_.clear();
        } else {
          readable.push_back(events[i].data.u64);
        }
      }
      for (uint64_t token : readable) {
        std::function<void()> callback;
        {
          std::lock_guard lock(watchMutex_);
          auto it = watches_.find(token);
          if (it == watches_.end()) continue;
          callback = it->second.onReadable;
        }
        callback();
      }
    }
  }

  void fireTimers() {
    std::vector<TimerEntry> due;
    {
      std::lock_guard lock(timersMutex_);
      uint64_t now = monotonicNs();
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      if (!timers_.empty()) armTimerFd(timers_.begin()->first.first);
    }
    for (auto& entry : due) enqueueNow(entry.core, std::move(entry.task));
  }

  static constexpr uint64_t kTimerToken = UINT64_MAX;
  static constexpr uint64_t kWakeToken = UINT64_MAX - 1;

  ThreadPool pool_;
  int mainDepth_ = 0;       // guarded by main_->mutex
  int stopRequested_ = 0;   // guarded by main_->mutex

  std::once_flag reactorOnce_;
  int epoll_ = -1;
  int timerFd_ = -1;
  int wakeFd_ = -1;
  std::mutex timersMutex_;
  std::map<std::pair<uint64_t, uint64_t>, TimerEntry> timers_;
  uint64_t timerSeq_ = 0;

  std::mutex watchMutex_;
  std::unordered_map<uint64_t, Watch> watches_;
  std::vector<uint64_t> pendingAlways_;
  uint64_t nextToken_ = 1;
};

}  // namespace

std::shared_ptr<Scheduler> makeRealScheduler() {
  auto scheduler = std::make_shared<RealScheduler>();
  scheduler->makeStandardQueues();
  return scheduler;
}

}  // namespace vx::detail
