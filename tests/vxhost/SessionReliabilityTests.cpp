// A thousand sessions through the whole controller, one after another, each negotiated at
// the smallest size, streamed briefly and ended in one of the four ways a session ends:
// the viewer's disconnect, a dropped connection, a replacement by a newer viewer, a
// failure. Afterwards nothing of them is left: descriptors, threads, timers, compression
// sessions, running captures, virtual displays. Memory transport and manual time; most
// sessions use an encoder that answers at once, every 25th the real one with its threads.
#include "support/HostHarness.hpp"
#include "support/ThreadCount.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace vx;
using namespace vx::test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSessions = 250;  // the sanitizers' runtime makes each session several times dearer
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSessions = 250;
#else
constexpr int kSessions = 1000;
#endif
#else
constexpr int kSessions = 1000;
#endif
constexpr int kRealEvery = 25;

size_t descriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Encodes each frame the moment it is handed in, on the caller's thread.
class InstantSession final : public CompressionSession {
 public:
  CompressionStatus setProperty(CompressionProperty, const CompressionPropertyValue&) override { return 0; }
  CompressionStatus prepareToEncodeFrames() override { return 0; }
  CompressionStatus encodeFrame(PixelBufferRef, uint64_t, bool forceKeyFrame, EncodeHandler handler) override {
    if (invalidated_) return CompressionStatusCode::invalidSession;
    const FakeSample sample = forceKeyFrame || first_ ? FakeSample::key() : FakeSample::delta();
    first_ = false;
    handler(CompressionStatusCode::ok, 0, &sample);
    return CompressionStatusCode::ok;
  }
  void invalidate() override { invalidated_ = true; }

 private:
  bool first_ = true;
  bool invalidated_ = false;
};

// Hands out compression sessions and keeps a weak hold on each, to count those still alive.
class CountingCompression final : public VideoCompression {
 public:
  CompressionSessionResult createSession(int32_t width, int32_t height, VideoCodec codec, bool hardware) override {
    CompressionSessionResult result;
    if (++made_ % kRealEvery == 0) {
      result = real_->createSession(width, height, codec, hardware);
    } else {
      result.session = std::make_shared<InstantSession>();
    }
    lastReal = made_ % kRealEvery == 0;
    if (result.session) made.push_back(result.session);
    return result;
  }
  std::optional<ProfileLevel> profileLevelNamed(std::string_view name) override {
    return real_->profileLevelNamed(name);
  }
  size_t alive() const {
    return static_cast<size_t>(std::count_if(made.begin(), made.end(), [](const auto& w) { return !w.expired(); }));
  }

  std::vector<std::weak_ptr<CompressionSession>> made;
  bool lastReal = false;

 private:
  std::shared_ptr<VideoCompression> real_ = VideoCompression::makeDefault();
  int made_ = 0;
};

struct Counts {
  size_t descriptors, threads, timers, encoders, captures, virtualDisplays, sessions;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "descriptors " << c.descriptors << ", threads " << c.threads << ", timers " << c.timers
             << ", encoders " << c.encoders << ", captures " << c.captures << ", virtual displays "
             << c.virtualDisplays << ", sessions " << c.sessions;
}

TEST(SessionReliabilityTest, AThousandSessionsEndingEveryWayLeaveNothingBehind) {
  HostHarness h;
  const SessionCredential a = HostHarness::pairing(1);
  auto compression = std::make_shared<CountingCompression>();
  h.environment.services.videoCompression = compression;
  h.menu.credentials = {a};
  h.launch();
  h.app->seams.applyLayout = [] { return false; };

  // Every session the controller made, held weakly: none may outlive its end.
  std::vector<std::weak_ptr<Session>> made;
  auto counts = [&] {
    const auto [captures, displays] = h.mac->with([](SimState& s) {
      size_t running = 0;
      for (const auto& r : s.capture.streams) running += r.running;
      return std::pair{running, s.displays.virtualDisplays.size()};
    });
    const auto sessions = std::count_if(made.begin(), made.end(), [](const auto& w) { return !w.expired(); });
    return Counts{descriptorCount(), threadCount(), h.time.pendingCount(), compression->alive(),
                  captures, displays, static_cast<size_t>(sessions)};
  };
  // The controller's own timers settle first.
  h.time.advance(10s);
  const Counts before = counts();

  auto smallest = [&](int64_t desktop) {
    auto hello = HostHarness::helloFor(a, desktop);
    hello.pointsWide = 320;
    hello.pointsHigh = 200;
    auto v = h.connect(a, hello);
    if (auto it = h.app->sessions.find(desktop); it != h.app->sessions.end()) made.push_back(it->second);
    return v;
  };
  auto streams = [&](const ViewerEnd& v) {
    h.time.advance(100ms);
    // The real encoder's frames come from its own threads, in real time.
    if (compression->lastReal) h.time.runUntil([&] { return v.has(Msg::video); });
    return v.has(Msg::helloAck) && v.has(Msg::video) && !v.closed;
  };

  int failures = 0;
  size_t mostDisplays = 0;
  for (int i = 0; i < kSessions && failures < 5; ++i) {
    const int64_t desktop = i % 3;
    auto v = smallest(desktop);
    const bool streamed = streams(*v);
    switch (i % 4) {
      case 0:
        v->conn->send(Msg::disconnect, {});
        break;
      case 1:
        v->conn->connection()->cancel();
        break;
      case 2: {
        auto newer = smallest(desktop);
        const bool newerStreamed = streams(*newer);
        h.time.advance(400ms);
        if (!newerStreamed || !v->has(Msg::bye) || !v->closed) {
          ADD_FAILURE() << "session " << i << ": the replacement did not stream or did not end the first";
          ++failures;
        }
        v = newer;
        v->conn->send(Msg::disconnect, {});
        break;
      }
      case 3:
        h.mac->with([](SimState& s) {
          for (auto& r : s.capture.streams)
            if (r.running) r.failWith = CaptureError{"sim", 1, "gone"};
        });
        h.time.advance(100ms);
        if (!v->has(Msg::error)) {
          ADD_FAILURE() << "session " << i << ": a failed capture sent no error";
          ++failures;
        }
        break;
    }
    h.time.advance(400ms);
    if (!streamed || !v->closed) {
      ADD_FAILURE() << "session " << i << " (end " << i % 4 << "): streamed " << streamed << ", closed "
                    << v->closed.value_or("no");
      ++failures;
    }
    v.reset();
    // A slot's display is reused by its next viewer, never one more made beside it.
    mostDisplays = std::max(mostDisplays, h.mac->with([](SimState& s) { return s.displays.virtualDisplays.size(); }));
  }

  // Past the displays' release after a lost connection and the stream's later checks.
  h.time.advance(30s);
  EXPECT_TRUE(waitForThreadCount(before.threads));
  EXPECT_EQ(counts(), before);
  EXPECT_GE(compression->made.size(), size_t(kSessions));
  EXPECT_GE(made.size(), size_t(kSessions));
  EXPECT_TRUE(h.app->sessions.empty());
  EXPECT_LE(mostDisplays, 3u);
}

}  // namespace
