// A viewer that connects to a locked Mac, on manual time with the simulated Mac: which
// sessions stream the lock screen and at what size, rate and bit rate, where the picture
// lies in the stream, what the viewer is told, and how the wait ends.
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// A Mac whose main display is 1440 × 900 points, locked before anyone connects.
class LockScreenTest : public ::testing::Test {
 protected:
  void launch(std::vector<std::string> arguments = {"vxhost", "--port", "47801"}) {
    SimMonitor monitor;
    monitor.size = {1440, 900};
    h = std::make_unique<HostHarness>(std::move(arguments), std::vector<SimMonitor>{monitor});
    h->menu.credentials = {a, b};
    h->mac->person().lockScreen();
    h->launch();
    h->app->seams.applyLayout = [] { return false; };
  }
  Hello hello(const SessionCredential& c, int64_t desktop, std::optional<bool> isMain = std::nullopt) {
    Hello out = HostHarness::helloFor(c, desktop);
    out.pointsWide = 1920;
    out.pointsHigh = 1080;
    out.isMain = isMain;
    return out;
  }
  static std::vector<Bytes> payloadsOf(const ViewerEnd& v, Msg kind) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < v.got.size(); ++i)
      if (v.got[i] == kind) out.push_back(v.payloads[i]);
    return out;
  }
  static std::vector<HelloAck> acksOf(const ViewerEnd& v) {
    std::vector<HelloAck> out;
    for (auto& p : payloadsOf(v, Msg::helloAck))
      if (auto ack = HelloAck::decode(p)) out.push_back(*ack);
    return out;
  }
  static std::vector<int> notices(const ViewerEnd& v) {
    std::vector<int> out;
    for (auto& p : payloadsOf(v, Msg::locked)) out.push_back(p.empty() ? -1 : p[0]);
    return out;
  }
  std::vector<SimStreamRecord> streams() const {
    return h->mac->with([](SimState& s) { return s.capture.streams; });
  }
  size_t running() const {
    size_t n = 0;
    for (auto& r : streams()) n += r.running;
    return n;
  }
  void unlockAtTheMac() {
    h->mac->with([](SimState& s) { s.lockScreen.locked = false; });
  }

  std::unique_ptr<HostHarness> h;
  const SessionCredential a = HostHarness::pairing(1), b = HostHarness::pairing(2);
};

