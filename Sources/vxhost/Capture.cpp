#include "vxhost/Capture.hpp"

#include "Foundation/VXLog.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vx {
namespace {

int32_t narrow(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}

// The frame's interval as the configuration carries it: one tick of a 1/fps timescale.
MediaTime intervalOf(int64_t fps) { return MediaTime::make(1, narrow(fps)); }

// A rectangle in its dictionary form; absent when any field is missing or not a number.
std::optional<Rect> rectFrom(const nlohmann::json& d) {
  if (!d.is_object()) return std::nullopt;
  double v[4];
  const char* keys[] = {"X", "Y", "Width", "Height"};
  for (int i = 0; i < 4; ++i) {
    auto it = d.find(keys[i]);
    if (it == d.end() || !it->is_number()) return std::nullopt;
    v[i] = it->get<double>();
  }
  return Rect{{v[0], v[1]}, {v[2], v[3]}};
}

}  // namespace

std::shared_ptr<FrameSource> FrameSource::make(Operations operations, std::weak_ptr<ScreenCapture> capture) {
  return std::make_shared<FrameSource>(std::move(operations), std::move(capture));
}

// One start under way: what it was asked for and how far it has come.
struct ScreenCapture::Attempt {
  DisplayID displayID = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t fps = 0;
  StartCompletion done;
  int tries = 0;
  bool cancelled = false;
  WorkItemRef wait;
};

ScreenCapture::ScreenCapture(PassKey, std::shared_ptr<ScreenCaptureService> service, QueueRef queue)
    : service_(std::move(service)), queue_(std::move(queue)) {}

std::shared_ptr<ScreenCapture> ScreenCapture::make(std::shared_ptr<ScreenCaptureService> service, QueueRef queue) {
  return std::make_shared<ScreenCapture>(PassKey(), std::move(service), std::move(queue));
}

ScreenCapture::~ScreenCapture() {
  // Nobody would ever stop it otherwise.
  if (stream_) stream_->stopCapture([](std::optional<CaptureError>) {});
}

CaptureError ScreenCapture::cancellation() { return {"Cancellation", 0, "The capture start was cancelled"}; }

CaptureError ScreenCapture::displayNotSeen(DisplayID displayID) {
  return {"Tidewater", 1, "ScreenCaptureKit does not see display " + std::to_string(displayID)};
}

void ScreenCapture::setOnStopped(CaptureStopHandler handler) {
  std::lock_guard lock(stoppedMutex_);
  onStopped_ = std::move(handler);
}

std::shared_ptr<FrameSource> ScreenCapture::frameSource() {
  auto self = shared_from_this();
  return FrameSource::make({
      [self](FrameHandler h) { self->setOnFrame(std::move(h)); },
      [self](CaptureStopHandler h) { self->setOnStopped(std::move(h)); },
      [self](int64_t fps) { self->setFrameRate(fps); },
      [self] { self->stop(); },
  }, self);
}

void ScreenCapture::start(DisplayID displayID, int64_t width, int64_t height, int64_t fps, StartCompletion done) {
  auto attempt = std::make_shared<Attempt>();
  attempt->displayID = displayID;
  attempt->width = width;
  attempt->height = height;
  attempt->fps = fps;
  attempt->done = std::move(done);
  starting_ = attempt;
  lookUp(attempt);
}

void ScreenCapture::cancelStart() {
  auto attempt = starting_;
  if (!attempt) return;
  attempt->cancelled = true;
  if (attempt->wait && !attempt->wait->isCancelled()) {
    attempt->wait->cancel();
    finish(attempt, cancellation());
  }
}

void ScreenCapture::lookUp(const std::shared_ptr<Attempt>& attempt) {
  // The start holds the capture until it ends, as its owner waits for it.
  service_->shareableContent(false, false,
                             [self = shared_from_this(), attempt](std::vector<ShareableDisplay> displays,
                                                                  std::optional<CaptureError> error) {
                               self->queue_->async([self, attempt, displays = std::move(displays),
                                                    error = std::move(error)] { self->looked(attempt, displays, error); });
                             });
}

void ScreenCapture::looked(const std::shared_ptr<Attempt>& attempt, const std::vector<ShareableDisplay>& displays,
                           const std::optional<CaptureError>& error) {
  if (!attempt->done) return;  // already ended
  if (error) return finish(attempt, error);
  auto it = std::find_if(displays.begin(), displays.end(),
                         [&](const ShareableDisplay& d) { return d.displayID == attempt->displayID; });
  if (it == displays.end()) return missed(attempt);
  open(attempt, *it);
}

void ScreenCapture::missed(const std::shared_ptr<Attempt>& attempt) {
  if (attempt->cancelled) return finish(attempt, cancellation());
  attempt->wait = queue_->asyncAfterCancellable(lookupWait, [self = shared_from_this(), attempt] {
    attempt->wait.reset();
    if (attempt->tries == lookups - 1) return self->finish(attempt, displayNotSeen(attempt->displayID));
    ++attempt->tries;
    self->lookUp(attempt);
  });
}

