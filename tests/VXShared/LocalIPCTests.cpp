// The local channel's rules, with every process of the exchange played in this one over the
// fake local sockets, on manual time: limits, refusals, time-outs and candidates, exactly.
#include "VXShared/LocalIPC.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "support/FakeExecutableIdentity.hpp"
#include "support/FakeLocalSockets.hpp"
#include "support/NumberedUUID.hpp"

#include <gtest/gtest.h>

using namespace vx;
using vx::test::FakeExecutableIdentity;
using vx::test::FakeLocalSockets;
using M = LocalMessage;

namespace {

// Made-up process numbers. Nothing runs under them; peers see what program() registers, and
// senders find receivers through the identity's process table.
constexpr int32_t kMenuA = 9001, kMenuB = 9002, kViewer = 9100, kHost = 9300, kAskpass = 9200, kSsh = 7777;
constexpr const char* kTeam = FakeExecutableIdentity::kTeam;
const std::string kDir = "/tmp/tidewater.ipc.501";

// The sender's whole transmission: the receiver's nonce echoed, then the JSON directly after it,
// with no length or separator. Closing the sending side marks the end.
Bytes withNonce(const Bytes& nonce, const std::string& json) {
  Bytes out = nonce;
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// An absent secret and an empty one both come out empty here, so refusals are compared with
// std::nullopt instead.
Bytes bytesOfSecret(const std::optional<SecretBytes>& s) {
  return s ? Bytes(s->span().begin(), s->span().end()) : Bytes{};
}

class LocalIPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Senders look up running receivers here. Both menus are listed whether or not they listen, so
    // tests that want one receiver narrow the list.
    identity->processes["tidewater.menu"] = {kMenuA, kMenuB};
    program(kViewer, "tidewater.viewer");
    VXLog::setSink([this](const std::string& line) { logs.push_back(line); });
  }
  // The sink holds this fixture and writes to logs, so it has to go before the members are
  // destroyed.
  void TearDown() override { VXLog::setSink(nullptr); }

  // What peers see of process `pid`.
  void program(int32_t pid, const std::string& identifier, const char* team = kTeam,
               uint32_t uid = FakeLocalSockets::kUser) {
    // A later call for the same pid replaces the earlier entry, which is how a test turns a
    // process into another program, team or user.
    world->setProcess(pid, PeerProcess{uid, pid, 1, ProgramIdentity{identifier, team}});
  }
  PlatformServices servicesOf(int32_t pid) {
    PlatformServices s;
    s.localSockets = world->process(pid);
    s.executableIdentity = identity;
    return s;
  }
  std::shared_ptr<LocalIPC> endpoint(std::optional<LocalRole> role, int32_t pid, std::optional<std::string> team = kTeam,
                                     std::string folder = kDir) {
    // Registers the process as the genuine program of its role, undoing an earlier program() for
    // that pid. Tests that want an impostor call program() afterwards.
    if (role) program(pid, localRoleIdentifier(*role));
    auto e = LocalIPC::makeForTest(role, std::move(folder), std::move(team), servicesOf(pid));
    // Keeps the endpoint alive to the end of the test, even when the caller uses it as a
    // temporary.
    endpoints.push_back(e);
    return e;
  }
  void observe(const std::shared_ptr<LocalIPC>& e, LocalChannel channel, LocalIPC::Handler handler) {
    // Registers on the main queue and waits for it, so the caller can ask about the listener as
    // soon as this returns.
    DispatchQueue::main()->sync([&] { e->observe(channel, std::move(handler)); });
  }
  // A menu that records three channels; messages on its other channels are acknowledged but not
  // recorded. The handlers keep the bare pointer while the endpoint lives on in the fixture, so
  // the vector must outlast every delivery.
  std::shared_ptr<LocalIPC> menu(int32_t pid, std::vector<M>* into) {
    auto e = endpoint(LocalRole::menu, pid);
    for (auto channel : {LocalChannel::viewerAccess, LocalChannel::viewerStatus, LocalChannel::menuCommand})
      observe(e, channel, [into](const M& m) { into->push_back(m); });
    return e;
  }
  uint64_t elapsed(uint64_t since) const { return time.nowNs() - since; }

