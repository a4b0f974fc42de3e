/*
 * Runs the Linux transport over real loopback sockets: TLS with pre-shared keys, ordering of sends
 * and receives, socket options, failures, and what the listener does under a crowd of idle peers.
 * In the fixture's tests listen() and connect() wrap each connection in an End, whose handlers
 * record states, bytes and errors on a serial queue while the test thread waits through a Waiter.
 * TearDown cancels every end and then checks that the connections are released. The two handshake
 * tests do without the fixture and use ManualTime, so that deadlines and pauses pass on demand.
 */
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/NetTLS.hpp"
#include "Platform/Net.hpp"
#include "VXShared/SessionSecurity.hpp"
#include "support/RealTimeWait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <csignal>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>
#include <netinet/tcp.h>

// Handed to posix_spawnp, so that the openssl client runs with this process's environment.
extern char** environ;

using namespace vx;
using vx::testing::Waiter;

namespace {

const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Three different keys of 32 bytes. No listener here is given otherKey, so a client using it must
// fail.
const Bytes keyA(32, 0xA1), keyB(32, 0xB2), otherKey(32, 0xC3);

// One end of a connection, with everything it reported.
struct End {
  ConnectionRef connection;
  std::vector<ConnectionState> states;
  std::optional<NetError> error;
  Bytes received;
  std::string endpointAtHand;  // of an accepted end, as the listener hands it on
  bool ended = false;
  std::optional<NetError> receiveError;
  int sendsDone = 0;
};

// Handlers run on `queue` and the test on its own thread, so what they share is changed inside
// wait.update() and looked at through wait.read() or wait.waitFor().
class NetLinux : public ::testing::Test {
 protected:
  std::shared_ptr<NetTransport> transport = makeLinuxNetTransport();
  QueueRef queue = DispatchQueue::makeSerial("test.net");
  Waiter wait;
  ListenerRef listener;
  std::vector<std::shared_ptr<End>> accepted;
  std::vector<std::shared_ptr<End>> ends;  // every end, cancelled before the fixture goes
  bool listenerReady = false, listenerDone = false;

  // Port 0 lets the kernel pick a free port, so tests do not collide. The real number is known
  // once the listener is ready, hence the wait before port() is read.
  uint16_t listen(const KeyList& keys) {
    listener = transport->listen(0, vxTLSParameters(keys));
    listener->setStateHandler([this](ListenerState s, std::optional<NetError>) {
      wait.update([&] {
        if (s == ListenerState::ready) listenerReady = true;
        if (s == ListenerState::cancelled) listenerDone = true;
      });
    });
    listener->setNewConnectionHandler([this](ConnectionRef c) {
      auto end = std::make_shared<End>();
      end->connection = c;
      // Recorded before attach() starts the connection, to show that the peer's address is known
      // that early.
      end->endpointAtHand = c->remoteEndpoint();
      // The end becomes visible here before it is started. A test may therefore find it with no
      // states yet and must check for that before calling back().
      wait.update([&] { accepted.push_back(end); });
      attach(end);
    });
    listener->start(queue);
    EXPECT_TRUE(wait.waitFor([&] { return listenerReady; }));
    return listener->port();
  }

  void attach(const std::shared_ptr<End>& end, bool autoReceive = true) {
    wait.update([&] { ends.push_back(end); });
    // The handler holds the End and the End holds the connection, which makes a cycle. TearDown
    // expects it to be broken once the connection is cancelled.
    end->connection->setStateHandler([this, end, autoReceive](ConnectionState s, std::optional<NetError> e) {
      wait.update([&] {
        end->states.push_back(s);
        // Later states without an error leave the recorded one in place, so a test can read it
        // after the connection has moved on.
        if (e) end->error = e;
      });
      if (s == ConnectionState::ready && autoReceive) receiveMore(end);
    });
    end->connection->start(queue);
  }

