// Any bytes as the JSON of the host's desktop bar: decoding never fails loudly, and what
// decodes survives its own encoding unchanged.
#include "VXShared/WireRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = vx::BarInfo::decode(vx::ByteSpan(data, size));
  if (!record) return 0;
  (void)record->valid();
  (void)record->all();
  auto again = vx::BarInfo::decode(record->encoded());
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