  // What has arrived on a connection by now, up to `max` bytes.
  static Bytes take(const LocalConnectionRef& c, size_t max, LocalIOStatus* last = nullptr) {
    // Never waits: it stops at the first read that moves nothing. When max bytes were read, the
    // reported status is still moved, so an end right behind them goes unnoticed.
    Bytes out;
    LocalIOStatus status = LocalIOStatus::moved;
    while (out.size() < max) {
      uint8_t chunk[1024];
      const LocalIO io = c->read(std::span(chunk, std::min(sizeof chunk, max - out.size())));
      status = io.status;
      if (io.status != LocalIOStatus::moved) break;
      out.insert(out.end(), chunk, chunk + io.count);
    }
    if (last) *last = status;
    return out;
  }
  // Whether the receiver has closed the connection (and sent nothing more).
  static bool closedByPeer(const LocalConnectionRef& c) {
    LocalIOStatus status;
    // Reads a byte to find out, so a nonce still waiting would be eaten and the connection
    // reported open. Callers take the nonce first.
    take(c, 1, &status);
    return status == LocalIOStatus::ended;
  }

  // Speaks the sender's side by hand as process `pid`: the acknowledgement byte, -1 for none,
  // -2 when the receiver closed before its nonce, -3 when nothing connected.
  int rawSend(const std::string& path, const std::function<Bytes(const Bytes& nonce)>& body, bool halfClose = true,
              int32_t pid = kViewer, std::optional<int32_t> writer = std::nullopt) {
    auto c = world->process(pid)->connect(path).connection;
    if (!c) return -3;
    // Gives the receiver its turn to accept, check the peer and send the nonce. Without it nothing
    // would have arrived and the result would be -2.
    time.runUntilIdle();
    Bytes nonce = take(c, 16);
    if (nonce.size() != 16) return -2;
    // Set after the nonce has come, so the connection is opened by pid and only the bytes that
    // follow count as written by another process.
    if (writer) FakeLocalSockets::writeAs(c, *writer);
    Bytes out = body(nonce);
    // A body that the connection takes only in part also yields -1, so bodies must fit its
    // capacity.
    if (!out.empty() && c->write(out).count != out.size()) return -1;
    // The receiver learns that the body is complete from this. With halfClose false it goes on
    // waiting until its limit.
    if (halfClose) c->shutdownWrite();
    time.runUntilIdle();
    Bytes ack = take(c, 1);
    return ack.size() == 1 ? ack[0] : -1;
  }
  // Matches a whole log line, not a part of one.
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

  ManualTime time;
  std::shared_ptr<FakeLocalSockets> world = FakeLocalSockets::make();
  std::shared_ptr<FakeExecutableIdentity> identity = std::make_shared<FakeExecutableIdentity>();
  // Destroyed before identity, world and time, which are declared above it, so the endpoints go
  // while the fakes they use still exist.
  std::vector<std::shared_ptr<LocalIPC>> endpoints;
  std::vector<std::string> logs;
};

// The JSON of a small message that a viewer may send to a menu, used wherever the contents do not
// matter.
const std::string kAccess = M{M::ViewerAccess{true}}.encoded().value();

TEST_F(LocalIPCTest, DeliversToEveryReceiverOfTheRoleOrOnlyTheNamedOne) {
  std::vector<M> a, b;
  auto menuA = menu(kMenuA, &a), menuB = menu(kMenuB, &b);
  ASSERT_TRUE(menuA->hasListenerForTest() && menuB->hasListenerForTest());
  auto viewer = endpoint(LocalRole::viewer, kViewer);

  const uint64_t start = time.nowNs();
  const M access{M::ViewerAccess{true}};
  EXPECT_TRUE(viewer->send(access));
  // Time is manual, so exactly zero can be demanded: any wait inside send would show as a
  // difference.
  EXPECT_EQ(elapsed(start), 0u) << "receivers that answer at once cost no waiting";
  // send reports acknowledgements; the queues are run dry before looking at what the handlers
  // recorded.
  time.runUntilIdle();
  EXPECT_EQ(a, std::vector<M>{access});
  EXPECT_EQ(b, std::vector<M>{access});

  const M command{M::MenuCommand{"Studio", MenuAction::open}};
  // The target narrows the send to kMenuB, so the count for kMenuA stays at one although it
  // listens on the same channel.
  EXPECT_TRUE(endpoint(LocalRole::menu, 9003)->send(command, kMenuB));
  time.runUntilIdle();
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.back(), command);
}

