// The compression service on Linux: x265 fed through libswscale. Exposed beyond
// VideoCompression::makeDefault() so that a benchmark can run the very same settings in a
// bare loop of its own.
#pragma once

#include "Platform/VideoCompression.hpp"

#include <x265.h>

#include <cstdint>
#include <memory>

namespace vx {

// How the picture is cut for parallel work. The coding-tree size is one for the whole
// process: x265 refuses a second size while any encoder of the first is open.
struct X265Layout {
  uint32_t ctuSize = 32;
  uint32_t slices = 1;
  // Worker threads of the encoder's pool and of the colour conversion.
  int poolThreads = 1;
  int conversionThreads = 1;
};
X265Layout x265LayoutFor(int32_t width, int32_t height);

// Fills `param` (from x265_param_alloc) for a real-time session of this size at `bitRate`
// bits per second guessed for the first frame: the preset, the latency settings, the layout,
// the colour description and the profile. False when x265 refuses a value.
bool x265ConfigureParams(x265_param* param, int32_t width, int32_t height, bool is444, double frameRate,
                         TransferFunction transfer);

// Encodes one picture and returns its units at once. With more than one slice x265 keeps
// each picture until the next call; a call without a picture hands it over and leaves the
// encoder ready for the next picture, since with one frame thread and no look-ahead nothing
// else is pending. The result is x265_encoder_encode's: 1 with a picture, 0 without, below 0
// on failure.
int x265EncodeAtOnce(x265_encoder* encoder, x265_picture* in, x265_picture* out, x265_nal** nals, uint32_t* count);

std::shared_ptr<VideoCompression> makeVideoCompressionX265();

}  // namespace vx
