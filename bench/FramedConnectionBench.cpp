// Video records host to viewer over loopback through the framed connection, against the same
// bytes through a bare TLS stream of the same network layer; and the round trip of an
// 8-byte record that the other end echoes at once.
#include "VXShared/FramedConnection.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace vx;

namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const Bytes kKey(32, 0xA1);
constexpr size_t kFrame = 1 << 20;
constexpr int kWindow = 32;  // sends pending at the sender
// Records per round of the interleaved comparison: short, so that many alternations share
// the machine's load.
constexpr int kShareRound = 32;

// Progress that the bench thread waits on.
struct Progress {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t count = 0;
  int64_t bytes = 0;
  bool ready = false;
  void add(int64_t n, int64_t b) {
    {
      std::lock_guard lock(mutex);
      count += n;
      bytes += b;
    }
    cv.notify_all();
  }
  std::pair<int64_t, int64_t> now() {
    std::lock_guard lock(mutex);
    return {count, bytes};
  }
  // Until the next progress, or a millisecond at most.
  void waitBriefly() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  template <class F>
  void waitUntil(F done) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done(*this); });
  }
};

// A host end and a viewer end over loopback, each on a queue of its own.
struct FramedPair {
  QueueRef hostQueue = DispatchQueue::makeSerial("bench.host", QoS::userInteractive);
  QueueRef viewerQueue = DispatchQueue::makeSerial("bench.viewer", QoS::userInteractive);
  ListenerRef listener;
  std::shared_ptr<FramedConnection> host, viewer;
  Progress atHost, atViewer;
  bool echo = false;

  FramedPair() {
    auto net = PlatformService<NetTransport>::get();
    listener = net->listen(0, vxTLSParameters({{kId, kKey}}));
    Progress listening;
    listener->setStateHandler([&](ListenerState s, std::optional<NetError>) {
      if (s == ListenerState::ready) listening.add(1, 0);
    });
    listener->setNewConnectionHandler([this](ConnectionRef c) {
      host = FramedConnection::make(c, hostQueue, ConnectionSide::host, {{kId, kKey}});
      host->onReady = [this] {
        std::lock_guard lock(atHost.mutex);
        atHost.ready = true;
        atHost.cv.notify_all();
      };
      host->onMessage = [this](Msg, ByteSpan payload) {
        if (echo) host->send(Msg::barDisplay, payload);
        atHost.add(1, int64_t(payload.size()));
      };
      host->start();
    });
    listener->start(hostQueue);
    listening.waitUntil([](Progress& p) { return p.count > 0; });
    viewer = FramedConnection::make(net->connect("127.0.0.1", listener->port(), vxTLSParameters({{kId, kKey}})),
                                    viewerQueue, ConnectionSide::viewer, {{kId, kKey}});
    viewer->onReady = [this] {
      std::lock_guard lock(atViewer.mutex);
      atViewer.ready = true;
      atViewer.cv.notify_all();
    };
    viewer->onMessage = [this](Msg, ByteSpan payload) { atViewer.add(1, int64_t(payload.size())); };
    viewer->start();
    atViewer.waitUntil([](Progress& p) { return p.ready; });
    atHost.waitUntil([](Progress& p) { return p.ready; });
    viewer->send(Msg::hello, Bytes{'{', '}'});
    atHost.waitUntil([](Progress& p) { return p.count == 1; });
  }
  ~FramedPair() {
    viewer->close("bench over");
    host->close("bench over");
    listener->cancel();
    hostQueue->sync([] {});
    viewerQueue->sync([] {});
  }

  // Sends `records` video records, holding back while kWindow are pending as the frame
  // pipeline does, and waits until the viewer has them all.
  void video(const Bytes& frame, int records) {
    int64_t start = atViewer.now().first;
    for (int i = 0; i < records; ++i) {
      while (host->pendingSends() >= kWindow) atViewer.waitBriefly();
      host->send(Msg::video, frame);
    }
    atViewer.waitUntil([&](Progress& p) { return p.count - start == records; });
  }
};

// The same bytes through a bare TLS connection of the same transport.
struct BarePair {
  QueueRef hostQueue = DispatchQueue::makeSerial("bench.host", QoS::userInteractive);
  QueueRef viewerQueue = DispatchQueue::makeSerial("bench.viewer", QoS::userInteractive);
  ListenerRef listener;
  ConnectionRef sender, receiver;
  Progress received, ready;

