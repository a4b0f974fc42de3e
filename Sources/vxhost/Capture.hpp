// Capture of one display for one stream: every complete frame, as a BGRA pixel buffer with
// its capture time in nanoseconds, goes to the owner. The cursor is never in the picture.
// One object serves one stream: to capture again, or another display, make a new one.
//
// Everything runs on the queue given at creation (the session's work queue): start's
// completion, frames and the status and content-rectangle callbacks, and the calls of
// setFrameRate, stop and cancelStart. Only onStopped is called on the capture service's own
// queue.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/PixelBuffer.hpp"
#include "Platform/ScreenCapture.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vx {

using FrameHandler = std::function<void(PixelBufferRef buffer, uint64_t captureNs)>;
using CaptureStopHandler = std::function<void(std::string reason)>;

class ScreenCapture;

// What a session holds of its capture source: the frame and stop callbacks and the two
// operations. ScreenCapture::frameSource gives the one for a capture; a test may build its
// own from operations of its own.
class FrameSource final {
 public:
  struct Operations {
    std::function<void(FrameHandler)> setOnFrame;
    std::function<void(CaptureStopHandler)> setOnStopped;
    std::function<void(int64_t fps)> setFrameRate;
    std::function<void()> stop;
  };
  // `capture`: the screen capture behind the operations, when there is one.
  static std::shared_ptr<FrameSource> make(Operations operations, std::weak_ptr<ScreenCapture> capture = {});

  // The screen capture behind this source; null for a source of another kind.
  std::shared_ptr<ScreenCapture> screenCapture() const { return capture_.lock(); }
  void setOnFrame(FrameHandler handler) { operations_.setOnFrame(std::move(handler)); }
  void setOnStopped(CaptureStopHandler handler) { operations_.setOnStopped(std::move(handler)); }
  void setFrameRate(int64_t fps) { operations_.setFrameRate(fps); }
  void stop() { operations_.stop(); }

  FrameSource(Operations operations, std::weak_ptr<ScreenCapture> capture)
      : operations_(std::move(operations)), capture_(std::move(capture)) {}
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

 private:
  Operations operations_;
  const std::weak_ptr<ScreenCapture> capture_;
};

class ScreenCapture final : public std::enable_shared_from_this<ScreenCapture> {
 public:
  using StartCompletion = std::function<void(std::optional<CaptureError>)>;

  // How often the display is looked for before a start gives up, and the wait after each miss.
  static constexpr int lookups = 12;
  static constexpr Nanos lookupWait = 400ms;

  // An idle capture whose frames will arrive on `queue`.
  static std::shared_ptr<ScreenCapture> make(std::shared_ptr<ScreenCaptureService> service, QueueRef queue);
  // A capture that is still running when its last owner lets go is stopped.
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Starts the stream of a display at width × height pixels and fps frames a second; `done`
  // runs once on the queue, with the error when the start failed (nothing is stored then).
  // Set the callbacks first. Not started twice.
  void start(DisplayID displayID, int64_t width, int64_t height, int64_t fps, StartCompletion done);
  // A start waiting between lookups fails at once with cancellation(); one that is looking
  // fails at its next wait. Nothing when no start is under way.
  void cancelStart();
  void setFrameRate(int64_t fps);
  void stop();

  // The one implementation of FrameSource; it keeps this capture alive.
  std::shared_ptr<FrameSource> frameSource();

  void setOnFrame(FrameHandler handler) { onFrame_ = std::move(handler); }
  void setOnStopped(CaptureStopHandler handler);
  void setOnAnyStatus(std::function<void(int64_t status)> handler) { onAnyStatus_ = std::move(handler); }
  // Letterbox mode: the display is scaled into the frame with its aspect ratio kept.
  void setKeepAspect(bool keep) { keepAspect_ = keep; }
  // The normalised rectangle the display's picture occupies in the frame, when it changes
  // (letterbox mode only).
  void setOnContentRect(std::function<void(Rect)> handler) { onContentRect_ = std::move(handler); }

  bool isRunning() const { return stream_ != nullptr; }
  const std::optional<StreamConfiguration>& configuration() const { return config_; }
  int64_t currentFps() const { return currentFps_; }

  static CaptureError cancellation();
  static CaptureError displayNotSeen(DisplayID displayID);

  struct PassKey {
    explicit PassKey() = default;
  };
  ScreenCapture(PassKey, std::shared_ptr<ScreenCaptureService> service, QueueRef queue);

 private:
  struct Attempt;
  void lookUp(const std::shared_ptr<Attempt>& attempt);
  void looked(const std::shared_ptr<Attempt>& attempt, const std::vector<ShareableDisplay>& displays,
              const std::optional<CaptureError>& error);
  void missed(const std::shared_ptr<Attempt>& attempt);
  void open(const std::shared_ptr<Attempt>& attempt, const ShareableDisplay& display);
  void finish(const std::shared_ptr<Attempt>& attempt, std::optional<CaptureError> error);
  void handleSample(const CaptureSample& sample, StreamOutputType type);
  void stoppedBySystem(const CaptureError& error);

  const std::shared_ptr<ScreenCaptureService> service_;

  CaptureStreamRef stream_;
  std::optional<StreamConfiguration> config_;
  int64_t currentFps_ = 0;
  const QueueRef queue_;
  FrameHandler onFrame_;
  std::mutex stoppedMutex_;  // onStopped is read on the service's queue
  CaptureStopHandler onStopped_;
  std::function<void(int64_t)> onAnyStatus_;
  bool keepAspect_ = false;
  std::function<void(Rect)> onContentRect_;
  std::optional<Rect> lastContent_;  // absent: equal to no real rectangle

  std::shared_ptr<Attempt> starting_;
};

}  // namespace vx
