// Decodes what the encoder emits with libavcodec, as a viewer would: the length before each
// unit becomes a start code, a key frame's parameter sets go first, one thread (more would
// take cores from the encoder beside it), low delay, so that a picture must come out for
// every frame fed in.
#pragma once

#include "Platform/PixelBuffer.hpp"
#include "Foundation/Bytes.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace vx::test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool is444 = false;  // yuv444p; otherwise yuv420p
  bool isKey = false;
  PixelBufferRef bgra;  // converted back with the stream's BT.709 video range
};

class HEVCTestDecoder final {
 public:
  HEVCTestDecoder();
  ~HEVCTestDecoder();
  HEVCTestDecoder(const HEVCTestDecoder&) = delete;
  HEVCTestDecoder& operator=(const HEVCTestDecoder&) = delete;

  // Feeds one frame and takes the picture it gives at once; nothing when it gives none or
  // refuses the data. Without `withPixels` the picture has no BGRA copy, which at 4K costs
  // about as much as the decoding.
  std::optional<DecodedPicture> decode(const std::vector<Bytes>& parameterSets, ByteSpan payload,
                                       bool withPixels = true);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Peak signal-to-noise ratio in dB over the blue, green and red bytes of two pictures of the
// same size.
double psnrBGR(const PixelBuffer& a, const PixelBuffer& b);

// The network abstraction layer unit types of a payload (units after 4-byte lengths); empty
// when the lengths do not add up.
std::vector<int> hevcUnitTypes(ByteSpan payload);

}  // namespace vx::test