  BarePair() {
    auto net = PlatformService<NetTransport>::get();
    listener = net->listen(0, vxTLSParameters({{kId, kKey}}));
    Progress listening;
    listener->setStateHandler([&](ListenerState s, std::optional<NetError>) {
      if (s == ListenerState::ready) listening.add(1, 0);
    });
    listener->setNewConnectionHandler([this](ConnectionRef c) {
      sender = c;
      sender->setStateHandler([this](ConnectionState s, std::optional<NetError>) {
        if (s == ConnectionState::ready) ready.add(1, 0);
      });
      sender->start(hostQueue);
    });
    listener->start(hostQueue);
    listening.waitUntil([](Progress& p) { return p.count > 0; });
    receiver = net->connect("127.0.0.1", listener->port(), vxTLSParameters({{kId, kKey}}));
    receiver->setStateHandler([this](ConnectionState s, std::optional<NetError>) {
      if (s == ConnectionState::ready) {
        ready.add(1, 0);
        // As many receives waiting as the framed connection keeps.
        for (int i = 0; i < FramedConnection::kReceivesWaiting; ++i) receiveMore();
      }
    });
    receiver->start(viewerQueue);
    ready.waitUntil([](Progress& p) { return p.count == 2; });
  }
  void receiveMore() {
    receiver->receive(1, FramedConnection::kReceiveChunk, [this](Bytes d, bool complete, std::optional<NetError> e) {
      received.add(0, int64_t(d.size()));
      if (!complete && !e) receiveMore();
    });
  }
  ~BarePair() {
    receiver->cancel();
    sender->cancel();
    listener->cancel();
    hostQueue->sync([] {});
    viewerQueue->sync([] {});
  }

  void video(const Bytes& frame, int records) {
    int64_t start = received.now().second;
    const int64_t size = int64_t(frame.size());
    for (int i = 0; i < records; ++i) {
      completed.waitUntil([&](Progress& p) { return sent - p.count < kWindow; });
      ++sent;
      sender->send(Bytes(frame), [this](std::optional<NetError>) { completed.add(1, 0); });
    }
    received.waitUntil([&](Progress& p) { return p.bytes - start == records * size; });
  }
  int64_t sent = 0;
  Progress completed;
};

Bytes frame() {
  Bytes f(kFrame);
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 131 + (i >> 12));
  return f;
}

// Each on its own, in rounds that fill and drain the pipeline.
template <class Pair>
void BM_Video(benchmark::State& state) {
  constexpr int records = 64;
  Pair pair;
  const Bytes f = frame();
  for (auto _ : state) pair.video(f, records);
  state.SetBytesProcessed(int64_t(state.iterations()) * records * int64_t(kFrame));
}
BENCHMARK(BM_Video<FramedPair>)->Name("BM_VideoFramed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Video<BarePair>)->Name("BM_VideoBareTLS")->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in alternating rounds of the same run, so that the machine's load falls on both
// alike (the order flips each round, so that neither always runs second); "framedShare" is
// framed throughput over bare in all rounds together, "medianShare" the median of the rounds.
void BM_VideoFramedShareOfBare(benchmark::State& state) {
  FramedPair framed;
  BarePair bare;
  const Bytes f = frame();
  double framedSeconds = 0, bareSeconds = 0;
  std::vector<double> shares;
  bool framedFirst = true;
  auto timed = [&](auto& pair) {
    auto t0 = std::chrono::steady_clock::now();
    pair.video(f, kShareRound);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    double fs, bs;
    if (framedFirst) {
      fs = timed(framed);
      bs = timed(bare);
    } else {
      bs = timed(bare);
      fs = timed(framed);
    }
    framedFirst = !framedFirst;
    framedSeconds += fs;
    bareSeconds += bs;
    shares.push_back(bs / fs);
  }
  const double bytes = double(state.iterations()) * kShareRound * double(kFrame);
  state.counters["framedMiBps"] = bytes / framedSeconds / double(1 << 20);
  state.counters["bareMiBps"] = bytes / bareSeconds / double(1 << 20);
  state.counters["framedShare"] = bareSeconds / framedSeconds;
  std::sort(shares.begin(), shares.end());
  state.counters["medianShare"] = shares[shares.size() / 2];
}
BENCHMARK(BM_VideoFramedShareOfBare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4);

void BM_EchoRoundTrip8Bytes(benchmark::State& state) {
  FramedPair pair;
  pair.echo = true;
  const Bytes ping(8, 0x5A);
  std::vector<double> micros;
  for (auto _ : state) {
    int64_t before = pair.atViewer.now().first;
    auto t0 = std::chrono::steady_clock::now();
    pair.viewer->send(Msg::ping, ping);
    pair.atViewer.waitUntil([&](Progress& p) { return p.count > before; });
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["medianUs"] = micros[micros.size() / 2];
    state.counters["p99Us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_EchoRoundTrip8Bytes)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
