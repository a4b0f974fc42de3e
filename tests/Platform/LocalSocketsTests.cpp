// The Linux local sockets: the folder rules on a real file system, real connections and their
// events, the peer as the kernel and /proc name it, and the rule that only the process that
// connected may speak.
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/ProcFSInternal.hpp"
#include "Platform/LocalSockets.hpp"
#include "support/RealTimeWait.hpp"
#include "support/ScratchFolder.hpp"
#include "support/SpawnedProgram.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace vx;
using vx::testing::Waiter;
namespace fs = std::filesystem;

namespace {

const std::string kViewer = test::builtProgram("tests/peers/tw_peer_viewer");
const std::string kForeignCode = test::builtProgram("tests/peers/libtw_peer_foreign_code.so");

// Opens a socket beside the service, so that a test holds the bare descriptor and can choose which
// process writes to it. It binds and listens, or else connects; the result is -1 on failure and
// otherwise the caller's to close.
int rawSocket(const std::string& path, bool listening) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed address and the size less one keep the path terminated. A longer path would be cut,
  // so callers pass short ones.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const int r = listening ? bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) : connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 || (listening && listen(s, 4) != 0)) {
    close(s);
    return -1;
  }
  return s;
}

// Runs `fn` in a child process and waits for it.
template <class F>
void inChild(F fn) {
  // The child gets copies of the open descriptors, which lets it write to a socket that its parent
  // connected or accepted.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Leaves through _exit so that the child runs neither the fixture's destructors nor the exit
    // handlers it shares with the parent. A failed expectation inside `fn` would be recorded in
    // the child alone and not fail the test.
    fn();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

// Service callbacks arrive on `queue` while the test runs on its own thread, so the accepted
// connections and the event counters are changed and looked at through `wait`.
class LocalSocketsLinux : public ::testing::Test {
 protected:
  // One connection through the service: the accepted end and the connecting one, each
  // started on the queue, with a count of their events.
  struct Pair {
    LocalConnectionRef server, client;
  };
  // Gives null when the service refuses the path; the listener is started only when there is one.
  // Accepted connections are queued in arrival order for nextAccepted().
  LocalListenerRef listen(const std::string& path) {
    auto l = sockets->listen(path, 16);
    if (l)
      l->start(queue, [this](LocalConnectionRef c) { wait.update([&] { accepted.push_back(std::move(c)); }); });
    return l;
  }
  LocalConnectionRef nextAccepted() {
    EXPECT_TRUE(wait.waitFor([&] { return !accepted.empty(); }));
    return wait.read([&] {
      // After a timeout the list is still empty and front() would be undefined, so the caller gets
      // a null reference to assert on.
      if (accepted.empty()) return LocalConnectionRef{};
      auto c = accepted.front();
      accepted.erase(accepted.begin());
      return c;
    });
  }
  // An event says only that something changed. The test must read or write to learn what, which is
  // what readAll() does between waits.
  void watch(const LocalConnectionRef& c, int* events) {
    c->start(queue, [this, events] { wait.update([&] { ++*events; }); });
  }
  // Reads until `size` bytes or anything but moved; waits for events between.
  Bytes readAll(const LocalConnectionRef& c, size_t size, LocalIOStatus* last, int* events) {
    Bytes out;
    // The rounds bound a stuck peer: 200 waits of 50 ms end after about ten seconds. They also cap
    // the result at 200 * 4096 = 819,200 bytes.
    for (int round = 0; round < 200 && out.size() < size; ++round) {
      // The count is taken before the read. An event that comes between a read that finds nothing
      // and the wait is then already newer than `seen`, and the wait returns at once instead of
      // missing it.
      const int seen = wait.read([&] { return *events; });
      uint8_t chunk[4096];
      // Asks for no more than is still wanted, so bytes past `size` stay in the connection for a
      // later read.
      const LocalIO io = c->read(std::span(chunk, std::min(sizeof chunk, size - out.size())));
      *last = io.status;
      if (io.status == LocalIOStatus::moved) {
        out.insert(out.end(), chunk, chunk + io.count);
        continue;
      }
      // Ended and failed both stop the loop, and `last` tells them apart. When `size` is reached
      // first, `last` stays at moved.
      if (io.status != LocalIOStatus::waiting) break;
      wait.waitFor([&] { return *events > seen; }, std::chrono::milliseconds(50));
    }
    return out;
  }

  test::ScratchFolder scratch;
  std::shared_ptr<LocalSockets> sockets = makeLinuxLocalSockets();
  QueueRef queue = DispatchQueue::makeSerial("test.local");
  Waiter wait;
  std::vector<LocalConnectionRef> accepted;
};

TEST_F(LocalSocketsLinux, PrivateFolderIsARealFolderOfThisUserOpenToNoOneElse) {
  const auto path = [&](const char* name) { return (scratch / name).string(); };
  fs::create_directory(path("open"));
  // Set explicitly because the mode a new folder gets depends on the process's umask.
  fs::permissions(path("open"), fs::perms(0755), fs::perm_options::replace);
  fs::create_directory(path("target"));
  fs::permissions(path("target"), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(path("target"), path("link"));
  std::ofstream(path("file")) << "x";
  fs::create_directory(path("other"));
  fs::permissions(path("other"), fs::perms::owner_all, fs::perm_options::replace);
  // Giving a folder to another user takes privilege, so the case of a foreign owner runs only
  // where this succeeds.
  const bool canChown = chown(path("other").c_str(), 65534, 65534) == 0;
  struct Case {
    const char* what;
    std::string path;
    bool expected;
  } cases[] = {
      {"missing: made", path("made"), true},
      {"made before", path("made"), true},
      {"open to others", path("open"), false},
      {"a link to a private folder", path("link"), false},
      {"a file", path("file"), false},
      {"under a missing folder", path("missing/below"), false},
  };
  // Order matters: the first row makes the folder that the second row finds already there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sockets->privateFolder(c.path), c.expected);
  }
  EXPECT_EQ(fs::status(path("made")).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path("open")).permissions(), fs::perms(0755)) << "never changes what is there";
  if (canChown) {
    EXPECT_FALSE(sockets->privateFolder(path("other")));
  }
}

