// The x265 compression service, checked by decoding what it emits with libavcodec.
#include "Platform/Linux/VideoCompressionX265.hpp"
#include "support/HEVCTestDecoder.hpp"
#include "support/RealTimeWait.hpp"
#include "support/TestPictures.hpp"
#include "support/ThreadCount.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

using namespace vx;
using namespace vx::test;

namespace {

constexpr uint64_t frameNs = 1'000'000'000 / 60;
uint64_t ptsOf(uint64_t i) { return 1'000'000'000 + i * frameNs; }

struct Encoded {
  CompressionStatus status = 0;
  uint32_t flags = 0;
  bool hasSample = false;
  bool isKey = false;
  Bytes data;
  std::vector<Bytes> sets;
  std::thread::id thread;
};

// Copies each sample as its handler gets it.
struct Collector {
  vx::testing::Waiter waiter;
  std::vector<Encoded> frames;

  EncodeHandler handler() {
    return [this](CompressionStatus status, uint32_t flags, const CompressedSample* sample) {
      Encoded e{status, flags, sample != nullptr, false, {}, {}, std::this_thread::get_id()};
      if (sample) {
        e.isKey = !sample->notSync().value_or(false);
        e.data.resize(sample->dataLength().value_or(0));
        EXPECT_TRUE(sample->copyData(e.data));
        for (size_t i = 0; i < sample->parameterSetCount().value_or(0); ++i) {
          auto set = sample->parameterSet(i);
          e.sets.emplace_back(set->begin(), set->end());
        }
      }
      waiter.update([&] { frames.push_back(std::move(e)); });
    };
  }
  size_t count() {
    return waiter.read([&] { return frames.size(); });
  }
  bool waitFor(size_t n) {
    return waiter.waitFor([&] { return frames.size() >= n; }, std::chrono::seconds(60));
  }
};

CompressionSessionRef makeSession(int32_t width, int32_t height, bool is444, int64_t bitRate, bool realTime = true) {
  auto result = makeVideoCompressionX265()->createSession(width, height, VideoCodec::hevc, true);
  EXPECT_EQ(result.status, 0);
  auto& s = *result.session;
  EXPECT_EQ(s.setProperty(CompressionProperty::realTime, realTime), 0);
  EXPECT_EQ(s.setProperty(CompressionProperty::allowFrameReordering, false), 0);
  EXPECT_EQ(s.setProperty(CompressionProperty::averageBitRate, bitRate), 0);
  EXPECT_EQ(s.setProperty(CompressionProperty::expectedFrameRate, int64_t{120}), 0);
  EXPECT_EQ(s.setProperty(CompressionProperty::transferFunction, TransferFunction::sRGB), 0);
  EXPECT_EQ(s.setProperty(CompressionProperty::profileLevel,
                          is444 ? ProfileLevel::hevcMain444Auto : ProfileLevel::hevcMainAuto),
            0);
  EXPECT_EQ(s.prepareToEncodeFrames(), 0);
  return result.session;
}

PixelBufferRef drawn(const TestPicture& picture, uint64_t t) {
  auto buffer = PixelBuffer::make(picture.width(), picture.height());
  picture.draw(t, buffer->data(), buffer->bytesPerRow());
  return buffer;
}

bool hasIDRUnit(const Bytes& payload) {
  for (int type : hevcUnitTypes(payload)) {
    if (type == 19 || type == 20) return true;
  }
  return false;
}

// A drawn desktop at 20 Mbps in 4:4:4: every frame comes out before the next goes in and
// decodes at once as 4:4:4, key frames only first and where forced, and the pictures match
// their sources.
TEST(VideoCompressionX265, DesktopFramesDecodeAtOnceAndMatchTheirSource) {
  const TestPicture picture(PictureKind::desktop, 1920, 1080);
  auto session = makeSession(1920, 1080, true, 20'000'000);
  Collector out;
  HEVCTestDecoder decoder;
  constexpr size_t frames = 8;
  constexpr size_t forcedKey = 5;
  std::vector<double> psnr;
  for (size_t i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    auto source = drawn(picture, i);
    ASSERT_EQ(session->encodeFrame(source, ptsOf(i), i == forcedKey, out.handler()), 0);
    ASSERT_TRUE(out.waitFor(i + 1));
    const Encoded e = out.waiter.read([&] { return out.frames[i]; });
    ASSERT_EQ(e.status, 0);
    ASSERT_TRUE(e.hasSample);
    EXPECT_EQ(e.isKey, i == 0 || i == forcedKey);
    EXPECT_EQ(hasIDRUnit(e.data), e.isKey);
    ASSERT_EQ(e.sets.size(), 3u);
    EXPECT_EQ((e.sets[0][0] >> 1) & 0x3F, 32);  // video, sequence and picture parameter sets
    EXPECT_EQ((e.sets[1][0] >> 1) & 0x3F, 33);
    EXPECT_EQ((e.sets[2][0] >> 1) & 0x3F, 34);
    auto decoded = decoder.decode(e.isKey ? e.sets : std::vector<Bytes>{}, e.data);
    ASSERT_TRUE(decoded) << "no picture for this frame";
    EXPECT_TRUE(decoded->is444);
    EXPECT_EQ(decoded->isKey, e.isKey);
    psnr.push_back(psnrBGR(*decoded->bgra, *source));
  }
  for (size_t i = 1; i < frames; ++i) EXPECT_GT(psnr[i], 38.0) << "frame " << i;
  // The first key frame gets a fifth of a second's bits; the frames after it sharpen it.
  EXPECT_GT(psnr[0], 35.0);
}

// Frames handed in together, outside real time, are converted ahead of their turn while the
// one before is encoded, into two pictures taken in turn: each must still come out as its
// own picture, neither its neighbour's nor a half-written one.
TEST(VideoCompressionX265, FramesHandedInTogetherEachDecodeAsTheirOwnPicture) {
  const TestPicture picture(PictureKind::desktop, 1280, 720);
  auto session = makeSession(1280, 720, true, 40'000'000, false);
  Collector out;
  constexpr size_t frames = 9;
  std::vector<PixelBufferRef> sources;
  for (size_t i = 0; i < frames; ++i) sources.push_back(drawn(picture, i * 5));
  for (size_t i = 0; i < frames; ++i) ASSERT_EQ(session->encodeFrame(sources[i], ptsOf(i), false, out.handler()), 0);
  ASSERT_TRUE(out.waitFor(frames));
  HEVCTestDecoder decoder;
  for (size_t i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    const Encoded e = out.waiter.read([&] { return out.frames[i]; });
    ASSERT_EQ(e.status, 0);
    ASSERT_TRUE(e.hasSample);
    auto decoded = decoder.decode(e.isKey ? e.sets : std::vector<Bytes>{}, e.data);
    ASSERT_TRUE(decoded);
    const double own = psnrBGR(*decoded->bgra, *sources[i]);
    EXPECT_GT(own, 35.0);
    for (size_t other : {i - 1, i + 1}) {
      if (other < frames) {
        EXPECT_GT(own, psnrBGR(*decoded->bgra, *sources[other]) + 3) << "like frame " << other;
      }
    }
  }
}

TEST(VideoCompressionX265, FourTwoZeroDecodesAsFourTwoZero) {
  const TestPicture picture(PictureKind::desktop, 640, 360);
  auto session = makeSession(640, 360, false, 2'000'000);
  Collector out;
  HEVCTestDecoder decoder;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(session->encodeFrame(drawn(picture, i), ptsOf(i), false, out.handler()), 0);
    ASSERT_TRUE(out.waitFor(i + 1));
    const Encoded e = out.waiter.read([&] { return out.frames[i]; });
    auto decoded = decoder.decode(e.isKey ? e.sets : std::vector<Bytes>{}, e.data);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->is444);
    EXPECT_EQ(decoded->width, 640);
    EXPECT_EQ(decoded->height, 360);
  }
}

