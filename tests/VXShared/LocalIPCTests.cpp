#include "VXShared/LocalIPC.hpp"

#include "support/FakeExecutableIdentity.hpp"
#include "Foundation/VXLog.hpp"

#include "support/NumberedUUID.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

using namespace vx;
using vx::test::FakeExecutableIdentity;
namespace fs = std::filesystem;
using M = LocalMessage;

namespace {

constexpr int32_t kMenuA = 9001, kMenuB = 9002, kViewer = 9100, kAskpass = 9200, kSsh = 7777;

PeerProcess process(int32_t pid, const char* identifier, const char* team = FakeExecutableIdentity::kTeam) {
  return PeerProcess{static_cast<uint32_t>(geteuid()), pid, 1, ProgramIdentity{identifier, team}};
}

int connectTo(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  timeval t{3, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return s;
}

class LocalIPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int run = 0;
    root = fs::path("/tmp") / ("tw-ipc-test-" + std::to_string(getpid()) + "-" + std::to_string(++run));
    fs::remove_all(root);
    fs::create_directories(root);
    dir = (root / "ipc").string();
    fake->processes["tidewater.menu"] = {kMenuA, kMenuB};
    fake->connecting = process(kViewer, "tidewater.viewer");
    VXLog::setSink([this](const std::string& line) {
      std::lock_guard lock(logMutex);
      logs.push_back(line);
    });
  }
  void TearDown() override {
    VXLog::setSink(nullptr);
    endpoints.clear();
    // Cancelled listeners remove their files on their own queue meanwhile.
    std::error_code ec;
    for (int i = 0; i < 3 && fs::exists(root); ++i) fs::remove_all(root, ec);
  }

  std::shared_ptr<LocalIPC> endpoint(std::optional<LocalRole> role, int32_t pid, std::optional<std::string> team = "TWDEVTEAM1",
                                     std::string folder = {}) {
    auto e = LocalIPC::makeForTest(role, folder.empty() ? dir : folder, pid, team);
    endpoints.push_back(e);
    return e;
  }
  std::shared_ptr<LocalIPC> menu(int32_t pid, std::vector<M>* into) {
    auto e = endpoint(LocalRole::menu, pid);
    for (auto channel : {LocalChannel::viewerAccess, LocalChannel::viewerStatus, LocalChannel::menuCommand})
      e->observe(channel, [into](const M& m) { into->push_back(m); });
    return e;
  }
  // Runs the main queue until the condition holds or a few seconds pass.
  bool runMainUntil(const std::function<bool()>& done) {
    const uint64_t end = Dispatch::nowNs() + 5'000'000'000ull;
    while (!done() && Dispatch::nowNs() < end) Dispatch::runMainUntil(Dispatch::nowNs() + 5'000'000);
    return done();
  }
  // Drains whatever the receivers handed to the main queue by now.
  void settle() { Dispatch::runMainUntil(Dispatch::nowNs() + 50'000'000); }

