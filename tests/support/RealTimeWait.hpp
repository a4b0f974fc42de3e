// Waiting in tests on real time: callbacks on other threads record what happened and
// notify; the test waits, bounded, until its condition holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vx::testing {

class Waiter {
 public:
  // A callback's last update may still be finishing on its thread when the test ends: taking
  // the lock once orders that update before the waiter goes.
  ~Waiter() { std::lock_guard lock(mutex_); }

  // Runs fn under the waiter's lock and wakes the test. The wake is under the lock too, so
  // that nothing of the waiter is touched after the lock is released.
  template <class F>
  void update(F&& fn) {
    std::lock_guard lock(mutex_);
    fn();
    cv_.notify_all();
  }
  // Checks done under the lock until it holds or the time-out passes.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, done);
  }
  // Until every object is gone (the last work of another thread may still hold one), polling
  // each millisecond.
  template <class T>
  static bool waitUntilGone(const std::vector<std::weak_ptr<T>>& objects,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::mutex m;
    std::condition_variable tick;
    std::unique_lock lock(m);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool gone = true;
      for (auto& o : objects) gone = gone && o.expired();
      if (gone) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      tick.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  template <class F>
  auto read(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace vx::testing