TEST_F(LocalIPCTest, SendRefusesBeforeConnecting) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  auto viewer = endpoint(LocalRole::viewer, kViewer);
  auto menuSender = endpoint(LocalRole::menu, 9003);
  // Valid from kViewer, so that further down only the empty process table can refuse it.
  M::ViewerStatus status{"Studio", ViewerPhase::connected, kViewer, {}, "", true, {}, {}, {}};
  // None of these may open a connection. An empty key list is valid in itself, so there the
  // missing target decides; process 4 is not in the table of running menus.
  struct Case {
    const char* what;
    std::shared_ptr<LocalIPC> from;
    M message;
    std::optional<int32_t> to;
  } cases[] = {
      {"a sender of the wrong role", menuSender, {M::ViewerAccess{true}}, {}},
      {"keys without a target", menuSender, {M::HostKeys{}}, {}},
      {"a password without a target", menuSender, {M::UnlockPassword{"a", "p"}}, {}},
      {"a key without a target", menuSender, {M::ViewerKey{"a", {}}}, {}},
      {"a message invalid from this process", viewer, {M::RequestViewerKey{"Studio", kViewer + 1}}, {}},
      {"a target that is not running", viewer, {M::ViewerAccess{true}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.from->send(c.message, c.to));
  }
  identity->processes.clear();
  EXPECT_FALSE(viewer->send(M{status})) << "no running receiver";
  // Counts the connections of the whole test, so one attempt by any of the sends above would show.
  EXPECT_EQ(world->connects(), 0);
  time.runUntilIdle();
  EXPECT_TRUE(a.empty());
}

TEST_F(LocalIPCTest, SizeLimitsOnBothSides) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  // Leaves a single menu in the table, the one that listens.
  identity->processes["tidewater.menu"] = {kMenuA};
  // The receiver's limit, tried by hand: 8192 bytes of body pass, 8193 do not.
  auto padded = [&](size_t size) { return kAccess + std::string(size - kAccess.size(), ' '); };
  const auto path = receiverA->listenerPathForTest();
  EXPECT_EQ(rawSend(path, [&](const Bytes& n) { return withNonce(n, padded(8192)); }), 1);
  EXPECT_EQ(rawSend(path, [&](const Bytes& n) { return withNonce(n, padded(8193)); }), -1);
  // hostKeys may reach 98304 bytes at a host.
  auto host = endpoint(LocalRole::host, kHost);
  std::vector<M> keysSeen;
  observe(host, LocalChannel::hostKeys, [&](const M& m) { keysSeen.push_back(m); });
  // Host keys are accepted only from a menu, so the process that sends them by hand below has to
  // look like one.
  program(kMenuB, "tidewater.menu");
  const std::string keys = R"({"hostKeys":{"_0":[]}})";
  const auto hostPath = host->listenerPathForTest();
  EXPECT_EQ(rawSend(hostPath, [&](const Bytes& n) { return withNonce(n, keys + std::string(98304 - keys.size(), ' ')); },
                    true, kMenuB),
            1);
  EXPECT_EQ(rawSend(hostPath, [&](const Bytes& n) { return withNonce(n, keys + std::string(98305 - keys.size(), ' ')); },
                    true, kMenuB),
            -1);
  time.runUntilIdle();
  EXPECT_EQ(keysSeen.size(), 1u);
  EXPECT_EQ(a.size(), 1u);

  // The sender refuses an oversized body without connecting, and sends a large one through
  // connections that hold far less than it at a time.
  M::HostKeys many;
  // Each entry takes about 105 bytes, 36 of identity, 44 of Base64 and the punctuation, so 512 of
  // them make roughly 54,000: far beyond the general limit and well inside the one for host keys.
  for (unsigned i = 0; i < 512; ++i) many.credentials.push_back({test::numberedUUID(i), Bytes(32, 1)});
  ASSERT_GT(M{many}.encoded()->size(), 8192u);
  ASSERT_LT(M{many}.encoded()->size(), 98304u);
  identity->processes["tidewater.host"] = {kHost};
  auto menuSender = endpoint(LocalRole::menu, kMenuB);
  // With 1000 bytes at a time, the message passes only if the sender carries on after partial
  // writes while the receiver drains the connection.
  world->setCapacity(1000);
  EXPECT_TRUE(menuSender->send(M{many}, kHost));
  time.runUntilIdle();
  ASSERT_EQ(keysSeen.size(), 2u);
  EXPECT_EQ(keysSeen[1], M{many});
  // The counter runs on from the start of the test, so the comparison below is with its present
  // value.
  const int connects = world->connects();
  EXPECT_FALSE(menuSender->send(M{M::ViewerAccess{true}}, kHost));
  EXPECT_EQ(world->connects(), connects);
}

