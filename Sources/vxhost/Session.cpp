// Start, the hello, the negotiation of the desktop, replacement, failure and the end.
#include "vxhost/Session.hpp"

#include "Foundation/VXLog.hpp"
#include "vxhost/HostOptions.hpp"
#include "vxhost/ScreenLock.hpp"

#include <algorithm>

namespace vx {

std::shared_ptr<Session> Session::make(std::shared_ptr<FramedConnection> conn, SessionHost app) {
  return std::make_shared<Session>(std::move(conn), std::move(app));
}

Session::Session(std::shared_ptr<FramedConnection> c, SessionHost a)
    : conn(std::move(c)),
      app(std::move(a)),
      work(DispatchQueue::makeSerial("vx.host.work", QoS::userInteractive)),
      lastStatsNs(Dispatch::nowNs()) {}

std::string Session::label() const { return "session[" + std::to_string(desktop + 1) + "]"; }

void Session::start() {
  auto self = shared_from_this();
  conn->onMessage = weakly(self, [](Session& s, Msg kind, ByteSpan payload) { s.handle(kind, payload); });
  conn->onClosed = weakly(self, [](Session& s, const std::string& reason) { s.finish(reason); });
  conn->start();
  DispatchQueue::main()->asyncAfter(helloTimeout, weakly(self, [](Session& s) {
    if (!s.gotHello) s.conn->close("Hello timed out");
  }));
}

void Session::acceptHello(ByteSpan payload) {
  auto hello = Hello::decode(payload);
  if (!hello || !hello->valid()) return conn->close("Invalid Hello");
  const auto& identity = conn->peerIdentity();
  if (!hello->lockOwner || !hello->lockClientID || !identity || *hello->lockClientID != *identity ||
      !hostCall(app.acceptsOwner, *hello->lockOwner, *hello->lockClientID))
    return conn->close("Invalid Hello");

  wantsPasswordEntryStatus = hello->wantsPasswordEntryStatus.value_or(false);
  supportsClipboard = hello->clipboardVersion == 1;
  desktop = hello->desktop.value_or(0);
  if (hello->originX && hello->originY) placement = std::pair(*hello->originX, *hello->originY);
  isMain = hello->isMain.value_or(false);
  clientName = hello->client;
  lockOwner = *hello->lockOwner;
  gotHello = true;
  admission = HostMessagePhase::desktop;

  auto self = shared_from_this();
  hostCall(app.promote, self);
  hostCall(app.reportStatus);
  lockIfLost = hello->lockIfLost.value_or(false);
  DispatchQueue::main()->async(weakly(self, [hello = *hello](Session& s) { s.begin(hello); }));
}

bool Session::stillCurrent() { return !conn->isClosed() && hostCall(app.current, shared_from_this()); }

void Session::begin(const Hello& hello) {
  if (!stillCurrent()) return;
  auto plan = std::make_shared<Plan>();
  plan->hello = hello;
  const int64_t s = hello.scale;
  plan->pointsWide = s < 2 ? hello.pointsWide & ~int64_t(1) : hello.pointsWide;
  plan->pointsHigh = s < 2 ? hello.pointsHigh & ~int64_t(1) : hello.pointsHigh;
  plan->pixelScale = s < 2 ? 1 : 2;
  plan->pixelsWide = plan->pointsWide * plan->pixelScale;
  plan->pixelsHigh = plan->pointsHigh * plan->pixelScale;
  plan->streamWide = plan->pixelsWide;
  plan->streamHigh = plan->pixelsHigh;
  if (hello.captureWide && hello.captureHigh && *hello.captureWide >= 320 && *hello.captureHigh >= 200 &&
      *hello.captureWide <= plan->pixelsWide && *hello.captureHigh <= plan->pixelsHigh) {
    plan->streamWide = *hello.captureWide & ~int64_t(1);
    plan->streamHigh = *hello.captureHigh & ~int64_t(1);
  }
  plan->fps = std::clamp<int64_t>(hello.fps, 10, 120);

  auto options = hostCall(app.options);
  const std::string sourceName = options ? options->source : "screen";
  std::string line = label() + ": " + hello.client + " requested " + std::to_string(plan->pointsWide) + "x" +
                     std::to_string(plan->pointsHigh) + " pt @" + std::to_string(plan->pixelScale) + "x = " +
                     std::to_string(plan->pixelsWide) + "x" + std::to_string(plan->pixelsHigh) + " px";
  if (plan->streamWide != plan->pixelsWide)
    line += ", streamed at " + std::to_string(plan->streamWide) + "x" + std::to_string(plan->streamHigh);
  line += ", " + std::to_string(plan->fps) + " fps, source " + sourceName;
  if (placement) line += ", origin (" + std::to_string(placement->first) + ", " + std::to_string(placement->second) + ")";
  if (isMain) line += ", primary";
  vxLog(line);

  if (plan->streamWide < 320 || plan->streamWide > 8192 || plan->streamHigh < 200 || plan->streamHigh > 8192)
    return fail("unsupported size");

  const bool locked =
      app.services.sessionLock && ScreenLock::isLocked(app.services.sessionLock->currentSessionDictionary());
  if (locked) {
    return lockedStart(plan, weakly(shared_from_this(), [plan](Session& s) { s.prepareDesktop(plan); }));
  }
  prepareDesktop(plan);
}

void Session::prepareDesktop(const std::shared_ptr<Plan>& plan) {
  if (!stillCurrent()) return;
  hostCall(app.broadcastSpaces, true);
  if (!app.services.permissions || !app.services.permissions->screenCaptureAllowed())
    return fail(
        "The remote Mac is missing the Screen Recording permission for Tidewater (System Settings > Privacy & "
        "Security). After granting it, Tidewater Host must be reopened.");
  const auto& hello = plan->hello;
  const std::string ident = hello.client + "|" + (hello.displayKey ? *hello.displayKey : "pantalla " + std::to_string(desktop + 1));
  auto display = hostCall(app.ensureDisplay, desktop, plan->pointsWide, plan->pointsHigh, hello.scale > 1, ident);
  if (!display) return fail("Could not create the virtual display");
  plan->display = *display;
  const bool applied = hostCall(app.applyLayout);
  hostCall(app.layoutChanged);
  hostCall(app.scheduleLayout, 0);
  if (!applied) return startEncoding(plan);
  DispatchQueue::main()->asyncAfter(layoutPause, weakly(shared_from_this(), [plan](Session& s) {
    if (s.stillCurrent()) s.startEncoding(plan);
  }));
}

void Session::startEncoding(const std::shared_ptr<Plan>& plan) {
  if (!stillCurrent()) return;
  auto self = shared_from_this();
  const auto& hello = plan->hello;
  auto options = hostCall(app.options);
  const int64_t cap = options ? options->mbps : 30;
  int64_t mbps = cap;
  if (hello.mbps) {
    mbps = std::max<int64_t>(std::min(cap, *hello.mbps), 2);
    vxLog(label() + ": client requested a limit of " + std::to_string(mbps) + " Mbps");
  }
  auto made = VideoEncoder::make(app.services.videoCompression, plan->streamWide, plan->streamHigh, plan->fps, mbps,
                                 true, hello.mbps.has_value());
  if (!made) return fail("Could not create the hardware video encoder");
  made->setOnOutput(weakly(self, [](Session& s, VideoFrame frame) { s.sendFrame(frame); }));
  auto madeInjector = InputInjector::make(plan->display, app.services.eventPosting, app.services.power);
  work->async([self, made, madeInjector] {
    self->encoder = made;
    self->injector = madeInjector;
  });

  const bool trusted = app.services.permissions && app.services.permissions->accessibilityTrusted(false);
  if (!trusted) vxLog(label() + ": Accessibility permission is missing. Mouse and keyboard input are unavailable");
  sendHelloAck(plan->streamWide, plan->streamHigh, made->profileName(), options ? options->source : "screen", trusted);

  auto capture = ScreenCapture::make(app.services.screenCapture, work);
  capture->setOnFrame(weakly(self, [](Session& s, PixelBufferRef buffer, uint64_t ns) { s.frame(std::move(buffer), ns); }));
  capture->setOnStopped(weakly(self, [](Session& s, std::string reason) { s.fail("Screen capture stopped: " + reason); }));
  std::weak_ptr<Session> weak = self;
  capture->start(plan->display, plan->streamWide, plan->streamHigh, plan->fps,
                 [weak, capture, made, plan](std::optional<CaptureError> error) {
                   DispatchQueue::main()->async([weak, capture, made, plan, error] {
                     auto s = weak.lock();
                     if (!s) return;
                     if (error) return s->fail("Could not start screen capture: " + error->description);
                     s->captureStarted(plan, capture, made);
                   });
                 });
}

void Session::captureStarted(const std::shared_ptr<Plan>& plan, const std::shared_ptr<ScreenCapture>& capture,
                             const std::shared_ptr<VideoEncoder>& made) {
  if (!stillCurrent()) {
    work->async([capture] { capture->stop(); });
    return;
  }
  auto self = shared_from_this();
  const CaptureTarget target{plan->display, plan->streamWide, plan->streamHigh, plan->fps};
  vxLog(label() + ": streaming " + std::to_string(plan->streamWide) + "x" + std::to_string(plan->streamHigh) + " in " +
        made->profileName());
  work->async([self, capture, target] {
    // A teardown that ran meanwhile leaves nothing for the new capture to feed.
    if (self->closed) return capture->stop();
    self->source = capture->frameSource();
    self->captureTarget = target;
    self->scheduleCaptureChecks();
    self->baseFps = target.fps;
    self->applyCaptureRate();
    self->updateActivity();
    self->startIdleTimer();
  });
  hostCall(app.sessionStarted, self);
}

void Session::sendHelloAck(int64_t width, int64_t height, const std::string& codec, const std::string& sourceName,
                           bool accessibility) {
  std::string host = "Mac";
  if (app.services.workspace)
    if (auto name = app.services.workspace->localizedComputerName(); name && !name->empty()) host = *name;
  HelloAck ack(width, height, codec, sourceName, host, true, accessibility);
  ack.clipboardVersion = 1;
  ack.recovery = hostCall(app.recoveryInfo);
  ack.reduceMotion = app.services.workspace && app.services.workspace->reduceMotion();
  conn->sendJSON(Msg::helloAck, ack);
}

void Session::replace() {
  untilFinished_ = shared_from_this();
  work->async([self = shared_from_this()] {
    if (self->injector) self->injector->releaseAll();
  });
  conn->send(Msg::bye, {});
  DispatchQueue::global(QoS::defaultQoS)->asyncAfter(closeDelay, [conn = conn] { conn->close("another client connected"); });
}

void Session::fail(const std::string& message) {
  vxLog(label() + ": " + message);
  conn->send(Msg::error, ByteSpan(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  DispatchQueue::global(QoS::defaultQoS)->asyncAfter(closeDelay, [conn = conn, message] { conn->close(message); });
}

void Session::finish(const std::string& reason) {
  auto self = shared_from_this();
  untilFinished_.reset();
  hostCall(app.sessionEnded, self);
  // Held strongly: the teardown runs even once the controller has let the session go.
  work->async([self, reason] {
    if (self->injector) self->injector->releaseAll();
    if (self->closed) return;
    self->closed = true;
    vxLog(self->label() + ": session ended (" + reason + ")");
    self->stopPipeline();
    self->updateActivity();
  });
}

void Session::stopPipeline() {
  if (idleTimer) idleTimer->cancel();
  idleTimer.reset();
  if (source) source->stop();
  source.reset();
  encoder.reset();
  lastBuffer.reset();
}

void Session::updateActivity() {
  auto& power = app.services.power;
  if (visible && !closed) {
    if (!activity && power)
      activity = power->beginActivity(ActivityOption::userInitiated | ActivityOption::latencyCritical, activityReason);
  } else if (activity) {
    if (power) power->endActivity(*activity);
    activity.reset();
  }
}

}  // namespace vx
