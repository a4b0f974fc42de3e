// The session with the real encoder behind it, in one process: the controller and the
// simulated Mac on manual time, the encoder's frames coming from its own threads in real
// time. What the viewer receives decodes into the picture the simulated display shows.
#include "support/HEVCTestDecoder.hpp"
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

TEST(SessionRealEncoderTest, TheViewerDecodesTheSimulatedDisplayFromAKeyFrameOnAndRefinesFollowAStillPicture) {
  HostHarness h;
  const SessionCredential a = HostHarness::pairing(1);
  h.environment.services.videoCompression = VideoCompression::makeDefault();
  h.menu.credentials = {a};
  h.launch();
  h.app->seams.applyLayout = [] { return false; };

  auto hello = HostHarness::helloFor(a);
  hello.pointsWide = 640;
  hello.pointsHigh = 400;
  auto v = h.connect(a, hello);
  std::vector<VideoFrame> frames;
  auto videos = [&] {
    frames.clear();
    for (size_t i = 0; i < v->got.size(); ++i)
      if (v->got[i] == Msg::video)
        if (auto f = VideoFrame::decode(v->payloads[i])) frames.push_back(*f);
    return frames.size();
  };
  // A few frames of the stream, then the capture is held so that the picture stays still.
  // A frame at a time: frames captured together would be dropped but the newest, in real time.
  for (int step = 0; step < 300 && videos() < 3; ++step) {
    h.time.advance(17ms);
    h.time.runUntil([&] { return videos() >= 3; }, std::chrono::milliseconds(100));
  }
  ASSERT_GE(videos(), 3u);
  auto ack = HelloAck::decode([&] {
    for (size_t i = 0; i < v->got.size(); ++i)
      if (v->got[i] == Msg::helloAck) return v->payloads[i];
    return Bytes{};
  }());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->codec, "HEVC 4:4:4");
  EXPECT_EQ(ack->pixelsWide, 640);

  auto s = h.app->sessions.at(0);
  ASSERT_TRUE(s->captureTarget);
  const uint32_t display = s->captureTarget->display;
  s->work->async([s] {
    if (s->source) s->source->stop();
    s->source = FrameSource::make({[](FrameHandler) {}, [](CaptureStopHandler) {}, [](int64_t) {}, [] {}});
  });
  h.time.runUntilIdle();
  // What the encoder still holds comes out; then the idle ticks give the two refine frames.
  h.time.runUntil([] { return false; }, std::chrono::milliseconds(300));
  const size_t regular = videos();
  for (int tick = 0; tick < 20; ++tick) {
    h.time.advance(Session::pacingTick);
    h.time.runUntil([&] { return videos() > regular + 2; }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(h.time.runUntil([&] { return videos() >= regular + 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(videos(), regular + 2) << "a still picture gets exactly two refine frames";

  ASSERT_TRUE(frames.front().isKey);
  EXPECT_FALSE(frames.front().parameterSets.empty());
  HEVCTestDecoder decoder;
  std::optional<DecodedPicture> last;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].isRefine, i >= regular);
    if (i > 0) {
      EXPECT_GT(frames[i].frameNo, frames[i - 1].frameNo);
    }
    auto picture = decoder.decode(frames[i].parameterSets, frames[i].payload);
    ASSERT_TRUE(picture) << "every frame decodes in order";
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 400);
    EXPECT_TRUE(picture->is444);
    last = std::move(picture);
  }

  // The display shows no motion: its picture at any time is the one the viewer has.
  auto scene = h.mac->with([&](SimState& st) { return simPicture(st, display, h.time.nowNs()); });
  ASSERT_TRUE(scene);
  auto drawn = PixelBuffer::make(640, 400);
  scene->draw(*drawn, 0, 0, 640, 400);
  EXPECT_GT(psnrBGR(*last->bgra, *drawn), 38.0);

  v->conn->send(Msg::disconnect, {});
  h.time.advance(2s);
  EXPECT_TRUE(v->closed);
}

}  // namespace
