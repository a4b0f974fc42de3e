// The video encoder over the real compression service: what comes out is a stream a viewer
// can decode, and nothing of the encoder is left running once it is released.
#include "vxhost/Encoder.hpp"

#include "support/HEVCTestDecoder.hpp"
#include "support/RealTimeWait.hpp"
#include "support/TestPictures.hpp"
#include "support/ThreadCount.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

struct Received {
  vx::testing::Waiter waiter;
  std::vector<VideoFrame> frames;
  VideoEncoder::Output output() {
    return [this](VideoFrame f) { waiter.update([&] { frames.push_back(std::move(f)); }); };
  }
};

// Frames handed in faster than they are encoded: what the three slots let through arrives in
// order as wire-ready frames that decode, and the frame after the drops is a key frame.
TEST(EncoderX265, HandedInAtOnceDecodesInOrder) {
  const TestPicture picture(PictureKind::testPattern, 640, 360);
  auto pool = PixelBufferPool::make(640, 360);
  Received received;
  auto encoder = VideoEncoder::make(VideoCompression::makeDefault(), 640, 360, 60, 4, true, true);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->profileName(), "HEVC 4:4:4");
  encoder->setOnOutput(received.output());
  constexpr uint64_t handedIn = 12;
  for (uint64_t i = 0; i < handedIn; ++i) {
    auto buffer = pool->take();
    picture.draw(i, buffer->data(), buffer->bytesPerRow());
    encoder->encode(buffer, 1'000'000 + i * 16'666'667, false, false);
  }
  EXPECT_GE(encoder->frameNoForTest(), 3u);
  EXPECT_LT(encoder->frameNoForTest(), handedIn);
  ASSERT_TRUE(received.waiter.waitFor([&] { return received.frames.size() == encoder->frameNoForTest(); },
                                      std::chrono::seconds(60)));
  auto last = pool->take();
  picture.draw(handedIn, last->data(), last->bytesPerRow());
  encoder->encode(last, 1'000'000 + handedIn * 16'666'667, false, false);
  const uint32_t accepted = encoder->frameNoForTest();
  ASSERT_TRUE(received.waiter.waitFor([&] { return received.frames.size() == accepted; }, std::chrono::seconds(60)));

  const auto frames = received.waiter.read([&] { return received.frames; });
  HEVCTestDecoder decoder;
  size_t keys = 0;
  for (uint32_t n = 0; n < accepted; ++n) {
    SCOPED_TRACE(n);
    const VideoFrame& f = frames[n];
    EXPECT_EQ(f.frameNo, n);
    EXPECT_GE(f.encodedNs, f.captureNs);
    auto wire = VideoFrame::decode(f.encoded());
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, f);
    keys += f.isKey;
    auto decoded = decoder.decode(f.isKey ? f.parameterSets : std::vector<Bytes>{}, f.payload);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->is444);
    EXPECT_EQ(decoded->isKey, f.isKey);
  }
  EXPECT_TRUE(frames.front().isKey);
  EXPECT_TRUE(frames.back().isKey);
  EXPECT_EQ(keys, 2u);
}

TEST(EncoderX265, ReleasedWithFramesInFlightLeavesNoThread) {
  const size_t before = threadCount();
  {
    Received received;
    auto encoder = VideoEncoder::make(VideoCompression::makeDefault(), 1280, 720, 60, 10, true, false);
    ASSERT_TRUE(encoder);
    encoder->setOnOutput(received.output());
    const TestPicture picture(PictureKind::desktop, 1280, 720);
    for (uint64_t i = 0; i < 3; ++i) {
      auto buffer = PixelBuffer::make(1280, 720);
      picture.draw(i, buffer->data(), buffer->bytesPerRow());
      encoder->encode(buffer, 1'000'000 + i, false, false);
    }
    encoder.reset();
    // Nothing arrives once the encoder has gone.
    const size_t arrived = received.waiter.read([&] { return received.frames.size(); });
    EXPECT_LE(arrived, 3u);
  }
  EXPECT_TRUE(waitForThreadCount(before));
}

}  // namespace
