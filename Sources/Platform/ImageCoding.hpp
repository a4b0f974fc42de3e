// Picture files as the system's image sources and destinations see them: what a file holds
// (its format, how many images, the first one's size, whether the data is whole), the first
// image decoded to pixels, and one image written as a PNG file. Pure functions of their
// input; any thread.
#pragma once

#include "Platform/Service.hpp"
#include "Foundation/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

enum class ImageType { png, tiff };

struct ImageSourceInfo {
  ImageType type = ImageType::png;
  // Frames of an animation count as images; so do the pages of a multi-page file.
  size_t imageCount = 0;
  // The first image's size in pixels; absent when the file does not give it.
  std::optional<int64_t> pixelWidth;
  std::optional<int64_t> pixelHeight;
  // False when the data ends early or its structure is broken.
  bool complete = false;
  bool operator==(const ImageSourceInfo&) const = default;
};

// 8-bit red, green, blue, alpha per pixel, rows top to bottom, alpha not premultiplied.
struct RasterImage {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes rgba;
  bool operator==(const RasterImage&) const = default;
};

class ImageCoding {
 public:
  virtual ~ImageCoding() = default;
  // Absent when the data is in no format this service reads. Reads headers only; callers
  // check the size before asking for pixels.
  virtual std::optional<ImageSourceInfo> inspect(ByteSpan data) = 0;
  // The first image, decoded whole; absent on any error in the data.
  virtual std::optional<RasterImage> decodeFirst(ByteSpan data) = 0;
  // One PNG file of the image, without further options; absent when the image is empty or
  // its pixels do not match its size.
  virtual std::optional<Bytes> encodePNG(const RasterImage& image) = 0;

};

}  // namespace vx