// Linux has room for 108 bytes in sun_path, so the limit tested here is the service's own and
// lower than the kernel's. A path that is too long gives no connection, but it does not count as
// refused either.
TEST_F(LocalSocketsLinux, PathsOf103BytesFitAnd104DoNot) {
  std::string folder = scratch.path().string() + "/";
  for (size_t length : {103u, 104u}) {
    SCOPED_TRACE(length);
    // Pads the file name so that the whole path has the wanted length: with a folder part of 30
    // bytes, 73 letters make 103. The folder part must be shorter than that, or the subtraction
    // wraps.
    const std::string p = folder + std::string(length - folder.size(), 's');
    auto l = listen(p);
    EXPECT_EQ(l != nullptr, length == 103);
    auto outcome = sockets->connect(p);
    EXPECT_EQ(outcome.connection != nullptr, length == 103);
    EXPECT_FALSE(outcome.refused);
  }
}

TEST_F(LocalSocketsLinux, ConnectTellsARefusalAndProcessesThatAreGone) {
  const std::string stale = (scratch / "stale").string();
  // Closing a bound socket leaves its file behind, and connecting to such a file is refused. This
  // is the state a dead listener leaves.
  close(rawSocket(stale, true));  // bound, then nobody listens
  EXPECT_FALSE(sockets->connect(stale).connection);
  EXPECT_TRUE(sockets->connect(stale).refused);
  const auto missing = sockets->connect((scratch / "missing").string());
  // No file at all is neither a connection nor a refusal, so a caller can tell a stale socket from
  // one that is not there.
  EXPECT_FALSE(missing.connection || missing.refused);
  sockets->removeFile(stale);
  EXPECT_FALSE(fs::exists(stale));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // The child must be reaped before the check, since an exited process keeps its pid until its
  // parent has waited for it.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(sockets->processGone(child));
  EXPECT_FALSE(sockets->processGone(getpid()));
  EXPECT_FALSE(sockets->processGone(1)) << "alive, if not ours to signal";
  // To kill(), 0 and -1 mean groups of processes, not one process, so neither may be reported as
  // gone.
  EXPECT_FALSE(sockets->processGone(0));
  EXPECT_FALSE(sockets->processGone(-1));
}

