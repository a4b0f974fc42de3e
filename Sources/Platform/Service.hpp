// A process-wide slot for one platform service, for the library's free functions that have
// no owner to hand them one. A program fills the slots from its environment of services at
// start-up (Platform/Services.hpp); a test installs its own. Use before installation is a
// programming error. The slots are never destroyed: worker threads may still reach one while
// the process exits.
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
    if (!s) {
      std::fprintf(stderr, "platform service %s used before one was installed\n", typeid(S).name());
      std::abort();
    }
    return s;
  }
  // Returns the one it replaces.
  static std::shared_ptr<S> install(std::shared_ptr<S> service) {
    std::lock_guard lock(mutex());
    auto previous = std::move(slot());
    slot() = std::move(service);
    return previous;
  }

 private:
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::shared_ptr<S>& slot() {
    static auto* s = new std::shared_ptr<S>;
    return *s;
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
