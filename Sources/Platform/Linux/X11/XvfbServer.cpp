#include "Platform/Linux/X11/XvfbServer.hpp"

#include "Platform/Linux/X11/X11Connection.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace vx {

namespace {

constexpr size_t cookieSize = 16;
constexpr char cookieName[] = "MIT-MAGIC-COOKIE-1";

using Clock = std::chrono::steady_clock;

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits for any of the descriptors to become readable, until the deadline. Real time on
// purpose: what is awaited is another process, which no manual clock can move.
bool waitReadable(std::initializer_list<int> fds, Clock::time_point deadline) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    int n = poll(polls.data(), polls.size(), static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool isReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// A descriptor at 10 or above, so that the child's dup2 onto 0 to 3 cannot overwrite a
// source it has yet to copy.
int highCopy(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }

std::vector<char*> terminated(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// The host's environment with `overrides` ("NAME=value") in place of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) {
      auto name = std::string_view(o).substr(0, o.find('=') + 1);
      if (entry.substr(0, name.size()) == name) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// Everything a child needs, prepared before the fork: after it, the child may only make
// async-signal-safe calls.
struct SpawnPlan {
  std::string path;
  std::vector<std::string> arguments;  // the program's own name first
  std::vector<std::string> environment;
  int deathSignal = SIGKILL;
  int standardOutput = -1;  // also standard error
  int extra = -1;           // becomes descriptor 3 when set
};

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
};

// Forks and execs the plan. The exec's outcome comes back through a close-on-exec pipe: end
// of file means the program runs, an errno means it could not start.
std::optional<Spawned> spawn(SpawnPlan plan) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int status[2];
  if (null < 0 || pipe2(status, O_CLOEXEC) != 0) {
    if (null >= 0) close(null);
    return std::nullopt;
  }
  const int in = highCopy(null);
  const int out = highCopy(plan.standardOutput >= 0 ? plan.standardOutput : null);
  const int extra = plan.extra >= 0 ? highCopy(plan.extra) : -1;
  const int report = highCopy(status[1]);
  close(null);
  close(status[1]);
  if (in < 0 || out < 0 || report < 0 || (plan.extra >= 0 && extra < 0)) {
    for (int fd : {in, out, extra, report, status[0]})
      if (fd >= 0) close(fd);
    return std::nullopt;
  }
  auto argv = terminated(plan.arguments);
  auto envp = terminated(plan.environment);
  const char* path = plan.path.c_str();
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, plan.deathSignal);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < 32; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &standard, nullptr);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    int firstClosed = 3;
    if (extra >= 0) {
      dup2(extra, 3);
      firstClosed = 4;
    }
    // The report pipe must survive until the exec; everything else the host had open goes.
    const int reportFd = report;
    if (reportFd > firstClosed) close_range(static_cast<unsigned>(firstClosed), static_cast<unsigned>(reportFd - 1), 0);
    close_range(static_cast<unsigned>(reportFd + 1), ~0U, 0);
    execve(path, argv.data(), envp.data());
    int error = errno;
    (void)!write(reportFd, &error, sizeof error);
    _exit(127);
  }
  for (int fd : {in, out, extra, report})
    if (fd >= 0) close(fd);
  if (pid < 0) {
    close(status[0]);
    return std::nullopt;
  }
  int error = 0;
  ssize_t n;
  while ((n = read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  // The child is ours and unreaped, so its number cannot have been reused meanwhile.
  Spawned s{pid, pidfdOpen(pid)};
  if (s.pidfd < 0) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  return s;
}

// Ends a child and its process group: SIGTERM, SIGKILL after the grace, then the reap. The
// group gets the SIGKILL before the reap, while the unreaped leader still holds the number.
void stopChild(pid_t pid, int pidfd, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  waitReadable({pidfd}, Clock::now() + grace);
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

std::filesystem::path temporaryBase() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp == '/') return tmp;
  return "/tmp";
}