  void receiveMore(const std::shared_ptr<End>& end) {
    // One receive is outstanding at a time, for 1 byte up to 1 MiB. Its completion files the next,
    // until the stream ends or an error comes, so the bytes are appended in order.
    end->connection->receive(1, 1 << 20, [this, end](Bytes data, bool complete, std::optional<NetError> e) {
      wait.update([&] {
        end->received.insert(end->received.end(), data.begin(), data.end());
        end->ended = complete;
        end->receiveError = e;
      });
      if (!complete && !e) receiveMore(end);
    });
  }

  // Without autoReceive nothing is read on the test's behalf, which the tests of receive() itself
  // need in order to file their own.
  std::shared_ptr<End> connect(uint16_t port, const std::string& id, const Bytes& key,
                               const std::string& host = "127.0.0.1", bool autoReceive = true) {
    auto end = std::make_shared<End>();
    end->connection = transport->connect(host, port, vxTLSParameters({{id, key}}));
    attach(end, autoReceive);
    return end;
  }

  // Searches the whole history and not just the latest state, because a short-lived state may be
  // over before the test thread looks.
  bool reached(const std::shared_ptr<End>& end, ConnectionState s) {
    return wait.waitFor([&] {
      return std::find(end->states.begin(), end->states.end(), s) != end->states.end();
    });
  }

  // Handlers refer to the fixture: every end reports cancelled before it goes.
  void TearDown() override {
    // A copy is taken so that cancel() is called outside the Waiter's access to the list.
    auto all = wait.read([&] { return ends; });
    for (auto& e : all) e->connection->cancel();
    if (listener) listener->cancel();
    EXPECT_TRUE(wait.waitFor([&] {
      for (auto& e : ends)
        if (e->states.empty() || e->states.back() != ConnectionState::cancelled) return false;
      return !listener || listenerDone;
    }));
    // And each is released: nothing stays behind once its last work has run.
    std::vector<std::weak_ptr<NetConnection>> gone;
    // Weak references see the release without delaying it. For that to work the lists of the
    // fixture and then the local copy must let go first.
    for (auto& e : all) gone.push_back(e->connection);
    wait.update([&] {
      ends.clear();
      accepted.clear();
    });
    all.clear();
    EXPECT_TRUE(Waiter::waitUntilGone(gone)) << [&] {
      std::string still;
      // For each connection still alive this prints its index and the number of other holders; one
      // is subtracted for the reference that lock() has just made.
      for (size_t i = 0; i < gone.size(); ++i)
        if (auto c = gone[i].lock()) still += " #" + std::to_string(i) + " held " + std::to_string(c.use_count() - 1);
      return still;
    }();
  }
};

TEST_F(NetLinux, EitherIdentityCompletesAndBytesFlowBothWays) {
  uint16_t port = listen({{idA, keyA}, {idB, keyB}});
  for (const auto& [id, key] : std::vector<std::pair<std::string, Bytes>>{{idA, keyA}, {idB, keyB}}) {
    SCOPED_TRACE(id);
    auto client = connect(port, id, key);
    ASSERT_TRUE(reached(client, ConnectionState::ready));
    ASSERT_TRUE(wait.waitFor([&] { return !accepted.empty() && !accepted.back()->states.empty() &&
                                          accepted.back()->states.back() == ConnectionState::ready; }));
    // The listener adds at the end, so the last entry is the partner of the client just connected.
    auto server = wait.read([&] { return accepted.back(); });
    EXPECT_EQ(client->states.front(), ConnectionState::preparing);
    EXPECT_NE(client->connection->remoteEndpoint().find(std::to_string(port)), std::string::npos);
    // The accepted end names its peer as soon as it is handed on, before it starts.
    EXPECT_EQ(server->endpointAtHand.rfind("127.0.0.1:", 0), 0u) << server->endpointAtHand;
    // The address read early must not change once the connection is up.
    EXPECT_EQ(server->connection->remoteEndpoint(), server->endpointAtHand);

    client->connection->send({1, 2, 3}, {});
    server->connection->send({9, 8}, {});
    EXPECT_TRUE(wait.waitFor([&] { return server->received == Bytes{1, 2, 3} && client->received == Bytes{9, 8}; }));

    // A cancelled end reaches the other as the end of its stream.
    client->connection->cancel();
    EXPECT_TRUE(reached(client, ConnectionState::cancelled));
    EXPECT_TRUE(wait.waitFor([&] { return server->ended; }));
  }
}

// The options a socket of this process carries, found by its local or its peer's port.
struct SocketOptionsSeen {
  // A value of -1 marks an option that was not read.
  int noDelay = -1, keepAlive = -1, keepIdle = -1, tos = -1;
};
// Looks through this process's own descriptors, since the transport's sockets are not otherwise at
// hand. Both ends share the listener's port: it is the local port of the accepted socket and the
// peer's port of the connected one, and `local` chooses between them.
std::optional<SocketOptionsSeen> socketWithPort(uint16_t port, bool local) {
  // The listener may be dual-stack, its accepted sockets IPv6 with mapped IPv4 peers.
  auto portOf = [](const sockaddr_storage& a) -> int {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Descriptors that are not sockets fail getsockname() and are passed over.
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage a{}, peer{};
    socklen_t length = sizeof a, peerLength = sizeof peer;
    // Only connected sockets: an accepted one has a peer, where the listener has none.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    if (portOf(local ? a : peer) != port) continue;
    SocketOptionsSeen seen;
    socklen_t n = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &seen.noDelay, &n);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &seen.keepAlive, &n);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seen.keepIdle, &n);
    getsockopt(fd, IPPROTO_IP, IP_TOS, &seen.tos, &n);
    return seen;
  }
  return std::nullopt;
}

