// The frame pipeline: only the newest frame is kept, encoded at once while the connection
// keeps up and later as a refine frame when it was held back; a still picture gets two
// refine encodes; capture rates follow visibility and focus; the viewer's bit-rate requests
// reach the encoder; statistics every 5 s. Work queue, except the send step (the encoder's
// thread) and the rate request (main).
#include "Foundation/VXLog.hpp"
#include "vxhost/HostOptions.hpp"
#include "vxhost/Session.hpp"

#include <algorithm>
#include <cstdio>

namespace vx {

void Session::encodeNow(const PixelBufferRef& buffer, uint64_t captureNs, bool forceKey, bool refine) {
  if (encoder) encoder->encode(buffer, captureNs, forceKey, refine);
}

// The buffer is stored before the pacing tests, so a frame held back here can still be encoded by
// idleTick or setVisible. A newer frame simply replaces it, so no backlog builds up.
void Session::frame(PixelBufferRef buffer, uint64_t captureNs) {
  if (conn->isClosed()) return;
  ++captured;
  totalCaptured.fetch_add(1, std::memory_order_relaxed);
  lastBuffer = std::move(buffer);
  if (visible && conn->pendingSends() < pendingForNewFrames) {
    const uint64_t now = Dispatch::nowNs();
    // throttleNs is the least time between two encodes, 0 meaning no limit. At 100'000'000, a
    // frame 40 ms after the last encode is marked dirty and left to idleTick.
    if (throttleNs != 0 && now - lastEncodeNs < throttleNs) {
      ++skipped;
      dirty = true;
      return;
    }
    // Taken just before the encode: a frame that is held back leaves wantKey set for a later one.
    const bool forceKey = std::exchange(wantKey, false);
    lastEncodeNs = now;
    encodeNow(lastBuffer, captureNs, forceKey, false);
    refinePasses = 0;
    dirty = false;
    return;
  }
  ++skipped;
  dirty = true;
}

void Session::idleTick() {
  const uint64_t now = Dispatch::nowNs();
  const bool throttled = throttleNs != 0 && now - lastEncodeNs < throttleNs;
  if (visible && !throttled && lastBuffer && conn->pendingSends() <= pendingForReencodes) {
    if (dirty || wantKey) {
      dirty = false;
      // A changed picture starts the count again, so once it stands still it gets its full
      // maxRefinePasses.
      refinePasses = 0;
      const bool forceKey = std::exchange(wantKey, false);
      lastEncodeNs = now;
      encodeNow(lastBuffer, now, forceKey, true);
    } else if (now - lastEncodeNs > stillPictureNs && refinePasses < maxRefinePasses) {
      ++refinePasses;
      // Restarting the clock here keeps the refine passes more than stillPictureNs apart.
      lastEncodeNs = now;
      encodeNow(lastBuffer, now, false, true);
    }
  }
  if (now - lastStatsNs >= statsWindowNs) logStatistics(now);
}

void Session::logStatistics(uint64_t now) {
  const double t = static_cast<double>(now - lastStatsNs) / 1e9;
  const bool throttled = throttleNs != 0 && now - lastEncodeNs < throttleNs;
  std::string visibility = "hidden";
  // The next branch divides by throttleNs, which can't be 0 there: a visible session gets that far
  // only when throttled. 100'000'000 reads as "max 10 fps".
  if (visible && !throttled) visibility = "visible";
  else if (visible) visibility = "visible, unfocused (max " + std::to_string(1'000'000'000 / throttleNs) + " fps)";
  char line[512];
  std::snprintf(line, sizeof line,
                "host[%d]: %s, captured %.0f fps, sent %.0f fps, skipped %d, %.1f Mbps, send queue %d, input events %d",
                static_cast<int>(desktop + 1), visibility.c_str(), static_cast<double>(captured) / t,
                static_cast<double>(sentFrames) / t, static_cast<int>(skipped),
                static_cast<double>(sentBytes) * 8 / t / 1e6, conn->pendingSends(),
                static_cast<int>(injector ? injector->injected() : 0));
  vxLog(line);
  // The counts and the window's start are reset together, so the next rates divide by the time in
  // which they were counted.
  captured = skipped = sentFrames = sentBytes = 0;
  lastStatsNs = now;
}

void Session::sendFrame(const VideoFrame& frame) {
  const Bytes payload = frame.encoded();
  conn->send(Msg::video, payload);
  // Counted whether or not the connection took it.
  work->async(weakly(shared_from_this(), [bytes = static_cast<int64_t>(payload.size())](Session& s) {
    ++s.sentFrames;
    s.sentBytes += bytes;
  }));
}

void Session::applyCaptureRate() {
  int64_t rate = hiddenFps;
  if (visible) {
    if (throttleNs == 0) rate = baseFps;
    else if (throttleNs <= fastThrottleNs) rate = static_cast<int64_t>(1'000'000'000 / throttleNs);
    else rate = slowThrottledFps;
  }
  if (source) source->setFrameRate(rate);
}

void Session::setVisible(bool v) {
  if (v == visible) return;
  visible = v;
  updateActivity();
  applyCaptureRate();
  // Shows the viewer the held picture at once, without waiting for a new capture or the next tick;
  // neither the throttle nor the send queue is consulted.
  if (v && (dirty || wantKey) && lastBuffer) {
    dirty = false;
    refinePasses = 0;
    const bool forceKey = std::exchange(wantKey, false);
    const uint64_t now = Dispatch::nowNs();
    lastEncodeNs = now;
    encodeNow(lastBuffer, now, forceKey, true);
  }
}

void Session::setThrottle(uint64_t ns) {
  work->async(weakly(shared_from_this(), [ns](Session& s) {
    // Compared and written on the work queue, where frame and idleTick read it. An unchanged value
    // leaves the source's rate alone.
    if (ns == s.throttleNs) return;
    s.throttleNs = ns;
    s.applyCaptureRate();
  }));
}

void Session::applyRate(uint32_t kbps) {
  auto options = hostCall(app.options);
  const int64_t cap = (options ? options->mbps : 30) * 1000;
  // The floor is applied last, so it wins over the cap. With 30 Mbps configured, a request for
  // 50000 kbps becomes 30000.
  const int64_t r = std::max<int64_t>(std::min<int64_t>(kbps, cap), minRateKbps);
  char line[256];
  std::snprintf(line, sizeof line, "%s: adaptive bitrate \u2192 %.1f Mbps", label().c_str(), static_cast<double>(r) / 1000);
  vxLog(line);
  work->async(weakly(shared_from_this(), [r](Session& s) {
    // Without an encoder the request is dropped, not kept for a later one.
    if (!s.encoder || !s.encoder->session()) return;
    const int64_t b = r * 1000;
    s.encoder->session()->setProperty(CompressionProperty::averageBitRate, b);
    // The limit is in bytes per 1.0 s and comes to 1.5 times the average: for b = 8'000'000 it is
    // (2'000'000 + 1'000'000) / 2 = 1'500'000 bytes, against an average of 1'000'000.
    s.encoder->session()->setProperty(CompressionProperty::dataRateLimits, DataRateLimit{((b >> 2) + (b >> 3)) / 2, 1.0});
  }));
}

void Session::startIdleTimer() {
  // Cancelled first, so a second start doesn't leave two timers ticking.
  if (idleTimer) idleTimer->cancel();
  idleTimer = DispatchTimer::make(work, pacingTick, pacingTick, 0ns, weakly(shared_from_this(), [](Session& s) { s.idleTick(); }));
}

}  // namespace vx
