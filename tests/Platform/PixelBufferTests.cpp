#include "Platform/PixelBuffer.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace vx;

namespace {

TEST(PixelBuffer, RowsAreAlignedAndHoldAWholePicture) {
  auto b = PixelBuffer::make(1921, 3);
  EXPECT_EQ(b->bytesPerRow() % 64, 0u);
  EXPECT_GE(b->bytesPerRow(), 1921u * 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data()) % 64, 0u);
  EXPECT_EQ(b->row(2), b->data() + 2 * b->bytesPerRow());
  b->row(2)[1921 * 4 - 1] = 0xFF;  // the last byte of the last pixel is ours
}

TEST(PixelBufferPool, ReusesWhatComesBackAndKeepsNoMoreThanAsked) {
  auto pool = PixelBufferPool::make(64, 32, 2);
  const uint8_t* first;
  {
    auto a = pool->take();
    first = a->data();
    EXPECT_EQ(a->width(), 64);
    EXPECT_EQ(a->height(), 32);
  }
  EXPECT_EQ(pool->freeCount(), 1u);
  {
    auto a = pool->take();
    EXPECT_EQ(a->data(), first);
    auto b = pool->take();
    auto c = pool->take();
    EXPECT_NE(b->data(), first);
    EXPECT_EQ(pool->freeCount(), 0u);
  }
  EXPECT_EQ(pool->freeCount(), 2u);
}

TEST(PixelBufferPool, BuffersOutliveTheirPoolAndComeBackFromOtherThreads) {
  auto pool = PixelBufferPool::make(16, 16);
  auto kept = pool->take();
  std::thread([b = pool->take()]() mutable { b.reset(); }).join();
  EXPECT_EQ(pool->freeCount(), 1u);
  pool.reset();
  kept->row(15)[63] = 1;
  kept.reset();  // freed, not returned
}

}  // namespace
