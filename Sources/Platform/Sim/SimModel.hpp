// The one model of one simulated Mac: its whole state behind one lock. Every facet (the
// services the host calls), the person's actions and a test's own look at the Mac go
// through with(), so that what one of them changes in several sections is seen by all the
// others whole, and the log holds it in the order it happened.
#pragma once

#include "Platform/Sim/SimState.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx {

class SimModel final {
 public:
  // A Mac as it comes: one display with one desktop, nothing held, nothing on the
  // pasteboard, an empty log.
  static std::shared_ptr<SimModel> make();
  // One with these monitors, each with a desktop; the first is the main display.
  static std::shared_ptr<SimModel> make(const std::vector<SimMonitor>& monitors);

  // Runs fn(SimState&) under the lock, then, with the lock released, the work it left with
  // SimState::afterUnlock, and returns fn's result. fn must not call with() again: the
  // sections are all at hand. A reference into the state may not leave the lock.
  template <class F>
  auto with(F&& fn) {
    using Result = std::invoke_result_t<F, SimState&>;
    static_assert(!std::is_reference_v<Result>, "the state is read under the lock only");
    std::vector<std::function<void()>> later;
    if constexpr (std::is_void_v<Result>) {
      {
        Hold hold(*this, later);
        std::forward<F>(fn)(state_);
      }
      runLater(later);
    } else {
      Result result = [&] {
        Hold hold(*this, later);
        return std::forward<F>(fn)(state_);
      }();
      runLater(later);
      return result;
    }
  }

 private:
  // Takes the lock, refusing re-entry from the thread that holds it (which would otherwise
  // wait for ever), and on the way out takes the work left for after it into `later`
  // (dropped with it when fn threw).
  class Hold final {
   public:
    Hold(SimModel& model, std::vector<std::function<void()>>& later);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    SimModel& model_;
    std::vector<std::function<void()>>& later_;
  };

  static void runLater(std::vector<std::function<void()>>& later);

  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  SimState state_;
};

}  // namespace vx
