// The host's road from an X11 screen to encoded HEVC against what a Linux user would reach
// for, `ffmpeg -f x11grab` into libx265, on the same Xvfb display with the same moving
// content (a window of text scrolling over a detailed still background), at 1920×1080 and
// 3840×2160 in 4:4:4, both unpaced:
// - ours: an XShm grab (X11ScreenCapture), the copy into a pooled buffer as the capture
//   service makes it, and VideoEncoder over x265, with at most two frames waiting in the
//   encoder; throughput, per-frame latency from grab to encoded frame, and where it goes;
// - ffmpeg: the same preset and tuning, bit rate, layout and x265 parameters; throughput
//   from two runs of different lengths (their difference leaves its start-up out). Its
//   per-frame latency is measured too, from each frame's grab (x11grab stamps it with the
//   wall clock) to its packet coming out of the encoder: with several slices x265 hands a
//   frame back only with the next one, so this is more than its time per frame. Every
//   grabbed frame is encoded once (no frames duplicated to fill its nominal rate, which
//   -framerate sets high so that it never waits). x265's own rate
//   control gives each frame the bit rate over its nominal frame rate, whatever the frames'
//   times, while ours holds the bit rate over real time: unpaced, ours spends the second's
//   bits on the frames that second manages. So x265's nominal rate is the one ffmpeg
//   reached in a first run, that its bit rate too is per second of the run. It runs again at
//   the constant quantiser that spends about the bytes per frame ours did (both counted
//   without the key frame at the start, which outweighs dozens of others): the same work
//   for both, and ours keeps a quantiser for a frame too.
// Rounds of the two alternate, so that a busy machine weighs on both alike. The ratios are
// printed at the end. Skips ffmpeg's side when ffmpeg (or its libx265) is absent, everything
// when Xvfb is. A tiny --benchmark_min_time (the test script's smoke run) encodes a handful
// of frames.
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/VideoCompressionX265.hpp"
#include "Platform/Linux/X11/X11ScreenCapture.hpp"
#include "Platform/Linux/X11/XvfbServer.hpp"
#include "support/BenchReport.hpp"
#include "vxhost/Encoder.hpp"

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace vx;

namespace {

using bench::Clock;
using bench::median;
using bench::nowNs;

constexpr int64_t fps = 60, mbps = 30;  // the host's default ceiling
bool quick = false;
bench::Summary summary;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool ffmpegUsable() {
  static const bool usable =
      std::system("ffmpeg -hide_banner -loglevel error -h encoder=libx265 2>/dev/null | grep -q libx265") == 0;
  return usable;
}

// A display of the size with a still background and a window of text that scrolls four
// rows of pixels every 4 ms, so that every grab sees a change; kept for the whole run.
class Display {
 public:
  static Display& of(uint32_t width, uint32_t height) {
    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Display>> all;
    auto& d = all[{width, height}];
    if (!d) d = std::make_unique<Display>(width, height);
    return *d;
  }
  Display(uint32_t width, uint32_t height) : width_(width), height_(height) {
    XvfbOptions options;
    options.width = width;
    options.height = height;
    server = XvfbServer::start(options);
    painter_ = X11Connection::connect(server->displayName(), server->cookie());
    paint();
    thread_ = std::thread([this] { scroll(); });
  }
  ~Display() {
    done_ = true;
    thread_.join();
  }
  std::shared_ptr<XvfbServer> server;

