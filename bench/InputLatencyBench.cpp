// A viewer's input while the host streams video the other way: the one-way latency of a
// small viewer-to-host record, idle, under 60 frames a second of 1 MiB records, and with the
// sender keeping three records pending (the frame pipeline's limit); beside raw loopback TCP
// (plain C, blocking threads) carrying 16-byte messages under the same loads (three frames
// written and not yet read standing for three pending). Every
// configuration runs in short rounds, in an order that turns each iteration, so that the
// machine's load falls on all alike.
//
// The figures: medianVsIdle = framed median under load / idle framed median (at most 1.5),
// p99VsTCP = framed p99 under load / raw TCP p99 under the same load (at most 2).
//
// The host's small replies the other way, behind its own video: the one-way latency of a
// 16-byte pong, idle, under 60 fps and with three video records pending, against the idle
// pong (medianVsIdle, p99VsIdle); the video records the viewer took in while a pong was
// under way (recordsAheadP99, recordsAheadMax); and the latency over idle in units of a
// lone video record's one-way time (timeAheadMedian, timeAheadP99). The framed connection
// lets a reply overtake every pending video record but the one on its way; what the
// sockets and the viewer's read-ahead already hold is ahead of it all the same.
#include "TransportBenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <thread>

using namespace bench;

namespace {

constexpr size_t kFrame = 1 << 20;
constexpr Nanos kFramePeriod = Nanos(16'666'667);
constexpr Nanos kInputPeriod = 1ms;
constexpr int kInputsPerRound = 200;
constexpr int kPipeline = 3;

enum class Load { idle, paced, pipelined };
const char* const kLoadNames[] = {"idle", "60fps", "3pending"};

// The sending times of the inputs of a round, by sequence number, and what arrived.
struct Round {
  std::mutex mutex;
  std::vector<double> sentAt = std::vector<double>(kInputsPerRound, 0);
  Samples latency;
  void sent(int seq) {
    std::lock_guard lock(mutex);
    sentAt[size_t(seq)] = c_now_us();
  }
  void arrived(int seq) {
    double now = c_now_us();
    std::lock_guard lock(mutex);
    if (seq >= 0 && seq < kInputsPerRound) latency.add(now - sentAt[size_t(seq)]);
  }
};

// ---- Framed ------------------------------------------------------------------------------

// The host's video as the frame pipeline sends it, until stop: paced at 60 fps below the
// pipeline's limit, or keeping the limit pending.
std::thread videoLoad(FramedPair& pair, Load load, const Bytes& frame, std::atomic<bool>& stop) {
  if (load == Load::paced) {
    return std::thread([&] {
      uint64_t next = Dispatch::nowNs();
      while (!stop) {
        if (pair.host->pendingSends() < kPipeline) pair.host->send(Msg::video, frame);
        next += uint64_t(kFramePeriod.count());
        uint64_t now = Dispatch::nowNs();
        if (next > now) Dispatch::sleepFor(Nanos(next - now));
      }
    });
  }
  if (load == Load::pipelined) {
    return std::thread([&] {
      while (!stop) {
        while (pair.host->pendingSends() < kPipeline) pair.host->send(Msg::video, frame);
        pair.atViewer.waitBriefly();
      }
    });
  }
  return std::thread();
}

struct FramedInput {
  FramedPair pair;
  std::atomic<Round*> round{nullptr};
  const Bytes frame = frameBytes(kFrame);

  FramedInput() {
    pair.hostHandler = [this](Msg kind, ByteSpan payload) {
      if (Round* r = round; kind == Msg::input && r) r->arrived(int(payload[0]) | int(payload[1]) << 8);
    };
  }

  void run(Load load, Round& r) {
    round = &r;
    std::atomic<bool> stop{false};
    std::thread video = videoLoad(pair, load, frame, stop);
    Dispatch::sleepFor(20ms);  // the load settles
    Bytes input(13, 0);
    for (int i = 0; i < kInputsPerRound; ++i) {
      input[0] = uint8_t(i);
      input[1] = uint8_t(i >> 8);
      r.sent(i);
      pair.viewer->send(Msg::input, input);
      Dispatch::sleepFor(kInputPeriod);
    }
    stop = true;
    if (video.joinable()) video.join();
    pair.atHost.waitUntil([&](Progress&) {
      std::lock_guard lock(r.mutex);
      return r.latency.values.size() == size_t(kInputsPerRound);
    });
    while (pair.host->pendingSends() > 0) pair.atViewer.waitBriefly();
    round = nullptr;
  }
};

// ---- Raw TCP in plain C --------------------------------------------------------------------

struct TcpInput {
  int host = -1, viewer = -1;
  std::atomic<Round*> round{nullptr};
  std::atomic<int64_t> written{0}, read{0};
  std::mutex drained;
  std::condition_variable progress;
  std::thread videoReader, inputReader;