TEST_F(NetLinux, BothEndsSocketsCarryTheConnectionsOptions) {
  uint16_t port = listen({{idA, keyA}});
  auto client = connect(port, idA, keyA);
  ASSERT_TRUE(reached(client, ConnectionState::ready));
  ASSERT_TRUE(wait.waitFor([&] { return !accepted.empty() && !accepted.back()->states.empty() &&
                                        accepted.back()->states.back() == ConnectionState::ready; }));
  for (bool acceptedEnd : {false, true}) {
    SCOPED_TRACE(acceptedEnd ? "accepted" : "connected");
    auto seen = socketWithPort(port, acceptedEnd);
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->noDelay, 0);
    EXPECT_NE(seen->keepAlive, 0);
    // TCP_KEEPIDLE counts seconds: probing starts after 5 seconds without traffic.
    EXPECT_EQ(seen->keepIdle, 5);
    // The upper six bits of this byte are the DSCP, here 0x88 >> 2 = 34.
    EXPECT_EQ(seen->tos, 0x88);
  }
}

// The identity is in the listener's list, so only the key is wrong. Both ends must report failure,
// and neither may be left waiting for the other.
TEST_F(NetLinux, AKnownIdentityWithAnotherKeyFailsOnBothEnds) {
  uint16_t port = listen({{idA, keyA}});
  auto client = connect(port, idA, otherKey);
  ASSERT_TRUE(reached(client, ConnectionState::failed));
  ASSERT_TRUE(client->error.has_value());
  EXPECT_NE(client->error->description.find("TLS"), std::string::npos) << client->error->description;
  ASSERT_TRUE(wait.waitFor([&] { return !accepted.empty(); }));
  EXPECT_TRUE(reached(accepted.front(), ConnectionState::failed));
}

