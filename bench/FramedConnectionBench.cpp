// The framed connection over loopback against what it is built on, each in the same run:
// - throughput of 1 MiB video records host to viewer against the same bytes through a bare
//   TLS stream of the same network layer (framedShare, higher is better);
// - CPU per GiB of that stream against the bare stream's plus what the record cipher alone
//   costs to seal and open the same bytes (costVsBarePlusCipher, at most 1.05);
// - the round trip of an 8-byte record that the other end echoes at once, against a
//   blocking OpenSSL TLS-PSK echo in plain C (medianVsC and p99VsC, at most 2), with raw
//   TCP beside it for scale.
// Configurations alternate in short rounds, so that the machine's load falls on all alike.
#include "TransportBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <thread>

using namespace bench;

namespace {

// Two benchmarks push the same work through rival transports built once and reused for every
// iteration. Each rival offers one blocking call, video for bulk or round for echoes, which
// returns only when its last record or echo has come in, so no rival's work spills into the next
// one's turn. The asynchronous rivals work on serial queues and report to the benchmark thread
// through Progress counters that are never reset; a call notes the counter first and waits for it
// to move. Totals build up across iterations, and the ratios are taken from them after the loop.
constexpr size_t kFrame = 1 << 20;
constexpr int kPipeline = 3;       // pending sends, as the frame pipeline keeps them
constexpr int kRoundRecords = 48;  // records per round

// The same bytes through a bare TLS connection of the same transport.
struct BarePair {
  QueueRef hostQueue = DispatchQueue::makeSerial("bench.host", QoS::userInteractive);
  QueueRef viewerQueue = DispatchQueue::makeSerial("bench.viewer", QoS::userInteractive);
  ListenerRef listener;
  ConnectionRef sender, receiver;
  Progress received, ready, completed;
  // Sends since construction, touched only by the thread calling video. Against the running count
  // in completed it gives the pending sends, across calls too.
  int64_t sent = 0;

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
    // Port 0 leaves the choice of port to the system, so port() is read only once the listener is
    // ready.
    listening.waitUntil([](Progress& p) { return p.count > 0; });
    receiver = net->connect("127.0.0.1", listener->port(), vxTLSParameters({{kId, kKey}}));
    receiver->setStateHandler([this](ConnectionState s, std::optional<NetError>) {
      if (s == ConnectionState::ready) {
        ready.add(1, 0);
        // Reading starts once the connection is ready; from then on each completion asks for the
        // next chunk.
        receiveMore();
      }
    });
    receiver->start(viewerQueue);
    // One count from each end. The host's handler assigns sender before that end can become ready,
    // so video may use it after this wait.
    ready.waitUntil([](Progress& p) { return p.count == 2; });
  }
  // Keeps one receive outstanding. Chunks need not line up with records, so progress is counted in
  // bytes, and the chain ends at the end of the stream or on an error.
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
    // An empty sync on a serial queue returns after the blocks queued before it, so handlers
    // already waiting there run while the members they use still exist.
    hostQueue->sync([] {});
    viewerQueue->sync([] {});
  }

  void video(const Bytes& frame, int records) {
    // Exact as a baseline because the previous call waited for all its bytes.
    int64_t start = received.now().second;
    const int64_t size = int64_t(frame.size());
    for (int i = 0; i < records; ++i) {
      // With three sent and none completed, 3 - 0 < 3 fails and the loop waits; one completion
      // makes it 2 and lets the fourth record go.
      completed.waitUntil([&](Progress& p) { return sent - p.count < kPipeline; });
      ++sent;
      sender->send(Bytes(frame), [this](std::optional<NetError>) { completed.add(1, 0); });
    }
    // Completed sends do not show that the viewer has the data, so the round ends on bytes
    // received: 48 records of 1 MiB are 50,331,648 bytes.
    received.waitUntil([&](Progress& p) { return p.bytes - start == records * size; });
  }
};

struct FramedVideo {
  FramedPair pair;
  void video(const Bytes& frame, int records) {
    int64_t start = pair.atViewer.now().first;
    for (int i = 0; i < records; ++i) {
      while (pair.host->pendingSends() >= kPipeline) pair.atViewer.waitBriefly();
      pair.host->send(Msg::video, frame);
    }
    // Equality relies on the viewer counting nothing but these records during the call.
    pair.atViewer.waitUntil([&](Progress& p) { return p.count - start == records; });
  }
};