// Encodes frames of the moving test picture, one after the other, at the given presentation
// interval; `before(i)` runs before frame i goes in. The bytes of each frame.
template <class Before>
std::vector<size_t> encodePattern(const CompressionSessionRef& session, int32_t width, int32_t height, size_t frames,
                                  uint64_t intervalNs, Before before) {
  const TestPicture picture(PictureKind::testPattern, width, height);
  Collector out;
  std::vector<size_t> bytes;
  for (size_t i = 0; i < frames; ++i) {
    before(i);
    EXPECT_EQ(session->encodeFrame(drawn(picture, i), 1'000'000'000 + i * intervalNs, false, out.handler()), 0);
    EXPECT_TRUE(out.waitFor(i + 1));
    bytes.push_back(out.waiter.read([&] { return out.frames[i].data.size(); }));
  }
  return bytes;
}

double mean(const std::vector<size_t>& v, size_t from, size_t to) {
  return double(std::accumulate(v.begin() + long(from), v.begin() + long(to), size_t{0})) / double(to - from);
}

// x265's own reconfiguration would leave the rate where it was; ours takes the new one from
// the next frame on, also when the cap on peaks is lowered with it as a session does.
TEST(VideoCompressionX265, BitRateStepTakesEffectWithinTwoFrames) {
  constexpr size_t step = 30;
  constexpr double before = 8e6 / 8 / 60, after = 2e6 / 8 / 60;  // bytes per frame at 60 per second
  auto capOf = [](int64_t bits) { return DataRateLimit{bits / 8 + bits / 16, 1}; };
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "with its cap" : "the rate alone");
    auto session = makeSession(960, 540, true, 8'000'000);
    if (capped) {
      EXPECT_EQ(session->setProperty(CompressionProperty::dataRateLimits, capOf(8'000'000)), 0);
    }
    auto bytes = encodePattern(session, 960, 540, step + 14, frameNs, [&](size_t i) {
      if (i != step) return;
      EXPECT_EQ(session->setProperty(CompressionProperty::averageBitRate, int64_t{2'000'000}), 0);
      if (capped) {
        EXPECT_EQ(session->setProperty(CompressionProperty::dataRateLimits, capOf(2'000'000)), 0);
      }
    });
    // From the second frame after the change every frame is near the new rate.
    for (size_t i = step + 1; i < bytes.size(); ++i) EXPECT_LT(double(bytes[i]), 2 * after) << "frame " << i;
    EXPECT_NEAR(mean(bytes, step + 1, bytes.size()), after, 0.3 * after);
    EXPECT_NEAR(mean(bytes, step - 10, step), before, 0.3 * before);
  }
}