TEST_F(LocalIPCTest, RefusalsGetNoAcknowledgement) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  const auto path = receiverA->listenerPathForTest();
  const std::string status = M{M::ViewerStatus{"S", ViewerPhase::connected, kViewer, {}, "", true, {}, {}, {}}}.encoded().value();
  // Names a process other than the one that will send it. Encoding does not object; the receiver
  // has to notice.
  const std::string foreignStatus =
      M{M::ViewerStatus{"S", ViewerPhase::connected, kViewer + 1, {}, "", true, {}, {}, {}}}.encoded().value();
  auto good = [](const std::string& json) { return [json](const Bytes& n) { return withNonce(n, json); }; };
  // Changes a single bit of the nonce and keeps its length, so only a comparison of its contents
  // can refuse it.
  auto flipped = [](const Bytes& n) {
    Bytes other = n;
    other[3] ^= 1;
    return withNonce(other, kAccess);
  };
  // The first 16 bytes of the JSON then stand where the nonce belongs.
  auto bare = [](const Bytes&) { return bytesOf(kAccess); };
  // The expected value tells when the refusal comes. A foreign program, team or user is turned
  // away before it gets a nonce, which is -2. A known program in the wrong role gets one, because
  // only the decoded message shows which sender it needs, and ends with -1.
  struct Case {
    const char* what;
    std::string identifier = "tidewater.viewer";
    std::function<Bytes(const Bytes&)> body;
    int expected;
    const char* team = kTeam;
    uint32_t uid = FakeLocalSockets::kUser;
    // Lets the peer look like another process when the receiver checks it a second time.
    bool changes = false;
    std::optional<int32_t> writer = std::nullopt;
  } cases[] = {
      {"a good message", "tidewater.viewer", good(kAccess), 1},
      {"a message that names the sender", "tidewater.viewer", good(status), 1},
      {"another nonce", "tidewater.viewer", flipped, -1},
      {"no nonce", "tidewater.viewer", bare, -1},
      {"nothing at all", "tidewater.viewer", [](const Bytes&) { return Bytes{}; }, -1},
      {"part of the nonce", "tidewater.viewer", [](const Bytes& n) { return Bytes(n.begin(), n.begin() + 5); }, -1},
      {"an undecodable body", "tidewater.viewer", good("{\"viewerAccess\":"), -1},
      {"an invalid message", "tidewater.viewer", good(foreignStatus), -1},
      {"a sender of the wrong role", "tidewater.host", good(kAccess), -1},
      {"an askpass sender", "tidewater.askpass", good(kAccess), -1},
      {"a foreign identifier", "tidewater.other", good(kAccess), -2},
      {"another team", "tidewater.viewer", good(kAccess), -2, "OTHERTEAM9"},
      {"another user", "tidewater.viewer", good(kAccess), -2, kTeam, FakeLocalSockets::kUser + 1},
      {"another process on the second look", "tidewater.viewer", good(kAccess), -1, kTeam, FakeLocalSockets::kUser, true},
      {"bytes another process wrote", "tidewater.viewer", good(kAccess), -1, kTeam, FakeLocalSockets::kUser, false, 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    program(kViewer, c.identifier, c.team, c.uid);
    // Set anew in every round, together with the program, so that one case does not carry over
    // into the next.
    world->setChangesBetweenLooks(kViewer, c.changes);
    EXPECT_EQ(rawSend(path, c.body, true, kViewer, c.writer), c.expected);
  }
  time.runUntilIdle();
  // Only the two cases that expect 1 may reach the handler.
  EXPECT_EQ(a.size(), 2u);
}

TEST_F(LocalIPCTest, TheLimitBoundsTheWholeExchangeOfAConnection) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  identity->processes["tidewater.menu"] = {kMenuA};
  auto viewer = endpoint(LocalRole::viewer, kViewer);
  const auto path = receiverA->listenerPathForTest();

  // A sender that never half-closes, and one that trickles a byte every 0.9 s, each end one
  // second after they connected, however they spread their bytes.
  auto silent = world->process(kViewer)->connect(path).connection;
  auto trickle = world->process(kViewer)->connect(path).connection;
  time.runUntilIdle();
  const uint64_t start = time.nowNs();
  // Takes the nonce out of the way, so that the later checks for closing do not read it by
  // mistake.
  ASSERT_EQ(take(silent, 16).size(), 16u);
  const Bytes nonce = take(trickle, 16);
  ASSERT_EQ(nonce.size(), 16u);
  EXPECT_EQ(trickle->write(ByteSpan(nonce).first(1)).count, 1u);
  // The second byte comes 0.9 s after the first. If the limit started over with each byte, the
  // connection would last until 1.9 s.
  time.advance(900ms);
  EXPECT_EQ(trickle->write(ByteSpan(nonce).subspan(1, 1)).count, 1u);
  // Meanwhile genuine senders get through at once.
  EXPECT_TRUE(viewer->send(M{M::ViewerAccess{true}}));
  // Still exactly 0.9 s: the two stalled connections neither block the receiver nor delay a
  // genuine send.
  EXPECT_EQ(elapsed(start), 900'000'000u);
  // Brings the clock to 0.999 s, the last step at which both must be open; the next millisecond
  // ends them.
  time.advance(99ms);
  EXPECT_FALSE(closedByPeer(silent));
  EXPECT_FALSE(closedByPeer(trickle));
  time.advance(1ms);
  EXPECT_TRUE(closedByPeer(silent));
  EXPECT_TRUE(closedByPeer(trickle));
  time.runUntilIdle();
  EXPECT_EQ(a.size(), 1u);
}

