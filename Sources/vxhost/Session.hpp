// The host's side of one viewer connection: the hello and its time-out, the negotiation of
// the desktop (display, encoder, injector, helloAck, capture), the viewer's messages by
// admission phase, the frame pipeline with its pacing and adaptive bit rate, and the three
// ends (replaced, failed, finished).
//
// Made by the controller for an accepted connection whose callbacks run on the main queue,
// and held by it. Queues: fields marked main are read and written on the main queue; those
// marked work on the session's serial `work` queue, which also alone touches the pipeline
// references (source, encoder, injector, idle timer, capture target): the negotiation hands
// them over to it. Encoded frames are sent from the encoder's own thread.
//
// Files: Session.cpp start, hello, negotiation, replace, fail, finish; SessionMessages.cpp
// the viewer's messages; SessionPipeline.cpp frames, pacing, bit rate, statistics;
// SessionLockScreen.cpp the locked start and the lock-screen stream; SessionCaptureCheck.cpp
// the checks that the capture shows its display, and the restart when it does not.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/PixelBuffer.hpp"
#include "Platform/Power.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/Wire.hpp"
#include "VXShared/WireRecords.hpp"
#include "vxhost/Capture.hpp"
#include "vxhost/Encoder.hpp"
#include "vxhost/Input.hpp"
#include "vxhost/SessionHost.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vx {

class Session final : public std::enable_shared_from_this<Session> {
 public:
  static constexpr Nanos helloTimeout = 5s;
  static constexpr Nanos closeDelay = 300ms;
  static constexpr Nanos layoutPause = 800ms;
  static constexpr Nanos pacingTick = 50ms;
  static constexpr Nanos unlockPoll = 300ms;
  static constexpr Nanos unlockPause = 1200ms;
  static constexpr int64_t lockScreenMaxMbps = 12;
  static constexpr int64_t lockScreenMaxFps = 30;
  // When the desktop stream's capture is compared with the displays, after it starts; and
  // after each restart, which waits a little first. Restarts are few per session.
  static constexpr Nanos captureChecks[] = {2500ms, 7000ms, 20000ms};
  static constexpr Nanos checkAfterRestart = 2500ms;
  static constexpr Nanos restartPause = 900ms;
  static constexpr int64_t maxCaptureRestarts = 4;
  static constexpr int pendingForNewFrames = 3;    // a new frame is encoded only below this
  static constexpr int pendingForReencodes = 1;    // a held-back frame only at or below this
  static constexpr uint64_t stillPictureNs = 150'000'000;
  static constexpr int maxRefinePasses = 2;
  static constexpr int64_t hiddenFps = 2;
  static constexpr int64_t slowThrottledFps = 5;
  static constexpr uint64_t fastThrottleNs = 200'000'000;
  static constexpr uint64_t statsWindowNs = 5'000'000'001;
  static constexpr uint32_t minRateKbps = 500;
  static constexpr uint32_t maxRateKbps = 500'000;
  static constexpr const char* activityReason = "Visible remote desktop";
  static constexpr const char* reduceMotionPane =
      "x-apple.systempreferences:com.apple.Accessibility-Settings.extension?AX_REDUCE_MOTION";

  struct CaptureTarget {
    uint32_t display = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 0;
    bool operator==(const CaptureTarget&) const = default;
  };

  static std::shared_ptr<Session> make(std::shared_ptr<FramedConnection> conn, SessionHost app);

  // Starts the connection and the hello time-out. Once, right after creation; main queue.
  void start();
  // A newer viewer took this desktop slot: `bye`, then the close 0.3 s later. Main queue.
  void replace();
  // Minimum nanoseconds between encodes while unfocused, 0 for none. Any queue; applied on
  // work.
  void setThrottle(uint64_t ns);

  // "session[<n>]" with n = desktop + 1.
  std::string label() const;

