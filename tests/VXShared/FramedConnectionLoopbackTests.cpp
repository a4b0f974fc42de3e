// The framed connection over real loopback sockets: both ends of the system against each
// other, an independent TLS client against the listener, and peers that misbehave.
#include "Foundation/Dispatch/ManualTime.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/SessionSecurity.hpp"
#include "support/RealTimeWait.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

// Handed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

using namespace vx;
using vx::testing::Waiter;

namespace {

const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Two distinct keys, one per identity. The test of a failing TLS client pairs keyB with idA
// instead.
const Bytes keyA(32, 0xA1), keyB(32, 0xB2);
// The reason a host end gives when its peer completed TLS but sent no session handshake in time.
const std::string kVersion = "Update Tidewater on the other Mac. This connection requires transport version 2.";

// Two digits per byte with leading zeros, the form the openssl client takes for its key. The
// buffer has room for both digits and the terminator.
std::string hex(const Bytes& b) {
  std::string out;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02x", v);
    out += two;
  }
  return out;
}

// What one end of a connection has reported so far. closed is optional so that "not closed yet"
// stays distinct from a close with an empty reason.
struct Seen {
  bool ready = false;
  std::vector<std::pair<Msg, Bytes>> messages;
  std::optional<std::string> closed;
};

// Records a connection's callbacks under the waiter's lock.
void observe(const std::shared_ptr<FramedConnection>& c, const std::shared_ptr<Seen>& seen, Waiter& wait) {
  // The callbacks share ownership of seen but hold the waiter by reference, so the waiter must
  // outlive the connection. They have to be set before start, or an early event would be missed.
  c->onReady = [seen, &wait] { wait.update([&] { seen->ready = true; }); };
  c->onMessage = [seen, &wait](Msg kind, ByteSpan payload) {
    // The payload is a view, so its bytes are copied for checks made after the callback has
    // returned.
    wait.update([&] { seen->messages.emplace_back(kind, Bytes(payload.begin(), payload.end())); });
  };
  c->onClosed = [seen, &wait](const std::string& reason) { wait.update([&] { seen->closed = reason; }); };
}

// A host listening on a loopback port with a framed end for every connection.
struct LoopbackHost {
  Waiter& wait;
  QueueRef queue;
  KeyList keys;
  ListenerRef listener;
  std::vector<std::shared_ptr<FramedConnection>> connections;
  std::vector<std::shared_ptr<Seen>> seen;
  bool ready = false, cancelled = false;

  LoopbackHost(Waiter& w, QueueRef q, KeyList k) : wait(w), queue(std::move(q)), keys(std::move(k)) {
    // Port 0 lets the system pick a free port. Tests wait for ready before they ask port() for the
    // number and connect.
    listener = PlatformService<NetTransport>::get()->listen(0, *vxHostTLSParameters(keys));
    // The handlers capture this, so the object can't be moved or copied while the listener lives,
    // and stop() waits for the cancelled state before the object may go away.
    listener->setStateHandler([this](ListenerState s, std::optional<NetError>) {
      wait.update([&] {
        if (s == ListenerState::ready) ready = true;
        if (s == ListenerState::cancelled) cancelled = true;
      });
    });
    listener->setNewConnectionHandler([this](ConnectionRef c) {
      auto framed = FramedConnection::make(c, queue, ConnectionSide::host, keys);
      auto s = std::make_shared<Seen>();
      observe(framed, s, wait);
      // Both lists grow in one update, so an index means the same end in each. This happens before
      // start, so an end that reports ready is already listed.
      wait.update([&] {
        connections.push_back(framed);
        seen.push_back(s);
      });
      framed->start();
    });
    listener->start(queue);
  }
  uint16_t port() const { return listener->port(); }
  // Cancels the listener and waits for it to say so; the connections close themselves.
  void stop() {
    listener->cancel();
    wait.waitFor([&] { return cancelled; });
  }
};

// The same identity and key serve twice: in the TLS parameters and in the framed connection's own
// handshake on top of TLS.
std::shared_ptr<FramedConnection> loopbackViewer(uint16_t port, QueueRef queue, const std::string& id, const Bytes& key) {
  auto c = PlatformService<NetTransport>::get()->connect("127.0.0.1", port, vxTLSParameters({{id, key}}));
  return FramedConnection::make(c, std::move(queue), ConnectionSide::viewer, {{id, key}});
}

