// One capture check (the frame's thumbnail against the pictures of every active display),
// which runs on the session's work queue in line with the frames, against a bare memcpy of
// the frame's bytes in the same iteration, at 1080p and 4K with 2 and 6 displays. The
// display pictures are made beforehand: what the system takes to make its images is the
// system's. At the end the run prints each check's cost as a multiple of the memcpy
// (medians of the repetitions).
#include "Platform/PixelBuffer.hpp"
#include "support/BenchReport.hpp"
#include "vxhost/CaptureCheck.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace vx;

namespace {

using bench::Clock;

constexpr bench::RatioCounters checkCounters{"memcpy_us", "check_us"};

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
    const auto copy = bench::timedCopy(destination.data(), frame->data(), bytes);
    auto t1 = Clock::now();
    auto result = CaptureCheck::check(pictures, frame, 1);
    benchmark::DoNotOptimize(result);
    auto t2 = Clock::now();
    if (!result || result->wrong != DisplayID(2)) {
      state.SkipWithError("the check did not name the display the frame shows");
      break;
    }
    copying += copy;
    checking += t2 - t1;
  }
  bench::setRatioCounters(state, checkCounters, copying, checking);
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

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv,
                              {"One capture check against a memcpy of the frame (median):", 32, "frame", "memcpy ms",
                               "check ms", checkCounters, 1000});
}
