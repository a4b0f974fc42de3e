// Capture of one display over the simulated Mac, on manual time: the lookups and their
// waits, the log line, the configuration, frame-rate changes, stop, status filtering, the
// content rectangle and the time fall-back.
#include "vxhost/Capture.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "support/RealTimeWait.hpp"
#include "support/ThreadCount.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vx;
using nlohmann::json;

namespace {

constexpr Nanos frame30 = Nanos(1'000'000'000 / 30);

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VXLog::setSink([this](const std::string& line) { log.push_back(line); });
    capture->setOnFrame([this](PixelBufferRef buffer, uint64_t ns) { frames.push_back({std::move(buffer), ns}); });
    capture->setOnAnyStatus([this](int64_t s) { statuses.push_back(s); });
  }
  void TearDown() override { VXLog::setSink(nullptr); }

  // Starts and runs what is due now; the outcome is set once the start has ended.
  void start(DisplayID display, int64_t width = 640, int64_t height = 360, int64_t fps = 30) {
    capture->start(display, width, height, fps, [this](std::optional<CaptureError> e) { outcome = std::move(e); });
    time.runUntilIdle();
  }
  void startRunning(int64_t width = 640, int64_t height = 360, int64_t fps = 30) {
    start(main(), width, height, fps);
    ASSERT_TRUE(outcome.has_value() && !outcome->has_value());
    frames.clear();
  }
  DisplayID main() {
    return mac->with([](SimState& s) { return s.displays.main; });
  }
  size_t logged(SimLogKind kind) { return mac->log().count(kind); }
  void tweak(SimFrameTweak t) {
    mac->with([&](SimState& s) { s.capture.tweaks[s.displays.main].push_back(std::move(t)); });
  }
  SimStreamRecord record(uint64_t id = 1) {
    return mac->with([&](SimState& s) { return *s.capture.stream(id); });
  }

  struct Frame {
    PixelBufferRef buffer;
    uint64_t ns;
  };

  ManualTime time;
  std::shared_ptr<SimMac> mac = SimMac::make();
  PlatformServices services = mac->services();
  QueueRef work = DispatchQueue::makeSerial("session.work");
  std::shared_ptr<ScreenCapture> capture = ScreenCapture::make(services.screenCapture, work);
  std::optional<std::optional<CaptureError>> outcome;
  std::vector<std::string> log;
  std::vector<Frame> frames;
  std::vector<int64_t> statuses;
};