  // Speaks the sender's side by hand; returns the acknowledgement byte, or -1 for none.
  int rawSend(const std::string& path, const std::function<Bytes(const Bytes& nonce)>& body, bool halfClose = true) {
    int s = connectTo(path);
    if (s < 0) return -2;
    Bytes nonce(16);
    if (recv(s, nonce.data(), 16, MSG_WAITALL) != 16) return close(s), -1;
    Bytes out = body(nonce);
    (void)!::send(s, out.data(), out.size(), MSG_NOSIGNAL);
    if (halfClose) shutdown(s, SHUT_WR);
    uint8_t ack = 0;
    ssize_t n = recv(s, &ack, 1, 0);
    close(s);
    return n == 1 ? ack : -1;
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(logMutex);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  std::shared_ptr<FakeExecutableIdentity> fake = std::make_shared<FakeExecutableIdentity>();
  ScopedService<ExecutableIdentity> installed{fake};
  fs::path root;
  std::string dir;
  std::vector<std::shared_ptr<LocalIPC>> endpoints;
  std::mutex logMutex;
  std::vector<std::string> logs;
};

Bytes withNonce(const Bytes& nonce, const std::string& json) {
  Bytes out = nonce;
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

TEST_F(LocalIPCTest, DeliversToEveryReceiverOfTheRoleOrOnlyTheNamedOne) {
  std::vector<M> a, b;
  auto menuA = menu(kMenuA, &a), menuB = menu(kMenuB, &b);
  ASSERT_TRUE(menuA->hasListenerForTest() && menuB->hasListenerForTest());
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  auto viewer = endpoint(LocalRole::viewer, kViewer);

  const M access{M::ViewerAccess{true}};
  EXPECT_TRUE(viewer->send(access));
  EXPECT_TRUE(runMainUntil([&] { return a.size() == 1 && b.size() == 1; }));
  EXPECT_EQ(a[0], access);

  const M command{M::MenuCommand{"Studio", MenuAction::open}};
  auto other = endpoint(LocalRole::menu, 9003);
  fake->change([&](FakeExecutableIdentity& f) { f.connecting = process(9003, "tidewater.menu"); });
  EXPECT_TRUE(other->send(command, kMenuB));
  EXPECT_TRUE(runMainUntil([&] { return b.size() == 2; }));
  settle();
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b[1], command);
}

TEST_F(LocalIPCTest, SendRefusesBeforeConnecting) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  auto viewer = endpoint(LocalRole::viewer, kViewer);
  auto menuSender = endpoint(LocalRole::menu, 9003);
  const int lookups = fake->lookups();
  M::ViewerStatus status{"Studio", ViewerPhase::connected, kViewer, {}, "", true, {}, {}, {}};
  auto tooLong = status;
  tooLong.route = "";
  tooLong.name = std::string(200, 'n');
  M::HostKeys keys;
  struct Case {
    const char* what;
    std::shared_ptr<LocalIPC> from;
    M message;
    std::optional<int32_t> to;
  } cases[] = {
      {"a sender of the wrong role", menuSender, {M::ViewerAccess{true}}, {}},
      {"keys without a target", menuSender, {keys}, {}},
      {"a password without a target", menuSender, {M::UnlockPassword{"a", "p"}}, {}},
      {"a key without a target", menuSender, {M::ViewerKey{"a", {}}}, {}},
      {"a message invalid from this process", viewer, {M::RequestViewerKey{"Studio", kViewer + 1}}, {}},
      {"a target that is not running", viewer, {M::ViewerAccess{true}}, 4},
      {"no running receiver", viewer, {M::ViewerStatus{status}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.from->send(c.message, c.to));
  }
  fake->change([&](FakeExecutableIdentity& f) { f.processes.clear(); });
  EXPECT_FALSE(viewer->send(M{status}));
  EXPECT_EQ(fake->lookups(), lookups);
  settle();
  EXPECT_TRUE(a.empty());
}

TEST_F(LocalIPCTest, SizeLimitsOnBothSides) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  fake->change([&](FakeExecutableIdentity& f) { f.processes["tidewater.menu"] = {kMenuA}; });
  auto viewer = endpoint(LocalRole::viewer, kViewer);
  // The receiver's limit, tried by hand: 8192 bytes of body pass, 8193 do not.
  const std::string small = M{M::ViewerAccess{true}}.encoded().value();
  auto padded = [&](size_t size) { return small + std::string(size - small.size(), ' '); };
  const auto path = receiverA->listenerPathForTest();
  EXPECT_EQ(rawSend(path, [&](const Bytes& n) { return withNonce(n, padded(8192)); }), 1);
  EXPECT_EQ(rawSend(path, [&](const Bytes& n) { return withNonce(n, padded(8193)); }), -1);
  // hostKeys may reach 98304 bytes at a host.
  auto host = endpoint(LocalRole::host, 9300);
  std::vector<M> keysSeen;
  host->observe(LocalChannel::hostKeys, [&](const M& m) { keysSeen.push_back(m); });
  fake->change([&](FakeExecutableIdentity& f) { f.connecting = process(kMenuB, "tidewater.menu"); });
  const std::string keys = R"({"hostKeys":{"_0":[]}})";
  EXPECT_EQ(rawSend(host->listenerPathForTest(), [&](const Bytes& n) { return withNonce(n, keys + std::string(98304 - keys.size(), ' ')); }), 1);
  EXPECT_EQ(rawSend(host->listenerPathForTest(), [&](const Bytes& n) { return withNonce(n, keys + std::string(98305 - keys.size(), ' ')); }), -1);
  EXPECT_TRUE(runMainUntil([&] { return keysSeen.size() == 1 && a.size() == 1; }));
  // The sender refuses an oversized body without connecting.
  M::HostKeys many;
  for (int i = 0; i < 512; ++i) {
    many.credentials.push_back({test::numberedUUID(static_cast<unsigned>(i)), Bytes(32, 1)});
  }
  auto menuSender = endpoint(LocalRole::menu, kMenuB);
  fake->change([&](FakeExecutableIdentity& f) { f.processes["tidewater.host"] = {9300}; });
  const int lookups = fake->lookups();
  EXPECT_GT(M{many}.encoded()->size(), 8192u);
  EXPECT_LT(M{many}.encoded()->size(), 98304u);
  EXPECT_TRUE(menuSender->send(M{many}, 9300));
  EXPECT_GT(fake->lookups(), lookups);
}

