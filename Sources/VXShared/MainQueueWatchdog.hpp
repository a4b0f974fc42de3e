// Ends the process, abnormally, when the main queue has not run for longer than a limit, so
// that a hung host does not stay hung: the menu app starts it again. Started once, for the
// rest of the process; any thread.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"

namespace vx {

namespace MainQueueWatchdog {
inline constexpr Nanos tickPeriod = 2s;
inline constexpr Nanos tickLeeway = 500ms;

// Limit in seconds. A second call does nothing, whatever its limit.
void start(double limit);
}  // namespace MainQueueWatchdog

}  // namespace vx