TEST(VideoCompressionX265, DataRateLimitHoldsInEveryWindow) {
  constexpr uint64_t interval = 1'000'000'000 / 30;
  constexpr int64_t limit = 400'000;
  auto session = makeSession(960, 540, true, 8'000'000);
  ASSERT_EQ(session->setProperty(CompressionProperty::dataRateLimits, DataRateLimit{limit, 1}), 0);
  auto bytes = encodePattern(session, 960, 540, 45, interval, [](size_t) {});
  for (size_t start = 0; start < bytes.size(); ++start) {
    size_t inWindow = 0;
    for (size_t i = start; i < bytes.size() && i < start + 30; ++i) inWindow += bytes[i];
    EXPECT_LE(inWindow, size_t(limit)) << "window from frame " << start;
  }
  // Held at the limit, not far below it.
  EXPECT_GT(mean(bytes, 15, 45) * 30, 0.6 * limit);
}

TEST(VideoCompressionX265, RefusesWhatItCannotEncode) {
  auto service = makeVideoCompressionX265();
  EXPECT_EQ(service->createSession(16, 16, VideoCodec::hevc, true).status, CompressionStatusCode::parameter);
  EXPECT_EQ(service->createSession(9000, 1080, VideoCodec::hevc, true).status, CompressionStatusCode::parameter);
  EXPECT_FALSE(service->profileLevelNamed("kVTProfileLevel_HEVC_Main10_AutoLevel"));
  EXPECT_EQ(service->profileLevelNamed("kVTProfileLevel_HEVC_Main444_AutoLevel"), ProfileLevel::hevcMain444Auto);

  auto session = makeSession(64, 64, true, 1'000'000);
  EXPECT_EQ(session->setProperty(CompressionProperty::allowFrameReordering, true),
            CompressionStatusCode::propertyNotSupported);
  EXPECT_EQ(session->setProperty(CompressionProperty::averageBitRate, true), CompressionStatusCode::parameter);
  EXPECT_EQ(session->setProperty(CompressionProperty::profileLevel, ProfileLevel::hevcMainAuto),
            CompressionStatusCode::propertyNotSupported);
  Collector out;
  EXPECT_EQ(session->encodeFrame(PixelBuffer::make(64, 62), 0, false, out.handler()), CompressionStatusCode::parameter);
  EXPECT_EQ(session->encodeFrame(nullptr, 0, false, out.handler()), CompressionStatusCode::parameter);
  EXPECT_EQ(session->encodeFrame(PixelBuffer::make(64, 64), 0, false, nullptr), CompressionStatusCode::parameter);
  session->invalidate();
  EXPECT_EQ(session->encodeFrame(PixelBuffer::make(64, 64), 0, false, out.handler()),
            CompressionStatusCode::invalidSession);
  EXPECT_EQ(out.count(), 0u);
}

// The first handler holds the session's thread until two more frames have been handed in
// (outside real time, which keeps them all): handing in never waits for the encoder, and
// every handler runs on that one thread, in order.
TEST(VideoCompressionX265, HandsInWithoutWaitingAndCallsBackOnItsOwnThread) {
  auto session = makeSession(320, 180, true, 1'000'000, false);
  const TestPicture picture(PictureKind::desktop, 320, 180);
  Collector out;
  vx::testing::Waiter gate;
  bool open = false;
  auto first = [&, inner = out.handler()](CompressionStatus s, uint32_t f, const CompressedSample* sample) {
    gate.waitFor([&] { return open; }, std::chrono::seconds(30));
    inner(s, f, sample);
  };
  ASSERT_EQ(session->encodeFrame(drawn(picture, 0), ptsOf(0), false, first), 0);
  ASSERT_EQ(session->encodeFrame(drawn(picture, 1), ptsOf(1), false, out.handler()), 0);
  ASSERT_EQ(session->encodeFrame(drawn(picture, 2), ptsOf(2), false, out.handler()), 0);
  EXPECT_EQ(out.count(), 0u);
  gate.update([&] { open = true; });
  ASSERT_TRUE(out.waitFor(3));
  out.waiter.read([&] {
    EXPECT_NE(out.frames[0].thread, std::this_thread::get_id());
    for (const auto& e : out.frames) EXPECT_EQ(e.thread, out.frames[0].thread);
    EXPECT_TRUE(out.frames[0].isKey);
    EXPECT_FALSE(out.frames[1].isKey);
    return 0;
  });
}

