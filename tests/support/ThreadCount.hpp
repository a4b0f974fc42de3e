// The threads of this process right now, for tests that check that nothing is left running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>

namespace vx::test {

inline size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Until at most `count` threads are left (a thread that has finished may take a moment to
// be gone), polling each millisecond.
inline bool waitForThreadCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::mutex m;
  std::condition_variable tick;
  std::unique_lock lock(m);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (threadCount() > count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    tick.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vx::test
