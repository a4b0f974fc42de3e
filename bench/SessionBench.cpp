// The streaming session end to end: vxhost on its simulated Mac and viewer stand-ins as real
// processes over loopback, each viewer decoding every frame. Printed side by side in one run:
// - capture to decoded picture at the viewer, median and 99th percentile, at 1080p and 4K,
//   as a ratio of 4K to 1080p and against the loopback round trip;
// - 1, 2, 4 and 8 sessions at 1280x720, 30 fps, moving content, each in its own desktop
//   slot: frames per second per session, the host's CPU time per delivered frame and its
//   memory per session, each as a ratio to one session;
// - the simulated still desktop: the frames and bytes per second its session sends, against a
//   moving one (the simulated capture hands on every frame, changed or not).
// And in this process, a session on the simulated Mac with the real encoder and its viewer
// over the memory transport:
// - capture to wire: from a frame's capture time to its video record handed to TLS, side by
//   side with the encoder's own latency for the same frames, at 720p and 1080p;
// - a desktop that stops changing: the frames after its last change (the regular frame and
//   two refine frames), then the bytes per second of the idle session.
// A run with a tiny --benchmark_min_time (the smoke run of the test script) watches for one
// second and scales to 2 sessions. Until the host answers a hello, every figure is skipped.
#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Memory/NetMemory.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/SessionSecurity.hpp"
#include "VXShared/Store.hpp"
#include "support/BenchReport.hpp"
#include "support/ScratchFolder.hpp"
#include "support/SpawnedProgram.hpp"
#include "vxhost/HostOptions.hpp"
#include "vxhost/Session.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vx;
using namespace vx::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using bench::percentile;

// main sets this once, before the benchmarks run. It shortens the streaming times and makes
// BM_Sessions skip more than two sessions.
bool quick = false;
// The benchmarks write here under keys built from text, such as "cpu 4" or "wire 720p median", and
// main's summary looks up the same texts afterwards. A renamed key has to change in both places,
// or its figure prints as n/a.
std::map<std::string, double> figures;

