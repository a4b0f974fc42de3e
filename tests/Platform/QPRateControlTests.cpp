// The rate control against a model encoder whose frames cost complexity × 2^((26 − qp) / 6)
// bits, the law the control itself assumes; the content's complexity is the test's to set.
#include "Platform/Linux/QPRateControl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

using namespace vx;

namespace {

constexpr uint64_t startNs = 1'000'000'000;
constexpr uint64_t frameNs = 1'000'000'000 / 60;
constexpr int64_t pixels = 1920 * 1080;

struct Coded {
  uint64_t ptsNs;
  int qp;
  double bytes;
  double target;  // bytes
};

// Feeds frames of the given complexities (bits at quantiser 26), the first one a key frame;
// a key frame costs eight times what a frame between key frames does.
struct Stream {
  QPRateControl rate{20'000'000, 120, pixels, true};
  std::vector<Coded> frames;

  Coded frame(double complexity, bool key = false) {
    uint64_t pts = startNs + frames.size() * frameNs;
    key = key || frames.empty();
    int qp = rate.quantiserFor(pts, key);
    double bytes = std::max(100.0, (key ? 8 : 1) * complexity * std::exp2((26.0 - qp) / 6) / 8);
    rate.frameDone(pts, key, qp, size_t(bytes));
    frames.push_back({pts, qp, bytes, rate.lastTarget() / 8});
    return frames.back();
  }
  void many(size_t n, double complexity) {
    for (size_t i = 0; i < n; ++i) frame(complexity);
  }
  double bytesBetween(size_t from, size_t to) const {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += frames[i].bytes;
    return sum;
  }
};

constexpr double busy = 6e5;  // bits at quantiser 26: a screen in motion

TEST(QPRateControl, HoldsTheAverageAndSettles) {
  Stream stream;
  stream.many(180, busy);
  // Over the third second, the key frame paid back: 20 Mbps within a few percent.
  EXPECT_NEAR(stream.bytesBetween(120, 180) * 8, 20e6, 0.05 * 20e6);
  auto [low, high] = std::minmax_element(stream.frames.begin() + 120, stream.frames.end(),
                                         [](const Coded& a, const Coded& b) { return a.qp < b.qp; });
  EXPECT_LE(high->qp - low->qp, 1);
  // Over all three seconds, key frame included.
  EXPECT_NEAR(stream.bytesBetween(0, 180) * 8, 3 * 20e6, 0.1 * 3 * 20e6);
}

// As a session changes a running stream: the rate alone, or the rate with its cap on peaks
// (one and a half times the rate within any second). A window full of the old rate's bytes
// must not starve the frames after the change.
TEST(QPRateControl, NewRateCountsFromTheNextFrame) {
  auto capOf = [](int64_t bits) { return DataRateLimit{bits / 8 + bits / 16, 1}; };
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "with its cap" : "the rate alone");
    Stream stream;
    if (capped) stream.rate.setLimit(capOf(20'000'000));
    stream.many(120, busy);
    stream.rate.setBitRate(5'000'000);
    if (capped) stream.rate.setLimit(capOf(5'000'000));
    const double perFrame = 5e6 / 8 / 60;
    for (int i = 0; i < 30; ++i) {
      SCOPED_TRACE(i);
      Coded c = stream.frame(busy);
      EXPECT_NEAR(c.bytes, perFrame, 0.3 * perFrame);
    }
    stream.rate.setBitRate(20'000'000);
    if (capped) stream.rate.setLimit(capOf(20'000'000));
    for (int i = 0; i < 2; ++i) stream.frame(busy);
    EXPECT_NEAR(stream.frames.back().bytes, 20e6 / 8 / 60, 0.3 * 20e6 / 8 / 60);
    if (capped) {
      for (size_t start = 0; start + 60 <= stream.frames.size(); ++start) {
        EXPECT_LE(stream.bytesBetween(start, start + 60), 1.5 * 20e6 / 8) << "window from frame " << start;
      }
    }
  }
}

TEST(QPRateControl, LimitHoldsInEveryWindowAndBecomesTheRate) {
  Stream stream;
  const int64_t limitBytes = 1'000'000;  // 8 Mbps, below the 20 Mbps average
  stream.rate.setLimit(DataRateLimit{limitBytes, 1});
  stream.many(30, busy);
  stream.frame(busy, true);  // a key frame in the middle
  stream.many(150, busy);
  for (size_t start = 0; start + 60 <= stream.frames.size(); ++start) {
    EXPECT_LE(stream.bytesBetween(start, start + 60), double(limitBytes)) << "window from frame " << start;
  }
  EXPECT_GT(stream.bytesBetween(120, 180), 0.85 * double(limitBytes));
}

// A still picture costs next to nothing; the quantiser sinks to sharpen it, but not so far
// that the first frame of new motion costs many times its aim.
TEST(QPRateControl, StillPictureSharpensWithoutOvershootingAfterwards) {
  Stream stream;
  stream.many(120, busy);
  const int busyQP = stream.frames.back().qp;
  stream.many(30, busy / 500);
  int lowest = busyQP;
  for (size_t i = 120; i < 150; ++i) lowest = std::min(lowest, stream.frames[i].qp);
  EXPECT_LT(lowest, busyQP);
  EXPECT_GE(lowest, busyQP - 6);
  Coded first = stream.frame(busy);
  EXPECT_LT(first.bytes, 2.5 * first.target);
  stream.many(10, busy);
  EXPECT_NEAR(stream.frames.back().bytes, 20e6 / 8 / 60, 0.2 * 20e6 / 8 / 60);
}

TEST(QPRateControl, KeyFrameTakesAFifthOfASecond) {
  Stream stream;
  Coded key = stream.frame(busy, true);
  EXPECT_DOUBLE_EQ(key.target, 20e6 / 8 / 5);
  EXPECT_NEAR(key.bytes, key.target, 0.5 * key.target);
  // With a limit, a key frame takes no more than a third of what the window leaves, and a
  // fifth of a second at the limit's rate when that is below the average.
  Stream limited;
  limited.rate.setLimit(DataRateLimit{600'000, 1});
  EXPECT_NEAR(limited.frame(busy, true).target, 600'000 / 5, 1);
  limited.many(10, busy);
  const double room = 600'000 * 0.95 - limited.bytesBetween(0, 11);
  EXPECT_NEAR(limited.frame(busy, true).target, room / 3, 1);
}

}  // namespace