TEST_F(LockScreenTest, WhichSessionsStreamTheLockScreen) {
  struct Case {
    const char* what;
    int64_t desktop;
    std::optional<bool> isMain;
    bool streamed;
  };
  const Case cases[] = {
      {"slot 0 without isMain", 0, std::nullopt, true},
      {"slot 1 without isMain", 1, std::nullopt, false},
      {"slot 0 with isMain false", 0, false, false},
      {"slot 1 with isMain true", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    launch();
    auto v = h->connect(a, hello(a, c.desktop, c.isMain));
    h->time.advance(1s);
    const std::string label = "session[" + std::to_string(c.desktop + 1) + "]";
    EXPECT_TRUE(h->logged(label + ": Mac is locked. " +
                          (c.streamed ? "streaming the lock screen" : "notifying the client") + ". Waiting for unlock"));
    EXPECT_EQ(notices(*v), std::vector<int>{c.streamed ? 3 : 1});
    EXPECT_EQ(acksOf(*v).size(), c.streamed ? 1u : 0u);
    EXPECT_EQ(running(), c.streamed ? 1u : 0u);
    if (c.streamed) {
      // The helloAck comes before the notice.
      EXPECT_LT(*v->firstAt(Msg::helloAck), *v->firstAt(Msg::locked) + 1);
      EXPECT_LT(std::find(v->got.begin(), v->got.end(), Msg::helloAck) - v->got.begin(),
                std::find(v->got.begin(), v->got.end(), Msg::locked) - v->got.begin());
      EXPECT_GT(h->compression->last->handedIn().size(), 0u) << "frames of the lock screen were encoded";
    }
    EXPECT_FALSE(h->app->sessions.at(c.desktop)->captureTarget) << "no desktop was prepared";
    h.reset();
  }
}

TEST_F(LockScreenTest, TheLockScreenStreamItsCapsAndWhereThePictureLies) {
  struct Case {
    const char* cap;
    int64_t fps;
    int64_t bits;
    int64_t captureFps;
  };
  for (const auto& c : {Case{"30", 60, 12'000'000, 30}, Case{"8", 24, 8'000'000, 24}}) {
    SCOPED_TRACE(c.cap);
    launch({"vxhost", "--port", "47801", "--mbps", c.cap});
    auto request = hello(a, 0);
    request.fps = c.fps;
    request.mbps = 50;  // the viewer's wish changes nothing on the lock screen
    auto v = h->connect(a, request);
    h->time.advance(500ms);

    auto acks = acksOf(*v);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].pixelsWide, 1920);
    EXPECT_EQ(acks[0].pixelsHigh, 1080);
    EXPECT_EQ(acks[0].source, "lock screen");
    EXPECT_EQ(acks[0].clipboardVersion, 1);
    EXPECT_TRUE(acks[0].screenCapture);
    EXPECT_EQ(acks[0].recovery, h->app->recoveryInfo);

    std::optional<int64_t> bits;
    bool peaksCapped = false;
    for (auto& [k, value] : h->compression->last->properties()) {
      if (k == CompressionProperty::averageBitRate) bits = std::get<int64_t>(value);
      if (k == CompressionProperty::dataRateLimits) peaksCapped = true;
    }
    EXPECT_EQ(bits, c.bits);
    EXPECT_FALSE(peaksCapped);
    ASSERT_EQ(h->compression->requests.size(), 1u);
    EXPECT_EQ(h->compression->requests[0].width, 1920);

    auto all = streams();
    ASSERT_EQ(all.size(), 1u);
    const DisplayID mainDisplay = h->mac->with([](SimState& s) { return s.displays.main; });
    EXPECT_EQ(all[0].display, mainDisplay);
    EXPECT_EQ(all[0].configuration.minimumFrameInterval, MediaTime::make(1, int32_t(c.captureFps)));
    EXPECT_TRUE(all[0].configuration.preservesAspectRatio);
    EXPECT_EQ(all[0].configuration.width, 1920);

    // 1920 × 1080 of 1440 × 900 points: scaled by 1.2, with bars left and right.
    auto s = h->app->sessions.at(0);
    std::optional<Rect> content;
    s->work->sync([&] {
      if (s->injector) content = s->injector->content();
    });
    ASSERT_TRUE(content);
    EXPECT_NEAR(content->minX(), 0.05, 1e-9);
    EXPECT_NEAR(content->minY(), 0, 1e-9);
    EXPECT_NEAR(content->size.width, 0.9, 1e-9);
    EXPECT_NEAR(content->size.height, 1, 1e-9);
    EXPECT_EQ(h->logCount("session[1]: lock screen content rect x 0.050, y 0.000, width 0.900, height 1.000"), 1u);
    EXPECT_FALSE(s->captureTarget);
    EXPECT_FALSE(h->app->disconnectMonitor) << "the lock screen is no started desktop stream";

    // The viewer's pointer lands on the main display through the rectangle.
    InputEvent::Mouse move;
    move.x = 0.275;
    move.y = 0.25;
    v->conn->send(Msg::input, InputEvent(move).encoded());
    h->time.advance(100ms);
    auto posted = h->mac->with([](SimState& st) { return st.input.posted; });
    ASSERT_FALSE(posted.empty());
    EXPECT_NEAR(posted.back().event.location.x, 360, 0.5);
    EXPECT_NEAR(posted.back().event.location.y, 225, 0.5);

    // The first frame is a key frame.
    auto handed = h->compression->last->handedIn();
    ASSERT_FALSE(handed.empty());
    EXPECT_TRUE(handed[0].forceKeyFrame);
    h.reset();
  }
}

TEST_F(LockScreenTest, WhenTheLockScreenCannotBeStreamedTheViewerIsOnlyTold) {
  struct Case {
    const char* what;
    std::function<void(HostHarness&)> arrange;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"no Screen Recording permission",
       [](HostHarness& hh) { hh.mac->person().grant(SimPerson::Permission::screenRecording, false); }, std::nullopt},
      {"no encoder", [](HostHarness& hh) { hh.compression->createStatus = CompressionStatusCode::encoderNotFound; }, std::nullopt},
      {"the capture does not start",
       [](HostHarness& hh) {
         hh.mac->with([](SimState& s) { s.capture.startError = CaptureError{"SCStreamErrorDomain", -3801, "refused"}; });
       },
       "session[1]: could not capture lock screen: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    launch();
    c.arrange(*h);
    auto v = h->connect(a, hello(a, 0));
    h->time.advance(1s);
    EXPECT_EQ(notices(*v), std::vector<int>{1});
    EXPECT_TRUE(acksOf(*v).empty());
    EXPECT_TRUE(h->logged("session[1]: Mac is locked. notifying the client. Waiting for unlock"));
    EXPECT_EQ(h->logCount("session[1]: could not capture lock screen: refused"), c.line ? 1u : 0u);
    EXPECT_FALSE(v->closed) << "the session still waits for the unlock";
    h.reset();
  }
}

