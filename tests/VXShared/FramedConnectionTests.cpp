// The framed connection on the memory transport and manual time: both ends against each
// other, and each end against a scripted peer that runs the handshake by hand over a raw
// TLS connection.
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Memory/NetMemory.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <gtest/gtest.h>

#include <random>

#include <cerrno>
#include <cmath>
#include <limits>

using namespace vx;

namespace {

// Both identities are lower-case, the spelling the viewer end accepts; a test below uses the
// upper-case form of idA as one that it refuses.
const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The two keys differ in every byte, so pairing an identity with the other's key must fail, either
// in TLS or in the session handshake.
const Bytes keyA(32, 0xA1), keyB(32, 0xB2);
// The reason expected when no complete offer arrives: a wrong tag, an early end or plain silence.
// A complete offer or reply that fails to verify gives kAuthentication instead.
const std::string kVersion = "Update Tidewater on the other Mac. This connection requires transport version 2.";
const std::string kAuthentication = "Session authentication failed. Check pairing and update the other Mac.";

// What one end reported through its callbacks. observe() captures it by reference, so it must stay
// at one address for as long as a callback can still run.
struct Seen {
  int ready = 0;
  std::vector<std::pair<Msg, Bytes>> messages;
  // A list rather than a single string, so that a second report would show: tests compare it with
  // a vector of exactly one reason.
  std::vector<std::string> closed;
  // Taken from the dispatch clock, which lets a test compare it with ManualTime to the nanosecond.
  uint64_t closedAt = 0;
  std::function<void(Msg)> onMessage;  // runs after recording
};

// Attach this before start(), so that no early callback is lost.
void observe(const std::shared_ptr<FramedConnection>& c, Seen& seen) {
  c->onReady = [&seen] { ++seen.ready; };
  c->onMessage = [&seen](Msg kind, ByteSpan payload) {
    // The span is only a view, so the payload is copied to stay valid for the checks made after
    // the callback returns.
    seen.messages.emplace_back(kind, Bytes(payload.begin(), payload.end()));
    if (seen.onMessage) seen.onMessage(kind);
  };
  c->onClosed = [&seen](const std::string& reason) {
    seen.closed.push_back(reason);
    seen.closedAt = Dispatch::nowNs();
  };
}

// Forwards to a real connection; its sends can be made to fail.
class FlakyConnection final : public NetConnection {
 public:
  explicit FlakyConnection(ConnectionRef inner) : inner_(std::move(inner)) {}
  // Looked at on each send, so a test can flip it after the connection was made and affect only
  // what is sent from then on.
  bool failSends = false;
  void setStateHandler(StateHandler h) override { inner_->setStateHandler(std::move(h)); }
  void start(QueueRef q) override {
    // Kept for the failing path of send(), which needs a queue; start() must therefore come before
    // a send that is meant to fail.
    queue_ = q;
    inner_->start(q);
  }
  void send(Bytes content, SendCompletion completion) override {
    if (!failSends) return inner_->send(std::move(content), std::move(completion));
    // The content is dropped and the error is posted instead of being reported inline, so the
    // caller's send() returns before its completion runs. This path calls the completion
    // unconditionally, so it must not be empty.
    queue_->async([completion] { completion(NetError{EIO, "Input/output error"}); });
  }
  void receive(size_t a, size_t b, ReceiveCompletion c) override { inner_->receive(a, b, std::move(c)); }
  void cancel() override { inner_->cancel(); }
  std::string remoteEndpoint() const override { return inner_->remoteEndpoint(); }
  std::optional<NetPath> currentPath() const override { return inner_->currentPath(); }

 private:
  ConnectionRef inner_;
  QueueRef queue_;
};

// A raw TLS end that the test drives byte by byte.
struct RawPeer {
  ConnectionRef connection;
  std::vector<ConnectionState> states;
  Bytes received;
  bool ended = false;
  // Must be cleared before the connection becomes ready. Then receive() is never called and
  // whatever the other end writes stays in the transport.
  bool reading = true;