// What framing adds on its own: sealing and opening the same records, on one thread.
struct CipherOnly {
  // The two ciphers take the same keys in opposite order, so what one seals the other can open.
  std::shared_ptr<RecordCipher> sender = RecordCipher::make(Bytes(32, 1), Bytes(32, 2));
  std::shared_ptr<RecordCipher> receiver = RecordCipher::make(Bytes(32, 2), Bytes(32, 1));
  // Room for the kind byte, the frame and the cipher's overhead. It is allocated once, which keeps
  // allocation out of the measured loop.
  Bytes record = Bytes(kFrame + 1 + RecordCipher::overhead);
  void video(const Bytes& frame, int records) {
    const uint8_t kind = rawValue(Msg::video);
    for (int i = 0; i < records; ++i) {
      const ByteSpan parts[] = {ByteSpan(&kind, 1), frame};
      sender->sealInto(parts, record);
      // Opens in place: the output covers the front of the sealed record, shorter by the overhead,
      // which leaves 1,048,577 bytes. The next seal overwrites the buffer, so each record is
      // opened first.
      receiver->openInto(record, std::span(record.data(), record.size() - RecordCipher::overhead));
    }
  }
};

// Sums wall and CPU time over many runs. The CPU figure is for the whole process, so it takes in
// both ends and their queues, and fn must not return before its work is done.
struct Measured {
  double seconds = 0, cpuSeconds = 0;
  template <class F>
  void run(F&& fn) {
    double t0 = c_seconds(CLOCK_MONOTONIC), c0 = c_process_cpu_seconds();
    fn();
    seconds += c_seconds(CLOCK_MONOTONIC) - t0;
    cpuSeconds += c_process_cpu_seconds() - c0;
  }
};

