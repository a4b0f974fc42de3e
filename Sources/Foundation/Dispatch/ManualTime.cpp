// Manual time: one ordered list of pending items for every queue, run on the test's thread.
#include "Foundation/Dispatch/ManualTime.hpp"

#include "Foundation/Dispatch/DispatchInternal.hpp"

#include <array>
#include <map>
#include <poll.h>
#include <unordered_map>

namespace vx {

using namespace detail;

// mutex_ guards the clock, the pending items and the watches, and is released before a task, a
// callback or done() runs, since those may call straight back in. mainDepth_ and stopRequested_
// are used without it.
class ManualScheduler final : public Scheduler {
 public:
  // Swaps both containers into locals that outlive the lock, so tasks and callbacks are destroyed
  // unlocked and their destructors may use the scheduler again.
  void shutdown() {
    std::map<Key, Entry> dropped;
    std::unordered_map<uint64_t, Watch> droppedWatches;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(pending_);
      droppedWatches.swap(watches_);
    }
  }

  bool manual() const override { return true; }

  uint64_t nowNs() override {
    std::lock_guard lock(mutex_);
    return now_;
  }


  void enqueueAt(const CoreRef& core, uint64_t deadline, Task task) override {
    std::lock_guard lock(mutex_);
    // A deadline already past becomes now, so late work queues behind what is due now: with the
    // clock at 500, an item for 200 posted after one for 500 runs second.
    pending_.emplace(Key{std::max(deadline, now_), seq_++}, Entry{core, std::move(task)});
  }

  void syncOn(const CoreRef& core, Task task) override {
    // Whatever the queue already holds that is due runs first, as it would on a real queue.
    for (;;) {
      Entry entry;
      {
        std::lock_guard lock(mutex_);
        // Picks only due items of this queue and leaves the others pending. The search restarts
        // each round because the item just run may have added or removed entries.
        auto it = pending_.begin();
        while (it != pending_.end() && it->first.deadline <= now_ && it->second.core != core) ++it;
        if (it == pending_.end() || it->first.deadline > now_) break;
        entry = std::move(it->second);
        pending_.erase(it);
      }
      run(entry);
    }
    Entry self{core, std::move(task)};
    run(self);
  }

  void sleepFor(Nanos duration) override {
    uint64_t target = nowNs() + static_cast<uint64_t>(std::max<int64_t>(0, duration.count()));
    runDue(target);
    std::lock_guard lock(mutex_);
    // An item run meanwhile may itself sleep past the target: sleeping 10 from 1000, an item at
    // 1005 that sleeps 20 leaves the clock at 1025, not 1010.
    now_ = std::max(now_, target);
  }

  void runMain(std::optional<uint64_t> deadline) override {
    ++mainDepth_;
    int depth = mainDepth_;
    runDue(deadline.value_or(UINT64_MAX), depth);
    // A stopped loop leaves the clock where its items put it; one that ran out of work moves on to
    // the deadline.
    if (deadline && stopRequested_ < depth) {
      std::lock_guard lock(mutex_);
      now_ = std::max(now_, *deadline);
    }
    if (stopRequested_ >= depth) stopRequested_ = depth - 1;
    --mainDepth_;
  }

  void stopMain() override { stopRequested_ = std::max(stopRequested_, mainDepth_); }

  uint64_t watch(int fd, std::function<void(uint32_t)> onReady) override {
    std::lock_guard lock(mutex_);
    uint64_t token = nextToken_++;
    watches_[token] = Watch{fd, std::move(onReady), 0};
    return token;
  }

  void arm(uint64_t token, uint32_t interests) override {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(token);
    if (it != watches_.end()) it->second.armed |= interests;
  }

  void unwatch(uint64_t token) override {
    std::lock_guard lock(mutex_);
    watches_.erase(token);
  }

  // Runs items due at or before the limit, in order, moving the clock to each.
  void runDue(uint64_t limit, int stopDepth = 0) {
    for (;;) {
      // Checked between items, so a stop lets the running item finish; depth 0 ignores stops.
      if (stopDepth > 0 && stopRequested_ >= stopDepth) return;
      if (!runNext(limit)) return;
    }
  }

