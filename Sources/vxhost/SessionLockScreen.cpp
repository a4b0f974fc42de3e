// The negotiation's detour while the Mac is locked: tell the viewer, stream the lock screen
// of the main display when the session is for the main desktop, wait for the unlock, then
// go on with the desktop. Main queue, except the pipeline's hand-over and teardown on work.
#include "Foundation/VXLog.hpp"
#include "vxhost/HostOptions.hpp"
#include "vxhost/ScreenLock.hpp"
#include "vxhost/Session.hpp"

#include <algorithm>
#include <cstdio>

namespace vx {

namespace {

// The one-byte notices of `locked`.
constexpr uint8_t noticeUnlocked = 0, noticeLocked = 1, noticeStreaming = 3;

std::string contentLine(const std::string& who, const Rect& r) {
  char line[256];
  std::snprintf(line, sizeof line, "%s: lock screen content rect x %.3f, y %.3f, width %.3f, height %.3f", who.c_str(),
                r.minX(), r.minY(), r.size.width, r.size.height);
  return line;
}

}  // namespace

void Session::lockedStart(const std::shared_ptr<Plan>& plan, std::function<void()> resume) {
  const bool forMain = plan->hello.isMain ? *plan->hello.isMain : desktop == 0;
  auto told = weakly(shared_from_this(), [resume = std::move(resume)](Session& s, bool streamed) {
    // Replaced or closed while the lock screen was being set up: nothing more is sent.
    if (!s.stillCurrent()) return;
    vxLog(s.label() + ": Mac is locked. " + (streamed ? "streaming the lock screen" : "notifying the client") +
          ". Waiting for unlock");
    const uint8_t notice = streamed ? noticeStreaming : noticeLocked;
    s.conn->send(Msg::locked, ByteSpan(&notice, 1));
    s.waitForUnlock(streamed, resume);
  });
  if (!forMain) return told(false);
  startLockScreen(plan->streamWide, plan->streamHigh, plan->fps, std::move(told));
}

void Session::startLockScreen(int64_t width, int64_t height, int64_t fps, std::function<void(bool)> done) {
  if (!app.services.permissions || !app.services.permissions->screenCaptureAllowed()) return done(false);
  auto options = hostCall(app.options);
  const int64_t mbps = std::min<int64_t>(options ? options->mbps : 30, lockScreenMaxMbps);
  auto made = VideoEncoder::make(app.services.videoCompression, width, height, fps, mbps, true, false);
  if (!made) return done(false);
  auto self = shared_from_this();
  const DisplayID mainDisplay = app.services.displays ? app.services.displays->mainDisplay() : 0;
  made->setOnOutput(weakly(self, [](Session& s, VideoFrame frame) { s.sendFrame(frame); }));
  auto madeInjector = InputInjector::make(mainDisplay, app.services.eventPosting, app.services.power);

  // Where the picture lies in the stream until the capture says otherwise. Set before the
  // capture starts: from then on only work touches the injector.
  if (app.services.displays) {
    const Rect bounds = app.services.displays->bounds(mainDisplay);
    const double bw = bounds.size.width, bh = bounds.size.height;
    if (bw > 0 && bh > 0) {
      const double W = double(width), H = double(height);
      const double f = std::min(H / bh, W / bw);
      madeInjector->setContent({{(1 - bw * f / W) * 0.5, (1 - bh * f / H) * 0.5}, {bw * f / W, bh * f / H}});
    }
  }

  auto capture = ScreenCapture::make(app.services.screenCapture, work);
  capture->setKeepAspect(true);
  capture->setOnFrame(weakly(self, [](Session& s, PixelBufferRef buffer, uint64_t ns) { s.frame(std::move(buffer), ns); }));
  std::weak_ptr<Session> weak = self;
  std::weak_ptr<InputInjector> weakInjector = madeInjector;
  capture->setOnContentRect([weak, weakInjector](Rect rect) {
    if (auto injector = weakInjector.lock()) injector->setContent(rect);
    auto s = weak.lock();
    vxLog(contentLine(s ? s->label() : "session", rect));
  });
  capture->setOnStopped([weak](std::string reason) {
    auto s = weak.lock();
    vxLog((s ? s->label() : std::string("session")) + ": lock screen capture stopped: " + reason);
  });
  const int64_t rate = std::min(fps, lockScreenMaxFps);
  capture->start(mainDisplay, width, height, rate,
                 [weak, capture, made, madeInjector, width, height, fps, done = std::move(done)](
                     std::optional<CaptureError> error) {
                   DispatchQueue::main()->async([weak, capture, made, madeInjector, width, height, fps, done, error] {
                     // A session that is gone lets its capture go, which stops it.
                     auto s = weak.lock();
                     if (!s) return;
                     if (error) {
                       vxLog(s->label() + ": could not capture lock screen: " + error->description);
                       return done(false);
                     }
                     if (!s->stillCurrent()) {
                       s->work->async([capture] { capture->stop(); });
                       return done(false);
                     }
                     s->lockScreenStarted(width, height, fps, capture, made, madeInjector);
                     done(true);
                   });
                 });
}

void Session::lockScreenStarted(int64_t width, int64_t height, int64_t fps, const std::shared_ptr<ScreenCapture>& capture,
                                const std::shared_ptr<VideoEncoder>& made,
                                const std::shared_ptr<InputInjector>& madeInjector) {
  auto self = shared_from_this();
  const int64_t rate = std::min(fps, lockScreenMaxFps);
  // Before the encoder is handed over: the capture already runs, and the viewer must have
  // the helloAck before the first frame.
  const bool trusted = app.services.permissions && app.services.permissions->accessibilityTrusted(false);
  sendHelloAck(width, height, made->profileName(), "lock screen", trusted);
  // No capture target and no capture checks: the lock screen is no desktop of the session.
  work->async([self, capture, made, madeInjector, rate] {
    // A teardown that ran meanwhile leaves nothing for the new capture to feed.
    if (self->closed) return capture->stop();
    self->encoder = made;
    self->injector = madeInjector;
    self->source = capture->frameSource();
    self->baseFps = rate;
    self->wantKey = true;
    self->startIdleTimer();
  });
}

void Session::waitForUnlock(bool streamed, std::function<void()> resume) {
  const bool locked =
      app.services.sessionLock && ScreenLock::isLocked(app.services.sessionLock->currentSessionDictionary());
  if (!stillCurrent()) return;
  if (locked) {
    DispatchQueue::main()->asyncAfter(unlockPoll, weakly(shared_from_this(), [streamed, resume](Session& s) {
      s.waitForUnlock(streamed, resume);
    }));
    return;
  }
  vxLog(label() + ": screen unlocked, resuming connection");
  auto then = weakly(shared_from_this(), [resume](Session& s) {
    const uint8_t notice = noticeUnlocked;
    s.conn->send(Msg::locked, ByteSpan(&notice, 1));
    DispatchQueue::main()->asyncAfter(unlockPause, weakly(s.shared_from_this(), [resume](Session&) { resume(); }));
  });
  if (streamed) return stopStreaming(then);
  then();
}

void Session::stopStreaming(std::function<void()> then) {
  work->async([self = shared_from_this(), then = std::move(then)] {
    self->stopPipeline();
    if (self->injector) self->injector->releaseAll();
    self->injector.reset();
    self->wantKey = true;
    self->dirty = false;
    DispatchQueue::main()->async(then);
  });
}

}  // namespace vx
