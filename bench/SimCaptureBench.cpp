// One frame of the simulated Mac's capture (a desktop with windows, a label and the moving
// square, drawn and handed to the output) at 1080p and 4K, against a bare memcpy of the
// same bytes in the same iteration. At the end the run prints each frame's cost as a
// multiple of the memcpy (medians of the repetitions).
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Sim/SimMac.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace vx;

namespace {

using Clock = std::chrono::steady_clock;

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
    auto t0 = Clock::now();
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    const size_t before = frames;
    time.advance(period);
    if (frames != before + 1) {
      state.SkipWithError("not one frame a period");
      break;
    }
    benchmark::DoNotOptimize(last->data());
    auto t2 = Clock::now();
    copying += t1 - t0;
    drawing += t2 - t1;
  }
  stream->stopCapture([](std::optional<CaptureError>) {});
  time.runUntilIdle();
  const double n = double(state.iterations());
  if (n == 0) return;
  const double memcpyUs = std::chrono::duration<double, std::micro>(copying).count() / n;
  const double frameUs = std::chrono::duration<double, std::micro>(drawing).count() / n;
  state.counters["memcpy_us"] = memcpyUs;
  state.counters["frame_us"] = frameUs;
  state.counters["ratio"] = frameUs / memcpyUs;
}

BENCHMARK(BM_SimFrame)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Keeps the medians so that the ratios can be printed together at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((single || median) && !run.error_occurred) rows_.push_back(run);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    std::printf("\nOne simulated capture frame against a memcpy of the same bytes (median):\n");
    std::printf("  %-20s %12s %12s %8s\n", "frame", "memcpy ms", "frame ms", "ratio");
    for (const auto& run : rows_) {
      auto counter = [&](const char* name) {
        auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : it->second.value;
      };
      std::printf("  %-20s %12.3f %12.3f %8.2f\n", run.run_name.args.c_str(), counter("memcpy_us") / 1000,
                  counter("frame_us") / 1000, counter("ratio"));
    }
  }

 private:
  std::vector<Run> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