TEST_F(LocalIPCTest, AReceiverServesSixteenConnectionsAtOnceAndTurnsAwayMore) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  const auto path = receiverA->listenerPathForTest();
  std::vector<LocalConnectionRef> stalled;
  for (int i = 0; i < 17; ++i) stalled.push_back(world->process(kViewer)->connect(path).connection);
  time.runUntilIdle();
  // Sixteen connections get a nonce and then hold their places by staying silent.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(take(stalled[static_cast<size_t>(i)], 16).size(), 16u) << i;
  EXPECT_TRUE(closedByPeer(stalled[16])) << "closed before its nonce";
  // The silent connections reach their limit and free their places, so a new sender is served
  // again.
  time.advance(1s);
  EXPECT_EQ(rawSend(path, [](const Bytes& n) { return withNonce(n, kAccess); }), 1);
}

TEST_F(LocalIPCTest, ASendHoldsItsCallerForOneSecondInAll) {
  // Receivers that misbehave each in their own way, besides one genuine menu.
  std::vector<M> a;
  auto genuine = menu(kMenuA, &a);
  struct Receiver {
    const char* what;
    std::function<void(const LocalConnectionRef&)> onAccept;
    std::string identifier = "tidewater.menu";
  };
  // Any 16 bytes will do, because the sender only echoes the nonce and cannot judge its value.
  const Bytes nonce(16, 7);
  const std::vector<Receiver> receivers = {
      {"accepts and never answers", [](const LocalConnectionRef&) {}},
      {"sends half its nonce", [&](const LocalConnectionRef& c) { c->write(ByteSpan(nonce).first(8)); }},
      {"never acknowledges", [&](const LocalConnectionRef& c) { c->write(nonce); }},
      {"acknowledges with another byte",
       [&](const LocalConnectionRef& c) {
         // Nonce and acknowledgement are written together before the message is read. Only the
         // byte 1 counts as an acknowledgement, so this 2 must not.
         Bytes out = nonce;
         out.push_back(2);
         c->write(out);
       }},
      {"has its nonce written by another process",
       [&](const LocalConnectionRef& c) {
         // The bytes that follow are exactly those of a genuine answer; only the process that
         // wrote them is wrong.
         FakeLocalSockets::writeAs(c, 4242);
         Bytes out = nonce;
         out.push_back(1);
         c->write(out);
       }},
      {"is another program", [&](const LocalConnectionRef& c) {
         // Again a perfect answer, but from a program that is not a menu.
         Bytes out = nonce;
         out.push_back(1);
         c->write(out);
       },
       "tidewater.other"},
  };
  std::vector<LocalListenerRef> listeners;
  std::vector<LocalConnectionRef> held;
  // The genuine menu comes first, so the round without it simply starts one place later.
  std::vector<int32_t> pids{kMenuA};
  int32_t pid = 9500;
  for (const auto& r : receivers) {
    program(pid, r.identifier);
    // Senders build the path from the role and the process number, so each receiver must listen
    // under exactly this name.
    auto l = world->process(pid)->listen(kDir + "/menu." + std::to_string(pid), 16);
    l->start(DispatchQueue::makeSerial("receiver"), [&, onAccept = r.onAccept](LocalConnectionRef c) {
      onAccept(c);
      // Keeps the receiving ends in hand, so the stalling receivers stay connected while the
      // sender waits.
      held.push_back(std::move(c));
    });
    listeners.push_back(l);
    pids.push_back(pid++);
  }
  auto viewer = endpoint(LocalRole::viewer, kViewer);
  // One acknowledgement among many receivers makes the send succeed; with none it fails.
  for (bool withGenuine : {false, true}) {
    SCOPED_TRACE(withGenuine ? "with a genuine menu" : "without");
    identity->processes["tidewater.menu"] = withGenuine ? pids : std::vector<int32_t>(pids.begin() + 1, pids.end());
    const uint64_t start = time.nowNs();
    EXPECT_EQ(viewer->send(M{M::ViewerAccess{true}}), withGenuine);
    // One deadline is shared by all receivers. Waiting a second for each of the three that stall
    // would take 3 s, but the caller is held for exactly 1 s in both rounds.
    EXPECT_EQ(elapsed(start), 1'000'000'000u);
    held.clear();
  }
  time.runUntilIdle();
  EXPECT_EQ(a.size(), 1u);
}

TEST_F(LocalIPCTest, UnsafeFoldersAreRefused) {
  // The folder must belong to the user, be closed to others (0700) and be a real folder. Each case
  // breaks one of these.
  struct Case {
    const char* what;
    FakeLocalSockets::Folder folder;
  } cases[] = {
      {"another user's", {FakeLocalSockets::kUser + 1, 0700, false}},
      {"open to others", {FakeLocalSockets::kUser, 0755, false}},
      {"a symbolic link", {FakeLocalSockets::kUser, 0700, true}},
  };
  // Every case gets its own process number and its own folder, so nothing left by one can affect
  // the next.
  int32_t pid = kMenuA;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    const std::string folder = std::string("/tmp/") + c.what;
    world->setFolder(folder, c.folder);
    auto e = endpoint(LocalRole::menu, pid++, kTeam, folder);
    observe(e, LocalChannel::viewerAccess, [](const M&) {});
    EXPECT_FALSE(e->hasListenerForTest());
    EXPECT_TRUE(logged("IPC directory unavailable"));
    // Sending depends on the folder as well: another menu is always listed as running, yet no
    // connection is tried.
    EXPECT_FALSE(e->send(M{M::MenuCommand{"Studio", MenuAction::open}}));
  }
  EXPECT_EQ(world->connects(), 0);
}

