// The local channel's costs, each as a ratio against a bare baseline measured alongside it:
// one send to one receiver (connect, nonce, message, acknowledgement, both peer checks
// through the kernel and /proc) against the same bytes over bare sockets; the peer check
// against reading the identity note alone; and finding the processes of a role while a few
// hundred processes of this user run.
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/LocalSockets.hpp"
#include "VXShared/LocalIPC.hpp"
#include "Foundation/VXLog.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace vx;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The real local sockets, with what one process playing both ends needs: the sending end
// counts as another process, and the peer of a connection it made is the menu while the
// peer of one it accepted is the viewer. Every look still goes through the kernel and /proc.
class OneProcessBothEnds final : public LocalSockets {
 public:
  class Renamed final : public LocalConnection {
   public:
    Renamed(LocalConnectionRef real, const char* identifier) : real_(std::move(real)), identifier_(identifier) {}
    void start(QueueRef q, std::function<void()> e) override { real_->start(std::move(q), std::move(e)); }
    LocalIO read(std::span<uint8_t> into) override { return real_->read(into); }
    LocalIO write(ByteSpan bytes) override { return real_->write(bytes); }
    void shutdownWrite() override { real_->shutdownWrite(); }
    void close() override { real_->close(); }
    std::optional<PeerProcess> peer() override {
      auto p = real_->peer();
      if (p && p->identity) p->identity->identifier = identifier_;
      return p;
    }

   private:
    LocalConnectionRef real_;
    const char* identifier_;
  };
  class Listener final : public LocalListener {
   public:
    explicit Listener(LocalListenerRef real) : real_(std::move(real)) {}
    void start(QueueRef q, std::function<void(LocalConnectionRef)> on) override {
      real_->start(std::move(q), [on](LocalConnectionRef c) { on(std::make_shared<Renamed>(c, "tidewater.viewer")); });
    }
    void cancel() override { real_->cancel(); }

   private:
    LocalListenerRef real_;
  };

  explicit OneProcessBothEnds(int32_t pid) : pid_(pid) {}
  uint32_t effectiveUser() override { return real_->effectiveUser(); }
  int32_t ownProcess() override { return pid_; }
  bool privateFolder(const std::string& p) override { return real_->privateFolder(p); }
  LocalListenerRef listen(const std::string& p, int b) override {
    auto l = real_->listen(p, b);
    return l ? std::make_shared<Listener>(l) : nullptr;
  }
  LocalConnectOutcome connect(const std::string& p) override {
    auto o = real_->connect(p);
    if (o.connection) o.connection = std::make_shared<Renamed>(o.connection, "tidewater.menu");
    return o;
  }
  void removeFile(const std::string& p) override { real_->removeFile(p); }
  bool processGone(int32_t pid) override { return real_->processGone(pid); }

 private:
  std::shared_ptr<LocalSockets> real_ = makeLinuxLocalSockets();
  int32_t pid_;
};

class OnlyThisProcess final : public ExecutableIdentity {
 public:
  std::optional<ProgramIdentity> own() override { return real_->own(); }
  std::optional<ProgramIdentity> ofExecutable(const std::string& p) override { return real_->ofExecutable(p); }
  std::optional<ProgramIdentity> ofProcess(int32_t pid) override { return real_->ofProcess(pid); }
  std::vector<int32_t> processesWithIdentifier(const std::string&) override { return {static_cast<int32_t>(getpid())}; }
  std::optional<int32_t> parentOf(int32_t pid) override { return real_->parentOf(pid); }
  bool childRunning(int32_t pid) override { return real_->childRunning(pid); }

 private:
  std::shared_ptr<ExecutableIdentity> real_ = makeLinuxExecutableIdentity();
};

