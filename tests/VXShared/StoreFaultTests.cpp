// Writes that fail or die part-way: the stored file is always the old one or the new one.
#include "VXShared/Store.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/VXLog.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Exit status for a child that got no mount. ChildChecks::result gives only 0 or 1, so a failed
// check cannot be taken for it.
constexpr int kCannotMount = 77;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t temporaries(const fs::path& folder) {
  size_t n = 0;
  for (auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".store-")) ++n;
  return n;
}

// The kernel takes a user namespace's ID map in one write, so a short write counts as a failure
// and is not resumed.
bool writeProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs `body` in a child process with mounts of its own, which vanish with it. Without the
// right to mount, a user namespace mapping us to root gives it. The result is the child's
// exit status, kCannotMount when neither works.
int inPrivateMounts(const std::function<int()>& body) {
  // The child has to leave through _exit: it holds copies of the fixture and of gtest's state, and
  // returning would run the rest of the test program a second time.
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      // Read before unshare, because inside the new user namespace both read as the overflow ID
      // until a map is written. User 1000 gives the map "0 1000 1": root inside is 1000 outside,
      // for one ID.
      uid_t uid = ::geteuid();
      gid_t gid = ::getegid();
      // The order matters: without privilege outside, the kernel refuses gid_map until setgroups
      // is denied.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeProcFile("/proc/self/setgroups", "deny") ||
          !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        ::_exit(kCannotMount);
    }
    // Private propagation over the whole tree keeps the body's mounts from reaching the parent's
    // namespace where "/" is shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kCannotMount);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives 128 plus the signal's number, 137 for SIGKILL, so a crash is
  // neither a success nor a skip.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Checks inside a child process, where gtest's own cannot report: each failure is printed
// and fails the child.
struct ChildChecks {
  int failures = 0;
  void expect(bool condition, const std::string& what) {
    if (condition) return;
    std::fprintf(stderr, "child check failed: %s\n", what.c_str());
    ++failures;
  }
  int result() const { return failures == 0 ? 0 : 1; }
};

// Lists of different letters share no record ("a0" against "b0"), so old and new contents cannot
// be mistaken for each other.
std::vector<VXPeer> peerList(char letter, int count) {
  std::vector<VXPeer> peers;
  for (int i = 0; i < count; ++i)
    peers.emplace_back(letter + std::to_string(i), std::string(40, letter), std::nullopt, "2026-12-31");
  return peers;
}

class StoreFaultTest : public ::testing::Test {
 protected:
  test::ScratchFolder scratch;
  fs::path data = scratch / "data";
  std::vector<std::string> log;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    fs::create_directories(data);
    VXLog::setSink([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { VXLog::setSink(nullptr); }

  void expectChild(int status) {
    if (status == kCannotMount) GTEST_SKIP() << "this process may not mount a file system here";
    EXPECT_EQ(status, 0) << "see the child's lines above";
  }
};

TEST_F(StoreFaultTest, ReadOnlyStoreFolder) {
  expectChild(inPrivateMounts([&] {
    ChildChecks check;
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) return kCannotMount;
    check.expect(VXStore::setLockAtStartup(true), "first write");
    fs::path settings = VXStore::directory() / "settings.json";
    std::string before = readText(settings);
    if (::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return kCannotMount;
    // From here the child fills its own copy of `log`, which the parent does not see. The lines
    // are therefore compared here, and only an exit status goes back.
    log.clear();
    check.expect(!VXStore::setLockAtStartup(false), "write refused");
    // The setter reads the settings and then writes them, and both steps try to secure the folder:
    // two lines, then one for the failed save.
    check.expect(log == std::vector<std::string>{"Could not secure the pairing store: Read-only file system",
                                                 "Could not secure the pairing store: Read-only file system",
                                                 "Could not save settings.json: Read-only file system"},
                 "log lines");
    check.expect(readText(settings) == before && VXStore::lockAtStartup(), "old file whole");
    check.expect(temporaries(settings.parent_path()) == 0, "no temporary");
    return check.result();
  }));
}

TEST_F(StoreFaultTest, FullFileSystem) {
  expectChild(inPrivateMounts([&] {
    ChildChecks check;
    fs::path folder = scratch / "small";
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return kCannotMount;
    check.expect(VXStore::write(peerList('a', 3), "peers.json", folder), "first write");
    std::string before = readText(folder / "peers.json");
    {
      std::ofstream filler(folder / "filler", std::ios::binary);
      std::string block(4096, 'x');
      // Flushing each block ends the loop at the first one that finds no room, instead of leaving
      // the failure in the stream's buffer.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    log.clear();
    // The names alone take 500 * 40 = 20000 bytes, far more than the filler can have left free.
    check.expect(!VXStore::write(peerList('b', 500), "peers.json", folder), "write refused");
    check.expect(log == std::vector<std::string>{"Could not save peers.json: No space left on device"}, "log line");
    check.expect(readText(folder / "peers.json") == before, "old file whole");
    check.expect(temporaries(folder) == 0, "no temporary");
    return check.result();
  }));
}

TEST_F(StoreFaultTest, AWriterKilledAnywhereLeavesTheOldOrTheNewFile) {
  fs::path folder = scratch / "folder";
  fs::create_directories(folder);
  const auto a = peerList('a', 400);
  const auto b = peerList('b', 400);
  ASSERT_TRUE(VXStore::write(a, "peers.json", folder));
  auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicros(0, 6000);
  int sawA = 0, sawB = 0;
  for (int round = 0; round < 40; ++round) {
    // The child's byte starts the delay once the child is running, so a slow fork does not use it
    // up. With the parent's write end closed, a child that dies early makes the read return 0
    // instead of blocking.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "x", 1);
      for (;;) {
        VXStore::write(b, "peers.json", folder);
        VXStore::write(a, "peers.json", folder);
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    Dispatch::sleepFor(std::chrono::microseconds(delayMicros(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Only a reaped child has surely stopped writing, so the file is read after this.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto stored = VXStore::decodePeers(bytesOf(readText(folder / "peers.json")));
    ASSERT_TRUE(stored) << "round " << round << ": a partial file";
    ASSERT_TRUE(*stored == a || *stored == b) << "round " << round;
    (*stored == a ? sawA : sawB)++;
    // A killed writer cannot remove its temporary, so leftovers are expected and cleared for the
    // next round.
    for (auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(".store-")) fs::remove(entry.path());
  }
  // Where the kill lands is chance, so the split is printed and not asserted.
  std::printf("killed writers left the old list %d times and the new one %d times\n", sawA, sawB);
}

}  // namespace