TEST_F(LocalIPCTest, SocketPathOf103BytesListensAnd104DoesNot) {
  // "/menu.9001" adds 10 bytes to the folder.
  for (size_t length : {103u, 104u}) {
    SCOPED_TRACE(length);
    logs.clear();
    // Works back from the wanted length: for 103, "/tmp/" gives 5 bytes, 88 letters follow and
    // "/menu.9001" adds 10. On macOS a socket address has room for 104 bytes of path including the
    // closing NUL, so 103 is the longest that fits.
    const std::string folder = "/tmp/" + std::string(length - 10 - 5, 'd');
    auto e = endpoint(LocalRole::menu, kMenuA, kTeam, folder);
    ASSERT_EQ(e->listenerPathForTest().size(), length);
    observe(e, LocalChannel::viewerAccess, [](const M&) {});
    EXPECT_EQ(e->hasListenerForTest(), length == 103);
    EXPECT_EQ(logged("Could not create the local IPC listener"), length == 104);
    identity->processes["tidewater.menu"] = {kMenuA};
    auto viewer = endpoint(LocalRole::viewer, kViewer, kTeam, folder);
    // The sender builds the same path from the folder, so the longer one fails here too.
    EXPECT_EQ(viewer->send(M{M::ViewerAccess{true}}), length == 103);
  }
}

TEST_F(LocalIPCTest, ObserveNeedsTheReceivingRoleAndATeam) {
  auto host = endpoint(LocalRole::host, kHost);
  observe(host, LocalChannel::viewerAccess, [](const M&) {});
  EXPECT_FALSE(host->hasListenerForTest());
  // The channel is refused before anything is touched on disk, so not even the folder appears.
  EXPECT_FALSE(world->folderExists(kDir));
  auto roleless = endpoint(std::nullopt, 9301);
  observe(roleless, LocalChannel::viewerAccess, [](const M&) {});
  EXPECT_FALSE(roleless->hasListenerForTest());

  std::vector<M> seen;
  // The role is right this time, but without a team there is nothing to check peers against, so it
  // does not listen.
  auto teamless = endpoint(LocalRole::menu, kMenuA, std::nullopt);
  observe(teamless, LocalChannel::viewerAccess, [&](const M& m) { seen.push_back(m); });
  EXPECT_FALSE(teamless->hasListenerForTest());
  // These refusals are silent, unlike a bad folder or a path that is too long.
  EXPECT_TRUE(logs.empty());
  auto listening = menu(kMenuB, &seen);
  identity->processes["tidewater.menu"] = {kMenuB};
  EXPECT_FALSE(endpoint(LocalRole::viewer, kViewer, std::nullopt)->send(M{M::ViewerAccess{true}}))
      << "no team: every peer check fails";
  // The same viewer with a team gets through, which shows that the missing team was the only
  // obstacle.
  EXPECT_TRUE(endpoint(LocalRole::viewer, kViewer)->send(M{M::ViewerAccess{true}}));
}

TEST_F(LocalIPCTest, AcknowledgesWithoutAHandler) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  identity->processes["tidewater.menu"] = {kMenuA};
  // The menu receives this channel but has no handler for it. The acknowledgement says that a
  // valid message arrived, not that anybody acted on it.
  EXPECT_TRUE(endpoint(LocalRole::viewer, kViewer)->send(M{M::RequestViewerKey{"Studio", kViewer}}));
  time.runUntilIdle();
  EXPECT_TRUE(a.empty());
}