// A payload the kind accepts in its direction.
Bytes payloadFor(Msg kind, ConnectionSide from) {
  // Takes the smallest size from 0 to 64 that is accepted. An empty result is ambiguous, either a
  // kind that allows size 0 or one that fits nothing in the range, so a caller that must know asks
  // accepts again with 0.
  for (int64_t n = 0; n <= 64; ++n) {
    if (accepts(kind, n, from)) {
      Bytes b(static_cast<size_t>(n));
      // The fill starts at the kind's raw value, which makes payloads of equal size differ between
      // kinds.
      for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(rawValue(kind) + i);
      return b;
    }
  }
  return {};
}

TEST(FramedConnectionLoopback, EveryMessageKindTravelsBetweenTheTwoEnds) {
  // Declared first and so destroyed last, because the callbacks of both ends refer to it.
  Waiter wait;
  auto hostQueue = DispatchQueue::makeSerial("test.host");
  auto viewerQueue = DispatchQueue::makeSerial("test.viewer");
  LoopbackHost host(wait, hostQueue, {{idA, keyA}});
  ASSERT_TRUE(wait.waitFor([&] { return host.ready; }));
  auto viewer = loopbackViewer(host.port(), viewerQueue, idA, keyA);
  auto viewerSeen = std::make_shared<Seen>();
  observe(viewer, viewerSeen, wait);
  viewer->start();
  ASSERT_TRUE(wait.waitFor([&] { return viewerSeen->ready && !host.seen.empty() && host.seen[0]->ready; }));
  // Copied out under the lock, since the listener's handler adds to the vector from the host's
  // queue.
  auto hostEnd = wait.read([&] { return host.connections[0]; });

  std::vector<std::pair<Msg, Bytes>> toHost, toViewer;
  // hello is queued ahead of the other kinds and skipped in the loop, so it is sent just once.
  toHost.emplace_back(Msg::hello, payloadFor(Msg::hello, ConnectionSide::viewer));
  for (Msg kind : allMsgKinds) {
    if (kind == Msg::hello) continue;
    // The host sends a kind if it may, with a payload or an empty one; the viewer sends the rest.
    // A kind open to both sides therefore travels from the host only.
    bool byHost = !payloadFor(kind, ConnectionSide::host).empty() || accepts(kind, 0, ConnectionSide::host);
    (byHost ? toViewer : toHost).emplace_back(kind, payloadFor(kind, byHost ? ConnectionSide::host : ConnectionSide::viewer));
  }
  // One entry per kind, so adding a kind makes this fail until the number is changed.
  ASSERT_EQ(toHost.size() + toViewer.size(), 35u);
  // Sent from this thread while the queues run: sends may come from any thread.
  for (auto& [kind, payload] : toHost) viewer->send(kind, payload);
  for (auto& [kind, payload] : toViewer) hostEnd->send(kind, payload);
  ASSERT_TRUE(wait.waitFor([&] {
    return host.seen[0]->messages.size() == toHost.size() && viewerSeen->messages.size() == toViewer.size();
  }));
  // Comparing whole vectors checks the order of arrival as well as the content. The lambda returns
  // a dummy 0 because read hands on its result.
  wait.read([&] {
    EXPECT_EQ(host.seen[0]->messages, toHost);
    EXPECT_EQ(viewerSeen->messages, toViewer);
    return 0;
  });
  // The text stays with the viewer: the host reports that the other side closed, not "done".
  viewer->close("done");
  EXPECT_TRUE(wait.waitFor([&] { return host.seen[0]->closed.has_value(); }));
  EXPECT_EQ(*host.seen[0]->closed, "the other Mac closed the connection");
  EXPECT_TRUE(wait.waitFor([&] { return viewerSeen->closed.has_value(); }));
  host.stop();
}