TEST_F(CaptureTest, TheDisplayIsLookedForTwelveTimesFourTenthsOfASecondApart) {
  struct Case {
    const char* name;
    std::optional<uint64_t> listedFrom;  // absent: a display that never comes online
    bool captured;
    Nanos ends;  // after the start
    uint64_t lookups;
  };
  const Case cases[] = {
      {"listed at once", 1, true, Nanos(0), 1},
      {"listed on the second lookup", 2, true, 400ms, 2},
      {"listed on the twelfth lookup", 12, true, 4400ms, 12},
      {"listed on the thirteenth lookup", 13, false, 4800ms, 12},
      {"never online", std::nullopt, false, 4800ms, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTime clock;
    auto sim = SimMac::make();
    auto queue = DispatchQueue::makeSerial("work");
    DisplayID display = 77;
    if (c.listedFrom) {
      display = sim->person().plugIn();
      sim->with([&](SimState& s) { s.capture.listedFrom[display] = *c.listedFrom; });
    }
    auto cap = ScreenCapture::make(sim->services().screenCapture, queue);
    std::weak_ptr<ScreenCapture> weak = cap;
    std::optional<std::optional<CaptureError>> result;
    const uint64_t t0 = clock.nowNs();
    cap->start(display, 320, 200, 30, [&](std::optional<CaptureError> e) { result = std::move(e); });
    clock.runUntilIdle();
    if (c.ends > Nanos(0)) {
      clock.advance(c.ends - Nanos(1));
      EXPECT_FALSE(result) << "not before its time";
      clock.advance(Nanos(1));
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(clock.nowNs() - t0, uint64_t(c.ends.count()));
    EXPECT_EQ(sim->with([](SimState& s) { return s.capture.contentLookups; }), c.lookups);
    EXPECT_EQ(cap->isRunning(), c.captured);
    if (c.captured) {
      EXPECT_FALSE(*result);
      EXPECT_EQ(cap->currentFps(), 30);
    } else {
      EXPECT_EQ(*result, (CaptureError{"Tidewater", 1, "ScreenCaptureKit does not see display " +
                                                           std::to_string(display)}));
      EXPECT_FALSE(cap->configuration()) << "nothing stored";
      EXPECT_EQ(cap->currentFps(), 0);
      // Nothing waits any more and nothing holds the capture but its owner.
      EXPECT_EQ(clock.pendingCount(), 0u);
      cap.reset();
      EXPECT_TRUE(weak.expired());
    }
  }
}

// Real time this once: the start ends by itself after the twelfth wait, with nothing left
// holding the capture and no thread of its own left running.
TEST(CaptureRealTime, AStartForADisplayThatNeverAppearsEndsWithNothingLeft) {
  auto queue = DispatchQueue::makeSerial("work");
  // The dispatch layer's own threads come first: its timer reactor, and idle threads of its
  // pool enough for what the capture runs at once, which the capture's work then reuses.
  vx::testing::Waiter warm;
  int started = 0, released = 0;
  constexpr int poolThreads = 4;
  for (int i = 0; i < poolThreads; ++i)
    DispatchQueue::global(QoS::userInitiated)->async([&] {
      warm.update([&] { ++started; });
      warm.waitFor([&] { return started == poolThreads; });
      warm.update([&] { ++released; });
    });
  queue->asyncAfter(1ms, [&] { warm.update([&] { ++released; }); });
  ASSERT_TRUE(warm.waitFor([&] { return released == poolThreads + 1; }));
  const size_t threadsBefore = test::threadCount();
  auto sim = SimMac::make();
  vx::testing::Waiter waiter;
  std::optional<std::optional<CaptureError>> result;
  std::weak_ptr<ScreenCapture> weak;
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto cap = ScreenCapture::make(sim->services().screenCapture, queue);
    weak = cap;
    queue->async([cap, &waiter, &result] {
      cap->start(99, 320, 200, 30, [&](std::optional<CaptureError> e) { waiter.update([&] { result = e; }); });
    });
  }
  ASSERT_TRUE(waiter.waitFor([&] { return result.has_value(); }, std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4800ms);
  EXPECT_EQ(*result, ScreenCapture::displayNotSeen(99));
  EXPECT_EQ(sim->with([](SimState& s) { return s.capture.contentLookups; }), 12u);
  EXPECT_TRUE(vx::testing::Waiter::waitUntilGone(std::vector<std::weak_ptr<ScreenCapture>>{weak}));
  // A pool worker started meanwhile on a loaded machine leaves once idle for 20 s.
  EXPECT_TRUE(test::waitForThreadCount(threadsBefore, std::chrono::seconds(25)))
      << test::threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(CaptureTest, CancellingTheWaitFailsTheStartWithTheCancellation) {
  mac->with([](SimState& s) { s.capture.listedFrom[s.displays.main] = 5; });
  start(main());
  time.advance(500ms);  // second lookup done, waiting again
  ASSERT_FALSE(outcome);
  capture->cancelStart();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ScreenCapture::cancellation());
  EXPECT_FALSE(capture->isRunning());
  time.advance(10s);
  EXPECT_EQ(mac->with([](SimState& s) { return s.capture.contentLookups; }), 2u) << "no lookup after the cancel";
  EXPECT_EQ(time.pendingCount(), 0u);
}

TEST_F(CaptureTest, AStartFailsWithThePlatformsErrorAndStoresNothing) {
  const CaptureError error{"Stream", -3801, "The user declined"};
  struct Case {
    const char* name;
    std::optional<CaptureError> SimCaptureState::*field;
  };
  const Case cases[] = {{"content", &SimCaptureState::contentError},
                        {"output", &SimCaptureState::outputError},
                        {"start", &SimCaptureState::startError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = SimMac::make();
    sim->with([&](SimState& s) { s.capture.*c.field = error; });
    auto cap = ScreenCapture::make(sim->services().screenCapture, work);
    std::optional<std::optional<CaptureError>> result;
    cap->start(1, 320, 200, 30, [&](std::optional<CaptureError> e) { result = std::move(e); });
    time.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, error);
    EXPECT_FALSE(cap->isRunning());
    EXPECT_FALSE(cap->configuration());
    EXPECT_EQ(cap->currentFps(), 0);
    EXPECT_EQ(sim->log().count(SimLogKind::captureStarted), 0u);
  }
}

TEST_F(CaptureTest, TheLogLineNamesTheDisplayWithAShortUUIDOrAQuestionMark) {
  const DisplayID display = mac->person().plugIn({{2560, 1440}, "Studio", Point{-2560.7, 12.9}});
  struct Case {
    std::optional<std::string> uuid;
    std::string shown;
  };
  for (const auto& c : {Case{"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "0A1B2C3D-4E5F"}, Case{std::nullopt, "?"}}) {
    SCOPED_TRACE(c.shown);
    mac->with([&](SimState& s) { s.capture.facts[display] = {c.uuid, 41002, 7654321}; });
    log.clear();
    auto cap = ScreenCapture::make(services.screenCapture, work);
    cap->start(display, 1280, 720, 60, [](std::optional<CaptureError>) {});
    time.runUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"Capture: display " + std::to_string(display) +
                                            " at -2560,12, 2560x1440 pt, model 41002, serial 7654321, UUID " +
                                            c.shown + "\u2026"});
    cap->stop();
  }
}

TEST_F(CaptureTest, TheStreamIsConfiguredAsTheEncoderTakesIt) {
  for (bool letterbox : {false, true}) {
    SCOPED_TRACE(letterbox ? "letterbox" : "plain");
    auto cap = ScreenCapture::make(services.screenCapture, work);
    cap->setKeepAspect(letterbox);
    cap->start(main(), 1440, 900, 24, [](std::optional<CaptureError>) {});
    time.runUntilIdle();
    ASSERT_TRUE(cap->isRunning());
    StreamConfiguration expected;
    expected.width = 1440;
    expected.height = 900;
    expected.pixelFormat = pixelFormatBGRA;
    expected.minimumFrameInterval = MediaTime::make(1, 24);
    expected.queueDepth = 4;
    expected.showsCursor = false;
    expected.colorSpaceName = "sRGB";
    if (letterbox) {
      expected.scalesToFit = true;
      expected.preservesAspectRatio = true;
      expected.backgroundColor = backgroundBlack;
    }
    expected.captureResolution = CaptureResolution::best;
    EXPECT_EQ(cap->configuration(), expected);
    auto streams = mac->with([](SimState& s) { return s.capture.streams; });
    EXPECT_EQ(streams.back().configuration, expected) << "what the stream was made with";
    EXPECT_EQ(cap->currentFps(), 24);
    cap->stop();
  }
}

TEST_F(CaptureTest, FramesArriveOnTheQueueAtTheRequestedSizeAndRateWithTheirCaptureTime) {
  QueueRef seen;
  capture->setOnFrame([&](PixelBufferRef b, uint64_t ns) {
    EXPECT_TRUE(work->isCurrent());
    frames.push_back({std::move(b), ns});
  });
  startRunning(800, 450, 30);
  const uint64_t t0 = time.nowNs();
  time.advance(frame30 * 30);
  ASSERT_EQ(frames.size(), 30u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].buffer->width(), 800);
    EXPECT_EQ(frames[i].buffer->height(), 450);
    EXPECT_EQ(frames[i].ns, t0 + (i + 1) * uint64_t(frame30.count())) << i;
  }
}