TEST_F(NetLinux, LargeSendsArriveWholeAndInOrderWithOrderedCompletions) {
  uint16_t port = listen({{idA, keyA}});
  auto client = connect(port, idA, keyA);
  ASSERT_TRUE(reached(client, ConnectionState::ready));
  Bytes expected;
  std::vector<int> order;
  for (int i = 0; i < 16; ++i) {
    // Each chunk is one byte longer than the last, so chunk borders fall at shifting offsets.
    // Together they make 16 * 300,000 + 120 = 4,800,120 bytes, far more than one write to the
    // socket takes.
    Bytes chunk(300'000 + i);
    // The pattern is shifted by the chunk's number, so two chunks that changed places would not
    // match.
    for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>(j * 7 + i);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    client->connection->send(std::move(chunk), [&, i](std::optional<NetError> e) {
      EXPECT_FALSE(e.has_value());
      wait.update([&] { order.push_back(i); });
    });
  }
  ASSERT_TRUE(wait.waitFor([&] { return !accepted.empty() && accepted[0]->received.size() >= expected.size(); }));
  EXPECT_TRUE(wait.read([&] { return accepted[0]->received == expected; }));
  // The completions write to locals of this test, so all 16 must have run before it returns.
  ASSERT_TRUE(wait.waitFor([&] { return order.size() == 16; }));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(order[i], i);
}

// Small sends may go out on the sender's own thread, large ones through the connection's
// queue: from any mix of threads each sender's bytes still leave in the order it sent them.
TEST_F(NetLinux, SendsFromManyThreadsKeepEachThreadsOrder) {
  uint16_t port = listen({{idA, keyA}});
  auto client = connect(port, idA, keyA);
  ASSERT_TRUE(reached(client, ConnectionState::ready));
  constexpr int kThreads = 4, kSmall = 400, kLarge = 12;
  constexpr size_t kLargeSize = 150'000;
  // Each send: its thread, then a length, then that many bytes of the thread's pattern.
  auto message = [](uint8_t thread, uint32_t seq, size_t size) {
    // The header is 9 bytes: the thread, then sequence number and size as four little-endian bytes
    // each. A small message is thus 9 + 8 = 17 bytes.
    Bytes m(9 + size);
    m[0] = thread;
    for (int k = 0; k < 4; ++k) m[1 + k] = uint8_t(seq >> (8 * k));
    for (int k = 0; k < 4; ++k) m[5 + k] = uint8_t(size >> (8 * k));
    for (size_t j = 0; j < size; ++j) m[9 + j] = uint8_t(j * 13 + seq + thread);
    return m;
  };
  size_t total = 0;
  // Four threads of 400 small messages give 27,200 bytes and the 12 large ones 1,800,108, so
  // 1,827,308 are awaited.
  for (int t = 0; t < kThreads; ++t) total += kSmall * message(0, 0, 8).size();
  total += kLarge * message(0, 0, kLargeSize).size();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kSmall; ++i) client->connection->send(message(uint8_t(t), uint32_t(i), 8), {});
    });
  }
  // A fifth sender uses kThreads as its number and sends only large messages, so that both kinds
  // are under way together.
  senders.emplace_back([&] {
    for (int i = 0; i < kLarge; ++i) client->connection->send(message(kThreads, uint32_t(i), kLargeSize), {});
  });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(wait.waitFor([&] { return !accepted.empty() && accepted[0]->received.size() >= total; }));
  const Bytes got = wait.read([&] { return accepted[0]->received; });
  ASSERT_EQ(got.size(), total);
  // The next sequence number due from each sender. Messages of different senders may mix in any
  // order; those of one sender may not.
  std::vector<uint32_t> next(kThreads + 1, 0);
  for (size_t at = 0; at < got.size();) {
    const uint8_t thread = got[at];
    // If bytes of one message had landed inside another, the walk would lose its step, which shows
    // here or in the checks that follow.
    ASSERT_LE(thread, kThreads);
    uint32_t seq = 0, size = 0;
    for (int k = 0; k < 4; ++k) seq |= uint32_t(got[at + 1 + k]) << (8 * k);
    for (int k = 0; k < 4; ++k) size |= uint32_t(got[at + 5 + k]) << (8 * k);
    ASSERT_EQ(seq, next[thread]) << "thread " << int(thread);
    ++next[thread];
    ASSERT_LE(at + 9 + size, got.size());
    const Bytes want = message(thread, seq, size);
    // Compares header and payload as one run, so a message must arrive unbroken.
    ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + ptrdiff_t(at)));
    at += want.size();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[size_t(t)], uint32_t(kSmall));
  EXPECT_EQ(next[kThreads], uint32_t(kLarge));
}