  // The handlers capture this, so a started peer must not move; the tests hold peers in unique_ptr
  // for that reason.
  void start(QueueRef queue) {
    connection->setStateHandler([this](ConnectionState s, std::optional<NetError>) {
      states.push_back(s);
      if (s == ConnectionState::ready && reading) receiveMore();
    });
    connection->start(queue);
  }
  // Keeps one receive outstanding: each completion stores its bytes and asks again, until the
  // stream ends or fails.
  void receiveMore() {
    connection->receive(1, 1 << 20, [this](Bytes d, bool complete, std::optional<NetError> e) {
      // Stored before the end is looked at, because the last bytes can come together with the end
      // of the stream.
      received.insert(received.end(), d.begin(), d.end());
      ended = complete || e;
      if (!ended) receiveMore();
    });
  }
  void send(Bytes b) { connection->send(std::move(b), {}); }
  // Takes exactly n received bytes from the front.
  Bytes take(size_t n) {
    // Asking for too much fails the test but does not stop it, so the count is clamped next to
    // keep the iterators in range.
    EXPECT_GE(received.size(), n);
    n = std::min(n, received.size());
    Bytes out(received.begin(), received.begin() + ptrdiff_t(n));
    received.erase(received.begin(), received.begin() + ptrdiff_t(n));
    return out;
  }
};

// Builds one wire record: a four-byte big-endian length, then the sealed bytes, whose plain text
// is the kind byte and the payload. Sealing adds 16 bytes, so a 2-byte payload gives 1 + 2 + 16 =
// 19 sealed bytes and 23 on the wire. The cipher counts records, so send them in the order they
// were made.
Bytes record(RecordCipher& cipher, Msg kind, const Bytes& payload) {
  Bytes plain{rawValue(kind)};
  plain.insert(plain.end(), payload.begin(), payload.end());
  Bytes sealed = cipher.seal(plain);
  Bytes out{uint8_t(sealed.size() >> 24), uint8_t(sealed.size() >> 16), uint8_t(sealed.size() >> 8), uint8_t(sealed.size())};
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// A header with a single byte after it. The announced record never arrives, so a refusal can only
// come from the length itself.
Bytes lengthOnly(uint32_t length) {
  return {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0};
}

// Nothing happens until a test runs the manual time, so code between two runs sees a frozen state.
// hosts, hostSeen and hostFlaky grow together, one entry for each accepted connection; back() is
// the newest, which the tests that loop over cases rely on.
class FramedConnectionMemory : public ::testing::Test {
 protected:
  ManualTime time;
  std::shared_ptr<MemoryTransport> net = MemoryTransport::make();
  QueueRef queue = DispatchQueue::main();
  // Used for TLS on the listener as well as for the session handshake.
  KeyList hostKeys = {{idA, keyA}, {idB, keyB}};

  ListenerRef listener;
  std::vector<std::shared_ptr<FramedConnection>> hosts;
  // Held by pointer because observe() keeps references to the elements, which growth of a plain
  // vector would move.
  std::vector<std::unique_ptr<Seen>> hostSeen;
  std::vector<std::shared_ptr<FlakyConnection>> hostFlaky;
  std::vector<std::unique_ptr<RawPeer>> rawHosts;  // accepted ends when the host is scripted
  // Copied into each connection as it is accepted; a change made later does not reach hosts that
  // already exist.
  bool failHostSends = false;

  // The host's framed end for each accepted connection, or a raw end when scripted.
  void listen(bool scripted = false) {
    listener = net->listen(vxDefaultPort, vxTLSParameters(hostKeys));
    listener->setNewConnectionHandler([this, scripted](ConnectionRef c) {
      if (scripted) {
        rawHosts.push_back(std::make_unique<RawPeer>());
        rawHosts.back()->connection = c;
        // Runs before the handler returns, so the raw end has its state handler in place when the
        // connection becomes ready.
        rawHosts.back()->start(queue);
        return;
      }
      auto flaky = std::make_shared<FlakyConnection>(c);
      flaky->failSends = failHostSends;
      hostFlaky.push_back(flaky);
      hosts.push_back(FramedConnection::make(flaky, queue, ConnectionSide::host, hostKeys));
      hostSeen.push_back(std::make_unique<Seen>());
      observe(hosts.back(), *hostSeen.back());
      hosts.back()->start();
    });
    listener->start(queue);
    // Lets the listener's start take effect before the test connects to it.
    time.runUntilIdle();
  }

  // The wrapper of the newest viewer; each call of viewer() replaces it.
  std::shared_ptr<FlakyConnection> viewerFlaky;
  // TLS runs with the first key (or A's when there is none); the handshake with all of them.
  std::shared_ptr<FramedConnection> viewer(Seen& seen, KeyList keys = {{idA, keyA}}, const std::string& host = "host.local",
                                           std::optional<KeyList> tlsKeys = std::nullopt) {
    // Must come before keys is moved into the framed connection below. Passing tlsKeys separately
    // lets TLS succeed while the handshake gets a list it has to refuse: with keys {A, B} and
    // tlsKeys {A}, the link comes up with A and the framed end still sees both.
    ConnectionParameters p = vxTLSParameters(tlsKeys ? *tlsKeys : keys.empty() ? KeyList{{idA, keyA}} : KeyList{keys.front()});
    viewerFlaky = std::make_shared<FlakyConnection>(net->connect(host, vxDefaultPort, p));
    auto v = FramedConnection::make(viewerFlaky, queue, ConnectionSide::viewer, std::move(keys));
    observe(v, seen);
    v->start();
    return v;
  }

  // Starts TLS only. The caller has to run the time before the link is ready, and sends the offer
  // itself if it wants one.
  std::unique_ptr<RawPeer> rawViewer(const std::string& id = idA, const Bytes& key = keyA) {
    auto peer = std::make_unique<RawPeer>();
    peer->connection = net->connect("host.local", vxDefaultPort, vxTLSParameters({{id, key}}));
    peer->start(queue);
    return peer;
  }

  // A raw viewer that completed the session handshake with the host; returns its cipher.
  std::shared_ptr<RecordCipher> handshakeAsViewer(RawPeer& peer) {
    auto hs = SessionHandshake::make();
    // TLS has to be ready and the host's framed end running before the offer goes out.
    time.runUntilIdle();
    peer.send(hs->initiate(idA, keyA));
    time.runUntilIdle();
    // Takes exactly the reply, so anything the host sent after it stays in received for the test.
    return hs->finish(peer.take(SessionHandshake::replySize), keyA);
  }

  // The scripted host's reply to the viewer's offer; returns the host's cipher.
  std::shared_ptr<RecordCipher> handshakeAsHost() {
    time.runUntilIdle();
    EXPECT_FALSE(rawHosts.empty());
    RawPeer& peer = *rawHosts.back();
    auto hs = SessionHandshake::make();
    auto response = hs->respond(peer.take(SessionHandshake::offerSize), hostKeys);
    peer.send(response.reply);
    // Lets the viewer end check the reply and install its cipher, so callers can send records or
    // expect onReady as soon as this returns.
    time.runUntilIdle();
    return response.cipher;
  }

  // The viewer-to-host direction of the newest link, used to count written bytes or to reset that
  // one direction.
  MemoryPipe& toHost() { return net->links().back()->toServer(); }
};

TEST_F(FramedConnectionMemory, BothIdentitiesAuthenticateAndMessagesFlowBothWays) {
  listen();
  Seen a, b;
  auto va = viewer(a, {{idA, keyA}});
  auto vb = viewer(b, {{idB, keyB}});
  time.runUntilIdle();
  // The hosts are in the order of acceptance, which is why index 0 belongs to viewer a and index 1
  // to b.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(a.ready, 1);
  EXPECT_EQ(b.ready, 1);
  EXPECT_EQ(hosts[0]->peerIdentity(), idA);
  EXPECT_EQ(hosts[1]->peerIdentity(), idB);
  // Only the host end learns an identity from the handshake; the viewer end reports none.
  EXPECT_FALSE(va->peerIdentity().has_value());

  va->send(Msg::hello, Bytes{'{', '}'});
  hosts[0]->send(Msg::helloAck, Bytes{'[', ']'});
  time.runUntilIdle();
  ASSERT_EQ(hostSeen[0]->messages.size(), 1u);
  EXPECT_EQ(hostSeen[0]->messages[0], (std::pair{Msg::hello, Bytes{'{', '}'}}));
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_EQ(a.messages[0].first, Msg::helloAck);

  // The handshake time-out finds the cipher installed and does nothing.
  time.advance(1min);
  EXPECT_TRUE(a.closed.empty());
  EXPECT_TRUE(hostSeen[0]->closed.empty());
}

TEST_F(FramedConnectionMemory, APeerWithoutAHandshakeIsClosedSixSecondsAfterReady) {
  listen();
  auto peer = rawViewer();
  time.runUntilIdle();
  ASSERT_EQ(hosts.size(), 1u);
  // runUntilIdle() leaves the clock where it was, so this is also the moment the connection became
  // ready and its time-out began.
  uint64_t readyAt = time.nowNs();
  // One nanosecond before the limit the connection must still be open; the next step lands exactly
  // on it.
  time.advanceTo(readyAt + 6'000'000'000 - 1);
  EXPECT_TRUE(hostSeen[0]->closed.empty());
  time.advance(1ns);
  EXPECT_EQ(hostSeen[0]->closed, std::vector<std::string>{kVersion});
  EXPECT_EQ(hostSeen[0]->closedAt, readyAt + 6'000'000'000);
  time.runUntilIdle();
  EXPECT_TRUE(peer->ended);
}

TEST_F(FramedConnectionMemory, TheHostRefusesABadOfferWithoutSendingAnything) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> act;
    std::string reason;
  };
  const Case cases[] = {
      {"four bytes other than the tag", [](RawPeer& p) { p.send({'T', 'W', '0', '1'}); }, kVersion},
      {"end of stream before the tag", [](RawPeer& p) { p.connection->cancel(); }, kVersion},
      {"a short offer, then the end",
       [](RawPeer& p) {
         // The tag is right but only 60 of the offer's 104 bytes follow before the end, so this
         // counts as a peer of another version and not as failed authentication.
         Bytes part{'T', 'W', '0', '2'};
         part.resize(60, 0x55);
         p.send(part);
         p.connection->cancel();
       },
       kVersion},
      {"an offer made with another key",
       [](RawPeer& p) {
         // TLS came up with keyA, so this peer gets past the transport; only the session handshake
         // can notice that the offer was made with keyB.
         auto hs = SessionHandshake::make();
         p.send(hs->initiate(idA, keyB));
       },
       kAuthentication},
  };
  listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = rawViewer();
    time.runUntilIdle();
    c.act(*peer);
    time.runUntilIdle();
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(hostSeen.back()->closed, std::vector<std::string>{c.reason});
    EXPECT_EQ(hostSeen.back()->ready, 0);
    // Not one byte may come back: a refused peer learns of it only through the end of the stream.
    EXPECT_TRUE(peer->received.empty());
  }
}

TEST_F(FramedConnectionMemory, AnOfferIsTakenHoweverItArrives) {
  // Pieces that cut the tag, end with it, cut just after it, or bring the offer whole.
  const std::vector<std::vector<size_t>> splits = {{104}, {1, 3, 100}, {2, 2}, {4, 100}, {5, 99}, {3, 100, 1}, {103, 1}};
  listen();
  for (const auto& pieces : splits) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    // Each split gets a fresh connection, because an offer is taken once per connection.
    auto peer = rawViewer();
    auto hs = SessionHandshake::make();
    time.runUntilIdle();
    const Bytes offer = hs->initiate(idA, keyA);
    size_t at = 0;
    for (size_t n : pieces) {
      // The min keeps the slice inside the offer even if a split adds up to more than its size.
      peer->send(Bytes(offer.begin() + ptrdiff_t(at), offer.begin() + ptrdiff_t(std::min(offer.size(), at + n))));
      at = std::min(offer.size(), at + n);
      // Delivers this piece on its own; without it the pieces could reach the host together and
      // the cuts would test nothing.
      time.runUntilIdle();
    }
    // Only {2, 2} gets here: it stops at 4 bytes, just after the tag, with 100 bytes still to
    // send.
    if (at < offer.size()) {
      // Half an offer is held until the handshake's time runs out.
      EXPECT_TRUE(peer->received.empty());
      EXPECT_TRUE(hostSeen.back()->closed.empty());
      peer->send(Bytes(offer.begin() + ptrdiff_t(at), offer.end()));
      time.runUntilIdle();
    }
    ASSERT_EQ(peer->received.size(), SessionHandshake::replySize);
    // A reply that verifies on the viewer's side shows that the host put the pieces together
    // correctly, beyond having answered at all.
    EXPECT_NE(hs->finish(peer->take(SessionHandshake::replySize), keyA), nullptr);
    EXPECT_EQ(hostSeen.back()->ready, 1);
    EXPECT_TRUE(hostSeen.back()->closed.empty());
  }
}

