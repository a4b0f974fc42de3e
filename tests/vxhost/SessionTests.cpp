// The streaming session on manual time: viewers over the memory transport, the simulated
// Mac behind the controller, and the substitute encoder, whose frames come out only when a
// test delivers them.
#include "support/HostHarness.hpp"

#include "VXShared/Pairing.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

// Each test connects viewers through the harness, moves the manual clock, and then reads what
// reached the viewer, what was handed to the encoder and what was logged. Work that the session
// has queued or timed runs only when the clock is advanced or idle work is run, so a check placed
// before that step sees the earlier state. Tests that need exact frame counts first take over the
// capture source and empty the encoder.
class SessionTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so the pairing already exists here although
  // it is declared below the harness. It goes into the menu before the launch.
  SessionTest() {
    h.menu.credentials = {a};
    h.launch();
    // The layout's own pause before the answer is the layout tests' business; a test here
    // that wants it says so.
    h.app->seams.applyLayout = [] { return false; };
  }

  // Desktops count from 0 here and from 1 in the logs: desktop 0 logs as session[1], desktop 1 as
  // session[2].
  SessionRef session(int64_t desktop = 0) { return h.app->sessions.at(desktop); }

  // The payloads of one kind that reached a viewer.
  static std::vector<Bytes> payloadsOf(const ViewerEnd& v, Msg kind) {
    std::vector<Bytes> out;
    // The two lists are parallel: the same index in both is the same message. Arrival order is
    // kept, so back() of the result is the newest.
    for (size_t i = 0; i < v.got.size(); ++i)
      if (v.got[i] == kind) out.push_back(v.payloads[i]);
    return out;
  }
  // Takes the latest ack and gives nothing when none has arrived, so a test has to assert on the
  // result before it reads a field.
  static std::optional<HelloAck> ackOf(const ViewerEnd& v) {
    auto acks = payloadsOf(v, Msg::helloAck);
    if (acks.empty()) return std::nullopt;
    return HelloAck::decode(acks.back());
  }
  std::vector<std::string> logsStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    // A reverse search limited to position 0 can match only at the start, so this is a prefix test
    // that does not scan the rest of the line.
    for (const auto& l : h.logs)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Hands the session a frame source of the test's own in place of the simulated capture,
  // so that frames arrive only when the test says.
  void takeOverSource(const SessionRef& s) {
    s->work->async([this, s] {
      // The swap runs on the session's work queue. The simulated capture is stopped first, or its
      // own frames would mix with those of the test.
      if (s->source) s->source->stop();
      // Both handlers are dropped, so the source never produces a frame and a test calls the
      // session's frame method itself. The third function records each capture rate the session
      // asks for.
      s->source = FrameSource::make({[](FrameHandler) {}, [](CaptureStopHandler) {},
                                     [this](int64_t fps) { rates.push_back(fps); }, [] {}});
    });
    h.time.runUntilIdle();
  }
  // Every encode request waiting in the substitute encoder comes out.
  void deliverAll() {
    auto c = h.compression->last;
    while (c->waiting() > 0) {
      // The waiting requests are the tail of the list handed in. With 5 handed in and 2 waiting,
      // index 3 is the oldest one waiting. The sample has to match what that request asked for,
      // key or delta.
      const bool key = c->handedIn()[c->handedIn().size() - c->waiting()].forceKeyFrame;
      c->deliver(key ? FakeSample::key() : FakeSample::delta());
    }
    // Delivering a sample only hands it to the session; the queued work has to run before the
    // frame is among the viewer's payloads.
    h.time.runUntilIdle();
  }
  // Payloads that do not decode are left out, so a malformed frame shows up as a smaller count.
  std::vector<VideoFrame> videoAt(const ViewerEnd& v) {
    std::vector<VideoFrame> out;
    for (auto& p : payloadsOf(v, Msg::video))
      if (auto f = VideoFrame::decode(p)) out.push_back(*f);
    return out;
  }
  // Counts requests handed in, delivered or not, and on the latest encoder only. It is 0 while
  // there is no encoder.
  size_t encodes() const { return h.compression->last ? h.compression->last->handedIn().size() : 0; }

  HostHarness h;
  SessionCredential a = HostHarness::pairing(1);
  PixelBufferRef buffer = PixelBuffer::make(1280, 800);
  // Oldest first, and empty until takeOverSource has installed the source that fills it.
  std::vector<int64_t> rates;
};