  const std::shared_ptr<FramedConnection> conn;
  const SessionHost app;
  const QueueRef work;
  std::shared_ptr<FrameSource> source;    // work
  std::shared_ptr<VideoEncoder> encoder;  // work
  std::shared_ptr<InputInjector> injector;  // work
  TimerRef idleTimer;                     // work
  std::optional<ActivityToken> activity;  // work
  int64_t desktop = 0;                    // main
  bool wantKey = true;                    // work
  PixelBufferRef lastBuffer;              // work
  uint64_t lastEncodeNs = 0;              // work
  int refinePasses = 0;                   // work
  bool dirty = false;                     // work
  bool visible = true;                    // work
  uint64_t throttleNs = 0;                // work
  int64_t baseFps = 60;                   // work
  bool shown = true;                      // main
  bool focused = false;                   // main
  std::optional<std::pair<int64_t, int64_t>> placement;  // main
  bool isMain = false;                    // main
  std::string clientName;                 // main
  int64_t captured = 0;                   // work
  int64_t skipped = 0;                    // work
  int64_t sentFrames = 0;                 // work
  int64_t sentBytes = 0;                  // work
  uint64_t lastStatsNs;                   // work
  bool closed = false;                    // work
  std::string lockOwner;                  // main
  HostMessagePhase admission = HostMessagePhase::waiting;  // main
  std::optional<Bytes> forgetNonce;       // main
  bool wantsPasswordEntryStatus = false;  // main
  bool supportsClipboard = false;         // main
  bool wantsClipboard = false;            // main
  bool gotHello = false;                  // main
  bool endedByUser = false;               // main
  bool lockIfLost = false;                // main
  bool lockAfter = false;                 // main
  std::optional<CaptureTarget> captureTarget;  // work (handed over by the negotiation)
  int64_t captureRestarts = 0;            // work
  bool captureVerified = false;           // work
  // Counted on work, read by the controller on the main queue.
  std::atomic<int64_t> totalCaptured{0};

  Session(std::shared_ptr<FramedConnection> conn, SessionHost app);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Pipeline steps, public for the tests that drive them on manual time. Work queue.
  void frame(PixelBufferRef buffer, uint64_t captureNs);
  void idleTick();
  void applyCaptureRate();
  void setVisible(bool v);
  // Compares the newest frame with the displays and restarts a capture that shows another.
  void verifyCapture();

 private:
  // The sizes and rate of one negotiation.
  struct Plan {
    Hello hello;
    int64_t pointsWide = 0, pointsHigh = 0, pixelScale = 1, pixelsWide = 0, pixelsHigh = 0;
    int64_t streamWide = 0, streamHigh = 0, fps = 60;
    uint32_t display = 0;
  };

  // Session.cpp
  void acceptHello(ByteSpan payload);
  bool stillCurrent();
  void begin(const Hello& hello);
  void prepareDesktop(const std::shared_ptr<Plan>& plan);
  void startEncoding(const std::shared_ptr<Plan>& plan);
  void captureStarted(const std::shared_ptr<Plan>& plan, const std::shared_ptr<ScreenCapture>& capture,
                      const std::shared_ptr<VideoEncoder>& encoder);
  void fail(const std::string& message);
  void finish(const std::string& reason);
  void updateActivity();
  // Stops the capture, the idle tick and the encoder, and lets the last frame go. Work.
  void stopPipeline();
  void sendHelloAck(int64_t width, int64_t height, const std::string& codec, const std::string& source,
                    bool accessibility);
  // The capture checks of the running desktop stream; scheduled when it starts. Work.
  void scheduleCaptureChecks();
  void scheduleCaptureCheck(Nanos delay);
  // A new capture of the target after the pause; the session fails when it cannot start.
  void restartCapture(CaptureTarget target);

  // SessionMessages.cpp
  void handle(Msg kind, ByteSpan payload);
  void forgetExchange(Msg kind, ByteSpan payload);
  void dispatchDesktop(Msg kind, ByteSpan payload);

  // SessionPipeline.cpp
  void encodeNow(const PixelBufferRef& buffer, uint64_t captureNs, bool forceKey, bool refine);
  void sendFrame(const VideoFrame& frame);
  void logStatistics(uint64_t now);
  void applyRate(uint32_t kbps);
  void startIdleTimer();

  // SessionLockScreen.cpp: the detour of a negotiation that finds the Mac locked; `resume`
  // runs on the main queue once the Mac is unlocked and the session is still current.
  void lockedStart(const std::shared_ptr<Plan>& plan, std::function<void()> resume);
  // `done` runs on the main queue, with true when the lock screen is being streamed.
  void startLockScreen(int64_t width, int64_t height, int64_t fps, std::function<void(bool)> done);
  void lockScreenStarted(int64_t width, int64_t height, int64_t fps, const std::shared_ptr<ScreenCapture>& capture,
                         const std::shared_ptr<VideoEncoder>& encoder,
                         const std::shared_ptr<InputInjector>& injector);
  void waitForUnlock(bool streamed, std::function<void()> resume);
  void stopStreaming(std::function<void()> then);

  // A replaced session is no longer held by the controller: it holds itself until its end
  // has run. Main queue.
  std::shared_ptr<Session> untilFinished_;
};
using SessionRef = std::shared_ptr<Session>;

}  // namespace vx