TEST_F(FramedConnectionMemory, TheViewerEndNeedsExactlyOneKeyAndAVerifiedReply) {
  struct Case {
    const char* name;
    KeyList keys;
    bool corruptReply;
    std::string reason;
  };
  const Case cases[] = {
      {"two keys", {{idA, keyA}, {idB, keyB}}, false, "Pair again to connect"},
      {"no key", {}, false, "Pair again to connect"},
      {"an identity that is no canonical UUID", {{"0F8FAD5B-D9CB-469F-A165-70867728950E", keyA}}, false,
       "Pair again to connect"},
      {"a reply that does not verify", {{idA, keyA}}, true, kAuthentication},
  };
  listen(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // TLS always gets the good key here, so the refusal must come from the list handed to the
    // framed end and not from the transport.
    auto v = viewer(seen, c.keys, "host.local", KeyList{{idA, keyA}});
    time.runUntilIdle();
    if (c.corruptReply) {
      auto& peer = *rawHosts.back();
      auto hs = SessionHandshake::make();
      auto response = hs->respond(peer.take(SessionHandshake::offerSize), hostKeys);
      // A single flipped bit, with the size unchanged, so the reply is read in full and fails only
      // when it is verified.
      response.reply[40] ^= 1;
      peer.send(response.reply);
      time.runUntilIdle();
    } else {
      EXPECT_TRUE(rawHosts.back()->received.empty()) << "no offer is sent";
    }
    EXPECT_EQ(seen.closed, std::vector<std::string>{c.reason});
    EXPECT_EQ(seen.ready, 0);
  }
}

