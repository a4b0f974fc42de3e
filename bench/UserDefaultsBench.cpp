// What asking a user default costs, as the input path asks "traceInput" for every event:
// the Linux defaults keep the parsed domain until its file changes, against parsing the file
// on every read as before. Both run alternately in one loop, so that a busy machine slows
// both alike; the figure is their ratio.
#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "VXShared/TraceInput.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace vx;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The reading every call made before: the whole file, parsed, then the one key.
bool parsedAnew(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[16384];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  auto all = nlohmann::json::parse(text, nullptr, false);
  if (all.is_discarded() || !all.is_object()) return false;
  auto it = all.find("traceInput");
  return it != all.end() && it->is_boolean() && it->get<bool>();
}

// A domain of 40 keys of the kinds a program keeps.
void writeDomain(const fs::path& file) {
  nlohmann::json all = nlohmann::json::object();
  for (int i = 0; i < 38; ++i) {
    std::string key = "SettingNumber" + std::to_string(i);
    switch (i % 4) {
      case 0: all[key] = i % 3 == 0; break;
      case 1: all[key] = i * 1000; break;
      case 2: all[key] = "value of setting " + std::to_string(i); break;
      case 3: all[key] = nlohmann::json::array({"10.0.0." + std::to_string(i), "fe80::" + std::to_string(i)}); break;
    }
  }
  all["traceInput"] = false;
  all["NSApplicationCrashOnExceptions"] = true;
  std::ofstream(file) << all.dump(2);
}

void BM_TraceInputRead(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("vx-defaults-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  writeDomain(folder / "vxbench.json");
  // A file changed in the last two seconds is parsed on every read (its time stamps may not
  // yet tell a further change); the steady state is an older file.
  Dispatch::sleepFor(std::chrono::milliseconds(2100));
  auto defaults = userDefaultsInFolder(folder, "vxbench");
  Clock::duration before{}, kept{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(parsedAnew(folder / "vxbench.json"));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(vxTraceInput(*defaults));
    auto t2 = Clock::now();
    before += t1 - t0;
    kept += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double beforeNs = std::chrono::duration<double, std::nano>(before).count() / n;
  const double keptNs = std::chrono::duration<double, std::nano>(kept).count() / n;
  state.counters["parsed_anew_ns"] = beforeNs;
  state.counters["kept_ns"] = keptNs;
  state.counters["speedup"] = beforeNs / keptNs;
  std::printf("traceInput from a 40-key domain: parsed anew %.0f ns, kept %.0f ns: %.1f times faster\n", beforeNs,
              keptNs, beforeNs / keptNs);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_TraceInputRead)->Iterations(20000);

}  // namespace
