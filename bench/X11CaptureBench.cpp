// One MIT-SHM grab of a whole Xvfb root window at 1080p and 4K, against a bare memcpy of
// the same bytes in the same iteration; and a 4K grab scaled to 1080p. At the end the run
// prints each grab's cost as a multiple of the memcpy (medians of the repetitions).
// Skips everything when Xvfb is not installed.
#include "Platform/Linux/X11/X11ScreenCapture.hpp"
#include "Platform/Linux/X11/XvfbServer.hpp"
#include "support/BenchReport.hpp"

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace vx;

namespace {

using bench::Clock;

constexpr bench::RatioCounters grabCounters{"memcpy_us", "grab_us"};

// A display with a detailed picture on it (every pixel differs), kept for the whole run.
struct Display {
  std::shared_ptr<XvfbServer> server;
  std::shared_ptr<X11Connection> painter;

  static Display& of(uint32_t width, uint32_t height) {
    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Display>> all;
    auto& d = all[{width, height}];
    if (!d) {
      d = std::make_unique<Display>();
      XvfbOptions options;
      options.width = width;
      options.height = height;
      d->server = XvfbServer::start(options);
      d->painter = X11Connection::connect(d->server->displayName(), d->server->cookie());
      d->paint(width, height);
    }
    return *d;
  }

  void paint(uint32_t width, uint32_t height) {
    xcb_connection_t* c = painter->raw();
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, painter->root(), 0, nullptr);
    const uint32_t rows = 64;
    std::vector<uint8_t> strip(size_t{width} * 4 * rows);
    for (uint32_t top = 0; top < height; top += rows) {
      const uint32_t n = std::min(rows, height - top);
      for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < width; ++x) {
          uint8_t* p = &strip[(size_t{y} * width + x) * 4];
          p[0] = static_cast<uint8_t>(x * 3 + top);
          p[1] = static_cast<uint8_t>((y + top) * 5);
          p[2] = static_cast<uint8_t>(x ^ (y + top));
          p[3] = 0;
        }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, painter->root(), gc, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(n), 0, static_cast<int16_t>(top), 0, 24,
                    static_cast<uint32_t>(size_t{width} * 4 * n), strip.data());
    }
    painter->sync();
  }
};

void BM_Grab(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0)), height = static_cast<uint32_t>(state.range(1));
  const auto outWidth = static_cast<uint32_t>(state.range(2)), outHeight = static_cast<uint32_t>(state.range(3));
  Display& display = Display::of(width, height);
  X11CaptureOptions options;
  if (outWidth != width || outHeight != height) options.outputSize = X11Size{outWidth, outHeight};
  auto capture = X11ScreenCapture::make(X11Connection::connect(display.server->displayName(), display.server->cookie()),
                                        options);
  const size_t bytes = size_t{width} * height * 4;
  std::vector<uint8_t> source(bytes, 0x5A), destination(bytes);
  // The first grab maps the segment; it is not part of the steady cost.
  benchmark::DoNotOptimize(capture->grab().frame);

  Clock::duration copying{}, grabbing{};
  for (auto _ : state) {
    const auto copy = bench::timedCopy(destination.data(), source.data(), bytes);
    auto t1 = Clock::now();
    X11Grab grab = capture->grab();
    if (grab.status != X11CaptureStatus::complete) {
      state.SkipWithError("grab failed");
      break;
    }
    benchmark::DoNotOptimize(grab.frame->pixels);
    grab = {};
    auto t2 = Clock::now();
    copying += copy;
    grabbing += t2 - t1;
  }
  bench::setRatioCounters(state, grabCounters, copying, grabbing);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Grab)
    ->Args({1920, 1080, 1920, 1080})
    ->Args({3840, 2160, 3840, 2160})
    ->Args({3840, 2160, 1920, 1080})
    ->ArgNames({"w", "h", "out_w", "out_h"})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (!XvfbServer::findExecutable()) {
    if (!bench::initialise(argc, argv)) return 1;
    std::printf("Xvfb is not installed: the X11 capture benchmarks are skipped.\n");
    return 0;
  }
  return bench::runWithRatios(argc, argv,
                              {"One XShm grab of the root window against a memcpy of the same bytes (median):", 28,
                               "display -> frame", "memcpy ms", "grab ms", grabCounters, 1000});
}