TEST_F(FramedConnectionMemory, TheViewerEndSendsNothingButHelloOrForgetFirst) {
  listen(true);
  Seen seen;
  auto v = viewer(seen);
  auto cipher = handshakeAsHost();
  ASSERT_EQ(seen.ready, 1);
  auto& pipe = toHost();
  // Read after the handshake, so the offer is already included and any growth must come from the
  // sends below.
  uint64_t before = pipe.totalWritten();
  v->send(Msg::input, Bytes(11, 0));
  v->send(Msg::ping, Bytes(8, 0));
  time.runUntilIdle();
  // Input and ping were dropped, not queued: they are also absent from the kinds collected at the
  // end.
  EXPECT_EQ(pipe.totalWritten(), before);
  v->send(Msg::forgetRequest, {});
  v->send(Msg::forgetProof, Bytes(32, 1));
  v->send(Msg::hello, Bytes{'{', '}'});
  // The same kind that was refused above now passes, because hello has gone out.
  v->send(Msg::input, Bytes(11, 2));
  time.runUntilIdle();
  auto& peer = *rawHosts.back();
  std::vector<Msg> kinds;
  // Splits the stream back into records by their length. The forgetRequest without payload, for
  // example, has a length of 17: the kind byte and 16 bytes of seal.
  while (peer.received.size() >= 4) {
    Bytes header = peer.take(4);
    uint32_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
    Bytes plain = cipher->open(peer.take(length));
    kinds.push_back(Msg(plain[0]));
  }
  EXPECT_EQ(kinds, (std::vector{Msg::forgetRequest, Msg::forgetProof, Msg::hello, Msg::input}));
  EXPECT_FALSE(v->isClosed());
}

TEST_F(FramedConnectionMemory, TheViewerEndChecksWhatTheHostSends) {
  listen(true);
  Seen seen;
  auto v = viewer(seen);
  auto cipher = handshakeAsHost();
  auto& peer = *rawHosts.back();
  // An empty payload is valid for this kind, so the record is delivered and the connection stays
  // open.
  peer.send(record(*cipher, Msg::barDisplay, {}));
  time.runUntilIdle();
  ASSERT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.messages[0], (std::pair{Msg::barDisplay, Bytes{}}));
  // One byte short of the 16 a pong carries. The seal is good, so it is the check of the payload's
  // size that closes the connection.
  peer.send(record(*cipher, Msg::pong, Bytes(15, 0)));
  time.runUntilIdle();
  EXPECT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.closed, std::vector<std::string>{"Invalid authenticated record"});
}

TEST_F(FramedConnectionMemory, RecordsAreDeliveredWhenCompleteHoweverTheyArrive) {
  // Three records: 2, 1 and 0 payload bytes make records of 23, 22 and 21 bytes.
  const std::vector<std::vector<size_t>> patterns = {
      {66}, {1, 2, 3, 1, 59}, {50, 16}, {4, 19, 22, 21}, {5, 61}, {22, 44}, {23, 0, 1, 42}, {44, 1, 21},
  };
  listen();
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(::testing::PrintToString(pattern));
    auto peer = rawViewer();
    auto cipher = handshakeAsViewer(*peer);
    // All three records are sealed first and joined, so that the patterns can cut the stream
    // regardless of where records begin.
    Bytes stream = record(*cipher, Msg::hello, {'{', '}'});
    Bytes second = record(*cipher, Msg::visibility, {1});
    Bytes third = record(*cipher, Msg::keyframeRequest, {});
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.end());
    ASSERT_EQ(stream.size(), 66u);
    auto& seen = *hostSeen.back();
    size_t offset = 0;
    for (size_t piece : pattern) {
      peer->send(Bytes(stream.begin() + ptrdiff_t(offset), stream.begin() + ptrdiff_t(offset + piece)));
      offset += piece;
      time.runUntilIdle();
      // The running ends of the records are 23, 23 + 22 = 45 and 45 + 21 = 66, and each comparison
      // adds one once its end is reached. With {50, 16}, 50 bytes complete two records and 66 all
      // three. A record must be delivered at its last byte, neither earlier nor with the next one.
      size_t complete = (offset >= 23) + (offset >= 45) + (offset >= 66);
      EXPECT_EQ(seen.messages.size(), complete) << "after " << offset << " bytes";
    }
    ASSERT_EQ(seen.messages.size(), 3u);
    EXPECT_EQ(seen.messages[0].first, Msg::hello);
    EXPECT_EQ(seen.messages[1], (std::pair{Msg::visibility, Bytes{1}}));
    EXPECT_EQ(seen.messages[2], (std::pair{Msg::keyframeRequest, Bytes{}}));
    EXPECT_TRUE(seen.closed.empty());
  }
}

