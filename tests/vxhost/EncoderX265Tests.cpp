// The video encoder over the real compression service: what comes out is a stream a viewer
// can decode, and nothing of the encoder is left running once it is released.
#include "vxhost/Encoder.hpp"

#include "Foundation/VXLog.hpp"
#include "support/HEVCTestDecoder.hpp"
#include "support/RealTimeWait.hpp"
#include "support/TestPictures.hpp"
#include "support/ThreadCount.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Frames handed in faster than they are encoded: the service keeps only the newest one
// waiting, so the three slots never refuse a frame and no key frame is forced; what arrives
// comes in order, ends with the newest, and decodes.
TEST(EncoderX265, HandedInAtOnceDecodesInOrder) {
  const TestPicture picture(PictureKind::testPattern, 640, 360);
  auto pool = PixelBufferPool::make(640, 360);
  Received received;
  auto encoder = VideoEncoder::make(VideoCompression::makeDefault(), 640, 360, 60, 4, true, true);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->profileName(), "HEVC 4:4:4");
  encoder->setOnOutput(received.output());
  constexpr uint32_t handedIn = 12;
  for (uint32_t i = 0; i < handedIn; ++i) {
    auto buffer = pool->take();
    picture.draw(i, buffer->data(), buffer->bytesPerRow());
    encoder->encode(buffer, 1'000'000 + i * 16'666'667, false, false);
  }
  EXPECT_EQ(encoder->frameNoForTest(), handedIn);
  ASSERT_TRUE(received.waiter.waitFor(
      [&] { return !received.frames.empty() && received.frames.back().frameNo == handedIn - 1; },
      std::chrono::seconds(60)));

  const auto frames = received.waiter.read([&] { return received.frames; });
  HEVCTestDecoder decoder;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const VideoFrame& f = frames[i];
    if (i > 0) {
      EXPECT_GT(f.frameNo, frames[i - 1].frameNo);
    }
    EXPECT_EQ(f.isKey, i == 0);
    EXPECT_GE(f.encodedNs, f.captureNs);
    auto wire = VideoFrame::decode(f.encoded());
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, f);
    auto decoded = decoder.decode(f.isKey ? f.parameterSets : std::vector<Bytes>{}, f.payload);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->is444);
    EXPECT_EQ(decoded->isKey, f.isKey);
  }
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

// What can go wrong between a real session and the encoder: samples spoilt on their way out,
// or every frame refused.
enum class Spoil { oversize, twoParameterSets, shortParameterSet, refuseFrames };

class SpoiltSample final : public CompressedSample {
 public:
  SpoiltSample(const CompressedSample& inner, Spoil spoil) : inner_(inner), spoil_(spoil) {}
  std::optional<size_t> dataLength() const override {
    return spoil_ == Spoil::oversize ? std::optional<size_t>(16'711'681) : inner_.dataLength();
  }
  bool copyData(std::span<uint8_t> out) const override { return inner_.copyData(out); }
  std::optional<bool> notSync() const override { return inner_.notSync(); }
  bool hasFormatDescription() const override { return inner_.hasFormatDescription(); }
  std::optional<size_t> parameterSetCount() const override {
    return spoil_ == Spoil::twoParameterSets ? std::optional<size_t>(2) : inner_.parameterSetCount();
  }
  std::optional<ByteSpan> parameterSet(size_t index) const override {
    auto set = inner_.parameterSet(index);
    if (set && spoil_ == Spoil::shortParameterSet && index == 1) return set->first(1);
    return set;
  }

 private:
  const CompressedSample& inner_;
  Spoil spoil_;
};