 private:
  void put(xcb_drawable_t into, xcb_gcontext_t gc, uint32_t w, uint32_t h, auto&& pixel) {
    xcb_connection_t* c = painter_->raw();
    const uint32_t rows = 32;
    std::vector<uint8_t> strip(size_t{w} * 4 * rows);
    for (uint32_t top = 0; top < h; top += rows) {
      const uint32_t n = std::min(rows, h - top);
      for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < w; ++x) pixel(x, y + top, &strip[(size_t{y} * w + x) * 4]);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, into, gc, uint16_t(w), uint16_t(n), 0, int16_t(top), 0, 24,
                    uint32_t(size_t{w} * 4 * n), strip.data());
    }
  }
  void paint() {
    xcb_connection_t* c = painter_->raw();
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, painter_->root(), 0, nullptr);
    put(painter_->root(), gc_, width_, height_, [](uint32_t x, uint32_t y, uint8_t* p) {
      p[0] = uint8_t(x / 4 + y / 8);
      p[1] = uint8_t(96 + y / 16);
      p[2] = uint8_t(160 + ((x / 64 + y / 64) & 1) * 40);
      p[3] = 0;
    });
    // Text: 8×16 cells with glyph-like marks, dark on white; twice the window's height, so
    // that any scrolled view of it is whole.
    windowW_ = width_ / 2;
    windowH_ = height_ / 2;
    text_ = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, text_, painter_->root(), uint16_t(windowW_), uint16_t(windowH_ * 2));
    put(text_, gc_, windowW_, windowH_ * 2, [h = windowH_](uint32_t x, uint32_t y, uint8_t* p) {
      const uint32_t row = (y % h) / 16, column = x / 8, cx = x % 8, cy = y % 16;
      const uint32_t glyph = (row * 2654435761u) ^ (column * 40503u);
      const bool blank = (glyph >> 7) % 5 == 0 || cy < 3 || cy > 13 || cx == 7;
      const bool ink = !blank && ((glyph >> ((cx * 3 + cy) % 29)) & 1);
      const uint8_t v = ink ? 20 : 250;
      p[0] = p[1] = p[2] = v;
      p[3] = 0;
    });
    painter_->sync();
  }
  void scroll() {
    xcb_connection_t* c = painter_->raw();
    for (uint32_t step = 0; !done_; ++step) {
      const uint32_t offset = (step * 4) % windowH_;
      xcb_copy_area(c, text_, painter_->root(), gc_, 0, int16_t(offset), int16_t(width_ / 4), int16_t(height_ / 4),
                    uint16_t(windowW_), uint16_t(windowH_));
      painter_->sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }

  uint32_t width_, height_, windowW_ = 0, windowH_ = 0;
  std::shared_ptr<X11Connection> painter_;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t text_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Figures {
  double fps = 0;
  double bytesPerFrame = 0;
  std::vector<double> latencyMs, grabMs, copyMs;
};

// The encoder's frames as they come out, on its thread.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  size_t delivered = 0;
  std::vector<double> latencyMs;
  std::vector<double> bytes;
  Clock::time_point last;
  bool waitUntil(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return delivered >= count; });
  }
};