// Three video records pending, as the frame pipeline keeps them, then a pong: the pong
// arrives behind the first of them only. Sent on the host's queue, where the completions
// run, so that none of the three is done before the pong is sent.
TEST(FramedConnectionLoopback, APongWaitsBehindOneVideoRecordAtMost) {
  Waiter wait;
  auto hostQueue = DispatchQueue::makeSerial("test.host");
  auto viewerQueue = DispatchQueue::makeSerial("test.viewer");
  LoopbackHost host(wait, hostQueue, {{idA, keyA}});
  ASSERT_TRUE(wait.waitFor([&] { return host.ready; }));
  auto viewer = loopbackViewer(host.port(), viewerQueue, idA, keyA);
  auto viewerSeen = std::make_shared<Seen>();
  observe(viewer, viewerSeen, wait);
  viewer->start();
  ASSERT_TRUE(wait.waitFor([&] { return viewerSeen->ready && !host.seen.empty() && host.seen[0]->ready; }));
  auto hostEnd = wait.read([&] { return host.connections[0]; });
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    // The last round's completions have run too: nothing is on its way.
    for (int i = 0; i < 10'000 && hostEnd->pendingSends() > 0; ++i) Dispatch::sleepFor(1ms);
    ASSERT_EQ(hostEnd->pendingSends(), 0);
    hostQueue->sync([&] {
      // The fill bytes count up through the rounds: round 2 sends videos filled with 6, 7 and 8
      // and a pong filled with 2, so a record out of place or from another round shows.
      for (int n = 0; n < 3; ++n) hostEnd->send(Msg::video, Bytes(1 << 20, uint8_t(3 * round + n)));
      hostEnd->send(Msg::pong, Bytes(16, uint8_t(round)));
    });
    ASSERT_TRUE(wait.waitFor([&] { return viewerSeen->messages.size() == size_t(4 * (round + 1)); }, std::chrono::seconds(30)));
  }
  wait.read([&] {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      // A round adds four messages, so round 2 starts at index 8. The pong, sent last, is expected
      // second, ahead of two of the videos.
      const auto* at = &viewerSeen->messages[size_t(4 * round)];
      EXPECT_EQ(at[0], std::make_pair(Msg::video, Bytes(1 << 20, uint8_t(3 * round))));
      EXPECT_EQ(at[1], std::make_pair(Msg::pong, Bytes(16, uint8_t(round))));
      EXPECT_EQ(at[2], std::make_pair(Msg::video, Bytes(1 << 20, uint8_t(3 * round + 1))));
      EXPECT_EQ(at[3], std::make_pair(Msg::video, Bytes(1 << 20, uint8_t(3 * round + 2))));
    }
    return 0;
  });
  viewer->close("done");
  EXPECT_TRUE(wait.waitFor([&] { return host.seen[0]->closed.has_value(); }));
  host.stop();
}

TEST(FramedConnectionLoopback, AHostEndWithTwoKeysAdmitsBothIdentities) {
  Waiter wait;
  auto hostQueue = DispatchQueue::makeSerial("test.host");
  LoopbackHost host(wait, hostQueue, {{idA, keyA}, {idB, keyB}});
  ASSERT_TRUE(wait.waitFor([&] { return host.ready; }));
  std::vector<std::shared_ptr<FramedConnection>> viewers;
  std::vector<std::shared_ptr<Seen>> seen;
  for (const auto& [id, key] : std::vector<std::pair<std::string, Bytes>>{{idA, keyA}, {idB, keyB}}) {
    viewers.push_back(loopbackViewer(host.port(), DispatchQueue::makeSerial("test.viewer"), id, key));
    seen.push_back(std::make_shared<Seen>());
    observe(viewers.back(), seen.back(), wait);
    viewers.back()->start();
  }
  ASSERT_TRUE(wait.waitFor([&] {
    return seen[0]->ready && seen[1]->ready && host.seen.size() == 2 && host.seen[0]->ready && host.seen[1]->ready;
  }));
  // The two connections may be accepted in either order, so the identities are compared as a set.
  // A missing identity becomes an empty text and fails the comparison.
  std::set<std::string> identities;
  for (auto& c : wait.read([&] { return host.connections; })) {
    // peerIdentity belongs to the host's queue.
    hostQueue->sync([&] { identities.insert(c->peerIdentity().value_or("")); });
  }
  EXPECT_EQ(identities, (std::set<std::string>{idA, idB}));
  for (auto& v : viewers) v->close("done");
  EXPECT_TRUE(wait.waitFor([&] { return host.seen[0]->closed && host.seen[1]->closed && seen[0]->closed && seen[1]->closed; }));
  host.stop();
}