TEST_F(LocalIPCTest, RefusalsGetNoAcknowledgement) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  const auto path = receiverA->listenerPathForTest();
  const std::string access = M{M::ViewerAccess{true}}.encoded().value();
  const std::string status = M{M::ViewerStatus{"S", ViewerPhase::connected, kViewer, {}, "", true, {}, {}, {}}}.encoded().value();
  const std::string foreignStatus =
      M{M::ViewerStatus{"S", ViewerPhase::connected, kViewer + 1, {}, "", true, {}, {}, {}}}.encoded().value();
  auto good = [&](const std::string& json) { return [json](const Bytes& n) { return withNonce(n, json); }; };
  auto flipped = [&](const Bytes& n) {
    Bytes other = n;
    other[3] ^= 1;
    return withNonce(other, access);
  };
  auto bare = [&](const Bytes&) { return bytesOf(access); };
  PeerProcess otherUser = process(kViewer, "tidewater.viewer");
  otherUser.uid += 1;
  struct Case {
    const char* what;
    PeerProcess peer;
    std::function<Bytes(const Bytes&)> body;
    int expected;
    bool changes = false;
  } cases[] = {
      {"a good message", process(kViewer, "tidewater.viewer"), good(access), 1},
      {"a message that names the sender", process(kViewer, "tidewater.viewer"), good(status), 1},
      {"another nonce", process(kViewer, "tidewater.viewer"), flipped, -1},
      {"no nonce", process(kViewer, "tidewater.viewer"), bare, -1},
      {"nothing at all", process(kViewer, "tidewater.viewer"), [](const Bytes&) { return Bytes{}; }, -1},
      {"part of the nonce", process(kViewer, "tidewater.viewer"), [](const Bytes& n) { return Bytes(n.begin(), n.begin() + 5); }, -1},
      {"an undecodable body", process(kViewer, "tidewater.viewer"), good("{\"viewerAccess\":"), -1},
      {"an invalid message", process(kViewer, "tidewater.viewer"), good(foreignStatus), -1},
      {"a sender of the wrong role", process(9300, "tidewater.host"), good(access), -1},
      {"an askpass sender", process(kAskpass, "tidewater.askpass"), good(access), -1},
      {"a foreign identifier", process(kViewer, "tidewater.other"), good(access), -2},
      {"another team", process(kViewer, "tidewater.viewer", "OTHERTEAM9"), good(access), -2},
      {"another user", otherUser, good(access), -2},
      {"another process on the second look", process(kViewer, "tidewater.viewer"), good(access), -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake->change([&](FakeExecutableIdentity& f) {
      f.connecting = c.peer;
      f.changesBetweenLooks = c.changes;
    });
    // -2 marks a refusal before the nonce: the receiver closes without writing anything.
    int got = rawSend(path, c.body);
    EXPECT_EQ(got, c.expected == -2 ? -1 : c.expected);
  }
  EXPECT_TRUE(runMainUntil([&] { return a.size() == 2; }));
  settle();
  EXPECT_EQ(a.size(), 2u);
}

