#include "Platform/Linux/QPRateControl.hpp"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

constexpr double referenceQP = 26;
// Overspending is paid back over this much time; a key frame may take this much of it.
constexpr double payBackSeconds = 1.0;
constexpr double keyFrameSeconds = 0.2;
// Time not spent (a still screen) is credited up to this much.
constexpr double maxCreditSeconds = 0.1;
// A frame never aims below this share of the rate's bits per frame, debt or not.
constexpr double minShare = 0.2;
// The quantiser falls by at most this much from one frame to the next, and rises by at
// most the second unless the window or a new rate asks for more: a frame after a coarse one
// costs more than the model says, and bigger swings feed on themselves. After a frame that
// used less than half its aim (a still picture, a cursor blink) it falls no further than
// this below that of the last frame that used its aim: re-encodes of a still picture sharpen
// it, and the first frame of new motion after them cannot cost many times its aim.
constexpr int maxStepDown = 4;
constexpr int maxStepUp = 6;
constexpr int smallStep = 4;
constexpr int maxBelowBusy = 6;
constexpr double busyShare = 0.5;
// Of what the limit still allows within its window, a frame aims at no more than this
// share, a key frame at no more than the smaller one: the model's guess can be wrong, and
// what was sent cannot be taken back.
constexpr double windowShare = 0.5;
constexpr double keyWindowShare = 1.0 / 3;
// The last part of the limit is kept for frames that cannot be made smaller (even the
// coarsest frame costs some bytes) while a big one is still within the window.
constexpr double limitReserve = 0.05;
// Bits per pixel of a drawn desktop's first key frame at the reference quantiser, and what
// a frame after it is first expected to cost against it.
constexpr double keyBitsPerPixel444 = 2.0;
constexpr double keyBitsPerPixel420 = 1.3;
constexpr double firstDeltaShare = 1.0 / 8;

double complexityOf(double bits, double qp) { return bits * std::exp2((qp - referenceQP) / 6); }

}  // namespace

QPRateControl::QPRateControl(int64_t bitRate, double expectedFrameRate, int64_t pixels, bool is444)
    : bitRate_(std::max<int64_t>(bitRate, 1)) {
  setExpectedFrameRate(expectedFrameRate);
  keyComplexity_ = double(pixels) * (is444 ? keyBitsPerPixel444 : keyBitsPerPixel420);
  complexity_ = keyComplexity_ * firstDeltaShare;
}

void QPRateControl::setBitRate(int64_t bitsPerSecond) {
  bitsPerSecond = std::max<int64_t>(bitsPerSecond, 1);
  // What was overspent at the old rate is owed in proportion at the new one.
  const double ratio = double(bitsPerSecond) / double(bitRate_);
  debt_ *= ratio;
  // The quantiser moves with the rate at once, as far as the model says it must.
  if (lastQP_) {
    lastQP_ = std::clamp(*lastQP_ - 6 * std::log2(ratio), double(minQP), double(maxQP));
    afterNewRate_ = true;
  }
  bitRate_ = bitsPerSecond;
}

void QPRateControl::setLimit(std::optional<DataRateLimit> limit) {
  if (limit && (limit->bytes <= 0 || !(limit->seconds > 0))) limit.reset();
  if (!limit) {
    window_.clear();
  } else if (limit_) {
    // What the window holds was sent under the old limit and counts in proportion under the
    // new one, as the debt does under a new rate: taken at its face, a lowered limit would
    // find the window full of the old rate's bytes and starve the stream until they age out.
    const double ratio = (double(limit->bytes) / limit->seconds) / (double(limit_->bytes) / limit_->seconds);
    for (auto& sent : window_) sent.bits *= ratio;
  }
  limit_ = limit;
}

void QPRateControl::setExpectedFrameRate(double framesPerSecond) {
  if (framesPerSecond > 0 && !measured_) interval_ = std::clamp(1 / framesPerSecond, 1.0 / 240, 0.1);
}

