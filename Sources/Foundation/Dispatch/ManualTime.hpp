// Manual time for tests: while an instance lives, every queue, timer and source runs on the
// thread that advances it, and the clock moves only when told. Due work runs in deadline
// order, then in posting order; an item of a serial queue never starts while an earlier
// one of the same queue is still running (a sleepFor or sync nested inside it).
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"

#include <cstddef>

namespace vx {

class ManualScheduler;

class ManualTime final {
 public:
  // The clock starts here, not at zero, so that "never" and "now" differ.
  static constexpr uint64_t kStartNs = 1'000'000'000;

  ManualTime();
  // Drops what is still pending and brings back the clock that was in force before.
  ~ManualTime();
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  uint64_t nowNs() const;
  // Runs everything due up to now + d in order, then leaves the clock at now + d.
  void advance(Nanos d);
  void advanceTo(uint64_t ns);
  // Runs what is due now, and what that makes due now.
  void runUntilIdle();
  // Items waiting to run (due or not), and the deadline of the earliest.
  size_t pendingCount() const;
  std::optional<uint64_t> nextDeadline() const;
  // For tests that mix manual time with real descriptors or processes: waits, in real time
  // and at most realTimeout, until done() holds, running due work and descriptor events as
  // they come. The manual clock does not move.
  bool runUntil(const std::function<bool()>& done, Nanos realTimeout = std::chrono::seconds(10));

 private:
  std::shared_ptr<ManualScheduler> scheduler_;
  std::shared_ptr<void> previous_;
};

}  // namespace vx
