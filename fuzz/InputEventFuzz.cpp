// Any bytes as an input payload: what decodes is in its one canonical form, and its trace
// line can be made.
#include "VXShared/Wire.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::ByteSpan input(data, size);
  auto event = vx::InputEvent::decode(input);
  if (!event) return 0;
  (void)event->isMove();
  if (event->traceText().empty()) std::abort();
  vx::Bytes again = event->encoded();
  if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
  return 0;
}