TEST_F(FramedConnectionMemory, ManyRecordsCutAtRandomArriveWholeAndInOrder) {
  // Records from the shortest to many pieces long, cut anywhere: in headers, inside records and
  // right at their ends, so that assembled records and records read in place alternate.
  listen();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto peer = rawViewer();
    auto cipher = handshakeAsViewer(*peer);
    std::vector<Bytes> payloads;
    Bytes stream = record(*cipher, Msg::hello, {'{', '}'});
    for (int i = 0; i < 60; ++i) {
      // A third of the payloads on average have 3 to 6 bytes, the others 3 to 9002, so short
      // records sit between long ones.
      Bytes payload(random() % 3 == 0 ? 3 + random() % 4 : 3 + random() % 9000);
      for (auto& b : payload) b = uint8_t(random());
      Bytes r = record(*cipher, Msg::clipboardToHost, payload);
      stream.insert(stream.end(), r.begin(), r.end());
      payloads.push_back(std::move(payload));
    }
    size_t offset = 0;
    while (offset < stream.size()) {
      // Pieces are either 1 to 7 bytes, which cut headers and seals, or up to 6000, which can span
      // several short records.
      size_t piece = std::min(stream.size() - offset, size_t(1 + random() % (random() % 2 ? 7 : 6000)));
      peer->send(Bytes(stream.begin() + ptrdiff_t(offset), stream.begin() + ptrdiff_t(offset + piece)));
      offset += piece;
      // Runs after every piece, so the host sees each cut as a separate arrival.
      time.runUntilIdle();
    }
    auto& seen = *hostSeen.back();
    // The extra message is the hello sent first, which also shifts the payloads by one in the
    // comparison below.
    ASSERT_EQ(seen.messages.size(), payloads.size() + 1);
    for (size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(seen.messages[i + 1], (std::pair{Msg::clipboardToHost, payloads[i]})) << "record " << i;
    }
    EXPECT_TRUE(seen.closed.empty());
  }
}

TEST_F(FramedConnectionMemory, AHandlerThatClosesStopsDeliveryOfTheRest) {
  listen();
  auto peer = rawViewer();
  auto cipher = handshakeAsViewer(*peer);
  auto& seen = *hostSeen.back();
  // Closes from inside the delivery of the first message, while the two records behind it have
  // already arrived.
  seen.onMessage = [&](Msg) { hosts.back()->close("handler closed"); };
  Bytes stream = record(*cipher, Msg::hello, {'{', '}'});
  for (int i = 0; i < 2; ++i) {
    Bytes more = record(*cipher, Msg::keyframeRequest, {});
    stream.insert(stream.end(), more.begin(), more.end());
  }
  // One send for all 23 + 21 + 21 = 65 bytes, so the later records are at hand when the handler
  // closes and must still be dropped.
  peer->send(stream);
  time.runUntilIdle();
  EXPECT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.closed, std::vector<std::string>{"handler closed"});
}

TEST_F(FramedConnectionMemory, ReceivedRecordsAreCheckedForLengthSealKindAndDirection) {
  struct Case {
    const char* name;
    std::function<Bytes(RecordCipher&)> bytes;
    std::string reason;  // empty: delivered
  };
  const Case cases[] = {
      {"length 16", [](RecordCipher&) { return lengthOnly(16); }, "Invalid record length"},
      {"length above the largest record", [](RecordCipher&) { return lengthOnly(16'777'216 + 18); },
       "Invalid record length"},
      {"a 4 GiB record", [](RecordCipher&) { return lengthOnly(0xFFFFFFFF); }, "Invalid record length"},
      {"length 17, a kind without payload", [](RecordCipher& c) { return record(c, Msg::keyframeRequest, {}); }, ""},
      {"length 17, a kind that needs payload", [](RecordCipher& c) { return record(c, Msg::hello, {}); },
       "Invalid authenticated record"},
      {"a kind only the host sends", [](RecordCipher& c) { return record(c, Msg::pong, Bytes(16, 0)); },
       "Invalid authenticated record"},
      {"a seal that does not verify",
       [](RecordCipher& c) {
         Bytes r = record(c, Msg::visibility, {1});
         // Index 6 lies behind the four-byte header, inside the sealed part. The length stays
         // valid, so the record is read whole and fails at its seal.
         r[6] ^= 0x01;
         return r;
       },
       "Invalid authenticated record"},
      {"garbage", [](RecordCipher&) { return Bytes{0, 0, 0, 40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                                    33, 34, 35, 36, 37, 38, 39, 40}; },
       "Invalid authenticated record"},
  };
  listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = rawViewer();
    auto cipher = handshakeAsViewer(*peer);
    // The bytes are made only now, because most cases have to seal with the cipher of this very
    // connection.
    peer->send(c.bytes(*cipher));
    time.runUntilIdle();
    auto& seen = *hostSeen.back();
    if (c.reason.empty()) {
      EXPECT_EQ(seen.messages.size(), 1u);
      EXPECT_TRUE(seen.closed.empty());
      // The one accepted case leaves its connection open, so it is closed here before the next
      // case connects.
      hosts.back()->close("done");
    } else {
      EXPECT_TRUE(seen.messages.empty());
      EXPECT_EQ(seen.closed, std::vector<std::string>{c.reason});
    }
    time.runUntilIdle();
  }
}