// One negotiation has to agree in four places: the ack, the encoder's creation request, the
// capture target and the log.
TEST_F(SessionTest, TheNegotiationSizesRateAndTheRequestLine) {
  // The scale, points, rate and optional capture size go into the hello; the remaining fields are
  // what the host must make of them.
  struct Case {
    const char* what;
    int64_t scale, wide, high, fps;
    std::optional<std::pair<int64_t, int64_t>> capture;
    int64_t streamWide, streamHigh, encoderFps;
    std::string line;
  };
  // At scale 1 the points are the pixels, so 1367x769 loses one each way and becomes 1366x768. At
  // scale 2 the same points give 2734x1538, which is even already, so the points stay odd. A
  // capture size of 1001x601 fits inside 1280x800 and becomes 1000x600, and only then does the
  // line say "streamed at".
  const Case cases[] = {
      {"scale 1 rounds points down to even", 1, 1367, 769, 60, {}, 1366, 768, 60,
       "session[1]: Viewer requested 1366x768 pt @1x = 1366x768 px, 60 fps, source screen"},
      {"scale 2 keeps odd points", 2, 1367, 769, 30, {}, 2734, 1538, 30,
       "session[1]: Viewer requested 1367x769 pt @2x = 2734x1538 px, 30 fps, source screen"},
      {"a capture size within the pixels, rounded to even", 1, 1280, 800, 120, std::pair<int64_t, int64_t>{1001, 601},
       1000, 600, 120,
       "session[1]: Viewer requested 1280x800 pt @1x = 1280x800 px, streamed at 1000x600, 120 fps, source screen"},
      // The hello's own check refuses a capture width below 320; one that passes it but exceeds
      // the pixels once the points are rounded down falls back to the pixel size.
      {"a capture size beyond the rounded pixels falls back to them", 1, 1367, 769, 60,
       std::pair<int64_t, int64_t>{1367, 769}, 1366, 768, 60,
       "session[1]: Viewer requested 1366x768 pt @1x = 1366x768 px, 60 fps, source screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hello = HostHarness::helloFor(a);
    hello.scale = c.scale;
    hello.pointsWide = c.wide;
    hello.pointsHigh = c.high;
    hello.fps = c.fps;
    // Without a capture size in the case, the hello keeps the fields as the harness filled them.
    if (c.capture) {
      hello.captureWide = c.capture->first;
      hello.captureHigh = c.capture->second;
    }
    auto v = h.connect(a, hello);
    h.time.advance(3s);  // a slot's display of another size replaces the earlier one, with its waits
    auto ack = ackOf(*v);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->pixelsWide, c.streamWide);
    EXPECT_EQ(ack->pixelsHigh, c.streamHigh);
    // The encoder has to be created at the size the ack announced, not at the pixel size, which
    // differs in the third case.
    EXPECT_EQ(h.compression->requests.back().width, c.streamWide);
    EXPECT_EQ(h.compression->requests.back().height, c.streamHigh);
    ASSERT_TRUE(session()->captureTarget);
    EXPECT_EQ(session()->captureTarget->fps, c.encoderFps);
    // On a mismatch the message prints the last request line that was logged, so the difference
    // can be read from the failure.
    EXPECT_TRUE(h.logged(c.line)) << (logsStarting("session[1]: Viewer requested").empty()
                                          ? std::string("none")
                                          : logsStarting("session[1]: Viewer requested").back());
    // The codec name is taken from the ack, so the check does not depend on which codec was
    // negotiated.
    EXPECT_TRUE(h.logged("session[1]: streaming " + std::to_string(c.streamWide) + "x" +
                         std::to_string(c.streamHigh) + " in " + ack->codec));
    // The viewer leaves and the clock moves on, so that the next case does not replace a session
    // that is still streaming.
    v->conn->send(Msg::disconnect, {});
    h.time.advance(2s);
  }
}

TEST_F(SessionTest, TheBitRateIsTheSmallerOfTheCapAndTheRequestAndOnlyARequestCapsPeaks) {
  // An empty mbps is a hello that names no limit; an empty line means that no limit line may be
  // logged.
  struct Case {
    std::optional<int64_t> mbps;
    int64_t bits;
    bool limited;
    std::optional<std::string> line;
  };
  // The host's cap here is 30 Mbps. A request for 2 is below it and holds, a request for 50 is cut
  // to 30, and no request also gives 30 but without the data rate limit that bounds peaks.
  const Case cases[] = {
      {2, 2'000'000, true, "session[1]: client requested a limit of 2 Mbps"},
      {50, 30'000'000, true, "session[1]: client requested a limit of 30 Mbps"},
      {std::nullopt, 30'000'000, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mbps.value_or(0));
    // The count of limit lines below has to see this case alone.
    h.logs.clear();
    auto hello = HostHarness::helloFor(a);
    hello.mbps = c.mbps;
    auto v = h.connect(a, hello);
    ASSERT_TRUE(ackOf(*v));
    bool limited = false;
    std::optional<int64_t> bits;
    // The properties are a list of settings in order, so a later average bit rate overwrites an
    // earlier one and the value in force is compared.
    for (auto& [k, value] : h.compression->last->properties()) {
      if (k == CompressionProperty::averageBitRate) bits = std::get<int64_t>(value);
      if (k == CompressionProperty::dataRateLimits) limited = true;
    }
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(limited, c.limited);
    EXPECT_EQ(logsStarting("session[1]: client requested a limit").size(), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_TRUE(h.logged(*c.line));
    }
    v->conn->send(Msg::disconnect, {});
    h.time.advance(2s);
  }
}

