/*
 * Allocates BGRA buffers with aligned rows, recycles them through a pool and turns one into an
 * opaque RGBA image. A pooled buffer travels as a shared reference whose deleter hands it back, so
 * callers return it just by dropping it. One mutex guards the free list; new buffers are allocated
 * outside it.
 */
#include "Platform/PixelBuffer.hpp"

#include <cstdlib>
#include <new>

namespace vx {

namespace {
constexpr size_t rowAlignment = 64;  // what the conversion's vector code reads best
// A row of 100 pixels needs 400 bytes and gets 448, the next multiple of 64.
size_t roundUp(size_t n) { return (n + rowAlignment - 1) / rowAlignment * rowAlignment; }
}  // namespace

void PixelBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

PixelBuffer::PixelBuffer(int32_t width, int32_t height)
    : width_(width < 1 ? 1 : width), height_(height < 1 ? 1 : height), bytesPerRow_(roundUp(size_t(width_) * 4)) {
  // aligned_alloc wants a size that is a multiple of the alignment; the rounded row length gives
  // that for any height.
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(rowAlignment, bytesPerRow_ * size_t(height_)));
  if (!p) throw std::bad_alloc();
  bytes_.reset(p);
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(int32_t width, int32_t height) {
  return std::make_shared<PixelBuffer>(width, height);
}

PixelBufferPool::PixelBufferPool(int32_t width, int32_t height, size_t keep)
    : width_(width), height_(height), keep_(keep) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int32_t width, int32_t height, size_t keep) {
  return std::make_shared<PixelBufferPool>(width, height, keep);
}

PixelBufferRef PixelBufferPool::take() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<PixelBuffer>(width_, height_);
  // Held weakly, so that a buffer still out does not keep the pool alive.
  std::weak_ptr<PixelBufferPool> pool = weak_from_this();
  return PixelBufferRef(buffer.release(), [pool](PixelBuffer* b) {
    if (auto p = pool.lock()) {
      p->giveBack(b);
    } else {
      delete b;
    }
  });
}

void PixelBufferPool::giveBack(PixelBuffer* buffer) {
  // Declared before the lock, so a surplus buffer is freed only after the mutex is released.
  std::unique_ptr<PixelBuffer> owned(buffer);
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(owned));
}

size_t PixelBufferPool::freeCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

RasterImage opaqueRGBA(const PixelBuffer& bgra) {
  RasterImage image;
  image.width = uint32_t(bgra.width());
  image.height = uint32_t(bgra.height());
  image.rgba.resize(size_t(image.width) * image.height * 4);
  for (int32_t y = 0; y < bgra.height(); ++y) {
    const uint8_t* in = bgra.row(y);
    uint8_t* out = image.rgba.data() + size_t(y) * image.width * 4;
    for (uint32_t x = 0; x < image.width; ++x) {
      // Blue and red change places; the source's alpha is dropped.
      out[4 * x] = in[4 * x + 2];
      out[4 * x + 1] = in[4 * x + 1];
      out[4 * x + 2] = in[4 * x];
      out[4 * x + 3] = 255;
    }
  }
  return image;
}

}  // namespace vx