void ScreenCapture::open(const std::shared_ptr<Attempt>& attempt, const ShareableDisplay& display) {
  const DisplayFacts facts = service_->displayFacts(display.displayID);
  const std::string uuid = facts.uuid ? facts.uuid->substr(0, 13) : "?";
  vxLog("Capture: display " + std::to_string(display.displayID) + " at " +
        std::to_string(int64_t(display.frame.minX())) + "," + std::to_string(int64_t(display.frame.minY())) + ", " +
        std::to_string(display.width) + "x" + std::to_string(display.height) + " pt, model " +
        std::to_string(facts.model) + ", serial " + std::to_string(facts.serial) + ", UUID " + uuid + "\u2026");

  const ContentFilter filter{display.displayID, {}};
  StreamConfiguration config;
  config.width = narrow(attempt->width);
  config.height = narrow(attempt->height);
  config.pixelFormat = pixelFormatBGRA;
  config.minimumFrameInterval = intervalOf(attempt->fps);
  config.queueDepth = 4;
  config.showsCursor = false;
  config.colorSpaceName = colorSpaceSRGB;
  if (keepAspect_) {
    config.scalesToFit = true;
    config.preservesAspectRatio = true;
    config.backgroundColor = backgroundBlack;
  }
  config.captureResolution = CaptureResolution::best;

  auto weak = weak_from_this();
  CaptureStreamRef stream = service_->makeStream(filter, config, [weak](CaptureError error) {
    if (auto self = weak.lock()) self->stoppedBySystem(error);
  });
  if (auto refused = stream->addStreamOutput(
          StreamOutputType::screen, queue_, [weak](const CaptureSample& sample, StreamOutputType type) {
            if (auto self = weak.lock()) self->handleSample(sample, type);
          })) {
    return finish(attempt, refused);
  }
  stream->startCapture([self = shared_from_this(), attempt, stream, config](std::optional<CaptureError> error) {
    self->queue_->async([self, attempt, stream, config, error] {
      if (error) return self->finish(attempt, error);
      self->stream_ = stream;
      self->config_ = config;
      self->currentFps_ = attempt->fps;
      self->finish(attempt, std::nullopt);
    });
  });
}

void ScreenCapture::finish(const std::shared_ptr<Attempt>& attempt, std::optional<CaptureError> error) {
  if (starting_ == attempt) starting_.reset();
  auto done = std::move(attempt->done);
  attempt->done = nullptr;
  if (done) done(std::move(error));
}

void ScreenCapture::setFrameRate(int64_t fps) {
  if (!stream_ || !config_ || fps <= 0 || fps == currentFps_) return;
  currentFps_ = fps;
  config_->minimumFrameInterval = intervalOf(fps);
  stream_->updateConfiguration(*config_, [fps](std::optional<CaptureError> error) {
    // The new rate stays recorded all the same, so that it is not asked for again.
    if (error)
      vxLog("Capture: could not change frame rate to " + std::to_string(fps) + " fps: " + error->description);
  });
}

void ScreenCapture::stop() {
  if (!stream_) return;
  auto old = std::move(stream_);
  stream_.reset();
  old->stopCapture([](std::optional<CaptureError>) {});
}

void ScreenCapture::handleSample(const CaptureSample& sample, StreamOutputType type) {
  if (type != StreamOutputType::screen) return;
  if (!sample.valid || !sample.imageBuffer) return;
  const PixelBufferRef& buffer = sample.imageBuffer;

  const nlohmann::json* info = nullptr;
  if (sample.attachments && sample.attachments->is_array() && !sample.attachments->empty() &&
      sample.attachments->front().is_object())
    info = &sample.attachments->front();

  if (info) {
    auto status = info->find(FrameInfo::status);
    if (status != info->end() && status->is_number_integer()) {
      const int64_t value = status->get<int64_t>();
      if (value != FrameStatus::complete) {
        if (onAnyStatus_) onAnyStatus_(value);
        return;
      }
    }
  }

  if (keepAspect_ && onContentRect_ && info) {
    auto rectEntry = info->find(FrameInfo::contentRect);
    if (rectEntry != info->end()) {
      if (auto rect = rectFrom(*rectEntry)) {
        double s = 1;
        auto scale = info->find(FrameInfo::scaleFactor);
        if (scale != info->end() && scale->is_number()) s = scale->get<double>();
        const double w = buffer->width(), h = buffer->height();
        const Rect normalised{{rect->minX() * s / w, rect->minY() * s / h},
                              {rect->size.width * s / w, rect->size.height * s / h}};
        if (normalised != lastContent_) {
          lastContent_ = normalised;
          onContentRect_(normalised);
        }
      }
    }
  }

  const int64_t presented = sample.presentationTime.converted(1'000'000'000).value;
  const uint64_t captureNs = presented < 1 ? vxNowNs() : uint64_t(presented);
  if (onFrame_) onFrame_(buffer, captureNs);
}

void ScreenCapture::stoppedBySystem(const CaptureError& error) {
  CaptureStopHandler handler;
  {
    std::lock_guard lock(stoppedMutex_);
    handler = onStopped_;
  }
  if (handler) handler(error.description);
}

}  // namespace vx