void BM_VideoFramedAgainstBareTLS(benchmark::State& state) {
  FramedVideo framed;
  BarePair bare;
  CipherOnly cipher;
  const Bytes f = frameBytes(kFrame);
  Measured framedRun, bareRun, cipherRun;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      // Shifts the order by one each iteration: with turn 1 it is bare, cipher, framed.
      switch ((k + turn) % 3) {
        case 0: framedRun.run([&] { framed.video(f, kRoundRecords); }); break;
        case 1: bareRun.run([&] { bare.video(f, kRoundRecords); }); break;
        case 2: cipherRun.run([&] { cipher.video(f, kRoundRecords); }); break;
      }
    }
    ++turn;
  }
  // Data moved by each rival, not by all three together: 48 MiB, or 0.046875 GiB, per iteration.
  const double gib = double(state.iterations()) * kRoundRecords * double(kFrame) / double(1 << 30);
  state.counters["framedMiBps"] = gib * 1024 / framedRun.seconds;
  state.counters["bareMiBps"] = gib * 1024 / bareRun.seconds;
  // Both moved the same bytes, so the inverse ratio of times is the ratio of speeds: 0.9 s bare
  // against 1.0 s framed gives 0.9.
  state.counters["framedShare"] = bareRun.seconds / framedRun.seconds;
  state.counters["framedCPUsPerGiB"] = framedRun.cpuSeconds / gib;
  state.counters["bareCPUsPerGiB"] = bareRun.cpuSeconds / gib;
  state.counters["cipherCPUsPerGiB"] = cipherRun.cpuSeconds / gib;
  // With 2.1 CPU seconds framed, 1.5 bare and 0.5 for the cipher, this is 2.1 / 2.0 = 1.05.
  state.counters["costVsBarePlusCipher"] = framedRun.cpuSeconds / (bareRun.cpuSeconds + cipherRun.cpuSeconds);
  state.counters["costVsBare"] = framedRun.cpuSeconds / bareRun.cpuSeconds;
}
// Much of the work runs on other threads, so wall time, not the benchmark thread's CPU time, must
// decide the number of iterations.
BENCHMARK(BM_VideoFramedAgainstBareTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Echo ----------------------------------------------------------------------------------

constexpr int kEchoesPerRound = 200;

// The viewer sends the next ping from the handler of the last echo, and times each.
struct FramedEcho {
  FramedPair pair;
  // This pointer, left and sentAt belong to the viewer's queue: round sets them there and the
  // handler uses them there, without a lock.
  Samples* samples = nullptr;
  int left = 0;
  double sentAt = 0;
  const Bytes ping = Bytes(8, 0x5A);
  FramedEcho() {
    pair.hostHandler = [this](Msg kind, ByteSpan payload) {
      // The echo goes back under another kind than the ping; the viewer's handler ignores the kind
      // and takes any record as the echo.
      if (kind == Msg::ping) pair.host->send(Msg::barDisplay, payload);
    };
    pair.viewerHandler = [this](Msg, ByteSpan) {
      samples->add(c_now_us() - sentAt);
      // With left at 200, the first 199 echoes each send another ping and the last one signals
      // done.
      if (--left > 0) {
        sentAt = c_now_us();
        pair.viewer->send(Msg::ping, ping);
      } else {
        done.add(1, 0);
      }
    };
  }
  Progress done;
  void round(Samples& s) {
    int64_t before = done.now().first;
    // Starting on the viewer's queue keeps the first echo from being handled before the block has
    // finished setting up the round.
    pair.viewerQueue->sync([&] {
      samples = &s;
      left = kEchoesPerRound;
      sentAt = c_now_us();
      pair.viewer->send(Msg::ping, ping);
    });
    // The last sample is added before done is raised, so the caller's Samples is no longer written
    // once this returns.
    done.waitUntil([&](Progress& p) { return p.count > before; });
  }
};

// The network layer's TLS without framing: 8 bytes each way.
struct BareEcho {
  QueueRef hostQueue = DispatchQueue::makeSerial("bench.host", QoS::userInteractive);
  QueueRef viewerQueue = DispatchQueue::makeSerial("bench.viewer", QoS::userInteractive);
  ListenerRef listener;
  ConnectionRef server, client;
  Progress ready, done;
  Samples* samples = nullptr;
  int left = 0;
  double sentAt = 0;

  BareEcho() {
    auto net = PlatformService<NetTransport>::get();
    listener = net->listen(0, vxTLSParameters({{kId, kKey}}));
    Progress listening;
    listener->setStateHandler([&](ListenerState s, std::optional<NetError>) {
      if (s == ListenerState::ready) listening.add(1, 0);
    });
    listener->setNewConnectionHandler([this](ConnectionRef c) {
      server = c;
      server->setStateHandler([this](ConnectionState s, std::optional<NetError>) {
        if (s == ConnectionState::ready) {
          ready.add(1, 0);
          serve();
        }
      });
      server->start(hostQueue);
    });
    listener->start(hostQueue);
    listening.waitUntil([](Progress& p) { return p.count > 0; });
    client = net->connect("127.0.0.1", listener->port(), vxTLSParameters({{kId, kKey}}));
    client->setStateHandler([this](ConnectionState s, std::optional<NetError>) {
      if (s == ConnectionState::ready) ready.add(1, 0);
    });
    client->start(viewerQueue);
    ready.waitUntil([](Progress& p) { return p.count == 2; });
  }
  ~BareEcho() {
    client->cancel();
    server->cancel();
    listener->cancel();
    hostQueue->sync([] {});
    viewerQueue->sync([] {});
  }
  void serve() {
    // Minimum and maximum are both 8, which cuts the byte stream into whole messages, as it has no
    // record boundaries of its own.
    server->receive(8, 8, [this](Bytes d, bool complete, std::optional<NetError> e) {
      if (complete || e) return;
      server->send(std::move(d), {});
      serve();
    });
  }
  // Must run on the viewer's queue, which owns samples, left and sentAt. Asking for the echo after
  // sending loses nothing, since the stream holds the bytes until they are read.
  void ping() {
    sentAt = c_now_us();
    client->send(Bytes(8, 0x5A), {});
    client->receive(8, 8, [this](Bytes, bool complete, std::optional<NetError> e) {
      if (complete || e) return;
      samples->add(c_now_us() - sentAt);
      if (--left > 0) {
        ping();
      } else {
        done.add(1, 0);
      }
    });
  }
  void round(Samples& s) {
    int64_t before = done.now().first;
    viewerQueue->sync([&] {
      samples = &s;
      left = kEchoesPerRound;
      ping();
    });
    done.waitUntil([&](Progress& p) { return p.count > before; });
  }
};

// Plain C: a blocking OpenSSL TLS-PSK echo, one thread for each end.
struct CEcho {
  SSL_CTX* serverContext = c_psk_context(1);
  SSL_CTX* clientContext = c_psk_context(0);
  int listener = -1, clientFd = -1, serverFd = -1;
  SSL* client = nullptr;
  std::thread serverThread;
  // Set before the constructor's body starts the server thread, which reads it.
  bool tls;

  explicit CEcho(bool withTLS) : tls(withTLS) {
    uint16_t port = 0;
    listener = c_listen(&port);
    serverThread = std::thread([this] {
      serverFd = c_accept(listener);
      // The blocking handshake needs both ends at work at once, so this end runs on its own thread
      // while the constructor connects.
      SSL* ssl = tls ? c_tls_accept(serverContext, serverFd) : NULL;
      char buffer[8];
      for (;;) {
        // A nonzero result means the stream ended or failed, and is the thread's only way out of
        // the loop.
        if (tls ? c_tls_read_all(ssl, buffer, 8) : c_tcp_read_all(serverFd, buffer, 8)) break;
        if (tls ? c_tls_write_all(ssl, buffer, 8) : c_tcp_write_all(serverFd, buffer, 8)) break;
      }
      if (ssl) SSL_free(ssl);
    });
    // The socket is already listening, so connecting works even if the server thread has not
    // reached accept.
    clientFd = c_connect(port);
    if (tls) client = c_tls_connect(clientContext, clientFd);
  }
  ~CEcho() {
    // Wakes the server thread from its blocking read so that join can return. Its descriptor is
    // closed only after that, since the thread uses it until it ends.
    shutdown(clientFd, SHUT_RDWR);
    serverThread.join();
    if (client) SSL_free(client);
    close(clientFd);
    close(serverFd);
    close(listener);
    SSL_CTX_free(serverContext);
    SSL_CTX_free(clientContext);
  }
  // Runs on the calling thread with one message under way at a time, so each sample covers a write
  // and the wait for its echo.
  void round(Samples& s) {
    char buffer[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    for (int i = 0; i < kEchoesPerRound; ++i) {
      double t0 = c_now_us();
      if (tls) {
        c_tls_write_all(client, buffer, 8);
        c_tls_read_all(client, buffer, 8);
      } else {
        c_tcp_write_all(clientFd, buffer, 8);
        c_tcp_read_all(clientFd, buffer, 8);
      }
      s.add(c_now_us() - t0);
    }
  }
};

void BM_EchoRoundTrip8Bytes(benchmark::State& state) {
  FramedEcho framed;
  BareEcho bare;
  // The same blocking loop with and without TLS, so the gap between the two shows what TLS adds.
  CEcho c(true), tcp(false);
  Samples framedTimes, bareTimes, cTimes, tcpTimes;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      // Four rivals turn as above: with turn 3 the order is tcp, framed, bare, c.
      switch ((k + turn) % 4) {
        case 0: framed.round(framedTimes); break;
        case 1: bare.round(bareTimes); break;
        case 2: c.round(cTimes); break;
        case 3: tcp.round(tcpTimes); break;
      }
    }
    ++turn;
  }
  state.counters["framed.medianUs"] = framedTimes.median();
  state.counters["framed.p99Us"] = framedTimes.p99();
  state.counters["bareTLS.medianUs"] = bareTimes.median();
  state.counters["bareTLS.p99Us"] = bareTimes.p99();
  state.counters["cTLS.medianUs"] = cTimes.median();
  state.counters["cTLS.p99Us"] = cTimes.p99();
  state.counters["tcp.medianUs"] = tcpTimes.median();
  state.counters["tcp.p99Us"] = tcpTimes.p99();
  // Taken over the samples of all iterations pooled, 200 per round, rather than averaged from
  // per-round medians.
  state.counters["medianVsC"] = framedTimes.median() / cTimes.median();
  state.counters["p99VsC"] = framedTimes.p99() / cTimes.p99();
}
BENCHMARK(BM_EchoRoundTrip8Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