TEST_F(FramedConnectionMemory, AnUnknownWireNumberIsRefused) {
  listen();
  auto peer = rawViewer();
  auto cipher = handshakeAsViewer(*peer);
  for (uint8_t raw : {uint8_t(0), uint8_t(36)}) {
    // Sealed by hand from a bare number. One plain byte becomes 17 sealed ones, so the length fits
    // in the last byte of the header.
    Bytes sealed = cipher->seal(Bytes{raw});
    Bytes r = {0, 0, 0, uint8_t(sealed.size())};
    r.insert(r.end(), sealed.begin(), sealed.end());
    peer->send(r);
  }
  time.runUntilIdle();
  EXPECT_TRUE(hostSeen.back()->messages.empty());
  EXPECT_EQ(hostSeen.back()->closed, std::vector<std::string>{"Invalid authenticated record"});
}

TEST_F(FramedConnectionMemory, TheSendLimitsRefuseAndCloseAsTheyShould) {
  listen();
  Seen seen;
  auto v = viewer(seen);
  time.runUntilIdle();
  auto& host = hosts.at(0);
  // Time stands still, so no send completes.
  for (int i = 0; i < 255; ++i) host->send(Msg::video, Bytes(27, 0));
  EXPECT_EQ(host->pendingSends(), 255);
  // The 256th pending record is still accepted; the limit is passed only by the one after it.
  host->send(Msg::video, Bytes(27, 0));
  EXPECT_EQ(host->pendingSends(), 256);
  EXPECT_FALSE(host->sendClipboard(Bytes(3, 1))) << "128 or more pending refuse clipboard data";
  // Refused clipboard data is only reported to the caller; it neither closes the connection nor
  // counts as pending.
  EXPECT_FALSE(host->isClosed());
  // The 257th record. isClosed() changes at once, while the reason arrives through onClosed only
  // when the queue runs.
  host->send(Msg::bye, {});
  EXPECT_TRUE(host->isClosed());
  time.runUntilIdle();
  EXPECT_EQ(hostSeen[0]->closed, std::vector<std::string>{"Send queue limit exceeded"});
}

TEST_F(FramedConnectionMemory, TheByteLimitsCountPayloadsInFlight) {
  listen();
  Seen seen;
  auto v = viewer(seen);
  time.runUntilIdle();
  auto& host = hosts.at(0);
  // 8 MiB and 2 bytes. One such packet fits the clipboard's limit of 16 MiB, but two make
  // 16,777,220 bytes, 4 more than allowed.
  const Bytes largestPacket(8'388'610, 1);
  EXPECT_TRUE(host->sendClipboard(largestPacket));
  EXPECT_FALSE(host->sendClipboard(largestPacket)) << "two packets exceed 16 MiB";
  EXPECT_FALSE(host->isClosed());
  host->send(Msg::video, Bytes(16'777'216, 0));
  // The first packet and this video; the refused packet left no trace in the count.
  EXPECT_EQ(host->pendingSends(), 2);
  // 8,388,610 + 16,777,216 + 8,388,606 = 33,554,432 bytes, so the limit is reached but not passed.
  host->send(Msg::video, Bytes(8'388'606, 0));  // exactly 32 MiB in flight
  EXPECT_FALSE(host->isClosed());
  // Any payload beyond the full 32 MiB closes the connection, however small.
  host->send(Msg::video, Bytes(27, 0));
  EXPECT_TRUE(host->isClosed());
  time.runUntilIdle();
  EXPECT_EQ(hostSeen[0]->closed, std::vector<std::string>{"Send queue limit exceeded"});
}

// Video beyond the record on its way is held back: what is sent meanwhile overtakes it,
// each class keeps its order, and the limits count every record as before. Large video is
// sealed on a queue of its own, small video where the last one's completion runs.
TEST_F(FramedConnectionMemory, SmallRecordsOvertakeEveryVideoRecordButTheOneOnItsWay) {
  listen();
  for (size_t videoSize : {size_t(1) << 20, size_t(1000)}) {
    SCOPED_TRACE(videoSize);
    Seen seen;
    auto v = viewer(seen);
    time.runUntilIdle();
    auto& host = hosts.back();
    // Fills the payload with its own number, so the comparison shows which video record arrived
    // where.
    auto video = [&](uint8_t n) { return std::make_pair(Msg::video, Bytes(videoSize, n)); };
    const std::vector<std::pair<Msg, Bytes>> sent = {
        video(0), video(1), {Msg::pong, Bytes(16, 0xA)}, video(2), {Msg::cursor, Bytes(56, 0xC)},
        {Msg::clipboardGrant, Bytes{1}}, video(3), {Msg::pong, Bytes(16, 0xB)},
    };
    // All eight are sent before the time runs. Only video(0) is on its way by then; 1, 2 and 3 are
    // held back while the small records pass them.
    for (const auto& [kind, payload] : sent) host->send(kind, payload);
    // Held-back video counts as pending too, so waiting records cannot slip past the limits.
    EXPECT_EQ(host->pendingSends(), 8);
    time.runUntilIdle();
    const std::vector<std::pair<Msg, Bytes>> expected = {
        video(0), {Msg::pong, Bytes(16, 0xA)}, {Msg::cursor, Bytes(56, 0xC)}, {Msg::clipboardGrant, Bytes{1}},
        {Msg::pong, Bytes(16, 0xB)}, video(1), video(2), video(3),
    };
    EXPECT_EQ(seen.messages, expected);
    EXPECT_EQ(host->pendingSends(), 0);
    EXPECT_TRUE(seen.closed.empty());
    // Once nothing is on its way, video goes at once again.
    host->send(Msg::video, video(4).second);
    // Sent after video(4) is already on its way, so it cannot overtake it and arrives last.
    host->send(Msg::pong, Bytes(16, 0xD));
    time.runUntilIdle();
    ASSERT_EQ(seen.messages.size(), 10u);
    EXPECT_EQ(seen.messages[8], video(4));
    // Closes and then drains the queue while seen still exists, so that no callback of this round
    // runs into the next one.
    v->close("done");
    time.runUntilIdle();
  }
}