// Our road for `frames` frames with up to `waiting` frames in the encoder, the first few (the
// key frame, the pool's first buffers) left out of the figures.
std::optional<Figures> ours(Display& display, uint32_t width, uint32_t height, size_t frames, size_t waiting) {
  constexpr size_t warm = 3;
  auto capture = X11ScreenCapture::make(X11Connection::connect(display.server->displayName(), display.server->cookie()), {});
  auto encoder = VideoEncoder::make(VideoCompression::makeDefault(), width, height, fps, mbps, true, false);
  if (!encoder) return std::nullopt;
  auto pool = PixelBufferPool::make(int32_t(width), int32_t(height), 4);
  auto sink = std::make_shared<Sink>();
  encoder->setOnOutput([sink](VideoFrame frame) {
    std::lock_guard lock(sink->mutex);
    sink->latencyMs.push_back(double(nowNs() - int64_t(frame.captureNs)) / 1e6);
    sink->bytes.push_back(double(frame.payload.size()));
    sink->last = Clock::now();
    ++sink->delivered;
    sink->changed.notify_all();
  });
  Figures f;
  Clock::time_point start;
  for (size_t i = 0; i < warm + frames; ++i) {
    // At most two frames wait inside (a third slot may not be free the moment a frame comes
    // out, and a refused frame would cost a key frame); one for the latency alone.
    if (!sink->waitUntil(i >= waiting ? i + 1 - waiting : 0)) return std::nullopt;
    if (i == warm) start = Clock::now();
    const auto t0 = Clock::now();
    const int64_t t0Ns = nowNs();
    X11Grab grab = capture->grab();
    if (grab.status != X11CaptureStatus::complete) return std::nullopt;
    const auto t1 = Clock::now();
    PixelBufferRef buffer = pool->take();
    for (uint32_t y = 0; y < height; ++y) {
      const auto* src = reinterpret_cast<const uint32_t*>(grab.frame->pixels + grab.frame->stride * y);
      auto* dst = reinterpret_cast<uint32_t*>(buffer->row(int32_t(y)));
      for (uint32_t x = 0; x < width; ++x) dst[x] = src[x] | 0xFF000000u;
    }
    grab = {};
    const auto t2 = Clock::now();
    encoder->encode(std::move(buffer), uint64_t(t0Ns), i == 0, false);
    if (i >= warm) {
      f.grabMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      f.copyMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
  }
  if (!sink->waitUntil(warm + frames)) return std::nullopt;
  std::lock_guard lock(sink->mutex);
  f.fps = double(frames) / seconds(sink->last - start);
  f.latencyMs.assign(sink->latencyMs.begin() + warm, sink->latencyMs.end());
  double total = 0;
  for (size_t i = warm; i < sink->bytes.size(); ++i) total += sink->bytes[i];
  f.bytesPerFrame = total / double(frames);
  return f;
}

// The x265 parameters of our encoder, in ffmpeg's spelling, at that nominal frame rate.
std::string x265Params(uint32_t width, uint32_t height, int64_t rateFps) {
  const X265Layout layout = x265LayoutFor(int32_t(width), int32_t(height));
  return "fps=" + std::to_string(rateFps) + ":ctu=" + std::to_string(layout.ctuSize) +
         ":slices=" + std::to_string(layout.slices) + ":wpp=1:frame-threads=1:pools=" +
         std::to_string(layout.poolThreads) +
         ":bframes=0:rc-lookahead=0:b-adapt=0:scenecut=0:hist-scenecut=0:cutree=0:keyint=-1:open-gop=0:"
         "repeat-headers=0:info=0:psy-rd=0:aq-mode=0:log-level=error";
}

struct FFmpegRun {
  double seconds = 0;  // start-up included
  double bytes = 0;    // of the stream it wrote
};

// ffmpeg grabbing and encoding `frames` frames of the display, its rate control at
// `rateFps` frames per second. With `qp`, at that constant quantiser instead of the bit rate.
std::string ffmpegCommand(Display& display, uint32_t width, uint32_t height, size_t frames, std::optional<int> qp,
                          int64_t rateFps) {
  return "XAUTHORITY=" + display.server->authorityFile().string() +
         " ffmpeg -hide_banner -loglevel error -nostdin -f x11grab -draw_mouse 0 -framerate 1000 -video_size " +
         std::to_string(width) + "x" + std::to_string(height) + " -i " + display.server->displayName() +
         " -fps_mode passthrough -c:v libx265 -preset ultrafast -tune zerolatency -pix_fmt yuv444p" +
         (qp ? "" : " -b:v " + std::to_string(mbps) + "M") + " -x265-params " + x265Params(width, height, rateFps) +
         (qp ? ":qp=" + std::to_string(*qp) : "") + " -frames:v " + std::to_string(frames);
}

std::optional<FFmpegRun> ffmpegRun(Display& display, uint32_t width, uint32_t height, size_t frames,
                                   std::optional<int> qp = std::nullopt, int64_t rateFps = fps) {
  const std::string out = display.server->authorityFile().parent_path().string() + "/ffmpeg.hevc";
  const std::string command =
      ffmpegCommand(display, width, height, frames, qp, rateFps) + " -y -f hevc " + out + " >/dev/null 2>&1";
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  FFmpegRun run{seconds(Clock::now() - t0), 0};
  std::error_code error;
  run.bytes = double(std::filesystem::file_size(out, error));
  std::filesystem::remove(out, error);
  return run;
}

// Each packet of such a run as it comes out of ffmpeg, in order: its size, and the time
// since its frame was grabbed (the packets keep x11grab's wall-clock stamps, in µs).
struct FFmpegPackets {
  std::vector<double> bytes, latencyMs;
};

std::optional<FFmpegPackets> ffmpegPackets(Display& display, uint32_t width, uint32_t height, size_t frames,
                                           std::optional<int> qp = std::nullopt, int64_t rateFps = fps) {
  const std::string command = ffmpegCommand(display, width, height, frames, qp, rateFps) +
                              " -copyts -flush_packets 1 -f framecrc - 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  FFmpegPackets packets;
  bool microseconds = false;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    const double now = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    if (std::string_view(line).starts_with("#tb 0: ")) microseconds = std::string_view(line + 7).starts_with("1/1000000\n");
    long long stream = 0, pts = 0, dts = 0, duration = 0, size = 0;
    if (line[0] == '#' || std::sscanf(line, "%lld, %lld, %lld, %lld, %lld", &stream, &pts, &dts, &duration, &size) != 5)
      continue;
    packets.bytes.push_back(double(size));
    packets.latencyMs.push_back((now - double(pts)) / 1000);
  }
  if (pclose(pipe) != 0 || !microseconds || packets.bytes.size() != frames) return std::nullopt;
  return packets;
}

