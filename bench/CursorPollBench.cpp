// One tick of the cursor poll at 32x32 and 256x256: with the cursor unchanged (a look and a
// comparison, no encoding), against a bare comparison of the same pixel bytes; and with the
// cursor changed (a PNG and the message), against a bare PNG encoding of the same picture.
// Each baseline is timed in the same iteration; the run ends with the ratios (medians).
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "support/BenchReport.hpp"
#include "vxhost/CursorBroadcast.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace vx;

namespace {

using bench::Clock;

constexpr bench::RatioCounters tickCounters{"baseline_us", "tick_us"};

SimCursorPicture square(int64_t side, uint8_t seed) {
  return {"bench", {1, 1}, {double(side) / 2, double(side) / 2}, {simCursorBitmap(side, side, seed)}, std::nullopt};
}

void BM_CursorTick(benchmark::State& state) {
  const int64_t side = state.range(0);
  const bool changing = state.range(1) != 0;
  ManualTime time;
  auto mac = SimMac::make();
  auto coding = makeLinuxImageCoding();
  size_t sends = 0;
  auto broadcast = CursorBroadcast::make(mac->services().systemCursor, coding, DispatchQueue::main(),
                                         {[] { return true; }, [&](const Bytes&) { ++sends; }});
  const SimCursorPicture pictures[2] = {square(side, 0), square(side, 1)};
  mac->person().showCursor(pictures[0]);
  broadcast->cursorTick();

  // The baselines' inputs: the picture's bytes twice, and the picture as the coder takes it.
  const Bytes& pixels = *pictures[0].representations[0]->data;
  const Bytes copy = pixels;
  const RasterImage image{uint32_t(side), uint32_t(side), pixels};

  Clock::duration baseline{}, ticking{};
  size_t turn = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (changing) {
      benchmark::DoNotOptimize(coding->encodePNG(image));
    } else {
      benchmark::DoNotOptimize(std::memcmp(pixels.data(), copy.data(), pixels.size()));
    }
    auto t1 = Clock::now();
    if (changing) {
      state.PauseTiming();
      mac->person().showCursor(pictures[++turn % 2]);
      state.ResumeTiming();
    }
    auto t2 = Clock::now();
    const size_t before = sends;
    broadcast->cursorTick();
    auto t3 = Clock::now();
    if (sends != before + (changing ? 1 : 0)) {
      state.SkipWithError("the tick did not do what it should");
      break;
    }
    baseline += t1 - t0;
    ticking += t3 - t2;
  }
  bench::setRatioCounters(state, tickCounters, baseline, ticking);
}

BENCHMARK(BM_CursorTick)
    ->Args({32, 0})
    ->Args({256, 0})
    ->Args({32, 1})
    ->Args({256, 1})
    ->ArgNames({"side", "changed"})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv,
                              {"One cursor tick against its baseline (unchanged: memcmp of the pixels; changed: a bare "
                               "PNG encoding), median:",
                               22, "tick", "baseline us", "tick us", tickCounters});
}