// A file that cannot be opened gives an empty string instead of an error. Bench relies on this
// while it polls for a log that the host may not have created yet.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// User and system time of a process, in seconds.
double cpuSeconds(int pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in parentheses, and that name may itself hold spaces or
  // parentheses. Counting therefore starts behind the last closing one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // The text begins two characters past the parenthesis, so the first word read is field 3, the
  // process state. Counting from 3 keeps the numbers those of the proc manual, where 14 is user
  // time and 15 is system time.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  // Both times are in clock ticks. At 100 ticks per second, 150 user and 100 system ticks give 2.5
  // seconds.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The VmRSS line is already in KiB; stol skips the blanks before the number and stops at the unit
// behind it. A process that is gone, or a status without that line, gives 0.
long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// What one viewer printed at its end. A line the viewer did not print leaves its fields at zero,
// so the benchmarks look at acked before they use any number.
struct Report {
  bool acked = false;
  unsigned received = 0, decoded = 0;
  double fps = 0, mbps = 0, medianMs = 0, p99Ms = 0, roundTripMs = 0;
};

// The helloAck word counts only at the start of a line, which is either the very start of the
// output or right after a line break. The same word in the middle of a line is not taken as an
// answer.
Report parse(const std::string& output) {
  Report r;
  r.acked = output.find("\nhelloAck ") != std::string::npos || output.rfind("helloAck ", 0) == 0;
  // Finds the first place where the key stands and reads from there, so each format has to repeat
  // its key before the first number. "fps 29.8, bit rate 4.1" on a line of its own sets fps to
  // 29.8 and mbps to 4.1. Where the text stops matching, the remaining fields keep their zeros.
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
  // Starts the host, then the menu, then reads the host's log every 20 ms for up to 20 seconds
  // until it names a port. If none turns up, port_ stays empty and construction still completes.
  explicit Bench(bool motion) {
    std::map<std::string, std::optional<std::string>> env = environment();
    if (motion) env["TW_SIM_MOTION"] = "1";
    // Port 0: the system picks one, and the log says which.
    host_.emplace("/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" --port 0 2>/dev/null",
                                                      builtProgram("Sources/vxhost/vxhost")},
                  env);
    // The shell replaced itself with vxhost through exec, so host_->pid() is the host's own
    // process and not a shell around it. The menu is given that number, the destructor signals it,
    // and the CPU and memory readings depend on it.
    menu_.emplace(builtProgram("tests/peers/tw_menu_standin"),
                  std::vector<std::string>{"--pairing", pairing(), "--host-pid", std::to_string(host_->pid())},
                  environment());
    const std::string ready = "TLS listener ready on port ";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && port_.empty()) {
      const std::string log = fileText(scratch_.path() / "Library/Logs/Tidewater/host.log");
      // The listener of the pairing's key, not one before the menu answered.
      const auto keyed = log.find(" with 1 keys");
      // Searching backwards from the first keyed text finds the ready line nearest before it. If
      // the log names port 40001 and later port 40002 followed by " with 1 keys", 40002 is taken.
      // The check on keyed matters because without a match rfind would search the whole log and
      // accept a listener that has no key yet. atoi stops at the first character that is not a
      // digit.
      if (const auto at = log.rfind(ready, keyed); keyed != std::string::npos && at != std::string::npos)
        if (const int port = std::atoi(log.c_str() + at + ready.size()); port > 0) port_ = std::to_string(port);
      if (port_.empty()) std::this_thread::sleep_for(20ms);
    }
  }
  // The host is asked to end and waited for here, while the scratch folder it writes to still
  // exists.
  ~Bench() {
    kill(host_->pid(), SIGTERM);
    host_->wait();
  }

  int hostPID() const { return host_->pid(); }

  // Starts one more viewer process against this host and returns at once, so several can run side
  // by side. The caller waits for it and then hands its output to parse.
  std::unique_ptr<SpawnedProgram> viewer(std::vector<std::string> arguments) {
    std::vector<std::string> all{"--pairing", pairing(), "--port", port_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<SpawnedProgram>(builtProgram("tests/peers/tw_viewer_standin"), all, environment());
  }

 private:
  // All three kinds of process get the same two folders, which lets them work on one set of files
  // away from the user's own. HOME is also why the constructor finds the host's log below the
  // scratch folder.
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", scratch_.path().string()}, {"XDG_DATA_HOME", (scratch_.path() / "data").string()}};
  }
  std::string pairing() const { return (scratch_.path() / "pairing.json").string(); }

  // Declared first, so it is made before the programs that receive paths inside it and destroyed
  // after them.
  ScratchFolder scratch_;
  std::string port_;
  std::optional<SpawnedProgram> host_, menu_;
};

// Text rather than a number because it goes straight onto the viewer's command line.
std::string seconds() { return quick ? "1" : "6"; }