class SpoiltSession final : public CompressionSession {
 public:
  SpoiltSession(CompressionSessionRef inner, Spoil spoil) : inner_(std::move(inner)), spoil_(spoil) {}
  CompressionStatus setProperty(CompressionProperty key, const CompressionPropertyValue& value) override {
    return inner_->setProperty(key, value);
  }
  CompressionStatus prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
  CompressionStatus encodeFrame(PixelBufferRef buffer, uint64_t ptsNs, bool forceKey, EncodeHandler handler) override {
    if (spoil_ == Spoil::refuseFrames) return CompressionStatusCode::encoderMalfunction;
    auto spoilt = [this, handler = std::move(handler)](CompressionStatus status, uint32_t flags,
                                                       const CompressedSample* sample) {
      if (sample) {
        const SpoiltSample s(*sample, spoil_);
        handler(status, flags, &s);
      } else {
        handler(status, flags, nullptr);
      }
      // Counted after the encoder's handler has given its slot back.
      handled.update([&] { ++count; });
    };
    return inner_->encodeFrame(std::move(buffer), ptsNs, forceKey, std::move(spoilt));
  }
  void invalidate() override { inner_->invalidate(); }

  vx::testing::Waiter handled;
  size_t count = 0;

 private:
  CompressionSessionRef inner_;
  Spoil spoil_;
};

class SpoiltCompression final : public VideoCompression {
 public:
  explicit SpoiltCompression(Spoil spoil) : spoil_(spoil) {}
  CompressionSessionResult createSession(int32_t width, int32_t height, VideoCodec codec, bool hardware) override {
    auto created = real_->createSession(width, height, codec, hardware);
    if (created.session) created.session = last = std::make_shared<SpoiltSession>(created.session, spoil_);
    return created;
  }
  std::optional<ProfileLevel> profileLevelNamed(std::string_view name) override { return real_->profileLevelNamed(name); }

  std::shared_ptr<SpoiltSession> last;

 private:
  std::shared_ptr<VideoCompression> real_ = VideoCompression::makeDefault();
  Spoil spoil_;
};

// Each bad case ends as it must over x265: the frames it spoils are not delivered and give
// their slots back (every frame handed in is taken, none dropped), a refused frame is logged,
// and once the encoder is released no thread of it is left (nor, under LeakSanitizer, any of
// its memory).
TEST(EncoderX265, BadSamplesAndRefusedFramesEndCleanly) {
  struct Case {
    const char* name;
    Spoil spoil;
    size_t delivered;  // of the four frames handed in; the first is the key frame
    size_t logLines;
  } cases[] = {
      {"sample over the size limit", Spoil::oversize, 0, 0},
      {"key frame with two parameter sets", Spoil::twoParameterSets, 3, 0},
      {"key frame with a parameter set of one byte", Spoil::shortParameterSet, 3, 0},
      {"frames refused", Spoil::refuseFrames, 0, 4},
  };
  const TestPicture picture(PictureKind::desktop, 640, 360);
  std::vector<std::string> log;
  VXLog::setSink([&](const std::string& line) { log.push_back(line); });
  const size_t threadsBefore = threadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto service = std::make_shared<SpoiltCompression>(c.spoil);
    Received received;
    auto encoder = VideoEncoder::make(service, 640, 360, 60, 4, true, true);
    ASSERT_TRUE(encoder);
    encoder->setOnOutput(received.output());
    SpoiltSession& session = *service->last;
    for (uint64_t i = 0; i < 4; ++i) {
      auto buffer = PixelBuffer::make(640, 360);
      picture.draw(i, buffer->data(), buffer->bytesPerRow());
      encoder->encode(buffer, 1'000'000 + i * 16'666'667, false, false);
      if (c.spoil != Spoil::refuseFrames) {
        ASSERT_TRUE(session.handled.waitFor([&] { return session.count == i + 1; }, std::chrono::seconds(60)));
      }
    }
    // Every frame took a number: a spoilt or refused frame never holds its slot.
    EXPECT_EQ(encoder->frameNoForTest(), 4u);
    const auto frames = received.waiter.read([&] { return received.frames; });
    ASSERT_EQ(frames.size(), c.delivered);
    for (const auto& f : frames) EXPECT_FALSE(f.isKey);
    EXPECT_EQ(log, std::vector<std::string>(c.logLines, "Encoder: EncodeFrame failed (-12911)"));
    encoder.reset();
    service.reset();
    EXPECT_TRUE(waitForThreadCount(threadsBefore));
  }
  VXLog::setSink(nullptr);
}

}  // namespace
