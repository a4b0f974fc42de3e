#include "Platform/Linux/X11/X11SessionLock.hpp"

#include "Foundation/VXLog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vx {
namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = -1;
  std::string output;
};

// The program's standard output and exit status; absent when it cannot start or does not
// finish in time (it is then killed).
std::optional<Answer> runBounded(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return std::nullopt;
  }
  Answer answer;
  const auto deadline = Clock::now() + timeout;
  bool finished = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      finished = true;
      break;
    }
    if (answer.output.size() < 65536) answer.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  // A program that closed its output but lingers gets the rest of the time to end.
  int status = 0;
  while (finished) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      finished = false;
      break;
    }
    usleep(2'000);
  }
  if (!finished) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return answer;
}

constexpr const char* destination = "org.freedesktop.login1";
constexpr const char* sessionPath = "/org/freedesktop/login1/session/auto";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

class X11SessionLock final : public SessionLock {
 public:
  explicit X11SessionLock(X11SessionLockOptions options) : options_(std::move(options)) {}

  std::optional<nlohmann::json> currentSessionDictionary() override {
    if (!available()) return std::nullopt;
    auto locked = lockedHint();
    if (!locked) return std::nullopt;
    nlohmann::json d = {{"kCGSSessionLoginDoneKey", true}};
    // As the window server does, the key is there only while the screen is locked.
    if (*locked) d["CGSSessionScreenIsLocked"] = true;
    return d;
  }

  std::optional<int32_t> lockScreenImmediate() override {
    if (!available()) return std::nullopt;
    auto answer =
        runBounded({options_.busctl, "--system", "call", destination, sessionPath, sessionInterface, "Lock"},
                   options_.timeout);
    // A request that did not finish in time is not a lock.
    if (!answer) return -1;
    return answer->status;
  }

 private:
  // Asked at the first use, when the host's log is there to say it.
  bool available() {
    std::call_once(asked_, [this] {
      available_ = lockedHint().has_value();
      if (!available_) vxLog(x11LockUnavailableLog);
    });
    return available_;
  }

  // "b true" or "b false"; absent when the login manager does not answer.
  std::optional<bool> lockedHint() {
    auto answer = runBounded({options_.busctl, "--system", "get-property", destination, sessionPath, sessionInterface,
                              "LockedHint"},
                             options_.timeout);
    if (!answer || answer->status != 0) return std::nullopt;
    const std::string& out = answer->output;
    if (out.rfind("b true", 0) == 0) return true;
    if (out.rfind("b false", 0) == 0) return false;
    return std::nullopt;
  }

  const X11SessionLockOptions options_;
  std::once_flag asked_;
  bool available_ = false;
};

}  // namespace

std::shared_ptr<SessionLock> makeX11SessionLock(const X11SessionLockOptions& options) {
  return std::make_shared<X11SessionLock>(options);
}

}  // namespace vx