TEST_F(LocalIPCTest, StaleSocketFilesGoOnlyWithTheirProcess) {
  const int32_t gone = 999'999, alive = 888'888;
  const std::string stale = kDir + "/menu." + std::to_string(gone), live = kDir + "/menu." + std::to_string(alive);
  world->leaveSocketFile(stale);
  world->leaveSocketFile(live);
  // Only this process has ended. The other is still alive, and its file could belong to a receiver
  // that is about to listen.
  world->endProcess(gone);
  identity->processes["tidewater.menu"] = {gone, alive};
  // Neither file leads to a listener, so the send fails; the attempt is also what clears the stale
  // file away.
  EXPECT_FALSE(endpoint(LocalRole::viewer, kViewer)->send(M{M::ViewerAccess{true}}));
  EXPECT_FALSE(world->fileExists(stale));
  EXPECT_TRUE(world->fileExists(live));
}

TEST_F(LocalIPCTest, ListenerReplacesAnOldFileAndRemovesItsOwn) {
  std::string path;
  {
    // Made directly, because endpoint() would keep a second reference and the listener would
    // outlive this block.
    auto e = LocalIPC::makeForTest(LocalRole::menu, kDir, kTeam, servicesOf(kMenuA));
    path = e->listenerPathForTest();
    // A file at the endpoint's own path, as an earlier process with the same number could leave
    // it. It must not keep the new listener from starting.
    world->leaveSocketFile(path);
    observe(e, LocalChannel::viewerAccess, [](const M&) {});
    ASSERT_TRUE(e->hasListenerForTest());
    EXPECT_EQ(rawSend(path, [](const Bytes& n) { return withNonce(n, kAccess); }), 1);
  }
  // The last reference went with the block, and the socket file has to go with it.
  EXPECT_FALSE(world->fileExists(path));
}

// The askpass exchange.

class AskpassTest : public LocalIPCTest {
 protected:
  void SetUp() override {
    LocalIPCTest::SetUp();
    program(kAskpass, "tidewater.askpass");
    // A menu recognises the askpass by its parent: the parent must be the child the ticket was
    // armed for, and that child must still be running.
    identity->parents[kAskpass] = kSsh;
    identity->running.insert(kSsh);
  }
};

TEST_F(AskpassTest, TicketHandsTheSecretOutOnceToTheRunningChild) {
  AskpassTicket ticket(identity);
  // arm starts the child through the function it is given. If that throws, the exception passes
  // through and no secret stays behind.
  EXPECT_THROW(ticket.arm(bytesOf("first"), []() -> int32_t { throw std::runtime_error("no ssh"); }), std::runtime_error);
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
  ticket.arm(bytesOf("secret"), [] { return kSsh; });
  // A wrong process gets nothing and does not use the secret up, as the take for the right one
  // below shows.
  EXPECT_EQ(ticket.take(kSsh + 1), std::nullopt);
  // A failed second arm leaves the first secret in place, whatever type was thrown.
  EXPECT_THROW(ticket.arm(bytesOf("other"), []() -> int32_t { throw 1; }), int);
  EXPECT_EQ(bytesOfSecret(ticket.take(kSsh)), bytesOf("secret"));
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
  // Nothing to withdraw means that the secret has been handed out, so the owner can tell whether
  // it was used.
  EXPECT_EQ(ticket.withdraw(), std::nullopt);

  ticket.arm(bytesOf("again"), [] { return kSsh; });
  // The number still matches, but the child no longer runs, so it is refused. The secret stays and
  // can be withdrawn.
  identity->running.clear();
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
  identity->running.insert(kSsh);
  EXPECT_EQ(bytesOfSecret(ticket.withdraw()), bytesOf("again"));
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
  ticket.arm(bytesOf("last"), [] { return kSsh; });
  ticket.clear();
  EXPECT_EQ(ticket.take(kSsh), std::nullopt);
}

