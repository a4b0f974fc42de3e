// One capture check (the frame's thumbnail against the pictures of every active display),
// which runs on the session's work queue in line with the frames, against a bare memcpy of
// the frame's bytes in the same iteration, at 1080p and 4K with 2 and 6 displays. The
// display pictures are made beforehand: what the system takes to make its images is the
// system's. At the end the run prints each check's cost as a multiple of the memcpy
// (medians of the repetitions).
#include "Platform/PixelBuffer.hpp"
#include "vxhost/CaptureCheck.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace vx;

namespace {

using Clock = std::chrono::steady_clock;

PixelBufferRef filled(int32_t width, int32_t height, uint8_t seed) {
  auto buffer = PixelBuffer::make(width, height);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = buffer->row(y);
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t v = uint8_t(seed + (x / 64 + y / 64) * 17);
      row[4 * x] = v;
      row[4 * x + 1] = uint8_t(v * 3);
      row[4 * x + 2] = uint8_t(v + 90);
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

// Pictures made once, handed out as the system's function would.
class ReadyPictures final : public DisplayPictures {
 public:
  ReadyPictures(size_t count, int32_t width, int32_t height) {
    for (size_t i = 0; i < count; ++i) images_.push_back(filled(width, height, uint8_t(40 * i)));
  }
  std::optional<CreateImage> lookUpImageFunction(std::string_view) override {
    return CreateImage([this](DisplayID id) { return id >= 1 && id <= images_.size() ? images_[id - 1] : nullptr; });
  }
  std::vector<DisplayID> activeDisplays(size_t max) override {
    std::vector<DisplayID> ids;
    for (size_t i = 0; i < images_.size() && i < max; ++i) ids.push_back(DisplayID(i + 1));
    return ids;
  }

 private:
  std::vector<PixelBufferRef> images_;
};

void BM_CaptureCheck(benchmark::State& state) {
  const auto width = int32_t(state.range(0)), height = int32_t(state.range(1));
  const auto displays = size_t(state.range(2));
  ReadyPictures pictures(displays, width, height);
  const PixelBufferRef frame = filled(width, height, 40);  // shows display 2
  const size_t bytes = frame->byteCount();
  std::vector<uint8_t> destination(bytes);
  Clock::duration copying{}, checking{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::memcpy(destination.data(), frame->data(), bytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    auto result = CaptureCheck::check(pictures, frame, 1);
    benchmark::DoNotOptimize(result);
    auto t2 = Clock::now();
    if (!result || result->wrong != DisplayID(2)) {
      state.SkipWithError("the check did not name the display the frame shows");
      break;
    }
    copying += t1 - t0;
    checking += t2 - t1;
  }
  const double n = double(state.iterations());
  if (n == 0) return;
  const double memcpyUs = std::chrono::duration<double, std::micro>(copying).count() / n;
  const double checkUs = std::chrono::duration<double, std::micro>(checking).count() / n;
  state.counters["memcpy_us"] = memcpyUs;
  state.counters["check_us"] = checkUs;
  state.counters["ratio"] = checkUs / memcpyUs;
}

BENCHMARK(BM_CaptureCheck)
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 6})
    ->Args({3840, 2160, 2})
    ->Args({3840, 2160, 6})
    ->ArgNames({"w", "h", "displays"})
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
    std::printf("\nOne capture check against a memcpy of the frame (median):\n");
    std::printf("  %-32s %12s %12s %8s\n", "frame", "memcpy ms", "check ms", "ratio");
    for (const auto& run : rows_) {
      auto counter = [&](const char* name) {
        auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : it->second.value;
      };
      std::printf("  %-32s %12.3f %12.3f %8.2f\n", run.run_name.args.c_str(), counter("memcpy_us") / 1000,
                  counter("check_us") / 1000, counter("ratio"));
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
