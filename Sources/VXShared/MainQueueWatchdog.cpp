#include "VXShared/MainQueueWatchdog.hpp"

#include "Foundation/VXLog.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

namespace vx {
namespace {

struct State {
  std::mutex lock;     // guards lastBeat and timer
  uint64_t lastBeat = 0;
  TimerRef timer;      // present once started; never cancelled
};

State& state() {
  // Never destroyed: the ticks go on while the process exits.
  static auto* s = new State();
  return *s;
}

void tick(double limit) {
  State& s = state();
  // Never wait for the main queue here: it is the thing being watched.
  DispatchQueue::main()->async([] {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.lastBeat = vxNowNs();
  });
  uint64_t last = 0;
  {
    std::lock_guard guard(s.lock);
    last = s.lastBeat;
  }
  uint64_t now = vxNowNs();
  if (last >= now) return;
  double stall = static_cast<double>(now - last) / 1e9;
  if (!(stall > limit)) return;
  // An orderly shutdown would need the stuck main queue; the line is best-effort.
  VXLog::writeWithoutWaiting("Main queue stalled for " + std::to_string(static_cast<uint64_t>(stall)) +
                             " s. Exiting so the menu restarts this process");
  std::abort();
}

}  // namespace

void MainQueueWatchdog::start(double limit) {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (s.timer) return;
  s.lastBeat = vxNowNs();
  auto queue = DispatchQueue::makeSerial("tidewater.watchdog", QoS::utility);
  s.timer = DispatchTimer::make(queue, tickPeriod, tickPeriod, tickLeeway, [limit] { tick(limit); });
}

}  // namespace vx