TEST_F(CaptureTest, TheFrameRateChangesOnlyForARunningStreamAndANewPositiveRate) {
  capture->setFrameRate(20);
  EXPECT_EQ(capture->currentFps(), 0) << "before a start";
  startRunning();
  for (int64_t fps : {0, -5, 30}) {
    capture->setFrameRate(fps);
    time.runUntilIdle();
    EXPECT_EQ(capture->currentFps(), 30) << fps;
  }
  EXPECT_EQ(logged(SimLogKind::captureConfigured), 0u);

  capture->setFrameRate(60);
  EXPECT_EQ(capture->currentFps(), 60) << "at once";
  EXPECT_EQ(capture->configuration()->minimumFrameInterval, MediaTime::make(1, 60));
  time.runUntilIdle();
  EXPECT_EQ(record().configuration.minimumFrameInterval, MediaTime::make(1, 60));
  frames.clear();
  time.advance(1s);
  EXPECT_EQ(frames.size(), 60u);

  // A rejected update keeps the new rate recorded, so it is not asked for again.
  mac->with([](SimState& s) { s.capture.updateError = CaptureError{"Stream", -3802, "Invalid parameter"}; });
  log.clear();
  capture->setFrameRate(15);
  time.runUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"Capture: could not change frame rate to 15 fps: Invalid parameter"});
  EXPECT_EQ(capture->currentFps(), 15);
  capture->setFrameRate(15);
  time.runUntilIdle();
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(capture->isRunning()) << "the stream keeps running";
}

