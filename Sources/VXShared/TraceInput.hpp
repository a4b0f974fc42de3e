// The switch that makes the host log every input event it injects.
#pragma once

#include "Platform/UserDefaults.hpp"

namespace vx {

// The user default "traceInput" of the program's standard domain; false when it is not set.
// A change counts from the next call. Any thread.
bool vxTraceInput(UserDefaults& defaults);
// The same from the installed user defaults.
bool vxTraceInput();

}  // namespace vx
