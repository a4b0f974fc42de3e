// Any bytes as the JSON of the host's hello acknowledgement: decoding never fails loudly, and what
// decodes survives its own encoding unchanged.
#include "VXShared/WireRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = vx::HelloAck::decode(vx::ByteSpan(data, size));
  if (!record) return 0;
  (void)record->valid();
  auto again = vx::HelloAck::decode(record->encoded());
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