  TcpInput() {
    uint16_t port = 0;
    int listener = c_listen(&port);
    viewer = c_connect(port);
    host = c_accept(listener);
    close(listener);
    videoReader = std::thread([this] {
      std::vector<char> buffer(kFrame);
      for (;;) {
        ssize_t n = recv(viewer, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        read += n;
        std::lock_guard lock(drained);
        progress.notify_all();
      }
    });
    inputReader = std::thread([this] {
      unsigned char message[16];
      while (c_tcp_read_all(host, message, sizeof message) == 0) {
        if (Round* r = round) r->arrived(int(message[0]) | int(message[1]) << 8);
      }
    });
  }
  ~TcpInput() {
    shutdown(host, SHUT_RDWR);
    shutdown(viewer, SHUT_RDWR);
    videoReader.join();
    inputReader.join();
    close(host);
    close(viewer);
  }

  void run(Load load, Round& r) {
    round = &r;
    std::atomic<bool> stop{false};
    std::vector<char> frame(kFrame, 0x5A);
    std::thread video;
    if (load != Load::idle) {
      video = std::thread([&] {
        uint64_t next = Dispatch::nowNs();
        while (!stop) {
          if (load == Load::pipelined) {
            // At most three frames written and not yet read, as the framed sender keeps three.
            std::unique_lock lock(drained);
            progress.wait_for(lock, 10ms, [&] { return written - read < int64_t(kPipeline - 1) * int64_t(kFrame) || stop; });
          }
          if (c_tcp_write_all(host, frame.data(), frame.size()) != 0) return;
          written += int64_t(frame.size());
          if (load == Load::paced) {
            next += uint64_t(kFramePeriod.count());
            uint64_t now = Dispatch::nowNs();
            if (next > now) Dispatch::sleepFor(Nanos(next - now));
          }
        }
      });
    }
    Dispatch::sleepFor(20ms);
    unsigned char message[16] = {0};
    for (int i = 0; i < kInputsPerRound; ++i) {
      message[0] = uint8_t(i);
      message[1] = uint8_t(i >> 8);
      r.sent(i);
      c_tcp_write_all(viewer, message, sizeof message);
      Dispatch::sleepFor(kInputPeriod);
    }
    stop = true;
    if (video.joinable()) video.join();
    for (;;) {
      {
        std::lock_guard lock(r.mutex);
        if (r.latency.values.size() == size_t(kInputsPerRound) && read == written) break;
      }
      Dispatch::sleepFor(1ms);
    }
    round = nullptr;
  }
};

void BM_InputUnderVideo(benchmark::State& state) {
  FramedInput framed;
  TcpInput tcp;
  std::array<Samples, 3> framedLatency, tcpLatency;
  int turn = 0;
  for (auto _ : state) {
    // Six rounds, each configuration once, starting one further each iteration.
    for (int k = 0; k < 6; ++k) {
      int c = (k + turn) % 6;
      Load load = Load(c % 3);
      Round r;
      if (c < 3) {
        framed.run(load, r);
        framedLatency[size_t(load)].add(r.latency);
      } else {
        tcp.run(load, r);
        tcpLatency[size_t(load)].add(r.latency);
      }
    }
    ++turn;
  }
  for (int l = 0; l < 3; ++l) {
    std::string name = kLoadNames[l];
    state.counters["framed." + name + ".medianUs"] = framedLatency[size_t(l)].median();
    state.counters["framed." + name + ".p99Us"] = framedLatency[size_t(l)].p99();
    state.counters["tcp." + name + ".medianUs"] = tcpLatency[size_t(l)].median();
    state.counters["tcp." + name + ".p99Us"] = tcpLatency[size_t(l)].p99();
  }
  const double idleMedian = framedLatency[0].median();
  for (int l = 1; l < 3; ++l) {
    std::string name = kLoadNames[l];
    state.counters[name + ".medianVsIdle"] = framedLatency[size_t(l)].median() / idleMedian;
    state.counters[name + ".p99VsTCP"] = framedLatency[size_t(l)].p99() / tcpLatency[size_t(l)].p99();
  }
  state.counters["idle.medianVsTCP"] = idleMedian / tcpLatency[0].median();
}
BENCHMARK(BM_InputUnderVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The host's replies -------------------------------------------------------------------

struct FramedReply {
  FramedPair pair;
  std::atomic<Round*> round{nullptr};
  std::atomic<double> videoSentAt{0};
  Samples* videoAlone = nullptr;  // on the viewer's queue, while a lone record is timed
  const Bytes frame = frameBytes(kFrame);
  // Video records delivered to the viewer, and that count when each pong was sent: the
  // records delivered between a pong's sending and its arrival are those it waited behind.
  std::atomic<int64_t> videos{0};
  std::vector<int64_t> videosAtSend = std::vector<int64_t>(kInputsPerRound, 0);
  Samples* ahead = nullptr;

  FramedReply() {
    pair.viewerHandler = [this](Msg kind, ByteSpan payload) {
      if (kind == Msg::video) ++videos;
      if (Round* r = round; kind == Msg::pong && r) {
        const int seq = int(payload[0]) | int(payload[1]) << 8;
        r->arrived(seq);
        std::lock_guard lock(r->mutex);
        if (ahead) ahead->add(double(videos - videosAtSend[size_t(seq)]));
      }
      if (kind == Msg::video && videoAlone) videoAlone->add(c_now_us() - videoSentAt);
    };
  }

  void run(Load load, Round& r, Samples& recordsAhead) {
    {
      std::lock_guard lock(r.mutex);
      ahead = &recordsAhead;
    }
    round = &r;
    std::atomic<bool> stop{false};
    std::thread video = videoLoad(pair, load, frame, stop);
    Dispatch::sleepFor(20ms);
    Bytes pong(16, 0);
    for (int i = 0; i < kInputsPerRound; ++i) {
      pong[0] = uint8_t(i);
      pong[1] = uint8_t(i >> 8);
      {
        std::lock_guard lock(r.mutex);
        videosAtSend[size_t(i)] = videos;
      }
      r.sent(i);
      pair.host->send(Msg::pong, pong);
      Dispatch::sleepFor(kInputPeriod);
    }
    stop = true;
    if (video.joinable()) video.join();
    pair.atViewer.waitUntil([&](Progress&) {
      std::lock_guard lock(r.mutex);
      return r.latency.values.size() == size_t(kInputsPerRound);
    });
    while (pair.host->pendingSends() > 0) pair.atViewer.waitBriefly();
    round = nullptr;
    std::lock_guard lock(r.mutex);
    ahead = nullptr;
  }

  // One video record at a time with nothing else under way: what waiting behind one costs.
  void lone(Samples& s, int records) {
    pair.viewerQueue->sync([&] { videoAlone = &s; });
    for (int i = 0; i < records; ++i) {
      int64_t before = pair.atViewer.now().first;
      videoSentAt = c_now_us();
      pair.host->send(Msg::video, frame);
      pair.atViewer.waitUntil([&](Progress& p) { return p.count > before; });
      while (pair.host->pendingSends() > 0) pair.atViewer.waitBriefly();
      Dispatch::sleepFor(2ms);
    }
    pair.viewerQueue->sync([&] { videoAlone = nullptr; });
  }
};

void BM_ReplyUnderVideo(benchmark::State& state) {
  FramedReply framed;
  std::array<Samples, 3> latency, ahead;
  Samples lone;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      int c = (k + turn) % 4;
      if (c == 3) {
        framed.lone(lone, 20);
        continue;
      }
      Round r;
      framed.run(Load(c), r, ahead[size_t(c)]);
      latency[size_t(c)].add(r.latency);
    }
    ++turn;
  }
  for (int l = 0; l < 3; ++l) {
    std::string name = kLoadNames[l];
    state.counters["pong." + name + ".medianUs"] = latency[size_t(l)].median();
    state.counters["pong." + name + ".p99Us"] = latency[size_t(l)].p99();
  }
  state.counters["loneVideo.medianUs"] = lone.median();
  const double idleMedian = latency[0].median(), idleP99 = latency[0].p99();
  for (int l = 1; l < 3; ++l) {
    std::string name = kLoadNames[l];
    const Samples& s = latency[size_t(l)];
    state.counters[name + ".medianVsIdle"] = s.median() / idleMedian;
    state.counters[name + ".p99VsIdle"] = s.p99() / idleP99;
    state.counters[name + ".timeAheadMedian"] = (s.median() - idleMedian) / lone.median();
    state.counters[name + ".timeAheadP99"] = (s.p99() - idleMedian) / lone.median();
    state.counters[name + ".recordsAheadP99"] = ahead[size_t(l)].p99();
    state.counters[name + ".recordsAheadMax"] = ahead[size_t(l)].at(1.0);
  }
}
BENCHMARK(BM_ReplyUnderVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