// Runs a command with its output on a pipe; its input stays open until it is stopped.
struct Child {
  pid_t pid = -1;
  int input = -1, output = -1;
  std::string text;
  bool ended = false;  // its output reached the end: a read source on it would fire for ever

  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the copies made by dup2 lose the
    // flag and stay open. Without it the child would hold the write end of its own input and never
    // see that input end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The pointers lead into argv's own strings, which live until the constructor returns, and the
    // list has to end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept out[1], read would never return 0 after the
    // child exits.
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
    // Non-blocking, so that readSome can drain the pipe and come back when it is empty instead of
    // hanging the queue.
    fcntl(output, F_SETFL, O_NONBLOCK);
  }
  void readSome() {
    char buffer[4096];
    ssize_t n;
    while ((n = read(output, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    // Zero means that the writers are gone. An empty pipe gives -1 instead, which only means that
    // nothing is there for now.
    if (n == 0) ended = true;
  }
  ~Child() {
    if (pid > 0) {
      // A child that ignores the request is killed rather than left to hang the test.
      kill(pid, SIGTERM);
      // Waits up to about 10 seconds, 1000 polls of 10 ms. If the child is reaped here, the next
      // waitpid returns -1 rather than 0, so the kill is skipped.
      for (int i = 0; i < 1000 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) poll(nullptr, 0, 10);
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    close(input);
    close(output);
  }
};

// Runs the host end on the main queue under manual time, so the test drives it through runUntil
// and advance, while the sockets and the child process are real. host is the connection accepted
// last, and reason is the text it closed with.
class FramedConnectionOpenSSL : public ::testing::Test {
 protected:
  ManualTime time;
  QueueRef queue = DispatchQueue::main();
  std::shared_ptr<FramedConnection> host;
  std::optional<std::string> reason;
  ListenerRef listener;

  uint16_t listen() {
    listener = PlatformService<NetTransport>::get()->listen(0, vxTLSParameters({{idA, keyA}}));
    listener->setNewConnectionHandler([this](ConnectionRef c) {
      host = FramedConnection::make(c, queue, ConnectionSide::host, {{idA, keyA}});
      host->onClosed = [this](const std::string& r) { reason = r; };
      host->start();
    });
    bool ready = false;
    listener->setStateHandler([&ready](ListenerState s, std::optional<NetError>) { ready = s == ListenerState::ready; });
    listener->start(queue);
    EXPECT_TRUE(time.runUntil([&] { return ready; }));
    // The handler refers to the local ready, so it must be replaced before returning. Otherwise
    // the cancel in TearDown would write to a variable that no longer exists.
    listener->setStateHandler({});
    return listener->port();
  }

  // The identity is idA whatever the key, so a wrong key is tested under an identity the host
  // knows. Version and cipher are fixed because the test looks for both names in the client's
  // output.
  std::unique_ptr<Child> sClient(uint16_t port, const Bytes& key) {
    return std::make_unique<Child>(std::vector<std::string>{
        "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-psk", hex(key), "-psk_identity",
        idA, "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256"});
  }

  // Closing and cancelling leave work on the queue. runUntilIdle finishes it while the members
  // that the handlers refer to still exist.
  void TearDown() override {
    if (host) host->close("test over");
    listener->cancel();
    time.runUntilIdle();
  }
};

TEST_F(FramedConnectionOpenSSL, AnIndependentClientCompletesTLSAndThenMeetsTheHandshakeTimeOut) {
  uint16_t port = listen();
  auto child = sClient(port, keyA);
  // Declared apart from its assignment because the handler captures it by reference to cancel it.
  // The handler first runs when the queue is driven, and by then output is set.
  ReadSourceRef output;
  output = ReadSource::make(child->output, queue, [&] {
    child->readSome();
    if (child->ended) output->cancel();
  });
  ASSERT_TRUE(time.runUntil([&] { return child->text.find("PSK-AES128-GCM-SHA256") != std::string::npos && host; }))
      << child->text;
  EXPECT_NE(child->text.find("TLSv1.2"), std::string::npos) << child->text;
  EXPECT_FALSE(reason.has_value());
  // The client is past TLS but sends no session handshake, and its open input keeps it from
  // leaving, so the host's time limit is what ends the connection.
  time.advance(6s);
  EXPECT_EQ(reason, kVersion);
  output->cancel();
}

TEST_F(FramedConnectionOpenSSL, AClientWithAnotherKeyFailsInTLS) {
  uint16_t port = listen();
  auto child = sClient(port, keyB);
  ASSERT_TRUE(time.runUntil([&] { return reason.has_value(); }));
  // rfind from position 0 is a test for a prefix, which leaves the rest of the message free to
  // vary.
  EXPECT_EQ(reason->rfind("network failure: TLS error", 0), 0u) << *reason;
}

// What each open descriptor is, by number (the directory's own descriptor left out).
std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd == dirfd(d)) continue;
      char target[256] = "";
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink adds no terminator, so the text is built from the length n. A descriptor whose
      // link can't be read is kept as "?" and still counts.
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      out[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(d);
  }
  return out;
}

// A connection's socket and epoll set close on the transport's own queue, after the close
// callbacks the test waits for: they are counted once that queue got to them, within a bound.
std::map<int, std::string> settledDescriptors(size_t atMost) {
  auto open = openDescriptors();
  // Gives up after about 2 seconds and returns whatever is open then; the caller decides whether
  // that is too much.
  for (int i = 0; i < 2000 && open.size() > atMost; ++i) {
    Dispatch::sleepFor(1ms);
    open = openDescriptors();
  }
  return open;
}

// Lists the descriptors that are new or whose number now leads elsewhere. Numbers are reused, so
// comparing them alone would miss a replaced one.
std::string describe(const std::map<int, std::string>& now, const std::map<int, std::string>& before) {
  std::string out;
  for (const auto& [fd, target] : now)
    if (auto it = before.find(fd); it == before.end() || it->second != target)
      out += " " + std::to_string(fd) + "->" + target;
  return out;
}

TEST(FramedReliability, TenThousandCyclesLeaveNoDescriptorBehind) {
  Waiter wait;
  auto hostQueue = DispatchQueue::makeSerial("test.host");
  auto viewerQueue = DispatchQueue::makeSerial("test.viewer");
  // Held by pointer so that the host can be destroyed before the final count while the waiter and
  // the queues live on.
  auto host = std::make_unique<LoopbackHost>(wait, hostQueue, KeyList{{idA, keyA}});
  ASSERT_TRUE(wait.waitFor([&] { return host->ready; }));
  // The first cycle opens what stays open for the process (the reactor, the pool).
  const int cycles = 10'000;
  const size_t atStart = openDescriptors().size();
  std::map<int, std::string> before;
  // Cycle 0 is a warm-up, and the baseline is taken at its end. The inclusive bound leaves 10'000
  // cycles after it.
  for (int i = 0; i <= cycles; ++i) {
    auto viewer = loopbackViewer(host->port(), viewerQueue, idA, keyA);
    auto seen = std::make_shared<Seen>();
    observe(viewer, seen, wait);
    // Replaces the handler that observe set, so it has to record ready itself. The connection owns
    // this handler; a strong pointer in it would form a cycle and keep the connection alive.
    viewer->onReady = [&wait, seen, v = std::weak_ptr<FramedConnection>(viewer)] {
      wait.update([&] { seen->ready = true; });
      if (auto c = v.lock()) c->send(Msg::hello, Bytes{'{', '}'});
    };
    viewer->start();
    ASSERT_TRUE(wait.waitFor([&] { return host->seen.size() == 1 && !host->seen[0]->messages.empty(); }))
        << i << wait.read([&] {
             return " viewer ready " + std::to_string(seen->ready) + " closed " + seen->closed.value_or("-") +
                    " host ends " + std::to_string(host->seen.size()) +
                    (host->seen.empty() ? std::string()
                                        : " ready " + std::to_string(host->seen[0]->ready) + " closed " +
                                              host->seen[0]->closed.value_or("-"));
           });
    auto hostEnd = wait.read([&] { return host->connections[0]; });
    hostEnd->send(Msg::helloAck, Bytes{'{', '}'});
    ASSERT_TRUE(wait.waitFor([&] { return !seen->messages.empty(); })) << i;
    viewer->close("done");
    ASSERT_TRUE(wait.waitFor([&] { return seen->closed && host->seen[0]->closed; })) << i;
    EXPECT_EQ(*host->seen[0]->closed, "the other Mac closed the connection");
    // Drops the host's end and makes index 0 stand for the next cycle's connection, which the wait
    // for a list size of 1 relies on.
    wait.update([&] {
      host->connections.clear();
      host->seen.clear();
    });
    // Descriptors close on their queues, after the close callbacks.
    hostQueue->sync([] {});
    viewerQueue->sync([] {});
    // If the first cycle opened something that stays, the count remains above atStart and this
    // wait runs to its bound, once, before the baseline is taken.
    if (i == 0) before = settledDescriptors(atStart);
  }
  host->stop();
  host.reset();
  hostQueue->sync([] {});
  viewerQueue->sync([] {});
  const auto after = settledDescriptors(before.size());
  // The baseline was taken with the listener open, so a smaller count is normal here and only a
  // larger one fails.
  EXPECT_LE(after.size(), before.size()) << "left open:" << describe(after, before);
}

// Misbehaving peers over loopback: raw TLS clients on manual time (descriptors still real).
class FramedReliabilityPeers : public FramedConnectionOpenSSL {
 protected:
  ConnectionRef raw;
  bool rawReady = false;

  // Makes a viewer with the right key but no framed connection around it, so that after TLS the
  // test itself decides which bytes follow.
  void connectRaw(uint16_t port) {
    raw = PlatformService<NetTransport>::get()->connect("127.0.0.1", port, vxTLSParameters({{idA, keyA}}));
    raw->setStateHandler([this](ConnectionState s, std::optional<NetError>) {
      if (s == ConnectionState::ready) rawReady = true;
    });
    raw->start(queue);
    ASSERT_TRUE(time.runUntil([&] { return rawReady && host; }));
  }

  // Runs the handshake by hand; returns the viewer's cipher.
  std::shared_ptr<RecordCipher> handshake() {
    auto hs = SessionHandshake::make();
    raw->send(hs->initiate(idA, keyA), {});
    std::optional<Bytes> reply;
    // Both bounds are replySize, so the callback gets the whole reply at once and nothing beyond
    // it.
    raw->receive(SessionHandshake::replySize, SessionHandshake::replySize,
                 [&](Bytes d, bool, std::optional<NetError>) { reply = std::move(d); });
    EXPECT_TRUE(time.runUntil([&] { return reply.has_value(); }));
    return hs->finish(*reply, keyA);
  }

  // raw is cancelled before the base class drains the queue, so its last callbacks also run while
  // this object exists.
  void TearDown() override {
    if (raw) raw->cancel();
    FramedConnectionOpenSSL::TearDown();
  }
};

TEST_F(FramedReliabilityPeers, GarbageAfterTheHandshakeCloses) {
  connectRaw(listen());
  handshake();
  Bytes garbage(4096);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 31 + 7);
  // A plausible length within what is sent, so that the seal is what fails.
  garbage[0] = 0;
  garbage[1] = 0;
  // The first four bytes are the length, highest byte first: 0x000003E8 is 1000. With 4096 bytes
  // sent, the host has the whole record and gets as far as checking it.
  garbage[2] = 0x03;
  garbage[3] = 0xE8;
  raw->send(garbage, {});
  ASSERT_TRUE(time.runUntil([&] { return reason.has_value(); }));
  EXPECT_EQ(*reason, "Invalid authenticated record");
}

