// The checks that a desktop stream shows its own display, on manual time with the simulated
// Mac: when they run, what they log, the restarts of a capture gone astray and their limit,
// and the checks that a locked screen or a leaving viewer cut short.
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace vx;
using namespace vx::test;

namespace {

class CaptureCheckSessionTest : public ::testing::Test {
 protected:
  CaptureCheckSessionTest() {
    h.menu.credentials = {a, b};
    h.launch();
    h.app->seams.applyLayout = [] { return false; };
    // Each line with the clock at which it was logged.
    VXLog::setSink([this](const std::string& line) {
      h.logs.push_back(line);
      lines.push_back({line, h.time.nowNs()});
    });
  }

  struct Line {
    std::string text;
    uint64_t atNs;
  };
  std::vector<Line> matching(const std::string& pattern) const {
    const std::regex re(pattern);
    std::vector<Line> out;
    for (const auto& l : lines)
      if (std::regex_search(l.text, re)) out.push_back(l);
    return out;
  }
  DisplayID displayOf(int64_t desktop) {
    auto s = h.app->sessions.at(desktop);
    return s->work->sync([&] { return s->captureTarget ? s->captureTarget->display : DisplayID(0); });
  }
  std::vector<SimStreamRecord> streamsOf(DisplayID display) const {
    return h.mac->with([&](SimState& s) {
      std::vector<SimStreamRecord> out;
      for (auto& r : s.capture.streams)
        if (r.display == display) out.push_back(r);
      return out;
    });
  }
  size_t runningOn(DisplayID display) const {
    size_t n = 0;
    for (auto& r : streamsOf(display)) n += r.running;
    return n;
  }
  std::shared_ptr<FakeCompressionSession> fakeEncoderOf(int64_t desktop) {
    auto s = h.app->sessions.at(desktop);
    return std::dynamic_pointer_cast<FakeCompressionSession>(
        s->work->sync([&] { return s->encoder ? s->encoder->session() : CompressionSessionRef(); }));
  }
  // Moves the clock in steps of a millisecond, taking every frame the encoder was handed.
  void pump(const std::shared_ptr<FakeCompressionSession>& encoder, Nanos total) {
    for (Nanos done{0}; done < total; done += 1ms) {
      h.time.advance(1ms);
      while (encoder->waiting() > 0) {
        const auto handed = encoder->handedIn();
        const bool key = handed[handed.size() - encoder->waiting()].forceKeyFrame;
        encoder->deliver(key ? FakeSample::key() : FakeSample::delta());
      }
    }
  }
  void cross(DisplayID x, DisplayID y) {
    h.mac->with([&](SimState& s) { s.capture.crossStreams(x, y); });
  }
  static constexpr uint64_t ms = 1'000'000;

  HostHarness h;
  const SessionCredential a = HostHarness::pairing(1), b = HostHarness::pairing(2);
  std::vector<Line> lines;
};

TEST_F(CaptureCheckSessionTest, AMatchingCaptureLogsItsMatchOnceAtTheFirstCheck) {
  auto v = h.viewer(a);
  const uint64_t started = h.time.nowNs();
  const DisplayID own = displayOf(0);
  h.time.advance(2499ms);
  EXPECT_TRUE(matching("capture").empty());
  h.time.advance(1ms);
  auto found = matching("^session\\[1\\]: capture matches display " + std::to_string(own) +
                        " \\(difference 0\\.0, closest other display [0-9]+\\.[0-9]\\)$");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].atNs - started, 2500 * ms);
  h.time.advance(30s);
  EXPECT_EQ(matching("capture (matches|for display)").size(), 1u) << "the checks at 7 and 20 s say nothing";
}

TEST_F(CaptureCheckSessionTest, CrossedCapturesNameTheOtherDisplayAndARestartBringsTheirOwnBack) {
  auto first = h.viewer(a, 0);
  auto second = h.viewer(b, 1);
  const uint64_t started = h.time.nowNs();
  const DisplayID one = displayOf(0), two = displayOf(1);
  ASSERT_NE(one, two);
  h.time.advance(1s);
  cross(one, two);
  const size_t streamsBefore = streamsOf(one).size();

  h.time.advance(1500ms);
  const auto restarting = matching("^session\\[1\\]: capture for display " + std::to_string(one) + " matches display " +
                                   std::to_string(two) +
                                   " \\(expected difference [0-9.]+, other 0\\.0\\)\\. Restarting capture \\(1\\)$");
  ASSERT_EQ(restarting.size(), 1u);
  EXPECT_EQ(restarting[0].atNs - started, 2500 * ms);
  EXPECT_EQ(matching("^session\\[2\\]: capture for display " + std::to_string(two) + " matches display " +
                     std::to_string(one))
                .size(),
            1u);
  EXPECT_EQ(runningOn(one), 0u) << "the crossed capture stopped at once";

  // 0.9 s later a new capture of the right display, which starts with a key frame. The
  // encoder's output is taken as it comes, so that no frame is dropped on the way.
  auto encoder = fakeEncoderOf(0);
  ASSERT_TRUE(encoder);
  const size_t handedBefore = encoder->handedIn().size();
  pump(encoder, 899ms);
  EXPECT_EQ(streamsOf(one).size(), streamsBefore);
  pump(encoder, 1ms);
  ASSERT_EQ(streamsOf(one).size(), streamsBefore + 1);
  EXPECT_EQ(runningOn(one), 1u);
  const uint64_t reopened = h.time.nowNs();
  pump(encoder, 200ms);
  const auto handed = encoder->handedIn();
  std::vector<bool> keys;
  for (size_t i = handedBefore; i < handed.size(); ++i)
    if (handed[i].presentationNs >= reopened) keys.push_back(handed[i].forceKeyFrame);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_TRUE(keys[0]);
  EXPECT_FALSE(keys[1]);

  // Checked again 2.5 s after the new capture: its own display.
  h.time.advance(2300ms);
  auto matched = matching("^session\\[1\\]: capture matches display " + std::to_string(one) + " \\(difference 0\\.0");
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].atNs - started, (2500 + 900 + 2500) * ms);
  h.time.advance(30s);
  EXPECT_EQ(matching("^session\\[1\\]: capture").size(), 2u);
  EXPECT_FALSE(first->closed);
}

