// The process-wide program log: one line per message, to the program's log file and to
// standard error, or to a sink when one is set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

namespace VXLog {
// Opens this run's log file "<name>.log" in ~/Library/Logs/Tidewater, keeping the last run's
// as "<name>.previous.log". Call once, before other threads write. Never fails loudly.
void setup(const std::string& name);
// Writes one line; safe from any thread; waits for the log lock.
void write(std::string_view message);
// Writes one line to the file only if the lock is free this instant; otherwise drops it.
void writeWithoutWaiting(std::string_view message);
// Lines (or their ends) that the copy on standard error dropped rather than wait for a
// reader; the first drop is noted once in the file.
uint64_t droppedOnStandardError();

// Full path of the current log file; empty before setup.
std::string path();
void setPath(std::string path);

using Sink = std::function<void(const std::string&)>;
// When set, receives every message given to write (bare, no time stamp) in place of the
// file and standard error.
void setSink(Sink sink);
bool hasSink();

// Runs fn while holding the log lock, so that a test can see writeWithoutWaiting give way.
void holdLockForTest(const std::function<void()>& fn);
}  // namespace VXLog

inline void vxLog(std::string_view message) { VXLog::write(message); }

// Monotonic nanoseconds of the dispatch clock (which manual time moves too).
uint64_t vxNowNs();

// The value at index min(count - 1, trunc(fraction * count)) of the sorted values; NaN when
// there are none.
double vxPercentile(const std::vector<double>& values, double fraction);

}  // namespace vx