TEST_F(NetLinux, AReceiveWaitsForItsMinimum) {
  uint16_t port = listen({{idA, keyA}});
  auto client = connect(port, idA, keyA, "127.0.0.1", false);
  ASSERT_TRUE(reached(client, ConnectionState::ready));
  ASSERT_TRUE(wait.waitFor([&] { return !accepted.empty() && !accepted[0]->states.empty(); }));
  std::vector<size_t> sizes;
  // Minimum and maximum are both 6. The first send brings 3 bytes and must not complete it; the
  // second brings 4 more, and 6 of the 7 are delivered.
  client->connection->receive(6, 6, [&](Bytes d, bool, std::optional<NetError>) {
    wait.update([&] { sizes.push_back(d.size()); });
  });
  accepted[0]->connection->send({1, 2, 3}, {});
  accepted[0]->connection->send({4, 5, 6, 7}, {});
  ASSERT_TRUE(wait.waitFor([&] { return !sizes.empty(); }));
  EXPECT_EQ(sizes, std::vector<size_t>{6});
}

TEST_F(NetLinux, EveryEchoArrivesWhetherItsReceiveCameBeforeOrAfterIt) {
  // The client echoes what the host end sends. Its receive is filed before the send or
  // once the message has had time to arrive, so that both orders meet; the host end's
  // receives are filed from the completion of the last, while nothing is read ahead.
  uint16_t port = listen({{idA, keyA}});
  auto client = connect(port, idA, keyA, "127.0.0.1", false);
  ASSERT_TRUE(reached(client, ConnectionState::ready));
  ASSERT_TRUE(wait.waitFor([&] { return !accepted.empty(); }));
  ASSERT_TRUE(reached(accepted[0], ConnectionState::ready));
  auto host = accepted[0];
  Bytes expected, echoed;
  auto receiveAndEcho = [&] {
    client->connection->receive(1, 1 << 16, [&](Bytes d, bool, std::optional<NetError>) {
      wait.update([&] { echoed.insert(echoed.end(), d.begin(), d.end()); });
      client->connection->send(std::move(d), {});
    });
  };
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    // Lengths run from 1 to 40 bytes, and the fill changes from round to round, so a stale message
    // would be noticed.
    Bytes message(size_t(1 + i % 40), uint8_t(i));
    expected.insert(expected.end(), message.begin(), message.end());
    // Even rounds file the receive before the send. Odd rounds send first and file it up to 300
    // microseconds later, when the message may or may not have arrived.
    if (i % 2 == 0) receiveAndEcho();
    host->connection->send(std::move(message), {});
    if (i % 2 == 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 50));
      receiveAndEcho();
    }
    // Waits for the echo to return before the next round, so only one message is under way at a
    // time and each round meets its intended order afresh.
    ASSERT_TRUE(wait.waitFor([&] { return host->received.size() == expected.size(); }));
  }
  EXPECT_EQ(wait.read([&] { return echoed; }), expected);
  EXPECT_EQ(wait.read([&] { return host->received; }), expected);
}

