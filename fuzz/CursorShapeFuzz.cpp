// Any bytes as a cursor payload: what decodes is in its one canonical form.
#include "VXShared/Wire.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::ByteSpan input(data, size);
  auto shape = vx::CursorShape::decode(input);
  if (!shape) return 0;
  vx::Bytes again = shape->encoded();
  if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
  return 0;
}
