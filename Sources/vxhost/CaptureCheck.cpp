/*
 * Finds out whether a frame shows its own display by reducing pictures to small grey thumbnails
 * and averaging their byte differences. check reduces the frame once, then measures it against the
 * expected display and after that against the other active ones. Without a picture of the expected
 * display there is no result, while a missing picture of another display only drops that
 * candidate. Nothing is kept between calls.
 */
#include "vxhost/CaptureCheck.hpp"

#include <algorithm>
#include <cstdlib>

namespace vx::CaptureCheck {
namespace {

// A few samples spread over each thumbnail cell stand for the cell: a cheap, low-quality
// reduction that still sees every part of a 4K picture.
constexpr int samplesPerSide = 4;

// The weights add up to 256, so the shift by 8 divides by their sum, and 128 rounds: white gives
// (65280 + 128) >> 8 = 255, which still fits a byte.
uint32_t greyOf(const uint8_t* bgra) {
  // Premultiplied, so drawn over black the stored components are what shows.
  return (29u * bgra[0] + 150u * bgra[1] + 77u * bgra[2] + 128u) >> 8;
}

}  // namespace

std::optional<Bytes> thumbnail(const PixelBufferRef& buffer) {
  if (!buffer) return std::nullopt;
  const int64_t w = buffer->width(), h = buffer->height();
  Bytes out(thumbnailBytes);
  for (int ty = 0; ty < thumbnailHeight; ++ty) {
    const int64_t y0 = ty * h / thumbnailHeight;
    // At least one row per cell, even when the picture has fewer rows than the thumbnail; 2160
    // rows give cells of 80.
    const int64_t y1 = std::max(y0 + 1, (ty + 1) * h / thumbnailHeight);
    const int ny = int(std::min<int64_t>(samplesPerSide, y1 - y0));
    for (int tx = 0; tx < thumbnailWidth; ++tx) {
      const int64_t x0 = tx * w / thumbnailWidth;
      const int64_t x1 = std::max(x0 + 1, (tx + 1) * w / thumbnailWidth);
      const int nx = int(std::min<int64_t>(samplesPerSide, x1 - x0));
      uint32_t sum = 0;
      for (int j = 0; j < ny; ++j) {
        // Samples sit in the middle of equal parts of the cell: 80 rows and 4 samples give offsets
        // 10, 30, 50 and 70.
        const int64_t y = std::min(h - 1, y0 + (2 * j + 1) * (y1 - y0) / (2 * ny));
        const uint8_t* row = buffer->row(int32_t(y));
        for (int i = 0; i < nx; ++i) {
          const int64_t x = std::min(w - 1, x0 + (2 * i + 1) * (x1 - x0) / (2 * nx));
          sum += greyOf(row + 4 * x);
        }
      }
      const uint32_t n = uint32_t(nx * ny);
      out[size_t(ty) * thumbnailWidth + size_t(tx)] = uint8_t((sum + n / 2) / n);
    }
  }
  return out;
}

double distance(ByteSpan a, ByteSpan b) {
  const size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += uint64_t(std::abs(int(a[i]) - int(b[i])));
  return double(sum) / double(n);
}

std::optional<Result> check(DisplayPictures& pictures, const PixelBufferRef& frame, DisplayID expected) {
  auto frameThumb = thumbnail(frame);
  if (!frameThumb) return std::nullopt;
  auto createImage = pictures.lookUpImageFunction(imageFunctionName);
  if (!createImage) return std::nullopt;
  auto ownThumb = thumbnail((*createImage)(expected));
  if (!ownThumb) return std::nullopt;
  const double own = distance(*frameThumb, *ownThumb);

  const auto active = pictures.activeDisplays(maxDisplays);
  if (active.empty()) return Result{std::nullopt, own, -1};

  std::optional<DisplayID> closest;
  double closestDistance = -1;
  for (DisplayID id : active) {
    if (id == expected) continue;
    auto create = pictures.lookUpImageFunction(imageFunctionName);
    if (!create) continue;
    auto thumb = thumbnail((*create)(id));
    if (!thumb) continue;
    const double d = distance(*frameThumb, *thumb);
    // Among equal distances the display listed first stays.
    if (!closest || d < closestDistance) {
      closest = id;
      closestDistance = d;
    }
  }
  if (!closest) return Result{std::nullopt, own, -1};
  // Both limits are strict and must hold together: distances 30 and 5 name the display, 30 and 9
  // do not, though the 9 is still reported.
  const bool named = own > 22 && closestDistance < 7;
  return Result{named ? closest : std::nullopt, own, closestDistance};
}

}  // namespace vx::CaptureCheck