TEST_F(FramedReliabilityPeers, AFourGibibyteRecordClosesOnItsLength) {
  connectRaw(listen());
  handshake();
  // The length reads 4294967295 and a single byte follows it, so the host has to refuse on the
  // length alone instead of waiting for the rest.
  raw->send({0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {});
  ASSERT_TRUE(time.runUntil([&] { return reason.has_value(); }));
  EXPECT_EQ(*reason, "Invalid record length");
}

TEST_F(FramedReliabilityPeers, APeerThatNeverReadsIsClosedByTheSendLimits) {
  connectRaw(listen());
  handshake();
  // Whatever the host sent during the handshake has to be gone first, so that the video frames
  // alone reach the limit.
  ASSERT_TRUE(time.runUntil([&] { return host->pendingSends() == 0; }));
  const Bytes frame(1 << 20, 0x42);
  int sent = 0;
  // The kernel's buffers fill, then the records wait in the process until the limits close.
  while (!host->isClosed() && sent < 200) {
    host->send(Msg::video, frame);
    ++sent;
    // The condition is never true, so this just lets the queue work for up to 5 ms between frames.
    // The count of 200 ends the loop if no limit does.
    time.runUntil([] { return false; }, 5ms);
  }
  EXPECT_TRUE(host->isClosed());
  ASSERT_TRUE(time.runUntil([&] { return reason.has_value(); }));
  EXPECT_EQ(*reason, "Send queue limit exceeded");
}

TEST_F(FramedReliabilityPeers, APeerThatNeverHandshakesIsClosedAfterSixSeconds) {
  connectRaw(listen());
  // Checks the time limit from both sides: still open after 5999 ms, closed at 6000.
  time.advance(5999ms);
  EXPECT_FALSE(reason.has_value());
  time.advance(1ms);
  EXPECT_EQ(reason, kVersion);
}

}  // namespace
