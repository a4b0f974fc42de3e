// The simulated Mac's capture: what the pictures show and that a frame shows exactly what
// the scene says, the lookups, the streams' rate and their end, and the display images.
#include "Platform/Sim/SimMac.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

using namespace vx;

namespace {

uint32_t pixel(const PixelBuffer& b, int32_t x, int32_t y) {
  uint32_t v;
  std::memcpy(&v, b.row(y) + 4 * size_t(x), 4);
  return v;
}

class SimCaptureTest : public ::testing::Test {
 protected:
  // A running stream whose samples land in `frames`.
  CaptureStreamRef stream(DisplayID display, StreamConfiguration c) {
    auto s = services.screenCapture->makeStream({display, {}}, c, [this](CaptureError e) { stops.push_back(e); });
    EXPECT_FALSE(s->addStreamOutput(StreamOutputType::screen, work,
                                    [this](const CaptureSample& sample, StreamOutputType) { frames.push_back(sample); }));
    s->startCapture([](std::optional<CaptureError> e) { EXPECT_FALSE(e); });
    time.runUntilIdle();
    return s;
  }
  static StreamConfiguration config(int32_t w, int32_t h, int32_t fps = 30, bool letterbox = false) {
    StreamConfiguration c;
    c.width = w;
    c.height = h;
    c.pixelFormat = pixelFormatBGRA;
    c.minimumFrameInterval = MediaTime::make(1, fps);
    c.scalesToFit = c.preservesAspectRatio = letterbox;
    return c;
  }
  SimScene scene(DisplayID display, uint64_t at) {
    return mac->with([&](SimState& s) { return *simPicture(s, display, at); });
  }
  // Every pixel whose centre lies at least a pixel away from an edge of the scene's
  // rectangles has the scene's colour there.
  void expectShows(const PixelBuffer& b, const SimScene& scene, SimLetterbox box) {
    const double sx = box.width / scene.size.width, sy = box.height / scene.size.height;
    int checked = 0, wrong = 0;
    for (int32_t y = box.y; y < box.y + box.height; y += 3) {
      for (int32_t x = box.x; x < box.x + box.width; x += 3) {
        const Point p{(x - box.x + 0.5) / sx, (y - box.y + 0.5) / sy};
        const uint32_t expected = scene.colourAt(p);
        bool nearEdge = false;
        for (double dx : {-1.5, 1.5})
          for (double dy : {-1.5, 1.5})
            nearEdge = nearEdge || scene.colourAt({p.x + dx / sx, p.y + dy / sy}) != expected;
        if (nearEdge) continue;
        ++checked;
        if (pixel(b, x, y) != expected && ++wrong < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << pixel(b, x, y) << " not " << expected;
      }
    }
    EXPECT_GT(checked, 100);
  }

  ManualTime time;
  std::shared_ptr<SimMac> mac = SimMac::make();
  PlatformServices services = mac->services();
  QueueRef work = DispatchQueue::makeSerial("work");
  DisplayID first = mac->with([](SimState& s) { return s.displays.main; });
  std::vector<CaptureSample> frames;
  std::vector<CaptureError> stops;
};

TEST_F(SimCaptureTest, EachDisplayShowsItsOwnPictureWithItsLabelAndWindows) {
  const DisplayID second = mac->person().plugIn({{1280, 800}, "Side", std::nullopt});
  mac->with([&](SimState& s) {
    s.capture.pictures[second].windows = {{{{100, 100}, {600, 400}}, simColour(255, 255, 255), "MAIL"},
                                          {{{500, 300}, {500, 400}}, simColour(30, 30, 30), "TERMINAL"}};
  });
  const SimScene a = scene(first, 0), b = scene(second, 0);
  EXPECT_NE(a.rects.front().colour, b.rects.front().colour) << "backgrounds differ";
  EXPECT_EQ(a.size, (Size{1920, 1080}));
  EXPECT_EQ(b.colourAt({300, 200}), simColour(255, 255, 255)) << "the first window";
  EXPECT_EQ(b.colourAt({800, 600}), simColour(30, 30, 30)) << "the second window above it";
  EXPECT_EQ(b.colourAt({1200, 700}), b.rects.front().colour) << "the desktop";
  EXPECT_GT(a.rects.size(), 2u + 10) << "a label is drawn";

  struct Case {
    const char* name;
    DisplayID display;
    StreamConfiguration c;
    SimLetterbox box;
  };
  const Case cases[] = {
      {"at its own size", first, config(1920, 1080), {0, 0, 1920, 1080}},
      {"scaled down", second, config(640, 400), {0, 0, 640, 400}},
      {"stretched", second, config(1000, 1000), {0, 0, 1000, 1000}},
      {"letterboxed", second, config(1000, 1000, 30, true), {0, 187, 1000, 625}},
      {"a wide display letterboxed", first, config(1000, 1000, 30, true), {0, 218, 1000, 563}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    auto s = stream(c.display, c.c);
    ASSERT_EQ(frames.size(), 1u) << "a frame at once";
    const PixelBuffer& f = *frames[0].imageBuffer;
    EXPECT_EQ(f.width(), c.c.width);
    EXPECT_EQ(f.height(), c.c.height);
    expectShows(f, scene(c.display, time.nowNs()), c.box);
    if (c.box.y > 0) {
      EXPECT_EQ(pixel(f, 500, c.box.y - 1), backgroundBlack);
      EXPECT_EQ(pixel(f, 500, c.box.y + c.box.height), backgroundBlack);
    }
    const auto& info = frames[0].attachments->at(0);
    EXPECT_EQ(info["status"], 0);
    EXPECT_EQ(info["contentRect"]["Y"], c.box.y);
    EXPECT_EQ(info["contentRect"]["Height"], c.box.height);
    s->stopCapture([](std::optional<CaptureError>) {});
    time.runUntilIdle();
  }
}

TEST_F(SimCaptureTest, TheLetterboxIsTheLargestCentredRectangleOfTheSourcesShape) {
  struct Case {
    Size source;
    int32_t w, h;
    SimLetterbox box;
  };
  const Case cases[] = {{{1920, 1080}, 1920, 1080, {0, 0, 1920, 1080}},
                        {{1280, 800}, 1000, 1000, {0, 187, 1000, 625}},
                        {{1080, 1920}, 1920, 1080, {656, 0, 608, 1080}},
                        {{100, 1}, 10, 10, {0, 4, 10, 1}}};
  for (const auto& c : cases) {
    auto b = simLetterbox(c.source, c.w, c.h);
    EXPECT_EQ(std::tie(b.x, b.y, b.width, b.height), std::tie(c.box.x, c.box.y, c.box.width, c.box.height));
  }
}

TEST_F(SimCaptureTest, TheMovingSquareMovesOnlyWhenAsked) {
  auto s = stream(first, config(960, 540));
  time.advance(100ms);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(std::memcmp(frames.front().imageBuffer->data(), frames.back().imageBuffer->data(),
                        frames.back().imageBuffer->byteCount()),
            0)
      << "a still picture stays the same";

  mac->with([&](SimState& st) { st.capture.pictures[first].motion = true; });
  frames.clear();
  time.advance(Nanos(1'000'000'000 / 30) * 10);
  ASSERT_EQ(frames.size(), 10u);
  const uint64_t t0 = uint64_t(frames.front().presentationTime.value);
  const uint64_t t1 = uint64_t(frames.back().presentationTime.value);
  const SimScene before = scene(first, t0), after = scene(first, t1);
  EXPECT_NE(before.rects.back().rect.origin.x, after.rects.back().rect.origin.x);
  EXPECT_EQ(before.staticCount, before.rects.size() - 1);
  expectShows(*frames.front().imageBuffer, before, {0, 0, 960, 540});
  expectShows(*frames.back().imageBuffer, after, {0, 0, 960, 540});
}

TEST_F(SimCaptureTest, ADisplayIsListedFromItsNthLookupOn) {
  const DisplayID second = mac->person().plugIn();
  mac->with([&](SimState& s) { s.capture.listedFrom[second] = 3; });
  std::vector<std::vector<DisplayID>> seen;
  for (int i = 0; i < 4; ++i) {
    services.screenCapture->shareableContent(false, false, [&](std::vector<ShareableDisplay> d, auto error) {
      EXPECT_FALSE(error);
      std::vector<DisplayID> ids;
      for (const auto& x : d) ids.push_back(x.displayID);
      seen.push_back(ids);
    });
    time.runUntilIdle();
  }
  using Ids = std::vector<DisplayID>;
  EXPECT_EQ(seen, (std::vector<Ids>{{first}, {first}, {first, second}, {first, second}}));

  mac->with([](SimState& s) { s.capture.contentError = CaptureError{"Stream", -3801, "declined"}; });
  std::optional<CaptureError> failed;
  services.screenCapture->shareableContent(false, false, [&](auto, std::optional<CaptureError> e) { failed = e; });
  time.runUntilIdle();
  EXPECT_EQ(failed->description, "declined");
}

TEST_F(SimCaptureTest, FramesFollowTheConfiguredRateUntilTheSystemStopsTheStream) {
  auto s = stream(first, config(320, 180, 10));
  frames.clear();
  time.advance(1s);
  EXPECT_EQ(frames.size(), 10u);
  std::optional<CaptureError> updated = CaptureError{};
  s->updateConfiguration(config(320, 180, 50), [&](std::optional<CaptureError> e) { updated = e; });
  time.runUntilIdle();
  EXPECT_FALSE(updated);
  frames.clear();
  time.advance(1s);
  EXPECT_EQ(frames.size(), 50u);

  const CaptureError gone{"Stream", -3815, "The display went away"};
  mac->with([&](SimState& st) { st.capture.failStreams(first, gone); });
  frames.clear();
  time.advance(1s);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(stops, std::vector<CaptureError>{gone});
  EXPECT_EQ(mac->log().of(SimLogKind::captureFailed).back().line(),
            "mac: capture 1 of display 1 stopped by the system: The display went away");
}

// On real time: the owner's handler holds its queue while the stream's frames come due.
TEST(SimCaptureQueueTest, AnOwnerThatFallsBehindLosesFramesBeyondTheQueueDepth) {
  auto mac = SimMac::make();
  auto services = mac->services();
  StreamConfiguration c;
  c.width = 320;
  c.height = 180;
  c.pixelFormat = pixelFormatBGRA;
  c.minimumFrameInterval = MediaTime::make(1, 60);
  c.queueDepth = 3;
  auto work = DispatchQueue::makeSerial("work");
  DispatchSemaphore held(0), released(0);
  std::atomic<int> frames{0};
  auto s = services.screenCapture->makeStream({mac->with([](SimState& st) { return st.displays.main; }), {}}, c,
                                              [](CaptureError) {});
  EXPECT_FALSE(s->addStreamOutput(StreamOutputType::screen, work, [&](const CaptureSample&, StreamOutputType) {
    if (frames++ == 0) {
      held.signal();
      released.wait(10s);
    }
  }));
  s->startCapture([](std::optional<CaptureError>) {});
  ASSERT_TRUE(held.wait(10s));
  // A quarter of a second: some fifteen frames come due while the first is held.
  Dispatch::sleepFor(250ms);
  released.signal();
  DispatchSemaphore stopped(0);
  s->stopCapture([&](std::optional<CaptureError>) { stopped.signal(); });
  ASSERT_TRUE(stopped.wait(10s));
  DispatchSemaphore drained(0);
  work->async([&] { drained.signal(); });
  ASSERT_TRUE(drained.wait(10s));
  // The held frame, what waited behind it, and at most one that came due after the release.
  EXPECT_LE(frames.load(), 1 + 3 + 1);
}

TEST_F(SimCaptureTest, DisplayImagesComeThroughTheFunctionOfTheirName) {
  auto& pictures = *services.displayPictures;
  EXPECT_FALSE(pictures.lookUpImageFunction("CGDisplayCreateImageForRect"));
  auto create = pictures.lookUpImageFunction("CGDisplayCreateImage");
  ASSERT_TRUE(create);
  mac->with([&](SimState& s) { s.capture.pictures[first].scale = 2; });
  auto image = (*create)(first);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3840);
  EXPECT_EQ(image->height(), 2160);
  expectShows(*image, scene(first, time.nowNs()), {0, 0, 3840, 2160});
  EXPECT_FALSE((*create)(42)) << "no such display";
  mac->with([&](SimState& s) { s.capture.withoutImage.insert(first); });
  EXPECT_FALSE((*create)(first));
  mac->with([](SimState& s) { s.capture.imageFunctionPresent = false; });
  EXPECT_FALSE(pictures.lookUpImageFunction("CGDisplayCreateImage"));

  const DisplayID second = mac->person().plugIn();
  EXPECT_EQ(pictures.activeDisplays(16), (std::vector<DisplayID>{first, second}));
  EXPECT_EQ(pictures.activeDisplays(1), (std::vector<DisplayID>{first}));
  const DisplayFacts facts = services.screenCapture->displayFacts(second);
  EXPECT_EQ(facts.uuid, mac->with([&](SimState& s) { return s.displays.find(second)->uuid; }));
}

}  // namespace

namespace {

uint32_t greyOf(uint32_t bgra) {
  return (77 * ((bgra >> 16) & 0xFF) + 150 * ((bgra >> 8) & 0xFF) + 29 * (bgra & 0xFF) + 128) >> 8;
}

TEST_F(SimCaptureTest, TheLockScreenCoversTheMainDisplayOnlyAndLooksLikeNoDesktop) {
  std::vector<DisplayID> others;
  for (int i = 0; i < 5; ++i) others.push_back(mac->person().plugIn({{1280, 800}, "Side", std::nullopt}));
  mac->person().lockScreen();
  const SimScene locked = scene(first, 0);
  EXPECT_EQ(locked.colourAt({2, 2}), simLockBackground);
  // Far from every desktop's background, in grey too, so that a thumbnail tells them apart.
  for (DisplayID id : others) {
    SCOPED_TRACE(id);
    const uint32_t background = scene(id, 0).colourAt({2, 400});
    EXPECT_NE(background, simLockBackground) << "the other displays keep their desktops";
    EXPECT_GT(std::abs(int(greyOf(background)) - int(greyOf(simLockBackground))), 30);
  }
  // A dot for each character in the field.
  mac->with([](SimState& s) { s.lockScreen.field = "abc"; });
  EXPECT_EQ(scene(first, 0).rects.size(), locked.rects.size() + 3);
  mac->with([](SimState& s) { s.lockScreen.locked = false; });
  EXPECT_NE(scene(first, 0).colourAt({2, 400}), simLockBackground);
}

TEST_F(SimCaptureTest, CrossedStreamsShowEachOthersPictureAndANewStreamItsOwn) {
  const DisplayID second = mac->person().plugIn({{1920, 1080}, "Side", std::nullopt});
  auto a = stream(first, config(192, 108));
  auto b = stream(second, config(192, 108));
  // What each stream shows last, by its own output.
  std::map<DisplayID, uint32_t> last;
  for (auto [s, id] : {std::pair{a, first}, std::pair{b, second}})
    s->addStreamOutput(StreamOutputType::screen, work, [&last, id = id](const CaptureSample& sample, StreamOutputType) {
      last[id] = pixel(*sample.imageBuffer, 0, 100);
    });
  const uint32_t firstColour = scene(first, 0).colourAt({2, 1000}), secondColour = scene(second, 0).colourAt({2, 1000});
  ASSERT_NE(firstColour, secondColour);
  time.advance(100ms);
  EXPECT_EQ(last[first], firstColour);
  mac->with([&](SimState& s) { s.capture.crossStreams(first, second); });
  time.advance(100ms);
  EXPECT_EQ(last[first], secondColour);
  EXPECT_EQ(last[second], firstColour);
  a->stopCapture([](std::optional<CaptureError>) {});
  b->stopCapture([](std::optional<CaptureError>) {});
  time.runUntilIdle();
  frames.clear();
  auto again = stream(first, config(192, 108));
  time.advance(100ms);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(pixel(*frames.back().imageBuffer, 0, 100), firstColour);
}

}  // namespace