double QPRateControl::roomInWindow(uint64_t ptsNs) const {
  if (!limit_) return INFINITY;
  const auto windowNs = uint64_t(limit_->seconds * 1e9);
  double spent = 0;
  for (const auto& s : window_) {
    if (s.ptsNs + windowNs > ptsNs) spent += s.bits;
  }
  return double(limit_->bytes) * 8 * (1 - limitReserve) - spent;
}

void QPRateControl::aim(uint64_t ptsNs, bool key) {
  // A limit below the average rate is the rate.
  double rate = double(bitRate_);
  if (limit_) rate = std::min(rate, double(limit_->bytes) * 8 / limit_->seconds);
  if (lastPts_) {
    double elapsed = ptsNs > *lastPts_ ? double(ptsNs - *lastPts_) / 1e9 : 0;
    debt_ = std::max(debt_ - rate * elapsed, -rate * maxCreditSeconds);
    elapsed = std::clamp(elapsed, 1.0 / 240, 0.1);
    // The first interval seen replaces the guess at once.
    interval_ = measured_ ? 0.75 * interval_ + 0.25 * elapsed : elapsed;
    measured_ = true;
  }
  const double perFrame = rate * interval_;
  double target = std::max(perFrame - debt_ * interval_ / payBackSeconds, minShare * perFrame);
  if (key) target = std::max(target, rate * keyFrameSeconds);
  const double room = (key ? keyWindowShare : windowShare) * roomInWindow(ptsNs);
  limited_ = room < target;
  target_ = std::min(target, room);
}

int QPRateControl::quantiserFor(uint64_t ptsNs, bool key) {
  aim(ptsNs, key);
  lastPts_ = std::max(ptsNs, lastPts_.value_or(0));
  double qp = target_ > 0 ? referenceQP + 6 * std::log2((key ? keyComplexity_ : complexity_) / target_) : maxQP;
  if (!key && lastQP_ && target_ > 0 && afterNewRate_) {
    // The model's slope is at its weakest far from where it learnt (a desktop's bytes halve
    // over far more than 6 steps): the first frame at a new rate goes no finer than the old
    // quantiser moved by the rate's ratio.
    qp = std::max(qp, *lastQP_);
  } else if (!key && lastQP_ && target_ > 0) {
    // Small differences are halved: a frame after a coarser one costs more and one after a
    // finer one less, and following each in full would make the quantiser flicker.
    const double d = qp - *lastQP_;
    if (std::abs(d) <= smallStep) qp = *lastQP_ + d / 2;
    qp = std::max(qp, *lastQP_ - maxStepDown);
    if (!limited_) qp = std::min(qp, *lastQP_ + maxStepUp);
    if (lastQuiet_) qp = std::max(qp, double(busyQP_ - maxBelowBusy));
  }
  afterNewRate_ = false;
  lastQP_ = std::clamp(qp, double(minQP), double(maxQP));
  return int(std::lround(*lastQP_));
}

void QPRateControl::frameDone(uint64_t ptsNs, bool key, int qp, size_t bytes) {
  const double bits = double(bytes) * 8;
  debt_ += bits;
  if (limit_) {
    const auto windowNs = uint64_t(limit_->seconds * 1e9);
    while (!window_.empty() && window_.front().ptsNs + windowNs <= ptsNs) window_.pop_front();
    window_.push_back({ptsNs, bits});
  }
  // A frame held back by the window says nothing about a still picture.
  lastQuiet_ = !limited_ && bits < busyShare * target_;
  if (!lastQuiet_ && !limited_) busyQP_ = qp;
  if (key) {
    keyComplexity_ = complexityOf(bits, qp);
    busyQP_ = qp;
    if (!sawDelta_) complexity_ = keyComplexity_ * firstDeltaShare;
    return;
  }
  sawDelta_ = true;
  // Harder content counts for more than easier content: an overshoot costs more than a frame
  // a little too soft.
  const double c = complexityOf(bits, qp);
  complexity_ = c > complexity_ ? 0.4 * complexity_ + 0.6 * c : 0.6 * complexity_ + 0.4 * c;
}

}  // namespace vx
