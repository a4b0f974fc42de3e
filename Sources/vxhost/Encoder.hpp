// The video encoder of one stream: captured BGRA pixel buffers in, HEVC `VideoFrame`s out,
// tuned for interactive use (real time, no reordering, speed first, key frames only when
// asked, a constant average bit rate with an optional cap on peaks) and never more than
// three frames inside the compression session at once.
//
// `encode` belongs to one queue (the session's work queue) and never waits; frames come out
// through `onOutput` on the compression session's own thread. Releasing the encoder
// invalidates its compression session.
#pragma once

#include "Platform/PixelBuffer.hpp"
#include "Platform/VideoCompression.hpp"
#include "VXShared/Wire.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

namespace vx {

class VideoEncoder final : public std::enable_shared_from_this<VideoEncoder> {
 public:
  using Output = std::function<void(VideoFrame)>;
  // Shared with the handlers of frames in flight, which give their slot back even after
  // the encoder has gone.
  using Slots = std::counting_semaphore<3>;

  // Nothing when no compression session can be made (logged). Width and height must fit 32
  // bits.
  static std::shared_ptr<VideoEncoder> make(std::shared_ptr<VideoCompression> compression, int64_t width,
                                            int64_t height, int64_t fps, int64_t mbps, bool want444, bool capPeaks);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Hands in one frame and returns at once; the frame arrives later through onOutput, or
  // never when it is dropped. captureNs is at most the largest signed 64-bit value.
  void encode(PixelBufferRef buffer, uint64_t captureNs, bool forceKey, bool refine);

  const std::string& profileName() const { return profileName_; }
  // For changing the average bit rate and the data-rate limit of the running session.
  const CompressionSessionRef& session() const { return session_; }
  // Called on the compression session's thread; set it before the first frame.
  void setOnOutput(Output output);

  // The frame of one encoded sample, or nothing when the sample fails a check.
  static std::optional<VideoFrame> makeFrame(const CompressedSample& sample, uint32_t frameNo, uint64_t captureNs,
                                             bool refine);

  uint32_t frameNoForTest() const { return frameNo_; }
  void setFrameNoForTest(uint32_t n) { frameNo_ = n; }

  struct PassKey {
    explicit PassKey() = default;
  };
  VideoEncoder(PassKey, CompressionSessionRef session);

 private:
  void deliver(VideoFrame frame);

  CompressionSessionRef session_;
  std::shared_ptr<Slots> slots_;
  bool needsKey_ = false;
  uint32_t frameNo_ = 0;
  std::string profileName_ = "HEVC";
  std::mutex outputMutex_;
  Output onOutput_;
};

}  // namespace vx
