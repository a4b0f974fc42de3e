// The desktop's capture service and display pictures over X11ScreenCapture: a stream grabs at
// its configured rate on its own queue and hands on a frame only when DAMAGE saw a change;
// the first unchanged tick after a frame tells its outputs the stream is idle.
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/Linux/X11/X11ScreenCapture.hpp"
#include "Platform/Linux/X11/X11ServicesInternal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace vx::x11 {
namespace {

CaptureError gone(DisplayID display) {
  return {std::string(X11CaptureError::domain), X11CaptureError::displayGone,
          "The X server of display " + std::to_string(display) + " has ended"};
}

CaptureError unavailable(DisplayID display, X11Failure failure) {
  return {std::string(X11CaptureError::domain), X11CaptureError::unavailable,
          "Display " + std::to_string(display) + " cannot be captured (X11 failure " +
              std::to_string(static_cast<int>(failure)) + ")"};
}

Nanos periodOf(const StreamConfiguration& c) {
  const MediaTime& t = c.minimumFrameInterval;
  if (!t.valid || t.value <= 0 || t.timescale <= 0) return Nanos(1'000'000'000 / 60);
  return Nanos(std::max<int64_t>(1, t.value * 1'000'000'000 / t.timescale));
}

// The X padding byte becomes opaque alpha.
void copyOpaque(const X11Frame& frame, PixelBuffer& into) {
  for (uint32_t y = 0; y < frame.height; ++y) {
    const auto* src = reinterpret_cast<const uint32_t*>(frame.pixels + frame.stride * y);
    auto* dst = reinterpret_cast<uint32_t*>(into.row(int32_t(y)));
    for (uint32_t x = 0; x < frame.width; ++x) dst[x] = src[x] | 0xFF000000u;
  }
}

std::shared_ptr<X11ScreenCapture> openCapture(const X11DisplayRecord& display, std::optional<X11Size> output,
                                              int threads, bool skipUnchanged) {
  X11CaptureOptions options;
  if (output && *output != display.pixels) options.outputSize = output;
  options.skipUnchanged = skipUnchanged;
  options.scalingThreads = threads;
  return X11ScreenCapture::make(X11Connection::connect(display.server->displayName(), display.server->cookie()),
                                options);
}

class X11Stream final : public CaptureStream, public std::enable_shared_from_this<X11Stream> {
 public:
  X11Stream(std::shared_ptr<X11Desktop> desktop, DisplayID display, StreamConfiguration configuration,
            ScreenCaptureService::StopHandler didStop, int threads)
      : desktop_(std::move(desktop)),
        display_(display),
        didStop_(std::move(didStop)),
        threads_(threads),
        queue_(DispatchQueue::makeSerial("x11.capture." + std::to_string(display), QoS::userInteractive)),
        configuration_(std::move(configuration)) {}

  ~X11Stream() override {
    if (timer_) timer_->cancel();
  }

  std::optional<CaptureError> addStreamOutput(StreamOutputType type, QueueRef queue, SampleHandler handler) override {
    std::lock_guard lock(mutex_);
    outputs_.push_back({type, std::move(queue), std::move(handler)});
    return std::nullopt;
  }

  void startCapture(Completion done) override {
    queue_->async([self = shared_from_this(), done = std::move(done)] { done(self->open()); });
  }

  void updateConfiguration(StreamConfiguration configuration, Completion done) override {
    queue_->async([self = shared_from_this(), configuration = std::move(configuration), done = std::move(done)] {
      const StreamConfiguration before = std::exchange(self->configuration_, configuration);
      if (!self->running_) return done(std::nullopt);
      if (before.width != configuration.width || before.height != configuration.height) {
        self->capture_.reset();
        if (auto error = self->makeCapture()) return done(error);
      }
      if (periodOf(before) != periodOf(configuration)) self->schedule();
      done(std::nullopt);
    });
  }

  void stopCapture(Completion done) override {
    queue_->async([self = shared_from_this(), done = std::move(done)] {
      self->tearDown();
      done(std::nullopt);
    });
  }

 private:
  struct Output {
    StreamOutputType type;
    QueueRef queue;
    SampleHandler handler;
  };

  std::optional<CaptureError> makeCapture() {
    auto display = desktop_->display(display_);
    if (!display) return gone(display_);
    scale_ = display->scale > 0 ? display->scale : 1;
    std::optional<X11Size> output;
    if (configuration_.width > 0 && configuration_.height > 0)
      output = X11Size{uint32_t(configuration_.width), uint32_t(configuration_.height)};
    try {
      capture_ = openCapture(*display, output, threads_, true);
    } catch (X11Failure failure) {
      if (failure == X11Failure::connection) return gone(display_);
      return unavailable(display_, failure);
    }
    idleTold_ = false;
    return std::nullopt;
  }

  std::optional<CaptureError> open() {
    if (running_) return std::nullopt;
    if (auto error = makeCapture()) return error;
    running_ = true;
    // The server's end stops the stream at once, not only at the next grab.
    auto display = desktop_->display(display_);
    if (!display) {
      tearDown();
      return gone(display_);
    }
    exitWatch_ = display->server->watchExit(queue_, weakly(shared_from_this(), [](X11Stream& s) { s.fail(); }));
    schedule();
    return std::nullopt;
  }

  void schedule() {
    if (timer_) timer_->cancel();
    timer_ = DispatchTimer::make(queue_, Nanos(0), periodOf(configuration_), Nanos(0),
                                 weakly(shared_from_this(), [](X11Stream& s) { s.tick(); }));
  }

  void tearDown() {
    running_ = false;
    if (timer_) timer_->cancel();
    timer_.reset();
    exitWatch_.reset();
    capture_.reset();
  }

  void fail() {
    if (!running_) return;
    tearDown();
    vxLog("X11: capture of display " + std::to_string(display_) + " stopped: its server ended");
    if (didStop_) didStop_(gone(display_));
  }

  void tick() {
    if (!running_ || !capture_) return;
    X11Grab grab = capture_->grab();
    switch (grab.status) {
      case X11CaptureStatus::stopped:
        return fail();
      case X11CaptureStatus::failed:
        return;
      case X11CaptureStatus::idle:
        if (idleTold_) return;
        idleTold_ = true;
        return deliver(idleSample());
      case X11CaptureStatus::complete:
        idleTold_ = false;
        return deliver(frameSample(*grab.frame));
    }
  }

  CaptureSample idleSample() const {
    CaptureSample sample;
    sample.presentationTime = MediaTime::make(int64_t(Dispatch::nowNs()), 1'000'000'000);
    sample.attachments = nlohmann::json::array({{{FrameInfo::status, FrameStatus::idle}}});
    return sample;
  }

  CaptureSample frameSample(const X11Frame& frame) {
    if (!pool_ || pool_->width() != int32_t(frame.width) || pool_->height() != int32_t(frame.height))
      pool_ = PixelBufferPool::make(int32_t(frame.width), int32_t(frame.height),
                                    size_t(std::max(2, configuration_.queueDepth + 1)));
    PixelBufferRef buffer = pool_->take();
    copyOpaque(frame, *buffer);
    // The content rectangle in the display's points, as the logic reads it with the scale.
    const double scale = scale_;
    const Rect& c = frame.contentRect;
    CaptureSample sample;
    sample.imageBuffer = std::move(buffer);
    sample.presentationTime = MediaTime::make(int64_t(frame.captureTimeNs), 1'000'000'000);
    sample.attachments = nlohmann::json::array(
        {{{FrameInfo::status, FrameStatus::complete},
          {FrameInfo::contentRect,
           {{"X", c.origin.x * frame.width / scale},
            {"Y", c.origin.y * frame.height / scale},
            {"Width", c.size.width * frame.width / scale},
            {"Height", c.size.height * frame.height / scale}}},
          {FrameInfo::scaleFactor, scale}}});
    return sample;
  }

  void deliver(CaptureSample sample) {
    std::vector<Output> outputs;
    {
      std::lock_guard lock(mutex_);
      outputs = outputs_;
    }
    for (const auto& out : outputs) {
      if (out.type != StreamOutputType::screen) continue;
      out.queue->async([handler = out.handler, sample] { handler(sample, StreamOutputType::screen); });
    }
  }

  const std::shared_ptr<X11Desktop> desktop_;
  const DisplayID display_;
  const ScreenCaptureService::StopHandler didStop_;
  const int threads_;
  const QueueRef queue_;

  std::mutex mutex_;
  std::vector<Output> outputs_;

  // On queue_ only. Nothing here holds the display's server: dropping the display stops it.
  StreamConfiguration configuration_;
  double scale_ = 1;  // the display's pixels per point
  std::shared_ptr<X11ScreenCapture> capture_;
  std::shared_ptr<PixelBufferPool> pool_;
  TimerRef timer_;
  ReadSourceRef exitWatch_;
  bool running_ = false;
  bool idleTold_ = false;
};

class X11CaptureService final : public ScreenCaptureService {
 public:
  X11CaptureService(std::shared_ptr<X11Desktop> desktop, int threads) : desktop_(std::move(desktop)), threads_(threads) {}

  void shareableContent(bool, bool, ContentHandler handler) override {
    DispatchQueue::global(QoS::userInitiated)->async([desktop = desktop_, handler = std::move(handler)] {
      std::vector<ShareableDisplay> displays;
      for (const auto& d : desktop->online())
        displays.push_back({d.id, d.bounds, std::llround(d.bounds.size.width), std::llround(d.bounds.size.height)});
      handler(std::move(displays), std::nullopt);
    });
  }
  CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              StopHandler didStop) override {
    return std::make_shared<X11Stream>(desktop_, filter.display, configuration, std::move(didStop), threads_);
  }
  DisplayFacts displayFacts(DisplayID display) override {
    auto d = desktop_->display(display);
    if (!d) return {};
    return {d->uuid, d->model, d->serial};
  }

 private:
  const std::shared_ptr<X11Desktop> desktop_;
  const int threads_;
};

class X11DisplayPictures final : public DisplayPictures {
 public:
  // The name the logic looks the function up by.
  static constexpr std::string_view imageFunctionName = "CGDisplayCreateImage";

  explicit X11DisplayPictures(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}

  std::optional<CreateImage> lookUpImageFunction(std::string_view name) override {
    if (name != imageFunctionName) return std::nullopt;
    return CreateImage([weak = std::weak_ptr<X11Desktop>(desktop_)](DisplayID id) -> PixelBufferRef {
      auto desktop = weak.lock();
      if (!desktop) return nullptr;
      auto display = desktop->display(id);
      if (!display) return nullptr;
      try {
        auto capture = openCapture(*display, std::nullopt, 1, false);
        X11Grab grab = capture->grab();
        if (grab.status != X11CaptureStatus::complete) return nullptr;
        auto image = PixelBuffer::make(int32_t(grab.frame->width), int32_t(grab.frame->height));
        copyOpaque(*grab.frame, *image);
        return image;
      } catch (X11Failure) {
        return nullptr;
      }
    });
  }
  std::vector<DisplayID> activeDisplays(size_t max) override {
    std::vector<DisplayID> out;
    for (const auto& d : desktop_->online())
      if (out.size() < max) out.push_back(d.id);
    return out;
  }

 private:
  const std::shared_ptr<X11Desktop> desktop_;
};

}  // namespace

std::shared_ptr<ScreenCaptureService> makeScreenCapture(std::shared_ptr<X11Desktop> desktop, int scalingThreads) {
  return std::make_shared<X11CaptureService>(std::move(desktop), scalingThreads);
}

std::shared_ptr<DisplayPictures> makeDisplayPictures(std::shared_ptr<X11Desktop> desktop) {
  return std::make_shared<X11DisplayPictures>(std::move(desktop));
}

}  // namespace vx::x11
