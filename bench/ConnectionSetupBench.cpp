// Whole connection set-ups over loopback: TCP, TLS-PSK, the session handshake, the viewer's
// hello and the host's answer, and the close; against a loop in plain C of TCP and TLS-PSK
// with one shared context on each end and 8 bytes each way, in the same run. Both one at a
// time and 16 at once. The figure: framedShareOfC = framed set-ups per second / C's (at
// least 0.5).
#include "TransportBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <thread>

using namespace bench;

namespace {

constexpr int kPerRound = 64;

// The host answers every hello; each viewer closes once it has the answer, and the next
// starts from there, as each client thread of the C loop goes on with its next connection
// once it has closed its last. A round ends when every host end has seen its close too.
struct FramedSetups {
  QueueRef hostQueue = DispatchQueue::makeSerial("bench.host", QoS::userInteractive);
  Progress closedAtHost;
  std::unique_ptr<FramedHost> host;

  FramedSetups() {
    host = std::make_unique<FramedHost>(hostQueue, [this](const std::shared_ptr<FramedConnection>& end) {
      std::weak_ptr<FramedConnection> weak = end;
      end->onMessage = [weak](Msg kind, ByteSpan) {
        if (auto e = weak.lock(); e && kind == Msg::hello) e->send(Msg::helloAck, Bytes{'{', '}'});
      };
      end->onClosed = [this, weak](const std::string&) {
        {
          std::lock_guard lock(host->mutex);
          auto& ends = host->ends;
          ends.erase(std::remove_if(ends.begin(), ends.end(), [&](auto& e) { return e == weak.lock(); }), ends.end());
        }
        closedAtHost.add(1, 0);
      };
    });
  }

  // `parallel` set-ups in flight until `count` have completed.
  void run(int count, int parallel) {
    struct Round {
      int count;
      uint16_t port;
      std::atomic<int> started{0};
      // The waiting thread wakes once, at the last answer: a wake per set-up would put a
      // cost on the framed side that the C loop does not pay.
      std::atomic<int> answered{0};
      Progress allAnswered;
      std::mutex mutex;
      std::vector<std::shared_ptr<FramedConnection>> live;
    };
    auto round = std::make_shared<Round>();
    round->count = count;
    round->port = host->port();
    const int64_t closedBefore = closedAtHost.now().first;
    // Each viewer that has its answer closes and makes room for the next.
    std::shared_ptr<std::function<void()>> startOne = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> next = startOne;
    *startOne = [round, next] {
      if (round->started.fetch_add(1) >= round->count) return;
      auto viewer = framedViewer(round->port, DispatchQueue::makeSerial("bench.viewer", QoS::userInteractive));
      std::weak_ptr<FramedConnection> weak = viewer;
      viewer->onReady = [weak] {
        if (auto v = weak.lock()) v->send(Msg::hello, Bytes{'{', '}'});
      };
      viewer->onMessage = [weak, round, next](Msg kind, ByteSpan) {
        if (kind != Msg::helloAck) return;
        if (auto v = weak.lock()) v->close("done");
        if (round->answered.fetch_add(1) + 1 == round->count) round->allAnswered.set(&Progress::ready);
        if (auto again = next.lock()) (*again)();
      };
      // Closed is done with: its handlers hold the round, so the round lets go of it, as the
      // C loop frees each connection as it goes.
      viewer->onClosed = [weak, round](const std::string&) {
        auto v = weak.lock();
        std::lock_guard lock(round->mutex);
        auto& live = round->live;
        live.erase(std::remove(live.begin(), live.end(), v), live.end());
      };
      {
        std::lock_guard lock(round->mutex);
        round->live.push_back(viewer);
      }
      viewer->start();
    };
    for (int i = 0; i < parallel; ++i) (*startOne)();
    round->allAnswered.waitUntil([](Progress& p) { return p.ready; });
    closedAtHost.waitUntil([&](Progress& p) { return p.count - closedBefore >= count; });
    startOne.reset();
    std::lock_guard lock(round->mutex);
    round->live.clear();
  }
};

// Plain C: one server thread per connection in flight, one shared context on each side.
struct CSetups {
  SSL_CTX* serverContext = c_psk_context(1);
  SSL_CTX* clientContext = c_psk_context(0);
  int listener = -1;
  uint16_t port = 0;
  std::vector<std::thread> servers;
  std::atomic<bool> stop{false};

  explicit CSetups(int parallel) {
    listener = c_listen(&port);
    for (int i = 0; i < parallel; ++i) {
      servers.emplace_back([this] {
        for (;;) {
          int fd = c_accept(listener);
          if (fd < 0 || stop) {
            if (fd >= 0) close(fd);
            return;
          }
          SSL* ssl = c_tls_accept(serverContext, fd);
          char buffer[8];
          if (ssl && c_tls_read_all(ssl, buffer, 8) == 0) c_tls_write_all(ssl, buffer, 8);
          if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
          }
          close(fd);
        }
      });
    }
  }
  ~CSetups() {
    stop = true;
    for (size_t i = 0; i < servers.size(); ++i) close(c_connect(port));
    for (auto& t : servers) t.join();
    close(listener);
    SSL_CTX_free(serverContext);
    SSL_CTX_free(clientContext);
  }
  void run(int count, int parallel) {
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < parallel; ++i) {
      clients.emplace_back([&] {
        while (next.fetch_add(1) < count) {
          int fd = c_connect(port);
          SSL* ssl = c_tls_connect(clientContext, fd);
          char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
          if (ssl && c_tls_write_all(ssl, buffer, 8) == 0) c_tls_read_all(ssl, buffer, 8);
          if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
          }
          close(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
  }
};

void BM_ConnectionSetUp(benchmark::State& state) {
  const int parallel = int(state.range(0));
  FramedSetups framed;
  CSetups c(parallel);
  double framedSeconds = 0, cSeconds = 0;
  bool framedFirst = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      double t0 = c_seconds(CLOCK_MONOTONIC);
      bool isFramed = (k == 0) == framedFirst;
      if (isFramed) {
        framed.run(kPerRound, parallel);
        framedSeconds += c_seconds(CLOCK_MONOTONIC) - t0;
      } else {
        c.run(kPerRound, parallel);
        cSeconds += c_seconds(CLOCK_MONOTONIC) - t0;
      }
    }
    framedFirst = !framedFirst;
  }
  const double n = double(state.iterations()) * kPerRound;
  state.counters["framedPerSecond"] = n / framedSeconds;
  state.counters["cPerSecond"] = n / cSeconds;
  state.counters["framedShareOfC"] = cSeconds / framedSeconds;
}
BENCHMARK(BM_ConnectionSetUp)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
