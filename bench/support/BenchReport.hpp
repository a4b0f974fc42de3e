// What the benchmarks share for their figures: medians and percentiles of samples, a cost
// against its baseline timed in the same iteration, the runs kept for a table at the end,
// and the lines of a summary printed after the library's own report.
#pragma once

#include "Foundation/VXLog.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::bench {

using Clock = std::chrono::steady_clock;

// The steady clock in nanoseconds, as frames carry their times.
inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// 0 for no samples, so that a figure that was never measured prints as nothing rather than nan.
inline double percentile(const std::vector<double>& values, double fraction) {
  return values.empty() ? 0 : vxPercentile(values, fraction);
}
inline double median(const std::vector<double>& values) { return percentile(values, 0.5); }

// True for the test script's smoke run (a tiny --benchmark_min_time), where a bench does a
// handful of rounds. Reads the arguments before the library takes its own out of them.
inline bool smokeRun(int argc, char** argv) {
  constexpr std::string_view flag = "--benchmark_min_time=";
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.substr(0, flag.size()) == flag) quick = std::atof(argv[i] + flag.size()) < 0.1;
  }
  return quick;
}

// False when the command line holds words the library does not know (it has said which).
inline bool initialise(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// A bare copy of `bytes` bytes that the compiler cannot drop: the baseline of a frame's cost.
inline Clock::duration timedCopy(void* destination, const void* source, size_t bytes) {
  const auto t0 = Clock::now();
  std::memcpy(destination, source, bytes);
  benchmark::DoNotOptimize(destination);
  benchmark::ClobberMemory();
  return Clock::now() - t0;
}

// The names under which setRatioCounters leaves its figures and printRatios reads them.
struct RatioCounters {
  const char* baseline;  // microseconds per iteration
  const char* measured;  // microseconds per iteration
};

// Each total as microseconds per iteration, and the measured one as a multiple of its
// baseline in "ratio". Nothing when no iteration ran.
inline void setRatioCounters(benchmark::State& state, RatioCounters names, Clock::duration baseline,
                             Clock::duration measured) {
  const double n = double(state.iterations());
  if (n == 0) return;
  const double baseUs = std::chrono::duration<double, std::micro>(baseline).count() / n;
  const double measuredUs = std::chrono::duration<double, std::micro>(measured).count() / n;
  state.counters[names.baseline] = baseUs;
  state.counters[names.measured] = measuredUs;
  state.counters["ratio"] = measuredUs / baseUs;
}

using BenchRun = benchmark::BenchmarkReporter::Run;

// A counter of the run, 0 where the run has none.
inline double counter(const BenchRun& run, const char* name) {
  auto it = run.counters.find(name);
  return it == run.counters.end() ? 0.0 : it->second.value;
}

// Reports as the console does and keeps each benchmark's median (or its one run, where it is
// not repeated), so that the figures can be printed together at the end. A run that failed
// has no figures and is not kept.
class MedianReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((single || median) && !run.error_occurred) rows_.push_back(run);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const std::vector<Run>& rows() const { return rows_; }

 private:
  std::vector<Run> rows_;
};

// The closing table of a cost against its baseline: a row a kept run, named by its arguments.
struct RatioTable {
  const char* title;  // the line above the table
  int labelWidth;
  const char* label;     // the first column's heading
  const char* baseline;  // the headings of the two figures
  const char* measured;
  RatioCounters counters;
  double divisor = 1;  // 1000 shows the microseconds as milliseconds
};

inline void printRatios(const MedianReporter& reporter, const RatioTable& table) {
  std::printf("\n%s\n", table.title);
  std::printf("  %-*s %12s %12s %8s\n", table.labelWidth, table.label, table.baseline, table.measured, "ratio");
  for (const auto& run : reporter.rows()) {
    std::printf("  %-*s %12.3f %12.3f %8.2f\n", table.labelWidth, run.run_name.args.c_str(),
                counter(run, table.counters.baseline) / table.divisor,
                counter(run, table.counters.measured) / table.divisor, counter(run, "ratio"));
  }
}

// Runs what the command line names through a MedianReporter and hands it to `summarise` at
// the end; main's exit status.
template <class Summarise>
int runWithMedians(int argc, char** argv, Summarise summarise) {
  if (!initialise(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summarise(reporter);
  benchmark::Shutdown();
  return 0;
}

// The same, ending with the table of a cost against its baseline.
inline int runWithRatios(int argc, char** argv, const RatioTable& table) {
  return runWithMedians(argc, argv, [&](const MedianReporter& reporter) { printRatios(reporter, table); });
}

// Lines gathered while the benchmarks run, printed indented under a heading at the end.
class Summary final {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }

  __attribute__((format(printf, 2, 3))) void addf(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(size_t(size > 0 ? size : 0), '\0');
    if (size > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    lines_.push_back(std::move(line));
  }

  void print() const {
    for (const auto& line : lines_) std::printf("  %s\n", line.c_str());
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace vx::bench