// The latencies come from the viewer's own report, not from the benchmark's timer, which also
// covers starting the host and the pairing. The benchmark is registered with one iteration, since
// a second would overwrite the same keys in figures.
void BM_CaptureToPicture(benchmark::State& state) {
  const bool uhd = state.range(0) == 2160;
  for (auto _ : state) {
    Bench bench(true);
    auto viewer = bench.viewer({"--size", uhd ? "3840x2160" : "1920x1080", "--fps", "60", "--seconds", seconds(),
                                "--ping-every", "200"});
    viewer->wait(120s);
    const Report r = parse(viewer->output());
    // Leaving before figures is touched keeps the keys absent, so the summary prints n/a instead
    // of a latency of zero.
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
    Bench bench(true);
    // Both baselines are read when the host is listening but has no viewer yet. Its startup CPU
    // time and its memory at rest are thereby left out of the figures per frame and per session.
    const long baseKiB = residentKiB(bench.hostPID());
    const double baseCPU = cpuSeconds(bench.hostPID());
    std::vector<std::unique_ptr<SpawnedProgram>> viewers;
    // All viewers are started before the first is waited for; waiting inside this loop would run
    // the sessions one after another.
    for (int i = 0; i < sessions; ++i)
      viewers.push_back(bench.viewer({"--size", "1280x720", "--fps", "30", "--desktop", std::to_string(i), "--client",
                                      "Bench " + std::to_string(i), "--seconds", seconds()}));
    // Memory while every session streams.
    std::this_thread::sleep_for(quick ? 1s : 4s);
    // In a full run this reading comes 4 seconds after the last viewer was started, and each
    // viewer is told to run for 6. Read after the waits below, it would miss the streaming state.
    const long streamingKiB = residentKiB(bench.hostPID());
    double fps = 0;
    unsigned frames = 0;
    for (auto& v : viewers) {
      v->wait(120s);
      const Report r = parse(v->output());
      if (!r.acked) return state.SkipWithError("the host does not answer the hello with a helloAck yet");
      // Adding each viewer's share gives the mean per session: two viewers at 30 and 28 fps add 15
      // and 14, which makes 29.
      fps += r.fps / sessions;
      frames += r.received;
    }
    // Read after the last viewer has ended, so the CPU time covers the frames of all sessions. 1.8
    // seconds over 720 frames give 2.5 ms per frame; with no frames the result is 0 instead of a
    // division by zero.
    const double cpuPerFrameMs = frames ? (cpuSeconds(bench.hostPID()) - baseCPU) * 1000 / frames : 0;
    // The host's growth is shared out evenly: from 50000 to 74000 KiB with four sessions is 6000
    // KiB each.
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

// The two runs differ only in whether the host is started with TW_SIM_MOTION, so size, rate and
// duration cancel out in the still to moving ratio.
void BM_StillDesktop(benchmark::State& state) {
  const bool moving = state.range(0) == 1;
  for (auto _ : state) {
    Bench bench(moving);
    auto viewer = bench.viewer({"--size", "1280x720", "--fps", "30", "--seconds", quick ? "1" : "4"});
    viewer->wait(120s);
    const Report r = parse(viewer->output());
    if (!r.acked) return state.SkipWithError("the host does not answer the hello with a helloAck yet");
    const std::string name = moving ? "moving" : "still";
    figures[name + " frames"] = r.received;
    figures[name + " Mbps"] = r.mbps;
    // Megabits to bytes: 4 Mbps become 500000 bytes per second. The moving value is also what main
    // sets the idle session's figure against.
    figures[name + " Bps"] = r.mbps * 1e6 / 8;
    state.counters["frames"] = r.received;
    state.counters["Mbps"] = r.mbps;
  }
}
BENCHMARK(BM_StillDesktop)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- In one process: a session on the simulated Mac with the real encoder, its viewer over
// the memory transport (TLS included), on real time.

// When each frame passed each step, keyed by the time the encoder was given with it (the
// capture time, or the re-encode time of a refine frame).
struct FrameTimes {
  // All three are readings of Dispatch::nowNs. Zero means the frame has not reached that step, and
  // BM_CaptureToWire leaves out frames where the encoded or wire time is still zero.
  uint64_t handedNs = 0, encodedNs = 0, wireNs = 0;
};
// Shared by the encoder wrapper, the connection wrapper and the benchmark's reading loop, which do
// not all run on one thread; hence the lock in each method.
struct Timeline {
  std::mutex mutex;
  std::map<uint64_t, FrameTimes> frames;
  void handed(uint64_t key, uint64_t ns) {
    std::lock_guard lock(mutex);
    frames[key].handedNs = ns;
  }
  void encoded(uint64_t key, uint64_t ns) {
    std::lock_guard lock(mutex);
    frames[key].encodedNs = ns;
  }
  // Only the first send of a frame counts, so further sends made while the same sample is handed
  // on do not move its time. A key the encoder never saw is ignored rather than added as a new
  // frame.
  void wire(uint64_t key, uint64_t ns) {
    std::lock_guard lock(mutex);
    if (auto it = frames.find(key); it != frames.end() && it->second.wireNs == 0) it->second.wireNs = ns;
  }
};
// The frame whose encoded sample this thread is handing on, if any: the session sends from
// the encoder's own thread, so the record handed to TLS on it belongs to that frame.
thread_local uint64_t sendingFrame = 0;

// Passes every call on to the real session and only takes times around the encoding. The frame's
// own timestamp serves as the key, since it comes back unchanged to the wrapped handler through
// its capture.
class TimedSession final : public CompressionSession {
 public:
  TimedSession(CompressionSessionRef inner, std::shared_ptr<Timeline> timeline)
      : inner_(std::move(inner)), timeline_(std::move(timeline)) {}
  CompressionStatus setProperty(CompressionProperty key, const CompressionPropertyValue& value) override {
    return inner_->setProperty(key, value);
  }
  CompressionStatus prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
  CompressionStatus encodeFrame(PixelBufferRef buffer, uint64_t ns, bool forceKey, EncodeHandler handler) override {
    // Noted before the inner call, because the handler may already have run by the time that call
    // returns.
    timeline_->handed(ns, Dispatch::nowNs());
    // The handler holds the timeline itself and not this object, so a sample that arrives late
    // does not depend on the wrapper still being there.
    return inner_->encodeFrame(std::move(buffer), ns, forceKey,
                               [ns, timeline = timeline_, handler = std::move(handler)](
                                   CompressionStatus status, uint32_t flags, const CompressedSample* sample) {
                                 // Taken before the session's handler runs. The session's work on
                                 // the sample therefore counts as time after the encoder, not as
                                 // the encoder's own.
                                 timeline->encoded(ns, Dispatch::nowNs());
                                 sendingFrame = ns;
                                 handler(status, flags, sample);
                                 // Without the reset, a later send from this thread that has
                                 // nothing to do with a frame would be booked to the last one.
                                 sendingFrame = 0;
                               });
  }
  void invalidate() override { inner_->invalidate(); }

 private:
  CompressionSessionRef inner_;
  std::shared_ptr<Timeline> timeline_;
};

class TimedCompression final : public VideoCompression {
 public:
  explicit TimedCompression(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  CompressionSessionResult createSession(int32_t width, int32_t height, VideoCodec codec, bool hardware) override {
    auto result = inner_->createSession(width, height, codec, hardware);
    // A failed creation is handed back as it came, without a wrapper, so the caller still sees an
    // empty session and the real result.
    if (result.session) result.session = std::make_shared<TimedSession>(result.session, timeline_);
    return result;
  }
  std::optional<ProfileLevel> profileLevelNamed(std::string_view name) override {
    return inner_->profileLevelNamed(name);
  }

 private:
  std::shared_ptr<VideoCompression> inner_ = VideoCompression::makeDefault();
  std::shared_ptr<Timeline> timeline_;
};

// The host's end of the network connection, noting when a frame's record is handed to it.
class TimedConnection final : public NetConnection {
 public:
  TimedConnection(ConnectionRef inner, std::shared_ptr<Timeline> timeline)
      : inner_(std::move(inner)), timeline_(std::move(timeline)) {}
  void setStateHandler(StateHandler handler) override { inner_->setStateHandler(std::move(handler)); }
  void start(QueueRef queue) override { inner_->start(std::move(queue)); }
  void send(Bytes content, SendCompletion completion) override {
    // The time is taken before the inner send, so the work done below this point is not part of
    // capture to wire. Zero marks a send made outside a sample's handler, such as one from the
    // main queue, and is not recorded.
    if (sendingFrame) timeline_->wire(sendingFrame, Dispatch::nowNs());
    inner_->send(std::move(content), std::move(completion));
  }
  void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override {
    inner_->receive(minimum, maximum, std::move(completion));
  }
  void cancel() override { inner_->cancel(); }
  std::string remoteEndpoint() const override { return inner_->remoteEndpoint(); }
  std::optional<NetPath> currentPath() const override { return inner_->currentPath(); }

 private:
  ConnectionRef inner_;
  std::shared_ptr<Timeline> timeline_;
};

// Holds both ends of one session. The viewer's callbacks run on the main queue, which moves only
// inside runFor, so the counters below change only while the benchmark is in there and need no
// lock. Callbacks capture this object, so it has to stay in place while the queue runs.
class InProcessSession {
 public:
  InProcessSession(int64_t width, int64_t height, int64_t fps, bool motion) {
    // The session's log lines would drown the figures.
    VXLog::setSink([log = log_](const std::string& line) {
      // Lines can come from whichever thread is logging, hence the lock. The sink owns a share of
      // the log, and failure() prints the collected lines when no video comes.
      std::lock_guard lock(log->mutex);
      log->lines.push_back(line);
    });
    ::setenv("HOME", scratch_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_.path() / "data").c_str(), 1);
    mac_->person().grant(SimPerson::Permission::screenRecording);
    mac_->person().grant(SimPerson::Permission::accessibility);
    if (motion)
      mac_->with([](SimState& s) {
        // Motion is set for a whole range of ids rather than one display, because the main
        // display's id is only read further down.
        for (DisplayID id = 1; id <= 64; ++id) s.capture.pictures[id].motion = true;
      });
    // The simulated Mac's services are laid over the Linux ones, then network and encoder are
    // replaced. Both replacements must come before services_ goes to the session host, or the
    // session would run without the timed encoder.
    services_ = mac_->services(linuxServices());
    services_.net = net_;
    services_.videoCompression = std::make_shared<TimedCompression>(timeline);

    const uint32_t display = mac_->with([](SimState& s) { return s.displays.main; });
    SessionHost app;
    // These answers agree to everything: every session is current, every owner is accepted, and
    // any requested size gets the main display's id.
    app.current = [](const SessionRef&) { return true; };
    app.acceptsOwner = [](const std::string&, const std::string&) { return true; };
    app.ensureDisplay = [display](int64_t, int64_t, int64_t, bool, const std::string&) {
      return std::optional<uint32_t>(display);
    };
    app.options = [options = std::make_shared<const HostOptions>()] { return options; };
    app.services = services_;

    listener_ = net_->listen(kPort, *vxHostTLSParameters(keys()));
    listener_->setNewConnectionHandler([this, app](ConnectionRef c) {
      // The timing wrapper sits below the framing, so its send sees finished records. The viewer's
      // end is built from the same keys() but without a wrapper, as only the host's sends are
      // timed.
      auto framed = FramedConnection::make(std::make_shared<TimedConnection>(std::move(c), timeline),
                                           DispatchQueue::main(), ConnectionSide::host, keys());
      session = Session::make(framed, app);
      session->start();
    });
    // Held by a shared pointer because the state handler outlives this constructor. The loop below
    // runs the queue at most 250 times for 20 ms, 5 seconds in all, and then goes on either way.
    auto ready = std::make_shared<bool>(false);
    listener_->setStateHandler([ready](ListenerState state, std::optional<NetError>) {
      if (state == ListenerState::ready) *ready = true;
    });
    listener_->start(DispatchQueue::main());
    // The viewer connects only to a listener that is ready.
    for (int i = 0; i < 250 && !*ready; ++i) runFor(20ms);

    Hello hello(width, height, 1, fps, "Bench", 0);
    hello.lockClientID = kIdentity;
    // The owner is worked out from the same key and identity that keys() gives to both ends, so
    // the hello matches the connection it travels on.
    hello.lockOwner = VXStore::make(services_)->lockOwner(key(), kIdentity);
    viewer_ = FramedConnection::make(net_->connect("127.0.0.1", kPort, vxTLSParameters(keys())), DispatchQueue::main(),
                                     ConnectionSide::viewer, keys());
    // The hello goes out only once the connection reports ready. The handlers are all set before
    // start() below, so no early event finds one missing.
    viewer_->onReady = [this, bytes = hello.encoded()] { viewer_->send(Msg::hello, bytes); };
    viewer_->onMessage = [this](Msg kind, ByteSpan payload) {
      if (kind == Msg::helloAck) acked = true;
      if (kind != Msg::video) return;
      // Every video message is counted, even one that does not decode; refines counts only those
      // that decode and are marked as such. It can therefore never exceed videos.
      ++videos;
      videoBytes += payload.size();
      if (auto f = VideoFrame::decode(payload); f && f->isRefine) ++refines;
    };
    viewer_->onClosed = [this](const std::string& reason) { closed = reason; };
    viewer_->start();
  }
  // After the viewer closes, the main queue runs for another 500 ms so that work queued by the
  // close is done while this object still exists. The log sink goes last and still catches the
  // lines of the teardown.
  ~InProcessSession() {
    viewer_->close("done");
    runFor(500ms);
    listener_->cancel();
    ::unsetenv("HOME");
    VXLog::setSink(nullptr);
  }

  // Runs the main queue, which the session's messages and the viewer's end use.
  static void runFor(Nanos d) { Dispatch::runMainUntil(Dispatch::nowNs() + uint64_t(d.count())); }
  // Waits by running the main queue in steps of 20 ms. Plain sleeping would never succeed, since
  // the connection and the viewer's callbacks make progress only there. Returns as soon as the
  // first video message is in.
  bool streaming(Nanos within) {
    const uint64_t until = Dispatch::nowNs() + uint64_t(within.count());
    while (Dispatch::nowNs() < until && videos == 0) runFor(20ms);
    return videos > 0;
  }

  // Why no video came, with the session's log.
  std::string failure() const {
    // The most telling cause comes first: a closed connection, then an answered hello without
    // video, then no answer. The 20 seconds in the text are those the callers pass to streaming()
    // and have to change with them.
    std::string text = closed ? "the viewer's connection closed: " + *closed
                              : acked ? "a helloAck, then no video within 20 s" : "no helloAck within 20 s";
    std::lock_guard lock(log_->mutex);
    for (const auto& line : log_->lines) text += "\n  " + line;
    return text;
  }

  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  SessionRef session;
  bool acked = false;
  std::optional<std::string> closed;
  uint64_t videos = 0, refines = 0, videoBytes = 0;

 private:
  static constexpr uint16_t kPort = 47990;
  static constexpr const char* kIdentity = "00000000-0000-0000-0000-000000000001";
  static Bytes key() { return Bytes(32, 0x41); }
  // Used for the TLS parameters and the framing of both ends, so the two always hold the same key
  // under the same identity.
  static KeyList keys() {
    KeyList k;
    k.emplace_back(kIdentity, SecretBytes(key()));
    return k;
  }

  struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  ScratchFolder scratch_;
  std::shared_ptr<SimMac> mac_ = SimMac::make();
  std::shared_ptr<MemoryTransport> net_ = MemoryTransport::make();
  PlatformServices services_;
  ListenerRef listener_;
  std::shared_ptr<FramedConnection> viewer_;
};

void BM_CaptureToWire(benchmark::State& state) {
  const bool hd = state.range(0) == 1080;
  for (auto _ : state) {
    InProcessSession bench(hd ? 1920 : 1280, hd ? 1080 : 720, 60, true);
    if (!bench.streaming(20s)) return state.SkipWithError(bench.failure().c_str());
    // Taken only after the first video has arrived, which leaves the setup of the session and the
    // encoder's first frames out of the figures.
    const uint64_t from = Dispatch::nowNs();
    InProcessSession::runFor(quick ? 1s : 6s);
    std::vector<double> toWire, encoder, added, before, after;
    {
      // The session is still streaming at this point and the encoder goes on adding frames, so the
      // map may only be walked under the lock.
      std::lock_guard lock(bench.timeline->mutex);
      for (const auto& [captureNs, t] : bench.timeline->frames) {
        // Frames of the regular stream only, from the first second on, that reached TLS.
        if (captureNs < from || t.wireNs == 0 || t.encodedNs == 0) continue;
        // Nanoseconds to milliseconds. A frame captured at 0, handed to the encoder at 1, encoded
        // at 9 and sent at 10 ms gives 10 to the wire, 8 in the encoder and 2 added, of which 1
        // lies before the encoder and 1 after it.
        toWire.push_back(double(t.wireNs - captureNs) / 1e6);
        encoder.push_back(double(t.encodedNs - t.handedNs) / 1e6);
        added.push_back(toWire.back() - encoder.back());
        before.push_back(double(t.handedNs - captureNs) / 1e6);
        after.push_back(double(t.wireNs - t.encodedNs) / 1e6);
      }
    }
    const std::string name = hd ? "wire 1080p" : "wire 720p";
    figures[name + " frames"] = double(toWire.size());
    figures[name + " median"] = percentile(toWire, 0.5);
    figures[name + " p99"] = percentile(toWire, 0.99);
    figures[name + " encoder median"] = percentile(encoder, 0.5);
    figures[name + " encoder p99"] = percentile(encoder, 0.99);
    // The difference of two medians, which need not come from the same frame. With 10, 12 and 20
    // ms to the wire and 8, 11 and 12 in the encoder it is 12 - 11 = 1, while the median of the
    // differences 2, 1 and 8 is 2. The "per frame" keys hold the latter.
    figures[name + " added median"] = percentile(toWire, 0.5) - percentile(encoder, 0.5);
    figures[name + " added p99"] = percentile(toWire, 0.99) - percentile(encoder, 0.99);
    figures[name + " per frame median"] = percentile(added, 0.5);
    figures[name + " per frame p99"] = percentile(added, 0.99);
    figures[name + " before median"] = percentile(before, 0.5);
    figures[name + " after median"] = percentile(after, 0.5);
    state.counters["frames"] = double(toWire.size());
    state.counters["to_wire_median_ms"] = percentile(toWire, 0.5);
    state.counters["encoder_median_ms"] = percentile(encoder, 0.5);
    state.counters["added_median_ms"] = figures[name + " added median"];
    state.counters["added_p99_ms"] = figures[name + " added p99"];
  }
}
BENCHMARK(BM_CaptureToWire)->Arg(720)->Arg(1080)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A desktop that stops changing: the capture delivers one more frame and then nothing, as a
// still screen does. The session sends that frame and its two refine frames, then nothing.
void BM_IdleSession(benchmark::State& state) {
  for (auto _ : state) {
    InProcessSession bench(1280, 720, 30, false);
    if (!bench.streaming(20s)) return state.SkipWithError(bench.failure().c_str());
    InProcessSession::runFor(300ms);
    // A reference of its own, which the blocks queued below copy so that the session lives until
    // they have run.
    auto s = bench.session;
    DispatchSemaphore taken(0);
    // The source is swapped on the session's own work queue, in turn with the other work there,
    // and not from this thread.
    s->work->async([s, &taken] {
      if (s->source) s->source->stop();
      // A source whose four functions do nothing. From here on the session gets no frame except
      // the one handed to it by hand below.
      s->source = FrameSource::make({[](FrameHandler) {}, [](CaptureStopHandler) {}, [](int64_t) {}, [] {}});
      taken.signal();
    });
    taken.wait(10s);
    InProcessSession::runFor(300ms);  // what was in flight arrives
    // Read after the 300 ms above, so that only what follows the last change is counted. If videos
    // goes from 14 to 17 and refines from 2 to 4, the result is 3 frames, 2 of them refines.
    const uint64_t videos = bench.videos, refines = bench.refines;
    auto last = PixelBuffer::make(1280, 720);
    s->work->async([s, last] { s->frame(last, Dispatch::nowNs()); });
    // Leaves time for the last frame and the refine frames after it to be encoded and to arrive.
    // The byte count for the idle stretch is read only after this, so they are not part of it.
    InProcessSession::runFor(1500ms);
    const double stillFrames = double(bench.videos - videos), stillRefines = double(bench.refines - refines);
    const uint64_t bytes = bench.videoBytes;
    const auto idle = quick ? 1s : 4s;
    InProcessSession::runFor(idle);
    const double idleBytesPerSecond = double(bench.videoBytes - bytes) / (double(idle.count()) / 1e9);
    figures["idle frames"] = stillFrames;
    figures["idle refines"] = stillRefines;
    figures["idle Bps"] = idleBytesPerSecond;
    state.counters["frames_after_last_change"] = stillFrames;
    state.counters["refines"] = stillRefines;
    state.counters["idle_bytes_per_s"] = idleBytesPerSecond;
  }
}
BENCHMARK(BM_IdleSession)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The keys are checked first because reading a missing one through the brackets would add it with
// a zero. A missing figure or a zero divisor gives n/a; 24 against 8 gives "3.00x".
std::string ratio(const std::string& a, const std::string& b) {
  if (!figures.contains(a) || !figures.contains(b) || figures[b] == 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", figures[a] / figures[b]);
  return text;
}

// An empty unit marks a plain count, printed without decimals; everything else gets one decimal
// and its unit.
std::string value(const std::string& key, const char* unit) {
  if (!figures.contains(key)) return "n/a";
  char text[48];
  if (*unit) std::snprintf(text, sizeof text, "%.1f %s", figures[key], unit);
  else std::snprintf(text, sizeof text, "%.0f", figures[key]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Read from the arguments before bench::initialise receives them, and before any benchmark looks
  // at quick.
  quick = bench::smokeRun(argc, argv);
  // Writing to a pipe or socket whose other end has gone then returns an error instead of ending
  // the whole run.
  signal(SIGPIPE, SIG_IGN);
  if (!bench::initialise(argc, argv)) return 1;
  // Fills figures, so the summary has to come after it. Benchmarks that a filter leaves out show
  // up below as n/a.
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nThe session end to end, vxhost and viewer stand-ins over loopback%s:\n",
              quick ? " (smoke run: one second each)" : "");
  std::printf("  capture to picture, 1080p: median %s, p99 %s; 4K: median %s (%s of 1080p), p99 %s (%s)\n",
              value("1080p median", "ms").c_str(), value("1080p p99", "ms").c_str(), value("4K median", "ms").c_str(),
              ratio("4K median", "1080p median").c_str(), value("4K p99", "ms").c_str(),
              ratio("4K p99", "1080p p99").c_str());
  std::printf("  1080p median against the loopback round trip: %s\n", ratio("1080p median", "1080p round trip").c_str());
  // Each text is both the printed number and the end of the key, as in "fps 4". The first row is
  // compared with itself and shows 1.00x wherever its figure is not zero.
  for (const char* n : {"1", "2", "4", "8"}) {
    const std::string k = n;
    std::printf("  %s sessions at 1280x720: %s per session (%s of one), host CPU %s per frame (%s), memory %s per "
                "session (%s)\n",
                n, value("fps " + k, "fps").c_str(), ratio("fps " + k, "fps 1").c_str(), value("cpu " + k, "ms").c_str(),
                ratio("cpu " + k, "cpu 1").c_str(), value("memory " + k, "KiB").c_str(),
                ratio("memory " + k, "memory 1").c_str());
  }
  std::printf("\nThe session in one process, the real encoder, its viewer over the memory transport:\n");
  // Together with "wire " these sizes must give exactly the names that BM_CaptureToWire stores
  // under.
  for (const char* size : {"720p", "1080p"}) {
    const std::string k = std::string("wire ") + size;
    std::printf("  capture to wire, %s at 60 fps (%s frames): median %s against the encoder's %s (%s), p99 %s against "
                "%s (%s); the session adds %s at the median, %s at p99 (frame by frame: %s, %s; capture to encoder %s, "
                "encoder to TLS %s at the median)\n",
                size, value(k + " frames", "").c_str(), value(k + " median", "ms").c_str(),
                value(k + " encoder median", "ms").c_str(), ratio(k + " median", k + " encoder median").c_str(),
                value(k + " p99", "ms").c_str(), value(k + " encoder p99", "ms").c_str(),
                ratio(k + " p99", k + " encoder p99").c_str(), value(k + " added median", "ms").c_str(),
                value(k + " added p99", "ms").c_str(), value(k + " per frame median", "ms").c_str(),
                value(k + " per frame p99", "ms").c_str(), value(k + " before median", "ms").c_str(),
                value(k + " after median", "ms").c_str());
  }
  std::printf("  a desktop that stops changing: %s frames after its last change (%s refine), then %s (%s of the "
              "moving stream's bytes)\n",
              value("idle frames", "").c_str(), value("idle refines", "").c_str(), value("idle Bps", "bytes/s").c_str(),
              ratio("idle Bps", "moving Bps").c_str());
  std::printf("  the simulated still desktop, whose capture hands on every frame as changed: %s frames, %s (moving: %s frames, %s; still/moving %s)\n",
              value("still frames", "").c_str(), value("still Mbps", "Mbps").c_str(), value("moving frames", "").c_str(),
              value("moving Mbps", "Mbps").c_str(), ratio("still Mbps", "moving Mbps").c_str());
  benchmark::Shutdown();
  return 0;
}
