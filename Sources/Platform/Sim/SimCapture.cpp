/*
 * Paints simulated displays as lists of coloured rectangles and serves them both as capture
 * streams and as still pictures. A stream's timer ticks on the stream's serial queue; each tick
 * takes a scene and its settings out of the shared model, rasterises them and queues a sample for
 * every screen output on that output's own queue. Starting, reconfiguring and stopping run on the
 * same serial queue, so they take turns with the ticks. The model holds the stream records, faults
 * and overrides that steer all this, and stills are built from the same scenes as frames.
 */
#include "Platform/Sim/SimCapture.hpp"

#include "Platform/Sim/SimModel.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <utility>

namespace vx {
namespace {

// Backgrounds far apart in grey as well as in colour, so that even a grey thumbnail tells
// one display from the next.
constexpr std::array<uint32_t, 5> palette = {
    simColour(20, 50, 130),    // deep blue
    simColour(240, 160, 40),   // orange
    simColour(40, 130, 60),    // green
    simColour(250, 200, 220),  // pale pink
    simColour(230, 90, 90),    // coral
};
constexpr uint32_t menuBarColour = simColour(236, 236, 236);
constexpr uint32_t inkDark = simColour(24, 24, 24);
constexpr uint32_t inkLight = simColour(250, 250, 250);
constexpr uint32_t motionColour = simColour(255, 220, 0);
constexpr double menuBarHeight = 24;
constexpr double titleBarHeight = 22;

// A 3 × 5 font: five rows of three bits, the high bit leftmost.
struct Glyph {
  char c;
  uint8_t rows[5];
};
// 'T' is {7, 2, 2, 2, 2}: 7 is binary 111, a full bar, and each 2 is 010, the middle column alone.
constexpr Glyph glyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}},
    {'C', {3, 4, 4, 4, 3}}, {'D', {6, 5, 5, 5, 6}}, {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}},
    {'G', {3, 4, 5, 5, 3}}, {'H', {5, 5, 7, 5, 5}}, {'I', {7, 2, 2, 2, 7}}, {'J', {1, 1, 1, 5, 2}},
    {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}}, {'M', {5, 7, 7, 5, 5}}, {'N', {6, 5, 5, 5, 5}},
    {'O', {2, 5, 5, 5, 2}}, {'P', {6, 5, 6, 4, 4}}, {'Q', {2, 5, 5, 6, 3}}, {'R', {6, 5, 6, 5, 5}},
    {'S', {3, 4, 2, 1, 6}}, {'T', {7, 2, 2, 2, 2}}, {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}},
    {'W', {5, 5, 7, 7, 5}}, {'X', {5, 5, 2, 5, 5}}, {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}},
    {'-', {0, 0, 7, 0, 0}}, {'.', {0, 0, 0, 0, 2}},
};

// Lower case shares the capitals' glyphs. The cast to unsigned char matters because toupper is
// undefined for negative values other than EOF. Null means the character has no glyph.
const Glyph* glyphFor(char c) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& g : glyphs)
    if (g.c == upper) return &g;
  return nullptr;
}

// The text's set bits as rectangles, one per run of a glyph row; font pixels of `unit` points.
void addText(std::vector<SimSceneRect>& rects, const std::string& text, Point at, double unit, uint32_t ink) {
  double x = at.x;
  for (char c : text) {
    if (const Glyph* g = glyphFor(c)) {
      for (int row = 0; row < 5; ++row) {
        int bit = 0;
        while (bit < 3) {
          // The mask runs 4, 2, 1 as `bit` goes 0, 1, 2, so columns are read from the left.
          if (!(g->rows[row] & (4 >> bit))) {
            ++bit;
            continue;
          }
          int end = bit;
          while (end < 3 && (g->rows[row] & (4 >> end))) ++end;
          // A row of 7 becomes one rectangle three units wide, a row of 5 two rectangles of one
          // unit each.
          rects.push_back({{{x + bit * unit, at.y + row * unit}, {(end - bit) * unit, unit}}, ink});
          bit = end;
        }
      }
    }
    // Three units of glyph and one of gap. Characters without a glyph advance too, which is how a
    // space comes out as an empty cell.
    x += 4 * unit;
  }
}