TEST_F(SessionTest, TheHelloAckAndTheStartOfTheStream) {
  // With no computer name the ack has to fall back to "Mac", and the reduced motion setting has to
  // come through as true.
  h.mac->with([](SimState& s) {
    s.workspace.computerName.reset();
    s.workspace.reduceMotion = true;
  });
  // A missing Accessibility permission does not stop the session: it is reported in the ack and
  // logged, and the stream starts all the same.
  h.mac->person().grant(SimPerson::Permission::accessibility, false);
  auto v = h.viewer(a);
  auto ack = ackOf(*v);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->clipboardVersion, 1) << "even without the viewer's";
  EXPECT_EQ(ack->host, "Mac");
  EXPECT_EQ(ack->source, "screen");
  EXPECT_TRUE(ack->screenCapture);
  EXPECT_FALSE(ack->accessibility);
  EXPECT_EQ(ack->reduceMotion, true);
  EXPECT_EQ(ack->recovery, h.app->recoveryInfo);
  EXPECT_TRUE(h.logged("session[1]: Accessibility permission is missing. Mouse and keyboard input are unavailable"));
  auto s = session();
  EXPECT_TRUE(s->source);
  ASSERT_TRUE(s->captureTarget);
  EXPECT_EQ(s->captureTarget->width, 1280);
  EXPECT_EQ(s->captureTarget->fps, 60);
  EXPECT_TRUE(s->idleTimer);
  // A streaming session holds exactly one power activity. The test of the session's end checks
  // that it is given back.
  EXPECT_EQ(h.mac->with([](SimState& st) { return st.power.activities.size(); }), 1u);
  EXPECT_TRUE(h.app->disconnectMonitor) << "the controller heard sessionStarted";

  // The first frame of the stream is a key frame.
  h.time.advance(100ms);
  // The simulated capture is still in place in this test, so the first request comes from a
  // captured frame and not from a direct call.
  ASSERT_GE(encodes(), 1u);
  EXPECT_TRUE(h.compression->last->handedIn()[0].forceKeyFrame);
}

TEST_F(SessionTest, FailuresSendTheirTextAndCloseAfterThreeTenths) {
  // Each case breaks one thing before the viewer connects. The same text must reach the viewer,
  // the log, and the reason for the session's end.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"no Screen Recording", [&] { h.mac->person().grant(SimPerson::Permission::screenRecording, false); },
       "The remote Mac is missing the Screen Recording permission for Tidewater (System Settings > Privacy & "
       "Security). After granting it, Tidewater Host must be reopened."},
      {"no encoder", [&] { h.compression->createStatus = CompressionStatusCode::encoderNotFound; },
       "Could not create the hardware video encoder"},
      {"no capture", [&] { h.mac->with([](SimState& s) { s.capture.startError = CaptureError{"sim", -3801, "refused"}; }); },
       "Could not start screen capture: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto v = h.viewer(a);
    auto errors = payloadsOf(*v, Msg::error);
    ASSERT_EQ(errors.size(), 1u);
    // The error payload is the bare text, with no length or terminator, so the bytes are compared
    // as they are.
    EXPECT_EQ(std::string(errors[0].begin(), errors[0].end()), c.message);
    h.time.advance(1s);
    ASSERT_TRUE(v->closed);
    // The close comes 300,000,000 ns after the error and not with it. Manual time makes the
    // difference exact, so the check is for equality.
    EXPECT_EQ(v->closedAt - *v->firstAt(Msg::error), 300'000'000u);
    EXPECT_TRUE(h.logged("session[1]: " + c.message));
    EXPECT_TRUE(h.logged("session[1]: session ended (" + c.message + ")"));
    // Back to a Mac that works.
    h.mac->person().grant(SimPerson::Permission::screenRecording);
    h.compression->createStatus = CompressionStatusCode::ok;
    h.mac->with([](SimState& s) { s.capture.startError.reset(); });
    h.time.advance(10s);
  }
}

TEST_F(SessionTest, AnAppliedLayoutDelaysTheHelloAckAndAReplacementMeanwhileSendsNothing) {
  // Returning true means that a layout was applied, which is what brings in the 800 ms pause
  // before the ack.
  h.app->seams.applyLayout = [] { return true; };
  auto v = h.viewer(a);
  const uint64_t at = h.time.nowNs();
  EXPECT_FALSE(v->has(Msg::helloAck));
  // 799 ms and then 1 ms pin the pause from both sides: no ack just before 800 ms, and the ack at
  // exactly 800 ms.
  h.time.advance(799ms);
  EXPECT_FALSE(v->has(Msg::helloAck));
  h.time.advance(1ms);
  ASSERT_TRUE(v->has(Msg::helloAck));
  EXPECT_EQ(*v->firstAt(Msg::helloAck) - at, 800'000'000u);

  // Replaced during the pause: bye, no helloAck, the close 0.3 s later.
  auto first = h.viewer(a, 1, "first");
  // This viewer asks for the same desktop while the first is still in its pause. The first one's
  // delayed ack must then be dropped, although its timer was already running.
  auto second = h.viewer(a, 1, "second");
  h.time.advance(2s);
  EXPECT_FALSE(first->has(Msg::helloAck));
  ASSERT_TRUE(first->has(Msg::bye));
  EXPECT_TRUE(first->closed);
  EXPECT_TRUE(h.logged("session[2]: session ended (another client connected)"));
  EXPECT_TRUE(second->has(Msg::helloAck));
}

