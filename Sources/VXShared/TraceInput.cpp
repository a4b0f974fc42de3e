#include "VXShared/TraceInput.hpp"

namespace vx {

bool vxTraceInput(UserDefaults& defaults) {
  return defaults.boolValue(defaults.standardDomain(), "traceInput").value_or(false);
}

bool vxTraceInput() { return vxTraceInput(*PlatformService<UserDefaults>::get()); }

}  // namespace vx
