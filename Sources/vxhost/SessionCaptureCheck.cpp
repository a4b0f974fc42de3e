// The checks that a desktop stream's capture shows the display it was asked for: a few
// seconds after the stream starts and again after each restart; a capture that clearly
// shows another display is replaced by a new one, a few times per session at most. Work
// queue, except the restart's pause and start.
#include "Foundation/VXLog.hpp"
#include "vxhost/CaptureCheck.hpp"
#include "vxhost/ScreenLock.hpp"
#include "vxhost/Session.hpp"

#include <cstdio>

namespace vx {

void Session::scheduleCaptureChecks() {
  for (Nanos delay : captureChecks) scheduleCaptureCheck(delay);
}

void Session::scheduleCaptureCheck(Nanos delay) {
  work->asyncAfter(delay, weakly(shared_from_this(), [](Session& s) { s.verifyCapture(); }));
}

void Session::verifyCapture() {
  if (closed || !captureTarget || !source || !source->screenCapture() || !lastBuffer) return;
  // Given up: the checks still scheduled from earlier restarts stay silent.
  if (captureRestarts > maxCaptureRestarts) return;
  // The lock screen covers the display: no picture to compare; a later check runs as usual.
  if (app.services.sessionLock && ScreenLock::isLocked(app.services.sessionLock->currentSessionDictionary())) return;
  if (!app.services.displayPictures) return;
  const auto result = CaptureCheck::check(*app.services.displayPictures, lastBuffer, captureTarget->display);
  if (!result) return;
  char line[512];
  if (!result->wrong) {
    if (captureVerified) return;
    captureVerified = true;
    std::snprintf(line, sizeof line, "%s: capture matches display %d (difference %.1f, closest other display %.1f)",
                  label().c_str(), int(captureTarget->display), result->own, result->other);
    vxLog(line);
    return;
  }
  captureVerified = false;
  ++captureRestarts;
  std::snprintf(line, sizeof line,
                "%s: capture for display %d matches display %d (expected difference %.1f, other %.1f). Restarting "
                "capture (%d)",
                label().c_str(), int(captureTarget->display), int(*result->wrong), result->own, result->other,
                int(captureRestarts));
  vxLog(line);
  if (captureRestarts > maxCaptureRestarts) {
    vxLog(label() + ": capture still matches another display after several restarts");
    return;
  }
  source->stop();
  source.reset();
  // The wrong picture must not stand for the new capture at the next check.
  lastBuffer.reset();
  restartCapture(*captureTarget);
}

void Session::restartCapture(CaptureTarget target) {
  auto self = shared_from_this();
  DispatchQueue::main()->asyncAfter(restartPause, [self, target] {
    if (self->conn->isClosed()) return;
    auto capture = ScreenCapture::make(self->app.services.screenCapture, self->work);
    capture->setOnFrame(weakly(self, [](Session& s, PixelBufferRef buffer, uint64_t ns) { s.frame(std::move(buffer), ns); }));
    capture->setOnStopped(weakly(self, [](Session& s, std::string reason) { s.fail("Screen capture stopped: " + reason); }));
    capture->start(target.display, target.width, target.height, target.fps,
                   [self, capture](std::optional<CaptureError> error) {
                     // On work, where the capture reports.
                     if (error) {
                       DispatchQueue::main()->async(
                           [self, error] { self->fail("Could not restart screen capture: " + error->description); });
                       return;
                     }
                     if (self->closed || self->conn->isClosed()) return capture->stop();
                     self->source = capture->frameSource();
                     self->wantKey = true;
                     self->applyCaptureRate();
                     self->scheduleCaptureCheck(checkAfterRestart);
                   });
  });
}

}  // namespace vx