TEST_F(CaptureCheckSessionTest, ACaptureThatKeepsShowingAnotherDisplayIsRestartedFourTimes) {
  auto first = h.viewer(a, 0);
  auto second = h.viewer(b, 1);
  const DisplayID one = displayOf(0), two = displayOf(1);
  h.mac->with([&](SimState& s) { s.capture.showsInstead[one] = two; });
  h.time.advance(60s);

  const auto restarts = matching("^session\\[1\\]: capture for display " + std::to_string(one) + " matches display " +
                                 std::to_string(two) + " .*Restarting capture \\(([0-9])\\)$");
  ASSERT_EQ(restarts.size(), 5u);
  for (size_t i = 0; i < restarts.size(); ++i)
    EXPECT_NE(restarts[i].text.find("(" + std::to_string(i + 1) + ")"), std::string::npos) << restarts[i].text;
  const auto gaveUp = matching("^session\\[1\\]: capture still matches another display after several restarts$");
  ASSERT_EQ(gaveUp.size(), 1u) << "and nothing more after it";
  EXPECT_EQ(gaveUp[0].atNs, restarts[4].atNs);

  // The first capture and four restarts, each 0.9 s after its mismatch; the first restart
  // is checked 2.5 s after its capture opened. The last capture keeps running.
  const auto opened = matching("^Capture: display " + std::to_string(one) + " at ");
  ASSERT_EQ(opened.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(opened[i + 1].atNs - restarts[i].atNs, 900 * ms) << i;
  EXPECT_EQ(restarts[1].atNs - opened[1].atNs, 2500 * ms);
  EXPECT_EQ(runningOn(one), 1u);
  EXPECT_TRUE(matching("^session\\[2\\]: capture for display").empty()) << "the other display's capture is its own";
  EXPECT_FALSE(first->closed);
}

TEST_F(CaptureCheckSessionTest, ACheckWhileLockedIsSkippedAndTheNextRunsAsUsual) {
  auto v = h.viewer(a, 0);
  const uint64_t started = h.time.nowNs();
  h.time.advance(2s);
  h.mac->person().lockScreen();
  h.time.advance(1s);
  EXPECT_TRUE(matching("capture (matches|for display)").empty());
  h.mac->with([](SimState& s) { s.lockScreen.locked = false; });
  h.time.advance(4s);
  auto found = matching("^session\\[1\\]: capture matches display");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].atNs - started, 7000 * ms);
}

class CaptureRestartTest : public CaptureCheckSessionTest {
 protected:
  // Two desktops whose captures got crossed; their first check has just found it.
  void crossedAndFound() {
    first = h.viewer(a, 0);
    second = h.viewer(b, 1);
    one = displayOf(0);
    two = displayOf(1);
    h.time.advance(1s);
    cross(one, two);
    h.time.advance(1500ms);
    ASSERT_EQ(matching("Restarting capture \\(1\\)$").size(), 2u);
    made = streamsOf(one).size();
  }
  std::shared_ptr<ViewerEnd> first, second;
  DisplayID one = 0, two = 0;
  size_t made = 0;
};

TEST_F(CaptureRestartTest, AViewerLeavingDuringThePauseLeavesNoCapture) {
  ASSERT_NO_FATAL_FAILURE(crossedAndFound());
  h.time.advance(500ms);
  first->conn->close("gone");
  h.time.advance(5s);
  EXPECT_EQ(runningOn(one), 0u);
  EXPECT_EQ(streamsOf(one).size(), made) << "no capture was made after the viewer left";
  EXPECT_EQ(runningOn(two), 1u) << "the other desktop restarted as usual";
}

TEST_F(CaptureRestartTest, ARestartThatCannotStartEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(crossedAndFound());
  h.mac->with([](SimState& s) { s.capture.startError = CaptureError{"SCStreamErrorDomain", -3802, "no stream"}; });
  h.time.advance(5s);
  EXPECT_TRUE(h.logged("session[1]: Could not restart screen capture: no stream"));
  EXPECT_TRUE(first->closed);
  bool told = false;
  for (size_t i = 0; i < first->got.size(); ++i)
    told = told || (first->got[i] == Msg::error && std::string(first->payloads[i].begin(), first->payloads[i].end()) ==
                                                       "Could not restart screen capture: no stream");
  EXPECT_TRUE(told);
  EXPECT_EQ(runningOn(one), 0u);
}

}  // namespace