TEST_F(LocalIPCTest, SenderThatDoesNotHalfCloseTimesOut) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  const std::string access = M{M::ViewerAccess{true}}.encoded().value();
  EXPECT_EQ(rawSend(receiverA->listenerPathForTest(), [&](const Bytes& n) { return withNonce(n, access); }, false), -1);
  settle();
  EXPECT_TRUE(a.empty());
}

TEST_F(LocalIPCTest, UnsafeFoldersAreRefused) {
  const std::string other = (root / "other").string(), open = (root / "open").string(), link = (root / "link").string();
  fs::create_directory(other);
  fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
  const bool canChown = chown(other.c_str(), 65534, 65534) == 0;
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755), fs::perm_options::replace);
  fs::create_directory(root / "target");
  fs::permissions(root / "target", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(root / "target", link);
  std::vector<std::string> folders{open, link};
  if (canChown) folders.push_back(other);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    logs.clear();
    auto e = endpoint(LocalRole::menu, kMenuA, "TWDEVTEAM1", folder);
    e->observe(LocalChannel::viewerAccess, [](const M&) {});
    EXPECT_FALSE(e->hasListenerForTest());
    EXPECT_TRUE(logged("IPC directory unavailable"));
    EXPECT_FALSE(e->send(M{M::HostCommand{HostAction::report}}));
  }
}

TEST_F(LocalIPCTest, SocketPathOf103BytesListensAnd104DoesNot) {
  // "/menu.9001" adds 10 bytes to the folder.
  for (size_t length : {103u, 104u}) {
    SCOPED_TRACE(length);
    logs.clear();
    std::string folder = root.string() + "/";
    folder += std::string(length - 10 - folder.size(), 'd');
    auto e = endpoint(LocalRole::menu, kMenuA, "TWDEVTEAM1", folder);
    ASSERT_EQ(e->listenerPathForTest().size(), length);
    e->observe(LocalChannel::viewerAccess, [](const M&) {});
    EXPECT_EQ(e->hasListenerForTest(), length == 103);
    EXPECT_EQ(logged("Could not create the local IPC listener"), length == 104);
    fake->change([&](FakeExecutableIdentity& f) { f.processes["tidewater.menu"] = {kMenuA}; });
    auto viewer = endpoint(LocalRole::viewer, kViewer, "TWDEVTEAM1", folder);
    EXPECT_EQ(viewer->send(M{M::ViewerAccess{true}}), length == 103);
  }
}

TEST_F(LocalIPCTest, ObserveNeedsTheReceivingRoleAndATeam) {
  auto host = endpoint(LocalRole::host, 9300);
  host->observe(LocalChannel::viewerAccess, [](const M&) {});
  EXPECT_FALSE(host->hasListenerForTest());
  EXPECT_FALSE(fs::exists(dir));
  auto roleless = endpoint(std::nullopt, 9301);
  roleless->observe(LocalChannel::viewerAccess, [](const M&) {});
  EXPECT_FALSE(roleless->hasListenerForTest());

  std::vector<M> seen;
  auto teamless = endpoint(LocalRole::menu, kMenuA, std::nullopt);
  teamless->observe(LocalChannel::viewerAccess, [&](const M& m) { seen.push_back(m); });
  EXPECT_FALSE(teamless->hasListenerForTest());
  EXPECT_TRUE(logs.empty());
  // The handler is in place all the same: a listener opened later by another call serves it.
  auto listening = menu(kMenuB, &seen);
  fake->change([&](FakeExecutableIdentity& f) { f.processes["tidewater.menu"] = {kMenuB}; });
  EXPECT_FALSE(endpoint(LocalRole::viewer, kViewer, std::nullopt)->send(M{M::ViewerAccess{true}}));
  EXPECT_TRUE(endpoint(LocalRole::viewer, kViewer)->send(M{M::ViewerAccess{true}}));
}

