// Any bytes as a video payload: what decodes is in its one canonical form, so encoding it
// gives back the very bytes.
#include "VXShared/Wire.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::ByteSpan input(data, size);
  auto frame = vx::VideoFrame::decode(input);
  if (!frame) return 0;
  vx::Bytes again = frame->encoded();
  if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) std::abort();
  return 0;
}
