// The streaming session end to end: vxhost on its simulated Mac and viewer stand-ins as real
// processes over loopback, each viewer decoding every frame. Printed side by side in one run:
// - capture to decoded picture at the viewer, median and 99th percentile, at 1080p and 4K,
//   as a ratio of 4K to 1080p and against the loopback round trip;
// - 1, 2, 4 and 8 sessions at 1280x720, 30 fps, moving content, each in its own desktop
//   slot: frames per second per session, the host's CPU time per delivered frame and its
//   memory per session, each as a ratio to one session;
// - a still desktop: the frames and bytes per second its session sends, against a moving one.
// A run with a tiny --benchmark_min_time (the smoke run of the test script) watches for one
// second and scales to 2 sessions. Until the host answers a hello, every figure is skipped.
#include "support/ScratchFolder.hpp"
#include "support/SpawnedProgram.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vx::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool quick = false;
std::vector<std::string> summary;
std::map<std::string, double> figures;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// User and system time of a process, in seconds.
double cpuSeconds(int pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Report {
  bool acked = false;
  unsigned received = 0, decoded = 0;
  double fps = 0, mbps = 0, medianMs = 0, p99Ms = 0, roundTripMs = 0;
};

Report parse(const std::string& output) {
  Report r;
  r.acked = output.find("\nhelloAck ") != std::string::npos || output.rfind("helloAck ", 0) == 0;
  auto scan = [&](const char* key, const char* format, auto*... into) {
    if (auto at = output.find(key); at != std::string::npos) std::sscanf(output.c_str() + at, format, into...);
  };
  scan("frames received ", "frames received %u, decoded %u", &r.received, &r.decoded);
  scan("\nfps ", "\nfps %lf, bit rate %lf", &r.fps, &r.mbps);
  scan("latency capture to picture: ", "latency capture to picture: median %lf ms, p99 %lf", &r.medianMs, &r.p99Ms);
  scan("round trip: ", "round trip: %lf", &r.roundTripMs);
  return r;
}

// One host with its menu on a port of its own, and its pairing.
class Bench {
 public:
  Bench(int port, bool motion) : port_(std::to_string(port)) {
    std::map<std::string, std::optional<std::string>> env = environment();
    if (motion) env["TW_SIM_MOTION"] = "1";
    host_.emplace("/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" --port " + port_ + " 2>/dev/null",
                                                      builtProgram("Sources/vxhost/vxhost")},
                  env);
    menu_.emplace(builtProgram("tests/peers/tw_menu_standin"),
                  std::vector<std::string>{"--pairing", pairing(), "--host-pid", std::to_string(host_->pid())},
                  environment());
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until &&
           fileText(scratch_.path() / "Library/Logs/Tidewater/host.log").find("TLS listener ready on port " + port_) ==
               std::string::npos)
      std::this_thread::sleep_for(20ms);
  }
  ~Bench() {
    kill(host_->pid(), SIGTERM);
    host_->wait();
  }

  int hostPID() const { return host_->pid(); }

  std::unique_ptr<SpawnedProgram> viewer(std::vector<std::string> arguments) {
    std::vector<std::string> all{"--pairing", pairing(), "--port", port_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<SpawnedProgram>(builtProgram("tests/peers/tw_viewer_standin"), all, environment());
  }

 private:
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", scratch_.path().string()}, {"XDG_DATA_HOME", (scratch_.path() / "data").string()}};
  }
  std::string pairing() const { return (scratch_.path() / "pairing.json").string(); }

  ScratchFolder scratch_;
  std::string port_;
  std::optional<SpawnedProgram> host_, menu_;
};

std::string seconds() { return quick ? "1" : "6"; }

