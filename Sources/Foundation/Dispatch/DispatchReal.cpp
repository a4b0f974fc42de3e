// Real time: serial queues drained by a bounded pool of threads, the main queue by the thread
// in runMain, and deadlines and descriptors on one epoll set.
//
// The pool's threads of the interactive band wait in that epoll set themselves, two at a
// time (the rest queue for a turn), so that the thread woken by a descriptor or a deadline
// runs the work it makes due at once, without handing it to another thread; likewise an item
// that hands off to an idle serial queue as its last act (handOff) has that queue drained
// next by its own thread. A watcher with nothing left to do polls the set briefly before it
// sleeps in it, as long as polling catches what comes. Priorities fall in three bands, each
// with threads of its own: user-interactive, user-initiated and default work (taken in that
// order), utility work and background work, the last two on threads of lower scheduling
// priority.
//
// The bound counts the threads that run work: a pool thread that waits in a sync hop or on a
// semaphore gives its place to another while it waits, so work that waits for other work
// cannot use up the pool and deadlock.
#include "Foundation/Dispatch/DispatchInternal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <linux/futex.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

enum Band { interactiveBand, utilityBand, backgroundBand, kBands };

Band bandOf(QoS qos) {
  switch (qos) {
    case QoS::background: return backgroundBand;
    case QoS::utility: return utilityBand;
    default: return interactiveBand;
  }
}

// Raising one's own nice value needs no privilege; lowering it again would.
int niceOf(Band band) {
  switch (band) {
    case utilityBand: return 5;
    case backgroundBand: return 10;
    default: return 0;
  }
}

// The band of the pool thread running here (-1 on other threads), and whether it will look
// for work of its band right after the descriptor events it is handling: the first job
// those events make due is then left for it instead of waking another thread.
thread_local int tlBand = -1;
thread_local bool tlTakesNextJob = false;

// The serial queue whose item this pool thread runs, and the idle serial queue that item
// handed off to: the thread drains that one next, without waking another.
thread_local QueueCore* tlDraining = nullptr;
thread_local CoreRef tlHandOff;
// The queue an item handed off from, with items left: drained here once the hand-off is.
thread_local CoreRef tlResume;
// Hand-offs in a row stop here, so that queues that keep handing off to each other still
// leave this thread to the pool now and then.
constexpr int kMostHandOffs = 64;
thread_local int tlHandOffs = 0;

// A lock held for a few instructions at a time, by threads that have just woken or are about
// to sleep: one that finds it taken spins a while first, since sleeping on it would cost a
// wake-up, which is what the pool is there to save.
class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kSpins = 256;
  std::mutex mutex_;
};

constexpr uint64_t kTimerToken = UINT64_MAX;
constexpr uint64_t kWakeToken = UINT64_MAX - 1;
constexpr uint64_t kAlwaysToken = UINT64_MAX - 2;
constexpr int kIdleSeconds = 20;

// A band runs a thread per processor this process may run on: threads beyond that only
// take turns on the processors, and each turn moves some connection's state to a cold
// cache. Threads waiting in a sync hop or on a semaphore do not count. Work that waits
// otherwise (on a lock, a condition, a pipe) can still hold every thread of the band: work
// left waiting that long with none taken meanwhile gets a thread more, up to the most.
int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(std::thread::hardware_concurrency());
}
int defaultWorkerLimit() { return std::max(4, processors()); }
int defaultMostWorkers() { return std::max(64, 4 * processors()); }
constexpr auto kStarvedAfter = std::chrono::milliseconds(5);

// A pool thread queued for a turn in the event set waits on its own word: turns go to the
// thread queued last, whose cache is still warm, and one that has waited long can leave.
struct TurnWaiter {
  std::atomic<uint32_t> offered{0};
};
thread_local TurnWaiter tlTurn;