TEST_F(AskpassTest, MenuAnswersTheArmedChildsAskpassOnly) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  auto askpass = endpoint(LocalRole::askpass, kAskpass);
  // 1024 bytes is the longest password the exchange carries; one byte more is refused below.
  const Bytes password(1024, 'p');
  receiverA->recoveryTicket().arm(password, [] { return kSsh; });
  EXPECT_EQ(bytesOfSecret(askpass->requestPassword(kMenuA)), password);
  // The ticket was emptied by the first answer, so the same askpass gets nothing the second time.
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);

  receiverA->recoveryTicket().arm(Bytes(1025, 'p'), [] { return kSsh; });
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);

  // Armed once for all the attempts that follow. Five are refused, and the last one still gets the
  // password, so a refusal must not use it up.
  receiverA->recoveryTicket().arm(bytesOf("pw"), [] { return kSsh; });
  identity->parents[kAskpass] = kSsh + 1;
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);
  // Each condition is put right again before the next is broken, so every refusal has a single
  // cause.
  identity->parents[kAskpass] = kSsh;
  world->setChangesBetweenLooks(kAskpass, true);
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);
  world->setChangesBetweenLooks(kAskpass, false);
  program(kAskpass, "tidewater.viewer");
  EXPECT_EQ(askpass->requestPassword(kMenuA), std::nullopt);
  program(kAskpass, "tidewater.askpass");
  // Anything after the nonce spoils the request.
  EXPECT_EQ(rawSend(receiverA->listenerPathForTest(), [](const Bytes& n) { return withNonce(n, "x"); }, true, kAskpass),
            -1);
  EXPECT_EQ(askpass->requestPassword(kMenuB), std::nullopt) << "not listening";
  EXPECT_EQ(bytesOfSecret(askpass->requestPassword(kMenuA)), bytesOf("pw"));
  time.runUntilIdle();
  // Password requests are answered inside the exchange and never reach the message handlers.
  EXPECT_TRUE(a.empty());
}

TEST_F(AskpassTest, APasswordCutOffByTheLimitIsNoPassword) {
  // A menu that writes part of the password and stalls.
  const int32_t menuPID = 9600;
  program(menuPID, "tidewater.menu");
  auto listener = world->process(menuPID)->listen(kDir + "/menu." + std::to_string(menuPID), 16);
  LocalConnectionRef held;
  const Bytes nonce(16, 3);
  // Plays a menu by hand: it sends its nonce and part of a password at once, then keeps the
  // connection open without ever ending it.
  listener->start(DispatchQueue::makeSerial("menu"), [&](LocalConnectionRef c) {
    c->write(nonce);
    c->write(bytesOf("half of it"));
    held = std::move(c);
  });
  auto askpass = endpoint(LocalRole::askpass, kAskpass);
  const uint64_t start = time.nowNs();
  // No length goes with the password, so only the end of the stream shows that it is complete.
  // What arrived before the limit is dropped, not returned as a shorter password.
  EXPECT_EQ(askpass->requestPassword(menuPID), std::nullopt);
  EXPECT_EQ(elapsed(start), 1'000'000'000u);
}

TEST_F(AskpassTest, AReceiverListeningUnderAnotherProcessIdIsRefused) {
  std::vector<M> a;
  auto receiverA = menu(kMenuA, &a);
  // The socket file of kMenuB leads to kMenuA's listener, whose peer check names kMenuA.
  world->linkFile(receiverA->listenerPathForTest(), kDir + "/menu." + std::to_string(kMenuB));
  // The sender looks for process 9002 and opens its file, but the process that answers is 9001.
  // That it is a genuine menu does not help; the number must match the path.
  identity->processes["tidewater.menu"] = {kMenuB};
  EXPECT_FALSE(endpoint(LocalRole::viewer, kViewer)->send(M{M::ViewerAccess{true}}));

  receiverA->recoveryTicket().arm(bytesOf("pw"), [] { return kSsh; });
  EXPECT_EQ(endpoint(LocalRole::askpass, kAskpass)->requestPassword(kMenuB), std::nullopt);
  // The askpass gave up before echoing the nonce, so the menu never took the secret from its
  // ticket.
  EXPECT_EQ(bytesOfSecret(receiverA->recoveryTicket().withdraw()), bytesOf("pw")) << "never handed out";
  time.runUntilIdle();
  EXPECT_TRUE(a.empty());
}

TEST_F(AskpassTest, OnlyAMenuAnswers) {
  for (auto role : {LocalRole::host, LocalRole::viewer}) {
    SCOPED_TRACE(toString(role));
    // Gives each role its own process number.
    auto e = endpoint(role, 9400 + static_cast<int>(role));
    e->recoveryTicket().arm(bytesOf("pw"), [] { return kSsh; });
    // Each role needs a channel it receives itself, or it would get no listener to speak to.
    observe(e, role == LocalRole::host ? LocalChannel::hostCommand : LocalChannel::viewerCommand, [](const M&) {});
    ASSERT_TRUE(e->hasListenerForTest());
    // The path names the role, so the askpass's own check refuses before the nonce echo;
    // speak to it by hand to see that the receiver answers nothing.
    EXPECT_EQ(rawSend(e->listenerPathForTest(), [](const Bytes& n) { return n; }, true, kAskpass), -1);
    // The nonce alone is a complete and correct password request, which a menu would answer. Here
    // the secret must still be in the ticket afterwards.
    EXPECT_EQ(bytesOfSecret(e->recoveryTicket().withdraw()), bytesOf("pw"));
  }
}

}  // namespace