TEST_F(LocalSocketsLinux, AConnectionCarriesBytesBothWaysAndEnds) {
  const std::string path = (scratch / "s").string();
  auto l = listen(path);
  ASSERT_TRUE(l);
  auto client = sockets->connect(path).connection;
  ASSERT_TRUE(client);
  auto server = nextAccepted();
  ASSERT_TRUE(server);
  int serverEvents = 0, clientEvents = 0;
  watch(server, &serverEvents);
  watch(client, &clientEvents);
  EXPECT_EQ(client->write(bytesOf("hello")).count, 5u);
  // Closes one direction only: the server reads to the end of the stream and can still answer with
  // "ok".
  client->shutdownWrite();
  LocalIOStatus last{};
  // Asking for 100 bytes when 5 were sent makes readAll() go on until the stream ends, so `last`
  // shows how it ended.
  EXPECT_EQ(readAll(server, 100, &last, &serverEvents), bytesOf("hello"));
  EXPECT_EQ(last, LocalIOStatus::ended);
  EXPECT_EQ(server->write(bytesOf("ok")).count, 2u);
  server->close();
  EXPECT_EQ(readAll(client, 100, &last, &clientEvents), bytesOf("ok"));
  EXPECT_EQ(last, LocalIOStatus::ended);
  // A write to a peer that has gone fails instead of raising SIGPIPE.
  LocalIO io;
  for (int i = 0; i < 100 && (io = client->write(bytesOf("more"))).status == LocalIOStatus::moved; ++i) {
  }
  EXPECT_EQ(io.status, LocalIOStatus::failed);
  // The server closed its own end above, so even a read with no room for data reports failure.
  EXPECT_EQ(server->read(std::span<uint8_t>()).status, LocalIOStatus::failed);
}

TEST_F(LocalSocketsLinux, BothEndsNameThisProcessOnEveryLook) {
  const std::string path = (scratch / "s").string();
  auto l = listen(path);
  auto client = sockets->connect(path).connection;
  auto server = nextAccepted();
  ASSERT_TRUE(client && server);
  auto own = makeLinuxExecutableIdentity()->own();
  ASSERT_TRUE(own);
  auto first = server->peer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pid, getpid());
  EXPECT_EQ(first->uid, geteuid());
  EXPECT_EQ(first->identity, own);
  // A repeated look must give the same answer. The client's view equals it too, because both ends
  // belong to this process.
  EXPECT_EQ(server->peer(), first);
  EXPECT_EQ(client->peer(), first);
  client->close();
  // Closing an end takes its peer away; the identity seen earlier is not handed out again.
  EXPECT_EQ(client->peer(), std::nullopt);
}

TEST_F(LocalSocketsLinux, AWriterThatFillsTheConnectionHearsWhenThereIsRoomAgain) {
  const std::string path = (scratch / "s").string();
  auto l = listen(path);
  auto client = sockets->connect(path).connection;
  auto server = nextAccepted();
  ASSERT_TRUE(client && server);
  int serverEvents = 0, clientEvents = 0;
  watch(server, &serverEvents);
  watch(client, &clientEvents);
  // Writes go on until the connection takes no more. A write may take part of the block, so
  // `written` adds up the counts reported and not the block sizes.
  const Bytes block(64 * 1024, 'b');
  size_t written = 0;
  LocalIO io;
  while ((io = client->write(block)).status == LocalIOStatus::moved) written += io.count;
  ASSERT_EQ(io.status, LocalIOStatus::waiting);
  // Noted before the server drains anything, so that only an event caused by the new room can
  // satisfy the wait below.
  const int before = wait.read([&] { return clientEvents; });
  LocalIOStatus last{};
  // What the connection holds must stay below the 819,200 bytes readAll() can take in its rounds.
  EXPECT_EQ(readAll(server, written, &last, &serverEvents).size(), written);
  EXPECT_TRUE(wait.waitFor([&] { return clientEvents > before; }));
  EXPECT_EQ(client->write(block).status, LocalIOStatus::moved);
}