// ffmpeg's frames per second without its start-up.
std::optional<double> ffmpegRate(Display& display, uint32_t width, uint32_t height, size_t frames,
                                 std::optional<int> qp, double* bytesPerFrame = nullptr, int64_t rateFps = fps) {
  const size_t shortRun = quick ? 2 : 10;
  auto a = ffmpegRun(display, width, height, shortRun, qp, rateFps),
       b = ffmpegRun(display, width, height, shortRun + frames, qp, rateFps);
  if (!a || !b || b->seconds <= a->seconds) return std::nullopt;
  if (bytesPerFrame) *bytesPerFrame = (b->bytes - a->bytes) / double(frames);
  return double(frames) / (b->seconds - a->seconds);
}

// ffmpeg's median latency in ms of a run of `frames`, the first few left out as ours are.
std::optional<double> ffmpegLatency(Display& display, uint32_t width, uint32_t height, size_t frames,
                                    std::optional<int> qp, int64_t rateFps = fps) {
  constexpr size_t warm = 3;
  auto run = ffmpegPackets(display, width, height, warm + frames, qp, rateFps);
  if (!run) return std::nullopt;
  return median(std::vector<double>(run->latencyMs.begin() + warm, run->latencyMs.end()));
}

// The constant quantiser at which ffmpeg's frames after the key frame come nearest `bytes`
// each, as ours are counted.
int quantiserFor(Display& display, uint32_t width, uint32_t height, double bytes) {
  constexpr size_t warm = 3, frames = 30;
  int low = 12, high = 51;  // more bytes at low
  while (high - low > 1) {
    const int mid = (low + high) / 2;
    auto run = ffmpegPackets(display, width, height, warm + frames, mid);
    if (!run) break;
    double total = 0;
    for (size_t i = warm; i < run->bytes.size(); ++i) total += run->bytes[i];
    (total / frames > bytes ? low : high) = mid;
  }
  return high;
}

