// The local channel's costs: one send to one receiver (connect, nonce, message,
// acknowledgement, with the real peer checks through /proc), and finding the processes of a
// role while a few hundred processes of this user run.
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/ExecutableIdentity.hpp"
#include "VXShared/LocalIPC.hpp"
#include "Foundation/VXLog.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

using namespace vx;

namespace {

// The real identity service, with one change: this one process plays both ends, so a peer
// bound to "<role>.<pid>" counts as that role's program and the connecting end as a viewer.
// Every look at a peer still goes through the kernel and /proc in full.
class BothEnds final : public ExecutableIdentity {
 public:
  explicit BothEnds(int32_t receiverPID) : real_(makeLinuxExecutableIdentity()), receiverPID_(receiverPID) {}
  std::optional<ProgramIdentity> own() override { return real_->own(); }
  std::optional<ProgramIdentity> ofExecutable(const std::string& p) override { return real_->ofExecutable(p); }
  std::optional<ProgramIdentity> ofProcess(int32_t pid) override { return real_->ofProcess(pid); }
  std::vector<int32_t> processesWithIdentifier(const std::string&) override { return {receiverPID_}; }
  std::optional<int32_t> parentOf(int32_t pid) override { return real_->parentOf(pid); }
  bool childRunning(int32_t pid) override { return real_->childRunning(pid); }
  std::optional<PeerProcess> peer(int socket) override {
    auto p = real_->peer(socket);
    if (!p || !p->identity) return p;
    sockaddr_un a{};
    socklen_t length = sizeof a;
    const bool bound = getpeername(socket, reinterpret_cast<sockaddr*>(&a), &length) == 0 &&
                       length > sizeof(sa_family_t) && a.sun_path[0] != '\0';
    p->identity->identifier = bound ? "tidewater.menu" : "tidewater.viewer";
    return p;
  }

 private:
  std::shared_ptr<ExecutableIdentity> real_;
  int32_t receiverPID_;
};

void BM_SendToOneReceiver(benchmark::State& state) {
  const std::string dir = "/tmp/tw-ipc-bench-" + std::to_string(getpid());
  const int32_t me = static_cast<int32_t>(getpid());
  ScopedService<ExecutableIdentity> service(std::make_shared<BothEnds>(me));
  const auto team = makeLinuxExecutableIdentity()->own().value_or(ProgramIdentity{}).team;
  auto menu = LocalIPC::makeForTest(LocalRole::menu, dir, me, team);
  menu->observe(LocalChannel::viewerAccess, [](const LocalMessage&) {});
  auto viewer = LocalIPC::makeForTest(LocalRole::viewer, dir, me + 1, team);
  const LocalMessage message{LocalMessage::ViewerAccess{true}};
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool delivered = viewer->send(message);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!delivered) {
      state.SkipWithError("not delivered");
      break;
    }
    if (micros.size() % 256 == 0) {
      state.PauseTiming();
      Dispatch::runMainUntil(Dispatch::nowNs());  // the handed-over messages
      state.ResumeTiming();
    }
  }
  Dispatch::runMainUntil(Dispatch::nowNs());
  state.counters["median_us"] = vxPercentile(micros, 0.5);
  state.counters["p99_us"] = vxPercentile(micros, 0.99);
  menu.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SendToOneReceiver)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