TEST_F(FramedConnectionMemory, HeldBackVideoThatCannotBeSealedClosesAndIsNoLongerCounted) {
  listen();
  Seen seen;
  auto v = viewer(seen);
  time.runUntilIdle();
  auto& host = hosts.at(0);
  // The last two counters a record may have: the first video and the pong take them.
  const uint64_t next = std::numeric_limits<uint64_t>::max() - 2;
  // The first argument is the sending counter, the second the receiving one. The viewer gets the
  // mirror image, since it could not open the records with a different count.
  host->setRecordCountersForTest(next, 0);
  v->setRecordCountersForTest(0, next);
  host->send(Msg::video, Bytes(1 << 20, 1));
  host->send(Msg::video, Bytes(1 << 20, 2));
  host->send(Msg::video, Bytes(1 << 20, 3));
  host->send(Msg::pong, Bytes(16, 0));
  // The second and third video are only held back so far, so nothing has failed yet. The pong
  // overtakes them and takes the last usable counter, which leaves none for the second video.
  EXPECT_FALSE(host->isClosed());
  time.runUntilIdle();
  EXPECT_EQ(hostSeen[0]->closed, std::vector<std::string>{"Could not protect record"});
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[0], std::make_pair(Msg::video, Bytes(1 << 20, 1)));
  EXPECT_EQ(seen.messages[1].first, Msg::pong);
  // Covers the third video as well, which was never tried: closing has to release every held-back
  // record from the count.
  EXPECT_EQ(host->pendingSends(), 0);
}

TEST_F(FramedConnectionMemory, RefusedSendsWriteNothingAndLeaveTheConnectionOpen) {
  listen();
  Seen seen;
  auto v = viewer(seen);
  time.runUntilIdle();
  auto& host = hosts.at(0);
  auto& toViewer = net->links().back()->toClient();
  uint64_t before = toViewer.totalWritten();
  // A pong carries 16 bytes, so this one has the wrong size; the input after it is a kind that the
  // viewer sends, not the host.
  host->send(Msg::pong, Bytes(17, 0));
  host->send(Msg::input, Bytes(11, 0));
  // The JSON library would write NaN as null without complaint, so refusing it takes a check of
  // its own.
  host->sendJSON(Msg::barDisplay, nlohmann::json{{"width", std::nan("")}});
  // These bytes are not valid UTF-8, which the library's dump refuses with an exception by
  // default; the send must end quietly all the same.
  host->sendJSON(Msg::barDisplay, nlohmann::json{{"name", std::string("\xff\xfe")}});
  time.runUntilIdle();
  EXPECT_EQ(toViewer.totalWritten(), before);
  EXPECT_FALSE(host->isClosed());
  // The keys are given as b, a but arrive as a, b, because the library's default object type keeps
  // them sorted. The text has no white space.
  host->sendJSON(Msg::barDisplay, nlohmann::json{{"b", 1}, {"a", 2.5}});
  time.runUntilIdle();
  ASSERT_EQ(seen.messages.size(), 1u);
  const std::string compact = R"({"a":2.5,"b":1})";
  EXPECT_EQ(seen.messages[0].second, Bytes(compact.begin(), compact.end()));
}

TEST_F(FramedConnectionMemory, NothingIsSentBeforeTheCipherIsInstalled) {
  listen();
  Seen seen;
  auto v = viewer(seen);
  // The time has not run yet, so there is no handshake and no cipher.
  v->send(Msg::hello, Bytes{'{', '}'});
  EXPECT_FALSE(v->sendClipboard(Bytes(3, 1)));
  time.runUntilIdle();
  EXPECT_EQ(seen.ready, 1);
  // The early hello was dropped and not saved for later: it does not arrive even though the
  // handshake has succeeded since.
  EXPECT_TRUE(hostSeen.at(0)->messages.empty());
}

TEST_F(FramedConnectionMemory, CloseReportsOnlyTheFirstReasonOnceAndLater) {
  listen();
  Seen seen;
  auto v = viewer(seen);
  time.runUntilIdle();
  v->close("first");
  v->close("second");
  EXPECT_TRUE(v->isClosed());
  EXPECT_TRUE(seen.closed.empty()) << "onClosed runs later, on the queue";
  time.runUntilIdle();
  EXPECT_EQ(seen.closed, std::vector<std::string>{"first"});
  // The reason text stays local: the other end sees just the end of the stream and reports that.
  EXPECT_EQ(hostSeen.at(0)->closed, std::vector<std::string>{"the other Mac closed the connection"});
}

TEST_F(FramedConnectionMemory, TheEndOfTheStreamDeliversTheLastRecordsFirst) {
  listen();
  auto peer = rawViewer();
  auto cipher = handshakeAsViewer(*peer);
  peer->send(record(*cipher, Msg::hello, {'{', '}'}));
  peer->send(record(*cipher, Msg::disconnect, {}));
  // Cancelled before the host has handled anything. Both records must still be delivered, and only
  // then the end reported.
  peer->connection->cancel();
  time.runUntilIdle();
  auto& seen = *hostSeen.back();
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[1].first, Msg::disconnect);
  EXPECT_EQ(seen.closed, std::vector<std::string>{"the other Mac closed the connection"});
}