TEST_F(LocalSocketsLinux, BytesThatAnotherProcessWroteFailTheRead) {
  // Toward an accepted connection: the connecting process forks, and its child speaks.
  const std::string path = (scratch / "s").string();
  auto l = listen(path);
  int raw = rawSocket(path, false);
  ASSERT_GE(raw, 0);
  auto server = nextAccepted();
  ASSERT_TRUE(server);
  // The bytes come over the very connection the service accepted; only the process writing them
  // differs from the one that connected.
  inChild([raw] { (void)!::send(raw, "child", 5, MSG_NOSIGNAL); });
  uint8_t buffer[16];
  EXPECT_EQ(server->read(buffer).status, LocalIOStatus::failed);
  close(raw);

  // The same toward a connecting end, from a child of the listening process; and the
  // parent itself is heard.
  const std::string other = (scratch / "raw").string();
  int listening = rawSocket(other, true);
  ASSERT_GE(listening, 0);
  auto client = sockets->connect(other).connection;
  ASSERT_TRUE(client);
  int accepted = accept(listening, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  (void)!::send(accepted, "parent", 6, MSG_NOSIGNAL);
  // The parent's bytes are read first. This shows that the connection works, so that the failure
  // after it can only be due to the child.
  EXPECT_EQ(client->read(buffer).count, 6u);
  inChild([accepted] { (void)!::send(accepted, "child", 5, MSG_NOSIGNAL); });
  EXPECT_EQ(client->read(buffer).status, LocalIOStatus::failed);

  // Descriptors passed along fail the read and are not left open here.
  auto second = sockets->connect(other).connection;
  int next = accept(listening, nullptr, nullptr);
  ASSERT_TRUE(second && next >= 0);
  // Counted before the extra descriptor is made. Both counts include the one that the directory
  // iterator opens, so they compare evenly.
  const auto openBefore = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  int passed = dup(STDERR_FILENO);
  // CMSG_FIRSTHDR treats the buffer as a cmsghdr, hence the alignment. CMSG_SPACE includes the
  // trailing padding that the buffer needs, while CMSG_LEN below leaves it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 'x';
  iovec iov{&byte, 1};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  // On a stream socket descriptors travel only along with ordinary data, so one byte is sent; the
  // result of 1 counts that byte.
  ASSERT_EQ(sendmsg(next, &m, MSG_NOSIGNAL), 1);
  // The message in flight keeps its own reference to the open file. With this copy closed, a
  // surplus in the count below can only be the received one left open.
  close(passed);
  EXPECT_EQ(second->read(buffer).status, LocalIOStatus::failed);
  EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()), openBefore);
  close(accepted), close(next), close(listening);
}

