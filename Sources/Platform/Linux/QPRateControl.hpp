// Rate control of our own for an encoder that takes a quantiser per frame: an average bit
// rate held over about half a second, an optional cap on the bytes within any window, and
// changes of either that count from the very next frame. x265's own rate control can do
// neither of the last two here (its reconfiguration leaves the rate as it was).
//
// The model: a frame's bits halve for every 6 steps of quantiser, scaled by a complexity
// learnt from the frames before it, separately for key frames and the rest. Not thread-safe:
// the encoder's thread owns it.
#pragma once

#include "Platform/VideoCompression.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace vx {

class QPRateControl final {
 public:
  static constexpr int minQP = 12;
  static constexpr int maxQP = 51;

  // `pixels` and the chroma format give the first key frame's guess.
  QPRateControl(int64_t bitRate, double expectedFrameRate, int64_t pixels, bool is444);

  void setBitRate(int64_t bitsPerSecond);
  void setLimit(std::optional<DataRateLimit> limit);
  void setExpectedFrameRate(double framesPerSecond);
  int64_t bitRate() const { return bitRate_; }

  // The quantiser for the next frame, presented at `ptsNs`.
  int quantiserFor(uint64_t ptsNs, bool key);
  // What that frame came to.
  void frameDone(uint64_t ptsNs, bool key, int qp, size_t bytes);

  // The bits the last call to quantiserFor aimed at.
  double lastTarget() const { return target_; }

 private:
  void aim(uint64_t ptsNs, bool key);
  double roomInWindow(uint64_t ptsNs) const;

  int64_t bitRate_;
  std::optional<DataRateLimit> limit_;
  double interval_ = 1.0 / 60;  // seconds between frames, smoothed
  bool measured_ = false;
  double keyComplexity_;
  double complexity_;
  bool sawDelta_ = false;
  double debt_ = 0;  // bits spent beyond the rate so far
  std::optional<uint64_t> lastPts_;
  double target_ = 0;
  bool limited_ = false;  // the window, not the rate, set the last aim
  std::optional<double> lastQP_;  // as aimed, before rounding
  bool afterNewRate_ = false;     // the next frame is the first at a new rate
  bool lastQuiet_ = false;
  int busyQP_ = maxQP;
  struct Sent {
    uint64_t ptsNs;
    double bits;
  };
  std::deque<Sent> window_;
};

}  // namespace vx