void BM_ScreenToHEVC(benchmark::State& state) {
  const auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  const bool big = width > 2000;
  const size_t frames = quick ? 4 : (big ? 60 : 150), rounds = quick ? 1 : 3;
  Display& display = Display::of(width, height);
  const bool withFFmpeg = ffmpegUsable();
  std::vector<double> oursFps, ffmpegFps, latency, grab, copy, ourBytes, theirBytes, sameBytesFps, sameBytes, sameQP,
      theirLatencies, sameLatencies;
  for (auto _ : state) {
    for (size_t r = 0; r < rounds; ++r) {
      auto f = ours(display, width, height, frames, 2);
      auto one = ours(display, width, height, frames / 2, 1);
      if (!f || !one) return state.SkipWithError("our road failed");
      oursFps.push_back(f->fps);
      ourBytes.push_back(f->bytesPerFrame);
      // The latency of a frame that waits for no other, as at a paced rate the encoder keeps up with.
      latency.insert(latency.end(), one->latencyMs.begin(), one->latencyMs.end());
      grab.insert(grab.end(), f->grabMs.begin(), f->grabMs.end());
      copy.insert(copy.end(), f->copyMs.begin(), f->copyMs.end());
      if (!withFFmpeg) continue;
      double bytes = 0;
      auto rate = ffmpegRate(display, width, height, frames, std::nullopt, &bytes);
      // Again with its bit rate spread over the frames it manages in a second, as ours is.
      if (rate && !quick) {
        rate = ffmpegRate(display, width, height, frames, std::nullopt, &bytes, std::max<int64_t>(1, std::lround(*rate)));
      }
      if (!rate) return state.SkipWithError("ffmpeg failed");
      ffmpegFps.push_back(*rate);
      theirBytes.push_back(bytes);
      auto theirLatency = ffmpegLatency(display, width, height, frames / 2, std::nullopt,
                                        quick ? fps : std::max<int64_t>(1, std::lround(*rate)));
      if (!theirLatency) return state.SkipWithError("ffmpeg's packets could not be read");
      theirLatencies.push_back(*theirLatency);
      // The same again at the constant quantiser that spends about what ours did.
      if (quick) continue;
      const int qp = quantiserFor(display, width, height, f->bytesPerFrame);
      if (auto same = ffmpegRate(display, width, height, frames, qp, &bytes)) {
        sameBytesFps.push_back(*same);
        sameBytes.push_back(bytes);
        sameQP.push_back(qp);
      }
      if (auto sameLatency = ffmpegLatency(display, width, height, frames / 2, qp)) sameLatencies.push_back(*sameLatency);
    }
    state.SetIterationTime(1);
  }
  const double our = median(oursFps), theirs = median(ffmpegFps), lat = median(latency);
  const double theirLatency = median(theirLatencies);
  state.counters["ours_fps"] = our;
  state.counters["ours_latency_ms"] = lat;
  state.counters["grab_ms"] = median(grab);
  state.counters["copy_ms"] = median(copy);
  state.counters["ours_kB_per_frame"] = median(ourBytes) / 1000;
  if (!theirBytes.empty()) state.counters["ffmpeg_kB_per_frame"] = median(theirBytes) / 1000;
  if (theirs > 0) {
    state.counters["ffmpeg_fps"] = theirs;
    state.counters["throughput_ratio"] = our / theirs;
    state.counters["latency_ratio"] = lat / theirLatency;
    summary.addf("%ux%u: ours %.1f fps, ffmpeg %.1f fps: ratio %.2f; latency ours %.1f ms (grab %.1f, copy %.1f, "
                 "conversion and encoding %.1f), ffmpeg %.1f ms (%.1f ms per frame): ratio %.2f; kB per frame ours "
                 "%.1f, ffmpeg %.1f",
                 width, height, our, theirs, our / theirs, lat, median(grab), median(copy),
                 lat - median(grab) - median(copy), theirLatency, 1000 / theirs, lat / theirLatency,
                 median(ourBytes) / 1000, median(theirBytes) / 1000);
  } else {
    summary.addf("%ux%u: ours %.1f fps, latency %.1f ms (grab %.1f, copy %.1f); ffmpeg with libx265 is not installed: "
                 "no ratio",
                 width, height, our, lat, median(grab), median(copy));
  }
  if (!sameBytesFps.empty()) {
    const double same = median(sameBytesFps);
    state.counters["ffmpeg_same_bytes_fps"] = same;
    state.counters["same_bytes_throughput_ratio"] = our / same;
    const double sameLatency = median(sameLatencies);
    if (sameLatency > 0) state.counters["same_bytes_latency_ratio"] = lat / sameLatency;
    summary.addf("%ux%u at about our bytes (ffmpeg at qp %.0f, %.1f kB per frame): ffmpeg %.1f fps, latency %.1f ms "
                 "(%.1f ms per frame): throughput ratio %.2f, latency ratio %.2f",
                 width, height, median(sameQP), median(sameBytes) / 1000, same, sameLatency, 1000 / same, our / same,
                 sameLatency > 0 ? lat / sameLatency : 0.0);
  }
}

BENCHMARK(BM_ScreenToHEVC)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  quick = bench::smokeRun(argc, argv);
  if (!bench::initialise(argc, argv)) return 1;
  if (!XvfbServer::findExecutable()) {
    std::printf("Xvfb is not installed: the X11 streaming benchmarks are skipped.\n");
    return 0;
  }
  VXLog::setSink([](const std::string&) {});
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nScreen to HEVC, 4:4:4 at %lld Mbps, unpaced (medians; ratios ours to ffmpeg's x11grab into libx265):\n",
              static_cast<long long>(mbps));
  summary.print();
  benchmark::Shutdown();
  return 0;
}
