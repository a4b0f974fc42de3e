// Whether queue priorities take effect: the delay from async() to the start of an item on a
// user-interactive serial queue, idle, while every core is kept busy by work on the global
// utility queue, and while the same work runs on the global user-interactive queue. The
// figures: utilityLoadVsIdle (how much low-priority work still delays interactive work) and
// utilityLoadVsInteractiveLoad (below 1 when the priorities take effect).
//
// And a synchronous hop onto a serial queue against a plain mutex hand-over in the same run.
#include "Foundation/Dispatch/Dispatch.hpp"
#include "support/BenchReport.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace vx;

namespace {

double nowUs() { return double(Dispatch::nowNs()) / 1000.0; }

using bench::percentile;

// Items that keep the cores busy, each spinning for a while and posting itself again.
struct Load {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  void start(const QueueRef& queue, int items) {
    for (int i = 0; i < items; ++i) post(queue);
  }
  void post(QueueRef queue) {
    ++running;
    queue->async([this, queue] {
      uint64_t until = Dispatch::nowNs() + 2'000'000;
      while (Dispatch::nowNs() < until) {
      }
      if (!stop) post(queue);
      --running;
    });
  }
  ~Load() {
    stop = true;
    while (running > 0) Dispatch::sleepFor(1ms);
  }
};

// One hop every half millisecond, timed from async() to the start of the item.
std::vector<double> hops(const QueueRef& target, int count) {
  std::vector<double> delays;
  std::mutex mutex;
  std::condition_variable ran;
  for (int i = 0; i < count; ++i) {
    double t0 = nowUs();
    bool done = false;
    target->async([&] {
      std::lock_guard lock(mutex);
      delays.push_back(nowUs() - t0);
      done = true;
      ran.notify_all();
    });
    std::unique_lock lock(mutex);
    ran.wait(lock, [&] { return done; });
    lock.unlock();
    Dispatch::sleepFor(500us);
  }
  return delays;
}

void BM_InteractiveHopUnderLoad(benchmark::State& state) {
  const int cores = int(std::max(2u, std::thread::hardware_concurrency()));
  auto target = DispatchQueue::makeSerial("bench.interactive", QoS::userInteractive);
  std::vector<double> idle, underUtility, underInteractive;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      int c = (k + turn) % 3;
      if (c == 0) {
        auto d = hops(target, 100);
        idle.insert(idle.end(), d.begin(), d.end());
      } else {
        Load load;
        load.start(DispatchQueue::global(c == 1 ? QoS::utility : QoS::userInteractive), cores);
        Dispatch::sleepFor(10ms);
        auto d = hops(target, 100);
        (c == 1 ? underUtility : underInteractive).insert((c == 1 ? underUtility : underInteractive).end(), d.begin(),
                                                          d.end());
      }
    }
    ++turn;
  }
  state.counters["idle.medianUs"] = percentile(idle, 0.5);
  state.counters["idle.p99Us"] = percentile(idle, 0.99);
  state.counters["utilityLoad.medianUs"] = percentile(underUtility, 0.5);
  state.counters["utilityLoad.p99Us"] = percentile(underUtility, 0.99);
  state.counters["interactiveLoad.medianUs"] = percentile(underInteractive, 0.5);
  state.counters["interactiveLoad.p99Us"] = percentile(underInteractive, 0.99);
  state.counters["utilityLoadVsIdle.p99"] = percentile(underUtility, 0.99) / percentile(idle, 0.99);
  state.counters["utilityLoadVsInteractiveLoad.p99"] =
      percentile(underUtility, 0.99) / percentile(underInteractive, 0.99);
  state.counters["utilityLoadVsInteractiveLoad.median"] =
      percentile(underUtility, 0.5) / percentile(underInteractive, 0.5);
}
BENCHMARK(BM_InteractiveHopUnderLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sync hop onto an idle serial queue, against handing the same call to another thread
// through a mutex and a condition variable.
void BM_SyncHop(benchmark::State& state) {
  auto target = DispatchQueue::makeSerial("bench.sync", QoS::userInteractive);
  std::mutex mutex;
  std::condition_variable cv;
  bool request = false, reply = false, stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return request || stop; });
      if (stop) return;
      request = false;
      reply = true;
      cv.notify_all();
    }
  });
  double syncSeconds = 0, handSeconds = 0;
  int sink = 0;
  for (auto _ : state) {
    double t0 = nowUs();
    for (int i = 0; i < 100; ++i) target->sync([&] { ++sink; });
    double t1 = nowUs();
    for (int i = 0; i < 100; ++i) {
      std::unique_lock lock(mutex);
      request = true;
      cv.notify_all();
      cv.wait(lock, [&] { return reply; });
      reply = false;
    }
    double t2 = nowUs();
    syncSeconds += t1 - t0;
    handSeconds += t2 - t1;
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_all();
  }
  worker.join();
  benchmark::DoNotOptimize(sink);
  state.counters["syncUs"] = syncSeconds / (double(state.iterations()) * 100);
  state.counters["handOverUs"] = handSeconds / (double(state.iterations()) * 100);
  state.counters["syncVsHandOver"] = syncSeconds / handSeconds;
}
BENCHMARK(BM_SyncHop)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