TEST_F(CaptureTest, StopStopsTheStreamOnceAndKeepsTheRest) {
  capture->stop();
  EXPECT_EQ(logged(SimLogKind::captureStopped), 0u) << "before a start";
  startRunning();
  mac->with([](SimState& s) { s.capture.stopError = CaptureError{"Stream", -3808, "Stop failed"}; });
  capture->stop();
  capture->stop();
  time.advance(1s);
  EXPECT_EQ(logged(SimLogKind::captureStopped), 1u);
  EXPECT_FALSE(capture->isRunning());
  EXPECT_TRUE(capture->configuration());
  EXPECT_EQ(capture->currentFps(), 30);
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(log.size() == 1) << "a failed stop is not logged";
}

TEST_F(CaptureTest, OnlyCompleteFramesReachTheOwner) {
  struct Case {
    const char* name;
    SimFrameTweak tweak;
    bool frame;
    std::vector<int64_t> statuses;
  };
  auto attached = [](json a) {
    SimFrameTweak t;
    t.attachments = std::move(a);
    return t;
  };
  SimFrameTweak invalid, noImage, audio;
  invalid.invalid = true;
  noImage.noImage = true;
  audio.as = StreamOutputType::audio;
  const Case cases[] = {
      {"complete", SimFrameTweak::status(FrameStatus::complete), true, {}},
      {"idle", SimFrameTweak::status(FrameStatus::idle), false, {1}},
      {"stopped", SimFrameTweak::status(FrameStatus::stopped), false, {5}},
      {"a negative status", SimFrameTweak::status(-1), false, {-1}},
      {"status as text", attached(json::array({{{"status", "1"}}})), true, {}},
      {"status as a fraction", attached(json::array({{{"status", 1.5}}})), true, {}},
      {"no attachments", attached(nullptr), true, {}},
      {"an empty attachment array", attached(json::array()), true, {}},
      {"a first attachment that is no dictionary", attached(json::array({1, {{"status", 1}}})), true, {}},
      {"an invalid sample", invalid, false, {}},
      {"no image buffer", noImage, false, {}},
      {"audio", audio, false, {}},
  };
  startRunning();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    statuses.clear();
    tweak(c.tweak);
    time.advance(frame30);
    EXPECT_EQ(frames.size(), c.frame ? 1u : 0u);
    EXPECT_EQ(statuses, c.statuses);
  }
  capture->setOnAnyStatus(nullptr);
  frames.clear();
  tweak(SimFrameTweak::status(FrameStatus::blank));
  time.advance(frame30);
  EXPECT_TRUE(frames.empty()) << "dropped without a status callback too";
}