TEST_F(FramedConnectionMemory, TheNetworkEndsReachTheOwnerWithTheirReasons) {
  {
    SCOPED_TRACE("no route");
    // Needs no listener, which is why this part runs before listen().
    net->setUnreachable("far.away", true);
    Seen seen;
    auto v = viewer(seen, {{idA, keyA}}, "far.away");
    time.runUntilIdle();
    EXPECT_EQ(seen.closed, std::vector<std::string>{"no route to the other Mac: Network is unreachable"});
  }
  listen();
  {
    SCOPED_TRACE("TLS refuses the key");
    Seen seen;
    // The right identity with the wrong key fails inside TLS, before any offer is made, so the
    // reason is a network failure and not kAuthentication.
    KeyList keys = {{idA, keyB}};
    auto v = viewer(seen, keys);
    time.runUntilIdle();
    ASSERT_EQ(seen.closed.size(), 1u);
    // rfind with position 0 tests for a prefix; the rest of the text is left open.
    EXPECT_EQ(seen.closed[0].rfind("network failure: TLS error", 0), 0u) << seen.closed[0];
  }
  {
    SCOPED_TRACE("cancelled from outside");
    Seen seen;
    auto v = viewer(seen);
    time.runUntilIdle();
    // Cancels the transport below the framed end rather than calling close(), so the end has to
    // derive the reason from the connection's state.
    v->connection()->cancel();
    time.runUntilIdle();
    EXPECT_EQ(seen.closed, std::vector<std::string>{"connection cancelled"});
  }
  {
    SCOPED_TRACE("the offer cannot be sent");
    Seen seen;
    auto v = viewer(seen);
    // Set before the time runs, so the offer, the first thing the viewer sends, is already the
    // send that fails.
    viewerFlaky->failSends = true;
    time.runUntilIdle();
    EXPECT_EQ(seen.closed, std::vector<std::string>{"Handshake failed"});
  }
  {
    SCOPED_TRACE("the reply cannot be sent");
    Seen seen;
    // Has to be set before the viewer connects, since the host's wrapper copies it when the
    // connection is accepted.
    failHostSends = true;
    auto v = viewer(seen);
    time.runUntilIdle();
    // Put back so that the hosts accepted in the parts below can send again.
    failHostSends = false;
    EXPECT_EQ(hostSeen.back()->closed, std::vector<std::string>{"Handshake failed"});
  }
  {
    SCOPED_TRACE("a reset toward the host, and a record that cannot be sent");
    Seen seen;
    auto v = viewer(seen);
    time.runUntilIdle();
    // Breaks one direction only. The host notices through its pending receive, the viewer through
    // its next send, so each reports a different reason.
    net->links().back()->resetPipe(toHost());
    v->send(Msg::hello, Bytes{'{', '}'});
    time.runUntilIdle();
    EXPECT_EQ(hostSeen.back()->closed, std::vector<std::string>{"receive failed: Connection reset by peer"});
    EXPECT_EQ(seen.closed, std::vector<std::string>{"send failed: Connection reset by peer"});
  }
  {
    SCOPED_TRACE("the record counter is exhausted");
    Seen seen;
    auto v = viewer(seen);
    time.runUntilIdle();
    // The highest counter value cannot be used for a record, so the very next send fails to seal
    // and closes the connection.
    v->setRecordCountersForTest(std::numeric_limits<uint64_t>::max(), 0);
    v->send(Msg::hello, Bytes{'{', '}'});
    time.runUntilIdle();
    EXPECT_EQ(seen.closed, std::vector<std::string>{"Could not protect record"});
  }
}

TEST_F(FramedConnectionMemory, APeerThatNeverReadsIsClosedByTheSendLimits) {
  listen();
  // Built by hand because rawViewer() starts the peer at once, and reading has to be cleared
  // before that.
  auto peer = std::make_unique<RawPeer>();
  peer->reading = false;
  peer->connection = net->connect("host.local", vxDefaultPort, vxTLSParameters({{idA, keyA}}));
  peer->start(queue);
  time.runUntilIdle();
  auto hs = SessionHandshake::make();
  peer->send(hs->initiate(idA, keyA));
  // The host becomes ready although its reply is never read; a raw viewer can send its offer
  // without waiting for anything.
  time.runUntilIdle();
  auto& host = hosts.at(0);
  ASSERT_EQ(hostSeen[0]->ready, 1);
  auto& toViewer = net->links().back()->toClient();
  int sent = 0;
  // The cap of 100 ends the loop even if the limits never close the connection, so the test fails
  // instead of running on.
  while (!host->isClosed() && sent < 100) {
    host->send(Msg::video, Bytes(1 << 20, 0));
    ++sent;
    // Lets the transport take what it can. Once its pipe is full, sends stop completing and the
    // payloads add up against the limit.
    time.runUntilIdle();
  }
  EXPECT_TRUE(host->isClosed());
  EXPECT_LE(toViewer.waitingBytes(), MemoryPipe::kDefaultCapacity);
  // 32 payloads of 1 MiB fill the 32 MiB allowed in flight; the remaining margin is for those the
  // transport took before it filled up.
  EXPECT_LE(sent, 40) << "memory in flight stays within the limits";
  time.runUntilIdle();
  EXPECT_EQ(hostSeen[0]->closed, std::vector<std::string>{"Send queue limit exceeded"});
}

}  // namespace