TEST_F(SessionTest, AdmissionPhasesAndTheForgetExchange) {
  // The payload is a function because it is built only when its step is sent: the proof depends on
  // a challenge that arrives after the step before it.
  struct Step {
    Msg kind;
    std::function<Bytes(const ViewerEnd&)> payload;
    bool direct = false;  // the viewer's end sends no desktop kind before its hello: hand it in
  };
  const auto empty = [](const ViewerEnd&) { return Bytes{}; };
  // The proof is made from the newest challenge. Without one a 32-byte filler is sent, so the test
  // fails on its expectations and not on back() of an empty list.
  const auto proof = [&](const ViewerEnd& v) {
    auto challenge = payloadsOf(v, Msg::forgetChallenge);
    return challenge.empty() ? Bytes(32) : VXPairing::forgetProof(a.key, a.identity, challenge.back());
  };
  // An empty reason means that the steps themselves must not end the session; the hello time-out
  // does it later.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"input before the hello", {{Msg::input, [](const ViewerEnd&) { return InputEvent(InputEvent::Key{true, 0, 0, false}).encoded(); }, true}},
       "Unexpected session message"},
      {"a hello after a forget request", {{Msg::forgetRequest, empty}, {Msg::hello, [&](const ViewerEnd&) {
         return HostHarness::helloFor(a).encoded(); }}}, "Unexpected session message"},
      {"a wrong proof", {{Msg::forgetRequest, empty}, {Msg::forgetProof, [](const ViewerEnd&) { return Bytes(32, 9); }}},
       "Invalid revocation proof"},
      {"the right proof", {{Msg::forgetRequest, empty}, {Msg::forgetProof, proof}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.logs.clear();
    // No hello is sent on connecting, so the session stays in the admission phase that these steps
    // exercise.
    auto v = h.connect(a, std::nullopt);
    for (const auto& step : c.steps) {
      // The newest pending connection gets the message directly, past the viewer's end.
      if (step.direct) h.app->pending.back()->conn->onMessage(step.kind, step.payload(*v));
      else v->conn->send(step.kind, step.payload(*v));
      // Idle work has to run after each step so that the challenge has arrived before the next
      // payload is computed.
      h.time.runUntilIdle();
    }
    if (c.reason) {
      EXPECT_TRUE(h.logged("session[1]: session ended (" + *c.reason + ")"));
    } else {
      auto challenge = payloadsOf(*v, Msg::forgetChallenge);
      ASSERT_EQ(challenge.size(), 1u);
      EXPECT_EQ(challenge[0].size(), 32u);
      // Only the last case proves the pairing, so one request to forget the peer over the whole
      // run also shows that the wrong proof produced none.
      EXPECT_EQ(h.menu.all<LocalMessage::ForgetPeer>().size(), 1u);
    }
    // The hello time-out holds in every phase.
    h.time.advance(6s);
    EXPECT_TRUE(v->closed);
    // After the right proof the session is still waiting for a hello, so it is the time-out that
    // closes it. The other cases ended earlier for their own reason.
    if (!c.reason) {
      EXPECT_TRUE(h.logged("session[1]: session ended (Hello timed out)"));
    }
    // The pairing is put back and sent again, so that each case starts with known keys whatever
    // the forget exchange did.
    h.menu.credentials = {a};
    h.sendKeys({a});
  }
}

TEST_F(SessionTest, InputFromAReplacedSessionClosesIt) {
  auto first = h.viewer(a, 0);
  // Both viewers ask for desktop 0, so the second takes it over. The first gets a bye while its
  // connection is still open, and input sent in that gap must end the session and not reach the
  // desktop.
  auto second = h.viewer(a, 0);
  ASSERT_TRUE(first->has(Msg::bye));
  // It arrives before the close that follows the bye.
  first->conn->send(Msg::input, InputEvent(InputEvent::Key{true, 0, 0, false}).encoded());
  h.time.runUntilIdle();
  EXPECT_TRUE(h.logged("session[1]: session ended (Session has not negotiated a desktop)"));
  EXPECT_TRUE(h.logged("session[1]: session ended (Session has not negotiated a desktop)"));
}

