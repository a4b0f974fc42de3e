// Picture files made on the spot for tests of image coding and the clipboard.
#pragma once

#include "Platform/ImageCoding.hpp"

#include <string_view>
#include <vector>

namespace vx::test {

// A picture whose every pixel differs from its neighbours; alpha varies too unless opaque.
RasterImage patternImage(uint32_t width, uint32_t height, bool opaque = true);
// A PNG of the picture, from the image coding service under test.
Bytes pngOf(const RasterImage& image);
// A valid one-bit grey PNG of any size, cheap even when huge.
Bytes grayPNG(uint32_t width, uint32_t height);
// The PNG with one chunk (type and data, with its checksum) put right after the header, or
// right before the end marker.
Bytes withChunk(ByteSpan png, std::string_view type, ByteSpan data, bool atEnd = false);
// The PNG made an animation of the given frames, each a copy of its still image.
Bytes animatedPNG(ByteSpan png, uint32_t frames);
// A TIFF with one page per picture, RGB or RGBA with unassociated alpha.
Bytes tiffOf(const std::vector<RasterImage>& pages, bool withAlpha = false);
// The peak signal-to-noise ratio of two pictures of one size over their colour, in dB.
double psnrRGB(const RasterImage& a, const RasterImage& b);

}  // namespace vx::test