TEST_F(LockScreenTest, TheUnlockEndsTheLockScreenStreamAndTheDesktopFollows) {
  launch();
  auto v = h->connect(a, hello(a, 0));
  h->time.advance(2s);
  auto s = h->app->sessions.at(0);
  const auto lockEncoder = h->compression->last;
  const DisplayID lockedMain = h->mac->with([](SimState& st) { return st.displays.main; });
  ASSERT_EQ(running(), 1u);

  unlockAtTheMac();
  h->time.advance(300ms);
  EXPECT_TRUE(h->logged("session[1]: screen unlocked, resuming connection"));
  EXPECT_EQ(running(), 0u) << "the lock screen's capture stopped";
  EXPECT_TRUE(lockEncoder->invalidated());
  const size_t unlockedAt = v->got.size();
  ASSERT_EQ(notices(*v).back(), 0);
  const uint64_t unlocked = v->gotAt.back();
  s->work->sync([&] {
    EXPECT_FALSE(s->source);
    EXPECT_FALSE(s->encoder);
    EXPECT_FALSE(s->injector);
    EXPECT_FALSE(s->idleTimer);
    EXPECT_FALSE(s->lastBuffer);
  });
  // Nothing of the lock screen comes after the notice.
  for (size_t i = unlockedAt; i < v->got.size(); ++i) EXPECT_NE(v->got[i], Msg::video);

  h->time.advanceTo(unlocked + 1'199'000'000);
  EXPECT_EQ(acksOf(*v).size(), 1u);
  h->time.advance(2s);
  auto acks = acksOf(*v);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].source, "screen");
  const auto second = std::find(v->got.begin() + ptrdiff_t(unlockedAt), v->got.end(), Msg::helloAck);
  ASSERT_NE(second, v->got.end());
  EXPECT_GE(v->gotAt[size_t(second - v->got.begin())] - unlocked, 1'200'000'000u);
  ASSERT_TRUE(s->captureTarget);
  EXPECT_NE(s->captureTarget->display, lockedMain) << "the desktop is its own virtual display";
  EXPECT_EQ(running(), 1u);
}

TEST_F(LockScreenTest, AViewerThatLeavesOrIsReplacedWhileLockedGetsNothingMore) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "left");
    launch();
    auto v = h->connect(a, hello(a, 0));
    h->time.advance(1s);
    ASSERT_EQ(running(), 1u);
    std::shared_ptr<ViewerEnd> newer;
    if (replaced) {
      newer = h->connect(b, hello(b, 0));
    } else {
      v->conn->close("gone");
    }
    h->time.advance(300ms);
    const size_t got = v->got.size();
    if (!replaced) {
      EXPECT_EQ(running(), 0u) << "the teardown stopped the lock screen's capture";
    }
    unlockAtTheMac();
    h->time.advance(5s);
    EXPECT_EQ(h->logCount("session[1]: screen unlocked, resuming connection"), replaced ? 1u : 0u)
        << "only the newer session resumes";
    // A replaced viewer got its bye and nothing after it but the watcher's notice.
    for (size_t i = got; i < v->got.size(); ++i) EXPECT_NE(v->got[i], Msg::helloAck);
    EXPECT_EQ(running(), replaced ? 1u : 0u);
    h.reset();
  }
}

TEST_F(LockScreenTest, TheViewersPasswordUnlocksTheLockScreenItWatches) {
  launch();
  ServiceSlots slots = installSlots(h->environment.services);  // the typing reaches the Mac through them
  auto v = h->connect(a, hello(a, 0));
  h->time.advance(1s);
  const std::string password = h->mac->with([](SimState& s) { return s.lockScreen.password; });
  v->conn->send(Msg::unlock, Bytes(password.begin(), password.end()));
  h->time.advance(20s);
  EXPECT_FALSE(h->mac->with([](SimState& s) { return s.lockScreen.locked; }));
  auto n = notices(*v);
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n.front(), 3);
  EXPECT_EQ(n.back(), 0);
  auto acks = acksOf(*v);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].source, "screen");
  for (const auto& line : h->logs) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(LockScreenTest, TheWatcherCountsTheMainDesktopsFramesAfterALockAtTheMac) {
  for (bool main : {true, false}) {
    SCOPED_TRACE(main ? "main desktop" : "another desktop");
    launch();
    unlockAtTheMac();
    h->time.advance(2s);  // the watcher sees it unlocked
    auto v = h->connect(a, hello(a, main ? 0 : 1, main));
    h->time.advance(1s);
    ASSERT_TRUE(acksOf(*v).size() == 1u);
    h->mac->person().lockScreen();
    h->time.advance(2500ms);
    EXPECT_EQ(notices(*v), std::vector<int>{main ? 3 : 1});
    EXPECT_TRUE(h->logged(main ? "Lock: remote capture active, streaming lock screen"
                               : "Lock: no frames, requesting password in the viewer"));
    h.reset();
  }
}

}  // namespace