void put16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// One entry of the authority file format, for any address and any display number of this
// private file: family FamilyWild (0xFFFF), empty address and number.
bool writeAuthority(const std::filesystem::path& path, const SecretBytes& cookie) {
  SecretBytes entry;
  std::vector<uint8_t> head;
  put16(head, 0xFFFF);
  put16(head, 0);
  put16(head, 0);
  put16(head, sizeof cookieName - 1);
  head.insert(head.end(), cookieName, cookieName + sizeof cookieName - 1);
  put16(head, cookie.size());
  entry.resize(head.size() + cookie.size());
  std::memcpy(entry.data(), head.data(), head.size());
  std::memcpy(entry.data() + head.size(), cookie.data(), cookie.size());

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < entry.size()) {
    ssize_t n = write(fd, entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && ok;
}

std::string socketPath(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// A server that ended without its own clean-up (SIGKILL, a crash) leaves its socket file
// behind, and a lock file where it made one (with -displayfd this server makes none). Each
// is removed while it is still the one our server made: the socket the same file as when
// the server was ready, the lock naming its process.
void removeLeftovers(int display, pid_t pid, std::optional<std::pair<dev_t, ino_t>> socket) {
  const std::string path = socketPath(display);
  if (socket && fileIdentity(path) == socket) unlink(path.c_str());
  const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
  std::ifstream in(lock);
  long owner = 0;
  if (in >> owner && owner == pid) unlink(lock.c_str());
}

}  // namespace

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, not the process: a pool thread
// of the dispatch layer could end at any time. Each server forks its children from a thread
// of its own, which lives exactly as long as the server object.
class XvfbServer::Launcher {
 public:
  Launcher() : thread_([this] { run(); }) {}
  ~Launcher() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  std::optional<Spawned> spawn(SpawnPlan plan) {
    std::packaged_task<std::optional<Spawned>()> task([plan = std::move(plan)] { return vx::spawn(plan); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_all();
    return result.get();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "vx.xvfb");
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<std::optional<Spawned>()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

std::optional<std::string> XvfbServer::findExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::shared_ptr<XvfbServer> XvfbServer::start(const XvfbOptions& options) {
  auto program = findExecutable(options.executable);
  if (!program) throw X11Failure::serverMissing;
  if (options.width == 0 || options.height == 0) throw X11Failure::serverStart;

  std::string pattern = (temporaryBase() / "vx-xvfb.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw X11Failure::privateFiles;
  // From here the object owns the folder: a failure below removes it with everything else.
  auto server = std::make_shared<XvfbServer>(options, pattern);
  server->cookie_ = SecretBytes(cookieSize);
  if (RAND_bytes(server->cookie_.data(), static_cast<int>(cookieSize)) != 1) throw X11Failure::privateFiles;
  if (!writeAuthority(server->authority_, server->cookie_)) throw X11Failure::privateFiles;
  server->launch(*program);
  return server;
}

XvfbServer::XvfbServer(const XvfbOptions& options, std::filesystem::path folder)
    : width_(options.width),
      height_(options.height),
      startTimeout_(options.startTimeout),
      stopGrace_(options.stopGrace),
      folder_(std::move(folder)),
      authority_(folder_ / "Xauthority"),
      log_(folder_ / "server.log"),
      launcher_(std::make_unique<Launcher>()) {}

void XvfbServer::launch(const std::string& program) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw X11Failure::serverStart;
  int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);

  SpawnPlan plan;
  plan.path = program;
  plan.arguments = {program,
                    "-displayfd",
                    "3",
                    "-screen",
                    "0",
                    std::to_string(width_) + "x" + std::to_string(height_) + "x24",
                    "-auth",
                    authority_.string(),
                    "-nolisten",
                    "tcp",
                    // A reset when the last client leaves would drop the keymap and the
                    // authority the host set up.
                    "-noreset"};
  plan.environment = environmentWith({});
  // SIGTERM lets the server remove its lock file and socket when the host dies.
  plan.deathSignal = SIGTERM;
  plan.standardOutput = log;
  plan.extra = ready[1];
  auto spawned = launcher_->spawn(std::move(plan));
  close(ready[1]);
  if (log >= 0) close(log);
  if (!spawned) {
    close(ready[0]);
    throw X11Failure::serverStart;
  }
  serverPid_ = spawned->pid;
  pidfd_ = spawned->pidfd;

  // The server writes its display number and a line feed once it accepts connections.
  std::string answer;
  const auto deadline = Clock::now() + startTimeout_;
  while (answer.find('\n') == std::string::npos) {
    if (!waitReadable({ready[0], pidfd_}, deadline) || !isReadable(ready[0])) break;
    char buffer[32];
    ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  char* end = nullptr;
  long number = std::strtol(answer.c_str(), &end, 10);
  if (answer.find('\n') == std::string::npos || end == answer.c_str() || number < 0 || number > 65535)
    throw X11Failure::serverStart;
  display_ = static_cast<int>(number);
  socket_ = fileIdentity(socketPath(display_));
}

XvfbServer::~XvfbServer() {
  stop();
  launcher_.reset();
}

void XvfbServer::stop() {
  stopCommand();
  stopServer();
  std::lock_guard lock(mutex_);
  stopped_ = true;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void XvfbServer::stopServer() {
  std::lock_guard lock(mutex_);
  if (serverPid_ <= 0) return;
  stopChild(serverPid_, pidfd_, stopGrace_);
  if (display_ >= 0) removeLeftovers(display_, serverPid_, socket_);
  serverPid_ = -1;
  pidfd_ = -1;
}

std::string XvfbServer::displayName() const { return ":" + std::to_string(display_); }

std::vector<std::string> XvfbServer::clientEnvironment() const {
  return {"DISPLAY=" + displayName(), "XAUTHORITY=" + authority_.string()};
}

bool XvfbServer::hasExited() const {
  std::lock_guard lock(mutex_);
  return pidfd_ < 0 || isReadable(pidfd_);
}

ReadSourceRef XvfbServer::watchExit(QueueRef queue, std::function<void()> handler) const {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = pidfd_ >= 0 ? fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
  }
  if (fd < 0) {
    queue->async(std::move(handler));
    return nullptr;
  }
  // An exited process stays readable: the source cancels itself on its first call. The
  // first call may come before the source is known here; the next one cancels it then.
  struct Watch {
    std::mutex mutex;
    std::weak_ptr<ReadSource> source;
    std::function<void()> handler;
  };
  auto watch = std::make_shared<Watch>();
  watch->handler = std::move(handler);
  auto source = ReadSource::make(
      fd, std::move(queue),
      [watch] {
        std::function<void()> fn;
        {
          std::lock_guard lock(watch->mutex);
          if (auto s = watch->source.lock()) s->cancel();
          fn = std::move(watch->handler);
          watch->handler = nullptr;
        }
        if (fn) fn();
      },
      [fd] { close(fd); });
  std::lock_guard lock(watch->mutex);
  watch->source = source;
  return source;
}

bool XvfbServer::startCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  stopCommand();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
  }
  auto program = findExecutable(arguments[0]);
  if (!program) return false;
  SpawnPlan plan;
  plan.path = *program;
  plan.arguments = arguments;
  plan.environment = environmentWith(clientEnvironment());
  plan.deathSignal = SIGKILL;
  auto spawned = launcher_->spawn(std::move(plan));
  if (!spawned) return false;
  std::lock_guard lock(mutex_);
  commandPid_ = spawned->pid;
  commandPidfd_ = spawned->pidfd;
  return true;
}

std::optional<pid_t> XvfbServer::commandPid() const {
  std::lock_guard lock(mutex_);
  return commandPid_;
}

void XvfbServer::stopCommand() {
  std::lock_guard lock(mutex_);
  if (!commandPid_) return;
  stopChild(*commandPid_, commandPidfd_, stopGrace_);
  commandPid_.reset();
  commandPidfd_ = -1;
}

std::string XvfbServer::serverLog() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vx