TEST_F(SessionTest, DesktopPhaseReplies) {
  // The seams are replaced by recorders, and the whole list is compared each time, so an extra or
  // misplaced call fails as well as a missing one.
  std::vector<std::string> calls;
  h.app->seams.shareSpace = [&](int64_t i, bool shared) { calls.push_back("share " + std::to_string(i) + " " + (shared ? "1" : "0")); };
  h.app->seams.switchSpace = [&](int64_t i, const SessionRef&) { calls.push_back("switch " + std::to_string(i)); };
  h.app->seams.addSpace = [&](const std::string& from, const SessionRef&) { calls.push_back("add " + from); };
  h.app->seams.removeSpace = [&](int64_t i, const SessionRef&) { calls.push_back("remove " + std::to_string(i)); };
  // Only the length is recorded: "unlock 2" stands for a password of two bytes.
  h.app->seams.unlock = [&](SecretBytes p, const SessionRef&) { calls.push_back("unlock " + std::to_string(p.size())); };
  h.app->seams.clipboardFocus = [&](const SessionRef&, bool input) { calls.push_back(input ? "focus input" : "focus"); };
  h.app->seams.focusChanged = [&] { calls.push_back("focusChanged"); };
  h.app->seams.updateClipboard = [&] { calls.push_back("updateClipboard"); };
  auto v = h.viewer(a);
  auto s = session();
  takeOverSource(s);
  // The record is cleared before each message and the queues are run after it, so each expectation
  // sees the calls of one message alone.
  auto send = [&](Msg kind, Bytes payload) {
    calls.clear();
    v->conn->send(kind, payload);
    h.time.runUntilIdle();
  };

  send(Msg::ping, {1, 2, 3, 4, 5, 6, 7, 8});
  // Time stands still between messages on the manual clock. Without this millisecond both pongs
  // would carry the same host time and the comparison below would fail.
  h.time.advance(1ms);
  send(Msg::ping, {1, 2, 3, 4, 5, 6, 7, 8});
  auto pongs = payloadsOf(*v, Msg::pong);
  ASSERT_EQ(pongs.size(), 2u);
  // A pong is the ping's 8 bytes echoed, followed by a 64-bit host time at offset 8.
  EXPECT_EQ(Bytes(pongs[0].begin(), pongs[0].begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  ByteReader r0(ByteSpan(pongs[0]).subspan(8)), r1(ByteSpan(pongs[1]).subspan(8));
  EXPECT_LT(r0.u64(), r1.u64());

  struct Visibility {
    uint8_t v;
    bool shown, focused;
    std::optional<int64_t> rate;
  };
  // The byte 2 means shown and focused, 1 shown only, 0 hidden. Hiding is the only one here that
  // asks for a new capture rate, 2 fps. The byte 3 is ignored: it comes last, so the state it must
  // leave alone is the hidden one set by 0.
  for (auto c : {Visibility{2, true, true, std::nullopt}, Visibility{1, true, false, std::nullopt},
                 Visibility{0, false, false, 2}, Visibility{3, false, false, std::nullopt}}) {
    SCOPED_TRACE(int(c.v));
    rates.clear();
    send(Msg::visibility, {c.v});
    EXPECT_EQ(s->shown, c.shown);
    EXPECT_EQ(s->focused, c.focused);
    EXPECT_EQ(rates.empty() ? std::nullopt : std::optional(rates.back()), c.rate);
    if (c.v <= 2) EXPECT_EQ(calls, (std::vector<std::string>{"focus", "focusChanged"}));
    else EXPECT_TRUE(calls.empty());
  }

  // A second byte of 2 is neither shared nor unshared, so the message is dropped without a call.
  send(Msg::shareSpace, {4, 2});
  EXPECT_TRUE(calls.empty());
  send(Msg::shareSpace, {4, 1});
  EXPECT_EQ(calls, std::vector<std::string>{"share 4 1"});
  send(Msg::switchSpace, {3});
  EXPECT_EQ(calls, std::vector<std::string>{"switch 3"});
  send(Msg::addSpace, {});
  EXPECT_EQ(calls, std::vector<std::string>{"add session[1]"});
  send(Msg::removeSpace, {2});
  EXPECT_EQ(calls, std::vector<std::string>{"remove 2"});
  send(Msg::unlock, {'p', 'w'});
  EXPECT_EQ(calls, std::vector<std::string>{"unlock 2"});
  send(Msg::unlock, {0xFF, 0xFE});
  EXPECT_TRUE(calls.empty()) << "not UTF-8";

  send(Msg::openSettings, {'d', 'i', 's', 'p', 'l', 'a', 'y'});
  send(Msg::openSettings, {'m', 'o', 't', 'i', 'o', 'n'});
  // The list holds one address after two requests, which shows that the pane name "display" opened
  // nothing.
  EXPECT_EQ(h.mac->with([](SimState& st) { return st.workspace.openedURLs; }),
            std::vector<std::string>{Session::reduceMotionPane});
  EXPECT_TRUE(h.logged("session[1]: client requested Settings pane \u201cmotion\u201d"));

  send(Msg::barQuery, {});
  auto bars = payloadsOf(*v, Msg::barDisplay);
  // Mission Control is closed, yet the query is still answered, with an empty payload.
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_TRUE(bars[0].empty());

  send(Msg::lockPolicy, {1});
  EXPECT_TRUE(s->lockIfLost);
  // An unknown policy byte leaves the earlier choice standing; only 0 clears it.
  send(Msg::lockPolicy, {2});
  EXPECT_TRUE(s->lockIfLost);
  send(Msg::lockPolicy, {0});
  EXPECT_FALSE(s->lockIfLost);
  send(Msg::lockNow, {});
  EXPECT_TRUE(s->lockAfter);
  EXPECT_TRUE(h.logged("session[1]: client requested a screen lock on disconnect"));

  // The last valid visibility byte was 0, so this also shows that input is injected for a viewer
  // that reported itself hidden.
  send(Msg::input, InputEvent(InputEvent::Key{true, KeyCode::a, 0, false}).encoded());
  EXPECT_EQ(calls, std::vector<std::string>{"focus input"});
  EXPECT_EQ(s->injector->injected(), 1);

  send(Msg::disconnect, {});
  EXPECT_TRUE(s->endedByUser);
  EXPECT_TRUE(v->closed);
  EXPECT_TRUE(h.logged("session[1]: session ended (user disconnected)"));
}

TEST_F(SessionTest, ClipboardInterestNeedsTheClipboardVersion) {
  std::vector<std::string> calls;
  h.app->seams.clipboardFocus = [&](const SessionRef&, bool) { calls.push_back("focus"); };
  h.app->seams.updateClipboard = [&] { calls.push_back("update"); };
  auto hello = HostHarness::helloFor(a);
  hello.clipboardVersion = 1;
  auto v = h.connect(a, hello);
  // The viewer is made visible and focused first and the record cleared, so the calls compared
  // below come from the clipboard interest alone.
  v->conn->send(Msg::visibility, Bytes{2});
  h.time.runUntilIdle();
  calls.clear();
  v->conn->send(Msg::clipboardInterest, Bytes{2});
  h.time.runUntilIdle();
  EXPECT_TRUE(session()->wantsClipboard);
  EXPECT_EQ(calls, (std::vector<std::string>{"focus", "update"}));
  // A bad byte ends the session here, unlike the visibility and lock policy bytes, which are
  // ignored when unknown.
  v->conn->send(Msg::clipboardInterest, Bytes{3});
  h.time.runUntilIdle();
  EXPECT_TRUE(h.logged("session[1]: session ended (Invalid clipboard interest)"));

  auto without = h.viewer(a, 1);
  // This is the byte that was accepted above. It is refused now because this viewer's hello named
  // no clipboard version.
  without->conn->send(Msg::clipboardInterest, Bytes{2});
  h.time.runUntilIdle();
  EXPECT_TRUE(h.logged("session[2]: session ended (Invalid clipboard interest)"));
}

TEST_F(SessionTest, NewFramesWaitForTheSendQueueAndComeBackAsRefineFrames) {
  auto v = h.viewer(a);
  auto s = session();
  takeOverSource(s);
  deliverAll();
  const size_t before = encodes();
  // A viewer that reads nothing: the host's sends wait.
  auto link = h.net->links().back();
  // One byte of capacity on a stalled pipe means that nothing drains, so the pongs sent next pile
  // up as pending sends.
  link->toClient().setCapacity(1);
  link->toClient().setStalled(true);
  for (int i = 0; i < 3; ++i) s->conn->send(Msg::pong, Bytes(16));
  h.time.runUntilIdle();
  ASSERT_GE(s->conn->pendingSends(), 3);
  s->frame(buffer, h.time.nowNs());
  // With the queue full the frame is counted as skipped and remembered as dirty, but it is not
  // encoded.
  EXPECT_EQ(encodes(), before);
  EXPECT_TRUE(s->dirty);
  EXPECT_EQ(s->skipped, 1);

  link->toClient().setStalled(false);
  link->toClient().setCapacity(MemoryPipe::kDefaultCapacity);
  h.time.runUntilIdle();
  ASSERT_LE(s->conn->pendingSends(), 1);
  h.time.advance(50ms);
  // No new capture arrives after the queue drains. The single extra request is the remembered
  // frame, picked up by the 50 ms idle tick, which is why it is marked as a refine frame.
  ASSERT_EQ(encodes(), before + 1);
  deliverAll();
  ASSERT_FALSE(videoAt(*v).empty());
  EXPECT_TRUE(videoAt(*v).back().isRefine);
}

TEST_F(SessionTest, AStillPictureGetsExactlyTwoRefineFrames) {
  auto v = h.viewer(a);
  auto s = session();
  takeOverSource(s);
  // The frames from the start of the stream, and the refine frames that follow them, have to be
  // out of the way before the baseline is taken.
  deliverAll();
  h.time.advance(1s);
  deliverAll();
  const size_t before = encodes();
  const size_t seen = videoAt(*v).size();
  s->frame(buffer, h.time.nowNs());
  // The list starts with the frame's own instant, so its size is the number of requests already
  // accounted for. The loop adds an instant only when the encoder has received one more than that.
  std::vector<uint64_t> at{h.time.nowNs()};
  for (int i = 0; i < 40; ++i) {
    h.time.advance(50ms);
    if (encodes() > before + at.size()) at.push_back(h.time.nowNs());
    deliverAll();
  }
  // The loop covers 40 steps of 50 ms, which is 2 s. One captured frame and two refine frames make
  // three, and the rest of the time adds none.
  ASSERT_EQ(encodes(), before + 3);
  // The ticks fall at 50, 100, 150 and 200 ms. The one at 150 is not yet more than 150 ms later,
  // so 200 is the first that counts.
  EXPECT_EQ(at[1] - at[0], 200'000'000u) << "the first tick more than 150 ms later";
  EXPECT_EQ(at[2] - at[1], 200'000'000u);
  auto frames = videoAt(*v);
  ASSERT_EQ(frames.size(), seen + 3);
  EXPECT_FALSE(frames[seen].isRefine);
  EXPECT_TRUE(frames[seen + 1].isRefine);
  EXPECT_TRUE(frames[seen + 2].isRefine);
}

TEST_F(SessionTest, ThrottleAndVisibilitySetTheCaptureRate) {
  auto v = h.viewer(a);
  auto s = session();
  takeOverSource(s);
  deliverAll();
  struct Case {
    uint64_t throttle;
    int64_t rate;
  };
  // A 33 ms interval gives 30 fps and 66 ms gives 15. 300 ms would be about 3 fps, but the session
  // still asks for 5. With no throttle the viewer's own 60 returns.
  for (auto c : {Case{33'000'000, 30}, Case{66'000'000, 15}, Case{300'000'000, 5}, Case{0, 60}}) {
    SCOPED_TRACE(c.throttle);
    s->setThrottle(c.throttle);
    h.time.runUntilIdle();
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates.back(), c.rate);
  }

  // At 66 ms, frames 20 ms apart are encoded at most once per 66 ms.
  s->setThrottle(66'000'000);
  h.time.advance(1s);
  deliverAll();
  const size_t before = encodes();
  const int64_t skippedBefore = s->skipped;
  for (int i = 0; i < 10; ++i) {
    s->frame(buffer, h.time.nowNs());
    h.time.advance(20ms);
    deliverAll();
  }
  const auto handed = h.compression->last->handedIn();
  // Starting one past the baseline compares only frames of this run with each other, not the first
  // with one from before it.
  for (size_t i = before + 1; i < handed.size(); ++i)
    EXPECT_GE(handed[i].presentationNs - handed[i - 1].presentationNs, 66'000'000u);
  // Among arrivals 20 ms apart, those at 0, 80 and 160 ms are the soonest that keep 66 ms between
  // them, which leaves seven of ten. The bound allows for one fewer.
  EXPECT_GE(s->skipped - skippedBefore, 6);
  s->setThrottle(0);

  // Hidden: 2 fps and nothing encoded; shown again with a held frame and a key wanted.
  v->conn->send(Msg::visibility, Bytes{0});
  h.time.runUntilIdle();
  EXPECT_EQ(rates.back(), 2);
  const size_t hidden = encodes();
  s->frame(buffer, h.time.nowNs());
  v->conn->send(Msg::keyframeRequest, {});
  // Several idle ticks pass in 200 ms, so neither the held frame nor the request for a key frame
  // may get through by way of a tick.
  h.time.advance(200ms);
  EXPECT_EQ(encodes(), hidden);
  v->conn->send(Msg::visibility, Bytes{1});
  h.time.runUntilIdle();
  EXPECT_EQ(rates.back(), 60);
  // Showing the desktop encodes the held frame at once, without waiting for a tick or a new
  // capture, and that one request also satisfies the key frame asked for while hidden.
  ASSERT_EQ(encodes(), hidden + 1);
  EXPECT_TRUE(h.compression->last->handedIn().back().forceKeyFrame);
  deliverAll();
  EXPECT_TRUE(videoAt(*v).back().isRefine);
}

TEST_F(SessionTest, RateRequestsAreBoundedByTheHostCap) {
  auto v = h.viewer(a);
  deliverAll();
  auto rateOf = [](uint32_t kbps) {
    ByteWriter w;
    w.u32(kbps);
    return w.data;
  };
  struct Case {
    uint32_t kbps;
    std::optional<int64_t> bits;
    std::optional<int64_t> limit;
  };
  // 499 and 500,001 kbps are outside the accepted range and set no property. 8,000 kbps gives
  // 8,000,000 bits and a limit of 1,500,000 bytes per second, which is 1.5 times the rate in
  // bytes. 40,000 is cut to the host's 30,000,000, so the limit is 5,625,000.
  for (auto c : {Case{499, {}, {}}, Case{500'001, {}, {}}, Case{8000, 8'000'000, 1'500'000},
                 Case{40'000, 30'000'000, 5'625'000}}) {
    SCOPED_TRACE(c.kbps);
    // The encoder keeps its whole history of properties, so only entries past this count belong to
    // the message about to be sent.
    const size_t known = h.compression->last->properties().size();
    v->conn->send(Msg::rate, rateOf(c.kbps));
    h.time.runUntilIdle();
    auto props = h.compression->last->properties();
    std::optional<int64_t> bits, limit;
    for (size_t i = known; i < props.size(); ++i) {
      if (props[i].first == CompressionProperty::averageBitRate) bits = std::get<int64_t>(props[i].second);
      if (props[i].first == CompressionProperty::dataRateLimits) {
        auto l = std::get<DataRateLimit>(props[i].second);
        limit = l.bytes;
        EXPECT_EQ(l.seconds, 1.0);
      }
    }
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(limit, c.limit);
  }
  EXPECT_TRUE(h.logged("session[1]: adaptive bitrate \u2192 8.0 Mbps"));
  EXPECT_TRUE(h.logged("session[1]: adaptive bitrate \u2192 30.0 Mbps"));
}

TEST_F(SessionTest, TheStatisticsLineEveryFiveSeconds) {
  auto v = h.viewer(a);
  auto s = session();
  takeOverSource(s);
  deliverAll();
  // A fresh window: exactly 5 s logs nothing, 6 s with 300 frames logs 50 fps.
  s->work->async([&] {
    s->captured = s->skipped = s->sentFrames = s->sentBytes = 0;
    // The window start is set back so that the next tick, 50 ms from now, sees exactly 5 s
    // elapsed. The line needs more than that.
    s->lastStatsNs = h.time.nowNs() + 50'000'000 - 5'000'000'000;
  });
  h.time.runUntilIdle();
  h.logs.clear();
  h.time.advance(50ms);  // the tick at exactly 5 s
  EXPECT_TRUE(logsStarting("host[1]:").empty());
  s->work->async([&] {
    // Over the 6 s window 300 captured frames are 50 fps, 60 sent frames are 10 fps, and 750,000
    // bytes are 6,000,000 bits, or 1.0 Mbps.
    s->captured = 300;
    s->sentFrames = 60;
    s->sentBytes = 750'000;
    s->lastStatsNs = h.time.nowNs() + 50'000'000 - 6'000'000'000;
  });
  h.time.advance(50ms);
  ASSERT_EQ(logsStarting("host[1]:").size(), 1u);
  EXPECT_EQ(logsStarting("host[1]:")[0],
            "host[1]: visible, captured 50 fps, sent 10 fps, skipped 0, 1.0 Mbps, send queue 0, input events 0");
  // Logging the line starts a new window, so the counters begin again at zero.
  EXPECT_EQ(s->captured, 0);
}

TEST_F(SessionTest, TheEndLeavesNoCaptureEncoderTimerOrActivity) {
  auto v = h.viewer(a);
  // The reference is kept so that the session's fields can still be read after the close.
  auto s = session();
  h.time.advance(200ms);
  auto running = [&] {
    return h.mac->with([](SimState& st) {
      size_t n = 0;
      for (auto& r : st.capture.streams) n += r.running;
      return n;
    });
  };
  EXPECT_EQ(running(), 1u);
  // The viewer's side closes the connection with no disconnect message, so the cleanup has to
  // follow from the loss of the link alone.
  v->conn->close("gone");
  h.time.runUntilIdle();
  s->frame(buffer, h.time.nowNs());  // still queued on work
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(running(), 0u);
  EXPECT_FALSE(s->source);
  EXPECT_FALSE(s->encoder);
  EXPECT_FALSE(s->idleTimer);
  EXPECT_FALSE(s->lastBuffer) << "the frame after the close was dropped";
  EXPECT_TRUE(h.compression->last->invalidated());
  EXPECT_EQ(h.mac->with([](SimState& st) { return st.power.activities.size(); }), 0u);
  // Exactly one end line: the late frame must not end the session a second time.
  EXPECT_EQ(logsStarting("session[1]: session ended (").size(), 1u);
}

TEST_F(SessionTest, ALockedMacHoldsTheDesktopBackUntilTheUnlock) {
  h.mac->person().lockScreen();
  auto v = h.viewer(a, 1);
  EXPECT_TRUE(h.logged("session[2]: Mac is locked. notifying the client. Waiting for unlock"));
  ASSERT_EQ(payloadsOf(*v, Msg::locked), std::vector<Bytes>{Bytes{1}});
  // The ack must not come however long the Mac stays locked; 2 s is well past the wait that
  // follows an unlock.
  h.time.advance(2s);
  EXPECT_FALSE(v->has(Msg::helloAck));
  h.mac->with([](SimState& st) { st.lockScreen.locked = false; });
  h.time.advance(300ms);
  EXPECT_TRUE(h.logged("session[2]: screen unlocked, resuming connection"));
  ASSERT_EQ(payloadsOf(*v, Msg::locked).size(), 2u);
  EXPECT_EQ(payloadsOf(*v, Msg::locked)[1], Bytes{0});
  // A reverse search finds the last locked message, and base() points one past it. If that message
  // has index 4, base() is 5 from the start, so 1 is taken off. The instant at that index is when
  // the viewer learned of the unlock.
  const uint64_t unlocked = v->gotAt[static_cast<size_t>(
      std::find(v->got.rbegin(), v->got.rend(), Msg::locked).base() - v->got.begin() - 1)];
  // One millisecond short of 1.2 s after that notice the desktop must still be held back.
  h.time.advanceTo(unlocked + 1'199'000'000);
  EXPECT_FALSE(v->has(Msg::helloAck));
  h.time.advance(3s);
  ASSERT_TRUE(v->has(Msg::helloAck));
  EXPECT_GE(*v->firstAt(Msg::helloAck) - unlocked, 1'200'000'000u);
}

}  // namespace