TEST_F(LocalIPCTest, AcknowledgesWithoutAHandler) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  fake->change([&](FakeExecutableIdentity& f) { f.processes["tidewater.menu"] = {kMenuA}; });
  auto viewer = endpoint(LocalRole::viewer, kViewer);
  EXPECT_TRUE(viewer->send(M{M::RequestViewerKey{"Studio", kViewer}}));
  settle();
  EXPECT_TRUE(a.empty());
}

TEST_F(LocalIPCTest, StaleSocketFilesGoOnlyWithTheirProcess) {
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const int32_t gone = 999'999'999, alive = static_cast<int32_t>(getppid());
  auto leaveSocketFile = [&](int32_t pid) {
    const std::string path = dir + "/menu." + std::to_string(pid);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
    return path;
  };
  const auto stale = leaveSocketFile(gone), live = leaveSocketFile(alive);
  fake->change([&](FakeExecutableIdentity& f) { f.processes["tidewater.menu"] = {gone, alive}; });
  EXPECT_FALSE(endpoint(LocalRole::viewer, kViewer)->send(M{M::ViewerAccess{true}}));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(LocalIPCTest, ListenerReplacesAnOldFileAndRemovesItsOwn) {
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  std::string path;
  {
    auto e = LocalIPC::makeForTest(LocalRole::menu, dir, kMenuA, "TWDEVTEAM1");
    path = e->listenerPathForTest();
    { std::ofstream(path) << "left over"; }
    e->observe(LocalChannel::viewerAccess, [](const M&) {});
    ASSERT_TRUE(e->hasListenerForTest());
    EXPECT_TRUE(fs::is_socket(path));
  }
  EXPECT_TRUE(runMainUntil([&] { return !fs::exists(path); }));
}

// The askpass exchange, in one process.

class AskpassTest : public LocalIPCTest {
 protected:
  void SetUp() override {
    LocalIPCTest::SetUp();
    fake->connecting = process(kAskpass, "tidewater.askpass");
    fake->parents[kAskpass] = kSsh;
    fake->running.insert(kSsh);
  }
};

TEST_F(AskpassTest, TicketHandsTheSecretOutOnceToTheRunningChild) {
  AskpassTicket ticket;
  EXPECT_THROW(ticket.arm(bytesOf("first"), []() -> int32_t { throw std::runtime_error("no ssh"); }), std::runtime_error);
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
  ticket.arm(bytesOf("secret"), [] { return kSsh; });
  EXPECT_EQ(ticket.take(kSsh + 1), std::nullopt);
  EXPECT_THROW(ticket.arm(bytesOf("other"), []() -> int32_t { throw 1; }), int);
  EXPECT_EQ(ticket.take(kSsh), bytesOf("secret"));
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
  EXPECT_EQ(ticket.withdraw(), std::nullopt);

  ticket.arm(bytesOf("again"), [] { return kSsh; });
  fake->change([&](FakeExecutableIdentity& f) { f.running.clear(); });
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
  fake->change([&](FakeExecutableIdentity& f) { f.running.insert(kSsh); });
  EXPECT_EQ(ticket.withdraw(), bytesOf("again"));
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
  ticket.arm(bytesOf("last"), [] { return kSsh; });
  ticket.clear();
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
}

TEST_F(AskpassTest, MenuAnswersTheArmedChildsAskpassOnly) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  auto askpass = endpoint(LocalRole::askpass, kAskpass);
  const Bytes password(1024, 'p');
  receiverA->recoveryTicket().arm(password, [] { return kSsh; });
  EXPECT_EQ(askpass->requestPassword(kMenuA), password);
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);

  receiverA->recoveryTicket().arm(Bytes(1025, 'p'), [] { return kSsh; });
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);

  receiverA->recoveryTicket().arm(bytesOf("pw"), [] { return kSsh; });
  fake->change([&](FakeExecutableIdentity& f) { f.parents[kAskpass] = kSsh + 1; });
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);
  fake->change([&](FakeExecutableIdentity& f) { f.parents[kAskpass] = kSsh; });
  fake->change([&](FakeExecutableIdentity& f) { f.changesBetweenLooks = true; });
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);
  fake->change([&](FakeExecutableIdentity& f) { f.changesBetweenLooks = false; });
  fake->change([&](FakeExecutableIdentity& f) { f.connecting = process(kAskpass, "tidewater.viewer"); });
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);
  fake->change([&](FakeExecutableIdentity& f) { f.connecting = process(kAskpass, "tidewater.askpass"); });
  // Anything after the nonce spoils the request.
  EXPECT_EQ(rawSend(receiverA->listenerPathForTest(), [](const Bytes& n) { return withNonce(n, "x"); }), -1);
  EXPECT_EQ(askpass->requestPassword(kMenuB), std::nullopt);  // not listening
  EXPECT_EQ(askpass->requestPassword(kMenuA), bytesOf("pw"));
  settle();
  EXPECT_TRUE(a.empty());
}

