#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/Linux/X11/XvfbServer.hpp"
#include "X11/X11TestClient.hpp"
#include "support/RealTimeWait.hpp"
#include "support/ScratchFolder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using namespace vx;

namespace {

namespace fs = std::filesystem;

int pidfdOf(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process behind the pidfd ends within the time-out.
bool ends(int pidfd, int timeoutMs = 5000) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

// What the server left of its own in the shared /tmp, after it is gone. The display number
// is free again then, and another server (another test's, another user's) may take it at
// once: a lock or socket there now is ours only if it names our process or is the very file
// our server made.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
};
std::optional<FileStamp> stampOf(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_ctim};
}
bool sameFile(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b) {
  return a && b && a->device == b->device && a->inode == b->inode && a->changed.tv_sec == b->changed.tv_sec &&
         a->changed.tv_nsec == b->changed.tv_nsec;
}
std::string socketOf(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }
bool lockNames(int display, pid_t pid) {
  std::ifstream in("/tmp/.X" + std::to_string(display) + "-lock");
  long owner = 0;
  return in >> owner && owner == pid;
}

fs::perms permissionsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool tcpPortOpen(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return open;
}

// Each test's private folders go to a scratch TMPDIR, where nothing else writes.
class XvfbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_XVFB();
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  bool tmpIsEmpty() const { return fs::is_empty(tmp.path()); }

  test::ScratchFolder tmp;
};