class RealScheduler final : public Scheduler {
 public:
  RealScheduler() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    alwaysFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || timerFd_ < 0 || wakeFd_ < 0 || alwaysFd_ < 0) fatal("cannot make the event set");
    for (auto [fd, token] : {std::pair{timerFd_, kTimerToken}, {wakeFd_, kWakeToken}, {alwaysFd_, kAlwaysToken}}) {
      epoll_event ev = ownEvent(token);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    setWorkerLimit(0);
  }

  bool manual() const override { return false; }
  uint64_t nowNs() override { return monotonicNs(); }

  void enqueueAt(const CoreRef& core, uint64_t deadline, Task task) override {
    enqueueWithdrawable(core, deadline, std::move(task));
  }

  Withdrawable enqueueWithdrawable(const CoreRef& core, uint64_t deadline, Task task) override {
    if (deadline > monotonicNs()) {
      ensureWatcher();
      // The entry is made before the lock and let go of after it: every connection sets
      // deadlines, and an allocation under the lock made them all wait for the allocator.
      const uint64_t seq = timerSeq_.fetch_add(1, std::memory_order_relaxed);
      Timers made;
      made.emplace(std::make_pair(deadline, seq), TimerEntry{core, std::move(task)});
      Timers::node_type entry = made.extract(made.begin());
      std::lock_guard lock(timersMutex_);
      bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
      timers_.insert(std::move(entry));
      if (earliest) armTimerFd(deadline);
      return {deadline, seq};
    }
    enqueueNow(core, std::move(task));
    return {};
  }

  // The timer descriptor stays set for a withdrawn earliest deadline: that wake finds
  // nothing due and sets it for the next.
  void withdraw(const Withdrawable& id) override {
    if (id.seq == 0) return;
    Timers::node_type dropped;
    {
      std::lock_guard lock(timersMutex_);
      auto it = timers_.find(std::make_pair(id.deadlineNs, id.seq));
      if (it == timers_.end()) return;
      dropped = timers_.extract(it);
    }
  }

  void syncOn(const CoreRef& core, Task task) override {
    releaseHandOff();
    std::promise<void> done;
    auto chain = currentChain();
    enqueueNow(core, [&, chain] {
      {
        ChainScope scope(chain, core.get());
        runItem(*core, task);
      }
      done.set_value();
    });
    auto finished = done.get_future();
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    blocking(true);
    finished.wait();
    blocking(false);
  }

  void handOff(const CoreRef& core, Task task, bool unlessCallerBusy) override {
    if (!tlDraining || tlHandOff || !core->serial || core->isMain || tlBand != bandOf(core->qos) ||
        tlHandOffs >= kMostHandOffs || (unlessCallerBusy && callerBusy())) {
      enqueueNow(core, std::move(task));
      return;
    }
    std::lock_guard lock(core->mutex);
    core->ready.push_back(std::move(task));
    if (core->scheduled) return;
    core->scheduled = true;
    tlHandOff = core;
  }

  // The queue whose item is running here has more items waiting.
  static bool callerBusy() {
    std::lock_guard lock(tlDraining->mutex);
    return !tlDraining->ready.empty();
  }

  void blocking(bool starts) override {
    if (starts) releaseHandOff();
    if (tlBand < 0) return;
    BandState& b = bands_[tlBand];
    std::unique_lock lock(poolMutex_);
    if (!starts) {
      --b.blocked;
      return;
    }
    ++b.blocked;
    // Its place goes to work that waits for a thread, or, in the band that watches
    // descriptors and deadlines, to a watcher once every thread of the band waits.
    const bool wanted = (b.idle <= b.wakes && hasJob(Band(tlBand))) ||
                        (tlBand == interactiveBand && b.idle == 0 && b.threads == b.blocked);
    if (!wanted || b.threads - b.blocked >= b.limit) return;
    ++b.threads;
    lock.unlock();
    spawn(Band(tlBand));
  }

  void sleepFor(Nanos duration) override {
    if (duration.count() <= 0) return;
    releaseHandOff();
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
        runItem(core, task);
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

  uint64_t watch(int fd, std::function<void(uint32_t)> onReady) override {
    ensureWatcher();
    const uint64_t token = nextToken_.fetch_add(1, std::memory_order_relaxed);
    WatchStripe& stripe = stripeOf(token);
    std::lock_guard lock(stripe.mutex);
    Watch& w = stripe.watches[token];
    w.fd = fd;
    w.onReady = std::move(onReady);
    epoll_event ev{};
    ev.events = EPOLLONESHOT;  // nothing asked yet
    ev.data.u64 = token;
    // A descriptor epoll cannot watch (a regular file) is always ready.
    w.always = epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0;
    return token;
  }

  uint64_t watchChanges(int fd, std::function<void(uint32_t)> onReady) override {
    ensureWatcher();
    const uint64_t token = nextToken_.fetch_add(1, std::memory_order_relaxed);
    WatchStripe& stripe = stripeOf(token);
    // Held across the adding, so that an event reported at once finds the watch.
    std::lock_guard lock(stripe.mutex);
    // Writability only once asked: a fresh socket is writable at once, and that first edge
    // would cost a wake and a pass for nothing.
    epoll_event ev = changesEvent(token, false);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    Watch& w = stripe.watches[token];
    w.fd = fd;
    w.onReady = std::move(onReady);
    w.changes = true;
    return token;
  }

  void arm(uint64_t token, uint32_t interests) override {
    WatchStripe& stripe = stripeOf(token);
    std::lock_guard lock(stripe.mutex);
    auto it = stripe.watches.find(token);
    if (it == stripe.watches.end()) return;
    Watch& w = it->second;
    if (w.changes) {
      // Every change is reported unasked from here on; the one that may have come before
      // this asking is reported at once by the set.
      if ((interests & kWritable) && !w.writesWatched) {
        w.writesWatched = true;
        epoll_event ev = changesEvent(token, true);
        epoll_ctl(epoll_, EPOLL_CTL_MOD, w.fd, &ev);
      }
      return;
    }
    // Asked already and not yet answered: the set holds it, and another change would only
    // take the set's lock from the threads waiting in it.
    if ((w.armed | interests) == w.armed) return;
    w.armed |= interests;
    if (w.always || !modify(token, w)) {
      w.always = true;
      {
        std::lock_guard always(alwaysMutex_);
        pendingAlways_.push_back(token);
      }
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(alwaysFd_, &one, sizeof one);
    }
  }

  void unwatch(uint64_t token) override {
    WatchStripe& stripe = stripeOf(token);
    decltype(stripe.watches)::node_type gone;  // its handler is let go of after the lock
    std::lock_guard lock(stripe.mutex);
    auto it = stripe.watches.find(token);
    if (it == stripe.watches.end()) return;
    if (!it->second.always) epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    gone = stripe.watches.extract(it);
  }

  void setWorkerLimit(int limit) override {
    std::lock_guard lock(poolMutex_);
    for (auto& band : bands_) {
      band.limit = limit > 0 ? limit : defaultWorkerLimit();
      band.most = limit > 0 ? limit : defaultMostWorkers();
    }
  }

 private:
  struct TimerEntry {
    CoreRef core;
    Task task;
  };
  struct Watch {
    int fd = -1;
    std::function<void(uint32_t)> onReady;
    uint32_t armed = 0;
    bool always = false;
    bool changes = false;  // edge-triggered, never asked: each change is reported
    bool writesWatched = false;  // of a changes watch: writability asked for once
  };
  struct BandState {
    int threads = 0;
    int idle = 0;   // waiting for work
    int wakes = 0;  // idle threads told to look, that have not yet looked
    int blocked = 0;  // waiting in a sync hop or on a semaphore: not counted in the bound
    int limit = 64;  // threads started at once when work waits
    int most = 64;   // threads added for work left waiting (see kStarvedAfter)
    uint64_t taken = 0;  // jobs taken so far
    std::condition_variable_any wake;  // the low bands' idle threads wait here
  };

  // ---- Serial queues

  void enqueueNow(const CoreRef& core, Task task) {
    if (!core->serial) {
      submit(core->qos, [core, task = std::move(task)]() mutable {
        ChainScope scope(core.get());
        runItem(*core, task);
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
    submit(core->qos, [this, core] { drain(core); });
  }

  void drain(CoreRef core) {
    tlHandOffs = 0;
    while (core) {
      core = drainOnce(core);
      if (core) {
        ++tlHandOffs;
      } else if (tlResume) {
        core = std::move(tlResume);
        tlResume = nullptr;
      }
    }
  }

  // Runs items of the queue; returns the queue an item handed off to, to be drained next.
  CoreRef drainOnce(const CoreRef& core) {
    for (int n = 0; n < 64; ++n) {
      Task task;
      {
        std::lock_guard lock(core->mutex);
        if (core->ready.empty()) {
          core->scheduled = false;
          return nullptr;
        }
        task = std::move(core->ready.front());
        core->ready.pop_front();
      }
      {
        ChainScope scope(core.get());
        tlDraining = core.get();
        runItem(*core, task);
        tlDraining = nullptr;
      }
      task = nullptr;
      if (!tlHandOff) continue;
      CoreRef next = std::move(tlHandOff);
      tlHandOff = nullptr;
      // The hand-off runs here at once; the rest of this queue after it, as it would after
      // the wake of another thread (commonly it is only the completions of its own sends).
      bool more = false;
      {
        std::lock_guard lock(core->mutex);
        more = !core->ready.empty();
        if (!more) core->scheduled = false;
      }
      if (more && !tlResume) {
        tlResume = core;
      } else if (more) {
        submit(core->qos, [this, core] { drain(core); });
      }
      // Unless more urgent work waits for a thread: then it takes its turn like any other.
      if (urgentWaiting(next->qos)) {
        submit(next->qos, [this, next] { drain(next); });
        return nullptr;
      }
      return next;
    }
    // After 64 items other queues get a turn; the queue stays scheduled.
    submit(core->qos, [this, core] { drain(core); });
    return nullptr;
  }

  // True when a job of a higher class than qos waits in the pool.
  bool urgentWaiting(QoS qos) {
    for (int q = int(QoS::userInteractive); q > int(qos); --q) {
      if (bandOf(QoS(q)) == bandOf(qos) && queuedJobs_[size_t(q)].load(std::memory_order_relaxed) > 0) return true;
    }
    return false;
  }

  // An item about to wait cannot leave the queue it handed off to waiting behind it: that
  // queue may be what it waits for.
  void releaseHandOff() {
    for (CoreRef* slot : {&tlHandOff, &tlResume}) {
      if (!*slot) continue;
      CoreRef next = std::move(*slot);
      *slot = nullptr;
      submit(next->qos, [this, next] { drain(next); });
    }
  }

  // ---- The pool

  void submit(QoS qos, Task job) {
    const Band band = bandOf(qos);
    std::unique_lock lock(poolMutex_);
    jobs_[static_cast<size_t>(qos)].push_back(std::move(job));
    queuedJobs_[static_cast<size_t>(qos)].fetch_add(1, std::memory_order_relaxed);
    if (tlBand == band && tlTakesNextJob) {
      tlTakesNextJob = false;
      return;
    }
    BandState& b = bands_[band];
    if (b.idle > b.wakes) {
      ++b.wakes;
      if (band == interactiveBand) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
      } else {
        b.wake.notify_one();
      }
      return;
    }
    if (b.threads - b.blocked < b.limit) {
      ++b.threads;
      lock.unlock();
      spawn(band);
      return;
    }
    // Else every thread of the band is busy: the job waits for the first to finish, or for
    // the watch on work left waiting.
    if (b.threads - b.blocked < b.most) watchForStarvation(lock);
  }

  // Under poolMutex_, held by `lock`.
  void watchForStarvation(std::unique_lock<BriefMutex>& lock) {
    if (starving_) return;
    starving_ = true;
    if (monitorStarted_) {
      monitorWake_.notify_one();
      return;
    }
    monitorStarted_ = true;
    lock.unlock();
    std::thread([this] {
      pthread_setname_np(pthread_self(), "vx.pool.watch");
      watchStarvation();
    }).detach();
    lock.lock();
  }

  // While work waits with every thread of its band busy: a band whose work has waited
  // kStarvedAfter with none taken meanwhile (or, in the band that watches descriptors, whose
  // descriptors are due with none taken) gets a thread more.
  void watchStarvation() {
    std::unique_lock lock(poolMutex_);
    for (;;) {
      monitorWake_.wait(lock, [&] { return starving_; });
      std::array<uint64_t, kBands> takenBefore{};
      for (int band = 0; band < kBands; ++band) takenBefore[size_t(band)] = bands_[size_t(band)].taken;
      const uint64_t batchesBefore = batches_.load();
      lock.unlock();
      std::this_thread::sleep_for(kStarvedAfter);
      const bool eventsDue = pollable(epoll_);
      lock.lock();
      bool waiting = false;
      for (int band = 0; band < kBands; ++band) {
        BandState& b = bands_[size_t(band)];
        if (b.idle > b.wakes) continue;
        const bool jobsWait = hasJob(Band(band));
        const bool eventsWait = band == interactiveBand && b.idle == 0 && eventsDue;
        if (!jobsWait && !eventsWait) continue;
        waiting = true;
        const bool stalled = (jobsWait && b.taken == takenBefore[size_t(band)]) ||
                             (eventsWait && batches_.load() == batchesBefore);
        if (!stalled || b.threads - b.blocked >= b.most) continue;
        ++b.threads;
        lock.unlock();
        spawn(Band(band));
        lock.lock();
      }
      starving_ = waiting;
    }
  }

  static bool pollable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  // Under poolMutex_.
  bool hasJob(Band band) const {
    for (int q = 0; q < int(jobs_.size()); ++q) {
      if (bandOf(QoS(q)) == band && !jobs_[size_t(q)].empty()) return true;
    }
    return false;
  }

  // A thread above the bound (left by one that waited and runs again) leaves after its job.
  bool surplus(const BandState& b) const { return b.threads - b.blocked > b.limit; }

  // The most urgent job of the band, if any; under poolMutex_.
  Task takeJob(Band band) {
    for (int q = int(QoS::userInteractive); q >= 0; --q) {
      if (bandOf(QoS(q)) != band) continue;
      auto& list = jobs_[size_t(q)];
      if (list.empty()) continue;
      Task job = std::move(list.front());
      list.pop_front();
      queuedJobs_[size_t(q)].fetch_sub(1, std::memory_order_relaxed);
      ++bands_[size_t(band)].taken;
      return job;
    }
    return nullptr;
  }

  void spawn(Band band) {
    std::thread([this, band] {
      tlBand = band;
      if (int n = niceOf(band)) setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), n);
      // Named by band, not by the queue drained: a thread drains many queues in turn, and
      // renaming is a system call.
      if (band == interactiveBand) {
        pthread_setname_np(pthread_self(), "vx.pool");
        watchAndWork();
      } else {
        pthread_setname_np(pthread_self(), band == utilityBand ? "vx.pool.utility" : "vx.pool.bg");
        work(band);
      }
    }).detach();
  }

  // Descriptors and deadlines need a thread in the epoll set from their first use on.
  void ensureWatcher() {
    {
      std::lock_guard lock(poolMutex_);
      BandState& b = bands_[interactiveBand];
      if (b.threads > 0) return;
      ++b.threads;
    }
    spawn(interactiveBand);
  }

  // The low bands: wait for work on a condition, leave after a while without any.
  void work(Band band) {
    BandState& b = bands_[band];
    std::unique_lock lock(poolMutex_);
    for (;;) {
      if (Task job = takeJob(band)) {
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        if (surplus(b)) {
          --b.threads;
          return;
        }
        continue;
      }
      ++b.idle;
      bool woke = b.wake.wait_for(lock, std::chrono::seconds(kIdleSeconds), [&] { return b.wakes > 0; });
      --b.idle;
      if (!woke) {
        --b.threads;
        return;
      }
      --b.wakes;
    }
  }

  // The interactive band: wait in the epoll set, handle what it reports, then run work.
  void watchAndWork() {
    BandState& b = bands_[interactiveBand];
    std::array<epoll_event, 16> events;
    std::unique_lock lock(poolMutex_);
    for (;;) {
      if (Task job = takeJob(interactiveBand)) {
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        if (surplus(b) && b.threads > 1) {
          --b.threads;
          return;
        }
        continue;
      }
      ++b.idle;
      lock.unlock();
      int n = 0;
      if (takeWatchTurn()) {
        n = waitForEvents(events);
        leaveWatch();
      }
      // A wake is counted off together with this thread's idleness: between the two, a job
      // submitted would find no idle thread left untold and wake none, though one is.
      const bool woken = n > 0 && takeWake(events, n);
      lock.lock();
      --b.idle;
      if (woken && b.wakes > 0) --b.wakes;
      if (n <= 0) {
        if (n < 0 && errno != EINTR) fatal(std::string("epoll_wait: ") + std::strerror(errno));
        // The last thread stays, to watch descriptors and deadlines.
        if (n == 0 && b.threads > 1) {
          --b.threads;
          return;
        }
        continue;
      }
      // Someone must go on watching while this thread works.
      bool another = b.idle == 0 && b.threads - b.blocked < b.limit;
      if (another) ++b.threads;
      if (b.idle == 0 && !another && b.threads - b.blocked < b.most) watchForStarvation(lock);
      lock.unlock();
      if (another) spawn(interactiveBand);
      tlTakesNextJob = true;
      handle(events.data(), n);
      tlTakesNextJob = false;
      lock.lock();
    }
  }

  static epoll_event changesEvent(uint64_t token, bool writes) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u);
    ev.data.u64 = token;
    return ev;
  }

  // Two threads at most wait in the event set at once: all those waiting in it take its lock
  // for each batch of events, and the kernel hands each event to the one that has waited
  // longest, whose cache is the coldest. The rest queue for a turn, which one leaving the
  // set offers only once none is left in it, so that the thread woken by an event need not
  // wake another first as a rule. False when no turn came within the idle time.
  static constexpr int kMostWatchers = 2;
  static constexpr int kFewWatchers = 1;
  bool takeWatchTurn() {
    TurnWaiter& me = tlTurn;
    for (;;) {
      int w = watchers_.load();
      while (w < kMostWatchers) {
        if (watchers_.compare_exchange_weak(w, w + 1)) return true;
      }
      {
        std::lock_guard lock(turnMutex_);
        if (watchers_.load() < kMostWatchers) continue;
        me.offered.store(0);
        turnQueue_.push_back(&me);
      }
      timespec idle{kIdleSeconds, 0};
      const long r = ::syscall(SYS_futex, &me.offered, FUTEX_WAIT_PRIVATE, 0, &idle, nullptr, 0);
      const bool timedOut = r != 0 && errno == ETIMEDOUT;
      std::lock_guard lock(turnMutex_);
      if (me.offered.load() != 0) continue;
      std::erase(turnQueue_, &me);
      if (timedOut) return false;
    }
  }
  void leaveWatch() {
    const int left = watchers_.fetch_sub(1) - 1;
    if (left >= kFewWatchers) return;
    TurnWaiter* next = nullptr;
    {
      std::lock_guard lock(turnMutex_);
      if (turnQueue_.empty()) return;
      next = turnQueue_.back();
      turnQueue_.pop_back();
      next->offered.store(1);
    }
    ::syscall(SYS_futex, &next->offered, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // A watcher with nothing to do polls the set a while before it sleeps in it: the answer to
  // what was just sent commonly comes within that time, and a sleeping thread takes tens of
  // microseconds to wake here, a polling one less than one. How long it polls follows what
  // polling would have caught lately: twice the last wait that was short enough, halved by
  // each poll that came to nothing, so that a host with nothing to do soon stops polling.
  static constexpr uint64_t kMostPollNs = 200'000;
  int waitForEvents(std::array<epoll_event, 16>& events) {
    const uint64_t start = monotonicNs();
    const uint64_t budget = pollNs_.load(std::memory_order_relaxed);
    const uint64_t batchesBefore = batches_.load(std::memory_order_relaxed);
    if (budget > 0) {
      for (;;) {
        const int n = epoll_wait(epoll_, events.data(), int(events.size()), 0);
        const uint64_t waited = monotonicNs() - start;
        if (n != 0) {
          if (n > 0) learnPoll(waited);
          return n;
        }
        if (waited >= budget) break;
      }
      // Another watcher took what came meanwhile: polling still pays.
      if (batches_.load(std::memory_order_relaxed) == batchesBefore) pollNs_.store(budget / 2, std::memory_order_relaxed);
    }
    const int n = epoll_wait(epoll_, events.data(), int(events.size()), kIdleSeconds * 1000);
    if (n > 0) learnPoll(monotonicNs() - start);
    return n;
  }
  void learnPoll(uint64_t waited) {
    batches_.fetch_add(1, std::memory_order_relaxed);
    if (waited >= kMostPollNs / 2) return;
    const uint64_t want = std::max<uint64_t>(2 * waited, 10'000);
    if (want > pollNs_.load(std::memory_order_relaxed)) pollNs_.store(want, std::memory_order_relaxed);
  }

  // The scheduler's own descriptors are one-shot too: a level-triggered one would wake every
  // thread waiting in the set for each event, where one thread is all it takes.
  static epoll_event ownEvent(uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = token;
    return ev;
  }
  void rearmOwn(int fd, uint64_t token) {
    epoll_event ev = ownEvent(token);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Takes the unit of a wake among the events, if any; the event stays, to be passed over.
  bool takeWake(const std::array<epoll_event, 16>& events, int n) {
    for (int i = 0; i < n; ++i) {
      if (events[size_t(i)].data.u64 != kWakeToken) continue;
      uint64_t unit;
      // One unit each: a wake still counted goes to the next thread once re-armed.
      const bool woken = ::read(wakeFd_, &unit, sizeof unit) > 0;
      rearmOwn(wakeFd_, kWakeToken);
      return woken;
    }
    return false;
  }

  void handle(const epoll_event* events, int n) {
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kTimerToken) {
        uint64_t expirations;
        const bool expired = ::read(timerFd_, &expirations, sizeof expirations) > 0;
        rearmOwn(timerFd_, kTimerToken);
        if (expired) fireTimers();
      } else if (token == kWakeToken) {
        continue;  // taken already, by takeWake
      } else if (token == kAlwaysToken) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(alwaysFd_, &count, sizeof count);
        rearmOwn(alwaysFd_, kAlwaysToken);
        std::vector<uint64_t> tokens;
        {
          std::lock_guard lock(alwaysMutex_);
          tokens.swap(pendingAlways_);
        }
        for (uint64_t t : tokens) report(t, EPOLLIN | EPOLLOUT);
      } else {
        report(token, events[i].events);
      }
    }
  }

  // What a one-shot event means for a watch; the interests it did not answer stay asked.
  void report(uint64_t token, uint32_t events) {
    std::function<void(uint32_t)> callback;
    uint32_t ready = 0;
    {
      WatchStripe& stripe = stripeOf(token);
      std::lock_guard lock(stripe.mutex);
      auto it = stripe.watches.find(token);
      if (it == stripe.watches.end()) return;
      Watch& w = it->second;
      const uint32_t failed = events & (EPOLLHUP | EPOLLERR);
      const uint32_t asked = w.changes ? kReadable | kWritable : w.armed;
      if ((asked & kReadable) && (events & (EPOLLIN | EPOLLRDHUP) || failed)) ready |= kReadable;
      if ((asked & kWritable) && (events & EPOLLOUT || failed)) ready |= kWritable;
      if (!w.changes) {
        w.armed &= ~ready;
        if (w.armed && !w.always) modify(token, w);
      }
      if (!ready) return;
      callback = w.onReady;
    }
    callback(ready);
  }

  // Under the lock of the watch's stripe.
  bool modify(uint64_t token, const Watch& w) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    if (w.armed & kReadable) ev.events |= EPOLLIN | EPOLLRDHUP;
    if (w.armed & kWritable) ev.events |= EPOLLOUT;
    ev.data.u64 = token;
    return epoll_ctl(epoll_, EPOLL_CTL_MOD, w.fd, &ev) == 0;
  }

  void armTimerFd(uint64_t deadline) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000ull);
    spec.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000ull);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void fireTimers() {
    Timers due;  // moved over whole, in their order: nothing is allocated or freed under the lock
    {
      std::lock_guard lock(timersMutex_);
      uint64_t now = monotonicNs();
      while (!timers_.empty() && timers_.begin()->first.first <= now) due.insert(due.end(), timers_.extract(timers_.begin()));
      if (!timers_.empty()) armTimerFd(timers_.begin()->first.first);
    }
    for (auto& [when, entry] : due) enqueueNow(entry.core, std::move(entry.task));
  }

  int mainDepth_ = 0;      // guarded by main_->mutex
  int stopRequested_ = 0;  // guarded by main_->mutex

  int epoll_ = -1;
  int timerFd_ = -1;
  int wakeFd_ = -1;
  int alwaysFd_ = -1;

  // Threads waiting in the event set, and those queued for a turn.
  std::atomic<int> watchers_{0};
  std::mutex turnMutex_;
  std::vector<TurnWaiter*> turnQueue_;  // last queued at the back
  std::atomic<uint64_t> pollNs_{kMostPollNs};
  std::atomic<uint64_t> batches_{0};  // batches of events taken from the set
  BriefMutex poolMutex_;
  std::array<std::deque<Task>, 5> jobs_;  // by QoS
  std::array<std::atomic<int>, 5> queuedJobs_{};  // their sizes, read without the lock
  std::array<BandState, kBands> bands_;
  bool starving_ = false;  // work may wait for a thread; under poolMutex_
  bool monitorStarted_ = false;
  std::condition_variable_any monitorWake_;

  using Timers = std::map<std::pair<uint64_t, uint64_t>, TimerEntry>;
  BriefMutex timersMutex_;
  Timers timers_;
  std::atomic<uint64_t> timerSeq_{1};

  // Watches in stripes by token, each under a lock of its own: every connection arms and
  // hears its socket many times over, and under one lock those of all connections (with a
  // system call inside each) waited for one another.
  static constexpr size_t kWatchStripes = 64;
  struct alignas(64) WatchStripe {
    BriefMutex mutex;
    std::unordered_map<uint64_t, Watch> watches;
  };
  WatchStripe& stripeOf(uint64_t token) { return watchStripes_[token % kWatchStripes]; }
  std::array<WatchStripe, kWatchStripes> watchStripes_;
  std::atomic<uint64_t> nextToken_{1};
  std::mutex alwaysMutex_;
  std::vector<uint64_t> pendingAlways_;  // under alwaysMutex_
};

}  // namespace

std::shared_ptr<Scheduler> makeRealScheduler() {
  auto scheduler = std::make_shared<RealScheduler>();
  scheduler->makeStandardQueues();
  return scheduler;
}

}  // namespace vx::detail