TEST_F(AskpassTest, AReceiverListeningUnderAnotherProcessIdIsRefused) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  // The socket file of kMenuB leads to kMenuA's listener, whose peer check names kMenuA.
  const std::string path = receiverA->listenerPathForTest();
  const std::string foreign = dir + "/menu." + std::to_string(kMenuB);
  ASSERT_EQ(::link(path.c_str(), foreign.c_str()), 0);
  fake->change([&](FakeExecutableIdentity& f) {
    f.processes["tidewater.menu"] = {kMenuB};
    f.connecting = process(kViewer, "tidewater.viewer");
  });
  EXPECT_FALSE(endpoint(LocalRole::viewer, kViewer)->send(M{M::ViewerAccess{true}}));

  fake->change([&](FakeExecutableIdentity& f) { f.connecting = process(kAskpass, "tidewater.askpass"); });
  receiverA->recoveryTicket().arm(bytesOf("pw"), [] { return kSsh; });
  auto askpass = endpoint(LocalRole::askpass, kAskpass);
  EXPECT_EQ(askpass->requestPassword(kMenuB), std::nullopt);
  EXPECT_EQ(receiverA->recoveryTicket().withdraw(), bytesOf("pw")) << "never handed out";
  settle();
  EXPECT_TRUE(a.empty());
}

TEST_F(AskpassTest, OnlyAMenuAnswers) {
  for (auto role : {LocalRole::host, LocalRole::viewer}) {
    auto e = endpoint(role, 9400 + static_cast<int>(role));
    e->recoveryTicket().arm(bytesOf("pw"), [] { return kSsh; });
    e->observe(role == LocalRole::host ? LocalChannel::hostCommand : LocalChannel::viewerCommand, [](const M&) {});
    ASSERT_TRUE(e->hasListenerForTest());
    auto path = e->listenerPathForTest();
    // The path names the role, so the askpass's own check refuses before the nonce echo;
    // speak to it by hand to see that the receiver answers nothing.
    EXPECT_EQ(rawSend(path, [](const Bytes& n) { return n; }), -1);
    EXPECT_EQ(e->recoveryTicket().withdraw(), bytesOf("pw"));
  }
}

}  // namespace