TEST_F(NetLinux, ReceivesThatDrainWhatWasReadAheadToItsBoundGetTheRestToo) {
  // More than the read-ahead bound arrives before any receive; receives of one TLS record's
  // size each are then answered from what was read ahead, until nothing is ahead while the
  // rest still waits in the socket.
  uint16_t port = listen({{idA, keyA}});
  auto client = connect(port, idA, keyA, "127.0.0.1", false);
  ASSERT_TRUE(reached(client, ConnectionState::ready));
  ASSERT_TRUE(wait.waitFor([&] { return !accepted.empty(); }));
  ASSERT_TRUE(reached(accepted[0], ConnectionState::ready));
  Bytes expected(6 << 20);
  // The second term breaks the 256-byte period of the first: bytes 16,384 apart differ by 4, so
  // two neighbouring records that were swapped would show.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i * 13 + i / 4096);
  bool sent = false;
  accepted[0]->connection->send(Bytes(expected), [&](std::optional<NetError>) { wait.update([&] { sent = true; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the read-ahead fills meanwhile
  Bytes received;
  std::function<void()> next = [&] {
    // Takes exactly 16 KiB, the most plain data a TLS record holds, so 6 MiB need 384 receives.
    // Each one is filed from the completion of the one before.
    client->connection->receive(16384, 16384, [&](Bytes d, bool, std::optional<NetError> e) {
      bool more = false;
      wait.update([&] {
        received.insert(received.end(), d.begin(), d.end());
        more = !e && received.size() < expected.size();
      });
      if (more) next();
    });
  };
  next();
  // The completions use `next` and `received` by reference, so the test must stay here until the
  // last has come; that one files no further receive.
  ASSERT_TRUE(wait.waitFor([&] { return received.size() >= expected.size(); })) << received.size() << " received";
  EXPECT_TRUE(wait.read([&] { return received == expected; }));
  EXPECT_TRUE(wait.waitFor([&] { return sent; }));
}

TEST_F(NetLinux, RefusedAndUnresolvableDestinationsEndTheConnection) {
  // A port nobody listens on: bind one, note it, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port makes the kernel choose a free one, which getsockname() then tells.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  uint16_t closedPort = ntohs(a.sin_port);
  close(fd);

  auto refused = connect(closedPort, idA, keyA);
  ASSERT_TRUE(reached(refused, ConnectionState::failed));
  EXPECT_EQ(refused->error->code, ECONNREFUSED);

  auto unknown = connect(closedPort, idA, keyA, "no-such-host.invalid");
  // A name that does not resolve leaves the connection waiting with an error, unlike a refusal,
  // which fails it. Names under .invalid are reserved and do not resolve.
  ASSERT_TRUE(reached(unknown, ConnectionState::waiting));
  EXPECT_FALSE(unknown->error->description.empty());
}

TEST_F(NetLinux, AListenerOnAPortInUseFails) {
  uint16_t port = listen({{idA, keyA}});
  auto second = transport->listen(port, vxTLSParameters({{idA, keyA}}));
  // The handler shares ownership of both results, so they stay valid however long the second
  // listener keeps it.
  auto error = std::make_shared<std::optional<NetError>>();
  auto failed = std::make_shared<bool>(false);
  second->setStateHandler([this, error, failed](ListenerState s, std::optional<NetError> e) {
    wait.update([&] {
      *failed = s == ListenerState::failed;
      *error = e;
    });
  });
  second->start(queue);
  ASSERT_TRUE(wait.waitFor([&] { return *failed; }));
  // The first listener is still open in the fixture, which is what makes the port taken.
  EXPECT_EQ((*error)->code, EADDRINUSE);
}


// Peers that open TCP and then send nothing, or the first byte of a ClientHello and no
// more: past a bound the oldest give way, the rest meet the handshake deadline, and a peer
// with the key gets through meanwhile. Manual time over real sockets.
TEST(NetLinuxHandshakes, IdlePeersGiveWayAndMeetTheDeadlineWhileAKeyGetsThrough) {
  ManualTime time;
  auto transport = makeLinuxNetTransport();
  QueueRef queue = DispatchQueue::makeSerial("test.handshakes");
  auto listener = transport->listen(0, vxTLSParameters({{idA, keyA}}));
  // The handler shares this record with the list, so references to it hold while the list grows.
  struct ServerEnd {
    ConnectionRef connection;
    ConnectionState state = ConnectionState::setup;
    std::string error;
  };
  std::vector<std::shared_ptr<ServerEnd>> server;
  bool listening = false;
  listener->setStateHandler([&](ListenerState s, std::optional<NetError>) { listening |= s == ListenerState::ready; });
  listener->setNewConnectionHandler([&](ConnectionRef c) {
    auto end = std::make_shared<ServerEnd>();
    end->connection = c;
    server.push_back(end);
    c->setStateHandler([end](ConnectionState s, std::optional<NetError> e) {
      end->state = s;
      if (e) end->error = e->description;
    });
    c->start(queue);
  });
  listener->start(queue);
  ASSERT_TRUE(time.runUntil([&] { return listening; }));
  // Counts the failed server ends by their exact error text, which separates those pushed out by
  // newcomers from those that ran out of time.
  auto failedWith = [&](const std::string& error) {
    return static_cast<size_t>(std::count_if(server.begin(), server.end(), [&](const auto& e) {
      return e->state == ConnectionState::failed && e->error == error;
    }));
  };
  const std::string gaveWay = "TLS handshake given up: too many at once";
  const std::string expired = "TLS handshake timed out";

  // With 20 peers above the bound, 20 must give way and exactly kMost handshakes remain pending.
  const size_t extra = 20, idle = PendingHandshakes::kMost + extra;
  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < idle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes a TCP connection before the listener accepts it, so these calls succeed
    // without any queue having run.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Every second peer sends 0x16, the record type of a TLS handshake, so both a silent peer and
    // a stalled one are covered.
    if (i % 2) {
      ASSERT_EQ(::send(fd, "\x16", 1, MSG_NOSIGNAL), 1);
    }
    sockets.push_back(fd);
  }
  ASSERT_TRUE(time.runUntil([&] { return server.size() == idle && failedWith(gaveWay) == extra; }))
      << server.size() << " " << failedWith(gaveWay);
  for (size_t i = 0; i < extra; ++i) EXPECT_EQ(server[i]->error, gaveWay) << "the oldest give way, " << i;

  auto viewer = transport->connect("127.0.0.1", listener->port(), vxTLSParameters({{idA, keyA}}));
  ConnectionState viewerState = ConnectionState::setup;
  viewer->setStateHandler([&](ConnectionState s, std::optional<NetError>) { viewerState = s; });
  viewer->start(queue);
  ASSERT_TRUE(time.runUntil([&] {
    return viewerState == ConnectionState::ready && server.size() == idle + 1 &&
           server.back()->state == ConnectionState::ready;
  }));
  // For a moment the viewer was one handshake above the bound, so a 21st idle peer gave way. Once
  // it completed, it left kMost - 1 idle ones pending.
  EXPECT_EQ(failedWith(gaveWay), extra + 1) << "the viewer's arrival pushed out one more";

  // The deadline counts from each start, all at this instant of the manual clock.
  time.advance(PendingHandshakes::kDeadline - 1ns);
  // One nanosecond short of the deadline nothing may have expired; the next step reaches it
  // exactly.
  EXPECT_EQ(failedWith(expired), 0u);
  time.advance(1ns);
  EXPECT_EQ(failedWith(expired), PendingHandshakes::kMost - 1);
  EXPECT_EQ(server.back()->state, ConnectionState::ready) << "a completed handshake has no deadline";
  EXPECT_EQ(viewerState, ConnectionState::ready);

  for (int fd : sockets) ::close(fd);
  viewer->cancel();
  for (auto& e : server) e->connection->cancel();
  listener->cancel();
  // Lets the work of the cancellations run while the locals that the handlers refer to still
  // exist.
  time.runUntilIdle();
}


size_t openDescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Out of descriptors (the limit lowered for this test's own process, which ctest runs
// alone), with peers queued that never speak TLS: the listener says so once, pauses instead
// of spinning, gives up the oldest of them, and the peer with the key is served.
TEST(NetLinuxHandshakes, OutOfDescriptorsTheListenerPausesShedsTheOldestAndServesAKey) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime opens descriptors of its own to check memory (its type check
  // then fails for want of one and reports a fault that is not there).
  GTEST_SKIP() << "needs a process whose only descriptors are its own";
#endif
  ManualTime time;
  std::vector<std::string> log;
  // The sink refers to the local `log`, so it is taken out again before the test returns.
  VXLog::setSink([&](const std::string& line) { log.push_back(line); });
  auto transport = makeLinuxNetTransport();
  QueueRef queue = DispatchQueue::makeSerial("test.descriptors");
  auto listener = transport->listen(0, vxTLSParameters({{idA, keyA}}));
  // The state is held by pointer, so the handler's copy and the list's show the same value even
  // when the list moves its entries.
  std::vector<std::pair<ConnectionRef, std::shared_ptr<ConnectionState>>> server;
  bool listening = false;
  listener->setStateHandler([&](ListenerState s, std::optional<NetError>) { listening |= s == ListenerState::ready; });
  listener->setNewConnectionHandler([&](ConnectionRef c) {
    auto state = std::make_shared<ConnectionState>(ConnectionState::setup);
    c->setStateHandler([state](ConnectionState s, std::optional<NetError>) { *state = s; });
    server.emplace_back(c, state);
    c->start(queue);
  });
  listener->start(queue);
  ASSERT_TRUE(time.runUntil([&] { return listening; }));

  // Idle peers first, queued in the kernel; the viewer's connection behind them.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  // No queue runs in this loop, so the 40 connections stay in the kernel's backlog, ahead of the
  // viewer's.
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  // The viewer is an independent TLS client in a process of its own, outside the limit.
  std::string key;
  // Turns the key into hex for the command line, high half first: 0xA1 becomes "a1".
  for (uint8_t b : keyA) key += "0123456789abcdef"[b >> 4], key += "0123456789abcdef"[b & 15];
  // The pipe becomes the client's standard input. Its write end stays open here, because openssl
  // s_client leaves when its input ends. O_CLOEXEC keeps the child from holding that write end
  // itself, while the copy made on descriptor 0 survives the exec.
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener->port()),
                                "-psk", key, "-psk_identity", idA, "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256"};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  const size_t before = server.size();
  // Only the openssl client holds the key, so any server end that is ready must be its partner.
  auto served = [&] {
    return std::any_of(server.begin(), server.end(), [](const auto& e) { return *e.second == ConnectionState::ready; });
  };

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
  // privilege.
  rlimit lowered = saved;
  lowered.rlim_cur = openDescriptorCount() + 3;  // room for three accepted connections
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Real time for the other process to connect, manual time for the pauses.
  for (int i = 0; i < 5000 && !served(); ++i) {
    // Each round moves the manual clock by 10 ms and gives the other process 2 ms of real time.
    // 5,000 rounds thus cover 50 seconds of pauses in a little over 10 real seconds.
    time.advance(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Put back before the checks, so that nothing after this point runs short of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(input[1]);
  kill(child, SIGTERM);
  // Reaps the client, so that no finished process is left behind.
  waitpid(child, nullptr, 0);

  EXPECT_TRUE(served()) << "accepted " << server.size() - before;
  // Exactly one line with this prefix is allowed, however many pauses and new attempts the episode
  // took.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("TLS listener accept failed: "); }),
            1)
      << "once per episode, of " << log.size() << " lines: " << [&] { std::string all; for (auto& l : log) all += l + " / "; return all; }();
  // A listener that spun on the failing accept would write far more lines than this.
  EXPECT_LT(log.size(), 10u);
  EXPECT_GE(std::count_if(server.begin(), server.end(),
                          [](const auto& e) { return *e.second == ConnectionState::failed; }),
            1)
      << "the oldest unauthenticated gave way";

  VXLog::setSink(nullptr);
  for (int fd : idle) ::close(fd);
  for (auto& e : server) e.first->cancel();
  listener->cancel();
  // Runs what the cancellations queued before the locals used by the handlers go.
  time.runUntilIdle();
}

}  // namespace