// The same bytes as one send, over bare blocking sockets: 16 bytes one way, the echo and the
// message back, a half-close and one byte of answer.
class BareReceiver {
 public:
  explicit BareReceiver(const std::string& path) : path_(path) {
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address();
    unlink(path_.c_str());
    if (bind(listening_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listening_, 16) != 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(listening_, nullptr, nullptr);
        if (c < 0) return;
        uint8_t nonce[16] = {1};
        (void)!::send(c, nonce, sizeof nonce, MSG_NOSIGNAL);
        uint8_t buffer[1024];
        while (recv(c, buffer, sizeof buffer, 0) > 0) {
        }
        const uint8_t ack = 1;
        (void)!::send(c, &ack, 1, MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~BareReceiver() {
    shutdown(listening_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listening_);
    unlink(path_.c_str());
  }
  bool exchange(const std::string& body) const {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address();
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    uint8_t nonce[16];
    ok = ok && recv(s, nonce, sizeof nonce, MSG_WAITALL) == 16;
    std::string out(reinterpret_cast<char*>(nonce), sizeof nonce);
    out += body;
    ok = ok && ::send(s, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    shutdown(s, SHUT_WR);
    uint8_t ack = 0;
    ok = ok && recv(s, &ack, 1, 0) == 1;
    close(s);
    return ok;
  }

 private:
  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  std::string path_;
  int listening_ = -1;
  std::thread thread_;
};

void BM_SendToOneReceiver(benchmark::State& state) {
  const std::string dir = "/tmp/tw-ipc-bench-" + std::to_string(getpid());
  const int32_t me = static_cast<int32_t>(getpid());
  auto identity = std::make_shared<OnlyThisProcess>();
  const auto team = identity->own().value_or(ProgramIdentity{}).team;
  PlatformServices receiving, sending;
  receiving.executableIdentity = sending.executableIdentity = identity;
  receiving.localSockets = std::make_shared<OneProcessBothEnds>(me);
  sending.localSockets = std::make_shared<OneProcessBothEnds>(me + 1);
  auto menu = LocalIPC::makeForTest(LocalRole::menu, dir, team, receiving);
  // observe runs on the main queue, which runs here only while this thread runs it.
  DispatchQueue::main()->async([menu] { menu->observe(LocalChannel::viewerAccess, [](const LocalMessage&) {}); });
  Dispatch::runMainUntil(Dispatch::nowNs() + 10'000'000);
  auto viewer = LocalIPC::makeForTest(LocalRole::viewer, dir, team, sending);
  const LocalMessage message{LocalMessage::ViewerAccess{true}};
  const std::string body = message.encoded().value();
  BareReceiver bare(dir + "/bare");
  std::vector<double> ours, baseline;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const bool bareOK = bare.exchange(body);
    auto t1 = Clock::now();
    const bool delivered = viewer->send(message);
    auto t2 = Clock::now();
    baseline.push_back(micros(t1 - t0));
    ours.push_back(micros(t2 - t1));
    if (!delivered || !bareOK) {
      state.SkipWithError(delivered ? "bare not delivered" : "not delivered");
      break;
    }
    if (ours.size() % 256 == 0) {
      state.PauseTiming();
      Dispatch::runMainUntil(Dispatch::nowNs());  // the handed-over messages
      state.ResumeTiming();
    }
  }
  Dispatch::runMainUntil(Dispatch::nowNs());
  if (!ours.empty()) {
    state.counters["median_us"] = vxPercentile(ours, 0.5);
    state.counters["bare_median_us"] = vxPercentile(baseline, 0.5);
    state.counters["ratio_to_bare"] = vxPercentile(ours, 0.5) / vxPercentile(baseline, 0.5);
    state.counters["p99_us"] = vxPercentile(ours, 0.99);
  }
  menu.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SendToOneReceiver)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer check of one connection (credentials, pidfd, identity note and the code the
// process maps) against reading the identity note alone, which is what the check cost
// before it looked at the code.
void BM_PeerCheck(benchmark::State& state) {
  const std::string path = "/tmp/tw-ipc-bench-peer-" + std::to_string(getpid());
  auto sockets = makeLinuxLocalSockets();
  auto identity = makeLinuxExecutableIdentity();
  sockets->removeFile(path);
  auto listener = sockets->listen(path, 4);
  LocalConnectionRef accepted;
  DispatchSemaphore arrived;
  listener->start(DispatchQueue::makeSerial("bench.accept"), [&](LocalConnectionRef c) {
    accepted = std::move(c);
    arrived.signal();
  });
  auto client = sockets->connect(path).connection;
  if (!client || !arrived.wait(std::chrono::seconds(5))) {
    state.SkipWithError("no connection");
    return;
  }
  const int32_t me = static_cast<int32_t>(getpid());
  Clock::duration note{}, peer{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(identity->ofProcess(me));
    auto t1 = Clock::now();
    auto seen = accepted->peer();
    auto t2 = Clock::now();
    if (!seen || !seen->identity) {
      state.SkipWithError("peer not named");
      break;
    }
    note += t1 - t0;
    peer += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["note_us"] = micros(note) / n;
    state.counters["peer_us"] = micros(peer) / n;
    state.counters["ratio_to_note"] = micros(peer) / micros(note);
  }
  listener->cancel();
  sockets->removeFile(path);
}
BENCHMARK(BM_PeerCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Children that wait on a pipe: copies of this program, so they carry its identifier.
struct Crowd {
  explicit Crowd(int count) {
    if (pipe(gate) != 0) return;
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        char c;
        close(gate[1]);
        (void)!read(gate[0], &c, 1);
        _exit(0);
      }
      if (pid > 0) children.push_back(pid);
    }
    close(gate[0]);
  }
  ~Crowd() {
    close(gate[1]);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
  }
  int gate[2] = {-1, -1};
  std::vector<pid_t> children;
};

void BM_ProcessesOfARole(benchmark::State& state) {
  Crowd crowd(static_cast<int>(state.range(0)));
  auto service = makeLinuxExecutableIdentity();
  const auto own = service->own().value_or(ProgramIdentity{}).identifier;
  const bool matchAll = state.range(1) != 0;
  size_t found = 0;
  for (auto _ : state) {
    auto pids = service->processesWithIdentifier(matchAll ? own : "tidewater.menu");
    found = pids.size();
    benchmark::DoNotOptimize(pids);
  }
  state.counters["found"] = static_cast<double>(found);
}
// Few hundred processes of this user; the role's identifier carried by none or by all.
BENCHMARK(BM_ProcessesOfARole)->Args({300, 0})->Args({300, 1})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
