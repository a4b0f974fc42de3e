// BGRA pictures in memory, as capture hands them to the encoder: rows of `bytesPerRow()`
// bytes, blue, green, red, alpha per pixel, top row first. Buffers are shared by reference
// count and passed between threads as they are; whoever fills one does so before handing it
// on, and everyone after only reads it.
#pragma once

#include "Platform/ImageCoding.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vx {

class PixelBufferPool;

class PixelBuffer final {
 public:
  // A buffer of its own, not from a pool. Width and height are at least 1.
  static std::shared_ptr<PixelBuffer> make(int32_t width, int32_t height);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // At least width × 4; rows start on 64-byte boundaries.
  size_t bytesPerRow() const { return bytesPerRow_; }
  size_t byteCount() const { return bytesPerRow_ * size_t(height_); }
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  uint8_t* row(int32_t y) { return bytes_.get() + bytesPerRow_ * size_t(y); }
  const uint8_t* row(int32_t y) const { return bytes_.get() + bytesPerRow_ * size_t(y); }

  struct Free {
    void operator()(uint8_t* p) const;
  };
  PixelBuffer(int32_t width, int32_t height);
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

 private:
  int32_t width_;
  int32_t height_;
  size_t bytesPerRow_;
  std::unique_ptr<uint8_t[], Free> bytes_;
};
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// The picture as an opaque RGBA image, as a PNG of it wants it.
RasterImage opaqueRGBA(const PixelBuffer& bgra);

// Buffers of one size, reused: a buffer taken from the pool comes back to it when its last
// reference goes, so that a stream of frames does not allocate a picture per frame. Buffers
// still out when the pool goes are freed with their last reference. Any thread.
class PixelBufferPool final : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  // Keeps at most `keep` free buffers; more may be out at once.
  static std::shared_ptr<PixelBufferPool> make(int32_t width, int32_t height, size_t keep = 4);

  // A free buffer, or a new one when none is free. Its contents are whatever it held last.
  PixelBufferRef take();
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t freeCount() const;

  PixelBufferPool(int32_t width, int32_t height, size_t keep);
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

 private:
  void giveBack(PixelBuffer* buffer);

  int32_t width_;
  int32_t height_;
  size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace vx
