// Destinations, hosts and keys as other Macs and the user write them: what parses must keep
// parsing to itself through its target.
#include "VXShared/SSHDestination.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vx::SSHDestination::validHost(text);
  (void)vx::SSHDestination::validKey(text);
  if (auto d = vx::SSHDestination::parse(text)) {
    if (!vx::SSHDestination::validHost(d->host)) __builtin_trap();
    if (vx::SSHDestination::parse(d->target()) != d) __builtin_trap();
  }
  return 0;
}