// In real time a frame handed in while others wait behind the one being encoded takes their
// place: they are dropped at once, on the caller's thread, and a key frame one of them asked
// for comes with the newest.
TEST(VideoCompressionX265, InRealTimeTheNewestFrameTakesThePlaceOfThoseWaiting) {
  auto session = makeSession(320, 180, true, 1'000'000);
  const TestPicture picture(PictureKind::desktop, 320, 180);
  Collector out;
  vx::testing::Waiter gate;
  bool entered = false, open = false;
  auto first = [&, inner = out.handler()](CompressionStatus s, uint32_t f, const CompressedSample* sample) {
    gate.update([&] { entered = true; });
    gate.waitFor([&] { return open; }, std::chrono::seconds(30));
    inner(s, f, sample);
  };
  ASSERT_EQ(session->encodeFrame(drawn(picture, 0), ptsOf(0), false, first), 0);
  ASSERT_TRUE(gate.waitFor([&] { return entered; }, std::chrono::seconds(30)));
  std::vector<PixelBufferRef> sources;
  for (uint64_t i = 1; i <= 4; ++i) {
    sources.push_back(drawn(picture, i * 7));
    ASSERT_EQ(session->encodeFrame(sources.back(), ptsOf(i), i == 2, out.handler()), 0);
  }
  out.waiter.read([&] {
    EXPECT_EQ(out.frames.size(), 3u);
    for (const auto& e : out.frames) {
      EXPECT_EQ(e.flags & EncodeInfo::frameDropped, EncodeInfo::frameDropped);
      EXPECT_FALSE(e.hasSample);
      EXPECT_EQ(e.thread, std::this_thread::get_id());
    }
    return 0;
  });
  gate.update([&] { open = true; });
  ASSERT_TRUE(out.waitFor(5));
  const auto frames = out.waiter.read([&] { return out.frames; });
  ASSERT_TRUE(frames[3].hasSample && frames[4].hasSample);
  EXPECT_TRUE(frames[3].isKey);  // frame 0
  EXPECT_TRUE(frames[4].isKey);  // frame 4, with the key frame frame 2 asked for
  HEVCTestDecoder decoder;
  ASSERT_TRUE(decoder.decode(frames[3].sets, frames[3].data));
  auto newest = decoder.decode(frames[4].sets, frames[4].data);
  ASSERT_TRUE(newest);
  EXPECT_GT(psnrBGR(*newest->bgra, *sources[3]), psnrBGR(*newest->bgra, *sources[2]) + 3);
}

TEST(VideoCompressionX265, InvalidateDropsWaitingFramesAndEndsItsThreads) {
  const size_t before = threadCount();
  {
    auto session = makeSession(640, 360, true, 2'000'000);
    const TestPicture picture(PictureKind::testPattern, 640, 360);
    Collector out;
    for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(session->encodeFrame(drawn(picture, i), ptsOf(i), false, out.handler()), 0);
    session->invalidate();
    // Every frame has had its one call by now, encoded or dropped, and no call follows.
    ASSERT_EQ(out.count(), 3u);
    out.waiter.read([&] {
      for (const auto& e : out.frames) {
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.hasSample, !(e.flags & EncodeInfo::frameDropped));
      }
      return 0;
    });
  }
  EXPECT_TRUE(waitForThreadCount(before));
}

// The last reference goes inside a handler, on the session's own thread, which cannot wait
// for itself: the thread ends by itself.
TEST(VideoCompressionX265, ReleasedFromItsOwnHandler) {
  const size_t before = threadCount();
  vx::testing::Waiter waiter;
  bool called = false;
  {
    auto session = makeSession(320, 180, true, 1'000'000);
    auto holder = std::make_shared<CompressionSessionRef>(session);
    auto handler = [holder, &waiter, &called](CompressionStatus, uint32_t, const CompressedSample*) {
      holder->reset();
      waiter.update([&] { called = true; });
    };
    ASSERT_EQ(session->encodeFrame(PixelBuffer::make(320, 180), ptsOf(0), false, handler), 0);
  }
  ASSERT_TRUE(waiter.waitFor([&] { return called; }));
  EXPECT_TRUE(waitForThreadCount(before));
}

}  // namespace