// The weights add up to 256, so the shift by 8 divides them out and 128 rounds. The palette's
// orange (240, 160, 40) gives 170 and gets dark ink; its deep blue (20, 50, 130) gives 50 and gets
// light ink.
uint8_t greyOf(uint32_t bgra) {
  const uint32_t b = bgra & 0xFF, g = (bgra >> 8) & 0xFF, r = (bgra >> 16) & 0xFF;
  return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
}

// Takes each colour channel to four fifths, 250 to 200 for instance, and makes the result opaque
// whatever alpha came in.
uint32_t darker(uint32_t bgra) {
  const uint32_t b = (bgra & 0xFF) * 4 / 5, g = ((bgra >> 8) & 0xFF) * 4 / 5, r = ((bgra >> 16) & 0xFF) * 4 / 5;
  return b | g << 8 | r << 16 | 0xFF000000u;
}

// Fills the half-open area from (x0, y0) up to but not including (x1, y1); an empty or inverted
// one is ignored. Nothing is clipped here, so callers must pass bounds that lie within the buffer.
void fillRows(PixelBuffer& buffer, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
  if (x1 <= x0 || y1 <= y0) return;
  for (int32_t y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(buffer.row(y));
    std::fill(row + x0, row + x1, colour);
  }
}

// The time between frames in nanoseconds: 1/30 gives 33,333,333, and an invalid or non-positive
// interval falls back to 60 frames a second, 16,666,666. The lower bound of 1 keeps a tiny
// interval from becoming a period of zero.
Nanos periodOf(const StreamConfiguration& c) {
  const MediaTime& t = c.minimumFrameInterval;
  if (!t.valid || t.value <= 0 || t.timescale <= 0) return Nanos(1'000'000'000 / 60);
  return Nanos(std::max<int64_t>(1, t.value * 1'000'000'000 / t.timescale));
}

std::string describe(const StreamConfiguration& c) {
  std::string text = std::to_string(c.width) + "x" + std::to_string(c.height) + " at ";
  const MediaTime& t = c.minimumFrameInterval;
  // Only with a value of 1 is the timescale itself the frame rate: 1/60 reads "60 fps", while 2/60
  // reads "33333333 ns a frame".
  if (t.valid && t.value == 1) {
    text += std::to_string(t.timescale) + " fps";
  } else {
    text += std::to_string(periodOf(c).count()) + " ns a frame";
  }
  if (c.scalesToFit && c.preservesAspectRatio) text += ", letterboxed";
  return text;
}

nlohmann::json rectDictionary(double x, double y, double w, double h) {
  return {{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}};
}

// One stream of one display: its frames are drawn on the stream's own queue at the
// configured rate and handed to the outputs on theirs.
class SimStream final : public CaptureStream, public std::enable_shared_from_this<SimStream> {
 public:
  SimStream(std::shared_ptr<SimModel> model, uint64_t id, DisplayID display, ScreenCaptureService::StopHandler didStop)
      : model_(std::move(model)),
        id_(id),
        display_(display),
        didStop_(std::move(didStop)),
        queue_(DispatchQueue::makeSerial("sim.capture." + std::to_string(id), QoS::userInteractive)) {}

  ~SimStream() override {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
  }

  std::optional<CaptureError> addStreamOutput(StreamOutputType type, QueueRef queue, SampleHandler handler) override {
    // The model is asked before the mutex is taken, so the two are not nested.
    auto refused = model_->with([](SimState& s) { return s.capture.outputError; });
    if (refused) return refused;
    std::lock_guard lock(mutex_);
    // Any type is accepted, though `deliver` passes samples only to screen outputs. An output
    // added while the stream runs is served from the next delivered frame on.
    outputs_.push_back({type, std::move(queue), std::move(handler)});
    return std::nullopt;
  }

  void startCapture(Completion done) override {
    // The strong reference keeps the stream alive until `done` has been called, even if its owner
    // has let go meanwhile.
    queue_->async([self = shared_from_this(), done = std::move(done)] {
      auto outcome = self->model_->with([&](SimState& s) -> std::pair<std::optional<CaptureError>, Nanos> {
        if (s.capture.startError) return {s.capture.startError, Nanos(0)};
        // `makeStream` adds the record before it creates the stream, and the record must stay for
        // as long as the stream is in use: the result is used here without a null test.
        SimStreamRecord* r = s.capture.stream(self->id_);
        r->running = true;
        s.log.add(SimActor::host, SimLogKind::captureStarted,
                  "capture " + std::to_string(r->id) + " of display " + std::to_string(r->display) + " started, " +
                      describe(r->configuration));
        return {std::nullopt, periodOf(r->configuration)};
      });
      // Timer and callback come after the model call has returned, so `done` may itself use the
      // model or this stream. A refused start sets no timer.
      if (!outcome.first) self->schedule(outcome.second);
      done(outcome.first);
    });
  }

  void updateConfiguration(StreamConfiguration configuration, Completion done) override {
    queue_->async([self = shared_from_this(), configuration = std::move(configuration), done = std::move(done)] {
      auto outcome = self->model_->with([&](SimState& s) -> std::pair<std::optional<CaptureError>, std::optional<Nanos>> {
        // A refused update leaves the record, and thus the frames, as they were.
        if (s.capture.updateError) return {s.capture.updateError, std::nullopt};
        SimStreamRecord* r = s.capture.stream(self->id_);
        const Nanos before = periodOf(r->configuration);
        r->configuration = configuration;
        s.log.add(SimActor::host, SimLogKind::captureConfigured,
                  "capture " + std::to_string(r->id) + " configured, " + describe(configuration));
        const Nanos after = periodOf(configuration);
        // The timer is replaced only when a running stream's period changes, as from 60 to 30 fps.
        // A new size alone needs no restart, since each tick copies the configuration from the
        // record.
        if (!r->running || after == before) return {std::nullopt, std::nullopt};
        return {std::nullopt, after};
      });
      if (outcome.second) self->schedule(*outcome.second);
      done(outcome.first);
    });
  }

  void stopCapture(Completion done) override {
    queue_->async([self = shared_from_this(), done = std::move(done)] {
      auto refused = self->model_->with([&](SimState& s) {
        SimStreamRecord* r = s.capture.stream(self->id_);
        // Stopping a stream that is not running logs nothing but still reports an outcome. With a
        // `stopError` set, the stream is stopped all the same and the error is passed on.
        if (r->running) {
          r->running = false;
          s.log.add(SimActor::host, SimLogKind::captureStopped, "capture " + std::to_string(r->id) + " stopped");
        }
        return s.capture.stopError;
      });
      // A tick that still comes after this finds `running` false and returns. Samples already on
      // an output's queue are not recalled, so a handler may run after `done`.
      self->cancelTimer();
      done(refused);
    });
  }

 private:
  struct Output {
    StreamOutputType type;
    QueueRef queue;
    SampleHandler handler;
  };

  // What one frame needs from the model.
  struct Tick {
    // When set, the other fields keep their defaults and the tick ends the stream instead of
    // drawing.
    std::optional<CaptureError> stop;
    StreamConfiguration configuration;
    SimScene scene;
    // Pixels per point.
    double scale = 1;
    std::optional<SimFrameTweak> tweak;
  };

  void schedule(Nanos period) {
    std::lock_guard lock(mutex_);
    // An old timer left going would tick beside the new one and produce extra frames.
    if (timer_) timer_->cancel();
    // A handler that held the stream strongly would close a cycle from stream to timer and back,
    // and the destructor would not run.
    timer_ = DispatchTimer::make(queue_, Nanos(0), period, Nanos(0), weakly(shared_from_this(), [](SimStream& s) {
                                   s.tick();
                                 }));
  }

  void cancelTimer() {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
    timer_.reset();
  }

  void tick() {
    // Read once for both the moving square's position and the sample's time stamp, so that the two
    // agree.
    const uint64_t now = Dispatch::nowNs();
    auto tick = model_->with([&](SimState& s) -> std::optional<Tick> {
      SimStreamRecord* r = s.capture.stream(id_);
      if (!r || !r->running) return std::nullopt;
      Tick t;
      // Tested before the queue depth and the display, so that an owner who has fallen behind, or
      // whose display has gone, still learns of the failure.
      if (r->failWith) {
        t.stop = std::move(r->failWith);
        // Moving from an optional leaves it engaged; without the reset the failure would still be
        // pending if the stream were started again.
        r->failWith.reset();
        r->running = false;
        s.log.add(SimActor::mac, SimLogKind::captureFailed,
                  "capture " + std::to_string(r->id) + " of display " + std::to_string(r->display) +
                      " stopped by the system: " + t.stop->description);
        return t;
      }
      // The system keeps at most the stream's queue depth of frames waiting for the owner:
      // one behind loses frames instead of piling them up.
      if (*waiting_ >= std::max(1, r->configuration.queueDepth)) return std::nullopt;
      if (!s.displays.find(display_)) return std::nullopt;  // the display is gone: nothing to show
      DisplayID shown = display_;
      if (auto instead = s.capture.showsInstead.find(display_); instead != s.capture.showsInstead.end())
        shown = instead->second;
      // An entry for this very stream wins over one for its display. Only the picture is
      // exchanged: the scale and the tweaks below still go by the stream's own display.
      if (auto crossed = s.capture.shows.find(id_); crossed != s.capture.shows.end()) shown = crossed->second;
      auto scene = simPicture(s, shown, now);
      if (!scene) return std::nullopt;
      t.scene = std::move(*scene);
      t.configuration = r->configuration;
      if (auto p = s.capture.pictures.find(display_); p != s.capture.pictures.end()) t.scale = p->second.scale;
      // Each frame uses up one tweak, and the early returns above come first so that a skipped
      // frame uses none. The list belongs to the display: two streams on it draw from the same
      // one.
      if (auto q = s.capture.tweaks.find(display_); q != s.capture.tweaks.end() && !q->second.empty()) {
        t.tweak = std::move(q->second.front());
        q->second.pop_front();
      }
      ++r->framesDelivered;
      return t;
    });
    if (!tick) return;
    if (tick->stop) {
      // The timer goes before the owner is told, and the handler is called outside both the model
      // and the mutex.
      cancelTimer();
      if (didStop_) didStop_(*tick->stop);
      return;
    }
    deliver(*tick, now);
  }

  void deliver(const Tick& t, uint64_t now) {
    const StreamConfiguration& c = t.configuration;
    // Without a configured width the display's pixel size is used: 1440 points at scale 2 make
    // 2880 pixels.
    const int32_t width = c.width > 0 ? c.width : int32_t(std::lround(t.scene.size.width * t.scale));
    const int32_t height = c.height > 0 ? c.height : int32_t(std::lround(t.scene.size.height * t.scale));
    SimLetterbox content{0, 0, width, height};
    // Unless both flags are set, the scene is stretched over the whole frame, whatever its
    // proportions.
    if (c.scalesToFit && c.preservesAspectRatio) content = simLetterbox(t.scene.size, width, height);
    const uint32_t background = c.backgroundColor.value_or(backgroundBlack);

    CaptureSample sample;
    sample.presentationTime = MediaTime::make(int64_t(now), 1'000'000'000);
    // The content rectangle is worked out in pixels but given in points: 1600 pixels at scale 2
    // are listed as 800.
    sample.attachments = nlohmann::json::array(
        {{{FrameInfo::status, FrameStatus::complete},
          {FrameInfo::contentRect, rectDictionary(content.x / t.scale, content.y / t.scale, content.width / t.scale,
                                                  content.height / t.scale)},
          {FrameInfo::scaleFactor, t.scale}}});
    StreamOutputType type = StreamOutputType::screen;
    if (t.tweak) {
      if (t.tweak->attachments) {
        // Three cases: no attachments in the tweak keep the regular ones, a JSON null removes
        // them, and any other value takes their place.
        if (t.tweak->attachments->is_null()) {
          sample.attachments.reset();
        } else {
          sample.attachments = *t.tweak->attachments;
        }
      }
      sample.valid = !t.tweak->invalid;
      if (t.tweak->presentationTime) sample.presentationTime = *t.tweak->presentationTime;
      // Changes only the type the handler is told; the sample still goes to the screen outputs.
      if (t.tweak->as) type = *t.tweak->as;
    }
    if (!t.tweak || !t.tweak->noImage) sample.imageBuffer = render(t.scene, width, height, content, background);

    std::vector<Output> outputs;
    {
      std::lock_guard lock(mutex_);
      // A copy, because `addStreamOutput` may append from another thread while the samples are
      // being queued.
      outputs = outputs_;
    }
    for (const auto& out : outputs) {
      if (out.type != StreamOutputType::screen) continue;
      // Counted per output, before queuing: with two screen outputs and a depth of 3, two
      // unhandled frames bring the count to 4 and the next tick draws nothing.
      ++*waiting_;
      // The block shares the counter rather than the stream, so it can still count down after the
      // stream has gone.
      out.queue->async([handler = out.handler, sample, type, waiting = waiting_] {
        handler(sample, type);
        --*waiting;
      });
    }
  }

  // The static part of the scene is drawn once and copied into each frame; only what moves
  // is drawn again.
  PixelBufferRef render(const SimScene& scene, int32_t width, int32_t height, SimLetterbox content,
                        uint32_t background) {
    // A new frame size drops the base as well: the comparison below does not look at the frame
    // size, and the copy further down needs both buffers to be equally large.
    if (!pool_ || pool_->width() != width || pool_->height() != height) {
      pool_ = PixelBufferPool::make(width, height, 6);
      base_.reset();
    }
    // The counts are compared before the rectangles, which ensures that `baseScene_` has enough of
    // them for std::equal to read.
    const bool sameBase = base_ && baseContent_.x == content.x && baseContent_.y == content.y &&
                          baseContent_.width == content.width && baseContent_.height == content.height &&
                          baseBackground_ == background && baseScene_.size == scene.size &&
                          baseScene_.staticCount == scene.staticCount &&
                          std::equal(scene.rects.begin(), scene.rects.begin() + ptrdiff_t(scene.staticCount),
                                     baseScene_.rects.begin());
    if (!sameBase) {
      base_ = PixelBuffer::make(width, height);
      fillRows(*base_, 0, 0, width, height, background);
      SimScene still = scene;
      // Cuts off the moving rectangles, which would otherwise be baked into the base and leave a
      // trail behind the motion.
      still.rects.resize(scene.staticCount);
      still.draw(*base_, content.x, content.y, content.width, content.height);
      baseScene_ = std::move(still);
      baseContent_ = content;
      baseBackground_ = background;
    }
    PixelBufferRef frame = pool_->take();
    // A pooled buffer still holds an earlier frame, so all its bytes are overwritten before the
    // moving part is drawn on top.
    std::memcpy(frame->data(), base_->data(), frame->byteCount());
    scene.draw(*frame, content.x, content.y, content.width, content.height, scene.staticCount);
    return frame;
  }

  const std::shared_ptr<SimModel> model_;
  const uint64_t id_;
  const DisplayID display_;
  const ScreenCaptureService::StopHandler didStop_;
  const QueueRef queue_;

  // Guards `outputs_` and `timer_`. It is not held during calls into the model or into handlers.
  std::mutex mutex_;
  std::vector<Output> outputs_;
  TimerRef timer_;
  // Frames handed to the outputs' queues whose handlers have not yet run.
  const std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);

  // On queue_ only.
  std::shared_ptr<PixelBufferPool> pool_;
  // The last still part drawn; the three fields after it record what it was drawn from.
  PixelBufferRef base_;
  SimScene baseScene_;
  SimLetterbox baseContent_;
  uint32_t baseBackground_ = 0;
};

}  // namespace

// Searched from the back because later rectangles are painted over earlier ones. 0 means that none
// covers the point.
uint32_t SimScene::colourAt(Point p) const {
  for (auto r = rects.rbegin(); r != rects.rend(); ++r)
    if (r->rect.contains(p)) return r->colour;
  return 0;
}

void SimScene::draw(PixelBuffer& buffer, int32_t x, int32_t y, int32_t width, int32_t height, size_t first) const {
  if (size.width <= 0 || size.height <= 0 || width <= 0 || height <= 0) return;
  const double sx = width / size.width, sy = height / size.height;
  // Clips to the target area and to the buffer, since `fillRows` checks neither.
  const int32_t left = std::max(0, x), top = std::max(0, y);
  const int32_t right = std::min(buffer.width(), x + width), bottom = std::min(buffer.height(), y + height);
  for (size_t i = first; i < rects.size(); ++i) {
    const Rect& r = rects[i].rect;
    // Edges are rounded rather than widths, so rectangles that touch in points also touch in
    // pixels: at scale 1.5, spans 0–5 and 5–9 become 0–8 and 8–14, without gap or overlap.
    const int32_t x0 = std::max(left, x + int32_t(std::lround(r.minX() * sx)));
    const int32_t x1 = std::min(right, x + int32_t(std::lround(r.maxX() * sx)));
    const int32_t y0 = std::max(top, y + int32_t(std::lround(r.minY() * sy)));
    const int32_t y1 = std::min(bottom, y + int32_t(std::lround(r.maxY() * sy)));
    fillRows(buffer, x0, y0, x1, y1, rects[i].colour);
  }
}

// The smaller of the two ratios lets the whole source fit: 1440 × 900 into 1920 × 1080 has ratios
// 1.33 and 1.2, giving 1728 × 1080 at x 96, y 0. Width and height must be at least 1, or the
// clamps below have no valid range.
SimLetterbox simLetterbox(Size source, int32_t width, int32_t height) {
  if (source.width <= 0 || source.height <= 0) return {0, 0, width, height};
  const double scale = std::min(width / source.width, height / source.height);
  const int32_t w = std::clamp(int32_t(std::lround(source.width * scale)), 1, width);
  const int32_t h = std::clamp(int32_t(std::lround(source.height * scale)), 1, height);
  // An odd remainder leaves its extra pixel on the right or at the bottom.
  return {(width - w) / 2, (height - h) / 2, w, h};
}

SimFrameTweak SimFrameTweak::status(int64_t frameStatus) {
  SimFrameTweak t;
  // Replaces the whole dictionary, so such a frame has no content rectangle or scale factor; its
  // image is still sent.
  t.attachments = nlohmann::json::array({{{FrameInfo::status, frameStatus}}});
  return t;
}

SimFrameTweak SimFrameTweak::at(MediaTime time) {
  SimFrameTweak t;
  t.presentationTime = time;
  return t;
}

// The pointer leads into the vector and must not be kept beyond the model call: `makeStream`
// appends, which can move the records.
SimStreamRecord* SimCaptureState::stream(uint64_t id) {
  auto it = std::find_if(streams.begin(), streams.end(), [&](const SimStreamRecord& r) { return r.id == id; });
  return it == streams.end() ? nullptr : &*it;
}

std::vector<const SimStreamRecord*> SimCaptureState::runningOn(DisplayID display) const {
  std::vector<const SimStreamRecord*> out;
  for (const auto& r : streams)
    if (r.display == display && r.running) out.push_back(&r);
  return out;
}

// Only marks the streams; each one reports the error and stops at its next tick.
void SimCaptureState::failStreams(DisplayID display, const CaptureError& error) {
  for (auto& r : streams)
    if (r.display == display && r.running) r.failWith = error;
}

// Running streams of one display show the other's picture from their next frame. The exchange is
// stored per stream, so streams made later are unaffected.
void SimCaptureState::crossStreams(DisplayID a, DisplayID b) {
  for (auto& r : streams) {
    if (!r.running) continue;
    if (r.display == a) shows[r.id] = b;
    else if (r.display == b) shows[r.id] = a;
  }
}

SimScene simLockPicture(const SimState& state, Size size) {
  const double w = size.width, h = size.height;
  const double unit = std::max(4.0, std::floor(h / 45));
  SimScene scene;
  scene.size = size;
  auto& rects = scene.rects;
  rects.push_back({{{0, 0}, {w, h}}, simLockBackground});
  const std::string word = "LOCKED";
  // Centred by full cells of four units: on 1440 × 900 the unit is 20, the word takes 480 points
  // and starts at 480.
  addText(rects, word, {std::floor((w - double(word.size()) * 4 * unit) / 2), std::floor(h / 8)}, unit, inkLight);
  const double avatar = std::floor(h / 6);
  const double avatarTop = std::floor(h * 0.38);
  rects.push_back({{{std::floor((w - avatar) / 2), avatarTop}, {avatar, avatar}}, simColour(150, 150, 160)});
  const std::string name = "PERSON";
  const double small = std::max(2.0, std::floor(unit / 2));
  addText(rects, name, {std::floor((w - double(name.size()) * 4 * small) / 2), avatarTop + avatar + 2 * small}, small,
          inkLight);
  const double fieldWidth = std::floor(w / 5), fieldHeight = std::max(12.0, std::floor(h / 30));
  const Rect field{{std::floor((w - fieldWidth) / 2), avatarTop + avatar + 10 * small}, {fieldWidth, fieldHeight}};
  rects.push_back({field, simColour(60, 62, 72)});
  // One dot per byte, as far as the field reaches.
  const double dot = std::floor(fieldHeight / 3);
  // On 1440 × 900 the field is 288 points wide and a dot 10, so 13 dots fit; longer input adds no
  // more.
  const size_t room = size_t(std::max(0.0, (fieldWidth - dot) / (2 * dot)));
  const size_t dots = std::min(state.lockScreen.field.size(), room);
  for (size_t i = 0; i < dots; ++i)
    rects.push_back({{{field.minX() + dot + double(i) * 2 * dot, field.minY() + dot}, {dot, dot}}, inkLight});
  // Nothing here moves, so a stream can reuse its base until the picture changes, for instance by
  // another dot.
  scene.staticCount = rects.size();
  return scene;
}

std::optional<SimScene> simPicture(const SimState& state, DisplayID display, uint64_t atNs) {
  const SimDisplay* d = state.displays.find(display);
  if (!d) return std::nullopt;
  // The lock picture covers the main display only and ignores its picture settings; other displays
  // keep showing theirs.
  if (state.lockScreen.locked && display == state.displays.main) return simLockPicture(state, d->bounds.size);
  SimPictureSettings settings;
  if (auto it = state.capture.pictures.find(display); it != state.capture.pictures.end()) settings = it->second;
  const double w = d->bounds.size.width, h = d->bounds.size.height;
  // Without a chosen background the five colours repeat by display ID: 1 and 6 are both deep blue.
  const uint32_t background = settings.background.value_or(palette[(display - 1) % palette.size()]);
  const std::string label = settings.label.value_or("DISPLAY " + std::to_string(display));

  SimScene scene;
  scene.size = d->bounds.size;
  auto& rects = scene.rects;
  rects.push_back({{{0, 0}, {w, h}}, background});
  rects.push_back({{{0, 0}, {w, menuBarHeight}}, menuBarColour});
  addText(rects, label, {24, menuBarHeight + 24}, std::max(4.0, std::floor(h / 60)),
          greyOf(background) > 128 ? inkDark : inkLight);
  for (const auto& window : settings.windows) {
    const Rect& f = window.frame;
    // One point larger on every side and painted first, so that a thin outline remains around the
    // window. Windows later in the list cover earlier ones.
    rects.push_back({{{f.minX() - 1, f.minY() - 1}, {f.size.width + 2, f.size.height + 2}}, simColour(60, 60, 60)});
    rects.push_back({{f.origin, {f.size.width, std::min(titleBarHeight, f.size.height)}}, darker(window.colour)});
    if (f.size.height > titleBarHeight)
      rects.push_back({{{f.minX(), f.minY() + titleBarHeight}, {f.size.width, f.size.height - titleBarHeight}},
                       window.colour});
    addText(rects, window.title, {f.minX() + 8, f.minY() + 6}, 2, greyOf(window.colour) > 128 ? inkDark : inkLight);
  }
  // Must be taken before the moving square is added: `render` caches everything below this count
  // and redraws only what follows.
  scene.staticCount = rects.size();
  if (settings.motion) {
    // Across the lower part of the display in four seconds, then again from the left.
    const double side = std::max(8.0, std::floor(h / 8));
    const double travel = std::max(1.0, w - side);
    // On 1440 × 900 the square is 112 wide and travels 1328 points, so one second into each round
    // it stands at x 332.
    const double seconds = double(atNs % 4'000'000'000ull) / 1e9;
    const double x = std::floor(travel * seconds / 4);
    rects.push_back({{{x, h - side - std::floor(h / 16)}, {side, side}}, motionColour});
  }
  return scene;
}

// Points times the display's scale, or times 1 without picture settings; at least one pixel each
// way.
std::optional<std::pair<int32_t, int32_t>> simPixelSize(const SimState& state, DisplayID display) {
  const SimDisplay* d = state.displays.find(display);
  if (!d) return std::nullopt;
  double scale = 1;
  if (auto it = state.capture.pictures.find(display); it != state.capture.pictures.end()) scale = it->second.scale;
  return std::pair{std::max(1, int32_t(std::lround(d->bounds.size.width * scale))),
                   std::max(1, int32_t(std::lround(d->bounds.size.height * scale)))};
}

PixelBufferRef simDrawImage(const SimScene& scene, int32_t width, int32_t height) {
  auto image = PixelBuffer::make(width, height);
  // A new buffer starts uninitialised and no background is filled in, so the scene has to cover
  // it. Those from `simPicture` do: their first rectangle spans the display.
  scene.draw(*image, 0, 0, width, height);
  return image;
}

void SimScreenCapture::shareableContent(bool, bool, ContentHandler handler) {
  DispatchQueue::global(QoS::userInitiated)->async([model = model_, handler = std::move(handler)] {
    auto [displays, error] = model->with([](SimState& s) {
      // Counted before the error is looked at, so a failed lookup counts as well.
      ++s.capture.contentLookups;
      std::vector<ShareableDisplay> listed;
      if (s.capture.contentError) return std::pair{listed, s.capture.contentError};
      for (DisplayID id : s.displays.ordered()) {
        auto from = s.capture.listedFrom.find(id);
        // A display with 3 here is left out of the first two lookups and listed from the third on.
        if (from != s.capture.listedFrom.end() && s.capture.contentLookups < from->second) continue;
        const SimDisplay* d = s.displays.find(id);
        listed.push_back({id, d->bounds, std::llround(d->bounds.size.width), std::llround(d->bounds.size.height)});
      }
      return std::pair{listed, std::optional<CaptureError>()};
    });
    handler(std::move(displays), std::move(error));
  });
}

CaptureStreamRef SimScreenCapture::makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              StopHandler didStop) {
  // The record is entered, not yet running, before the stream that will look it up by ID exists.
  // Of the filter only the display is used.
  const uint64_t id = model_->with([&](SimState& s) {
    SimStreamRecord r;
    r.id = s.capture.nextStreamID++;
    r.display = filter.display;
    r.configuration = configuration;
    s.capture.streams.push_back(r);
    return r.id;
  });
  return std::make_shared<SimStream>(model_, id, filter.display, std::move(didStop));
}

DisplayFacts SimScreenCapture::displayFacts(DisplayID display) {
  return model_->with([&](SimState& s) {
    // Facts set for the display win over the derived ones, even for a display that does not exist.
    // Otherwise model and serial follow from the ID, and an unknown display gets no UUID and
    // zeros.
    if (auto it = s.capture.facts.find(display); it != s.capture.facts.end()) return it->second;
    DisplayFacts facts;
    if (const SimDisplay* d = s.displays.find(display)) {
      facts.uuid = d->uuid;
      facts.model = 0xA000 + display;
      facts.serial = 0x5100000 + display;
    }
    return facts;
  });
}

std::optional<DisplayPictures::CreateImage> SimDisplayPictures::lookUpImageFunction(std::string_view name) {
  const bool present = model_->with([](SimState& s) { return s.capture.imageFunctionPresent; });
  if (!present || name != imageFunctionName) return std::nullopt;
  // The function holds the model weakly and returns null once it has gone. Whether the function is
  // present is decided at look-up and not asked again when it is called.
  return CreateImage([weak = std::weak_ptr<SimModel>(model_)](DisplayID display) -> PixelBufferRef {
    auto model = weak.lock();
    if (!model) return nullptr;
    const uint64_t now = Dispatch::nowNs();
    auto picture = model->with([&](SimState& s) -> std::optional<std::pair<SimScene, std::pair<int32_t, int32_t>>> {
      if (s.capture.withoutImage.contains(display)) return std::nullopt;
      auto scene = simPicture(s, display, now);
      if (!scene) return std::nullopt;
      ++s.capture.imagesTaken;
      // The size can be dereferenced because `simPicture` has just found the display in the same
      // state.
      return std::pair{std::move(*scene), *simPixelSize(s, display)};
    });
    if (!picture) return nullptr;
    return simDrawImage(picture->first, picture->second.first, picture->second.second);
  });
}

std::vector<DisplayID> SimDisplayPictures::activeDisplays(size_t max) {
  auto ids = model_->with([](SimState& s) { return s.displays.ordered(); });
  // Keeps the first `max` displays of the model's order.
  if (ids.size() > max) ids.resize(max);
  return ids;
}

}  // namespace vx