TEST_F(XvfbServerTest, StartsAtTheAskedSizeWithItsOwnCookieAndLeavesNothingBehind) {
  auto server = test::startXvfb(1920, 1080);
  const int display = server->displayNumber();
  const fs::path authority = server->authorityFile();
  const pid_t pid = server->serverPid();
  const int pidfd = pidfdOf(pid);
  ASSERT_GE(pidfd, 0);
  // Another server ending at that moment may have unlinked the file (by its path; the
  // abstract address it cannot take), so the file is compared only if it was there.
  const auto socket = stampOf(socketOf(display));

  // A private folder of 0700 under TMPDIR, holding the 0600 authority file.
  EXPECT_EQ(authority.parent_path().parent_path(), tmp.path());
  EXPECT_EQ(permissionsOf(authority.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(permissionsOf(authority), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(server->cookie().size(), 16u);
  EXPECT_EQ(server->displayName(), ":" + std::to_string(display));
  EXPECT_EQ(server->clientEnvironment(),
            (std::vector<std::string>{"DISPLAY=:" + std::to_string(display), "XAUTHORITY=" + authority.string()}));

  auto x = X11Connection::connect(server->displayName(), server->cookie());
  EXPECT_EQ(x->screen().width_in_pixels, 1920);
  EXPECT_EQ(x->screen().height_in_pixels, 1080);
  EXPECT_EQ(x->screen().root_depth, 24);
  const X11Extensions& ext = x->extensions();
  EXPECT_TRUE(ext.shm.present && ext.damage.present && ext.xfixes.present && ext.xtest.present && ext.xkb.present &&
              ext.randr.present);
  EXPECT_GE(ext.shm.majorVersion * 100 + ext.shm.minorVersion, 102u);
  EXPECT_GE(ext.coreKeyboard, 0);

  // Only the cookie opens it, and only locally.
  EXPECT_THROW(X11Connection::connect(server->displayName(), SecretBytes(Bytes(16, 0x5A))), X11Failure);
  EXPECT_FALSE(tcpPortOpen(6000 + display));

  // A second server at the same time gets another number.
  auto second = test::startXvfb(64, 48);
  EXPECT_NE(second->displayNumber(), display);
  second.reset();

  x.reset();
  server.reset();
  EXPECT_TRUE(ends(pidfd, 0)) << "the server is reaped before the object goes";
  close(pidfd);
  EXPECT_FALSE(fs::exists(authority));
  EXPECT_TRUE(tmpIsEmpty());
  EXPECT_FALSE(lockNames(display, pid));
  EXPECT_FALSE(sameFile(stampOf(socketOf(display)), socket));
}

TEST_F(XvfbServerTest, RunsTheCommandOnTheDisplayAndEndsItsWholeGroup) {
  auto server = test::startXvfb(64, 48);
  const fs::path out = tmp.path() / "seen";
  ASSERT_TRUE(server->startCommand(
      {"sh", "-c", "sleep 1000 & echo \"$DISPLAY $XAUTHORITY $$ $!\" > " + out.string() + "; wait"}));
  ASSERT_TRUE(server->commandPid());
  std::string seen;
  for (int i = 0; i < 500 && seen.find('\n') == std::string::npos; ++i) {
    Dispatch::sleepFor(10ms);
    seen = slurp(out);
  }
  std::istringstream fields(seen);
  std::string display, authority;
  pid_t shell = 0, child = 0;
  fields >> display >> authority >> shell >> child;
  EXPECT_EQ(display, server->displayName());
  EXPECT_EQ(authority, server->authorityFile().string());
  EXPECT_EQ(shell, *server->commandPid());
  const int shellFd = pidfdOf(shell), childFd = pidfdOf(child);
  ASSERT_GE(shellFd, 0);
  ASSERT_GE(childFd, 0);

  server.reset();
  EXPECT_TRUE(ends(shellFd, 0));
  EXPECT_TRUE(ends(childFd)) << "the command's own child goes with its group";
  close(shellFd);
  close(childFd);
}

TEST_F(XvfbServerTest, RefusesWhatCannotStart) {
  auto server = test::startXvfb(64, 48);
  EXPECT_FALSE(server->startCommand({"/nonexistent/program"}));
  EXPECT_FALSE(server->startCommand({"no-such-program-on-path"}));
  EXPECT_FALSE(server->startCommand({}));
  // A file that is there but cannot be run: the exec's own failure comes back.
  const fs::path plain = tmp.path() / "plain";
  std::ofstream(plain) << "not a program";
  fs::permissions(plain, fs::perms::owner_all);
  EXPECT_FALSE(server->startCommand({plain.string()}));
  EXPECT_FALSE(server->commandPid());
  fs::remove(plain);
  server.reset();

  struct Case {
    const char* what;
    XvfbOptions options;
    X11Failure failure;
  };
  XvfbOptions missing, exits, silent, empty;
  missing.executable = "/nonexistent/Xvfb";
  exits.executable = "/bin/false";
  silent.executable = "/bin/sleep";  // runs, never says it is ready
  silent.startTimeout = 200ms;
  empty.width = 0;
  for (const Case& c : {Case{"missing", missing, X11Failure::serverMissing},
                        Case{"exits at once", exits, X11Failure::serverStart},
                        Case{"never ready", silent, X11Failure::serverStart},
                        Case{"empty size", empty, X11Failure::serverStart}}) {
    SCOPED_TRACE(c.what);
    try {
      XvfbServer::start(c.options);
      ADD_FAILURE() << "started";
    } catch (X11Failure f) {
      EXPECT_EQ(f, c.failure);
    }
    EXPECT_TRUE(tmpIsEmpty());
  }
}

TEST_F(XvfbServerTest, KillsAServerThatIgnoresTermination) {
  // Stands in for a server that hangs: it says it is ready, then ignores SIGTERM.
  const fs::path fake = tmp.path() / "stubborn";
  std::ofstream(fake) << "#!/bin/sh\ntrap '' TERM\necho 99 >&3\nexec 3>&-\nwhile :; do sleep 1; done\n";
  fs::permissions(fake, fs::perms::owner_all);
  XvfbOptions options;
  options.executable = fake.string();
  options.stopGrace = 100ms;
  auto server = XvfbServer::start(options);
  EXPECT_EQ(server->displayNumber(), 99);
  const int pidfd = pidfdOf(server->serverPid());
  server.reset();
  EXPECT_TRUE(ends(pidfd, 0));
  close(pidfd);
  fs::remove(fake);
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(XvfbServerTest, TellsWhenTheServerDies) {
  auto server = test::startXvfb(64, 48);
  const pid_t pid = server->serverPid();
  // Another server ending at that moment may have unlinked the file (by its path; the
  // abstract address it cannot take), so the file is compared only if it was there.
  const auto socket = stampOf(socketOf(server->displayNumber()));
  EXPECT_FALSE(server->hasExited());
  auto queue = DispatchQueue::makeSerial("x11.exit");
  vx::testing::Waiter waiter;
  int calls = 0;
  auto watch = server->watchExit(queue, [&] { waiter.update([&] { ++calls; }); });
  ASSERT_EQ(kill(server->serverPid(), SIGKILL), 0);
  EXPECT_TRUE(waiter.waitFor([&] { return calls == 1; }));
  EXPECT_TRUE(server->hasExited());
  queue->sync([] {});
  EXPECT_EQ(waiter.read([&] { return calls; }), 1);
  const int display = server->displayNumber();
  server.reset();
  // A killed server cannot clean up after itself; its lock and socket go with the object.
  EXPECT_FALSE(lockNames(display, pid));
  EXPECT_FALSE(sameFile(stampOf(socketOf(display)), socket));
}

TEST_F(XvfbServerTest, EndsWithTheHost) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t host = fork();
  if (host == 0) {
    // A host that starts a display and dies without any clean-up.
    auto server = test::startXvfb(64, 48);
    pid_t pids[2] = {server->serverPid(), 0};
    server->startCommand({"sleep", "1000"});
    pids[1] = *server->commandPid();
    (void)!write(report[1], pids, sizeof pids);
    _exit(0);
  }
  close(report[1]);
  pid_t pids[2] = {0, 0};
  ASSERT_EQ(read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  close(report[0]);
  for (pid_t pid : pids) {
    int fd = pidfdOf(pid);
    if (fd < 0) continue;  // already gone
    EXPECT_TRUE(ends(fd)) << pid;
    close(fd);
  }
  int status = 0;
  waitpid(host, &status, 0);
}

}  // namespace