TEST_F(CaptureTest, TheContentRectangleIsNormalisedAndReportedOnlyWhenItChanges) {
  std::vector<Rect> reported;
  capture->setKeepAspect(true);
  capture->setOnContentRect([&](Rect r) { reported.push_back(r); });
  // The simulated display letterboxed: 1920x1080 points into 1600x1200 pixels.
  startRunning(1600, 1200);
  time.advance(frame30 * 3);
  EXPECT_EQ(reported, (std::vector<Rect>{Rect{{0, 0.125}, {1, 0.75}}}));
  EXPECT_EQ(frames.size(), 3u);

  auto info = [](json rect, json scale) {
    json d = {{"status", 0}, {"contentRect", std::move(rect)}};
    if (!scale.is_null()) d["scaleFactor"] = std::move(scale);
    SimFrameTweak t;
    t.attachments = json::array({d});
    return t;
  };
  const json rect = {{"X", 0}, {"Y", 80}, {"Width", 1280}, {"Height", 720}};
  struct Case {
    const char* name;
    SimFrameTweak tweak;
    std::optional<Rect> reports;
  };
  const Case cases[] = {
      {"at scale 2", info(rect, 2), Rect{{0, 80.0 * 2 / 1200}, {1280.0 * 2 / 1600, 720.0 * 2 / 1200}}},
      {"the same again", info(rect, 2), std::nullopt},
      {"no scale factor", info(rect, nullptr), Rect{{0, 80.0 / 1200}, {0.8, 0.6}}},
      {"a scale factor that is no number", info(rect, "2"), std::nullopt},
      {"a rectangle lacking its height", info({{"X", 0}, {"Y", 0}, {"Width", 5}}, 1), std::nullopt},
      {"a rectangle that is no dictionary", info("0 0 5 5", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reported.clear();
    frames.clear();
    tweak(c.tweak);
    time.advance(frame30);
    EXPECT_EQ(frames.size(), 1u) << "the frame goes on";
    EXPECT_EQ(reported, c.reports ? std::vector<Rect>{*c.reports} : std::vector<Rect>{});
  }
}

TEST_F(CaptureTest, TheExampleRectangleOfTheSizeOfTheBuffer) {
  std::vector<Rect> reported;
  capture->setKeepAspect(true);
  capture->setOnContentRect([&](Rect r) { reported.push_back(r); });
  startRunning(2560, 1600);
  reported.clear();
  SimFrameTweak t;
  t.attachments = json::array(
      {{{"status", 0}, {"contentRect", {{"X", 0}, {"Y", 80}, {"Width", 1280}, {"Height", 720}}}, {"scaleFactor", 2}}});
  tweak(t);
  tweak(t);
  time.advance(frame30 * 2);
  EXPECT_EQ(reported, (std::vector<Rect>{Rect{{0, 0.1}, {1, 0.9}}}));
}

TEST_F(CaptureTest, WithoutLetterboxNoContentRectangleIsReported) {
  std::vector<Rect> reported;
  capture->setOnContentRect([&](Rect r) { reported.push_back(r); });
  startRunning();
  time.advance(frame30 * 2);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_TRUE(reported.empty());
}

TEST_F(CaptureTest, APresentationTimeBelowOneNanosecondFallsBackToTheClock) {
  struct Case {
    const char* name;
    MediaTime time;
    std::optional<uint64_t> ns;  // absent: the clock's reading
  };
  const Case cases[] = {
      {"zero", MediaTime::make(0, 1'000'000'000), std::nullopt},
      {"negative", MediaTime::make(-5, 600), std::nullopt},
      {"invalid", MediaTime{}, std::nullopt},
      {"a third of a second", MediaTime::make(1, 3), 333'333'333},
      {"two thirds round up", MediaTime::make(2, 3), 666'666'667},
      {"half a nanosecond rounds away from zero", MediaTime::make(1, 2'000'000'000), 1},
      {"minus half a nanosecond", MediaTime::make(-1, 2'000'000'000), std::nullopt},
      {"ten seconds in a 600 scale", MediaTime::make(6000, 600), 10'000'000'000},
  };
  startRunning();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames.clear();
    tweak(SimFrameTweak::at(c.time));
    time.advance(frame30);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ns, c.ns.value_or(time.nowNs()));
  }
}

TEST_F(CaptureTest, AStreamTheSystemStopsTellsTheOwnerAndLeavesTheCaptureAsItWas) {
  std::vector<std::string> reasons;
  capture->setOnStopped([&](std::string r) { reasons.push_back(std::move(r)); });
  startRunning();
  mac->with([](SimState& s) { s.capture.failStreams(s.displays.main, {"Stream", -3815, "The display went away"}); });
  time.advance(frame30 * 3);
  EXPECT_EQ(reasons, std::vector<std::string>{"The display went away"});
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(capture->isRunning()) << "the session ends or restarts the stream";
  EXPECT_EQ(logged(SimLogKind::captureFailed), 1u);
}

TEST_F(CaptureTest, TheFrameSourceIsWhatASessionHoldsOfTheCapture) {
  std::shared_ptr<FrameSource> source = capture->frameSource();
  std::weak_ptr<ScreenCapture> weak = capture;
  size_t got = 0;
  std::vector<std::string> reasons;
  source->setOnFrame([&](PixelBufferRef, uint64_t) { ++got; });
  source->setOnStopped([&](std::string r) { reasons.push_back(r); });
  startRunning();
  got = 0;
  capture.reset();
  ASSERT_FALSE(weak.expired()) << "the source keeps the capture";
  time.advance(frame30 * 2);
  EXPECT_EQ(got, 2u);
  source->setFrameRate(10);
  time.runUntilIdle();
  EXPECT_EQ(record().configuration.minimumFrameInterval, MediaTime::make(1, 10));
  source->stop();
  time.runUntilIdle();
  EXPECT_EQ(logged(SimLogKind::captureStopped), 1u);
  source.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(CaptureTest, ACaptureLetGoWhileRunningStopsItsStream) {
  startRunning();
  capture.reset();
  time.advance(frame30);
  EXPECT_EQ(logged(SimLogKind::captureStopped), 1u);
  EXPECT_EQ(time.pendingCount(), 0u) << "no timer left";
}

}  // namespace
