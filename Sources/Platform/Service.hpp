// A process-wide slot for one platform service. The logic asks `PlatformService<S>::get()`;
// start-up or a test installs an implementation (the simulated Mac, a fake); otherwise the
// service's own default is made on first use. A service whose only implementation is the
// simulated Mac has no default: `S::makeDefault()` returns nullptr and use without an
// installed one is a programming error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace vx {

template <class S>
class PlatformService {
 public:
  static std::shared_ptr<S> get() {
    std::lock_guard lock(mutex());
    auto& s = slot();
    if (!s) s = S::makeDefault();
    if (!s) {
      std::fprintf(stderr, "platform service %s used before one was installed\n", typeid(S).name());
      std::abort();
    }
    return s;
  }
  // Returns the one it replaces; nullptr brings back the default on next use.
  static std::shared_ptr<S> install(std::shared_ptr<S> service) {
    std::lock_guard lock(mutex());
    auto previous = std::move(slot());
    slot() = std::move(service);
    return previous;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::shared_ptr<S>& slot() {
    static std::shared_ptr<S> s;
    return s;
  }
};

// Installs a service for the life of a scope (a test), then puts the earlier one back.
template <class S>
class ScopedService {
 public:
  explicit ScopedService(std::shared_ptr<S> service) : previous_(PlatformService<S>::install(std::move(service))) {}
  ~ScopedService() { PlatformService<S>::install(std::move(previous_)); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

 private:
  std::shared_ptr<S> previous_;
};

}  // namespace vx
