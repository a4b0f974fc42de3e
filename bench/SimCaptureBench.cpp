// One frame of the simulated Mac's capture (a desktop with windows, a label and the moving
// square, drawn and handed to the output) at 1080p and 4K, against a bare memcpy of the
// same bytes in the same iteration. At the end the run prints each frame's cost as a
// multiple of the memcpy (medians of the repetitions).
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "support/BenchReport.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace vx;

namespace {

using bench::Clock;

constexpr bench::RatioCounters frameCounters{"memcpy_us", "frame_us"};

void BM_SimFrame(benchmark::State& state) {
  const auto width = int32_t(state.range(0)), height = int32_t(state.range(1));
  ManualTime time;
  auto mac = SimMac::make();
  const DisplayID display = mac->person().plugIn({{double(width), double(height)}, "Bench", std::nullopt});
  mac->with([&](SimState& s) {
    auto& p = s.capture.pictures[display];
    p.motion = true;
    p.windows = {{{{100, 100}, {width * 0.45, height * 0.6}}, simColour(255, 255, 255), "DOCUMENT"},
                 {{{width * 0.5, height * 0.2}, {width * 0.4, height * 0.5}}, simColour(30, 32, 36), "TERMINAL"}};
  });
  auto services = mac->services();
  auto work = DispatchQueue::makeSerial("work");
  StreamConfiguration c;
  c.width = width;
  c.height = height;
  c.pixelFormat = pixelFormatBGRA;
  c.minimumFrameInterval = MediaTime::make(1, 60);
  auto stream = services.screenCapture->makeStream({display, {}}, c, {});
  PixelBufferRef last;
  size_t frames = 0;
  stream->addStreamOutput(StreamOutputType::screen, work, [&](const CaptureSample& s, StreamOutputType) {
    last = s.imageBuffer;
    ++frames;
  });
  stream->startCapture([](std::optional<CaptureError>) {});
  time.runUntilIdle();
  const Nanos period(1'000'000'000 / 60);

  const size_t bytes = size_t(width) * size_t(height) * 4;
  std::vector<uint8_t> source(bytes, 0x5A), destination(bytes);
  Clock::duration copying{}, drawing{};
  for (auto _ : state) {
    const auto copy = bench::timedCopy(destination.data(), source.data(), bytes);
    auto t1 = Clock::now();
    const size_t before = frames;
    time.advance(period);
    if (frames != before + 1) {
      state.SkipWithError("not one frame a period");
      break;
    }
    benchmark::DoNotOptimize(last->data());
    auto t2 = Clock::now();
    copying += copy;
    drawing += t2 - t1;
  }
  stream->stopCapture([](std::optional<CaptureError>) {});
  time.runUntilIdle();
  bench::setRatioCounters(state, frameCounters, copying, drawing);
}

BENCHMARK(BM_SimFrame)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv,
                              {"One simulated capture frame against a memcpy of the same bytes (median):", 20, "frame",
                               "memcpy ms", "frame ms", frameCounters, 1000});
}