void BM_CaptureToPicture(benchmark::State& state) {
  const bool uhd = state.range(0) == 2160;
  for (auto _ : state) {
    Bench bench(uhd ? 47961 : 47960, true);
    auto viewer = bench.viewer({"--size", uhd ? "3840x2160" : "1920x1080", "--fps", "60", "--seconds", seconds(),
                                "--ping-every", "200"});
    viewer->wait(120s);
    const Report r = parse(viewer->output());
    if (!r.acked) return state.SkipWithError("the host does not answer the hello with a helloAck yet");
    const std::string name = uhd ? "4K" : "1080p";
    figures[name + " median"] = r.medianMs;
    figures[name + " p99"] = r.p99Ms;
    figures[name + " round trip"] = r.roundTripMs;
    state.counters["median_ms"] = r.medianMs;
    state.counters["p99_ms"] = r.p99Ms;
    state.counters["fps"] = r.fps;
  }
}
BENCHMARK(BM_CaptureToPicture)->Arg(1080)->Arg(2160)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sessions(benchmark::State& state) {
  const int sessions = int(state.range(0));
  if (quick && sessions > 2) return state.SkipWithError("smoke run: up to 2 sessions");
  for (auto _ : state) {
    Bench bench(47970 + sessions, true);
    const long baseKiB = residentKiB(bench.hostPID());
    const double baseCPU = cpuSeconds(bench.hostPID());
    std::vector<std::unique_ptr<SpawnedProgram>> viewers;
    for (int i = 0; i < sessions; ++i)
      viewers.push_back(bench.viewer({"--size", "1280x720", "--fps", "30", "--desktop", std::to_string(i), "--client",
                                      "Bench " + std::to_string(i), "--seconds", seconds()}));
    // Memory while every session streams.
    std::this_thread::sleep_for(quick ? 1s : 4s);
    const long streamingKiB = residentKiB(bench.hostPID());
    double fps = 0;
    unsigned frames = 0;
    for (auto& v : viewers) {
      v->wait(120s);
      const Report r = parse(v->output());
      if (!r.acked) return state.SkipWithError("the host does not answer the hello with a helloAck yet");
      fps += r.fps / sessions;
      frames += r.received;
    }
    const double cpuPerFrameMs = frames ? (cpuSeconds(bench.hostPID()) - baseCPU) * 1000 / frames : 0;
    const double kibPerSession = double(streamingKiB - baseKiB) / sessions;
    const std::string n = std::to_string(sessions);
    figures["fps " + n] = fps;
    figures["cpu " + n] = cpuPerFrameMs;
    figures["memory " + n] = kibPerSession;
    state.counters["fps_per_session"] = fps;
    state.counters["host_cpu_ms_per_frame"] = cpuPerFrameMs;
    state.counters["host_KiB_per_session"] = kibPerSession;
  }
}
BENCHMARK(BM_Sessions)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StillDesktop(benchmark::State& state) {
  const bool moving = state.range(0) == 1;
  for (auto _ : state) {
    Bench bench(moving ? 47981 : 47980, moving);
    auto viewer = bench.viewer({"--size", "1280x720", "--fps", "30", "--seconds", quick ? "1" : "4"});
    viewer->wait(120s);
    const Report r = parse(viewer->output());
    if (!r.acked) return state.SkipWithError("the host does not answer the hello with a helloAck yet");
    const std::string name = moving ? "moving" : "still";
    figures[name + " frames"] = r.received;
    figures[name + " Mbps"] = r.mbps;
    state.counters["frames"] = r.received;
    state.counters["Mbps"] = r.mbps;
  }
}
BENCHMARK(BM_StillDesktop)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string ratio(const std::string& a, const std::string& b) {
  if (!figures.contains(a) || !figures.contains(b) || figures[b] == 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", figures[a] / figures[b]);
  return text;
}

std::string value(const std::string& key, const char* unit) {
  if (!figures.contains(key)) return "n/a";
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", figures[key], unit);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view flag = "--benchmark_min_time=";
    std::string_view a(argv[i]);
    if (a.substr(0, flag.size()) == flag) quick = std::atof(argv[i] + flag.size()) < 0.1;
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nThe session end to end, vxhost and viewer stand-ins over loopback%s:\n",
              quick ? " (smoke run: one second each)" : "");
  std::printf("  capture to picture, 1080p: median %s, p99 %s; 4K: median %s (%s of 1080p), p99 %s (%s)\n",
              value("1080p median", "ms").c_str(), value("1080p p99", "ms").c_str(), value("4K median", "ms").c_str(),
              ratio("4K median", "1080p median").c_str(), value("4K p99", "ms").c_str(),
              ratio("4K p99", "1080p p99").c_str());
  std::printf("  1080p median against the loopback round trip: %s\n", ratio("1080p median", "1080p round trip").c_str());
  for (const char* n : {"1", "2", "4", "8"}) {
    const std::string k = n;
    std::printf("  %s sessions at 1280x720: %s per session (%s of one), host CPU %s per frame (%s), memory %s per "
                "session (%s)\n",
                n, value("fps " + k, "fps").c_str(), ratio("fps " + k, "fps 1").c_str(), value("cpu " + k, "ms").c_str(),
                ratio("cpu " + k, "cpu 1").c_str(), value("memory " + k, "KiB").c_str(),
                ratio("memory " + k, "memory 1").c_str());
  }
  std::printf("  still desktop: %s frames, %s (moving: %s frames, %s; still/moving %s)\n",
              value("still frames", "").c_str(), value("still Mbps", "Mbps").c_str(), value("moving frames", "").c_str(),
              value("moving Mbps", "Mbps").c_str(), ratio("still Mbps", "moving Mbps").c_str());
  benchmark::Shutdown();
  return 0;
}