  // Runs the earliest item due at or before the limit; false when there is none.
  bool runNext(uint64_t limit) {
    // Descriptors come first, so work that their callbacks post can be chosen in this same step.
    pollDescriptors(0);
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.begin();
      // Passes over items of a serial queue that is in the middle of an item. A skipped item keeps
      // its deadline and may run once the clock is beyond it, hence the maximum taken for now_
      // below.
      while (it != pending_.end() && it->first.deadline <= limit && it->second.core->serial &&
             it->second.core->busy > 0)
        ++it;
      if (it == pending_.end() || it->first.deadline > limit) return false;
      now_ = std::max(now_, it->first.deadline);
      entry = std::move(it->second);
      pending_.erase(it);
    }
    run(entry);
    return true;
  }

  bool waitUntil(uint64_t deadlineNs, const std::function<bool()>& done) override {
    for (;;) {
      if (done()) return true;
      if (!runNext(deadlineNs)) break;
    }
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, deadlineNs);
    return false;
  }

  // Calls the callbacks of armed descriptors that are readable, waiting up to timeoutMs.
  bool pollDescriptors(int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> tokens;
    {
      std::lock_guard lock(mutex_);
      for (auto& [token, w] : watches_) {
        if (!w.armed) continue;
        short events = 0;
        if (w.armed & kReadable) events |= POLLIN;
        if (w.armed & kWritable) events |= POLLOUT;
        fds.push_back(pollfd{w.fd, events, 0});
        tokens.push_back(token);
      }
    }
    if (fds.empty()) {
      // With nothing armed, poll serves as a plain sleep, which keeps runUntil from spinning.
      if (timeoutMs > 0) ::poll(nullptr, 0, timeoutMs);
      return false;
    }
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n <= 0) return false;
    bool any = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::function<void(uint32_t)> callback;
      uint32_t ready = 0;
      {
        std::lock_guard lock(mutex_);
        // Looked up again because a callback earlier in this pass may have unwatched it.
        auto it = watches_.find(tokens[i]);
        if (it == watches_.end()) continue;
        // A hang-up or error counts as ready for whichever directions are armed: armed for writing
        // alone, POLLHUP yields kWritable.
        const bool failed = fds[i].revents & (POLLHUP | POLLERR | POLLNVAL);
        if ((it->second.armed & kReadable) && (fds[i].revents & POLLIN || failed)) ready |= kReadable;
        if ((it->second.armed & kWritable) && (fds[i].revents & POLLOUT || failed)) ready |= kWritable;
        // Arming is one-shot, and cleared before the callback so that an arm() made inside it
        // lasts.
        it->second.armed &= ~ready;
        if (!ready) continue;
        // A copy, so the callback may unwatch itself while it runs.
        callback = it->second.onReady;
      }
      any = true;
      callback(ready);
    }
    return any;
  }

  size_t pendingCount() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  std::optional<uint64_t> nextDeadline() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first.deadline;
  }

  bool hasDue() {
    std::lock_guard lock(mutex_);
    return !pending_.empty() && pending_.begin()->first.deadline <= now_;
  }

  void setNow(uint64_t ns) {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, ns);
  }

 private:
  struct Key {
    uint64_t deadline;
    uint64_t seq;
    // seq keeps posting order among equal deadlines and makes keys unique, so emplace never drops
    // an item.
    bool operator<(const Key& o) const { return deadline != o.deadline ? deadline < o.deadline : seq < o.seq; }
  };
  struct Entry {
    CoreRef core;
    Task task;
  };
  struct Watch {
    int fd;
    std::function<void(uint32_t)> onReady;
    uint32_t armed;
  };

  void run(Entry& entry) {
    // A count, not a flag, because runs nest: syncOn can enter a queue that is already running an
    // item.
    ++entry.core->busy;
    {
      ChainScope scope(entry.core.get());
      runItem(*entry.core, entry.task);
    }
    entry.task = nullptr;
    --entry.core->busy;
  }

  std::mutex mutex_;
  uint64_t now_ = ManualTime::kStartNs;
  uint64_t seq_ = 0;
  std::map<Key, Entry> pending_;
  std::unordered_map<uint64_t, Watch> watches_;
  uint64_t nextToken_ = 1;
  int mainDepth_ = 0;
  int stopRequested_ = 0;
};

ManualTime::ManualTime() {
  scheduler_ = std::make_shared<ManualScheduler>();
  scheduler_->makeStandardQueues();
  previous_ = installScheduler(scheduler_);
}

ManualTime::~ManualTime() {
  // Reinstalled before the shutdown, so the earlier scheduler is in force again when the dropped
  // tasks are destroyed.
  installScheduler(std::static_pointer_cast<Scheduler>(previous_));
  scheduler_->shutdown();
}

uint64_t ManualTime::nowNs() const { return scheduler_->nowNs(); }

void ManualTime::advance(Nanos d) {
  advanceTo(scheduler_->nowNs() + static_cast<uint64_t>(std::max<int64_t>(0, d.count())));
}

void ManualTime::advanceTo(uint64_t ns) {
  scheduler_->runDue(ns);
  // runDue moves the clock only as far as the items it runs; this covers the rest.
  scheduler_->setNow(ns);
}

void ManualTime::runUntilIdle() { scheduler_->runDue(scheduler_->nowNs()); }

size_t ManualTime::pendingCount() const { return scheduler_->pendingCount(); }

std::optional<uint64_t> ManualTime::nextDeadline() const { return scheduler_->nextDeadline(); }

bool ManualTime::runUntil(const std::function<bool()>& done, Nanos realTimeout) {
  auto until = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 10 ms, so a done() that changes without a descriptor event is
    // still noticed; with 3 ms left it waits 3.
    if (!scheduler_->hasDue()) scheduler_->pollDescriptors(static_cast<int>(std::min<int64_t>(left.count(), 10)));
  }
}

}  // namespace vx
