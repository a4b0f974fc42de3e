// One host sending video to 1, 4, 8 and 16 viewers at once over loopback: every host end on
// one queue (as the host keeps its sessions on its main queue), one sender thread per
// viewer keeping three 1 MiB records pending (as each session's encoder does), each viewer
// on a queue of its own. Rounds of every viewer count alternate in each iteration.
//
// Per viewer count: aggregate MiB/s, CPU seconds per GiB, and the slowest viewer's share of
// an even split (1 is perfectly fair); throughputVs1 and cpuPerGiBVs1 compare with the
// single viewer measured in the same run.
#include "TransportBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <thread>

using namespace bench;

namespace {

constexpr size_t kFrame = 1 << 20;
constexpr int kPipeline = 3;
constexpr Nanos kRound = 250ms;
constexpr std::array<int, 4> kCounts = {1, 4, 8, 16};

struct Viewer {
  std::shared_ptr<FramedConnection> connection;
  Progress received;
};

struct Fleet {
  QueueRef hostQueue = DispatchQueue::makeSerial("bench.host", QoS::userInteractive);
  std::unique_ptr<FramedHost> host;
  std::vector<std::unique_ptr<Viewer>> viewers;
  std::vector<std::shared_ptr<FramedConnection>> hostEnds;  // in the viewers' order
  const Bytes frame = frameBytes(kFrame);

  Fleet() {
    Progress helloes;
    host = std::make_unique<FramedHost>(hostQueue, [&](const std::shared_ptr<FramedConnection>& end) {
      end->onMessage = [&helloes](Msg kind, ByteSpan) {
        if (kind == Msg::hello) helloes.add(1, 0);
      };
    });
    for (int i = 0; i < kCounts.back(); ++i) {
      auto v = std::make_unique<Viewer>();
      v->connection = framedViewer(host->port(), DispatchQueue::makeSerial("bench.viewer", QoS::userInteractive));
      Viewer* raw = v.get();
      v->connection->onReady = [raw] {
        raw->received.set(&Progress::ready);
        raw->connection->send(Msg::hello, Bytes{'{', '}'});
      };
      v->connection->onMessage = [raw](Msg, ByteSpan payload) { raw->received.add(1, int64_t(payload.size())); };
      v->connection->start();
      // One at a time, so that the host's ends line up with the viewers.
      helloes.waitUntil([&](Progress& p) { return p.count == i + 1; });
      std::lock_guard lock(host->mutex);
      hostEnds.push_back(host->ends.back());
      viewers.push_back(std::move(v));
    }
  }
  ~Fleet() {
    for (auto& v : viewers) v->connection->close("bench over");
    host.reset();
  }

  struct Result {
    double seconds = 0, cpuSeconds = 0;
    int64_t bytes = 0, slowest = 0;
  };

  Result round(int count) {
    std::vector<int64_t> before;
    for (int i = 0; i < count; ++i) before.push_back(viewers[size_t(i)]->received.now().second);
    std::atomic<bool> stop{false};
    double t0 = c_seconds(CLOCK_MONOTONIC), c0 = c_process_cpu_seconds();
    std::vector<std::thread> senders;
    for (int i = 0; i < count; ++i) {
      senders.emplace_back([&, i] {
        auto& end = hostEnds[size_t(i)];
        auto& progress = viewers[size_t(i)]->received;
        while (!stop) {
          while (end->pendingSends() < kPipeline && !stop) end->send(Msg::video, frame);
          progress.waitBriefly();
        }
      });
    }
    Dispatch::sleepFor(kRound);
    stop = true;
    for (auto& t : senders) t.join();
    Result r;
    r.seconds = c_seconds(CLOCK_MONOTONIC) - t0;
    r.slowest = INT64_MAX;
    for (int i = 0; i < count; ++i) {
      int64_t got = viewers[size_t(i)]->received.now().second - before[size_t(i)];
      r.bytes += got;
      r.slowest = std::min(r.slowest, got);
    }
    r.cpuSeconds = c_process_cpu_seconds() - c0;
    // What is still in flight arrives before the next round.
    for (int i = 0; i < count; ++i) {
      while (hostEnds[size_t(i)]->pendingSends() > 0) viewers[size_t(i)]->received.waitBriefly();
    }
    return r;
  }
};

void BM_ViewersAtOnce(benchmark::State& state) {
  Fleet fleet;
  std::array<Fleet::Result, kCounts.size()> totals{};
  std::array<double, kCounts.size()> slowestShare{};
  std::array<int, kCounts.size()> rounds{};
  int turn = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < kCounts.size(); ++k) {
      size_t c = (k + size_t(turn)) % kCounts.size();
      Fleet::Result r = fleet.round(kCounts[c]);
      totals[c].seconds += r.seconds;
      totals[c].cpuSeconds += r.cpuSeconds;
      totals[c].bytes += r.bytes;
      slowestShare[c] += r.bytes > 0 ? double(r.slowest) * kCounts[c] / double(r.bytes) : 0;
      ++rounds[c];
    }
    ++turn;
  }
  auto mibps = [&](size_t c) { return double(totals[c].bytes) / totals[c].seconds / double(1 << 20); };
  auto cpuPerGiB = [&](size_t c) { return totals[c].cpuSeconds / (double(totals[c].bytes) / double(1 << 30)); };
  for (size_t c = 0; c < kCounts.size(); ++c) {
    std::string n = std::to_string(kCounts[c]);
    state.counters[n + ".MiBps"] = mibps(c);
    state.counters[n + ".CPUsPerGiB"] = cpuPerGiB(c);
    state.counters[n + ".slowestShare"] = slowestShare[c] / rounds[c];
    if (c > 0) {
      state.counters[n + ".throughputVs1"] = mibps(c) / mibps(0);
      state.counters[n + ".cpuPerGiBVs1"] = cpuPerGiB(c) / cpuPerGiB(0);
    }
  }
}
BENCHMARK(BM_ViewersAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