// A peer that runs code from elsewhere than its executable and the system's libraries is
// named without an identity: the program it claims to be is not what runs there.
TEST_F(LocalSocketsLinux, APeerRunningForeignCodeHasNoIdentity) {
  const std::string path = (scratch / "s").string();
  auto l = listen(path);
  ASSERT_TRUE(l);
  // Taken from the file on disk, to compare with what the service finds out about the running
  // process.
  const auto viewer = makeLinuxExecutableIdentity()->ofExecutable(kViewer);
  ASSERT_TRUE(viewer);
  struct Case {
    const char* what;
    std::vector<std::string> load;
    bool named;
  } cases[] = {
      {"nothing loaded", {}, true},
      {"a system library loaded", {"load", "/usr/lib/x86_64-linux-gnu/libz.so.1"}, true},
      {"a library of its user", {"load", kForeignCode}, false},
      {"anonymous executable memory", {"load", "@anonymous"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The system library's path depends on the distribution. Where it is absent, its row is
    // skipped and the others still run.
    if (c.load.size() == 2 && c.load[1].front() == '/' && !fs::exists(c.load[1])) continue;
    std::vector<std::string> args = c.load;
    // Gives arguments such as "load", library, "hold", path, or just "hold", path when there is
    // nothing to load.
    args.insert(args.end(), {"hold", path});
    test::SpawnedProgram peer(kViewer, args);
    // The line means that the peer has connected, so nextAccepted() has something to wait for.
    ASSERT_EQ(peer.readLine(), "connected");
    auto server = nextAccepted();
    ASSERT_TRUE(server);
    auto seen = server->peer();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pid, peer.pid());
    // A peer with foreign code is still reported, with its pid; only the identity is withheld.
    EXPECT_EQ(seen->identity, c.named ? viewer : std::nullopt);
    // The peer holds its connection until this end closes, and must then exit with status 0.
    server->close();
    EXPECT_EQ(peer.wait(), 0);
  }
}

TEST(ProcessMaps, CodeMayComeOnlyFromTheExecutableAndTheSystemsLibraries) {
  struct stat libc {};
  const std::string libcPath = "/usr/lib/x86_64-linux-gnu/libc.so.6";
  // The system rows need the device and inode of a library that is really installed, because a
  // system path with another file's inode must be rejected.
  if (stat(libcPath.c_str(), &libc) != 0) GTEST_SKIP() << "no " << libcPath;
  // Writes one row in the layout of /proc/<pid>/maps: address range, permissions, offset, device
  // as major:minor in hex, inode, path.
  auto line = [](const char* perms, uint64_t dev, uint64_t ino, const std::string& path) {
    char text[256];
    std::snprintf(text, sizeof text, "7f00-7f10 %s 00000000 %02x:%02x %llu    %s\n", perms, major(dev), minor(dev),
                  static_cast<unsigned long long>(ino), path.c_str());
    return std::string(text);
  };
  // The executable's file need not exist: it is known by this device and inode, which is why its
  // row still passes once marked as deleted.
  const uint64_t exeDev = makedev(0xfe, 1), exeIno = 4242;
  const std::string own = line("r-xp", exeDev, exeIno, "/home/alice/build/tw_peer_menu");
  const std::string system = line("r-xp", libc.st_dev, libc.st_ino, libcPath);
  // The rejected rows start with the accepted row of the executable, so the verdict comes from the
  // row added after it. Only executable mappings are judged: a file of the user passes as rw-p and
  // fails as r-xp.
  struct Case {
    const char* what;
    std::string maps;
    bool expected;
  } cases[] = {
      {"the executable and the system's libraries", own + system + line("rw-p", 0, 0, "[heap]") + line("r-xp", 0, 0, "[vdso]"), true},
      {"the executable even once deleted", line("r-xp", exeDev, exeIno, "/home/alice/build/tw_peer_menu (deleted)"), true},
      {"data of any file", own + line("rw-p", makedev(0xfe, 1), 99, "/home/alice/data"), true},
      {"anonymous executable memory", own + line("rwxp", 0, 0, ""), false},
      {"a library of the user", own + line("r-xp", makedev(0xfe, 1), 99, "/home/alice/lib/libevil.so"), false},
      {"a system path with another file's inode", own + line("r-xp", libc.st_dev, libc.st_ino + 1, libcPath), false},
      {"a path that climbs out of the system's folders",
       own + line("r-xp", libc.st_dev, libc.st_ino, "/usr/lib/../../tmp/libc.so.6"), false},
      {"a deleted library", own + line("r-xp", libc.st_dev, libc.st_ino, libcPath + " (deleted)"), false},
      {"a malformed line", own + "7f00-7f10 r-xp\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(procfs::mapsShowOnlyOwnAndSystemCode(c.maps, exeDev, exeIno), c.expected);
  }
}

}  // namespace
